"""Shared helpers for the benchmark scripts."""

import contextlib
import io
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import pngkit  # noqa: E402  (the tests' independent PNG/BMP kit)

photo_like = pngkit.photo_like
parse_chunks = pngkit.parse_chunks


def scratch_folder():
    """A temporary folder for the files the benchmarks write: in memory
    (/dev/shm) where there is such a folder. On a disk, the kernel writes each
    saved file back some time after the call has returned, on whatever
    contender happens to run then; in memory the save still pays for its
    write call, and nothing lands on the next contender."""
    ram = "/dev/shm"
    usable = os.path.isdir(ram) and os.access(ram, os.W_OK | os.X_OK)
    return tempfile.TemporaryDirectory(dir=ram if usable else None)


def best_of(function, repeat=5):
    """The fastest of `repeat` runs of function(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


@contextlib.contextmanager
def quiet():
    """Swallows standard output (open prints one report line per image)."""
    with contextlib.redirect_stdout(io.StringIO()):
        yield


def report(title, rows):
    """Prints (label, seconds, baseline label, baseline seconds) rows as ratios."""
    print(title)
    print(f"  {'ours':34} {'ms':>8}   {'baseline':34} {'ms':>8} {'ratio':>6}")
    for label, ours, base_label, base in rows:
        print(f"  {label:34} {ours * 1e3:8.1f}   {base_label:34} {base * 1e3:8.1f} {ours / base:6.2f}")
