"""Klein model: primitives, the learned-curvature ball-to-Klein map and the Klein layer.

References are NumPy evaluations of the documented formulas, in float32 with
the same operation order, or in float64 for finite differences.
"""

import numpy as np
import pytest
import quorvane as qv
from hyperbolic_refs import central_diff, col, curvature, sum_lr
from quorvane import _native
from registration_order import registered_block

F32 = np.float32
ACOSH_FLOOR = 1.000001


# ---- references -------------------------------------------------------------


def dt(x, *vals):
    return [x.dtype.type(v) for v in vals]


def ref_add(u, v, c):
    (c,) = dt(u, c)
    u2, uv = sum_lr(u * u), sum_lr(u * v)
    gamma = 1 / np.sqrt(np.maximum(1 - u2 * c, 1e-6))
    dinv = 1 / np.maximum(uv * c + 1, 1e-6)
    coef_a = ((gamma * c) * uv) / (gamma + 1) + 1
    return (u * col(coef_a) + v * col(1 / gamma)) * col(dinv)


def ref_scalar(u, c, r):
    c, r = dt(u, c, r)
    n = np.maximum(np.sqrt(sum_lr(u * u)), 1e-6)
    cap = 1 / np.sqrt(c) - 1e-5
    m = n * r if np.isnan(cap) else np.where(n * r <= cap, n * r, cap)
    return u * col(m / n)


def ref_distance(u, v, c):
    (c,) = dt(u, c)
    num = 1 - sum_lr(u * v) * c
    den = np.sqrt(np.maximum((1 - sum_lr(u * u) * c) * (1 - sum_lr(v * v) * c), 1e-6))
    z = np.maximum(num / den, ACOSH_FLOOR)
    return np.log(z + np.sqrt(z - 1) * np.sqrt(z + 1)) / np.sqrt(c)


def ref_to_poincare(x, c):
    (c,) = dt(x, c)
    return x / col(np.maximum(1 + np.sqrt(np.maximum(1 - sum_lr(x * x) * c, 0)), 1e-6))


def ref_to_lorentz(x, c):
    (c,) = dt(x, c)
    gamma = 1 / np.sqrt(np.maximum(1 - sum_lr(x * x) * c, 1e-6))
    return np.concatenate([col(gamma), col(gamma) * x], axis=1)


def ref_from_poincare(x, c):
    (c,) = dt(x, c)
    return (x * 2) / col(np.maximum(sum_lr(x * x) * c + 1, 1e-6))


def ref_layer(u, v, c, t):
    (t,) = dt(u, t)
    return ref_add(ref_scalar(u, c, 1 - t), ref_scalar(v, c, t), c)


def ball(rng, n, d, radius):
    """Rows of norm radius·U(0.3, 1), random directions."""
    x = rng.normal(size=(n, d))
    x *= (radius * rng.uniform(0.3, 1.0, size=(n, 1))) / np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(F32)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


# ---- registration ---------------------------------------------------------------

KLEIN_NAMES = registered_block("klein_add", 9)


def test_klein_names_follow_lorentz_and_replace_two():
    names = _native.__all__
    start = names.index("klein_add")
    assert names[start - 2 : start] == ["from_poincare_dynamic_cpu", "from_poincare_dynamic_backward_cpu"]
    assert names[start : start + len(KLEIN_NAMES)] == KLEIN_NAMES
    assert names.count("from_poincare_dynamic_cpu") == 2
    assert names.count("from_poincare_dynamic_backward_cpu") == 2
    # The attribute is the Klein map: as many columns as x, not one more.
    x = np.array([[0.3, -0.2, 0.1]], F32)
    out, c = _native.from_poincare_dynamic_cpu(x, 0.0, 0.5, 1.5)
    assert out.shape == x.shape and c == 1.0
    assert _native.klein_scalar.__text_signature__ == "(u, r, c)"


# ---- primitives ------------------------------------------------------------------


@pytest.mark.parametrize("c", [0.5, 1.0, 3.0])
def test_primitives_match_formulas(rng, c):
    r = 1 / np.sqrt(c)
    u, v = ball(rng, 8, 5, 0.9 * r), ball(rng, 8, 5, 0.9 * r)
    np.testing.assert_array_equal(qv.klein_add(u, v, c), ref_add(u, v, c))
    np.testing.assert_array_equal(qv.klein_to_poincare(u, c), ref_to_poincare(u, c))
    np.testing.assert_array_equal(qv.klein_to_lorentz(u, c), ref_to_lorentz(u, c))
    np.testing.assert_allclose(qv.klein_distance(u, v, c), ref_distance(u, v, c), rtol=2e-6)
    for s in (0.5, 2.0, -3.0):
        np.testing.assert_array_equal(qv.klein_scalar(u, s, c), ref_scalar(u, c, s))


