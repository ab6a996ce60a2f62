"""Many files: `tavolin convert SRC -o DIR --to bmp` on 2,000 PNGs.

The files: 1,000 icons (RGBA, 16 to 64 px square), 500 photo-like and 500
screenshot-like 640 x 480 RGB images, in a mixed order, written by Pillow with
its defaults. They are made once, with numpy and Pillow, and kept in
build/bench-batch/ (delete the folder to make them again).

Each contender converts all of them to BMP in a fresh process, into a folder
in memory (/dev/shm where there is one), removed after each run:

- `tavolin convert` with --jobs 1 and with --jobs 2, stderr a pipe (no bar);
- `tavolin convert` with --jobs 2 and stderr a pseudo-terminal, which draws
  the progress bar (read and thrown away by a thread here);
- a plain Pillow loop in one thread: open, convert RGBA to RGB (BMP has no
  alpha, as the tool drops it), save as BMP.

Times are wall times of the whole process (interpreter start included, the
same for all), in interleaved rounds, the order rotating from round to round;
the CPU time (user + system) of each process is given beside them. Each goal
is the median over the rounds of that round's ratio, so that other work on
the machine, which comes and goes, weighs on both sides of a ratio alike.
The goals: --jobs 2 converts at least 1.7x as many files a second as --jobs
1; --jobs 1 takes at most half the time of the Pillow loop; the bar costs at
most 2 %.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
from PIL import Image

from _common import scratch_folder

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "build" / "bench-batch" / "sources"
STAMP = SOURCES / "complete-v1"
ICONS, PHOTOS, SCREENS = 1000, 500, 500
WIDTH, HEIGHT = 640, 480
ROUNDS = 9

PILLOW_LOOP = """
import os, sys
from PIL import Image

source, target = sys.argv[1:3]
os.makedirs(target, exist_ok=True)
for name in sorted(os.listdir(source)):
    if not name.endswith(".png"):
        continue
    with Image.open(os.path.join(source, name)) as im:
        if im.mode != "RGB":
            im = im.convert("RGB")
        im.save(os.path.join(target, name[:-4] + ".bmp"))
