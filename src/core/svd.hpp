// Thin singular value decomposition of a dense f32 matrix through LAPACK, from
// the same library as the dense products (see blas.hpp). Called from the
// calling thread only.
#pragma once

#include "core/array.hpp"

namespace qv {

// A = u · diag(s) · vt with k = min(m, n): u is m × k, s has length k in
// non-increasing order, vt is k × n. Signs of the vectors are the library's.
struct Svd {
  Array2<float> u;
  Array1<float> s;
  Array2<float> vt;
};

// Accepts any layout. A matrix holding a NaN or an infinity has no meaningful
// decomposition: every factor then comes back filled with NaN (LAPACK is not
// asked). A matrix beyond LAPACK's 32-bit sizes, or a decomposition that does
// not converge, is a panic.
Svd svd(const F2& a);

}  // namespace qv
