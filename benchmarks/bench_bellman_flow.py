"""The float64 Bellman geodesic flow against NumPy evaluations of the same formulas.

Prints the best time of several runs for quorvane and for NumPy and their ratio.
The flow runs on the worker pool; compare worker counts with separate runs, e.g.
QUORVANE_NUM_THREADS=1 and QUORVANE_NUM_THREADS=2.
"""

import os

import numpy as np
import quorvane as qv
from timing import best


def np_forward(x, dt):
    s = 1.0 / (1.0 + np.exp(-x))
    return (((1.0 - s) * -0.5) * 1.0) * dt + x


def np_backward(g, x, dt):
    s = 1.0 / (1.0 + np.exp(-x))
    return (((((1.0 - s) * s) * 0.5) * 1.0) * dt + 1.0) * g


def main():
    rng = np.random.default_rng(0)
    n, d, dt = 65536, 64, 0.1
    x = rng.standard_normal((n, d)) * 3.0
    g = rng.standard_normal((n, d))
    rows = [
        ("bellman_geodesic_forward", lambda: qv.bellman_geodesic_forward(x, dt), lambda: np_forward(x, dt)),
        (
            "bellman_geodesic_backward",
            lambda: qv.bellman_geodesic_backward(g, x, dt),
            lambda: np_backward(g, x, dt),
        ),
    ]
    workers = os.environ.get("QUORVANE_NUM_THREADS", "one per hardware thread")
    print(f"{n} x {d} float64, workers: {workers}; best of 7 (ms); ratio = NumPy time / quorvane time")
    for name, ours, theirs in rows:
        a, b = best(ours), best(theirs)
        print(f"  {name:28s} quorvane {a * 1e3:8.2f}   numpy {b * 1e3:8.2f}   ratio {b / a:6.2f}")


if __name__ == "__main__":
    main()
