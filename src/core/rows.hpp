// Row accessors and per-row reductions shared by the row kernels.
//
// A row accessor has a width `n` and `operator[](j)`; an accessor of width 1
// is stretched across any width (broadcasting), which `at` takes care of.
// Indexed with Lanes8{j} an accessor yields elements j … j+7 at once (F8), so
// that one formula written over `auto` serves eight columns or one.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/array.hpp"
#include "core/broadcast.hpp"

namespace qv {

template <class R>
inline auto at(const R& r, std::size_t j) {
  return r.n == 1 ? r[0] : r[j];
}
template <class R>
inline F8 at(const R& r, Lanes8 b) {
  return r.n == 1 ? splat8(r[0]) : F8(r[b]);
}

// A contiguous row held by the operation itself.
template <class T>
struct Span {
  const T* p = nullptr;
  std::size_t n = 0;
  T operator[](std::size_t j) const { return p[j]; }
  F8 operator[](Lanes8 b) const { return load8(p + b.j); }
};

// f · row, element by element (a row scaled by a per-row factor).
template <class R>
struct Scaled {
  R r;
  float f;
  std::size_t n;
  Scaled(const R& row, float factor) : r(row), f(factor), n(row.n) {}
  template <class J>
  auto operator[](J j) const {
    return f * r[j];
  }
};

template <class R>
struct Negated {
  R r;
  std::size_t n;
  explicit Negated(const R& row) : r(row), n(row.n) {}
  template <class J>
  auto operator[](J j) const {
    return -r[j];
  }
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

// A row whose elements are adjacent: same reads as Strided, but the compiler
// sees the stride and can vectorise.
template <class T>
struct Adjacent {
  const std::byte* p = nullptr;
  std::size_t n = 0;
  T operator[](std::size_t j) const { return load<T>(p + j * sizeof(T)); }
  F8 operator[](Lanes8 b) const { return load8(p + b.j * sizeof(T)); }
};

// Unit-stride rows are never stretched: with_rows only hands out Adjacent rows
// that already have the kernel's width, and a Span is the operation's own row.
template <class R>
  requires(std::is_same_v<R, Adjacent<float>> || std::is_same_v<R, Span<float>>)
R widen(const R& a, std::size_t w) {
  if (a.n != w) panic("row of width " + std::to_string(a.n) + " used at width " + std::to_string(w));
  return a;
}

// Calls f with the fastest accessor for rows that a kernel of width w reads:
// Adjacent when every row is unit-stride and exactly w wide, the rows as they
// are (strided, possibly stretched later) otherwise.
template <class F, class T, class... R>
decltype(auto) with_rows(F&& f, std::size_t w, const Strided<T>& first, const R&... rest) {
  constexpr auto unit = static_cast<std::ptrdiff_t>(sizeof(T));
  if (first.step == unit && first.n == w && ((rest.step == unit && rest.n == w) && ...))
    return f(Adjacent<T>{first.p, first.n}, Adjacent<T>{rest.p, rest.n}...);
  return f(first, rest...);
}

// A contiguous row of the operation's own memory as a strided row.
inline Strided<float> own_row(const float* p, std::size_t n) {
  return {reinterpret_cast<const std::byte*>(p), static_cast<std::ptrdiff_t>(sizeof(float)), n};
}

// The row seen at width w: a row of width 1 is stretched (stride 0), so that
// kernels index every accessor directly.
template <class T>
Strided<T> widen(Strided<T> r, std::size_t w) {
  if (r.n == 1 && w != 1) {
    r.step = 0;
    r.n = w;
  }
  return r;
}
template <class R>
Scaled<R> widen(const Scaled<R>& s, std::size_t w) {
  return Scaled<R>(widen(s.r, w), s.f);
}
template <class R>
Negated<R> widen(const Negated<R>& s, std::size_t w) {
  return Negated<R>(widen(s.r, w));
}

// Σ_j term(j) for reductions whose order is free: eight interleaved partial
// sums (partial sum k takes the terms j ≡ k mod 8), which keeps the adds
// independent. term is called with Lanes8 for whole blocks of eight and with
// single indices for the tail.
template <class F>
inline float lanesum(std::size_t n, F&& term) {
  F8 blocks = splat8(0.0f);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) blocks += term(Lanes8{j});
  float acc[8];
  std::memcpy(acc, &blocks, sizeof acc);
  for (std::size_t k = 0; j < n; ++j, ++k) acc[k] += term(j);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// f(Lanes8{j}) for every whole block of eight columns of [0, w), then f(j)
// for each remaining column.
template <class F>
inline void for_lanes(std::size_t w, F&& f) {
  std::size_t j = 0;
  for (; j + 8 <= w; j += 8) f(Lanes8{j});
  for (; j < w; ++j) f(j);
}

// Column j (or columns j … j+7) of a row of the operation's own memory.
inline float get(const float* p, std::size_t j) { return p[j]; }
inline F8 get(const float* p, Lanes8 b) { return load8(p + b.j); }
inline void put(float* p, std::size_t j, float v) { p[j] = v; }
inline void put(float* p, Lanes8 b, F8 v) { store8(p + b.j, v); }

// out[j] = f(j) for j in [0, w), eight columns at a time. f may read out[j]
// (the same column) but no other column of out.
template <class F>
inline void rowmap(float* out, std::size_t w, F&& f) {
  for_lanes(w, [&](auto j) { put(out, j, f(j)); });
}

template <class R>
inline float sumsq_lanes(const R& r) {
  return lanesum(r.n, [&](auto j) {
    const auto x = r[j];
    return x * x;
  });
}
template <class R>
inline float sumsq_any(const R& r) {
  return sumsq_lanes(r);
}
template <class T>
inline float sumsq_any(const Strided<T>& r) {
  return with_rows([](const auto& a) { return sumsq_lanes(a); }, r.n, r);
}

}  // namespace qv
