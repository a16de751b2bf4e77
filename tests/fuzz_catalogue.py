"""Every public callable of the module with the kind of each parameter, and the
hypothesis strategies that make well-formed and malformed arguments for them.

Shared by the fuzz runner (tests/fuzz_runner.py), the leak checks and any
script: the catalogue lives here once. Kinds: F1 F2 F4 D1 D2 I1 I3 (arrays),
f d (numbers), n (unsigned size or index, huge values included), N (a count of
iterations: huge values would only mean a long loop, so its well-formed values
stay small), s (text), b (bool), [k] (a sequence of k), k? (optional, None
allowed). A property's entry is the kind of the value it takes, or "" when it
is read-only.
"""

import functools
import inspect

import numpy as np
import quorvane
from hypothesis import strategies as st

N = quorvane._native
SUBMODULES = ("poincare", "spline", "metrikey", "geodesic")

# The exceptions a call may raise (besides Boom, raised by the test's own objects).
DOCUMENTED = (TypeError, ValueError, OverflowError, RuntimeError, AttributeError, quorvane.PanicException)

_LAYER = "F2 F2 F2 F2 n n f f f f n n"
KINDS = {
    "mobius_add_cpu": "F2 F2 f",
    "mobius_scalar_cpu": "F2 f f",
    "mobius_add_dynamic_cpu": "F2 F2 f f f",
    "mobius_add_dynamic_backward_cpu": "F2 F2 F2 f f f",
    "mobius_add_layerwise_cpu": "F2 F2 [f] n f f",
    "mobius_add_layerwise_backward_cpu": "F2 F2 F2 [f] n f f",
    "poincare.poincare_distance_cpu": "F2 F2 f f",
    "poincare.poincare_to_lorentz_cpu": "F2 f",
    "poincare.poincare_to_klein_cpu": "F2 f",
    "poincare.poincare_ball_layer_cpu": "F2 F2 f f",
    "poincare.poincare_exp_at_cpu": "F2 F2 f f",
    "poincare.poincare_log_at_cpu": "F2 F2 f f",
    "poincare.poincare_ball_layer_backward_cpu": "F2 F2 F2 f f",
    "poincare.mobius_add_vjp_cpu": "F2 F2 F2 f",
    "poincare.mobius_scalar_vjp_cpu": "F2 F2 f f",
    "poincare.project_to_ball_cpu": "F2 f",
    "poincare.poincare_riemannian_adam_step_cpu": "F2 F2 F2 F2 n f f f f f f",
    "poincare.poincare_ball_layer_dynamic_cpu": "F2 F2 f f f f",
    "poincare.poincare_ball_layer_dynamic_backward_cpu": "F2 F2 F2 f f f f",
    "poincare.poincare_ball_layer_layerwise_cpu": "F2 F2 f n f f f",
    "poincare.poincare_ball_layer_layerwise_backward_cpu": "F2 F2 F2 f n f f f",
    "lorentz_add": "F2 F2 f",
    "lorentz_scalar": "F2 f f",
    "lorentz_distance": "F2 F2 f",
    "lorentz_inner": "F2 F2",
    "lorentz_to_poincare": "F2 f",
    "lorentz_to_klein": "F2 f",
    "lorentz_layer_forward": "F2 F2 f f",
    "lorentz_ball_layer_backward_cpu": "F2 F2 F2 f f",
    "lorentz_layer_dynamic_cpu": "F2 F2 f f f f",
    "lorentz_layer_dynamic_backward_cpu": "F2 F2 F2 f f f f",
    "lorentz_layer_layerwise_cpu": "F2 F2 f n f f f",
    "lorentz_layer_layerwise_backward_cpu": "F2 F2 F2 f n f f f",
    "from_poincare_dynamic_cpu": "F2 f f f",
    "from_poincare_dynamic_backward_cpu": "F2 F2 f f f",
    "klein_add": "F2 F2 f",
    "klein_scalar": "F2 f f",
    "klein_distance": "F2 F2 f",
    "klein_to_poincare": "F2 f",
    "klein_to_lorentz": "F2 f",
    "klein_layer_forward": "F2 F2 f f",
    "klein_ball_layer_backward_cpu": "F2 F2 F2 f f",
    "riemann_lowrank_forward_cpu": "F2 F2 F2 F2 F1 f f",
    "spline.SplineLayer": "n n n",
    "spline.SplineLayer.forward": "F2",
    "spline.SplineLayer.interpolate": "",
    "spline.SplineLayer.get_compression_ratio": "",
    "spline.SplineLayer.from_weight_py": "F2 n f N",
    "spline.SplineLayer.control_points": "F2",
    "compute_suppression_field": "F2 f f f f",
    "PyUnifiedRiemannianLayer": "s f n b f",
    "PyUnifiedRiemannianLayer.forward": "F2 F2?",
    "PyUnifiedRiemannianLayer.backward": "F2 F2",
    "PyUnifiedRiemannianLayer.geodesic_path": "F2 F2 N",
    "PyUnifiedRiemannianLayer.compute_energy": "F2 F2 F2 F1",
    "PyUnifiedRiemannianLayer.flow_step": "F2 N f",
    "PyUnifiedRiemannianLayer.update_value_function": "F2 F2 F1 f",
    "PyUnifiedRiemannianLayer.update_metric": "F2 F2 f",
    "compute_metric": "F2 s f",
    "geodesic_distance": "F2 F2 s f",
    "geodesic_interpolate": "F2 F2 s f f",
    "metrikey.spd_metric_from_key": "s n f f",
    "metrikey.metric_factor_cholesky": "F2",
    "metrikey.mahalanobis_distance_sq_g": "F1 F1 F2",
    "metrikey.mahalanobis_distance_sq_l": "F1 F1 F2",
    "metrikey.block_orthogonal_from_key": "s n n",
    "metrikey.spd_block_metric_from_key": "s n n f f",
    "metrikey.spd_metric_from_key_weighted": "s n f f f",
    "metrikey.compose_layers_order_preserving": "[F2]",
    "metrikey.compose_layers_gravity": "[s] [f] n f f",
    "metrikey.compose_layers_gravity_f64": "[s] [d] n d d",
    "metrikey.apply_linear": "F2 F2",
    "metrikey.apply_linear_f64": "D2 D2",
    "metrikey.layer_norm_forward_exact_f32_py": "F2 F1 F1 f",
    "metrikey.gelu_new_f32_py": "F2",
    "metrikey.softmax_lastdim_f32_py": "F2",
    "metrikey.layer_norm_forward_exact_f64_py": "D2 D1 D1 d",
    "metrikey.gelu_new_f64_py": "D2",
    "metrikey.softmax_lastdim_f64_py": "D2",
    "metrikey.effective_metric_from_transform_f64": "D2",
    "metrikey.metric_factor_cholesky_f64": "D2",
    "metrikey.compose_layers_gravity_compact_f64": "s N n d d d d",
    "metrikey.rotate_metric_factor_block": "s F2 n",
    "metrikey.householder_chain_apply_from_key": "s n N F1",
    "metrikey.householder_chain_apply_transpose_from_key": "s n N F1",
    "metrikey.givens_chain_apply_from_key": "s n N F1",
    "metrikey.lowrank_plus_diag_apply_from_key": "s s F1 N F1",
    "metrikey.CollapsedTransformF32": "F2",
    "metrikey.CollapsedTransformF32.from_keys": "[s] [f] n f f",
    "metrikey.CollapsedTransformF32.from_master_key_compact": "s N n d d d d",
    "metrikey.CollapsedTransformF32.apply": "F2",
    "metrikey.CollapsedTransformF32.matrix": "",
    "metrikey.CollapsedTransformF32.dim": "",
    "metrikey.CollapsedTransformF64": "D2",
    "metrikey.CollapsedTransformF64.from_keys": "[s] [d] n d d",
    "metrikey.CollapsedTransformF64.from_master_key_compact": "s N n d d d d",
    "metrikey.CollapsedTransformF64.apply": "D2",
    "metrikey.CollapsedTransformF64.matrix": "",
    "metrikey.CollapsedTransformF64.dim": "",
    "metrikey.CollapsedRunnerF32": "F2 F2 F2 F1?",
    "metrikey.CollapsedRunnerF32.step": "I1",
    "metrikey.CollapsedRunnerF64": "D2 D2 D2 D1?",
    "metrikey.CollapsedRunnerF64.step": "I1",
    "PyRiemannianDiffusion": "n f f",
    "PyRiemannianDiffusion.step_cpu": "F2 F2",
    "extract_metric_cuda": "F2 F2 n n f f",
    "PyPlexarLayer": _LAYER,
    "PyPlexarLayer.new_fast": _LAYER,
    "PyPlexarLayer.new_with_metric": "F2 F2 F2 F2 F1 n n f f f f n n",
    "PyPlexarLayer.from_components": "n n f f f f n n F1 F1 F2 F2 f F2 F1 F2 F2 F1 F2",
    "PyPlexarLayer.forward": "F2 F1?",
    "PyPlexarLayer.param_count": "",
    "PyPlexarLayer.export_components": "",
    "PyPlexarLayer.curvature": "",
    "PyPlexarLayer.d_model": "",
    "PyPlexarLayer.r": "",
    "fold_metric_svd": "F2 F2 n",
    "fold_ffn": "F2 F2 n",
    "build_causal_laplacian": "n n",
    "verify_metric_consistency": "F2 F2 n",
    "fold_metric_optimized": "F2 F2 n s",
    "nystrom_metric": "F2 F2 n n",
    "bellman_geodesic_forward": "D2 d?",
    "bellman_geodesic_backward": "D2 D2 d?",
    "poincare_to_lorentz_cpu": "F2 f",
    "poincare_to_klein_cpu": "F2 f",
    "geodesic.geodesic_topk_attention": "F4 F4 F4 I3 F2 f f",
    "geodesic.batched_cholesky_cuda": "F4",
}


