/*
 * Builds a PlexarLayer from a transformer block's query, key and feed-forward weights, and runs
 * its forward step. The two accurate constructors fold the attention metric and both feed-forward
 * weights by randomized SVD and take the curvature from the metric fold's residual; the fast one
 * sketches the feed-forward weights, stores 0 × 0 metric factors and zero curvature. All three
 * clamp a diagonal metric, let calibrate_eta_alpha refit eta and alpha in their config copy before
 * it is stored, and build the Laplacian from seq_len and window. forward only reads the layer and
 * returns the next rows with the updated energy memory.
 */
#include "layers/plexar/folded_layer.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/blas.hpp"
#include "core/broadcast.hpp"
#include "layers/plexar/factorisation.hpp"
#include "layers/plexar/laplacian.hpp"
#include "layers/plexar/metric_folding.hpp"

namespace qv {
namespace {

// Calibration fits the step sizes on this many random inputs.
constexpr std::size_t kCalibrationSamples = 8;

// For large negative z the exponential overflows to infinity and the result is 0, not NaN.
float sigmoid(float z) { return 1.0f / (std::exp(-z) + 1.0f); }

// SiLU(H) and SiLU′(H), element by element, in one pass over H.
struct Activation {
  Array2<float> value;
  Array2<float> slope;
};

Activation silu(const Array2<float>& h) {
  Activation a{Array2<float>(h.shape()), Array2<float>(h.shape())};
  for (std::size_t k = 0; k < h.size(); ++k) {
    const float z = h[k];
    const float s = sigmoid(z);
    a.value[k] = s * z;
    // Derivative of z·σ(z), namely σ + z·σ·(1 − σ); at z = 0 the value is 0 and the slope 0.5.
    a.slope[k] = s + (1.0f - s) * (z * s);
  }
  return a;
}

// m ⊙ s: column j scaled by s[j], with NumPy broadcasting of m (B × r) against
// s as one row, so inconsistent factors fail here rather than read past s.
Array2<float> scale_columns(Array2<float> m, const Array1<float>& s) {
  // For m of B × 1 and s of r entries the result is B × r; for s of one entry every column is
  // scaled by s[0].
  const Shape2 shape = broadcast2(m.shape(), Shape2{1, s.size()});
  if (shape == m.shape()) {
    const bool one = s.size() == 1;
    for (std::size_t i = 0; i < m.rows(); ++i) {
      float* row = m.row_ptr(i);
      for (std::size_t j = 0; j < m.cols(); ++j) row[j] = row[j] * s[one ? 0 : j];
    }
    return m;
  }
  Array2<float> out(shape);  // m has one column, stretched across s
  for (std::size_t i = 0; i < shape[0]; ++i)
    for (std::size_t j = 0; j < shape[1]; ++j) out(i, j) = m(i, 0) * s[j];
  return out;
}

// ((a · v) ⊙ s) · uᵀ: a product with a weight u · diag(s) · vᵀ through its factors.
Array2<float> through_factors(const F2& a, const Array2<float>& v, const Array1<float>& s,
                              const Array2<float>& u) {
  // With a of B × d, v of d × r and u of f × r, this yields B × r and then B × f, approximating a
  // · Wᵀ without forming W.
  const Array2<float> av = scale_columns(matmul(a, v.view()), s);
  return matmul(av.view(), u.view().t());
}

struct DiagonalMetric {
  Array1<float> g_diag;
  Array1<float> g_inv;
};

// Clamps each entry to [1e-6, 1e6] (NaN stays) and takes reciprocals.
DiagonalMetric clamped_metric(Array1<float> g) {
  Array1<float> inv({g.size()});
  for (std::size_t i = 0; i < g.size(); ++i) {
    const float x = g[i];
    // A sum of 0 becomes 1e-6, so its reciprocal is 1e6 rather than infinity.
    g[i] = x < 1e-6f ? 1e-6f : (x > 1e6f ? 1e6f : x);
    inv[i] = 1.0f / g[i];
  }
  return {std::move(g), std::move(inv)};
}

// |diag(W_qᵀ · W_k)| without key-row tiling.
DiagonalMetric metric_from_weights(const F2& wq, const F2& wk) {
  const std::size_t h = wq.rows(), d = wq.cols();
  if (wk.rows() != h)
    panic("the key weights need as many rows as the query weights for the diagonal metric, got " +
          std::to_string(wk.rows()) + " and " + std::to_string(h));
  if (wk.cols() < d)
    panic("the key weights need at least " + std::to_string(d) + " columns for the diagonal metric, got " +
          std::to_string(wk.cols()));
  // Entry i is the sum over the h rows of W_q[:, i]·W_k[:, i], the (i, i) entry of W_qᵀ · W_k; key
  // columns past d are not read.
  Array1<float> g({d});
  for (std::size_t i = 0; i < d; ++i) {
    const auto q = wq.col(i), k = wk.col(i);
    float s = 0.0f;
    for (std::size_t row = 0; row < h; ++row) s += q[row] * k[row];
    g[i] = std::fabs(s);
  }
  return clamped_metric(std::move(g));
}

// The caller's diagonal, cut or padded with 1.0 to d entries.
DiagonalMetric metric_from_diagonal(const F1& g_in, std::size_t d) {
  Array1<float> g({d});
  const auto in = g_in.flat();
  // For three entries and d = 5 the diagonal becomes g0, g1, g2, 1, 1.
  for (std::size_t i = 0; i < d; ++i) g[i] = i < in.n ? in[i] : 1.0f;
  return clamped_metric(std::move(g));
}

// Steps shared by the two accurate constructors; `diagonal` runs third.
template <class Diagonal>
PlexarLayer folded(const F2& wq, const F2& wk, const F2& w1, const F2& w2, PlexarConfig config,
                   Diagonal&& diagonal) {
  // The folds use config.r before calibration; calibration touches only eta and alpha, so rank,
  // seq_len and window stay as given.
  FoldedMetric metric = fold_dimension_svd(wq, wk, config.r);
  FoldedFFN ffn = fold_ffn_svd(w1, w2, config.r);
  DiagonalMetric g = diagonal();
  calibrate_eta_alpha(w1, w2, g.g_inv, config);
  // The residual holds one element, so the curvature is its absolute value.
  const float curvature = std::sqrt(sum_of_squares(metric.residual));
  Array2<float> laplacian = create_causal_laplacian(config.seq_len, config.window);
  return {std::move(g.g_diag),
          std::move(g.g_inv),
          std::move(metric.u),
          std::move(metric.v),
          std::move(laplacian),
          std::move(ffn),
          config,
          curvature};
}

// Negative fits become 0 and large ones the ceiling: a fit of 0.2 with ceiling 0.05 gives 0.05.
float clamp_step(double c, float hi) {
  float v = static_cast<float>(c);
  v = v < 0.0f ? 0.0f : v;  // NaN passes both bounds
  return v > hi ? hi : v;
}

}  // namespace

PlexarLayer from_transformer(const F2& wq, const F2& wk, const F2& w1, const F2& w2, PlexarConfig config) {
  return folded(wq, wk, w1, w2, config, [&] { return metric_from_weights(wq, wk); });
}

PlexarLayer from_transformer_with_metric(const F2& wq, const F2& wk, const F2& w1, const F2& w2,
                                         PlexarConfig config, const F1& g_in) {
  return folded(wq, wk, w1, w2, config, [&] { return metric_from_diagonal(g_in, wq.cols()); });
}

PlexarLayer from_transformer_fast(const F2& wq, const F2& wk, const F2& w1, const F2& w2,
                                  PlexarConfig config) {
  // The fast path never reads a metric fold: the diagonal comes straight from the weights, and the
  // sketch replaces both SVDs.
  DiagonalMetric g = metric_from_weights(wq, wk);
  calibrate_eta_alpha(w1, w2, g.g_inv, config);
  Array2<float> laplacian = create_causal_laplacian(config.seq_len, config.window);
  FoldedFFN ffn = fold_ffn_sketch(w1, w2, config.r);
  return {std::move(g.g_diag),
          std::move(g.g_inv),
          Array2<float>({0, 0}),
          Array2<float>({0, 0}),
          std::move(laplacian),
          std::move(ffn),
          config,
          0.0f};
}

void calibrate_eta_alpha(const F2& w1, const F2& w2, const Array1<float>& g_inv, PlexarConfig& config) {
  if (w1.rows() == 0 || w1.cols() == 0) return;
  const std::size_t d = w1.cols(), n = kCalibrationSamples;
  // n × d inputs; every sample runs through the full weights, not their factors.
  const Array2<float> x0 = random_test_matrix(n, d);

  // Row k of each product is the block applied to sample k: h = W₁·x, y = W₂·SiLU(h),
  // and the gradient of ½‖y‖², W₁ᵀ · (SiLU′(h) ⊙ W₂ᵀ · y).
  const Activation act = silu(matmul(x0.view(), w1.t()));
  const Array2<float> y = matmul(act.value.view(), w2.t());
  // A single output column is accepted and then read as the target for every input entry.
  if (y.cols() != d && y.cols() != 1)
    panic("the block's output has " + std::to_string(y.cols()) + " entries where the input has " +
          std::to_string(d));
  // y · W₂ is n × f, the shape of act.slope, so the element-wise product lines up; times W₁ it
  // returns to n × d.
  Array2<float> back = matmul(y.view(), w2);
  for (std::size_t k = 0; k < back.size(); ++k) back[k] = act.slope[k] * back[k];
  Array2<float> grad = matmul(back.view(), w1);
  // The metric scaling applies only when g_inv has d entries; otherwise the gradient stays
  // unscaled.
  if (g_inv.size() == d)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = 0; i < d; ++i) grad(k, i) = grad(k, i) * g_inv[i];

