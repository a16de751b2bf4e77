"""Layer composition, metric factors, Mahalanobis distances and linear maps of the
`metrikey` submodule, against NumPy evaluations of the written arithmetic."""

import numpy as np
import pytest
import quorvane._native as native
from keystream_ref import EIGEN_TWEAK, Stream, eigen_draws, f32, lane8_sum, orthogonal_ref

mk = native.metrikey
Panic = native.PanicException
NAN = float("nan")


def layer_ref(key, n, lo, hi, mass, dtype):
    """A = Qᵀ·diag(d)·Q with d_j = (min(1, u_j)·span + lo)^(mass/2), in float64 arithmetic."""
    q = orthogonal_ref(key, n, dtype).astype(np.float64)
    if dtype == np.float32:
        lam = eigen_draws(key, n, lo, hi)
        d = (lam ** f32(f32(mass) * f32(0.5))).astype(np.float64)
    else:
        st = Stream.from_key(key, EIGEN_TWEAK)
        d = np.array([(min(1.0, st.unit_f64()) * (hi - lo) + lo) ** (mass * 0.5) for _ in range(n)])
    return q.T @ (d[:, None] * q)


GRAVITY = {np.float32: mk.compose_layers_gravity, np.float64: mk.compose_layers_gravity_f64}
EPS = {np.float32: 2e-6, np.float64: 1e-14}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("key,n,mass", [("layer", 6, 1.5), ("", 17, 0.7), ("w", 1, 3.0)])
def test_single_layer_is_the_square_root_of_its_metric(dtype, key, n, mass):
    t = GRAVITY[dtype]([key], [mass], n, 0.5, 2.0)
    assert t.dtype == dtype and t.shape == (n, n)
    scale = 2.0 ** (mass / 2)
    np.testing.assert_allclose(
        t, layer_ref(key, n, 0.5, 2.0, mass, dtype), rtol=0, atol=8 * n * scale * EPS[dtype]
    )
    np.testing.assert_allclose(t, t.T, rtol=0, atol=4 * n * scale * EPS[dtype])
    if dtype == np.float32:
        g = mk.spd_metric_from_key_weighted(key, n, 0.5, 2.0, mass).astype(np.float64)
        np.testing.assert_allclose(t.T.astype(np.float64) @ t, g, rtol=0, atol=8 * n * scale**2 * EPS[dtype])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_layers_compose_in_list_order(dtype):
    compose = GRAVITY[dtype]
    a0 = compose(["k0"], [1.0], 9, 0.3, 3.0).astype(np.float64)
    a1 = compose(["k1"], [2.0], 9, 0.3, 3.0).astype(np.float64)
    t = compose(["k0", "k1"], [1.0, 2.0], 9, 0.3, 3.0)
    np.testing.assert_allclose(t, a1 @ a0, rtol=0, atol=100 * EPS[dtype])
    swapped = compose(["k1", "k0"], [2.0, 1.0], 9, 0.3, 3.0)
    np.testing.assert_allclose(swapped, a0 @ a1, rtol=0, atol=100 * EPS[dtype])
    assert np.abs(t - swapped).max() > 1e-3
    # One key twice with unit masses: A².
    np.testing.assert_allclose(compose(["k0", "k0"], [1.0, 1.0], 9, 0.3, 3.0), a0 @ a0, atol=100 * EPS[dtype])


def test_f64_composition_is_not_the_widened_f32_one():
    t32 = mk.compose_layers_gravity(["a", "b"], [1.0, 0.5], 12, 0.5, 2.0)
    t64 = mk.compose_layers_gravity_f64(["a", "b"], [1.0, 0.5], 12, 0.5, 2.0)
    np.testing.assert_allclose(t64, t32, atol=1e-5)
    assert not np.array_equal(t64, t32.astype(np.float64))


def test_compact_form_is_the_explicit_key_list():
    got = mk.compose_layers_gravity_compact_f64("master", 4, 7, 0.5, 2.0, 1.25, 0.375)
    keys = [f"master#{i}" for i in range(4)]
    masses = [float(i) * 0.375 + 1.25 for i in range(4)]
    np.testing.assert_array_equal(got, mk.compose_layers_gravity_f64(keys, masses, 7, 0.5, 2.0))
    np.testing.assert_array_equal(
        mk.compose_layers_gravity_compact_f64("m", 1, 5, 0.5, 2.0, 0.8, -100.0),
        mk.compose_layers_gravity_f64(["m#0"], [0.8], 5, 0.5, 2.0),
    )


