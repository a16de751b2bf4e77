"""Riemannian layers: metric tensors, geodesic maps, Bellman–Lagrangian
dynamics and the unified layer.

References are NumPy evaluations of the documented formulas in float32 with
the same operation order; where a kind delegates to a hyperbolic model, the
reference is that model's own NumPy evaluation or its public function.
"""

import ball_reference as ball
import numpy as np
import pytest
from hyperbolic_refs import col, sum_lr
from quorvane import _native

F32 = np.float32
FLOOR = F32(1e-7)
KINDS = ["poincare", "lorentz", "klein", "diagonal"]


# ---- references -------------------------------------------------------------


def floor(a, bound=FLOOR):
    return np.where(a >= bound, a, F32(bound))


def softplus(z):
    return np.where(z > 20, z, np.log(np.exp(z) + F32(1)))


def ref_metric(kind, x, c, w=None):
    c = F32(c)
    n, d = x.shape
    s = sum_lr(x * x)
    if kind == "poincare":
        lam = F32(2) / floor(F32(1) - s * c)
        return np.repeat(col(lam * lam), d, axis=1)
    if kind == "lorentz":
        g = -np.ones((n, d), F32)
        g[:, :1] = 1
        return g
    if kind == "klein":
        f = col(F32(1) / floor(F32(1) - c * s))
        return (((c * x) * x) * f + F32(1)) * f
    w = np.ones(d, F32) if w is None else w[:d]
    return softplus(w * x) + FLOOR


def ref_inverse(kind, x, c, w=None):
    g = ref_metric(kind, x, c, w)
    return g if kind == "lorentz" else F32(1) / floor(g)


def ref_christoffel(kind, x, c, w=None):
    """Diagonal Γ_i[j][j] as an n × d array."""
    c = F32(c)
    gap = col(floor(F32(1) - sum_lr(x * x) * c))
    if kind == "poincare":
        return ((c + c) / gap) * x
    if kind == "klein":
        return (c / gap) * x
    if kind == "lorentz":
        return np.zeros_like(x)
    w = np.ones(x.shape[1], F32) if w is None else w[: x.shape[1]]
    sigma = F32(1) / (F32(1) + np.exp((-x) * w))
    return ((sigma * w) * F32(0.5)) / (softplus(x * w) + FLOOR)


def ref_integrate(kind, x, v, t, c, w=None):
    """The velocity-Verlet integrator, step by step in float32."""
    t = F32(t)
    steps = min(int(np.ceil(t / F32(0.01))), 100) if t > 0 else 0
    X, V = x.copy(), v * t
    for _ in range(steps):
        a = -((ref_christoffel(kind, X, c, w) * V) * V)
        V = V + F32(0.005) * a
        X = X + F32(0.01) * V
        V = V + F32(0.005) * a
    return X


# ---- metric tensors ---------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_compute_metric_matches_formula(kind, points):
    x = points(6, 5, 0.9)
    np.testing.assert_allclose(_native.compute_metric(x, kind, 0.7), ref_metric(kind, x, 0.7), rtol=2e-6)


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("poincare", 4.0),
        ("klein", 1.0),
        ("diagonal", np.log(F32(2)) + FLOOR),
    ],
)
def test_metric_at_origin(kind, expected):
    g = _native.compute_metric(np.zeros((2, 3), F32), kind, 1.0)
    np.testing.assert_allclose(g, np.full((2, 3), expected, F32), rtol=1e-7)


def test_metric_floors_outside_the_ball():
    # 1 - c·|x|² ≤ 1e-7 on and outside the boundary: λ² = (2/1e-7)².
    x = np.array([[1.0, 0.0], [3.0, 4.0]], F32)
    g = _native.compute_metric(x, "poincare", 1.0)
    np.testing.assert_allclose(g, np.full((2, 2), (F32(2) / FLOOR) ** 2), rtol=1e-6)
    k = _native.compute_metric(x, "klein", 1.0)
    np.testing.assert_array_equal(k, ref_metric("klein", x, 1.0))


