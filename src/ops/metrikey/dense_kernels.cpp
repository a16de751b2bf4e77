#include "ops/metrikey/dense_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/error.hpp"
#include "core/rows.hpp"
#include "core/size.hpp"
#include "ops/metrikey/libm_lanes.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

// The cubic coefficient of the GELU approximation, rounded to each precision.
constexpr double kGeluCubic = 0.044715;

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

// Rows handed to a kernel at once: the AVX2 kernels keep one row per lane.
constexpr std::size_t kGroup = 8;

// Visits the rows of x in groups of up to eight, each row as a contiguous run
// of d values: in place when the rows are stored with unit stride and aligned;
// otherwise blocks of rows are gathered column by column into scratch first,
// so that a Fortran-ordered input is read in memory order. Only the access
// changes: every kernel sees the same values. f(i0, count, rows) gets the rows
// i0 … i0 + count − 1; the entries from count on repeat the last row, so that a
// kernel may compute all eight lanes and keep only the first count.
template <class T, class F>
void for_each_row_group(const View<T, 2>& x, F&& f) {
  const std::size_t n = x.rows(), d = x.cols();
  const bool aligned = reinterpret_cast<std::uintptr_t>(x.data) % alignof(T) == 0 &&
                       (n <= 1 || x.strides[0] % static_cast<std::ptrdiff_t>(alignof(T)) == 0);
  const bool unit = d <= 1 || x.strides[1] == static_cast<std::ptrdiff_t>(sizeof(T));
  const T* rows[kGroup];
  const auto visit = [&](std::size_t i0, std::size_t count, auto&& row_at) {
    for (std::size_t r = 0; r < kGroup; ++r) rows[r] = row_at(std::min(r, count - 1));
    f(i0, count, rows);
  };
  if (aligned && unit) {
    for (std::size_t i0 = 0; i0 < n; i0 += kGroup)
      visit(i0, std::min(kGroup, n - i0),
            [&](std::size_t r) { return reinterpret_cast<const T*>(x.row(i0 + r).p); });
    return;
  }
  constexpr std::size_t kBlock = 2 * kGroup;
  std::vector<T> block(checked_mul(kBlock, d));
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::size_t rows_here = std::min(kBlock, n - b0);
    for (std::size_t j = 0; j < d; ++j) {
      const Strided<T> column = x.col(j);
      for (std::size_t r = 0; r < rows_here; ++r) block[r * d + j] = column[b0 + r];
    }
    for (std::size_t g = 0; g < rows_here; g += kGroup)
      visit(b0 + g, std::min(kGroup, rows_here - g),
            [&](std::size_t r) { return block.data() + (g + r) * d; });
  }
}