# ---- what the module exports ----


class Entry:
    """One public callable: `role` is function, class, static, method or property."""

    def __init__(self, name, role, obj, owner=None):
        self.name, self.role, self.obj, self.owner = name, role, obj, owner
        self.kinds = KINDS.get(name, "").split()
        self.params = [] if role == "property" else parameters(obj)

    def __repr__(self):
        return f"Entry({self.name})"


def parameters(obj):
    return [p for p in inspect.signature(obj).parameters if p != "self"]


def entries():
    """Every function, constructor, static method, method and property, once."""
    seen, out = set(), []
    for mod, prefix in [(N, "")] + [(getattr(N, s), s + ".") for s in SUBMODULES]:
        for name in mod.__all__:
            obj = getattr(mod, name)
            qual = prefix + name
            if qual in seen or name.startswith("__"):
                continue
            seen.add(qual)
            if isinstance(obj, type):
                out.append(Entry(qual, "class", obj))
                for attr, member in vars(obj).items():
                    if attr.startswith("__"):
                        continue
                    role = (
                        "static"
                        if isinstance(member, staticmethod)
                        else "property"
                        if inspect.isdatadescriptor(member)
                        else "method"
                    )
                    out.append(Entry(f"{qual}.{attr}", role, getattr(obj, attr), owner=obj))
            elif callable(obj):
                out.append(Entry(qual, "function", obj))
    return out


