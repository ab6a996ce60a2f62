"""SimpleImage.save: choosing the writer from the image's retained data."""

import builtins
import inspect
import struct
from pathlib import Path

import pytest

import pngkit
from diskcheck import assert_refused
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

WRITERS = ["_writePngWithChunks", "_writeBmp", "_writePng"]

RGB = bytes(range(12))  # 2 x 2
ALPHA = bytes([0, 85, 170, 255])
CHUNKS = [(b"IHDR", pngkit.ihdr_data(2, 2, 6), 13), (b"IDAT", None, 40), (b"IEND", b"", 0)]
HEADER = {"xppm": 1000, "yppm": 2000, "clrUsed": 0, "clrImportant": 0}


class Recorder:
    def __init__(self, name):
        self.__name__ = name
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "a result save must discard"


@pytest.fixture
def recorders(monkeypatch):
    """Every writer of the module replaced by a recorder."""
    found = {}
    for name in WRITERS:
        found[name] = Recorder(name)
        monkeypatch.setattr(m, name, found[name])
    return found


def test_introspection():
    save = vars(SimpleImage)["save"]
    assert save.__qualname__ == "SimpleImage.save"
    assert save.__annotations__ == {"path": "str", "return": "None"}
    assert str(inspect.signature(save)) == "(self, path: 'str') -> 'None'"


# ------------------------------------------------------------- dispatch ----


def image(chunks=None, header=None, alpha=None, filters=None):
    return SimpleImage(2, 2, RGB, alpha, chunks, header, filters)


@pytest.mark.parametrize(
    "fields, writer",
    [
        ({"chunks": CHUNKS, "alpha": ALPHA, "filters": b"\x01\x02"}, "_writePngWithChunks"),
        # The chunk list wins over a header; an empty list still counts.
        ({"chunks": CHUNKS, "header": HEADER}, "_writePngWithChunks"),
        ({"chunks": [], "header": HEADER}, "_writePngWithChunks"),
        ({"header": HEADER, "alpha": ALPHA, "filters": b"\x01\x02"}, "_writeBmp"),
        ({"header": {}}, "_writeBmp"),
        ({}, "_writePng"),
        ({"alpha": ALPHA, "filters": b"\x01\x02"}, "_writePng"),
    ],
)
def test_writer_and_its_arguments(recorders, fields, writer):
    img = image(**fields)
    assert img.save("out.bmp") is None
    expected = {
        "_writePngWithChunks": ("out.bmp", 2, 2, img.pixels, img._alpha, img._png_chunks, img._png_filters),
        "_writeBmp": ("out.bmp", 2, 2, img.pixels, img._bmp_header),
        "_writePng": ("out.bmp", 2, 2, img.pixels, img._alpha, img._png_filters),
    }[writer]
    assert [(len(r.calls), name) for name, r in recorders.items()] == [
        (int(name == writer), name) for name in WRITERS
    ]
    (args, kwargs), = recorders[writer].calls
    assert kwargs == {} and args == expected
    # The stored objects themselves are passed, not copies.
    assert all(a is e for a, e in zip(args[3:], expected[3:]))
    assert type(args[1]) is int and type(args[2]) is int


def test_cleared_chunks_fall_back_to_write_png_with_the_filters(recorders):
    img = image(CHUNKS, alpha=ALPHA, filters=b"\x03\x04")
    img._png_chunks = None
    img.save(path="p.png")
    assert recorders["_writePng"].calls == [(("p.png", 2, 2, img.pixels, img._alpha, img._png_filters), {})]


def test_assigned_fields_are_passed_unchecked(recorders):
    img = image(header=HEADER)
    img.width, img.pixels, img._bmp_header = 7.5, bytearray(1), "not a dict"
    img.save("p")
    assert recorders["_writeBmp"].calls == [(("p", 7, 2, bytearray(1), "not a dict"), {})]


def test_writer_errors_pass_through_unchanged(monkeypatch):
    error = LookupError("from the writer")

    def failing(*args):
        raise error

    monkeypatch.setattr(m, "_writePng", failing)
    with pytest.raises(LookupError) as info:
        image().save("p")
    assert info.value is error


