"""Lorentz (hyperboloid) model: primitives, the interpolation layer and its gradients.

References are NumPy evaluations of the documented formulas, in float32 with
the same operation order (exact where only +, -, *, /, sqrt are involved) or
in float64 for finite differences.
"""

import numpy as np
import pytest
import quorvane as qv
from hyperbolic_refs import acosh, central_diff, col, curvature, sum_lr
from quorvane import _native
from registration_order import registered_block

F32 = np.float32
ACOSH_FLOOR = 1.000001


# ---- references -------------------------------------------------------------


def mink(u, v):
    s = u[:, 0] * v[:, 0]
    for j in range(1, u.shape[1]):
        s = s - u[:, j] * v[:, j]
    return s


def ref_add(u, v, c):
    c = u.dtype.type(c)
    uu, vv, uv = mink(u, u), mink(v, v), mink(u, v)
    au_ = np.maximum(-uu / c, 1e-6)
    av_ = np.maximum(-vv / c, 1e-6)
    w = -uv / (c * np.sqrt(au_ * av_))
    au, av = 1 / np.sqrt(au_), 1 / np.sqrt(av_)
    bu, bv = np.maximum(1 + au, 1e-6), np.maximum(1 + av, 1e-6)
    return (((v * col(av)) / col(bv) + (u * col(au)) / col(bu)) * col(w) + u) + v


def ref_scalar(x, r, c):
    c, r = x.dtype.type(c), x.dtype.type(r)
    xs = x[:, 1:]
    q = np.maximum(x[:, 0] * x[:, 0] - 1 / c, 1e-6)
    n = np.sqrt(sum_lr(xs * xs) / q)
    m = np.minimum(n, 0.999999)
    a = np.log1p((2 * m) / (1 - m))
    f = np.tanh((a * 0.5) * r) / np.maximum(n, 1e-6)
    out_s = xs * col(f)
    return np.concatenate([col(np.sqrt(sum_lr(out_s * out_s) + 1 / c)), out_s], axis=1)


def ref_distance(u, v, c):
    c = u.dtype.type(c)
    return acosh(np.maximum(mink(u, v) * c, ACOSH_FLOOR)) / np.sqrt(c)


def ref_to_klein(x):
    return x[:, 1:] / col(np.maximum(x[:, 0], 1e-6))


def ref_to_poincare(x, c):
    k = ref_to_klein(x)
    c = x.dtype.type(c)
    return k / col(np.maximum(1 + np.sqrt(np.maximum(1 - sum_lr(k * k) * c, 0)), 1e-6))


def ref_layer(u, v, c, t):
    c, t = u.dtype.type(c), u.dtype.type(t)
    theta = acosh(np.maximum(c * mink(u, v), ACOSH_FLOOR))
    s = np.maximum(np.sinh(theta), 1e-6)
    a = np.sinh((1 - t) * theta) / s
    b = np.sinh(t * theta) / s
    return v * col(b) + u * col(a)


def hyperboloid(rng, n, d, c=1.0, scale=0.7, dtype=F32):
    """Points on the hyperboloid <x, x>_L = 1/c."""
    xs = rng.normal(size=(n, d)) * scale
    x0 = np.sqrt(1 / c + (xs * xs).sum(1, keepdims=True))
    return np.concatenate([x0, xs], axis=1).astype(dtype)


@pytest.fixture
def rng():
    return np.random.default_rng(7)


# ---- registration -------------------------------------------------------------

LORENTZ_NAMES = registered_block("lorentz_add", 14)


def test_registered_after_poincare_in_order():
    names = _native.__all__
    start = names.index("lorentz_add")
    assert names[start - 1] == "poincare"
    assert names[start : start + len(LORENTZ_NAMES)] == LORENTZ_NAMES
    sig = {
        "lorentz_inner": "(u, v)",
        "lorentz_scalar": "(u, r, c)",
        "lorentz_layer_layerwise_backward_cpu": "(grad_output, u, v, kappa, layer_idx, c_min, c_max, t)",
    }
    for name, text in sig.items():
        assert getattr(_native, name).__text_signature__ == text


# ---- primitives -----------------------------------------------------------------


