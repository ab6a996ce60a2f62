"""The fresh PNG writer _writePng and the scanline builder behind it."""

import inspect
import os
import struct
import subprocess
import sys
import textwrap
import types
import zlib
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pngkit
from diskcheck import assert_refused, fds_open_on, host_message
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import _writePng

SIG = pngkit.png_signature
IEND = pngkit.chunk(b"IEND", b"")
PIXEL_MISMATCH = "Pixel data length does not match image dimensions"
ALPHA_MISMATCH = "Alpha channel length does not match image dimensions"
FILTER_MISMATCH = "PNG filter count does not match image height"


UNSIGNED_RANGE = host_message(lambda: struct.pack(">I", -1))


def fresh_png(width, height, scanline_stream, color_type=2):
    return (
        SIG
        + pngkit.chunk(b"IHDR", pngkit.ihdr_data(width, height, color_type))
        + pngkit.chunk(b"IDAT", zlib.compress(scanline_stream))
        + IEND
    )


def idat_stream(data):
    """The inflated data of all IDAT chunks of a written file."""
    return zlib.decompress(b"".join(d for t, d in pngkit.parse_chunks(data) if t == b"IDAT"))


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out.png"


# ------------------------------------------------------------- surface ----


def test_introspection():
    assert _writePng.__defaults__ == (None, None)
    assert _writePng.__annotations__ == {"return": "None"}
    assert str(inspect.signature(_writePng)) == (
        "(path, width, height, pixels, alpha=None, filter_types=None) -> 'None'"
    )
    assert _writePng.__qualname__ == "_writePng"
    assert _writePng.__module__ == "Tavolin.simpleImage_ext"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 1), {}, "_writePng() takes at least 4 positional arguments (3 given)"),
        ((1, 1, b"abc", None, None, 1), {}, "_writePng() takes at most 6 positional arguments (7 given)"),
        ((1,), {"pixels": b"abc"}, "_writePng() takes at least 4 positional arguments (2 given)"),
        ((1, 1, b"abc"), {"bogus": 1}, "_writePng() got an unexpected keyword argument 'bogus'"),
        ((1, 1, b"abc"), {"path": "x"}, "_writePng() got multiple values for keyword argument 'path'"),
    ],
)
def test_binding_errors(tmp_path, args, kwargs, message):
    assert_refused(tmp_path, lambda p: _writePng(p, *args, **kwargs), TypeError, message)


def test_every_argument_by_keyword(out):
    assert (
        _writePng(
            filter_types=bytearray([1]),
            alpha=bytearray([9]),
            pixels=b"\x01\x02\x03",
            height=1,
            width=1,
            path=str(out),
        )
        is None
    )
    assert idat_stream(out.read_bytes()) == bytes([1, 1, 2, 3, 9])


# ---------------------------------------------------------- exact bytes ----


def test_one_rgb_pixel(out):
    _writePng(str(out), 1, 1, bytes([10, 20, 30]))
    data = out.read_bytes()
    compressed = zlib.compress(bytes.fromhex("000A141E"))
    assert data == fresh_png(1, 1, bytes.fromhex("000A141E"))
    assert len(data) == 57 + len(compressed)
    assert data[8:33] == pngkit.chunk(b"IHDR", pngkit.ihdr_data(1, 1, 2))
    assert data[8 + 8 + 9] == 2  # colour type


def test_one_rgba_pixel(out):
    _writePng(str(out), 1, 1, bytes([10, 20, 30]), bytearray([255]))
    assert out.read_bytes() == fresh_png(1, 1, bytes.fromhex("000A141EFF"), color_type=6)


