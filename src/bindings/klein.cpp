/*
 * Exposes the Klein-model operations at the top level through thin wrappers that reorder arguments
 * from the Python order to the layers/klein order and return their arrays or tuples as they are.
 * The last registration step, add_from_poincare_dynamic, also runs in the Lorentz registration.
 * Because ModuleBuilder::add replaces an existing attribute, whichever registration runs later
 * decides what those two from_poincare names are bound to.
 */
#include "layers/klein.hpp"

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

Array2<float> klein_add_py(F2 u, F2 v, float c) { return klein_add(u, v, c); }
// Python takes the factor before the curvature.
Array2<float> klein_scalar_py(F2 u, float r, float c) { return klein_scalar(u, c, r); }
Array1<float> klein_distance_py(F2 u, F2 v, float c) { return klein_distance(u, v, c); }
Array2<float> klein_to_poincare_py(F2 x, float c) { return klein_to_poincare(x, c); }
Array2<float> klein_to_lorentz_py(F2 x, float c) { return klein_to_lorentz(x, c); }
Array2<float> klein_layer_forward_py(F2 u, F2 v, float c, float t) { return klein_layer_forward(u, v, c, t); }

// The two-array tuple from klein_layer_backward is returned as it is; the frame's Result
// conversion turns it into a Python tuple.
std::tuple<Array2<float>, Array2<float>> klein_ball_layer_backward_cpu(F2 g, F2 u, F2 v, float c, float t) {
  return klein_layer_backward(g, u, v, c, t);
}

std::tuple<Array2<float>, float> from_poincare_dynamic_cpu(F2 x, float kappa, float c_min, float c_max) {
  return from_poincare_dynamic(x, kappa, c_min, c_max);
}

std::tuple<Array2<float>, float> from_poincare_dynamic_backward_cpu(F2 g, F2 x, float kappa, float c_min,
                                                                    float c_max) {
  return from_poincare_dynamic_backward(g, x, kappa, c_min, c_max);
}

}  // namespace

// Shared by the Lorentz and Klein registrations, so the two names are added once per caller, each
// time appending to __all__ and replacing the attribute with the same functions.
void add_from_poincare_dynamic(ModuleBuilder& m) {
  m.add({
      def<&from_poincare_dynamic_cpu>("from_poincare_dynamic_cpu", "(x, kappa, c_min, c_max)"),
      def<&from_poincare_dynamic_backward_cpu>("from_poincare_dynamic_backward_cpu",
                                               "(grad_output, x, kappa, c_min, c_max)"),
  });
}

void register_klein(ModuleBuilder& m) {
  m.add({
      def<&klein_add_py>("klein_add", "(u, v, c)"),
      def<&klein_scalar_py>("klein_scalar", "(u, r, c)"),
      def<&klein_distance_py>("klein_distance", "(u, v, c)"),
      def<&klein_to_poincare_py>("klein_to_poincare", "(x, c)"),
      def<&klein_to_lorentz_py>("klein_to_lorentz", "(x, c)"),
      def<&klein_layer_forward_py>("klein_layer_forward", "(u, v, c, t)"),
      def<&klein_ball_layer_backward_cpu>("klein_ball_layer_backward_cpu", "(grad_output, u, v, c, t)"),
  });
  // Called after the Klein list so that the from_poincare names come after the Klein functions in
  // __all__.
  add_from_poincare_dynamic(m);
}

}  // namespace qv::py
