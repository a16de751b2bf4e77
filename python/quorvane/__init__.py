"""Quorvane: hyperbolic and Riemannian neural-network building blocks on NumPy arrays.

The numerical core is the compiled module :mod:`quorvane._native`; its public
names are re-exported here.
"""

from . import _native
from ._native import *  # noqa: F401,F403

PanicException = _native.PanicException
__version__ = _native.__version__
__all__ = list(dict.fromkeys(_native.__all__))
