"""The optional peers: each is None when it is not installed (its columns then show "—")."""

import importlib
import os

# PyTorch's OpenMP threads wait for work passively unless told otherwise: spinning, two of them on a
# busy two-core machine ran 10 to 30 times slower than one thread, which would flatter quorvane.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


torch = optional("torch")
geoopt = optional("geoopt") if torch is not None else None
sklearn_extmath = optional("sklearn.utils.extmath")
threadpoolctl = optional("threadpoolctl")


def versions():
    """Versions of the peers that are present, for the header of the results."""
    import numpy
    import scipy

    found = {"numpy": numpy.__version__, "scipy": scipy.__version__}
    for name, module in (("torch", torch), ("geoopt", geoopt)):
        if module is not None:
            found[name] = module.__version__
    if sklearn_extmath is not None:
        import sklearn

        found["scikit-learn"] = sklearn.__version__
    return found
