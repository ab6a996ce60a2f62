"""SimpleImage.open and SimpleImage._streamToImage: source kinds, format
detection, the report line, subclasses and the decoder result binding."""

import gc
import io
import os
import pathlib
import weakref
import zlib

import pytest

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

UNSUPPORTED_SOURCE = "source must be a file path or raw bytes"
UNSUPPORTED_FORMAT = "Unsupported image format"

RGB = bytes(range(2 * 3 * 3))
PNG_RGB = pngkit.build_png(2, 3, RGB, filters=[0, 1, 4], before_idat=[(b"tEXt", b"k\x00v")])
PNG_RGBA = pngkit.build_png(2, 3, RGB, alpha=b"\x00\x10\x20\x30\x40\xff")
BMP = pngkit.build_bmp(2, 3, RGB)


class Image(SimpleImage):
    pass


def line(width, height, channels):
    return f"[SimpleImage] Opened image: {width}x{height}, channels={channels}\n"


@pytest.fixture
def files(tmp_path):
    for name, data in [("a.png", PNG_RGBA), ("b.bmp", BMP), ("bad.png", PNG_RGB[:-5])]:
        (tmp_path / name).write_bytes(data)
    return tmp_path


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "source, channels, alpha",
    [
        (PNG_RGB, 3, None),
        (bytearray(PNG_RGBA), 4, b"\x00\x10\x20\x30\x40\xff"),
        (Bytes(PNG_RGBA), 4, b"\x00\x10\x20\x30\x40\xff"),
        (BMP, 3, None),
    ],
)
def test_open_raw_bytes(source, channels, alpha, capsys):
    img = SimpleImage.open(source)
    assert type(img) is SimpleImage
    assert img.size == (2, 3) and img.pixels == RGB and img._alpha == alpha
    assert capsys.readouterr().out == line(2, 3, channels)


def test_open_paths(files, capsys):
    class Text(str):
        pass

    name = str(files / "a.png")
    images = [
        SimpleImage.open(source) for source in (name, Text(name), pathlib.Path(name), pathlib.PosixPath(name))
    ]
    assert capsys.readouterr().out == line(2, 3, 4) * 4
    for img in images:
        for field in ("size", "pixels", "_alpha", "_png_chunks", "_png_filters", "_bmp_header"):
            assert getattr(img, field) == getattr(images[0], field)

    assert SimpleImage.open(files / "b.bmp").pixels == RGB
    assert capsys.readouterr().out == line(2, 3, 3)


def test_existing_image_passes_through(capsys):
    for img in (SimpleImage(1, 1, b"abc"), Image(1, 1, b"abc")):
        assert SimpleImage.open(img) is img
        assert Image.open(img) is img
    assert capsys.readouterr().out == ""


class PathLike:
    def __fspath__(self):
        return "a.png"


@pytest.mark.parametrize(
    "source",
    [memoryview(PNG_RGB), 1, None, [PNG_RGB], pathlib.PurePosixPath("a.png"), PathLike(), 2.5],
)
def test_unsupported_sources(source, capsys):
    with pytest.raises(TypeError) as info:
        SimpleImage.open(source)
    assert str(info.value) == UNSUPPORTED_SOURCE
    assert capsys.readouterr().out == ""