// The same rows one at a time.
template <class T, class F>
void for_each_row(const View<T, 2>& x, F&& f) {
  const std::size_t d = x.cols();
  for_each_row_group(x, [&](std::size_t i0, std::size_t count, const T* const* rows) {
    for (std::size_t r = 0; r < count; ++r) f(i0 + r, Span<T>{rows[r], d});
  });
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
Array2<T> gelu(const View<T, 2>& x) {
  Array2<T> y(x.shape);
  for_each_row(x, [&](std::size_t i, const auto& row) {
    T* out = y.row_ptr(i);
    for (std::size_t j = 0; j < row.n; ++j) {
      const T v = row[j];
      const T c = ((v * v) * v) * T(kGeluCubic) + v;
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

#if QV_HAVE_AVX2_PATH
// ---- f32 kernels with eight lanes ----
//
// The arithmetic is the scalar kernels' own, element by element. Sums whose
// order is fixed run along a row in increasing j; to keep eight of them busy at
// once, lane r of an accumulator carries the sum of row r of a group, and each
// 8 × 8 tile of the group is transposed so that its columns can be added one
// after the other.

QV_AVX2_INLINE void transpose8(__m256 (&v)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Element j of the eight rows, row r in lane r.
QV_AVX2_INLINE __m256 column8(const float* const* rows, std::size_t j) {
  return _mm256_setr_ps(rows[0][j], rows[1][j], rows[2][j], rows[3][j], rows[4][j], rows[5][j], rows[6][j],
                        rows[7][j]);
}

// Per row r, 0 + t_0 + t_1 + … + t_{d−1} in increasing j, with t_j = x_rj, or
// (x_rj − c_r)² when Centered (each square rounded, then added).
template <bool Centered>
QV_AVX2_INLINE __m256 ordered_sums8(const float* const* rows, std::size_t d, __m256 c) {
  alignas(32) float cr[kGroup];
  _mm256_store_ps(cr, c);
  __m256 acc = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + kGroup <= d; j += kGroup) {
    __m256 v[kGroup];
    for (std::size_t r = 0; r < kGroup; ++r) {
      v[r] = _mm256_loadu_ps(rows[r] + j);
      if (Centered) {
        const __m256 dv = _mm256_sub_ps(v[r], _mm256_set1_ps(cr[r]));
        v[r] = _mm256_mul_ps(dv, dv);
      }
    }
    transpose8(v);
    for (std::size_t k = 0; k < kGroup; ++k) acc = _mm256_add_ps(acc, v[k]);
  }
  for (; j < d; ++j) {
    __m256 v = column8(rows, j);
    if (Centered) {
      const __m256 dv = _mm256_sub_ps(v, c);
      v = _mm256_mul_ps(dv, dv);
    }
    acc = _mm256_add_ps(acc, v);
  }
  return acc;
}

// The eight-lane order of contiguous rows, for the eight rows at once (their
// chains of adds are independent): per row, partial sums p_k over the indices
// ≡ k (mod 8), folded as (((0 + (p0+p4)) + (p1+p5)) + (p2+p6)) + (p3+p7), then
// the tail in order.
QV_AVX2_INLINE __m256 lane8_sums8(const float* const* rows, std::size_t d) {
  const std::size_t m = d - d % kGroup;
  __m256 acc[kGroup];
  for (std::size_t r = 0; r < kGroup; ++r) acc[r] = _mm256_setzero_ps();
  for (std::size_t j = 0; j < m; j += kGroup)
    for (std::size_t r = 0; r < kGroup; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_loadu_ps(rows[r] + j));
  alignas(32) float s[kGroup];
  for (std::size_t r = 0; r < kGroup; ++r) {
    alignas(16) float q[4];
    _mm_store_ps(q, _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1)));
    s[r] = (((0.0f + q[0]) + q[1]) + q[2]) + q[3];
    for (std::size_t j = m; j < d; ++j) s[r] = s[r] + rows[r][j];
  }
  return _mm256_load_ps(s);
}

// A result far larger than a core's caches is written past them (non-temporal
// stores): it could not stay there anyway, and the processor then need not
// read every line of it before overwriting it. 16-byte stores, so that rows of
// any multiple of four values starting at the C allocator's 16-byte alignment
// qualify.
constexpr std::size_t kStreamBytes = std::size_t(8) << 20;

bool streams_well(const Array2<float>& y) {
  return y.size() * sizeof(float) >= kStreamBytes && y.cols() % 4 == 0 &&
         reinterpret_cast<std::uintptr_t>(y.data()) % 16 == 0;
}

QV_AVX2_INLINE void store8(float* p, __m256 v, bool stream) {
  if (!stream) return _mm256_storeu_ps(p, v);
  _mm_stream_ps(p, _mm256_castps256_ps128(v));
  _mm_stream_ps(p + 4, _mm256_extractf128_ps(v, 1));
}

QV_AVX2 void layer_norm_group(const float* const* rows, std::size_t count, std::size_t d, bool lane8,
                              const float* g, const float* b, float eps, float* const* out, float* mean,
                              float* rstd, bool stream) {
  const __m256 width = _mm256_set1_ps(static_cast<float>(d));
  const __m256 s = lane8 ? lane8_sums8(rows, d) : ordered_sums8<false>(rows, d, _mm256_setzero_ps());
  const __m256 mu = _mm256_div_ps(s, width);
  const __m256 var = _mm256_div_ps(ordered_sums8<true>(rows, d, mu), width);
  const __m256 rs =
      _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(_mm256_add_ps(var, _mm256_set1_ps(eps))));
  alignas(32) float mus[kGroup], rss[kGroup];
  _mm256_store_ps(mus, mu);
  _mm256_store_ps(rss, rs);
  for (std::size_t r = 0; r < count; ++r) {
    const float* x = rows[r];
    float* y = out[r];
    const __m256 m = _mm256_set1_ps(mus[r]), k = _mm256_set1_ps(rss[r]);
    std::size_t j = 0;
    for (; j + kGroup <= d; j += kGroup) {
      const __m256 c = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + j), m), k);
      store8(y + j, _mm256_add_ps(_mm256_mul_ps(c, _mm256_loadu_ps(g + j)), _mm256_loadu_ps(b + j)), stream);
    }
    for (; j < d; ++j) y[j] = ((x[j] - mus[r]) * rss[r]) * g[j] + b[j];
    mean[r] = mus[r];
    rstd[r] = rss[r];
  }
}

// A 1-D view as contiguous floats: in place when it is, else copied to `keep`.
const float* contiguous(const F1& v, std::vector<float>& keep) {
  if (v.len() <= 1 || (v.strides[0] == static_cast<std::ptrdiff_t>(sizeof(float)) &&
                       reinterpret_cast<std::uintptr_t>(v.data) % alignof(float) == 0))
    return reinterpret_cast<const float*>(v.data);
  keep.resize(v.len());
  const Strided<float> f = v.flat();
  for (std::size_t j = 0; j < v.len(); ++j) keep[j] = f[j];
  return keep.data();
}

