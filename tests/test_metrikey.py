"""Key-derived streams, SPD metrics and orthogonal transforms (the `metrikey` submodule).

The streams are re-implemented in keystream_ref in plain Python integers and
float32 NumPy arithmetic in the written order.
"""

import math
import unicodedata

import numpy as np
import pytest
import quorvane._native as native
from keystream_ref import (
    EIGEN_TWEAK,
    GIVENS_TWEAK,
    PLATFORM_MATH,
    Stream,
    arange32,
    eigen_draws,
    f32,
    key_hash,
    lane8_dot,
    ordered_dot,
    orthogonal_ref,
)

mk = native.metrikey
Panic = native.PanicException


def householder_ref(key, dim, num, x, transpose=False, lane8=True):
    st = Stream.from_key(key)
    vs = [st.unit_vector(dim) for _ in range(num)]
    y = x.copy()
    dot = lane8_dot if lane8 else ordered_dot
    for v in reversed(vs) if transpose else vs:
        d = dot(y, v)
        y = y - v * (d + d)
    return y


# ---- the streams themselves ----


def test_reference_stream_matches_published_vectors():
    st = Stream(0)
    assert st.s == [0x45CDB581F973F2EC, 0xAD6CAD067346F087, 0x67E71733E3A3D0D0, 0xFE7D8AD772EA9BF2]
    assert [st.next_u64() for _ in range(3)] == [0x7283E4C96896188C, 0x706B7F2DE031BF37, 0xFAD96EA1180D0E12]
    assert Stream(0).unit_f32() == f32(7504868 * 2.0**-24) == f32(0.44732499)
    assert Stream(0).unit_f64() == 0.44732503812027635
    assert Stream(0).index(10) == 1921246409 % 10 == 9
    assert key_hash("") == 0xCBF29CE484222325
    assert key_hash("") ^ EIGEN_TWEAK == 0x55C5E55501C9E9A2
    assert key_hash("") ^ GIVENS_TWEAK == 0x603F73E5A76744AC


COMPOSED = unicodedata.normalize("NFC", "clé")
DECOMPOSED = unicodedata.normalize("NFD", "clé")


@pytest.mark.parametrize("key", ["", "abc", "layer#12", COMPOSED, DECOMPOSED])
def test_eigenvalue_draws_are_bit_exact(key):
    # A 1 × 1 metric is its first eigenvalue draw (the basis is ±1).
    g = mk.spd_metric_from_key(key, 1, 0.5, 2.0)
    assert g.shape == (1, 1) and g.dtype == np.float32
    assert g[0, 0] == eigen_draws(key, 1, 0.5, 2.0)[0]


def test_unicode_normalisation_gives_different_keys():
    assert COMPOSED != DECOMPOSED
    a = mk.spd_metric_from_key(COMPOSED, 4, 0.5, 2.0)
    b = mk.spd_metric_from_key(DECOMPOSED, 4, 0.5, 2.0)
    assert not np.allclose(a, b)


@pytest.mark.parametrize(
    "dim,num,x",
    [
        (7, 3, arange32(7)),  # shorter than one lane block
        (37, 5, arange32(37)),  # lanes plus a tail
        (40, 4, arange32(80)[::2]),  # strided input: its copy is contiguous
    ],
)
@pytest.mark.parametrize("transpose", [False, True])
def test_householder_chain_is_bit_exact(dim, num, x, transpose):
    fn = mk.householder_chain_apply_transpose_from_key if transpose else mk.householder_chain_apply_from_key
    expected = householder_ref("hh", dim, num, x.copy(), transpose)
    np.testing.assert_array_equal(fn("hh", dim, num, x), expected)


def test_reversed_input_sums_in_plain_order():
    x = arange32(45, 3)[::-1]
    got = mk.householder_chain_apply_from_key("rev", 45, 6, x)
    expected = householder_ref("rev", 45, 6, x.copy(), lane8=False)
    np.testing.assert_array_equal(got, expected)
    # The lane-8 order gives a different rounding for this input: the two orders are distinguished.
    assert not np.array_equal(got, householder_ref("rev", 45, 6, x.copy(), lane8=True))


