"""NumPy pieces shared by the reference evaluations of the suite (float32 throughout)."""

import numpy as np
from peers import torch

F = np.float32
D = 64  # columns of the row-wise batches
C, T, R = F(1.0), F(0.3), F(0.7)  # curvature, interpolation weight, scale factor of the row-wise cases


def batches(seed, rows, points):
    """Two batches of rows × D points made by points(rng, n, d), and an upstream gradient."""
    rng = np.random.default_rng(seed)
    return points(rng, rows, D), points(rng, rows, D), rng.standard_normal((rows, D)).astype(F)


def rowsum(a):
    return a.sum(axis=1, keepdims=True)


def atanh(z):
    """atanh as the ball operations evaluate it: 0.5·log1p(2z / (1 - z))."""
    return F(0.5) * np.log1p((2 * z) / (1 - z))


def acosh(z):
    """acosh as the hyperboloid operations evaluate it: log(z + √(z + 1)·√(z - 1))."""
    return np.log(z + np.sqrt(z + 1) * np.sqrt(z - 1))


def ball_points(rng, n, d, scale=0.05):
    """n points of the unit ball (rows of norm about scale·√d)."""
    return (rng.standard_normal((n, d)) * scale).astype(F)


def hyperboloid_points(rng, n, d, scale=0.1):
    """n points (time first, d columns in all) of the hyperboloid of curvature -1."""
    xs = (rng.standard_normal((n, d - 1)) * scale).astype(F)
    return np.concatenate([np.sqrt(1 + rowsum(xs * xs)), xs], axis=1)


def copy_into(x):
    """The memory-bound yardstick: numpy.copyto of x into a preallocated array of its shape."""
    out = np.empty_like(x)
    return lambda: np.copyto(out, x)


def tensors(*arrays):
    """Torch views of the arrays (no copies)."""
    return tuple(torch.from_numpy(a) for a in arrays)


def leaves(*arrays):
    """Torch tensors with gradients of their own, for the autograd peers."""
    return tuple(torch.from_numpy(a.copy()).requires_grad_() for a in arrays)


def autograd(forward, inputs, grad_output):
    """Peer of a backward pass: forward and backward through torch autograd (both are timed, as our
    backward functions evaluate the forward quantities too)."""

    def run():
        grads = torch.autograd.grad(forward(*inputs), inputs, grad_output)
        return grads if len(grads) > 1 else grads[0]

    return run