@pytest.mark.parametrize(
    "width, height, rgb, alpha, filters, stream",
    [
        (2, 1, [10, 20, 30, 15, 25, 35], None, [1], "01 0A141E 050505"),
        # Up on row 0 sees an all-zero row above: the bytes pass unchanged.
        (2, 1, [10, 20, 30, 15, 25, 35], None, [2], "02 0A141E 0F1923"),
        # Average on row 0: minus half the left neighbour, the first pixel unchanged.
        (2, 1, [10, 20, 30, 15, 25, 35], None, [3], "03 0A141E 0A0F14"),
        # Subtraction wraps: 0 - 1 = 255.
        (2, 1, [1, 1, 1, 0, 0, 0], None, [1], "01 010101 FFFFFF"),
        (2, 2, [5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0], None, [0, 2], "00 050505 000000 02 FBFBFB 000000"),
        # Average of left 200 and up 100 is 150: the sum is not wrapped to 8 bits.
        (2, 2, [0, 0, 0, 100, 0, 0, 200, 0, 0, 150, 0, 0], None, [0, 3], "00 000000 640000 03 C80000 000000"),
        # Paeth: (10, 20, 10) predicts up, (20, 10, 10) predicts left, all equal predicts left.
        (2, 2, [10, 10, 7, 20, 10, 7, 10, 20, 7, 100, 100, 100], None, [0, 4], "00 0A0A07 140A07 04 000A00 50505D"),
        # With alpha, "left" is one 4-byte pixel away.
        (2, 1, [10, 20, 30, 15, 25, 35], [200, 210], [1], "01 0A141EC8 0505050A"),
        (1, 2, [1, 2, 3, 4, 5, 6], [7, 8], None, "00 01020307 00 04050608"),
    ],
)
def test_filter_examples(out, width, height, rgb, alpha, filters, stream):
    alpha = None if alpha is None else bytearray(alpha)
    filters = None if filters is None else bytearray(filters)
    _writePng(str(out), width, height, bytes(rgb), alpha, filters)
    assert idat_stream(out.read_bytes()) == bytes.fromhex(stream)


@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_scanlines_match_an_independent_builder(tmp_path_factory, data):
    width = data.draw(st.integers(0, 7), label="width")
    height = data.draw(st.integers(0, 7), label="height")
    rgb = data.draw(st.binary(min_size=width * height * 3, max_size=width * height * 3), label="rgb")
    alpha = data.draw(st.none() | st.binary(min_size=width * height, max_size=width * height), label="alpha")
    filters = data.draw(st.none() | st.lists(st.integers(0, 4), min_size=height, max_size=height), label="filters")
    out = tmp_path_factory.mktemp("png") / "x.png"
    _writePng(
        str(out),
        width,
        height,
        rgb,
        None if alpha is None else bytearray(alpha),
        None if filters is None else bytearray(filters),
    )
    written = out.read_bytes()
    stream = pngkit.scanlines(width, height, rgb, alpha, filters)
    assert written == fresh_png(width, height, stream, 2 if alpha is None else 6)
    decoded = pngkit.decode_png(written)
    assert decoded["rgb"] == rgb and decoded["alpha"] == alpha
    assert decoded["filters"] == (filters if filters is not None else [0] * height)


@pytest.mark.parametrize("alpha", [False, True])
def test_large_image_whole_file(out, alpha):
    """Many bands of rows, a stream framed where it was compressed."""
    width, height = 500, 400
    rgb = pngkit.photo_like(width, height, seed=3)
    alpha = bytearray(rgb[::3]) if alpha else None
    filters = bytearray(i * 7 % 5 for i in range(height))
    _writePng(str(out), width, height, rgb, alpha, filters)
    stream = pngkit.scanlines(width, height, rgb, alpha, filters)
    assert out.read_bytes() == fresh_png(width, height, stream, 2 if alpha is None else 6)


@pytest.mark.parametrize(
    "width, height, filters, stream",
    [
        # Zero sizes are written, not refused.
        (0, 0, None, ""),
        (3, 0, None, ""),
        (0, 3, None, "000000"),
        (0, 3, [1, 2, 3], "010203"),
    ],
)
def test_empty_images(out, width, height, filters, stream):
    _writePng(str(out), width, height, b"", None, None if filters is None else bytearray(filters))
    assert out.read_bytes() == fresh_png(width, height, bytes.fromhex(stream))


# ---------------------------------------------------- accepted arguments ----


class ByteArray(bytearray):
    pass


@pytest.mark.parametrize(
    "pixels",
    [bytes(range(12)), bytearray(range(12)), memoryview(bytes(range(12))), list(range(12)), ByteArray(range(12))],
    ids=["bytes", "bytearray", "memoryview", "list", "bytearray subclass"],
)
def test_pixel_kinds_give_the_same_file(out, pixels):
    _writePng(str(out), 2, 2, pixels)
    assert out.read_bytes() == fresh_png(2, 2, pngkit.scanlines(2, 2, bytes(range(12))))
    assert bytes(pixels) == bytes(range(12))  # the caller's buffer is only read


def test_dimensions_are_converted(out):
    _writePng(str(out), 2.9, True, bytes(6))
    assert out.read_bytes() == fresh_png(2, 1, bytes(7))


@pytest.mark.parametrize("kind", [str, os.fsencode, Path], ids=["str", "bytes", "Path"])
def test_path_kinds_and_replacing_a_file(out, kind):
    out.write_bytes(b"x" * 1000)
    _writePng(kind(str(out)), 1, 1, b"abc")
    assert out.read_bytes() == fresh_png(1, 1, b"\x00abc")


