"""Cases, interleaved timing, agreement checks and Markdown tables of the benchmark suite.

A case is one operation at one size: our callable and its peers. A peer either
computes the same quantity (its result is checked against ours before it is
timed) or is a yardstick of another computation (a plain copy of the same bytes,
`numpy.add`, a QR factorisation), which is timed but not compared.
"""

import contextlib
import gc
import math
import os
import statistics
import time
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
from peers import threadpoolctl, torch


def pool_threads():
    """Worker count of quorvane's pool: QUORVANE_NUM_THREADS when it is a positive integer, else one
    per hardware thread (read the same way as the pool does when it starts)."""
    text = os.environ.get("QUORVANE_NUM_THREADS", "")
    if text.isdigit() and int(text) > 0:
        return int(text)
    return os.cpu_count() or 1


def close(a, b, rtol=1e-3, atol=1e-4):
    """True when every array of result a matches b element-wise: |a - b| <= atol·max|b| + rtol·|b|.

    Results may be arrays, torch tensors, floats or (nested) tuples of them."""
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(close(x, y, rtol, atol) for x, y in zip(a, b, strict=True))
    a, b = as_numpy(a), as_numpy(b)
    if a.shape != b.shape:
        return False
    if a.size == 0:
        return True
    b64, a64 = b.astype(np.float64), a.astype(np.float64)
    scale = float(np.max(np.abs(b64)))
    return bool(np.all(np.abs(a64 - b64) <= atol * scale + rtol * np.abs(b64)))


def as_numpy(x):
    if torch is not None and isinstance(x, torch.Tensor):
        return x.detach().cpu().numpy()
    return np.asarray(x)


@dataclass
class Peer:
    fn: Callable
    same: bool = True  # computes our quantity (checked), or a yardstick (timed only)
    goal: float | None = None  # target of the ratio peer time / our time, at the full size
    agree: Callable | None = None  # replaces the case's agreement test for this peer


@dataclass
class Case:
    op: str
    size: str
    ours: Callable
    peers: dict
    threads: int = 1  # threads of our call; torch and BLAS run with as many
    number: int | None = None  # calls per timed sample; None: enough for about a millisecond
    agree: Callable = close  # agree(ours_result, peer_result)
    valid: Callable | None = None  # valid(ours_result), for cases whose peers are only yardsticks


@dataclass
class Row:
    case: Case
    ours: float  # median seconds per call
    peers: dict  # label -> (median seconds, median ratio peer / ours, agrees or None)
    failures: list = field(default_factory=list)


def measure(case, repeats, budget=4.0, number=None):
    """Times ours and every peer, interleaved round by round (the order reversed every other round),
    after two untimed calls of each (the first one's results are compared; the second lets PyTorch's
    script functions settle on the new shapes). At most `repeats` rounds, fewer
    (but at least 5) when a round takes long enough that they would exceed `budget` seconds.
    `number` overrides the case's calls per sample. Returns a Row of medians."""
    if torch is not None:
        torch.set_num_threads(case.threads)
    blas = (
        threadpoolctl.threadpool_limits(case.threads, "blas") if threadpoolctl else contextlib.nullcontext()
    )
    with blas:
        return timed(case, repeats, budget, number or case.number)


def timed(case, repeats, budget, number):
    calls = [("ours", case.ours)] + [(label, p.fn) for label, p in case.peers.items()]
    failures = []
    start = time.perf_counter()
    reference = case.ours()
    first = {"ours": time.perf_counter() - start}
    if case.valid is not None and not case.valid(reference):
        failures.append(f"{case.op} {case.size}: our result fails its check")
    agrees = {}
    for label, peer in case.peers.items():
        start = time.perf_counter()
        result = peer.fn()
        first[label] = time.perf_counter() - start
        if peer.same:
            agrees[label] = bool((peer.agree or case.agree)(reference, result))
            if not agrees[label]:
                failures.append(f"{case.op} {case.size}: {label} disagrees with ours")
        del result
        peer.fn()
    del reference
    case.ours()
    number = number or max(1, int(1e-3 / max(min(first.values()), 1e-9)))
    round_time = sum(first.values()) * number
    if repeats > 5:
        repeats = max(5, min(repeats, int(budget / max(round_time, 1e-9))))
    samples = {label: [] for label, _ in calls}
    enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            for label, fn in calls if r % 2 == 0 else calls[::-1]:
                start = time.perf_counter()
                for _ in range(number):
                    fn()
                samples[label].append((time.perf_counter() - start) / number)
    finally:
        if enabled:
            gc.enable()
    ours = samples["ours"]
    peers = {
        label: (
            statistics.median(samples[label]),
            statistics.median(p / o for p, o in zip(samples[label], ours, strict=True)),
            agrees.get(label),
        )
        for label in case.peers
    }
    return Row(case, statistics.median(ours), peers, failures)


def format_time(seconds):
    if not math.isfinite(seconds):
        return str(seconds)
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def table(rows, labels, judge):
    """Markdown table of one subsystem: operation, size, threads, our time, each peer's time and
    the ratios peer / ours. A peer that disagrees with ours is marked ✗ next to its time; with
    `judge`, a ratio that has a goal carries ✓ or ✗."""
    head = ["operation", "size", "threads", "ours"] + labels + [f"{label} / ours" for label in labels]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * 2 + "---:|" * (len(head) - 2)]
    for row in rows:
        cells = [f"`{row.case.op}`", row.case.size, str(row.case.threads), format_time(row.ours)]
        times, ratios = [], []
        for label in labels:
            if label not in row.peers:
                times.append("—")
                ratios.append("—")
                continue
            seconds, ratio, agrees = row.peers[label]
            times.append(format_time(seconds) + (" ✗" if agrees is False else ""))
            goal = row.case.peers[label].goal
            mark = ""
            if judge and goal is not None:
                mark = f" {'✓' if ratio >= goal else '✗'} (≥ {goal:.3g})"
            ratios.append(f"{ratio:.2f}{mark}")
        lines.append("| " + " | ".join(cells + times + ratios) + " |")
    return "\n".join(lines)


def peer_labels(rows):
    """The peers of a table in the order they first appear, those computing our quantity first."""
    labels = {}
    for row in rows:
        for label, peer in row.case.peers.items():
            labels.setdefault(label, not peer.same)
    return sorted(labels, key=lambda label: labels[label])
