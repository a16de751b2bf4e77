/*
 * Implements Poincaré-ball operations at curvature c: exponential and logarithmic maps, geodesic
 * distance, conversion to the Klein and Lorentz models, the ball layer with its backward pass and
 * learned-curvature variants, and a Riemannian Adam step. Each function broadcasts its row
 * operands with broadcast2, visits them row by row through brow and with_rows, and writes a
 * freshly allocated result. The exp and log maps, the layer backward and the Adam step switch to
 * Euclidean forms when |c| is below kFloor. Möbius addition and Möbius scalar multiplication come
 * from the ops/mobius kernels.
 */
#include "layers/poincare.hpp"

#include <cmath>

#include "core/broadcast.hpp"
#include "ops/mobius.hpp"

namespace qv {

namespace {

// Conformal factor λ = 2 / floor(1 - x2·c).
template <class R>
float conformal(const R& x, float c) {
  // For c = 1 and ‖x‖² = 0.5 this gives λ = 4; the floor keeps λ finite at or beyond the boundary.
  return 2.0f / at_least(1.0f - sumsq_any(x) * c, kFloor);
}

// x + v or y - x, broadcast; the zero-curvature forms of the maps.
template <class Op>
Array2<float> combine(const F2& a, const F2& b, Op op) {
  // The output shape is the broadcast of both operands, and each output row is built from their
  // broadcast rows of width s[1].
  const Shape2 s = broadcast2(a.shape, b.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows(
        [&](const auto& ra, const auto& rb) {
          const auto aw = widen(ra, s[1]), bw = widen(rb, s[1]);
          rowmap(out.row_ptr(i), s[1], [&](auto j) { return op(aw[j], bw[j]); });
        },
        s[1], brow(a, i), brow(b, i));
  return out;
}

// exp_x(v) for one row, written to out[0..w).
template <class X, class V>
void exp_at_row(const X& x, const V& v, float c, float* out, std::size_t w) {
  // exp_x(v) = x ⊕ (tanh(√c·λ·‖v‖ / 2) / (√c·‖v‖))·v; for x = 0, c = 1 and ‖v‖ = 1 this is
  // tanh(1)·v, about 0.762·v.
  const float lambda = conformal(x, c);
  // Flooring ‖v‖ makes a zero v give tanh(0) = 0 and a zero step, so the result is x ⊕ 0 rather
  // than 0/0.
  const float nv = at_least(std::sqrt(sumsq_any(v)), kFloor);
  const float s = std::sqrt(c);
  const float t = std::tanh(((lambda * s) * nv) * 0.5f);
  mobius_add_row(x, Scaled<V>(v, t / (nv * s)), c, out, w);
}

}  // namespace

QV_LANES_KERNEL Array2<float> poincare_exp_at(const F2& x, const F2& v, float c, float /*eps: no effect*/) {
  // Near zero curvature the exponential map is plain addition.
  if (std::fabs(c) < kFloor) return combine(x, v, [](auto a, auto b) { return a + b; });
  const Shape2 s = broadcast2(x.shape, v.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows([&](const auto& xr, const auto& vr) { exp_at_row(xr, vr, c, out.row_ptr(i), s[1]); }, s[1],
              brow(x, i), brow(v, i));
  return out;
}

QV_LANES_KERNEL Array2<float> poincare_log_at(const F2& x, const F2& y, float c, float eps) {
  // Near zero curvature the logarithmic map is the difference y − x.
  if (std::fabs(c) < kFloor) return combine(x, y, [](auto a, auto b) { return b - a; });
  const Shape2 s = broadcast2(x.shape, y.shape);
  Array2<float> out(s);
  const float sc = std::sqrt(c);
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows(
        [&](const auto& xr, const auto& yr) {
          const float lambda = conformal(xr, c);
          float* o = out.row_ptr(i);
          mobius_add_row(Negated(xr), yr, c, o, s[1]);  // w = (-x) ⊕ y
          const Span<float> own{o, s[1]};
          // ‖w‖ is held in [kFloor, 1 − eps] before the inverse tanh, and the factor is divided by
          // the same clamped norm.
          const float nw = at_least(at_most(std::sqrt(sumsq_any(own)), 1.0f - eps), kFloor);
          // For x = 0 and c = 1, λ = 2 and the factor is atanh(‖y‖)/‖y‖, so the result points
          // along y.
          const float f = ((2.0f / (lambda * sc)) * ball_atanh(nw * sc)) / nw;
          rowmap(o, s[1], [&](auto j) { return f * own[j]; });
        },
        s[1], brow(x, i), brow(y, i));
  return out;
}

// Distance (2/√c)·atanh(√(z/(1 + z))) with z = c·‖u − v‖² / ((1 − c‖u‖²)(1 − c‖v‖²)); this
// function has no zero-curvature branch.
QV_LANES_KERNEL Array1<float> poincare_distance(const F2& u, const F2& v, float c, float eps) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array1<float> out({s[0]});
  const float two_over_sqrt_c = 2.0f / std::sqrt(c);
  for (std::size_t i = 0; i < s[0]; ++i) {
    const auto ur = brow(u, i), vr = brow(v, i);
    const std::size_t w = bdim(ur.n, vr.n);
    const float x2 = sumsq_any(ur), y2 = sumsq_any(vr);
    const float xy = with_rows(
        [&](const auto& a, const auto& b) { return lanesum(w, [&](auto j) { return a[j] * b[j]; }); }, w,
        widen(ur, w), widen(vr, w));
    // ‖u‖² + ‖v‖² − 2u·v equals ‖u − v‖², floored at 0 against rounding.
    const float diff = at_least((x2 + y2) - xy * 2.0f, 0.0f);
    const float den = at_least((1.0f - x2 * c) * (1.0f - y2 * c), eps);
    const float z = (diff / den) * c;
    // For u = 0, ‖v‖² = 0.25 and c = 1, z = 1/3 and r = 0.5; capping r at 1 − eps keeps the
    // inverse tanh finite.
    const float r = at_most(std::sqrt(z / (z + 1.0f)), 1.0f - eps);
    out[i] = ball_atanh(r) * two_over_sqrt_c;
  }
  return out;
}

QV_LANES_KERNEL Array2<float> poincare_to_klein(const F2& x, float c) {
  Array2<float> out(x.shape);
  for (std::size_t i = 0; i < x.rows(); ++i)
    with_rows(
        [&](const auto& row) {
          // Each row becomes 2x / (1 + c‖x‖²): with c = 1 and ‖x‖² = 0.25 the row is 1.6·x.
          const float den = at_least(sumsq_any(row) * c + 1.0f, kFloor);
          rowmap(out.row_ptr(i), row.n, [&](auto j) { return (row[j] * 2.0f) / den; });
        },
        x.cols(), x.row(i));
  return out;
}

QV_LANES_KERNEL Array2<float> poincare_to_lorentz(const F2& x, float c) {
  // The Lorentz point has one extra leading coordinate; checked_add guards the width against
  // overflow.
  Array2<float> out({x.rows(), checked_add(x.cols(), 1)});
  const float s = std::sqrt(c);
  for (std::size_t i = 0; i < x.rows(); ++i)
    with_rows(
        [&](const auto& row) {
          const float x2 = sumsq_any(row);
          const float ds = at_least(1.0f - x2 * c, kFloor) * s;
          float* o = out.row_ptr(i);
          // The leading coordinate is (1 + c‖x‖²) / (√c·(1 − c‖x‖²)), so x = 0 maps to 1/√c
          // followed by zeros.
          o[0] = (x2 * c + 1.0f) / ds;
          rowmap(o + 1, row.n, [&](auto j) { return (row[j] * 2.0f) / ds; });
        },
        x.cols(), x.row(i));
  return out;
}

// ---- the ball layer: ((1 - t) ⊗ u) ⊕ (t ⊗ v) ----

namespace {

// Calls f(a, b) with the rows of (1 - t) ⊗ u and t ⊗ v as scaled views of the
// rows ur and vr.
template <class U, class V, class F>
void with_layer_rows(const U& ur, const V& vr, float c, float t, F&& f) {
  // The scaled rows stay views over ur and vr; no scaled copies are stored.
  f(Scaled(ur, mobius_scalar_factor(ur, c, 1.0f - t)), Scaled(vr, mobius_scalar_factor(vr, c, t)));
}

struct LayerGrads {
  Array2<float> gu, gv;
  float gc;  // Σ g ⊙ ∂out/∂c, when asked for
};

// Vector-Jacobian product of the layer: per row, the Möbius-addition VJP writes the gradients for
// the two scaled operands into ga and gb, and the scalar-multiplication VJP then carries them back
// to u and v. ga and gb are reused for every row, so the addition VJP must run before the scalar
// VJPs read them; the curvature gradient collects three per-row sums.
QV_LANES_KERNEL LayerGrads layer_backward(const F2& g, const F2& u, const F2& v, float c, float t,
                                          bool want_c) {
  const Shape2 s = broadcast2(g.shape, u.shape, v.shape);
  const std::size_t w = s[1];
  LayerGrads r{Array2<float>(s), Array2<float>(s), 0.0f};
  std::vector<float> ga(w), gb(w);
  const Span<float> gas{ga.data(), w}, gbs{gb.data(), w};
  float gc_add = 0.0f, gc_a = 0.0f, gc_b = 0.0f;
  const bool flat = std::fabs(c) < kFloor;
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows(
        [&](const auto& gr, const auto& ur, const auto& vr) {
          // Each side's curve serves its forward factor, its gradient and its
          // curvature derivative (with the gradient's own ceiling).
          ScalarCurve ku{}, kv{};
          // When flat the factors are plain 1 − t and t and no curve is computed; ku and kv stay
          // value-initialised.
          float fu = 1.0f - t, fv = t;
          if (!flat) {
            ku = scalar_curve_of(ur, c, 1.0f - t, kScalarCeil);
            kv = scalar_curve_of(vr, c, t, kScalarCeil);
            fu = mobius_scalar_factor(ku);
            fv = mobius_scalar_factor(kv);
          }
          const Scaled a(ur, fu), b(vr, fv);
          const AddCoef k = add_coef(a, b, c);
          mobius_add_vjp_row(k, gr, a, b, c, ga.data(), gb.data(), w);
          // The addition's coefficients k serve both its VJP and its curvature term, so they are
          // computed once per row.
          if (want_c) gc_add += mobius_add_grad_c_dot(k, gr, a, b, c);
          if (flat) {
            mobius_scalar_vjp_row(gas, ur, c, 1.0f - t, r.gu.row_ptr(i), w);
            mobius_scalar_vjp_row(gbs, vr, c, t, r.gv.row_ptr(i), w);
          } else {
            mobius_scalar_vjp_out(gas, ur, c, 1.0f - t, with_ceiling(ku, c, 1.0f - t, kScalarVjpCeil),
                                  r.gu.row_ptr(i), w);
            mobius_scalar_vjp_out(gbs, vr, c, t, with_ceiling(kv, c, t, kScalarVjpCeil), r.gv.row_ptr(i), w);
          }
          if (want_c) {
            gc_a += mobius_scalar_grad_c_dot(gas, ur, c, 1.0f - t, ku);
            gc_b += mobius_scalar_grad_c_dot(gbs, vr, c, t, kv);
          }
        },
        w, brow(g, i), brow(u, i), brow(v, i));
  // The three partial sums are combined only after all rows, in a fixed order.
  r.gc = (gc_add + gc_a) + gc_b;
  return r;
}

// The backward with the curvature term enabled, run at the curvature that
// gradients_at_learned_curvature derives from kappa and its bounds.
std::tuple<Array2<float>, Array2<float>, float> layer_backward_kappa(const F2& g, const F2& u, const F2& v,
                                                                     float kappa, float c_min, float c_max,
                                                                     float t) {
  return gradients_at_learned_curvature(kappa, c_min, c_max,
                                        [&](float c) { return layer_backward(g, u, v, c, t, true); });
}

}  // namespace

// Each row is Möbius-added from the two scaled views, with no intermediate scaled arrays.
QV_LANES_KERNEL Array2<float> poincare_ball_layer(const F2& u, const F2& v, float c, float t) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows(
        [&](const auto& ur, const auto& vr) {
          with_layer_rows(ur, vr, c, t, [&](const auto& a, const auto& b) {
            mobius_add_row(a, b, c, out.row_ptr(i), s[1]);
          });
        },
        s[1], brow(u, i), brow(v, i));
  return out;
}

std::tuple<Array2<float>, Array2<float>> poincare_ball_layer_backward(const F2& g, const F2& u, const F2& v,
                                                                      float c, float t) {
  // The curvature term is not accumulated here, and its result is dropped.
  LayerGrads r = layer_backward(g, u, v, c, t, false);
  return {std::move(r.gu), std::move(r.gv)};
}

std::tuple<Array2<float>, float> poincare_ball_layer_dynamic(const F2& u, const F2& v, float kappa,
                                                             float c_min, float c_max, float t) {
  return at_learned_curvature(kappa, c_min, c_max, [&](float c) { return poincare_ball_layer(u, v, c, t); });
}

std::tuple<Array2<float>, Array2<float>, float> poincare_ball_layer_dynamic_backward(const F2& g, const F2& u,
                                                                                     const F2& v, float kappa,
                                                                                     float c_min, float c_max,
                                                                                     float t) {
  return layer_backward_kappa(g, u, v, kappa, c_min, c_max, t);
}

std::tuple<Array2<float>, float> poincare_ball_layer_layerwise(const F2& u, const F2& v,
                                                               const std::vector<float>& kappas,
                                                               std::uint64_t layer_idx, float c_min,
                                                               float c_max, float t) {
  // select_kappa picks the kappa for layer_idx, after which the layer behaves like the dynamic
  // one.
  return poincare_ball_layer_dynamic(u, v, select_kappa(kappas, layer_idx), c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> poincare_ball_layer_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max, float t) {
  return layer_backward_kappa(g, u, v, select_kappa(kappas, layer_idx), c_min, c_max, t);
}

// ---- Riemannian Adam ----

QV_LANES_KERNEL Array2<float> poincare_riemannian_adam_step(const F2& x, const F2& grad, Array2<float>& m,
                                                            Array2<float>& v, const AdamHyper& h) {
  // When curved, each gradient row is scaled by 1/λ² at the matching row of x before entering the
  // moments; m and v must already have the resulting shape or incompatible_shapes is called. A 1 ×
  // d gradient with a 4 × d x gives 4 × d moments when curved and 1 × d when flat.
  const float c = h.c;
  const bool flat = std::fabs(c) < kFloor;
  // The scaled gradient has grad's shape, stretched by x's rows when curved.
  const Shape2 rs = flat ? grad.shape : broadcast2(grad.shape, Shape2{x.rows(), 1});
  if (m.shape() != rs) incompatible_shapes(m.shape(), rs);
  if (v.shape() != rs) incompatible_shapes(v.shape(), rs);
  for (std::size_t i = 0; i < rs[0]; ++i) {
    float scale = 1.0f;
    if (!flat) {
      // For c = 1 and ‖x‖² = 0.5, λ = 4 and the gradient is scaled by 1/16.
      const float lambda = 2.0f / at_least(1.0f - sumsq_any(brow(x, i)) * c, kFloor);
      scale = 1.0f / (lambda * lambda);
    }
    float* mi = m.row_ptr(i);
    float* vi = v.row_ptr(i);
    with_rows(
        [&](const auto& row) {
          const auto gr = widen(row, rs[1]);
          for_lanes(rs[1], [&](auto j) {
            const auto g = gr[j];
            const auto rg = flat ? g : g * scale;
            // Both moments are updated in place in the caller's arrays, so they carry over to the
            // next step.
            put(mi, j, h.beta1 * get(mi, j) + (1.0f - h.beta1) * rg);
            put(vi, j, h.beta2 * get(vi, j) + (1.0f - h.beta2) * (rg * rg));
          });
        },
        rs[1], brow(grad, i));
  }
  const float st = static_cast<float>(h.step);
  // Bias corrections from the step count: beta1 = 0.9 at step 1 gives bc1 = 0.1, so the first mean
  // estimate is m / 0.1.
  const float bc1 = 1.0f - std::pow(h.beta1, st);
  const float bc2 = 1.0f - std::pow(h.beta2, st);
  const Shape2 os = broadcast2(x.shape, rs);
  Array2<float> out(os);
  std::vector<float> update(rs[1]);
  // A non-positive max_norm_eps falls back to 1e-5; for c = 1 the largest allowed norm is 0.99999.
  const float me = h.max_norm_eps > 0.0f ? h.max_norm_eps : 1e-5f;
  const float maxn = (c > 0.0f ? 1.0f / std::sqrt(c) : 1.0f) - me;
  for (std::size_t i = 0; i < os[0]; ++i) {
    // A single row of moments is shared by every output row.
    const std::size_t ri = rs[0] == 1 ? 0 : i;
    const float* mi = m.row_ptr(ri);
    const float* vi = v.row_ptr(ri);
    // update = −lr·m̂ / (sqrt8(v̂) + eps), computed once per output row.
    rowmap(update.data(), rs[1],
           [&](auto j) { return (-((get(mi, j) / bc1) * h.lr)) / (sqrt8(get(vi, j) / bc2) + h.eps); });
    float* o = out.row_ptr(i);
    with_rows(
        [&](const auto& xr, const auto& u) {
          if (flat) {
            const auto xw = widen(xr, os[1]), uw = widen(u, os[1]);
            rowmap(o, os[1], [&](auto j) { return xw[j] + uw[j]; });
          } else {
            // In the curved case the point moves along exp_x(update) rather than by addition.
            exp_at_row(xr, u, c, o, os[1]);
          }
        },
        os[1], brow(x, i), own_row(update.data(), rs[1]));
    if (flat) continue;
    // Rows that end outside the allowed norm are rescaled onto it: for c = 1 a norm of 1.2 is
    // multiplied by 0.99999/1.2.
    const float nr = at_least(std::sqrt(sumsq_any(Span<float>{o, os[1]})), kFloor);
    if (maxn < nr) {
      const float f = maxn / nr;
      rowmap(o, os[1], [&](auto j) { return get(o, j) * f; });
    }
  }
  return out;
}

}  // namespace qv
