// Eight f32 values handled as one (GCC vector extension).
//
// Each lane is the plain IEEE f32 operation of the scalar code, so a kernel
// written once over `auto` values computes the same bits on one element or on
// eight. GCC lowers the arithmetic to two SSE registers in baseline code and to
// one AVX register in functions compiled for AVX; the build forbids contraction
// into fused multiply-adds either way.
#pragma once

#include <xmmintrin.h>

#include <cstddef>
#include <cstring>

// A batch kernel built twice, for machines with AVX2 and for any x86-64, the
// variant chosen once at load time. Both run the same IEEE operations in the
// same order, so they give the same bits; the AVX2 one does eight lanes per
// instruction instead of four. Everything the kernel calls is inlined into it
// so that the row helpers are compiled for the variant too.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(QV_BASELINE_ONLY)
#define QV_LANES_KERNEL __attribute__((target_clones("avx2", "default"), flatten))
#else
#define QV_LANES_KERNEL
#endif

namespace qv {

typedef float F8 __attribute__((vector_size(32)));

// Elements j … j+7 of a row: indexing a row accessor with this reads all eight.
struct Lanes8 {
  std::size_t j;
};

inline F8 splat8(float x) { return F8{x, x, x, x, x, x, x, x}; }

inline F8 load8(const void* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(void* p, F8 v) { std::memcpy(p, &v, sizeof v); }

// Eight elements a `step` bytes apart (any step, also 0 or negative).
inline F8 gather8(const std::byte* p, std::ptrdiff_t step) {
  F8 v;
  for (int k = 0; k < 8; ++k) {
    float x;
    std::memcpy(&x, p + k * step, sizeof x);
    v[k] = x;
  }
  return v;
}

// Correctly rounded square roots, lane by lane.
inline F8 sqrt8(F8 v) {
  __m128 lo, hi;
  std::memcpy(&lo, &v, 16);
  std::memcpy(&hi, reinterpret_cast<const char*>(&v) + 16, 16);
  lo = _mm_sqrt_ps(lo);
  hi = _mm_sqrt_ps(hi);
  F8 r;
  std::memcpy(&r, &lo, 16);
  std::memcpy(reinterpret_cast<char*>(&r) + 16, &hi, 16);
  return r;
}
inline float sqrt8(float v) { return __builtin_sqrtf(v); }

}  // namespace qv
