/*
 * Runs the batch Möbius operations. Each loops over broadcast rows, hands every row to the
 * header's row kernels through with_rows, and writes into a newly allocated output. add_vjp is the
 * shared backward pass for addition: it fills the gradients of both operands and, only when asked,
 * adds each row's curvature derivative into a single float. The learned-curvature backward passes
 * evaluate it at c(κ) through gradients_at_learned_curvature, which scales that sum by dc/dκ; the
 * layerwise form first selects κ by layer index.
 */
#include "ops/mobius.hpp"

#include "core/broadcast.hpp"

namespace qv {

QV_LANES_KERNEL Array2<float> mobius_add(const F2& u, const F2& v, float c) {
  const Shape2 s = broadcast2(u.shape, v.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows([&](const auto& x, const auto& y) { mobius_add_row(x, y, c, out.row_ptr(i), s[1]); }, s[1],
              brow(u, i), brow(v, i));
  return out;
}

QV_LANES_KERNEL Array2<float> mobius_scalar(const F2& u, float c, float r) {
  Array2<float> out(u.shape);
  for (std::size_t i = 0; i < u.rows(); ++i)
    with_rows(
        [&](const auto& row) {
          // The factor depends on the norm of the whole row, so it is computed once before any
          // element of the row is written.
          const float f = mobius_scalar_factor(row, c, r);
          rowmap(out.row_ptr(i), row.n, [&](auto j) { return f * row[j]; });
        },
        u.cols(), u.row(i));
  return out;
}

namespace {

// Gradients of x ⊕_c y and, with want_c, Σ g ⊙ ∂(x ⊕_c y)/∂c over all
// elements, accumulated row by row.
QV_LANES_KERNEL std::tuple<Array2<float>, Array2<float>, float> add_vjp(const F2& g, const F2& x, const F2& y,
                                                                        float c, bool want_c) {
  const Shape2 s = broadcast2(g.shape, x.shape, y.shape);
  Array2<float> gx(s), gy(s);
  float gc = 0.0f;
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows(
        [&](const auto& gr, const auto& xr, const auto& yr) {
          const AddCoef k = add_coef(xr, yr, c);
          mobius_add_vjp_row(k, gr, xr, yr, c, gx.row_ptr(i), gy.row_ptr(i), s[1]);
          // Per-row contributions are added to gc in row order, which fixes how the total is
          // rounded.
          if (want_c) gc += mobius_add_grad_c_dot(k, gr, xr, yr, c);
        },
        s[1], brow(g, i), brow(x, i), brow(y, i));
  return {std::move(gx), std::move(gy), gc};
}

}  // namespace

std::tuple<Array2<float>, Array2<float>> mobius_add_vjp(const F2& g, const F2& x, const F2& y, float c) {
  // With want_c false the curvature sum is skipped, so gc stays 0 and is dropped.
  auto [gx, gy, gc] = add_vjp(g, x, y, c, false);
  return {std::move(gx), std::move(gy)};
}

QV_LANES_KERNEL Array2<float> mobius_scalar_vjp(const F2& g, const F2& x, float c, float r) {
  // With zero curvature the product is g·r, which keeps g's shape.
  const Shape2 s = std::fabs(c) < kFloor ? g.shape : broadcast2(g.shape, x.shape);
  Array2<float> out(s);
  for (std::size_t i = 0; i < s[0]; ++i)
    with_rows(
        [&](const auto& gr, const auto& xr) { mobius_scalar_vjp_row(gr, xr, c, r, out.row_ptr(i), s[1]); },
        s[1], brow(g, i), brow(x, i));
  return out;
}

static std::tuple<Array2<float>, Array2<float>, float> add_backward_with_kappa(const F2& g, const F2& u,
                                                                               const F2& v, float kappa,
                                                                               float c_min, float c_max) {
  // want_c is true so that add_vjp returns the curvature sum, which the template then multiplies
  // by dc/dκ. For example, κ = 0 gives σ = 0.5 and dc/dκ = (c_max − c_min)·0.25.
  return gradients_at_learned_curvature(kappa, c_min, c_max,
                                        [&](float c) { return add_vjp(g, u, v, c, true); });
}

std::tuple<Array2<float>, Array2<float>, float> mobius_add_dynamic_backward(const F2& g, const F2& u,
                                                                            const F2& v, float kappa,
                                                                            float c_min, float c_max) {
  return add_backward_with_kappa(g, u, v, kappa, c_min, c_max);
}

std::tuple<Array2<float>, Array2<float>, float> mobius_add_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max) {
  // Past the end of kappas, κ is 0, so σ = 0.5 and the curvature used is the midpoint (c_min +
  // c_max)/2.
  return add_backward_with_kappa(g, u, v, select_kappa(kappas, layer_idx), c_min, c_max);
}

}  // namespace qv
