/*
 * Exposes the Lorentz-model operations at the top level through wrappers that pass their arguments
 * in the Python order to layers/lorentz. There are fixed-curvature forms taking `c` and dynamic
 * forms taking a raw `kappa` bounded by c_min and c_max. The layer-wise forms wrap their single
 * kappa into a list for the core. Registration ends by adding the two from_poincare functions,
 * which the Klein step then registers again.
 */
#include "layers/lorentz.hpp"

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

Array1<float> lorentz_inner_py(F2 u, F2 v) { return lorentz_inner(u, v); }
Array2<float> lorentz_add_py(F2 u, F2 v, float c) { return lorentz_add(u, v, c); }
// Unlike klein_scalar_py and mobius_scalar_cpu, lorentz_scalar already takes r before c, so the
// arguments go straight through.
Array2<float> lorentz_scalar_py(F2 u, float r, float c) { return lorentz_scalar(u, r, c); }
Array1<float> lorentz_distance_py(F2 u, F2 v, float c) { return lorentz_distance(u, v, c); }
Array2<float> lorentz_to_klein_py(F2 x, float c) { return lorentz_to_klein(x, c); }
Array2<float> lorentz_to_poincare_py(F2 x, float c) { return lorentz_to_poincare(x, c); }
Array2<float> lorentz_layer_forward_py(F2 u, F2 v, float c, float t) {
  return lorentz_layer_forward(u, v, c, t);
}

std::tuple<Array2<float>, Array2<float>> lorentz_ball_layer_backward_cpu(F2 g, F2 u, F2 v, float c, float t) {
  return lorentz_layer_backward(g, u, v, c, t);
}

// Dynamic forms return the transformed points together with a trailing float, which the caller
// receives as the last element of a Python tuple.
std::tuple<Array2<float>, float> lorentz_layer_dynamic_cpu(F2 u, F2 v, float kappa, float c_min, float c_max,
                                                           float t) {
  return lorentz_layer_dynamic(u, v, kappa, c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_dynamic_backward_cpu(F2 g, F2 u, F2 v,
                                                                                   float kappa, float c_min,
                                                                                   float c_max, float t) {
  return lorentz_layer_dynamic_backward(g, u, v, kappa, c_min, c_max, t);
}

// The Python layer-wise functions take a single κ: index 0 selects it, any other index κ = 0.
std::tuple<Array2<float>, float> lorentz_layer_layerwise_cpu(F2 u, F2 v, float kappa, std::uint64_t layer_idx,
                                                             float c_min, float c_max, float t) {
  // `{kappa}` builds a one-element list for the core. For example, layer_idx 0 uses kappa itself,
  // while layer_idx 2 lies outside that list and falls under the κ = 0 rule noted above.
  return lorentz_layer_layerwise(u, v, {kappa}, layer_idx, c_min, c_max, t);
}

std::tuple<Array2<float>, Array2<float>, float> lorentz_layer_layerwise_backward_cpu(
    F2 g, F2 u, F2 v, float kappa, std::uint64_t layer_idx, float c_min, float c_max, float t) {
  // The backward form builds the same one-element list, so gradients are taken at the same κ that
  // the forward form used for the same layer_idx.
  return lorentz_layer_layerwise_backward(g, u, v, {kappa}, layer_idx, c_min, c_max, t);
}

}  // namespace

// The entry order below is the order of these names in the module's __all__, because each add
// appends its name.
void register_lorentz(ModuleBuilder& m) {
  m.add({
      def<&lorentz_add_py>("lorentz_add", "(u, v, c)"),
      def<&lorentz_scalar_py>("lorentz_scalar", "(u, r, c)"),
      def<&lorentz_distance_py>("lorentz_distance", "(u, v, c)"),
      def<&lorentz_inner_py>("lorentz_inner", "(u, v)"),
      def<&lorentz_to_poincare_py>("lorentz_to_poincare", "(x, c)"),
      def<&lorentz_to_klein_py>("lorentz_to_klein", "(x, c)"),
      def<&lorentz_layer_forward_py>("lorentz_layer_forward", "(u, v, c, t)"),
      def<&lorentz_ball_layer_backward_cpu>("lorentz_ball_layer_backward_cpu", "(grad_output, u, v, c, t)"),
      def<&lorentz_layer_dynamic_cpu>("lorentz_layer_dynamic_cpu", "(u, v, kappa, c_min, c_max, t)"),
      def<&lorentz_layer_dynamic_backward_cpu>("lorentz_layer_dynamic_backward_cpu",
                                               "(grad_output, u, v, kappa, c_min, c_max, t)"),
      def<&lorentz_layer_layerwise_cpu>("lorentz_layer_layerwise_cpu",
                                        "(u, v, kappa, layer_idx, c_min, c_max, t)"),
      def<&lorentz_layer_layerwise_backward_cpu>("lorentz_layer_layerwise_backward_cpu",
                                                 "(grad_output, u, v, kappa, layer_idx, c_min, c_max, t)"),
  });
  // These two names belong to the Lorentz list as well; the Klein step binds them
  // again right after, so they are bound to the Klein functions from the start.
  add_from_poincare_dynamic(m);
}

}  // namespace qv::py
