"""Metric folding and the randomized factorisations behind it.

Every fold draws a fresh random test matrix, so the tests check what the
randomness cannot change: shapes, exact low-rank recovery, bounds and the
consistency report, against NumPy arithmetic on the same weights.
"""

import inspect
import math

import numpy as np
import pytest
import quorvane

nat = quorvane._native

REPORT_KEYS = [
    "symmetry_error",
    "reconstruction_error",
    "fold_accuracy",
    "min_eigenvalue",
    "condition_number",
    "is_valid",
]


def f32(a):
    return np.asarray(a, dtype=np.float32)


def tiled(wk, h):
    """Key rows for h query rows: the whole of wk stacked, zero rows after the last whole copy."""
    hk, d = wk.shape
    if hk >= h:
        return wk
    out = np.zeros((h, d), np.float32)
    copies = h // hk
    out[: copies * hk] = np.vstack([wk] * copies)
    return out


def metric(wq, wk):
    return wq.astype(np.float64).T @ tiled(wk, wq.shape[0]).astype(np.float64)


def rel_err(a, b):
    return np.linalg.norm(np.asarray(a, np.float64) - b) / max(np.linalg.norm(b), 1e-30)


def rebuilt(u, s, v):
    return (u.astype(np.float64) * s) @ v.astype(np.float64).T


def with_singular_values(rng, d, sigma, cols=None):
    """A d × cols matrix (f64) with the given non-zero singular values."""
    cols = d if cols is None else cols
    u, _ = np.linalg.qr(rng.standard_normal((d, len(sigma))))
    v, _ = np.linalg.qr(rng.standard_normal((cols, len(sigma))))
    return (u * np.asarray(sigma, np.float64)) @ v.T


@pytest.fixture
def square(rng):
    """Full-rank 48-dimensional weights, h = d."""
    return f32(rng.standard_normal((48, 48))), f32(rng.standard_normal((48, 48)))


@pytest.mark.parametrize(
    "h, hk, d, dk, t, r",
    [
        (16, 16, 12, 12, 5, 5),
        (16, 16, 12, 12, 12, 12),
        (16, 16, 12, 12, 40, 12),
        (8, 2, 10, 10, 3, 3),
        (16, 16, 12, 0, 3, 0),
        (16, 16, 12, 12, 0, 0),
        (16, 16, 12, 9, 20, 9),  # rectangular metric: v has dk rows
        (3, 3, 0, 0, 4, 0),
    ],
)
def test_fold_shapes(rng, h, hk, d, dk, t, r):
    u, s, v, eps = nat.fold_metric_svd(
        f32(rng.standard_normal((h, d))), f32(rng.standard_normal((hk, dk if hk == h else d))), t
    )
    assert (u.shape, s.shape, v.shape) == ((d, r), (r,), (dk if hk == h else d, r))
    assert u.dtype == s.dtype == v.dtype == np.float32
    assert isinstance(eps, float) and eps >= 0.0


@pytest.mark.parametrize("t", [43, 48, 200])  # l = t + 5 reaches or passes d: the sketch has spare columns
def test_full_rank_fold_reconstructs_metric(square, t):
    wq, wk = square
    g = metric(wq, wk)
    u, s, v, eps = nat.fold_metric_svd(wq, wk, t)
    exact = np.linalg.svd(g, compute_uv=False)
    r = min(t, 48)
    np.testing.assert_allclose(s, exact[:r], rtol=1e-4, atol=1e-4 * exact[0])
    assert np.all(np.diff(s) <= 0)
    np.testing.assert_allclose(u.T.astype(np.float64) @ u, np.eye(r), atol=1e-4)
    np.testing.assert_allclose(v.T.astype(np.float64) @ v, np.eye(r), atol=1e-4)
    if r == 48:
        assert rel_err(rebuilt(u, s, v), g) < 1e-5
        # f32 rounding of ‖G‖² and Σ s² leaves a residual at the square root of their relative error.
        assert eps <= 3e-3 * np.linalg.norm(g)
    else:
        # ε² is the dropped energy, up to the f32 rounding of ‖G‖².
        assert abs(eps**2 - (exact[r:] ** 2).sum()) <= 2e-5 * (exact**2).sum()


