"""The sanitizer job's own runtime options (scripts/sanitizer-env).

A program run as the job runs the interpreter, with the runtime preloaded,
keeps alive a thread whose dynamic thread-local block starts 16 bytes into a
page and exits: the leak check at exit scans that thread. With the runtime's
default options GCC 12's leak check crashed there ("Tracer caught signal 11"),
which failed the job after every test had passed.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parent / "native"
GXX = shutil.which("g++")

pytestmark = [
    pytest.mark.skipif("libasan" not in os.environ.get("LD_PRELOAD", ""), reason="runs under the sanitizer job"),
    pytest.mark.skipif(GXX is None, reason="g++ not found"),
]


def test_leak_check_passes_over_a_thread_local_block_16_bytes_into_a_page(tmp_path):
    # Built as the interpreter is, without the sanitizers, and without the
    # preloaded runtime; run with it.
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    module, program = tmp_path / "tls_module.so", tmp_path / "tls_threads"
    for command in (
        [GXX, "-std=c++20", "-O1", "-fPIC", "-shared", NATIVE / "tls_module.cpp", "-o", module],
        [GXX, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", NATIVE / "tls_threads.cpp", "-o", program],
    ):
        built = subprocess.run([*map(str, command)], capture_output=True, text=True, env=plain)
        assert built.returncode == 0, built.stderr
    result = subprocess.run([str(program), str(module)], capture_output=True, text=True, timeout=120)
    if result.returncode == 2:
        pytest.skip("no thread's block started 16 bytes into a page")
    assert result.returncode == 0 and result.stdout == "found\n", result.stdout + result.stderr