"""


# -- the files ------------------------------------------------------------------


def photo(rng):
    """Smooth waves per channel, a vignette and sensor-like noise."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    channels = []
    for _ in range(3):
        fx, fy, fd = rng.uniform(0.004, 0.03, 3)
        px, py = rng.uniform(0, 6.3, 2)
        wave = 70 * np.sin(x * fx + px) + 50 * np.cos(y * fy + py) + 30 * np.sin((x + y) * fd)
        channels.append(wave + rng.uniform(90, 160))
    image = np.stack(channels, axis=-1)
    vignette = 1 - 0.35 * (((x - WIDTH / 2) / WIDTH) ** 2 + ((y - HEIGHT / 2) / HEIGHT) ** 2)[..., None]
    image = image * vignette + rng.normal(0, 4, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def screenshot(rng):
    """A window: a flat background, a title bar, a side panel, lines of 'text'."""
    image = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    image[:] = rng.integers(225, 256, 3)
    image[:28] = rng.integers(40, 90, 3)
    panel = int(rng.integers(120, 200))
    image[28:, :panel] = rng.integers(200, 240, 3)
    for top in range(40, HEIGHT - 12, 16):
        for left_edge, right_edge in ((8, panel - 8), (panel + 16, WIDTH - 16)):
            x = left_edge
            while x < right_edge - 10:
                word = int(rng.integers(8, 48))
                image[top:top + 8, x:min(x + word, right_edge)] = rng.integers(0, 70, 3)
                x += word + int(rng.integers(4, 9))
    for _ in range(int(rng.integers(1, 4))):  # a picture or a chart in the page
        h, w = int(rng.integers(40, 140)), int(rng.integers(60, 220))
        top, left = int(rng.integers(30, HEIGHT - h)), int(rng.integers(panel, WIDTH - w))
        image[top:top + h, left:left + w] = np.linspace(rng.integers(0, 256, 3), rng.integers(0, 256, 3), w)
    return image


def icon(rng):
    """A disc with a gradient and a soft edge on a transparent square."""
    size = int(rng.integers(16, 65))
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    radius = np.hypot(x - size / 2 + 0.5, y - size / 2 + 0.5)
    alpha = np.clip((size / 2 - radius) * 2, 0, 1) * 255
    colour = np.linspace(rng.integers(0, 256, 3), rng.integers(0, 256, 3), size)[None, :, :] * np.ones((size, 1, 1))
    return np.dstack([colour, alpha]).astype(np.uint8)


def make_sources():
    """The 2,000 PNGs in SOURCES, made once; their names mix the kinds."""
    if STAMP.exists():
        return
    print(f"making {ICONS + PHOTOS + SCREENS} PNGs in {SOURCES} (once) ...", flush=True)
    shutil.rmtree(SOURCES, ignore_errors=True)
    SOURCES.mkdir(parents=True)
    rng = np.random.default_rng(2026)
    kinds = ["icon"] * ICONS + ["photo"] * PHOTOS + ["screen"] * SCREENS
    rng.shuffle(kinds)
    makers = {"icon": icon, "photo": photo, "screen": screenshot}
    for number, kind in enumerate(kinds):
        Image.fromarray(makers[kind](rng)).save(SOURCES / f"{number:04}-{kind}.png")
    STAMP.write_text("1000 icons, 500 photos, 500 screenshots\n")


# -- the runs -------------------------------------------------------------------


def drain(fd, into):
    """Reads a pseudo-terminal's other side until the tool has closed it."""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        into.append(len(data))


def run(command, terminal=False):
    """(wall seconds, CPU seconds, what stderr got) of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    if terminal:
        main_side, tool_side = os.openpty()
        got = []
        reader = threading.Thread(target=drain, args=(main_side, got))
        reader.start()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=tool_side)
        os.close(tool_side)
        child.wait()
        reader.join()
        os.close(main_side)
        err = f"{sum(got)} bytes on the terminal"
    else:
        child = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = child.stderr
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(command)} ended with {child.returncode}:\n{err}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu, err


def check_outputs(ours, pillows, count=60):
    """Our BMPs hold the pixels of Pillow's, on a sample of the files."""
    names = sorted(os.listdir(ours))
    assert len(names) == ICONS + PHOTOS + SCREENS, len(names)
    for name in names[:: max(1, len(names) // count)]:
        with Image.open(os.path.join(ours, name)) as a, Image.open(os.path.join(pillows, name)) as b:
            assert a.size == b.size and a.tobytes() == b.tobytes(), name


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--rounds", type=int, default=ROUNDS)
    rounds = options.parse_args().rounds
    began, load = time.perf_counter(), os.getloadavg()[0]
    make_sources()
    total = sum(p.stat().st_size for p in SOURCES.glob("*.png"))
    tool = [sys.executable, "-m", "Tavolin", "convert", str(SOURCES), "--to", "bmp"]
    with scratch_folder() as folder:
        def out(name):
            return os.path.join(folder, name)

        contenders = {
            "tavolin convert --jobs 1": lambda: run([*tool, "-o", out("jobs1"), "--jobs", "1"]),
            "tavolin convert --jobs 2": lambda: run([*tool, "-o", out("jobs2"), "--jobs", "2"]),
            "tavolin convert --jobs 2, bar on a terminal": lambda: run([*tool, "-o", out("bar"), "--jobs", "2"],
                                                                       terminal=True),
            "Pillow loop (one thread)": lambda: run([sys.executable, "-c", PILLOW_LOOP, str(SOURCES), out("pillow")]),
        }
        folders = {"tavolin convert --jobs 1": "jobs1", "tavolin convert --jobs 2": "jobs2",
                   "tavolin convert --jobs 2, bar on a terminal": "bar", "Pillow loop (one thread)": "pillow"}
        names = list(contenders)
        wall = {name: [] for name in names}
        cpu = {name: [] for name in names}
        for r in range(rounds + 1):  # round 0 warms the page cache and checks the outputs
            shift = r % len(names)
            for name in names[shift:] + names[:shift]:
                seconds, cpu_seconds, _ = contenders[name]()
                if r:
                    wall[name].append(seconds)
                    cpu[name].append(cpu_seconds)
                if r or folders[name] not in ("jobs1", "pillow"):
                    shutil.rmtree(out(folders[name]))
            if r == 0:
                check_outputs(out("jobs1"), out("pillow"))
                shutil.rmtree(out("jobs1"))
                shutil.rmtree(out("pillow"))
                print("round 0 (warm-up): the outputs hold Pillow's pixels", flush=True)
            else:
                print(f"round {r}: " + ", ".join(f"{name} {wall[name][-1]:.2f} s" for name in names), flush=True)

    med = {name: statistics.median(times) for name, times in wall.items()}
    med_cpu = {name: statistics.median(times) for name, times in cpu.items()}
    one, two, bar, pillow = names

    def paired(a, b, times=wall):
        """The median over the rounds of a's time ÷ b's in the same round."""
        return statistics.median(x / y for x, y in zip(times[a], times[b]))

    count = ICONS + PHOTOS + SCREENS
    print(f"\nconvert to BMP: {count} PNGs ({ICONS} RGBA icons of 16-64 px, {PHOTOS} photo-like and "
          f"{SCREENS} screenshot-like {WIDTH}x{HEIGHT} RGB; {total / 1e6:.0f} MB), fresh processes, "
          f"medians of {rounds} interleaved rounds")
    print("| run | wall time | files/s | CPU time |")
    print("|---|---|---|---|")
    for name in names:
        print(f"| {name} | {med[name]:.2f} s | {count / med[name]:.0f} | {med_cpu[name]:.2f} s |")
    rows = [
        ("--jobs 2 ÷ --jobs 1, throughput", paired(one, two), 1.7, False, f"{med[one]:.2f} s / {med[two]:.2f} s",
         None),
        ("--jobs 1 ÷ Pillow loop, time", paired(one, pillow), 0.5, True, f"{med[one]:.2f} s / {med[pillow]:.2f} s",
         paired(one, pillow, cpu)),
        ("bar on ÷ bar off (--jobs 2), time", paired(bar, two), 1.02, True, f"{med[bar]:.2f} s / {med[two]:.2f} s",
         paired(bar, two, cpu)),
    ]
    print(f"\ngoals (medians of the {rounds} rounds' ratios; beside them the same in CPU time)")
    print("| measure | value | goal | result | in CPU time |")
    print("|---|---|---|---|---|")
    for measure, value, goal, at_most, detail, in_cpu in rows:
        met = value <= goal if at_most else value >= goal
        shown_cpu = "—" if in_cpu is None else f"{in_cpu:.2f}"
        print(f"| {measure} | {value:.2f} ({detail}) | {'≤' if at_most else '≥'} {goal:g} | "
              f"{'pass' if met else 'FAIL'} | {shown_cpu} |")
    for label, a, b in [("--jobs 2 ÷ --jobs 1", one, two), ("bar on ÷ off", bar, two)]:
        print(f"{label} per round: {' '.join(f'{x / y:.2f}' for x, y in zip(wall[a], wall[b]))}")
    print(f"({time.perf_counter() - began:.0f} s; load average {load:.2f} at the start, "
          f"{os.getloadavg()[0]:.2f} at the end, {os.cpu_count()} cores)")

if __name__ == "__main__":
    main()
