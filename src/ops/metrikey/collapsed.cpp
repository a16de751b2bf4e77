/*
 * Builds collapsed transforms and a small runner, and applies them. A transform comes from a
 * matrix, from listed keys and masses composed in the requested precision, or from a master key
 * composed in f64 and then cast to T. Applying a transform and running a step both multiply by tᵀ
 * on the right, so inputs are rows of width t.cols(). The templates are instantiated for float and
 * double at the end.
 */
#include "ops/metrikey/collapsed.hpp"

#include <algorithm>

#include "core/blas.hpp"
#include "core/bounds.hpp"
#include "core/error.hpp"
#include "ops/metrikey/compose.hpp"

namespace qv::metrikey {
namespace {

// Panics with both lengths in the message. It is used for an embedding width that does not fit and
// for a bias length that does not fit.
[[noreturn]] void cannot_broadcast(std::size_t from, std::size_t to) {
  panic("could not broadcast array from shape [" + std::to_string(from) + "] with shape [" +
        std::to_string(to) + "]: incompatible shapes");
}

}  // namespace

template <class T>
CollapsedTransform<T> collapsed_from_matrix(const View<T, 2>& t) {
  return {Array2<T>::copy_of(t), t.cols()};
}

CollapsedTransform<float> collapsed_from_keys(const std::vector<std::string>& keys,
                                              const std::vector<float>& masses, std::size_t dim,
                                              float min_lambda, float max_lambda) {
  // dim is stored as given here, not read back from the composed matrix.
  return {compose_layers_gravity(keys, masses, dim, min_lambda, max_lambda), dim};
}

CollapsedTransform<double> collapsed_from_keys(const std::vector<std::string>& keys,
                                               const std::vector<double>& masses, std::size_t dim,
                                               double min_lambda, double max_lambda) {
  return {compose_layers_gravity_f64(keys, masses, dim, min_lambda, max_lambda), dim};
}

template <class T>
CollapsedTransform<T> collapsed_from_master_key_compact(std::string_view master_key, std::uint64_t num_layers,
                                                        std::size_t dim, double min_lambda, double max_lambda,
                                                        double mass_base, double mass_step) {
  Array2<double> t = compose_layers_gravity_compact_f64(master_key, num_layers, dim, min_lambda, max_lambda,
                                                        mass_base, mass_step);
  if constexpr (std::is_same_v<T, double>) {
    return {std::move(t), dim};
  } else {
    Array2<T> rounded(t.shape());
    // Each f64 entry is cast to T, so the float transform differs from the double one only by
    // rounding.
    std::transform(t.begin(), t.end(), rounded.begin(), [](double v) { return static_cast<T>(v); });
    return {std::move(rounded), dim};
  }
}

template <class T>
Array2<T> collapsed_apply(const CollapsedTransform<T>& c, const View<T, 2>& x) {
  // Rows of width t.cols() come out with t.rows() columns; for example, a 3×5 t maps a 10×5 x to
  // 10×3.
  QV_ASSERT_EQ(c.t.cols(), x.cols(), "");
  return matmul(x, c.t.view().t());
}

template <class T>
CollapsedRunner<T> collapsed_runner(const View<T, 2>& t, const View<T, 2>& embed, const View<T, 2>& lm_w,
                                    const std::optional<View<T, 1>>& lm_b) {
  CollapsedRunner<T> r{Array2<T>::copy_of(t), Array2<T>::copy_of(embed), Array2<T>::copy_of(lm_w), {}};
  if (lm_b) r.lm_b = Array1<T>::copy_of(*lm_b);
  return r;
}

template <class T>
Array2<T> runner_step(const CollapsedRunner<T>& r, const I1& ids) {
  const std::size_t batch = ids.len(), width = r.t.cols(), rows = r.embed.rows(), ew = r.embed.cols();
  auto h = Array2<T>::zeros({batch, width});
  for (std::size_t b = 0; b < batch; ++b) {
    const std::int64_t id = ids(b);
    // Negative ids are clamped to row 0 rather than rejected. Ids at or past the row count still
    // stop at index_out_of_bounds. With 5 rows, ids −3, 2 and 5 pick rows 0 and 2, then fail on 5.
    const auto row = static_cast<std::uint64_t>(id < 0 ? 0 : id);
    if (row >= rows) index_out_of_bounds(row, rows);
    const T* src = r.embed.row_ptr(row);
    T* dst = h.row_ptr(b);
    // An embedding of width 1 is broadcast across the whole row. Any width other than 1 or
    // t.cols() panics.
    if (ew == width)
      std::copy(src, src + width, dst);
    else if (ew == 1)
      std::fill(dst, dst + width, src[0]);
    else
      cannot_broadcast(ew, width);
  }
  // z = h·tᵀ, then logits = z·lm_wᵀ, so lm_w's column count has to match t's row count.
  const Array2<T> z = matmul(h.view(), r.t.view().t());
  Array2<T> logits = matmul(z.view(), r.lm_w.view().t());
  if (r.lm_b) {
    const Array1<T>& bias = *r.lm_b;
    const std::size_t vocab = logits.cols(), bn = bias.size();
    // A bias of length 1 is added to every logit. With vocab 4, a bias of length 3 panics before
    // any logit is changed.
    if (bn != vocab && bn != 1) cannot_broadcast(bn, vocab);
    for (std::size_t b = 0; b < batch; ++b) {
      T* out = logits.row_ptr(b);
      for (std::size_t j = 0; j < vocab; ++j) out[j] = out[j] + bias[bn == 1 ? 0 : j];
    }
  }
  return logits;
}

// collapsed_from_keys is a pair of plain overloads and needs no instantiation.
#define QV_COLLAPSED(T)                                                                                 \
  template CollapsedTransform<T> collapsed_from_matrix(const View<T, 2>&);                              \
  template CollapsedTransform<T> collapsed_from_master_key_compact(                                     \
      std::string_view, std::uint64_t, std::size_t, double, double, double, double);                    \
  template Array2<T> collapsed_apply(const CollapsedTransform<T>&, const View<T, 2>&);                  \
  template CollapsedRunner<T> collapsed_runner(const View<T, 2>&, const View<T, 2>&, const View<T, 2>&, \
                                               const std::optional<View<T, 1>>&);                       \
  template Array2<T> runner_step(const CollapsedRunner<T>&, const I1&);
QV_COLLAPSED(float)
QV_COLLAPSED(double)
#undef QV_COLLAPSED

}  // namespace qv::metrikey
