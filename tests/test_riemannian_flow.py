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


# ---- Riemannian diffusion ----

F = np.float32


def diffusion_reference(h, flow, alpha, dt):
    return h + ((flow - h) * (F(1) - F(alpha))) * F(dt)


@pytest.mark.parametrize(
    "h_shape, f_shape",
    [
        ((6, 5), (6, 5)),
        ((6, 5), (1, 5)),
        ((1, 5), (6, 5)),
        ((6, 1), (6, 5)),
        ((6, 5), (6, 1)),
        ((0, 5), (1, 5)),
    ],
)
def test_diffusion_matches_written_formula(rng, h_shape, f_shape):
    h = rng.normal(size=h_shape).astype(F)
    flow = rng.normal(size=f_shape).astype(F)
    layer = qv.PyRiemannianDiffusion(5, 0.3, 0.7)
    out = layer.step_cpu(h, flow)
    assert out.dtype == F
    assert np.array_equal(out, diffusion_reference(h, flow, 0.3, 0.7))


@pytest.mark.parametrize(
    "alpha, dt, expect",
    [(1.0, 0.4, "h"), (0.0, 1.0, "flow"), (0.25, 0.0, "h")],
)
def test_diffusion_limits(rng, alpha, dt, expect):
    h = rng.normal(size=(4, 3)).astype(F)
    flow = rng.normal(size=(4, 3)).astype(F)
    out = qv.PyRiemannianDiffusion(3, alpha, dt).step_cpu(h=h, flow_field=flow)
    if expect == "h":
        assert np.array_equal(out, h)
    else:  # h + (flow − h) rounds to flow within an ulp of the larger term
        np.testing.assert_allclose(out, flow, rtol=0, atol=4e-7 * np.abs(h).max())
    assert not np.shares_memory(out, h)


def test_diffusion_width_is_not_tied_to_dim(rng):
    h = rng.normal(size=(3, 7)).astype(F)
    flow = rng.normal(size=(3, 7))[:, ::-1].astype(F)
    for dim in (0, 2, 100):
        out = qv.PyRiemannianDiffusion(dim, 0.5, 0.2).step_cpu(h.T.copy().T, flow)
        assert np.array_equal(out, diffusion_reference(h, flow, 0.5, 0.2))


@pytest.mark.parametrize("f_shape", [(5, 3), (4, 2), (0, 3)])
def test_diffusion_refuses_incompatible_shapes(panic, f_shape):
    layer = qv.PyRiemannianDiffusion(3, 0.1, 0.1)
    with pytest.raises(panic, match="incompatible shapes"):
        layer.step_cpu(np.ones((4, 3), F), np.ones(f_shape, F))


def test_diffusion_face(panic):
    cls = qv.PyRiemannianDiffusion
    assert cls.__module__ == "builtins" and str(inspect.signature(cls)) == "(dim, alpha, dt)"
    assert str(inspect.signature(cls.step_cpu)) == "(self, /, h, flow_field)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dt'"):
        cls(3, 0.1)
    with pytest.raises(OverflowError):
        cls(-1, 0.1, 0.1)
    with pytest.raises(TypeError, match="^argument 'h': "):
        cls(3, 0.1, 0.1).step_cpu(np.ones((2, 3)), np.ones((2, 3), F))
    with pytest.raises(TypeError):

        class Sub(cls):
            pass

    names = qv._native.__all__
    k = names.index("PyRiemannianDiffusion")
    assert names[k - 1] == "metrikey" and names[k + 1] == "extract_metric_cuda"
