# make demo: set everything up, then run the demo.
# make test: set everything up, then run the whole test suite.
# make sanitize: the test suite against an AddressSanitizer + UBSan build.
# make fuzz: a long fuzzing run against the sanitizer build.
# make wheel: the sdist and a manylinux wheel in dist/, the wheel checked in a new venv.
VENV ?= .venv
export VENV

.PHONY: setup demo test bench sanitize fuzz wheel

setup:
	scripts/setup

demo: setup
	$(VENV)/bin/python examples/demo.py

test: setup
	$(VENV)/bin/python -P -m pytest

bench: setup
	for script in bench/bench_*.py; do $(VENV)/bin/python "$$script" || exit 1; done

sanitize:
	scripts/sanitize

fuzz:
	scripts/fuzz

wheel: setup
	scripts/wheel
