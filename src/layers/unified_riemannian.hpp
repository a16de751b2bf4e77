// The unified Riemannian layer: a geometry chosen by name (one of the four
// metrics), optionally with a value function that turns the forward pass into
// a natural-gradient flow and reports energy terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/array.hpp"
#include "layers/bellman_lagrangian.hpp"
#include "layers/metric.hpp"

namespace qv {

struct UnifiedRiemannianLayer {
  MetricKind metric;
  std::optional<ValueFunction> value_function;  // present exactly when enable_bellman
  float kinetic_weight = 0.5f;
  float potential_weight = 1.0f;
  float gamma = 0.99f;
  bool enable_bellman = false;
  bool metric_learnable = false;  // the metric is the diagonal one
};

// An unknown metric name is a panic "Unknown metric type: <name>".
UnifiedRiemannianLayer unified_layer(const std::string& metric_type, float curvature, std::size_t input_dim,
                                     bool enable_bellman, float gamma);

// (output, energies when the value function is enabled).
std::tuple<Array2<float>, std::optional<EnergyComponents>> unified_forward(
    const UnifiedRiemannianLayer& layer, const F2& x, const std::optional<F2>& target);
// Points at t = i / (num_steps - 1) (t = 0 alone for one step) between start and end.
std::vector<Array2<float>> unified_geodesic_path(const UnifiedRiemannianLayer& layer, const F2& start,
                                                 const F2& end, std::uint64_t num_steps);
// Zero energies without a value function.
EnergyComponents unified_energy(const UnifiedRiemannianLayer& layer, const F2& x, const F2& v,
                                const F2& x_next, const F1& reward);
// num_steps representation-flow steps of size learning_rate (a copy of x without a value function).
Array2<float> unified_flow_step(const UnifiedRiemannianLayer& layer, const F2& x, std::uint64_t num_steps,
                                float learning_rate);
void unified_update_value_function(UnifiedRiemannianLayer& layer, const F2& x, const F2& x_next,
                                   const F1& reward, float learning_rate);
// Adapts the diagonal weights; does nothing for other metrics or without a value function.
void unified_update_metric(UnifiedRiemannianLayer& layer, const F2& x, const F2& v, float learning_rate);

}  // namespace qv
