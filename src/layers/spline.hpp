// A linear layer whose weight rows are Catmull-Rom interpolated from k + 1
// control rows along the output axis.
#pragma once

#include <cstdint>

#include "core/array.hpp"

namespace qv {

struct SplineLayer {
  Array2<float> control_points;  // (k + 1) × in_features; may be replaced by any shape
  std::uint64_t k;
  std::uint64_t in_features;
  std::uint64_t out_features;
};

SplineLayer spline_random(std::uint64_t k, std::uint64_t in_features, std::uint64_t out_features);
Array2<float> spline_interpolate(const SplineLayer& layer);
Array2<float> spline_forward(const SplineLayer& layer, const F2& input);
float spline_compression_ratio(const SplineLayer& layer);
SplineLayer spline_from_weight(const F2& weight, std::uint64_t k, float learning_rate, std::uint64_t steps);

}  // namespace qv
