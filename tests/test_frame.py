"""The argument and result frame, and the module object itself."""

import importlib
import inspect
import sys

import numpy as np
import pytest
import quorvane
import quorvane as qv
from registration_order import TOP_LEVEL_ORDER

N = quorvane._native
P = qv.poincare


@pytest.fixture
def uv(points):
    return points(3, 4), points(3, 4)


# ---- binding ----


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda u, v: qv.mobius_add_cpu(u, v),
            "mobius_add_cpu() missing 1 required positional argument: 'c'",
        ),
        (
            lambda u, v: qv.mobius_add_cpu(u),
            "mobius_add_cpu() missing 2 required positional arguments: 'v' and 'c'",
        ),
        (
            lambda u, v: qv.mobius_add_cpu(),
            "mobius_add_cpu() missing 3 required positional arguments: 'u', 'v', and 'c'",
        ),
        (
            lambda u, v: qv.mobius_add_cpu(u, v, 1.0, c=1.0),
            "mobius_add_cpu() got multiple values for argument 'c'",
        ),
        (
            lambda u, v: qv.mobius_add_cpu(u, v, 1.0, 2.0),
            "mobius_add_cpu() takes 3 positional arguments but 4 were given",
        ),
        (
            lambda u, v: qv.mobius_add_cpu(u, v, d=1.0),
            "mobius_add_cpu() got an unexpected keyword argument 'd'",
        ),
    ],
)
def test_binding_errors(uv, call, message):
    with pytest.raises(TypeError) as info:
        call(*uv)
    assert str(info.value) == message


def test_keywords_in_any_order(uv):
    u, v = uv
    np.testing.assert_array_equal(qv.mobius_add_cpu(c=0.5, v=v, u=u), qv.mobius_add_cpu(u, v, 0.5))
    np.testing.assert_array_equal(qv.mobius_add_cpu(u, c=0.5, v=v), qv.mobius_add_cpu(u, v, 0.5))


# ---- conversion ----

ARRAY_MSG = "argument 'u': '{}' object cannot be converted to 'PyArray<T, D>'"


@pytest.mark.parametrize(
    "u, type_name",
    [
        (np.zeros((2, 2)), "ndarray"),  # float64
        (np.zeros(4, np.float32), "ndarray"),  # 1-D
        (np.zeros((2, 2), ">f4"), "ndarray"),  # non-native byte order
        ([[0.0, 0.0]], "list"),
        (None, "NoneType"),
        ("ab", "str"),
        (np.float32(1.0), "float32"),
    ],
)
def test_array_conversion_errors(uv, u, type_name):
    with pytest.raises(TypeError) as info:
        qv.mobius_add_cpu(u, uv[1], 1.0)
    assert str(info.value) == ARRAY_MSG.format(type_name)
    assert isinstance(info.value.__cause__, TypeError)


def test_number_conversions(uv):
    u, v = uv
    with pytest.raises(TypeError, match=r"^argument 'c': "):
        qv.mobius_add_cpu(u, v, "1.0")
    with pytest.raises(TypeError, match=r"^argument 'c': "):
        qv.mobius_add_cpu(u, v, None)

    # ints, NumPy scalars and objects with __float__ / __index__ are numbers
    class Half:
        def __float__(self):
            return 0.5

    class One:
        def __index__(self):
            return 1

    ref = qv.mobius_add_cpu(u, v, 0.5)
    np.testing.assert_array_equal(qv.mobius_add_cpu(u, v, Half()), ref)
    np.testing.assert_array_equal(qv.mobius_add_cpu(u, v, np.float64(0.5)), ref)
    np.testing.assert_array_equal(qv.mobius_add_cpu(u, v, 1), qv.mobius_add_cpu(u, v, One()))
    # beyond the f32 range a number becomes an infinity, not an error
    assert np.isnan(qv.mobius_add_cpu(u, v, 1e300)).all()


@pytest.mark.parametrize(
    "layer_idx, exc, prefixed",
    [
        (-1, OverflowError, False),
        (2**64, OverflowError, False),
        (1.5, TypeError, True),
        ("0", TypeError, True),
    ],
)
def test_index_conversion_errors(uv, layer_idx, exc, prefixed):
    with pytest.raises(exc) as info:
        qv.mobius_add_layerwise_cpu(*uv, [0.0], layer_idx, 0.1, 1.0)
    assert type(info.value) is exc
    assert str(info.value).startswith("argument 'layer_idx': ") == prefixed


