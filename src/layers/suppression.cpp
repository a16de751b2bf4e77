#include "layers/suppression.hpp"

#include <cmath>

#include "core/pool.hpp"

namespace qv {

Array2<float> compute_dynamic_suppression(const F2& x, float base, float linear, float hyp, float scale) {
  Array2<float> out(x.shape);
  const std::size_t cols = x.cols();
  // Every element depends only on itself, so any split gives the same bits.
  parallel_rows(x.rows(), cols, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto row = x.row(i);
      float* o = out.row_ptr(i);
      for (std::size_t j = 0; j < cols; ++j) {
        const float v = row[j];
        const float a = linear * v + base;
        const float b = std::tanh(v * scale);
        o[j] = b * hyp + a;
      }
    }
  });
  return out;
}

}  // namespace qv
