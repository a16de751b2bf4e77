import numpy as np
import pytest
import quorvane


def ball_points(rng, n, d, radius=0.5):
    """float32 points with random directions and norms below `radius`."""
    x = rng.standard_normal((n, d))
    x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)
    x *= rng.uniform(0.05, radius, size=(n, 1))
    return x.astype(np.float32)


@pytest.fixture
def rng():
    return np.random.default_rng(20261212)


@pytest.fixture
def points(rng):
    return lambda n, d, radius=0.5: ball_points(rng, n, d, radius)


@pytest.fixture
def panic():
    """The module's panic exception type."""
    return quorvane.PanicException
