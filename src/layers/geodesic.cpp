#include "layers/geodesic.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

inline bool nonfinite(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x7f800000u) == 0x7f800000u;
}

// One integrator step of a row, in place. Γ is diagonal, so the acceleration
// A_j = -Σ_k (Γ_jk·V_k)·V_k is -(0 + (Γ_jj·V_j)·V_j), except that a zero
// off-diagonal term still turns into NaN where its V_k is infinite or NaN:
// then A_j is NaN for every j other than that k, as in the full sum.
void step_row(const float* __restrict gamma, float* __restrict X, float* __restrict V, std::size_t d) {
  std::size_t bad = 0;
  for (std::size_t k = 0; k < d; ++k) bad += nonfinite(V[k]) ? 1 : 0;
  if (bad == 0) {
    for (std::size_t j = 0; j < d; ++j) {
      const float a = -(0.0f + (gamma[j] * V[j]) * V[j]);
      const float v = V[j] + kGeodesicHalfStep * a;
      X[j] = X[j] + kGeodesicStep * v;
      V[j] = v + kGeodesicHalfStep * a;
    }
    return;
  }
  for (std::size_t j = 0; j < d; ++j) {
    const bool others_bad = bad > (nonfinite(V[j]) ? 1 : 0);
    const float a = others_bad ? std::numeric_limits<float>::quiet_NaN() : -(0.0f + (gamma[j] * V[j]) * V[j]);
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
  Array1<float> gamma({s[1]});  // Γ of one row, reused
  for (std::uint64_t k = 0; k < steps; ++k)
    for (std::size_t i = 0; i < s[0]; ++i) {
      g.christoffel_row(X.row_ptr(i), s[1], gamma.data());
      step_row(gamma.data(), X.row_ptr(i), V.row_ptr(i), s[1]);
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
