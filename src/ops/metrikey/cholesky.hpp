// Upper Cholesky factor U (G = Uᵀ·U) of a metric, with floored pivots so that
// it never fails, and squared Mahalanobis distances under a metric or a factor.
#pragma once

#include "core/array.hpp"

namespace qv::metrikey {

// Reads only the lower triangle of g; pivots below 1e-6 (1e-12 in f64), NaN
// included, are replaced by the floor.
Array2<float> metric_factor_cholesky(const F2& g);
Array2<double> metric_factor_cholesky_f64(const D2& g);

// (x−y)ᵀ·g·(x−y) and ‖l·(x−y)‖², in f32.
float mahalanobis_distance_sq_g(const F1& x, const F1& y, const F2& g);
float mahalanobis_distance_sq_l(const F1& x, const F1& y, const F2& l);

}  // namespace qv::metrikey
