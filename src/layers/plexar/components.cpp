/*
 * Exports a folded layer's parts, rebuilds a layer from them and counts its parameters.
 * export_components gives each array a new copy through copy_of. assemble moves the parts in and
 * rebuilds only the causal Laplacian from seq_len and window. param_count totals both block sizes
 * with arithmetic that panics on 64-bit overflow.
 */
#include "layers/plexar/components.hpp"

#include <utility>

#include "layers/plexar/laplacian.hpp"

namespace qv {
namespace {

template <class T, std::size_t N>
Array<T, N> copy(const Array<T, N>& a) {
  return Array<T, N>::copy_of(a.view());
}

// Counts that do not fit in 64 bits are refused rather than wrapped.
std::uint64_t count_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) panic("parameter count overflows 64 bits");
  return r;
}
std::uint64_t count_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) panic("parameter count overflows 64 bits");
  return r;
}

}  // namespace

PlexarComponents export_components(const PlexarLayer& layer) {
  const FoldedFFN& f = layer.ffn;
  return {layer.config,
          copy(layer.g_diag),
          copy(layer.g_inv),
          copy(layer.u_metric),
          copy(layer.v_metric),
          layer.curvature,
          FoldedFFN{copy(f.u1), copy(f.s1), copy(f.v1), copy(f.u2), copy(f.s2), copy(f.v2)}};
}

PlexarLayer assemble(PlexarComponents parts) {
  // The braced list must follow PlexarLayer's member order, with the rebuilt Laplacian right after
  // v_metric.
  Array2<float> laplacian = create_causal_laplacian(parts.config.seq_len, parts.config.window);
  return {std::move(parts.g_diag),
          std::move(parts.g_inv),
          std::move(parts.u_metric),
          std::move(parts.v_metric),
          std::move(laplacian),
          std::move(parts.ffn),
          parts.config,
          parts.curvature};
}

ParamCount param_count(const PlexarLayer& layer) {
  const std::uint64_t d = layer.config.d_model, r = layer.config.r, s = layer.config.seq_len;
  const std::uint64_t f = layer.ffn.u1.rows();
  // With d = 4, r = 2, f = 8 and seq_len = 3: folded = 2·35 + 9 = 79, unfolded = 4·40 = 160, ratio
  // ≈ 2.03.
  const std::uint64_t folded =
      count_add(count_mul(r, count_add(count_add(count_mul(4, d), count_mul(2, f)), 3)), count_mul(s, s));
  const std::uint64_t unfolded = count_mul(d, count_add(count_mul(3, f), count_mul(4, d)));
  return {folded, unfolded, static_cast<float>(unfolded) / static_cast<float>(folded)};
}

}  // namespace qv
