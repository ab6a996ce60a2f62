"""Every C++ file of the project is in the one style of .clang-format."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CLANG_FORMAT = shutil.which("clang-format")


def cpp_files():
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.cpp", "*.hpp", "*.h"],
        cwd=ROOT, capture_output=True, text=True,
    )
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    return [ROOT / name for name in listed.stdout.split()]


@pytest.mark.skipif(CLANG_FORMAT is None, reason="clang-format not found (scripts/setup installs it)")
def test_cpp_sources_are_formatted():
    files = cpp_files()
    assert files
    check = subprocess.run([CLANG_FORMAT, "--dry-run", "--Werror", *map(str, files)], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr[-3000:]
