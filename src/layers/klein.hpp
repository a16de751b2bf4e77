// The Beltrami–Klein model of curvature -c: Einstein addition, the capped
// scalar multiplication and its vector-Jacobian product, distance, maps to the
// ball and the hyperboloid, the ball-to-Klein map under learned curvature, and
// the Klein interpolation layer.
//
// Batches are 2-D f32 arrays with one point per row; two operands combine by
// NumPy broadcasting. Everything runs on the calling thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <tuple>

#include "core/array.hpp"
#include "core/rows.hpp"
#include "ops/mobius.hpp"

namespace qv {

constexpr float kAcoshFloor = 1.000001f;  // lower bound of every acosh argument
constexpr float kKleinCapGap = 1e-5f;     // distance of the scaling cap from the radius 1/√c

// acosh in the one closed form both hyperbolic models use.
inline float arcosh(float z) { return std::log(z + std::sqrt(z + 1.0f) * std::sqrt(z - 1.0f)); }

// The divisor max(1 + √max(1 - x2·c, 0), 1e-6) of the Klein-to-ball map, for
// one row's x2 or eight rows' side by side.
template <class V>
inline V klein_to_poincare_den(V x2, float c) {
  return at_least(1.0f + sqrt8(at_least(1.0f - x2 * c, 0.0f)), kFloor);
}

// x / max(1 + √max(1 - x2·c, 0), 1e-6) for one row, written to out[0..w).
template <class R>
inline void klein_to_poincare_row(const R& x, float c, float* out, std::size_t w) {
  const float d = klein_to_poincare_den(sumsq(x), c);
  rowmap(out, w, [&](auto j) { return at(x, j) / d; });
}

Array2<float> klein_add(const F2& u, const F2& v, float c);
Array2<float> klein_scalar(const F2& u, float c, float r);
Array2<float> klein_scalar_vjp(const F2& g, const F2& x, float c, float r);
Array1<float> klein_distance(const F2& u, const F2& v, float c);
Array2<float> klein_to_poincare(const F2& x, float c);
Array2<float> klein_to_lorentz(const F2& x, float c);

// Ball to Klein coordinates, and its derivative with respect to c.
Array2<float> from_poincare(const F2& x, float c);
Array2<float> from_poincare_grad_c(const F2& x, float c);
// With c learned from the logit κ: (Klein points, c) and (zeros like x, ∂/∂κ).
std::tuple<Array2<float>, float> from_poincare_dynamic(const F2& x, float kappa, float c_min, float c_max);
std::tuple<Array2<float>, float> from_poincare_dynamic_backward(const F2& g, const F2& x, float kappa,
                                                                float c_min, float c_max);

// (1 - t) ⊗ u ⊕ t ⊗ v with the capped scaling and Einstein addition.
Array2<float> klein_layer_forward(const F2& u, const F2& v, float c, float t);
std::tuple<Array2<float>, Array2<float>> klein_layer_backward(const F2& g, const F2& u, const F2& v, float c,
                                                              float t);

}  // namespace qv
