import numpy as np
import pytest
import quorvane as qv
from ball_reference import (
    ball_layer,
    curvature,
    distance,
    exp_at,
    log_at,
    mobius_add,
    mobius_scalar,
    numeric_grad,
)

P = qv.poincare
TOL = dict(rtol=5e-5, atol=5e-6)


@pytest.mark.parametrize("c", [1.0, 0.4, 2.0])
def test_exp_and_log_match_formulas(points, c):
    x, v = points(6, 4, 0.4), points(6, 4, 0.9)
    y = points(6, 4, 0.4)
    np.testing.assert_allclose(P.poincare_exp_at_cpu(x, v, c, 1e-5), exp_at(x, v, c), **TOL)
    np.testing.assert_allclose(P.poincare_log_at_cpu(x, y, c, 1e-5), log_at(x, y, c, 1e-5), **TOL)


def test_exp_log_edge_cases(points):
    x, v = points(5, 3), points(5, 3, 1.0)
    zeros = np.zeros_like(v)
    np.testing.assert_allclose(P.poincare_exp_at_cpu(x, zeros, 1.0, 1e-5), x, rtol=1e-6)
    np.testing.assert_array_equal(
        P.poincare_exp_at_cpu(x, v, 1.0, 0.1), P.poincare_exp_at_cpu(x, v, 1.0, 1e-5)
    )
    np.testing.assert_array_equal(P.poincare_exp_at_cpu(x, v, 5e-7, 1e-5), x + v)
    np.testing.assert_array_equal(P.poincare_log_at_cpu(x, v, 0.0, 1e-5), v - x)
    np.testing.assert_allclose(P.poincare_log_at_cpu(x, x, 1.0, 1e-5), 0.0, atol=1e-6)
    back = P.poincare_log_at_cpu(x, P.poincare_exp_at_cpu(x, v, 1.0, 1e-5), 1.0, 1e-5)
    np.testing.assert_allclose(back, v, rtol=1e-3, atol=1e-4)


def test_distance(points):
    u, v = points(8, 3), points(8, 3)
    d = P.poincare_distance_cpu(u, v, 1.0, 1e-5)
    assert d.shape == (8,)
    np.testing.assert_allclose(d, distance(u, v, 1.0, 1e-5), **TOL)
    # against the closed form arcosh(1 + 2z) in float64
    u64, v64 = u.astype(np.float64), v.astype(np.float64)
    z = np.sum((u64 - v64) ** 2, 1) / ((1 - np.sum(u64**2, 1)) * (1 - np.sum(v64**2, 1)))
    np.testing.assert_allclose(d, np.arccosh(1 + 2 * z), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(P.poincare_distance_cpu(u, u, 1.0, 1e-5), 0.0, atol=2e-3)
    boundary = np.array([[1.0, 0.0], [0.0, -1.0]], dtype=np.float32)
    eps = np.float32(1e-5)
    bound = 0.5 * np.log1p(2 * (1 - eps) / eps) * 2
    db = P.poincare_distance_cpu(boundary, boundary[::-1], 1.0, eps)
    assert np.all(db <= bound * (1 + 1e-6)) and np.all(np.isfinite(db))


def test_conversions(points):
    x = points(6, 3)
    for c in (1.0, 0.5):
        k = P.poincare_to_klein_cpu(x, c)
        x2 = np.sum(x * x, 1, keepdims=True)
        np.testing.assert_allclose(k, (x * 2) / (x2 * np.float32(c) + 1), **TOL)
        lor = P.poincare_to_lorentz_cpu(x, c)
        assert lor.shape == (6, 4)
        den = (1 - x2 * np.float32(c)) * np.sqrt(np.float32(c))
        np.testing.assert_allclose(lor[:, :1], (x2 * np.float32(c) + 1) / den, **TOL)
        np.testing.assert_allclose(lor[:, 1:], (x * 2) / den, **TOL)
    lor = P.poincare_to_lorentz_cpu(x, 1.0).astype(np.float64)
    np.testing.assert_allclose(-(lor[:, 0] ** 2) + np.sum(lor[:, 1:] ** 2, 1), -1.0, rtol=1e-5)
    zeros = np.zeros((2, 3), np.float32)
    np.testing.assert_array_equal(P.poincare_to_klein_cpu(zeros, 1.0), zeros)
    np.testing.assert_array_equal(P.poincare_to_lorentz_cpu(zeros, 1.0), [[1, 0, 0, 0]] * 2)
    np.testing.assert_array_equal(qv.poincare_to_klein_cpu(x, 0.7), P.poincare_to_klein_cpu(x, 0.7))
    np.testing.assert_array_equal(qv.poincare_to_lorentz_cpu(x, 0.7), P.poincare_to_lorentz_cpu(x, 0.7))


@pytest.mark.parametrize("c, t", [(1.0, 0.3), (0.5, 0.8), (-0.5, 0.4), (2.0, 1.5)])
def test_ball_layer_matches_formula(points, c, t):
    u, v = points(7, 4), points(7, 4)
    np.testing.assert_allclose(P.poincare_ball_layer_cpu(u, v, c, t), ball_layer(u, v, c, t), **TOL)


def test_ball_layer_edge_cases(points):
    u, v = points(5, 3), points(5, 3)
    np.testing.assert_allclose(P.poincare_ball_layer_cpu(u, v, 1.0, 0.0), u, rtol=5e-5, atol=1e-7)
    np.testing.assert_allclose(P.poincare_ball_layer_cpu(u, v, 1.0, 1.0), v, rtol=5e-5, atol=1e-7)
    t = np.float32(0.3)
    np.testing.assert_array_equal(P.poincare_ball_layer_cpu(u, v, 0.0, t), (1 - t) * u + t * v)
    out, c = P.poincare_ball_layer_layerwise_cpu(u, v, 2.0, 1, 0.2, 1.0, 0.3)
    assert c == pytest.approx(0.6, abs=1e-7)
    a = P.poincare_ball_layer_layerwise_cpu(u, v, 0.7, 0, 0.2, 1.0, 0.3)
    b = P.poincare_ball_layer_dynamic_cpu(u, v, 0.7, 0.2, 1.0, 0.3)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1] == b[1]
    np.testing.assert_allclose(b[0], ball_layer(u, v, np.float32(b[1]), 0.3), **TOL)


