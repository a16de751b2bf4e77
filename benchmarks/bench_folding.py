"""Metric folding at d = 1024, target_dim 128.

Prints the best time of several runs of `fold_metric_svd` and of scikit-learn's
`randomized_svd` on the same metric G with the same oversampling (5) and power
iterations (1, no normaliser between them), when scikit-learn is installed.

The split of the fold's time is measured stage by stage with SciPy's own BLAS
and LAPACK wrappers, the very routines the extension calls: forming G, the
sketch products (A·Ω, Aᵀ·Y, A·Z, Qᵀ·A, Q·U_B) and the SVD of the small
(k + 5) × d sketch. What the total leaves over is the fold's own arithmetic
(random draws, Gram–Schmidt, sums).
"""

import numpy as np
import quorvane
from scipy.linalg import blas, lapack
from timing import best

nat = quorvane._native
D, H, TARGET, OVERSAMPLING, POWER = 1024, 1024, 128, 5, 1


def stages(wq, wk):
    g = blas.sgemm(1.0, wq, wk, trans_a=True)
    width = TARGET + OVERSAMPLING
    omega = np.random.default_rng(0).uniform(-1, 1, (D, width)).astype(np.float32)
    y = blas.sgemm(1.0, g, omega)
    q, _ = np.linalg.qr(y)
    q = q.astype(np.float32)

    def sketch():
        yy = blas.sgemm(1.0, g, omega)
        for _ in range(POWER):
            z = blas.sgemm(1.0, g, yy, trans_a=True)
            yy = blas.sgemm(1.0, g, z)
        b = blas.sgemm(1.0, q, g, trans_a=True)
        blas.sgemm(1.0, q, b[:, :width])

    b = blas.sgemm(1.0, q, g, trans_a=True)
    return {
        "form G": best(lambda: blas.sgemm(1.0, wq, wk, trans_a=True)),
        "sketch products": best(sketch),
        "small SVD": best(lambda: lapack.sgesdd(b, full_matrices=False)),
    }


def main():
    rng = np.random.default_rng(1)
    wq = rng.standard_normal((H, D)).astype(np.float32) / np.float32(np.sqrt(D))
    wk = rng.standard_normal((H, D)).astype(np.float32) / np.float32(np.sqrt(D))
    g = wq.T @ wk

    total = best(lambda: nat.fold_metric_svd(wq, wk, TARGET))
    print(f"fold_metric_svd d={D} target_dim={TARGET}: {total * 1e3:8.1f} ms")
    parts = stages(wq, wk)
    for name, t in parts.items():
        print(f"  {name:<16} {t * 1e3:8.1f} ms  ({100 * t / total:4.1f} %)")
    rest = total - sum(parts.values())
    print(f"  {'own arithmetic':<16} {rest * 1e3:8.1f} ms  ({100 * rest / total:4.1f} %)")

    try:
        from sklearn.utils.extmath import randomized_svd
    except ImportError:
        print("scikit-learn is not installed: comparison skipped")
        return
    ref = best(
        lambda: randomized_svd(
            g, TARGET, n_oversamples=OVERSAMPLING, n_iter=POWER, power_iteration_normalizer="none"
        )
    )
    own = total - parts["form G"]  # scikit-learn is handed G ready-made
    print(f"sklearn randomized_svd, same G: {ref * 1e3:8.1f} ms")
    print(f"  fold without forming G / sklearn: {own / ref:.2f}")
    _, s, _, _ = nat.fold_metric_svd(wq, wk, TARGET)
    _, s_ref, _ = randomized_svd(
        g, TARGET, n_oversamples=OVERSAMPLING, n_iter=POWER, power_iteration_normalizer="none"
    )
    exact = np.linalg.svd(g.astype(np.float64), compute_uv=False)[:TARGET]
    print(
        "kept energy Σs²/Σσ² (top 128): quorvane "
        f"{(s.astype(np.float64) ** 2).sum() / (exact**2).sum():.4f}, "
        f"sklearn {(s_ref.astype(np.float64) ** 2).sum() / (exact**2).sum():.4f}"
    )


if __name__ == "__main__":
    main()