def test_buffers_are_released_after_success_and_failure(out):
    """The byte views taken of alpha and the filter types must not outlive the
    call: a bytearray with a live export cannot be resized."""
    pixels, alpha, filters = bytearray(6), bytearray(2), bytearray([0, 9])
    _writePng(str(out), 1, 2, pixels, alpha, bytearray(2))
    with pytest.raises(ValueError):
        _writePng(str(out), 1, 2, pixels, alpha, filters)
    for buffer in (pixels, alpha, filters):
        buffer.append(1)
        del buffer[-1]


# -------------------------------------------------------------- refusals ----

# Each row also breaks a rule checked later, so the row order is what is shown.
REFUSALS = [
    (("a", 2**31, b""), TypeError, "an integer is required"),
    ((2**31, "a", b""), OverflowError, None),
    ((1, "a", 5), TypeError, "an integer is required"),
    ((1, 1, 5, b"toolong"), TypeError, "object of type 'int' has no len()"),
    ((1, 1, b"ab", 7), ValueError, PIXEL_MISMATCH),
    ((-1, -1, b"abc", 7), TypeError, "object of type 'int' has no len()"),
    ((-1, -1, b"abc", b"ab"), ValueError, ALPHA_MISMATCH),
    ((-1, -1, [300, 0, 0], bytearray(1)), struct.error, UNSIGNED_RANGE),
    ((1, 1, [300, 0, 0], b"\xff"), ValueError, host_message(lambda: bytearray([300]))),
    ((1, 1, b"abc", b"\xff", bytearray(2)), (BufferError, TypeError), None),
    ((1, 1, b"abc", [255], bytearray(2)), (BufferError, TypeError), None),
    ((1, 1, b"abc", bytearray(1), [0, 0]), ValueError, FILTER_MISMATCH),
    ((1, 1, b"abc", None, bytearray(2)), ValueError, FILTER_MISMATCH),
    ((1, 1, b"abc", None, [0]), TypeError, None),
    ((1, 1, b"abc", None, b"\x00"), (BufferError, TypeError), None),
    # A bad filter entry is found when its row is reached.
    ((1, 2, bytes(6), None, bytearray([4, 5])), ValueError, "Unsupported PNG filter: 5"),
    ((1, 1, b"abc", bytearray(1), bytearray([255])), ValueError, "Unsupported PNG filter: 255"),
    # Sizes whose products leave the 32-bit range never reach the row loops.
    ((65536, 65536, b""), ValueError, None),
    ((4, 178956971, b""), ValueError, None),
]


@pytest.mark.parametrize("args, error, message", REFUSALS)
def test_refusals_leave_the_disk_alone(tmp_path, args, error, message):
    assert_refused(tmp_path, lambda p: _writePng(p, *args), error, message)


def test_unopenable_path_creates_nothing(tmp_path):
    target = tmp_path / "missing" / "x.png"
    with pytest.raises(FileNotFoundError):
        _writePng(str(target), 1, 1, b"abc")
    assert not target.parent.exists()
    # The bad filter of a later row is still found before the path is tried.
    with pytest.raises(ValueError, match="Unsupported PNG filter: 7"):
        _writePng(str(target), 1, 1, b"abc", None, bytearray([7]))


def test_failure_while_producing_the_file_leaves_the_disk_alone(tmp_path, monkeypatch):
    """The whole file is produced before the target is opened, so a replaced
    _makeChunk that fails on the second chunk leaves nothing behind."""
    real = m._makeChunk

    def failing(chunk_type, data):
        if chunk_type == b"IDAT":
            raise RuntimeError("no room for IDAT")
        return real(chunk_type, data)

    monkeypatch.setattr(m, "_makeChunk", failing)
    assert_refused(tmp_path, lambda p: _writePng(p, 1, 1, b"abc"), RuntimeError, "no room for IDAT")


def test_a_failing_write_is_reported():
    """/dev/full accepts the open and refuses the data: the error must reach
    the caller, also when it only shows when the file is flushed and closed."""
    with pytest.raises(OSError) as info:
        _writePng("/dev/full", 1, 1, b"abc")
    assert info.value.errno == 28


# ---------------------------------------------- late lookups by the writer ----


