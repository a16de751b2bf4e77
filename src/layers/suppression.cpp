/*
 * Computes base + linear·v + hyp·tanh(scale·v) for each element of a 2-D batch into a new array of
 * the same shape. parallel_rows splits the rows across threads. Each row goes through a scalar
 * kernel, or through an eight-lane AVX2 kernel when that path is built and the lane tanh reports
 * matching the library tanhf.
 */
#include "layers/suppression.hpp"

#include <cmath>

#include "core/pool.hpp"
#include "core/rows.hpp"
#include "ops/metrikey/libm_lanes.hpp"

namespace qv {

namespace {

struct Coefs {
  float base, linear, hyp, scale;
};

// The order is: a, then b, then b·hyp + a. The lane kernel follows the same order of operations.
inline float suppress(float v, const Coefs& k) {
  const float a = k.linear * v + k.base;
  const float b = std::tanh(v * k.scale);
  return b * k.hyp + a;
}

void suppress_row(const Strided<float>& row, float* o, const Coefs& k) {
  for (std::size_t j = 0; j < row.n; ++j) o[j] = suppress(row[j], k);
}

#if QV_HAVE_AVX2_PATH
// The same arithmetic with eight elements per step; tanhf8 gives the library's
// tanhf bits (the caller checks that first).
QV_AVX2 void suppress_row_lanes(const Strided<float>& row, float* o, const Coefs& k) {
  const __m256 linear = _mm256_set1_ps(k.linear), base = _mm256_set1_ps(k.base);
  const __m256 hyp = _mm256_set1_ps(k.hyp), scale = _mm256_set1_ps(k.scale);
  // Rows with unit stride load eight floats directly; strided rows gather through Lanes8 and copy
  // into the register.
  const bool unit = row.step == static_cast<std::ptrdiff_t>(sizeof(float));
  std::size_t j = 0;
  for (; j + 8 <= row.n; j += 8) {
    __m256 v;
    if (unit) {
      v = _mm256_loadu_ps(reinterpret_cast<const float*>(row.p) + j);
    } else {
      const F8 g = row[Lanes8{j}];
      std::memcpy(&v, &g, sizeof v);
    }
    const __m256 a = _mm256_add_ps(_mm256_mul_ps(linear, v), base);
    const __m256 b = metrikey::lanes::tanhf8(_mm256_mul_ps(v, scale));
    _mm256_storeu_ps(o + j, _mm256_add_ps(_mm256_mul_ps(b, hyp), a));
  }
  // The scalar loop handles the tail of fewer than eight elements. For example, n = 20 gives 16
  // elements in lanes and 4 scalar.
  for (; j < row.n; ++j) o[j] = suppress(row[j], k);
}
#endif

}  // namespace

Array2<float> compute_dynamic_suppression(const F2& x, float base, float linear, float hyp, float scale) {
  Array2<float> out(x.shape);
  const Coefs k{base, linear, hyp, scale};
  auto kernel = suppress_row;
#if QV_HAVE_AVX2_PATH
  if (metrikey::tanhf_lanes_match_libm()) kernel = suppress_row_lanes;
#endif
  // Every element depends only on itself, so any split gives the same bits.
  parallel_rows(x.rows(), x.cols(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) kernel(x.row(i), out.row_ptr(i), k);
  });
  return out;
}

}  // namespace qv
