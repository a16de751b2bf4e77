// The folded layer: one transformer block replaced by a natural-gradient step
// on the feed-forward energy ½‖FFN(x)‖², a centring term, a causal Laplacian
// term and a curvature correction, all from low-rank factors of the block.
#pragma once

#include <cstdint>
#include <optional>

#include "core/array.hpp"
#include "layers/plexar/ffn_folding.hpp"

namespace qv {

struct PlexarConfig {
  std::uint64_t d_model;  // nominal; parameter counts and export only
  std::uint64_t r;        // target rank of both folds
  std::uint64_t seq_len;  // Laplacian size and block length
  std::uint64_t window;   // past positions the Laplacian links
  float eta;              // natural-gradient step
  float alpha;            // centring step
  float beta;             // Laplacian step
  float gamma;            // energy-memory decay
};

// Immutable once built; forward only reads it.
struct PlexarLayer {
  Array1<float> g_diag;
  Array1<float> g_inv;
  Array2<float> u_metric;   // d × r_m (0 × 0 from the fast constructor)
  Array2<float> v_metric;   // d × r_m
  Array2<float> laplacian;  // seq_len × seq_len
  FoldedFFN ffn;
  PlexarConfig config;
  float curvature;  // residual of the metric fold
};

struct PlexarStep {
  Array2<float> x_next;
  Array1<float> v_new;
};

// Folds the attention metric and the feed-forward weights by randomized SVD.
PlexarLayer from_transformer(const F2& wq, const F2& wk, const F2& w1, const F2& w2, PlexarConfig config);
// The same with the caller's diagonal metric (padded with 1.0 up to d).
PlexarLayer from_transformer_with_metric(const F2& wq, const F2& wk, const F2& w1, const F2& w2,
                                         PlexarConfig config, const F1& g_in);
// No SVD: the feed-forward weights are sketched, no metric factors are kept.
PlexarLayer from_transformer_fast(const F2& wq, const F2& wk, const F2& w1, const F2& w2,
                                  PlexarConfig config);

// Least-squares fit of eta and alpha to the real block on eight random inputs;
// leaves config alone when W₁ is empty or the fit is degenerate.
void calibrate_eta_alpha(const F2& w1, const F2& w2, const Array1<float>& g_inv, PlexarConfig& config);

// One step for a batch of B rows; v_mem is the energy memory of the last step.
PlexarStep forward(const PlexarLayer& layer, const F2& x, const std::optional<F1>& v_mem);

}  // namespace qv
