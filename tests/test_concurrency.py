"""Several Python threads using the module at once, objects shared between
threads, and processes that can start no thread at all."""

import hashlib
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
import quorvane as qv

JOIN_SECONDS = 300  # far beyond the work; a thread still alive then is stuck


def hyperboloid(rng, n, d):
    x = (rng.standard_normal((n, d)) * 0.3).astype(np.float32)
    return np.concatenate([np.sqrt(1 + (x**2).sum(1, keepdims=True)), x], axis=1)


def workload():
    """Calls with fixed results: the pool kernels on batches large enough to be
    split, and a few that run on the calling thread only."""
    rng = np.random.default_rng(11)
    u, v = hyperboloid(rng, 6000, 7), hyperboloid(rng, 6000, 7)
    x = (rng.standard_normal((3000, 16)) * 0.2).astype(np.float32)
    xd = x.astype(np.float64)
    return {
        "lorentz_layer": lambda: qv.lorentz_layer_forward(u, v, 1.0, 0.3),
        "lorentz_distance": lambda: qv.lorentz_distance(u, v[::-1], 0.7),
        "lorentz_backward": lambda: qv.lorentz_ball_layer_backward_cpu(u, u, v, 1.0, 0.4)[0],
        "suppression": lambda: qv.compute_suppression_field(x, 0.1, 0.2, 0.3, 1.5),
        "bellman_forward": lambda: qv.bellman_geodesic_forward(xd, 0.05),
        "bellman_backward": lambda: qv.bellman_geodesic_backward(xd, xd[::-1], None),
        "geodesic": lambda: qv.geodesic_distance(x, x[::-1], "lorentz", 1.0),
        "mobius": lambda: qv.mobius_add_cpu(x, x[::-1], 1.0),
        "spd": lambda: qv.metrikey.spd_metric_from_key("thread", 24, 0.5, 2.0),
    }


def run_threads(targets):
    """Runs each target on its own thread; returns the exceptions they raised."""
    errors = []

    def guard(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - reported to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(t,), daemon=True) for t in targets]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hand the interpreter lock over as often as possible
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_SECONDS)
    finally:
        sys.setswitchinterval(switch)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    return errors


def check_extraction(rounds):
    # Releases the interpreter lock while it computes; the core must match its projections.
    rng = np.random.default_rng(2)
    w = rng.standard_normal((300, 200)).astype(np.float32)
    for _ in range(rounds):
        u, g, v = qv.extract_metric_cuda(w, w[:2], 6, 0, 1.0, 0.1)
        assert u.shape == (300, 6) and v.shape == (200, 6)
        assert (u >= 0).all() and (u < 1 / np.sqrt(6)).all()
        np.testing.assert_allclose(g, u.T.astype(np.float64) @ w @ v, rtol=1e-3, atol=1e-3)


def churn(rounds):
    # Allocates and frees arrays (NumPy's and the module's) while extraction runs unlocked.
    rng = np.random.default_rng(3)
    for _ in range(rounds):
        kept = [np.ones((64, 64), np.float32) * k for k in range(20)]
        out = [qv.mobius_scalar_cpu(a * 0.001, 0.5, 1.0) for a in kept]
        del kept[::2]
        assert all(o.shape == (64, 64) for o in out)
        rng.standard_normal(1000).sum()


def test_threads_calling_at_once_agree_with_one_thread():
    calls = workload()
    expected = {name: f().tobytes() for name, f in calls.items()}
    names = list(calls)

    def caller(k):
        def work():
            for _ in range(3):
                for name in names[k % len(names) :] + names[: k % len(names)]:
                    assert calls[name]().tobytes() == expected[name], name

        return work

    targets = [caller(k) for k in range(4)] + [lambda: check_extraction(4), lambda: churn(200)]
    errors = run_threads(targets)
    assert not errors, errors


def test_objects_shared_between_threads():
    # Readers and writers on the same objects: each call holds its borrow for
    # its own duration only, so no thread ever meets another's borrow, and a
    # reader sees the object before or after a write, never half-way.
    rng = np.random.default_rng(4)
    x = (rng.standard_normal((8, 4)) * 0.2).astype(np.float32)
    layer = qv.PyUnifiedRiemannianLayer("poincare", 1.0, 4, True, 0.9)
    spline = qv.spline.SplineLayer(3, 4, 6)
    states = [(rng.standard_normal((4, 4)) * 0.1).astype(np.float32) for _ in range(2)]
    outputs = []
    for s in states:
        spline.control_points = s
        outputs.append(spline.forward(x).tobytes())

    def spline_writer():
        for k in range(300):
            spline.control_points = states[k % 2]

    def spline_reader():
        for _ in range(300):
            assert spline.forward(x).tobytes() in outputs

    def layer_writer():
        for _ in range(100):
            layer.update_metric(x, x[::-1], 0.001)
            layer.update_value_function(x, x[::-1], np.zeros(8, np.float32), 0.001)

    def layer_reader():
        for _ in range(100):
            out, energy = layer.forward(x, x[::-1])
            assert out.shape == x.shape and set(energy) >= {"kinetic", "potential"}
            assert layer.flow_step(x, 2, 0.01).shape == x.shape

    errors = run_threads(
        [spline_writer, spline_reader, spline_reader, layer_writer, layer_reader, layer_reader]
    )
    assert not errors, errors


LIMITED = textwrap.dedent(
    """
    import hashlib, sys, threading
    try:
        threading.Thread(target=lambda: None).start()
        sys.exit("a thread could be started")
    except RuntimeError:
        pass
    for finder in sys.meta_path:  # an editable install would run its build (a new process) on import
        if hasattr(finder, "rebuild_flag"):
            finder.rebuild_flag = False
    import numpy as np
    import quorvane as qv
    from test_concurrency import workload

    for name, call in workload().items():
        print(name, hashlib.sha256(call().tobytes()).hexdigest())
    """
)


def pids_cgroup():
    """A cgroup of the process-count controller that allows one task, or None."""
    base = Path("/sys/fs/cgroup/pids")
    if not base.is_dir():
        return None
    group = base / f"quorvane-test-{os.getpid()}"
    try:
        group.mkdir()
        (group / "pids.max").write_text("1")
    except OSError:
        if group.exists():
            group.rmdir()
        return None
    return group


def test_works_where_no_thread_can_start():
    # A process that may not create a single thread: the module imports, and
    # every pool kernel (and the BLAS-backed ones) computes on the calling
    # thread what it computes with workers. NumPy's and SciPy's OpenBLAS stop
    # the process (SIGINT) when they cannot start their own threads at load,
    # so such a process has to ask them for one thread; the module needs nothing.
    group = pids_cgroup()
    if group is None:
        pytest.skip("no process-count cgroup can be created here to forbid threads")
    try:
        here = Path(__file__).parent
        limited = subprocess.run(
            [sys.executable, "-c", LIMITED],
            preexec_fn=lambda: (group / "cgroup.procs").write_text(str(os.getpid())),
            capture_output=True,
            text=True,
            cwd=here,
            env={k: v for k, v in os.environ.items() if k != "QUORVANE_NUM_THREADS"}
            | {"OPENBLAS_NUM_THREADS": "1"},
            timeout=300,
        )
    finally:
        group.rmdir()
    assert limited.returncode == 0, limited.stderr[-3000:]
    got = dict(line.split() for line in limited.stdout.splitlines())
    for name, call in workload().items():
        assert got[name] == hashlib.sha256(call().tobytes()).hexdigest(), name