def _grads(g, u, v, c, t):
    g, u, v = (a.astype(np.float64) for a in (g, u, v))
    gu = numeric_grad(lambda x: np.sum(g * ball_layer(x, v, c, t)), u)
    gv = numeric_grad(lambda x: np.sum(g * ball_layer(u, x, c, t)), v)
    return gu, gv


@pytest.mark.parametrize("c, t", [(1.0, 0.3), (0.6, 0.7), (-0.5, 0.4), (0.0, 0.6)])
def test_ball_layer_backward_matches_finite_differences(points, rng, c, t):
    u, v = points(4, 3), points(4, 3)
    g = rng.standard_normal((4, 3)).astype(np.float32)
    gu, gv = P.poincare_ball_layer_backward_cpu(g, u, v, c, t)
    eu, ev = _grads(g, u, v, c, t)
    np.testing.assert_allclose(gu, eu, rtol=2e-3, atol=2e-4)
    np.testing.assert_allclose(gv, ev, rtol=2e-3, atol=2e-4)


def test_dynamic_backward(points, rng):
    u, v = points(4, 3), points(4, 3)
    g = rng.standard_normal((4, 3)).astype(np.float32)
    kappa, c_min, c_max, t = 0.3, 0.4, 1.6, 0.35
    gu, gv, gk = P.poincare_ball_layer_dynamic_backward_cpu(g, u, v, kappa, c_min, c_max, t)
    c = curvature(kappa, c_min, c_max, np.float64)
    eu, ev = _grads(g, u, v, c, t)
    np.testing.assert_allclose(gu, eu, rtol=2e-3, atol=2e-4)
    np.testing.assert_allclose(gv, ev, rtol=2e-3, atol=2e-4)
    g64, u64, v64 = (a.astype(np.float64) for a in (g, u, v))
    (ek,) = numeric_grad(
        lambda k: np.sum(g64 * ball_layer(u64, v64, curvature(k[0], c_min, c_max, np.float64), t)),
        np.array([kappa]),
        h=1e-5,
    )
    assert gk == pytest.approx(ek, rel=2e-3, abs=1e-5)
    layerwise = P.poincare_ball_layer_layerwise_backward_cpu(g, u, v, kappa, 0, c_min, c_max, t)
    for a, b in zip(layerwise, (gu, gv, gk), strict=True):
        np.testing.assert_array_equal(a, b)
    assert P.poincare_ball_layer_dynamic_backward_cpu(g, u, v, kappa, 0.8, 0.8, t)[2] == 0.0
    assert gu.shape == u.shape and gv.shape == v.shape


def adam_reference(x, grad, m, v, step, c, lr, b1, b2, eps, max_norm_eps):
    f = np.float32
    c, lr, b1, b2, eps = f(c), f(lr), f(b1), f(b2), f(eps)
    if abs(c) < 1e-6:
        rgrad = grad.copy()
    else:
        lam = 2 / np.maximum(1 - np.sum(x * x, 1, keepdims=True) * c, f(1e-6))
        rgrad = grad * (1 / (lam * lam))
    m = b1 * m + (1 - b1) * rgrad
    v = b2 * v + (1 - b2) * (rgrad * rgrad)
    s = f(step)
    mh, vh = m / (1 - b1**s), v / (1 - b2**s)
    u = (-(mh * lr)) / (np.sqrt(vh) + eps)
    if abs(c) < 1e-6:
        return x + u, m, v
    xn = exp_at(x, u, c)
    me = f(max_norm_eps) if max_norm_eps > 0 else f(1e-5)
    maxn = (1 / np.sqrt(c) if c > 0 else f(1)) - me
    nr = np.maximum(np.linalg.norm(xn, axis=1, keepdims=True), f(1e-6))
    return np.where(maxn < nr, xn * (maxn / nr), xn), m, v


