"""Riemannian layers: metric tensors, geodesic maps, Bellman–Lagrangian
dynamics and the unified layer.

References are NumPy evaluations of the documented formulas in float32 with
the same operation order; where a kind delegates to a hyperbolic model, the
reference is that model's own NumPy evaluation or its public function.
"""

import inspect

import ball_reference as ball
import numpy as np
import pytest
from hyperbolic_refs import col, sum_lr
from quorvane import _native
from registration_order import registered_block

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


@pytest.mark.parametrize("kind", KINDS)
def test_strided_and_empty_inputs(kind, points):
    x, y = points(5, 4), points(5, 4)
    xt = np.ascontiguousarray(x.T).T  # column-major
    np.testing.assert_array_equal(_native.compute_metric(xt, kind, 1.0), _native.compute_metric(x, kind, 1.0))
    np.testing.assert_array_equal(  # negative row strides
        _native.geodesic_distance(x[::-1], y[::-1], kind, 1.0),
        _native.geodesic_distance(x, y, kind, 1.0)[::-1],
    )
    empty = np.zeros((0, 4), F32)
    assert _native.compute_metric(empty, kind, 1.0).shape == (0, 4)
    assert _native.geodesic_distance(empty, empty, kind, 1.0).shape == (0,)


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


# ---- the unified layer ------------------------------------------------------

Layer = _native.PyUnifiedRiemannianLayer
ENERGY_KEYS = ["kinetic", "potential", "lagrangian", "bellman_residual"]


def zeros_like_rows(x):
    return np.zeros(x.shape[0], F32)


def bellman_layer(kind, d, c=1.0):
    """A layer with a value function and γ = 2, so that its energies reveal V:
    the residual at x_next = x with zero reward is V - 2V = -V exactly."""
    return Layer(kind, c, d, True, 2.0)


def value_of(layer):
    def V(y):
        y = np.ascontiguousarray(y, F32)
        return -layer.compute_energy(y, np.zeros_like(y), y, zeros_like_rows(y))["bellman_residual"]

    return V


def value_gradient(V, x, h=5e-2):
    """∇V by central differences (float64 result)."""
    g = np.zeros(x.shape)
    for j in range(x.shape[1]):
        xp, xm = x.copy(), x.copy()
        xp[:, j] += F32(h)
        xm[:, j] -= F32(h)
        g[:, j] = (V(xp).astype(np.float64) - V(xm)) / (xp[:, j].astype(np.float64) - xm[:, j])
    return g


def ref_energies(kind, x, v, x_next, reward, V, c=1.0, gamma=2.0):
    g = ref_metric(kind, x, c)
    kinetic = sum_lr(g * (v * v)) * F32(0.5)
    delta = V(x) - (reward + V(x_next) * F32(gamma))
    potential = delta * delta
    return [kinetic, potential, kinetic * F32(0.5) - potential * F32(1.0), delta]


def check_energies(got, want):
    assert list(got) == ENERGY_KEYS
    for key, w in zip(ENERGY_KEYS, want, strict=True):
        assert got[key].dtype == F32
        np.testing.assert_allclose(got[key], w, rtol=1e-5, atol=1e-7, err_msg=key)


def test_class_rules():
    assert Layer.__module__ == "builtins" and Layer.__qualname__ == "PyUnifiedRiemannianLayer"
    assert str(inspect.signature(Layer)) == (
        "(metric_type, curvature=1.0, input_dim=64, enable_bellman=False, gamma=0.99)"
    )
    assert list(inspect.signature(Layer.forward).parameters) == ["self", "x", "target"]
    with pytest.raises(TypeError):

        class Sub(Layer):
            pass

    names = _native.__all__
    start = names.index("PyUnifiedRiemannianLayer")
    assert names[start : start + 4] == registered_block("PyUnifiedRiemannianLayer", 4)
    assert names.index("spline") < start < names.index("metrikey")


