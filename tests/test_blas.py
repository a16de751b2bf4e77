"""The dense product routine, seen through an operation that is one product: the
key's block-orthogonal matrix B times a caller's matrix of any memory layout."""

import numpy as np
import pytest
import quorvane._native as native

mk = native.metrikey


def unaligned(a):
    """A float32 copy of `a` whose data pointer is not 4-byte aligned."""
    buf = np.zeros(a.size * 4 + 1, dtype=np.uint8)
    out = np.frombuffer(buf.data, dtype=np.float32, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


def read_only(a):
    out = a.copy()
    out.setflags(write=False)
    return out


LAYOUTS = {
    "c": lambda a: a,
    "fortran": lambda a: np.asfortranarray(a),
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "reversed rows": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "negative strides": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "every other column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "row slices": lambda a: np.concatenate([a, a], axis=1)[:, : a.shape[1]],
    "broadcast row": lambda a: np.broadcast_to(a[:1], a.shape),
    "unaligned": unaligned,
    "read-only": lambda a: read_only(a),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("n,g", [(1, 0), (2, 0), (17, 5), (130, 30)])
def test_product_of_any_layout(layout, n, g):
    a = np.random.default_rng(n).standard_normal((n, n)).astype(np.float32)
    x = LAYOUTS[layout](a)
    expected_in = np.array(x, dtype=np.float64)
    b = mk.block_orthogonal_from_key("blas", g, n - g).astype(np.float64)
    got = mk.rotate_metric_factor_block("blas", x, g)
    assert got.shape == (n, n) and got.dtype == np.float32 and got.flags.c_contiguous
    tol = 4 * n * 2.0**-24 * np.abs(expected_in).max()
    np.testing.assert_allclose(got, b @ expected_in, rtol=0, atol=tol)


def test_identity_product_is_exact_and_empty_product_is_empty():
    a = np.random.default_rng(3).standard_normal((40, 40)).astype(np.float32)
    for x in (a, a.T, a[::-1]):
        np.testing.assert_array_equal(mk.rotate_metric_factor_block("i", x, 40), x)
    assert mk.rotate_metric_factor_block("i", np.zeros((0, 0), np.float32), 0).shape == (0, 0)


def test_result_is_independent_of_the_input():
    a = np.ones((4, 4), np.float32)
    r = mk.rotate_metric_factor_block("own", a, 1)
    r[...] = 7
    assert not np.shares_memory(r, a)
    assert np.all(a == 1)
    assert not np.array_equal(mk.rotate_metric_factor_block("own", a, 1), r)
