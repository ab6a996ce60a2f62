"""Builds the row kernels with the standalone checker and runs it.

The checker compares every kernel with naive reference code (exhaustive
Paeth, filter/unfilter round trips, worked examples, pixel shuffles) at every
instruction-set level the CPU runs, and the vector kernels with the plain ones
byte for byte. It is built three ways: as the module is normally built, without
the SSSE3, SSE4.1, AVX2 and AVX-512 kernels, and with the portable scalar code alone.

Under the sanitizer build (scripts/sanitize) the checker is built with the
same sanitizers, and the compiler runs without the preloaded runtime.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CORE = ROOT / "Tavolin" / "simpleImage_ext" / "core"
SOURCES = [ROOT / "tests" / "native" / "rows_check.cpp", *sorted(CORE.glob("rows*.cpp"))]
GXX = shutil.which("g++")
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]


@pytest.mark.skipif(GXX is None, reason="g++ not found")
@pytest.mark.parametrize(
    "defines", [[], ["-DROWS_NO_SSSE3"], ["-DROWS_NO_SIMD"]], ids=["default", "no-ssse3", "scalar"]
)
def test_row_kernels_match_reference(tmp_path, defines):
    exe = tmp_path / "rows_check"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    sanitize = SANITIZE if os.environ.get("SIMPLEIMAGE_SANITIZE") == "1" else []
    build = subprocess.run(
        [GXX, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", *sanitize, *defines]
        + [*map(str, SOURCES), "-o", str(exe)],
        capture_output=True,
        text=True,
        env=env,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