def lowrank_ref(key_u, key_v, s, rank, x, lane8=True):
    su, sv = Stream.from_key(key_u), Stream.from_key(key_v)
    y = s * x
    dot = lane8_dot if lane8 else ordered_dot
    for _ in range(rank):
        u, v = su.unit_vector(len(x)), sv.unit_vector(len(x))
        y = y + u * dot(v, x)
    return y


@pytest.mark.parametrize("n,rank", [(5, 2), (29, 4)])
def test_lowrank_plus_diag_is_bit_exact(n, rank):
    x, s = arange32(n, 1), arange32(n, 2)
    got = mk.lowrank_plus_diag_apply_from_key("u", "v", s, rank, x)
    np.testing.assert_array_equal(got, lowrank_ref("u", "v", s, rank, x))
    xr = x[::-1]
    got = mk.lowrank_plus_diag_apply_from_key("u", "v", s, rank, xr)
    np.testing.assert_array_equal(got, lowrank_ref("u", "v", s, rank, xr.copy(), lane8=False))


def givens_ref(key, dim, num, x):
    st = Stream.from_key(key, GIVENS_TWEAK)
    y = x.astype(np.float64)
    for _ in range(num):
        i = st.index(dim)
        j0 = st.index(dim)
        j = j0 if j0 != i else (0 if j0 + 1 == dim else j0 + 1)
        theta = float(st.unit_f32() * f32(6.2831855))
        a, b = y[i], y[j]
        y[i] = math.cos(theta) * a - math.sin(theta) * b
        y[j] = math.sin(theta) * a + math.cos(theta) * b
    return y


@pytest.mark.parametrize(
    "key,dim,num,n", [("g", 6, 20, 6), ("", 9, 40, 9), ("g", 4, 15, 10), ("one", 1, 5, 3)]
)
def test_givens_chain_follows_its_draws(key, dim, num, n):
    x = arange32(n, 4)
    got = mk.givens_chain_apply_from_key(key, dim, num, x)
    np.testing.assert_allclose(got, givens_ref(key, dim, num, x), rtol=2e-5, atol=2e-5)
    # Elements from index dim on are never touched.
    np.testing.assert_array_equal(got[dim:], x[dim:])


def test_repeated_calls_are_identical():
    x = arange32(50, 5)
    for fn, args in [
        (mk.spd_metric_from_key, ("k", 33, 0.5, 2.0)),
        (mk.spd_metric_from_key_weighted, ("k", 33, 0.5, 2.0, 1.7)),
        (mk.block_orthogonal_from_key, ("k", 3, 30)),
        (mk.householder_chain_apply_from_key, ("k", 50, 7, x)),
        (mk.givens_chain_apply_from_key, ("k", 50, 30, x)),
        (mk.lowrank_plus_diag_apply_from_key, ("k", "j", x, 3, x)),
    ]:
        np.testing.assert_array_equal(fn(*args), fn(*args))


# ---- orthogonal bases and SPD metrics ----


@pytest.mark.parametrize("n", [1, 3, 8, 65, 150])
def test_basis_is_orthogonal(n):
    q = mk.block_orthogonal_from_key("basis", 0, n).astype(np.float64)
    assert np.abs(q.T @ q - np.eye(n)).max() < 8 * n**0.5 * 2.0**-24 * 4


@pytest.mark.parametrize("n", [1, 5, 9, 70, 130])  # odd n² for 5 and 9; 70 and 130 span column panels
def test_basis_matches_column_by_column_gram_schmidt(n):
    q = mk.block_orthogonal_from_key("mgs", 0, n)
    if PLATFORM_MATH:
        np.testing.assert_array_equal(q, orthogonal_ref("mgs", n))
    else:
        np.testing.assert_allclose(q, orthogonal_ref("mgs", n), rtol=0, atol=2e-6)


