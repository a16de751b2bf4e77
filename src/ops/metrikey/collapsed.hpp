// A layer stack collapsed into one transform, and a minimal token-to-logits
// runner built around it (embedding → transform → linear head). Both own
// copies of their matrices and never change after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"

namespace qv::metrikey {

template <class T>
struct CollapsedTransform {
  Array2<T> t;
  std::uint64_t dim = 0;
};

template <class T>
struct CollapsedRunner {
  Array2<T> t;      // d_out × d
  Array2<T> embed;  // vocab_in × d
  Array2<T> lm_w;   // vocab × d_out
  std::optional<Array1<T>> lm_b;
};

// dim = column count of t.
template <class T>
CollapsedTransform<T> collapsed_from_matrix(const View<T, 2>& t);
CollapsedTransform<float> collapsed_from_keys(const std::vector<std::string>& keys,
                                              const std::vector<float>& masses, std::size_t dim,
                                              float min_lambda, float max_lambda);
CollapsedTransform<double> collapsed_from_keys(const std::vector<std::string>& keys,
                                               const std::vector<double>& masses, std::size_t dim,
                                               double min_lambda, double max_lambda);
// Always composed in f64; the f32 transform is its element-wise rounding.
template <class T>
CollapsedTransform<T> collapsed_from_master_key_compact(std::string_view master_key, std::uint64_t num_layers,
                                                        std::size_t dim, double min_lambda, double max_lambda,
                                                        double mass_base, double mass_step);
// x·tᵀ.
template <class T>
Array2<T> collapsed_apply(const CollapsedTransform<T>& c, const View<T, 2>& x);

template <class T>
CollapsedRunner<T> collapsed_runner(const View<T, 2>& t, const View<T, 2>& embed, const View<T, 2>& lm_w,
                                    const std::optional<View<T, 1>>& lm_b);
// Logits (batch × vocab) of a batch of token ids; negative ids select row 0.
template <class T>
Array2<T> runner_step(const CollapsedRunner<T>& r, const I1& ids);

}  // namespace qv::metrikey
