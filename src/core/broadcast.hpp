// NumPy-style broadcasting for 2-D operands: equal extents combine, an extent
// of 1 is stretched (stride 0), anything else is a panic.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "core/array.hpp"
#include "core/error.hpp"

namespace qv {

using Shape2 = std::array<std::size_t, 2>;

inline std::string shape_text(const Shape2& s) {
  std::string text = "[";
  text += std::to_string(s[0]);
  text += ", ";
  text += std::to_string(s[1]);
  text += "]";
  return text;
}

[[noreturn]] inline void incompatible_shapes(const Shape2& a, const Shape2& b) {
  panic("could not broadcast array from shape " + shape_text(a) + " with shape " + shape_text(b) +
        ": incompatible shapes");
}

inline Shape2 broadcast2(const Shape2& a, const Shape2& b) {
  Shape2 r;
  for (std::size_t k = 0; k < 2; ++k) {
    if (a[k] == b[k] || b[k] == 1)
      r[k] = a[k];
    else if (a[k] == 1)
      r[k] = b[k];
    else
      incompatible_shapes(a, b);
  }
  return r;
}

template <class... S>
Shape2 broadcast2(const Shape2& a, const Shape2& b, const S&... rest) {
  return broadcast2(broadcast2(a, b), rest...);
}

// Extent of one axis when operands of extents a and b meet (already checked).
inline std::size_t bdim(std::size_t a, std::size_t b) { return a == 1 ? b : a; }

// The view seen at `shape`: stretched axes get stride 0.
template <class T>
View<T, 2> stretch(View<T, 2> v, const Shape2& shape) {
  for (std::size_t k = 0; k < 2; ++k) {
    if (v.shape[k] != shape[k]) {
      if (v.shape[k] != 1) incompatible_shapes(v.shape, shape);
      v.strides[k] = 0;
      v.shape[k] = shape[k];
    }
  }
  return v;
}

// Row i of v as seen by an operation whose rows are broadcast (v may have 1 row).
template <class T>
Strided<T> brow(const View<T, 2>& v, std::size_t i) {
  return v.row(v.shape[0] == 1 ? 0 : i);
}

// Element j of a row whose extent may be 1 (stretched across columns).
template <class T>
T bat(const Strided<T>& r, std::size_t j) {
  return r.n == 1 ? r[0] : r[j];
}

}  // namespace qv
