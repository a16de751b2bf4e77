// Factorisations shared by every folding path: QR by modified Gram–Schmidt, a
// randomized truncated SVD (random range finder with power iterations), an
// adaptive-rank variant and the block-Lanczos entry point. All in f32, on
// matrices of any layout; results are freshly allocated. Random test matrices
// come from the per-thread generator, so results differ from call to call.
#pragma once

#include <cstddef>

#include "core/array.hpp"

namespace qv {

struct QR {
  Array2<float> q;  // m × n
  Array2<float> r;  // min(m, n) × n
};

// A ≈ u · diag(s) · vᵀ; v holds the right singular vectors as columns.
struct TruncatedSvd {
  Array2<float> u;  // m × r
  Array1<float> s;  // r, non-increasing
  Array2<float> v;  // n × r
};

struct RankedSvd {
  TruncatedSvd svd;
  std::size_t rank;
};

// Modified Gram–Schmidt; a column whose reduced norm is 1e-10 or less keeps
// its input values, and columns past min(m, n) are left as they came.
QR qr_decomposition(const F2& a);

// Rank r = min(k, n) from a sketch of k + p columns and q power iterations.
TruncatedSvd randomized_svd(const F2& a, std::size_t k, std::size_t p, std::size_t q);

// The smallest rank up to r_max whose singular values keep the fraction tau of
// Σ A², found by bisection over cheap probes.
RankedSvd adaptive_rank_svd(const F2& a, std::size_t r_max, float tau);

// Block size b and iteration count t only gate the call (an empty block is a
// division by zero); the factorisation is randomized_svd(a, k, 5, 2).
TruncatedSvd block_lanczos_svd(const F2& a, std::size_t k, std::size_t b, std::size_t t);

// rows × cols of draw_symmetric_unit, filled in row-major order.
Array2<float> random_test_matrix(std::size_t rows, std::size_t cols);

// Σ x² over every entry, accumulated in f32 in row-major order.
float sum_of_squares(const F2& a);
float sum_of_squares(const Array1<float>& s);

}  // namespace qv