def test_broadcasting_and_mismatch(rng):
    u = ball(rng, 4, 3, 0.5)
    v = ball(rng, 1, 3, 0.5)
    np.testing.assert_array_equal(qv.klein_add(u, v, 1.0), ref_add(u, np.repeat(v, 4, 0), 1.0))
    np.testing.assert_allclose(
        qv.klein_distance(v, u, 1.0), ref_distance(np.repeat(v, 4, 0), u, 1.0), rtol=2e-6
    )
    bad = [
        lambda: qv.klein_add(u, u[:3], 1.0),
        lambda: qv.klein_distance(u, u[:, :2], 1.0),
        lambda: qv.klein_layer_forward(u, u[:2], 1.0, 0.5),
        lambda: qv.klein_ball_layer_backward_cpu(u[:3], u, u, 1.0, 0.5),
        lambda: qv.from_poincare_dynamic_backward_cpu(u[:, :2], u, 0.0, 0.5, 1.5),
    ]
    for call in bad:
        with pytest.raises(qv.PanicException, match="incompatible shapes"):
            call()


def test_edge_values(rng):
    u = ball(rng, 5, 4, 0.6)
    z = np.zeros_like(u)
    np.testing.assert_array_equal(qv.klein_add(u, z, 1.0), u)
    np.testing.assert_array_equal(qv.klein_add(z, u, 1.0), u)
    np.testing.assert_array_equal(qv.klein_scalar(u, 1.0, 1.0), u)
    # Capped: r = 10, c = 1, norm 0.5 -> norm 1 - 1e-5 along u.
    x = np.array([[0.3, 0.4]], F32)
    y = qv.klein_scalar(x, 10.0, 1.0)
    assert np.linalg.norm(y) == pytest.approx(1 - 1e-5, rel=1e-6)
    np.testing.assert_allclose(y / np.linalg.norm(y), x / 0.5, rtol=1e-6)
    for c in (0.0, -1.0):  # no cap
        np.testing.assert_allclose(qv.klein_scalar(u, 7.0, c), 7.0 * u, rtol=1e-6)
    d = qv.klein_distance(u, u, 2.0)
    assert d.shape == (5,)
    np.testing.assert_allclose(d, np.arccosh(np.float64(F32(ACOSH_FLOOR))) / np.sqrt(2.0), rtol=2e-3)
    np.testing.assert_array_equal(qv.klein_to_lorentz(z, 5.0), np.eye(1, 5, dtype=F32).repeat(5, 0))
    # Ball -> Klein -> ball comes back.
    b = ball(rng, 6, 3, 0.9 / np.sqrt(2.0))
    k, c = qv.from_poincare_dynamic_cpu(b, 0.0, 1.0, 3.0)
    assert c == 2.0
    np.testing.assert_array_equal(k, ref_from_poincare(b, 2.0))
    np.testing.assert_allclose(qv.klein_to_poincare(k, c), b, rtol=1e-5, atol=1e-6)


def test_from_poincare_dynamic_backward(rng):
    x = ball(rng, 5, 3, 0.8)
    g = rng.normal(size=x.shape).astype(F32)
    kappa, c_min, c_max = 0.7, 0.5, 2.0
    gx, gk = qv.from_poincare_dynamic_backward_cpu(g, x, kappa, c_min, c_max)
    assert gx.shape == x.shape and not gx.any()
    x64, g64 = x.astype(np.float64), g.astype(np.float64)
    fk = central_diff(
        lambda k: (g64 * ref_from_poincare(x64, curvature(k[0], c_min, c_max))).sum(), np.array([kappa]), 1e-5
    )[0]
    assert gk == pytest.approx(fk, rel=1e-3)
    # Stretched grad_output (one row) and zero input.
    _, gk1 = qv.from_poincare_dynamic_backward_cpu(g[:1], x, kappa, c_min, c_max)
    assert gk1 == pytest.approx(
        qv.from_poincare_dynamic_backward_cpu(np.repeat(g[:1], 5, 0), x, kappa, c_min, c_max)[1], rel=1e-6
    )
    assert qv.from_poincare_dynamic_backward_cpu(g, np.zeros_like(x), kappa, c_min, c_max)[1] == 0.0


