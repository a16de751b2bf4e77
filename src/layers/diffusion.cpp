/*
 * Builds a diffusion whose metric starts at unit weights, and takes one step toward a flow field.
 */
#include "layers/diffusion.hpp"

#include "core/zip.hpp"
#include "layers/geodesic.hpp"

namespace qv {

RiemannianDiffusion riemannian_diffusion(std::size_t dim, float alpha, float dt) {
  return {DiagonalMetric::ones(dim), alpha, dt};
}

Array2<float> diffusion_step(const RiemannianDiffusion& d, const F2& h, const F2& flow_field) {
  const float keep = 1.0f - d.alpha;
  // alpha 0 keeps the full pull and alpha 1 cancels it; dt enters through the exponential map.
  const Array2<float> tangent = zip2(flow_field, h, [keep](float f, float x) { return (f - x) * keep; });
  const MetricKind metric{d.metric};
  return exponential_map(metric, h, tangent.view(), d.dt);
}

}  // namespace qv
