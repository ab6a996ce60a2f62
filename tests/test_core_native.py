"""Builds the codec core on its own, without the interpreter, and checks it.

tests/native/core_check.cpp checks the zlib streams against zlib itself (and
that the inflater reads no byte past a piece of its input), the chunk framing,
the header checks, PNG row round trips and refusals, memory that follows the
data present rather than the header, and the BMP row helpers.
tests/native/worker_check.cpp checks the sink that hands inflated bytes to a
worker thread, with a worker that falls behind.
tests/native/core_fuzz.cpp is the core's fuzz target, with a driver of our own
(core_fuzz_driver.cpp): here it replays the seed inputs and every saved crash
input (tests/crashers/), then fuzzes for a few seconds; scripts/fuzz-core runs
it for longer, `make fuzz-long` on ten million inputs.
tests/native/inflate_diff.cpp compares inflateStream with zlib on generated,
altered and hand-written streams: a sample here, with the fast inflater (also
as built for processors without SSE2 or AVX2) and with zlib alone
(SIMPLEIMAGE_ZLIB_INFLATE=1); `make diff-inflate` runs a million.
tests/native/deflate_diff.cpp compares deflateExact with zlib's compress on
crafted, mixed and scanline inputs: a sample here; `make diff-deflate` runs a
million.

In the suite run against the build with zlib alone (`make test-zlib`,
SIMPLEIMAGE_ZLIB_INFLATE=1 SIMPLEIMAGE_ZLIB_DEFLATE=1) the checks and the fuzz
target are built the same way.

Under the sanitizer build (scripts/sanitize) the programs are built with the
same sanitizers, and the compiler runs without the preloaded runtime.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CORE = ROOT / "Tavolin" / "simpleImage_ext" / "core"
NATIVE = ROOT / "tests" / "native"
SEEDS = NATIVE / "fuzz_seeds"
CRASHERS = ROOT / "tests" / "crashers"
GXX = shutil.which("g++")
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
ZLIB_ONLY = ["-DSIMPLEIMAGE_ZLIB_INFLATE=1"]
ZLIB_DEFLATE = ["-DSIMPLEIMAGE_ZLIB_DEFLATE=1"]

needs_gxx = pytest.mark.skipif(GXX is None, reason="g++ not found")


def program_env():
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def files_in(folder):
    """The inputs in folder, as the fuzz driver picks them from a folder:
    its files but for a README and hidden ones."""
    if not folder.is_dir():
        return []
    inputs = (p for p in folder.iterdir() if p.is_file())
    return sorted(p for p in inputs if not p.name.startswith(("README", ".")))


def summary(output):
    """The fuzz driver's summary line: inputs run, files, mutated inputs."""
    line = r"^core_fuzz: summary: inputs (\d+) files (\d+) mutated (\d+) seconds [\d.]+ seed \d+$"
    found = re.search(line, output, re.M)
    assert found, output[-3000:]
    return tuple(map(int, found.groups()))


def sources(main):
    """A native program's files: main and the parts beside it named after it
    (core_check.cpp and core_check_*.cpp)."""
    return [main, *sorted(main.parent.glob(f"{main.stem}_*.cpp"))]


