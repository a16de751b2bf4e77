# Set-up and entry points. Every target creates the virtual environment it needs.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: demo test bench format install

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
	$(PY) benchmarks/bench_poincare.py

format: $(PY)
	$(PY) -m pip install --quiet ".[dev]" --no-deps ruff clang-format
	$(VENV)/bin/clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp')
	$(VENV)/bin/ruff format python tests benchmarks examples
	$(VENV)/bin/ruff check --fix python tests benchmarks examples
