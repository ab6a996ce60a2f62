"""The core's inflation: the fast inflater against zlib alone.

Builds bench/inflate_bench.cpp twice with the codec core, once as it is and
once with SIMPLEIMAGE_ZLIB_INFLATE=1 (inflateStream with zlib alone, as
before the fast inflater), then times both on the same streams, the two
builds taking turns so that a noisy machine slows both alike. Reports the
median of each and the ratio (zlib time / fast time: above 1 is faster).

The streams: the image data of a 3000 x 2000 photo-like RGB image as Pillow
saves it (its own filter choice and zlib settings), the same scanlines
Paeth-filtered and compressed by zlib.compress at level 6 (the default
strategy: many short matches), and highly compressible data (a flat-shaded
graphic and repeated text). "decode" rows run the whole PNG image data decode
(inflation, unfiltering, planes) instead of inflation alone.

    python bench/bench_inflate.py [--rounds N]
"""

import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

from _common import parse_chunks, photo_like

ROOT = Path(__file__).resolve().parent.parent
CORE = ROOT / "Tavolin" / "simpleImage_ext" / "core"
WIDTH, HEIGHT = 3000, 2000


def build(folder):
    """The benchmark program with the fast inflater and with zlib alone."""
    gxx = shutil.which(os.environ.get("CXX", "g++"))
    if gxx is None:
        sys.exit("bench_inflate: no C++ compiler (g++ or $CXX)")
    programs = {}
    for name, defines in (("fast", []), ("zlib", ["-DSIMPLEIMAGE_ZLIB_INFLATE=1"])):
        exe = folder / f"inflate_bench_{name}"
        subprocess.run(
            [gxx, "-std=c++20", "-O3", "-DNDEBUG", *defines, str(ROOT / "bench" / "inflate_bench.cpp")]
            + [str(p) for p in sorted(CORE.glob("*.cpp"))]
            + ["-lz", "-o", str(exe)],
            check=True,
        )
        programs[name] = exe
    return programs


def paeth_scanlines(rgb, width, height):
    """Every row Paeth-filtered, as scanlines (numpy does the arithmetic)."""
    import numpy as np

    a = np.frombuffer(rgb, np.uint8).reshape(height, width * 3).astype(np.int16)
    up = np.vstack([np.zeros((1, width * 3), np.int16), a[:-1]])
    left = np.hstack([np.zeros((height, 3), np.int16), a[:, :-3]])
    up_left = np.hstack([np.zeros((height, 3), np.int16), up[:, :-3]])
    p = left + up - up_left
    pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
    predicted = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, up_left))
    rows = np.hstack([np.full((height, 1), 4, np.uint8), ((a - predicted) & 255).astype(np.uint8)])
    return rows.tobytes()


def flat_graphic(width, height):
    """Scanlines of a flat-shaded graphic: bands of colour, filter type 0."""
    row_parts = []
    for y in range(height):
        colour = bytes([(y // 50 * 40) % 256, (y // 120 * 70) % 256, 200])
        stripe = bytes([30, 30, 30]) if y % 200 < 4 else colour
        row = stripe * (width // 3) + bytes([255, 255, 255]) * (width - width // 3)
        row_parts.append(b"\0" + row)
    return b"".join(row_parts)


def streams(folder):
    """(label, file, PNG width and height or None) of every stream timed."""
    from PIL import Image

    rgb = photo_like(WIDTH, HEIGHT, seed=1)
    png = io.BytesIO()
    Image.frombytes("RGB", (WIDTH, HEIGHT), rgb).save(png, "PNG")
    chunks = parse_chunks(png.getvalue())
    pillow = b"".join(data for kind, data in chunks if kind == b"IDAT")
    paeth = zlib.compress(paeth_scanlines(rgb, WIDTH, HEIGHT), 6)
    graphic = zlib.compress(flat_graphic(WIDTH, HEIGHT), 6)
    text = zlib.compress(b"".join(b"row %d: the quick brown fox jumps over the lazy dog\n" % (i % 97)
                                  for i in range(400000)), 6)
    found = []
    for label, data, size in (
        ("photo, Pillow's PNG", pillow, (WIDTH, HEIGHT)),
        ("photo, Paeth, zlib level 6", paeth, (WIDTH, HEIGHT)),
        ("flat graphic, zlib level 6", graphic, None),
        ("repeated text, zlib level 6", text, None),
    ):
        path = folder / f"stream{len(found)}.z"
        path.write_bytes(data)
        inflated = len(zlib.decompress(data))
        found.append((f"{label} ({len(data) >> 10} KiB -> {inflated >> 20} MiB)", path, None))
        if size:
            found.append((f"  decode: {label}", path, size))
    return found


def run(program, path, size, repeats):
    args = [str(program), str(repeats), str(path)] + ([str(v) for v in size] if size else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return [float(line) for line in out.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="turns of each build per stream (3 runs a turn)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        programs = build(folder)
        cases = streams(folder)
        print(f"inflateStream, medians of {args.rounds} x 3 interleaved runs (ms)")
        print(f"  {'stream':58} {'zlib':>8} {'fast':>8} {'ratio':>6}")
        for label, path, size in cases:
            times = {"zlib": [], "fast": []}
            for _ in range(args.rounds):
                for name in ("zlib", "fast"):
                    times[name] += run(programs[name], path, size, 3)
            old, new = statistics.median(times["zlib"]), statistics.median(times["fast"])
            print(f"  {label:58} {old:8.1f} {new:8.1f} {old / new:6.2f}")


if __name__ == "__main__":
    main()
