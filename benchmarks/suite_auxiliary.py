"""Memory-bound operations: the suppression field, the projection into the ball, the Bellman flow.

Each does a few operations per element, so its bound is the memory traffic: the `copy` column is
numpy.copyto of the input into a preallocated array of the same shape (one read and one write per
element, the physical bound), and copy / ours at least 0.5 means within 2× of it. Peers: NumPy
evaluations of the same formulas, and for the projection geoopt's ball projection with the same
margin (eps = 1e-5, the ball of radius 1). The suppression field and the Bellman flow run on
quorvane's worker pool (threads = pool size); the projection runs on the calling thread.
"""

import numpy as np
import quorvane as qv
from formulas import F, copy_into, rowsum, tensors
from harness import Case, Peer, pool_threads
from peers import geoopt, torch

TITLE = "Memory-bound operations"
ROWWISE = False


def np_project(x, eps):
    m = 1 - eps
    n = np.sqrt(rowsum(x * x))
    return np.where(n > m, x * (m / n), x)


def np_bellman_forward(x, dt):
    s = 1.0 / (1.0 + np.exp(-x))
    return (((1.0 - s) * -0.5) * 1.0) * dt + x


def np_bellman_backward(g, x, dt):
    s = 1.0 / (1.0 + np.exp(-x))
    return (((((1.0 - s) * s) * 0.5) * 1.0) * dt + 1.0) * g


def cases(rows, smoke=False):
    rng = np.random.default_rng(3)
    d = 64
    x = rng.standard_normal((rows, d)).astype(F)
    ball = (rng.standard_normal((rows, d)) * 0.125).astype(F)  # about half the rows outside the ball
    x64 = rng.standard_normal((rows, d)) * 3.0
    g64 = rng.standard_normal((rows, d))
    base, linear, hyp, scale = F(0.1), F(0.5), F(2.0), F(1.5)
    eps, dt = F(1e-5), 0.1
    pool = pool_threads()

    def case(op, dtype, ours, numpy, bound, threads=pool, geo=None, hyperbolic=False):
        # the row-wise hyperbolic operations have the goals of the ball operations
        peers = {"numpy": Peer(numpy, goal=4.0 if hyperbolic else None)}
        if geo is not None:
            peers["geoopt"] = Peer(geo, goal=2.0)
        peers["copy"] = Peer(copy_into(bound), same=False, goal=0.5)
        return Case(op, f"{rows}×{d} {dtype}", ours, peers, threads=threads)

    geo_project = None
    if geoopt is not None:
        (tball,) = tensors(ball)
        k = torch.tensor(-1.0)
        geo_project = lambda: geoopt.manifolds.stereographic.math.project(tball, k=k, eps=float(eps))  # noqa: E731

    return [
        case(
            "compute_suppression_field",
            "f32",
            lambda: qv.compute_suppression_field(x, base, linear, hyp, scale),
            lambda: np.tanh(x * scale) * hyp + (linear * x + base),
            x,
        ),
        case(
            "poincare.project_to_ball_cpu",
            "f32",
            lambda: qv.poincare.project_to_ball_cpu(ball, eps),
            lambda: np_project(ball, eps),
            ball,
            threads=1,
            geo=geo_project,
            hyperbolic=True,
        ),
        case(
            "bellman_geodesic_forward",
            "f64",
            lambda: qv.bellman_geodesic_forward(x64, dt),
            lambda: np_bellman_forward(x64, dt),
            x64,
        ),
        case(
            "bellman_geodesic_backward",
            "f64",
            lambda: qv.bellman_geodesic_backward(g64, x64, dt),
            lambda: np_bellman_backward(g64, x64, dt),
            x64,
        ),
    ]
