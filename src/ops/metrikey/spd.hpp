// Key-derived SPD metrics G = Qᵀ·diag(λ)·Q, their block forms (identity on a
// leading shared block), and the key-derived rotation of a metric factor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/array.hpp"

namespace qv::metrikey {

Array2<float> spd_metric_from_key(std::string_view key, std::size_t dim, float min_lambda, float max_lambda);
Array2<float> spd_metric_from_key_weighted(std::string_view key, std::size_t dim, float min_lambda,
                                           float max_lambda, float mass);
Array2<float> block_orthogonal_from_key(std::string_view key, std::size_t global_dim, std::size_t dept_dim);
Array2<float> spd_block_metric_from_key(std::string_view key, std::size_t global_dim, std::size_t dept_dim,
                                        float min_lambda, float max_lambda);
Array2<float> rotate_metric_factor_block(std::string_view key, const F2& l, std::size_t global_dim);

}  // namespace qv::metrikey
