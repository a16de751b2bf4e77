// Eight-lane twins of the C library's single-precision expf and tanhf, for the
// dense kernels, whose results are pinned to the platform's scalar functions.
//
// Each twin repeats, operation for operation, the algorithm of the GNU C
// library's scalar function (expf: the table-driven double-precision
// evaluation, in the variant with fused multiply-adds that the library picks on
// processors with AVX2 and FMA; tanhf: the classic evaluation through expm1f),
// branches turned into per-lane selections. IEEE operations are correctly
// rounded in any lane width, so the same operations give the same bits.
// tests/exhaustive_libm.cpp compares both twins with the library over every
// float32 input. Use them only where lanes_match_libm() says the library at
// hand is that one.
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

QV_AVX2_INLINE __m256 bits_f(std::uint32_t b) {
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b)));
}
QV_AVX2_INLINE __m256 sel(__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); }
QV_AVX2_INLINE __m256 as_f(__m256i v) { return _mm256_castsi256_ps(v); }
QV_AVX2_INLINE __m256i as_i(__m256 v) { return _mm256_castps_si256(v); }
QV_AVX2_INLINE __m256 equal(__m256i a, int b) { return as_f(_mm256_cmpeq_epi32(a, _mm256_set1_epi32(b))); }
// v·2^k for the k whose bits (k << 23) are given: an integer add on the exponent field.
QV_AVX2_INLINE __m256 add_exponent(__m256 v, __m256i k_exp) { return as_f(_mm256_add_epi32(as_i(v), k_exp)); }
// Unsigned a > b on 32-bit lanes whose values stay below 2^31.
QV_AVX2_INLINE __m256 above(__m256i a, std::uint32_t b) {
  return as_f(_mm256_cmpgt_epi32(a, _mm256_set1_epi32(static_cast<int>(b))));
}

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

// exp(x) for one half: four floats widened to double.
QV_AVX2_INLINE __m128 expf_half(__m128 x) {
  const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+5);
  const __m256d shift = _mm256_set1_pd(0x1.8p+52);
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d kd_shifted = _mm256_fmadd_pd(inv_ln2_n, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd_shifted);
  const __m256d kd = _mm256_sub_pd(kd_shifted, shift);
  const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
  const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i t =
      _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable), idx, 8),
                       _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z =
      _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.c6af84b912394p-20), _mm256_set1_pd(0x1.ebfce50fac4f3p-13));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.62e42ff0c52d6p-6), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

QV_AVX2_INLINE __m256 expf8(__m256 x) {
  __m256 y = _mm256_set_m128(expf_half(_mm256_extractf128_ps(x, 1)), expf_half(_mm256_castps256_ps128(x)));
  // |x| ≥ 88, infinities and NaN leave the main path: the library tests the top
  // twelve bits of x.
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(as_i(x), 20), _mm256_set1_epi32(0x7ff));
  const __m256 special = above(top, 0x42a);
  if (_mm256_testz_ps(special, special)) return y;
  const __m256 zero = _mm256_setzero_ps();
  // In the library's order of tests; the first that holds decides.
  const __m256 neg_inf = as_f(_mm256_cmpeq_epi32(as_i(x), _mm256_set1_epi32(static_cast<int>(0xff800000u))));
  const __m256 non_finite = above(top, 0x7f7);
  const __m256 overflow = _mm256_cmp_ps(x, bits_f(0x42b17217), _CMP_GT_OQ);       // x > 0x1.62e42ep6
  const __m256 underflow = _mm256_cmp_ps(x, bits_f(0xc2cff1b4), _CMP_LT_OQ);      // x < -0x1.9fe368p6
  const __m256 may_underflow = _mm256_cmp_ps(x, bits_f(0xc2ce8ecf), _CMP_LT_OQ);  // x < -0x1.9d1d9ep6
  const __m256 huge = bits_f(0x70000000);                                         // 0x1p97f
  const __m256 tiny = bits_f(0x1a200000);                                         // 0x1.4p-75f
  __m256 out = y;
  out = sel(may_underflow, _mm256_mul_ps(tiny, tiny), out);
  out = sel(underflow, _mm256_mul_ps(bits_f(0x10000000), bits_f(0x10000000)), out);  // 0x1p-95f squared
  out = sel(overflow, _mm256_mul_ps(huge, huge), out);
  out = sel(non_finite, _mm256_add_ps(x, x), out);
  out = sel(neg_inf, zero, out);
  return sel(special, out, y);
}

