/*
 * Computes each of the four metrics' per-point diagonal, its inverse, its diagonal Christoffel
 * symbols, its distances and its determinants, and looks a metric up by name. The base class fills
 * christoffel_diagonal by copying x and letting each metric's christoffel_row rewrite every row in
 * place. christoffel_symbols then spreads that diagonal into d × d matrices. Poincaré values come
 * from conformal_factor, and the curved models hand distances to the Lorentz, Klein and Poincaré
 * routines.
 */
#include "layers/metric.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/broadcast.hpp"
#include "core/rows.hpp"
#include "core/zip.hpp"
#include "layers/klein.hpp"
#include "layers/lorentz.hpp"
#include "layers/poincare.hpp"

namespace qv {
namespace {

constexpr float kPoincareDistanceEps = 1e-5f;
// Above 20, log(exp(z) + 1) already rounds to z in f32, and returning z keeps exp from overflowing
// to inf once z passes about 88.
constexpr float kSoftplusLinear = 20.0f;  // softplus(z) = z above this

// out_ij = f(row factor_i) repeated over the d columns of x.
template <class F>
Array2<float> per_row(const F2& x, F f) {
  Array2<float> out(x.shape);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const float v = f(i);
    float* o = out.row_ptr(i);
    for (std::size_t j = 0; j < x.cols(); ++j) o[j] = v;
  }
  return out;
}

// out_ij = f(x_ij, a_i, j) with a per-row factor a_i = factor(row i).
template <class Factor, class F>
Array2<float> per_element(const F2& x, Factor factor, F f) {
  Array2<float> out(x.shape);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const auto r = x.row(i);
    // The factor is computed once per row, then f is called for each entry with its column index.
    const float a = factor(r);
    float* o = out.row_ptr(i);
    for (std::size_t j = 0; j < x.cols(); ++j) o[j] = f(r[j], a, j);
  }
  return out;
}

// 1 / max(g, 1e-7) element by element.
Array2<float> floored_inverse(Array2<float> g) {
  // Flooring before inverting keeps entries of 0 or below finite: g = 0 gives 1e7 instead of inf.
  for (float& v : g) v = 1.0f / at_least(v, kMetricFloor);
  return g;
}

void need_weights(const Array1<float>& w, std::size_t cols) {
  if (cols > w.size())
    panic("the diagonal metric has " + std::to_string(w.size()) + " weights but the input has " +
          std::to_string(cols) + " columns");
}

inline float softplus(float z) { return z > kSoftplusLinear ? z : std::log(std::exp(z) + 1.0f); }

// max(1 - |x|²·c, 1e-7) for one row. The order of every row sum of squares
// here is free: eight lanes keep the adds independent.
template <class R>
inline float ball_gap(const R& r, float c) {
  // For c = 1 and |x|² = 0.75 this is 0.25. A point on or outside the ball gets 1e-7, so the
  // Christoffel factors stay finite.
  return at_least(1.0f - sumsq_any(r) * c, kMetricFloor);
}

// out_j = a·x_j (out may be x).
inline void scale_row(const float* x, std::size_t d, float a, float* out) {
  for (std::size_t j = 0; j < d; ++j) out[j] = a * x[j];
}

}  // namespace

Array2<float> MetricTensor::christoffel_diagonal(const F2& x) const {
  Array2<float> out = Array2<float>::copy_of(x);
  // christoffel_row is called with out equal to x, so each implementation must read x[j] before
  // writing out[j], as scale_row and the diagonal metric do.
  for (std::size_t i = 0; i < out.rows(); ++i) christoffel_row(out.row_ptr(i), out.cols(), out.row_ptr(i));
  return out;
}

std::vector<Array2<float>> MetricTensor::christoffel_symbols(const F2& x) const {
  const Array2<float> diag = christoffel_diagonal(x);
  const std::size_t n = diag.rows(), d = diag.cols();
  std::vector<Array2<float>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Array2<float> m = Array2<float>::zeros({d, d});
    for (std::size_t j = 0; j < d; ++j) m(j, j) = diag(i, j);
    out.push_back(std::move(m));
  }
  return out;
}

