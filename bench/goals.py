"""The performance goals, measured in one run and printed as one table.

The test image is a 3000 x 2000 photo-like RGB PNG written by libpng with its
adaptive filters and 8 KiB IDAT chunks (through imagecodecs.png_encode, else
cv2.imencode; with neither, Pillow's file with its IDAT stream re-cut into
8 KiB chunks, compressed data and filters unchanged). Every time is the
median of interleaved rounds (each contender once per round, in rotating
order), so the other work on a noisy machine spreads over all of them.

- open: SimpleImage.open(path) against zlib.decompress of the file's joined
  IDAT data, libspng (imagecodecs.spng_decode; pyspng uses libspng too),
  Pillow's Image.open(path).tobytes(), and the other peers side by side. The
  peers that take bytes are given the file read inside the timing.
- kinds (bench/goals_kinds.py): open of every kind of PNG people have
  (bench/kinds.py: photos, screenshot-like images written by Pillow and
  ImageMagick, flat art with filter None, 1,000 icons from bytes, a 1 x 1 PNG
  from bytes), each against libspng, libdeflate's bare inflate of its IDAT
  data (imagecodecs.deflate_decode, given the inflated size), pyspng, Pillow,
  OpenCV and zlib.decompress, as one table; standard output is a writer that
  does nothing. The 1 x 1 row also times the report line alone (print to that
  writer): the goal is what an open costs beyond it.
- save: an image opened from the PNG (chunks kept, each row refiltered with its
  own filter type) and one built from the samples (a fresh PNG), each against
  zlib.compress of exactly the scanlines it deflates (whose bytes it must
  write), in a fresh interpreter: with the worker threads (wall and CPU time
  of all threads), with TAVOLIN_THREADS=1, and two saves at once on two
  threads against two zlib.compress calls in a row.
- memory: growth of the peak resident size (VmHWM) in a fresh interpreter,
  over the image's own buffers (samples + alpha); for save the peak is reset
  to the resident size just before the call, when the image exists, and the
  size of the file written is shown beside it (the file is held whole before
  it is written, so it is the floor).
- BMP: open and save of a 3000 x 2000 BMP against the build of commit
  dab710c, both timed in fresh interpreters taking turns. That build comes
  from scripts/bench-baseline (or BENCH_BASELINE=/path/to/its/python);
  without it the rows print n/a.
- threads: the same opens done by one thread, then split over two
  (bench_threads.py), as a throughput ratio, in a fresh interpreter (the
  peers leave thread pools and a heap of their own in this one). A save
  uses every core on its own, so two threads saving gain nothing over one:
  saves are measured against zlib instead (above).

Peers missing from the environment (`pip install .[bench]`) print n/a.
"""

import io
import os
import statistics
import subprocess
import sys
import time
import zlib
from collections import Counter
from pathlib import Path

import numpy as np
from PIL import Image

from _common import parse_chunks, photo_like, quiet, scratch_folder
from bench_threads import ROUNDS as THREAD_ROUNDS
from goals_common import (
    HEIGHT, RGBA_HEIGHT, RGBA_WIDTH, WIDTH, cv2, idat_data, imagecodecs, interleaved, ms, pyspng, ratio,
)
from goals_kinds import measure_kinds
from Tavolin.simpleImage_ext import SimpleImage

IDAT_SIZE = 8192
OPEN_ROUNDS = 9
SAVE_ROUNDS = 9
MEMORY_ROUNDS = 3
BMP_ROUNDS = 15
BMP_CALLS = 9  # calls per fresh interpreter; its median is that round's figure
ROOT = Path(__file__).resolve().parent.parent
BASELINE_COMMIT = "dab710c"
FILTER_NAMES = ["None", "Sub", "Up", "Average", "Paeth"]


# -- the test files ---------------------------------------------------------


def chunk(kind, data):
    crc = zlib.crc32(data, zlib.crc32(kind)) & 0xFFFFFFFF
    return len(data).to_bytes(4, "big") + kind + data + crc.to_bytes(4, "big")


def recut_idat(data, size):
    """The same PNG with its joined IDAT data cut into chunks of `size` bytes."""
    chunks = list(parse_chunks(data))
    stream = b"".join(body for kind, body in chunks if kind == b"IDAT")
    out, placed = [data[:8]], False
    for kind, body in chunks:
        if kind != b"IDAT":
            out.append(chunk(kind, body))
        elif not placed:
            out.extend(chunk(b"IDAT", stream[i : i + size]) for i in range(0, len(stream), size))
            placed = True
    return b"".join(out)