def test_make_chunk_is_looked_up_at_each_call(out, monkeypatch):
    calls = []

    def tagged(chunk_type, data):
        calls.append((chunk_type, data))
        return b"<" + chunk_type + b">"

    monkeypatch.setattr(m, "_makeChunk", tagged)
    _writePng(str(out), 1, 1, b"abc")
    assert out.read_bytes() == SIG + b"<IHDR><IDAT><IEND>"
    assert calls == [
        (b"IHDR", pngkit.ihdr_data(1, 1, 2)),
        (b"IDAT", zlib.compress(b"\x00abc")),
        (b"IEND", b""),
    ]
    assert all(type(t) is bytes and type(d) is bytes for t, d in calls)


def test_zlib_is_looked_up_at_each_call(out, monkeypatch):
    inputs = []

    def compress(*args):
        inputs.append(args)
        return b"not really deflate"

    monkeypatch.setattr(m, "zlib", types.SimpleNamespace(compress=compress, crc32=zlib.crc32))
    _writePng(str(out), 1, 2, b"abcdef", None, bytearray([0, 1]))
    assert inputs == [(pngkit.scanlines(1, 2, b"abcdef", None, [0, 1]),)]
    assert type(inputs[0][0]) is bytes
    assert pngkit.parse_chunks(out.read_bytes())[1] == (b"IDAT", b"not really deflate")


def test_struct_is_looked_up_at_each_call(out, monkeypatch):
    formats = []

    def pack(fmt, *values):
        formats.append(fmt)
        return b"H" * 13 if fmt == ">IIBBBBB" else struct.pack(fmt, *values)

    monkeypatch.setattr(m, "struct", types.SimpleNamespace(pack=pack, unpack=struct.unpack, error=struct.error))
    _writePng(str(out), 1, 1, b"abc")
    assert ">IIBBBBB" in formats
    assert pngkit.parse_chunks(out.read_bytes())[0] == (b"IHDR", b"H" * 13)


def test_signature_is_looked_up_at_each_call(out, monkeypatch):
    monkeypatch.setattr(m, "PNG_SIGNATURE", b"NOT-PNG!")
    _writePng(str(out), 1, 1, b"abc")
    assert out.read_bytes() == b"NOT-PNG!" + fresh_png(1, 1, b"\x00abc")[8:]


@pytest.mark.parametrize("signature", [b"", b"PNG", b"NOT-PNG!!", b"\x89" * 5000], ids=len)
def test_signature_of_another_length(out, monkeypatch, signature):
    """The image data is framed after whatever the signature turns out to be."""
    rgb = pngkit.photo_like(60, 50, seed=1)
    monkeypatch.setattr(m, "PNG_SIGNATURE", signature)
    _writePng(str(out), 60, 50, rgb)
    assert out.read_bytes() == signature + fresh_png(60, 50, pngkit.scanlines(60, 50, rgb))[8:]


# ------------------------------------------------------ allocation failure ----


def run_with_memory_limit(code):
    """Runs ``code`` in a fresh interpreter whose address space is capped
    after the module was imported; returns its standard output."""
    script = "import resource\nimport Tavolin.simpleImage_ext as m\n"
    # AddressSanitizer reserves terabytes of address space for its shadow
    # memory, so under it the cap is left off (it still catches a crash).
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        script += "resource.setrlimit(resource.RLIMIT_AS, (1_500_000_000, 1_500_000_000))\n"
    script += textwrap.dedent(code)
    result = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"the interpreter died ({result.returncode}): {result.stderr[-500:]}"
    return result.stdout


@pytest.mark.parametrize(
    "call",
    [
        "m._writePng(path, 715827882, 0, b'')",
        "m._writePng(path, 536870911, 0, b'', bytearray())",
        "m._writePngWithChunks(path, 715827882, 0, b'', None, [(b'IHDR', ihdr, 13), (b'IDAT', None, 5)])",
    ],
)
def test_a_wide_empty_image_never_crashes_the_interpreter(tmp_path, call):
    """A zero-height image of the widest width is valid input. Whether the
    writer manages without large work buffers or runs out of memory, the
    caller gets a file or a MemoryError, not a dead process."""
    path = tmp_path / "wide.png"
    stdout = run_with_memory_limit(
        f"""
        import os, struct
        path = {str(path)!r}
        ihdr = struct.pack(">IIBBBBB", 715827882, 0, 8, 2, 0, 0, 0)
        try:
            {call}
        except MemoryError:
            print("MemoryError", os.path.exists(path))
        else:
            print("written")
        """
    )
    assert stdout.split() in (["written"], ["MemoryError", "False"])
    if stdout.split() == ["written"]:
        decoded = pngkit.decode_png(path.read_bytes())
        assert decoded["height"] == 0 and decoded["rgb"] == b""
