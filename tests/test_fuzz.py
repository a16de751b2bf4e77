"""Every public callable, fed hypothesis-generated well-formed and malformed
arguments, returns or raises a documented exception, and the interpreter
survives. The calls run in a child process (tests/fuzz_runner.py) so that a
crash or a hang is reported naming the callable instead of taking pytest down.

The example budget per callable is QUORVANE_FUZZ_EXAMPLES (default 40 here;
`make fuzz` runs a larger, random one).
"""

import os
import subprocess
import sys
from pathlib import Path

from fuzz_catalogue import KINDS, entries, uncatalogued

RUNNER = Path(__file__).with_name("fuzz_runner.py")


def test_catalogue_covers_every_callable():
    # A callable added to the module without kinds here would go unfuzzed.
    found = entries()
    assert uncatalogued(found) == ([], [])
    for entry in found:
        if entry.role != "property":
            assert len(entry.params) == len(entry.kinds), entry.name
    assert len(found) == len(KINDS)


def last_started(stdout):
    starts = [line[6:] for line in stdout.splitlines() if line.startswith("START ")]
    return starts[-1] if starts else "(before the first callable)"


def test_malformed_calls_never_crash():
    examples = os.environ.get("QUORVANE_FUZZ_EXAMPLES", "40")
    run = subprocess.run(
        [sys.executable, str(RUNNER), "--examples", examples],
        capture_output=True,
        text=True,
        timeout=1800,
        cwd=RUNNER.parent,
    )
    summary = [line for line in run.stdout.splitlines() if line.startswith(("fuzzed", "failed"))]
    if run.returncode < 0 or "Fatal Python error" in run.stderr or "Timeout" in run.stderr:
        where, status = last_started(run.stdout), run.returncode
        raise AssertionError(f"the fuzzed process died (status {status}) in {where}:\n{run.stderr[-4000:]}")
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]
    assert summary and summary[0].endswith(" 0 failed"), summary