def test_open_file_object_is_refused(files, capsys):
    with open(files / "a.png", "rb") as f:
        with pytest.raises(TypeError) as info:
            SimpleImage.open(f)
    assert str(info.value) == UNSUPPORTED_SOURCE
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "source, error, message",
    [
        (b"", ValueError, UNSUPPORTED_FORMAT),
        (bytearray(), ValueError, UNSUPPORTED_FORMAT),
        (pngkit.png_signature[:7], ValueError, UNSUPPORTED_FORMAT),
        (b"\x89PNG\r\n\x1a\x0b" + PNG_RGB[8:], ValueError, UNSUPPORTED_FORMAT),
        (b"\x88" + PNG_RGB[1:], ValueError, UNSUPPORTED_FORMAT),
        (b"B", ValueError, UNSUPPORTED_FORMAT),
        (b"bm" + BMP[2:], ValueError, UNSUPPORTED_FORMAT),
        (b"GIF89a" + bytes(20), ValueError, UNSUPPORTED_FORMAT),
        # "BM" and whatever follows belongs to the BMP decoder.
        (b"BM", ValueError, "Unsupported BMP header"),
        (b"BM" + pngkit.png_signature[2:], ValueError, "Unsupported BMP header"),
        (b"BM" + bytes(12), ValueError, "Corrupted BMP DIB header"),
        (b"BMgarbage" + bytes(50), ValueError, "Only BITMAPINFOHEADER BMP files are supported"),
        # The full signature belongs to the PNG decoder.
        (pngkit.png_signature, ValueError, "Incomplete PNG header information"),
        (PNG_RGB[:-5], ValueError, "Unexpected EOF while reading chunk type"),
        (pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(1, 1, 2)), zlib.error, None),
    ],
)
def test_format_detection(source, error, message, capsys):
    with pytest.raises(error) as info:
        SimpleImage.open(source)
    if message is not None:
        assert str(info.value) == message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "name, error",
    [("missing.png", FileNotFoundError), (".", IsADirectoryError), ("bad.png", ValueError)],
)
def test_path_errors_print_nothing(files, name, error, capsys):
    with pytest.raises(error):
        SimpleImage.open(str(files / name))
    assert capsys.readouterr().out == ""


def test_file_is_closed_on_every_way_out(files):
    seen = []

    class Watched(SimpleImage):
        @staticmethod
        def _streamToImage(stream):
            seen.append(stream)
            return SimpleImage._streamToImage(stream)

    assert type(Watched.open(files / "a.png")) is Watched
    with pytest.raises(ValueError):
        Watched.open(str(files / "bad.png"))
    assert [(f.name, f.mode, f.closed) for f in seen] == [
        (str(files / "a.png"), "rb", True),
        (str(files / "bad.png"), "rb", True),
    ]


# ----------------------------------------------- subclasses and results ----


def returning(result):
    class Custom(SimpleImage):
        @staticmethod
        def _streamToImage(stream):
            return result() if callable(result) else result

    return Custom


def test_subclass_stream_to_image_is_used(capsys):
    custom = returning((True, 1, b"abc", "three", b"\x07", [("x",)], {"k": 1}, b"\x02"))
    img = custom.open(b"anything at all")
    assert type(img) is custom
    assert (img.size, img.pixels, img._alpha, img._png_chunks, img._bmp_header, img._png_filters) == (
        (1, 1),
        b"abc",
        b"\x07",
        [("x",)],
        {"k": 1},
        b"\x02",
    )
    # Each value is printed as format() renders it.
    assert capsys.readouterr().out == "[SimpleImage] Opened image: Truex1, channels=three\n"


@pytest.mark.parametrize("width, height, channels", [(-(2**31), 0, -(2**31)), (2**31 - 1, 0, 2**31 - 1), (0, -1, 4)])
def test_report_line_of_extreme_and_negative_ints(capsys, width, height, channels):
    returning((width, height, b"", channels, None, None, None, None)).open(b"anything at all")
    assert capsys.readouterr().out == f"[SimpleImage] Opened image: {width}x{height}, channels={channels}\n"


def test_plain_subclass_uses_the_inherited_decoder(capsys):
    img = Image.open(BMP)
    assert type(img) is Image and img.pixels == RGB
    assert capsys.readouterr().out == line(2, 3, 3)


ITEMS = (1, 1, b"abc", 3, None, None, None, None)


