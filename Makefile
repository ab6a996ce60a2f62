# make demo: set everything up, then run the demo.
# make test: set everything up, then run the whole test suite.
# make bench: the performance goals as one table (bench/goals.py), with the peer
#   codecs installed and the baseline build of dab710c made once (scripts/bench-baseline),
#   then the goals of many files (bench/bench_batch.py: 2,000 PNGs to BMP with the tool;
#   the files are made once in build/bench-batch/).
# make bench-all: the goal tables, then every other bench/bench_*.py script.
# make test-zlib: the test suite against a build without the fast inflater and
#   without the core's own deflate (zlib alone inflates and deflates; its own venv
#   .venv-zlib and build/zlib-inflate-zlib-deflate).
# make sanitize: the test suite against an AddressSanitizer + UBSan build.
# make fuzz: a long fuzzing run against the sanitizer build.
# make fuzz-long: the codec core's fuzz target (tests/native/core_fuzz.cpp: PNG
#   decoding, inflation against zlib, BMP rows) under AddressSanitizer and UBSan on
#   FUZZ_INPUTS mutated inputs (ten million), shared out over FUZZ_JOBS processes
#   side by side (two) seeded FUZZ_SEED, FUZZ_SEED + 1 (default random), after
#   replaying the seeds and tests/crashers/ (scripts/fuzz-core). A finding stops it;
#   the input is saved in build/fuzz-core/ with the command that keeps it in
#   tests/crashers/. A manual run before resolving, not part of CI (ten million took
#   98 minutes on a two-core machine shared with other work).
# make wheel: the sdist and a manylinux wheel in dist/, the wheel checked in a new venv.
# make diff-inflate: the core's inflation against zlib on a million streams
#   (tests/native/inflate_diff.cpp, two runs of half a million side by side).
# make diff-deflate: the core's deflateExact against zlib's compress on a million
#   inputs (tests/native/deflate_diff.cpp, two runs of DEFLATE_INPUTS side by side;
#   inputs that differ are saved in build/diff-deflate).
VENV ?= .venv
export VENV
CXX ?= g++
DIFF_STREAMS ?= 500000
DEFLATE_INPUTS ?= 500000
FUZZ_INPUTS ?= 10000000
FUZZ_JOBS ?= 2

.PHONY: setup demo test test-zlib bench bench-all sanitize fuzz fuzz-long wheel diff-inflate diff-deflate

setup:
	scripts/setup

demo: setup
	$(VENV)/bin/python examples/demo.py

test: setup
	$(VENV)/bin/python -P -m pytest

test-zlib:
	VENV=.venv-zlib SIMPLEIMAGE_ZLIB_INFLATE=1 SIMPLEIMAGE_ZLIB_DEFLATE=1 scripts/setup
	grep -q '^SIMPLEIMAGE_ZLIB_INFLATE:BOOL=ON' build/zlib-inflate-zlib-deflate/CMakeCache.txt
	grep -q '^SIMPLEIMAGE_ZLIB_DEFLATE:BOOL=ON' build/zlib-inflate-zlib-deflate/CMakeCache.txt
	SIMPLEIMAGE_ZLIB_INFLATE=1 SIMPLEIMAGE_ZLIB_DEFLATE=1 .venv-zlib/bin/python -P -m pytest

bench:
	SIMPLEIMAGE_EXTRAS=test,bench scripts/setup
	scripts/bench-baseline >/dev/null || echo "bench: no baseline build, the BMP rows print n/a" >&2
	$(VENV)/bin/python bench/goals.py
	$(VENV)/bin/python bench/bench_batch.py

bench-all: bench
	for script in bench/bench_*.py; do \
	  [ "$$script" = bench/bench_batch.py ] || $(VENV)/bin/python "$$script" || exit 1; done

sanitize:
	scripts/sanitize

fuzz:
	scripts/fuzz

fuzz-long:
	scripts/fuzz-core --inputs $(FUZZ_INPUTS) --jobs $(FUZZ_JOBS) $(if $(FUZZ_SEED),--seed $(FUZZ_SEED))

wheel: setup
	scripts/wheel

diff-inflate:
	mkdir -p build/diff-inflate
	$(CXX) -std=c++20 -O2 -Wall -Wextra -Werror \
	  tests/native/inflate_diff.cpp $(sort $(wildcard tests/native/inflate_diff_*.cpp)) \
	  Tavolin/simpleImage_ext/core/*.cpp -lz -pthread -o build/diff-inflate/inflate_diff
	build/diff-inflate/inflate_diff --streams $(DIFF_STREAMS) --seed 1 & first=$$!; \
	build/diff-inflate/inflate_diff --streams $(DIFF_STREAMS) --seed 2 || exit 1; \
	wait $$first

diff-deflate:
	mkdir -p build/diff-deflate
	$(CXX) -std=c++20 -O2 -Wall -Wextra -Werror \
	  tests/native/deflate_diff.cpp $(sort $(wildcard tests/native/deflate_diff_*.cpp)) \
	  Tavolin/simpleImage_ext/core/*.cpp -lz -pthread -o build/diff-deflate/deflate_diff
	build/diff-deflate/deflate_diff --inputs $(DEFLATE_INPUTS) --seed 1 --save-dir build/diff-deflate & first=$$!; \
	build/diff-deflate/deflate_diff --inputs $(DEFLATE_INPUTS) --seed 2 --save-dir build/diff-deflate || exit 1; \
	wait $$first
