// Compares the eight-lane expf and tanhf twins of the dense kernels with the C
// library's own functions over every one of the 2^32 float32 bit patterns,
// NaN payloads included. Built and run by tests/test_exhaustive_libm.py (opt-in,
// about a minute per function); the functions compared are the ones this
// process resolves, so on a processor with FMA that is the library's FMA
// variant of expf.
//
//   g++ -O2 -std=c++20 -ffp-contract=off -Isrc tests/exhaustive_libm.cpp -o check -lm -pthread
//   ./check [exp|tanh]...
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ops/metrikey/libm_lanes.hpp"

namespace {

using qv::metrikey::lanes::expf8;
using qv::metrikey::lanes::tanhf8;

struct Tally {
  std::uint64_t checked = 0, mismatches = 0;
  std::uint32_t first = 0;
};

template <bool Exp>
QV_AVX2 void check_range(std::uint64_t begin, std::uint64_t end, Tally& tally) {
  alignas(32) float in[8], got[8];
  for (std::uint64_t b = begin; b < end; b += 8) {
    for (int l = 0; l < 8; ++l) {
      const auto bits = static_cast<std::uint32_t>(b + static_cast<std::uint64_t>(l));
      std::memcpy(&in[l], &bits, 4);
    }
    const __m256 v = _mm256_load_ps(in);
    _mm256_store_ps(got, Exp ? expf8(v) : tanhf8(v));
    for (int l = 0; l < 8; ++l) {
      const float want = Exp ? ::expf(in[l]) : ::tanhf(in[l]);
      if (std::memcmp(&want, &got[l], 4) != 0) {
        if (tally.mismatches++ == 0) std::memcpy(&tally.first, &in[l], 4);
      }
    }
    tally.checked += 8;
  }
}

template <bool Exp>
Tally check_all(unsigned threads) {
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  std::vector<Tally> parts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { check_range<Exp>(kAll * t / threads, kAll * (t + 1) / threads, parts[t]); });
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
  if (which.empty()) which = {"exp", "tanh"};
  int failed = 0;
  for (const std::string& w : which) {
    const Tally t = w == "exp" ? check_all<true>(threads) : check_all<false>(threads);
    float first;
    std::memcpy(&first, &t.first, 4);
    std::printf("%sf: %llu inputs checked, %llu mismatches", w.c_str(),
                static_cast<unsigned long long>(t.checked), static_cast<unsigned long long>(t.mismatches));
    if (t.mismatches) std::printf(" (first at bits 0x%08x, %a)", t.first, static_cast<double>(first));
    std::printf("\n");
    failed |= t.mismatches != 0;
  }
  return failed;
}
