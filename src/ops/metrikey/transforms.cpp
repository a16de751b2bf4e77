/*
 * Applies key-derived Householder chains, Givens chains and a diagonal-plus-low-rank operator to
 * one f32 vector without building the matrix. Each function first copies x through copy_vector,
 * which records whether x was reversed so that later dot products use the matching sum order. It
 * then draws vectors, index pairs or angles from a KeyStream seeded by the key and a tweak, and
 * updates the copy in place. The draw order is part of the result: consuming more or fewer values,
 * or consuming them at another point, changes every later output.
 */
#include "ops/metrikey/transforms.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/bounds.hpp"
#include "core/error.hpp"
#include "core/size.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

// The working copy of x keeps the input's memory order: a reversed input stays
// reversed, and dot products with it then sum in plain order instead of lane-8.
struct Copied {
  Array1<float> y;
  bool unit_stride;
};

Copied copy_vector(const F1& x) {
  // Only a stride of exactly minus one float, with at least two elements, selects plain-order
  // sums; every other layout keeps lane-8 order.
  const bool reversed = x.len() >= 2 && x.strides[0] == -static_cast<std::ptrdiff_t>(sizeof(float));
  return {Array1<float>::copy_of(x), !reversed};
}

// y ← (I − 2·v·vᵀ)·y, with 2d formed once.
void reflect(Copied& c, const float* v) {
  float* y = c.y.data();
  const std::size_t n = c.y.size();
  const float d = stored_dot(y, v, n, c.unit_stride);
  const float twice = d + d;
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] - v[i] * twice;
}

}  // namespace

Array1<float> householder_chain_apply_from_key(std::string_view key, std::size_t dim, std::size_t num,
                                               const F1& x, bool transpose) {
  Copied c = copy_vector(x);
  // With no reflections the copy is returned before dim is compared with its length, so any dim is
  // accepted.
  if (num == 0) return std::move(c.y);
  QV_ASSERT_TEXT(dim == c.y.size(), "a.len() == b.len()");
  if (dim == 0) return std::move(c.y);  // every reflection is empty
  KeyStream stream = key_stream(key, kNoTweak);
  if (!transpose) {
    // Forward order: each vector is used as soon as it is drawn.
    std::vector<float> v(dim);
    for (std::size_t k = 0; k < num; ++k) {
      random_unit_vector_f32(dim, stream, v.data());
      reflect(c, v.data());
    }
    return std::move(c.y);
  }
  // Both the element count and the byte size are checked so that the buffer size cannot wrap; only
  // the check of the second product matters, and its result is discarded.
  const std::size_t total = checked_mul(num, dim);
  checked_mul(total, sizeof(float));
  std::vector<float> vectors(total);
  // Every vector is drawn in forward order first, so the stream is consumed exactly as in the
  // forward branch. The vectors are then applied last to first: with num = 3 the reflections use
  // vector 2, then 1, then 0.
  for (std::size_t k = 0; k < num; ++k) random_unit_vector_f32(dim, stream, vectors.data() + k * dim);
  for (std::size_t k = num; k-- > 0;) reflect(c, vectors.data() + k * dim);
  return std::move(c.y);
}

Array1<float> givens_chain_apply_from_key(std::string_view key, std::size_t dim, std::size_t num,
                                          const F1& x) {
  KeyStream stream = key_stream(key, kGivensTweak);
  Copied c = copy_vector(x);
  if (num > 0 && dim == 0) remainder_by_zero();
  float* y = c.y.data();
  const std::size_t len = c.y.size();
  for (std::size_t r = 0; r < num; ++r) {
    const std::uint64_t i = stream.next_index(dim);
    const std::uint64_t j0 = stream.next_index(dim);
    // A repeated index moves to the next one and wraps at the end: with dim = 4, i = j0 = 3 gives
    // j = 0.
    const std::uint64_t j = j0 != i ? j0 : (j0 + 1 == dim ? 0 : j0 + 1);
    if (i >= len) index_out_of_bounds(i, len);
    if (j >= len) index_out_of_bounds(j, len);
    // Each rotation consumes three stream outputs, in a fixed order: two indices and then one
    // angle.
    const float theta = stream.next_unit_f32() * kTwoPiF32;
    const float s = std::sin(theta), co = std::cos(theta);
    const float a = y[i], b = y[j];
    y[i] = co * a - s * b;
    y[j] = s * a + co * b;
  }
  return std::move(c.y);
}

Array1<float> lowrank_plus_diag_apply_from_key(std::string_view key_u, std::string_view key_v,
                                               const F1& s_diag, std::size_t rank, const F1& x) {
  QV_ASSERT_EQ(s_diag.len(), x.len(), nullptr);
  const std::size_t n = x.len();
  KeyStream su = key_stream(key_u, kNoTweak);
  KeyStream sv = key_stream(key_v, kNoTweak);
  const Copied xc = copy_vector(x);
  Array1<float> y({n});
  const auto s = s_diag.flat();
  for (std::size_t i = 0; i < n; ++i) y[i] = s[i] * xc.y[i];
  // Returning here skips the rank loop, so neither stream is read when n is 0.
  if (n == 0) return y;  // the rank steps draw and add nothing
  std::vector<float> u(n), v(n);
  for (std::size_t r = 0; r < rank; ++r) {
    random_unit_vector_f32(n, su, u.data());
    random_unit_vector_f32(n, sv, v.data());
    // Both vectors are drawn before the dot product, so the u and v streams advance one vector per
    // rank. x is read from the copy, whose reversal flag chooses the sum order.
    const float cr = stored_dot(v.data(), xc.y.data(), n, xc.unit_stride);
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + u[i] * cr;
  }
  return y;
}

}  // namespace qv::metrikey
