"""Peak memory of SimpleImage.open on hostile and normal files, and of save.

Each case runs in a fresh interpreter that imports the module, notes its peak
resident size, opens the file and reports how much the peak grew. The figure is
compared with the size of the image's own buffers (samples + alpha), which is
what a successful open must hold anyway.

The save cases open (or build) the image first, then reset the peak to the
current resident size (/proc/self/clear_refs) and report how much it grew
around save, against the same buffers. A PNG writer holds the whole file it
produces, so its own size (listed as "file MB") is the floor of that figure.

- bomb: a PNG of a few megabytes whose image data inflates to several
  gigabytes, declaring a 1000 x 1000 RGB image (refused as malformed);
- claimed BMP: a 54-byte BMP whose header claims 25000 x 25000 (a buffer just
  under the 32-bit limit; refused as incomplete);
- photo: a 3000 x 2000 photo-like RGB PNG and a 2000 x 1500 RGBA one, written by Pillow.

Saves of the 3000 x 2000 photo: PNG-sourced (Pillow's file, and its image data
cut into 8 KiB IDAT chunks), fresh (built from its samples, with and without
its filter types), BMP-sourced (written as BMP, and as PNG once its BMP header
is cleared).
"""

import os
import statistics
import struct
import subprocess
import sys
import zlib

from PIL import Image

from _common import parse_chunks, photo_like, scratch_folder

PROBE = """
import sys
from Tavolin.simpleImage_ext import SimpleImage

def high_water():  # peak resident size of this process, in bytes
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

before = high_water()
try:
    SimpleImage.open(sys.argv[1])
    outcome = "decoded"
except Exception as exc:
    outcome = f"{type(exc).__name__}: {exc}"
print(high_water() - before, outcome, sep="|")
"""
# (ru_maxrss would not do: Linux carries it over from the parent across exec.)

SAVE_PROBE = """
import contextlib, io, os, sys
from Tavolin.simpleImage_ext import SimpleImage

def high_water():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

kind, source, out = sys.argv[1:]
with contextlib.redirect_stdout(io.StringIO()):
    img = SimpleImage.open(source)
if kind.startswith("fresh"):
    filters = img._png_filters if kind == "fresh-filtered" else None
    img = SimpleImage(img.width, img.height, img.pixels, png_filters=filters)
elif kind == "bmp-as-png":
    img._bmp_header = None
with open("/proc/self/clear_refs", "w") as f:  # the peak starts again from here
    f.write("5")
before = high_water()
img.save(out)
print(high_water() - before, os.path.getsize(out), sep="|")
"""


def chunk(kind, data):
    crc = zlib.crc32(data, zlib.crc32(kind)) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def write_bomb(path, inflated_gib=4):
    compressor = zlib.compressobj(9)
    block = bytes(1 << 24)
    parts = [compressor.compress(block) for _ in range(inflated_gib * 64)]
    parts.append(compressor.flush())
    ihdr = struct.pack(">IIBBBBB", 1000, 1000, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))
    return inflated_gib << 30


def write_claimed_bmp(path):
    width = height = 25000
    header = b"BM" + struct.pack("<IHHI", 54, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info)


def peak_growth(path):
    out = subprocess.run([sys.executable, "-c", PROBE, path], capture_output=True, text=True, check=True)
    grown, outcome = out.stdout.strip().splitlines()[-1].split("|", 1)
    return int(grown), outcome


def rechunked(png, size):
    """The PNG file with its image data cut into IDAT chunks of `size` bytes."""
    chunks = parse_chunks(png)
    idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
    out = bytearray(png[:8])
    for kind, body in chunks:
        if kind == b"IDAT":
            if idat:
                for at in range(0, len(idat), size):
                    out += chunk(b"IDAT", idat[at : at + size])
                idat = b""
        else:
            out += chunk(kind, body)
    return bytes(out)


def save_growth(kind, source, out):
    done = subprocess.run([sys.executable, "-c", SAVE_PROBE, kind, source, out], capture_output=True, text=True, check=True)
    grown, size = done.stdout.strip().splitlines()[-1].split("|")
    return int(grown), int(size)


def save_cases(folder, photo, repeat=3):
    with open(photo, "rb") as f:
        png8k = os.path.join(folder, "photo-8k.png")
        with open(png8k, "wb") as g:
            g.write(rechunked(f.read(), 8192))
    bmp = os.path.join(folder, "photo.bmp")
    Image.open(photo).save(bmp)
    out = os.path.join(folder, "out")
    cases = [
        ("PNG-sourced (Pillow's file)", "open", photo),
        ("PNG-sourced (8 KiB IDATs)", "open", png8k),
        ("fresh, its filter types", "fresh-filtered", photo),
        ("fresh, filter type 0", "fresh", photo),
        ("BMP-sourced, as BMP", "open", bmp),
        ("BMP-sourced, as PNG", "bmp-as-png", bmp),
    ]
    buffers = 3000 * 2000 * 3
    print("peak resident growth of save (3000x2000 RGB), against the image's buffers; "
          f"median of {repeat} interleaved runs")
    print(f"  {'case':44} {'buffers MB':>11} {'file MB':>8} {'peak MB':>9} {'ratio':>7}")
    runs = {label: [] for label, _, _ in cases}
    sizes = {}
    for _ in range(repeat):
        for label, kind, source in cases:
            grown, sizes[label] = save_growth(kind, source, out)
            runs[label].append(grown)
    for label, _, _ in cases:
        grown = statistics.median(runs[label])
        print(f"  {label:44} {buffers / 1e6:11.1f} {sizes[label] / 1e6:8.1f} {grown / 1e6:9.1f} {grown / buffers:7.3f}")


def main():
    with scratch_folder() as folder:
        cases = []
        bomb = os.path.join(folder, "bomb.png")
        inflated = write_bomb(bomb)
        cases.append((f"bomb PNG ({os.path.getsize(bomb) / 1e6:.1f} MB -> {inflated / 2**30:.0f} GiB)", bomb, 1000 * 1000 * 3))
        claimed = os.path.join(folder, "claimed.bmp")
        write_claimed_bmp(claimed)
        cases.append(("54-byte BMP claiming 25000x25000", claimed, 25000 * 25000 * 3))
        photo = os.path.join(folder, "photo.png")
        Image.frombytes("RGB", (3000, 2000), photo_like(3000, 2000)).save(photo)
        cases.append(("3000x2000 RGB photo PNG", photo, 3000 * 2000 * 3))
        rgba = os.path.join(folder, "photo-rgba.png")
        rgb = photo_like(2000, 1500)
        Image.frombytes("RGB", (2000, 1500), rgb).convert("RGBA").save(rgba)
        cases.append(("2000x1500 RGBA photo PNG", rgba, 2000 * 1500 * 4))

        print("peak resident growth of SimpleImage.open, against the image's own buffers")
        print(f"  {'case':44} {'buffers MB':>11} {'peak MB':>9} {'ratio':>7}  outcome")
        for label, path, buffers in cases:
            grown, outcome = peak_growth(path)
            print(f"  {label:44} {buffers / 1e6:11.1f} {grown / 1e6:9.1f} {grown / buffers:7.3f}  {outcome}")
        print()
        save_cases(folder, photo)


if __name__ == "__main__":
    main()
