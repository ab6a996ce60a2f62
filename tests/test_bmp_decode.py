"""Decoding BMP files: row order, padding, pixel offset, the retained header
values, the order of the checks and the size limits."""

import contextlib
import inspect
import io
import random
import struct
import subprocess
import sys
import types

import pytest
from PIL import Image

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

INCOMPLETE = "Incomplete BMP pixel data"
NOT_24_BIT = "Only uncompressed 24-bit BMP files are supported"
NOT_INFO_HEADER = "Only BITMAPINFOHEADER BMP files are supported"


def bmp(width, height, *, pixel_offset=54, dib=40, planes=1, bits=24, compression=0, body=b"", file_size=0):
    """A file header and info header with the given fields, then ``body``."""
    return (
        b"BM"
        + struct.pack("<IHHI", file_size, 0, 0, pixel_offset)
        + struct.pack("<IiiHHIIiiII", dib, width, height, planes, bits, compression, 0, 2835, 2835, 0, 0)
        + body
    )


def decode(data):
    return SimpleImage._streamToImage(io.BytesIO(data))


def header(xppm=2835, yppm=2835, clr_used=0, clr_important=0):
    return {"xppm": xppm, "yppm": yppm, "clrUsed": clr_used, "clrImportant": clr_important}


def test_two_by_two_by_hand():
    # Picture: top row red, green; bottom row blue, white. Bottom row first
    # in the file, pixels as B, G, R, each row padded with two bytes.
    bottom = b"\xff\x00\x00" + b"\xff\xff\xff" + b"\x00\x00"
    top = b"\x00\x00\xff" + b"\x00\xff\x00" + b"\x00\x00"
    picture = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255])
    result = decode(bmp(2, 2, body=bottom + top))
    assert result == (2, 2, bytearray(picture), 3, None, None, header(), None)
    assert type(result[2]) is bytearray and type(result[6]) is dict
    assert decode(bmp(2, -2, body=top + bottom)) == result


@pytest.mark.parametrize("width", [1, 2, 3, 4])
@pytest.mark.parametrize("top_down", [False, True])
def test_every_padding_and_row_order(width, top_down):
    rgb = random.Random(width).randbytes(width * 3 * 3)
    meta = dict(xppm=-1234, yppm=2**31 - 1, clr_used=2**32 - 1, clr_important=2**32 - 1)
    data = pngkit.build_bmp(width, 3, rgb, top_down=top_down, pixel_offset=61, pad_byte=0xAB, **meta)
    stream = io.BytesIO(data + b"extra bytes after the pixel array")
    result = SimpleImage._streamToImage(stream)
    assert result == (
        width,
        3,
        bytearray(rgb),
        3,
        None,
        None,
        header(-1234, 2**31 - 1, 2**32 - 1, 2**32 - 1),
        None,
    )
    assert list(result[6]) == ["xppm", "yppm", "clrUsed", "clrImportant"]
    assert stream.tell() == len(data) == 61 + pngkit.bmp_row_stride(width) * 3


@pytest.mark.parametrize("size", [(1, 1), (2, 3), (5, 4), (17, 9), (250, 120)])
def test_files_written_by_pillow(size, capsys):
    image = Image.frombytes("RGB", size, pngkit.photo_like(*size, seed=size[1]))
    out = io.BytesIO()
    image.save(out, "BMP")
    data = out.getvalue()
    fields = pngkit.parse_bmp(data)
    img = SimpleImage.open(data)
    assert img.size == size
    assert img.pixels == image.tobytes()
    assert img._alpha is img._png_chunks is img._png_filters is None
    assert img._bmp_header == header(
        fields["xppm"], fields["yppm"], fields["clr_used"], fields["clr_important"]
    )
    assert capsys.readouterr().out == f"[SimpleImage] Opened image: {size[0]}x{size[1]}, channels=3\n"


