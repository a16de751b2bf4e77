// Run-time processor checks. The build targets plain x86-64, so a kernel may use
// wider instructions only in functions compiled for them (the `target`
// attribute) and only after one of these checks has said yes.
#pragma once

namespace qv {

// AVX2 and FMA, with the operating system saving the wide registers.
inline bool cpu_has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

// AVX-512 F and DQ as well (with the operating system saving the wide state).
inline bool cpu_has_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes =
      cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
#else
  return false;
#endif
}

}  // namespace qv

// Marks a function compiled for AVX2 and FMA; call it only when
// cpu_has_avx2_fma() holds. Explicit fused operations only: the build forbids
// contraction, and these targets do not change that.
#if defined(__x86_64__) && defined(__GNUC__)
#define QV_HAVE_AVX2_PATH 1
#define QV_AVX2 __attribute__((target("avx2,fma")))
#define QV_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline
// The same for AVX-512 (F and DQ); call only when cpu_has_avx512() holds.
#define QV_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#define QV_AVX512_INLINE __attribute__((target("avx512f,avx512dq,avx2,fma"), always_inline)) inline
#else
#define QV_HAVE_AVX2_PATH 0
#endif
