"""Folded layer at d = 1024, f = 4096, r = 128, a batch of 512 rows.

Prints the build time of the accurate constructor (randomized SVD of the
attention metric and of both feed-forward weights) and of the fast one (diagonal
metric and a one-pass sketch, no SVD), then the cost of one `forward` against
the unfolded block it replaces: the two dense products and the SiLU in NumPy.
`forward` does more than that block (it also takes the energy's gradient back
through the factors, and adds the centring, Laplacian and curvature terms), but
every product goes through the rank-r factors.
"""

import numpy as np
import quorvane
from timing import best

nat = quorvane._native
D, F, R, BATCH, SEQ = 1024, 4096, 128, 512, 128


def unfolded(x, w1, w2):
    h = x @ w1.T
    a = h / (np.float32(1) + np.exp(-h))
    return a @ w2.T


def main():
    rng = np.random.default_rng(2)

    def weights(rows, cols):
        return (rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(np.float32)

    wq, wk, w1, w2 = weights(D, D), weights(D, D), weights(F, D), weights(D, F)
    x = rng.standard_normal((BATCH, D)).astype(np.float32)
    config = dict(d_model=D, r=R, seq_len=SEQ, window=8)

    accurate = best(lambda: nat.PyPlexarLayer(wq, wk, w1, w2, **config), repeat=3)
    fast = best(lambda: nat.PyPlexarLayer.new_fast(wq, wk, w1, w2, **config), repeat=3)
    print(f"build d={D} f={F} r={R}: accurate {accurate * 1e3:8.1f} ms, fast {fast * 1e3:8.1f} ms")

    layer = nat.PyPlexarLayer.new_fast(wq, wk, w1, w2, **config)
    folded_t = best(lambda: layer.forward(x), repeat=5)
    dense_t = best(lambda: unfolded(x, w1, w2), repeat=5)
    print(f"forward batch={BATCH}: folded {folded_t * 1e3:8.1f} ms, unfolded block {dense_t * 1e3:8.1f} ms")
    folded_n, unfolded_n, ratio = layer.param_count()
    print(f"parameters: folded {folded_n}, unfolded {unfolded_n} ({ratio:.1f}x fewer)")


if __name__ == "__main__":
    main()
