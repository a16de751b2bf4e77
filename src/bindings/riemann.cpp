/*
 * Exposes riemann_lowrank_forward as the top-level riemann_lowrank_forward_cpu. It forwards x, the
 * factors p, sigma and q, the bias b_tan, and c and epsilon unchanged.
 */
#include "layers/riemann.hpp"

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

Array2<float> riemann_lowrank_forward_cpu(F2 x, F2 p, F2 sigma, F2 q, F1 b_tan, float c, float epsilon) {
  return riemann_lowrank_forward(x, p, sigma, q, b_tan, c, epsilon);
}

}  // namespace

void register_riemann(ModuleBuilder& m) {
  m.add(def<&riemann_lowrank_forward_cpu>("riemann_lowrank_forward_cpu",
                                          "(x, p, sigma, q, b_tan, c, epsilon)"));
}

}  // namespace qv::py
