"""Reference key streams for the `metrikey` tests: the hash, the generator and
its conversions in plain Python integers, and the fixed summation orders in the
operands' own precision (np.cumsum adds strictly left to right in its dtype)."""

import ctypes
import ctypes.util
import math

import numpy as np

f32 = np.float32

M64 = (1 << 64) - 1
EIGEN_TWEAK = 0x9E3779B185EBCA87
GIVENS_TWEAK = 0xABCDEF0123456789


# The Gaussian deviates use the platform's single-precision ln, sin and cos;
# with the same library the reference reproduces the bases bit for bit.
def _platform(name, ctype):
    fn = getattr(ctypes.CDLL(ctypes.util.find_library("m")), name)
    fn.restype, fn.argtypes = ctype, [ctype]
    return fn


def _platform_f32(name):
    fn = _platform(name, ctypes.c_float)
    return lambda x: np.float32(fn(float(x)))


try:
    LOG, SIN, COS = _platform_f32("logf"), _platform_f32("sinf"), _platform_f32("cosf")
    PLATFORM_MATH = True
except (OSError, TypeError, AttributeError):
    LOG, SIN, COS = np.log, np.sin, np.cos
    PLATFORM_MATH = False


def key_hash(key):
    h = 0xCBF29CE484222325
    for b in key.encode("utf-8"):
        h = ((h ^ b) * 0x100000001B3) & M64
    return h


class Stream:
    def __init__(self, seed):
        st, out = seed, []
        for _ in range(8):
            st = (st * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & M64
            x = (((st >> 18) ^ st) >> 27) & 0xFFFFFFFF
            r = st >> 59
            out.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)
        self.s = [out[2 * k] | (out[2 * k + 1] << 32) for k in range(4)]

    @classmethod
    def from_key(cls, key, tweak=0):
        return cls(key_hash(key) ^ tweak)

    def next_u64(self):
        s0, s1, s2, s3 = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M64  # noqa: E731
        result = (rotl((s0 + s3) & M64, 23) + s0) & M64
        t = (s1 << 17) & M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        self.s = [s0, s1, s2, rotl(s3, 45)]
        return result

    def unit_f32(self):
        return f32(self.next_u64() >> 40) * f32(2.0**-24)

    def unit_f64(self):
        return float(self.next_u64() >> 11) * 2.0**-53

    def index(self, n):
        return (self.next_u64() >> 32) % n

    def units_f32(self, n):
        return np.array([self.next_u64() >> 40 for _ in range(n)], dtype=np.float32) * f32(2.0**-24)

    def unit_vector(self, n):
        u = self.units_f32(n)
        v = (u + u) - f32(1.0)
        nu = max(np.sqrt(lane8_dot(v, v)), f32(1e-6))
        return v / nu


def ordered_dot(a, b):
    p = a * b
    return np.cumsum(p, dtype=p.dtype)[-1] if len(p) else p.dtype.type(0)


def lane8_sum(p):
    """Eight interleaved partial sums folded in the fixed order, then the tail, in p's dtype."""
    t = p.dtype.type
    m = len(p) - len(p) % 8
    p0, p1, p2, p3, p4, p5, p6, p7 = [ordered_dot(p[k:m:8], np.ones_like(p[k:m:8])) for k in range(8)]
    s = (((t(0) + (p0 + p4)) + (p1 + p5)) + (p2 + p6)) + (p3 + p7)
    for x in p[m:]:
        s = t(s + x)
    return t(s)


def lane8_dot(a, b):
    return lane8_sum(a * b)


def eigen_draws(key, n, lo, hi):
    st = Stream.from_key(key, EIGEN_TWEAK)
    span = f32(hi) - f32(lo)
    return np.array([min(f32(1), st.unit_f32()) * span + f32(lo) for _ in range(n)], dtype=np.float32)


# (gaussian floor, 2π, norm floor, passes, ln, sin, cos) of the f32 and f64 bases
def _basis_setup(dtype):
    if dtype == np.float32:
        return f32(1e-6), f32(6.2831855), f32(1e-6), 2, LOG, SIN, COS
    if PLATFORM_MATH:
        ln, sin, cos = (_platform(nm, ctypes.c_double) for nm in ("log", "sin", "cos"))
    else:
        ln, sin, cos = math.log, math.sin, math.cos
    return 1e-12, 6.283185307179586, 1e-12, 3, ln, sin, cos


def orthogonal_ref(key, n, dtype=np.float32):
    """Column-by-column modified Gram–Schmidt: two passes in float32, three in float64."""
    g_floor, two_pi, n_floor, passes, ln, sin, cos = _basis_setup(dtype)
    unit = Stream.unit_f32 if dtype == np.float32 else Stream.unit_f64
    st = Stream.from_key(key)
    vals = []
    while len(vals) < n * n:
        u1, u2 = unit(st), unit(st)
        rho = np.sqrt(dtype(ln(max(u1, g_floor))) * dtype(-2.0))
        theta = dtype(u2 * dtype(two_pi))
        vals += [dtype(cos(theta)) * rho, dtype(sin(theta)) * rho]
    a = np.array(vals[: n * n], dtype=dtype).reshape(n, n)
    for _ in range(passes):
        r = np.zeros_like(a)
        for c in range(n):
            v = a[:, c].copy()
            for j in range(c):
                v = v - r[:, j] * ordered_dot(v, r[:, j])
            v = v / max(np.sqrt(lane8_dot(v, v)), dtype(n_floor))
            r[:, c] = v
        a = r
    return a


def arange32(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)
