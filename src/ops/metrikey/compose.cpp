/*
 * Builds linear transforms by multiplying key-derived layer factors onto an identity matrix, one
 * layer at a time. Each factor draws an orthogonal basis and then an eigenvalue stream from its
 * key. The listed and compact entry points differ only in how layer i's key and mass are produced,
 * and both feed the same compose loop. The remaining functions are plain products: ordered square
 * stacks, tᵀ·t, and row-vector maps.
 */
#include "ops/metrikey/compose.hpp"

#include <cmath>

#include "core/blas.hpp"
#include "core/broadcast.hpp"
#include "core/error.hpp"
#include "ops/metrikey/orthogonal.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

template <class T>
Array2<T> identity(std::size_t n) {
  auto out = Array2<T>::zeros({n, n});
  for (std::size_t i = 0; i < n; ++i) out(i, i) = T(1);
  return out;
}

template <class T>
Array2<T> orthogonal(std::string_view key, std::size_t n) {
  if constexpr (std::is_same_v<T, float>)
    return deterministic_orthogonal_from_key(key, n);
  else
    return deterministic_orthogonal_from_key_f64(key, n);
}

// Layer factor A = Qᵀ·(diag(d)·Q) with d_j = (min(1, u_j)·span + min_lambda)^(mass/2),
// the basis drawn before the eigenvalue stream is read.
template <class T>
Array2<T> layer_factor(std::string_view key, T mass, std::size_t dim, T span, T min_lambda) {
  const Array2<T> q = orthogonal<T>(key, dim);
  KeyStream eig = key_stream(key, kEigenTweak);
  const T e = mass * T(0.5);
  Array2<T> dq({dim, dim});
  for (std::size_t i = 0; i < dim; ++i) {
    const T u = eig.next_unit<T>();
    // A u above 1 is capped at 1, and so is a NaN u, because the comparison fails. For u ≥ 0 the
    // base therefore stays within [min_lambda, max_lambda]. Example: u = 0.5, span 9, min_lambda
    // 1, mass 2 gives d = 5.5.
    const T d = std::pow((u <= T(1) ? u : T(1)) * span + min_lambda, e);
    // Scales row i of Q by d_i, which forms diag(d)·Q without building the diagonal matrix.
    for (std::size_t j = 0; j < dim; ++j) dq(i, j) = d * q(i, j);
  }
  return matmul(q.view().t(), dq.view());
}

// T ← A_i·T for layer i = 0, 1, …; layer(i) yields (key, mass) and each mass is
// checked as its layer comes up.
template <class T, class Layer>
Array2<T> compose(std::size_t count, std::size_t dim, T min_lambda, T max_lambda, Layer&& layer) {
  Array2<T> t = identity<T>(dim);
  const T span = max_lambda - min_lambda;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [key, mass] = layer(i);
    // Masses are checked only as each layer comes up, so the compact form can fail partway
    // through. With base 1 and step −0.5 the masses are 1, 0.5 and 0, and layer 2 asserts after
    // two layers are already composed.
    QV_ASSERT(mass > 0.0);
    const Array2<T> a = layer_factor<T>(key, mass, dim, span, min_lambda);
    // The new factor goes on the left, so layer 0 acts first on an input. Swapping the operands
    // would reverse the product, which changes it in general.
    t = matmul(a.view(), t.view());
  }
  return t;
}

template <class T>
Array2<T> compose_listed(const std::vector<std::string>& keys, const std::vector<T>& masses, std::size_t dim,
                         T min_lambda, T max_lambda) {
  QV_ASSERT_TEXT(!keys.empty(), "!keys.is_empty()");
  QV_ASSERT_EQ(keys.size(), masses.size(), "");
  return compose<T>(keys.size(), dim, min_lambda, max_lambda,
                    [&](std::size_t i) { return std::pair<std::string_view, T>(keys[i], masses[i]); });
}

template <class T>
Array2<T> linear_map(const View<T, 2>& matrix, const View<T, 2>& vecs) {
  QV_ASSERT_EQ(matrix.cols(), vecs.cols(), "");
  return matmul(vecs, matrix.t());
}

}  // namespace

Array2<float> compose_layers_gravity(const std::vector<std::string>& keys, const std::vector<float>& masses,
                                     std::size_t dim, float min_lambda, float max_lambda) {
  return compose_listed(keys, masses, dim, min_lambda, max_lambda);
}

Array2<double> compose_layers_gravity_f64(const std::vector<std::string>& keys,
                                          const std::vector<double>& masses, std::size_t dim,
                                          double min_lambda, double max_lambda) {
  return compose_listed(keys, masses, dim, min_lambda, max_lambda);
}

Array2<double> compose_layers_gravity_compact_f64(std::string_view master_key, std::uint64_t num_layers,
                                                  std::size_t dim, double min_lambda, double max_lambda,
                                                  double mass_base, double mass_step) {
  QV_ASSERT(num_layers > 0);
  // The string lives outside the lambda so that the returned string_view stays valid while compose
  // uses it. Each call then overwrites it with the next layer's key.
  std::string key;
  return compose<double>(num_layers, dim, min_lambda, max_lambda, [&](std::size_t i) {
    key = compact_layer_key(master_key, i);
    // Mass grows linearly with i; for example, base 1 and step 0.5 give 1, 1.5, 2, and so on.
    return std::pair<std::string_view, double>(key, static_cast<double>(i) * mass_step + mass_base);
  });
}

Array2<float> compose_layers_order_preserving(const std::vector<F2>& layers) {
  if (layers.empty()) panic("layers must be non-empty");
  // The first layer fixes n. Every later layer must also be n×n, checked by comparing shape text.
  const std::size_t n = layers[0].rows();
  QV_ASSERT_EQ(n, layers[0].cols(), "only square layers supported");
  Array2<float> t = identity<float>(n);
  for (const F2& w : layers) {
    QV_ASSERT_EQ(shape_text(w.shape), shape_text({n, n}), "");
    // W is multiplied on the left, so layers[0] is applied first.
    t = matmul(w, t.view());
  }
  return t;
}

Array2<double> effective_metric_from_transform_f64(const D2& t) { return matmul(t.t(), t); }

Array2<float> apply_linear(const F2& matrix, const F2& vecs) { return linear_map(matrix, vecs); }
Array2<double> apply_linear_f64(const D2& matrix, const D2& vecs) { return linear_map(matrix, vecs); }

}  // namespace qv::metrikey
