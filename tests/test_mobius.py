import numpy as np
import pytest
import quorvane as qv
from ball_reference import (
    curvature,
    mobius_add,
    mobius_add_grad_c,
    mobius_add_vjp,
    mobius_scalar,
    numeric_grad,
)

P = qv.poincare
TOL = dict(rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("c", [1.0, 0.3, -0.5, 0.0])
def test_mobius_add_matches_formula(points, c):
    u, v = points(7, 5), points(7, 5)
    np.testing.assert_allclose(qv.mobius_add_cpu(u, v, c), mobius_add(u, v, c), **TOL)


def test_mobius_add_identity_and_broadcasting(points, panic):
    u, v = points(6, 4), points(6, 4)
    zeros = np.zeros_like(u)
    np.testing.assert_allclose(qv.mobius_add_cpu(u, zeros, 1.0), u, rtol=1e-6)
    np.testing.assert_allclose(qv.mobius_add_cpu(zeros, v, 1.0), v, rtol=1e-6)
    one = u[:1]
    out = qv.mobius_add_cpu(one, v, 1.0)
    assert out.shape == (6, 4)
    np.testing.assert_allclose(out, mobius_add(np.repeat(one, 6, 0), v, 1.0), **TOL)
    col = points(6, 1)  # one column stretched across v's columns
    np.testing.assert_allclose(qv.mobius_add_cpu(col, v, 1.0), mobius_add(col, v, 1.0), **TOL)
    with pytest.raises(panic):
        qv.mobius_add_cpu(points(3, 4), points(5, 4), 1.0)


def test_mobius_scalar_branches(points):
    u = points(8, 3)
    # near-zero curvature is Euclidean, exactly
    np.testing.assert_array_equal(qv.mobius_scalar_cpu(u, 2.0, 1e-7), np.float32(2.0) * u)
    # r = 1 on the ball returns the points
    np.testing.assert_allclose(qv.mobius_scalar_cpu(u, 1.0, 1.0), u, rtol=2e-5, atol=1e-7)
    for c, r in [(1.0, 0.3), (2.5, -1.7), (-1.0, 0.5), (-0.3, 2.0)]:
        got = qv.mobius_scalar_cpu(u, r, c)
        assert np.all(np.isfinite(got))
        np.testing.assert_allclose(got, mobius_scalar(u, c, r), **TOL)


def test_mobius_scalar_ceiling_and_zero_row():
    x = np.array([[3.0, 4.0], [0.0, 0.0]], dtype=np.float32)
    out = qv.mobius_scalar_cpu(x, 1.0, 1.0)
    assert np.linalg.norm(out[0]) == pytest.approx(0.99999, abs=1e-6)
    np.testing.assert_array_equal(out[1], [0.0, 0.0])


def _loss_grad(f, g, *args):
    """Gradient of sum(g * f(args)) with respect to each array argument (float64)."""
    g = g.astype(np.float64)
    args = [a.astype(np.float64) for a in args]
    grads = []
    for k in range(len(args)):

        def loss(x, k=k):
            a = list(args)
            a[k] = x
            return float(np.sum(g * f(*a)))

        grads.append(numeric_grad(loss, args[k]))
    return grads


@pytest.mark.parametrize("c", [1.0, 0.7, -0.4])
def test_mobius_add_vjp_matches_finite_differences(points, rng, c):
    x, y = points(4, 3), points(4, 3)
    g = rng.standard_normal((4, 3)).astype(np.float32)
    gx, gy = P.mobius_add_vjp_cpu(g, x, y, c)
    ex, ey = _loss_grad(lambda a, b: mobius_add(a, b, c), g, x, y)
    np.testing.assert_allclose(gx, ex, rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(gy, ey, rtol=1e-3, atol=1e-4)


def dyadic(rng, shape):
    """Multiples of 1/8: row sums of squares and products are exact in any order."""
    return (rng.integers(-3, 4, size=shape) / 8).astype(np.float32)


@pytest.mark.parametrize("c", [1.0, 0.75, -0.5])
@pytest.mark.parametrize("shapes", [((4, 3),) * 3, ((1, 3), (4, 3), (4, 1)), ((4, 1), (1, 3), (4, 3))])
def test_mobius_add_gradients_follow_the_written_grouping(rng, c, shapes):
    # Width 3 keeps every row sum in one fixed order, so the f32 results must agree bit for bit.
    g, x, y = (dyadic(rng, s) for s in shapes)
    for got, expected in zip(P.mobius_add_vjp_cpu(g, x, y, c), mobius_add_vjp(g, x, y, c), strict=True):
        np.testing.assert_array_equal(got, expected)
    # kappa = 0 gives sigma = 1/2 exactly; one row keeps the all-element sum in order too.
    c_min, c_max = np.float32(0.25), np.float32(0.25 + 2 * c)
    g1, x1, y1 = g[:1], x[:1], y[:1]
    *_, gk = qv.mobius_add_dynamic_backward_cpu(g1, x1, y1, 0.0, c_min, c_max)
    mid = (c_max - c_min) * np.float32(0.5) + c_min
    gc = np.sum(g1 * mobius_add_grad_c(x1, y1, mid), dtype=np.float32)
    assert gk == ((c_max - c_min) * np.float32(0.5)) * np.float32(0.5) * gc


@pytest.mark.parametrize("c, r", [(1.0, 0.6), (2.0, -1.3), (-1.0, 0.7), (0.0, 1.5)])
def test_mobius_scalar_vjp_matches_finite_differences(points, rng, c, r):
    x = points(5, 4, 0.6)
    g = rng.standard_normal((5, 4)).astype(np.float32)
    (ex,) = _loss_grad(lambda a: mobius_scalar(a, c, r), g, x)
    np.testing.assert_allclose(P.mobius_scalar_vjp_cpu(g, x, c, r), ex, rtol=1e-3, atol=1e-4)


def test_mobius_scalar_vjp_identity_and_zero_row(points, rng):
    x = points(5, 4)
    g = rng.standard_normal((5, 4)).astype(np.float32)
    np.testing.assert_allclose(P.mobius_scalar_vjp_cpu(g, x, 1.0, 1.0), g, rtol=1e-4, atol=1e-5)
    zero = np.zeros((1, 4), np.float32)
    a = np.float32(1e-6) * np.float32(1.0)
    s = np.tanh(0.5 * np.log1p((2 * a) / (1 - a)) * np.float32(0.5)) / a
    np.testing.assert_allclose(P.mobius_scalar_vjp_cpu(g[:1], zero, 1.0, 0.5), g[:1] * s, rtol=1e-5)


def test_dynamic_curvature(points, rng):
    u, v = points(4, 3), points(4, 3)
    g = rng.standard_normal((4, 3)).astype(np.float32)
    out, c = qv.mobius_add_dynamic_cpu(u, v, 0.0, 0.2, 1.4)
    assert c == pytest.approx(0.8, abs=1e-7)
    np.testing.assert_allclose(out, mobius_add(u, v, np.float32(c)), **TOL)
    _, _, gk = qv.mobius_add_dynamic_backward_cpu(g, u, v, 0.3, 0.9, 0.9)
    assert gk == 0.0

    kappa, c_min, c_max = 0.4, 0.3, 1.7
    gu, gv, gk = qv.mobius_add_dynamic_backward_cpu(g, u, v, kappa, c_min, c_max)
    ex, ey = _loss_grad(lambda a, b: mobius_add(a, b, curvature(kappa, c_min, c_max, np.float64)), g, u, v)
    np.testing.assert_allclose(gu, ex, rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(gv, ey, rtol=1e-3, atol=1e-4)
    u64, v64, g64 = (a.astype(np.float64) for a in (u, v, g))
    (ek,) = numeric_grad(
        lambda k: np.sum(g64 * mobius_add(u64, v64, curvature(k[0], c_min, c_max, np.float64))),
        np.array([kappa]),
        h=1e-5,
    )
    assert gk == pytest.approx(ek, rel=1e-3, abs=1e-5)


def test_layerwise_selection(points, rng):
    u, v = points(3, 2), points(3, 2)
    g = rng.standard_normal((3, 2)).astype(np.float32)
    kappas = [1.5, -0.5]
    for idx, kappa in [(0, 1.5), (1, -0.5), (2, 0.0), (10**12, 0.0)]:
        out, c = qv.mobius_add_layerwise_cpu(u, v, kappas, idx, 0.5, 1.5)
        dyn_out, dyn_c = qv.mobius_add_dynamic_cpu(u, v, kappa, 0.5, 1.5)
        assert c == dyn_c
        np.testing.assert_array_equal(out, dyn_out)
        back = qv.mobius_add_layerwise_backward_cpu(g, u, v, tuple(kappas), idx, 0.5, 1.5)
        dyn_back = qv.mobius_add_dynamic_backward_cpu(g, u, v, kappa, 0.5, 1.5)
        for a, b in zip(back, dyn_back, strict=True):
            np.testing.assert_array_equal(a, b)
    assert qv.mobius_add_layerwise_cpu(u, v, kappas, 2, 0.5, 1.5)[1] == 1.0
    assert qv.mobius_add_layerwise_cpu(u, v, [], 0, 0.5, 1.5)[1] == 1.0


def test_project_to_ball():
    x = np.array([[0.3, 0.4], [3.0, 4.0], [0.0, 0.0], [np.nan, 1.0]], dtype=np.float32)
    out = P.project_to_ball_cpu(x, 1e-5)
    np.testing.assert_array_equal(out[0], x[0])
    np.testing.assert_allclose(np.linalg.norm(out[1]), 0.99999, rtol=1e-6)
    np.testing.assert_allclose(out[1], x[1] * (np.float32(0.99999) / np.float32(5.0)), rtol=1e-6)
    np.testing.assert_array_equal(out[2], [0.0, 0.0])
    assert np.isnan(out[3, 0]) and out[3, 1] == 1.0
