"""Repeated calls, successful or failing, leave memory and reference counts flat."""

import gc
import sys
import tracemalloc

import pytest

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


def run(operation, img, times):
    for _ in range(times):
        try:
            operation(img)
        except (TypeError, ValueError, OverflowError):
            pass


@pytest.mark.parametrize("name", OPERATIONS)
def test_memory_and_references_stay_flat(name):
    operation = OPERATIONS[name]
    img = image()
    watched = [PIXELS, CHUNKS, HEADER, CHUNKS[0], img]
    run(operation, img, 200)  # warm caches and free lists
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(operation, img, 5000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs_before
    # A leak of even one small object per call would be 5000 * 32 bytes or more.
    assert grown < 16_000, f"{name}: {grown} bytes kept after 5000 calls"
