"""Row kernels read unit-stride rows through a fast path, eight columns or eight rows at a time.

The fast paths must give the bits of the general strided path for every
layout; the ball's blocked row sums must keep the order of eight interleaved
partial sums for every width (whole blocks and tails alike), and the Klein and
Lorentz kernels, which take eight rows side by side, must still sum each row
strictly left to right.
"""

import numpy as np
import pytest
import quorvane as qv

P = qv.poincare
F = np.float32
WIDTHS = [1, 3, 7, 8, 9, 16, 21, 64, 67]


def lane8_sumsq(x):
    """Σ_j x_j² per row: partial sum k takes the columns j ≡ k (mod 8) left to right."""
    acc = np.zeros((x.shape[0], 8), F)
    for j in range(x.shape[1]):
        acc[:, j % 8] += x[:, j] * x[:, j]
    return ((acc[:, 0] + acc[:, 1]) + (acc[:, 2] + acc[:, 3])) + (
        (acc[:, 4] + acc[:, 5]) + (acc[:, 6] + acc[:, 7])
    )


def layouts(a):
    """The same values as C-ordered, Fortran-ordered, strided, reversed and unaligned arrays."""
    padded = np.repeat(a, 2, axis=1)[:, ::2]
    rev = np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
    raw = np.zeros(a.size * 4 + 1, np.uint8)[1:].view(F).reshape(a.shape)
    raw[...] = a
    return [np.ascontiguousarray(a), np.asfortranarray(a), padded, rev, raw]


def sequential_sumsq(x):
    """Σ_j x_j² per row, strictly left to right."""
    s = np.zeros(x.shape[0], F)
    for j in range(x.shape[1]):
        s += x[:, j] * x[:, j]
    return s


@pytest.mark.parametrize("d", WIDTHS)
def test_rows_taken_eight_at_a_time_sum_left_to_right(rng, d):
    # klein_to_poincare is x / max(1 + √max(1 - x2·c, 0), 1e-6): exact once x2 is summed in order.
    x = (rng.standard_normal((19, d)) * 0.3).astype(F)
    c = F(0.75)
    den = np.maximum(F(1) + np.sqrt(np.maximum(F(1) - sequential_sumsq(x) * c, F(0))), F(1e-6))[:, None]
    for layout in layouts(x):
        np.testing.assert_array_equal(qv.klein_to_poincare(layout, c), x / den)


@pytest.mark.parametrize("d", WIDTHS)
def test_blocked_row_sums_keep_the_lane_order(rng, d):
    # poincare_to_klein is row·2 / max(x2·c + 1, 1e-6): exact once x2 is summed in lane order.
    x = (rng.standard_normal((5, d)) * 0.3).astype(F)
    c = F(0.75)
    den = np.maximum(lane8_sumsq(x) * c + F(1), F(1e-6))[:, None]
    np.testing.assert_array_equal(P.poincare_to_klein_cpu(x, c), (x * F(2)) / den)


