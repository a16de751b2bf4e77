// Layer composition: a stack of key-derived layers collapsed into one linear
// transform T = A_{L−1}···A_0, each A_i the SPD square root of its key's
// mass-weighted metric; and the companions that turn transforms and metrics
// into each other and apply them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"

namespace qv::metrikey {

Array2<float> compose_layers_gravity(const std::vector<std::string>& keys, const std::vector<float>& masses,
                                     std::size_t dim, float min_lambda, float max_lambda);
Array2<double> compose_layers_gravity_f64(const std::vector<std::string>& keys,
                                          const std::vector<double>& masses, std::size_t dim,
                                          double min_lambda, double max_lambda);
// Layer i keyed "<master_key>#<i>" with mass i·mass_step + mass_base.
Array2<double> compose_layers_gravity_compact_f64(std::string_view master_key, std::uint64_t num_layers,
                                                  std::size_t dim, double min_lambda, double max_lambda,
                                                  double mass_base, double mass_step);

// W_{L−1}···W_0 of square layers.
Array2<float> compose_layers_order_preserving(const std::vector<F2>& layers);
// tᵀ·t.
Array2<double> effective_metric_from_transform_f64(const D2& t);

// vecs·matrixᵀ: every row v of `vecs` mapped to matrix·v.
Array2<float> apply_linear(const F2& matrix, const F2& vecs);
Array2<double> apply_linear_f64(const D2& matrix, const D2& vecs);

}  // namespace qv::metrikey
