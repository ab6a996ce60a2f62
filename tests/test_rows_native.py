"""Builds the row kernels with the standalone checker and runs it.

The checker compares every kernel with naive reference code (exhaustive
Paeth, filter/unfilter round trips, worked examples, pixel shuffles). It runs
twice: once as the module is normally built (SIMD paths where the target has
them) and once with the portable scalar code forced.

Under the sanitizer build (scripts/sanitize) the checker is built with the
same sanitizers, and the compiler runs without the preloaded runtime.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "tests" / "native" / "rows_check.cpp", ROOT / "Tavolin" / "simpleImage_ext" / "core" / "rows.cpp"]
GXX = shutil.which("g++")
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]


@pytest.mark.skipif(GXX is None, reason="g++ not found")
@pytest.mark.parametrize("defines", [[], ["-DROWS_NO_SIMD"]], ids=["default", "scalar"])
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
