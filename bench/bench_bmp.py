"""open and save of a 3000x2000 24-bit BMP, by path, against another build.

    python bench/bench_bmp.py [--baseline PYTHON] [--rounds N]

PYTHON (or the environment variable SIMPLEIMAGE_BASELINE_PYTHON) is the
interpreter of a virtual environment with another build of the module
installed, e.g. one made from an older commit in its own worktree:

    git worktree add /tmp/bmp-base <commit> && (cd /tmp/bmp-base && scripts/setup)
    python bench/bench_bmp.py --baseline /tmp/bmp-base/.venv/bin/python

Each build runs in a worker process of its own (both import the same module
name), and the workers take turns, the order alternating from round to round;
the medians are quoted. Two ways of taking turns are measured:
- one call per turn: every call starts with the caches full of the other
  build's data, as when a program does other work between images;
- a batch of calls per turn, the first of each batch not counted: calls
  following each other, as when a program opens (or saves) many files in a row.
Each figure is given as wall time and as the CPU time of the process, which
other work on the machine disturbs less. Without a baseline this build is
compared with Pillow instead (a batch per turn only).
"""

import argparse
import contextlib
import io
import os
import statistics
import subprocess
import sys
import time

WIDTH, HEIGHT = 3000, 2000
OPERATIONS = ("open", "save")
BATCH = 6


def run_calls(action, count):
    """Times `count` calls of action(): a list of (wall, CPU) seconds."""
    times = []
    for _ in range(count):
        with contextlib.redirect_stdout(io.StringIO()):  # open prints a report line
            start, start_cpu = time.perf_counter(), time.process_time()
            action()
            times.append((time.perf_counter() - start, time.process_time() - start_cpu))
    return times


def worker(folder):
    """Reads commands "open N" or "save N" from stdin and prints the times of
    N such calls as one line of wall/CPU pairs."""
    from Tavolin.simpleImage_ext import SimpleImage

    source = os.path.join(folder, "source.bmp")
    out = os.path.join(folder, f"out-{os.getpid()}.bmp")
    with contextlib.redirect_stdout(io.StringIO()):
        image = SimpleImage.open(source)
    actions = {"open": lambda: SimpleImage.open(source), "save": lambda: image.save(out)}
    for command in sys.stdin:
        op, count = command.split()
        print(" ".join(f"{wall} {cpu}" for wall, cpu in run_calls(actions[op], int(count))), flush=True)


class Worker:
    def __init__(self, python, folder):
        self.process = subprocess.Popen(
            [python, os.path.abspath(__file__), "--worker", folder],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=folder,  # never the source tree: each worker imports its own installed build
        )

    def time(self, operation, count):
        self.process.stdin.write(f"{operation} {count}\n")
        self.process.stdin.flush()
        values = list(map(float, self.process.stdout.readline().split()))
        return list(zip(values[0::2], values[1::2]))

    def close(self):
        self.process.stdin.close()
        self.process.wait()


class Pillow:
    """Pillow in this process, standing in for a baseline build."""

    def __init__(self, folder):
        from PIL import Image

        source = os.path.join(folder, "source.bmp")
        out = os.path.join(folder, "pillow.bmp")
        image = Image.open(source).convert("RGB")
        self.actions = {"open": lambda: Image.open(source).tobytes(), "save": lambda: image.save(out, "BMP")}

    def time(self, operation, count):
        return run_calls(self.actions[operation], count)

    def close(self):
        pass


def measure(builds, op, rounds, batch):
    """Per build, the (wall, CPU) times of its counted calls."""
    times = {name: [] for name in builds}
    for round_ in range(rounds):
        for name in builds if round_ % 2 == 0 else list(reversed(builds)):
            calls = builds[name].time(op, batch)
            times[name] += calls[1:] if batch > 1 else calls
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default=os.environ.get("SIMPLEIMAGE_BASELINE_PYTHON"))
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker)

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import pngkit
    from _common import scratch_folder

    other = "baseline" if args.baseline else "Pillow"
    turns = [("one call per turn", 1), (f"{BATCH} calls per turn", BATCH)] if args.baseline else [("", BATCH)]
    with scratch_folder() as folder:
        with open(os.path.join(folder, "source.bmp"), "wb") as f:
            f.write(pngkit.build_bmp(WIDTH, HEIGHT, pngkit.photo_like(WIDTH, HEIGHT)))
        builds = {"ours": Worker(sys.executable, folder)}
        builds[other] = Worker(args.baseline, folder) if args.baseline else Pillow(folder)
        print(f"BMP {WIDTH}x{HEIGHT}, 24-bit, by path: medians over {args.rounds} rounds, in ms")
        print(f"  {'':26} {'':5} {'ours':>7} {other:>9} {'ratio':>6}")
        for op in OPERATIONS:
            for label, batch in turns:
                times = measure(builds, op, args.rounds, batch)
                for k, clock in enumerate(("wall", "CPU")):
                    ours = statistics.median(t[k] for t in times["ours"])
                    base = statistics.median(t[k] for t in times[other])
                    print(f"  {op:5} {label:20} {clock:5} {ours * 1e3:7.2f} {base * 1e3:9.2f} {ours / base:6.2f}")
        for build in builds.values():
            build.close()


if __name__ == "__main__":
    main()
