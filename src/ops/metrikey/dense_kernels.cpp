#include "ops/metrikey/dense_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/rows.hpp"
#include "core/size.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

template <class T>
struct Consts;
template <>
struct Consts<float> {
  static constexpr float sqrt_2_over_pi = 0.7978846f;
  static constexpr float sum_floor = 1e-6f;
};
template <>
struct Consts<double> {
  static constexpr double sqrt_2_over_pi = 0.7978845608028654;
  static constexpr double sum_floor = 1e-12;
};

// Visits every row of x as a contiguous run: in place when the rows are stored
// with unit stride and aligned; otherwise blocks of rows are gathered column by
// column into scratch first, so that a Fortran-ordered input is read in memory
// order. Only the access changes: every kernel sees the same values.
template <class T, class F>
void for_each_row(const View<T, 2>& x, F&& f) {
  const std::size_t n = x.rows(), d = x.cols();
  const bool aligned = reinterpret_cast<std::uintptr_t>(x.data) % alignof(T) == 0;
  const bool unit = d <= 1 || x.strides[1] == static_cast<std::ptrdiff_t>(sizeof(T));
  if (aligned && unit) {
    for (std::size_t i = 0; i < n; ++i) f(i, Span<T>{reinterpret_cast<const T*>(x.row(i).p), d});
    return;
  }
  constexpr std::size_t kBlock = 16;
  std::vector<T> block(checked_mul(kBlock, d));
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t rows = std::min(kBlock, n - i0);
    for (std::size_t j = 0; j < d; ++j) {
      const Strided<T> column = x.col(j);
      for (std::size_t r = 0; r < rows; ++r) block[r * d + j] = column[i0 + r];
    }
    for (std::size_t r = 0; r < rows; ++r) f(i0 + r, Span<T>{block.data() + r * d, d});
  }
}

// Whether a copy of x would be Fortran-ordered (its rows strided): x is
// Fortran-contiguous but not C-contiguous. Any other layout copies to C order.
template <class T>
bool fortran_ordered(const View<T, 2>& x) {
  const std::size_t r = x.rows(), c = x.cols();
  const auto e = static_cast<std::ptrdiff_t>(sizeof(T));
  if (r == 0 || c == 0) return false;
  const bool c_order =
      (c == 1 || x.strides[1] == e) && (r == 1 || x.strides[0] == e * static_cast<std::ptrdiff_t>(c));
  const bool f_order =
      (r == 1 || x.strides[0] == e) && (c == 1 || x.strides[1] == e * static_cast<std::ptrdiff_t>(r));
  return f_order && !c_order;
}

template <class T>
std::tuple<Array2<T>, Array1<T>, Array1<T>> layer_norm(const View<T, 2>& x, const View<T, 1>& gamma,
                                                       const View<T, 1>& beta, T eps) {
  const std::size_t n = x.rows(), d = x.cols();
  QV_ASSERT_EQ(gamma.len(), d, "");
  QV_ASSERT_EQ(beta.len(), d, "");
  const bool lane8 = !fortran_ordered(x);
  Array2<T> y({n, d});
  Array1<T> mean({n}), rstd({n});
  const T width = static_cast<T>(d);
  const Strided<T> g = gamma.flat(), b = beta.flat();
  for_each_row(x, [&](std::size_t i, const auto& row) {
    const auto value = [&](std::size_t j) { return row[j]; };
    const T s = lane8 ? lane8_sum<T>(d, value) : ordered_sum<T>(d, value);
    const T mu = s / width;
    T v = 0;
    for (std::size_t j = 0; j < d; ++j) {
      const T c = row[j] - mu;
      v = v + c * c;
    }
    const T r = T(1) / std::sqrt(v / width + eps);
    T* out = y.row_ptr(i);
    for (std::size_t j = 0; j < d; ++j) out[j] = ((row[j] - mu) * r) * g[j] + b[j];
    mean[i] = mu;
    rstd[i] = r;
  });
  return {std::move(y), std::move(mean), std::move(rstd)};
}

template <class T>
Array2<T> gelu(const View<T, 2>& x) {
  Array2<T> y(x.shape);
  for_each_row(x, [&](std::size_t i, const auto& row) {
    T* out = y.row_ptr(i);
    for (std::size_t j = 0; j < row.n; ++j) {
      const T v = row[j];
      const T c = ((v * v) * v) * T(0.044715) + v;
      const T t = std::tanh(Consts<T>::sqrt_2_over_pi * c);
      out[j] = (v * T(0.5)) * (t + T(1));
    }
  });
  return y;
}

template <class T>
Array2<T> softmax(const View<T, 2>& x) {
  Array2<T> y(x.shape);
  for_each_row(x, [&](std::size_t i, const auto& row) {
    T m = -std::numeric_limits<T>::infinity();
    for (std::size_t j = 0; j < row.n; ++j) {
      const T v = row[j];
      if (v > m) m = v;
    }
    T* out = y.row_ptr(i);
    T s = 0;
    for (std::size_t j = 0; j < row.n; ++j) {
      out[j] = std::exp(row[j] - m);
      s = s + out[j];
    }
    const T floor = Consts<T>::sum_floor;
    const T k = T(1) / (s >= floor ? s : floor);
    for (std::size_t j = 0; j < row.n; ++j) out[j] = out[j] * k;
  });
  return y;
}

}  // namespace

std::tuple<Array2<float>, Array1<float>, Array1<float>> layer_norm_forward_exact_f32(const F2& x,
                                                                                     const F1& gamma,
                                                                                     const F1& beta,
                                                                                     float eps) {
  return layer_norm(x, gamma, beta, eps);
}

std::tuple<Array2<double>, Array1<double>, Array1<double>> layer_norm_forward_exact_f64(const D2& x,
                                                                                        const D1& gamma,
                                                                                        const D1& beta,
                                                                                        double eps) {
  return layer_norm(x, gamma, beta, eps);
}

Array2<float> gelu_new_f32(const F2& x) { return gelu(x); }
Array2<double> gelu_new_f64(const D2& x) { return gelu(x); }
Array2<float> softmax_lastdim_f32(const F2& x) { return softmax(x); }
Array2<double> softmax_lastdim_f64(const D2& x) { return softmax(x); }

}  // namespace qv::metrikey
