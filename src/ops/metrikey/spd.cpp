/*
 * Builds key-derived symmetric positive-definite metrics and block rotations in f32.
 * metric_from_key takes an orthogonal Q from the key and one eigenvalue per row from the key's
 * eigenvalue stream, then forms Qᵀ·diag(λ)·Q. The block forms put a key-derived block in the
 * trailing corner of an identity, so the leading global_dim coordinates pass through unchanged.
 * rotate_metric_factor_block multiplies a square factor by that block rotation.
 */
#include "ops/metrikey/spd.hpp"

#include <cmath>

#include "core/blas.hpp"
#include "core/error.hpp"
#include "core/rows.hpp"
#include "core/size.hpp"
#include "ops/metrikey/orthogonal.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

Array2<float> identity(std::size_t n) {
  auto b = Array2<float>::zeros({n, n});
  for (std::size_t i = 0; i < n; ++i) b(i, i) = 1.0f;
  return b;
}

// Qᵀ·(D·Q) with eigenvalue i = shape(min(1, u_i)·span + min_lambda) from the
// key's eigenvalue stream. D·Q is formed as the row scaling it is (every entry
// one rounded product, as in the dense product of a diagonal matrix).
template <class Shape>
Array2<float> metric_from_key(std::string_view key, std::size_t dim, float min_lambda, float max_lambda,
                              Shape&& shape) {
  KeyStream eig = key_stream(key, kEigenTweak);
  const Array2<float> q = deterministic_orthogonal_from_key(key, dim);
  const float span = max_lambda - min_lambda;
  Array2<float> dq({dim, dim});
  for (std::size_t i = 0; i < dim; ++i) {
    // The draw is capped at 1, so λ runs from min_lambda up to max_lambda before shaping. For
    // example, with min 0.5, max 2 and a draw of 0.4, λ = 0.4·1.5 + 0.5 = 1.1.
    const float lambda = shape(at_most(eig.next_unit_f32(), 1.0f) * span + min_lambda);
    for (std::size_t j = 0; j < dim; ++j) dq(i, j) = lambda * q(i, j);
  }
  // Row i of dq is row i of Q scaled by λ_i, so the product is the sum over i of λ_i·q_iᵀ·q_i.
  return matmul(q.view().t(), dq.view());
}

// The n × n identity with the key's own block in the trailing corner.
Array2<float> with_trailing_block(std::size_t global_dim, const Array2<float>& block) {
  const std::size_t d = block.rows();
  // checked_add rejects a total size that would overflow before any allocation.
  Array2<float> out = identity(checked_add(global_dim, d));
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) out(global_dim + i, global_dim + j) = block(i, j);
  return out;
}

}  // namespace

Array2<float> spd_metric_from_key(std::string_view key, std::size_t dim, float min_lambda, float max_lambda) {
  QV_ASSERT(dim > 0);
  // Together with the cap on each draw, these keep every unshaped λ positive and within
  // [min_lambda, max_lambda].
  QV_ASSERT(min_lambda > 0.0 && max_lambda > min_lambda);
  return metric_from_key(key, dim, min_lambda, max_lambda, [](float lambda) { return lambda; });
}

Array2<float> spd_metric_from_key_weighted(std::string_view key, std::size_t dim, float min_lambda,
                                           float max_lambda, float mass) {
  QV_ASSERT(mass > 0.0);
  // Each λ is raised to mass, so mass 2 turns λ = 1.1 into 1.21, and mass 1 gives the unweighted
  // metric.
  return metric_from_key(key, dim, min_lambda, max_lambda,
                         [mass](float lambda) { return std::pow(lambda, mass); });
}

Array2<float> block_orthogonal_from_key(std::string_view key, std::size_t global_dim, std::size_t dept_dim) {
  const std::size_t n = checked_add(global_dim, dept_dim);
  // With no key block, the result is the identity of size global_dim, and no key stream is read.
  if (dept_dim == 0) return identity(n);
  shape_size(std::array<std::size_t, 2>{n, n});  // the whole result must be possible before the work
  return with_trailing_block(global_dim, deterministic_orthogonal_from_key(key, dept_dim));
}

Array2<float> spd_block_metric_from_key(std::string_view key, std::size_t global_dim, std::size_t dept_dim,
                                        float min_lambda, float max_lambda) {
  const std::size_t n = checked_add(global_dim, dept_dim);
  if (dept_dim == 0) return identity(n);
  shape_size(std::array<std::size_t, 2>{n, n});
  return with_trailing_block(global_dim, spd_metric_from_key(key, dept_dim, min_lambda, max_lambda));
}

Array2<float> rotate_metric_factor_block(std::string_view key, const F2& l, std::size_t global_dim) {
  const std::size_t n = l.rows();
  QV_ASSERT_EQ(n, l.cols(), "L must be square");
  QV_ASSERT(global_dim <= n);
  // B is the identity on its first global_dim rows, so those rows of B·L equal L's. Only the
  // trailing n − global_dim rows are rotated.
  const Array2<float> b = block_orthogonal_from_key(key, global_dim, n - global_dim);
  return matmul(b.view(), l);
}

}  // namespace qv::metrikey
