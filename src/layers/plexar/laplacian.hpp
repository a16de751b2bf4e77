// The causal smoothing Laplacian of the folded layer: position i is linked to
// the w positions before it with weight 1/(distance + 1).
#pragma once

#include <cstddef>

#include "core/array.hpp"

namespace qv {

// L = diag(deg) − A (n × n) with A[i][j] = 1/((i − j) + 1) for i − w ≤ j < i:
// lower-triangular, every row summing to 0.
Array2<float> create_causal_laplacian(std::size_t n, std::size_t w);

}  // namespace qv