// Rows of a layer normalisation eight at a time into y, mean and rstd.
void layer_norm_lanes(const F2& x, const F1& gamma, const F1& beta, float eps, bool lane8, Array2<float>& y,
                      Array1<float>& mean, Array1<float>& rstd) {
  std::vector<float> gk, bk;
  const float* g = contiguous(gamma, gk);
  const float* b = contiguous(beta, bk);
  const std::size_t d = x.cols();
  const bool stream = streams_well(y);
  for_each_row_group(x, [&](std::size_t i0, std::size_t count, const float* const* rows) {
    float* out[kGroup];
    for (std::size_t r = 0; r < count; ++r) out[r] = y.row_ptr(i0 + r);
    layer_norm_group(rows, count, d, lane8, g, b, eps, out, mean.data() + i0, rstd.data() + i0, stream);
  });
  if (stream) _mm_sfence();
}

QV_AVX2_INLINE __m256 gelu8(__m256 v) {
  const __m256 c = _mm256_add_ps(
      _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(v, v), v), _mm256_set1_ps(static_cast<float>(kGeluCubic))),
      v);
  const __m256 t = lanes::tanhf8(_mm256_mul_ps(_mm256_set1_ps(Consts<float>::sqrt_2_over_pi), c));
  return _mm256_mul_ps(_mm256_mul_ps(v, _mm256_set1_ps(0.5f)), _mm256_add_ps(t, _mm256_set1_ps(1.0f)));
}

QV_AVX2 void gelu_row(const float* x, float* y, std::size_t d) {
  std::size_t j = 0;
  for (; j + kGroup <= d; j += kGroup) _mm256_storeu_ps(y + j, gelu8(_mm256_loadu_ps(x + j)));
  if (j == d) return;
  alignas(32) float tail[kGroup] = {};
  std::copy(x + j, x + d, tail);
  _mm256_store_ps(tail, gelu8(_mm256_load_ps(tail)));
  std::copy(tail, tail + (d - j), y + j);
}

QV_AVX512 void gelu_row16(const float* x, float* y, std::size_t d) {
  const __m512 cubic = _mm512_set1_ps(static_cast<float>(kGeluCubic));
  const __m512 k = _mm512_set1_ps(Consts<float>::sqrt_2_over_pi);
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  for (std::size_t j = 0; j < d; j += 16) {
    const auto lanes_here = static_cast<__mmask16>(d - j >= 16 ? 0xffff : (1u << (d - j)) - 1);
    const __m512 v = _mm512_maskz_loadu_ps(lanes_here, x + j);
    const __m512 c = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(v, v), v), cubic), v);
    const __m512 t = lanes::tanhf16(_mm512_mul_ps(k, c));
    _mm512_mask_storeu_ps(y + j, lanes_here, _mm512_mul_ps(_mm512_mul_ps(v, half), _mm512_add_ps(t, one)));
  }
}

Array2<float> gelu_lanes(const F2& x) {
  Array2<float> y(x.shape);
  // Rows shorter than sixteen values keep eight lanes.
  const auto row_kernel = tanhf16_lanes_match_libm() && x.cols() >= 16 ? gelu_row16 : gelu_row;
  for_each_row(x, [&](std::size_t i, const Span<float>& row) { row_kernel(row.p, y.row_ptr(i), row.n); });
  return y;
}

// out[0 … d) = exp(x_j − m), by whichever twin of the library's expf the processor runs.
using ExpRow = void (*)(const float* x, float m, float* out, std::size_t d);

QV_AVX2 void exp_row8(const float* x, float m, float* out, std::size_t d) {
  const __m256 mv = _mm256_set1_ps(m);
  std::size_t j = 0;
  for (; j + kGroup <= d; j += kGroup)
    _mm256_storeu_ps(out + j, lanes::expf8(_mm256_sub_ps(_mm256_loadu_ps(x + j), mv)));
  if (j == d) return;
  alignas(32) float tail[kGroup] = {};
  std::copy(x + j, x + d, tail);
  _mm256_store_ps(tail, lanes::expf8(_mm256_sub_ps(_mm256_load_ps(tail), mv)));
  std::copy(tail, tail + (d - j), out + j);
}

