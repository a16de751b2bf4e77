#include "ops/extraction.hpp"

#include "bindings/registry.hpp"

namespace qv::py {
namespace {

// calibration_data, num_steps, curvature and lr are converted (and so
// checked) but take no part in the result.
std::tuple<Array2<float>, Array2<float>, Array2<float>> extract_metric_cuda(F2 w, F2,
                                                                            std::uint64_t target_dim,
                                                                            std::uint64_t, float, float) {
  return extract_metric(w, target_dim);
}

}  // namespace

void register_extraction(ModuleBuilder& m) {
  // The only operation that lets other Python threads run while it computes.
  m.add(def<&extract_metric_cuda, true>("extract_metric_cuda",
                                        "(w, calibration_data, target_dim, num_steps, curvature, lr)"));
}

}  // namespace qv::py
