"""Calls every public function, constructor, method and property of the module
with hypothesis-generated arguments, well-formed and malformed.

Each call must return or raise one of the documented exceptions, and must leave
its argument arrays as they were. Run as a script, in a process of its own, so
that a crash or a hang is seen (by tests/test_fuzz.py) as a failure naming the
callable: each callable's examples are announced on stdout with "START <name>"
before they run, and a callable whose examples take longer than --time-limit
seconds
makes faulthandler dump the stacks and end the process.

    python tests/fuzz_runner.py --examples 2000 --random   # the long run (make fuzz)

Sizes that overflow when multiplied out fail before anything is allocated;
sizes that do not overflow but exceed the memory must fail as an allocation
failure. So that they do on any machine, and without pressing on other jobs,
the process caps its own address space (RLIMIT_AS, --memory-gib); under
AddressSanitizer, which reserves terabytes of address space, the same cap is
its max_allocation_size_mb (set by `make sanitize`).
"""

import argparse
import collections
import faulthandler
import functools
import os
import resource
import sys
import time
import traceback
import warnings

import fuzz_catalogue
import numpy as np
import quorvane
from fuzz_catalogue import DOCUMENTED, KINDS, Boom, call_arguments, entries, uncatalogued
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

N = quorvane._native
MK = N.metrikey
MAX_INSTANCES = 8


def seed_instances():
    """A few well-formed objects of every class, so that methods get past their self."""
    f32, f64 = np.float32, np.float64
    rng = np.random.default_rng(0)

    def w(*shape, dtype=f32):
        return (rng.standard_normal(shape) * 0.3).astype(dtype)

    recipes = {
        "spline.SplineLayer": [lambda: N.spline.SplineLayer(3, 4, 5), lambda: N.spline.SplineLayer(4, 2, 2)],
        "PyUnifiedRiemannianLayer": [
            (lambda m=m, b=b: N.PyUnifiedRiemannianLayer(m, 1.0, 4, b, 0.9))
            for m in ("diagonal", "poincare", "lorentz", "klein")
            for b in (False, True)
        ],
        "metrikey.CollapsedTransformF32": [lambda: MK.CollapsedTransformF32(np.eye(4, dtype=f32))],
        "metrikey.CollapsedTransformF64": [lambda: MK.CollapsedTransformF64(np.eye(4))],
        "metrikey.CollapsedRunnerF32": [
            lambda: MK.CollapsedRunnerF32(np.eye(4, dtype=f32), w(10, 4), w(6, 4), w(6))
        ],
        "metrikey.CollapsedRunnerF64": [
            lambda: MK.CollapsedRunnerF64(np.eye(4), w(10, 4, dtype=f64), w(6, 4, dtype=f64), None)
        ],
        "PyRiemannianDiffusion": [lambda: N.PyRiemannianDiffusion(4, 0.1, 0.1)],
        "PyPlexarLayer": [
            lambda: N.PyPlexarLayer.new_fast(
                w(4, 4), w(4, 4), w(8, 4), w(4, 8), d_model=4, r=2, seq_len=4, window=2
            )
        ],
    }
    pools = collections.defaultdict(list)
    for name, makers in recipes.items():
        for make in makers:
            try:
                pools[name].append(make())
            except DOCUMENTED:
                pass
    return pools


def describe(values):
    """Arguments in short: arrays by dtype, shape and strides."""

    def one(v):
        if isinstance(v, np.ndarray):
            return f"array({v.dtype}, {v.shape}, strides={v.strides})"
        if isinstance(v, (list, tuple)):
            return type(v)(one(x) for x in v)
        return v

    if isinstance(values, dict):
        return {k: one(v) for k, v in values.items()}
    return [one(v) for v in values]


def arrays_in(values):
    for v in values:
        if isinstance(v, np.ndarray):
            yield v
        elif isinstance(v, (list, tuple)):
            yield from arrays_in(v)


def snapshot(args, kwargs):
    return [(a, a.copy()) for a in arrays_in(list(args) + list(kwargs.values()))]


def unchanged(saved):
    return all(np.array_equal(a, before, equal_nan=a.dtype.kind in "fc") for a, before in saved)