// exp(x) for sixteen floats, eight doubles at a time: expf8's operations, with
// the table read by two-register permutes instead of a gather.
QV_AVX512_INLINE __m256 expf_half16(__m256 x, const __m512i (&table)[4]) {
  const __m512d inv_ln2_n = _mm512_set1_pd(0x1.71547652b82fep+5);
  const __m512d shift = _mm512_set1_pd(0x1.8p+52);
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d kd_shifted = _mm512_fmadd_pd(inv_ln2_n, xd, shift);
  const __m512i ki = _mm512_castpd_si512(kd_shifted);
  const __m512d kd = _mm512_sub_pd(kd_shifted, shift);
  const __m512d r = _mm512_fmsub_pd(inv_ln2_n, xd, kd);
  const __m512i low = _mm512_permutex2var_epi64(table[0], ki, table[1]);  // entries 0 … 15
  const __m512i high = _mm512_permutex2var_epi64(table[2], ki, table[3]);
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(upper, low, high), _mm512_slli_epi64(ki, 47));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d z =
      _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.c6af84b912394p-20), _mm512_set1_pd(0x1.ebfce50fac4f3p-13));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.62e42ff0c52d6p-6), _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
}

// x < the float with bits b.
QV_AVX512_INLINE __mmask16 below16(__m512 x, std::uint32_t b) {
  return _mm512_cmp_ps_mask(x, _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b))), _CMP_LT_OQ);
}

QV_AVX512_INLINE __m512 expf16(__m512 x) {
  const __m512i table[4] = {_mm512_load_si512(kExpTable), _mm512_load_si512(kExpTable + 8),
                            _mm512_load_si512(kExpTable + 16), _mm512_load_si512(kExpTable + 24)};
  const __m512 y = _mm512_insertf32x8(_mm512_castps256_ps512(expf_half16(_mm512_castps512_ps256(x), table)),
                                      expf_half16(_mm512_extractf32x8_ps(x, 1), table), 1);
  const __m512i top =
      _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(x), 20), _mm512_set1_epi32(0x7ff));
  const __mmask16 special = _mm512_cmpgt_epi32_mask(top, _mm512_set1_epi32(0x42a));
  if (special == 0) return y;
  // As in expf8, the first of the library's tests that holds decides.
  const __m512 tiny = _mm512_castsi512_ps(_mm512_set1_epi32(0x1a200000));
  const __m512 small = _mm512_castsi512_ps(_mm512_set1_epi32(0x10000000));
  const __m512 huge = _mm512_castsi512_ps(_mm512_set1_epi32(0x70000000));
  __m512 out = y;
  out = _mm512_mask_mov_ps(out, below16(x, 0xc2ce8ecf), _mm512_mul_ps(tiny, tiny));
  out = _mm512_mask_mov_ps(out, below16(x, 0xc2cff1b4), _mm512_mul_ps(small, small));
  out = _mm512_mask_mov_ps(
      out, _mm512_cmp_ps_mask(x, _mm512_castsi512_ps(_mm512_set1_epi32(0x42b17217)), _CMP_GT_OQ),
      _mm512_mul_ps(huge, huge));
  out = _mm512_mask_mov_ps(out, _mm512_cmpgt_epi32_mask(top, _mm512_set1_epi32(0x7f7)), _mm512_add_ps(x, x));
  out = _mm512_mask_mov_ps(
      out, _mm512_cmpeq_epi32_mask(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0xff800000u))),
      _mm512_setzero_ps());
  return _mm512_mask_mov_ps(y, special, out);
}