# ------------------------------------------------------ late name lookup ----


@pytest.mark.parametrize("writer, fields", [("_writePngWithChunks", {"chunks": CHUNKS}), ("_writeBmp", {"header": HEADER}), ("_writePng", {})])
def test_builtins_are_the_fallback_then_name_error(monkeypatch, tmp_path, writer, fields):
    img = image(**fields)
    out = tmp_path / "out"
    monkeypatch.delattr(m, writer)
    with pytest.raises(NameError) as info:
        img.save(str(out))
    assert str(info.value) == f"name '{writer}' is not defined"
    assert not out.exists()

    fallback = Recorder(writer)
    monkeypatch.setattr(builtins, writer, fallback, raising=False)
    img.save(str(out))
    assert len(fallback.calls) == 1

    # The module's own name is preferred over the built-in one.
    own = Recorder(writer)
    monkeypatch.setattr(m, writer, own, raising=False)
    img.save(str(out))
    assert len(own.calls) == 1 and len(fallback.calls) == 1


# -------------------------------------------------------------- refusals ----


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "save() takes exactly 1 positional argument (0 given)"),
        (("a", "b"), {}, "save() takes exactly 1 positional argument (2 given)"),
        (("a",), {"bogus": 1}, "save() got an unexpected keyword argument 'bogus'"),
        (("a",), {"path": "a"}, "save() got multiple values for keyword argument 'path'"),
        ((None,), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
        ((b"out.png",), {}, "Argument 'path' has incorrect type (expected str, got bytes)"),
        ((Path("out.png"),), {}, "Argument 'path' has incorrect type (expected str, got PosixPath)"),
        ((Text("out.png"),), {}, "Argument 'path' has incorrect type (expected str, got Text)"),
    ],
)
def test_argument_errors_come_before_the_writer_lookup(monkeypatch, args, kwargs, message):
    for name in WRITERS:
        monkeypatch.delattr(m, name)  # a lookup would raise NameError
    with pytest.raises(TypeError) as info:
        image().save(*args, **kwargs)
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    if isinstance(args[0] if args else None, Text):
        assert len(notes) == 1 and "ubclass" in notes[0]
    else:
        assert notes == []


# ------------------------------------------------------ with the writers ----


def test_png_sourced_image_saved_as_bmp_name_is_png(tmp_path):
    rgb = bytes(range(12))
    source = pngkit.build_png(2, 2, rgb, ALPHA, [1, 4], before_idat=[(b"tEXt", b"a\x00b")])
    img = SimpleImage.open(source)
    img.save(str(tmp_path / "out.bmp"))
    assert (tmp_path / "out.bmp").read_bytes() == source


def test_bmp_sourced_image_saved_as_png_name_is_bmp(tmp_path):
    source = pngkit.build_bmp(2, 2, RGB, top_down=True, xppm=3780, yppm=3780, clr_used=0, clr_important=0)
    img = SimpleImage.open(source)
    img._alpha = bytearray(4)  # ignored by the BMP writer
    img.save(str(tmp_path / "out.png"))
    assert (tmp_path / "out.png").read_bytes() == pngkit.build_bmp(2, 2, RGB, xppm=3780, yppm=3780)


def test_built_image_and_empty_header(tmp_path):
    out = tmp_path / "out.bmp"
    SimpleImage(2, 2, RGB).save(str(out))
    decoded = pngkit.decode_png(out.read_bytes())
    assert decoded["rgb"] == RGB and decoded["alpha"] is None and decoded["filters"] == [0, 0]
    image(header={}).save(str(out))
    assert out.read_bytes() == pngkit.build_bmp(2, 2, RGB)


def test_refused_bmp_leaves_the_disk_alone(tmp_path):
    img = SimpleImage.open(pngkit.build_bmp(1, 1, b"abc"))
    img._bmp_header = {"xppm": -(2**31) - 1}  # no 32-bit field holds it
    assert_refused(tmp_path, img.save, struct.error)


