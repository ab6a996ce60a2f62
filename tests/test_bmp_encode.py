"""The BMP writer _writeBmp."""

import builtins
import inspect
import os
import struct
import types
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pngkit
from diskcheck import assert_refused, host_message
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import _writeBmp

U32 = 2**32 - 1


UNSIGNED_RANGE = host_message(lambda: struct.pack("<I", -1))
SHORT_BUFFER = host_message(lambda: bytearray(2)[2])


def headers(width, height, image_size, xppm=2835, yppm=2835, clr_used=0, clr_important=0):
    return (
        b"BM"
        + struct.pack("<IHHI", 54 + image_size, 0, 0, 54)
        + struct.pack("<IIIHHIIIIII", 40, width, height, 1, 24, 0, image_size, xppm, yppm, clr_used, clr_important)
    )


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out.bmp"


def test_introspection():
    assert _writeBmp.__defaults__ == (None,)
    assert _writeBmp.__annotations__ == {"return": "None"}
    assert str(inspect.signature(_writeBmp)) == "(path, width, height, pixels, meta=None) -> 'None'"


# ---------------------------------------------------------- exact bytes ----


def test_one_pixel(out):
    assert _writeBmp(str(out), 1, 1, bytes([10, 20, 30])) is None
    data = out.read_bytes()
    assert len(data) == 58
    assert data == headers(1, 1, 4) + bytes([30, 20, 10, 0])


def test_two_by_two_writes_the_bottom_row_first(out):
    _writeBmp(str(out), 2, 2, bytes(range(1, 13)))
    assert out.read_bytes() == headers(2, 2, 16) + bytes(
        [9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0]
    )
    assert len(out.read_bytes()) == 70


@pytest.mark.parametrize(
    "width, height, stride",
    [(1, 2, 4), (2, 2, 8), (3, 2, 12), (4, 2, 12), (5, 3, 16), (0, 0, 0), (0, 3, 0), (3, 0, 12)],
)
def test_row_padding_and_empty_images(out, width, height, stride):
    rgb = bytes((7 * i + 1) % 256 for i in range(width * height * 3))
    _writeBmp(str(out), width, height, rgb)
    data = out.read_bytes()
    assert len(data) == 54 + stride * height
    assert data == pngkit.build_bmp(width, height, rgb)
    parsed = pngkit.parse_bmp(data)
    assert parsed["image_size"] == stride * height
    assert parsed["padding"] == bytes((stride - 3 * width) * height)


class Meta:
    """A header-values object that is not a dict: only get() is used."""

    def __init__(self, values):
        self.values = values
        self.asked = []

    def get(self, key, default):
        self.asked.append((key, default))
        return self.values.get(key, default)


@pytest.mark.parametrize(
    "meta, fields",
    [
        (None, (2835, 2835, 0, 0)),
        ({}, (2835, 2835, 0, 0)),
        ({"xppm": 100}, (100, 2835, 0, 0)),
        ({"xppm": 100.9}, (100, 2835, 0, 0)),
        ({"yppm": "300", "clrUsed": True}, (2835, 300, 1, 0)),
        ({"xppm": 0, "yppm": U32, "clrUsed": U32, "clrImportant": 7, "other": -1}, (0, U32, U32, 7)),
        (Meta({"clrImportant": 3}), (2835, 2835, 0, 3)),
    ],
)
def test_header_values(out, meta, fields):
    _writeBmp(str(out), 1, 1, b"abc", meta)
    assert out.read_bytes() == headers(1, 1, 4, *fields) + b"cba\x00"


def test_header_values_are_fetched_in_order_with_their_defaults(out):
    meta = Meta({})
    _writeBmp(str(out), 1, 1, b"abc", meta)
    assert meta.asked == [("xppm", 2835), ("yppm", 2835), ("clrUsed", 0), ("clrImportant", 0)]


@settings(max_examples=100, deadline=None)
@given(data=st.data())
def test_matches_an_independent_builder(tmp_path_factory, data):
    width = data.draw(st.integers(0, 9), label="width")
    height = data.draw(st.integers(0, 6), label="height")
    rgb = data.draw(st.binary(min_size=width * height * 3, max_size=width * height * 3), label="rgb")
    fields = data.draw(st.tuples(*[st.integers(0, 2**31 - 1)] * 2, *[st.integers(0, U32)] * 2), label="fields")
    out = tmp_path_factory.mktemp("bmp") / "x.bmp"
    meta = dict(zip(["xppm", "yppm", "clrUsed", "clrImportant"], fields))
    _writeBmp(str(out), width, height, rgb, meta)
    written = out.read_bytes()
    assert written == pngkit.build_bmp(
        width, height, rgb, xppm=fields[0], yppm=fields[1], clr_used=fields[2], clr_important=fields[3]
    )


