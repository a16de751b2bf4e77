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
#include <vector>

#include "core/array.hpp"
#include "core/broadcast.hpp"
#include "core/size.hpp"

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

// f · row, element by element (a row scaled by a per-row factor; F8 factors
// scale eight rows side by side, lane by lane).
template <class R, class V = float>
struct Scaled {
  R r;
  V f;
  std::size_t n;
  Scaled(const R& row, V factor) : r(row), f(factor), n(row.n) {}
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
inline F8 at_least(F8 v, float bound) { return v >= bound ? v : splat8(bound); }
// min(v, bound) with the bound winning over NaN.
inline float at_most(float v, float bound) { return v <= bound ? v : bound; }
inline F8 at_most(F8 v, float bound) { return v <= bound ? v : splat8(bound); }

// Where a row's elements are adjacent floats: its first element, else null.
inline const float* unit_row(const Strided<float>& r) {
  return r.step == static_cast<std::ptrdiff_t>(sizeof(float)) ? reinterpret_cast<const float*>(r.p) : nullptr;
}
inline const float* unit_row(const Span<float>& r) { return r.p; }

// Rows i … i+7 of a batch side by side: element j is column j of the eight
// rows, one per lane, so that a row sum written once runs over eight rows at
// a time, each lane in its own row's order. The eight rows are copied into a
// column-interleaved buffer first (8 × 8 tiles transposed in registers where
// the rows are unit-stride), so each later pass reads one vector per column.
struct Rows8 {
  const float* cols = nullptr;  // column j of row k at cols[8·j + k]
  std::size_t n = 0;
  F8 operator[](std::size_t j) const { return load8(cols + 8 * j); }
};

// The group of rows row_of(i) … row_of(i + 7), all of one width, held in buf.
template <class F>
Rows8 rows8(std::size_t i, F&& row_of, std::vector<float>& buf) {
  decltype(row_of(i)) r[8];
  const float* unit[8];
  bool all_unit = true;
  for (std::size_t k = 0; k < 8; ++k) {
    r[k] = row_of(i + k);
    unit[k] = unit_row(r[k]);
    all_unit = all_unit && unit[k];
  }
  const std::size_t n = r[0].n;
  buf.resize(checked_mul(n, 8));
  float* out = buf.data();
  std::size_t j = 0;
  if (all_unit) {
    for (; j + 8 <= n; j += 8) {
      __m128 lo[8], hi[8];
      for (int k = 0; k < 8; ++k) {
        lo[k] = _mm_loadu_ps(unit[k] + j);
        hi[k] = _mm_loadu_ps(unit[k] + j + 4);
      }
      _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
      _MM_TRANSPOSE4_PS(lo[4], lo[5], lo[6], lo[7]);
      _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
      _MM_TRANSPOSE4_PS(hi[4], hi[5], hi[6], hi[7]);
      float* o = out + 8 * j;
      for (int c = 0; c < 4; ++c) {
        _mm_storeu_ps(o + 8 * c, lo[c]);
        _mm_storeu_ps(o + 8 * c + 4, lo[c + 4]);
        _mm_storeu_ps(o + 8 * (c + 4), hi[c]);
        _mm_storeu_ps(o + 8 * (c + 4) + 4, hi[c + 4]);
      }
    }
  }
  for (; j < n; ++j)
    for (std::size_t k = 0; k < 8; ++k) out[8 * j + k] = r[k][j];
  return {out, n};
}

// Lane k of a per-row value (a value of a single row has one lane).
inline float lane(F8 v, int k) { return v[k]; }
inline float lane(float v, int) { return v; }

// Calls group(i) for rows i … i+7 while eight remain, then single(i) for
// each remaining row.
template <class Group, class Single>
inline void by_eight_rows(std::size_t n, Group&& group, Single&& single) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) group(i);
  for (; i < n; ++i) single(i);
}

// Σ_j x_j² strictly left to right (per lane, for a group of rows).
template <class R>
inline auto sumsq(const R& r) {
  decltype(r[std::size_t{0}] * r[std::size_t{0}]) s{};
  for (std::size_t j = 0; j < r.n; ++j) {
    const auto x = r[j];
    s += x * x;
  }
  return s;
}

// Σ_j a_j·b_j over the broadcast width of the two rows, left to right.
template <class A, class B>
inline auto dot(const A& a, const B& b) {
  const std::size_t w = bdim(a.n, b.n);
  decltype(at(a, std::size_t{0}) * at(b, std::size_t{0})) s{};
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
template <class R, class V>
Scaled<R, V> widen(const Scaled<R, V>& s, std::size_t w) {
  return Scaled<R, V>(widen(s.r, w), s.f);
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

// Column j + k (or columns j + k … j + k + 7).
inline std::size_t shifted(std::size_t j, std::size_t k) { return j + k; }
inline Lanes8 shifted(Lanes8 b, std::size_t k) { return {b.j + k}; }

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
