/*
 * Exposes the Möbius operations at the top level. Fixed-curvature wrappers call mobius_add or
 * mobius_scalar directly. Dynamic wrappers compute mobius_add at the curvature that
 * at_learned_curvature derives from kappa, c_min and c_max. Layer-wise wrappers take a list of
 * kappas plus a layer index: the forward form reduces the list to one kappa with select_kappa and
 * reuses the dynamic path, while the backward form passes the list to the core.
 */
#include "ops/mobius.hpp"

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

// Python passes (u, r, c), but mobius_scalar takes (u, c, r), so r and c swap places here.
Array2<float> mobius_scalar_cpu(F2 u, float r, float c) { return mobius_scalar(u, c, r); }

std::tuple<Array2<float>, float> mobius_add_dynamic_cpu(F2 u, F2 v, float kappa, float c_min, float c_max) {
  // The lambda computes mobius_add at whatever c at_learned_curvature passes it. The resulting
  // pair of points and float becomes the Python return tuple.
  return at_learned_curvature(kappa, c_min, c_max, [&](float c) { return mobius_add(u, v, c); });
}

std::tuple<Array2<float>, float> mobius_add_layerwise_cpu(F2 u, F2 v, std::vector<float> kappas,
                                                          std::uint64_t layer_idx, float c_min, float c_max) {
  // Unlike the Lorentz layer-wise wrappers, this takes a whole kappas list. select_kappa turns it
  // into one kappa before the dynamic forward runs.
  return mobius_add_dynamic_cpu(u, v, select_kappa(kappas, layer_idx), c_min, c_max);
}

Array2<float> mobius_add_cpu(F2 u, F2 v, float c) { return mobius_add(u, v, c); }

std::tuple<Array2<float>, Array2<float>, float> mobius_add_dynamic_backward_cpu(F2 g, F2 u, F2 v, float kappa,
                                                                                float c_min, float c_max) {
  return mobius_add_dynamic_backward(g, u, v, kappa, c_min, c_max);
}

std::tuple<Array2<float>, Array2<float>, float> mobius_add_layerwise_backward_cpu(F2 g, F2 u, F2 v,
                                                                                  std::vector<float> kappas,
                                                                                  std::uint64_t layer_idx,
                                                                                  float c_min, float c_max) {
  // The backward form passes the kappas list and layer_idx straight to the core.
  return mobius_add_layerwise_backward(g, u, v, kappas, layer_idx, c_min, c_max);
}

}  // namespace

// The entry order below is the order of these names in __all__; mobius is the first registration
// step.
void register_mobius(ModuleBuilder& m) {
  m.add({
      def<&mobius_add_cpu>("mobius_add_cpu", "(u, v, c)"),
      def<&mobius_scalar_cpu>("mobius_scalar_cpu", "(u, r, c)"),
      def<&mobius_add_dynamic_cpu>("mobius_add_dynamic_cpu", "(u, v, kappa, c_min, c_max)"),
      def<&mobius_add_dynamic_backward_cpu>("mobius_add_dynamic_backward_cpu",
                                            "(grad_output, u, v, kappa, c_min, c_max)"),
      def<&mobius_add_layerwise_cpu>("mobius_add_layerwise_cpu", "(u, v, kappas, layer_idx, c_min, c_max)"),
      def<&mobius_add_layerwise_backward_cpu>("mobius_add_layerwise_backward_cpu",
                                              "(grad_output, u, v, kappas, layer_idx, c_min, c_max)"),
  });
}

}  // namespace qv::py