@pytest.mark.parametrize("d, row", [(3, [1, -1, -1]), (1, [1]), (0, [])])
def test_lorentz_metric_rows(d, row, rng):
    x = rng.standard_normal((4, d)).astype(F32)
    g = _native.compute_metric(x, "lorentz", 2.0)
    assert g.shape == (4, d)
    np.testing.assert_array_equal(g, np.tile(np.array(row, F32), (4, 1)))


def test_diagonal_metric_ignores_curvature_and_switches_at_twenty():
    x = np.array([[-30.0, 0.5, 19.5, 20.0, 20.5, 40.0]], F32)
    for c in (0.0, 1.0, -3.0):
        np.testing.assert_array_equal(_native.compute_metric(x, "diagonal", c), softplus(x) + FLOOR)


@pytest.mark.parametrize("kind", KINDS)
def test_geodesic_distance(kind, points):
    x, y = points(5, 4, 0.6), points(5, 4, 0.6)
    got = _native.geodesic_distance(x, y, kind, 1.3)
    assert got.shape == (5,)
    if kind == "poincare":
        want = ball.distance(x, y, 1.3, 1e-5)
    elif kind == "klein":
        want = _native.klein_distance(x, y, 1.3)
    elif kind == "lorentz":
        want = _native.lorentz_distance(x, y, 1.3)
    else:
        delta = x - y
        want = np.sqrt(sum_lr((delta * delta) * ref_metric("diagonal", x, 0.0)))
    np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-7)


def test_diagonal_distance_broadcasts_and_weights_at_x(points):
    x, y = points(3, 4), points(1, 4)
    delta = x - y
    want = np.sqrt(sum_lr((delta * delta) * ref_metric("diagonal", x, 0.0)))
    np.testing.assert_allclose(_native.geodesic_distance(x, y, "diagonal", 1.0), want, rtol=1e-6)


# ---- geodesic interpolation -------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("t", [0.0, 0.3, 1.0])
def test_geodesic_interpolate_per_kind(kind, t, points):
    x, y = points(4, 3, 0.6), points(4, 3, 0.6)
    got = _native.geodesic_interpolate(x, y, kind, 0.8, t)
    if kind == "poincare":
        want = ball.ball_layer(x, y, 0.8, t)
    elif kind == "lorentz":
        want = _native.lorentz_layer_forward(x, y, 0.8, t)
    elif kind == "klein":
        want = _native.klein_layer_forward(x, y, 0.8, t)
    else:
        want = x * (F32(1) - F32(t)) + y * F32(t)
    np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-7)


def test_diagonal_interpolation_end_points_and_default(points):
    x, y = points(3, 2), points(3, 2)
    np.testing.assert_array_equal(_native.geodesic_interpolate(x, y, "diagonal", 1.0, 0.0), x)
    np.testing.assert_array_equal(_native.geodesic_interpolate(x, y, "diagonal", 1.0, 1.0), y)
    np.testing.assert_array_equal(
        _native.geodesic_interpolate(x, y, "diagonal", 1.0), x * F32(0.5) + y * F32(0.5)
    )


# ---- names and bad input ----------------------------------------------------


@pytest.mark.parametrize("name", ["Poincare", "euclid", "", "klein "])
@pytest.mark.parametrize(
    "call",
    [
        lambda x, n: _native.compute_metric(x, n, 1.0),
        lambda x, n: _native.geodesic_distance(x, x, n, 1.0),
        lambda x, n: _native.geodesic_interpolate(x, x, n, 1.0),
    ],
)
def test_unknown_metric_name(name, call):
    with pytest.raises(ValueError) as err:
        call(np.zeros((2, 2), F32), name)
    assert str(err.value) == "Unknown metric type: " + name


def test_shape_mismatch_panics(panic):
    x, y = np.zeros((3, 2), F32), np.zeros((5, 2), F32)
    with pytest.raises(panic):
        _native.geodesic_distance(x, y, "diagonal", 1.0)
    with pytest.raises(panic):
        _native.geodesic_interpolate(x, y, "diagonal", 1.0)
    with pytest.raises(TypeError, match="^argument 'metric_type': "):
        _native.compute_metric(x, 3, 1.0)