def test_keys_differing_in_one_character_give_unrelated_bases():
    a = mk.block_orthogonal_from_key("key-a", 0, 16)
    b = mk.block_orthogonal_from_key("key-b", 0, 16)
    assert np.abs(a - b).max() > 0.1


@pytest.mark.parametrize("key,n,lo,hi", [("m", 6, 0.5, 2.0), ("", 40, 0.1, 9.0), ("x", 101, 1.0, 1.5)])
def test_metric_eigenvalues_are_its_draws(key, n, lo, hi):
    g = mk.spd_metric_from_key(key, n, lo, hi).astype(np.float64)
    lam = eigen_draws(key, n, lo, hi).astype(np.float64)
    assert np.all((lam >= np.float32(lo)) & (lam <= np.float32(hi)))
    tol = 20 * n * hi * 2.0**-24
    np.testing.assert_allclose(np.linalg.eigvalsh((g + g.T) / 2), np.sort(lam), atol=tol)
    np.testing.assert_allclose(g, g.T, atol=tol)
    # G = Qᵀ·diag(λ)·Q with the key's basis.
    q = mk.block_orthogonal_from_key(key, 0, n).astype(np.float64)
    np.testing.assert_allclose(g, q.T @ np.diag(lam) @ q, atol=tol)


def test_weighted_metric():
    g1 = mk.spd_metric_from_key("w", 12, 0.5, 2.0)
    np.testing.assert_array_equal(mk.spd_metric_from_key_weighted("w", 12, 0.5, 2.0, 1.0), g1)
    g = mk.spd_metric_from_key_weighted("w", 12, 0.5, 2.0, 2.5).astype(np.float64)
    lam = eigen_draws("w", 12, 0.5, 2.0).astype(np.float64) ** 2.5
    np.testing.assert_allclose(np.linalg.eigvalsh((g + g.T) / 2), np.sort(lam), rtol=1e-5, atol=1e-5)
    # Only the mass is checked: bad bounds and dim = 0 pass.
    assert mk.spd_metric_from_key_weighted("w", 0, 0.5, 2.0, 1.0).shape == (0, 0)
    for lo, hi in [(0.0, 1.0), (-1.0, 1.0), (2.0, 1.0), (float("nan"), 1.0)]:
        assert mk.spd_metric_from_key_weighted("w", 3, lo, hi, 2.0).shape == (3, 3)


def test_block_orthogonal():
    np.testing.assert_array_equal(mk.block_orthogonal_from_key("b", 5, 0), np.eye(5, dtype=np.float32))
    assert mk.block_orthogonal_from_key("b", 0, 0).shape == (0, 0)
    core = mk.block_orthogonal_from_key("b", 0, 7)
    for g in (1, 4, 9):
        b = mk.block_orthogonal_from_key("b", g, 7)
        assert b.shape == (g + 7, g + 7)
        np.testing.assert_array_equal(b[g:, g:], core)
        np.testing.assert_array_equal(b[:g, :g], np.eye(g, dtype=np.float32))
        assert not b[:g, g:].any() and not b[g:, :g].any()


def test_block_metric():
    # Bounds are not checked when the key's block is empty.
    eye4 = np.eye(4, dtype=np.float32)
    np.testing.assert_array_equal(mk.spd_block_metric_from_key("s", 4, 0, 0.0, -1.0), eye4)
    g = mk.spd_block_metric_from_key("s", 3, 6, 0.5, 2.0)
    np.testing.assert_allclose(g[3:, 3:], mk.spd_metric_from_key("s", 6, 0.5, 2.0), rtol=0, atol=1e-6)
    np.testing.assert_array_equal(g[:3, :3], np.eye(3, dtype=np.float32))
    assert not g[:3, 3:].any() and not g[3:, :3].any()
    with pytest.raises(Panic, match="min_lambda > 0.0"):
        mk.spd_block_metric_from_key("s", 3, 2, 0.0, 1.0)


