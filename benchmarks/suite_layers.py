"""Riemannian and spline layers: geodesic interpolation for each metric, and the spline layer.

`geodesic_interpolate` against the NumPy evaluations of the same interpolation (the ball layer, the
Lorentz layer, the Klein layer, and (1 - t)·a + t·b for the diagonal metric); the Lorentz one runs
on the worker pool. `SplineLayer.forward` (Catmull–Rom interpolation of the weights, then the
product) against NumPy's product with the weight matrix interpolated beforehand, both through
OpenBLAS with the same thread count.
"""

import ball_reference as ref
import numpy as np
import quorvane as qv
from formulas import C, D, F, T, ball_points, batches, hyperboloid_points
from harness import Case, Peer, pool_threads
from suite_klein import np_forward as np_klein
from suite_lorentz import np_forward as np_lorentz

TITLE = "Riemannian and spline layers"
ROWWISE = False


def cases(rows, smoke=False):
    xs, ys, _ = batches(8, rows, ball_points)
    hx, hy, _ = batches(9, rows, hyperboloid_points)
    c, t, d = C, T, D
    metrics = [
        ("poincare", xs, ys, ref.ball_layer, 1),
        ("lorentz", hx, hy, np_lorentz, pool_threads()),
        ("klein", xs, ys, np_klein, 1),
        ("diagonal", xs, ys, lambda a, b, c, t: a * (1 - t) + b * t, 1),
    ]
    found = [
        Case(
            f'geodesic_interpolate("{name}")',
            f"{rows}×{d}",
            lambda name=name, a=a, b=b: qv.geodesic_interpolate(a, b, name, c, t),
            {"numpy": Peer(lambda a=a, b=b, ref=ref: ref(a, b, c, t))},
            threads=threads,
        )
        for name, a, b, ref, threads in metrics
    ]
    points, width, batch = (4, 16, 8) if smoke else (16, 1024, 1024)
    layer = qv.spline.SplineLayer(points, width, width)
    w = layer.interpolate()
    x = np.random.default_rng(8).standard_normal((batch, width)).astype(F)
    found.append(
        Case(
            "spline.SplineLayer.forward",
            f"{batch}×{width}, {points} control rows",
            lambda: layer.forward(x),
            {"numpy": Peer(lambda: x @ w.T)},
            threads=pool_threads(),
        )
    )
    return found
