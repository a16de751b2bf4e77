/*
 * Row i holds minus the weights of up to w earlier positions and their sum on the diagonal; for w
 * = 2, row 3 is −1/3, −1/2, 5/6 at columns 1, 2, 3.
 */
#include "layers/plexar/laplacian.hpp"

namespace qv {

Array2<float> create_causal_laplacian(std::size_t n, std::size_t w) {
  auto l = Array2<float>::zeros({n, n});
  for (std::size_t i = 0; i < n; ++i) {
    float* row = l.row_ptr(i);
    const std::size_t first = i > w ? i - w : 0;
    float deg = 0.0f;
    for (std::size_t j = first; j < i; ++j) {
      const float a = 1.0f / (static_cast<float>(i - j) + 1.0f);
      deg += a;
      row[j] = 0.0f - a;
    }
    row[i] = deg;
  }
  return l;
}

}  // namespace qv
