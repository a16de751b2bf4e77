"""Dense transformer kernels of the `metrikey` submodule (layer norm, GELU,
softmax), against NumPy evaluations in the same precision and operation order.
Exact sums use np.cumsum, which adds strictly left to right in its dtype; exp
and tanh come from the platform's math library, as in the kernels."""

import ctypes
import ctypes.util

import numpy as np
import pytest
import quorvane._native as native
from keystream_ref import lane8_sum

mk = native.metrikey
Panic = native.PanicException
INF, NAN = float("inf"), float("nan")

KERNELS = {
    np.float32: (mk.layer_norm_forward_exact_f32_py, mk.gelu_new_f32_py, mk.softmax_lastdim_f32_py),
    np.float64: (mk.layer_norm_forward_exact_f64_py, mk.gelu_new_f64_py, mk.softmax_lastdim_f64_py),
}


def _libm(name, dtype):
    try:
        ctype = ctypes.c_float if dtype == np.float32 else ctypes.c_double
        fn = getattr(ctypes.CDLL(ctypes.util.find_library("m")), name + ("f" if dtype == np.float32 else ""))
        fn.restype, fn.argtypes = ctype, [ctype]
        return np.vectorize(lambda v: fn(float(v)), otypes=[dtype]), True
    except (OSError, TypeError, AttributeError):
        return getattr(np, name), False


def ordered(a):
    return np.cumsum(a, dtype=a.dtype)[-1] if len(a) else a.dtype.type(0)


def layer_norm_ref(x, gamma, beta, eps, lane8):
    t = x.dtype.type
    d = x.shape[1]
    y, mean, rstd = np.empty_like(x), np.empty(len(x), x.dtype), np.empty(len(x), x.dtype)
    for r, row in enumerate(x):
        mean[r] = (lane8_sum(row) if lane8 else ordered(row)) / t(d)
        c = row - mean[r]
        rstd[r] = t(1) / np.sqrt(ordered(c * c) / t(d) + t(eps))
        y[r] = ((row - mean[r]) * rstd[r]) * gamma + beta
    return y, mean, rstd


@pytest.fixture(params=[np.float32, np.float64], ids=["f32", "f64"])
def dtype(request):
    return request.param


def data(dtype, shape, seed=0, scale=1.0):
    return (np.random.default_rng(seed).standard_normal(shape) * scale + 3.0).astype(dtype)


# ---- layer normalisation ----


@pytest.mark.parametrize("d", [5, 8, 37, 300])
def test_layer_norm_is_exact(dtype, d):
    ln = KERNELS[dtype][0]
    x = data(dtype, (6, d), d)
    gamma, beta = data(dtype, d, 1), data(dtype, d, 2)
    got = ln(x, gamma, beta, 1e-5)
    for g, e in zip(got, layer_norm_ref(x, gamma, beta, 1e-5, lane8=True), strict=True):
        assert g.dtype == dtype
        np.testing.assert_array_equal(g, e)
    # Other layouts than C and Fortran order are summed like C order.
    wide = np.zeros((6, 2 * d), dtype)
    wide[:, ::2] = x
    for g, e in zip(ln(wide[:, ::2], gamma, beta, 1e-5), got, strict=True):
        np.testing.assert_array_equal(g, e)
    for g, e in zip(ln(x[::-1], gamma, beta, 1e-5), got, strict=True):
        np.testing.assert_array_equal(g, e[::-1])


def test_fortran_ordered_rows_are_summed_left_to_right(dtype):
    ln = KERNELS[dtype][0]
    x = data(dtype, (40, 64), 9, scale=1e3)
    gamma, beta = np.ones(64, dtype), np.zeros(64, dtype)
    lane8 = layer_norm_ref(x, gamma, beta, 1e-5, lane8=True)[1]
    plain = layer_norm_ref(x, gamma, beta, 1e-5, lane8=False)[1]
    assert not np.array_equal(lane8, plain)  # the data tells the two orders apart
    np.testing.assert_array_equal(ln(x, gamma, beta, 1e-5)[1], lane8)
    f = np.asfortranarray(x)
    for g, e in zip(ln(f, gamma, beta, 1e-5), layer_norm_ref(x, gamma, beta, 1e-5, lane8=False), strict=True):
        np.testing.assert_array_equal(g, e)


