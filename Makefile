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

bench: install
	for b in benchmarks/bench_*.py; do $(PY) $$b || exit 1; done
	# the pool-backed kernels once more with a single worker
	QUORVANE_NUM_THREADS=1 $(PY) benchmarks/bench_lorentz_klein.py
	QUORVANE_NUM_THREADS=1 $(PY) benchmarks/bench_auxiliary.py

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
