import ctypes
import ctypes.util
import threading
import time

import numpy as np
import pytest
import quorvane
from ball_reference import exp_at, log_at

N = quorvane._native
G = N.geodesic


# ---- low-rank forward on the ball ----


def lowrank_reference(x, p, sigma, q, b, c, eps):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    m = np.float32(1) - np.float32(eps)
    xb = np.where(norms > m, x * (m / norms), x).astype(np.float32)
    v = log_at(np.zeros_like(xb), xb, c, eps)
    h = ((v @ p) @ sigma.T) @ q.T + b
    return exp_at(np.zeros_like(h), h.astype(np.float32), c)


@pytest.mark.parametrize("c", [1.0, 0.5, 0.0])
def test_lowrank_forward_matches_formula(points, rng, c):
    x = points(6, 5, 1.5)  # some rows outside the ball: projected first
    p = (rng.standard_normal((5, 3)) * 0.3).astype(np.float32)
    sigma = (rng.standard_normal((2, 3)) * 0.3).astype(np.float32)
    q = (rng.standard_normal((4, 2)) * 0.3).astype(np.float32)
    b = (rng.standard_normal(4) * 0.1).astype(np.float32)
    got = N.riemann_lowrank_forward_cpu(x, p, sigma, q, b, c, 1e-5)
    assert got.shape == (6, 4)
    np.testing.assert_allclose(got, lowrank_reference(x, p, sigma, q, b, c, 1e-5), rtol=1e-4, atol=1e-6)


def test_lowrank_identity_rank_one_and_bias(points, rng, panic):
    x = points(5, 3)
    eye = np.eye(3, dtype=np.float32)
    zero = np.zeros(3, np.float32)
    P = N.poincare
    origin = np.zeros_like(x)
    expected = P.poincare_exp_at_cpu(origin, P.poincare_log_at_cpu(origin, x, 1.0, 1e-5), 1.0, 1e-5)
    np.testing.assert_allclose(
        N.riemann_lowrank_forward_cpu(x, eye, eye, eye, zero, 1.0, 1e-5), expected, rtol=1e-6
    )
    # rank one: every output row is a multiple of q's single column
    p1, s1, q1 = (rng.standard_normal(s).astype(np.float32) for s in [(3, 1), (1, 1), (4, 1)])
    out = N.riemann_lowrank_forward_cpu(x, p1, s1, q1, np.zeros(4, np.float32), 1.0, 1e-5)
    direction = q1[:, 0] / np.linalg.norm(q1)
    np.testing.assert_allclose(np.abs(out @ direction), np.linalg.norm(out, axis=1), rtol=1e-5)
    shifted = N.riemann_lowrank_forward_cpu(x, eye, eye, eye, np.array([0.1], np.float32), 0.0, 1e-5)
    np.testing.assert_allclose(shifted, x + np.float32(0.1), rtol=1e-6)
    with pytest.raises(panic):
        N.riemann_lowrank_forward_cpu(x, eye, eye, eye, np.zeros(4, np.float32), 1.0, 1e-5)
    with pytest.raises(panic):
        N.riemann_lowrank_forward_cpu(x, eye[:2], eye, eye, zero, 1.0, 1e-5)
    empty = np.zeros((0, 3), np.float32)
    assert N.riemann_lowrank_forward_cpu(
        empty, eye, eye, q1 @ np.ones((1, 3), np.float32), np.zeros(4, np.float32), 1.0, 1e-5
    ).shape == (0, 4)


# ---- metric extraction ----


def test_extract_metric(rng):
    w = rng.standard_normal((7, 5)).astype(np.float32)
    cal = np.zeros((2, 2), np.float32)
    u1, g1, v1 = N.extract_metric_cuda(w, cal, 4, 3, 1.0, 0.1)
    u2, g2, v2 = N.extract_metric_cuda(
        w=w, calibration_data=cal, target_dim=4, num_steps=0, curvature=0.0, lr=0.0
    )
    assert (u1.shape, g1.shape, v1.shape) == ((7, 4), (4, 4), (5, 4))
    assert not np.array_equal(u1, u2) and not np.array_equal(v1, v2)
    for u, g, v in [(u1, g1, v1), (u2, g2, v2)]:
        assert np.all((u >= 0) & (u < 0.5)) and np.all((v >= 0) & (v < 0.5))
        np.testing.assert_allclose(g, u.T.astype(np.float64) @ w @ v, rtol=1e-4, atol=1e-5)
    u, g, v = N.extract_metric_cuda(w[:, ::-1], cal, 0, 0, 0.0, 0.0)
    assert (u.shape, g.shape, v.shape) == ((7, 0), (0, 0), (5, 0))
    _, g, _ = N.extract_metric_cuda(np.zeros((0, 5), np.float32), cal, 3, 0, 0.0, 0.0)
    np.testing.assert_array_equal(g, np.zeros((3, 3)))
    with pytest.raises(TypeError, match=r"^argument 'calibration_data': "):
        N.extract_metric_cuda(w, np.zeros(3, np.float32), 2, 0, 0.0, 0.0)


def test_extract_metric_lets_other_threads_run(rng):
    w = rng.standard_normal((300, 300)).astype(np.float32)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    before = len(ticks)
    N.extract_metric_cuda(w, w, 40, 0, 0.0, 0.0)  # n·m·k² = 144M terms
    during = len(ticks) - before
    done.set()
    t.join()
    assert during >= 5