def test_constructor_errors(panic):
    with pytest.raises(panic) as err:
        Layer("Klein")
    assert str(err.value) == "Unknown metric type: Klein"
    with pytest.raises(OverflowError):
        Layer("klein", 1.0, -1)
    with pytest.raises(TypeError, match="^argument 'enable_bellman': "):
        Layer("klein", 1.0, 4, 1)


@pytest.mark.parametrize("kind", KINDS)
def test_plain_layer_passes_through(kind, points):
    layer = Layer(kind, 1.0, 3)
    x, y, g = points(4, 3), points(4, 3), points(4, 3)
    out, energies = layer.forward(x)
    assert energies is None
    np.testing.assert_array_equal(out, x)
    out[:] = 7  # a fresh array
    np.testing.assert_array_equal(layer.backward(g, x), g)
    np.testing.assert_array_equal(layer.flow_step(x, 5, 0.1), x)
    assert (
        list(layer.compute_energy(x, y, y, zeros_like_rows(x)).values()) == [pytest.approx(np.zeros(4))] * 4
    )
    mid, energies = layer.forward(x, y)
    assert energies is None
    np.testing.assert_array_equal(mid, _native.geodesic_interpolate(x, y, kind, 1.0, 0.5))


def test_geodesic_path(points):
    x, y = points(3, 2), points(3, 2)
    layer = Layer("diagonal", 1.0, 2)
    assert layer.geodesic_path(x, y, 0) == []
    (only,) = layer.geodesic_path(x, y, 1)
    np.testing.assert_array_equal(only, x * F32(1) + y * F32(0))
    path = layer.geodesic_path(x, y, 4)
    for i, p in enumerate(path):
        t = F32(i) / F32(3)
        np.testing.assert_array_equal(p, x * (F32(1) - t) + y * t)
    ball_path = Layer("poincare", 0.7, 2).geodesic_path(x, y, 3)
    for p, t in zip(ball_path, [0.0, 0.5, 1.0], strict=True):
        np.testing.assert_allclose(p, ball.ball_layer(x, y, 0.7, t), rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("kind", KINDS)
def test_energy_formulas(kind, points, rng):
    layer = bellman_layer(kind, 4)
    x, v, x_next = points(5, 4), points(5, 4, 2.0), points(5, 4)
    reward = rng.standard_normal(5).astype(F32)
    got = layer.compute_energy(x, v, x_next, reward)
    check_energies(got, ref_energies(kind, x, v, x_next, reward, value_of(layer)))
    # v = 0: no kinetic energy, the Lagrangian is minus the potential
    still = layer.compute_energy(x, np.zeros_like(v), x_next, reward)
    np.testing.assert_array_equal(still["kinetic"], np.zeros(5, F32))
    np.testing.assert_array_equal(still["lagrangian"], -still["potential"])


def test_forward_with_target_reports_energies(points):
    layer = bellman_layer("diagonal", 3)
    x, y = points(4, 3), points(4, 3)
    out, energies = layer.forward(x, y)
    np.testing.assert_array_equal(out, x * F32(0.5) + y * F32(0.5))
    v = (out - x) / F32(0.1)
    check_energies(energies, ref_energies("diagonal", x, v, out, np.zeros(4, F32), value_of(layer)))


def test_forward_without_target_flows_down_the_value(points):
    layer = bellman_layer("diagonal", 3)
    x = points(4, 3)
    out, energies = layer.forward(x)
    step = -0.01 * value_gradient(value_of(layer), x) * ref_inverse("diagonal", x, 1.0)
    np.testing.assert_allclose(out - x, step, rtol=1e-3, atol=2e-7)
    v = (out - x) / F32(0.1)
    check_energies(energies, ref_energies("diagonal", x, v, out, np.zeros(4, F32), value_of(layer)))


def exp0(v, c):
    """Hyperboloid point of the spatial tangent v at the origin."""
    sc = np.sqrt(c)
    theta = np.sqrt((v.astype(np.float64) ** 2).sum(1, keepdims=True)) * sc
    f = np.where(theta >= 1e-6, np.sinh(theta) / np.maximum(theta * sc, 1e-30), 1 / sc)
    return np.hstack([np.cosh(theta) / sc, v * f])


@pytest.mark.parametrize(
    "kind, origin",
    [("diagonal", False), ("poincare", False), ("klein", False), ("lorentz", False), ("lorentz", True)],
)
def test_flow_step_maps_the_natural_gradient(kind, origin, points):
    c = 0.9
    layer = bellman_layer(kind, 3, c)
    x = np.zeros((4, 3), F32) if origin else points(4, 3, 0.4)
    natural = value_gradient(value_of(layer), x) * ref_inverse(kind, x, c)
    lr = float(F32(0.3 / np.abs(natural).max()))  # steps of up to 0.3
    s = (-lr * natural).astype(F32)
    got = layer.flow_step(x, 1, lr)
    if kind == "diagonal":
        want = x + s
    elif kind == "poincare":
        want = ball.exp_at(x, s, c)
    elif origin:
        want = exp0(s, c)
    else:
        want = ref_integrate(kind, x, s, 1.0, c)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=2e-4, atol=3e-5)
    if kind == "klein":
        # the Christoffel terms matter: the straight step is far off
        assert np.abs(got - (x + s)).max() > 1e-3
    if kind == "lorentz" and not origin:
        np.testing.assert_allclose(got, x + s, rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(layer.flow_step(x, 0, lr), x)


def test_integrator_matches_stepwise_reference_over_several_flow_steps(points):
    layer = bellman_layer("klein", 2, 1.5)
    V = value_of(layer)
    x = points(3, 2, 0.3)
    got = layer.flow_step(x, 2, 3.0)
    want = x
    for _ in range(2):
        s = (-3.0 * value_gradient(V, want) * ref_inverse("klein", want, 1.5)).astype(F32)
        want = ref_integrate("klein", want, s, 1.0, 1.5)
    np.testing.assert_allclose(got, want, rtol=2e-4, atol=3e-5)


# ---- updates ----------------------------------------------------------------


def test_value_update_moves_the_first_column(points, rng):
    layer = bellman_layer("poincare", 4)
    V = value_of(layer)
    x, x_next, probe = points(6, 4, 0.3), points(6, 4, 0.3), points(3, 4, 0.3)
    reward = rng.standard_normal(6).astype(F32)
    lr = 2.0
    delta = (reward + V(x_next) * F32(2)) - V(x)
    G = x.T.astype(np.float64) @ delta * (lr / 6)
    before = V(probe)
    layer.update_value_function(x, x_next, reward, lr)
    change = V(probe) - before
    # only W[:, 0] moves, by G: V changes by (1 - tanh²)·(p·G) with tanh² below 2 % here
    np.testing.assert_allclose(change, probe @ G, rtol=3e-2)
    assert np.abs(change).max() > 1e-3


@pytest.mark.parametrize("rows", [0, 4])
def test_value_update_without_error_or_samples_keeps_the_value(rows, points):
    layer = bellman_layer("klein", 3)
    V = value_of(layer)
    x, x_next, probe = points(rows, 3), points(rows, 3), points(5, 3)
    reward = V(x) - V(x_next) * F32(2)  # δ = 0 up to rounding
    before = V(probe)
    layer.update_value_function(x, x_next, reward, 0.5)
    after = V(probe)
    assert np.all(np.isfinite(after))
    if rows == 0:
        np.testing.assert_array_equal(after, before)
    else:
        np.testing.assert_allclose(after, before, atol=1e-6)


def test_metric_update_grows_diagonal_weights(rng):
    d, lr = 3, 0.5
    layer = bellman_layer("diagonal", d)
    x = rng.uniform(-0.5, 0.5, (5, d)).astype(F32)
    v = rng.uniform(-1.5, 1.5, (5, d)).astype(F32)
    lag = layer.compute_energy(x, v, x + F32(0.1) * v, zeros_like_rows(x))["lagrangian"]
    mean_lag = lag.astype(np.float64).mean()
    m = 0.5 * (v.astype(np.float64) ** 2).mean(axis=0)
    weights = (m * lr) * mean_lag + 1.0
    layer.update_metric(x, v, lr)
    # probing with x = 1 and unit velocities reads 0.5·(softplus(w_j) + 1e-7)
    probe, unit = np.ones((d, d), F32), np.eye(d, dtype=F32)
    kinetic = layer.compute_energy(probe, unit, probe, zeros_like_rows(probe))["kinetic"]
    np.testing.assert_allclose(kinetic, 0.5 * (np.log1p(np.exp(weights)) + 1e-7), rtol=1e-5)
    assert abs(mean_lag) > 0.1


@pytest.mark.parametrize("kind, bellman", [("poincare", True), ("klein", True), ("diagonal", False)])
def test_metric_update_elsewhere_changes_nothing(kind, bellman, points):
    layer = Layer(kind, 1.0, 3, bellman, 2.0)
    x, v = points(4, 3), points(4, 3)
    before = layer.compute_energy(x, v, x, zeros_like_rows(x))
    layer.update_metric(x, v, 10.0)
    layer.update_value_function(x, x, zeros_like_rows(x), 0.0)
    after = layer.compute_energy(x, v, x, zeros_like_rows(x))
    for key in ENERGY_KEYS:
        np.testing.assert_array_equal(after[key], before[key])


def test_metric_update_on_an_empty_batch_panics(panic):
    layer = bellman_layer("diagonal", 2)
    with pytest.raises(panic):
        layer.update_metric(np.zeros((0, 2), F32), np.zeros((0, 2), F32), 0.1)


# ---- bad input and borrows --------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda layer, x: layer.forward(x),
        lambda layer, x: layer.flow_step(x, 1, 0.1),
        lambda layer, x: layer.compute_energy(x, x, x, zeros_like_rows(x)),
        lambda layer, x: layer.update_value_function(x, x, zeros_like_rows(x), 0.1),
        lambda layer, x: layer.update_metric(x, x, 0.1),
    ],
)
def test_width_other_than_input_dim_panics(call, panic):
    layer = bellman_layer("diagonal", 4)
    with pytest.raises(panic):
        call(layer, np.zeros((2, 3), F32))
    with pytest.raises(panic):
        call(layer, np.zeros((2, 5), F32))


def test_mismatched_batches_panic(panic):
    layer = bellman_layer("diagonal", 2)
    x = np.zeros((3, 2), F32)
    with pytest.raises(panic):
        layer.compute_energy(x, x, x, np.zeros(2, F32))
    with pytest.raises(panic):
        layer.update_value_function(x, np.zeros((2, 2), F32), zeros_like_rows(x), 0.1)
    with pytest.raises(panic):
        layer.forward(x, np.zeros((2, 2), F32))


class Reentrant:
    """A learning rate whose conversion calls back into the layer."""

    def __init__(self, call):
        self.call = call

    def __float__(self):
        self.call()
        return 0.1


def test_borrow_conflicts_on_reentry():
    layer = bellman_layer("diagonal", 2)
    x = np.zeros((2, 2), F32)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        layer.update_metric(x, x, Reentrant(lambda: layer.forward(x)))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        layer.flow_step(x, 1, Reentrant(lambda: layer.update_value_function(x, x, zeros_like_rows(x), 0.1)))
    # shared borrows nest, and every borrow is released afterwards
    assert layer.flow_step(x, 1, Reentrant(lambda: layer.forward(x))).shape == (2, 2)
    layer.update_metric(x, x, 0.1)
