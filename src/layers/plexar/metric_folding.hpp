// Metric folding: the attention metric G = W_qᵀ · W_k′ of a query/key pair
// (key rows tiled for grouped-query layouts), its compression into a truncated
// SVD, a consistency report, and a Nyström approximation from sampled columns.
#pragma once

#include <cstddef>

#include "core/array.hpp"
#include "layers/plexar/factorisation.hpp"

namespace qv {

// G ≈ u · diag(s) · vᵀ; residual holds √(‖G‖²_F − Σ s²) (0 when not positive).
struct FoldedMetric {
  Array2<float> u;
  Array1<float> s;
  Array2<float> v;
  Array1<float> residual;  // one element
};

struct FoldConsistencyReport {
  float symmetry_error;
  float reconstruction_error;
  float fold_accuracy;
  float min_eigenvalue;  // the smallest diagonal entry of G
  float condition_number;
  bool is_valid;
};

struct Nystrom {
  Array2<float> factor;  // K × r
  Array1<float> values;  // r
};

// W_k′ repeats the whole of W_k down the rows of W_q when W_k has fewer rows
// (rows past the last whole copy stay zero).
Array2<float> attention_metric(const F2& wq, const F2& wk);

// Folds G at rank min(rows, cols, t).
FoldedMetric fold_dimension_svd(const F2& wq, const F2& wk, std::size_t t);

// Factors of G and the fold's residual.
FoldedMetric folded_metric(const F2& g, TruncatedSvd svd);

FoldConsistencyReport verify_fold_consistency(const F2& wq, const F2& wk, const FoldedMetric& f);
FoldConsistencyReport fold_consistency(const F2& g, const FoldedMetric& f);

// Nyström approximation of a square G from max(min(K, n_s), t) landmark
// columns; t above K, or a G that is not square, is a panic.
Nystrom nystrom_approximation(const F2& g, std::size_t t, std::size_t n_s);

}  // namespace qv
