// Dense matrix products through a real BLAS, behind one small interface.
//
// The numerical core never links a BLAS itself: the binding layer installs a
// loader that fills the table of Fortran-ABI routines on first use (today from
// SciPy's OpenBLAS). Everything else calls `matmul` or `gemm` below, so the
// library behind them can change here and in the loader only.
//
// BLAS is called from the calling thread only, never from inside the worker
// pool. The last-bit rounding of a product is the library's business: code
// whose summation order is fixed must not come through here.
#pragma once

#include <cstddef>

#include "core/array.hpp"

namespace qv::blas {

// Column-major Fortran ABI: every argument by pointer.
using Sgemm = void (*)(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const float* alpha, const float* a, const int* lda, const float* b, const int* ldb,
                       const float* beta, float* c, const int* ldc);
using Dgemm = void (*)(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
                       const double* beta, double* c, const int* ldc);

// LAPACK singular value decompositions (divide and conquer, and the QR-iteration
// fallback), column-major like the products.
using Sgesdd = void (*)(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s,
                        float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork,
                        int* iwork, int* info);
using Sgesvd = void (*)(const char* jobu, const char* jobvt, const int* m, const int* n, float* a,
                        const int* lda, float* s, float* u, const int* ldu, float* vt, const int* ldvt,
                        float* work, const int* lwork, int* info);

// The routines the core uses.
struct Routines {
  Sgemm sgemm = nullptr;
  Dgemm dgemm = nullptr;
  Sgesdd sgesdd = nullptr;
  Sgesvd sgesvd = nullptr;
};

// Fills every entry of the table or throws qv::Error; may run more than once
// (concurrent first uses race harmlessly: all fill the same pointers).
using Loader = void (*)(Routines&);
void set_loader(Loader loader);

// The loaded table; loads it on first use.
const Routines& routines();

}  // namespace qv::blas

namespace qv {

// Row-major C (m × n) = alpha · op(A) · op(B) + beta · C, with op(X) = Xᵀ when
// the flag is set; lda/ldb/ldc are row strides in elements. Sizes of any
// magnitude are accepted.
void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
          std::size_t ldc);
void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
          std::size_t ldc);

// A · B for views of any strides (transposed views from `.t()` included). An
// inner-size mismatch is a panic.
Array2<float> matmul(const F2& a, const F2& b);
Array2<double> matmul(const D2& a, const D2& b);

}  // namespace qv