def build(source, exe, defines=None):
    """Builds source (and its parts) with the core; the inflater and the
    deflater follow the module's build (SIMPLEIMAGE_ZLIB_INFLATE=1,
    SIMPLEIMAGE_ZLIB_DEFLATE=1 in the environment: zlib alone) unless defines
    says otherwise."""
    if defines is None:
        defines = ZLIB_ONLY if os.environ.get("SIMPLEIMAGE_ZLIB_INFLATE") == "1" else []
    if os.environ.get("SIMPLEIMAGE_ZLIB_DEFLATE") == "1":
        defines = [*defines, *ZLIB_DEFLATE]
    sanitize = SANITIZE if os.environ.get("SIMPLEIMAGE_SANITIZE") == "1" else []
    build = subprocess.run(
        [GXX, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", *sanitize, *defines, *map(str, sources(source))]
        + [*map(str, sorted(CORE.glob("*.cpp"))), "-lz", "-pthread", "-o", str(exe)],
        capture_output=True,
        text=True,
        env=program_env(),
    )
    assert build.returncode == 0, build.stderr
    return exe


def run(*args):
    return subprocess.run([*map(str, args)], capture_output=True, text=True, env=program_env())


@pytest.fixture(scope="module")
def core_fuzz(tmp_path_factory):
    return build(NATIVE / "core_fuzz.cpp", tmp_path_factory.mktemp("core_fuzz") / "core_fuzz")


@needs_gxx
def test_core_checks(tmp_path):
    result = run(build(NATIVE / "core_check.cpp", tmp_path / "core_check"))
    assert result.returncode == 0, result.stdout + result.stderr


@needs_gxx
def test_worker_sink_checks(tmp_path):
    result = run(build(NATIVE / "worker_check.cpp", tmp_path / "worker_check"))
    assert result.returncode == 0, result.stdout + result.stderr


# "fast-plain": the fast inflater as built for processors without SSE2 or AVX2
# (its plain loop and table code, which processors with AVX2 never run).
INFLATERS = {"fast": ([], 10000), "fast-plain": (["-DINFLATE_NO_SIMD"], 3000), "zlib": (ZLIB_ONLY, 3000)}


@needs_gxx
@pytest.mark.parametrize("inflater", INFLATERS)
def test_inflate_matches_zlib(tmp_path, inflater):
    defines, streams = INFLATERS[inflater]
    program = build(NATIVE / "inflate_diff.cpp", tmp_path / "inflate_diff", defines)
    result = run(program, "--streams", streams, "--seed", 1)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "0 differences" in result.stdout, result.stdout[-3000:]


@needs_gxx
def test_deflate_matches_zlib(tmp_path):
    program = build(NATIVE / "deflate_diff.cpp", tmp_path / "deflate_diff")
    result = run(program, "--inputs", 2000, "--seed", 1, "--save-dir", tmp_path)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "0 differences" in result.stdout, result.stdout[-3000:]


@needs_gxx
def test_fuzz_seeds_replay(core_fuzz, tmp_path):
    generated = tmp_path / "seeds"
    assert run(core_fuzz, "--write-seeds", generated).returncode == 0
    # A README in a folder of inputs says what they are; it is not one of them.
    (generated / "README.md").write_text("Seeds of the fuzz target.\n")
    count = len(files_in(generated) + files_in(SEEDS))
    assert files_in(SEEDS), "the committed seeds are missing"
    result = run(core_fuzz, "--crash-dir", tmp_path, generated, SEEDS)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"ran {count} input file(s)" in result.stdout
    assert summary(result.stdout) == (count, count, 0)


@needs_gxx
@pytest.mark.parametrize("crasher", files_in(CRASHERS), ids=lambda path: path.name)
def test_fuzz_crasher_replays(core_fuzz, tmp_path, crasher):
    result = run(core_fuzz, "--crash-dir", tmp_path, crasher)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_gxx
def test_fuzz_run_of_a_number_of_inputs(core_fuzz, tmp_path):
    result = run(core_fuzz, "--iterations", 500, "--seed", 2, "--crash-dir", tmp_path, SEEDS)
    assert result.returncode == 0, result.stdout + result.stderr
    seeds = len(files_in(SEEDS))
    assert summary(result.stdout) == (seeds + 500, seeds, 500)


@needs_gxx
def test_short_fuzz_run(core_fuzz, tmp_path):
    result = run(core_fuzz, "--seconds", 5, "--seed", 1, "--crash-dir", tmp_path, SEEDS)
    assert result.returncode == 0, result.stdout + result.stderr
    # The mutations still reach the filter refusal and whole decoded images.
    reached = re.search(r"filter refusal (\d+), image (\d+)", result.stdout)
    assert reached and int(reached[1]) > 0 and int(reached[2]) > 0, result.stdout


# The core includes its own headers by plain name, standard C++ headers, zlib,
# SSE2 and carry-less multiplication intrinsics, and the memory advice of
# sys/mman.h: nothing of the interpreter or of the bindings.
SYSTEM_HEADERS = {"zlib.h", "emmintrin.h", "wmmintrin.h", "immintrin.h", "sys/mman.h", "pthread.h", "sched.h"}


def test_core_includes_no_python_header():
    core_names = {path.name for path in CORE.iterdir()}
    refused = []
    for path in sorted(p for p in CORE.rglob("*") if p.is_file()):
        text = path.read_text()
        if "Python.h" in text:
            refused.append(f"{path.name}: mentions Python.h")
        for target in re.findall(r"^\s*#\s*include\s*(.*?)\s*(?://.*)?$", text, re.M):
            own = re.fullmatch(r'"([^"/\\]+)"', target)
            system = re.fullmatch(r"<([^>]+)>", target)
            if own and own[1] in core_names:
                continue
            if system and (system[1] in SYSTEM_HEADERS or re.fullmatch(r"[a-z_]+", system[1])):
                continue
            refused.append(f"{path.name}: #include {target}")
    assert not refused, "\n".join(refused)
