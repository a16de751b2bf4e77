"""Suppression field and spline layer against NumPy.

The suppression field is also timed against a plain copy of the same bytes
(its physical bound: one read and one write per element). Run it once more
with QUORVANE_NUM_THREADS=1 for the single-worker figures.
"""

import os

import numpy as np
import quorvane as qv
from timing import best


def main():
    rng = np.random.default_rng(0)
    workers = os.environ.get("QUORVANE_NUM_THREADS", "default")
    x = rng.standard_normal((4096, 4096)).astype(np.float32)
    base, linear, hyp, scale = np.float32(0.1), np.float32(0.5), np.float32(2.0), np.float32(1.5)

    ours = best(lambda: qv.compute_suppression_field(x, base, linear, hyp, scale), repeat=5)
    numpy = best(lambda: np.tanh(x * scale) * hyp + (linear * x + base), repeat=5)
    copy = best(lambda: x.copy(), repeat=5)
    print(f"compute_suppression_field 4096 x 4096 (workers: {workers})")
    print(f"  quorvane {ours * 1e3:8.2f} ms   numpy {numpy * 1e3:8.2f} ms   memory copy {copy * 1e3:8.2f} ms")
    print(f"  numpy / quorvane {numpy / ours:5.2f}   quorvane / copy {ours / copy:5.2f}")

    layer = qv.spline.SplineLayer(16, 1024, 1024)
    inp = rng.standard_normal((1024, 1024)).astype(np.float32)
    w = layer.interpolate()
    fwd = best(lambda: layer.forward(inp), repeat=5)
    dense = best(lambda: inp @ w.T, repeat=5)
    interp = best(layer.interpolate, repeat=5)
    print("SplineLayer(16, 1024, 1024).forward on 1024 rows")
    print(f"  forward {fwd * 1e3:8.2f} ms (interpolation alone {interp * 1e3:.2f} ms)")
    print(f"  dense product with the interpolated matrix {dense * 1e3:8.2f} ms   ratio {fwd / dense:5.2f}")


if __name__ == "__main__":
    main()
