"""The worker pool behind the Lorentz kernels: results independent of the worker
count, failures inside workers, and use after fork."""

import os
import signal
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import quorvane as qv

# Large enough that every kernel is split into many chunks.
ROWS, COLS = 40000, 9

SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import quorvane as qv

    rows, cols, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(3)
    u = rng.normal(size=(rows, cols)).astype(np.float32)
    v = rng.normal(size=(rows + 5, cols + 2)).astype(np.float32)
    u[:, 0] = np.sqrt(1 + (u[:, 1:] ** 2).sum(1))
    v[:, 0] = np.sqrt(1 + (v[:, 1:] ** 2).sum(1))
    out = {
        "inner": qv.lorentz_inner(u, v),
        "add": qv.lorentz_add(u, v, 0.8),
        "scalar": qv.lorentz_scalar(v, 0.7, 1.3),
        "distance": qv.lorentz_distance(u, v, 1.1),
        "klein": qv.lorentz_to_klein(u, 1.0),
        "poincare": qv.lorentz_to_poincare(v, 0.9),
        "layer": qv.lorentz_layer_forward(u, v, 1.0, 0.3),
        "dynamic": qv.lorentz_layer_dynamic_cpu(u[::-1], v, 0.4, 0.5, 2.0, 0.6)[0],
    }
    # A failure inside a worker reaches this thread as the panic error.
    try:
        qv.lorentz_add(u, v[: rows // 2], 1.0)
        sys.exit("no failure")
    except qv.PanicException as e:
        assert "index out of bounds" in str(e), str(e)
    np.savez(path, **out)
    """
)


def run_with_workers(tmp_path, workers):
    path = tmp_path / f"out{workers}.npz"
    env = dict(os.environ, QUORVANE_NUM_THREADS=str(workers))
    subprocess.run(
        [sys.executable, "-c", SCRIPT, str(ROWS), str(COLS), str(path)], env=env, check=True, timeout=120
    )
    return np.load(path)


def test_results_do_not_depend_on_worker_count(tmp_path):
    one = run_with_workers(tmp_path, 1)
    several = run_with_workers(tmp_path, 3)
    assert sorted(one.files) == sorted(several.files)
    for name in one.files:
        assert one[name].tobytes() == several[name].tobytes(), name
    # Rows computed alone (too few to be split) agree with the same rows of a split job.
    rng = np.random.default_rng(3)
    u = rng.normal(size=(ROWS, COLS)).astype(np.float32)
    v = rng.normal(size=(ROWS + 5, COLS + 2)).astype(np.float32)
    u[:, 0] = np.sqrt(1 + (u[:, 1:] ** 2).sum(1))
    v[:, 0] = np.sqrt(1 + (v[:, 1:] ** 2).sum(1))
    tail = slice(ROWS - 7, ROWS)
    assert qv.lorentz_layer_forward(u[tail], v[tail], 1.0, 0.3).tobytes() == one["layer"][tail].tobytes()
    assert qv.lorentz_add(u[tail], v[tail], 0.8).tobytes() == one["add"][tail].tobytes()


@pytest.mark.parametrize("short", ["rows", "columns"])
def test_failure_in_workers_is_the_panic_error(short):
    u = np.ones((ROWS, COLS), np.float32)
    v = u[: ROWS // 3] if short == "rows" else u[:, : COLS - 1]
    with pytest.raises(qv.PanicException, match="index out of bounds"):
        qv.lorentz_layer_forward(u, v, 1.0, 0.5)
    # The pool is still usable afterwards.
    assert qv.lorentz_inner(u, u).shape == (ROWS,)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_pool_usable_in_forked_child():
    rng = np.random.default_rng(5)
    u = rng.normal(size=(ROWS, COLS)).astype(np.float32)
    expected = qv.lorentz_add(u, u[::-1], 1.0)  # the pool exists before the fork
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a multi-threaded process
        pid = os.fork()
    if pid == 0:  # child: never return into pytest
        code = 1
        try:
            signal.alarm(60)
            again = qv.lorentz_add(u, u[::-1], 1.0)
            code = 0 if again.tobytes() == expected.tobytes() else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert qv.lorentz_add(u, u[::-1], 1.0).tobytes() == expected.tobytes()