  auto mean = Array1<float>::zeros({d});
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < d; ++i) mean[i] += x0(k, i);
  for (std::size_t i = 0; i < d; ++i) mean[i] = mean[i] / static_cast<float>(n);

  // Least squares of target t against a = x − mean and b = −grad, solved by Cramer's rule: saa =
  // 2, sbb = 1, sab = 0, ra = 0.02, rb = 0.03 give det 2, eta 0.03, alpha 0.01.
  double saa = 0.0, sbb = 0.0, sab = 0.0, ra = 0.0, rb = 0.0;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < d; ++i) {
      const double a = static_cast<double>(x0(k, i) - mean[i]);
      const double b = static_cast<double>(-grad(k, i));
      const double t = static_cast<double>(y(k, y.cols() == 1 ? 0 : i));
      saa += a * a;
      sbb += b * b;
      sab += a * b;
      ra += a * t;
      rb += b * t;
    }
  const double det = saa * sbb - sab * sab;
  if (std::fabs(det) < 1e-12) return;
  const double cb = (saa * rb - sab * ra) / det;
  const double ca = (sbb * ra - sab * rb) / det;
  // The coefficient of −grad becomes eta and that of the centred input alpha, matching how forward
  // combines the two terms.
  config.eta = clamp_step(cb, 0.05f);
  config.alpha = clamp_step(ca, 0.01f);
}

