"""Feed-forward folding, the causal Laplacian and the folded layer.

Folds draw fresh random matrices, so the folding tests check what randomness
cannot change (shapes, exact low-rank recovery, the sketch's identity), and the
forward pass is checked on layers assembled from known components against a
NumPy evaluation of the update written out term by term.
"""

import numpy as np
import pytest
import quorvane
from registration_order import registered_block

nat = quorvane._native
Layer = nat.PyPlexarLayer
f32 = np.float32

COMPONENT_KEYS = [
    "d_model",
    "r",
    "eta",
    "alpha",
    "beta",
    "gamma",
    "seq_len",
    "window",
    "g_diag",
    "g_inv",
    "u_metric",
    "v_metric",
    "curvature",
    "ffn_u1",
    "ffn_s1",
    "ffn_v1",
    "ffn_u2",
    "ffn_s2",
    "ffn_v2",
]


def arr(a):
    return np.asarray(a, dtype=f32)


def rebuilt(u, s, v):
    return (u.astype(np.float64) * s) @ v.astype(np.float64).T


def low_rank(rng, rows, cols, rank, scale=1.0):
    return arr(scale * rng.standard_normal((rows, rank)) @ rng.standard_normal((rank, cols)) / np.sqrt(rank))


def laplacian_ref(n, w):
    a = np.zeros((n, n), f32)
    for i in range(n):
        for j in range(max(0, i - w), i):
            a[i, j] = f32(1) / (f32(i - j) + f32(1))
    deg = np.zeros(n, f32)
    for i in range(n):
        for j in range(n):
            deg[i] += a[i, j]
    return np.diag(deg) - a


