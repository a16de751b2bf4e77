/*
 * Routes dense matrix products to a BLAS library whose routine table a loader fills once, on first
 * use. It also adapts row-major, arbitrarily strided operands to the library's column-major
 * interface. matmul checks shapes, turns each view into an in-place or packed operand, and passes
 * them to gemm_rowmajor, which the public gemm overloads also call. gemm_rowmajor handles empty
 * sizes itself and normalises leading dimensions. It falls back to plain loops when a size exceeds
 * INT_MAX, and otherwise calls sgemm or dgemm with the operands swapped.
 */
#include "core/blas.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/broadcast.hpp"
#include "core/error.hpp"

namespace qv::blas {
namespace {

// Null until set_loader runs; routines() consults it only while no table has been published.
std::atomic<Loader> installed_loader{nullptr};
// The published table: set once from null by the compare-exchange below and never replaced or
// freed.
std::atomic<const Routines*> loaded{nullptr};

}  // namespace

void set_loader(Loader loader) { installed_loader.store(loader, std::memory_order_release); }

const Routines& routines() {
  // Fast path after the first successful load, with no loader call and no allocation.
  if (const Routines* t = loaded.load(std::memory_order_acquire)) return *t;
  const Loader load = installed_loader.load(std::memory_order_acquire);
  if (!load) runtime_error("dense products need a BLAS library, and none has been installed");
  auto fresh = std::make_unique<Routines>();
  load(*fresh);
  // Only the two products must be present; the SVD entries are not checked here.
  if (!fresh->sgemm || !fresh->dgemm) runtime_error("the BLAS library lacks sgemm or dgemm");
  // The table lives for the process; a thread that lost the race keeps the winner's.
  const Routines* expected = nullptr;
  if (loaded.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return *fresh.release();
  return *expected;
}

}  // namespace qv::blas

namespace qv {
namespace {

template <class T>
void call_gemm(const char* ta, const char* tb, const int* m, const int* n, const int* k, const T* alpha,
               const T* a, const int* lda, const T* b, const int* ldb, const T* beta, T* c, const int* ldc) {
  // Chosen at compile time, so each instantiation names only the routine of its own precision.
  if constexpr (std::is_same_v<T, float>)
    blas::routines().sgemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  else
    blas::routines().dgemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

bool fits_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

// Leading dimension of a stored row-major matrix: at least its row length (the
// library insists on that even where a single row makes it meaningless).
std::size_t leading(std::size_t ld, std::size_t stored_rows, std::size_t row_len) {
  const std::size_t need = std::max<std::size_t>(row_len, 1);
  // With one stored row the stride is never stepped across, so a too-small value is raised: ld 0
  // with row_len 5 becomes 5, and row_len 0 gives 1.
  if (stored_rows <= 1) return std::max(ld, need);
  QV_ASSERT_TEXT(ld >= row_len, "leading dimension >= row length");
  return ld;
}

// Beyond the 32-bit sizes of the library's interface: plain loops.
template <class T>
void gemm_loops(bool ta, bool tb, std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
                std::size_t lda, const T* b, std::size_t ldb, T beta, T* c, std::size_t ldc) {
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      T s = 0;
      for (std::size_t p = 0; p < k; ++p) {
        const T x = ta ? a[p * lda + i] : a[i * lda + p];
        const T y = tb ? b[j * ldb + p] : b[p * ldb + j];
        s += x * y;
      }
      T& out = c[i * ldc + j];
      // With beta zero the old contents of C are not read, so garbage or NaN there cannot reach
      // the result.
      out = beta == T(0) ? alpha * s : alpha * s + beta * out;
    }
}

template <class T>
void gemm_rowmajor(bool ta, bool tb, std::size_t m, std::size_t n, std::size_t k, T alpha, const T* a,
                   std::size_t lda, const T* b, std::size_t ldb, T beta, T* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  // There are no products to sum, so C becomes beta·C; beta zero writes plain zeros, again without
  // reading C.
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == T(0) ? T(0) : beta * c[i * ldc + j];
    return;
  }
  // Stored shape of the argument of op: untransposed A is m rows of k, transposed A is k rows of
  // m.
  lda = leading(lda, ta ? k : m, ta ? m : k);
  ldb = leading(ldb, tb ? n : k, tb ? k : n);
  ldc = leading(ldc, m, n);
  // Any of the six values above INT_MAX rules out the library's int arguments.
  if (!(fits_int(m) && fits_int(n) && fits_int(k) && fits_int(lda) && fits_int(ldb) && fits_int(ldc))) {
    gemm_loops(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  // A row-major matrix is its transpose in column-major order: Cᵀ = op(B)ᵀ · op(A)ᵀ.
  const int im = static_cast<int>(m), in = static_cast<int>(n), ik = static_cast<int>(k);
  const int ilda = static_cast<int>(lda), ildb = static_cast<int>(ldb), ildc = static_cast<int>(ldc);
  const char fa = ta ? 'T' : 'N', fb = tb ? 'T' : 'N';
  // Swapping the operands, and m with n, makes the library compute the column-major n×m result,
  // whose memory is exactly row-major C. The row strides serve unchanged as column-major leading
  // dimensions.
  call_gemm<T>(&fb, &fa, &in, &im, &ik, &alpha, b, &ildb, a, &ilda, &beta, c, &ildc);
}

// How a view reaches the library: in place when its layout is row- or
// column-major with positive, element-aligned strides, otherwise packed.
template <class T>
struct Operand {
  const T* p = nullptr;
  bool trans = false;
  std::size_t ld = 1;
  std::optional<Array2<T>> packed;
};

template <class T>
Operand<T> operand(const View<T, 2>& v) {
  constexpr auto e = static_cast<std::ptrdiff_t>(sizeof(T));
  const std::size_t r = v.rows(), c = v.cols();
  const std::ptrdiff_t s0 = v.strides[0], s1 = v.strides[1];
  // A stride is only meaningful along an axis longer than 1.
  const auto lead = [e](std::ptrdiff_t s, std::size_t inner) -> std::size_t {
    // Zero marks an unusable stride: non-positive, not a whole number of elements, or shorter than
    // the row it must step over.
    if (s <= 0 || s % e != 0) return 0;
    const auto ld = static_cast<std::size_t>(s / e);
    return ld >= inner ? ld : 0;
  };
  Operand<T> op;
  if (reinterpret_cast<std::uintptr_t>(v.data) % alignof(T) == 0) {
    // Row-major case: a 3×4 float view with byte strides {16, 4} gives ld 4 and is used in place,
    // untransposed.
    if (c == 1 || s1 == e) {
      const std::size_t ld = r == 1 ? std::max<std::size_t>(c, 1) : lead(s0, c);
      if (ld) {
        op.p = reinterpret_cast<const T*>(v.data);
        op.ld = ld;
        return op;
      }
    }
    // Column-major case, as a transposed view produces: the data is read as its c×r transpose,
    // hence trans.
    if (r == 1 || s0 == e) {
      const std::size_t ld = c == 1 ? std::max<std::size_t>(r, 1) : lead(s1, r);
      if (ld) {
        op.p = reinterpret_cast<const T*>(v.data);
        op.trans = true;
        op.ld = ld;
        return op;
      }
    }
  }
  // A misaligned or otherwise unusable layout is copied into a contiguous row-major array that the
  // operand owns.
  op.packed.emplace(Array2<T>::copy_of(v));
  op.p = op.packed->data();
  op.ld = std::max<std::size_t>(c, 1);
  return op;
}

template <class T>
Array2<T> matmul_views(const View<T, 2>& a, const View<T, 2>& b) {
  if (a.cols() != b.rows()) {
    std::string text = "inputs ";
    text += shape_text(a.shape);
    text += " and ";
    text += shape_text(b.shape);
    text += " are not compatible for matrix multiplication";
    panic(text);
  }
  const std::size_t m = a.rows(), n = b.cols(), k = a.cols();
  // A zero inner size still yields an m×n result, all zeros, without touching the library.
  if (m == 0 || n == 0 || k == 0) return Array2<T>::zeros({m, n});
  Array2<T> out({m, n});
  const Operand<T> oa = operand(a), ob = operand(b);
  // ldc is n because out is contiguous; beta zero means out's prior contents are never read.
  gemm_rowmajor<T>(oa.trans, ob.trans, m, n, k, T(1), oa.p, oa.ld, ob.p, ob.ld, T(0), out.data(), n);
  return out;
}

}  // namespace

// Both public overloads only forward; every special case lives in gemm_rowmajor.
void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc) {
  gemm_rowmajor(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc) {
  gemm_rowmajor(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

Array2<float> matmul(const F2& a, const F2& b) { return matmul_views(a, b); }
Array2<double> matmul(const D2& a, const D2& b) { return matmul_views(a, b); }

}  // namespace qv