// expm1(y) for the arguments that tanhf passes on, y in (−2, 0) or [2, 44):
// the library's argument reduction by k·ln2 and its reconstruction for each
// range of k that these reach (k = 1, and the −1 below −27·ln2, are not among
// them).
QV_AVX2_INLINE __m256 expm1f8(__m256 y) {
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256i hx = _mm256_and_si256(as_i(y), _mm256_set1_epi32(0x7fffffff));
  const __m256 neg = as_f(_mm256_srai_epi32(as_i(y), 31));
  const __m256 ln2_hi = bits_f(0x3f317180), ln2_lo = bits_f(0x3717f7d1);
  // k = ±1 between 0.5·ln2 and 1.5·ln2, rounded y/ln2 beyond, 0 below.
  const __m256 beyond_half = above(hx, 0x3eb17218);
  const __m256 beyond_one_half = above(hx, 0x3f851591);
  const __m256 signed_half = sel(neg, _mm256_set1_ps(-0.5f), half);
  const __m256i k_round =
      _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(bits_f(0x3fb8aa3b), y), signed_half));
  const __m256 t_round = _mm256_cvtepi32_ps(k_round);
  const __m256i k_unit = _mm256_or_si256(as_i(neg), _mm256_set1_epi32(1));  // −1 or 1
  const __m256 hi_round = _mm256_sub_ps(y, _mm256_mul_ps(t_round, ln2_hi));
  const __m256 lo_round = _mm256_mul_ps(t_round, ln2_lo);
  const __m256 hi_unit = _mm256_sub_ps(y, sel(neg, _mm256_xor_ps(ln2_hi, bits_f(0x80000000)), ln2_hi));
  const __m256 lo_unit = sel(neg, _mm256_xor_ps(ln2_lo, bits_f(0x80000000)), ln2_lo);
  const __m256 hi = sel(beyond_half, sel(beyond_one_half, hi_round, hi_unit), y);
  const __m256 lo = sel(beyond_half, sel(beyond_one_half, lo_round, lo_unit), _mm256_setzero_ps());
  const __m256i k =
      as_i(sel(beyond_half, sel(beyond_one_half, as_f(k_round), as_f(k_unit)), _mm256_setzero_ps()));
  const __m256 x = _mm256_sub_ps(hi, lo);
  const __m256 c = _mm256_sub_ps(_mm256_sub_ps(hi, x), lo);

  const __m256 hfx = _mm256_mul_ps(half, x);
  const __m256 hxs = _mm256_mul_ps(x, hfx);
  __m256 p = _mm256_mul_ps(hxs, bits_f(0xb457edbb));                                               // Q5
  p = _mm256_mul_ps(hxs, _mm256_add_ps(bits_f(0x36867e54), p));                                    // Q4
  p = _mm256_mul_ps(hxs, _mm256_add_ps(bits_f(0xb8a670cd), p));                                    // Q3
  p = _mm256_mul_ps(hxs, _mm256_add_ps(bits_f(0x3ad00d01), p));                                    // Q2
  const __m256 r1 = _mm256_add_ps(one, _mm256_mul_ps(hxs, _mm256_add_ps(bits_f(0xbd088889), p)));  // Q1
  const __m256 t = _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(r1, hfx));
  __m256 e = _mm256_mul_ps(
      hxs, _mm256_div_ps(_mm256_sub_ps(r1, t), _mm256_sub_ps(_mm256_set1_ps(6.0f), _mm256_mul_ps(x, t))));
  const __m256 at_k0 = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_mul_ps(x, e), hxs));
  e = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(x, _mm256_sub_ps(e, c)), c), hxs);
  const __m256 x_less_e = _mm256_sub_ps(x, e), e_less_x = _mm256_sub_ps(e, x);
  const __m256 at_km1 = _mm256_sub_ps(_mm256_mul_ps(half, x_less_e), half);
  // The remaining ranges build 2^k·(…) by adding k to the exponent bits.
  const __m256i k_exp = _mm256_slli_epi32(k, 23);
  const __m256 at_far = _mm256_sub_ps(add_exponent(_mm256_sub_ps(one, e_less_x), k_exp), one);
  const __m256 t_low = as_f(_mm256_sub_epi32(
      _mm256_set1_epi32(0x3f800000), _mm256_srlv_epi32(_mm256_set1_epi32(0x1000000), k)));  // 1 − 2^-k
  const __m256 at_low = add_exponent(_mm256_sub_ps(t_low, e_less_x), k_exp);
  __m256 out = at_low;
  const __m256 high = as_f(_mm256_cmpgt_epi32(k, _mm256_set1_epi32(22)));
  if (!_mm256_testz_ps(high, high)) {  // y above 15.6: rare in activations
    const __m256 t_high = as_f(_mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(0x7f), k), 23));  // 2^-k
    out = sel(high, add_exponent(_mm256_add_ps(_mm256_sub_ps(x, _mm256_add_ps(e, t_high)), one), k_exp), out);
  }
  const __m256 far = as_f(_mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-1), k),
                                          _mm256_cmpgt_epi32(k, _mm256_set1_epi32(56))));
  out = sel(far, at_far, out);
  out = sel(equal(k, -1), at_km1, out);
  out = sel(equal(k, 0), at_k0, out);
  // Below 2^-25 the result is y itself.
  return sel(above(hx, 0x32ffffff), out, y);
}

