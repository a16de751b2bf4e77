// Feed-forward folding: the two weights of a block x ↦ W₂ · act(W₁ · x), each
// replaced by a low-rank factor triple, either from the randomized SVD or from
// a one-pass random sketch that computes no factorisation at all.
#pragma once

#include <cstddef>

#include "core/array.hpp"

namespace qv {

// W₁ (f × d) ≈ u1 · diag(s1) · v1ᵀ and W₂ (d × f) ≈ u2 · diag(s2) · v2ᵀ; the v
// factors are column matrices. The two ranks may differ.
struct FoldedFFN {
  Array2<float> u1;  // f × r₁
  Array1<float> s1;  // r₁
  Array2<float> v1;  // d × r₁
  Array2<float> u2;  // d × r₂
  Array1<float> s2;  // r₂
  Array2<float> v2;  // f × r₂
};

// Each weight through the randomized SVD at rank min(rows, cols, t), W₁ first;
// the two matrices need not fit each other.
FoldedFFN fold_ffn_svd(const F2& w1, const F2& w2, std::size_t t);

// u·diag(s)·vᵀ = W · Ω · Ωᵀ for a random Ω with entries uniform on [−c, c),
// c = √(1/r): Ω₁ (d × min(d, f, r)) is drawn before Ω₂ (f × min(f, d, r)).
// W₂ must have as many columns as W₁ has rows.
FoldedFFN fold_ffn_sketch(const F2& w1, const F2& w2, std::size_t r);

}  // namespace qv
