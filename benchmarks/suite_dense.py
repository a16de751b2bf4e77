"""Dense transformer kernels and the metric factor.

Layer norm, tanh-approximated GELU and the last-axis softmax against a NumPy evaluation of the same
formulas and PyTorch's CPU kernels (`torch.nn.functional.layer_norm`, `gelu(approximate="tanh")`,
`softmax`) with one thread, as ours. The metric factor (the upper Cholesky factor) against
LAPACK's blocked factorisation through `scipy.linalg.cholesky`, with one BLAS thread.
"""

import numpy as np
import scipy.linalg
from formulas import tensors
from harness import Case, Peer, close
from peers import torch
from quorvane import metrikey as mk

TITLE = "Dense kernels"
ROWWISE = False


def np_layer_norm(x, gamma, beta, eps):
    mean = x.mean(axis=1)
    c = x - mean[:, None]
    rstd = 1 / np.sqrt((c * c).mean(axis=1) + eps)
    return (c * rstd[:, None]) * gamma + beta, mean, rstd


def np_gelu(x, k):
    return (x * 0.5) * (np.tanh(k * (((x * x) * x) * 0.044715 + x)) + 1)


def np_softmax(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e * (1 / e.sum(axis=1, keepdims=True))


def first(result):
    return result[0] if isinstance(result, tuple) else result


def kernels(rng, rows, cols, dtype, suffix, k):
    x = rng.standard_normal((rows, cols)).astype(dtype)
    gamma, beta = rng.standard_normal((2, cols)).astype(dtype)
    eps = 1e-5
    size = f"{rows}×{cols} {suffix}"
    goal = 1.0 if suffix == "f32" else None
    ln = getattr(mk, f"layer_norm_forward_exact_{suffix}_py")
    gelu = getattr(mk, f"gelu_new_{suffix}_py")
    softmax = getattr(mk, f"softmax_lastdim_{suffix}_py")
    peers = {
        "layer_norm": {"numpy": Peer(lambda: np_layer_norm(x, gamma, beta, eps))},
        "gelu": {"numpy": Peer(lambda: np_gelu(x, k))},
        "softmax": {"numpy": Peer(lambda: np_softmax(x))},
    }
    if torch is not None:
        tx, tg, tb = tensors(x, gamma, beta)
        F = torch.nn.functional
        peers["layer_norm"]["torch"] = Peer(lambda: F.layer_norm(tx, (cols,), tg, tb, eps), goal=goal)
        peers["gelu"]["torch"] = Peer(lambda: F.gelu(tx, approximate="tanh"), goal=goal)
        peers["softmax"]["torch"] = Peer(lambda: F.softmax(tx, dim=1), goal=goal)
    return [
        Case(
            f"metrikey.layer_norm_forward_exact_{suffix}_py",
            size,
            lambda: ln(x, gamma, beta, eps),
            peers["layer_norm"],
            agree=lambda ours, peer: close(ours[0], first(peer)),
        ),
        Case(f"metrikey.gelu_new_{suffix}_py", size, lambda: gelu(x), peers["gelu"]),
        Case(f"metrikey.softmax_lastdim_{suffix}_py", size, lambda: softmax(x), peers["softmax"]),
    ]


def cases(rows, smoke=False):
    rng = np.random.default_rng(4)
    rows, cols, n = (8, 32, 16) if smoke else (4096, 1024, 1024)
    a = rng.standard_normal((n, n))
    g = (a @ a.T / n + np.eye(n)).astype(np.float32)
    return (
        kernels(rng, rows, cols, np.float32, "f32", np.float32(0.7978846))
        + kernels(rng, rows, cols, np.float64, "f64", 0.7978845608028654)
        + [
            Case(
                "metrikey.metric_factor_cholesky",
                f"{n}×{n} f32",
                lambda: mk.metric_factor_cholesky(g),
                {"scipy": Peer(lambda: scipy.linalg.cholesky(g, lower=False, check_finite=False))},
            )
        ]
    )