QV_AVX2_INLINE __m256 tanhf8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256 sign = bits_f(0x80000000);
  const __m256i ix = _mm256_and_si256(as_i(x), _mm256_set1_epi32(0x7fffffff));
  const __m256 neg = as_f(_mm256_srai_epi32(as_i(x), 31));
  const __m256 a = _mm256_andnot_ps(sign, x);
  // |x| ≥ 1: t = expm1(2|x|), z = 1 − 2/(t + 2); below: t = expm1(−2|x|), z = −t/(t + 2).
  const __m256 at_least_one = above(ix, 0x3f7fffff);
  const __m256 t = expm1f8(sel(at_least_one, _mm256_add_ps(a, a), _mm256_mul_ps(_mm256_set1_ps(-2.0f), a)));
  // One division serves both forms: 2/(t + 2) or −t/(t + 2).
  const __m256 q = _mm256_div_ps(sel(at_least_one, two, _mm256_xor_ps(t, sign)), _mm256_add_ps(t, two));
  __m256 z = sel(at_least_one, _mm256_sub_ps(one, q), q);
  // |x| ≥ 22: 1 − tiny.
  z = sel(above(ix, 0x41afffff), _mm256_sub_ps(one, bits_f(0x0da24260)), z);
  __m256 out = _mm256_xor_ps(z, _mm256_and_ps(neg, sign));
  // |x| < 2^-55: x·(1 + x); ±0: x itself; infinities and NaN: 1/x ± 1.
  out = sel(above(ix, 0x23ffffff), out, _mm256_mul_ps(_mm256_add_ps(one, x), x));
  out = sel(as_f(_mm256_cmpeq_epi32(ix, _mm256_setzero_si256())), x, out);
  const __m256 non_finite = above(ix, 0x7f7fffff);
  if (_mm256_testz_ps(non_finite, non_finite)) return out;
  const __m256 inv = _mm256_div_ps(one, x);
  return sel(non_finite, sel(neg, _mm256_sub_ps(inv, one), _mm256_add_ps(inv, one)), out);
}

// ---- sixteen lanes (AVX-512): expm1f8 and tanhf8 with masks ----