def test_layer_norm_edge_cases(dtype):
    ln = KERNELS[dtype][0]
    t = dtype
    x = np.full((2, 16), 0.1, dtype)
    beta = data(dtype, 16, 3)
    y, mean, rstd = ln(x, data(dtype, 16, 4), beta, 1e-5)
    np.testing.assert_array_equal(mean, x[:, 0])
    np.testing.assert_array_equal(rstd, t(1) / np.sqrt(t(1e-5)))
    np.testing.assert_array_equal(y, np.broadcast_to(beta, x.shape))
    y, mean, rstd = ln(np.zeros((3, 0), dtype), np.zeros(0, dtype), np.zeros(0, dtype), 1e-5)
    assert y.shape == (3, 0) and np.isnan(mean).all() and np.isnan(rstd).all()
    one = np.ones(4, dtype)
    x = np.ones((2, 4), dtype)
    with pytest.raises(Panic, match="left: 5\n right: 4"):
        ln(x, np.ones(5, dtype), np.ones(3, dtype), 1e-5)  # gamma first
    with pytest.raises(Panic, match="left: 3\n right: 4"):
        ln(x, one, np.ones(3, dtype), 1e-5)
    with pytest.raises(TypeError, match="argument 'gamma': "):
        ln(x, one.astype(np.float16), one, 1e-5)


# ---- GELU ----


def test_gelu_is_exact(dtype):
    gelu = KERNELS[dtype][1]
    tanh, platform = _libm("tanh", dtype)
    t = dtype
    x = np.concatenate(
        [data(dtype, (3, 50), 5, scale=2.0), np.linspace(-12, 12, 150, dtype=dtype).reshape(3, 50)]
    )
    k = t(0.7978846) if dtype == np.float32 else t(0.7978845608028654)
    c = ((x * x) * x) * t(0.044715) + x
    expected = (x * t(0.5)) * (tanh(k * c) + t(1))
    got = gelu(x)
    assert got.dtype == dtype
    if platform:
        np.testing.assert_array_equal(got, expected)
    else:
        np.testing.assert_allclose(got, expected, rtol=4 * np.finfo(dtype).eps)
    np.testing.assert_array_equal(gelu(np.asfortranarray(x)), got)
    np.testing.assert_array_equal(gelu(x[:, ::-1]), got[:, ::-1])


def test_gelu_edge_values(dtype):
    gelu = KERNELS[dtype][1]
    y = gelu(np.array([[0.0, 30.0, -30.0, 1.0, -1.0]], dtype))[0]
    assert y[0] == 0 and y[1] == dtype(30.0) and y[2] == 0
    assert y[3] != -y[4]
    assert gelu(np.zeros((2, 0), dtype)).shape == (2, 0)


# ---- softmax ----


def softmax_ref(x, exp):
    t = x.dtype.type
    floor = t(1e-6) if x.dtype == np.float32 else t(1e-12)
    y = np.empty_like(x)
    for r, row in enumerate(x):
        finite = row[~np.isnan(row)]
        m = finite.max() if len(finite) else t(-INF)
        with np.errstate(invalid="ignore"):
            e = exp(row - m) if len(row) else row
        s = ordered(e)
        y[r] = e * (t(1) / (s if s >= floor else floor))
    return y