// Poincaré ball -----------------------------------------------------------------

Array1<float> PoincareMetric::conformal_factor(const F2& x, float c) {
  Array1<float> out({x.rows()});
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const float t = 1.0f - sumsq_any(x.row(i)) * c;
    // For c = 1 and |x|² = 0.5, t = 0.5, λ = 4 and the factor is 16. At or past the ball's edge t
    // is floored to 1e-7, giving λ = 2e7.
    const float lambda = 2.0f / at_least(t, kMetricFloor);
    out[i] = lambda * lambda;
  }
  return out;
}

Array2<float> PoincareMetric::compute_metric(const F2& x) const {
  const Array1<float> f = conformal_factor(x, c);
  return per_row(x, [&](std::size_t i) { return f[i]; });
}

Array2<float> PoincareMetric::compute_inverse_metric(const F2& x) const {
  const Array1<float> f = conformal_factor(x, c);
  return per_row(x, [&](std::size_t i) { return 1.0f / at_least(f[i], kMetricFloor); });
}

void PoincareMetric::christoffel_row(const float* x, std::size_t d, float* out) const {
  // Γ_jj = 2c·x_j / gap: for c = 1 and x = (0.5, 0) the gap is 0.75 and the row becomes (1.333,
  // 0).
  scale_row(x, d, (c + c) / ball_gap(Span<float>{x, d}, c), out);
}

Array1<float> PoincareMetric::distance(const F2& x, const F2& y) const {
  return poincare_distance(x, y, c, kPoincareDistanceEps);
}

Array1<float> PoincareMetric::determinant(const F2& x) const {
  Array1<float> f = conformal_factor(x, c);
  const float d = static_cast<float>(x.cols());
  // All d diagonal entries equal the factor, so the determinant is factor^d. Factor 16 with d = 32
  // gives 2^128, past f32 range, so inf.
  for (float& v : f) v = std::pow(v, d);
  return f;
}

// Lorentz -----------------------------------------------------------------------

Array2<float> LorentzMetric::compute_metric(const F2& x) const {
  Array2<float> out = Array2<float>::filled(x.shape, -1.0f);
  // The time coordinate gets +1 and every other entry −1, whatever x holds.
  if (x.cols() > 0)
    for (std::size_t i = 0; i < x.rows(); ++i) out(i, 0) = 1.0f;
  return out;
}

Array2<float> LorentzMetric::compute_inverse_metric(const F2& x) const { return compute_metric(x); }

void LorentzMetric::christoffel_row(const float*, std::size_t d, float* out) const {
  std::fill(out, out + d, 0.0f);
}

Array1<float> LorentzMetric::distance(const F2& x, const F2& y) const { return lorentz_distance(x, y, c); }

Array1<float> LorentzMetric::determinant(const F2& x) const {
  return Array1<float>::filled({x.rows()}, -1.0f);
}

// Klein -------------------------------------------------------------------------

Array2<float> KleinMetric::compute_metric(const F2& x) const {
  // With F = 1/gap, g_jj = (c·x_j²·F + 1)·F: for c = 1 and x = (0.5, 0), F = 4/3, g_00 = 16/9 and
  // g_11 = 4/3.
  return per_element(
      x, [&](const auto& r) { return 1.0f / ball_gap(r, c); },
      [&](float xj, float F, std::size_t) { return (((c * xj) * xj) * F + 1.0f) * F; });
}

Array2<float> KleinMetric::compute_inverse_metric(const F2& x) const {
  return floored_inverse(compute_metric(x));
}

void KleinMetric::christoffel_row(const float* x, std::size_t d, float* out) const {
  scale_row(x, d, c / ball_gap(Span<float>{x, d}, c), out);
}

Array1<float> KleinMetric::distance(const F2& x, const F2& y) const { return klein_distance(x, y, c); }