@pytest.mark.parametrize(
    "data, width, height",
    [
        # Height 0: no row is read, but the seek to the pixel offset happens.
        (bmp(3, 0, pixel_offset=1000), 3, 0),
        # Width 0: every row is empty.
        (bmp(0, 5, pixel_offset=1000), 0, 5),
        (bmp(0, -5), 0, 5),
        # Size fields that disagree with the file are ignored.
        (bmp(1, 1, file_size=12345, body=b"\x01\x02\x03\x00"), 1, 1),
    ],
)
def test_empty_and_odd_headers(data, width, height):
    stream = io.BytesIO(data)
    result = SimpleImage._streamToImage(stream)
    assert result[:2] == (width, height)
    assert result[2] == (b"\x03\x02\x01" if width == 1 else b"")
    if height == 0:
        assert stream.tell() == struct.unpack_from("<I", data, 10)[0]


def test_pixel_offset_is_followed_even_into_the_headers():
    data = bytearray(pngkit.build_bmp(2, 2, bytes(range(12))))
    data[10:14] = struct.pack("<I", 14)
    result = decode(bytes(data))
    assert result[2] == pngkit.parse_bmp(bytes(data))["rgb"]


class Budget(io.BytesIO):
    """Refuses to be read more than ``limit`` times."""

    def __init__(self, data, limit):
        super().__init__(data)
        self.left = limit

    def read(self, n=-1):
        self.left -= 1
        if self.left < 0:
            raise RuntimeError("too many reads")
        return super().read(n)


class RowByRow(io.BytesIO):
    """Not one of the plain stream types: the decoder reads it a row per read."""


def file_stream(tmp_path, data):
    path = tmp_path / "image.bmp"
    path.write_bytes(data)
    return open(path, "rb")


# Rows reach the image through reads of a block of rows (plain streams) or of
# one row each, straight into their places; 2000 x 700 takes several 1 MiB
# reads.
@pytest.mark.parametrize("width, height", [(1, 1), (5, 2), (7, 129), (2000, 700)])
@pytest.mark.parametrize("top_down", [False, True], ids=["bottom-up", "top-down"])
@pytest.mark.parametrize(
    "stream",
    [lambda tmp, data: io.BytesIO(data), lambda tmp, data: RowByRow(data), file_stream],
    ids=["BytesIO", "row by row", "file"],
)
@pytest.mark.parametrize("rows_given", [None, 0.3, 0.7], ids=["whole", "30% of the rows", "70% of the rows"])
def test_rows_land_in_place_whatever_the_reads(tmp_path, width, height, top_down, stream, rows_given):
    rgb = random.Random(width * height).randbytes(width * height * 3)
    data = pngkit.build_bmp(width, height, rgb, top_down=top_down, pad_byte=0x5A)
    if rows_given is None:
        with contextlib.closing(stream(tmp_path, data)) as source:
            assert SimpleImage._streamToImage(source)[2] == rgb
        return
    cut = 54 + int(rows_given * height) * pngkit.bmp_row_stride(width) + 1
    with contextlib.closing(stream(tmp_path, data[:cut])) as source, pytest.raises(ValueError, match=INCOMPLETE):
        SimpleImage._streamToImage(source)


# An image beyond the room made at once (64 MiB): its rows are held as read
# until they make up half the image, then go to their places, those held first.
@pytest.mark.parametrize("top_down", [False, True], ids=["bottom-up", "top-down"])
@pytest.mark.parametrize("stream", [io.BytesIO, RowByRow], ids=["BytesIO", "row by row"])
@pytest.mark.parametrize("rows_given", [None, 0.3, 0.7], ids=["whole", "30% of the rows", "70% of the rows"])
def test_rows_of_a_large_image_held_until_half(top_down, stream, rows_given):
    width, height = 4800, 4700
    rgb = random.Random(3).randbytes(width * height * 3)
    data = pngkit.build_bmp(width, height, rgb, top_down=top_down)
    if rows_given is None:
        assert SimpleImage._streamToImage(stream(data))[2] == rgb
        return
    cut = 54 + int(rows_given * height) * pngkit.bmp_row_stride(width) + 1
    with pytest.raises(ValueError, match=INCOMPLETE):
        SimpleImage._streamToImage(stream(data[:cut]))


