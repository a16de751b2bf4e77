// Compares the eight-lane expf and tanhf twins (and their sixteen-lane forms) of the dense kernels with the C
// library's own functions over every one of the 2^32 float32 bit patterns,
// NaN payloads included. Built and run by tests/test_exhaustive_libm.py (opt-in,
// about a minute per function); the functions compared are the ones this
// process resolves, so on a processor with FMA that is the library's FMA
// variant of expf.
//
//   g++ -O2 -std=c++20 -ffp-contract=off -Isrc tests/exhaustive_libm.cpp -o check -lm -pthread
//   ./check [exp|tanh|exp16|tanh16]...
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ops/metrikey/libm_lanes.hpp"

namespace {

enum class Twin { exp8, tanh8, exp16, tanh16 };

struct Tally {
  std::uint64_t checked = 0, mismatches = 0;
  std::uint32_t first = 0;
};

// Sixteen values through a twin.
QV_AVX2 void run8(Twin w, const float* in, float* out) {
  for (int h = 0; h < 16; h += 8) {
    const __m256 v = _mm256_loadu_ps(in + h);
    _mm256_storeu_ps(out + h,
                     w == Twin::exp8 ? qv::metrikey::lanes::expf8(v) : qv::metrikey::lanes::tanhf8(v));
  }
}
QV_AVX512 void run16(Twin w, const float* in, float* out) {
  const __m512 v = _mm512_loadu_ps(in);
  _mm512_storeu_ps(out, w == Twin::exp16 ? qv::metrikey::lanes::expf16(v) : qv::metrikey::lanes::tanhf16(v));
}

void check_range(Twin w, std::uint64_t begin, std::uint64_t end, Tally& tally) {
  float in[16], got[16];
  for (std::uint64_t b = begin; b < end; b += 16) {
    for (int l = 0; l < 16; ++l) {
      const auto bits = static_cast<std::uint32_t>(b + static_cast<std::uint64_t>(l));
      std::memcpy(&in[l], &bits, 4);
    }
    if (w == Twin::exp16 || w == Twin::tanh16)
      run16(w, in, got);
    else
      run8(w, in, got);
    for (int l = 0; l < 16; ++l) {
      const float want = w == Twin::tanh8 || w == Twin::tanh16 ? ::tanhf(in[l]) : ::expf(in[l]);
      if (std::memcmp(&want, &got[l], 4) != 0) {
        if (tally.mismatches++ == 0) std::memcpy(&tally.first, &in[l], 4);
      }
    }
    tally.checked += 16;
  }
}

Tally check_all(Twin w, unsigned threads) {
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  std::vector<Tally> parts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { check_range(w, kAll * t / threads, kAll * (t + 1) / threads, parts[t]); });
  for (auto& th : pool) th.join();
  Tally all;
  for (const Tally& p : parts) {
    if (all.mismatches == 0 && p.mismatches != 0) all.first = p.first;
    all.checked += p.checked;
    all.mismatches += p.mismatches;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qv::cpu_has_avx2_fma()) {
    std::printf("no AVX2/FMA on this processor: nothing to check\n");
    return 0;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> which(argv + 1, argv + argc);
  if (which.empty()) which = {"exp", "tanh", "exp16", "tanh16"};
  int failed = 0;
  for (const std::string& name : which) {
    const Twin w = name == "exp"     ? Twin::exp8
                   : name == "tanh"  ? Twin::tanh8
                   : name == "exp16" ? Twin::exp16
                                     : Twin::tanh16;
    if ((w == Twin::exp16 || w == Twin::tanh16) && !qv::cpu_has_avx512()) {
      std::printf("%s: no AVX-512 on this processor: nothing to check\n", name.c_str());
      continue;
    }
    const Tally t = check_all(w, threads);
    float first;
    std::memcpy(&first, &t.first, 4);
    std::printf("%s: %llu inputs checked, %llu mismatches", name.c_str(),
                static_cast<unsigned long long>(t.checked), static_cast<unsigned long long>(t.mismatches));
    if (t.mismatches) std::printf(" (first at bits 0x%08x, %a)", t.first, static_cast<double>(first));
    std::printf("\n");
    failed |= t.mismatches != 0;
  }
  return failed;
}