@pytest.mark.parametrize("c", [0.5, 1.0, 2.0])
def test_primitives_match_formulas(rng, c):
    u = hyperboloid(rng, 9, 5, c)
    v = hyperboloid(rng, 9, 5, c)
    # Also rows off the hyperboloid, where the floors of the addition do not bind.
    s = rng.normal(size=(9, 6)).astype(F32)
    np.testing.assert_array_equal(qv.lorentz_inner(u, v), mink(u, v))
    np.testing.assert_array_equal(qv.lorentz_add(u, v, c), ref_add(u, v, F32(c)))
    np.testing.assert_array_equal(qv.lorentz_add(s, s[::-1], c), ref_add(s, s[::-1], F32(c)))
    np.testing.assert_array_equal(qv.lorentz_to_klein(u, c), ref_to_klein(u))
    np.testing.assert_array_equal(qv.lorentz_to_poincare(u, c), ref_to_poincare(u, c))
    np.testing.assert_allclose(qv.lorentz_distance(u, v, c), ref_distance(u, v, c), rtol=2e-6)
    for r in (0.3, -1.5):
        np.testing.assert_allclose(qv.lorentz_scalar(s, r, c), ref_scalar(s, r, c), rtol=2e-6, atol=1e-7)
        np.testing.assert_allclose(qv.lorentz_scalar(u, r, c), ref_scalar(u, r, c), rtol=2e-6, atol=1e-7)


def test_primitive_edge_values(rng):
    c = 2.0
    u = hyperboloid(rng, 4, 3, c)
    np.testing.assert_allclose(qv.lorentz_inner(u, u), 1 / c, rtol=1e-5)
    np.testing.assert_allclose(
        qv.lorentz_distance(u, u, c), np.arccosh(np.float64(F32(ACOSH_FLOOR))) / np.sqrt(c), rtol=1e-3
    )
    # r = 0: spatial part 0, time sqrt(1/c).
    z = qv.lorentz_scalar(u, 0.0, c)
    np.testing.assert_array_equal(z[:, 1:], 0.0)
    np.testing.assert_allclose(z[:, 0], np.sqrt(1 / c), rtol=1e-7)
    # r = 1 on the hyperboloid keeps the spatial part (the factor is tanh(a/2), a at the ceiling).
    np.testing.assert_allclose(qv.lorentz_scalar(u, 1.0, c)[:, 1:], u[:, 1:], rtol=2e-6)
    # x0 <= 0 divides by the floor.
    x = np.array([[0.0, 1e-6, -2e-6], [-3.0, 1.0, 0.5]], F32)
    np.testing.assert_array_equal(qv.lorentz_to_klein(x, 1.0), x[:, 1:] / F32(1e-6))


# ---- the layer ----------------------------------------------------------------------


@pytest.mark.parametrize("c,t", [(1.0, 0.3), (0.5, 0.8), (2.0, -0.2)])
def test_layer_forward_matches_formula(rng, c, t):
    u, v = hyperboloid(rng, 7, 4, c), hyperboloid(rng, 7, 4, c)
    np.testing.assert_allclose(
        qv.lorentz_layer_forward(u, v, c, t), ref_layer(u, v, c, t), rtol=1e-5, atol=1e-6
    )


def test_layer_forward_same_point(rng):
    u = hyperboloid(rng, 3, 4)
    th0 = np.arccosh(np.float64(F32(ACOSH_FLOOR)))
    factor = (np.sinh(th0 * 0.7) + np.sinh(th0 * 0.3)) / np.sinh(th0)
    out = qv.lorentz_layer_forward(u, u, 1.0, 0.3)
    np.testing.assert_allclose(out, u * factor, rtol=1e-3)
    assert not np.array_equal(out, u)