def uncatalogued(found):
    """Names the module exports that the catalogue has no kinds for (and the reverse)."""
    names = {e.name for e in found}
    return sorted(names - KINDS.keys()), sorted(KINDS.keys() - names)


# ---- the test's own odd objects ----


class Boom(Exception):
    """Raised by the odd objects below: it must reach the caller unchanged."""


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """Fails on every conversion the frame may try."""

    def __float__(self):
        raise Boom("float")

    def __index__(self):
        raise Boom("index")

    def __len__(self):
        raise Boom("len")

    def __getitem__(self, i):
        raise Boom("item")


class LyingSequence:
    """Claims more items than it has."""

    def __init__(self, items, claimed):
        self.items, self.claimed = items, claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise Boom("no such item")


class FreshSequence:
    """Makes a new array on every access, so nothing else keeps it alive."""

    def __init__(self, shape, count):
        self.shape, self.count = shape, count

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        if not 0 <= i < self.count:
            raise IndexError(i)
        return np.full(self.shape, 0.1 * (i + 1), np.float32)


class Reentrant:
    """A number whose conversion calls back into the module."""

    def __init__(self, call):
        self.call = call

    def __float__(self):
        self.call()
        return 0.5

    def __index__(self):
        self.call()
        return 1


# ---- strategies ----

FLOAT_DTYPE = {"F": np.float32, "D": np.float64, "I": np.int64}
ODD_DTYPES = [np.float16, np.float32, np.float64, np.int32, np.int64, np.bool_, np.complex64, ">f4", ">f8"]
HUGE = [2**31 - 1, 2**32 + 3, 2**40, 2**47, 2**62, 2**63, 2**64 - 1]


@st.composite
def array_of(draw, dtype, ndim, dims):
    """An array of `ndim` axes, usually of the example's shared sizes (rows,
    columns, ...), in any layout NumPy can give: contiguous, transposed,
    strided, reversed, broadcast, unaligned or read-only."""
    if draw(PICK) % 3:
        shape = tuple(dims[k % len(dims)] if ndim > 1 else dims[1] for k in range(ndim))
    else:
        sizes = dims + [0, 1, 2]
        shape = tuple(sizes[draw(PICK) % len(sizes)] for _ in range(ndim))
    layout = LAYOUTS[draw(PICK) % len(LAYOUTS)]
    size = int(np.prod(shape)) if shape else 1
    flat = np.array(draw(INTEGERS if np.dtype(dtype).kind == "i" else FLOATS) or [0], dtype=dtype)
    base = np.resize(flat, size).reshape(shape) if size else np.zeros(shape, dtype)
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "step":
        wide = np.zeros(tuple(2 * s for s in shape), dtype)
        view = wide[tuple(slice(None, None, 2) for _ in shape)]
        view[...] = base
        return view
    if layout == "reverse" and ndim:
        return np.ascontiguousarray(base[::-1])[::-1]
    if layout == "broadcast" and ndim and shape[0]:
        return np.broadcast_to(base[:1], shape)
    if layout == "unaligned":
        raw = np.zeros(base.nbytes + 1, np.uint8)
        out = np.frombuffer(raw.data, dtype=dtype, count=base.size, offset=1).reshape(shape)
        raw[1:] = base.view(np.uint8).ravel()
        return out
    if layout == "readonly":
        base.flags.writeable = False
    return base


