// The per-thread generator for results that are meant to differ between calls
// (random test matrices, initial weights, calibration inputs). One stream per
// thread, seeded from the operating system; no seed is exposed and no lock is
// taken. A child process created by fork reseeds instead of repeating its
// parent's draws.
#pragma once

#include <cstdint>

namespace qv {

std::uint32_t next_u32();

// (u >> 8) · 2^-24: uniform on [0, 1) with 24-bit resolution.
inline float unit_f32_from(std::uint32_t u) { return static_cast<float>(u >> 8) * 0x1p-24f; }
inline float draw_unit() { return unit_f32_from(next_u32()); }

// Uniform on [-1, 1): the doubling is x + x.
inline float draw_symmetric_unit() {
  const float x = draw_unit();
  return (x + x) - 1.0f;
}

// Uniform integer in [lo, hi] (lo <= hi), without modulo bias.
std::uint64_t draw_index(std::uint64_t lo, std::uint64_t hi);

}  // namespace qv
