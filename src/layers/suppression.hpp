// The suppression field: a constant, a linear and a saturating term per element.
#pragma once

#include "core/array.hpp"

namespace qv {

Array2<float> compute_dynamic_suppression(const F2& x, float base, float linear, float hyp, float scale);

}  // namespace qv
