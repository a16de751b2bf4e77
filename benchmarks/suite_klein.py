"""Klein model: Einstein addition, the capped scaling, distance, conversions and the Klein layer.

Peer: a NumPy evaluation of the same formulas. geoopt has no Klein model, so its column is absent.
"""

import numpy as np
import quorvane as qv
from formulas import C, D, F, R, T, acosh, ball_points, batches, rowsum
from harness import Case, Peer

TITLE = "Klein model"
ROWWISE = True


def np_add(a, b, c):
    a2, ab = rowsum(a * a), rowsum(a * b)
    gamma = 1 / np.sqrt(np.maximum(1 - a2 * c, F(1e-6)))
    dinv = 1 / np.maximum(ab * c + 1, F(1e-6))
    coef_a = ((gamma * c) * ab) / (gamma + 1) + 1
    return (a * coef_a + b * (1 / gamma)) * dinv


def np_scalar(u, c, r):
    n = np.maximum(np.sqrt(rowsum(u * u)), F(1e-6))
    cap = 1 / np.sqrt(c) - F(1e-5)
    return u * (np.minimum(n * r, cap) / n)


def np_scalar_vjp(g, x, c, r):
    n = np.maximum(np.sqrt(rowsum(x * x)), F(1e-6))
    cap = 1 / np.sqrt(c) - F(1e-5)
    nr = n * r
    k = np.where((nr >= cap) | np.isnan(nr), -cap / np.maximum(n * n, F(1e-6)), F(0))
    return g * (np.minimum(nr, cap) / n) + x * ((rowsum(g * x) * k) / n)


def np_distance(u, v, c):
    num = 1 - rowsum(u * v) * c
    den = np.sqrt(np.maximum((1 - rowsum(u * u) * c) * (1 - rowsum(v * v) * c), F(1e-6)))
    return (acosh(np.maximum(num / den, F(1.000001))) / np.sqrt(c))[:, 0]


def np_to_poincare(x, c):
    return x / np.maximum(1 + np.sqrt(np.maximum(1 - rowsum(x * x) * c, F(0))), F(1e-6))


def np_to_lorentz(x, c):
    gamma = 1 / np.sqrt(np.maximum(1 - rowsum(x * x) * c, F(1e-6)))
    return np.concatenate([gamma, gamma * x], axis=1)


def np_forward(u, v, c, t):
    return np_add(np_scalar(u, c, 1 - t), np_scalar(v, c, t), c)


def np_backward(g, u, v, c, t):
    a, b = np_scalar(u, c, 1 - t), np_scalar(v, c, t)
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
    return np_scalar_vjp(ga, u, c, 1 - t), np_scalar_vjp(gb, v, c, t)


def cases(rows, smoke=False):
    u, v, g = batches(2, rows, ball_points)
    c, t, r, size = C, T, R, f"{rows}×{D}"

    def case(op, ours, numpy):
        return Case(op, size, ours, {"numpy": Peer(numpy, goal=4.0)})

    return [
        case("klein_add", lambda: qv.klein_add(u, v, c), lambda: np_add(u, v, c)),
        case("klein_scalar", lambda: qv.klein_scalar(u, r, c), lambda: np_scalar(u, c, r)),
        case("klein_distance", lambda: qv.klein_distance(u, v, c), lambda: np_distance(u, v, c)),
        case("klein_to_poincare", lambda: qv.klein_to_poincare(u, c), lambda: np_to_poincare(u, c)),
        case("klein_to_lorentz", lambda: qv.klein_to_lorentz(u, c), lambda: np_to_lorentz(u, c)),
        case(
            "klein_layer_forward", lambda: qv.klein_layer_forward(u, v, c, t), lambda: np_forward(u, v, c, t)
        ),
        case(
            "klein_ball_layer_backward_cpu",
            lambda: qv.klein_ball_layer_backward_cpu(g, u, v, c, t),
            lambda: np_backward(g, u, v, c, t),
        ),
    ]
