/*
 * Implements the unified Riemannian layer over a metric variant and an optional value function.
 * Construction picks the metric by name and marks it learnable only when it is the diagonal
 * metric. Forward interpolates halfway toward a target, or runs one representation-flow step, or
 * copies the input. When a value function exists, forward also reports energies from the implied
 * velocity and zero rewards. The flow, energy and update calls return a copy, zeros or nothing
 * without a value function.
 */
#include "layers/unified_riemannian.hpp"

#include <algorithm>
#include <variant>

#include "core/size.hpp"
#include "core/zip.hpp"
#include "layers/geodesic.hpp"

namespace qv {
namespace {

constexpr float kMidpoint = 0.5f;
constexpr float kForwardFlowStep = 0.01f;
constexpr float kVelocityTime = 0.1f;  // forward's velocity is (out - x) / 0.1
constexpr std::size_t kPathReserve = 1024;

// Dereferences value_function, so callers must check that it is present first. Every energy
// evaluation uses the layer's own weights and gamma.
EnergyComponents energies(const UnifiedRiemannianLayer& layer, const F2& x, const F2& v, const F2& x_next,
                          const F1& reward) {
  return compute_energy_components(as_tensor(layer.metric), *layer.value_function, x, v, x_next, reward,
                                   layer.kinetic_weight, layer.potential_weight, layer.gamma);
}

}  // namespace

UnifiedRiemannianLayer unified_layer(const std::string& metric_type, float curvature, std::size_t input_dim,
                                     bool enable_bellman, float gamma) {
  auto metric = metric_by_name(metric_type, curvature, input_dim);
  if (!metric) panic(unknown_metric_text(metric_type));
  // The value function starts empty and is filled only when enable_bellman is set, which keeps the
  // two in agreement.
  UnifiedRiemannianLayer layer{std::move(*metric), std::nullopt};
  layer.metric_learnable = std::holds_alternative<DiagonalMetric>(layer.metric);
  if (enable_bellman) layer.value_function = ValueFunction::random(input_dim, checked_mul(2, input_dim));
  layer.gamma = gamma;
  layer.enable_bellman = enable_bellman;
  return layer;
}

std::tuple<Array2<float>, std::optional<EnergyComponents>> unified_forward(
    const UnifiedRiemannianLayer& layer, const F2& x, const std::optional<F2>& target) {
  // A target takes precedence. The flow step runs only without a target and with a value function.
  Array2<float> out = target ? geodesic_interpolation(layer.metric, x, *target, kMidpoint)
                      : layer.value_function
                          ? representation_flow(layer.metric, *layer.value_function, x, kForwardFlowStep)
                          : Array2<float>::copy_of(x);
  if (!layer.value_function) return {std::move(out), std::nullopt};
  // The velocity implied over time 0.1. For example, x = 0.2 and out = 0.25 give v = 0.5.
  const Array2<float> v = zip2(out.view(), x, [](float o, float a) { return (o - a) / kVelocityTime; });
  const Array1<float> rewards = Array1<float>::zeros({x.rows()});
  EnergyComponents e = energies(layer, x, v.view(), out.view(), rewards.view());
  return {std::move(out), std::move(e)};
}

std::vector<Array2<float>> unified_geodesic_path(const UnifiedRiemannianLayer& layer, const F2& start,
                                                 const F2& end, std::uint64_t num_steps) {
  // With num_steps = 1, D is 1 and only t = 0 is produced. With num_steps = 5, D is 4, giving t =
  // 0, 0.25, 0.5, 0.75, 1. With num_steps = 0 the loop never runs.
  const float D = static_cast<float>(num_steps == 1 ? 1 : num_steps - 1);
  std::vector<Array2<float>> path;
  // The reservation is capped at kPathReserve, so a huge num_steps does not allocate up front; the
  // vector still grows past the cap.
  path.reserve(std::min<std::uint64_t>(num_steps, kPathReserve));
  for (std::uint64_t i = 0; i < num_steps; ++i)
    path.push_back(geodesic_interpolation(layer.metric, start, end, static_cast<float>(i) / D));
  return path;
}

EnergyComponents unified_energy(const UnifiedRiemannianLayer& layer, const F2& x, const F2& v,
                                const F2& x_next, const F1& reward) {
  if (!layer.value_function) return EnergyComponents::zeros(x.rows());
  return energies(layer, x, v, x_next, reward);
}

Array2<float> unified_flow_step(const UnifiedRiemannianLayer& layer, const F2& x, std::uint64_t num_steps,
                                float learning_rate) {
  Array2<float> X = Array2<float>::copy_of(x);
  if (!layer.value_function) return X;
  // Each step starts from the previous step's output.
  for (std::uint64_t k = 0; k < num_steps; ++k)
    X = representation_flow(layer.metric, *layer.value_function, X.view(), learning_rate);
  return X;
}

void unified_update_value_function(UnifiedRiemannianLayer& layer, const F2& x, const F2& x_next,
                                   const F1& reward, float learning_rate) {
  if (layer.value_function)
    bellman_update(*layer.value_function, x, x_next, reward, layer.gamma, learning_rate);
}

void unified_update_metric(UnifiedRiemannianLayer& layer, const F2& x, const F2& v, float learning_rate) {
  auto* diagonal = std::get_if<DiagonalMetric>(&layer.metric);
  if (!layer.metric_learnable || !diagonal || !layer.value_function) return;
  // x_next = x + 0.1·v inverts forward's velocity, so the energies use the same time convention as
  // forward.
  const Array2<float> x_next = zip2(x, v, [](float a, float b) { return a + kVelocityTime * b; });
  const Array1<float> rewards = Array1<float>::zeros({x.rows()});
  const EnergyComponents e = energies(layer, x, v, x_next.view(), rewards.view());
  // Only the Lagrangian component of the energies drives the diagonal metric update.
  metric_flow(*diagonal, x, v, e.lagrangian.view(), learning_rate);
}

}  // namespace qv
