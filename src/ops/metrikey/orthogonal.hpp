// Key-derived orthogonal bases: a Gaussian matrix drawn from the key's
// untweaked stream, orthonormalised column by column by modified Gram–Schmidt
// with re-orthogonalisation (two passes in f32, three in f64).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/array.hpp"

namespace qv::metrikey {

Array2<float> deterministic_orthogonal_from_key(std::string_view key, std::size_t n);
Array2<double> deterministic_orthogonal_from_key_f64(std::string_view key, std::size_t n);

}  // namespace qv::metrikey
