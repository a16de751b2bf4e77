"""Calls every public function, constructor and method with malformed arguments.

Run as a script (in its own process, so that a crash is seen as one). Every
call must return or raise one of the documented exception kinds; anything
else is printed and makes the exit status non-zero.
"""

import inspect
import random
import sys
import warnings

import numpy as np
import quorvane

N = quorvane._native
ALLOWED = (TypeError, OverflowError, ValueError, RuntimeError, AttributeError, quorvane.PanicException)


def pool():
    f32, f64 = np.float32, np.float64
    arrays = []
    for dtype in (f32, f64, np.int64):
        for shape in [
            (0,),
            (3,),
            (1,),
            (0, 0),
            (0, 3),
            (3, 0),
            (1, 1),
            (1, 3),
            (3, 1),
            (3, 3),
            (2, 3),
            (4, 4),
            (1, 1, 2, 2),
            (2, 1, 3),
            (1, 2, 1),
        ]:
            a = np.full(shape, 0.5, dtype=dtype)
            arrays.append(a)
            if a.size > 1 and a.ndim == 2:
                arrays.append(a.T)
    odd = [
        np.array([[np.nan, np.inf], [-np.inf, 1e30]], f32),
        np.arange(12, dtype=f32).reshape(3, 4)[:, ::-2],
        np.zeros((2, 2), ">f4"),
        np.eye(3, dtype=f64) * -1,
        np.eye(4, dtype=f32),
    ]
    scalars = [0, 1, 2, 3, 7, -1, 0.5, -2.5, float("nan"), float("inf"), 1e300, True, np.float32(0.25), None]
    texts = ["", "diagonal", "poincare", "lorentz", "klein", "svd", "nystrom", "key", "é"]
    seqs = [[], [0.5], [0.5, -1.0], ["a", "b"], [np.eye(2, dtype=f32)], (1.0, "x"), "abc"]
    return arrays + odd + scalars + texts + seqs


def callables():
    mods = [N] + [getattr(N, n) for n in ("poincare", "spline", "metrikey", "geodesic") if hasattr(N, n)]
    for mod in mods:
        for name in mod.__all__:
            obj = getattr(mod, name)
            if isinstance(obj, type):
                yield f"{mod.__name__}.{name}", obj
                for attr, member in vars(obj).items():
                    if attr.startswith("__"):
                        continue
                    if isinstance(member, staticmethod) or inspect.isbuiltin(getattr(obj, attr)):
                        yield f"{mod.__name__}.{name}.{attr}", getattr(obj, attr)
            elif callable(obj):
                yield f"{mod.__name__}.{name}", obj


def kind(value):
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.ndim)
    if isinstance(value, (list, tuple)):
        return (type(value), tuple(kind(v) for v in value[:1]))
    return type(value)


def params(fn):
    try:
        return [p for p in inspect.signature(fn).parameters if p != "self"]
    except (TypeError, ValueError):
        return []


def fuzz(name, fn, classes, instances, rng, rounds):
    values = pool()
    names = params(fn)
    # Learn which values each parameter accepts, then keep calling with those.
    accepted = {p: list(range(len(values))) for p in names}
    failures = reached = 0
    for _ in range(rounds):
        choice = {p: rng.choice(accepted[p]) for p in names}
        args = [values[choice[p]] for p in names]
        target = fn
        owner_name, _, member = name.rpartition(".")
        if owner_name in classes and not isinstance(
            inspect.getattr_static(classes[owner_name], member), staticmethod
        ):
            if owner_name not in instances:
                return 0, 0
            target = getattr(instances[owner_name], member)  # a method: call it on a built instance
        try:
            result = target(*args)
            reached += 1
            if isinstance(fn, type):
                instances[name] = result
        except ALLOWED as e:
            msg = str(e)
            if isinstance(e, TypeError) and msg.startswith("argument '"):
                bad = msg.split("'")[1]
                if bad in accepted:  # drop every value of the refused kind
                    refused = kind(values[choice[bad]])
                    kept = [i for i in accepted[bad] if kind(values[i]) != refused]
                    accepted[bad] = kept or accepted[bad]
            elif not isinstance(e, TypeError):
                reached += 1
        except BaseException as e:  # noqa: BLE001
            print(f"{name}{tuple(type(a).__name__ for a in args)}: unexpected {type(e).__name__}: {e}")
            failures += 1
    return failures, reached


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rng = random.Random(7)
    instances = {}
    failures = 0
    warnings.simplefilter("ignore")
    import os

    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # panic diagnostics
    found = list(callables())
    classes = {name: fn for name, fn in found if isinstance(fn, type)}
    never = []
    for name, fn in found:
        failed, reached = fuzz(name, fn, classes, instances, rng, rounds)
        failures += failed
        if not reached:
            never.append(name)
    print(f"fuzzed {len(found)} callables, {failures} unexpected failures")
    if never:
        print("never got past argument conversion:", ", ".join(never))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
