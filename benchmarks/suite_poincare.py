"""Poincaré ball: Möbius operations and their gradients, the maps, the ball layer and the Adam step.

Peers: a NumPy evaluation of the same formulas, and geoopt's PoincareBall (curvature -c is geoopt's
c, the same sign convention as ours) on PyTorch, backward passes through torch autograd. geoopt's
functions are called with project=False: on points inside the ball its projection changes nothing
and only costs time. The Adam step's geoopt peer is our step written with PoincareBall's
egrad2rgrad and expmap; RiemannianAdam.step is timed beside it as a yardstick, not compared, since
its update differs (a second moment per row, λ²‖g‖², and the first moment transported).
"""

import ball_reference as ref  # the tests' NumPy evaluations of the ball formulas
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
    atanh,
    autograd,
    ball_points,
    batches,
    copy_into,
    grads_agree,
    kappa_chain,
    learned_curvature,
    leaves,
    rowsum,
    tensors,
    torch_curvature,
)
from harness import Case, Peer, close
from peers import geoopt, torch

TITLE = "Poincaré ball"
P = qv.poincare
ROWWISE = True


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


def np_to_klein(x, c):
    return x * 2 / np.maximum(rowsum(x * x) * c + 1, F(1e-6))


def np_to_lorentz(x, c):
    x2 = rowsum(x * x)
    den = np.maximum(1 - x2 * c, F(1e-6)) * np.sqrt(c)
    return np.concatenate([(x2 * c + 1) / den, (x * 2) / den], axis=1)


def np_layer_backward(g, u, v, c, t):
    ga, gb = ref.mobius_add_vjp(g, ref.mobius_scalar(u, c, 1 - t), ref.mobius_scalar(v, c, t), c)
    return np_scalar_vjp(ga, u, c, 1 - t), np_scalar_vjp(gb, v, c, t)


def np_scalar_grad_c(x, c, r):
    n = np.maximum(np.sqrt(rowsum(x * x)), F(1e-6))
    s = np.sqrt(c)
    a = np.minimum(n * s, F(0.99999))
    t = np.tanh(atanh(a) * r)
    dtc = ((((1 - t * t) * r) * (1 / np.maximum(1 - a * a, F(1e-6)))) * n) * (F(0.5) / s)
    return (((dtc * s) - t * (F(0.5) / s)) / (n * c)) * x


def np_add_dynamic_backward(g, u, v, kappa, c_min, c_max):
    sigma, c = learned_curvature(kappa, c_min, c_max)
    gc = (g * ref.mobius_add_grad_c(u, v, c)).sum()
    return (*ref.mobius_add_vjp(g, u, v, c), kappa_chain(sigma, c_min, c_max) * gc)


def np_layer_dynamic_backward(g, u, v, kappa, c_min, c_max, t):
    sigma, c = learned_curvature(kappa, c_min, c_max)
    a, b = ref.mobius_scalar(u, c, 1 - t), ref.mobius_scalar(v, c, t)
    ga, gb = ref.mobius_add_vjp(g, a, b, c)
    gc = (
        (g * ref.mobius_add_grad_c(a, b, c)).sum()
        + (ga * np_scalar_grad_c(u, c, 1 - t)).sum()
        + (gb * np_scalar_grad_c(v, c, t)).sum()
    )
    grads = np_scalar_vjp(ga, u, c, 1 - t), np_scalar_vjp(gb, v, c, t)
    return (*grads, kappa_chain(sigma, c_min, c_max) * gc)


def np_adam(x, grad, m, v, step, c, lr, b1, b2, eps, margin):
    lam = 2 / np.maximum(1 - rowsum(x * x) * c, F(1e-6))
    rgrad = grad * (1 / (lam * lam))
    m = b1 * m + (1 - b1) * rgrad
    v = b2 * v + (1 - b2) * (rgrad * rgrad)
    m_hat, v_hat = m / (1 - b1 ** F(step)), v / (1 - b2 ** F(step))
    x_new = ref.exp_at(x, (-(m_hat * lr)) / (np.sqrt(v_hat) + eps), c)
    limit = 1 / np.sqrt(c) - (margin if margin > 0 else F(1e-5))
    norm = np.maximum(np.sqrt(rowsum(x_new * x_new)), F(1e-6))
    return np.where(limit < norm, x_new * (limit / norm), x_new), m, v


