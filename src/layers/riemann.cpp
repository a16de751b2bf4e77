/*
 * Maps a batch of points through a factored linear layer on the Poincaré ball. Each input is
 * pulled into the ball, then sent to the tangent space at the origin with the log map. There it is
 * multiplied by p, then by sigmaᵀ, then by qᵀ, and shifted by a broadcast tangent bias. The
 * exponential map at the origin brings the result back onto the ball.
 */
#include "layers/riemann.hpp"

#include <string>

#include "core/blas.hpp"
#include "layers/poincare.hpp"
#include "ops/project.hpp"

namespace qv {
namespace {

// The origin of the ball for `rows` points of width `cols`, without storage.
const float kZero = 0.0f;
// Both strides are zero, so all rows × cols entries read the single constant kZero and no buffer
// of that size exists.
F2 origin(std::size_t rows, std::size_t cols) {
  return {reinterpret_cast<const std::byte*>(&kZero), {rows, cols}, {0, 0}};
}

}  // namespace

Array2<float> riemann_lowrank_forward(const F2& x, const F2& p, const F2& sigma, const F2& q, const F1& b_tan,
                                      float c, float epsilon) {
  const Array2<float> xb = project_to_ball(x, epsilon);
  const Array2<float> v = poincare_log_at(origin(x.rows(), x.cols()), xb.view(), c, epsilon);
  Array2<float> h = matmul(matmul(matmul(v.view(), p).view(), sigma.t()).view(), q.t());
  const std::size_t m = h.cols(), nb = b_tan.len();
  // A bias of length 1 is added to every entry, and a bias of length m is added column by column.
  // For example, with h of shape 3×5, a bias of length 1 adds bias[0] to all 15 entries; any other
  // length panics before h is changed.
  if (nb != m && nb != 1)
    panic("could not broadcast array from shape [" + std::to_string(nb) + "] with shape [" +
          std::to_string(h.rows()) + ", " + std::to_string(m) + "]: incompatible shapes");
  const auto bias = b_tan.flat();
  for (std::size_t i = 0; i < h.rows(); ++i) {
    float* row = h.row_ptr(i);
    for (std::size_t j = 0; j < m; ++j) row[j] = row[j] + bias[nb == 1 ? 0 : j];
  }
  return poincare_exp_at(origin(h.rows(), m), h.view(), c, epsilon);
}

}  // namespace qv