PlexarStep forward(const PlexarLayer& layer, const F2& x, const std::optional<F1>& v_mem) {
  const FoldedFFN& ffn = layer.ffn;
  const PlexarConfig& cfg = layer.config;
  const std::size_t b = x.rows();

  // The block and the gradient of its energy, through the rank-r factors only.
  const Array2<float> h = through_factors(x, ffn.v1, ffn.s1, ffn.u1);
  const Activation act = silu(h);
  const Array2<float> y = through_factors(act.value.view(), ffn.v2, ffn.s2, ffn.u2);
  const float energy = sum_of_squares(y.view());
  Array2<float> gh = through_factors(y.view(), ffn.u2, ffn.s2, ffn.v2);
  QV_ASSERT(gh.shape() == act.slope.shape());
  for (std::size_t k = 0; k < gh.size(); ++k) gh[k] = gh[k] * act.slope[k];
  Array2<float> step = through_factors(gh.view(), ffn.u1, ffn.s1, ffn.v1);  // B × d, becomes S
  const std::size_t d = step.cols();
  // As in calibration, g_inv scales the gradient only when its length equals the output width.
  if (b > 0 && layer.g_inv.size() == d)
    for (std::size_t i = 0; i < b; ++i) {
      float* row = step.row_ptr(i);
      for (std::size_t j = 0; j < d; ++j) row[j] = row[j] * layer.g_inv[j];
    }

  // Half the energy per row: energy 8 over 4 rows gives 1.
  const float e = (energy * 0.5f) / static_cast<float>(b);
  // With a memory, its length is kept and each entry moves toward e: gamma 0.9, previous 2, e 1
  // give 1.9; without one, B entries of e.
  Array1<float> v_new({v_mem ? v_mem->len() : b});
  if (v_mem) {
    const auto prev = v_mem->flat();
    for (std::size_t i = 0; i < prev.n; ++i) v_new[i] = prev[i] * cfg.gamma + e * (1.0f - cfg.gamma);
  } else {
    for (float& v : v_new) v = e;
  }

  if (b == 0) panic("the row mean of an empty batch is undefined");
  auto mean = Array1<float>::zeros({d});
  for (std::size_t i = 0; i < b; ++i) {
    const auto row = x.row(i);
    for (std::size_t j = 0; j < d; ++j) mean[j] += row[j];
  }
  for (std::size_t j = 0; j < d; ++j) mean[j] = mean[j] / static_cast<float>(b);

  // Laplacian term, block by block of seq_len rows; zero when the blocks do not tile the batch.
  const std::size_t s = cfg.seq_len;
  // A beta of 0 or NaN drops the smoothing; the blocks must divide the batch exactly, so seq_len 4
  // tiles 12 rows in three blocks but not 10 rows.
  const bool smooth = cfg.beta != 0.0f && !std::isnan(cfg.beta);
  const bool tiles = smooth && s >= 1 && s <= b && b % s == 0;
  Array2<float> lap;
  if (tiles) {
    QV_ASSERT(layer.laplacian.rows() == s);
    lap = Array2<float>({b, d});
    for (std::size_t blk = 0; blk < b / s; ++blk) {
      // A view of rows blk·s to blk·s + s − 1, made by advancing the data pointer one row stride
      // per row.
      F2 rows = x;
      rows.data += static_cast<std::ptrdiff_t>(blk * s) * x.strides[0];
      rows.shape[0] = s;
      // L · rows is s × d and is copied as s·d consecutive values from row blk·s of lap.
      const Array2<float> part = matmul(layer.laplacian.view(), rows);
      std::copy(part.begin(), part.end(), lap.row_ptr(blk * s));
    }
  }
  // Multiplying by beta keeps a non-finite beta visible: an infinite beta gives NaN here instead
  // of 0.
  const float zero_term = smooth ? 0.0f * cfg.beta : 0.0f;

  const float neg_eta = -cfg.eta;
  for (std::size_t i = 0; i < b; ++i) {
    const auto xr = x.row(i);
    float* sr = step.row_ptr(i);
    const float* zr = tiles ? lap.row_ptr(i) : nullptr;
    for (std::size_t j = 0; j < d; ++j) {
      const float z = tiles ? zr[j] * cfg.beta : zero_term;
      // S = −eta · step + alpha · (x − mean) + beta · (L · x), written over step.
      sr[j] = (sr[j] * neg_eta + (xr[j] - mean[j]) * cfg.alpha) + z;
    }
  }

  Array2<float> next({b, d});
  // Each row is shrunk by (curvature / 2)·‖S_row‖²: curvature 2 and ‖S_row‖² = 0.01 scale x by
  // 0.99 before S is added.
  const bool bend = std::fabs(layer.curvature) > 1e-6f;
  const float half_curv = layer.curvature * -0.5f;
  for (std::size_t i = 0; i < b; ++i) {
    const auto xr = x.row(i);
    const float* sr = step.row_ptr(i);
    float* out = next.row_ptr(i);
    float q = 0.0f;
    if (bend)
      for (std::size_t j = 0; j < d; ++j) q += sr[j] * sr[j];
    const float factor = q * half_curv;
    for (std::size_t j = 0; j < d; ++j) out[j] = (xr[j] + sr[j]) + (bend ? xr[j] * factor : 0.0f);
  }
  return {std::move(next), std::move(v_new)};
}

}  // namespace qv
