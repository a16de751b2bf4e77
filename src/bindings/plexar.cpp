// Python face of layer folding: the folded-layer class and the folding functions.
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "bindings/classes.hpp"
#include "bindings/registry.hpp"
#include "layers/plexar/components.hpp"
#include "layers/plexar/factorisation.hpp"
#include "layers/plexar/ffn_folding.hpp"
#include "layers/plexar/folded_layer.hpp"
#include "layers/plexar/laplacian.hpp"
#include "layers/plexar/metric_folding.hpp"

namespace qv::py {

// Gives PlexarLayer the Python-visible name PyPlexarLayer, the same name the class is built with
// in plexar_layer_class and added under in register_plexar.
template <>
struct ClassName<PlexarLayer> {
  static constexpr const char* value = "PyPlexarLayer";
};

namespace {

using InfoValue = std::variant<float, bool, std::string>;
using Factors = std::tuple<Array2<float>, Array1<float>, Array2<float>, float>;

// Templated on the value type so that the same six report keys can fill both the float-or-bool
// dict of verify_metric_consistency and the wider InfoValue dict of fold_metric_optimized, which
// also holds a string.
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

// Returns the three factors plus eps, the Frobenius norm of the whole residual: the square root of
// its sum of squares. For example, residual entries 3 and 4 give eps = sqrt(9 + 16) = 5.
Factors fold_metric_svd(F2 wq, F2 wk, std::uint64_t target_dim) {
  FoldedMetric f = fold_dimension_svd(wq, wk, target_dim);
  const float eps = std::sqrt(sum_of_squares(f.residual));
  return {std::move(f.u), std::move(f.s), std::move(f.v), eps};
}

// Runs the SVD fold again from wq and wk instead of taking an earlier result, then checks that
// fold against the original weights.
Dict<std::variant<float, bool>> verify_metric_consistency(F2 wq, F2 wk, std::uint64_t target_dim) {
  const FoldedMetric f = fold_dimension_svd(wq, wk, target_dim);
  return report_dict<std::variant<float, bool>>(verify_fold_consistency(wq, wk, f));
}

// Builds the metric once and picks the solver by the method string. "adaptive" and "block_lanczos"
// choose their solvers; any other string, including a misspelt one, falls through to
// randomized_svd. The string is echoed into info unchanged.
std::tuple<Array2<float>, Array1<float>, Array2<float>, float, Dict<InfoValue>> fold_metric_optimized(
    F2 wq, F2 wk, std::uint64_t target_dim, std::string method) {
  const auto g = attention_metric(wq, wk);
  TruncatedSvd svd = method == "adaptive"        ? adaptive_rank_svd(g.view(), target_dim, 0.95f).svd
                     : method == "block_lanczos" ? block_lanczos_svd(g.view(), target_dim, 32, 10)
                                                 : randomized_svd(g.view(), target_dim, 5, 2);
  // The consistency report here is measured against the built metric g itself, while
  // verify_metric_consistency checks against wq and wk.
  FoldedMetric f = folded_metric(g.view(), std::move(svd));
  Dict<InfoValue> info = report_dict<InfoValue>(fold_consistency(g.view(), f));
  info.set("method", method);
  // Here eps is only the first residual entry, whereas fold_metric_svd takes the norm over every
  // entry.
  const float eps = f.residual[0];
  return {std::move(f.u), std::move(f.s), std::move(f.v), eps, std::move(info)};
}

// Only the Nyström factor and values are returned; n_samples is passed to nystrom_approximation
// unchanged.
std::tuple<Array2<float>, Array1<float>> nystrom_metric(F2 wq, F2 wk, std::uint64_t target_dim,
                                                        std::uint64_t n_samples) {
  const auto g = attention_metric(wq, wk);
  Nystrom n = nystrom_approximation(g.view(), target_dim, n_samples);
  return {std::move(n.factor), std::move(n.values)};
}

// Flattens the two SVD triples into one six-tuple in the order u1, s1, v1, u2, s2, v2. This is the
// same order from_components takes its ffn_* arguments.
std::tuple<Array2<float>, Array1<float>, Array2<float>, Array2<float>, Array1<float>, Array2<float>> fold_ffn(
    F2 w1, F2 w2, std::uint64_t target_dim) {
  FoldedFFN f = fold_ffn_svd(w1, w2, target_dim);
  return {std::move(f.u1), std::move(f.s1), std::move(f.v1),
          std::move(f.u2), std::move(f.s2), std::move(f.v2)};
}

Array2<float> build_causal_laplacian(std::uint64_t seq_len, std::uint64_t window) {
  return create_causal_laplacian(seq_len, window);
}

// ---- PyPlexarLayer ----

PlexarConfig config_of(std::uint64_t d_model, std::uint64_t r, float eta, float alpha, float beta,
                       float gamma, std::uint64_t seq_len, std::uint64_t window) {
  // The Python arguments come as (d_model, r, eta, alpha, beta, gamma, seq_len, window), but
  // PlexarConfig is filled positionally with seq_len and window right after r. Every constructor
  // below goes through here, so a change to PlexarConfig's field order needs only this line
  // changed.
  return {d_model, r, seq_len, window, eta, alpha, beta, gamma};
}

// Python's constructor: builds the layer from the four transformer weight matrices with
// from_transformer.
PlexarLayer construct(F2 wq, F2 wk, F2 w1, F2 w2, std::uint64_t d_model, std::uint64_t r, float eta,
                      float alpha, float beta, float gamma, std::uint64_t seq_len, std::uint64_t window) {
  return from_transformer(wq, wk, w1, w2, config_of(d_model, r, eta, alpha, beta, gamma, seq_len, window));
}

// Same arguments as the constructor, but builds through from_transformer_fast.
PlexarLayer new_fast(F2 wq, F2 wk, F2 w1, F2 w2, std::uint64_t d_model, std::uint64_t r, float eta,
                     float alpha, float beta, float gamma, std::uint64_t seq_len, std::uint64_t window) {
  return from_transformer_fast(wq, wk, w1, w2,
                               config_of(d_model, r, eta, alpha, beta, gamma, seq_len, window));
}

// Like the constructor, but passes the caller's diagonal g_diag to from_transformer_with_metric as
// its last argument.
PlexarLayer new_with_metric(F2 wq, F2 wk, F2 w1, F2 w2, F1 g_diag, std::uint64_t d_model, std::uint64_t r,
                            float eta, float alpha, float beta, float gamma, std::uint64_t seq_len,
                            std::uint64_t window) {
  return from_transformer_with_metric(
      wq, wk, w1, w2, config_of(d_model, r, eta, alpha, beta, gamma, seq_len, window), g_diag);
}

// Rebuilds a layer from the pieces export_components gives out. Every view is copied into owned
// arrays, so the layer keeps no reference to the caller's NumPy buffers.
PlexarLayer from_components(std::uint64_t d_model, std::uint64_t r, float eta, float alpha, float beta,
                            float gamma, std::uint64_t seq_len, std::uint64_t window, F1 g_diag, F1 g_inv,
                            F2 u_metric, F2 v_metric, float curvature, F2 ffn_u1, F1 ffn_s1, F2 ffn_v1,
                            F2 ffn_u2, F1 ffn_s2, F2 ffn_v2) {
  return assemble({config_of(d_model, r, eta, alpha, beta, gamma, seq_len, window),
                   Array1<float>::copy_of(g_diag), Array1<float>::copy_of(g_inv),
                   Array2<float>::copy_of(u_metric), Array2<float>::copy_of(v_metric), curvature,
                   FoldedFFN{Array2<float>::copy_of(ffn_u1), Array1<float>::copy_of(ffn_s1),
                             Array2<float>::copy_of(ffn_v1), Array2<float>::copy_of(ffn_u2),
                             Array1<float>::copy_of(ffn_s2), Array2<float>::copy_of(ffn_v2)}});
}

// The layer is const here, so the returned v_new is the only carrier of the memory state. A caller
// that wants it continued passes it back as v_mem on the next call.
std::tuple<Array2<float>, Array1<float>> layer_forward(const PlexarLayer& self, F2 x,
                                                       std::optional<F1> v_mem) {
  PlexarStep step = forward(self, x, v_mem);
  return {std::move(step.x_next), std::move(step.v_new)};
}

// Unpacks ParamCount into a Python tuple in the order (folded, unfolded, ratio).
std::tuple<std::uint64_t, std::uint64_t, float> layer_param_count(const PlexarLayer& self) {
  const ParamCount c = param_count(self);
  return {c.folded, c.unfolded, c.ratio};
}

using Component = std::variant<std::uint64_t, float, Array1<float>, Array2<float>>;

// The keys use the names of from_components' parameters. The arrays are moved out of the fresh
// export rather than copied a second time.
Dict<Component> layer_export_components(const PlexarLayer& self) {
  PlexarComponents p = export_components(self);
  Dict<Component> d;
  d.set("d_model", p.config.d_model);
  d.set("r", p.config.r);
  d.set("eta", p.config.eta);
  d.set("alpha", p.config.alpha);
  d.set("beta", p.config.beta);
  d.set("gamma", p.config.gamma);
  d.set("seq_len", p.config.seq_len);
  d.set("window", p.config.window);
  d.set("g_diag", std::move(p.g_diag));
  d.set("g_inv", std::move(p.g_inv));
  d.set("u_metric", std::move(p.u_metric));
  d.set("v_metric", std::move(p.v_metric));
  d.set("curvature", p.curvature);
  d.set("ffn_u1", std::move(p.ffn.u1));
  d.set("ffn_s1", std::move(p.ffn.s1));
  d.set("ffn_v1", std::move(p.ffn.v1));
  d.set("ffn_u2", std::move(p.ffn.u2));
  d.set("ffn_s2", std::move(p.ffn.s2));
  d.set("ffn_v2", std::move(p.ffn.v2));
  return d;
}

// These three getters back read-only properties: no setter is registered for them.
float get_curvature(const PlexarLayer& self) { return self.curvature; }
std::uint64_t get_d_model(const PlexarLayer& self) { return self.config.d_model; }
std::uint64_t get_r(const PlexarLayer& self) { return self.config.r; }

// This one signature text is shown for both the constructor and new_fast, which take the same
// arguments.
constexpr const char* kLayerSignature =
    "(wq, wk, w1, w2, d_model=4096, r=1024, eta=0.01, alpha=0.02, beta=0.01, gamma=0.99, seq_len=128, "
    "window=8)";

// The class is built here and is added to the module by register_plexar.
PyObject* plexar_layer_class() {
  return ClassBuilder<PlexarLayer>("PyPlexarLayer", kLayerSignature)
      .constructor<&construct>()
      .static_method<&new_fast>("new_fast", kLayerSignature)
      .static_method<&new_with_metric>("new_with_metric",
                                       "(wq, wk, w1, w2, g_diag, d_model=4096, r=1024, eta=0.01, alpha=0.02, "
                                       "beta=0.01, gamma=0.99, seq_len=128, window=8)")
      .static_method<&from_components>(
          "from_components",
          "(d_model, r, eta, alpha, beta, gamma, seq_len, window, g_diag, g_inv, "
          "u_metric, v_metric, curvature, ffn_u1, ffn_s1, ffn_v1, ffn_u2, ffn_s2, "
          "ffn_v2)")
      .method<&layer_forward>("forward", "($self, x, v_mem=None)")
      .method<&layer_param_count>("param_count", "($self)")
      .method<&layer_export_components>("export_components", "($self)")
      .property<&get_curvature>("curvature")
      .property<&get_d_model>("d_model")
      .property<&get_r>("r")
      .build();
}

}  // namespace

// Layer folding's place in the sequence: the folded-layer class, then the
// folding functions.
void register_plexar(ModuleBuilder& m) {
  // The class is registered before the free folding functions.
  m.add("PyPlexarLayer", plexar_layer_class());
  m.add({
      def<&fold_metric_svd>("fold_metric_svd", "(wq, wk, target_dim)"),
      def<&fold_ffn>("fold_ffn", "(w1, w2, target_dim)"),
      def<&build_causal_laplacian>("build_causal_laplacian", "(seq_len, window)"),
      def<&verify_metric_consistency>("verify_metric_consistency", "(wq, wk, target_dim)"),
      def<&fold_metric_optimized>("fold_metric_optimized", "(wq, wk, target_dim, method)"),
      def<&nystrom_metric>("nystrom_metric", "(wq, wk, target_dim, n_samples)"),
  });
}

}  // namespace qv::py
