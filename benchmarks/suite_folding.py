"""Metric folding: `fold_metric_svd` against scikit-learn's `randomized_svd`.

The peer does the same task on the same weights: it forms G = W_qᵀ·W_k and runs `randomized_svd`
with our settings (rank 128, oversampling 5, one power iteration without a normaliser between the
products). Both sides go through OpenBLAS with the same thread count. The weights are made so that
G's spectrum decays: the two randomized sketches then find the same leading singular values, which
is what the agreement check compares.
"""

import numpy as np
import quorvane as qv
from harness import Case, Peer, close, pool_threads
from peers import sklearn_extmath

TITLE = "Metric folding"
ROWWISE = False


def weights(rng, h, d):
    decay = np.exp(-np.arange(d) / (d / 16))  # column scales, so that G = W_qᵀ·W_k decays fast
    return (rng.standard_normal((h, d)) * decay / np.sqrt(d)).astype(np.float32)


def cases(rows, smoke=False):
    rng = np.random.default_rng(5)
    d, rank = (32, 4) if smoke else (1024, 128)
    wq, wk = weights(rng, d, d), weights(rng, d, d)
    peers = {}
    if sklearn_extmath is not None:

        def sklearn():
            return sklearn_extmath.randomized_svd(
                wq.T @ wk, rank, n_oversamples=5, n_iter=1, power_iteration_normalizer="none", random_state=0
            )

        peers["scikit-learn"] = Peer(sklearn, goal=1 / 1.2)
    return [
        Case(
            "fold_metric_svd",
            f"d={d}, rank {rank}",
            lambda: qv.fold_metric_svd(wq, wk, rank),
            peers,
            threads=pool_threads(),
            # the leading half of the singular values (the tail of a truncated sketch is rougher)
            agree=lambda ours, peer: close(ours[1][: rank // 2], peer[1][: rank // 2], rtol=1e-2),
        )
    ]
