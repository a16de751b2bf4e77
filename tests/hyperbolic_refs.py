"""NumPy helpers shared by the hyperbolic-model tests: row sums in a fixed
order, the closed-form acosh, learned curvature and central differences."""

import numpy as np
from ball_reference import numeric_grad as central_diff  # noqa: F401  (re-exported)


def sum_lr(a):
    """Row sums accumulated left to right in the array's own precision."""
    s = np.zeros(a.shape[0], a.dtype)
    for j in range(a.shape[1]):
        s = s + a[:, j]
    return s


def col(x):
    return x[:, None]


def acosh(z):
    return np.log(z + np.sqrt(z + 1) * np.sqrt(z - 1))


def curvature(kappa, c_min, c_max):
    """c = (c_max - c_min)·σ(κ) + c_min, in float64."""
    sigma = 1 / (np.exp(-np.float64(kappa)) + 1)
    return (c_max - c_min) * sigma + c_min