def test_layer_learned_curvature(rng):
    u, v = hyperboloid(rng, 5, 3), hyperboloid(rng, 5, 3)
    out, c = qv.lorentz_layer_dynamic_cpu(u, v, 0.0, 0.5, 1.5, 0.4)
    assert c == F32(1.0)
    np.testing.assert_array_equal(out, qv.lorentz_layer_forward(u, v, 1.0, 0.4))
    out, c = qv.lorentz_layer_dynamic_cpu(u, v, 1.2, 0.5, 1.5, 0.4)
    assert c == pytest.approx(curvature(1.2, 0.5, 1.5), rel=1e-6)
    out0, c0 = qv.lorentz_layer_layerwise_cpu(u, v, 1.2, 0, 0.5, 1.5, 0.4)
    assert c0 == c and np.array_equal(out0, out)
    a, ca = qv.lorentz_layer_layerwise_cpu(u, v, 1.2, 3, 0.5, 1.5, 0.4)
    b, cb = qv.lorentz_layer_layerwise_cpu(u, v, -7.0, 3, 0.5, 1.5, 0.4)
    assert ca == cb == F32(1.0) and np.array_equal(a, b)


@pytest.mark.parametrize("c,t", [(1.0, 0.3), (2.0, 0.7)])
def test_layer_backward_finite_differences(rng, c, t):
    u, v = hyperboloid(rng, 3, 4, c), hyperboloid(rng, 3, 4, c)
    g = rng.normal(size=u.shape).astype(F32)
    gu, gv = qv.lorentz_ball_layer_backward_cpu(g, u, v, c, t)
    g64, u64, v64 = (a.astype(np.float64) for a in (g, u, v))
    fu = central_diff(lambda x: (g64 * ref_layer(x, v64, c, t)).sum(), u64, 1e-6)
    fv = central_diff(lambda x: (g64 * ref_layer(u64, x, c, t)).sum(), v64, 1e-6)
    np.testing.assert_allclose(gu, fu, rtol=2e-3, atol=2e-4)
    np.testing.assert_allclose(gv, fv, rtol=2e-3, atol=2e-4)


@pytest.mark.parametrize("layer_idx", [None, 0, 2])
def test_layer_kappa_gradient_finite_differences(rng, layer_idx):
    u, v = hyperboloid(rng, 4, 3), hyperboloid(rng, 4, 3)
    g = rng.normal(size=u.shape).astype(F32)
    kappa, c_min, c_max, t = 0.4, 0.5, 2.0, 0.35
    if layer_idx is None:
        gu, gv, gk = qv.lorentz_layer_dynamic_backward_cpu(g, u, v, kappa, c_min, c_max, t)
    else:
        gu, gv, gk = qv.lorentz_layer_layerwise_backward_cpu(g, u, v, kappa, layer_idx, c_min, c_max, t)
    k_eff = kappa if layer_idx in (None, 0) else 0.0
    c = curvature(k_eff, c_min, c_max)
    g64, u64, v64 = (a.astype(np.float64) for a in (g, u, v))
    fk = central_diff(
        lambda k: (g64 * ref_layer(u64, v64, curvature(k[0], c_min, c_max), t)).sum(), np.array([k_eff]), 1e-5
    )[0]
    assert gk != 0.0
    assert gk == pytest.approx(fk, rel=2e-3)
    ref_gu, ref_gv = qv.lorentz_ball_layer_backward_cpu(g, u, v, F32(c), t)
    np.testing.assert_allclose(gu, ref_gu, rtol=1e-5)
    np.testing.assert_allclose(gv, ref_gv, rtol=1e-5)


def test_layer_backward_special_values(rng):
    u, v = hyperboloid(rng, 4, 3), hyperboloid(rng, 4, 3)
    gu, gv = qv.lorentz_ball_layer_backward_cpu(np.zeros_like(u), u, v, 1.0, 0.3)
    assert not gu.any() and not gv.any()
    # t = 0: a = 1 and a' = (C·S - S·C)/S² = 0 while b = b' = 0, so the gradient passes to u unchanged.
    g = rng.normal(size=u.shape).astype(F32)
    gu, gv = qv.lorentz_ball_layer_backward_cpu(g, u, v, 1.0, 0.0)
    np.testing.assert_array_equal(gu, g)
    assert not gv.any()


# ---- shapes, empty input, strides ----------------------------------------------------


