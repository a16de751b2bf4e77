"""Lorentz (hyperboloid) model: primitives and the interpolation layer with its backward pass.

Peers: a NumPy evaluation of the same formulas, and geoopt's Lorentz manifold on PyTorch where it
covers the operation. Our hyperboloid has <x, x>_L = 1/c with the signature (+, -, ..., -);
geoopt's has <x, x> = -k with (-, +, ..., +), so k = 1/c and geoopt's inner product is the negative
of ours. The layer is the point at fraction t of the geodesic from u to v; its geoopt peer is that
closed form with the angle from geoopt's `dist` (θ = √c·dist), and its backward pass goes through
torch autograd, forward and backward timed. geoopt's map to the ball, x_s/(x₀ + √k), is a shorter
formula than ours (through Klein coordinates) that gives the same points on the hyperboloid, where
the inputs lie. geoopt has nothing like `lorentz_add`, `lorentz_scalar` or `lorentz_to_klein`.

The primitives and the layer's forward pass run on quorvane's worker pool: their rows show the
pool size, and torch runs with as many threads. The backward pass runs on the calling thread.
"""

import numpy as np
import quorvane as qv
from formulas import (
    C_MAX,
    C_MIN,
    KAPPA,
    C,
    D,
    F,
    R,
    T,
    acosh,
    autograd,
    batches,
    grads_agree,
    hyperboloid_points,
    kappa_chain,
    learned_curvature,
    leaves,
    rowsum,
    tensors,
    torch_curvature,
)
from harness import Case, Peer, as_numpy, close, pool_threads
from peers import geoopt, torch

TITLE = "Lorentz model"
ROWWISE = True


def minkowski(u, v):
    return u[:, :1] * v[:, :1] - rowsum(u[:, 1:] * v[:, 1:])


def np_add(u, v, c):
    big_u = np.maximum(-minkowski(u, u) / c, F(1e-6))
    big_v = np.maximum(-minkowski(v, v) / c, F(1e-6))
    w = -minkowski(u, v) / (c * np.sqrt(big_u * big_v))
    au, av = 1 / np.sqrt(big_u), 1 / np.sqrt(big_v)
    bu, bv = np.maximum(1 + au, F(1e-6)), np.maximum(1 + av, F(1e-6))
    return ((v * av / bv) + (u * au / bu)) * w + u + v


def np_scalar(u, r, c):
    s = rowsum(u[:, 1:] * u[:, 1:])
    q = np.maximum(u[:, :1] * u[:, :1] - 1 / c, F(1e-6))
    n = np.sqrt(s / q)
    m = np.minimum(n, F(0.999999))
    f = np.tanh((np.log1p((2 * m) / (1 - m)) * F(0.5)) * r) / np.maximum(n, F(1e-6))
    space = u[:, 1:] * f
    return np.concatenate([np.sqrt(rowsum(space * space) + 1 / c), space], axis=1)


def np_distance(u, v, c):
    return (acosh(np.maximum(minkowski(u, v) * c, F(1.000001))) / np.sqrt(c))[:, 0]


def np_to_klein(x):
    return x[:, 1:] / np.maximum(x[:, :1], F(1e-6))


def np_to_poincare(x, c):
    k = np_to_klein(x)
    return k / np.maximum(1 + np.sqrt(np.maximum(1 - rowsum(k * k) * c, F(0))), F(1e-6))


def np_forward(u, v, c, t):
    theta = acosh(np.maximum(c * minkowski(u, v), F(1.000001)))
    s = np.maximum(np.sinh(theta), F(1e-6))
    return v * (np.sinh(t * theta) / s) + u * (np.sinh((1 - t) * theta) / s)


def np_backward(g, u, v, c, t, learned=None):
    """(grad_u, grad_v), and with learned = (κ, c_min, c_max) also the logit's gradient (c is then
    taken from κ)."""
    if learned is not None:
        sigma, c = learned_curvature(*learned)
    p = minkowski(u, v)
    z = np.maximum(c * p, F(1.000001))
    theta = acosh(z)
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
    grads = (f * (v * sign)) * k + g * a, (f * (u * sign)) * k + g * b
    if learned is None:
        return grads
    theta_c = p * (1 / (np.sqrt(np.maximum(z - 1, F(1e-6))) * np.sqrt(np.maximum(z + 1, F(1.000001)))))
    gc = ((v * (db * theta_c) + u * (da * theta_c)) * g).sum()
    return (*grads, kappa_chain(sigma, *learned[1:]) * gc)