def libpng_png(samples, width, height, channels):
    """(PNG bytes written by libpng with adaptive filters and 8 KiB IDATs, writer)."""
    array = np.frombuffer(samples, np.uint8).reshape(height, width, channels)
    if imagecodecs is not None:
        return imagecodecs.png_encode(array, level=6), f"{imagecodecs.png_version()} (imagecodecs.png_encode, level 6)"
    if cv2 is not None:
        bgr = array[..., [2, 1, 0, 3][:channels]]
        ok, encoded = cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 6])
        assert ok
        return encoded.tobytes(), "libpng (cv2.imencode, level 6)"
    mode = "RGB" if channels == 3 else "RGBA"
    pillow = Image.frombytes(mode, (width, height), samples)
    buffer = io.BytesIO()
    pillow.save(buffer, "PNG")
    return recut_idat(buffer.getvalue(), IDAT_SIZE), "Pillow, IDAT data re-cut into 8 KiB chunks"


def describe(data, width, channels):
    sizes = Counter(len(body) for kind, body in parse_chunks(data) if kind == b"IDAT")
    raw = zlib.decompress(idat_data(data))
    stride = width * channels + 1
    filters = Counter(raw[y] for y in range(0, len(raw), stride))
    common, count = sizes.most_common(1)[0]
    return (
        f"{sum(sizes.values())} IDAT chunks ({count} of {common} bytes); row filters "
        + ", ".join(f"{FILTER_NAMES[f]} {n}" for f, n in sorted(filters.items()))
    )


# -- memory, in fresh interpreters ---------------------------------------------

MEMORY_PROBE = """
import contextlib, gc, io, sys
from Tavolin.simpleImage_ext import SimpleImage

def high_water():  # peak resident size of this process, in bytes
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

def reset_peak():  # the peak becomes the present resident size (Linux 4.0 on)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

mode, source, target = sys.argv[1:4]
with contextlib.redirect_stdout(io.StringIO()):
    if mode == "open":
        reset_peak()
        before = high_water()
        image = SimpleImage.open(source)
    else:
        image = SimpleImage.open(source)
        if mode == "save-fresh":
            image = SimpleImage(image.width, image.height, bytes(image.pixels))
        gc.collect()
        reset_peak()
        before = high_water()
        image.save(target)
grown = high_water() - before
print(grown, len(image.pixels) + len(image._alpha or b""))
"""
# (ru_maxrss would not do: Linux carries it over from the parent across exec.)

THREAD_PROBE = """
import contextlib, io, os, statistics, sys
from bench_threads import measure
from Tavolin.simpleImage_ext import SimpleImage

source, folder = sys.argv[1], sys.argv[2]
with contextlib.redirect_stdout(io.StringIO()):
    sources = {copy: os.path.join(folder, f"photo_{copy}.png") for copy in "ab"}
    for name in sources.values():
        with open(source, "rb") as f, open(name, "wb") as g:
            g.write(f.read())
    from_pngs = [SimpleImage.open(sources[copy]) for copy in "ab"]
    freshes = [SimpleImage(im.width, im.height, bytes(im.pixels)) for im in from_pngs]
    results = []
    for label, operations, count in [
        ("open", [lambda name=sources[c]: SimpleImage.open(name) for c in "ab"], 8),
    ]:
        rounds = measure(operations, count)
        results.append((label, statistics.median(o for o, _ in rounds), statistics.median(t for _, t in rounds), count))
for label, one, two, count in results:
    print(label, one, two, count)
"""