def test_zero_dim_gives_empty_transforms():
    assert mk.compose_layers_gravity(["a"], [1.0], 0, 0.5, 2.0).shape == (0, 0)
    assert mk.compose_layers_gravity_f64(["a", "b"], [1.0, 2.0], 0, 0.5, 2.0).shape == (0, 0)
    assert mk.compose_layers_gravity_compact_f64("a", 3, 0, 0.5, 2.0, 1.0, 1.0).shape == (0, 0)


def test_order_preserving_product():
    rng = np.random.default_rng(3)
    ws = [rng.standard_normal((5, 5)).astype(np.float32) for _ in range(3)]
    np.testing.assert_array_equal(mk.compose_layers_order_preserving([ws[0]]), ws[0])
    np.testing.assert_array_equal(mk.compose_layers_order_preserving((ws[1].T,)), ws[1].T)
    expected = ws[2].astype(np.float64) @ ws[1] @ ws[0]
    np.testing.assert_allclose(mk.compose_layers_order_preserving(ws), expected, rtol=1e-5, atol=1e-4)


def test_effective_metric():
    t = np.random.default_rng(4).standard_normal((3, 5))
    got = mk.effective_metric_from_transform_f64(t)
    assert got.shape == (5, 5)
    np.testing.assert_allclose(got, t.T @ t, rtol=1e-14, atol=1e-14)
    tt = mk.compose_layers_gravity_f64(["e"], [1.0], 4, 0.5, 2.0)
    x = np.arange(1.0, 5.0)
    np.testing.assert_allclose(np.sum((tt @ x) ** 2), x @ mk.effective_metric_from_transform_f64(tt) @ x)


# ---- metric factors ----


def cholesky_ref(g, floor):
    """Row-by-row factor: each entry subtracts its products one at a time in increasing k."""
    t = g.dtype.type
    n = len(g)
    lo = np.zeros_like(g)
    for i in range(n):
        for j in range(i + 1):
            terms = np.concatenate([[g[i, j]], -(lo[i, :j] * lo[j, :j])]).astype(g.dtype)
            s = np.cumsum(terms, dtype=g.dtype)[-1]
            if j == i:
                lo[i, i] = np.sqrt(s if s >= floor else t(floor))
            else:
                lo[i, j] = s / max(lo[j, j], t(floor))
    return lo.T