@pytest.mark.parametrize(
    "result, message",
    [
        (ITEMS[:7], "need more than 7 values to unpack"),
        (ITEMS + (None,), "too many values to unpack (expected 8)"),
        (list(ITEMS + (None,)), "too many values to unpack (expected 8)"),
        (lambda: iter(ITEMS[:7]), "need more than 7 values to unpack"),
        (lambda: (item for item in ITEMS + (None,)), "too many values to unpack (expected 8)"),
        ((1,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ((1, 1, b"ab", 3, None, None, None, None), "Pixel data length does not match image dimensions"),
        (
            (1, 2, b"abcdef", 3, b"\x00", None, None, None),
            "Alpha channel length does not match image dimensions",
        ),
    ],
)
def test_bad_decoder_results(result, message, capsys):
    with pytest.raises(ValueError) as info:
        returning(result).open(b"x")
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


def test_generator_result_of_eight_is_accepted(capsys):
    img = returning(lambda: (item for item in ITEMS)).open(b"x")
    assert img.pixels == b"abc"
    assert capsys.readouterr().out == line(1, 1, 3)


def test_creation_returning_a_foreign_object(capsys):
    class Odd(SimpleImage):
        def __new__(cls, *args):
            return 42

    with pytest.raises(TypeError) as info:
        Odd.open(PNG_RGB)
    assert str(info.value) == "Cannot convert int to Tavolin.simpleImage_ext.SimpleImage"
    assert capsys.readouterr().out == ""


def test_creation_returning_none(capsys):
    class Nothing(SimpleImage):
        def __new__(cls, *args):
            return None

    assert Nothing.open(PNG_RGB) is None
    assert capsys.readouterr().out == line(2, 3, 3)


# ------------------------------------------------------------- streams ----


def test_stream_to_image_on_class_and_instance():
    via_class = SimpleImage._streamToImage(io.BytesIO(PNG_RGB))
    via_instance = SimpleImage(1, 1, b"abc")._streamToImage(io.BytesIO(PNG_RGB))
    assert via_class == via_instance
    assert via_class[:4] == (2, 3, bytearray(RGB), 3)


class Recorder(io.BytesIO):
    def __init__(self, data):
        super().__init__(data)
        self.calls = []

    def read(self, n=-1):
        self.calls.append(("read", n))
        return super().read(n)

    def seek(self, offset, whence=0):
        self.calls.append(("seek", offset))
        return super().seek(offset, whence)


def test_how_the_stream_is_used():
    chunks = pngkit.parse_chunks(PNG_RGB)
    stream = Recorder(PNG_RGB + b"trailing")
    SimpleImage._streamToImage(stream)
    expected = [("read", 8), ("seek", 0), ("read", 8)]
    for _, data in chunks:
        expected += [("read", 4), ("read", 4), ("read", len(data)), ("read", 4)]
    assert stream.calls == expected
    assert stream.tell() == len(PNG_RGB)

    stream = Recorder(BMP + b"trailing")
    SimpleImage._streamToImage(stream)
    assert (
        stream.calls
        == [("read", 8), ("seek", 0), ("read", 14), ("read", 4), ("read", 36), ("seek", 54)]
        + [("read", 8)] * 3
    )
    assert stream.tell() == len(BMP)


def test_stream_is_left_where_the_decoder_failed():
    first, second = pngkit.parse_chunks(PNG_RGB)[:2]
    bad = pngkit.chunk(*second)
    bad = bad[:-1] + bytes([bad[-1] ^ 1])
    data = pngkit.png_signature + pngkit.chunk(*first) + bad
    stream = io.BytesIO(data + b"never read")
    with pytest.raises(ValueError) as info:
        SimpleImage._streamToImage(stream)
    assert str(info.value) == "Corrupted PNG chunk detected"
    assert stream.tell() == len(data)


def outcome_and_position(stream):
    try:
        result = SimpleImage._streamToImage(stream)
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        result = (type(error), str(error))
    return result, stream.tell()


def spoiled(data, at):
    return data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1 :]


TWO_IDAT = pngkit.build_png(2, 3, RGB, filters=[4, 4, 2], idat_sizes=[5, 1000], before_idat=[(b"tEXt", b"k\x00v")])


@pytest.mark.parametrize(
    "data",
    [PNG_RGB + b"trailing", TWO_IDAT, PNG_RGBA + b"\x00\x00"]
    + [TWO_IDAT[:cut] for cut in range(8, len(TWO_IDAT))]
    + [spoiled(TWO_IDAT, at) for at in range(8, len(TWO_IDAT), 3)],
)
def test_a_bytes_io_decodes_as_its_reads_would(data):
    # Chunks of an io.BytesIO are read from its bytes without calling read;
    # a subclass is read through its methods, as before: the same result or
    # error, and the stream left at the same place.
    assert outcome_and_position(io.BytesIO(data)) == outcome_and_position(Recorder(data))


def test_a_bytes_io_with_a_read_of_its_own_is_read_through_it():
    stream = io.BytesIO(PNG_RGB)
    calls = []
    read = stream.read
    stream.read = lambda n: calls.append(n) or read(n)
    SimpleImage._streamToImage(stream)
    chunks = pngkit.parse_chunks(PNG_RGB)
    assert calls == [8, 8] + [n for _, data in chunks for n in (4, 4, len(data), 4)]


def test_stream_that_cannot_seek():
    read_end, write_end = os.pipe()
    os.write(write_end, PNG_RGB)
    os.close(write_end)
    with open(read_end, "rb") as pipe, open(os.dup(read_end), "rb") as twin:
        with pytest.raises(OSError) as expected:
            twin.seek(0)
        with pytest.raises(OSError) as info:
            SimpleImage._streamToImage(pipe)
    assert type(info.value) is type(expected.value)
    assert str(info.value) == str(expected.value)

    class ReadOnly:
        def read(self, n):
            return PNG_RGB[:n]

    with pytest.raises(AttributeError):
        SimpleImage._streamToImage(ReadOnly())


# ------------------------------------------------ names found at call time ----


def test_bytes_io_is_looked_up_at_call_time(monkeypatch, capsys):
    given = []

    class Stream(io.BytesIO):
        def __init__(self, data):
            given.append(data)
            super().__init__(data)

    monkeypatch.setattr(m, "BytesIO", Stream)
    source = bytearray(BMP)
    SimpleImage.open(source)
    assert len(given) == 1 and given[0] is source

    monkeypatch.setattr(m, "BytesIO", lambda data: io.BytesIO(PNG_RGBA))
    assert SimpleImage.open(BMP)._alpha is not None
    assert capsys.readouterr().out == line(2, 3, 3) + line(2, 3, 4)


def test_a_name_rebound_inside_a_call_is_looked_up_anew_and_not_kept_alive(monkeypatch, capsys):
    """What a lookup found is used again only while the namespace is
    unchanged: a binding replaced from inside a call is looked up afresh by
    the next call, and the object it replaced is not kept alive."""
    calls = []

    class First(io.BytesIO):
        def __init__(self, data):
            calls.append("first")
            m.BytesIO = Second  # monkeypatch restores the original at the end
            super().__init__(data)

    class Second(io.BytesIO):
        def __init__(self, data):
            calls.append("second")
            super().__init__(data)

    monkeypatch.setattr(m, "BytesIO", First)
    gone = weakref.ref(First)
    del First
    SimpleImage.open(BMP)
    gc.collect()
    assert gone() is None
    SimpleImage.open(BMP)
    SimpleImage.open(BMP)
    assert calls == ["first", "second", "second"]
    assert capsys.readouterr().out == line(2, 3, 3) * 3


def test_path_is_looked_up_at_call_time(monkeypatch, files):
    class Location(os.PathLike):
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return str(self.path)

    monkeypatch.setattr(m, "Path", Location)
    assert SimpleImage.open(Location(files / "b.bmp")).pixels == RGB
    with pytest.raises(TypeError) as info:
        SimpleImage.open(files / "b.bmp")
    assert str(info.value) == UNSUPPORTED_SOURCE
    # Text paths do not depend on Path.
    assert SimpleImage.open(str(files / "b.bmp")).pixels == RGB
