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

// Row i of L is column i of U (U is kept row-major, so L is read column-wise).
// Entry (i, j) is g_ij − L_i0·L_j0 − … − L_i,j−1·L_j,j−1, subtracted one
// product at a time in increasing k, then floored and divided (or rooted on
// the diagonal). Entries that do not depend on each other are computed side by
// side, each keeping its own order:
//  - R rows are taken together; their entries left of the rows' own diagonal
//    block depend only on earlier rows, so they run as an R × W tile over
//    columns j0 … j0+W−1, with every loaded U row serving all R rows;
//  - inside a tile, the entries of a row are finished one after the other,
//    each needing the row's earlier entries;
//  - the diagonal R × R block is finished row by row last.
template <class T>
struct Factor {
  static constexpr std::size_t R = 4;
  static constexpr std::size_t W = 16 / sizeof(T) * 2;  // two vector registers per row
  const View<T, 2>& g;
  T floor;
  std::size_t n;
  T* u;

  // Finishes entries (i0 + r, j) for j in [j0, j0 + w) with s already reduced by
  // every k < j0.
  void finish_tile(std::size_t i0, std::size_t rows, std::size_t j0, std::size_t w, T (*s)[W]) const {
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t i = i0 + r;
      for (std::size_t b = 0; b < w; ++b) {
        const std::size_t j = j0 + b;
        T v = s[r][b];
        for (std::size_t k = j0; k < j; ++k) v = v - u[k * n + i] * u[k * n + j];
        u[j * n + i] = v / floored(u[j * n + j], floor);
      }
    }
  }

  // Entries of rows i0 … i0+rows−1 in columns [0, i0).
  template <std::size_t Rows>
  void left_of_diagonal(std::size_t i0) const {
    T s[R][W];
    for (std::size_t j0 = 0; j0 < i0; j0 += W) {
      const std::size_t w = std::min(W, i0 - j0);
      for (std::size_t r = 0; r < Rows; ++r) {
        const Strided<T> gi = g.row(i0 + r);
        for (std::size_t b = 0; b < w; ++b) s[r][b] = gi[j0 + b];
      }
      if (w == W) {
        for (std::size_t k = 0; k < j0; ++k) {
          const T* a = u + k * n + i0;
          const T* c = u + k * n + j0;
          for (std::size_t r = 0; r < Rows; ++r)
            for (std::size_t b = 0; b < W; ++b) s[r][b] = s[r][b] - a[r] * c[b];
        }
      } else {
        for (std::size_t k = 0; k < j0; ++k) {
          const T* a = u + k * n + i0;
          const T* c = u + k * n + j0;
          for (std::size_t r = 0; r < Rows; ++r)
            for (std::size_t b = 0; b < w; ++b) s[r][b] = s[r][b] - a[r] * c[b];
        }
      }
      finish_tile(i0, Rows, j0, w, s);
    }
  }

  // The rows' diagonal block, columns [i0, i], row by row.
  void diagonal_block(std::size_t i0, std::size_t rows) const {
    for (std::size_t i = i0; i < i0 + rows; ++i) {
      const Strided<T> gi = g.row(i);
      for (std::size_t j = i0; j <= i; ++j) {
        T v = gi[j];
        for (std::size_t k = 0; k < j; ++k) v = v - u[k * n + i] * u[k * n + j];
        if (j == i)
          u[i * n + i] = std::sqrt(floored(v, floor));
        else
          u[j * n + i] = v / floored(u[j * n + j], floor);
      }
    }
  }

  void run() const {
    std::size_t i0 = 0;
    for (; i0 + R <= n; i0 += R) {
      left_of_diagonal<R>(i0);
      diagonal_block(i0, R);
    }
    for (; i0 < n; ++i0) {
      left_of_diagonal<1>(i0);
      diagonal_block(i0, 1);
    }
  }
};

template <class T>
Array2<T> cholesky_upper(const View<T, 2>& g, T floor) {
  const std::size_t n = g.rows();
  QV_ASSERT_EQ(n, g.cols(), "G must be square");
  auto out = Array2<T>::zeros({n, n});
  Factor<T>{g, floor, n, out.data()}.run();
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
