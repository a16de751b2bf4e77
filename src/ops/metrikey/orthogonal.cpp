#include "ops/metrikey/orthogonal.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cpu_features.hpp"
#include "core/size.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv::metrikey {
namespace {

template <class T>
struct Precision;
template <>
struct Precision<float> {
  static constexpr float floor = 1e-6f;
  static constexpr int passes = 2;
};
template <>
struct Precision<double> {
  static constexpr double floor = 1e-12;
  static constexpr int passes = 3;
};

// Columns are orthogonalised a panel at a time. Every column still receives
// its projections in increasing j, each dot product summed over the rows in
// order, so the arithmetic is exactly that of the column-by-column scheme;
// the panel only lets the independent sums of its columns run side by side
// while the panel stays in cache.
constexpr std::size_t kPanel = 64;

// Scratch of one pass, reused by every pass.
template <class T>
struct Scratch {
  std::vector<T> panel, d, next;
  explicit Scratch(std::size_t n)
      : panel(checked_mul(checked_mul(n, kPanel), sizeof(T)) / sizeof(T)), d(kPanel), next(kPanel) {}
};

// Projects the panel's w columns (row-major n × w) onto the finished columns
// 0 … count−1 of `done` (column j at done + j·n), one after the other. The
// update by column j and the dot products with column j+1 share one sweep.
template <class T>
[[gnu::always_inline]] inline void project_on_finished(T* p, std::size_t n, std::size_t w, const T* done,
                                                       std::size_t count, Scratch<T>& s) {
  if (count == 0) return;
  T* d = s.d.data();
  T* next = s.next.data();
  std::fill(d, d + w, T(0));
  for (std::size_t i = 0; i < n; ++i) {
    const T r = done[i];
    for (std::size_t b = 0; b < w; ++b) d[b] = d[b] + p[i * w + b] * r;
  }
  for (std::size_t j = 0; j < count; ++j) {
    const T* r = done + j * n;
    if (j + 1 == count) {
      for (std::size_t i = 0; i < n; ++i) {
        const T ri = r[i];
        for (std::size_t b = 0; b < w; ++b) p[i * w + b] = p[i * w + b] - ri * d[b];
      }
      break;
    }
    const T* rn = r + n;
    std::fill(next, next + w, T(0));
    for (std::size_t i = 0; i < n; ++i) {
      const T ri = r[i], rni = rn[i];
      T* row = p + i * w;
      for (std::size_t b = 0; b < w; ++b) {
        const T x = row[b] - ri * d[b];
        row[b] = x;
        next[b] = next[b] + x * rni;
      }
    }
    std::swap(d, next);
  }
}

// Finishes the panel's columns in order: normalise column b (lane-8 norm, floored),
// then project the panel's later columns onto it. Column b goes to out + b·n.
template <class T>
[[gnu::always_inline]] inline void finish_panel(T* p, std::size_t n, std::size_t w, T* out, Scratch<T>& s) {
  T* d = s.d.data();
  for (std::size_t b = 0; b < w; ++b) {
    const T sq = lane8_sum<T>(n, [&](std::size_t i) { return p[i * w + b] * p[i * w + b]; });
    const T root = std::sqrt(sq);
    const T nu = root >= Precision<T>::floor ? root : Precision<T>::floor;
    T* col = out + b * n;
    for (std::size_t i = 0; i < n; ++i) {
      p[i * w + b] = p[i * w + b] / nu;
      col[i] = p[i * w + b];
    }
    std::fill(d + b + 1, d + w, T(0));
    for (std::size_t i = 0; i < n; ++i) {
      const T r = p[i * w + b];
      for (std::size_t c = b + 1; c < w; ++c) d[c] = d[c] + p[i * w + c] * r;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const T r = p[i * w + b];
      for (std::size_t c = b + 1; c < w; ++c) p[i * w + c] = p[i * w + c] - r * d[c];
    }
  }
}

// One Gram–Schmidt pass: element (i, c) of the source is src[i·rs + c·cs]; the
// orthonormal columns go to dst column by column (column c at dst + c·n).
template <class T>
[[gnu::always_inline]] inline void gram_schmidt_pass_body(const T* src, std::size_t rs, std::size_t cs,
                                                          std::size_t n, T* dst, Scratch<T>& s) {
  for (std::size_t c0 = 0; c0 < n; c0 += kPanel) {
    const std::size_t w = std::min(kPanel, n - c0);
    T* p = s.panel.data();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t b = 0; b < w; ++b) p[i * w + b] = src[i * rs + (c0 + b) * cs];
    project_on_finished(p, n, w, dst, c0, s);
    finish_panel(p, n, w, dst + c0 * n, s);
  }
}

#if QV_HAVE_AVX2_PATH
// The same loops compiled for wider registers: the sums of a panel's columns
// are independent, so eight of them fill a register without changing any sum.
template <class T>
QV_AVX2 void gram_schmidt_pass_avx2(const T* src, std::size_t rs, std::size_t cs, std::size_t n, T* dst,
                                    Scratch<T>& s) {
  gram_schmidt_pass_body(src, rs, cs, n, dst, s);
}
#endif

template <class T>
void gram_schmidt_pass(const T* src, std::size_t rs, std::size_t cs, std::size_t n, T* dst, Scratch<T>& s) {
#if QV_HAVE_AVX2_PATH
  if (cpu_has_avx2_fma()) return gram_schmidt_pass_avx2(src, rs, cs, n, dst, s);
#endif
  gram_schmidt_pass_body(src, rs, cs, n, dst, s);
}

template <class T>
Array2<T> orthogonal_from_key(std::string_view key, std::size_t n) {
  const std::size_t nn = checked_mul(n, n);
  checked_mul(checked_mul(nn, sizeof(T)), 2);  // both working copies
  KeyStream stream = key_stream(key, kNoTweak);
  std::vector<T> a(nn), b(nn);
  // Row-major fill by pairs; an odd count drops the last pair's sine value.
  for (std::size_t k = 0; k < nn; k += 2) {
    const auto [z0, z1] = stream.gaussian_pair<T>();
    a[k] = z0;
    if (k + 1 < nn) a[k + 1] = z1;
  }
  Scratch<T> scratch(n);
  gram_schmidt_pass(a.data(), n, 1, n, b.data(), scratch);  // A is row-major
  T* from = b.data();
  T* to = a.data();
  for (int pass = 1; pass < Precision<T>::passes; ++pass) {
    gram_schmidt_pass(from, 1, n, n, to, scratch);  // columns stored one after the other
    std::swap(from, to);
  }
  Array2<T> q({n, n});
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < n; ++c) q(i, c) = from[c * n + i];
  return q;
}

}  // namespace

Array2<float> deterministic_orthogonal_from_key(std::string_view key, std::size_t n) {
  return orthogonal_from_key<float>(key, n);
}

Array2<double> deterministic_orthogonal_from_key_f64(std::string_view key, std::size_t n) {
  return orthogonal_from_key<double>(key, n);
}

}  // namespace qv::metrikey
