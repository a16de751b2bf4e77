/*
 * Registers a `geodesic` submodule whose two functions convert their arguments like any other
 * binding but then always stop in no_accelerator, which hands its message to runtime_error.
 */
#include "bindings/registry.hpp"

namespace qv::py {
namespace {

// Accelerator kernels this build does not contain: the arguments are still
// converted, so malformed calls fail with their argument errors first.
[[noreturn]] void no_accelerator() {
  runtime_error("CUDA support not enabled. Rebuild with --features cuda");
}

// The parameters are unnamed because only their conversion matters: the frame converts all seven
// arguments in signature order before calling, so a malformed `q` or `idx` raises its argument
// TypeError before this body runs.
Array2<float> geodesic_topk_attention(F4, F4, F4, I3, F2, float, float) { no_accelerator(); }
Array2<float> batched_cholesky_cuda(F4) { no_accelerator(); }

constexpr const char* kAttentionDoc =
    "Fused Geodesic Top-k Attention (CUDA)\n\n"
    "한 커널에서 SPD metric 적용, geodesic distance 계산, softmax, aggregation을 모두 수행\n\n"
    "# Arguments\n"
    "* `q` - Query tensor [B, H, T, d_h]\n"
    "* `k` - Key tensor [B, H, S, d_h]\n"
    "* `v` - Value tensor [B, H, S, d_v]\n"
    "* `idx` - Top-k indices [B, T, K]\n"
    "* `l_factor` - SPD Cholesky factor [d_h, d_h]\n"
    "* `c` - Curvature (default: 1.0)\n"
    "* `tau` - Temperature (default: 1.0)\n\n"
    "# Returns\n"
    "* Output tensor [B, H, T, d_v]";

constexpr const char* kCholeskyDoc =
    "Batched SPD Cholesky Decomposition (CUDA)\n\n"
    "# Arguments\n"
    "* `g` - SPD matrices [B, T, d, d]\n\n"
    "# Returns\n"
    "* Cholesky factors [B, T, d, d]";

}  // namespace

// Both functions go into one plain module object that is attached to m as `geodesic` once filled;
// through the text signature, `c` and `tau` default to 1.0.
void register_geodesic(ModuleBuilder& m) {
  m.submodule("geodesic", [](ModuleBuilder& g) {
    g.add({
        def<&geodesic_topk_attention>("geodesic_topk_attention", "(q, k, v, idx, l_factor, c=1.0, tau=1.0)",
                                      kAttentionDoc),
        def<&batched_cholesky_cuda>("batched_cholesky_cuda", "(_g)", kCholeskyDoc),
    });
  });
}

}  // namespace qv::py
