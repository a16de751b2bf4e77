// Maps of the Poincaré ball (exponential and logarithmic maps at a point,
// distance, conversions to the Klein and hyperboloid models), the ball layer
// with fixed, learned and per-layer curvature, and the Riemannian Adam step.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "core/array.hpp"

namespace qv {

Array2<float> poincare_exp_at(const F2& x, const F2& v, float c, float eps);
Array2<float> poincare_log_at(const F2& x, const F2& y, float c, float eps);
Array1<float> poincare_distance(const F2& u, const F2& v, float c, float eps);
Array2<float> poincare_to_klein(const F2& x, float c);
Array2<float> poincare_to_lorentz(const F2& x, float c);

Array2<float> poincare_ball_layer(const F2& u, const F2& v, float c, float t);
std::tuple<Array2<float>, Array2<float>> poincare_ball_layer_backward(const F2& g, const F2& u, const F2& v,
                                                                      float c, float t);
std::tuple<Array2<float>, float> poincare_ball_layer_dynamic(const F2& u, const F2& v, float kappa,
                                                             float c_min, float c_max, float t);
std::tuple<Array2<float>, Array2<float>, float> poincare_ball_layer_dynamic_backward(const F2& g, const F2& u,
                                                                                     const F2& v, float kappa,
                                                                                     float c_min, float c_max,
                                                                                     float t);
std::tuple<Array2<float>, float> poincare_ball_layer_layerwise(const F2& u, const F2& v,
                                                               const std::vector<float>& kappas,
                                                               std::uint64_t layer_idx, float c_min,
                                                               float c_max, float t);
std::tuple<Array2<float>, Array2<float>, float> poincare_ball_layer_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max, float t);

struct AdamHyper {
  std::uint64_t step;
  float c, lr, beta1, beta2, eps, max_norm_eps;
};
// Updates m and v in place (they must have the shape of the scaled gradient)
// and returns the new parameter batch.
Array2<float> poincare_riemannian_adam_step(const F2& x, const F2& grad, Array2<float>& m, Array2<float>& v,
                                            const AdamHyper& h);

}  // namespace qv
