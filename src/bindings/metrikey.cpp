// The `metrikey` submodule: everything generated from text keys.
#include "bindings/registry.hpp"
#include "ops/metrikey/cholesky.hpp"
#include "ops/metrikey/compose.hpp"
#include "ops/metrikey/dense_kernels.hpp"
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

// Each key arrives by value as a std::string converted from the Python argument, and each
// dimension arrives as std::uint64_t. A Python value that does not convert raises a TypeError
// naming the parameter, for example "argument 'dim': ...".
Array2<float> spd_metric(std::string key, std::uint64_t dim, float min_lambda, float max_lambda) {
  return spd_metric_from_key(key, dim, min_lambda, max_lambda);
}

// block_orthogonal takes two sizes, global_dim and dept_dim, which the wrapper passes on unchanged
// in Python order.
Array2<float> block_orthogonal(std::string key, std::uint64_t global_dim, std::uint64_t dept_dim) {
  return block_orthogonal_from_key(key, global_dim, dept_dim);
}

Array2<float> spd_block_metric(std::string key, std::uint64_t global_dim, std::uint64_t dept_dim,
                               float min_lambda, float max_lambda) {
  return spd_block_metric_from_key(key, global_dim, dept_dim, min_lambda, max_lambda);
}

// Same parameters as spd_metric plus a trailing `mass`, passed as the last argument to
// spd_metric_from_key_weighted.
Array2<float> spd_metric_weighted(std::string key, std::uint64_t dim, float min_lambda, float max_lambda,
                                  float mass) {
  return spd_metric_from_key_weighted(key, dim, min_lambda, max_lambda, mass);
}

// `l` is a 2-D float view converted from the caller's array, and `global_dim` is passed after it,
// as in the Python signature.
Array2<float> rotate_factor_block(std::string key, F2 l, std::uint64_t global_dim) {
  return rotate_metric_factor_block(key, l, global_dim);
}

// The Python functions householder_chain_apply_from_key and its transpose share one core function.
// The final flag, false here and true in the next wrapper, is the only difference between them.
Array1<float> householder_chain(std::string key, std::uint64_t dim, std::uint64_t num, F1 x) {
  return metrikey::householder_chain_apply_from_key(key, dim, num, x, false);
}

Array1<float> householder_chain_transpose(std::string key, std::uint64_t dim, std::uint64_t num, F1 x) {
  return metrikey::householder_chain_apply_from_key(key, dim, num, x, true);
}

Array1<float> givens_chain(std::string key, std::uint64_t dim, std::uint64_t num, F1 x) {
  return givens_chain_apply_from_key(key, dim, num, x);
}

// Takes two separate keys, key_u and key_v, and a diagonal vector s_diag. All five arguments pass
// through in Python order.
Array1<float> lowrank_plus_diag(std::string key_u, std::string key_v, F1 s_diag, std::uint64_t rank, F1 x) {
  return lowrank_plus_diag_apply_from_key(key_u, key_v, s_diag, rank, x);
}

// The float and double variants are separate wrappers because each wrapper's parameter types are
// fixed at compile time. F2 or D2 selects which array conversion the frame runs.
Array2<float> cholesky(F2 g) { return metrikey::metric_factor_cholesky(g); }
Array2<double> cholesky_f64(D2 g) { return metrikey::metric_factor_cholesky_f64(g); }

// The result is a single float rather than an array, so Python receives a plain number.
float mahalanobis_g(F1 x, F1 y, F2 g) { return metrikey::mahalanobis_distance_sq_g(x, y, g); }
float mahalanobis_l(F1 x, F1 y, F2 l) { return metrikey::mahalanobis_distance_sq_l(x, y, l); }

// `layers` arrives as a std::vector with one F2 view per item of the Python sequence. If one item
// fails to convert, the error is reported under the parameter name `layers`.
Array2<float> order_preserving(std::vector<F2> layers) {
  return metrikey::compose_layers_order_preserving(layers);
}

// keys and masses arrive as two separate lists and are passed unchanged to the core, which does
// the composition.
Array2<float> gravity(std::vector<std::string> keys, std::vector<float> masses, std::uint64_t dim,
                      float min_lambda, float max_lambda) {
  return metrikey::compose_layers_gravity(keys, masses, dim, min_lambda, max_lambda);
}

Array2<double> gravity_f64(std::vector<std::string> keys, std::vector<double> masses, std::uint64_t dim,
                           double min_lambda, double max_lambda) {
  return metrikey::compose_layers_gravity_f64(keys, masses, dim, min_lambda, max_lambda);
}

// The compact form replaces the keys and masses lists with one master_key, a layer count and a
// mass_base/mass_step pair. It exists only in double precision.
Array2<double> gravity_compact_f64(std::string master_key, std::uint64_t num_layers, std::uint64_t dim,
                                   double min_lambda, double max_lambda, double mass_base, double mass_step) {
  return metrikey::compose_layers_gravity_compact_f64(master_key, num_layers, dim, min_lambda, max_lambda,
                                                      mass_base, mass_step);
}

