// Random-projection compression of a weight matrix: G = Uᵀ·W·V with fresh
// non-negative projections U (n × k) and V (m × k). Touches no Python state,
// so it can run with the interpreter lock released.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/array.hpp"

namespace qv {

std::tuple<Array2<float>, Array2<float>, Array2<float>> extract_metric(const F2& w, std::uint64_t k);

}  // namespace qv
