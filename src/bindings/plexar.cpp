// Python face of layer folding: metric folding functions.
#include <cmath>
#include <string>
#include <tuple>
#include <variant>

#include "bindings/registry.hpp"
#include "layers/plexar/factorisation.hpp"
#include "layers/plexar/metric_folding.hpp"

namespace qv::py {
namespace {

using InfoValue = std::variant<float, bool, std::string>;
using Factors = std::tuple<Array2<float>, Array1<float>, Array2<float>, float>;

template <class V>
Dict<V> report_dict(const FoldConsistencyReport& r) {
  Dict<V> d;
  d.set("symmetry_error", r.symmetry_error);
  d.set("reconstruction_error", r.reconstruction_error);
  d.set("fold_accuracy", r.fold_accuracy);
  d.set("min_eigenvalue", r.min_eigenvalue);
  d.set("condition_number", r.condition_number);
  d.set("is_valid", r.is_valid);
  return d;
}

Factors fold_metric_svd(F2 wq, F2 wk, std::uint64_t target_dim) {
  FoldedMetric f = fold_dimension_svd(wq, wk, target_dim);
  const float eps = std::sqrt(sum_of_squares(f.residual));
  return {std::move(f.u), std::move(f.s), std::move(f.v), eps};
}

Dict<std::variant<float, bool>> verify_metric_consistency(F2 wq, F2 wk, std::uint64_t target_dim) {
  const FoldedMetric f = fold_dimension_svd(wq, wk, target_dim);
  return report_dict<std::variant<float, bool>>(verify_fold_consistency(wq, wk, f));
}

std::tuple<Array2<float>, Array1<float>, Array2<float>, float, Dict<InfoValue>> fold_metric_optimized(
    F2 wq, F2 wk, std::uint64_t target_dim, std::string method) {
  const auto g = attention_metric(wq, wk);
  TruncatedSvd svd = method == "adaptive"        ? adaptive_rank_svd(g.view(), target_dim, 0.95f).svd
                     : method == "block_lanczos" ? block_lanczos_svd(g.view(), target_dim, 32, 10)
                                                 : randomized_svd(g.view(), target_dim, 5, 2);
  FoldedMetric f = folded_metric(g.view(), std::move(svd));
  Dict<InfoValue> info = report_dict<InfoValue>(fold_consistency(g.view(), f));
  info.set("method", method);
  const float eps = f.residual[0];
  return {std::move(f.u), std::move(f.s), std::move(f.v), eps, std::move(info)};
}

std::tuple<Array2<float>, Array1<float>> nystrom_metric(F2 wq, F2 wk, std::uint64_t target_dim,
                                                        std::uint64_t n_samples) {
  const auto g = attention_metric(wq, wk);
  Nystrom n = nystrom_approximation(g.view(), target_dim, n_samples);
  return {std::move(n.factor), std::move(n.values)};
}

}  // namespace

// Layer folding's place in the sequence: the folded-layer class, then the
// folding functions (the feed-forward fold and the causal Laplacian join
// between fold_metric_svd and verify_metric_consistency).
void register_plexar(ModuleBuilder& m) {
  m.add({
      def<&fold_metric_svd>("fold_metric_svd", "(wq, wk, target_dim)"),
      def<&verify_metric_consistency>("verify_metric_consistency", "(wq, wk, target_dim)"),
      def<&fold_metric_optimized>("fold_metric_optimized", "(wq, wk, target_dim, method)"),
      def<&nystrom_metric>("nystrom_metric", "(wq, wk, target_dim, n_samples)"),
  });
}

}  // namespace qv::py
