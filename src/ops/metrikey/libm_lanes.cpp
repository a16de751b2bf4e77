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
// Sixteen values through a twin.
using Batch = void (*)(const float* in, float* out);

QV_AVX2 void expf8_batch(const float* in, float* out) {
  for (int h = 0; h < 16; h += 8) _mm256_storeu_ps(out + h, lanes::expf8(_mm256_loadu_ps(in + h)));
}
QV_AVX2 void tanhf8_batch(const float* in, float* out) {
  for (int h = 0; h < 16; h += 8) _mm256_storeu_ps(out + h, lanes::tanhf8(_mm256_loadu_ps(in + h)));
}
QV_AVX512 void expf16_batch(const float* in, float* out) {
  _mm512_storeu_ps(out, lanes::expf16(_mm512_loadu_ps(in)));
}
QV_AVX512 void tanhf16_batch(const float* in, float* out) {
  _mm512_storeu_ps(out, lanes::tanhf16(_mm512_loadu_ps(in)));
}

// 2^14 inputs spread over every exponent and sign, plus the values where the
// library's algorithms change branch; each must give the library's own bits.
bool agrees_on_spread(Batch batch, float (*scalar)(float)) {
  constexpr std::uint32_t kEdges[] = {0x00000000, 0x80000000, 0x7f800000, 0xff800000, 0x7fc00000, 0x3eb17218,
                                      0x3f851592, 0x3f800000, 0x41b00000, 0x24000000, 0x42b17218, 0xc2cff1b4,
                                      0xc2ce8ecf, 0x42b00000, 0xc2b00000, 0x3f000000};
  float in[16], got[16];
  std::uint32_t step = 0;
  for (std::uint32_t i = 0; i < (1u << 14) + 16; i += 16) {
    for (std::uint32_t l = 0; l < 16; ++l) {
      const std::uint32_t b =
          i + l < 16 ? kEdges[i + l] : (step += 0x9e3779b9u);  // a Weyl walk over the bits
      std::memcpy(&in[l], &b, 4);
    }
    batch(in, got);
    for (int l = 0; l < 16; ++l) {
      const float want = scalar(in[l]);
      if (std::memcmp(&want, &got[l], 4) != 0) return false;
    }
  }
  return true;
}

float libm_exp(float v) { return std::exp(v); }
float libm_tanh(float v) { return std::tanh(v); }

struct Twins {
  bool exp8 = false, tanh8 = false, exp16 = false, tanh16 = false;
};

// Checked once, at the first use of any twin.
const Twins& twins() {
  static const Twins checked = [] {
    Twins t;
    const int version = glibc_version();
    // The table-driven expf dates from 2.27; tanhf through expm1f was replaced
    // by a correctly rounded one in 2.41. Any other change the spot check catches.
    t.exp8 = cpu_has_avx2_fma() && version >= 2027 && agrees_on_spread(expf8_batch, libm_exp);
    t.tanh8 =
        cpu_has_avx2_fma() && version >= 2017 && version < 2041 && agrees_on_spread(tanhf8_batch, libm_tanh);
    t.exp16 = t.exp8 && cpu_has_avx512() && agrees_on_spread(expf16_batch, libm_exp);
    t.tanh16 = t.tanh8 && cpu_has_avx512() && agrees_on_spread(tanhf16_batch, libm_tanh);
    return t;
  }();
  return checked;
}
#endif

}  // namespace

#if QV_HAVE_AVX2_PATH
bool expf_lanes_match_libm() { return twins().exp8; }
bool tanhf_lanes_match_libm() { return twins().tanh8; }
bool expf16_lanes_match_libm() { return twins().exp16; }
bool tanhf16_lanes_match_libm() { return twins().tanh16; }
#else
bool expf_lanes_match_libm() { return false; }
bool tanhf_lanes_match_libm() { return false; }
bool expf16_lanes_match_libm() { return false; }
bool tanhf16_lanes_match_libm() { return false; }
#endif

}  // namespace qv::metrikey
