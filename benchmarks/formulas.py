"""NumPy pieces shared by the reference evaluations of the suite (float32 throughout)."""

import numpy as np
from harness import close
from peers import torch

F = np.float32
D = 64  # columns of the row-wise batches
C, T, R = F(1.0), F(0.3), F(0.7)  # curvature, interpolation weight, scale factor of the row-wise cases


KAPPA, C_MIN, C_MAX = F(0.3), F(0.5), F(1.5)  # learned curvature: its logit and bounds


def learned_curvature(kappa, c_min, c_max):
    """(σ, c) of the logit: σ = 1/(e^-κ + 1), c = (c_max - c_min)·σ + c_min."""
    sigma = 1 / (np.exp(-kappa) + 1)
    return sigma, (c_max - c_min) * sigma + c_min


def kappa_chain(sigma, c_min, c_max):
    """The factor that takes a gradient with respect to c to one with respect to the logit."""
    return ((c_max - c_min) * sigma) * (1 - sigma)


def torch_curvature(kappa):
    """c of a torch logit, with the default bounds."""
    return (float(C_MAX) - float(C_MIN)) * torch.sigmoid(kappa) + float(C_MIN)


def grads_agree(ours, peer):
    """(grad_u, grad_v, grad_kappa): the logit's gradient is a sum over every element, so its f32
    rounding depends on the summation order; it gets a looser tolerance."""
    return close(ours[:2], peer[:2]) and close(ours[2], peer[2], rtol=1e-2)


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
