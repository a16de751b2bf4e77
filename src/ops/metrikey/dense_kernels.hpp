// Row-wise transformer kernels with a fixed, documented arithmetic: layer
// normalisation with its statistics, the tanh-approximated GELU and a softmax
// over the last axis, in f32 and f64. On processors with AVX2 (and AVX-512) the
// f32 kernels run several rows or elements per instruction with the same
// arithmetic in the same order, exp and tanh through lane twins of the C
// library's own functions (libm_lanes.hpp); every path gives the same bits.
#pragma once

#include <tuple>

#include "core/array.hpp"

namespace qv::metrikey {

// (y, mean, rstd): per row, the mean (lane-8 sum over a C-ordered row, plain
// sum over a Fortran-ordered one), the two-pass biased variance, and
// y = ((x − mean)·rstd)·gamma + beta.
std::tuple<Array2<float>, Array1<float>, Array1<float>> layer_norm_forward_exact_f32(const F2& x,
                                                                                     const F1& gamma,
                                                                                     const F1& beta,
                                                                                     float eps);
std::tuple<Array2<double>, Array1<double>, Array1<double>> layer_norm_forward_exact_f64(const D2& x,
                                                                                        const D1& gamma,
                                                                                        const D1& beta,
                                                                                        double eps);

Array2<float> gelu_new_f32(const F2& x);
Array2<double> gelu_new_f64(const D2& x);

// NaN never becomes the row maximum; a NaN or tiny sum is floored.
Array2<float> softmax_lastdim_f32(const F2& x);
Array2<double> softmax_lastdim_f64(const D2& x);

}  // namespace qv::metrikey
