// Row accessors and per-row reductions shared by the row kernels.
//
// A row accessor has a width `n` and `operator[](j)`; an accessor of width 1
// is stretched across any width (broadcasting), which `at` takes care of.
#pragma once

#include <cstddef>

#include "core/array.hpp"
#include "core/broadcast.hpp"

namespace qv {

template <class R>
inline auto at(const R& r, std::size_t j) {
  return r.n == 1 ? r[0] : r[j];
}

// A contiguous row held by the operation itself.
template <class T>
struct Span {
  const T* p = nullptr;
  std::size_t n = 0;
  T operator[](std::size_t j) const { return p[j]; }
};

// f · row, element by element (a row scaled by a per-row factor).
template <class R>
struct Scaled {
  R r;
  float f;
  std::size_t n;
  Scaled(const R& row, float factor) : r(row), f(factor), n(row.n) {}
  float operator[](std::size_t j) const { return f * r[j]; }
};

template <class R>
struct Negated {
  R r;
  std::size_t n;
  explicit Negated(const R& row) : r(row), n(row.n) {}
  float operator[](std::size_t j) const { return -r[j]; }
};

// max(v, bound) with the bound winning over NaN.
inline float at_least(float v, float bound) { return v >= bound ? v : bound; }
// min(v, bound) with the bound winning over NaN.
inline float at_most(float v, float bound) { return v <= bound ? v : bound; }

template <class R>
inline float sumsq(const R& r) {
  float s = 0.0f;
  for (std::size_t j = 0; j < r.n; ++j) {
    const float x = r[j];
    s += x * x;
  }
  return s;
}

// Σ_j a_j·b_j over the broadcast width of the two rows.
template <class A, class B>
inline float dot(const A& a, const B& b) {
  const std::size_t w = bdim(a.n, b.n);
  float s = 0.0f;
  for (std::size_t j = 0; j < w; ++j) s += at(a, j) * at(b, j);
  return s;
}

// Sum of an all-element reduction, accumulated row by row.
struct RowSum {
  float total = 0.0f;
  void add_row(float row_sum) { total += row_sum; }
};

}  // namespace qv
