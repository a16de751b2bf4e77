// A linear layer on the Poincaré ball with a factored weight W = q·sigma·pᵀ:
// project into the ball, go to the tangent space at the origin, apply W and a
// tangent bias, come back with the exponential map at the origin.
#pragma once

#include "core/array.hpp"

namespace qv {

Array2<float> riemann_lowrank_forward(const F2& x, const F2& p, const F2& sigma, const F2& q, const F1& b_tan,
                                      float c, float epsilon);

}  // namespace qv