# ---- layer ---------------------------------------------------------------------------


@pytest.mark.parametrize("c,t", [(1.0, 0.3), (2.0, 0.9), (1.0, 3.0)])
def test_layer_forward_matches_formula(rng, c, t):
    u, v = ball(rng, 6, 4, 0.4), ball(rng, 6, 4, 0.5)
    np.testing.assert_array_equal(qv.klein_layer_forward(u, v, c, t), ref_layer(u, v, c, t))


def test_layer_endpoints(rng):
    u, v = ball(rng, 5, 3, 0.7), ball(rng, 5, 3, 0.7)
    np.testing.assert_array_equal(qv.klein_layer_forward(u, v, 1.0, 0.0), u)
    np.testing.assert_array_equal(qv.klein_layer_forward(u, v, 1.0, 1.0), v)
    g = rng.normal(size=u.shape).astype(F32)
    gu, gv = qv.klein_ball_layer_backward_cpu(g, u, v, 1.0, 0.0)
    np.testing.assert_allclose(gu, g, rtol=1e-6, atol=1e-7)
    assert not gv.any()


# t = 3 caps the scaled v (norm·3 >= 1 - 1e-5), exercising the capped gradient.
@pytest.mark.parametrize("c,t,ru,rv", [(1.0, 0.3, 0.4, 0.4), (2.0, 0.6, 0.5, 0.6), (1.0, 3.0, 0.2, 0.5)])
def test_layer_backward_finite_differences(rng, c, t, ru, rv):
    u, v = ball(rng, 3, 4, ru), ball(rng, 3, 4, rv)
    if t > 1:
        v = (v / np.linalg.norm(v, axis=1, keepdims=True) * rv).astype(F32)
    g = rng.normal(size=u.shape).astype(F32)
    gu, gv = qv.klein_ball_layer_backward_cpu(g, u, v, c, t)
    assert gu.shape == u.shape and gv.shape == v.shape
    g64, u64, v64 = (a.astype(np.float64) for a in (g, u, v))
    fu = central_diff(lambda x: (g64 * ref_layer(x, v64, c, t)).sum(), u64, 1e-6)
    fv = central_diff(lambda x: (g64 * ref_layer(u64, x, c, t)).sum(), v64, 1e-6)
    np.testing.assert_allclose(gu, fu, rtol=2e-3, atol=2e-4)
    np.testing.assert_allclose(gv, fv, rtol=2e-3, atol=2e-4)


def test_empty_and_non_contiguous(rng):
    e = np.zeros((0, 3), F32)
    assert qv.klein_add(e, e, 1.0).shape == (0, 3)
    assert qv.klein_distance(e, e, 1.0).shape == (0,)
    assert qv.klein_to_lorentz(e, 1.0).shape == (0, 4)
    assert qv.klein_to_lorentz(np.zeros((2, 0), F32), 1.0).shape == (2, 1)
    assert qv.klein_layer_forward(e, e, 1.0, 0.5).shape == (0, 3)
    gu, gv = qv.klein_ball_layer_backward_cpu(e, e, e, 1.0, 0.5)
    assert gu.shape == gv.shape == (0, 3)
    assert qv.from_poincare_dynamic_backward_cpu(e, e, 0.0, 0.5, 1.5)[1] == 0.0

    base = ball(rng, 10, 8, 0.5)
    u, v = base[::-2, ::2], np.asfortranarray(base)[1::2, 1::2]
    g = rng.normal(size=(4, 10)).astype(F32).T[::2]
    uc, vc, gc = (np.ascontiguousarray(a) for a in (u, v, g))
    np.testing.assert_array_equal(
        qv.klein_layer_forward(u, v, 1.0, 0.4), qv.klein_layer_forward(uc, vc, 1.0, 0.4)
    )
    np.testing.assert_array_equal(qv.klein_distance(u, v, 1.0), qv.klein_distance(uc, vc, 1.0))
    for x, y in zip(
        qv.klein_ball_layer_backward_cpu(g, u, v, 1.0, 0.4),
        qv.klein_ball_layer_backward_cpu(gc, uc, vc, 1.0, 0.4),
        strict=True,
    ):
        np.testing.assert_array_equal(x, y)
