import gc
import inspect
import weakref

import numpy as np
import pytest
import quorvane

SplineLayer = quorvane._native.spline.SplineLayer


def catmull_rom_reference(p, k, out):
    """Interpolated weight rows, evaluated in float32 from the definition."""
    f = np.float32
    rows = []
    for i in range(out):
        t = f(0) if out == 1 else (f(i) / f(out - 1)) * f(k)
        m = int(np.floor(t))
        seg = 1 if m == 0 else min(m, k - 2)
        u = f(t - f(seg))
        u2 = u * u
        u3 = u * u2
        w = [
            (u2 - f(0.5) * u3) - f(0.5) * u,
            (f(-2.5) * u2 + f(1.5) * u3) + f(1),
            f(0.5) * u + (f(2) * u2 - f(1.5) * u3),
            f(0.5) * u3 - f(0.5) * u2,
        ]
        rows.append(((p[seg - 1] * w[0] + p[seg] * w[1]) + p[seg + 1] * w[2]) + p[seg + 2] * w[3])
    return np.array(rows, dtype=np.float32).reshape(out, p.shape[1])


def layer_with(points, k, out):
    layer = SplineLayer(k, points.shape[1], out)
    layer.control_points = points
    return layer


def test_class_rules():
    assert SplineLayer.__module__ == "builtins" and SplineLayer.__qualname__ == "SplineLayer"
    assert str(inspect.signature(SplineLayer)) == "(k, in_features, out_features)"
    assert str(inspect.signature(SplineLayer.from_weight_py)) == "(weight, k, learning_rate, steps)"
    assert list(inspect.signature(SplineLayer.forward).parameters) == ["self", "input"]
    with pytest.raises(TypeError):

        class Sub(SplineLayer):
            pass

    layer = SplineLayer(3, 2, 4)
    assert not hasattr(layer, "__dict__")
    with pytest.raises(AttributeError):
        layer.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(layer)
    with pytest.raises(TypeError):
        SplineLayer.forward(object(), np.zeros((1, 2), np.float32))
    with pytest.raises(TypeError, match=r"^SplineLayer.forward\(\) missing 1 required positional argument"):
        layer.forward()
    with pytest.raises(OverflowError):
        SplineLayer(-1, 2, 3)


def test_random_construction():
    layer = SplineLayer(5, 3, 10)
    p = layer.control_points
    assert p.shape == (6, 3) and p.dtype == np.float32
    assert np.all(p >= 0) and np.all(p < 0.02) and len(np.unique(p)) > 1
    assert layer.get_compression_ratio() == pytest.approx(10 / 6, rel=1e-7)
    assert not np.array_equal(p, SplineLayer(5, 3, 10).control_points)


@pytest.mark.parametrize("k, out", [(3, 4), (5, 10), (4, 7), (6, 1), (3, 0)])
def test_interpolation_matches_formula(rng, k, out):
    p = rng.standard_normal((k + 1, 5)).astype(np.float32)
    np.testing.assert_allclose(
        layer_with(p, k, out).interpolate(), catmull_rom_reference(p, k, out), rtol=1e-6
    )


def test_knots_pass_through_control_points(rng):
    p = rng.standard_normal((4, 6)).astype(np.float32)
    w = layer_with(p, 3, 4).interpolate()
    np.testing.assert_array_equal(w[1], p[1])
    np.testing.assert_array_equal(w[2], p[2])


def test_forward_is_input_times_weight_transposed(rng):
    layer = SplineLayer(4, 6, 9)
    x = rng.standard_normal((5, 6)).astype(np.float32)
    np.testing.assert_allclose(layer.forward(x), x @ layer.interpolate().T, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(layer.forward(x[:, ::-1].T.T[:, ::-1]), layer.forward(x), rtol=1e-6)


def test_control_points_are_copied(rng):
    p = rng.standard_normal((4, 3)).astype(np.float32)
    layer = layer_with(p, 3, 5)
    expected = layer.interpolate()
    p[:] = 0
    got = layer.control_points
    got[:] = 0
    np.testing.assert_array_equal(layer.interpolate(), expected)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del layer.control_points
    with pytest.raises(TypeError):
        layer.control_points = [[0.0, 0.0, 0.0]]


def test_fit_recovers_a_spline(rng):
    p = rng.standard_normal((5, 4)).astype(np.float32)
    target = catmull_rom_reference(p, 4, 9)
    fitted = SplineLayer.from_weight_py(target, 4, 0.5, 2000)
    assert fitted.control_points.shape == (5, 4)
    np.testing.assert_allclose(fitted.interpolate(), target, atol=1e-4)
    assert fitted.get_compression_ratio() == pytest.approx(9 * 4 / 20)


def test_fit_without_steps_or_rate_keeps_random_points(rng):
    target = rng.standard_normal((7, 3)).astype(np.float32)
    for steps, lr in [(0, 0.5), (25, 0.0)]:
        p = SplineLayer.from_weight_py(target, 3, lr, steps).control_points
        assert p.shape == (4, 3) and np.all((p >= 0) & (p < 0.02))


@pytest.mark.parametrize(
    "k, message",
    [(2, "assertion failed: min <= max"), (1, "index out of bounds"), (0, "index out of bounds")],
)
def test_small_k_fails_at_interpolation(k, message, panic):
    layer = SplineLayer(k, 3, 4)  # accepted
    with pytest.raises(panic, match=message):
        layer.interpolate()
    with pytest.raises(panic, match=message):
        layer.forward(np.zeros((2, 3), np.float32))
    with pytest.raises(panic, match=message):
        SplineLayer.from_weight_py(np.zeros((4, 3), np.float32), k, 0.1, 1)
    assert SplineLayer.from_weight_py(np.zeros((4, 3), np.float32), k, 0.1, 0).control_points.shape == (
        k + 1,
        3,
    )
    assert SplineLayer(k, 3, 0).interpolate().shape == (0, 3)


def test_replaced_control_points_and_bad_input(panic):
    layer = SplineLayer(5, 3, 6)
    layer.control_points = np.zeros((4, 3), np.float32)
    assert layer.get_compression_ratio() == pytest.approx(18 / 12)
    with pytest.raises(panic, match="index out of bounds"):
        layer.interpolate()
    layer.control_points = np.zeros((6, 2), np.float32)
    with pytest.raises(panic):
        layer.interpolate()
    with pytest.raises(panic):
        SplineLayer(3, 3, 4).forward(np.zeros((2, 5), np.float32))
    gc.collect()