class Overreading(RowByRow):
    """Hands out ``extra`` bytes more than asked for by every read of pixel rows."""

    def __init__(self, data, extra):
        super().__init__(data)
        self.extra = extra

    def read(self, n=-1):
        return super().read(n + self.extra if self.tell() >= 54 else n)


# Only a stream of another class, read a row at a time, can give more than
# asked: the plain types, read a block of rows at a time, never do (a
# BufferedReader refuses a raw read that claims more than its buffer). Bytes
# beyond the row asked for belong to no row: such a read is as wrong as a
# short one.
@pytest.mark.parametrize("width, height", [(2, 3), (5, 1)])
@pytest.mark.parametrize("extra", ["a byte", "a row"])
def test_a_row_read_that_gives_more_than_asked_is_refused(width, height, extra):
    stride = pngkit.bmp_row_stride(width)
    data = pngkit.build_bmp(width, height, bytes(width * height * 3)) + bytes(2 * stride)
    with pytest.raises(ValueError, match=f"^{INCOMPLETE}$"):
        SimpleImage._streamToImage(Overreading(data, 1 if extra == "a byte" else stride))


class OneBuffer(io.BytesIO):
    """Returns every read in the same bytearray, overwritten by the next read."""

    def read(self, n=-1):
        data = super().read(n)
        if not hasattr(self, "buffer") or len(self.buffer) != len(data):
            self.buffer = bytearray(len(data))
        self.buffer[:] = data
        return self.buffer


@pytest.mark.parametrize("top_down", [False, True], ids=["bottom-up", "top-down"])
def test_rows_read_into_a_reused_buffer(top_down):
    # Rows wider than 64 KiB: each read is one large row, taken before the next read.
    width, height = 22000, 5
    rgb = random.Random(5).randbytes(width * height * 3)
    data = pngkit.build_bmp(width, height, rgb, top_down=top_down)
    assert SimpleImage._streamToImage(OneBuffer(data))[2] == rgb


@pytest.mark.parametrize("height", [2**31 - 1, -(2**31 - 1)])
def test_zero_width_does_not_read_row_by_row(height):
    # A 54-byte file must not cost billions of empty reads.
    result = SimpleImage._streamToImage(Budget(bmp(0, height), limit=1000))
    assert result[:3] == (0, 2**31 - 1, bytearray())


def negative_count():
    with pytest.raises(ValueError) as info:
        bytearray(-1)
    return str(info.value)


def swap_after_sniff(first, second):
    """A stream that shows ``first`` to the format check and ``second`` to
    the decoder."""

    class Swapping(io.BytesIO):
        def seek(self, offset, whence=0):
            super().seek(0)
            self.truncate()
            self.write(second)
            return super().seek(offset, whence)

    return Swapping(first)


