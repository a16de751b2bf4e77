# Set-up and entry points. Every target creates the virtual environment it needs.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: demo test bench format install dev

$(PY):
	python3 -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

install: $(PY)
	$(PY) -m pip install --quiet ".[test]"

demo: install
	$(PY) examples/poincare_demo.py

test: install
	$(PY) -m pytest -q

# The benchmark suite against its peers, in a virtual environment of its own with the bench
# extra (PyTorch 2.13.0 CPU, geoopt, scikit-learn, matplotlib). Writes benchmarks/results/ and
# README's table. OpenBLAS tuning variables that slow current NumPy builds are dropped for it.
BENCH_VENV ?= .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python

$(BENCH_PY):
	python3 -m venv $(BENCH_VENV)
	$(BENCH_PY) -m pip install --quiet --upgrade pip

bench: $(BENCH_PY)
	$(BENCH_PY) -m pip install --quiet ".[bench]"
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(BENCH_PY) benchmarks/run.py --readme

format: $(PY)
	$(PY) -m pip install --quiet "ruff>=0.6" "clang-format>=18"
	$(VENV)/bin/clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp')
	$(VENV)/bin/ruff format python tests benchmarks examples
	$(VENV)/bin/ruff check --fix python tests benchmarks examples

# Developer loop: an editable install that rebuilds the extension on import.
# Uses the interpreter's own NumPy and build tools; run tests with
# `.venv-dev/bin/python -m pytest`.
dev:
	python3 -m venv --system-site-packages .venv-dev
	.venv-dev/bin/python -m pip install --quiet --no-build-isolation \
	  -Ceditable.rebuild=true -Cbuild-dir=build/editable -e .
