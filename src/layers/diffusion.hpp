// One damped diffusion step of hidden states toward a target flow field,
// taken along the exponential map of a diagonal metric.
#pragma once

#include <cstddef>

#include "core/array.hpp"
#include "layers/metric.hpp"

namespace qv {

struct RiemannianDiffusion {
  DiagonalMetric metric;  // `dim` weights of 1.0
  float alpha;            // damping
  float dt;               // step length
};

RiemannianDiffusion riemannian_diffusion(std::size_t dim, float alpha, float dt);

// exp_h(((flow_field − h) · (1 − alpha)) · dt) on the diagonal metric, i.e.
// h + ((flow_field − h) · (1 − alpha)) · dt; h and flow_field broadcast.
Array2<float> diffusion_step(const RiemannianDiffusion& d, const F2& h, const F2& flow_field);

}  // namespace qv