GOOD = pngkit.build_bmp(2, 2, bytes(12))


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"BM" + bytes(11), ValueError, "Unsupported BMP header"),
        (b"BM" + bytes(12), ValueError, "Corrupted BMP DIB header"),
        (GOOD[:17], ValueError, "Corrupted BMP DIB header"),
        (bmp(2, 2, dib=12), ValueError, NOT_INFO_HEADER),
        (bmp(2, 2, dib=108, bits=8), ValueError, NOT_INFO_HEADER),
        (bmp(2, 2, dib=124), ValueError, NOT_INFO_HEADER),
        (GOOD[:18], struct.error, None),
        (GOOD[:38], struct.error, None),  # 40-byte size field, only 20 more bytes
        (GOOD[:53], struct.error, None),
        (bmp(2, 2, planes=0), ValueError, NOT_24_BIT),
        (bmp(2, 2, planes=2), ValueError, NOT_24_BIT),
        (bmp(2, 2, bits=1), ValueError, NOT_24_BIT),
        (bmp(2, 2, bits=4), ValueError, NOT_24_BIT),
        (bmp(2, 2, bits=8), ValueError, NOT_24_BIT),
        (bmp(2, 2, bits=16), ValueError, NOT_24_BIT),
        (bmp(2, 2, bits=32), ValueError, NOT_24_BIT),
        (bmp(2, 2, compression=1), ValueError, NOT_24_BIT),
        (bmp(2, 2, compression=3), ValueError, NOT_24_BIT),
        (bmp(30000, 30000, bits=32), ValueError, NOT_24_BIT),
        (bmp(-3, 2), ValueError, negative_count()),
        # A negative width is refused whatever the height: no writer could save it.
        (bmp(-3, 0), ValueError, negative_count()),
        (bmp(-3, -2), ValueError, negative_count()),
        (GOOD[:-1], ValueError, INCOMPLETE),
        (GOOD[:54], ValueError, INCOMPLETE),
        (bmp(1, 1, pixel_offset=1000, body=bytes(8)), ValueError, INCOMPLETE),
        (bmp(715827882, 1), ValueError, INCOMPLETE),  # 2147483646 sample bytes: still in range
    ],
)
def test_refusals(data, error, message):
    with pytest.raises(error) as info:
        decode(data)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_decoder_checks_the_signature_itself():
    with pytest.raises(ValueError) as info:
        SimpleImage._streamToImage(swap_after_sniff(GOOD, b"XX" + GOOD[2:]))
    assert str(info.value) == "Unsupported BMP header"


@pytest.mark.parametrize(
    "width, height",
    [(30000, 30000), (715827883, 1), (1, -(2**31)), (2**31 - 1, 2**31 - 1), (2**31 - 1, 1)],
)
def test_sizes_out_of_range_are_refused(width, height):
    with pytest.raises(ValueError, match="too large"):
        decode(bmp(width, height))


def test_an_empty_picture_of_two_to_the_31_rows_overflows():
    # No sample is lost, but its height of 2**31 rows is no 32-bit dimension.
    with pytest.raises(OverflowError):
        SimpleImage.open(bmp(0, -(2**31)))


@pytest.mark.parametrize(
    "build, message",
    [
        ("bmp(25000, 25000)", "Incomplete BMP pixel data"),
        ("bmp(25000, -25000, body=bytes(75000))", "Incomplete BMP pixel data"),
        ("bmp(40000, 40000)", "too large"),
    ],
)
def test_no_allocation_for_a_claimed_size(build, message):
    # In a fresh process, so the peak resident size says what this open cost.
    script = f"""
import resource, struct
from Tavolin.simpleImage_ext import SimpleImage
{inspect.getsource(bmp)}
data = {build}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    SimpleImage.open(data)
except ValueError as error:
    print(error)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    run = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    error, growth_kib = run.stdout.splitlines()
    assert message in error
    assert int(growth_kib) < 200 * 1024


def test_struct_is_looked_up_at_call_time(monkeypatch):
    formats = []

    def unpack(fmt, data):
        formats.append(fmt)
        return struct.unpack(fmt, data)

    monkeypatch.setattr(
        m, "struct", types.SimpleNamespace(unpack=unpack, pack=struct.pack, error=struct.error)
    )
    assert decode(GOOD)[2] == bytes(12)
    assert set(formats) == {"<IHHI", "<I", "<iiHHIIiiII"}

    def refuse(fmt, data):
        raise struct.error("replaced")

    monkeypatch.setattr(
        m, "struct", types.SimpleNamespace(unpack=refuse, pack=struct.pack, error=struct.error)
    )
    with pytest.raises(struct.error) as info:
        decode(GOOD)
    assert str(info.value) == "replaced"
