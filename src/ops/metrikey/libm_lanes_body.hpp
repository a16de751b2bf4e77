// The twins' arithmetic, written once for any lane count: libm_lanes.hpp
// includes this file once per width (no include guard), inside a namespace that
// provides
//   F, I, U, D, L  float, int32, uint32, double and uint64 vectors of the width
//                (GCC vector types: + − × / and comparisons act lane by lane)
//   QV_LANES     the attributes of every function here (the width's target)
//   bits(b)      every lane the float with bits b
//   as_i, as_f   bit casts between F and I
//   truncate(v)  float to int32 toward zero; to_float(k) the reverse
//   shift_right(v, k)  logical shift of each lane by its own count (0 from 32 on)
//   any(m)       whether any lane of a comparison result is set
//   exp_double(x)  the double-precision part of expf for every lane of x, through
//                exp_poly below
//   fmadd(a, b, c), fmsub(a, b, c)  a·b + c and a·b − c rounded once
//   lookup(ki)   the table entry kExpTable[ki mod 32] for each lane
// Comparisons give −1 (all bits) or 0 per lane; `m ? a : b` selects per lane.

// The library's expf for lanes below 88 in magnitude, in double precision
// with fused multiply-adds exactly where its FMA variant has them.
QV_LANES D exp_poly(D xd) {
  const D inv_ln2_n = splat(0x1.71547652b82fep+5), shift = splat(0x1.8p+52);
  const D kd_shifted = fmadd(inv_ln2_n, xd, shift);
  const auto ki = as_l(kd_shifted);
  const D r = fmsub(inv_ln2_n, xd, kd_shifted - shift);
  const D s = as_d(lookup(ki) + (ki << 47));  // 2^(k/32)
  const D z = fmadd(r, splat(0x1.c6af84b912394p-20), splat(0x1.ebfce50fac4f3p-13));
  const D y = fmadd(r, splat(0x1.62e42ff0c52d6p-6), splat(1.0));
  return fmadd(z, r * r, y) * s;
}

QV_LANES F exp_lanes(F x) {
  const F y = exp_double(x);
  // |x| ≥ 88, infinities and NaN leave the main path: the library tests the top
  // twelve bits of x; then the first of its tests below that holds decides.
  const I top = (as_i(x) >> 20) & 0x7ff;
  const I special = top > 0x42a;
  if (!any(special)) return y;
  const F tiny = bits(0x1a200000), small = bits(0x10000000),
          huge = bits(0x70000000);  // 0x1.4p-75f, 2^-95, 2^97
  F out = y;
  out = x < bits(0xc2ce8ecf) ? tiny * tiny : out;    // x < -0x1.9d1d9ep6: may underflow
  out = x < bits(0xc2cff1b4) ? small * small : out;  // x < -0x1.9fe368p6: underflows
  out = x > bits(0x42b17217) ? huge * huge : out;    // x > 0x1.62e42ep6: overflows
  out = top > 0x7f7 ? x + x : out;                   // infinity or NaN
  out = as_i(x) == as_i(bits(0xff800000)) ? bits(0) : out;
  return special ? out : y;
}

// v·2^k for the k whose bits (k << 23) are given: an integer add on the
// exponent field, wrapping like the library's.
QV_LANES F add_exponent(F v, U k_exp) { return F(U(v) + k_exp); }

