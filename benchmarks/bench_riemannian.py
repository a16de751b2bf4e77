"""Riemannian layers against NumPy evaluations of the same formulas.

Prints the best time of several runs for quorvane and for NumPy and their
ratio: `geodesic_interpolate` for each metric name on 65536 x 64, and the
Christoffel integrator of the Klein metric on 1024 x 64 (100 steps), reached
through one `flow_step` of a Klein layer with a value function; the same step
of a diagonal layer (value gradient and a straight step) is subtracted. The
NumPy integrator keeps only the diagonal of each Christoffel matrix, as
quorvane does; the dense d x d form would cost another factor d. The value
gradient goes through OpenBLAS, whose worker threads compete with the
integrator on a small machine: OPENBLAS_NUM_THREADS=1 gives steadier figures.
"""

import numpy as np
import quorvane as qv
from bench_lorentz_klein import np_klein_forward, np_lorentz_forward, rowsum
from bench_poincare import np_mobius_add, np_scalar
from timing import best

F = np.float32


def np_ball_layer(u, v, c, t):
    return np_mobius_add(np_scalar(u, c, 1 - t), np_scalar(v, c, t), c)


def np_klein_integrate(x, v, c, steps=100):
    X, V = x.copy(), v.copy()
    for _ in range(steps):
        gamma = (c / np.maximum(1 - rowsum(X * X) * c, F(1e-7))) * X
        a = -((gamma * V) * V)
        V = V + F(0.005) * a
        X = X + F(0.01) * V
        V = V + F(0.005) * a
    return X


def report(name, ours, theirs):
    print(f"  {name:10s} quorvane {ours * 1e3:8.2f}   numpy {theirs * 1e3:8.2f}   ratio {theirs / ours:6.2f}")


def main():
    rng = np.random.default_rng(0)
    n, d = 65536, 64
    c, t = F(1.0), F(0.3)
    xs = (rng.standard_normal((n, d)) * 0.05).astype(F)
    ys = (rng.standard_normal((n, d)) * 0.05).astype(F)
    hx = np.concatenate([np.sqrt(1 + rowsum(xs[:, 1:] ** 2)), xs[:, 1:]], axis=1)  # hyperboloid points
    hy = np.concatenate([np.sqrt(1 + rowsum(ys[:, 1:] ** 2)), ys[:, 1:]], axis=1)
    inputs = {"poincare": (xs, ys), "lorentz": (hx, hy), "klein": (xs, ys), "diagonal": (xs, ys)}
    references = {
        "poincare": lambda a, b: np_ball_layer(a, b, c, t),
        "lorentz": lambda a, b: np_lorentz_forward(a, b, c, t),
        "klein": lambda a, b: np_klein_forward(a, b, c, t),
        "diagonal": lambda a, b: a * (1 - t) + b * t,
    }
    print(f"geodesic_interpolate, {n} x {d} float32; best of 7 (ms); ratio = NumPy time / quorvane time")
    for name, (a, b) in inputs.items():
        ours = best(lambda: qv.geodesic_interpolate(a, b, name, c, t))  # noqa: B023
        theirs = best(lambda: references[name](a, b))  # noqa: B023
        report(name, ours, theirs)

    m = 1024
    x = (rng.standard_normal((m, d)) * 0.05).astype(F)
    v = (rng.standard_normal((m, d)) * 0.05).astype(F)
    klein = qv.PyUnifiedRiemannianLayer("klein", 1.0, d, True)
    diagonal = qv.PyUnifiedRiemannianLayer("diagonal", 1.0, d, True)
    with_integrator = best(lambda: klein.flow_step(x, 1, 1.0))
    gradient_only = best(lambda: diagonal.flow_step(x, 1, 1.0))
    ours = with_integrator - gradient_only
    theirs = best(lambda: np_klein_integrate(x, v, c))
    print(f"Klein Christoffel integrator, {m} x {d} float32, 100 steps; best of 7 (ms)")
    print(
        f"  flow_step: klein {with_integrator * 1e3:.2f}, diagonal (value gradient only) "
        f"{gradient_only * 1e3:.2f}; the integrator is the difference"
    )
    report("klein", ours, theirs)


if __name__ == "__main__":
    main()
