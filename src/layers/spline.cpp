/*
 * Builds and fits linear layers whose weight rows are blended from k + 1 control rows. Output row
 * i sits at t = i/(out−1)·k. knot turns t into a segment and four cubic weights, and
 * interpolate_row mixes the four control rows around that segment. spline_interpolate builds the
 * whole weight and spline_forward multiplies the input by its transpose. spline_from_weight fits
 * control rows to a given weight by gradient descent, using the same knot placement.
 */
#include "layers/spline.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/blas.hpp"
#include "core/thread_rng.hpp"

namespace qv {
namespace {

// Control rows drawn uniformly from [0, 0.02), row-major.
Array2<float> random_control_points(std::uint64_t k, std::uint64_t in) {
  Array2<float> p({checked_add(k, 1), in});
  for (float& x : p) x = draw_unit() * 0.02f;
  return p;
}

// Where output row i sits on the curve: the segment and its four weights.
struct Knot {
  std::uint64_t seg;
  float w[4];
};

std::uint64_t saturating_u64(float x) {
  // floor(t) is never negative here; NaN and non-positive values map to 0 and values at or above
  // 2^64 saturate.
  if (!(x > 0.0f)) return 0;  // negative or NaN
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Worked example with out = 5 and k = 4. Row 3 gets t = 3, which clamps to seg = 2 with u = 1; the
// weights are then (0, 0, 1, 0), so the row equals control row 3. Row 0 gets seg = 1 and u = −1,
// which gives weights (2, −3, 3, −1). End rows therefore extrapolate outside u ∈ [0, 1).
Knot knot(std::uint64_t i, std::uint64_t out, std::uint64_t k) {
  // A single row sits at t = 0.
  const float t =
      out == 1 ? 0.0f : (static_cast<float>(i) / static_cast<float>(out - 1)) * static_cast<float>(k);
  const std::uint64_t m = saturating_u64(std::floor(t));
  const std::uint64_t hi = k - 2;  // wraps for k < 2: the row lookup then fails
  // This needs k ≥ 3; with k = 2, hi is 0 and the code panics here.
  if (!(1 <= hi)) panic("assertion failed: min <= max");
  // Clamping seg to [1, k−2] keeps rows seg−1 through seg+2 inside the k+1 control rows.
  const std::uint64_t seg = m < 1 ? 1 : (m > hi ? hi : m);
  const float u = t - static_cast<float>(seg);
  const float u2 = u * u;
  const float u3 = u * u2;
  return {seg,
          {(u2 - 0.5f * u3) - 0.5f * u, (-2.5f * u2 + 1.5f * u3) + 1.0f, 0.5f * u + (2.0f * u2 - 1.5f * u3),
           0.5f * u3 - 0.5f * u2}};
}

// The four control rows of a knot, checked against the stored matrix.
void check_rows(const Array2<float>& p, std::uint64_t seg, std::uint64_t in) {
  const std::uint64_t last = seg + 2;
  // The last < seg test catches seg + 2 wrapping past the top of uint64, and the index reported is
  // then seg.
  if (seg < 1 || last < seg || last >= p.rows())
    panic("index out of bounds: the len is " + std::to_string(p.rows()) + " but the index is " +
          std::to_string(last < seg ? seg : last));
  if (p.cols() != in)
    panic("shape mismatch: control row of length " + std::to_string(p.cols()) +
          " for a weight row of length " + std::to_string(in));
}

void interpolate_row(const Array2<float>& p, const Knot& kn, std::uint64_t in, float* out) {
  const float *p0 = p.row_ptr(kn.seg - 1), *p1 = p.row_ptr(kn.seg), *p2 = p.row_ptr(kn.seg + 1),
              *p3 = p.row_ptr(kn.seg + 2);
  for (std::uint64_t j = 0; j < in; ++j)
    out[j] = ((p0[j] * kn.w[0] + p1[j] * kn.w[1]) + p2[j] * kn.w[2]) + p3[j] * kn.w[3];
}

}  // namespace

SplineLayer spline_random(std::uint64_t k, std::uint64_t in_features, std::uint64_t out_features) {
  return {random_control_points(k, in_features), k, in_features, out_features};
}

Array2<float> spline_interpolate(const SplineLayer& layer) {
  Array2<float> w({layer.out_features, layer.in_features});
  for (std::uint64_t i = 0; i < layer.out_features; ++i) {
    const Knot kn = knot(i, layer.out_features, layer.k);
    check_rows(layer.control_points, kn.seg, layer.in_features);
    interpolate_row(layer.control_points, kn, layer.in_features, w.row_ptr(i));
  }
  return w;
}

Array2<float> spline_forward(const SplineLayer& layer, const F2& input) {
  const Array2<float> w = spline_interpolate(layer);
  return matmul(input, w.view().t());
}

// The ratio uses the stored control matrix's real shape. For example, in = 64, out = 256 and k = 7
// give 16384 / (8·64) = 32.
float spline_compression_ratio(const SplineLayer& layer) {
  const auto& p = layer.control_points;
  return static_cast<float>(checked_mul(layer.in_features, layer.out_features)) /
         static_cast<float>(checked_mul(p.rows(), p.cols()));
}

// Minimises Σ(pred − target)² / (out·in). The derivative with respect to pred is 2(pred −
// target)/scale, and the chain rule sends it to control row seg−1+r, scaled by weight w[r].
SplineLayer spline_from_weight(const F2& weight, std::uint64_t k, float learning_rate, std::uint64_t steps) {
  const std::uint64_t out = weight.rows(), in = weight.cols();
  Array2<float> p = random_control_points(k, in);
  const float scale = static_cast<float>(checked_mul(out, in));
  for (std::uint64_t step = 0; step < steps; ++step) {
    // Gradient of the mean squared error, accumulated row by row in order.
    auto grad = Array2<float>::zeros(p.shape());
    std::vector<float> pred(in);
    for (std::uint64_t i = 0; i < out; ++i) {
      const Knot kn = knot(i, out, k);
      check_rows(p, kn.seg, in);
      interpolate_row(p, kn, in, pred.data());
      const auto target = weight.row(i);
      for (int r = 0; r < 4; ++r) {
        // Control rows shared by neighbouring output rows accumulate gradient from each of them.
        float* g = grad.row_ptr(kn.seg - 1 + r);
        for (std::uint64_t j = 0; j < in; ++j) {
          const float delta = ((pred[j] - target[j]) * 2.0f) / scale;
          g[j] += kn.w[r] * delta;
        }
      }
    }
    // p changes only after the full pass, so every row's prediction in a step uses the same
    // control points. With steps = 0 the random initial points are returned.
    for (std::size_t e = 0; e < p.size(); ++e) p[e] = grad[e] * (-learning_rate) + p[e];
  }
  return {std::move(p), k, in, out};
}

}  // namespace qv
