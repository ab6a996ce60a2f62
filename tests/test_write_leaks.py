"""Writing many times, successfully or not, leaves memory and reference counts flat."""

import struct

import pytest

import pngkit
from leakcheck import assert_flat
from Tavolin.simpleImage_ext import SimpleImage, _split_idat_payload, _writeBmp, _writePng, _writePngWithChunks

PIXELS = bytes(range(12))  # 2 x 2
ALPHA = bytearray(4)
FILTERS = bytearray([1, 4])
BAD_FILTERS = bytearray([0, 9])
CHUNKS = [
    (b"IHDR", pngkit.ihdr_data(2, 2, 6), 13),
    (b"tEXt", b"k\x00v", 3),
    (b"IDAT", None, 10),
    (b"IDAT", None, 10),
    (b"IEND", b"", 0),
]
BAD_RECORD = [CHUNKS[0], (b"IDAT", None)]
STR_TYPE = [CHUNKS[0], ("tEXt", b"x", 1)]
HEADER = {"xppm": 100}
NEGATIVE = {"xppm": -1}
PAYLOAD = bytes(100)
SIZES = [30, 30, 30]


class Text(str):
    pass


def operations(path, missing):
    text = Text(path)
    return {
        "png": lambda: _writePng(path, 2, 2, PIXELS),
        "png rgba filtered": lambda: _writePng(path, 2, 2, PIXELS, ALPHA, FILTERS),
        "error png: binding": lambda: _writePng(path, 2, 2, PIXELS, bogus=1),
        "error png: integer": lambda: _writePng(path, "2", 2, PIXELS),
        "error png: pixel length": lambda: _writePng(path, 2, 3, PIXELS),
        "error png: alpha length": lambda: _writePng(path, 2, 2, PIXELS, FILTERS),
        "error png: alpha buffer": lambda: _writePng(path, 2, 2, PIXELS, PIXELS[:4]),
        "error png: filter count": lambda: _writePng(path, 2, 2, PIXELS, ALPHA, ALPHA),
        "error png: filter value": lambda: _writePng(path, 2, 2, PIXELS, ALPHA, BAD_FILTERS),
        "error png: negative": lambda: _writePng(path, -2, -2, PIXELS),
        "error png: too large": lambda: _writePng(path, 65536, 65536, b""),
        "error png: open": lambda: _writePng(missing, 2, 2, PIXELS),
        "chunks": lambda: _writePngWithChunks(path, 2, 2, PIXELS, ALPHA, CHUNKS, FILTERS),
        "chunks delegated": lambda: _writePngWithChunks(path, 2, 2, PIXELS, None, []),
        "error chunks: record": lambda: _writePngWithChunks(path, 2, 2, PIXELS, None, BAD_RECORD),
        "error chunks: filter value": lambda: _writePngWithChunks(path, 2, 2, PIXELS, None, CHUNKS, BAD_FILTERS),
        "error chunks: after opening": lambda: _writePngWithChunks(path, 2, 2, PIXELS, None, STR_TYPE),
        "error chunks: negative": lambda: _writePngWithChunks(path, -1, -4, PIXELS, None, CHUNKS),
        "split": lambda: _split_idat_payload(PAYLOAD, SIZES),
        "error split: type": lambda: _split_idat_payload(PAYLOAD, tuple(SIZES)),
        "error split: None": lambda: _split_idat_payload(None, SIZES),
        "error split: item": lambda: _split_idat_payload(PAYLOAD, [1, "x"]),
        "bmp": lambda: _writeBmp(path, 2, 2, PIXELS, HEADER),
        "error bmp: meta": lambda: _writeBmp(path, 2, 2, PIXELS, 5),
        "error bmp: pack": lambda: _writeBmp(path, 2, 2, PIXELS, NEGATIVE),
        "error bmp: short": lambda: _writeBmp(path, 2, 3, PIXELS),
        "error bmp: pixels": lambda: _writeBmp(path, 1, 1, [300, 0, 0]),
        "save png": lambda: SimpleImage(2, 2, PIXELS).save(path),
        "save chunks": lambda: SimpleImage(2, 2, PIXELS, ALPHA, CHUNKS, None, FILTERS).save(path),
        "save bmp": lambda: SimpleImage(2, 2, PIXELS, None, None, HEADER).save(path),
        "error save: path type": lambda: SimpleImage(2, 2, PIXELS).save(None),
        "error save: str subclass": lambda: SimpleImage(2, 2, PIXELS).save(text),
        "error save: writer": lambda: SimpleImage(2, 2, PIXELS, None, None, NEGATIVE).save(path),
    }


def run(operation, times):
    for _ in range(times):
        try:
            operation()
        except (TypeError, ValueError, OverflowError, BufferError, IndexError, AttributeError, OSError, struct.error):
            pass


@pytest.mark.parametrize("name", operations("", ""))
def test_memory_and_references_stay_flat(tmp_path, name):
    path = str(tmp_path / "out")
    missing = str(tmp_path / "missing" / "out")
    operation = operations(path, missing)[name]
    watched = [PIXELS, ALPHA, FILTERS, CHUNKS, CHUNKS[0], CHUNKS[2], HEADER, NEGATIVE, PAYLOAD, SIZES, path]
    assert_flat(name, lambda times: run(operation, times), watched, 3000)
