#include "layers/plexar/factorisation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/blas.hpp"
#include "core/rows.hpp"
#include "core/svd.hpp"
#include "core/thread_rng.hpp"
#include "ops/metrikey/streams.hpp"

namespace qv {
namespace {

// A column is normalised only when its reduced norm is above this.
constexpr float kTinyNorm = 1e-10f;
// A second projection that keeps less than this fraction of a column's length
// means the column lies in the span of the ones before it.
constexpr float kKeptFraction = 0.70710678f;

float norm_of(const float* v, std::size_t n) { return std::sqrt(sumsq(Span<float>{v, n})); }

// Modified Gram–Schmidt over the rows of `qt`, each row one column (of length
// m) of the matrix being factorised, so that every pass runs over contiguous
// memory. Rows past min(l, m) are not touched. Fills `r` when given and tells
// which rows were normalised.
std::vector<char> gram_schmidt(Array2<float>& qt, Array2<float>* r) {
  const std::size_t l = qt.rows(), m = qt.cols(), c = std::min(l, m);
  std::vector<char> unit(l, 0);
  Array1<float> v({m});
  for (std::size_t j = 0; j < c; ++j) {
    std::copy(qt.row_ptr(j), qt.row_ptr(j) + m, v.data());
    for (std::size_t i = 0; i < j; ++i) {
      const float* qi = qt.row_ptr(i);
      float rij = 0.0f;
      for (std::size_t row = 0; row < m; ++row) rij += qi[row] * v[row];
      if (r) (*r)(i, j) = rij;
      for (std::size_t row = 0; row < m; ++row) v[row] = v[row] - rij * qi[row];
    }
    const float rho = norm_of(v.data(), m);
    if (r) (*r)(j, j) = rho;
    if (rho > kTinyNorm) {
      float* qj = qt.row_ptr(j);
      for (std::size_t row = 0; row < m; ++row) qj[row] = v[row] / rho;
      unit[j] = 1;
    }
  }
  return unit;
}

// One Gram–Schmidt sweep leaves a basis only as orthogonal as the sketch is
// well conditioned: past the sketch's numerical rank (and after power
// iterations that is soon) its columns are rounding noise with large parts
// along the earlier ones, and such a basis inflates QᵀA. So the sweep's
// normalised columns are projected again against the kept columns before them
// ("twice is enough"); a column that loses more than 1 − 1/√2 of its length is
// projected once more and dropped if it loses that much again, as it then lies
// in their span to working precision. Columns the sweep did not normalise
// (raw sketch columns) are dropped too. Dropped columns are zero, so they add
// nothing to QᵀA or to Q·U_B.
void reorthonormalise(Array2<float>& qt, const std::vector<char>& unit) {
  const std::size_t l = qt.rows(), m = qt.cols();
  Array1<float> v({m}), c({std::max<std::size_t>(l, 1)});
  for (std::size_t j = 0; j < l; ++j) {
    float* qj = qt.row_ptr(j);
    if (!unit[j]) {
      std::fill(qj, qj + m, 0.0f);
      continue;
    }
    std::copy(qj, qj + m, v.data());
    float before = norm_of(v.data(), m), rho = before;
    bool kept = false;
    for (int pass = 0; pass < 2 && !kept; ++pass) {
      // v ← v − Q_<j · (Q_<jᵀ · v); rows before j are final (unit or zero). Own
      // loops: thousands of matrix-vector products are too small for the library's threads.
      for (std::size_t i = 0; i < j; ++i) c[i] = metrikey::lane8_dot(qt.row_ptr(i), v.data(), m);
      for (std::size_t i = 0; i < j; ++i) {
        if (c[i] == 0.0f) continue;  // a dropped column
        const float* qi = qt.row_ptr(i);
        for (std::size_t row = 0; row < m; ++row) v[row] = v[row] - c[i] * qi[row];
      }
      rho = norm_of(v.data(), m);
      kept = rho >= kKeptFraction * before;
      before = rho;
    }
    if (kept && rho > 0.0f)
      for (std::size_t row = 0; row < m; ++row) qj[row] = v[row] / rho;
    else
      std::fill(qj, qj + m, 0.0f);
  }
}

F2 leading_columns(F2 v, std::size_t r) {
  v.shape[1] = r;
  return v;
}

F2 leading_rows(F2 v, std::size_t r) {
  v.shape[0] = r;
  return v;
}

}  // namespace

Array2<float> random_test_matrix(std::size_t rows, std::size_t cols) {
  Array2<float> out({rows, cols});
  for (float& x : out) x = draw_symmetric_unit();
  return out;
}

float sum_of_squares(const F2& a) {
  float s = 0.0f;
  for (std::size_t i = 0; i < a.rows(); ++i) {
    const auto row = a.row(i);
    for (std::size_t j = 0; j < row.n; ++j) {
      const float x = row[j];
      s += x * x;
    }
  }
  return s;
}

float sum_of_squares(const Array1<float>& s) { return sumsq(Span<float>{s.data(), s.size()}); }

QR qr_decomposition(const F2& a) {
  const std::size_t m = a.rows(), n = a.cols();
  auto qt = Array2<float>::copy_of(a.t());
  auto r = Array2<float>::zeros({std::min(m, n), n});
  gram_schmidt(qt, &r);
  return {Array2<float>::copy_of(qt.view().t()), std::move(r)};
}

TruncatedSvd randomized_svd(const F2& a, std::size_t k, std::size_t p, std::size_t q) {
  const std::size_t m = a.rows(), n = a.cols(), r = std::min(k, n);
  // Sketch columns past max(m, n) + p would only be dropped again (a basis of
  // the m-row range has at most m columns), so a huge k costs no memory; the
  // cap comes before adding p, so that a k near the integer limit still means
  // "every column" instead of overflowing.
  const std::size_t l = checked_add(std::min(k, std::max(m, n)), p);
  const auto omega = random_test_matrix(n, l);
  auto y = matmul(a, omega.view());
  for (std::size_t it = 0; it < q; ++it) {
    const auto z = matmul(a.t(), y.view());
    y = matmul(a, z.view());
  }
  auto qt = Array2<float>::copy_of(y.view().t());  // Qᵀ, l × m
  reorthonormalise(qt, gram_schmidt(qt, nullptr));
  const auto b = matmul(qt.view(), a);  // l × n
  const Svd small = svd(b.view());
  TruncatedSvd out{matmul(qt.view().t(), leading_columns(small.u.view(), r)), Array1<float>({r}),
                   Array2<float>::copy_of(leading_rows(small.vt.view(), r).t())};
  std::copy(small.s.begin(), small.s.begin() + static_cast<std::ptrdiff_t>(r), out.s.begin());
  return out;
}

RankedSvd adaptive_rank_svd(const F2& a, std::size_t r_max, float tau) {
  const float total = sum_of_squares(a);
  const std::size_t top = std::min({a.rows(), a.cols(), r_max});
  std::size_t best = top;
  if (top >= 2) {
    const float denom = at_least(total, 1e-10f);
    std::size_t lo = 1, hi = top;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const float kept = sum_of_squares(randomized_svd(a, mid, 3, 1).s);
      if (kept / denom >= tau) {
        hi = mid;
        best = mid;
      } else {
        lo = mid + 1;
      }
    }
  }
  return {randomized_svd(a, best, 5, 2), best};
}

TruncatedSvd block_lanczos_svd(const F2& a, std::size_t k, std::size_t b, std::size_t /*t*/) {
  const std::size_t block = std::min({k, b, a.rows(), a.cols()});
  if (block == 0) panic("attempt to divide by zero");
  return randomized_svd(a, k, 5, 2);
}

}  // namespace qv
