"""Throughput of the row kernels (PNG unfiltering and filtering, RGBA split and
join, BMP channel swap) at every instruction-set level this CPU runs.

Builds bench/rows_bench.cpp with the core's rows*.cpp and runs it: the levels
take turns round after round, and the median of each is printed, with the
best level's speed over the plain code's.

    python bench/bench_rows.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main():
    gxx = shutil.which(os.environ.get("CXX", "g++"))
    if gxx is None:
        sys.exit("bench_rows: no C++ compiler found")
    with tempfile.TemporaryDirectory() as folder:
        exe = os.path.join(folder, "rows_bench")
        core = ROOT / "Tavolin" / "simpleImage_ext" / "core"
        sources = [ROOT / "bench" / "rows_bench.cpp", *sorted(core.glob("rows*.cpp"))]
        subprocess.run([gxx, "-std=c++20", "-O2", *map(str, sources), "-o", exe], check=True)
        subprocess.run([exe], check=True)


if __name__ == "__main__":
    main()
