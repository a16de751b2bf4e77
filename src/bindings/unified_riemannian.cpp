#include <string>

#include "bindings/registry.hpp"
#include "layers/geodesic.hpp"
#include "layers/metric.hpp"

namespace qv::py {
namespace {

// A metric named by the caller, with one diagonal weight per column of x.
MetricKind named_metric(const std::string& metric_type, float curvature, const F2& x) {
  auto metric = metric_by_name(metric_type, curvature, x.cols());
  if (!metric) value_error(unknown_metric_text(metric_type));
  return std::move(*metric);
}

Array2<float> compute_metric(F2 x, std::string metric_type, float curvature) {
  return as_tensor(named_metric(metric_type, curvature, x)).compute_metric(x);
}

Array1<float> geodesic_distance(F2 x, F2 y, std::string metric_type, float curvature) {
  return as_tensor(named_metric(metric_type, curvature, x)).distance(x, y);
}

Array2<float> geodesic_interpolate(F2 x, F2 y, std::string metric_type, float curvature, float t) {
  return geodesic_interpolation(named_metric(metric_type, curvature, x), x, y, t);
}

}  // namespace

void register_unified_riemannian(ModuleBuilder& m) {
  m.add({
      def<&compute_metric>("compute_metric", "(x, metric_type, curvature)"),
      def<&geodesic_distance>("geodesic_distance", "(x, y, metric_type, curvature)"),
      def<&geodesic_interpolate>("geodesic_interpolate", "(x, y, metric_type, curvature, t=0.5)"),
  });
}

}  // namespace qv::py