CHOLESKY = {np.float32: (mk.metric_factor_cholesky, 1e-6), np.float64: (mk.metric_factor_cholesky_f64, 1e-12)}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cholesky_known_values(dtype):
    fn, floor = CHOLESKY[dtype]
    u = fn(np.array([[4, 2], [2, 3]], dtype))
    np.testing.assert_array_equal(u, np.array([[2, 1], [0, np.sqrt(dtype(2))]], dtype))
    np.testing.assert_array_equal(fn(np.eye(4, dtype=dtype)), np.eye(4))
    # Zero, negative and NaN pivots take the floor.
    root = np.sqrt(dtype(floor))
    for pivot in (0.0, -3.0, NAN):
        u = fn(np.array([[pivot, 0.0], [0.0, 1.0]], dtype))
        assert u[0, 0] == root and u.dtype == dtype
    assert fn(np.zeros((0, 0), dtype)).shape == (0, 0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", [7, 41])  # below and across the blocks of entries taken together
def test_cholesky_follows_the_row_by_row_order(dtype, n):
    fn, floor = CHOLESKY[dtype]
    a = np.random.default_rng(n).standard_normal((n, n))
    g = (a @ a.T / n + np.eye(n)).astype(dtype)
    u = fn(g)
    np.testing.assert_array_equal(u, cholesky_ref(g, floor))
    np.testing.assert_allclose(u, np.linalg.cholesky(g.astype(np.float64)).T, rtol=0, atol=EPS[dtype] * 50)
    # Only the lower triangle is read; layout does not matter.
    garbage = g.copy()
    garbage[np.triu_indices(n, 1)] = 1e6
    np.testing.assert_array_equal(fn(garbage), u)
    np.testing.assert_array_equal(fn(np.asfortranarray(g)), u)
    np.testing.assert_array_equal(fn(np.tril(g)[::-1, ::-1][::-1, ::-1]), u)


# ---- distances and linear maps ----


def matvec_lane8(m, d):
    return np.array([lane8_sum(row * d) for row in m], dtype=np.float32)


def test_mahalanobis_distances():
    rng = np.random.default_rng(5)
    n = 19
    x, y = rng.standard_normal((2, n)).astype(np.float32)
    a = rng.standard_normal((n, n))
    g = (a @ a.T / n + np.eye(n)).astype(np.float32)
    d = x - y
    assert mk.mahalanobis_distance_sq_g(x, x, g) == 0.0
    assert mk.mahalanobis_distance_sq_g(x, y, np.eye(n, dtype=np.float32)) == lane8_sum(d * d)
    got = mk.mahalanobis_distance_sq_g(x, y, g)
    assert got == lane8_sum(d * matvec_lane8(g, d))
    u = mk.metric_factor_cholesky(g)
    z = matvec_lane8(u, d)
    assert mk.mahalanobis_distance_sq_l(x, y, u) == lane8_sum(z * z)
    assert mk.mahalanobis_distance_sq_l(x, y, u) == pytest.approx(got, rel=1e-5)


def test_mahalanobis_reads_strided_rows_in_plain_order():
    rng = np.random.default_rng(6)
    n = 40
    x, y = (rng.standard_normal((2, n)) * 100).astype(np.float32)
    g = np.asfortranarray(rng.standard_normal((n, n)).astype(np.float32))
    d = x - y
    v = np.array([np.cumsum(row * d, dtype=np.float32)[-1] for row in g], dtype=np.float32)
    assert mk.mahalanobis_distance_sq_g(x, y, g) == lane8_sum(d * v)


@pytest.mark.parametrize("dtype,fn", [(np.float32, mk.apply_linear), (np.float64, mk.apply_linear_f64)])
def test_apply_linear(dtype, fn):
    rng = np.random.default_rng(7)
    m = rng.standard_normal((3, 4)).astype(dtype)
    v = rng.standard_normal((5, 4)).astype(dtype)
    out = fn(m, v)
    assert out.shape == (5, 3) and out.dtype == dtype
    np.testing.assert_allclose(
        out, v.astype(np.float64) @ m.T.astype(np.float64), rtol=0, atol=10 * EPS[dtype]
    )
    np.testing.assert_allclose(fn(np.asfortranarray(m), v[::-1]), out[::-1], rtol=0, atol=10 * EPS[dtype])
    with pytest.raises(Panic, match="left: 4\n right: 3"):
        fn(m, v[:, :3])


# ---- failures ----

KEYS2 = ["a", "b"]
F2 = np.ones((2, 3), np.float32)
SQ = np.eye(3, dtype=np.float32)
V3 = np.ones(3, np.float32)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: mk.compose_layers_gravity([], [], 3, 0.5, 2.0), "assertion failed: !keys.is_empty()"),
        (lambda: mk.compose_layers_gravity_f64([], [1.0], 3, 0.5, 2.0), "assertion failed: !keys.is_empty()"),
        # Checked before any work: a huge dim would fail on its own.
        (lambda: mk.compose_layers_gravity(["a"], [1.0, 2.0], 2**40, 0.5, 2.0), "left: 1\n right: 2"),
        (lambda: mk.compose_layers_gravity_f64(KEYS2, [1.0], 2**40, 0.5, 2.0), "left: 2\n right: 1"),
        (lambda: mk.compose_layers_gravity(KEYS2, [1.0, 0.0], 3, 0.5, 2.0), "assertion failed: mass > 0.0"),
        (lambda: mk.compose_layers_gravity(KEYS2, [-1.0, 1.0], 3, 0.5, 2.0), "assertion failed: mass > 0.0"),
        (
            lambda: mk.compose_layers_gravity_f64(KEYS2, [1.0, NAN], 3, 0.5, 2.0),
            "assertion failed: mass > 0.0",
        ),
        (
            lambda: mk.compose_layers_gravity_compact_f64("m", 0, 3, 0.5, 2.0, 1, 0),
            "assertion failed: num_layers > 0",
        ),
        (
            lambda: mk.compose_layers_gravity_compact_f64("m", 3, 3, 0.5, 2.0, 1, -0.5),
            "assertion failed: mass > 0.0",
        ),
        (lambda: mk.compose_layers_gravity(["a"], [1.0], 2**33, 0.5, 2.0), "capacity overflow"),
        (lambda: mk.compose_layers_order_preserving([]), "layers must be non-empty"),
        (lambda: mk.compose_layers_order_preserving([F2]), "only square layers supported"),
        (lambda: mk.compose_layers_order_preserving([SQ, F2]), "left: [2, 3]\n right: [3, 3]"),
        (lambda: mk.metric_factor_cholesky(F2), "G must be square"),
        (lambda: mk.metric_factor_cholesky_f64(np.ones((3, 2))), "G must be square"),
        (lambda: mk.mahalanobis_distance_sq_g(V3, V3[:2], SQ), "left: 3\n right: 2"),
        (lambda: mk.mahalanobis_distance_sq_g(V3, V3, F2), "left: [2, 3]\n right: [3, 3]"),
        (lambda: mk.mahalanobis_distance_sq_l(V3[:2], V3[:2], SQ), "left: [3, 3]\n right: [2, 2]"),
    ],
)
def test_failures_raise_the_panic_error(call, message):
    with pytest.raises(Panic) as err:
        call()
    assert message in str(err.value)


