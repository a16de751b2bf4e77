// Eight- and sixteen-lane twins of the C library's single-precision expf and
// tanhf, for the dense kernels, whose results are pinned to the platform's
// scalar functions.
//
// Each twin repeats, operation for operation, the algorithm of the GNU C
// library's scalar function (expf: the table-driven double-precision
// evaluation, in the variant with fused multiply-adds that the library picks on
// processors with AVX2 and FMA; tanhf: the classic evaluation through expm1f),
// branches turned into per-lane selections (libm_lanes_body.hpp, written once
// for both widths). IEEE operations are correctly rounded in any lane width, so
// the same operations give the same bits. tests/exhaustive_libm.cpp compares
// every twin with the library over all float32 inputs. Use a twin only where
// its *_lanes_match_libm() says the library at hand is that one.
#pragma once

#include <cstdint>

#include "core/cpu_features.hpp"

#if QV_HAVE_AVX2_PATH
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its
// flow analysis then reports as uninitialised: a false warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace qv::metrikey {

// Whether the twins below give the process's own expf and tanhf, bit for bit:
// a processor with AVX2 and FMA, a GNU C library whose functions use these
// algorithms, and a spot check over a spread of inputs at first use.
bool expf_lanes_match_libm();
// The same for the sixteen-lane twins (AVX-512).
bool expf16_lanes_match_libm();
bool tanhf16_lanes_match_libm();
bool tanhf_lanes_match_libm();

#if QV_HAVE_AVX2_PATH
namespace lanes {

// 2^(i/32) as doubles, each less i·2^47, so that adding k·2^47 builds 2^(k/32).
alignas(64) inline constexpr std::uint64_t kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// Eight lanes: AVX2 and FMA.
namespace w8 {
using F = __m256;
using D = __m256d;
typedef int I __attribute__((vector_size(32)));
typedef unsigned U __attribute__((vector_size(32)));
typedef unsigned long long L __attribute__((vector_size(32)));
#define QV_LANES QV_AVX2_INLINE
QV_LANES F bits(std::uint32_t b) { return F(U{} + b); }
QV_LANES I as_i(F v) { return I(v); }
QV_LANES F as_f(I v) { return F(v); }
QV_LANES I truncate(F v) { return I(_mm256_cvttps_epi32(v)); }
QV_LANES F to_float(I k) { return _mm256_cvtepi32_ps(__m256i(k)); }
QV_LANES I shift_right(I v, I k) { return I(_mm256_srlv_epi32(__m256i(v), __m256i(k))); }
QV_LANES bool any(I m) { return !_mm256_testz_si256(__m256i(m), __m256i(m)); }
QV_LANES D splat(double v) { return _mm256_set1_pd(v); }
QV_LANES D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
QV_LANES D fmsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
QV_LANES L as_l(D v) { return L(v); }
QV_LANES D as_d(L v) { return D(v); }
QV_LANES L lookup(L ki) {
  return L(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable), __m256i(ki & 31), 8));
}
QV_LANES F exp_double(F x);
#include "ops/metrikey/libm_lanes_body.hpp"
QV_LANES F exp_double(F x) {
  const __m128 low = _mm256_cvtpd_ps(exp_poly(_mm256_cvtps_pd(_mm256_castps256_ps128(x))));
  const __m128 high = _mm256_cvtpd_ps(exp_poly(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
  return _mm256_set_m128(high, low);
}
#undef QV_LANES
}  // namespace w8

// Sixteen lanes: AVX-512 F and DQ; the table is read by two-register permutes.
namespace w16 {
using F = __m512;
using D = __m512d;
typedef int I __attribute__((vector_size(64)));
typedef unsigned U __attribute__((vector_size(64)));
typedef unsigned long long L __attribute__((vector_size(64)));
#define QV_LANES QV_AVX512_INLINE
QV_LANES F bits(std::uint32_t b) { return F(U{} + b); }
QV_LANES I as_i(F v) { return I(v); }
QV_LANES F as_f(I v) { return F(v); }
QV_LANES I truncate(F v) { return I(_mm512_cvttps_epi32(v)); }
QV_LANES F to_float(I k) { return _mm512_cvtepi32_ps(__m512i(k)); }
QV_LANES I shift_right(I v, I k) { return I(_mm512_srlv_epi32(__m512i(v), __m512i(k))); }
QV_LANES bool any(I m) { return _mm512_test_epi32_mask(__m512i(m), __m512i(m)) != 0; }
QV_LANES D splat(double v) { return _mm512_set1_pd(v); }
QV_LANES D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
QV_LANES D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
QV_LANES L as_l(D v) { return L(v); }
QV_LANES D as_d(L v) { return D(v); }
QV_LANES L lookup(L ki) {
  const __m512i k = __m512i(ki);
  const __m512i low =
      _mm512_permutex2var_epi64(_mm512_load_si512(kExpTable), k, _mm512_load_si512(kExpTable + 8));
  const __m512i high =
      _mm512_permutex2var_epi64(_mm512_load_si512(kExpTable + 16), k, _mm512_load_si512(kExpTable + 24));
  return L(_mm512_mask_blend_epi64(_mm512_test_epi64_mask(k, _mm512_set1_epi64(16)), low, high));
}
QV_LANES F exp_double(F x);
#include "ops/metrikey/libm_lanes_body.hpp"
QV_LANES F exp_double(F x) {
  const __m256 low = _mm512_cvtpd_ps(exp_poly(_mm512_cvtps_pd(_mm512_castps512_ps256(x))));
  const __m256 high = _mm512_cvtpd_ps(exp_poly(_mm512_cvtps_pd(_mm512_extractf32x8_ps(x, 1))));
  return _mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
}
#undef QV_LANES
}  // namespace w16

QV_AVX2_INLINE __m256 expf8(__m256 x) { return w8::exp_lanes(x); }
QV_AVX2_INLINE __m256 tanhf8(__m256 x) { return w8::tanh_lanes(x); }
QV_AVX512_INLINE __m512 expf16(__m512 x) { return w16::exp_lanes(x); }
QV_AVX512_INLINE __m512 tanhf16(__m512 x) { return w16::tanh_lanes(x); }

}  // namespace lanes
#endif

}  // namespace qv::metrikey
