"""Riemannian flows: the float64 Bellman geodesic flow and its gradient."""

import inspect
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import quorvane as qv

_exp = np.frompyfunc(math.exp, 1, 1)  # the C library's exp, element by element


def sigmoid(x):
    return 1.0 / (1.0 + _exp(-x).astype(np.float64))


def flow_reference(x, dt):
    return (((1.0 - sigmoid(x)) * -0.5) * 1.0) * dt + x


def flow_grad_reference(g, x, dt):
    s = sigmoid(x)
    return (((((1.0 - s) * s) * 0.5) * 1.0) * dt + 1.0) * g


@pytest.fixture
def batch(rng):
    return rng.normal(scale=3.0, size=(37, 11))


# ---- Bellman geodesic flow ----


@pytest.mark.parametrize("dt", [None, 0.1, 0.37, -0.2, 2.5])
def test_flow_matches_written_formula(batch, rng, dt):
    step = 0.1 if dt is None else dt
    g = rng.normal(size=batch.shape)
    assert np.array_equal(qv.bellman_geodesic_forward(batch, dt), flow_reference(batch, step))
    assert np.array_equal(qv.bellman_geodesic_backward(g, batch, dt), flow_grad_reference(g, batch, step))


def test_flow_defaults_and_keywords(batch):
    out = qv.bellman_geodesic_forward(batch)
    assert out.dtype == np.float64 and out.shape == batch.shape
    assert np.array_equal(out, qv.bellman_geodesic_forward(x=batch, dt=0.1))
    g = np.ones_like(batch)
    assert np.array_equal(
        qv.bellman_geodesic_backward(g, batch), qv.bellman_geodesic_backward(g, input=batch, dt=0.1)
    )


def test_flow_at_zero():
    x = np.zeros((2, 3))
    assert np.all(qv.bellman_geodesic_forward(x) == 0.0 - 0.5 * 0.5 * 0.1)
    g = np.array([[1.0, -2.0, 3.5], [0.0, 1e3, -7.0]])
    assert np.array_equal(qv.bellman_geodesic_backward(g, x), g * (1.0 + 0.5 * 0.25 * 0.1))


def test_flow_backward_is_the_derivative(batch):
    # The map is element-wise, so its Jacobian is diagonal: d out_ij / d x_ij times g_ij.
    h, dt = 1e-6, 0.3
    g = np.linspace(-2.0, 2.0, batch.size).reshape(batch.shape)
    fd = (qv.bellman_geodesic_forward(batch + h, dt) - qv.bellman_geodesic_forward(batch - h, dt)) / (2 * h)
    np.testing.assert_allclose(qv.bellman_geodesic_backward(g, batch, dt), fd * g, rtol=1e-7, atol=1e-9)


def test_flow_zero_step_copies(batch, rng):
    g = rng.normal(size=batch.shape)
    out = qv.bellman_geodesic_forward(batch, 0.0)
    assert np.array_equal(out, batch) and not np.shares_memory(out, batch)
    assert np.array_equal(qv.bellman_geodesic_backward(g, batch, 0.0), g)


def test_flow_tails():
    x = np.array([[60.0, -60.0, 800.0, -800.0]])
    out = qv.bellman_geodesic_forward(x, 0.2)
    np.testing.assert_allclose(out - x, [[0.0, -0.1, 0.0, -0.1]], atol=1e-20)
    grad = qv.bellman_geodesic_backward(np.ones_like(x), x, 0.2)
    assert np.all(grad == 1.0)
    nan = qv.bellman_geodesic_forward(np.array([[np.nan, np.inf]]))
    assert np.isnan(nan[0, 0]) and nan[0, 1] == np.inf


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (0, 0)])
def test_flow_empty(shape):
    x = np.zeros(shape)
    assert qv.bellman_geodesic_forward(x).shape == shape
    assert qv.bellman_geodesic_backward(x, x).shape == shape


def test_flow_reads_strided_views(rng):
    base = rng.normal(size=(20, 16))
    x = base[::-2, 1::3]  # negative and non-unit strides
    g = rng.normal(size=x.shape[::-1]).T  # a transposed view
    assert np.array_equal(qv.bellman_geodesic_forward(x), qv.bellman_geodesic_forward(x.copy()))
    assert np.array_equal(
        qv.bellman_geodesic_backward(g, x), qv.bellman_geodesic_backward(g.copy(), x.copy())
    )


@pytest.mark.parametrize("g_shape", [(4, 3), (5, 2), (1, 3), (5, 1)])
def test_flow_backward_needs_equal_shapes(panic, g_shape):
    with pytest.raises(panic) as info:
        qv.bellman_geodesic_backward(np.ones(g_shape), np.ones((5, 3)))
    assert str(info.value) == "assertion failed: part.equal_dim(dimension)"


@pytest.mark.parametrize(
    "call",
    [
        lambda: qv.bellman_geodesic_forward(np.ones((2, 2), np.float32)),
        lambda: qv.bellman_geodesic_forward(np.ones(3)),
        lambda: qv.bellman_geodesic_forward(np.ones((2, 2)), "0.1"),
        lambda: qv.bellman_geodesic_backward(np.ones((2, 2)), np.ones((2, 2), np.float32)),
    ],
)
def test_flow_argument_errors(call):
    with pytest.raises(TypeError, match=r"^argument '(x|dt|input)': "):
        call()


def test_flow_face():
    assert qv.bellman_geodesic_forward.__doc__ == (
        "Applies the Bellman-Lagrangian Geodesic flow to the input features.\n\n"
        "This layer deforms the input state based on a learnable metric (here approximated by Sigmoid)\n"
        "to follow the geodesic path of the induced manifold.\n\n"
        "Args:\n"
        "    x: Input tensor (Batch x Dim)\n"
        "    dt: Time step for the flow (default=0.1). Controls how far along the geodesic to move."
    )
    assert qv.bellman_geodesic_backward.__doc__ == "Backward pass for the Bellman-Lagrangian Geodesic flow."
    assert str(inspect.signature(qv.bellman_geodesic_forward)) == "(x, dt=None)"
    assert str(inspect.signature(qv.bellman_geodesic_backward)) == "(grad_output, input, dt=None)"
    names = qv._native.__all__
    k = names.index("bellman_geodesic_forward")
    assert names[k + 1 : k + 3] == ["bellman_geodesic_backward", "poincare_to_lorentz_cpu"]
    assert names.index("extract_metric_cuda") < k


POOL_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import quorvane as qv

    rng = np.random.default_rng(11)
    x = rng.normal(scale=4.0, size=(3001, 64))
    g = rng.normal(size=(3001, 64))
    fwd, bwd = qv.bellman_geodesic_forward(x, 0.3), qv.bellman_geodesic_backward(g, x, 0.3)
    np.savez(sys.argv[1], fwd=fwd, bwd=bwd)
    """
)


def test_flow_independent_of_worker_count(tmp_path):
    runs = []
    for workers in (1, 3):
        path = tmp_path / f"flow{workers}.npz"
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(workers))
        subprocess.run([sys.executable, "-c", POOL_SCRIPT, str(path)], env=env, check=True, timeout=120)
        runs.append(np.load(path))
    for name in ("fwd", "bwd"):
        assert runs[0][name].tobytes() == runs[1][name].tobytes(), name
