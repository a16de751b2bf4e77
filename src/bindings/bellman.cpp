// Python face of the Bellman geodesic flow (float64).
#include "layers/bellman.hpp"

#include <optional>

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

// Used when dt is None or omitted, so forward and backward agree by default.
constexpr double kDefaultDt = 0.1;

// The float64 (Batch x Dim) input is read in place; the result becomes a new NumPy array.
Array2<double> bellman_geodesic_forward(D2 x, std::optional<double> dt) {
  return compute_diagonal_geodesic_update(x, dt.value_or(kDefaultDt));
}

// Pass the dt used in the forward call: None here falls back to 0.1, not to the forward's step.
Array2<double> bellman_geodesic_backward(D2 grad_output, D2 input, std::optional<double> dt) {
  return compute_diagonal_geodesic_backward(grad_output, input, dt.value_or(kDefaultDt));
}

constexpr const char* kForwardDoc =
    "Applies the Bellman-Lagrangian Geodesic flow to the input features.\n"
    "\n"
    "This layer deforms the input state based on a learnable metric (here approximated by Sigmoid)\n"
    "to follow the geodesic path of the induced manifold.\n"
    "\n"
    "Args:\n"
    "    x: Input tensor (Batch x Dim)\n"
    "    dt: Time step for the flow (default=0.1). Controls how far along the geodesic to move.";

}  // namespace

// Each text signature must list as many parameters as its function takes.
void register_bellman(ModuleBuilder& m) {
  m.add({
      def<&bellman_geodesic_forward>("bellman_geodesic_forward", "(x, dt=None)", kForwardDoc),
      def<&bellman_geodesic_backward>("bellman_geodesic_backward", "(grad_output, input, dt=None)",
                                      "Backward pass for the Bellman-Lagrangian Geodesic flow."),
  });
}

}  // namespace qv::py