def test_rotated_factor_keeps_the_metric():
    rng = np.random.default_rng(7)
    w = rng.standard_normal((9, 9)).astype(np.float32)
    np.testing.assert_array_equal(mk.rotate_metric_factor_block("r", w, 9), w)
    f = mk.metric_factor_cholesky(mk.spd_metric_from_key("r", 9, 0.5, 2.0))  # upper factor, G = Fᵀ·F
    bf = mk.rotate_metric_factor_block("rot", f, 3)
    np.testing.assert_array_equal(bf[:3], f[:3])
    b = mk.block_orthogonal_from_key("rot", 3, 6).astype(np.float64)
    np.testing.assert_allclose(bf, b @ f, atol=1e-5)
    d = rng.standard_normal((20, 9))
    np.testing.assert_allclose(
        np.sum((d @ bf.T.astype(np.float64)) ** 2, 1), np.sum((d @ f.T.astype(np.float64)) ** 2, 1), rtol=1e-5
    )
    x, y = d[:2].astype(np.float32)
    assert mk.mahalanobis_distance_sq_l(x, y, bf) == pytest.approx(
        mk.mahalanobis_distance_sq_l(x, y, f), rel=1e-5
    )


# ---- orthogonal transforms ----


def test_householder_chains_invert_and_preserve_norm():
    x = arange32(300, 9)
    y = mk.householder_chain_apply_from_key("h", 300, 12, x)
    np.testing.assert_allclose(np.linalg.norm(y), np.linalg.norm(x), rtol=1e-5)
    np.testing.assert_allclose(mk.householder_chain_apply_transpose_from_key("h", 300, 12, y), x, atol=1e-5)
    g = mk.givens_chain_apply_from_key("h", 300, 100, x)
    np.testing.assert_allclose(np.linalg.norm(g), np.linalg.norm(x), rtol=1e-5)


@pytest.mark.parametrize(
    "fn",
    [
        mk.householder_chain_apply_from_key,
        mk.householder_chain_apply_transpose_from_key,
        mk.givens_chain_apply_from_key,
    ],
)
@pytest.mark.parametrize("dim", [0, 3, 1000])
def test_empty_chains_return_x(fn, dim):
    x = arange32(11, 6)[::-1]
    np.testing.assert_array_equal(fn("e", dim, 0, x), x)


def test_givens_with_one_coordinate():
    x = np.array([1.5, -2.0], dtype=np.float32)
    st = Stream.from_key("g1", GIVENS_TWEAK)
    v = 1.5
    for _ in range(3):
        st.index(1), st.index(1)
        t = float(st.unit_f32() * f32(6.2831855))
        v = (math.sin(t) + math.cos(t)) * v
    got = mk.givens_chain_apply_from_key("g1", 1, 3, x)
    np.testing.assert_allclose(got[0], v, rtol=1e-5)
    assert got[1] == x[1]


def test_lowrank_edge_cases():
    x, s = arange32(10, 1), arange32(10, 2)
    np.testing.assert_array_equal(mk.lowrank_plus_diag_apply_from_key("u", "v", s, 0, x), s * x)
    # Zero diagonal and equal keys: Σ u_r·u_rᵀ is positive semi-definite.
    zero = np.zeros(10, dtype=np.float32)
    m = np.stack(
        [mk.lowrank_plus_diag_apply_from_key("k", "k", zero, 3, e) for e in np.eye(10, dtype=np.float32)], 1
    ).astype(np.float64)
    np.testing.assert_allclose(m, m.T, atol=1e-6)
    assert np.linalg.eigvalsh(m).min() > -1e-5
    empty = np.zeros(0, dtype=np.float32)
    assert mk.lowrank_plus_diag_apply_from_key("u", "v", empty, 2**64 - 1, empty).shape == (0,)


# ---- failures ----

