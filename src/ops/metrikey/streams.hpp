// Key-derived random streams: text key -> FNV-1a hash -> PCG32-expanded
// Xoshiro256++ state -> floats, indices, Gaussian pairs and unit vectors.
//
// Everything here is reproduced bit for bit on every platform, so the order of
// every draw and of every sum is fixed. Products are rounded before they are
// added: this code must never be built with contraction into fused
// multiply-adds or with reassociation (the core is built with
// -ffp-contract=off, and fast-math is refused below).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

#ifdef __FAST_MATH__
#error "key-derived streams need exact IEEE arithmetic; do not build with -ffast-math"
#endif

namespace qv::metrikey {

inline constexpr std::uint64_t kNoTweak = 0;
inline constexpr std::uint64_t kEigenTweak = 0x9e3779b185ebca87ULL;
inline constexpr std::uint64_t kGivensTweak = 0xabcdef0123456789ULL;

inline constexpr float kTwoPiF32 = 6.2831855f;
inline constexpr double kTwoPiF64 = 6.283185307179586;

// 64-bit FNV-1a of the key's UTF-8 bytes.
std::uint64_t key_hash(std::string_view key);

[[noreturn]] void remainder_by_zero();

// Xoshiro256++; one call, one stream, never shared.
struct KeyStream {
  std::uint64_t s0, s1, s2, s3;

  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s0 + s3, 23) + s0;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
  }
  float next_unit_f32() { return static_cast<float>(next_u64() >> 40) * 5.9604645e-8f; }
  double next_unit_f64() { return static_cast<double>(next_u64() >> 11) * 1.1102230246251565e-16; }
  std::uint64_t next_index(std::uint64_t n) {
    const std::uint64_t r = next_u64() >> 32;
    if (n == 0) remainder_by_zero();
    return r % n;
  }

  template <class T>
  T next_unit() {
    if constexpr (std::is_same_v<T, float>)
      return next_unit_f32();
    else
      return next_unit_f64();
  }

  // Basic Box–Muller: (cos θ·ρ, sin θ·ρ), u1 floored at 1e-6 (f32) or 1e-12 (f64).
  template <class T>
  std::pair<T, T> gaussian_pair() {
    constexpr bool single = std::is_same_v<T, float>;
    constexpr T floor = single ? T(1e-6f) : T(1e-12);
    constexpr T two_pi = single ? T(kTwoPiF32) : T(kTwoPiF64);
    const T u1 = next_unit<T>();
    const T u2 = next_unit<T>();
    const T q = std::log(u1 >= floor ? u1 : floor) * T(-2.0);
    const T rho = std::sqrt(q);
    const T theta = u2 * two_pi;
    return {std::cos(theta) * rho, std::sin(theta) * rho};
  }
  std::pair<float, float> gaussian_pair_f32() { return gaussian_pair<float>(); }
  std::pair<double, double> gaussian_pair_f64() { return gaussian_pair<double>(); }
};

KeyStream stream_from_seed(std::uint64_t seed);
inline KeyStream key_stream(std::string_view key, std::uint64_t tweak) {
  return stream_from_seed(key_hash(key) ^ tweak);
}

// Key of layer i of a master key: "<master>#<i>".
std::string compact_layer_key(std::string_view master_key, std::uint64_t i);

// Fixed summation orders over n rounded products prod(i).
template <class T, class Prod>
T ordered_sum(std::size_t n, Prod&& prod) {
  T s = 0;
  for (std::size_t i = 0; i < n; ++i) s = s + prod(i);
  return s;
}

// Eight interleaved partial sums, folded as (((0 + (p0+p4)) + (p1+p5)) + (p2+p6)) + (p3+p7),
// then the tail in order.
template <class T, class Prod>
T lane8_sum(std::size_t n, Prod&& prod) {
  const std::size_t m = n - n % 8;
  T p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < m; i += 8)
    for (std::size_t k = 0; k < 8; ++k) p[k] = p[k] + prod(i + k);
  T s = (((T(0) + (p[0] + p[4])) + (p[1] + p[5])) + (p[2] + p[6])) + (p[3] + p[7]);
  for (std::size_t i = m; i < n; ++i) s = s + prod(i);
  return s;
}

template <class T>
T ordered_dot(const T* a, const T* b, std::size_t n) {
  return ordered_sum<T>(n, [&](std::size_t i) { return a[i] * b[i]; });
}
template <class T>
T lane8_dot(const T* a, const T* b, std::size_t n) {
  return lane8_sum<T>(n, [&](std::size_t i) { return a[i] * b[i]; });
}

// Unit-stride operands sum in lane-8 order, strided ones in plain order.
template <class T>
T stored_dot(const T* a, const T* b, std::size_t n, bool unit_stride) {
  return unit_stride ? lane8_dot(a, b, n) : ordered_dot(a, b, n);
}

// n cube draws in [-1, 1), divided by max(|v|, 1e-6); consumes n outputs.
void random_unit_vector_f32(std::size_t n, KeyStream& stream, float* out);

}  // namespace qv::metrikey
