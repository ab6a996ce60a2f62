"""Repeated calls, successful or failing, leave memory and reference counts flat."""

import contextlib
import gc
import io
import os
import struct
import tempfile
import zlib

import pytest

import pngkit
from leakcheck import assert_flat
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

PIXELS = bytes(range(12))
CHUNKS = [(b"IHDR", bytes(13), 13)]
HEADER = {"xppm": 2835}


def image():
    return SimpleImage(2, 2, PIXELS, bytes(4), CHUNKS, HEADER, bytes(2))


def set_attributes(img):
    img.width = 2.5
    img.height = 2
    img.pixels = bytearray(12)
    img._alpha = [1]
    del img._png_chunks


OPERATIONS = {
    "construct": lambda img: SimpleImage(2, 2, PIXELS, bytes(4), CHUNKS, HEADER, bytes(2)),
    "construct by keyword": lambda img: SimpleImage(pixels=PIXELS, width=2, height=2),
    "attributes": set_attributes,
    "read attributes": lambda img: (img.size, img.width, img.pixels, img._bmp_header),
    "get pixel": lambda img: img._getPixel((1, 1)),
    "get pixel, generic path": lambda img: img._getPixel((True, 1.0)),
    "put pixel": lambda img: img._putPixel((1, 0), (1, 2.5, "3")),
    "put pixel, big ints": lambda img: img._putPixel((1, 0), (2**80, -(2**90), 7)),
    "copy": lambda img: img._copy(),
    "error: pixel length": lambda img: SimpleImage(2, 2, PIXELS[:5]),
    "error: alpha length": lambda img: SimpleImage(2, 2, PIXELS, b"x"),
    "error: filter count": lambda img: SimpleImage(2, 2, PIXELS, None, None, None, b"x"),
    "error: too large": lambda img: SimpleImage(50000, 50000, b""),
    "error: int conversion": lambda img: SimpleImage("2", 2, PIXELS),
    "error: binding": lambda img: SimpleImage(1, 2, PIXELS, bogus=1),
    "error: bounds": lambda img: img._getPixel((5, 0)),
    "error: coords type": lambda img: img._getPixel([0, 0]),
    "error: value count": lambda img: img._putPixel((0, 0), iter(range(9))),
    "error: value text": lambda img: img._putPixel((0, 0), (1, 2, "x")),
    "error: setter": lambda img: setattr(img, "pixels", b"abc"),
    "error: pickle": lambda img: img.__reduce__(),
    "error: copy": lambda img: SimpleImage._copy(SimpleImage(1, 1, bytes(3))),
}


# --- reading: open, _streamToImage, the chunk functions, every decoder refusal

PNG = pngkit.build_png(3, 2, bytes(range(18)), bytes(6), [1, 4], idat_sizes=[5, 100],
                       before_idat=[(b"tEXt", b"a\x00b")])
BMP = pngkit.build_bmp(3, 2, bytes(range(18)), top_down=True)
PNG_PATH = os.path.join(tempfile.mkdtemp(), "leak.png")
with open(PNG_PATH, "wb") as f:
    f.write(PNG)


def ihdr_png(width=3, height=2, depth=8, colour=2, raw=None, idat=None):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    if idat is None:
        idat = zlib.compress(raw if raw is not None else bytes(height * (width * 3 + 1)))
    return (pngkit.png_signature + pngkit.chunk(b"IHDR", ihdr) + pngkit.chunk(b"IDAT", idat)
            + pngkit.chunk(b"IEND", b""))


def bmp_with(**fields):
    data = bytearray(BMP)
    for offset, fmt, value in fields.values():
        struct.pack_into(fmt, data, offset, value)
    return bytes(data)


READ_OPERATIONS = {
    "open png bytes": lambda img: SimpleImage.open(PNG),
    "open bmp bytearray": lambda img: SimpleImage.open(bytearray(BMP)),
    "open path": lambda img: SimpleImage.open(PNG_PATH),
    "open image": lambda img: SimpleImage.open(img),
    "_streamToImage": lambda img: SimpleImage._streamToImage(io.BytesIO(PNG)),
    "_readChunk": lambda img: m._readChunk(io.BytesIO(PNG[8:])),
    "_makeChunk": lambda img: m._makeChunk(b"tEXt", b"abc"),
    "error: source type": lambda img: SimpleImage.open(memoryview(PNG)),
    "error: missing file": lambda img: SimpleImage.open(PNG_PATH + ".missing"),
    "error: format": lambda img: SimpleImage.open(b"GIF89a"),
    "error: chunk EOF": lambda img: SimpleImage.open(PNG[:40]),
    "error: chunk CRC": lambda img: SimpleImage.open(PNG[:30] + b"\xff" + PNG[31:]),
    "error: IHDR size": lambda img: m._readChunk(io.BytesIO(b"\x00\x00")),
    "error: bit depth": lambda img: SimpleImage.open(ihdr_png(depth=16)),
    "error: png too large": lambda img: SimpleImage.open(ihdr_png(50000, 50000, idat=b"x")),
    "error: zlib": lambda img: SimpleImage.open(ihdr_png(idat=b"xx")),
    "error: malformed": lambda img: SimpleImage.open(ihdr_png(raw=bytes(5))),
    "error: filter": lambda img: SimpleImage.open(ihdr_png(raw=b"\x07" + bytes(13))),
    "error: width overflow": lambda img: SimpleImage.open(ihdr_png(2**31, 1, idat=b"x")),
    "error: makeChunk type": lambda img: m._makeChunk(bytearray(b"IDAT"), b""),
    "error: bmp header": lambda img: SimpleImage.open(b"BM" + bytes(5)),
    "error: bmp dib": lambda img: SimpleImage.open(bmp_with(size=(14, "<I", 12))),
    "error: bmp depth": lambda img: SimpleImage.open(bmp_with(bits=(28, "<H", 8))),
    "error: bmp rows": lambda img: SimpleImage.open(BMP[:60]),
    "error: bmp negative": lambda img: SimpleImage.open(bmp_with(width=(18, "<i", -3))),
    "error: bmp struct": lambda img: SimpleImage.open(BMP[:30]),
}
OPERATIONS.update(READ_OPERATIONS)


def run(operation, img, times):
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        for _ in range(times):
            try:
                operation(img)
            except (TypeError, ValueError, OverflowError, OSError, struct.error, zlib.error):
                pass


@pytest.mark.parametrize("name", OPERATIONS)
def test_memory_and_references_stay_flat(name):
    operation = OPERATIONS[name]
    img = image()
    watched = [PIXELS, CHUNKS, HEADER, CHUNKS[0], img, PNG, BMP]
    assert_flat(name, lambda times: run(operation, img, times), watched, 5000)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer keeps freed memory resident in its quarantine",
)
def test_process_memory_stays_flat_over_every_operation():
    """Native allocations included: the resident size does not grow with calls."""
    img = image()
    everything = list(OPERATIONS.values())
    for operation in everything:
        run(operation, img, 300)
    gc.collect()
    before = resident_bytes()
    for _ in range(5):
        for operation in everything:
            run(operation, img, 300)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 4 * 2**20, f"resident size grew by {grown} bytes"
