# make demo: set everything up, then run the demo.
# make test: set everything up, then run the whole test suite.
VENV ?= .venv
export VENV

.PHONY: setup demo test bench

setup:
	scripts/setup

demo: setup
	$(VENV)/bin/python examples/demo.py

test: setup
	$(VENV)/bin/python -P -m pytest

bench: setup
	for script in bench/bench_*.py; do $(VENV)/bin/python "$$script" || exit 1; done
