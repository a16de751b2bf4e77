#include "ops/extraction.hpp"

#include <cmath>
#include <vector>

#include "core/thread_rng.hpp"

namespace qv {

std::tuple<Array2<float>, Array2<float>, Array2<float>> extract_metric(const F2& w, std::uint64_t k) {
  const std::size_t n = w.rows(), m = w.cols();
  Array2<float> u({n, k}), g = Array2<float>::zeros({k, k}), v({m, k});
  const float s = 1.0f / std::sqrt(static_cast<float>(k));
  for (float& e : u) e = draw_unit() * s;
  for (float& e : v) e = draw_unit() * s;
  // One f32 accumulator per entry, i outer and l inner, each term (w·u)·v;
  // the k accumulators of a row of G advance together so w is read once per a.
  std::vector<float> acc(k);
  for (std::size_t a = 0; a < k; ++a) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const auto wr = w.row(i);
      const float ua = u(i, a);
      for (std::size_t l = 0; l < m; ++l) {
        const float wu = wr[l] * ua;
        const float* vl = v.row_ptr(l);
        for (std::size_t b = 0; b < k; ++b) acc[b] = acc[b] + wu * vl[b];
      }
    }
    std::copy(acc.begin(), acc.end(), g.row_ptr(a));
  }
  return {std::move(u), std::move(g), std::move(v)};
}

}  // namespace qv
