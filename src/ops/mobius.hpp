// Gyrovector arithmetic on the Poincaré ball of curvature -c: Möbius addition
// and scalar multiplication, their vector-Jacobian products and curvature
// derivatives, and learned curvature.
//
// Every operation is row-wise over 2-D f32 batches; rows and columns of width
// one are stretched as in NumPy. The row kernels below are shared with the
// ball maps and layers so that composite operations run in one pass per row.
#pragma once

#include <cmath>
#include <cstddef>
#include <tuple>
#include <vector>

#include "core/array.hpp"
#include "core/rows.hpp"

namespace qv {

constexpr float kFloor = 1e-6f;  // denominators, norms, zero-curvature threshold
constexpr float kScalarCeil = 0.99999f;
constexpr float kScalarVjpCeil = 0.999999f;

// atanh on the ball, in the one closed form used everywhere.
inline float ball_atanh(float z) { return 0.5f * std::log1p((2.0f * z) / (1.0f - z)); }

// Learned curvature c(κ) and the chain factor dc/dκ, evaluated in f32 in this order.
struct Curvature {
  float sigma;
  float c;
};
inline Curvature curvature_from_logit(float kappa, float c_min, float c_max) {
  const float e = std::exp(-kappa);
  const float sigma = 1.0f / (e + 1.0f);
  return {sigma, ((c_max - c_min) * sigma) + c_min};
}
inline float curvature_chain(float kappa, float c_min, float c_max) {
  const float sigma = curvature_from_logit(kappa, c_min, c_max).sigma;
  return ((c_max - c_min) * sigma) * (1.0f - sigma);
}
// (forward(c), c) at the learned curvature c(κ): every learned-curvature
// forward pass returns its result together with the curvature it used.
template <class Forward>
std::tuple<Array2<float>, float> at_learned_curvature(float kappa, float c_min, float c_max,
                                                      Forward&& forward) {
  const float c = curvature_from_logit(kappa, c_min, c_max).c;
  return {forward(c), c};
}
// The gradients of a learned-curvature backward pass: backward(c) at c(κ)
// returns (gu, gv, gc), and gc is carried through the logit to κ.
template <class Backward>
std::tuple<Array2<float>, Array2<float>, float> gradients_at_learned_curvature(
    float kappa, float c_min, float c_max, Backward&& backward) {
  const float c = curvature_from_logit(kappa, c_min, c_max).c;
  auto [gu, gv, gc] = backward(c);
  return {std::move(gu), std::move(gv), curvature_chain(kappa, c_min, c_max) * gc};
}
// κ selected by layer index; past the end of the list it is 0.
inline float select_kappa(const std::vector<float>& kappas, std::uint64_t layer_idx) {
  return layer_idx < kappas.size() ? kappas[layer_idx] : 0.0f;
}

// Per-row coefficients of x ⊕_c y. Row sums are taken in any order (eight
// interleaved partial sums); x2 and y2 over each row's own width, xy over the
// broadcast width.
struct AddCoef {
  float x2, y2, xy, A, B, D;
};

template <class X, class Y>
inline AddCoef add_coef(const X& x, const Y& y, float c) {
  AddCoef k;
  const std::size_t w = bdim(x.n, y.n);
  const auto xw = widen(x, w);
  const auto yw = widen(y, w);
  k.x2 = sumsq_any(x);
  k.y2 = sumsq_any(y);
  k.xy = lanesum(w, [&](auto j) { return xw[j] * yw[j]; });
  k.A = (k.xy * (c + c) + 1.0f) + k.y2 * c;
  k.B = 1.0f - k.x2 * c;
  k.D = at_least((k.xy * (c + c) + 1.0f) + (k.x2 * (c * c)) * k.y2, kFloor);
  return k;
}

template <class X, class Y>
inline void mobius_add_row(const X& x, const Y& y, float c, float* out, std::size_t w) {
  const AddCoef k = add_coef(x, y, c);
  const float a = k.A / k.D, b = k.B / k.D;
  const auto xw = widen(x, w);
  const auto yw = widen(y, w);
  rowmap(out, w, [&](auto j) { return a * xw[j] + b * yw[j]; });
}

// The per-row quantities of r ⊗_c x for |c| ≥ 1e-6: n = max(‖x‖, 1e-6),
// s = √|c|, a = n·s (under `ceil` for c > 0) and T = tanh(atanh(a)·r), or
// tan(atan(a)·r) for c < 0. The forward factor, the vector-Jacobian product and
// the curvature derivative share them.
struct ScalarCurve {
  float n, s, a, T;
};
inline ScalarCurve scalar_curve(float n, float c, float r, float ceil) {
  if (c > 0.0f) {
    const float s = std::sqrt(c);
    const float a = at_most(n * s, ceil);
    return {n, s, a, std::tanh(ball_atanh(a) * r)};
  }
  const float s = std::sqrt(-c);
  const float a = n * s;
  return {n, s, a, std::tan(std::atan(a) * r)};
}
template <class R>
inline ScalarCurve scalar_curve_of(const R& x, float c, float r, float ceil) {
  return scalar_curve(at_least(std::sqrt(sumsq_any(x)), kFloor), c, r, ceil);
}
// The curve of the same row under another ceiling: T is kept where a stays
// the same (always for c < 0, which has none), computed again otherwise.
inline ScalarCurve with_ceiling(const ScalarCurve& k, float c, float r, float ceil) {
  if (c < 0.0f) return k;
  const float a = at_most(k.n * k.s, ceil);
  if (a == k.a) return k;
  return {k.n, k.s, a, std::tanh(ball_atanh(a) * r)};
}

// r ⊗_c u is f·u for a per-row factor f; this returns f.
inline float mobius_scalar_factor(const ScalarCurve& k) { return k.T / (k.n * k.s); }
template <class R>
inline float mobius_scalar_factor(const R& u, float c, float r) {
  if (std::fabs(c) < kFloor) return r;
  return mobius_scalar_factor(scalar_curve_of(u, c, r, kScalarCeil));
}

// Gradients of x ⊕_c y for one row, with k = add_coef(x, y, c); g, x, y of
// widths that broadcast to w. Each reduction runs over the broadcast width of
// its own operands.
template <class G, class X, class Y>
inline void mobius_add_vjp_row(const AddCoef& k, const G& g, const X& x, const Y& y, float c, float* gx,
                               float* gy, std::size_t w) {
  const float D = k.D;
  const auto gw = widen(g, w);
  const auto xw = widen(x, w);
  const auto yw = widen(y, w);
  // s = -(Σ g_j·z_j)/D with z = (A·x + B·y)/D
  const float gz = lanesum(w, [&](auto j) { return gw[j] * ((k.A * xw[j] + k.B * yw[j]) / D); });
  const float s = -(gz / D);
  const std::size_t wgx = bdim(g.n, x.n), wgy = bdim(g.n, y.n);
  const auto gx_ = widen(g, wgx);
  const auto xg_ = widen(x, wgx);
  const auto gy_ = widen(g, wgy);
  const auto yg_ = widen(y, wgy);
  const float p = lanesum(wgx, [&](auto j) { return ((gx_[j] / D) * xg_[j]) * (c + c); });
  const float hxc = lanesum(wgx, [&](auto j) { return ((gx_[j] / D) * xg_[j]) * c; });
  const float q = lanesum(wgy, [&](auto j) { return ((gy_[j] / D) * yg_[j]) * (-c); });
  const float Gxy = p + s * (c + c);
  const float Gx2 = q + (k.y2 * (c * c)) * s;
  const float Gy2 = hxc + (k.x2 * (c * c)) * s;
  for_lanes(w, [&](auto j) {
    const auto h = gw[j] / D, xj = xw[j], yj = yw[j];
    put(gx, j, (h * k.A + (Gx2 * 2.0f) * xj) + Gxy * yj);
    put(gy, j, (h * k.B + (Gy2 * 2.0f) * yj) + Gxy * xj);
  });
}

// Σ_j g_j·∂(x ⊕_c y)_j/∂c for one row, with k = add_coef(x, y, c).
template <class G, class X, class Y>
inline float mobius_add_grad_c_dot(const AddCoef& k, const G& g, const X& x, const Y& y, float c) {
  const float dd = k.xy * 2.0f + (k.x2 * (c + c)) * k.y2;
  const float lead = k.xy * 2.0f + k.y2;
  const float dd2 = k.D * k.D;
  const std::size_t w = bdim(g.n, bdim(x.n, y.n));
  const auto gw = widen(g, w);
  const auto xw = widen(x, w);
  const auto yw = widen(y, w);
  return lanesum(w, [&](auto j) {
    const auto xj = xw[j], yj = yw[j];
    const auto n = k.A * xj + k.B * yj;
    const auto dn = lead * xj - k.x2 * yj;
    return gw[j] * ((dn * k.D - n * dd) / dd2);
  });
}

// The vector-Jacobian product of r ⊗_c x for one row, with k the row's curve
// under the ceiling 0.999999 (|c| ≥ 1e-6).
template <class G, class X>
inline void mobius_scalar_vjp_out(const G& g, const X& x, float c, float r, const ScalarCurve& k, float* out,
                                  std::size_t w) {
  const auto gw = widen(g, w);
  const float n = k.n, s = k.s, a = k.a, T = k.T;
  const float S = T / (n * s);
  const float dT = c > 0.0f ? ((1.0f - T * T) * r) * ((1.0f / at_least(1.0f - a * a, kFloor)) * (s / n))
                            : ((T * T + 1.0f) * r) * ((1.0f / (a * a + 1.0f)) * (s / n));
  const std::size_t wq = bdim(g.n, x.n);
  const auto gq = widen(g, wq);
  const auto xq = widen(x, wq);
  const float q = lanesum(wq, [&](auto j) { return gq[j] * xq[j]; });
  const float K = q * (dT - S * s / n);
  const float ns = n * s;
  const auto xw = widen(x, w);
  rowmap(out, w, [&](auto j) { return gw[j] * S + (xw[j] * K) / ns; });
}

// The vector-Jacobian product of r ⊗_c x for one row.
template <class G, class X>
inline void mobius_scalar_vjp_row(const G& g, const X& x, float c, float r, float* out, std::size_t w) {
  if (std::fabs(c) < kFloor) {
    const auto gw = widen(g, w);
    rowmap(out, w, [&](auto j) { return gw[j] * r; });
    return;
  }
  mobius_scalar_vjp_out(g, x, c, r, scalar_curve_of(x, c, r, kScalarVjpCeil), out, w);
}

// ∂(r ⊗_c x)/∂c is f·x for a per-row factor f; this returns f, with k the
// row's curve under the ceiling 0.99999 (|c| ≥ 1e-6).
inline float mobius_scalar_grad_c_factor(const ScalarCurve& k, float c, float r) {
  const float n = k.n, s = k.s, a = k.a, T = k.T;
  if (c > 0.0f) {
    const float dTc = ((((1.0f - T * T) * r) * (1.0f / at_least(1.0f - a * a, kFloor))) * n) * (0.5f / s);
    return ((dTc * s) - T * (0.5f / s)) / (n * c);
  }
  const float dTc = ((((T * T + 1.0f) * r) * (1.0f / (a * a + 1.0f))) * n) * (-0.5f / s);
  return ((dTc * s) - T * (-0.5f / s)) / (n * (-c));
}

// Σ_j g_j·∂(r ⊗_c x)_j/∂c for one row, with k as above.
template <class G, class X>
inline float mobius_scalar_grad_c_dot(const G& g, const X& x, float c, float r, const ScalarCurve& k) {
  const std::size_t w = bdim(g.n, x.n);
  const auto gw = widen(g, w);
  if (std::fabs(c) < kFloor)  // the derivative is an array of zeros
    return lanesum(w, [&](auto j) { return gw[j] * 0.0f; });
  const float f = mobius_scalar_grad_c_factor(k, c, r);
  const auto xw = widen(x, w);
  return lanesum(w, [&](auto j) { return gw[j] * (f * xw[j]); });
}

// ---- whole-batch operations ----

Array2<float> mobius_add(const F2& u, const F2& v, float c);
Array2<float> mobius_scalar(const F2& u, float c, float r);
std::tuple<Array2<float>, Array2<float>> mobius_add_vjp(const F2& g, const F2& x, const F2& y, float c);
Array2<float> mobius_scalar_vjp(const F2& g, const F2& x, float c, float r);
std::tuple<Array2<float>, Array2<float>, float> mobius_add_dynamic_backward(const F2& g, const F2& u,
                                                                            const F2& v, float kappa,
                                                                            float c_min, float c_max);
std::tuple<Array2<float>, Array2<float>, float> mobius_add_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max);

}  // namespace qv
