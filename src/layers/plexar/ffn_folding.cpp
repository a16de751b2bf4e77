/*
 * Produces the low-rank factor triples of a feed-forward block's two weights, either by
 * randomized_svd on each weight or by a one-pass random sketch. Both public functions factor W₁
 * before W₂ and move the six results into a FoldedFFN as u, s, v of W₁, then u, s, v of W₂.
 */
#include "layers/plexar/ffn_folding.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/blas.hpp"
#include "core/rows.hpp"
#include "core/thread_rng.hpp"
#include "layers/plexar/factorisation.hpp"

namespace qv {
namespace {

TruncatedSvd fold_one(const F2& w, std::size_t t) {
  // Capping the rank by both dimensions keeps it valid for any t; the two trailing arguments are
  // the same for every fold.
  return randomized_svd(w, std::min({w.rows(), w.cols(), t}), 5, 1);
}

struct SketchFactor {
  Array2<float> u;
  Array1<float> s;
  Array2<float> v;
};

// Ω (rows × r, row-major draws scaled by √(1/r)), Y = W · Ω, s = column norms
// of Y floored at 1e-6 (NaN included), u = Y with unit columns, v = Ω.
SketchFactor sketch(const F2& w, std::size_t rows, std::size_t r) {
  Array2<float> omega({rows, r});
  // An empty Ω (rows or r zero) draws nothing and never computes the scale, which for r = 0 would
  // divide by zero.
  if (omega.size() > 0) {
    const float scale = std::sqrt(1.0f / static_cast<float>(r));
    for (float& x : omega) x = draw_symmetric_unit() * scale;
  }
  Array2<float> y = matmul(w, omega.view());
  auto norms = Array1<float>::zeros({r});
  for (std::size_t i = 0; i < y.rows(); ++i) {
    const float* row = y.row_ptr(i);
    for (std::size_t j = 0; j < r; ++j) norms[j] += row[j] * row[j];
  }
  Array1<float> inv({r});
  for (std::size_t j = 0; j < r; ++j) {
    // A zero column of Y gets norm 1e-6 and inverse 1e6, so its entries stay zero after scaling
    // instead of becoming NaN.
    norms[j] = at_least(std::sqrt(norms[j]), 1e-6f);
    inv[j] = 1.0f / norms[j];
  }
  for (std::size_t i = 0; i < y.rows(); ++i) {
    float* row = y.row_ptr(i);
    for (std::size_t j = 0; j < r; ++j) row[j] = row[j] * inv[j];
  }
  return {std::move(y), std::move(norms), std::move(omega)};
}

}  // namespace

FoldedFFN fold_ffn_svd(const F2& w1, const F2& w2, std::size_t t) {
  TruncatedSvd a = fold_one(w1, t);
  TruncatedSvd b = fold_one(w2, t);
  return {std::move(a.u), std::move(a.s), std::move(a.v), std::move(b.u), std::move(b.s), std::move(b.v)};
}

FoldedFFN fold_ffn_sketch(const F2& w1, const F2& w2, std::size_t r) {
  const std::size_t f = w1.rows(), d = w1.cols();
  // Ω₁ needs d rows to multiply W₁; for f = 3072, d = 768, r = 1024 the first rank is 768.
  SketchFactor a = sketch(w1, d, std::min({d, f, r}));
  SketchFactor b = sketch(w2, f, std::min({f, w2.rows(), r}));
  return {std::move(a.u), std::move(a.s), std::move(a.v), std::move(b.u), std::move(b.s), std::move(b.v)};
}

}  // namespace qv