# Saves timed against zlib.compress of the same scanlines in a fresh
# interpreter: one save at a time (with the environment's TAVOLIN_THREADS), and
# two saves at once on two threads against two zlib.compress calls in a row.
SAVE_PROBE = """
import contextlib, io, os, statistics, sys, threading, time, zlib
from _common import parse_chunks
from Tavolin.simpleImage_ext import SimpleImage

source, folder, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with contextlib.redirect_stdout(io.StringIO()):
    opened = [SimpleImage.open(source) for _ in "ab"]
fresh = [SimpleImage(im.width, im.height, bytes(im.pixels)) for im in opened]
with open(source, "rb") as f:
    filtered = zlib.decompress(b"".join(body for kind, body in parse_chunks(f.read()) if kind == b"IDAT"))
stride = opened[0].width * 3
plain = b"".join(b"\\x00" + fresh[0].pixels[y * stride : (y + 1) * stride] for y in range(fresh[0].height))

def both(calls):
    threads = [threading.Thread(target=call) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

with contextlib.redirect_stdout(io.StringIO()):
    contenders = {
        "png": lambda: opened[0].save(os.path.join(folder, "p_a.png")),
        "png zlib": lambda: zlib.compress(filtered),
        "fresh": lambda: fresh[0].save(os.path.join(folder, "f_a.png")),
        "fresh zlib": lambda: zlib.compress(plain),
        "png two": lambda: both([lambda: opened[0].save(os.path.join(folder, "p_a.png")),
                                 lambda: opened[1].save(os.path.join(folder, "p_b.png"))]),
        "png two zlib": lambda: (zlib.compress(filtered), zlib.compress(filtered)),
    }
    times = {name: [] for name in contenders}
    cpu = {name: [] for name in contenders}
    names = list(contenders)
    for name in names:
        contenders[name]()
    for r in range(rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            start, start_cpu = time.perf_counter(), time.process_time()
            contenders[name]()
            times[name].append(time.perf_counter() - start)
            cpu[name].append(time.process_time() - start_cpu)
for name in names:
    print(name.replace(" ", "_"), statistics.median(times[name]), statistics.median(cpu[name]))
"""


def save_probe(source, folder, threads=None):
    """{name: (median wall s, median CPU s)} of SAVE_PROBE in a fresh interpreter."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = {k: v for k, v in os.environ.items() if k != "TAVOLIN_THREADS"}
    env["PYTHONPATH"] = here
    if threads is not None:
        env["TAVOLIN_THREADS"] = threads
    out = subprocess.run(
        [sys.executable, "-P", "-c", SAVE_PROBE, source, folder, str(SAVE_ROUNDS)],
        capture_output=True, text=True, check=True, cwd=folder, env=env,
    )
    return {name.replace("_", " "): (float(wall), float(cpu))
            for name, wall, cpu in (line.split() for line in out.stdout.splitlines())}


def peak_growth(mode, source, target):
    """Median over MEMORY_ROUNDS fresh interpreters of peak growth / image buffers."""
    ratios, sizes = [], []
    for _ in range(MEMORY_ROUNDS):
        out = subprocess.run(
            [sys.executable, "-P", "-c", MEMORY_PROBE, mode, source, target],
            capture_output=True, text=True, check=True, cwd=os.path.dirname(source),
        )
        grown, buffers = map(int, out.stdout.split())
        ratios.append(grown / buffers)
        sizes.append(grown)
    return statistics.median(ratios), statistics.median(sizes), buffers


# -- BMP against the baseline build ------------------------------------------------

BMP_PROBE = """
import contextlib, io, statistics, sys, time
from Tavolin.simpleImage_ext import SimpleImage

source, target, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])

def timed(function, into):
    start, start_cpu = time.perf_counter(), time.process_time()
    function()
    into[0].append(time.perf_counter() - start)
    into[1].append(time.process_time() - start_cpu)

with contextlib.redirect_stdout(io.StringIO()):
    image = SimpleImage.open(source)
    image.save(target)  # warm-up: page in the module, the file and the buffers
    # Each operation in a loop of its own, as bench_bmp.py does: alternating
    # them would time each open after a save has churned the caches, a cost
    # that depends on how the other operation is built.
    opens, saves = ([], []), ([], [])
    for _ in range(calls):
        timed(lambda: SimpleImage.open(source), opens)
    for _ in range(calls):
        timed(lambda: image.save(target), saves)