QV_AVX512_INLINE __m512 bits16(std::uint32_t b) {
  return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(b)));
}
QV_AVX512_INLINE __mmask16 above16(__m512i a, std::uint32_t b) {
  return _mm512_cmpgt_epi32_mask(a, _mm512_set1_epi32(static_cast<int>(b)));
}
QV_AVX512_INLINE __m512 add_exponent16(__m512 v, __m512i k_exp) {
  return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_castps_si512(v), k_exp));
}

QV_AVX512_INLINE __m512 expm1f16(__m512 y) {
  const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
  const __m512i hx = _mm512_and_si512(_mm512_castps_si512(y), _mm512_set1_epi32(0x7fffffff));
  const __mmask16 neg = _mm512_movepi32_mask(_mm512_castps_si512(y));
  const __m512 ln2_hi = bits16(0x3f317180), ln2_lo = bits16(0x3717f7d1);
  const __mmask16 beyond_half = above16(hx, 0x3eb17218);
  const __mmask16 beyond_one_half = above16(hx, 0x3f851591);
  const __m512 signed_half = _mm512_mask_mov_ps(half, neg, _mm512_set1_ps(-0.5f));
  const __m512i k_round =
      _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(bits16(0x3fb8aa3b), y), signed_half));
  const __m512 t_round = _mm512_cvtepi32_ps(k_round);
  const __m512i k_unit = _mm512_mask_mov_epi32(_mm512_set1_epi32(1), neg, _mm512_set1_epi32(-1));
  const __m512 hi_round = _mm512_sub_ps(y, _mm512_mul_ps(t_round, ln2_hi));
  const __m512 lo_round = _mm512_mul_ps(t_round, ln2_lo);
  const __m512 hi_unit =
      _mm512_sub_ps(y, _mm512_mask_mov_ps(ln2_hi, neg, _mm512_xor_ps(ln2_hi, bits16(0x80000000))));
  const __m512 lo_unit = _mm512_mask_mov_ps(ln2_lo, neg, _mm512_xor_ps(ln2_lo, bits16(0x80000000)));
  const __m512 hi =
      _mm512_mask_mov_ps(y, beyond_half, _mm512_mask_mov_ps(hi_unit, beyond_one_half, hi_round));
  const __m512 lo = _mm512_mask_mov_ps(_mm512_setzero_ps(), beyond_half,
                                       _mm512_mask_mov_ps(lo_unit, beyond_one_half, lo_round));
  const __m512i k = _mm512_mask_mov_epi32(_mm512_setzero_si512(), beyond_half,
                                          _mm512_mask_mov_epi32(k_unit, beyond_one_half, k_round));
  const __m512 x = _mm512_sub_ps(hi, lo);
  const __m512 c = _mm512_sub_ps(_mm512_sub_ps(hi, x), lo);

  const __m512 hfx = _mm512_mul_ps(half, x);
  const __m512 hxs = _mm512_mul_ps(x, hfx);
  __m512 p = _mm512_mul_ps(hxs, bits16(0xb457edbb));
  p = _mm512_mul_ps(hxs, _mm512_add_ps(bits16(0x36867e54), p));
  p = _mm512_mul_ps(hxs, _mm512_add_ps(bits16(0xb8a670cd), p));
  p = _mm512_mul_ps(hxs, _mm512_add_ps(bits16(0x3ad00d01), p));
  const __m512 r1 = _mm512_add_ps(one, _mm512_mul_ps(hxs, _mm512_add_ps(bits16(0xbd088889), p)));
  const __m512 t = _mm512_sub_ps(_mm512_set1_ps(3.0f), _mm512_mul_ps(r1, hfx));
  __m512 e = _mm512_mul_ps(
      hxs, _mm512_div_ps(_mm512_sub_ps(r1, t), _mm512_sub_ps(_mm512_set1_ps(6.0f), _mm512_mul_ps(x, t))));
  const __m512 at_k0 = _mm512_sub_ps(x, _mm512_sub_ps(_mm512_mul_ps(x, e), hxs));
  e = _mm512_sub_ps(_mm512_sub_ps(_mm512_mul_ps(x, _mm512_sub_ps(e, c)), c), hxs);
  const __m512 x_less_e = _mm512_sub_ps(x, e), e_less_x = _mm512_sub_ps(e, x);
  const __m512 at_km1 = _mm512_sub_ps(_mm512_mul_ps(half, x_less_e), half);
  const __m512i k_exp = _mm512_slli_epi32(k, 23);
  const __m512 at_far = _mm512_sub_ps(add_exponent16(_mm512_sub_ps(one, e_less_x), k_exp), one);
  const __m512 t_low = _mm512_castsi512_ps(
      _mm512_sub_epi32(_mm512_set1_epi32(0x3f800000), _mm512_srlv_epi32(_mm512_set1_epi32(0x1000000), k)));
  __m512 out = add_exponent16(_mm512_sub_ps(t_low, e_less_x), k_exp);
  const __mmask16 high = _mm512_cmpgt_epi32_mask(k, _mm512_set1_epi32(22));
  if (high != 0) {
    const __m512 t_high =
        _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_sub_epi32(_mm512_set1_epi32(0x7f), k), 23));
    out = _mm512_mask_mov_ps(
        out, high, add_exponent16(_mm512_add_ps(_mm512_sub_ps(x, _mm512_add_ps(e, t_high)), one), k_exp));
  }
  const __mmask16 far =
      _mm512_cmplt_epi32_mask(k, _mm512_set1_epi32(-1)) | _mm512_cmpgt_epi32_mask(k, _mm512_set1_epi32(56));
  out = _mm512_mask_mov_ps(out, far, at_far);
  out = _mm512_mask_mov_ps(out, _mm512_cmpeq_epi32_mask(k, _mm512_set1_epi32(-1)), at_km1);
  out = _mm512_mask_mov_ps(out, _mm512_cmpeq_epi32_mask(k, _mm512_setzero_si512()), at_k0);
  return _mm512_mask_mov_ps(y, above16(hx, 0x32ffffff), out);
}