def test_rectangular_full_rank_fold(rng):
    """A metric with more columns than rows (dk > d) and a sketch wider than both."""
    wq, wk = f32(rng.standard_normal((40, 20))), f32(rng.standard_normal((40, 30)))
    g = metric(wq, wk)
    u, s, v, _ = nat.fold_metric_svd(wq, wk, 30)
    assert (u.shape, s.shape, v.shape) == ((20, 20), (20,), (30, 20))
    assert rel_err(rebuilt(u, s, v), g) < 1e-5


@pytest.mark.parametrize("t", [4, 8, 30])
def test_low_rank_metric_is_recovered(rng, t):
    sigma = [9.0, 5.0, 2.0, 0.5]
    g = f32(with_singular_values(rng, 40, sigma))
    wq = np.eye(40, dtype=np.float32)
    u, s, v, eps = nat.fold_metric_svd(wq, g, t)
    np.testing.assert_allclose(s[:4], sigma, rtol=1e-4)
    assert np.all(np.abs(s[4:]) < 1e-4)
    # The power iteration squeezes the smallest direction by (0.5/9)³, which costs digits.
    assert rel_err(rebuilt(u, s, v), g.astype(np.float64)) < 1e-4
    assert eps < 1e-2


@pytest.mark.parametrize("rank, t", [(3, 10), (6, 40), (40, 40), (40, 20)])
def test_kept_energy_never_exceeds_metric(rng, rank, t):
    """Σ s² stays within rounding of ‖G‖², however far the sketch exceeds the rank."""
    g = f32(rng.standard_normal((40, rank)) @ rng.standard_normal((rank, 40)))
    _, s, _, _ = nat.fold_metric_svd(np.eye(40, dtype=np.float32), g, t)
    assert (s.astype(np.float64) ** 2).sum() <= (g.astype(np.float64) ** 2).sum() * (1 + 1e-5)


