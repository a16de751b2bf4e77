#include "ops/project.hpp"

#include <cmath>

#include "core/rows.hpp"

namespace qv {

// Pulls rows longer than 1 - epsilon back to that norm (the unit ball, whatever
// the curvature); a NaN norm leaves its row unchanged.
QV_LANES_KERNEL Array2<float> project_to_ball(const F2& x, float epsilon) {
  const float m = 1.0f - epsilon;
  Array2<float> out(x.shape);
  for (std::size_t i = 0; i < x.rows(); ++i)
    with_rows(
        [&](const auto& row) {
          const float n = std::sqrt(sumsq_any(row));
          float* o = out.row_ptr(i);
          if (n > m) {
            const float f = m / n;
            rowmap(o, row.n, [&](auto j) { return row[j] * f; });
          } else {
            rowmap(o, row.n, [&](auto j) { return row[j]; });
          }
        },
        x.cols(), x.row(i));
  return out;
}

}  // namespace qv