X3 = np.ones(3, dtype=np.float32)
NAN = float("nan")


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: mk.spd_metric_from_key("k", 0, 0.5, 2.0), "assertion failed: dim > 0"),
        *[
            (
                lambda lo=lo, hi=hi: mk.spd_metric_from_key("k", 3, lo, hi),
                "assertion failed: min_lambda > 0.0 && max_lambda > min_lambda",
            )
            for lo, hi in [(0.0, 1.0), (-1.0, 1.0), (NAN, 1.0), (0.5, NAN), (1.0, 1.0), (2.0, 1.0)]
        ],
        *[
            (lambda m=m: mk.spd_metric_from_key_weighted("k", 3, 0.5, 2.0, m), "assertion failed: mass > 0.0")
            for m in (0.0, -1.0, NAN)
        ],
        (lambda: mk.rotate_metric_factor_block("k", np.ones((3, 4), np.float32), 0), "L must be square"),
        (
            lambda: mk.rotate_metric_factor_block("k", np.eye(3, dtype=np.float32), 4),
            "assertion failed: global_dim <= n",
        ),
        (lambda: mk.householder_chain_apply_from_key("k", 4, 1, X3), "len"),
        (lambda: mk.householder_chain_apply_transpose_from_key("k", 2, 1, X3), "len"),
        (lambda: mk.givens_chain_apply_from_key("k", 0, 1, X3), "remainder with a divisor of zero"),
        (lambda: mk.givens_chain_apply_from_key("k", 1000, 20, X3), "index out of bounds"),
        (lambda: mk.lowrank_plus_diag_apply_from_key("u", "v", X3[:2], 1, X3), "left: 2\n right: 3"),
        (lambda: mk.spd_metric_from_key("k", 2**33, 0.5, 2.0), "capacity overflow"),
        (lambda: mk.block_orthogonal_from_key("k", 2**63, 2**63), "capacity overflow"),
        (lambda: mk.block_orthogonal_from_key("k", 2**40, 2), "capacity overflow"),
        (lambda: mk.householder_chain_apply_transpose_from_key("k", 3, 2**62, X3), "capacity overflow"),
    ],
)
def test_failures_raise_the_panic_error(call, message):
    with pytest.raises(Panic) as err:
        call()
    assert message in str(err.value)
    assert not isinstance(err.value, Exception)


def test_argument_conversion_errors():
    with pytest.raises(TypeError, match="argument 'key': "):
        mk.spd_metric_from_key(b"k", 3, 0.5, 2.0)
    with pytest.raises(OverflowError):
        mk.block_orthogonal_from_key("k", -1, 2)
    with pytest.raises(TypeError, match="argument 'x': "):
        mk.householder_chain_apply_from_key("k", 3, 1, np.ones(3))


def test_registration():
    assert native.__all__.count("metrikey") == 1
    assert mk.__all__ == [
        "spd_metric_from_key",
        "metric_factor_cholesky",
        "mahalanobis_distance_sq_g",
        "mahalanobis_distance_sq_l",
        "block_orthogonal_from_key",
        "spd_block_metric_from_key",
        "spd_metric_from_key_weighted",
        "compose_layers_order_preserving",
        "compose_layers_gravity",
        "compose_layers_gravity_f64",
        "apply_linear",
        "apply_linear_f64",
        "layer_norm_forward_exact_f32_py",
        "gelu_new_f32_py",
        "softmax_lastdim_f32_py",
        "layer_norm_forward_exact_f64_py",
        "gelu_new_f64_py",
        "softmax_lastdim_f64_py",
        "effective_metric_from_transform_f64",
        "metric_factor_cholesky_f64",
        "compose_layers_gravity_compact_f64",
        "rotate_metric_factor_block",
        "householder_chain_apply_from_key",
        "householder_chain_apply_transpose_from_key",
        "givens_chain_apply_from_key",
        "lowrank_plus_diag_apply_from_key",
        "CollapsedTransformF32",
        "CollapsedTransformF64",
        "CollapsedRunnerF32",
        "CollapsedRunnerF64",
    ]
    for name in mk.__all__:
        assert callable(getattr(mk, name))
    assert mk.rotate_metric_factor_block.__text_signature__ == "(key, l, global_dim)"
