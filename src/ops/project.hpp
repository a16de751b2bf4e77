#pragma once

#include "core/array.hpp"

namespace qv {

// Rows longer than 1 - epsilon are scaled back to that norm.
Array2<float> project_to_ball(const F2& x, float epsilon);

}  // namespace qv
