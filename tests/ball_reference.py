"""NumPy evaluations of the ball formulas, written from their definitions.

Every function works on whole arrays with NumPy broadcasting; pass float32
arrays to follow the f32 arithmetic, float64 arrays for finite differences.
"""

import numpy as np


def rowsum(a):
    return a.sum(axis=1, keepdims=True)


def floor(a, bound):
    """max(a, bound) with the bound winning over NaN."""
    return np.where(a >= bound, a, a.dtype.type(bound))


def ball_atanh(z):
    return 0.5 * np.log1p((2 * z) / (1 - z))


def _add_terms(x, y, c):
    x2, y2, xy = rowsum(x * x), rowsum(y * y), rowsum(x * y)
    a = (xy * (c + c) + 1) + y2 * c
    b = 1 - x2 * c
    d = floor((xy * (c + c) + 1) + (x2 * (c * c)) * y2, 1e-6)
    return x2, y2, xy, a, b, d


def mobius_add(u, v, c):
    *_, a, b, d = _add_terms(u, v, u.dtype.type(c))
    return (a / d) * u + (b / d) * v


def mobius_add_vjp(g, x, y, c):
    """(grad_x, grad_y) of mobius_add; z is N/D, not the forward's (A/D)·x + (B/D)·y."""
    c = x.dtype.type(c)
    x2, y2, xy, a, b, d = _add_terms(x, y, c)
    z = (a * x + b * y) / d
    h = g / d
    s = -rowsum(g * z) / d
    p = rowsum(h * x * (c + c))
    q = rowsum(h * y * (-c))
    g_xy = p + s * (c + c)
    g_x2 = q + (y2 * (c * c)) * s
    g_y2 = rowsum(h * x * c) + (x2 * (c * c)) * s
    return (h * a + (g_x2 * 2) * x) + g_xy * y, (h * b + (g_y2 * 2) * y) + g_xy * x


def mobius_add_grad_c(x, y, c):
    """Element-wise derivative of mobius_add(x, y, c) with respect to c."""
    c = x.dtype.type(c)
    x2, y2, xy, a, b, d = _add_terms(x, y, c)
    n = a * x + b * y
    dn = (xy * 2 + y2) * x - x2 * y
    dd = xy * 2 + (x2 * (c + c)) * y2
    return (dn * d - n * dd) / (d * d)


def mobius_scalar(u, c, r):
    t = u.dtype.type
    c, r = t(c), t(r)
    if abs(c) < 1e-6:
        return r * u
    n = floor(np.sqrt(rowsum(u * u)), 1e-6)
    if c > 0:
        s = np.sqrt(c)
        a = np.minimum(n * s, t(0.99999))
        return (np.tanh(ball_atanh(a) * r) / (n * s)) * u
    s = np.sqrt(-c)
    return (np.tan(np.arctan(n * s) * r) / (n * s)) * u


def curvature(kappa, c_min, c_max, dtype=np.float32):
    t = np.dtype(dtype).type
    sigma = t(1) / (np.exp(-t(kappa)) + t(1))
    return (t(c_max) - t(c_min)) * sigma + t(c_min)


def exp_at(x, v, c):
    t = x.dtype.type
    c = t(c)
    if abs(c) < 1e-6:
        return x + v
    lam = 2 / floor(1 - rowsum(x * x) * c, 1e-6)
    nv = floor(np.sqrt(rowsum(v * v)), 1e-6)
    s = np.sqrt(c)
    w = (np.tanh(((lam * s) * nv) * t(0.5)) / (nv * s)) * v
    return mobius_add(x, w, c)


def log_at(x, y, c, eps):
    t = x.dtype.type
    c, eps = t(c), t(eps)
    if abs(c) < 1e-6:
        return y - x
    lam = 2 / floor(1 - rowsum(x * x) * c, 1e-6)
    w = mobius_add(-x, y, c)
    nw = np.maximum(np.fmin(np.sqrt(rowsum(w * w)), 1 - eps), t(1e-6))
    s = np.sqrt(c)
    return (((2 / (lam * s)) * ball_atanh(nw * s)) / nw) * w


def distance(u, v, c, eps):
    t = u.dtype.type
    c, eps = t(c), t(eps)
    x2, y2, xy = rowsum(u * u), rowsum(v * v), rowsum(u * v)
    diff = np.fmax((x2 + y2) - xy * 2, t(0))
    den = floor((1 - x2 * c) * (1 - y2 * c), eps)
    z = (diff / den) * c
    s = np.fmin(np.sqrt(z / (z + 1)), 1 - eps)
    return (ball_atanh(s) * (2 / np.sqrt(c)))[:, 0]


def ball_layer(u, v, c, t):
    one = u.dtype.type(1)
    return mobius_add(mobius_scalar(u, c, one - u.dtype.type(t)), mobius_scalar(v, c, t), c)


def numeric_grad(f, x, h=1e-6):
    """Central finite differences of the scalar f at the float64 array x."""
    g = np.zeros_like(x)
    for idx in np.ndindex(x.shape):
        xp, xm = x.copy(), x.copy()
        xp[idx] += h
        xm[idx] -= h
        g[idx] = (f(xp) - f(xm)) / (2 * h)
    return g
