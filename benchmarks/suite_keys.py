"""Key-derived orthonormal bases and metrics against `numpy.linalg.qr` of a Gaussian matrix.

The QR factorisation (LAPACK's blocked Householder) is a yardstick, not the same computation: it
orthonormalises a matrix of the same size by another method. Ours are checked on their own: the
basis is orthonormal and the metric is symmetric with eigenvalues in [min_lambda, max_lambda].
Everything runs with one thread (our Gram–Schmidt runs on the calling thread; BLAS is held to one
thread on both sides).
"""

import numpy as np
from harness import Case, Peer
from quorvane import metrikey as mk

TITLE = "Key-derived bases"
ROWWISE = False


def orthonormal(q):
    q = q.astype(np.float64)
    return bool(np.abs(q @ q.T - np.eye(len(q))).max() < 1e-3)


def spd_in(lo, hi):
    def check(g):
        g = g.astype(np.float64)
        values = np.linalg.eigvalsh((g + g.T) / 2)
        return bool(np.abs(g - g.T).max() < 1e-4 * hi and values[0] > lo * 0.999 and values[-1] < hi * 1.001)

    return check


def cases(rows, smoke=False):
    dim = 16 if smoke else 1024
    a = np.random.default_rng(6).standard_normal((dim, dim)).astype(np.float32)

    def qr():
        return Peer(lambda: np.linalg.qr(a), same=False, goal=0.1)

    size = f"dim={dim}"
    return [
        Case(
            "metrikey.block_orthogonal_from_key",
            size,
            lambda: mk.block_orthogonal_from_key("bench", 0, dim),
            {"numpy.linalg.qr": qr()},
            valid=orthonormal,
        ),
        Case(
            "metrikey.spd_metric_from_key",
            size,
            lambda: mk.spd_metric_from_key("bench", dim, 0.5, 2.0),
            {"numpy.linalg.qr": qr()},
            valid=spd_in(0.5, 2.0),
        ),
    ]
