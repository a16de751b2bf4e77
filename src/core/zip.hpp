// Element-wise combination of two 2-D operands under NumPy broadcasting,
// read in place through their strides.
#pragma once

#include <cstddef>
#include <string>

#include "core/array.hpp"
#include "core/broadcast.hpp"
#include "core/rows.hpp"

namespace qv {

// out_ij = f(a_ij, b_ij) at the broadcast shape of a and b (a panic when the
// shapes do not combine).
template <class T, class F>
Array2<T> zip2(const View<T, 2>& a, const View<T, 2>& b, F f) {
  const Shape2 s = broadcast2(a.shape, b.shape);
  const View<T, 2> as = stretch(a, s), bs = stretch(b, s);
  Array2<T> out(s);
  for (std::size_t i = 0; i < s[0]; ++i) {
    const auto ar = as.row(i), br = bs.row(i);
    T* o = out.row_ptr(i);
    for (std::size_t j = 0; j < s[1]; ++j) o[j] = f(ar[j], br[j]);
  }
  return out;
}

// Length of two 1-D operands combined by broadcasting (equal, or one of them 1).
inline std::size_t broadcast_len(std::size_t a, std::size_t b) {
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  panic("could not broadcast array from shape [" + std::to_string(a) + "] with shape [" + std::to_string(b) +
        "]: incompatible shapes");
}

// out_i = f(a_i, b_i) at the broadcast length of two rows (accessors with a
// width `n` and operator[]; a width of 1 is stretched).
template <class A, class B, class F>
Array1<float> zip1(const A& a, const B& b, F f) {
  const std::size_t n = broadcast_len(a.n, b.n);
  Array1<float> out({n});
  for (std::size_t i = 0; i < n; ++i) out[i] = f(at(a, i), at(b, i));
  return out;
}

// An owned 1-D array as a row accessor.
inline Span<float> span(const Array1<float>& a) { return {a.data(), a.size()}; }

}  // namespace qv
