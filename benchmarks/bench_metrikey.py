"""Key-derived metrics, bases and Householder chains.

Prints the best time of several runs of each call. For scale, the same sizes are
timed for NumPy's QR of a Gaussian matrix (LAPACK, blocked Householder), which
produces an orthogonal basis by a different, unordered method.
"""

import numpy as np
from quorvane._native import metrikey as mk
from timing import best


def row(name, seconds, reference=None):
    extra = f"   numpy qr {reference * 1e3:9.2f} ms" if reference is not None else ""
    print(f"{name:58s} {seconds * 1e3:9.2f} ms{extra}")


def main():
    rng = np.random.default_rng(0)
    for dim in (64, 256, 1024):
        repeat = 3 if dim == 1024 else 5
        a = rng.standard_normal((dim, dim)).astype(np.float32)
        qr = best(lambda a=a: np.linalg.qr(a), repeat)
        row(
            f"spd_metric_from_key(dim={dim})",
            best(lambda d=dim: mk.spd_metric_from_key("bench", d, 0.5, 2.0), repeat),
        )
        row(
            f"block_orthogonal_from_key(global_dim=0, dept_dim={dim})",
            best(lambda d=dim: mk.block_orthogonal_from_key("bench", 0, d), repeat),
            qr,
        )
    x = rng.standard_normal(4096).astype(np.float32)
    row(
        "householder_chain_apply_from_key(dim=4096, num=64)",
        best(lambda: mk.householder_chain_apply_from_key("bench", 4096, 64, x), 20),
    )
    row(
        "householder_chain_apply_transpose_from_key(dim=4096, num=64)",
        best(lambda: mk.householder_chain_apply_transpose_from_key("bench", 4096, 64, x), 20),
    )


if __name__ == "__main__":
    main()