Array1<float> KleinMetric::determinant(const F2& x) const {
  Array1<float> out({x.rows()});
  const float e = -static_cast<float>(x.cols());
  // The base is not floored here, so a row with c·|x|² = 1 gives pow(0, −d) = inf.
  for (std::size_t i = 0; i < x.rows(); ++i) out[i] = std::pow(1.0f - c * sumsq_any(x.row(i)), e);
  return out;
}

// Learnable diagonal ------------------------------------------------------------

DiagonalMetric DiagonalMetric::ones(std::size_t d) {
  return DiagonalMetric(Array1<float>::filled({d}, 1.0f));
}

Array2<float> DiagonalMetric::compute_weights(const F2& x) const {
  need_weights(weights, x.cols());
  // The row factor is unused and the column index picks the weight. With w_j = 1 and x_ij = 0 the
  // entry is about 0.693.
  return per_element(
      x, [](const auto&) { return 0.0f; },
      [&](float xj, float, std::size_t j) { return softplus(weights[j] * xj) + kMetricFloor; });
}

Array2<float> DiagonalMetric::compute_metric(const F2& x) const { return compute_weights(x); }

Array2<float> DiagonalMetric::compute_inverse_metric(const F2& x) const {
  return floored_inverse(compute_weights(x));
}

void DiagonalMetric::christoffel_row(const float* x, std::size_t d, float* out) const {
  need_weights(weights, d);
  for (std::size_t j = 0; j < d; ++j) {
    const float xj = x[j], w = weights[j];
    // Γ_jj = ½·g'/g, where g' = w·σ(w·x_j) is the derivative of softplus(w·x_j). For w = 1 and x_j
    // = 0 the entry is 0.25 / 0.693 ≈ 0.361.
    const float sigma = 1.0f / (1.0f + std::exp((-xj) * w));
    out[j] = ((sigma * w) * 0.5f) / (softplus(xj * w) + kMetricFloor);
  }
}

Array1<float> DiagonalMetric::distance(const F2& x, const F2& y) const {
  const Array2<float> delta = zip2(x, y, [](float a, float b) { return a - b; });
  // Weights are taken at x only, so swapping x and y changes the result. With unit weights, x =
  // (0, 0) and y = (1, 0) give about 0.833, and the swapped pair gives about 1.146.
  const Array2<float> W = compute_weights(x);
  const Array2<float> terms = zip2(delta.view(), W.view(), [](float dl, float w) { return (dl * dl) * w; });
  Array1<float> out({terms.rows()});
  for (std::size_t i = 0; i < terms.rows(); ++i) {
    float s = 0.0f;
    for (std::size_t j = 0; j < terms.cols(); ++j) s += terms(i, j);
    out[i] = std::sqrt(s);
  }
  return out;
}

Array1<float> DiagonalMetric::determinant(const F2& x) const {
  const Array2<float> W = compute_weights(x);
  Array1<float> out({W.rows()});
  for (std::size_t i = 0; i < W.rows(); ++i) {
    float p = 1.0f;
    for (std::size_t j = 0; j < W.cols(); ++j) p *= W(i, j);
    out[i] = p;
  }
  return out;
}

// Kinds and names ---------------------------------------------------------------

const MetricTensor& as_tensor(const MetricKind& metric) {
  // Every alternative derives from MetricTensor, so the reference points into the variant and is
  // valid only while the variant holds that alternative.
  return std::visit([](const auto& m) -> const MetricTensor& { return m; }, metric);
}

std::optional<MetricKind> metric_by_name(const std::string& name, float curvature, std::size_t dim) {
  // Matches are exact and case-sensitive. The curved models use only curvature, and the diagonal
  // metric uses only dim.
  if (name == "poincare") return MetricKind(PoincareMetric(curvature));
  if (name == "lorentz") return MetricKind(LorentzMetric(curvature));
  if (name == "klein") return MetricKind(KleinMetric(curvature));
  if (name == "diagonal") return MetricKind(DiagonalMetric::ones(dim));
  return std::nullopt;
}

}  // namespace qv