PICK = st.integers(0, 11)
LAYOUTS = ["c", "c", "c", "fortran", "step", "reverse", "broadcast", "unaligned", "readonly"]
INTEGERS = st.lists(st.integers(-3, 12), min_size=1, max_size=4)
FLOATS = st.lists(
    st.one_of(
        st.floats(-1.5, 1.5, width=32),
        st.sampled_from([0.0, -0.0, 1.0, 0.3, -0.2, np.nan, np.inf, -np.inf, 1e30, -1e-30]),
    ),
    min_size=1,
    max_size=4,
)


def numbers():
    return st.one_of(
        st.sampled_from([0.0, 0.5, 1.0, -1.0, 2.0, 1e-7, 0.99999]),
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-5, 5),
        st.sampled_from([np.float32(0.25), np.float64(-3.0), FloatLike(0.75), IndexLike(2)]),
    )


def sizes(huge):
    small = st.integers(0, 6)
    if not huge:
        return small
    return st.one_of(
        small, small, small, st.sampled_from(HUGE), st.sampled_from([np.int64(3), IndexLike(2), True])
    )


def texts():
    names = [
        "diagonal",
        "poincare",
        "lorentz",
        "klein",
        "svd",
        "adaptive",
        "block_lanczos",
        "nystrom",
        "k",
        "",
    ]
    return st.one_of(st.sampled_from(names), st.text(max_size=12))


@functools.lru_cache(maxsize=None)
def well_formed(kind, dims):
    """Values of `kind`: the ones the frame converts without complaint."""
    if kind.endswith("?"):
        return st.one_of(st.none(), well_formed(kind[:-1], dims))
    if kind.startswith("["):
        item = kind[1:-1]
        inner = well_formed(item, dims)
        return st.one_of(st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple))
    if kind[0] in FLOAT_DTYPE:
        return array_of(FLOAT_DTYPE[kind[0]], int(kind[1]), list(dims))
    return {
        "f": numbers(),
        "d": numbers(),
        "n": sizes(huge=True),
        "N": sizes(huge=False),
        "s": texts(),
        "b": st.sampled_from([True, False, np.True_, np.False_]),
    }[kind]


# What a Reentrant argument calls back; the fuzz runner points it at the object under test.
REENTRANT = Reentrant(lambda: None)


@functools.lru_cache(maxsize=None)
def malformed(dims):
    """Values no parameter of that kind accepts, and odd objects of every sort."""
    wrong_arrays = st.builds(
        lambda dtype, ndim, size: np.zeros((size,) * ndim, dtype),
        st.sampled_from(ODD_DTYPES),
        st.integers(0, 5),
        st.sampled_from(dims),
    )
    return st.one_of(
        wrong_arrays,
        st.sampled_from(
            [None, "text", b"bytes", object(), {}, set(), 1 + 2j, Ellipsis, np.float32, Raising()]
        ),
        st.sampled_from([-1, -(2**63), 2**64, 2**100, 0.5, float("nan"), FloatLike("x"), IndexLike(-3)]),
        st.sampled_from([[[0.5]], [None], ["a", 1.0], (np.eye(2),), [np.eye(2, dtype=np.float32)] * 2]),
        st.builds(LyingSequence, st.just([0.5, np.eye(2, dtype=np.float32), "k"]), st.integers(0, 9)),
        st.builds(FreshSequence, st.sampled_from([(2, 2), (3, 3), (0, 4)]), st.integers(0, 4)),
        st.just(REENTRANT),
    )


DIMS = st.lists(st.sampled_from([0, 1, 2, 3, 4, 5, 8]), min_size=2, max_size=3).map(tuple)
CALL_SHAPES = st.sampled_from(["positional"] * 6 + ["keywords", "missing", "extra", "unknown"])


@st.composite
def call_arguments(draw, entry):
    """(args, kwargs) for one call of `entry`: all well-formed half of the time,
    else each argument malformed one time in four; now and then an argument
    missing, one too many, or all passed by keyword."""
    dims = draw(DIMS)
    clean = draw(PICK) % 2
    values = [draw(well_formed(k, dims) if clean or draw(PICK) % 4 else malformed(dims)) for k in entry.kinds]
    shape = draw(CALL_SHAPES)
    if shape == "keywords":
        return [], dict(zip(entry.params, values, strict=False))  # a property has no parameters
    if shape == "missing" and values:
        return values[:-1], {}
    if shape == "extra":
        return values + [0.5], {}
    if shape == "unknown":
        return values, {"no_such_parameter": 1}
    return values, {}