@pytest.mark.parametrize(
    "h, hk",
    [(8, 2), (7, 2), (6, 6), (9, 4)],
)
def test_key_rows_are_tiled(rng, h, hk):
    d = 10
    wq, wk = f32(rng.standard_normal((h, d))), f32(rng.standard_normal((hk, d)))
    g = metric(wq, wk)
    u, s, v, _ = nat.fold_metric_svd(wq, wk, d)
    assert rel_err(rebuilt(u, s, v), g) < 1e-5
    # Repeating each key row in place would be a different metric.
    if h % hk == 0 and hk < h:
        assert rel_err(rebuilt(u, s, v), wq.T.astype(np.float64) @ np.repeat(wk, h // hk, axis=0)) > 0.1


def test_strided_inputs(rng):
    base = f32(rng.standard_normal((24, 40)))
    wq = base[:, ::2]  # non-contiguous columns
    wk = np.ascontiguousarray(f32(rng.standard_normal((20, 24)))).T  # transposed view
    g = metric(wq, wk)
    u, s, v, _ = nat.fold_metric_svd(wq, wk, 20)
    assert rel_err(rebuilt(u, s, v), g) < 1e-5


def report(wq, wk, t):
    rep = nat.verify_metric_consistency(f32(wq), f32(wk), t)
    assert list(rep) == REPORT_KEYS
    assert all(type(rep[k]) is float for k in REPORT_KEYS[:5]) and type(rep["is_valid"]) is bool
    return rep


def test_report_symmetric_metric(rng):
    wq = rng.integers(-3, 4, size=(12, 8))  # integer entries: G = Wqᵀ·Wq is exactly symmetric
    g = metric(wq, wq)
    rep = report(wq, wq, 8)
    assert rep["symmetry_error"] == 0.0
    assert rep["min_eigenvalue"] == g.diagonal().min()
    assert rep["condition_number"] == pytest.approx(g.diagonal().max() / g.diagonal().min(), rel=1e-6)
    assert rep["fold_accuracy"] == pytest.approx(1.0, abs=1e-5) and rep["fold_accuracy"] <= 1.0
    assert rep["reconstruction_error"] < 3e-3
    assert rep["is_valid"] is True


def test_report_asymmetric_metric():
    # G = [[0, 1], [0, 0]]: Σ (G_ij − G_ji)² = 2, ‖G‖² = 1.
    rep = report(np.eye(2), [[0, 1], [0, 0]], 2)
    assert rep["symmetry_error"] == pytest.approx(math.sqrt(2), rel=1e-6)
    assert rep["min_eigenvalue"] == 0.0 and rep["condition_number"] == math.inf
    assert rep["is_valid"] is False


def test_report_negative_diagonal():
    g = np.diag([-2.0, 4.0, 1.0, 3.0])
    rep = report(np.eye(4), g, 4)
    assert rep["min_eigenvalue"] == -2.0
    assert rep["condition_number"] == 2.0
    assert rep["symmetry_error"] == 0.0
    assert rep["is_valid"] is True


def test_report_low_rank_fold():
    # Rank 1 of singular values 3, 2, 1: accuracy 9/14, residual √(5/14).
    rep = report(np.eye(3), np.diag([3.0, 2.0, 1.0]), 1)
    assert rep["fold_accuracy"] == pytest.approx(9 / 14, rel=1e-5)
    assert rep["reconstruction_error"] == pytest.approx(math.sqrt(5 / 14), rel=1e-4)
    assert rep["is_valid"] is True
    # Rank 1 of 3, 3, 3 keeps a third: below the 0.5 that a valid fold needs.
    assert report(np.eye(3), np.diag([3.0, 3.0, 3.0]), 1)["is_valid"] is False


def test_report_all_zero_weights():
    rep = report(np.zeros((5, 4)), np.zeros((5, 4)), 3)
    assert rep == {
        "symmetry_error": 0.0,
        "reconstruction_error": 0.0,
        "fold_accuracy": 1.0,
        "min_eigenvalue": 0.0,
        "condition_number": math.inf,
        "is_valid": False,
    }


def test_report_empty_weights():
    rep = report(np.zeros((3, 0)), np.zeros((3, 0)), 2)
    assert rep["min_eigenvalue"] == math.inf
    assert math.isnan(rep["condition_number"])
    assert rep["is_valid"] is False


@pytest.mark.parametrize("where", [(0, 0), (1, 2)])
@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_report_on_non_finite_weights_is_not_valid(where, value):
    """A metric with NaN or infinite entries is never reported as a valid, exact fold."""
    wq = np.eye(4, dtype=np.float32)
    wk = np.eye(4, dtype=np.float32)
    wk[where] = value
    rep = report(wq, wk, 4)
    assert rep["is_valid"] is False
    assert math.isnan(rep["fold_accuracy"])


def test_fold_accuracy_never_above_one(square):
    wq, wk = square
    for t in (48, 60):
        assert 0.9999 <= report(wq, wk, t)["fold_accuracy"] <= 1.0
        assert nat.fold_metric_optimized(wq, wk, t, "")[4]["fold_accuracy"] <= 1.0


# Singular values 4, 3, 2, 1 keep 16/30, 25/30, 29/30, 30/30 of the energy:
# the adaptive search settles on rank 3 for the 0.95 threshold.
ADAPTIVE_SIGMA = [4.0, 3.0, 2.0, 1.0]


@pytest.mark.parametrize(
    "method, target, rank",
    [
        ("adaptive", 16, 3),
        ("adaptive", 1, 1),
        ("adaptive", 2, 2),  # 0.95 is out of reach at rank 2: the search ends on L
        ("adaptive", 0, 0),
        ("block_lanczos", 16, 12),
        ("Adaptive", 16, 12),  # names are matched byte for byte
        ("lanczos", 6, 6),
        ("adaptive ", 16, 12),
        ("", 5, 5),
        ("randomized", 40, 12),
        ("randomized", 2**62, 12),  # a huge target is clamped, not allocated
        ("randomized", 2**64 - 1, 12),  # ... nor overflowed by the oversampling
        ("block_lanczos", 2**64 - 1, 12),
        ("adaptive", 2**63, 3),
    ],
)
def test_optimized_methods(rng, method, target, rank):
    g = f32(with_singular_values(rng, 12, ADAPTIVE_SIGMA))
    u, s, v, eps, info = nat.fold_metric_optimized(np.eye(12, dtype=np.float32), g, target, method)
    assert (u.shape, s.shape, v.shape) == ((12, rank), (rank,), (12, rank))
    assert list(info) == REPORT_KEYS + ["method"]
    assert info["method"] == method
    total = (np.asarray(ADAPTIVE_SIGMA) ** 2).sum()
    kept = (np.asarray(ADAPTIVE_SIGMA[:rank]) ** 2).sum()
    np.testing.assert_allclose(s[: min(rank, 4)], ADAPTIVE_SIGMA[: min(rank, 4)], rtol=1e-4)
    assert info["fold_accuracy"] == pytest.approx(kept / total if rank else 0.0, abs=1e-4)
    assert eps == pytest.approx(math.sqrt(total - kept), abs=5e-3)


def test_adaptive_on_zero_metric_takes_the_largest_rank():
    u, s, v, eps, info = nat.fold_metric_optimized(
        np.zeros((6, 9), np.float32), np.zeros((6, 9), np.float32), 5, "adaptive"
    )
    assert (u.shape, s.shape, v.shape) == ((9, 5), (5,), (9, 5))
    assert np.all(s == 0) and eps == 0.0 and info["fold_accuracy"] == 1.0


def test_optimized_echoes_unicode_method(square):
    wq, wk = square
    assert nat.fold_metric_optimized(wq, wk, 4, "adaptivé")[4]["method"] == "adaptivé"


# With exactly 3 landmarks the 3 × 3 block W can be poorly conditioned for an
# unlucky draw, which f32 pays for in accuracy; more landmarks keep it tight.
@pytest.mark.parametrize("n_samples, tol", [(3, 3e-2), (8, 1e-4), (100, 1e-4)])
def test_nystrom_recovers_low_rank_psd_metric(rng, n_samples, tol):
    """A rank-3 PSD metric is rebuilt from any 3 or more generic landmark columns."""
    lw = f32(rng.standard_normal((3, 16)))
    g = lw.astype(np.float64).T @ lw
    factor, values = nat.nystrom_metric(lw, lw, 3, n_samples)
    assert factor.shape == (16, 3) and values.shape == (3,)
    eig = np.linalg.eigvalsh(g)[::-1][:3]
    np.testing.assert_allclose(values, np.sqrt(eig), rtol=tol)
    scaled = factor.astype(np.float64) * values
    assert rel_err(scaled @ scaled.T, g) < 2 * tol


def test_nystrom_shapes_and_zero_rank(rng):
    w = f32(rng.standard_normal((10, 12)))
    factor, values = nat.nystrom_metric(w, w, 0, 5)
    assert factor.shape == (12, 0) and values.shape == (0,)
    factor, values = nat.nystrom_metric(w, w, 12, 2)
    assert factor.shape == (12, 12) and np.all(values >= 0)


def test_signatures():

    assert str(inspect.signature(nat.fold_metric_svd)) == "(wq, wk, target_dim)"
    assert str(inspect.signature(nat.verify_metric_consistency)) == "(wq, wk, target_dim)"
    assert str(inspect.signature(nat.fold_metric_optimized)) == "(wq, wk, target_dim, method)"
    assert str(inspect.signature(nat.nystrom_metric)) == "(wq, wk, target_dim, n_samples)"


def w(*shape):
    return np.ones(shape, np.float32)


@pytest.mark.parametrize(
    "call",
    [
        lambda: nat.fold_metric_svd(w(4, 3), w(0, 3), 2),  # no key rows: division by zero
        lambda: nat.fold_metric_svd(w(4, 3), w(5, 3), 2),  # more key rows than query rows
        lambda: nat.fold_metric_svd(w(4, 3), w(2, 5), 2),  # tiled keys of another width
        lambda: nat.verify_metric_consistency(w(4, 3), w(4, 5), 2),  # rectangular metric
        lambda: nat.fold_metric_optimized(w(4, 3), w(4, 5), 2, ""),
        lambda: nat.fold_metric_optimized(w(4, 3), w(4, 3), 0, "block_lanczos"),
        lambda: nat.fold_metric_optimized(w(0, 0), w(0, 0), 3, "block_lanczos"),
        lambda: nat.nystrom_metric(w(4, 3), w(4, 3), 4, 2),  # target above d
        lambda: nat.nystrom_metric(w(4, 3), w(4, 5), 2, 2),  # rectangular metric
    ],
)
def test_failures_raise_panic(panic, call):
    with pytest.raises(panic):
        call()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: nat.fold_metric_svd(w(4, 3).astype(np.float64), w(4, 3), 2), TypeError),
        (lambda: nat.fold_metric_svd(w(4, 3), w(4, 3), -1), OverflowError),
        (lambda: nat.fold_metric_optimized(w(4, 3), w(4, 3), 2, b"adaptive"), TypeError),
        (lambda: nat.nystrom_metric(w(4, 3), w(4, 3), 2), TypeError),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()