# ---------------------------------------------------- accepted arguments ----


class ByteArray(bytearray):
    pass


@pytest.mark.parametrize(
    "pixels",
    [
        bytes(range(1, 13)),
        bytearray(range(1, 13)),
        list(range(1, 13)),
        memoryview(bytes(range(1, 13))),
        ByteArray(range(1, 13)),
        # A longer buffer is accepted; the excess is ignored.
        bytes(range(1, 13)) + b"excess",
    ],
    ids=["bytes", "bytearray", "list", "memoryview", "bytearray subclass", "longer"],
)
def test_pixel_kinds_give_the_same_file(out, pixels):
    before = bytes(pixels)
    _writeBmp(str(out), 2, 2, pixels)
    assert out.read_bytes() == pngkit.build_bmp(2, 2, bytes(range(1, 13)))
    assert bytes(pixels) == before


def test_arguments_by_keyword_converted_and_any_path_kind(out):
    _writeBmp(meta={"xppm": 1}, pixels=b"abc", height=True, width=1.9, path=Path(out))
    assert out.read_bytes() == headers(1, 1, 4, 1) + b"cba\x00"
    out.write_bytes(b"x" * 500)
    _writeBmp(os.fsencode(out), 1, 1, b"abc")
    assert out.read_bytes() == headers(1, 1, 4) + b"cba\x00"


# -------------------------------------------------------------- refusals ----

# Each row also breaks a rule checked later, so the row order is what is shown.
# Every refusal comes before the file is opened: the headers are packed and the
# buffer length is checked first, so no half-written file is left behind.
REFUSALS = [
    ((1, 1), {}, TypeError, "_writeBmp() takes at least 4 positional arguments (3 given)"),
    ((1, 1, b"abc", None, 1), {}, TypeError, "_writeBmp() takes at most 5 positional arguments (6 given)"),
    ((1,), {"pixels": b"abc"}, TypeError, "_writeBmp() takes at least 4 positional arguments (2 given)"),
    ((1, 1, b"abc"), {"bogus": 1}, TypeError, "_writeBmp() got an unexpected keyword argument 'bogus'"),
    ((1, 1, b"abc"), {"height": 1}, TypeError, "_writeBmp() got multiple values for keyword argument 'height'"),
    (("a", 2**31, b""), {}, TypeError, "an integer is required"),
    ((2**31, "a", b""), {}, OverflowError, None),
    ((1, "a", [300], 5), {}, TypeError, "an integer is required"),
    ((-1, 1, [300], 5), {}, AttributeError, "'int' object has no attribute 'get'"),
    ((-1, 1, [300], {"xppm": "abc"}), {}, ValueError, "invalid literal for int() with base 10: 'abc'"),
    ((-1, 1, [300], {"yppm": None}), {}, TypeError, host_message(lambda: int(None))),
    ((-1, 1, [300]), {}, ValueError, host_message(lambda: bytearray([300]))),
    ((-1, 1, None), {}, TypeError, host_message(lambda: bytearray(None))),
    # Values outside their unsigned header fields.
    ((-1, 1, b""), {}, struct.error, UNSIGNED_RANGE),
    ((0, -3, b""), {}, struct.error, UNSIGNED_RANGE),
    ((1, -1, b"abc"), {}, struct.error, UNSIGNED_RANGE),
    ((1, -20, b""), {}, struct.error, UNSIGNED_RANGE),
    ((1, 1, b"ab", {"xppm": -(2**31) - 1}), {}, struct.error, UNSIGNED_RANGE),
    ((1, 1, b"ab", {"yppm": 2**32}), {}, struct.error, UNSIGNED_RANGE),
    ((1, 1, b"ab", {"clrImportant": 2**32}), {}, struct.error, UNSIGNED_RANGE),
    ((65536, 65536, b""), {}, struct.error, UNSIGNED_RANGE),
    # Extreme dimensions whose array size leaves 64 bits (found by fuzzing).
    ((-(2**31 - 1), 2**31 - 1, b""), {}, struct.error, UNSIGNED_RANGE),
    ((2**31 - 1, 2**31 - 1, b""), {}, struct.error, UNSIGNED_RANGE),
    # A buffer shorter than width * height * 3.
    ((1, 1, b"ab"), {}, IndexError, SHORT_BUFFER),
    ((2, 2, bytes(11)), {}, IndexError, SHORT_BUFFER),
    ((3, 1, b""), {}, IndexError, SHORT_BUFFER),
    # 4 * 178956971 * 3 leaves the 32-bit range while the headers still fit.
    ((4, 178956971, b""), {}, IndexError, SHORT_BUFFER),
]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSALS)
def test_refusals_leave_the_disk_alone(tmp_path, args, kwargs, error, message):
    assert_refused(tmp_path, lambda p: _writeBmp(p, *args, **kwargs), error, message)