def test_extra_rows_and_columns_of_v_are_ignored(rng):
    u = hyperboloid(rng, 5, 3)
    v = rng.normal(size=(8, 6)).astype(F32)
    vt = np.ascontiguousarray(v[:5, :4])
    for f in (
        qv.lorentz_inner,
        lambda a, b: qv.lorentz_add(a, b, 1.0),
        lambda a, b: qv.lorentz_distance(a, b, 1.0),
        lambda a, b: qv.lorentz_layer_forward(a, b, 1.0, 0.3),
    ):
        np.testing.assert_array_equal(f(u, v), f(u, vt))
    g = rng.normal(size=(6, 5)).astype(F32)
    gu, gv = qv.lorentz_ball_layer_backward_cpu(g, u, v, 1.0, 0.3)
    ru, rv = qv.lorentz_ball_layer_backward_cpu(np.ascontiguousarray(g[:5, :4]), u, vt, 1.0, 0.3)
    assert gu.shape == u.shape and gv.shape == v.shape
    np.testing.assert_array_equal(gu, ru)
    np.testing.assert_array_equal(gv[:5, :4], rv)
    assert not gv[5:].any() and not gv[:, 4:].any()


SHORT = [
    ("v columns", lambda u, v: qv.lorentz_add(u, v[:, :-1], 1.0)),
    ("v rows", lambda u, v: qv.lorentz_inner(u, v[:-1])),
    ("distance", lambda u, v: qv.lorentz_distance(u, v[:, :2], 1.0)),
    ("forward", lambda u, v: qv.lorentz_layer_forward(u, v[:2], 1.0, 0.5)),
    ("backward v", lambda u, v: qv.lorentz_ball_layer_backward_cpu(u, u, v[:, :-1], 1.0, 0.5)),
    ("backward g", lambda u, v: qv.lorentz_ball_layer_backward_cpu(u[:-1], u, v, 1.0, 0.5)),
    ("dynamic backward", lambda u, v: qv.lorentz_layer_dynamic_backward_cpu(u, u, v[:1], 0.0, 0.5, 1.5, 0.5)),
    ("zero columns", lambda u, v: qv.lorentz_scalar(u[:, :0], 1.0, 1.0)),
    ("zero columns forward", lambda u, v: qv.lorentz_layer_forward(u[:, :0], v, 1.0, 1.0)),
    ("to_klein of no columns", lambda u, v: qv.lorentz_to_klein(u[:0, :0], 1.0)),
    ("to_poincare of no columns", lambda u, v: qv.lorentz_to_poincare(u[:, :0], 1.0)),
]


@pytest.mark.parametrize("name,call", SHORT, ids=[s[0] for s in SHORT])
def test_missing_rows_or_columns_panic(rng, name, call):
    u, v = hyperboloid(rng, 4, 3), hyperboloid(rng, 4, 3)
    with pytest.raises(qv.PanicException, match="index out of bounds"):
        try:
            call(u, v)
        except Exception:  # the panic must not be an ordinary exception
            pytest.fail("an Exception subclass was raised")


def test_empty_batches():
    u = np.zeros((0, 4), F32)
    v = np.zeros((0, 0), F32)
    assert qv.lorentz_inner(u, v).shape == (0,)
    assert qv.lorentz_add(u, v, 1.0).shape == (0, 4)
    assert qv.lorentz_scalar(u, 2.0, 1.0).shape == (0, 4)
    assert qv.lorentz_distance(u, v, 1.0).shape == (0,)
    assert qv.lorentz_to_klein(u, 1.0).shape == (0, 3)
    assert qv.lorentz_to_poincare(u, 1.0).shape == (0, 3)
    assert qv.lorentz_layer_forward(u, v, 1.0, 0.5).shape == (0, 4)
    gu, gv = qv.lorentz_ball_layer_backward_cpu(u, u, np.zeros((2, 5), F32), 1.0, 0.5)
    assert gu.shape == (0, 4) and gv.shape == (2, 5) and not gv.any()
    out, c = qv.lorentz_layer_dynamic_cpu(u, u, 0.0, 1.0, 3.0, 0.5)
    assert out.shape == (0, 4) and c == 2.0
    *_, gk = qv.lorentz_layer_layerwise_backward_cpu(u, u, u, 0.0, 1, 1.0, 3.0, 0.5)
    assert gk == 0.0
    # A single time column is a valid (zero-dimensional) point.
    one = np.full((2, 1), 2.0, F32)
    np.testing.assert_array_equal(qv.lorentz_to_klein(one, 1.0), np.zeros((2, 0), F32))
    np.testing.assert_allclose(qv.lorentz_scalar(one, 0.5, 4.0), np.full((2, 1), 0.5))


