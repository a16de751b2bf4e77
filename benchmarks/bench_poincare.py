"""Ball operations against NumPy evaluations of the same formulas.

Prints, for each operation, the best time of several runs for quorvane and for
NumPy and their ratio, all measured in this one run.
"""

import numpy as np
import quorvane as qv
from timing import best

P = qv.poincare
F = np.float32


def rowsum(a):
    return a.sum(axis=1, keepdims=True)


def np_mobius_add(u, v, c):
    x2, y2, xy = rowsum(u * u), rowsum(v * v), rowsum(u * v)
    a = (xy * (c + c) + 1) + y2 * c
    b = 1 - x2 * c
    d = np.maximum((xy * (c + c) + 1) + (x2 * (c * c)) * y2, F(1e-6))
    return (a / d) * u + (b / d) * v


def atanh(z):
    return 0.5 * np.log1p((2 * z) / (1 - z))


def np_distance(u, v, c, eps):
    x2, y2, xy = rowsum(u * u), rowsum(v * v), rowsum(u * v)
    diff = np.maximum((x2 + y2) - xy * 2, F(0))
    den = np.maximum((1 - x2 * c) * (1 - y2 * c), eps)
    z = (diff / den) * c
    s = np.minimum(np.sqrt(z / (z + 1)), 1 - eps)
    return (atanh(s) * (2 / np.sqrt(c)))[:, 0]


def np_scalar(u, c, r):
    n = np.maximum(np.sqrt(rowsum(u * u)), F(1e-6))
    s = np.sqrt(c)
    a = np.minimum(n * s, F(0.99999))
    return (np.tanh(atanh(a) * r) / (n * s)) * u


def np_add_vjp(g, x, y, c):
    x2, y2, xy = rowsum(x * x), rowsum(y * y), rowsum(x * y)
    a = (xy * (c + c) + 1) + y2 * c
    b = 1 - x2 * c
    d = np.maximum((xy * (c + c) + 1) + (x2 * (c * c)) * y2, F(1e-6))
    z = (a * x + b * y) / d
    h = g / d
    s = -rowsum(g * z) / d
    p = rowsum(h * x * (c + c))
    q = rowsum(h * y * (-c))
    gxy = p + s * (c + c)
    gx2 = q + (y2 * (c * c)) * s
    gy2 = rowsum(h * x * c) + (x2 * (c * c)) * s
    return h * a + (gx2 * 2) * x + gxy * y, h * b + (gy2 * 2) * y + gxy * x


def np_scalar_vjp(g, x, c, r):
    n = np.maximum(np.sqrt(rowsum(x * x)), F(1e-6))
    s = np.sqrt(c)
    a = np.minimum(n * s, F(0.999999))
    t = np.tanh(atanh(a) * r)
    big_s = t / (n * s)
    q = rowsum(g * x)
    dt = ((1 - t * t) * r) * ((1 / np.maximum(1 - a * a, F(1e-6))) * (s / n))
    k = q * (dt - big_s * s / n)
    return g * big_s + (x * k) / (n * s)


def np_layer_backward(g, u, v, c, t):
    a, b = np_scalar(u, c, 1 - t), np_scalar(v, c, t)
    ga, gb = np_add_vjp(g, a, b, c)
    return np_scalar_vjp(ga, u, c, 1 - t), np_scalar_vjp(gb, v, c, t)


def main():
    rng = np.random.default_rng(0)
    n, d = 65536, 64
    u = (rng.standard_normal((n, d)) * 0.05).astype(F)
    v = (rng.standard_normal((n, d)) * 0.05).astype(F)
    g = rng.standard_normal((n, d)).astype(F)
    c, t, eps = F(1.0), F(0.3), F(1e-5)

    rows = [
        ("mobius_add_cpu", lambda: qv.mobius_add_cpu(u, v, c), lambda: np_mobius_add(u, v, c)),
        (
            "poincare_distance_cpu",
            lambda: P.poincare_distance_cpu(u, v, c, eps),
            lambda: np_distance(u, v, c, eps),
        ),
        (
            "poincare_ball_layer_backward_cpu",
            lambda: P.poincare_ball_layer_backward_cpu(g, u, v, c, t),
            lambda: np_layer_backward(g, u, v, c, t),
        ),
    ]
    print(f"{n} x {d} float32, best of 7 (ms); ratio = NumPy time / quorvane time")
    for name, ours, theirs in rows:
        a, b = best(ours), best(theirs)
        print(f"  {name:34s} quorvane {a * 1e3:8.2f}   numpy {b * 1e3:8.2f}   ratio {b / a:6.2f}")

    small_u, small_v = u[:1, :8].copy(), v[:1, :8].copy()
    a = best(lambda: qv.mobius_add_cpu(small_u, small_v, c), repeat=5, number=20000)
    b = best(lambda: np.add(small_u, small_v), repeat=5, number=20000)
    print(
        f"one call on 1 x 8: mobius_add_cpu {a * 1e6:.2f} us, numpy.add {b * 1e6:.2f} us, ratio {a / b:.2f}"
    )


if __name__ == "__main__":
    main()
