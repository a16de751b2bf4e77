"""Dense transformer kernels and the metric factor against NumPy.

Layer norm, GELU and softmax at 4096 × 1024 in float32 and float64 against
NumPy evaluations of the same formulas (and PyTorch's CPU kernels when PyTorch
is installed), and the Cholesky factor at n = 1024 against
numpy.linalg.cholesky (LAPACK's blocked factorisation). Prints the best time of
several runs and the ratio ours / reference (below 1 means faster).
"""

import numpy as np
from quorvane._native import metrikey as mk
from timing import best

try:
    import torch
except ImportError:
    torch = None


def row(name, ours, refs):
    text = "   ".join(f"{label} {t * 1e3:8.2f} ms (x{ours / t:5.2f})" for label, t in refs)
    print(f"{name:34s} {ours * 1e3:8.2f} ms   {text}")


def numpy_layer_norm(x, gamma, beta, eps):
    mean = x.mean(axis=1)
    c = x - mean[:, None]
    rstd = 1 / np.sqrt((c * c).mean(axis=1) + eps)
    return (c * rstd[:, None]) * gamma + beta, mean, rstd


def numpy_gelu(x, k):
    return (x * 0.5) * (np.tanh(k * (((x * x) * x) * 0.044715 + x)) + 1)


def numpy_softmax(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e * (1 / e.sum(axis=1, keepdims=True))


def kernels(rng, dtype, suffix, k):
    x = rng.standard_normal((4096, 1024)).astype(dtype)
    gamma, beta = rng.standard_normal((2, 1024)).astype(dtype)
    ln = getattr(mk, f"layer_norm_forward_exact_{suffix}_py")
    gelu = getattr(mk, f"gelu_new_{suffix}_py")
    softmax = getattr(mk, f"softmax_lastdim_{suffix}_py")
    cases = [
        ("layer_norm", lambda: ln(x, gamma, beta, 1e-5), lambda: numpy_layer_norm(x, gamma, beta, 1e-5)),
        ("gelu_new", lambda: gelu(x), lambda: numpy_gelu(x, k)),
        ("softmax_lastdim", lambda: softmax(x), lambda: numpy_softmax(x)),
    ]
    if torch:
        tx, tg, tb = torch.from_numpy(x), torch.from_numpy(gamma), torch.from_numpy(beta)
        torch_refs = [
            lambda: torch.nn.functional.layer_norm(tx, (1024,), tg, tb),
            lambda: torch.nn.functional.gelu(tx, approximate="tanh"),
            lambda: torch.softmax(tx, 1),
        ]
    for i, (name, ours, ref) in enumerate(cases):
        refs = [("numpy", best(ref))]
        if torch:
            refs.append(("torch", best(torch_refs[i])))
        row(f"{name} {suffix} 4096x1024", best(ours), refs)


def main():
    rng = np.random.default_rng(0)
    kernels(rng, np.float32, "f32", np.float32(0.7978846))
    kernels(rng, np.float64, "f64", 0.7978845608028654)
    n = 1024
    a = rng.standard_normal((n, n))
    g = a @ a.T / n + np.eye(n)
    for dtype, fn in ((np.float32, mk.metric_factor_cholesky), (np.float64, mk.metric_factor_cholesky_f64)):
        gd = g.astype(dtype)
        row(
            f"metric_factor_cholesky {np.dtype(dtype).name} n={n}",
            best(lambda gd=gd, fn=fn: fn(gd), 3),
            [("numpy", best(lambda gd=gd: np.linalg.cholesky(gd), 3))],
        )


if __name__ == "__main__":
    main()