// expm1(y) for the arguments that tanhf passes on, y in (−2, 0) or [2, 44):
// the library's argument reduction by k·ln2 and its reconstruction for each
// range of k that these reach (k = 1, and the −1 below −27·ln2, are not among
// them).
QV_LANES F expm1_lanes(F y) {
  const F one = bits(0x3f800000), half = bits(0x3f000000);
  const I hx = as_i(y) & 0x7fffffff;
  const I neg = as_i(y) >> 31;
  const U sign = U(y) & 0x80000000u;  // ±c below is c with the sign of y
  const F ln2_hi = bits(0x3f317180), ln2_lo = bits(0x3717f7d1);
  // k = ±1 between 0.5·ln2 and 1.5·ln2, y/ln2 rounded beyond, 0 below. The
  // library's hi = y ∓ ln2_hi, lo = ±ln2_lo for k = ±1, and x = y for k = 0,
  // are what y − k·ln2_hi and k·ln2_lo give there, exactly.
  const I beyond_half = hx > 0x3eb17218;
  const I beyond_one_half = hx > 0x3f851591;
  const I k_round = truncate(bits(0x3fb8aa3b) * y + F(U(half) ^ sign));
  const I k = beyond_half ? (beyond_one_half ? k_round : neg | 1) : I{};
  const F kf = to_float(k);
  const F hi = y - kf * ln2_hi, lo = kf * ln2_lo;
  const F x = hi - lo;
  const F c = (hi - x) - lo;

  const F hfx = half * x;
  const F hxs = x * hfx;
  F p = hxs * bits(0xb457edbb);                         // Q5
  p = hxs * (bits(0x36867e54) + p);                     // Q4
  p = hxs * (bits(0xb8a670cd) + p);                     // Q3
  p = hxs * (bits(0x3ad00d01) + p);                     // Q2
  const F r1 = one + hxs * (bits(0xbd088889) + p);      // Q1
  const F t = bits(0x40400000) - r1 * hfx;              // 3 − r1·hfx
  F e = hxs * ((r1 - t) / (bits(0x40c00000) - x * t));  // (r1 − t)/(6 − x·t)
  const F at_k0 = x - (x * e - hxs);
  e = ((x * (e - c)) - c) - hxs;
  const F at_km1 = half * (x - e) - half;
  // The remaining ranges build 2^k·(…) by adding k to the exponent bits.
  const U k_exp = U(k) << 23;
  const F at_far = add_exponent(one - (e - x), k_exp) - one;
  const F t_low = as_f(0x3f800000 - shift_right(I{} + 0x1000000, k));  // 1 − 2^-k
  F out = add_exponent(t_low - (e - x), k_exp);
  const I high = k > 22;
  if (any(high)) {                             // y above 15.6: rare in activations
    const F t_high = F((0x7fu - U(k)) << 23);  // 2^-k
    out = high ? add_exponent((x - (e + t_high)) + one, k_exp) : out;
  }
  out = (k < -1) | (k > 56) ? at_far : out;
  out = k == -1 ? at_km1 : out;
  // Below 2^-25 the library returns y itself, which is what at_k0 gives there.
  return k == 0 ? at_k0 : out;
}

QV_LANES F tanh_lanes(F x) {
  const F one = bits(0x3f800000), two = bits(0x40000000);
  const I ix = as_i(x) & 0x7fffffff;
  const I neg = as_i(x) >> 31;
  const F a = as_f(ix);
  // |x| ≥ 1: t = expm1(2|x|), z = 1 − 2/(t + 2); below: t = expm1(−2|x|),
  // z = −t/(t + 2). One division serves both.
  const I at_least_one = ix > 0x3f7fffff;
  const F t = expm1_lanes(a * (at_least_one ? two : -two));  // a + a or −2·a, both exact
  const F q = (at_least_one ? two : -t) / (t + two);
  F z = at_least_one ? one - q : q;
  z = ix > 0x41afffff ? one - bits(0x0da24260) : z;  // |x| ≥ 22: 1 − tiny
  F out = F(U(z) ^ (U(x) & 0x80000000u));
  // |x| < 2^-55: x·(1 + x), which is x itself for ±0; infinities and NaN: 1/x ± 1.
  out = ix > 0x23ffffff ? out : (one + x) * x;
  const I non_finite = ix > 0x7f7fffff;
  if (!any(non_finite)) return out;
  const F inv = one / x;
  return non_finite ? (neg ? inv - one : inv + one) : out;
}
