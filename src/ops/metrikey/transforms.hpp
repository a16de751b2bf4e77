// Key-derived transforms applied to a vector without forming their matrix:
// Householder chains, Givens chains and a diagonal-plus-low-rank operator.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/array.hpp"

namespace qv::metrikey {

// H·x for H = H_{num−1}···H_0, or Hᵀ·x (the chain in reverse) when `transpose`.
Array1<float> householder_chain_apply_from_key(std::string_view key, std::size_t dim, std::size_t num,
                                               const F1& x, bool transpose);
Array1<float> givens_chain_apply_from_key(std::string_view key, std::size_t dim, std::size_t num,
                                          const F1& x);
// s ⊙ x + Σ_r u_r·(v_r·x), u_r from key_u's stream and v_r from key_v's.
Array1<float> lowrank_plus_diag_apply_from_key(std::string_view key_u, std::string_view key_v,
                                               const F1& s_diag, std::size_t rank, const F1& x);

}  // namespace qv::metrikey