def test_index_accepts_largest_value(uv):
    assert qv.mobius_add_layerwise_cpu(*uv, [3.0], 2**64 - 1, 0.0, 2.0)[1] == 1.0
    assert qv.mobius_add_layerwise_cpu(*uv, [3.0], np.int64(0), 0.0, 2.0)[1] > 1.9


@pytest.mark.parametrize(
    "kappas, message",
    [
        ("ab", "argument 'kappas': Can't extract `str` to `Vec`"),
        (3.0, "argument 'kappas': 'float' object cannot be converted to 'Sequence'"),
        ([1.0, "x"], "argument 'kappas': must be real number, not str"),
    ],
)
def test_sequence_conversion_errors(uv, kappas, message):
    with pytest.raises(TypeError) as info:
        qv.mobius_add_layerwise_cpu(*uv, kappas, 0, 0.1, 1.0)
    assert str(info.value) == message


def test_sequence_items_made_on_access_stay_alive():
    # A sequence that builds a new array on each access holds none of them: the
    # call must keep every item it took a view of until it returns.
    class Fresh:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if not 0 <= i < 3:
                raise IndexError(i)
            return np.full((3, 3), 0.1 * (i + 1), np.float32)

    layers = [np.full((3, 3), 0.1 * (i + 1), np.float32) for i in range(3)]
    expected = layers[2].astype(np.float64) @ layers[1] @ layers[0]
    for _ in range(3):
        got = qv.metrikey.compose_layers_order_preserving(Fresh())
        np.testing.assert_allclose(got, expected, rtol=1e-6)


def test_conversion_stops_at_first_failing_argument(uv):
    with pytest.raises(TypeError, match=r"^argument 'u': "):
        qv.mobius_add_cpu(None, None, "x")


# ---- arrays are read in place ----


def test_strided_inputs_equal_contiguous(points):
    base = points(8, 10)
    other = points(8, 10)
    views = {
        "transposed": (np.ascontiguousarray(base[:, :8]).T, np.ascontiguousarray(other[:, :8]).T),
        "sliced": (base[::2, 1::3], other[::2, 1::3]),
        "negative": (base[::-1, ::-1], other[::-1, ::-1]),
    }
    for u, v in views.values():
        expected = qv.mobius_add_cpu(np.ascontiguousarray(u), np.ascontiguousarray(v), 1.0)
        np.testing.assert_array_equal(qv.mobius_add_cpu(u, v, 1.0), expected)
        np.testing.assert_array_equal(
            P.poincare_ball_layer_backward_cpu(u, u, v, 1.0, 0.3)[0],
            P.poincare_ball_layer_backward_cpu(*(np.ascontiguousarray(a) for a in (u, u, v)), 1.0, 0.3)[0],
        )


def test_unaligned_and_readonly_inputs(points):
    u = points(4, 3)
    raw = np.zeros(u.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float32, count=u.size, offset=1).reshape(4, 3)
    assert not unaligned.flags.aligned
    raw[1:] = u.view(np.uint8).ravel()
    readonly = u.copy()
    readonly.flags.writeable = False
    expected = qv.mobius_add_cpu(u, u, 1.0)
    np.testing.assert_array_equal(qv.mobius_add_cpu(unaligned, readonly, 1.0), expected)


def test_zero_size_inputs():
    for shape in [(0, 4), (3, 0), (0, 0)]:
        z = np.zeros(shape, np.float32)
        assert qv.mobius_add_cpu(z, z, 1.0).shape == shape
        assert P.poincare_distance_cpu(z, z, 1.0, 1e-5).shape == (shape[0],)
        assert P.poincare_to_lorentz_cpu(z, 1.0).shape == (shape[0], shape[1] + 1)
        assert P.poincare_ball_layer_backward_cpu(z, z, z, 1.0, 0.5)[0].shape == shape
    one = np.ones((1, 4), np.float32) * 0.1
    assert qv.mobius_add_cpu(one, np.zeros((0, 4), np.float32), 1.0).shape == (0, 4)


