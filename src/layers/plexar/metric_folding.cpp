#include "layers/plexar/metric_folding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/blas.hpp"
#include "core/broadcast.hpp"
#include "core/rows.hpp"
#include "core/svd.hpp"
#include "core/thread_rng.hpp"

namespace qv {
namespace {

std::string shape_of(std::size_t rows, std::size_t cols) { return shape_text(Shape2{rows, cols}); }

// G + Gᵀ needs a square G.
void require_square(const F2& g) {
  if (g.rows() != g.cols())
    panic("operands could not be broadcast together with shapes " + shape_text(g.shape) + " " +
          shape_of(g.cols(), g.rows()));
}

// NaN-skipping minimum and maximum (a NaN loses to any number).
float min_skip_nan(float acc, float x) { return x < acc || std::isnan(acc) ? x : acc; }
float max_skip_nan(float acc, float x) { return x > acc || std::isnan(acc) ? x : acc; }

}  // namespace

Array2<float> attention_metric(const F2& wq, const F2& wk) {
  const std::size_t h = wq.rows(), d = wq.cols(), hk = wk.rows();
  if (hk >= h) return matmul(wq.t(), wk);
  if (hk == 0) panic("attempt to divide by zero");
  if (wk.cols() != d)
    panic("could not broadcast input array from shape " + shape_text(wk.shape) + " into shape " +
          shape_of(hk, d));
  // The whole of W_k, copy after copy; the rows past the last whole copy stay zero.
  auto tiled = Array2<float>::zeros({h, d});
  const std::size_t copies = h / hk;
  for (std::size_t c = 0; c < copies; ++c)
    for (std::size_t i = 0; i < hk; ++i) {
      const auto src = wk.row(i);
      float* dst = tiled.row_ptr(c * hk + i);
      for (std::size_t j = 0; j < d; ++j) dst[j] = src[j];
    }
  return matmul(wq.t(), tiled.view());
}

FoldedMetric folded_metric(const F2& g, TruncatedSvd svd) {
  const float total = sum_of_squares(g);
  const float kept = sum_of_squares(svd.s);
  const float gap = total - kept;
  auto residual = Array1<float>::filled({1}, gap > 0.0f ? std::sqrt(gap) : 0.0f);
  return {std::move(svd.u), std::move(svd.s), std::move(svd.v), std::move(residual)};
}

FoldedMetric fold_dimension_svd(const F2& wq, const F2& wk, std::size_t t) {
  const auto g = attention_metric(wq, wk);
  const std::size_t r = std::min({g.rows(), g.cols(), t});
  return folded_metric(g.view(), randomized_svd(g.view(), r, 5, 1));
}

FoldConsistencyReport fold_consistency(const F2& g, const FoldedMetric& f) {
  require_square(g);
  const std::size_t d = g.rows();
  const float energy = sum_of_squares(g);
  FoldConsistencyReport rep{};

  float asym = 0.0f;
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      const float diff = g(i, j) - g(j, i);
      asym += diff * diff;
    }
  if (energy > 1e-10f) {
    rep.symmetry_error = std::sqrt(asym / energy);
    // NaN factors (a metric with infinities) give a NaN accuracy, never a perfect one.
    const float ratio = sum_of_squares(f.s) / energy;
    rep.fold_accuracy = ratio <= 1.0f || std::isnan(ratio) ? ratio : 1.0f;
    rep.reconstruction_error = std::sqrt(sum_of_squares(f.residual) / energy);
  } else if (std::isnan(energy)) {
    // A metric with NaN entries has nothing to report, and is not valid.
    rep.symmetry_error = rep.reconstruction_error = rep.fold_accuracy =
        std::numeric_limits<float>::quiet_NaN();
  } else {
    rep.symmetry_error = 0.0f;
    rep.reconstruction_error = 0.0f;
    rep.fold_accuracy = 1.0f;
  }

  // Diagonal of the symmetric part (G + Gᵀ)·0.5.
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < d; ++i) {
    const float gii = g(i, i);
    const float sym = (gii + gii) * 0.5f;
    lo = min_skip_nan(lo, sym);
    hi = max_skip_nan(hi, sym);
  }
  rep.min_eigenvalue = lo;
  rep.condition_number = std::fabs(lo) > 1e-10f ? std::fabs(hi / lo) : std::numeric_limits<float>::infinity();
  rep.is_valid = rep.condition_number < 1e8f && rep.min_eigenvalue > -1e6f && rep.fold_accuracy >= 0.5f;
  return rep;
}

FoldConsistencyReport verify_fold_consistency(const F2& wq, const F2& wk, const FoldedMetric& f) {
  const auto g = attention_metric(wq, wk);
  return fold_consistency(g.view(), f);
}

Nystrom nystrom_approximation(const F2& g, std::size_t t, std::size_t n_s) {
  const std::size_t k = g.rows();
  if (g.cols() != k)
    panic("the Nyström approximation needs a square metric, got one of shape " + shape_text(g.shape));
  if (t > k)
    panic("the Nyström target rank " + std::to_string(t) + " exceeds the metric dimension " +
          std::to_string(k));
  const std::size_t m = std::max(std::min(k, n_s), t);

  // Landmarks: the first m entries of a partial Fisher–Yates shuffle.
  std::vector<std::size_t> idx(k);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  for (std::size_t i = 0; i < m; ++i) std::swap(idx[i], idx[draw_index(i, k - 1)]);

  Array2<float> c({k, m}), w({m, m});
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t s = 0; s < m; ++s) c(a, s) = g(a, idx[s]);
  for (std::size_t s = 0; s < m; ++s)
    for (std::size_t u = 0; u < m; ++u) w(s, u) = g(idx[s], idx[u]);

  // Pseudo-inverse W⁺ = V_W · diag(1/σ) · U_Wᵀ, summed per entry in increasing
  // singular index. A singular value counts when it is above 1e-10 and above the
  // rounding level of W (σ_max · m · 2⁻²³): with more landmarks than the metric's
  // rank, W is singular, and inverting its rounding noise would blow the
  // approximation up instead of leaving it exact.
  const Svd ws = svd(w.view());
  const float noise =
      ws.s.size() > 0 ? std::fabs(ws.s[0]) * (static_cast<float>(m) * std::numeric_limits<float>::epsilon())
                      : 0.0f;
  const auto ut = Array2<float>::copy_of(ws.u.view().t());  // row x is column x of U_W
  auto pinv = Array2<float>::zeros({m, m});
  for (std::size_t x = 0; x < ws.s.size(); ++x) {
    const float sigma = ws.s[x];
    if (!(std::fabs(sigma) > 1e-10f) || !(std::fabs(sigma) > noise)) continue;
    const float inv = 1.0f / sigma;
    const float* ux = ut.row_ptr(x);
    const float* vx = ws.vt.row_ptr(x);
    for (std::size_t a = 0; a < m; ++a) {
      const float f = vx[a] * inv;
      float* out = pinv.row_ptr(a);
      for (std::size_t b = 0; b < m; ++b) out[b] = out[b] + f * ux[b];
    }
  }

  const auto cw = matmul(c.view(), pinv.view());
  const auto approx = matmul(cw.view(), c.view().t());
  const Svd as = svd(approx.view());
  const std::size_t r = std::min(k, t);
  Nystrom out{Array2<float>::copy_of(F2{as.u.view().data, {k, r}, as.u.view().strides}), Array1<float>({r})};
  for (std::size_t i = 0; i < r; ++i) out.values[i] = at_least(std::sqrt(as.s[i]), 0.0f);
  return out;
}

}  // namespace qv
