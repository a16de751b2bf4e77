// Point-dependent metric tensors of the Riemannian layers: the Poincaré-ball,
// Lorentz (Minkowski), Klein and learnable diagonal metrics behind one
// interface, the closed set `MetricKind` the layers store, and selection by
// name.
//
// Every metric here is diagonal in the input coordinates, so a metric of a
// batch of n points (n × d, one per row) is returned as the n × d array of its
// diagonal entries, and the Christoffel symbols Γ_i[j][k] vanish off the
// diagonal j = k. All values are f32.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/array.hpp"

namespace qv {

constexpr float kMetricFloor = 1e-7f;  // floor of metric entries and of 1 - c·|x|²

class MetricTensor {
 public:
  virtual ~MetricTensor() = default;

  // n × d diagonal entries g_jj per point.
  virtual Array2<float> compute_metric(const F2& x) const = 0;
  // n × d diagonal entries of the inverse.
  virtual Array2<float> compute_inverse_metric(const F2& x) const = 0;
  // n matrices of d × d; only the diagonal entries are non-zero.
  std::vector<Array2<float>> christoffel_symbols(const F2& x) const;
  // Distance between row i of x and row i of y.
  virtual Array1<float> distance(const F2& x, const F2& y) const = 0;
  virtual Array1<float> determinant(const F2& x) const = 0;
  virtual float curvature() const = 0;

  // The diagonal Γ_i[j][j] of christoffel_symbols as one n × d array (the
  // rest of each matrix is zero).
  Array2<float> christoffel_diagonal(const F2& x) const;
  // The same for one contiguous row of d values, written to out[0..d) (what
  // the geodesic integrator calls, once per row and step).
  virtual void christoffel_row(const float* x, std::size_t d, float* out) const = 0;
};

// The operations every metric below implements.
#define QV_METRIC_OPERATIONS                                        \
  Array2<float> compute_metric(const F2& x) const override;         \
  Array2<float> compute_inverse_metric(const F2& x) const override; \
  Array1<float> distance(const F2& x, const F2& y) const override;  \
  Array1<float> determinant(const F2& x) const override;            \
  void christoffel_row(const float* x, std::size_t d, float* out) const override;

// The metrics of the three hyperbolic models of curvature -c.
class CurvedMetric : public MetricTensor {
 public:
  explicit CurvedMetric(float curvature) : c(curvature) {}
  float curvature() const override { return -c; }

  float c;
};

class PoincareMetric final : public CurvedMetric {
 public:
  using CurvedMetric::CurvedMetric;
  // (2 / max(1 - c·|x_i|², 1e-7))² per row.
  static Array1<float> conformal_factor(const F2& x, float c);
  QV_METRIC_OPERATIONS
};

class LorentzMetric final : public CurvedMetric {
 public:
  using CurvedMetric::CurvedMetric;
  QV_METRIC_OPERATIONS
};

class KleinMetric final : public CurvedMetric {
 public:
  using CurvedMetric::CurvedMetric;
  QV_METRIC_OPERATIONS
};

// g_jj = softplus(w_j·x_j) + 1e-7 with learnable weights w; x may have at most
// as many columns as there are weights (surplus weights are ignored).
class DiagonalMetric final : public MetricTensor {
 public:
  explicit DiagonalMetric(Array1<float> w) : weights(std::move(w)) {}
  // d weights of 1.0.
  static DiagonalMetric ones(std::size_t d);
  DiagonalMetric(const DiagonalMetric& other) : weights(Array1<float>::copy_of(other.weights.view())) {}
  DiagonalMetric& operator=(const DiagonalMetric& other) {
    weights = Array1<float>::copy_of(other.weights.view());
    return *this;
  }
  DiagonalMetric(DiagonalMetric&&) = default;
  DiagonalMetric& operator=(DiagonalMetric&&) = default;

  // W_ij = softplus(w_j·x_ij) + 1e-7, the shape of x.
  Array2<float> compute_weights(const F2& x) const;

  float curvature() const override { return 0.0f; }
  QV_METRIC_OPERATIONS

  Array1<float> weights;
};

#undef QV_METRIC_OPERATIONS

// The metric a layer stores; the variant index is the kind's number
// (Diagonal 0, Poincare 1, Lorentz 2, Klein 3).
using MetricKind = std::variant<DiagonalMetric, PoincareMetric, LorentzMetric, KleinMetric>;

const MetricTensor& as_tensor(const MetricKind& metric);

// "poincare", "lorentz" and "klein" take `curvature` as c; "diagonal" gets
// `dim` weights of 1.0. Any other name (names are case-sensitive) gives none.
std::optional<MetricKind> metric_by_name(const std::string& name, float curvature, std::size_t dim);

// The message every caller reports for a name that is none of the four.
inline std::string unknown_metric_text(const std::string& name) { return "Unknown metric type: " + name; }

}  // namespace qv