def test_non_contiguous_inputs(rng):
    base_u = hyperboloid(rng, 12, 7)
    base_v = hyperboloid(rng, 12, 7)
    u = base_u[::-2, ::2]  # negative row stride, every other column
    v = np.asfortranarray(base_v)[1::2, ::2]
    g = rng.normal(size=(4, 12)).astype(F32).T[::2]
    uc, vc, gc = (np.ascontiguousarray(a) for a in (u, v, g))
    for f in (
        lambda a, b: qv.lorentz_add(a, b, 0.7),
        lambda a, b: qv.lorentz_layer_forward(a, b, 0.7, 0.2),
        lambda a, b: qv.lorentz_distance(a, b, 0.7),
        lambda a, b: qv.lorentz_scalar(a, 0.6, 0.7),
        lambda a, b: qv.lorentz_to_poincare(a, 0.7),
    ):
        np.testing.assert_array_equal(f(u, v), f(uc, vc))
    for x, y in zip(
        qv.lorentz_ball_layer_backward_cpu(g, u, v, 0.7, 0.2),
        qv.lorentz_ball_layer_backward_cpu(gc, uc, vc, 0.7, 0.2),
        strict=True,
    ):
        np.testing.assert_array_equal(x, y)


def ref_layer_backward(g, u, v, c, t):
    """The written backward kernel in float32: (grad_u, grad_v, Σ g ⊙ ∂out/∂c)."""
    c, t = F32(c), F32(t)
    p = mink(u, v)
    z = np.maximum(c * p, F32(ACOSH_FLOOR))
    theta = acosh(z)
    s = np.maximum(np.sinh(theta), F32(1e-6))
    big_c = np.cosh(theta)
    a, b = np.sinh((1 - t) * theta) / s, np.sinh(t * theta) / s
    s2 = np.maximum(s * s, F32(1e-6))
    da = (np.cosh((1 - t) * theta) * (1 - t) * s - np.sinh((1 - t) * theta) * big_c) / s2
    db = (np.cosh(t * theta) * t * s - big_c * np.sinh(t * theta)) / s2
    sign = np.where(np.arange(u.shape[1]) == 0, F32(1), F32(-1))
    k = db * sum_lr(v * g) + da * sum_lr(u * g)
    f = c / s
    grad_u = (col(f) * v * sign) * col(k) + g * col(a)
    grad_v = (col(f) * u * sign) * col(k) + g * col(b)
    theta_c = p * (1 / (np.sqrt(np.maximum(z - 1, F32(1e-6))) * np.sqrt(np.maximum(z + 1, F32(ACOSH_FLOOR)))))
    grad_c = ((v * col(db * theta_c) + u * col(da * theta_c)) * g).sum(dtype=np.float64)
    return grad_u, grad_v, grad_c


@pytest.mark.parametrize("same_point", [False, True])
def test_layer_gradients_follow_the_written_kernel(rng, same_point):
    # Where u = v the acosh floor holds θ constant; the kernel still applies its
    # formulas as written, which finite differences cannot confirm.
    u = hyperboloid(rng, 6, 4)
    v = u.copy() if same_point else hyperboloid(rng, 6, 4)
    g = rng.normal(size=u.shape).astype(F32)
    kappa, c_min, c_max, t = 0.4, 0.5, 2.0, 0.35
    c = F32(curvature(kappa, c_min, c_max))
    ref_u, ref_v, grad_c = ref_layer_backward(g, u, v, c, t)
    gu, gv, gk = qv.lorentz_layer_dynamic_backward_cpu(g, u, v, kappa, c_min, c_max, t)
    np.testing.assert_allclose(gu, ref_u, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(gv, ref_v, rtol=1e-4, atol=1e-5)
    sigma = 1 / (np.exp(-kappa) + 1)
    assert gk == pytest.approx((c_max - c_min) * sigma * (1 - sigma) * grad_c, rel=1e-4)