def geoopt_adam(ball, x, grad, m, v, step, c, lr, b1, b2, eps, margin):
    rgrad = ball.egrad2rgrad(x, grad)
    m = m * b1 + rgrad * (1 - b1)
    v = v * b2 + rgrad * rgrad * (1 - b2)
    m_hat, v_hat = m / (1 - b1**step), v / (1 - b2**step)
    x_new = ball.expmap(x, -(m_hat * lr) / (v_hat.sqrt() + eps), project=False)
    limit = 1 / c**0.5 - margin
    norm = x_new.norm(dim=1, keepdim=True).clamp_min(1e-6)
    return torch.where(limit < norm, x_new * (limit / norm), x_new), m, v


def cases(rows, smoke=False):
    u, v, g = batches(0, rows, ball_points)
    moments = np.random.default_rng(10)
    m, sq = ball_points(moments, rows, D, 1e-3), ball_points(moments, rows, D, 1e-3) ** 2
    c, t, r, eps, size = C, T, R, F(1e-5), f"{rows}×{D}"
    learned = KAPPA, C_MIN, C_MAX
    adam = (3, c, F(1e-2), F(0.9), F(0.999), F(1e-8), F(1e-5))

    def case(op, ours, numpy, geo=None, copy=None, yardstick=None, agree=close):
        peers = {"numpy": Peer(numpy, goal=4.0)}
        if geo is not None:
            peers["geoopt"] = Peer(geo, goal=2.0)
        if yardstick is not None:
            peers["RiemannianAdam"] = Peer(yardstick, same=False)
        if copy is not None:
            peers["copy"] = Peer(copy, same=False, goal=0.5)
        return Case(op, size, ours, peers, agree=agree)

    geo = {}
    if geoopt is not None:
        ball = geoopt.PoincareBall(c=float(c))
        tu, tv, tg, tm, tsq = tensors(u, v, g, m, sq)
        lu, lv = leaves(u, v)
        lu1 = leaves(u)
        tr, tt, tt1 = (torch.tensor(float(x)) for x in (r, t, 1 - t))  # geoopt takes factors as tensors

        def layer(a, b):
            return ball.mobius_add(
                ball.mobius_scalar_mul(tt1, a, project=False),
                ball.mobius_scalar_mul(tt, b, project=False),
                project=False,
            )

        def add(a, b):
            return ball.mobius_add(a, b, project=False)

        param = geoopt.ManifoldParameter(torch.from_numpy(u.copy()), manifold=ball)
        param.grad = tg.clone()
        optimizer = geoopt.optim.RiemannianAdam([param], lr=float(adam[2]), eps=float(adam[5]))
        smath = geoopt.manifolds.stereographic.math

        def add_learned(a, b, kappa):
            return smath.mobius_add(a, b, k=-torch_curvature(kappa))

        def layer_learned(a, b, kappa):
            k = -torch_curvature(kappa)
            return smath.mobius_add(
                smath.mobius_scalar_mul(tt1, a, k=k), smath.mobius_scalar_mul(tt, b, k=k), k=k
            )

        with_kappa = leaves(u, v, np.array(KAPPA))
        geo = {
            "add": lambda: add(tu, tv),
            "scalar": lambda: ball.mobius_scalar_mul(tr, tu, project=False),
            "add_vjp": autograd(add, (lu, lv), tg),
            "scalar_vjp": autograd(lambda a: ball.mobius_scalar_mul(tr, a, project=False), lu1, tg),
            "exp": lambda: ball.expmap(tu, tv, project=False),
            "log": lambda: ball.logmap(tu, tv),
            "dist": lambda: ball.dist(tu, tv),
            "lorentz": lambda: geoopt.manifolds.lorentz.math.poincare_to_lorentz(tu, torch.tensor(1 / c)),
            "layer": lambda: layer(tu, tv),
            "layer_vjp": autograd(layer, (lu, lv), tg),
            "add_learned_vjp": autograd(add_learned, with_kappa, tg),
            "layer_learned_vjp": autograd(layer_learned, with_kappa, tg),
            "adam": lambda: geoopt_adam(ball, tu, tg, tm, tsq, *map(float, adam)),
            "riemannian_adam": optimizer.step,
        }

    return [
        case(
            "mobius_add_cpu",
            lambda: qv.mobius_add_cpu(u, v, c),
            lambda: ref.mobius_add(u, v, c),
            geo.get("add"),
            copy=copy_into(u),
        ),
        case(
            "mobius_scalar_cpu",
            lambda: qv.mobius_scalar_cpu(u, r, c),
            lambda: ref.mobius_scalar(u, c, r),
            geo.get("scalar"),
        ),
        case(
            "poincare.mobius_add_vjp_cpu",
            lambda: P.mobius_add_vjp_cpu(g, u, v, c),
            lambda: ref.mobius_add_vjp(g, u, v, c),
            geo.get("add_vjp"),
        ),
        case(
            "poincare.mobius_scalar_vjp_cpu",
            lambda: P.mobius_scalar_vjp_cpu(g, u, c, r),
            lambda: np_scalar_vjp(g, u, c, r),
            geo.get("scalar_vjp"),
        ),
        case(
            "poincare.poincare_exp_at_cpu",
            lambda: P.poincare_exp_at_cpu(u, v, c, eps),
            lambda: ref.exp_at(u, v, c),
            geo.get("exp"),
        ),
        case(
            "poincare.poincare_log_at_cpu",
            lambda: P.poincare_log_at_cpu(u, v, c, eps),
            lambda: ref.log_at(u, v, c, eps),
            geo.get("log"),
        ),
        case(
            "poincare.poincare_distance_cpu",
            lambda: P.poincare_distance_cpu(u, v, c, eps),
            lambda: ref.distance(u, v, c, eps),
            geo.get("dist"),
        ),
        case(
            "poincare.poincare_to_klein_cpu", lambda: P.poincare_to_klein_cpu(u, c), lambda: np_to_klein(u, c)
        ),
        case(
            "poincare.poincare_to_lorentz_cpu",
            lambda: P.poincare_to_lorentz_cpu(u, c),
            lambda: np_to_lorentz(u, c),
            geo.get("lorentz"),
        ),
        case(
            "poincare.poincare_ball_layer_cpu",
            lambda: P.poincare_ball_layer_cpu(u, v, c, t),
            lambda: ref.ball_layer(u, v, c, t),
            geo.get("layer"),
        ),
        case(
            "poincare.poincare_ball_layer_backward_cpu",
            lambda: P.poincare_ball_layer_backward_cpu(g, u, v, c, t),
            lambda: np_layer_backward(g, u, v, c, t),
            geo.get("layer_vjp"),
        ),
        case(
            "mobius_add_dynamic_backward_cpu",
            lambda: qv.mobius_add_dynamic_backward_cpu(g, u, v, *learned),
            lambda: np_add_dynamic_backward(g, u, v, *learned),
            geo.get("add_learned_vjp"),
            agree=grads_agree,
        ),
        case(
            "poincare.poincare_ball_layer_dynamic_backward_cpu",
            lambda: P.poincare_ball_layer_dynamic_backward_cpu(g, u, v, *learned, t),
            lambda: np_layer_dynamic_backward(g, u, v, *learned, t),
            geo.get("layer_learned_vjp"),
            agree=grads_agree,
        ),
        case(
            "poincare.poincare_riemannian_adam_step_cpu",
            lambda: P.poincare_riemannian_adam_step_cpu(u, g, m, sq, *adam),
            lambda: np_adam(u, g, m, sq, *adam),
            geo.get("adam"),
            yardstick=geo.get("riemannian_adam"),
        ),
    ]