def test_results_are_fresh_writeable_arrays(uv):
    u, v = uv
    before = u.copy(), v.copy()
    out = qv.mobius_add_cpu(u, v, 1.0)
    assert out.dtype == np.float32 and out.flags.writeable and out.flags.c_contiguous
    assert not np.shares_memory(out, u) and not np.shares_memory(out, v)
    expected = out.copy()
    out[:] = 7.0
    np.testing.assert_array_equal(qv.mobius_add_cpu(u, v, 1.0), expected)
    np.testing.assert_array_equal(u, before[0])
    np.testing.assert_array_equal(v, before[1])
    # the same array for several arguments
    same = qv.mobius_add_cpu(u, u, 1.0)
    np.testing.assert_array_equal(same, qv.mobius_add_cpu(u, u.copy(), 1.0))


# ---- failures ----


def test_panic_is_base_exception_only(points, panic):
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    caught = None
    try:
        try:
            qv.mobius_add_cpu(points(3, 4), points(5, 4), 1.0)
        except Exception:  # must not catch it
            caught = "exception"
    except panic as e:
        caught = str(e)
    assert caught is not None and "incompatible" in caught
    # the interpreter is still usable
    assert qv.mobius_add_cpu(points(2, 2), points(2, 2), 1.0).shape == (2, 2)


# ---- the module ----


def test_module_facts():
    assert N.__version__ == "0.2.10" == quorvane.__version__
    assert N.__doc__.startswith("Quorvane - High-performance hyperbolic neural networks")
    assert N.__all__[:8] == TOP_LEVEL_ORDER[:8]  # version, the Möbius functions, `poincare`
    assert P.__all__ == [
        "poincare_distance_cpu",
        "poincare_to_lorentz_cpu",
        "poincare_to_klein_cpu",
        "poincare_ball_layer_cpu",
        "poincare_exp_at_cpu",
        "poincare_log_at_cpu",
        "poincare_ball_layer_backward_cpu",
        "mobius_add_vjp_cpu",
        "mobius_scalar_vjp_cpu",
        "project_to_ball_cpu",
        "poincare_riemannian_adam_step_cpu",
        "poincare_ball_layer_dynamic_cpu",
        "poincare_ball_layer_dynamic_backward_cpu",
        "poincare_ball_layer_layerwise_cpu",
        "poincare_ball_layer_layerwise_backward_cpu",
    ]
    assert N.__all__.count("poincare_to_klein_cpu") == 1 and "poincare_to_lorentz_cpu" in N.__all__
    assert not hasattr(N, "poincare_exp_at_cpu")
    assert P.__name__ == "poincare" and type(P) is type(N)
    with pytest.raises(ImportError):
        importlib.import_module("quorvane._native.poincare")


def test_top_level_registration_order():
    # Everything registered sits at its place; entries still to come are simply absent.
    present = set(N.__all__)
    assert present <= set(TOP_LEVEL_ORDER)
    assert N.__all__ == [name for name in TOP_LEVEL_ORDER if name in present]
    for name in present:
        assert hasattr(N, name)


def test_signatures_and_docstrings():
    assert list(inspect.signature(qv.mobius_add_cpu).parameters) == ["u", "v", "c"]
    sig = inspect.signature(P.poincare_riemannian_adam_step_cpu)
    assert list(sig.parameters)[4] == "step" and len(sig.parameters) == 11
    assert (
        P.poincare_exp_at_cpu.__doc__
        == "Exponential map on the Poincaré ball at point x with tangent vector v."
    )
    assert P.poincare_log_at_cpu.__doc__ == "Logarithmic map on the Poincaré ball at point x for point y."
    assert qv.mobius_add_cpu.__name__ == "mobius_add_cpu"


def test_reimport_returns_same_module():
    first = sys.modules["quorvane._native"]
    saved = {k: sys.modules.pop(k) for k in list(sys.modules) if k == "quorvane" or k.startswith("quorvane.")}
    try:
        again = importlib.import_module("quorvane")
        assert again._native is first
    finally:
        sys.modules.update(saved)


def test_second_interpreter_is_refused(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    out = tmp_path / "result.txt"
    code = f"""
try:
    import quorvane._native
    result = "imported"
except ImportError as e:
    result = "ImportError: " + str(e)
open({str(out)!r}, "w").write(result)
"""
    assert testcapi.run_in_subinterp(code) == 0
    assert out.read_text() == "ImportError: quorvane._native does not support sub-interpreters"
