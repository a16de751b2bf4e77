"""Lorentz and Klein layers against NumPy evaluations of the same formulas.

Prints, for each operation, the best time of several runs for quorvane and for
NumPy and their ratio, all measured in this one run. The Lorentz forward runs
on the worker pool; its size is fixed when the pool starts, so compare worker
counts with separate runs, e.g. QUORVANE_NUM_THREADS=1 and QUORVANE_NUM_THREADS=2.
"""

import os

import numpy as np
import quorvane as qv
from timing import best

F = np.float32


def rowsum(a):
    return a.sum(axis=1, keepdims=True)


def acosh(z):
    return np.log(z + np.sqrt(z + 1) * np.sqrt(z - 1))


def minkowski(u, v):
    return u[:, :1] * v[:, :1] - rowsum(u[:, 1:] * v[:, 1:])


def np_lorentz_forward(u, v, c, t):
    theta = acosh(np.maximum(c * minkowski(u, v), F(1.000001)))
    s = np.maximum(np.sinh(theta), F(1e-6))
    return v * (np.sinh(t * theta) / s) + u * (np.sinh((1 - t) * theta) / s)


def np_lorentz_backward(g, u, v, c, t):
    theta = acosh(np.maximum(c * minkowski(u, v), F(1.000001)))
    s = np.maximum(np.sinh(theta), F(1e-6))
    ch = np.cosh(theta)
    a, b = np.sinh((1 - t) * theta) / s, np.sinh(t * theta) / s
    s2 = np.maximum(s * s, F(1e-6))
    da = (np.cosh((1 - t) * theta) * (1 - t) * s - np.sinh((1 - t) * theta) * ch) / s2
    db = (np.cosh(t * theta) * t * s - ch * np.sinh(t * theta)) / s2
    sign = np.ones(u.shape[1], F)
    sign[1:] = -1
    f = c / s
    k = db * rowsum(v * g) + da * rowsum(u * g)
    return (f * (v * sign)) * k + g * a, (f * (u * sign)) * k + g * b


def klein_scale(u, c, r):
    n = np.maximum(np.sqrt(rowsum(u * u)), F(1e-6))
    cap = 1 / np.sqrt(c) - F(1e-5)
    return u * (np.minimum(n * r, cap) / n)


def np_klein_forward(u, v, c, t):
    a, b = klein_scale(u, c, 1 - t), klein_scale(v, c, t)
    a2, ab = rowsum(a * a), rowsum(a * b)
    gamma = 1 / np.sqrt(np.maximum(1 - a2 * c, F(1e-6)))
    dinv = 1 / np.maximum(ab * c + 1, F(1e-6))
    coef_a = ((gamma * c) * ab) / (gamma + 1) + 1
    return (a * coef_a + b * (1 / gamma)) * dinv


def klein_scale_vjp(g, x, c, r):
    n = np.maximum(np.sqrt(rowsum(x * x)), F(1e-6))
    cap = 1 / np.sqrt(c) - F(1e-5)
    nr = n * r
    k = np.where((nr >= cap) | np.isnan(nr), -cap / np.maximum(n * n, F(1e-6)), F(0))
    return g * (np.minimum(nr, cap) / n) + x * ((rowsum(g * x) * k) / n)


def np_klein_backward(g, u, v, c, t):
    a, b = klein_scale(u, c, 1 - t), klein_scale(v, c, t)
    a2, ab = rowsum(a * a), rowsum(a * b)
    gamma = 1 / np.sqrt(np.maximum(1 - a2 * c, F(1e-6)))
    dinv = 1 / np.maximum(ab * c + 1, F(1e-6))
    ig = 1 / gamma
    coef_a = ((gamma * c) * ab) / (gamma + 1) + 1
    z = (a * coef_a + b * ig) * dinv
    gd = g * dinv
    gden = -rowsum(g * z) * dinv
    pa, pb = rowsum(gd * a), rowsum(gd * b)
    q = (gamma * c) / (gamma + 1)
    w = (ab * c) / ((gamma + 1) * (gamma + 1))
    ga = b * (gden * c) + gd * coef_a - a * ((pb * c) * gamma) + b * (pa * q) + a * (pa * w * c * gamma**3)
    gb = a * (gden * c) + gd * ig + a * (pa * q)
    return klein_scale_vjp(ga, u, c, 1 - t), klein_scale_vjp(gb, v, c, t)


def main():
    rng = np.random.default_rng(0)
    n, d = 65536, 65
    xs = (rng.standard_normal((n, d - 1)) * 0.1).astype(F)
    ys = (rng.standard_normal((n, d - 1)) * 0.1).astype(F)
    hu = np.concatenate([np.sqrt(1 + rowsum(xs * xs)), xs], axis=1)  # hyperboloid points
    hv = np.concatenate([np.sqrt(1 + rowsum(ys * ys)), ys], axis=1)
    ku = (rng.standard_normal((n, d)) * 0.05).astype(F)  # Klein points
    kv = (rng.standard_normal((n, d)) * 0.05).astype(F)
    g = rng.standard_normal((n, d)).astype(F)
    c, t = F(1.0), F(0.3)

    rows = [
        (
            "lorentz_layer_forward",
            lambda: qv.lorentz_layer_forward(hu, hv, c, t),
            lambda: np_lorentz_forward(hu, hv, c, t),
        ),
        (
            "lorentz_ball_layer_backward_cpu",
            lambda: qv.lorentz_ball_layer_backward_cpu(g, hu, hv, c, t),
            lambda: np_lorentz_backward(g, hu, hv, c, t),
        ),
        (
            "klein_layer_forward",
            lambda: qv.klein_layer_forward(ku, kv, c, t),
            lambda: np_klein_forward(ku, kv, c, t),
        ),
        (
            "klein_ball_layer_backward_cpu",
            lambda: qv.klein_ball_layer_backward_cpu(g, ku, kv, c, t),
            lambda: np_klein_backward(g, ku, kv, c, t),
        ),
    ]
    workers = os.environ.get("QUORVANE_NUM_THREADS", "one per hardware thread")
    print(f"{n} x {d} float32, workers: {workers}; best of 7 (ms); ratio = NumPy time / quorvane time")
    for name, ours, theirs in rows:
        a, b = best(ours), best(theirs)
        print(f"  {name:34s} quorvane {a * 1e3:8.2f}   numpy {b * 1e3:8.2f}   ratio {b / a:6.2f}")


if __name__ == "__main__":
    main()
