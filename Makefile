SHELL := /bin/bash
# Set-up and entry points. Every target creates the virtual environment it needs.
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: demo test fuzz sanitize bench format install dev

$(PY):
	python3 -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

install: $(PY)
	$(PY) -m pip install --quiet ".[test]"

demo: install
	$(PY) examples/poincare_demo.py

test: install
	$(PY) -m pytest -q

# The fuzz test with a large random example budget; prints the calls made per callable.
FUZZ_EXAMPLES ?= 2000
fuzz: install
	cd tests && ../$(PY) fuzz_runner.py --random --examples $(FUZZ_EXAMPLES)

# The whole suite (the fuzz test included) against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, in its own environment and build directory.
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded.
# Leaks are not reported here: the interpreter's own allocations live until
# exit (tests/test_leaks.py measures ours). Any report fails the run.
SAN_VENV := .venv-sanitize
SAN_PY := $(SAN_VENV)/bin/python
sanitize:
	test -x $(SAN_PY) || python3 -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install --quiet --upgrade pip
	$(SAN_PY) -m pip install --quiet -Ccmake.define.QUORVANE_SANITIZE=ON -Cbuild-dir=build/sanitize ".[test]"
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SAN_PY) -m pytest -q -p no:cacheprovider 2>&1 | tee build/sanitize/pytest.log; \
	  status=$${PIPESTATUS[0]}; \
	  if grep -qE "ERROR: (Address|Leak)Sanitizer|runtime error:" build/sanitize/pytest.log; then \
	    echo "sanitizer reports above"; exit 1; fi; \
	  exit $$status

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
