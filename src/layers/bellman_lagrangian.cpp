/*
 * Evaluates the value function on f32 batches and applies its temporal-difference update, the
 * energy terms and the two flows. bellman_update and compute_energy_components both build the
 * target reward + V(x_next)·γ, but take the residual with opposite signs. representation_flow
 * rebuilds the hidden product x·W to differentiate V. Per-sample values combine through zip1 and
 * zip2, so a length of 1 is stretched.
 */
#include "layers/bellman_lagrangian.hpp"

#include <cmath>
#include <string>

#include "core/blas.hpp"
#include "core/rows.hpp"
#include "core/thread_rng.hpp"
#include "core/zip.hpp"
#include "layers/geodesic.hpp"

namespace qv {
namespace {

constexpr float kInitScale = 0.1f;
constexpr float kInitShift = -0.05f;

// draw_unit lies on [0, 1), so 0.5 maps to 0.5·0.1 − 0.05 = 0.
inline float draw_init() { return draw_unit() * kInitScale + kInitShift; }

// δ as an n × 1 column.
F2 column(const Array1<float>& a) { return {a.view().data, {a.size(), 1}, {sizeof(float), sizeof(float)}}; }

// Sums in index order in f32 before dividing; an empty input panics with `what` naming it.
float mean_of(const F1& a, const char* what) {
  if (a.len() == 0) panic(std::string("mean of an empty ") + what);
  float s = 0.0f;
  for (std::size_t i = 0; i < a.len(); ++i) s += a(i);
  return s / static_cast<float>(a.len());
}

}  // namespace

ValueFunction ValueFunction::random(std::size_t d_in, std::size_t h) {
  ValueFunction vf{Array2<float>({d_in, h}), Array1<float>({h})};
  for (float& w : vf.weight_matrix) w = draw_init();
  for (float& b : vf.bias) b = draw_init();
  return vf;
}

// H = x·W is n × h, and each row sums tanh over the h units with the bias added per column, so h =
// 0 gives V = 0.
Array1<float> ValueFunction::compute(const F2& x) const {
  const Array2<float> H = matmul(x, weight_matrix.view());
  Array1<float> out({H.rows()});
  for (std::size_t i = 0; i < H.rows(); ++i) {
    const float* r = H.row_ptr(i);
    float s = 0.0f;
    for (std::size_t k = 0; k < H.cols(); ++k) s += std::tanh(r[k] + bias[k]);
    out[i] = s;
  }
  return out;
}

void bellman_update(ValueFunction& vf, const F2& x, const F2& x_next, const F1& reward, float gamma,
                    float lr) {
  // Both values come from the old weights, since nothing changes until the last loop.
  const Array1<float> V = vf.compute(x), V_next = vf.compute(x_next);
  const Array1<float> target =
      zip1(reward.flat(), span(V_next), [gamma](float r, float v) { return r + v * gamma; });
  const Array1<float> delta = zip1(span(target), span(V), [](float q, float v) { return q - v; });
  // xᵀ·δ is a d_in × 1 product, with δ viewed in place as a column.
  const Array2<float> G = matmul(x.t(), column(delta));
  const std::size_t n = x.rows();
  // Without samples there is nothing to learn from (lr / 0 would poison column 0).
  if (n == 0 || vf.weight_matrix.cols() == 0) return;
  const float scale = lr / static_cast<float>(n);
  // Only column 0 moves; the other columns and the bias keep their values.
  for (std::size_t i = 0; i < vf.weight_matrix.rows(); ++i) vf.weight_matrix(i, 0) += G(i, 0) * scale;
}

EnergyComponents EnergyComponents::zeros(std::size_t n) {
  return {Array1<float>::zeros({n}), Array1<float>::zeros({n}), Array1<float>::zeros({n}),
          Array1<float>::zeros({n})};
}

EnergyComponents compute_energy_components(const MetricTensor& metric, const ValueFunction& vf, const F2& x,
                                           const F2& v, const F2& x_next, const F1& reward, float alpha,
                                           float beta, float gamma) {
  const Array2<float> g = metric.compute_metric(x);
  // g and v combine under broadcasting before each row is summed and halved.
  const Array2<float> gv2 = zip2(g.view(), v, [](float gj, float vj) { return gj * (vj * vj); });
  Array1<float> kinetic({gv2.rows()});
  for (std::size_t i = 0; i < gv2.rows(); ++i) {
    const float* r = gv2.row_ptr(i);
    float s = 0.0f;
    for (std::size_t j = 0; j < gv2.cols(); ++j) s += r[j];
    kinetic[i] = s * 0.5f;
  }
  const Array1<float> V = vf.compute(x), V_next = vf.compute(x_next);
  const Array1<float> target =
      zip1(reward.flat(), span(V_next), [gamma](float r, float w) { return r + w * gamma; });
  // Here δ = V − target, the negative of bellman_update's δ; the square hides the sign, but
  // bellman_residual keeps it.
  Array1<float> delta = zip1(span(V), span(target), [](float w, float q) { return w - q; });
  Array1<float> potential({delta.size()});
  for (std::size_t i = 0; i < delta.size(); ++i) potential[i] = delta[i] * delta[i];
  Array1<float> lagrangian =
      zip1(span(kinetic), span(potential), [alpha, beta](float k, float p) { return k * alpha - p * beta; });
  return {std::move(kinetic), std::move(potential), std::move(lagrangian), std::move(delta)};
}

void metric_flow(DiagonalMetric& metric, const F2& x, const F2& v, const F1& lagrangian, float lr) {
  (void)x;
  const std::size_t n = v.rows(), d = v.cols();
  if (n == 0) panic("mean of an empty velocity batch");
  // Fewer velocity columns than weights is allowed; the weights past column d − 1 are left as they
  // were.
  if (d > metric.weights.size())
    panic("the diagonal metric has " + std::to_string(metric.weights.size()) +
          " weights but the velocity has " + std::to_string(d) + " columns");
  const float L = mean_of(lagrangian, "lagrangian");
  // Every update is computed before the first weight changes.
  Array1<float> next = Array1<float>::copy_of(metric.weights.view());
  for (std::size_t j = 0; j < d; ++j) {
    const auto c = v.col(j);
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += c[i] * c[i];
    // Example: a column holding 1 and 3 gives s = 10 and m = 0.5·(10/2) = 2.5; with lr 0.1 and a
    // mean lagrangian of −2, that weight moves by −0.5.
    const float m = 0.5f * (s / static_cast<float>(n));
    next[j] = (m * lr) * L + next[j];
  }
  metric.weights = std::move(next);
}

Array2<float> representation_flow(const MetricKind& metric, const ValueFunction& vf, const F2& x, float dt) {
  const Array2<float> H = matmul(x, vf.weight_matrix.view());
  const std::size_t d = vf.weight_matrix.rows(), h = H.cols();
  // ∇_ij = Σ_k (1 - tanh(H_ik + b_k)²)·W_jk, summed over k in order (a plain
  // loop: a library product would reorder and fuse the adds).
  Array2<float> grad({H.rows(), d});
  Array1<float> S({h});
  for (std::size_t i = 0; i < H.rows(); ++i) {
    for (std::size_t k = 0; k < h; ++k) {
      const float t = std::tanh(H(i, k) + vf.bias[k]);
      S[k] = 1.0f - t * t;
    }
    for (std::size_t j = 0; j < d; ++j)
      grad(i, j) = dot(span(S), Span<float>{vf.weight_matrix.row_ptr(j), h});
  }
  // The inverse metric is applied element-wise to the gradient under broadcasting, then scaled by
  // −dt.
  const Array2<float> ginv = as_tensor(metric).compute_inverse_metric(x);
  const Array2<float> step =
      zip2(grad.view(), ginv.view(), [dt](float a, float b) { return (a * b) * (-dt); });
  // t = 1 because dt is already inside step.
  return exponential_map(metric, x, step.view(), 1.0f);
}

}  // namespace qv