def test_softmax_is_exact(dtype):
    softmax = KERNELS[dtype][2]
    exp, platform = _libm("exp", dtype)
    x = data(dtype, (7, 33), 6, scale=4.0)
    x[1, 3] = NAN
    x[2] = -INF
    x[3, 5] = INF
    x[4, :] = 0
    x[5, 7:9] = -INF
    got = softmax(x)
    expected = softmax_ref(x, exp)
    if platform:
        np.testing.assert_array_equal(got, expected)
    else:
        np.testing.assert_allclose(got, expected, rtol=4 * np.finfo(dtype).eps)
    np.testing.assert_array_equal(softmax(np.asfortranarray(x)), got)


def test_softmax_edge_cases(dtype):
    softmax = KERNELS[dtype][2]
    t = dtype
    np.testing.assert_array_equal(softmax(np.zeros((1, 4), dtype)), [[0.25] * 4])
    y = softmax(np.array([[1.0, INF, 2.0]], dtype))[0]
    assert np.isnan(y[1])
    assert np.isnan(softmax(np.full((1, 3), -INF, dtype))).all()
    # NaN is skipped by the maximum, but poisons the sum: the row is scaled by 1/floor.
    floor = t(1e-6) if dtype == np.float32 else t(1e-12)
    y = softmax(np.array([[1.0, NAN, 2.0]], dtype))[0]
    assert np.isnan(y[1]) and y[2] == t(1) * (t(1) / floor)
    assert softmax(np.zeros((3, 0), dtype)).shape == (3, 0)
    rows = softmax(data(dtype, (5, 20), 8)).sum(axis=1)
    np.testing.assert_allclose(rows, 1.0, rtol=1e-5)


# ---- every layout and width gives the same bits ----
# Contiguous rows run eight at a time through wide registers where the processor
# has them (exp and tanh in sixteen lanes on rows of 16 values and more, where it
# has AVX-512); other layouts are gathered first, and widths that are not a
# multiple of the lane count end in a tail. Each must give the reference's bits.


def layouts(x):
    """The same values as C-ordered, strided, reversed and unaligned views."""
    wide = np.zeros((x.shape[0], 2 * x.shape[1]), x.dtype)
    wide[:, ::2] = x
    raw = np.zeros(x.size * x.itemsize + 1, np.uint8)
    unaligned = raw[1:].view(x.dtype).reshape(x.shape)
    unaligned[...] = x
    return {
        "C": x,
        "strided": wide[:, ::2],
        "reversed": x[::-1, ::-1].copy()[::-1, ::-1],
        "unaligned": unaligned,
    }


SPECIAL = [0.0, -0.0, INF, -INF, NAN, 1e-40, -1e-40, 3e38, -3e38, 1e30, -1e30, 30.0, -30.0, 1e-20, -1e-20]