def _cases(g, u, v):
    c, t = F(0.8), F(0.3)
    return {
        "mobius_add": lambda: qv.mobius_add_cpu(u, v, c),
        "mobius_scalar": lambda: qv.mobius_scalar_cpu(u, F(1.7), c),
        "mobius_add_vjp": lambda: P.mobius_add_vjp_cpu(g, u, v, c),
        "mobius_scalar_vjp": lambda: P.mobius_scalar_vjp_cpu(g, u, c, F(0.6)),
        "mobius_add_dynamic_backward": lambda: qv.mobius_add_dynamic_backward_cpu(g, u, v, 0.2, 0.5, 2.0),
        "exp_at": lambda: P.poincare_exp_at_cpu(u, v, c, 1e-5),
        "log_at": lambda: P.poincare_log_at_cpu(u, v, c, 1e-5),
        "distance": lambda: P.poincare_distance_cpu(u, v, c, 1e-5),
        "to_klein": lambda: P.poincare_to_klein_cpu(u, c),
        "to_lorentz": lambda: P.poincare_to_lorentz_cpu(u, c),
        "ball_layer": lambda: P.poincare_ball_layer_cpu(u, v, c, t),
        "ball_layer_backward": lambda: P.poincare_ball_layer_dynamic_backward_cpu(g, u, v, 0.2, 0.5, 2.0, t),
        "adam": lambda: P.poincare_riemannian_adam_step_cpu(
            u, g, v, np.abs(v), 2, c, 0.05, 0.9, 0.99, 1e-8, 1e-3
        ),
        "project": lambda: P.project_to_ball_cpu(u * F(4), F(1e-3)),
        "klein_add": lambda: qv.klein_add(u, v, c),
        "klein_scalar": lambda: qv.klein_scalar(u, F(3.0), c),
        "klein_distance": lambda: qv.klein_distance(u, v, c),
        "klein_to_poincare": lambda: qv.klein_to_poincare(u, c),
        "klein_to_lorentz": lambda: qv.klein_to_lorentz(u, c),
        "from_poincare_backward": lambda: qv.from_poincare_dynamic_backward_cpu(g, u, 0.2, 0.5, 2.0),
        "klein_layer": lambda: qv.klein_layer_forward(u, v, c, t),
        "klein_layer_backward": lambda: qv.klein_ball_layer_backward_cpu(g, u, v, c, t),
        "lorentz_inner": lambda: qv.lorentz_inner(u, v),
        "lorentz_add": lambda: qv.lorentz_add(u, v, c),
        "lorentz_scalar": lambda: qv.lorentz_scalar(u + F(2), F(0.7), c),
        "lorentz_distance": lambda: qv.lorentz_distance(u + F(2), v, c),
        "lorentz_to_poincare": lambda: qv.lorentz_to_poincare(u + F(1), c),
        "lorentz_layer": lambda: qv.lorentz_layer_forward(u + F(2), v + F(2), c, t),
        "lorentz_layer_backward": lambda: qv.lorentz_layer_dynamic_backward_cpu(
            g, u + F(2), v + F(2), 0.2, 0.5, 2.0, t
        ),
    }


def _flat(result):
    if isinstance(result, tuple):
        return [np.asarray(r) for r in result]
    return [result]


@pytest.mark.parametrize("d", WIDTHS)
def test_every_layout_gives_the_same_bits(points, rng, d):
    # 11 rows: one group of eight rows side by side and three single rows
    u, v = points(11, d, 0.9), points(11, d, 0.9)
    u[2] = 0.0  # a zero row takes the floors
    g = rng.standard_normal((11, d)).astype(F)
    expected = {name: _flat(f()) for name, f in _cases(g, u, v).items()}
    for gl, ul, vl in zip(layouts(g), layouts(u), layouts(v), strict=True):
        for name, f in _cases(gl, ul, vl).items():
            for got, want in zip(_flat(f()), expected[name], strict=True):
                assert got.tobytes() == want.tobytes(), name


def _row_kernels(g, u, v):
    """Operations whose every output row depends on the same row of the inputs only."""
    c, t = F(0.8), F(0.3)
    return {
        "klein_add": lambda: qv.klein_add(u, v, c),
        "klein_scalar": lambda: qv.klein_scalar(u, F(3.0), c),
        "klein_distance": lambda: qv.klein_distance(u, v, c),
        "klein_to_poincare": lambda: qv.klein_to_poincare(u, c),
        "klein_to_lorentz": lambda: qv.klein_to_lorentz(u, c),
        "klein_layer": lambda: qv.klein_layer_forward(u, v, c, t),
        "klein_layer_backward": lambda: qv.klein_ball_layer_backward_cpu(g, u, v, c, t),
        "lorentz_scalar": lambda: qv.lorentz_scalar(u + F(2), F(0.7), c),
        "lorentz_to_poincare": lambda: qv.lorentz_to_poincare(u + F(1), c),
        "lorentz_layer": lambda: qv.lorentz_layer_forward(u + F(2), v + F(2), c, t),
        "lorentz_layer_backward": lambda: qv.lorentz_ball_layer_backward_cpu(g, u + F(2), v + F(2), c, t),
    }


@pytest.mark.parametrize("d", [3, 8, 21])
def test_rows_in_groups_of_eight_equal_rows_alone(points, rng, d):
    # 19 rows: two groups of eight side by side, then three rows one at a time;
    # a batch of one row always takes the single-row path.
    u, v = points(19, d, 0.9), points(19, d, 0.9)
    u[4] = 0.0
    g = rng.standard_normal((19, d)).astype(F)
    whole = {name: _flat(f()) for name, f in _row_kernels(g, u, v).items()}
    for i in range(19):
        one = _row_kernels(g[i : i + 1], u[i : i + 1], v[i : i + 1])
        for name, f in one.items():
            for got, want in zip(_flat(f()), whole[name], strict=True):
                assert got.tobytes() == want[i : i + 1].tobytes(), (name, i)
