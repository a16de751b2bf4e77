"""Opt-in: the lane twins of expf and tanhf used by the dense kernels (eight
lanes, and sixteen where the processor has AVX-512) against the C library over
all 2^32 float32 inputs (tests/exhaustive_libm.cpp; half a minute to a minute
per twin on two cores). Run with QUORVANE_EXHAUSTIVE=1."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    os.environ.get("QUORVANE_EXHAUSTIVE") != "1", reason="exhaustive check: set QUORVANE_EXHAUSTIVE=1"
)


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("exhaustive") / "check"
    src = ROOT / "tests" / "exhaustive_libm.cpp"
    flags = ["-O2", "-std=c++20", "-ffp-contract=off", f"-I{ROOT / 'src'}"]
    subprocess.run([cxx, *flags, str(src), "-o", str(exe), "-lm", "-pthread"], check=True)
    return exe


@pytest.mark.parametrize("fn", ["exp", "tanh", "exp16", "tanh16"])
def test_lanes_equal_the_library_everywhere(checker, fn):
    out = subprocess.run([str(checker), fn], capture_output=True, text=True)
    print(out.stdout)
    assert out.returncode == 0, out.stdout
    assert "4294967296 inputs checked, 0 mismatches" in out.stdout or "nothing to check" in out.stdout
