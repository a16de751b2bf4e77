#include "core/svd.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "core/blas.hpp"
#include "core/broadcast.hpp"
#include "core/error.hpp"

namespace qv {
namespace {

constexpr std::size_t kIntMax = static_cast<std::size_t>(INT_MAX);

[[noreturn]] void too_large(const View<float, 2>& a, const char* what) {
  panic("singular value decomposition of a " + shape_text(a.shape) + " matrix: " + what +
        " exceeds the 32-bit sizes of LAPACK");
}

// The optimal workspace a query reports, rounded up (the value travels as a
// float and may have lost its last bits).
int workspace_size(const View<float, 2>& a, float reported) {
  const double w = std::ceil(static_cast<double>(reported) * (1.0 + 0x1p-22));
  if (!(w <= static_cast<double>(INT_MAX))) too_large(a, "the workspace");
  return std::max(1, static_cast<int>(w));
}

void check_info(const char* routine, int info) {
  if (info < 0)
    panic(std::string("LAPACK ") + routine + ": argument " + std::to_string(-info) + " had an illegal value");
}

// The row-major buffer of A (m × n) is the column-major Aᵀ (n × m). With
// Aᵀ = U'·S·V'ᵀ we have A = V'·S·U'ᵀ, and LAPACK's column-major outputs are
// already the row-major factors we want: V'ᵀ (k × m, column-major) is U
// (m × k, row-major), and U' (n × k, column-major) is Vᵀ (k × n, row-major).
struct Call {
  int rows, cols, lda, ldu, ldvt;
  float* a;
  Svd* out;
};

int run_gesdd(const blas::Routines& lib, const View<float, 2>& shape, Call c, std::size_t k) {
  if (checked_mul(k, 8) > kIntMax) too_large(shape, "the integer workspace");
  Array1<int> iwork({checked_mul(k, 8)});
  const char jobz = 'S';
  int info = 0, query = -1;
  float size = 0.0f;
  lib.sgesdd(&jobz, &c.rows, &c.cols, c.a, &c.lda, c.out->s.data(), c.out->vt.data(), &c.ldu, c.out->u.data(),
             &c.ldvt, &size, &query, iwork.data(), &info);
  check_info("sgesdd", info);
  const int lwork = workspace_size(shape, size);
  Array1<float> work({static_cast<std::size_t>(lwork)});
  lib.sgesdd(&jobz, &c.rows, &c.cols, c.a, &c.lda, c.out->s.data(), c.out->vt.data(), &c.ldu, c.out->u.data(),
             &c.ldvt, work.data(), &lwork, iwork.data(), &info);
  check_info("sgesdd", info);
  return info;
}

int run_gesvd(const blas::Routines& lib, const View<float, 2>& shape, Call c) {
  const char job = 'S';
  int info = 0, query = -1;
  float size = 0.0f;
  lib.sgesvd(&job, &job, &c.rows, &c.cols, c.a, &c.lda, c.out->s.data(), c.out->vt.data(), &c.ldu,
             c.out->u.data(), &c.ldvt, &size, &query, &info);
  check_info("sgesvd", info);
  const int lwork = workspace_size(shape, size);
  Array1<float> work({static_cast<std::size_t>(lwork)});
  lib.sgesvd(&job, &job, &c.rows, &c.cols, c.a, &c.lda, c.out->s.data(), c.out->vt.data(), &c.ldu,
             c.out->u.data(), &c.ldvt, work.data(), &lwork, &info);
  check_info("sgesvd", info);
  return info;
}

}  // namespace

Svd svd(const F2& a) {
  const std::size_t m = a.rows(), n = a.cols(), k = std::min(m, n);
  Svd out{Array2<float>({m, k}), Array1<float>({k}), Array2<float>({k, n})};
  if (k == 0) return out;
  if (m > kIntMax || n > kIntMax || checked_mul(m, n) > kIntMax) too_large(a, "the matrix");

  auto work_a = Array2<float>::copy_of(a);  // LAPACK overwrites its input
  if (!std::all_of(work_a.begin(), work_a.end(), [](float x) { return std::isfinite(x); })) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::fill(out.u.begin(), out.u.end(), nan);
    std::fill(out.s.begin(), out.s.end(), nan);
    std::fill(out.vt.begin(), out.vt.end(), nan);
    return out;
  }

  const blas::Routines& lib = blas::routines();
  if (!lib.sgesdd || !lib.sgesvd) runtime_error("the LAPACK library lacks sgesdd or sgesvd");
  const int rows = static_cast<int>(n), cols = static_cast<int>(m), kk = static_cast<int>(k);
  const Call call{rows, cols, rows, rows, kk, work_a.data(), &out};
  if (run_gesdd(lib, a, call, k) == 0) return out;
  // Divide and conquer failed to converge: the QR iteration is slower but more
  // robust. Its input is a fresh copy, the first attempt having destroyed it.
  work_a = Array2<float>::copy_of(a);
  Call again = call;
  again.a = work_a.data();
  const int info = run_gesvd(lib, a, again);
  if (info != 0)
    panic("singular value decomposition of a " + shape_text(a.shape) +
          " matrix did not converge (LAPACK sgesvd info " + std::to_string(info) + ")");
  return out;
}

}  // namespace qv