class Fuzzer:
    def __init__(self, budget, derandomize, time_limit, trace=False):
        self.trace = trace
        self.budget, self.derandomize, self.time_limit = budget, derandomize, time_limit
        self.instances = seed_instances()
        self.seeded = {name: len(pool) for name, pool in self.instances.items()}
        self.small = np.full((2, 3), 0.1, np.float32)

    def settings(self):
        return settings(
            max_examples=self.budget,
            deadline=None,
            database=None,
            derandomize=self.derandomize,
            suppress_health_check=list(HealthCheck),
            phases=(Phase.explicit, Phase.generate, Phase.shrink),
            report_multiple_bugs=False,
        )

    def target_of(self, entry, data, current):
        """The object to call (or None for a property), with the instance it is bound to."""
        if entry.role in ("function", "class", "static"):
            current[0] = None
            return entry.obj
        owner = entry.name.rsplit(".", 1)[0]
        pool = self.instances.get(owner)
        if not pool or data.draw(st.integers(0, 19)) == 0:
            current[0] = data.draw(st.sampled_from([object(), None, self.small]))
        else:
            current[0] = data.draw(st.sampled_from(pool))
        return None if entry.role == "property" else entry.obj

    def reenter(self, entry, current):
        """What a Reentrant argument calls: the same object again, or some other function."""

        def call():
            inst = current[0]
            if entry.role == "method" and isinstance(inst, entry.owner):
                getattr(inst, entry.name.rsplit(".", 1)[1])()
            else:
                N.lorentz_inner(self.small, self.small)

        return call

    def invoke(self, entry, target, inst, args, kwargs):
        if entry.role == "method":
            return target(inst, *args, **kwargs)
        if entry.role != "property":
            return target(*args, **kwargs)
        attr = entry.name.rsplit(".", 1)[1]
        if kwargs:  # an attempt to delete it
            delattr(inst, attr)
        elif args:
            setattr(inst, attr, args[0])
        return getattr(inst, attr)

    def run(self, entry, examples):
        """Runs hypothesis over `entry`; `examples(outcome, call, result)` sees
        every call made: its outcome ("ok" or the exception's name), a repeatable
        call and its result."""
        current = [None]
        fuzz_catalogue.REENTRANT.call = self.reenter(entry, current)

        @self.settings()
        @given(st.data())
        def check(data):
            target = self.target_of(entry, data, current)
            args, kwargs = data.draw(call_arguments(entry))
            call = functools.partial(self.invoke, entry, target, current[0], args, kwargs)
            saved = snapshot(args, kwargs)
            if self.trace:
                print("CALL", entry.name, describe(args), describe(kwargs), flush=True)
            try:
                result, outcome = call(), "ok"
            except (*DOCUMENTED, Boom) as e:
                result, outcome = None, type(e).__name__
            assert unchanged(saved), "an argument array was written to"
            examples(outcome, call, result)

        # One watchdog for all of this callable's examples: re-arming it per call costs more than the calls.
        if self.time_limit:
            faulthandler.dump_traceback_later(self.time_limit, exit=True, file=sys.__stderr__)
        try:
            check()
        finally:
            faulthandler.cancel_dump_traceback_later()

    def samples(self, entry):
        """One call of `entry` for each way its calls end (a result, or each kind of
        exception), as (outcome, call) with `call` repeating that same call."""
        found = {}
        self.run(entry, lambda outcome, call, result: found.setdefault(outcome, call))
        return sorted(found.items())

    def fuzz(self, entry):
        """The count of calls by outcome; new instances join the pool their methods draw from."""
        outcomes = collections.Counter()

        def seen(outcome, call, result):
            outcomes[outcome] += 1
            if entry.role in ("class", "static") and isinstance(result, entry.owner or entry.obj):
                name = entry.name.rsplit(".", 1)[0] if entry.role == "static" else entry.name
                pool = self.instances[name]
                pool.append(result)
                # The well-formed seeds stay; of the fuzzed instances, the latest few.
                del pool[self.seeded.get(name, 0) : -MAX_INSTANCES]

        self.run(entry, seen)
        return outcomes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--examples", type=int, default=int(os.environ.get("QUORVANE_FUZZ_EXAMPLES", "60")))
    ap.add_argument("--random", action="store_true", help="a fresh random run instead of the fixed one")
    ap.add_argument("--only", default="", help="fuzz only callables whose name contains this text")
    ap.add_argument(
        "--time-limit", type=float, default=0, help="seconds per callable (default: 60 + examples / 5)"
    )
    ap.add_argument("--memory-gib", type=float, default=4.0)
    ap.add_argument("--trace", action="store_true", help="print every call's arguments before it runs")
    opts = ap.parse_args()

    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        cap = int(opts.memory_gib * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
    faulthandler.enable(file=sys.__stderr__)
    warnings.simplefilter("ignore")
    sys.stderr = open(os.devnull, "w")  # the panic diagnostics, one per failing call

    found = entries()
    missing, stale = uncatalogued(found)
    if missing or stale:
        print(f"callables without kinds in the catalogue: {missing}; catalogue entries not exported: {stale}")
        return 3
    assert len(found) == len(KINDS)

    limit = opts.time_limit or 60 + opts.examples / 5
    fuzzer = Fuzzer(opts.examples, not opts.random, limit, opts.trace)
    failed, total, start = [], 0, time.monotonic()
    print(f"{'callable':58} {'calls':>6} {'ok':>6}  raised")
    for entry in found:
        if opts.only not in entry.name:
            continue
        print(f"START {entry.name}", flush=True)
        try:
            outcomes = fuzzer.fuzz(entry)
        except Exception:  # noqa: BLE001 - hypothesis reports the shrunk example
            failed.append(entry.name)
            print(f"FAILED {entry.name}\n{traceback.format_exc()}", flush=True)
            continue
        calls = sum(outcomes.values())
        total += calls
        raised = ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items()) if k != "ok")
        print(f"{entry.name:58} {calls:6} {outcomes['ok']:6}  {raised}", flush=True)
    took = time.monotonic() - start
    print(f"fuzzed {len(found)} callables, {total} calls in {took:.0f} s, {len(failed)} failed")
    if failed:
        print("failed:", ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
