#include "layers/geodesic.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <variant>

#include "core/broadcast.hpp"
#include "core/rows.hpp"
#include "core/zip.hpp"
#include "layers/klein.hpp"
#include "layers/lorentz.hpp"
#include "layers/poincare.hpp"

namespace qv {
namespace {

constexpr float kOriginTolerance = 1e-7f;  // |x|² below this counts as the origin
constexpr float kUnusedEps = 1e-5f;        // the ball's exponential map ignores its eps

bool at_origin(const F2& x) {
  for (std::size_t i = 0; i < x.rows(); ++i)
    if (!(sumsq(x.row(i)) < kOriginTolerance)) return false;
  return true;
}

// One integrator step on row i, in place. Γ is diagonal, so the acceleration
// -Σ_k (Γ_jk·V_k)·V_k reduces to -(Γ_jj·V_j)·V_j — except that the zero
// off-diagonal terms still turn into NaN where another V_k is not finite,
// which the full sum would show; `others_nonfinite` carries that.
void step_row(const float* gamma, float* X, float* V, std::size_t d) {
  std::size_t nonfinite = 0;
  for (std::size_t k = 0; k < d; ++k) nonfinite += std::isfinite(V[k]) ? 0 : 1;
  for (std::size_t j = 0; j < d; ++j) {
    const std::size_t others = nonfinite - (std::isfinite(V[j]) ? 0 : 1);
    const float a = others > 0 ? std::numeric_limits<float>::quiet_NaN() : -(0.0f + (gamma[j] * V[j]) * V[j]);
    V[j] = V[j] + kGeodesicHalfStep * a;
    X[j] = X[j] + kGeodesicStep * V[j];
    V[j] = V[j] + kGeodesicHalfStep * a;
  }
}

}  // namespace

std::uint64_t geodesic_step_count(float t) {
  const float steps = std::ceil(t / kGeodesicStep);
  std::uint64_t n;
  if (!(steps > 0.0f))
    n = 0;  // negative, zero or NaN
  else if (steps >= 18446744073709551616.0f)
    n = std::numeric_limits<std::uint64_t>::max();
  else
    n = static_cast<std::uint64_t>(steps);
  return n < kGeodesicMaxSteps ? n : kGeodesicMaxSteps;
}

Array2<float> exponential_map_generic(const MetricKind& metric, const F2& x, const F2& v, float t) {
  const std::uint64_t steps = geodesic_step_count(t);
  if (steps == 0) return Array2<float>::copy_of(x);
  const Shape2 s = broadcast2(x.shape, v.shape);
  Array2<float> X = Array2<float>::copy_of(stretch(x, s));
  Array2<float> V = Array2<float>::copy_of(stretch(v, s));
  for (float& e : V) e = e * t;
  const MetricTensor& g = as_tensor(metric);
  for (std::uint64_t k = 0; k < steps; ++k) {
    const Array2<float> gamma = g.christoffel_diagonal(X.view());
    for (std::size_t i = 0; i < s[0]; ++i) step_row(gamma.row_ptr(i), X.row_ptr(i), V.row_ptr(i), s[1]);
  }
  return X;
}

Array2<float> exponential_map(const MetricKind& metric, const F2& x, const F2& v, float t) {
  if (const auto* m = std::get_if<PoincareMetric>(&metric)) return poincare_exp_at(x, v, m->c, kUnusedEps);
  if (const auto* m = std::get_if<LorentzMetric>(&metric))
    if (at_origin(x)) return lorentz_exp0_space(v, m->c);
  if (std::holds_alternative<DiagonalMetric>(metric))
    return zip2(x, v, [t](float a, float b) { return a + b * t; });
  return exponential_map_generic(metric, x, v, t);
}

Array2<float> geodesic_interpolation(const MetricKind& metric, const F2& x, const F2& y, float t) {
  if (const auto* m = std::get_if<PoincareMetric>(&metric)) return poincare_ball_layer(x, y, m->c, t);
  if (const auto* m = std::get_if<LorentzMetric>(&metric)) return lorentz_layer_forward(x, y, m->c, t);
  if (const auto* m = std::get_if<KleinMetric>(&metric)) return klein_layer_forward(x, y, m->c, t);
  const float r = 1.0f - t;
  return zip2(x, y, [r, t](float a, float b) { return a * r + b * t; });
}

}  // namespace qv