def test_conversions():
    with pytest.raises(TypeError, match="argument 'keys': "):
        mk.compose_layers_gravity("ab", [1.0, 1.0], 2, 0.5, 2.0)
    with pytest.raises(TypeError, match="argument 'layers': "):
        mk.compose_layers_order_preserving([SQ, SQ.astype(np.float64)])
    with pytest.raises(TypeError, match="argument 'g': "):
        mk.metric_factor_cholesky_f64(SQ)
    # Masses are taken as f32 by the f32 composition: a tiny positive mass rounds to 0.
    with pytest.raises(Panic, match="mass > 0.0"):
        mk.compose_layers_gravity(["a"], [1e-50], 2, 0.5, 2.0)
    assert mk.compose_layers_gravity_f64(["a"], [1e-50], 2, 0.5, 2.0).shape == (2, 2)


# ---- collapsed transform and runner ----

TRANSFORMS = {np.float32: mk.CollapsedTransformF32, np.float64: mk.CollapsedTransformF64}
RUNNERS = {np.float32: mk.CollapsedRunnerF32, np.float64: mk.CollapsedRunnerF64}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_collapsed_transform_from_a_matrix(dtype):
    rng = np.random.default_rng(8)
    m = rng.standard_normal((3, 5)).astype(dtype)
    c = TRANSFORMS[dtype](m)
    kept = m.copy()
    m[:] = 0  # the object holds its own copy
    assert c.dim == 5
    out = c.matrix()
    np.testing.assert_array_equal(out, kept)
    out[:] = 1
    np.testing.assert_array_equal(c.matrix(), kept)
    x = rng.standard_normal((4, 5)).astype(dtype)
    y = c.apply(x)
    assert y.shape == (4, 3) and y.dtype == dtype
    np.testing.assert_allclose(y, x.astype(np.float64) @ kept.T, rtol=0, atol=20 * EPS[dtype])
    with pytest.raises(Panic, match="left: 5\n right: 6"):
        c.apply(np.ones((2, 6), dtype))
    with pytest.raises(AttributeError):
        c.dim = 3


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_collapsed_transform_from_keys(dtype):
    cls = TRANSFORMS[dtype]
    c = cls.from_keys(["a", "b"], [1.0, 0.5], 6, 0.5, 2.0)
    assert isinstance(c, cls) and c.dim == 6
    np.testing.assert_array_equal(c.matrix(), GRAVITY[dtype](["a", "b"], [1.0, 0.5], 6, 0.5, 2.0))
    # Compact keys are composed in f64; the f32 class rounds that result.
    compact = mk.compose_layers_gravity_compact_f64("mk", 3, 6, 0.5, 2.0, 0.5, 0.25)
    c = cls.from_master_key_compact("mk", 3, 6, 0.5, 2.0, 0.5, 0.25)
    assert c.dim == 6 and c.matrix().dtype == dtype
    np.testing.assert_array_equal(c.matrix(), compact.astype(dtype))
    with pytest.raises(Panic, match="mass > 0.0"):
        cls.from_keys(["a", "b"], [1.0, 0.0], 6, 0.5, 2.0)
    with pytest.raises(Panic, match="num_layers > 0"):
        cls.from_master_key_compact("mk", 0, 6, 0.5, 2.0, 0.5, 0.25)


def test_f32_compact_class_is_not_an_f32_recomputation():
    c = mk.CollapsedTransformF32.from_master_key_compact("mk", 2, 9, 0.5, 2.0, 1.0, 0.5)
    f32_keys = mk.compose_layers_gravity(["mk#0", "mk#1"], [1.0, 1.5], 9, 0.5, 2.0)
    assert not np.array_equal(c.matrix(), f32_keys)
    np.testing.assert_allclose(c.matrix(), f32_keys, atol=1e-5)


