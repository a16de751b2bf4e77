// The Bellman–Lagrangian geodesic flow: an element-wise geodesic step of the
// diagonal metric g(x) = σ(x) with unit velocity, and its exact derivative.
// Double precision throughout; elements are split over the worker pool.
#pragma once

#include "core/array.hpp"

namespace qv {

// x + ((1 − σ(x)) · (−0.5)) · dt per element.
Array2<double> compute_diagonal_geodesic_update(const D2& x, double dt);

// g · (1 + (1 − σ(x)) · σ(x) · 0.5 · dt) per element; grad_output and input
// must have the same shape.
Array2<double> compute_diagonal_geodesic_backward(const D2& grad_output, const D2& input, double dt);

}  // namespace qv
