// The Lorentz (hyperboloid) model of curvature -c: Minkowski product,
// hyperboloid addition and scaling, distance, projections to the Klein and
// Poincaré models, the exponential map at the origin, and the geodesic
// interpolation layer with fixed, learned and per-layer curvature.
//
// A point is a row of D = d + 1 values, time coordinate first. Operations of
// two batches process the rows and columns of the first; the second must have
// at least as many of each (the rest is ignored), otherwise the call panics.
// The row kernels marked below run on the worker pool, one row per task,
// accumulating strictly left to right inside a row.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "core/array.hpp"

namespace qv {

// Pool kernels.
Array1<float> lorentz_inner(const F2& u, const F2& v);
Array2<float> lorentz_add(const F2& u, const F2& v, float c);
Array2<float> lorentz_scalar(const F2& u, float r, float c);
Array1<float> lorentz_distance(const F2& u, const F2& v, float c);
Array2<float> lorentz_to_klein(const F2& x, float c);
Array2<float> lorentz_to_poincare(const F2& x, float c);
Array2<float> lorentz_layer_forward(const F2& u, const F2& v, float c, float t);

// Spatial tangent vectors at the origin (n × d) to hyperboloid points (n × (d + 1)).
Array2<float> lorentz_exp0_space(const F2& v, float c);

// Gradients of lorentz_layer_forward: (grad_u like u, grad_v like v).
std::tuple<Array2<float>, Array2<float>> lorentz_layer_backward(const F2& g, const F2& u, const F2& v,
                                                                float c, float t);

// Curvature learned from a logit κ (per layer: κ picked by index, 0 past the end).
std::tuple<Array2<float>, float> lorentz_layer_dynamic(const F2& u, const F2& v, float kappa, float c_min,
                                                       float c_max, float t);
std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_dynamic_backward(const F2& g, const F2& u,
                                                                               const F2& v, float kappa,
                                                                               float c_min, float c_max,
                                                                               float t);
std::tuple<Array2<float>, float> lorentz_layer_layerwise(const F2& u, const F2& v,
                                                         const std::vector<float>& kappas,
                                                         std::uint64_t layer_idx, float c_min, float c_max,
                                                         float t);
std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_layerwise_backward(
    const F2& g, const F2& u, const F2& v, const std::vector<float>& kappas, std::uint64_t layer_idx,
    float c_min, float c_max, float t);

}  // namespace qv
