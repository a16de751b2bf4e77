/*
 * Binds UnifiedRiemannianLayer as PyUnifiedRiemannianLayer, alongside three free functions that
 * work on a metric named by a string. The layer's methods delegate to unified_* routines, and
 * energy results come back as a four-key dict built by energy_dict. Only the two update methods
 * take the layer mutably; the rest read it as const. The free functions build their metric from
 * its name and the column count of x.
 */
#include "layers/unified_riemannian.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/classes.hpp"
#include "bindings/registry.hpp"
#include "layers/geodesic.hpp"
#include "layers/metric.hpp"

namespace qv::py {

template <>
struct ClassName<UnifiedRiemannianLayer> {
  static constexpr const char* value = "PyUnifiedRiemannianLayer";
};

namespace {

using Layer = UnifiedRiemannianLayer;
using EnergyDict = Dict<Array1<float>>;

// Moves the four arrays out of the components rather than copying them, under the fixed keys
// kinetic, potential, lagrangian and bellman_residual.
EnergyDict energy_dict(EnergyComponents&& e) {
  EnergyDict d;
  d.set("kinetic", std::move(e.kinetic));
  d.set("potential", std::move(e.potential));
  d.set("lagrangian", std::move(e.lagrangian));
  d.set("bellman_residual", std::move(e.bellman_residual));
  return d;
}

Layer construct(std::string metric_type, float curvature, std::uint64_t input_dim, bool enable_bellman,
                float gamma) {
  return unified_layer(metric_type, curvature, input_dim, enable_bellman, gamma);
}

// The second element is empty whenever unified_forward returns no energy components. Otherwise it
// is the converted energy dict.
std::tuple<Array2<float>, std::optional<EnergyDict>> forward(const Layer& self, F2 x,
                                                             std::optional<F2> target) {
  auto [out, e] = unified_forward(self, x, target);
  if (!e) return {std::move(out), std::nullopt};
  return {std::move(out), energy_dict(std::move(*e))};
}

// Gradients pass straight through the layer.
Array2<float> backward(const Layer&, F2 grad_output, F2) { return Array2<float>::copy_of(grad_output); }

// Returns the path from start to end as a list of arrays produced by unified_geodesic_path for
// num_steps.
std::vector<Array2<float>> geodesic_path(const Layer& self, F2 start, F2 end, std::uint64_t num_steps) {
  return unified_geodesic_path(self, start, end, num_steps);
}

EnergyDict compute_energy(const Layer& self, F2 x, F2 v, F2 x_next, F1 reward) {
  return energy_dict(unified_energy(self, x, v, x_next, reward));
}

Array2<float> flow_step(const Layer& self, F2 x, std::uint64_t num_steps, float learning_rate) {
  return unified_flow_step(self, x, num_steps, learning_rate);
}

// Takes the layer mutably: the value function held in self is changed in place.
void update_value_function(Layer& self, F2 x, F2 x_next, F1 reward, float learning_rate) {
  unified_update_value_function(self, x, x_next, reward, learning_rate);
}

// Takes the layer mutably: the metric held in self is changed in place by unified_update_metric.
void update_metric(Layer& self, F2 x, F2 v, float learning_rate) {
  unified_update_metric(self, x, v, learning_rate);
}

// A metric named by the caller, with one diagonal weight per column of x.
MetricKind named_metric(const std::string& metric_type, float curvature, const F2& x) {
  // The metric is sized by x.cols() only, so y in the functions below plays no part in its size.
  // An unknown name is passed to value_error with unknown_metric_text.
  auto metric = metric_by_name(metric_type, curvature, x.cols());
  if (!metric) value_error(unknown_metric_text(metric_type));
  return std::move(*metric);
}

// Builds the named metric, then evaluates it at x through its tensor form.
Array2<float> compute_metric(F2 x, std::string metric_type, float curvature) {
  return as_tensor(named_metric(metric_type, curvature, x)).compute_metric(x);
}

// Distance between x and y under the named metric, taken through the same tensor form as
// compute_metric.
Array1<float> geodesic_distance(F2 x, F2 y, std::string metric_type, float curvature) {
  return as_tensor(named_metric(metric_type, curvature, x)).distance(x, y);
}

// Unlike the two functions above, this passes the MetricKind itself to geodesic_interpolation, not
// its tensor form.
Array2<float> geodesic_interpolate(F2 x, F2 y, std::string metric_type, float curvature, float t) {
  return geodesic_interpolation(named_metric(metric_type, curvature, x), x, y, t);
}

}  // namespace

// The class is added first, then the three free metric functions.
void register_unified_riemannian(ModuleBuilder& m) {
  m.add("PyUnifiedRiemannianLayer",
        ClassBuilder<Layer>("PyUnifiedRiemannianLayer",
                            "(metric_type, curvature=1.0, input_dim=64, enable_bellman=False, gamma=0.99)")
            .constructor<&construct>()
            .method<&forward>("forward", "($self, x, target=None)")
            .method<&backward>("backward", "($self, grad_output, x)")
            .method<&geodesic_path>("geodesic_path", "($self, start, end, num_steps)")
            .method<&compute_energy>("compute_energy", "($self, x, v, x_next, reward)")
            .method<&flow_step>("flow_step", "($self, x, num_steps, learning_rate)")
            .method<&update_value_function>("update_value_function",
                                            "($self, x, x_next, reward, learning_rate)")
            .method<&update_metric>("update_metric", "($self, x, v, learning_rate)")
            .build());
  m.add({
      def<&compute_metric>("compute_metric", "(x, metric_type, curvature)"),
      def<&geodesic_distance>("geodesic_distance", "(x, y, metric_type, curvature)"),
      def<&geodesic_interpolate>("geodesic_interpolate", "(x, y, metric_type, curvature, t=0.5)"),
  });
}

}  // namespace qv::py
