"""The frame's overhead: one call on 1 × 8 arrays against `numpy.add` on the same arrays.

`numpy.add` is the yardstick (the cost of one NumPy call); the NumPy evaluation of the same formula
is the peer whose result is compared. Times are per call, averaged over many calls per sample.
`lorentz_inner` goes through the worker pool's dispatch as well.
"""

import ball_reference as ref
import numpy as np
import quorvane as qv
from formulas import F, ball_points, hyperboloid_points
from harness import Case, Peer, pool_threads
from suite_klein import np_add as np_klein_add
from suite_lorentz import minkowski

TITLE = "Call overhead"
ROWWISE = False


def cases(rows, smoke=False):
    rng = np.random.default_rng(7)
    u, v = ball_points(rng, 1, 8), ball_points(rng, 1, 8)
    hu, hv = hyperboloid_points(rng, 1, 8), hyperboloid_points(rng, 1, 8)
    c = F(1.0)
    number = 10 if smoke else 20000

    def case(op, ours, numpy, a, b, threads=1):
        # numpy.add is the yardstick: within 2× of it is the goal
        peers = {"numpy": Peer(numpy), "numpy.add": Peer(lambda: np.add(a, b), same=False, goal=0.5)}
        return Case(op, "1×8", ours, peers, threads=threads, number=number)

    return [
        case("mobius_add_cpu", lambda: qv.mobius_add_cpu(u, v, c), lambda: ref.mobius_add(u, v, c), u, v),
        case("klein_add", lambda: qv.klein_add(u, v, c), lambda: np_klein_add(u, v, c), u, v),
        case(
            "lorentz_inner",
            lambda: qv.lorentz_inner(hu, hv),
            lambda: minkowski(hu, hv)[:, 0],
            hu,
            hv,
            threads=pool_threads(),
        ),
    ]