QV_AVX512_INLINE __m512 tanhf16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
  const __m512 sign = bits16(0x80000000);
  const __m512i ix = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff));
  const __mmask16 neg = _mm512_movepi32_mask(_mm512_castps_si512(x));
  const __m512 a = _mm512_andnot_ps(sign, x);
  const __mmask16 at_least_one = above16(ix, 0x3f7fffff);
  const __m512 t = expm1f16(
      _mm512_mask_mov_ps(_mm512_mul_ps(_mm512_set1_ps(-2.0f), a), at_least_one, _mm512_add_ps(a, a)));
  const __m512 q =
      _mm512_div_ps(_mm512_mask_mov_ps(_mm512_xor_ps(t, sign), at_least_one, two), _mm512_add_ps(t, two));
  __m512 z = _mm512_mask_mov_ps(q, at_least_one, _mm512_sub_ps(one, q));
  z = _mm512_mask_mov_ps(z, above16(ix, 0x41afffff), _mm512_sub_ps(one, bits16(0x0da24260)));
  __m512 out = _mm512_mask_mov_ps(z, neg, _mm512_xor_ps(z, sign));
  out = _mm512_mask_mov_ps(_mm512_mul_ps(_mm512_add_ps(one, x), x), above16(ix, 0x23ffffff), out);
  out = _mm512_mask_mov_ps(out, _mm512_cmpeq_epi32_mask(ix, _mm512_setzero_si512()), x);
  const __mmask16 non_finite = above16(ix, 0x7f7fffff);
  if (non_finite == 0) return out;
  const __m512 inv = _mm512_div_ps(one, x);
  return _mm512_mask_mov_ps(out, non_finite,
                            _mm512_mask_mov_ps(_mm512_add_ps(inv, one), neg, _mm512_sub_ps(inv, one)));
}

}  // namespace lanes
#endif

}  // namespace qv::metrikey
