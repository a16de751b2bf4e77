#include "ops/metrikey/cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/broadcast.hpp"
#include "core/error.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

template <class T>
T floored(T v, T floor) {
  return v >= floor ? v : floor;
}

// Row i of L is column i of U. Entry (i, j) is g_ij − L_i0·L_j0 − … − L_i,j−1·L_j,j−1,
// subtracted one product at a time in increasing k. The entries of a row are
// taken W at a time: their subtractions for k below the block are independent
// of each other and run side by side (each keeps its own order); inside the
// block the entries are finished one after the other, since each needs the
// row's earlier entries.
template <class T>
Array2<T> cholesky_upper(const View<T, 2>& g, T floor) {
  const std::size_t n = g.rows();
  QV_ASSERT_EQ(n, g.cols(), "G must be square");
  auto out = Array2<T>::zeros({n, n});
  T* u = out.data();
  constexpr std::size_t W = 64 / sizeof(T);
  T s[W];
  for (std::size_t i = 0; i < n; ++i) {
    const Strided<T> gi = g.row(i);
    for (std::size_t j0 = 0; j0 <= i; j0 += W) {
      const std::size_t w = std::min(W, i + 1 - j0);
      for (std::size_t b = 0; b < w; ++b) s[b] = gi[j0 + b];
      if (w == W) {
        for (std::size_t k = 0; k < j0; ++k) {
          const T a = u[k * n + i];
          const T* r = u + k * n + j0;
          for (std::size_t b = 0; b < W; ++b) s[b] = s[b] - a * r[b];
        }
      } else {
        for (std::size_t k = 0; k < j0; ++k) {
          const T a = u[k * n + i];
          const T* r = u + k * n + j0;
          for (std::size_t b = 0; b < w; ++b) s[b] = s[b] - a * r[b];
        }
      }
      for (std::size_t b = 0; b < w; ++b) {
        const std::size_t j = j0 + b;
        T v = s[b];
        for (std::size_t k = j0; k < j; ++k) v = v - u[k * n + i] * u[k * n + j];
        if (j == i)
          u[i * n + i] = std::sqrt(floored(v, floor));
        else
          u[j * n + i] = v / floored(u[j * n + j], floor);
      }
    }
  }
  return out;
}

// d = x − y after the shape checks shared by both distances.
std::vector<float> difference(const F1& x, const F1& y, const F2& m) {
  const std::size_t n = x.len();
  QV_ASSERT_EQ(n, y.len(), "");
  QV_ASSERT_EQ(shape_text(m.shape), shape_text({n, n}), "");
  std::vector<float> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = x(i) - y(i);
  return d;
}

// m·d, each entry the dot of a row of m with d (lane-8 when the rows are stored
// with unit stride, in order otherwise).
std::vector<float> times(const F2& m, const std::vector<float>& d) {
  const std::size_t n = d.size();
  const bool unit = m.strides[1] == static_cast<std::ptrdiff_t>(sizeof(float));
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Strided<float> row = m.row(i);
    const auto prod = [&](std::size_t j) { return row[j] * d[j]; };
    v[i] = unit ? lane8_sum<float>(n, prod) : ordered_sum<float>(n, prod);
  }
  return v;
}

}  // namespace

Array2<float> metric_factor_cholesky(const F2& g) { return cholesky_upper(g, 1e-6f); }
Array2<double> metric_factor_cholesky_f64(const D2& g) { return cholesky_upper(g, 1e-12); }

float mahalanobis_distance_sq_g(const F1& x, const F1& y, const F2& g) {
  const std::vector<float> d = difference(x, y, g);
  const std::vector<float> v = times(g, d);
  return lane8_dot(d.data(), v.data(), d.size());
}

float mahalanobis_distance_sq_l(const F1& x, const F1& y, const F2& l) {
  const std::vector<float> d = difference(x, y, l);
  const std::vector<float> z = times(l, d);
  return lane8_dot(z.data(), z.data(), z.size());
}

}  // namespace qv::metrikey