def forward_ref(c, x, v_mem=None):
    """The folded layer's update in float32, term by term."""
    u1, s1, v1 = c["ffn_u1"], c["ffn_s1"], c["ffn_v1"]
    u2, s2, v2 = c["ffn_u2"], c["ffn_s2"], c["ffn_v2"]
    one = f32(1)
    h = ((x @ v1) * s1) @ u1.T
    sig = one / (np.exp(-h) + one)
    act, slope = sig * h, sig + (one - sig) * (h * sig)
    y = ((act @ v2) * s2) @ u2.T
    g = ((((y @ u2) * s2) @ v2.T * slope) @ u1 * s1) @ v1.T
    b, d = x.shape
    if len(c["g_inv"]) == d:
        g = g * c["g_inv"]
    e = f32(np.sum(y.astype(np.float64) ** 2) * 0.5 / b)
    gamma = f32(c["gamma"])
    v_new = np.full(b, e, f32) if v_mem is None else v_mem * gamma + e * (one - gamma)
    s_len, beta = c["seq_len"], f32(c["beta"])
    z = np.zeros_like(x)
    if beta != 0 and 1 <= s_len <= b and b % s_len == 0:
        lap = laplacian_ref(s_len, c["window"])
        for blk in range(b // s_len):
            z[blk * s_len : (blk + 1) * s_len] = lap @ x[blk * s_len : (blk + 1) * s_len]
    step = (g * -f32(c["eta"]) + (x - x.mean(axis=0)) * f32(c["alpha"])) + z * beta
    curv = f32(c["curvature"])
    bend = np.zeros_like(x)
    if abs(curv) > 1e-6:
        bend = x * (np.sum(step * step, axis=1) * (curv * f32(-0.5)))[:, None]
    return (x + step) + bend, v_new


def components(rng, d=6, f=10, r1=3, r2=4, **over):
    c = dict(
        d_model=d,
        r=max(r1, r2),
        eta=0.05,
        alpha=0.01,
        beta=0.2,
        gamma=0.9,
        seq_len=4,
        window=2,
        g_diag=arr(rng.uniform(0.5, 2.0, d)),
        g_inv=arr(rng.uniform(0.5, 2.0, d)),
        u_metric=arr(rng.standard_normal((d, 2))),
        v_metric=arr(rng.standard_normal((d, 2))),
        curvature=0.3,
        ffn_u1=arr(rng.standard_normal((f, r1)) / np.sqrt(f)),
        ffn_s1=arr(rng.uniform(0.5, 2.0, r1)),
        ffn_v1=arr(rng.standard_normal((d, r1)) / np.sqrt(d)),
        ffn_u2=arr(rng.standard_normal((d, r2)) / np.sqrt(d)),
        ffn_s2=arr(rng.uniform(0.5, 2.0, r2)),
        ffn_v2=arr(rng.standard_normal((f, r2)) / np.sqrt(f)),
    )
    c.update(over)
    return c


@pytest.fixture
def block(rng):
    """Attention and feed-forward weights of a small block: d = 8, f = 16."""
    d, f = 8, 16
    return (
        arr(rng.standard_normal((d, d))),
        arr(rng.standard_normal((d, d))),
        arr(0.4 * rng.standard_normal((f, d))),
        arr(0.4 * rng.standard_normal((d, f))),
    )


# ---- causal Laplacian ----


def test_laplacian_known_values():
    expected = [[0, 0, 0, 0], [-1 / 2, 1 / 2, 0, 0], [-1 / 3, -1 / 2, 5 / 6, 0], [0, -1 / 3, -1 / 2, 5 / 6]]
    lap = nat.build_causal_laplacian(4, 2)
    assert lap.dtype == np.float32
    np.testing.assert_allclose(lap, expected, rtol=1e-6)


@pytest.mark.parametrize("n, w", [(7, 3), (5, 0), (0, 4), (3, 10), (1, 1)])
def test_laplacian_against_formula(n, w):
    lap = nat.build_causal_laplacian(n, w)
    assert lap.shape == (n, n)
    np.testing.assert_array_equal(lap, laplacian_ref(n, w))
    np.testing.assert_allclose(lap.sum(axis=1), 0, atol=1e-6)


# ---- feed-forward folding ----


@pytest.mark.parametrize(
    "f, d, t, r1, r2",
    [(16, 8, 4, 4, 4), (16, 8, 40, 8, 8), (6, 9, 7, 6, 6), (16, 8, 0, 0, 0)],
)
def test_fold_ffn_shapes(rng, f, d, t, r1, r2):
    out = nat.fold_ffn(arr(rng.standard_normal((f, d))), arr(rng.standard_normal((d, f))), t)
    shapes = [(f, r1), (r1,), (d, r1), (d, r2), (r2,), (f, r2)]
    assert [a.shape for a in out] == shapes
    assert all(a.dtype == np.float32 for a in out)


def test_fold_ffn_ranks_clamped_per_matrix(rng):
    # The two matrices need not fit each other; each rank is clamped by its own shape.
    out = nat.fold_ffn(arr(rng.standard_normal((3, 9))), arr(rng.standard_normal((12, 5))), 20)
    assert [a.shape for a in out] == [(3, 3), (3,), (9, 3), (12, 5), (5,), (5, 5)]


def test_fold_ffn_recovers_low_rank_weights(rng):
    w1, w2 = low_rank(rng, 16, 8, 3), low_rank(rng, 8, 16, 2)
    u1, s1, v1, u2, s2, v2 = nat.fold_ffn(w1, w2, 4)
    np.testing.assert_allclose(rebuilt(u1, s1, v1), w1, atol=1e-4)
    np.testing.assert_allclose(rebuilt(u2, s2, v2), w2, atol=1e-4)
    assert np.all(np.diff(s1) <= 0) and np.all(np.diff(s2) <= 0)


def sketch_of(w1, w2, r):
    layer = Layer.new_fast(np.eye(w1.shape[1], dtype=f32), np.eye(w1.shape[1], dtype=f32), w1, w2, r=r)
    c = layer.export_components()
    return [c[k] for k in ("ffn_u1", "ffn_s1", "ffn_v1", "ffn_u2", "ffn_s2", "ffn_v2")]


def test_sketch_is_projection_onto_random_subspace(rng):
    w1, w2 = arr(rng.standard_normal((16, 8))), arr(rng.standard_normal((8, 16)))
    u1, s1, v1, u2, s2, v2 = sketch_of(w1, w2, 4)
    assert [a.shape for a in (u1, s1, v1, u2, s2, v2)] == [(16, 4), (4,), (8, 4), (8, 4), (4,), (16, 4)]
    for w, u, s, v in ((w1, u1, s1, v1), (w2, u2, s2, v2)):
        c = np.sqrt(f32(1) / f32(4))
        assert np.all(np.abs(v) <= c) and np.all(v < c)
        y = w.astype(np.float64) @ v
        np.testing.assert_allclose(s, np.linalg.norm(y, axis=0), rtol=1e-5)
        np.testing.assert_allclose(rebuilt(u, s, v), y @ v.T, rtol=1e-4, atol=1e-5)


def test_sketch_of_zero_weights_floors_norms(rng):
    u1, s1, v1, u2, s2, v2 = sketch_of(np.zeros((16, 8), f32), np.zeros((8, 16), f32), 3)
    np.testing.assert_array_equal(s1, f32(1e-6))
    np.testing.assert_array_equal(s2, f32(1e-6))
    assert not u1.any() and not u2.any() and v1.any()


# ---- construction ----


def test_accurate_constructor(rng, block):
    wq, wk, w1, w2 = block
    layer = Layer(wq, wk, w1, w2, d_model=8, r=3, seq_len=4, window=2)
    c = layer.export_components()
    assert list(c) == COMPONENT_KEYS
    assert (layer.d_model, layer.r) == (8, 3)
    assert c["u_metric"].shape == c["v_metric"].shape == (8, 3)
    g = np.abs(np.einsum("ri,ri->i", wq.astype(np.float64), wk))
    np.testing.assert_allclose(c["g_diag"], np.clip(g, 1e-6, 1e6), rtol=1e-5)
    np.testing.assert_array_equal(c["g_inv"], f32(1) / c["g_diag"])
    # The curvature is the residual of the rank-3 metric fold.
    sigma = np.linalg.svd(wq.astype(np.float64).T @ wk, compute_uv=False)
    assert layer.curvature == c["curvature"]
    assert c["curvature"] == pytest.approx(np.sqrt(np.sum(sigma[3:] ** 2)), rel=0.05)
    assert [c[k].shape for k in ("ffn_u1", "ffn_v1", "ffn_u2", "ffn_v2")] == [
        (16, 3),
        (8, 3),
        (8, 3),
        (16, 3),
    ]


def test_fast_constructor_keeps_no_metric_factors(block):
    layer = Layer.new_fast(*block, d_model=8, r=3)
    c = layer.export_components()
    assert c["u_metric"].shape == (0, 0) and c["v_metric"].shape == (0, 0)
    assert c["curvature"] == 0.0 and layer.curvature == 0.0
    assert c["ffn_v1"].shape == (8, 3)


def test_given_metric_is_padded_and_clamped(block):
    layer = Layer.new_with_metric(*block, arr([0.0, 1e9, 2.0]), r=2)
    c = layer.export_components()
    np.testing.assert_array_equal(c["g_diag"], arr([1e-6, 1e6, 2.0] + [1.0] * 5))
    np.testing.assert_array_equal(c["g_inv"], f32(1) / arr([1e-6, 1e6, 2.0] + [1.0] * 5))
    # Extra entries are ignored.
    long = Layer.new_with_metric(*block, arr(np.arange(1, 13)), r=2).export_components()
    np.testing.assert_array_equal(long["g_diag"], arr(np.arange(1, 9)))


@pytest.mark.parametrize("make", [Layer, Layer.new_fast])
def test_calibration_bounds(block, make):
    c = make(*block, r=4, eta=0.5, alpha=0.5).export_components()
    assert 0.0 <= c["eta"] <= f32(0.05) and 0.0 <= c["alpha"] <= f32(0.01)


@pytest.mark.parametrize(
    "w1, w2",
    [(np.zeros((16, 8), f32), np.ones((8, 16), f32)), (np.zeros((0, 8), f32), np.zeros((8, 0), f32))],
    ids=["zero-weights", "no-hidden-units"],
)
@pytest.mark.parametrize("make", [Layer, Layer.new_fast])
def test_calibration_skipped(block, make, w1, w2):
    c = make(block[0], block[1], w1, w2, r=4, eta=0.125, alpha=0.25).export_components()
    assert (c["eta"], c["alpha"]) == (0.125, 0.25)


def test_calibration_accepts_single_output_row(block):
    wq, wk, w1, _ = block
    c = Layer.new_fast(wq, wk, w1, arr(np.ones((1, 16))), r=2).export_components()
    assert 0.0 <= c["eta"] <= f32(0.05)


def test_rebuilt_layer_keeps_calibrated_steps(rng, block):
    layer = Layer(*block, r=4, seq_len=4, window=2)
    c = layer.export_components()
    again = Layer.from_components(**c)
    assert again.export_components()["eta"] == c["eta"]
    x = arr(rng.standard_normal((8, 8)))
    v = arr(rng.uniform(0, 1, 8))
    for a, b in zip(layer.forward(x, v), again.forward(x, v), strict=True):
        np.testing.assert_array_equal(a, b)
    # The export is a copy: changing it leaves the layer alone.
    c["ffn_s1"][:] = 0
    np.testing.assert_array_equal(layer.forward(x)[0], again.forward(x)[0])


def test_param_count():
    rng = np.random.default_rng(1)
    c = components(rng, d=4, f=8, r1=2, r2=2, d_model=4, r=2, seq_len=3)
    folded, unfolded, ratio = Layer.from_components(**c).param_count()
    assert (folded, unfolded) == (79, 160)
    assert ratio == f32(f32(160) / f32(79))
    # Nominal d_model, not the stored shapes.
    assert Layer.from_components(**{**c, "d_model": 10}).param_count()[:2] == (
        2 * (40 + 16 + 3) + 9,
        10 * (24 + 40),
    )


# ---- forward ----


@pytest.mark.parametrize(
    "b, over",
    [
        (8, {}),  # two Laplacian blocks of four rows
        (4, {}),  # the batch is one block
        (3, {"seq_len": 2}),  # not a divisor: no Laplacian term
        (8, {"beta": 0.0}),
        (8, {"curvature": 5e-7}),  # below the curvature threshold
        (8, {"curvature": -0.4, "window": 0}),
        (5, {"g_inv": arr([2.0, 3.0])}),  # a g_inv of another length is not applied
        (6, {"seq_len": 0}),
    ],
)
def test_forward_against_numpy(rng, b, over):
    c = components(rng, **over)
    x = arr(rng.standard_normal((b, 6)))
    got, v_new = Layer.from_components(**c).forward(x)
    want, v_want = forward_ref(c, x)
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(v_new, v_want, rtol=2e-5)


def test_forward_reads_strided_input(rng):
    c = components(rng)
    x = arr(rng.standard_normal((12, 8)))[::-2, ::2].T  # 4 × 6: transposed, reversed, strided
    layer = Layer.from_components(**c)
    np.testing.assert_array_equal(layer.forward(x)[0], layer.forward(np.ascontiguousarray(x))[0])


def test_forward_is_natural_gradient_step(rng):
    """With eta = 1 and every other term off, the step is −g⁻¹ ⊙ ∇ ½‖FFN(x)‖²."""
    c = components(rng, eta=1.0, alpha=0.0, beta=0.0, curvature=0.0)
    x = arr(rng.standard_normal((3, 6)))
    got = Layer.from_components(**c).forward(x)[0] - x.astype(np.float64)

    w1 = rebuilt(c["ffn_u1"], c["ffn_s1"], c["ffn_v1"])
    w2 = rebuilt(c["ffn_u2"], c["ffn_s2"], c["ffn_v2"])

    def energy(row):
        h = w1 @ row
        return 0.5 * np.sum((w2 @ (h / (1 + np.exp(-h)))) ** 2)

    step = 1e-5
    grad = np.zeros_like(got)
    for i in range(3):
        for j in range(6):
            e = np.zeros(6)
            e[j] = step
            grad[i, j] = (energy(x[i] + e) - energy(x[i] - e)) / (2 * step)
    np.testing.assert_allclose(got, -grad * c["g_inv"], rtol=1e-3, atol=1e-5)


def test_full_rank_fold_matches_unfolded_block(rng, block):
    wq, wk, w1, w2 = block
    layer = Layer(wq, wk, w1, w2, d_model=8, r=16, seq_len=4, window=2)
    c = layer.export_components()
    exact = dict(
        c,
        ffn_u1=w1,
        ffn_s1=np.ones(8, f32),
        ffn_v1=np.eye(8, dtype=f32),
        ffn_u2=w2,
        ffn_s2=np.ones(16, f32),
        ffn_v2=np.eye(16, dtype=f32),
    )
    x = arr(rng.standard_normal((8, 8)))
    got, v_new = layer.forward(x)
    want, v_want = forward_ref(exact, x)
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(v_new, v_want, rtol=1e-3)


def test_identity_when_every_step_is_zero(rng):
    c = components(rng, eta=0.0, alpha=0.0, beta=0.0, curvature=0.0)
    x = arr(rng.standard_normal((8, 6)))
    np.testing.assert_array_equal(Layer.from_components(**c).forward(x)[0], x)


def test_energy_memory(rng):
    c = components(rng, gamma=0.99)
    layer = Layer.from_components(**c)
    x = arr(rng.standard_normal((4, 6)))
    _, v0 = layer.forward(x)
    _, v_want = forward_ref(c, x)
    assert v0.shape == (4,) and np.all(v0 == v0[0])
    np.testing.assert_allclose(v0, v_want, rtol=1e-5)
    _, v1 = layer.forward(x, np.zeros(4, f32))
    np.testing.assert_array_equal(v1, v0[0] * (f32(1) - f32(0.99)))
    _, v2 = layer.forward(x, v_mem=v0)
    np.testing.assert_array_equal(v2, v0 * f32(0.99) + v0[0] * (f32(1) - f32(0.99)))
    # A memory of another length is blended as it is.
    _, v3 = layer.forward(x, arr([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]))
    assert v3.shape == (7,)


# ---- the class face ----


def test_registration_order():
    names = nat.__all__
    start = names.index("PyPlexarLayer")
    assert names[start : start + 7] == registered_block("PyPlexarLayer", 7)


def test_read_only_properties(rng):
    layer = Layer.from_components(**components(rng, curvature=0.25))
    assert (layer.curvature, layer.d_model, layer.r) == (0.25, 6, 4)
    for name in ("curvature", "d_model", "r"):
        with pytest.raises(AttributeError):
            setattr(layer, name, 1)


def test_from_components_takes_no_defaults(rng):
    c = components(rng)
    del c["ffn_v2"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ffn_v2'"):
        Layer.from_components(**c)


# ---- failures ----


@pytest.mark.parametrize("make", [Layer, Layer.new_fast])
@pytest.mark.parametrize(
    "wk_shape",
    [(4, 8), (8, 6)],
    ids=["fewer-key-rows", "fewer-key-columns"],
)
def test_constructor_rejects_key_shapes(rng, block, panic, make, wk_shape):
    wq, _, w1, w2 = block
    with pytest.raises(panic):
        make(wq, arr(rng.standard_normal(wk_shape)), w1, w2, r=2)


@pytest.mark.parametrize("make", [Layer, Layer.new_fast])
@pytest.mark.parametrize("w2_shape", [(8, 12), (5, 16)], ids=["columns-not-f", "rows-not-d"])
def test_constructor_rejects_second_weight(rng, block, panic, make, w2_shape):
    wq, wk, w1, _ = block
    with pytest.raises(panic):
        make(wq, wk, w1, arr(rng.standard_normal(w2_shape)), r=2)


@pytest.mark.parametrize(
    "x_shape, over",
    [
        ((0, 6), {}),  # empty batch
        ((4, 5), {}),  # x does not fit v1
        ((4, 6), {"ffn_s1": arr([1.0, 2.0])}),  # s1 does not fit the rank
        ((4, 6), {"ffn_v2": arr(np.ones((9, 4)))}),  # v2 does not fit u1
        ((4, 6), {"ffn_u1": arr(np.ones((10, 2)))}),
    ],
)
def test_inconsistent_components_fail_in_forward(rng, panic, x_shape, over):
    layer = Layer.from_components(**components(rng, **over))
    with pytest.raises(panic):
        layer.forward(arr(rng.standard_normal(x_shape)))
