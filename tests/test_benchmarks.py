"""Smoke run of the benchmark suite at tiny sizes, so that the harness cannot rot: every subsystem
produces its table with finite positive times, and every peer that computes our quantity agrees
with our result (which keeps the peers' formulas honest)."""

import math
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

import harness  # noqa: E402
import run  # noqa: E402


@pytest.fixture(scope="module")
def results():
    return run.run_suites(run.SMOKE_ROWS, smoke=True, repeats=1, only=None)


def test_every_subsystem_has_a_table(results):
    assert [module for module, _ in results] == run.SUITES
    for module, rows in results:
        assert rows, module.TITLE
        text = run.markdown_table(rows, judge=False)
        assert text.count("\n") == len(rows) + 1
        assert all(f"`{row.case.op}`" in text for row in rows)


def test_times_are_finite_and_positive(results):
    for _, rows in results:
        for row in rows:
            assert math.isfinite(row.ours) and row.ours > 0, row.case.op
            for label, (seconds, ratio, _) in row.peers.items():
                assert math.isfinite(seconds) and seconds > 0, (row.case.op, label)
                assert math.isfinite(ratio) and ratio > 0, (row.case.op, label)


def test_every_peer_agrees_with_ours(results):
    assert [failure for _, rows in results for row in rows for failure in row.failures] == []
    checked = [agrees for _, rows in results for row in rows for _, _, agrees in row.peers.values()]
    assert checked.count(True) >= 30  # the NumPy evaluations at least


def test_a_disagreeing_peer_is_reported():
    import numpy as np

    x = np.ones((2, 3), np.float32)
    case = harness.Case(
        "double",
        "2×3",
        lambda: x * 2,
        {"right": harness.Peer(lambda: x + x), "wrong": harness.Peer(lambda: x * 3)},
    )
    row = harness.measure(case, repeats=1, number=1)
    assert row.peers["right"][2] is True and row.peers["wrong"][2] is False
    assert row.failures == ["double 2×3: wrong disagrees with ours"]


def test_command_writes_the_tables_and_the_readme_section(tmp_path, monkeypatch):
    readme = tmp_path / "README.md"
    readme.write_text(f"intro\n{run.BEGIN}\nold table\n{run.END}\noutro\n")
    monkeypatch.setattr(run, "HERE", tmp_path / "benchmarks")
    assert run.main(["--smoke", "--out", str(tmp_path / "results"), "--only", "overhead", "--readme"]) == 0
    latest = (tmp_path / "results" / "latest.md").read_text()
    assert "## Call overhead" in latest and "`mobius_add_cpu` | 1×8" in latest
    text = readme.read_text()
    assert text.startswith("intro\n" + run.BEGIN) and text.endswith(run.END + "\noutro\n")
    assert "old table" not in text and "### Call overhead" in text
    assert not (tmp_path / "results" / "rowwise.png").exists()