def geoopt_layer(manifold, c, t):
    def forward(u, v):
        return interpolate(u, v, manifold.dist(u, v, keepdim=True) * c**0.5, t)

    return forward


def geoopt_layer_learned(t):
    """The layer with c from a logit (geoopt's k = 1/c)."""

    def forward(u, v, kappa):
        c = torch_curvature(kappa)
        theta = geoopt.manifolds.lorentz.math.dist(u, v, k=1 / c, keepdim=True) * c.sqrt()
        return interpolate(u, v, theta, t)

    return forward


def interpolate(u, v, theta, t):
    s = torch.sinh(theta)
    return v * (torch.sinh(t * theta) / s) + u * (torch.sinh((1 - t) * theta) / s)


def cases(rows, smoke=False):
    u, v, g = batches(1, rows, hyperboloid_points)
    c, t, r, size = C, T, R, f"{rows}×{D}"
    learned = KAPPA, C_MIN, C_MAX
    pool = pool_threads()

    def case(op, ours, numpy, geo=None, threads=pool, geo_agree=None, agree=close):
        peers = {"numpy": Peer(numpy, goal=4.0)}
        if geo is not None:
            peers["geoopt"] = Peer(geo, goal=2.0, agree=geo_agree)
        return Case(op, size, ours, peers, threads=threads, agree=agree)

    geo = {}
    if geoopt is not None:
        manifold = geoopt.Lorentz(k=float(1 / c))
        lmath = geoopt.manifolds.lorentz.math
        tu, tv, tg = tensors(u, v, g)
        layer = geoopt_layer(manifold, float(c), float(t))
        geo = {
            "inner": lambda: lmath.inner(tu, tv),
            "dist": lambda: manifold.dist(tu, tv),
            "poincare": lambda: lmath.lorentz_to_poincare(tu, manifold.k),
            "layer": lambda: layer(tu, tv),
            "layer_vjp": autograd(layer, leaves(u, v), tg),
            "layer_learned_vjp": autograd(geoopt_layer_learned(float(t)), leaves(u, v, np.array(KAPPA)), tg),
        }

    return [
        case(
            "lorentz_inner",
            lambda: qv.lorentz_inner(u, v),
            lambda: minkowski(u, v)[:, 0],
            geo.get("inner"),
            geo_agree=lambda ours, peer: close(ours, -as_numpy(peer)),
        ),
        case("lorentz_add", lambda: qv.lorentz_add(u, v, c), lambda: np_add(u, v, c)),
        case("lorentz_scalar", lambda: qv.lorentz_scalar(u, r, c), lambda: np_scalar(u, r, c)),
        case(
            "lorentz_distance",
            lambda: qv.lorentz_distance(u, v, c),
            lambda: np_distance(u, v, c),
            geo.get("dist"),
        ),
        case("lorentz_to_klein", lambda: qv.lorentz_to_klein(u, c), lambda: np_to_klein(u)),
        case(
            "lorentz_to_poincare",
            lambda: qv.lorentz_to_poincare(u, c),
            lambda: np_to_poincare(u, c),
            geo.get("poincare"),
        ),
        case(
            "lorentz_layer_forward",
            lambda: qv.lorentz_layer_forward(u, v, c, t),
            lambda: np_forward(u, v, c, t),
            geo.get("layer"),
        ),
        case(
            "lorentz_ball_layer_backward_cpu",
            lambda: qv.lorentz_ball_layer_backward_cpu(g, u, v, c, t),
            lambda: np_backward(g, u, v, c, t),
            geo.get("layer_vjp"),
            threads=1,
        ),
        case(
            "lorentz_layer_dynamic_backward_cpu",
            lambda: qv.lorentz_layer_dynamic_backward_cpu(g, u, v, *learned, t),
            lambda: np_backward(g, u, v, None, t, learned),
            geo.get("layer_learned_vjp"),
            threads=1,
            agree=grads_agree,
        ),
    ]