@pytest.mark.parametrize(
    "step, c, max_norm_eps", [(1, 1.0, 1e-3), (3, 4.0, 1e-3), (7, 1.0, 0.0), (2, 0.0, 1e-3), (5, 0.5, -1.0)]
)
def test_adam_step_matches_formula(points, rng, step, c, max_norm_eps):
    x = points(6, 4, 0.45)
    grad = rng.standard_normal((6, 4)).astype(np.float32)
    m = (rng.standard_normal((6, 4)) * 0.1).astype(np.float32)
    v = (rng.uniform(0, 0.1, (6, 4))).astype(np.float32)
    args = (x, grad, m, v, step, c, 0.05, 0.9, 0.999, 1e-8, max_norm_eps)
    before = [a.copy() for a in (x, grad, m, v)]
    got = P.poincare_riemannian_adam_step_cpu(*args)
    for a, b in zip((x, grad, m, v), before, strict=True):
        np.testing.assert_array_equal(a, b)
    for g, e in zip(got, adam_reference(*args), strict=True):
        np.testing.assert_allclose(g, e, rtol=1e-4, atol=1e-6)
    if c > 0:
        me = max_norm_eps if max_norm_eps > 0 else 1e-5
        assert np.all(np.linalg.norm(got[0], axis=1) <= (1 / np.sqrt(c) - me) * (1 + 1e-6))


def test_adam_first_step_and_limits(points, rng):
    x = points(4, 3, 0.3)
    grad = rng.standard_normal((4, 3)).astype(np.float32)
    zeros = np.zeros_like(x)
    xn, m, v = P.poincare_riemannian_adam_step_cpu(x, zeros, zeros, zeros, 1, 1.0, 0.1, 0.9, 0.99, 1e-8, 1e-3)
    np.testing.assert_allclose(xn, x, rtol=1e-6)
    assert not m.any() and not v.any()
    # zero curvature: plain Adam, no projection even outside the unit ball
    far = np.full((2, 3), 3.0, np.float32)
    xn, m, v = P.poincare_riemannian_adam_step_cpu(
        far, grad[:2], zeros[:2], zeros[:2], 1, 0.0, 0.1, 0.9, 0.99, 1e-8, 0
    )
    np.testing.assert_allclose(m, np.float32(0.1) * grad[:2], rtol=1e-6)
    np.testing.assert_allclose(v, np.float32(0.01) * grad[:2] ** 2, rtol=1e-5)
    np.testing.assert_allclose(xn, far - 0.1 * grad[:2] / (np.abs(grad[:2]) + 1e-8), rtol=1e-5)
    # a radius at or below the margin sends rows to zero
    xn, _, _ = P.poincare_riemannian_adam_step_cpu(x, grad, zeros, zeros, 1, 1e10, 0.1, 0.9, 0.99, 1e-8, 1e-5)
    np.testing.assert_array_equal(xn, 0.0)


def test_adam_moment_shapes_must_agree(points, rng, panic):
    x = points(4, 3)
    grad = rng.standard_normal((4, 3)).astype(np.float32)
    with pytest.raises(panic):
        P.poincare_riemannian_adam_step_cpu(x, grad, grad[:2], grad, 1, 1.0, 0.1, 0.9, 0.99, 1e-8, 1e-3)
    with pytest.raises(OverflowError):
        P.poincare_riemannian_adam_step_cpu(x, grad, grad, grad, -1, 1.0, 0.1, 0.9, 0.99, 1e-8, 1e-3)


def test_stretched_columns_in_every_kernel(points, rng):
    # Points of one column against a gradient of three: the one-column rows are
    # stretched, everywhere, exactly as NumPy broadcasting does.
    u, v = points(4, 1), points(4, 1)
    g = rng.standard_normal((4, 3)).astype(np.float32)
    wide = [np.repeat(a, 3, axis=1) for a in (u, v)]
    gu, gv = P.poincare_ball_layer_backward_cpu(g, u, v, 1.0, 0.3)
    assert gu.shape == gv.shape == (4, 3)
    assert np.all(np.isfinite(gu)) and np.all(np.isfinite(gv))
    x, y = P.mobius_add_vjp_cpu(g, u, v, 1.0)
    a = mobius_scalar(u, 1.0, 0.7)
    np.testing.assert_allclose(
        P.poincare_ball_layer_cpu(u, wide[1], 1.0, 0.3), ball_layer(u, wide[1], 1.0, 0.3), **TOL
    )
    np.testing.assert_allclose(qv.mobius_add_cpu(a, wide[1], 1.0), mobius_add(a, wide[1], 1.0), **TOL)
    assert x.shape == y.shape == (4, 3)