Array2<float> linear(F2 matrix, F2 vecs) { return metrikey::apply_linear(matrix, vecs); }
Array2<double> linear_f64(D2 matrix, D2 vecs) { return metrikey::apply_linear_f64(matrix, vecs); }

// The transform-to-metric conversion is bound only for double-precision input.
Array2<double> effective_metric_f64(D2 t) { return metrikey::effective_metric_from_transform_f64(t); }

// The result is a three-element tuple: the normalised 2-D array followed by two 1-D arrays.
std::tuple<Array2<float>, Array1<float>, Array1<float>> layer_norm_f32(F2 x, F1 gamma, F1 beta, float eps) {
  return metrikey::layer_norm_forward_exact_f32(x, gamma, beta, eps);
}
std::tuple<Array2<double>, Array1<double>, Array1<double>> layer_norm_f64(D2 x, D1 gamma, D1 beta,
                                                                          double eps) {
  return metrikey::layer_norm_forward_exact_f64(x, gamma, beta, eps);
}
// Python names for these kernels end in `_py`, while the C++ wrappers drop that suffix.
Array2<float> gelu_f32(F2 x) { return metrikey::gelu_new_f32(x); }
Array2<double> gelu_f64(D2 x) { return metrikey::gelu_new_f64(x); }
Array2<float> softmax_f32(F2 x) { return metrikey::softmax_lastdim_f32(x); }
Array2<double> softmax_f64(D2 x) { return metrikey::softmax_lastdim_f64(x); }

}  // namespace

void register_metrikey(ModuleBuilder& m) {
  // The whole submodule, functions and classes, is filled first and only then attached to m as
  // `metrikey`.
  m.submodule("metrikey", [](ModuleBuilder& k) {
    // The submodule's functions in their registration order (the order of its
    // __all__), then its four classes.
    k.add({
        def<&spd_metric>("spd_metric_from_key", "(key, dim, min_lambda, max_lambda)"),
        def<&cholesky>("metric_factor_cholesky", "(g)"),
        def<&mahalanobis_g>("mahalanobis_distance_sq_g", "(x, y, g)"),
        def<&mahalanobis_l>("mahalanobis_distance_sq_l", "(x, y, l)"),
        def<&block_orthogonal>("block_orthogonal_from_key", "(key, global_dim, dept_dim)"),
        def<&spd_block_metric>("spd_block_metric_from_key",
                               "(key, global_dim, dept_dim, min_lambda, max_lambda)"),
        def<&spd_metric_weighted>("spd_metric_from_key_weighted", "(key, dim, min_lambda, max_lambda, mass)"),
        def<&order_preserving>("compose_layers_order_preserving", "(layers)"),
        def<&gravity>("compose_layers_gravity", "(keys, masses, dim, min_lambda, max_lambda)"),
        def<&gravity_f64>("compose_layers_gravity_f64", "(keys, masses, dim, min_lambda, max_lambda)"),
        def<&linear>("apply_linear", "(matrix, vecs)"),
        def<&linear_f64>("apply_linear_f64", "(matrix, vecs)"),
        def<&layer_norm_f32>("layer_norm_forward_exact_f32_py", "(x, gamma, beta, eps)"),
        def<&gelu_f32>("gelu_new_f32_py", "(x)"),
        def<&softmax_f32>("softmax_lastdim_f32_py", "(x)"),
        def<&layer_norm_f64>("layer_norm_forward_exact_f64_py", "(x, gamma, beta, eps)"),
        def<&gelu_f64>("gelu_new_f64_py", "(x)"),
        def<&softmax_f64>("softmax_lastdim_f64_py", "(x)"),
        def<&effective_metric_f64>("effective_metric_from_transform_f64", "(t)"),
        def<&cholesky_f64>("metric_factor_cholesky_f64", "(g)"),
        def<&gravity_compact_f64>(
            "compose_layers_gravity_compact_f64",
            "(master_key, num_layers, dim, min_lambda, max_lambda, mass_base, mass_step)"),
        def<&rotate_factor_block>("rotate_metric_factor_block", "(key, l, global_dim)"),
        def<&householder_chain>("householder_chain_apply_from_key", "(key, dim, num, x)"),
        def<&householder_chain_transpose>("householder_chain_apply_transpose_from_key", "(key, dim, num, x)"),
        def<&givens_chain>("givens_chain_apply_from_key", "(key, dim, num, x)"),
        def<&lowrank_plus_diag>("lowrank_plus_diag_apply_from_key", "(key_u, key_v, s_diag, rank, x)"),
    });
    // Adds the four collapsed classes after the functions, so their names follow the function
    // names in the submodule's __all__.
    add_collapsed_classes(k);
  });
}

}  // namespace qv::py
