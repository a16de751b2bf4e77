"""Nothing is kept behind: every public callable, called many times on its
success path and on each of its failure paths, leaves the count of live Python
objects, the memory traced by the interpreter and the process's resident
memory where they were; results and class instances are freed when their last
reference goes."""

import gc
import os
import resource
import sys
import tracemalloc

import numpy as np
import pytest
import quorvane as qv
from fuzz_catalogue import entries
from fuzz_runner import Fuzzer

# Under AddressSanitizer freed memory is held in quarantine: resident memory
# says nothing there (the object counts still do).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
PAGE = os.sysconf("SC_PAGE_SIZE")


def statm(field):
    with open("/proc/self/statm") as f:
        return int(f.read().split()[field]) * PAGE


def rss():
    return statm(1)


def repeat(call, times):
    for _ in range(times):
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - the failure path is what is measured
            if isinstance(e, (KeyboardInterrupt, SystemExit)):
                raise
            del e


def growth(call, times):
    """Memory blocks of the interpreter's allocator (every live object holds
    one) that `times` calls add to what the calls before them left: what each
    call keeps adds up, while caches and free lists filled on the way stop
    growing after the warm-up."""
    repeat(call, times // 2)
    marks = []
    for _ in range(2):
        repeat(call, times)
        gc.collect(0)  # the young generation holds whatever cycles these calls made
        marks.append(sys.getallocatedblocks())
    return marks[1] - marks[0]


class Sink:
    """Takes the panic diagnostics (one per failing call) and keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def capped_memory():
    """Caps the address space as the fuzz runner does, so that the huge sizes
    among the samples fail as allocation failures; lifted afterwards."""
    if SANITIZED:  # the sanitizer's own cap (max_allocation_size_mb) applies
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(
        resource.RLIMIT_AS, (statm(0) + 4 * 2**30 if soft == resource.RLIM_INFINITY else soft, hard)
    )
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def test_every_call_path_keeps_nothing(monkeypatch, capped_memory):
    # Each callable on one call per outcome (a result, TypeError, the panic
    # error, ...) found by the fuzz strategies, 250 times: one object kept per
    # call would add 100 blocks in the measured 100 calls, noise adds a few.
    monkeypatch.setattr(sys, "stderr", Sink())
    fuzzer = Fuzzer(budget=15, derandomize=True, time_limit=0)
    samples = [(entry.name, outcome, call) for entry in entries() for outcome, call in fuzzer.samples(entry)]
    assert len(samples) > 250
    times = 100
    grown = [
        (name, outcome, blocks) for name, outcome, call in samples if (blocks := growth(call, times)) > 30
    ]
    assert not grown, grown
    if not SANITIZED:
        # Native memory: every path once more, 100 times, after all of the above.
        before = rss()
        for _, _, call in samples:
            repeat(call, times)
        assert rss() - before < 8 * 2**20


@pytest.mark.skipif(SANITIZED, reason="resident memory is meaningless under AddressSanitizer")
def test_resident_memory_stable_over_many_calls(monkeypatch):
    # Large enough that a lost result or scratch buffer shows in the resident size.
    rng = np.random.default_rng(1)
    x = (rng.standard_normal((512, 64)) * 0.1).astype(np.float32)
    lor = np.concatenate([np.sqrt(1 + (x**2).sum(1, keepdims=True)), x], axis=1)
    calls = [
        lambda: qv.mobius_add_cpu(x, x[::-1], 1.0),
        lambda: qv.lorentz_layer_forward(lor, lor[::-1], 1.0, 0.3),
        lambda: qv.compute_suppression_field(x, 0.1, 0.2, 0.3, 1.0),
        lambda: qv.bellman_geodesic_forward(x.astype(np.float64)),
        lambda: qv.metrikey.spd_metric_from_key("k", 48, 0.5, 2.0),
        lambda: qv.fold_metric_svd(x[:64], x[:64], 8),
        lambda: qv.geodesic_distance(x, x, "poincare", 1.0),
        lambda: qv.spline.SplineLayer(4, 64, 64).forward(x),
        lambda: qv.mobius_add_cpu(x, x[:7], 1.0),  # panic
        lambda: qv.lorentz_add(lor, lor[:100], 1.0),  # panic inside the pool
        lambda: qv.compute_metric(x, "no such metric", 1.0),  # ValueError
        lambda: qv.mobius_add_layerwise_cpu(x, x, [0.0, "x"], 0, 0.0, 1.0),  # TypeError
    ]
    monkeypatch.setattr(sys, "stderr", Sink())
    for call in calls:
        repeat(call, 20)
    before = rss()
    for call in calls:
        repeat(call, 200)
    grown = rss() - before
    # 2,400 calls whose results add up to about 1.4 GB: a lost result per call would be seen many times over.
    assert grown < 16 * 2**20, grown


@pytest.mark.skipif(SANITIZED, reason="resident memory is meaningless under AddressSanitizer")
def test_large_results_and_instances_are_released():
    # 256 MiB result buffers are mappings of their own: freeing one returns it to the system at once.
    base = rss()
    lap = qv.build_causal_laplacian(8192, 4)
    assert lap.shape == (8192, 8192) and sys.getrefcount(lap) == 2
    assert rss() - base > 200 * 2**20
    del lap
    assert rss() - base < 32 * 2**20

    layer = qv.spline.SplineLayer(8192, 2048, 4)  # 8193 control rows × 2048
    points = layer.control_points
    assert rss() - base > 100 * 2**20
    del points, layer
    assert rss() - base < 32 * 2**20


def test_instances_and_results_freed_with_last_reference():
    x = np.full((4, 4), 0.1, np.float32)
    make = [
        lambda: qv.spline.SplineLayer(3, 4, 4),
        lambda: qv.PyUnifiedRiemannianLayer("poincare", 1.0, 4, True, 0.9),
        lambda: qv.metrikey.CollapsedTransformF32(x),
        lambda: qv.PyRiemannianDiffusion(4, 0.1, 0.1),
        lambda: qv.mobius_add_cpu(x, x, 1.0),
        lambda: qv.fold_metric_svd(x, x, 2),
    ]
    tracemalloc.start(1)
    try:
        for f in make:
            obj = f()
            assert sys.getrefcount(obj) == 2  # nobody but this frame holds it
            del obj
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            kept = [f() for _ in range(50)]
            assert tracemalloc.get_traced_memory()[0] - before > 50 * 32
            del kept
            gc.collect()
            assert tracemalloc.get_traced_memory()[0] - before < 1024
    finally:
        tracemalloc.stop()
