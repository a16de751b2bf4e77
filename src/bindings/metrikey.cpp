// The `metrikey` submodule: everything generated from text keys.
#include "bindings/registry.hpp"
#include "ops/metrikey/spd.hpp"
#include "ops/metrikey/transforms.hpp"

namespace qv::py {
namespace {

using metrikey::block_orthogonal_from_key;
using metrikey::givens_chain_apply_from_key;
using metrikey::lowrank_plus_diag_apply_from_key;
using metrikey::rotate_metric_factor_block;
using metrikey::spd_block_metric_from_key;
using metrikey::spd_metric_from_key;
using metrikey::spd_metric_from_key_weighted;

Array2<float> spd_metric(std::string key, std::uint64_t dim, float min_lambda, float max_lambda) {
  return spd_metric_from_key(key, dim, min_lambda, max_lambda);
}

Array2<float> block_orthogonal(std::string key, std::uint64_t global_dim, std::uint64_t dept_dim) {
  return block_orthogonal_from_key(key, global_dim, dept_dim);
}

Array2<float> spd_block_metric(std::string key, std::uint64_t global_dim, std::uint64_t dept_dim,
                               float min_lambda, float max_lambda) {
  return spd_block_metric_from_key(key, global_dim, dept_dim, min_lambda, max_lambda);
}

Array2<float> spd_metric_weighted(std::string key, std::uint64_t dim, float min_lambda, float max_lambda,
                                  float mass) {
  return spd_metric_from_key_weighted(key, dim, min_lambda, max_lambda, mass);
}

Array2<float> rotate_factor_block(std::string key, F2 l, std::uint64_t global_dim) {
  return rotate_metric_factor_block(key, l, global_dim);
}

Array1<float> householder_chain(std::string key, std::uint64_t dim, std::uint64_t num, F1 x) {
  return metrikey::householder_chain_apply_from_key(key, dim, num, x, false);
}

Array1<float> householder_chain_transpose(std::string key, std::uint64_t dim, std::uint64_t num, F1 x) {
  return metrikey::householder_chain_apply_from_key(key, dim, num, x, true);
}

Array1<float> givens_chain(std::string key, std::uint64_t dim, std::uint64_t num, F1 x) {
  return givens_chain_apply_from_key(key, dim, num, x);
}

Array1<float> lowrank_plus_diag(std::string key_u, std::string key_v, F1 s_diag, std::uint64_t rank, F1 x) {
  return lowrank_plus_diag_apply_from_key(key_u, key_v, s_diag, rank, x);
}

}  // namespace

void register_metrikey(ModuleBuilder& m) {
  m.submodule("metrikey", [](ModuleBuilder& k) {
    // The submodule's functions in their registration order (the order of its
    // __all__); the remaining entries go in at their places, the four classes
    // after the last function.
    k.add({
        def<&spd_metric>("spd_metric_from_key", "(key, dim, min_lambda, max_lambda)"),
        // metric_factor_cholesky, mahalanobis_distance_sq_g, mahalanobis_distance_sq_l
        def<&block_orthogonal>("block_orthogonal_from_key", "(key, global_dim, dept_dim)"),
        def<&spd_block_metric>("spd_block_metric_from_key",
                               "(key, global_dim, dept_dim, min_lambda, max_lambda)"),
        def<&spd_metric_weighted>("spd_metric_from_key_weighted", "(key, dim, min_lambda, max_lambda, mass)"),
        // compose_layers_order_preserving … compose_layers_gravity_compact_f64
        def<&rotate_factor_block>("rotate_metric_factor_block", "(key, l, global_dim)"),
        def<&householder_chain>("householder_chain_apply_from_key", "(key, dim, num, x)"),
        def<&householder_chain_transpose>("householder_chain_apply_transpose_from_key",
                                          "(key, dim, num, x)"),
        def<&givens_chain>("givens_chain_apply_from_key", "(key, dim, num, x)"),
        def<&lowrank_plus_diag>("lowrank_plus_diag_apply_from_key", "(key_u, key_v, s_diag, rank, x)"),
    });
  });
}

}  // namespace qv::py