def awkward(dtype, rows, d, seed):
    x = data(dtype, (rows, d), seed, scale=6.0)
    flat = x.reshape(-1)
    flat[:: max(1, len(flat) // len(SPECIAL))][: len(SPECIAL)] = np.array(SPECIAL, dtype)[: len(flat)]
    return x


@pytest.mark.parametrize("d", [1, 7, 8, 9, 31, 64, 100])
def test_gelu_every_layout(dtype, d):
    gelu = KERNELS[dtype][1]
    tanh, platform = _libm("tanh", dtype)
    t = dtype
    x = awkward(dtype, 13, d, d)
    k = t(0.7978846) if dtype == np.float32 else t(0.7978845608028654)
    with np.errstate(all="ignore"):
        expected = (x * t(0.5)) * (tanh(k * (((x * x) * x) * t(0.044715) + x)) + t(1))
    if not platform:
        pytest.skip("no platform tanh to compare with")
    for name, view in layouts(x).items():
        np.testing.assert_array_equal(gelu(view), expected, err_msg=name)
    np.testing.assert_array_equal(gelu(np.asfortranarray(x)), expected)


@pytest.mark.parametrize(
    "width", [8, 32]
)  # rows of 16 and more run sixteen lanes where the processor has them
def test_gelu_across_the_branches_of_tanh(width):
    """Arguments of tanh around each point where its evaluation changes method."""
    tanh, platform = _libm("tanh", np.float32)
    if not platform:
        pytest.skip("no platform tanh to compare with")
    k = np.float32(0.7978846)
    edges = [2.0**-55, 2.0**-25, 0.17, 0.35, 0.52, 1.0, 9.35, 11.0, 19.8, 22.0, 40.0]
    args = np.concatenate(
        [np.array(e, np.float32) * np.linspace(0.9, 1.1, 64, dtype=np.float32) for e in edges]
    )
    args = np.concatenate([args, -args, np.linspace(-25, 25, 2048, dtype=np.float32)])
    # x with x ≈ args / k; the kernel's own c is recomputed below.
    x = (args / k).astype(np.float32).reshape(-1, width)
    c = ((x * x) * x) * np.float32(0.044715) + x
    expected = (x * np.float32(0.5)) * (tanh(k * c) + np.float32(1))
    np.testing.assert_array_equal(mk.gelu_new_f32_py(x), expected)


@pytest.mark.parametrize("d", [1, 7, 8, 9, 31, 64, 100])
def test_softmax_every_layout(dtype, d):
    softmax = KERNELS[dtype][2]
    exp, platform = _libm("exp", dtype)
    if not platform:
        pytest.skip("no platform exp to compare with")
    x = awkward(dtype, 13, d, d)
    x[3] = -INF
    x[5, : d // 2] = -INF  # a masked half row
    x[6] = np.linspace(-120, 0, d, dtype=dtype)  # down into exp's underflow
    x[7, -1] = -0.0
    x[7, 0] = 0.0
    expected = softmax_ref(x, exp)
    for name, view in layouts(x).items():
        np.testing.assert_array_equal(softmax(view), expected, err_msg=name)
    np.testing.assert_array_equal(softmax(np.asfortranarray(x)), expected)


@pytest.mark.parametrize("d", [1, 7, 8, 9, 31, 64, 100])
def test_layer_norm_every_layout(dtype, d):
    ln = KERNELS[dtype][0]
    x = data(dtype, (13, d), d, scale=50.0)
    x[2, :] = 7.0
    gamma, beta = data(dtype, d, 1), data(dtype, d, 2)
    expected = layer_norm_ref(x, gamma, beta, 1e-5, lane8=True)
    for name, view in layouts(x).items():
        for g, e in zip(ln(view, gamma, beta, 1e-5), expected, strict=True):
            np.testing.assert_array_equal(g, e, err_msg=name)
    # strided parameters are read in place
    gb = np.stack([gamma, beta], axis=1)
    for g, e in zip(ln(x, gb[:, 0], gb[:, 1], 1e-5), expected, strict=True):
        np.testing.assert_array_equal(g, e)
    f = np.asfortranarray(x)
    for g, e in zip(ln(f, gamma, beta, 1e-5), layer_norm_ref(x, gamma, beta, 1e-5, lane8=False), strict=True):
        np.testing.assert_array_equal(g, e)


def test_layer_norm_of_a_large_batch():
    """A result of 8 MiB and more is written past the caches; the values are the same."""
    x = data(np.float32, (2048, 1024), 11, scale=5.0)
    gamma, beta = data(np.float32, 1024, 12), data(np.float32, 1024, 13)
    got = mk.layer_norm_forward_exact_f32_py(x, gamma, beta, 1e-5)
    rows = [0, 1, 7, 8, 1000, 2047]
    expected = layer_norm_ref(x[rows], gamma, beta, 1e-5, lane8=True)
    for g, e in zip(got, expected, strict=True):
        np.testing.assert_array_equal(g[rows], e)
    np.testing.assert_array_equal(
        got[0][8:16], mk.layer_norm_forward_exact_f32_py(x[8:16], gamma, beta, 1e-5)[0]
    )
