/*
 * Exposes compute_dynamic_suppression as the top-level compute_suppression_field, forwarding x and
 * its four scalar coefficients unchanged.
 */
#include "layers/suppression.hpp"

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

Array2<float> compute_suppression_field(F2 x, float base, float linear, float hyp, float scale) {
  return compute_dynamic_suppression(x, base, linear, hyp, scale);
}

}  // namespace

void register_suppression(ModuleBuilder& m) {
  m.add(def<&compute_suppression_field>("compute_suppression_field", "(x, base, linear, hyp, scale)"));
}

}  // namespace qv::py