QV_AVX512 void exp_row16(const float* x, float m, float* out, std::size_t d) {
  const __m512 mv = _mm512_set1_ps(m);
  std::size_t j = 0;
  for (; j + 16 <= d; j += 16)
    _mm512_storeu_ps(out + j, lanes::expf16(_mm512_sub_ps(_mm512_loadu_ps(x + j), mv)));
  if (j == d) return;
  const auto tail = static_cast<__mmask16>((1u << (d - j)) - 1);
  _mm512_mask_storeu_ps(out + j, tail, lanes::expf16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + j), mv)));
}

QV_AVX2 void softmax_group(const float* const* rows, std::size_t count, std::size_t d, float* const* out,
                           ExpRow exp_row) {
  // Row maxima: each lane keeps v when v > m, as the scalar scan does, so NaN
  // never enters. The lanes of one row meet in a different order than a plain
  // scan, which can only change which of +0 and −0 wins a tie, and
  // exp(x − (+0)) = exp(x − (−0)) for every x.
  alignas(32) float m[kGroup];
  const float minus_inf = -std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < kGroup; ++r) {
    const float* x = rows[r];
    __m256 mv = _mm256_set1_ps(minus_inf);
    std::size_t j = 0;
    for (; j + kGroup <= d; j += kGroup) mv = _mm256_max_ps(_mm256_loadu_ps(x + j), mv);
    alignas(32) float lane[kGroup];
    _mm256_store_ps(lane, mv);
    float best = minus_inf;
    for (float v : lane)
      if (v > best) best = v;
    for (; j < d; ++j)
      if (x[j] > best) best = x[j];
    m[r] = best;
  }
  // e_j = exp(x_j − m), written out row by row; then the sums in increasing j,
  // eight rows side by side (the entries from count on repeat the last row).
  for (std::size_t r = 0; r < count; ++r) exp_row(rows[r], m[r], out[r], d);
  const float* e[kGroup];
  for (std::size_t r = 0; r < kGroup; ++r) e[r] = out[std::min(r, count - 1)];
  const __m256 s = ordered_sums8<false>(e, d, _mm256_setzero_ps());
  // k = 1 / max(s, floor), a NaN sum taking the floor; y_j = e_j · k.
  const __m256 floor = _mm256_set1_ps(Consts<float>::sum_floor);
  const __m256 k =
      _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_blendv_ps(floor, s, _mm256_cmp_ps(s, floor, _CMP_GE_OQ)));
  alignas(32) float ks[kGroup];
  _mm256_store_ps(ks, k);
  for (std::size_t r = 0; r < count; ++r) {
    float* y = out[r];
    const __m256 kr = _mm256_set1_ps(ks[r]);
    std::size_t i = 0;
    for (; i + kGroup <= d; i += kGroup) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), kr));
    for (; i < d; ++i) y[i] = y[i] * ks[r];
  }
}

Array2<float> softmax_lanes(const F2& x) {
  Array2<float> y(x.shape);
  const ExpRow exp_row = expf16_lanes_match_libm() && x.cols() >= 16 ? exp_row16 : exp_row8;
  const std::size_t d = x.cols();
  for_each_row_group(x, [&](std::size_t i0, std::size_t count, const float* const* rows) {
    float* out[kGroup];
    for (std::size_t r = 0; r < count; ++r) out[r] = y.row_ptr(i0 + r);
    softmax_group(rows, count, d, out, exp_row);
  });
  return y;
}
#endif

template <class T>
std::tuple<Array2<T>, Array1<T>, Array1<T>> layer_norm(const View<T, 2>& x, const View<T, 1>& gamma,
                                                       const View<T, 1>& beta, T eps) {
  const std::size_t n = x.rows(), d = x.cols();
  QV_ASSERT_EQ(gamma.len(), d, "");
  QV_ASSERT_EQ(beta.len(), d, "");
  const bool lane8 = !fortran_ordered(x);
  Array2<T> y({n, d});
  Array1<T> mean({n}), rstd({n});
#if QV_HAVE_AVX2_PATH
  if constexpr (std::is_same_v<T, float>) {
    if (cpu_has_avx2_fma()) {
      layer_norm_lanes(x, gamma, beta, eps, lane8, y, mean, rstd);
      return {std::move(y), std::move(mean), std::move(rstd)};
    }
  }
#endif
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

Array2<float> gelu_new_f32(const F2& x) {
#if QV_HAVE_AVX2_PATH
  if (tanhf_lanes_match_libm()) return gelu_lanes(x);
#endif
  return gelu(x);
}
Array2<double> gelu_new_f64(const D2& x) { return gelu(x); }
Array2<float> softmax_lastdim_f32(const F2& x) {
#if QV_HAVE_AVX2_PATH
  if (expf_lanes_match_libm()) return softmax_lanes(x);
#endif
  return softmax(x);
}
Array2<double> softmax_lastdim_f64(const D2& x) { return softmax(x); }

}  // namespace qv::metrikey