def test_unopenable_path_creates_nothing(tmp_path):
    target = tmp_path / "missing" / "x.bmp"
    with pytest.raises(FileNotFoundError):
        _writeBmp(str(target), 1, 1, b"abc")
    assert not target.parent.exists()


def test_a_failing_write_is_reported():
    with pytest.raises(OSError) as info:
        _writeBmp("/dev/full", 1, 1, b"abc")
    assert info.value.errno == 28


@pytest.mark.parametrize("existing", [False, True])
def test_a_large_image_written_natively(out, existing):
    # Many pieces of rows, written straight to the file (the built-in open is
    # the interpreter's own), new or over a longer file.
    rgb = os.urandom(1001 * 700 * 3)
    if existing:
        out.write_bytes(os.urandom(3 << 20))
    _writeBmp(str(out), 1001, 700, rgb)
    assert out.read_bytes() == pngkit.build_bmp(1001, 700, rgb)


# Rows are written about 256 KiB at a time: 1001 x 700 (rows of 3004 bytes
# with padding) takes nine writes after the headers.
def test_rows_written_in_pieces(out, monkeypatch):
    rgb = os.urandom(1001 * 700 * 3)
    sizes = []
    real_open = open

    class Recording:
        def __init__(self, file):
            self.file = file

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.file.close()

        def write(self, data):
            sizes.append(len(data))
            if len(sizes) == 3 and fail:
                raise OSError(28, "No space left on device")
            return self.file.write(data)

    monkeypatch.setattr(builtins, "open", lambda path, mode: Recording(real_open(path, mode)))
    fail = False
    _writeBmp(str(out), 1001, 700, rgb)
    assert out.read_bytes() == pngkit.build_bmp(1001, 700, rgb)
    assert sizes == [54] + [87 * 3004] * 8 + [4 * 3004]
    # A write failing part way propagates, and the file this call created goes.
    out.unlink()
    sizes.clear()
    fail = True
    with pytest.raises(OSError, match="No space left"):
        _writeBmp(str(out), 1001, 700, rgb)
    assert not out.exists()


def test_pixels_stay_held_while_rows_are_written(out, monkeypatch):
    # A write between two pieces runs Python code: the pixel buffer it would
    # resize is held, and the rows come out as they were at the call.
    pixels = bytearray(os.urandom(1001 * 700 * 3))
    expected = pngkit.build_bmp(1001, 700, bytes(pixels))
    refused = []
    real_open = open

    class Meddling:
        def __init__(self, file):
            self.file = file

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.file.close()

        def write(self, data):
            try:
                pixels.clear()
            except BufferError as error:
                refused.append(error)
            return self.file.write(data)

    monkeypatch.setattr(builtins, "open", lambda path, mode: Meddling(real_open(path, mode)))
    _writeBmp(str(out), 1001, 700, pixels)
    assert len(refused) == 10 and len(pixels) == 1001 * 700 * 3
    assert out.read_bytes() == expected


def test_struct_is_looked_up_at_each_call(out, monkeypatch):
    calls = []

    def pack(fmt, *values):
        calls.append((fmt, values))
        return b"#" * 12 if fmt == "<IHHI" else struct.pack(fmt, *values)

    monkeypatch.setattr(m, "struct", types.SimpleNamespace(pack=pack, unpack=struct.unpack, error=struct.error))
    _writeBmp(str(out), 1, 1, b"abc", {"clrUsed": 5})
    assert calls == [
        ("<IHHI", (58, 0, 0, 54)),
        ("<IIIHHIIIIII", (40, 1, 1, 1, 24, 0, 4, 2835, 2835, 5, 0)),
    ]
    assert out.read_bytes() == b"BM" + b"#" * 12 + headers(1, 1, 4, clr_used=5)[14:] + b"cba\x00"