print(*(statistics.median(times) for times in opens + saves))
"""


def baseline_python():
    """The baseline build's interpreter, or None: BENCH_BASELINE (an interpreter,
    or a folder holding bin/python or venv/bin/python), else what
    scripts/bench-baseline built."""
    given = os.environ.get("BENCH_BASELINE")
    if given is not None:
        base = Path(given)
        candidates = [base, base / "bin" / "python", base / "venv" / "bin" / "python"]
    else:
        candidates = [ROOT / "build" / f"baseline-{BASELINE_COMMIT}" / "venv" / "bin" / "python"]
    for candidate in candidates:
        if candidate.is_file():
            check = subprocess.run([str(candidate), "-P", "-c", "import Tavolin.simpleImage_ext"], capture_output=True)
            if check.returncode == 0:
                return str(candidate)
    return None


def bmp_times(pythons, source, folder):
    """{name: (open s, open CPU s, save s, save CPU s)}, medians over BMP_ROUNDS
    rounds, the interpreters taking turns (the first to go alternates)."""
    results = {name: ([], [], [], []) for name in pythons}
    names = list(pythons)
    for r in range(BMP_ROUNDS):
        for name in names if r % 2 == 0 else names[::-1]:
            out = subprocess.run(
                [pythons[name], "-P", "-c", BMP_PROBE, source, os.path.join(folder, f"{name}.bmp"), str(BMP_CALLS)],
                capture_output=True, text=True, check=True, cwd=folder,
            )
            for times, value in zip(results[name], map(float, out.stdout.split())):
                times.append(value)
    return {name: tuple(map(statistics.median, times)) for name, times in results.items()}


# -- the table -----------------------------------------------------------------------


class Goals:
    def __init__(self):
        self.rows = []

    def add(self, measure, value, goal, at_most=True, detail="", cpu=None):
        """value: a ratio or None (n/a), which the goal judges; goal: the
        bound; cpu: the same ratio in CPU time, shown beside it."""
        if value is None:
            shown, result = "n/a", "n/a"
        else:
            met = value <= goal if at_most else value >= goal
            shown, result = f"{value:.2f}", "pass" if met else "FAIL"
        shown += f" ({detail})" if detail and value is not None else ""
        bound = ("≤ " if at_most else "≥ ") + f"{goal:g}"
        self.rows.append((measure, shown, bound, result, "—" if cpu is None else f"{cpu:.2f}"))

    def print(self):
        print("| measure | value | goal | result | in CPU time |")
        print("|---|---|---|---|---|")
        for row in self.rows:
            print("| " + " | ".join(row) + " |")
        passed = sum(row[3] == "pass" for row in self.rows)
        failed = sum(row[3] == "FAIL" for row in self.rows)
        print(f"\n{passed} pass, {failed} fail, {len(self.rows) - passed - failed} n/a")


def main():
    # --kinds: the table of every kind of PNG and its goals only.
    only_kinds = sys.argv[1:] == ["--kinds"]
    began = time.perf_counter()
    load = os.getloadavg()[0]
    goals = Goals()
    samples = photo_like(WIDTH, HEIGHT)
    with scratch_folder() as folder:
        def path(name):
            return os.path.join(folder, name)

        png, writer = libpng_png(samples, WIDTH, HEIGHT, 3)
        with open(path("photo.png"), "wb") as f:
            f.write(png)
        rgba_samples = photo_like(RGBA_WIDTH, RGBA_HEIGHT, seed=1)
        alpha = bytes(((x * 255) // RGBA_WIDTH) for x in range(RGBA_WIDTH)) * RGBA_HEIGHT
        rgba = bytearray(RGBA_WIDTH * RGBA_HEIGHT * 4)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = rgba_samples[0::3], rgba_samples[1::3], rgba_samples[2::3], alpha
        with open(path("photo-rgba.png"), "wb") as f:
            f.write(libpng_png(bytes(rgba), RGBA_WIDTH, RGBA_HEIGHT, 4)[0])
        Image.frombytes("RGB", (WIDTH, HEIGHT), samples).save(path("photo.bmp"))
        print(f"test image: {WIDTH}x{HEIGHT} photo-like RGB PNG, {len(png) / 1e6:.1f} MB, written by {writer}")
        print(f"  {describe(png, WIDTH, 3)}")
        print(f"  peers: imagecodecs {getattr(imagecodecs, '__version__', 'n/a')}, pyspng {getattr(pyspng, '__version__', 'n/a')}, "
              f"OpenCV {getattr(cv2, '__version__', 'n/a')}, Pillow {Image.__version__}, zlib {zlib.ZLIB_RUNTIME_VERSION}")
        if load > (os.cpu_count() or 1) - 0.5:
            print(f"  note: load average {load:.2f} on {os.cpu_count()} cores: other work is running, "
                  "wall times stretch and two threads cannot get two cores")
        print(flush=True)

        # -- every kind of PNG
        measure_kinds(folder, goals)
        if only_kinds:
            goals.print()
            print(f"({time.perf_counter() - began:.0f} s; load average {load:.2f} at the start, "
                  f"{os.getloadavg()[0]:.2f} at the end, {os.cpu_count()} cores)")
            return

        # -- open
        source = path("photo.png")
        idat = idat_data(png)

        def read():
            with open(source, "rb") as f:
                return f.read()

        contenders = {
            "ours: SimpleImage.open(path)": lambda: SimpleImage.open(source),
            "zlib.decompress(joined IDAT data)": lambda: zlib.decompress(idat),
            "imagecodecs.spng_decode (libspng)": imagecodecs and (lambda: imagecodecs.spng_decode(read())),
            "pyspng.load (libspng)": pyspng and (lambda: pyspng.load(read())),
            "imagecodecs.png_decode (libpng)": imagecodecs and (lambda: imagecodecs.png_decode(read())),
            "cv2.imread(path, IMREAD_UNCHANGED)": cv2 and (lambda: cv2.imread(source, cv2.IMREAD_UNCHANGED)),
            "cv2.imdecode": cv2 and (lambda: cv2.imdecode(np.frombuffer(read(), np.uint8), cv2.IMREAD_UNCHANGED)),
            "Pillow Image.open(path).tobytes()": lambda: Image.open(source).tobytes(),
        }
        cpu = {}
        with quiet():
            opened = interleaved(contenders, OPEN_ROUNDS, cpu)
        ours = opened["ours: SimpleImage.open(path)"]
        ours_cpu = cpu["ours: SimpleImage.open(path)"]
        print(f"open of the test PNG, medians of {OPEN_ROUNDS} interleaved rounds (peers given bytes read the file in the timing)")
        print("| decoder | time | ours ÷ it | CPU time | ours ÷ it, CPU |")
        print("|---|---|---|---|---|")
        for name, seconds in opened.items():
            if seconds:
                shown = f"{ms(seconds)} | {ours / seconds:.2f} | {ms(cpu[name])} | {ours_cpu / cpu[name]:.2f}"
            else:
                shown = "n/a | n/a | n/a | n/a"
            print(f"| {name} | {shown} |")
        print(flush=True)
        for measure, name, goal in [
            ("open ÷ zlib.decompress of the same IDAT data", "zlib.decompress(joined IDAT data)", 0.6),
            ("open ÷ libspng (imagecodecs.spng_decode)", "imagecodecs.spng_decode (libspng)", 0.9),
            ("open ÷ Pillow Image.open(p).tobytes()", "Pillow Image.open(path).tobytes()", 0.5),
        ]:
            other = opened[name]
            goals.add(measure, ratio(ours, other), goal, detail=other and f"{ms(ours)} / {ms(other)}",
                      cpu=ratio(ours_cpu, cpu[name]))

        # -- save
        with quiet():
            from_png = SimpleImage.open(source)
        fresh = SimpleImage(WIDTH, HEIGHT, samples)
        filtered = zlib.decompress(idat)  # the rows as filtered: the saver refilters each the same way
        plain = b"".join(b"\x00" + samples[y * WIDTH * 3 : (y + 1) * WIDTH * 3] for y in range(HEIGHT))
        for name, image, stream in [("png", from_png, filtered), ("fresh", fresh, plain)]:
            with quiet():
                image.save(path("check.png"))
            with open(path("check.png"), "rb") as f:
                written = idat_data(f.read())
            assert written == zlib.compress(stream), f"save ({name}) writes other bytes than zlib.compress"
        # Each in a fresh interpreter: with the workers, then on one thread.
        shared = save_probe(path("photo.png"), folder)
        alone = save_probe(path("photo.png"), folder, threads="1")
        for name, label in [("png", "chunk-preserving"), ("fresh", "fresh")]:
            (ours, ours_cpu), (theirs, theirs_cpu) = shared[name], shared[name + " zlib"]
            goals.add(f"save {label} ÷ zlib.compress of its scanlines", ratio(ours, theirs), 0.5,
                      detail=f"{ms(ours)} / {ms(theirs)}; same bytes", cpu=ratio(ours_cpu, theirs_cpu))
            goals.add(f"save {label}, CPU time of all threads ÷ zlib.compress's", ratio(ours_cpu, theirs_cpu), 0.9,
                      detail=f"{ms(ours_cpu)} / {ms(theirs_cpu)}")
            (one, one_cpu), (theirs, theirs_cpu) = alone[name], alone[name + " zlib"]
            goals.add(f"save {label} ÷ zlib.compress, TAVOLIN_THREADS=1", ratio(one, theirs), 0.8,
                      detail=f"{ms(one)} / {ms(theirs)}", cpu=ratio(one_cpu, theirs_cpu))
        (two, two_cpu), (theirs, theirs_cpu) = shared["png two"], shared["png two zlib"]
        goals.add("two saves at once on two threads ÷ two zlib.compress in a row", ratio(two, theirs), 0.55,
                  detail=f"{ms(two)} / {ms(theirs)}", cpu=ratio(two_cpu, theirs_cpu))

        # -- memory
        for measure, mode, source_name, goal in [
            ("peak growth of open (path) ÷ image size, RGB 3000x2000", "open", "photo.png", 1.2),
            ("peak growth of open (path) ÷ image size, RGBA 2000x1500", "open", "photo-rgba.png", 1.2),
            ("peak growth of save chunk-preserving ÷ image size", "save-png", "photo.png", 0.9),
            ("peak growth of save fresh ÷ image size", "save-fresh", "photo.png", 0.9),
        ]:
            value, grown, buffers = peak_growth(mode, path(source_name), path("memory.png"))
            detail = f"{grown / 1e6:.1f} / {buffers / 1e6:.1f} MB"
            if mode.startswith("save"):
                # The file is held whole before it is written (an IDAT chunk
                # gives its length before its data): its size is the floor.
                written = os.path.getsize(path("memory.png"))
                detail += f"; the file alone {written / 1e6:.1f} MB, {written / buffers:.2f}"
            goals.add(measure, value, goal, detail=detail)

        # -- BMP against the baseline build
        baseline = baseline_python()
        if baseline is None:
            print(f"BMP baseline: no build of {BASELINE_COMMIT} (run scripts/bench-baseline or set BENCH_BASELINE)\n")
            bmp = {}
        else:
            bmp = bmp_times({"ours": sys.executable, "baseline": baseline}, path("photo.bmp"), folder)
        for index, measure, goal in [(0, "BMP open 3000x2000 ÷ build of dab710c", 0.6), (2, "BMP save 3000x2000 ÷ build of dab710c", 0.8)]:
            if bmp:
                ours_t, base_t = bmp["ours"][index], bmp["baseline"][index]
                goals.add(measure, ratio(ours_t, base_t), goal, detail=f"{ms(ours_t)} / {ms(base_t)}",
                          cpu=ratio(bmp["ours"][index + 1], bmp["baseline"][index + 1]))
            else:
                goals.add(measure, None, goal)

        # -- two threads against one, in a fresh interpreter: the peers run
        # above leave thread pools and a heap of their own in this one
        here = os.path.dirname(os.path.abspath(__file__))
        out = subprocess.run(
            [sys.executable, "-P", "-c", THREAD_PROBE, path("photo.png"), folder],
            capture_output=True, text=True, check=True, cwd=folder, env={**os.environ, "PYTHONPATH": here},
        )
        for line in out.stdout.splitlines():
            label, one, two, count = line.rsplit(" ", 3)
            one, two, count = float(one), float(two), int(count)
            goals.add(f"two threads ÷ one, {label} (throughput)", one / two, 1.6, at_most=False,
                      detail=f"{ms(one / count)} / {ms(two / count)} per call")

    print(f"goals (medians of interleaved rounds; memory: medians of {MEMORY_ROUNDS} fresh interpreters; "
          f"threads: {THREAD_ROUNDS} rounds).\nThe result follows the wall-time ratio; beside it the same ratio "
          "in CPU time, which leaves out the time spent waiting for a core")
    goals.print()
    # Other work on the machine shows here first: with a load near the number
    # of cores, two threads cannot get two cores.
    print(f"({time.perf_counter() - began:.0f} s; load average {load:.2f} at the start, "
          f"{os.getloadavg()[0]:.2f} at the end, {os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