# ---- accelerator-only entry points ----

CUDA_MSG = "CUDA support not enabled. Rebuild with --features cuda"


def test_accelerator_entry_points():
    f4 = np.zeros((1, 1, 2, 2), np.float32)
    idx = np.zeros((1, 2, 1), np.int64)
    l2 = np.eye(2, dtype=np.float32)
    with pytest.raises(RuntimeError) as info:
        G.geodesic_topk_attention(f4, f4, f4, idx, l2)
    assert str(info.value) == CUDA_MSG
    with pytest.raises(RuntimeError, match="^CUDA support"):
        G.geodesic_topk_attention(q=f4, k=f4, v=f4, idx=idx, l_factor=l2, c=2.0, tau=0.5)
    with pytest.raises(TypeError, match=r"^argument 'idx': "):
        G.geodesic_topk_attention(f4, f4, f4, idx.astype(np.float32), l2)
    with pytest.raises(TypeError, match=r"^argument '_g': "):
        G.batched_cholesky_cuda(np.zeros((1, 2, 2), np.float32))
    with pytest.raises(RuntimeError, match="^CUDA support"):
        G.batched_cholesky_cuda(_g=f4)
    assert G.__all__ == ["geodesic_topk_attention", "batched_cholesky_cuda"]
    assert G.geodesic_topk_attention.__doc__.startswith(
        "Fused Geodesic Top-k Attention (CUDA)\n\n한 커널에서"
    )
    assert G.batched_cholesky_cuda.__text_signature__ == "(_g)"
    assert G.geodesic_topk_attention.__text_signature__ == "(q, k, v, idx, l_factor, c=1.0, tau=1.0)"


# ---- suppression field ----


def suppression_reference(x, base, linear, hyp, scale):
    f = np.float32
    a = f(linear) * x + f(base)
    b = np.tanh(x * f(scale))
    return b * f(hyp) + a


@pytest.mark.parametrize(
    "coeffs", [(0.1, 0.5, 2.0, 1.5), (0.0, 0.0, 1.0, 0.0), (0.3, 0.0, 0.0, 2.0), (-1.0, 2.0, -0.5, 50.0)]
)
def test_suppression_field_matches_formula(rng, coeffs):
    x = (rng.standard_normal((37, 11)) * 3).astype(np.float32)
    got = N.compute_suppression_field(x, *coeffs)
    np.testing.assert_allclose(got, suppression_reference(x, *coeffs), rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(N.compute_suppression_field(x.T.copy().T, *coeffs), got)
    np.testing.assert_array_equal(N.compute_suppression_field(np.asfortranarray(x), *coeffs), got)


def test_suppression_field_gives_the_c_librarys_tanh_bits(rng):
    # Eight elements at a time where the processor allows: every element must
    # still carry the scalar tanhf of the C library, whatever its magnitude.
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.tanhf.restype, libm.tanhf.argtypes = ctypes.c_float, [ctypes.c_float]
    x = (rng.standard_normal((23, 45)) * np.logspace(-9, 2, 45)).astype(np.float32)
    x[0, :6] = [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-30]
    f = np.float32
    base, linear, hyp, scale = f(0.1), f(0.5), f(2.0), f(1.5)
    b = np.array([libm.tanhf(v) for v in (x * scale).ravel()], np.float32).reshape(x.shape)
    expected = b * hyp + (linear * x + base)
    for layout in (x, x[::-1][::-1], np.asfortranarray(x), np.repeat(x, 2, axis=1)[:, ::2]):
        got = N.compute_suppression_field(layout, base, linear, hyp, scale)
        assert got.tobytes() == expected.tobytes()


def test_suppression_field_edge_cases():
    x = np.array([[0.0, 1.0, -2.0, 1e30, -np.inf, np.inf]], dtype=np.float32)
    np.testing.assert_array_equal(
        N.compute_suppression_field(x[:, :3], 0.5, 2.0, 3.0, 0.0), 2.0 * x[:, :3] + 0.5
    )
    np.testing.assert_array_equal(
        N.compute_suppression_field(x[:, :4], 0.25, 0.0, 0.0, 1.0), np.full((1, 4), 0.25)
    )
    out = N.compute_suppression_field(np.array([[1e30, -1e30, 40.0]], np.float32), 0.0, 0.0, 2.0, 1.0)
    np.testing.assert_array_equal(out, [[2.0, -2.0, 2.0]])
    inf = N.compute_suppression_field(x[:, 4:], 0.0, 1.0, 2.0, 1.0)  # a = ±inf, b = ±1
    np.testing.assert_array_equal(inf, [[-np.inf, np.inf]])
    for shape in [(0, 4), (4, 0)]:
        assert N.compute_suppression_field(np.zeros(shape, np.float32), 1.0, 1.0, 1.0, 1.0).shape == shape
    big = np.linspace(-3, 3, 300 * 200, dtype=np.float32).reshape(300, 200)[::-1]
    np.testing.assert_allclose(
        N.compute_suppression_field(big, 0.1, 0.2, 0.3, 0.4),
        suppression_reference(big, 0.1, 0.2, 0.3, 0.4),
        rtol=1e-6,
        atol=1e-7,
    )
