"""Shared timing helper of the benchmark scripts."""

import time


def best(fn, repeat=7, number=1):
    """Best wall-clock time of one call of fn over `repeat` runs of `number` calls."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)
