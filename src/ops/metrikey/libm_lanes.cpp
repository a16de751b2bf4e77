#include "ops/metrikey/libm_lanes.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace qv::metrikey {
namespace {

// The library's version as major·1000 + minor, or 0 when it is not the GNU one.
int glibc_version() {
#if defined(__GLIBC__)
  int major = 0, minor = 0;
  if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return 0;
  return major * 1000 + minor;
#else
  return 0;
#endif
}

#if QV_HAVE_AVX2_PATH
// 2^16 inputs spread over every exponent and sign, plus the values where the
// library's algorithms change branch; each must give the library's own bits.
enum class Fn { exp, tanh };

template <Fn F>
QV_AVX2 bool agrees_on_spread() {
  constexpr std::uint32_t kEdges[] = {0x00000000, 0x80000000, 0x7f800000, 0xff800000, 0x7fc00000, 0x3eb17218,
                                      0x3f851592, 0x3f800000, 0x41b00000, 0x24000000, 0x42b17218, 0xc2cff1b4,
                                      0xc2ce8ecf, 0x42b00000, 0xc2b00000, 0x3f000000};
  float in[8], got[8];
  std::uint32_t step = 0;
  for (std::uint32_t i = 0; i < (1u << 16) + 16; i += 8) {
    for (int l = 0; l < 8; ++l) {
      const std::uint32_t j = i + static_cast<std::uint32_t>(l);
      const std::uint32_t b =
          j < 16 ? kEdges[j] : (step += 0x9e3779b9u);  // a Weyl walk over the bit patterns
      std::memcpy(&in[l], &b, 4);
    }
    const __m256 v = _mm256_loadu_ps(in);
    _mm256_storeu_ps(got, F == Fn::exp ? lanes::expf8(v) : lanes::tanhf8(v));
    for (int l = 0; l < 8; ++l) {
      const float want = F == Fn::exp ? std::exp(in[l]) : std::tanh(in[l]);
      if (std::memcmp(&want, &got[l], 4) != 0) return false;
    }
  }
  return true;
}
#endif

}  // namespace

bool expf_lanes_match_libm() {
#if QV_HAVE_AVX2_PATH
  // The library's table-driven expf dates from 2.27; a later one may change it,
  // which the spot check would catch.
  static const bool yes = cpu_has_avx2_fma() && glibc_version() >= 2027 && agrees_on_spread<Fn::exp>();
  return yes;
#else
  return false;
#endif
}

bool tanhf_lanes_match_libm() {
#if QV_HAVE_AVX2_PATH
  // tanhf through expm1f; 2.41 replaced it by a correctly rounded one.
  static const bool yes =
      cpu_has_avx2_fma() && glibc_version() >= 2017 && glibc_version() < 2041 && agrees_on_spread<Fn::tanh>();
  return yes;
#else
  return false;
#endif
}

}  // namespace qv::metrikey