@pytest.fixture
def runner_parts():
    rng = np.random.default_rng(9)
    return (
        rng.standard_normal((3, 4)),  # t: d_out × d
        rng.standard_normal((6, 4)),  # embed: vocab_in × d
        rng.standard_normal((5, 3)),  # lm_w: vocab × d_out
        rng.standard_normal(5),
    )


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_runner_step(dtype, runner_parts):
    t, embed, lm_w, lm_b = (a.astype(dtype) for a in runner_parts)
    ids = np.array([2, -5, 0, 5], np.int64)
    rows = embed.astype(np.float64)[np.maximum(ids, 0)]
    logits = rows @ t.T.astype(np.float64) @ lm_w.T.astype(np.float64)
    tol = 50 * EPS[dtype]
    plain = RUNNERS[dtype](t, embed, lm_w)
    got = plain.step(ids)
    assert got.shape == (4, 5) and got.dtype == dtype
    np.testing.assert_allclose(got, logits, rtol=0, atol=tol)
    np.testing.assert_array_equal(got[1], got[2])  # negative ids select row 0
    biased = RUNNERS[dtype](t, embed, lm_w, lm_b=lm_b)
    np.testing.assert_allclose(biased.step(ids), logits + lm_b, rtol=0, atol=tol)
    one = RUNNERS[dtype](t, embed, lm_w, lm_b[:1])
    np.testing.assert_allclose(one.step(ids), logits + lm_b[0], rtol=0, atol=tol)
    narrow = RUNNERS[dtype](t, embed[:, :1], lm_w, None)
    wide = np.repeat(embed[:, :1], 4, axis=1).astype(np.float64)[np.maximum(ids, 0)]
    np.testing.assert_allclose(narrow.step(ids), wide @ t.T @ lm_w.T, rtol=0, atol=tol)
    assert plain.step(np.zeros(0, np.int64)).shape == (0, 5)


@pytest.mark.parametrize(
    "change,ids,message",
    [
        ({}, [0, 6], "index out of bounds: the len is 6 but the index is 6"),
        ({"embed": (6, 3)}, [0], "could not broadcast array from shape [3] with shape [4]"),
        ({"lm_w": (5, 2)}, [0], "not compatible for matrix multiplication"),
        ({"lm_b": (3,)}, [0], "could not broadcast array from shape [3] with shape [5]"),
    ],
)
def test_runner_failures(runner_parts, change, ids, message):
    parts = dict(
        zip(["t", "embed", "lm_w", "lm_b"], (a.astype(np.float32) for a in runner_parts), strict=True)
    )
    parts.update({k: np.ones(shape, np.float32) for k, shape in change.items()})
    runner = mk.CollapsedRunnerF32(**parts)  # shapes are only checked when used
    with pytest.raises(Panic) as err:
        runner.step(np.array(ids, np.int64))
    assert message in str(err.value)


def test_class_rules():
    import weakref

    m = np.eye(2, dtype=np.float32)
    for cls, sig in [
        (mk.CollapsedTransformF32, "(t)"),
        (mk.CollapsedTransformF64, "(t)"),
        (mk.CollapsedRunnerF32, "(t, embed, lm_w, lm_b=None)"),
        (mk.CollapsedRunnerF64, "(t, embed, lm_w, lm_b=None)"),
    ]:
        assert cls.__module__ == "builtins" and cls.__text_signature__ == sig
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    c = mk.CollapsedTransformF32(m)
    assert not hasattr(c, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(c)
    doc = "Apply the collapsed transform to a batch of row-vectors X: (batch, dim)"
    assert mk.CollapsedTransformF32.apply.__doc__ == doc
    assert mk.CollapsedTransformF32.matrix.__doc__ == "Return the transform matrix (dim, dim)"
    assert not mk.CollapsedTransformF64.apply.__doc__ and not mk.CollapsedTransformF64.matrix.__doc__
    assert mk.CollapsedRunnerF64.step.__doc__ == "step: ids (batch,) -> logits (batch, vocab)"
    other = mk.CollapsedTransformF64(m.astype(np.float64))
    with pytest.raises(TypeError, match="CollapsedTransformF64"):
        mk.CollapsedTransformF32.apply(other, m)
    with pytest.raises(TypeError, match="argument 't': "):
        mk.CollapsedTransformF32(m.astype(np.float64))
    with pytest.raises(TypeError, match="argument 'lm_b': "):
        mk.CollapsedRunnerF32(m, m, m, np.ones(2))
    with pytest.raises(TypeError, match="argument 'ids': "):
        mk.CollapsedRunnerF32(m, m, m).step(np.zeros(2, np.int32))
