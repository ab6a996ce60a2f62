"""The chunk-preserving writer _writePngWithChunks."""

import inspect
import os
import struct
import types
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pngkit
from diskcheck import assert_refused, fds_open_on
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import _writePng, _writePngWithChunks

SIG = pngkit.png_signature
PIXEL_MISMATCH = "Pixel data length does not match image dimensions"
ALPHA_MISMATCH = "Alpha channel length does not match image dimensions"
FILTER_MISMATCH = "PNG filter count does not match image height"

PIXELS = bytes(range(6))  # a 2 x 1 RGB image
IHDR = (b"IHDR", pngkit.ihdr_data(2, 1, 2), 13)
TEXT = (b"tEXt", b"Comment\x00kept as it was", 22)
IEND = (b"IEND", b"", 0)


def idat(length):
    return (b"IDAT", None, length)


def png(chunks, signature=SIG):
    return signature + b"".join(pngkit.chunk(t, d) for t, d in chunks)


class FakeZlib:
    """Stands in for the module's zlib: compress returns a chosen stream (so
    the IDAT sizes can be set up exactly), crc32 is the real one."""

    crc32 = staticmethod(zlib.crc32)

    def __init__(self, stream):
        self.stream = stream
        self.inputs = []

    def compress(self, *args):
        self.inputs.append(args)
        return self.stream


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out.png"


def test_introspection():
    assert _writePngWithChunks.__defaults__ == (None,)
    assert _writePngWithChunks.__annotations__ == {}
    assert str(inspect.signature(_writePngWithChunks)) == (
        "(path, width, height, pixels, alpha, chunks, filter_types=None)"
    )


# ----------------------------------------------------------- file layout ----


def stream_of(n):
    return bytes(i % 251 for i in range(n))


@pytest.mark.parametrize(
    "records, size, expected",
    [
        # IDAT sizes 100 and 50 against new streams of 180, 120 and 90 bytes.
        ([IHDR, TEXT, idat(100), idat(50), IEND], 180, ["IHDR", "tEXt", (0, 100), (100, 180), "IEND"]),
        ([IHDR, TEXT, idat(100), idat(50), IEND], 120, ["IHDR", "tEXt", (0, 100), (100, 120), "IEND"]),
        ([IHDR, TEXT, idat(100), idat(50), IEND], 90, ["IHDR", "tEXt", (0, 90), "IEND"]),
        # One IDAT record takes the whole stream, whatever its length was.
        ([IHDR, idat(7), IEND], 180, ["IHDR", (0, 180), "IEND"]),
        # All new IDAT chunks stand where the first one stood.
        ([IHDR, idat(100), TEXT, idat(50), IEND], 180, ["IHDR", (0, 100), (100, 180), "tEXt", "IEND"]),
        # No IDAT record: the image data comes after the last record.
        ([IHDR, IEND], 180, ["IHDR", "IEND", (0, 180)]),
        # Non-positive sizes cut nothing; the stream is still written whole.
        ([IHDR, idat(0), idat(-5), IEND], 60, ["IHDR", (0, 60), "IEND"]),
        # The re-encoder adds no IEND of its own.
        ([IHDR, idat(100), idat(50)], 180, ["IHDR", (0, 100), (100, 180)]),
        # The data item of an IDAT record is never written.
        ([IHDR, (b"IDAT", b"stale data", 10), IEND], 40, ["IHDR", (0, 40), "IEND"]),
        # Records need only unpack into three values.
        ([list(IHDR), [b"IDAT", None, 30], [b"IDAT", None, 5], list(IEND)], 40, ["IHDR", (0, 30), (30, 40), "IEND"]),
    ],
)
def test_layout(out, monkeypatch, records, size, expected):
    stream = stream_of(size)
    monkeypatch.setattr(m, "zlib", FakeZlib(stream))
    _writePngWithChunks(str(out), 2, 1, PIXELS, None, records)
    data = {r[0].decode(): r[1] for r in records if r[0] != b"IDAT"}
    chunks = [(b"IDAT", stream[e[0] : e[1]]) if isinstance(e, tuple) else (e.encode(), data[e]) for e in expected]
    assert out.read_bytes() == png(chunks)


def test_framing_is_recomputed(out, monkeypatch):
    monkeypatch.setattr(m, "zlib", FakeZlib(b"zz"))
    records = [
        IHDR,
        (b"tEXt", b"changed after reading", 3),  # the stale length is not used
        (b"zzZz", None, 99),  # None is written as empty data
        idat(2),
        IEND,
    ]
    _writePngWithChunks(str(out), 2, 1, PIXELS, None, records)
    written = out.read_bytes()
    assert written == png(
        [(b"IHDR", IHDR[1]), (b"tEXt", b"changed after reading"), (b"zzZz", b""), (b"IDAT", b"zz"), (b"IEND", b"")]
    )
    assert pngkit.chunk(b"zzZz", b"") == b"\x00\x00\x00\x00zzZz" + struct.pack(">I", zlib.crc32(b"zzZz"))


def test_image_data_is_built_with_the_given_filters(out, monkeypatch):
    fake = FakeZlib(b"stream")
    monkeypatch.setattr(m, "zlib", fake)
    rgb, alpha, filters = bytes(range(12)), bytearray([1, 2, 3, 4]), bytearray([3, 4])
    _writePngWithChunks(str(out), 2, 2, rgb, alpha, [IHDR, idat(1), IEND], filters)
    assert fake.inputs == [(pngkit.scanlines(2, 2, rgb, alpha, filters),)]
    assert type(fake.inputs[0][0]) is bytes


def test_real_compression_round_trips(out):
    rgb, alpha = bytes(range(12)), bytearray(range(4))
    records = [(b"IHDR", pngkit.ihdr_data(2, 2, 6), 13), TEXT, idat(10), idat(5), IEND]
    _writePngWithChunks(str(out), 2, 2, rgb, alpha, records, bytearray([1, 2]))
    decoded = pngkit.decode_png(out.read_bytes())
    assert (decoded["rgb"], decoded["alpha"], decoded["filters"]) == (rgb, bytes(alpha), [1, 2])
    compressed = zlib.compress(pngkit.scanlines(2, 2, rgb, alpha, [1, 2]))
    assert decoded["idat_sizes"] == [10, len(compressed) - 10]
    assert decoded["chunk_types"] == [b"IHDR", b"tEXt", b"IDAT", b"IDAT", b"IEND"]


@pytest.mark.parametrize(
    "width, height, lengths, after",
    [
        (2, 2, [10, 5], [TEXT]),
        # Several bands of rows, many IDAT chunks, records on both sides.
        (400, 300, [8192] * 40, [(b"zzZz", b"z" * 50, 50)]),
        # More after the image data than the room kept for it.
        (300, 200, [4096, 0, 9000], [(b"zzZz", bytes(range(256)) * 80, 1), TEXT]),
        (300, 200, [1000], []),
    ],
)
def test_whole_file_with_real_compression(out, width, height, lengths, after):
    """The image data framed where it was compressed: every byte of the file
    is what an independent builder makes of the same stream."""
    rgb = pngkit.photo_like(width, height, seed=width)
    filters = bytearray(i % 5 for i in range(height))
    ihdr = (b"IHDR", pngkit.ihdr_data(width, height, 2), 13)
    records = [ihdr, TEXT] + [idat(n) for n in lengths] + after + [IEND]
    _writePngWithChunks(str(out), width, height, rgb, None, records, filters)
    stream = zlib.compress(pngkit.scanlines(width, height, rgb, None, filters))
    pieces = [(b"IDAT", piece) for piece in m._split_idat_payload(stream, lengths)]
    expected = [ihdr, TEXT] + pieces + after + [IEND]
    assert out.read_bytes() == png([(kind, data) for kind, data, *_ in expected])


# ------------------------------------------------------------ delegation ----


@pytest.mark.parametrize("chunks", [[], None, (), 0, ""], ids=repr)
def test_false_chunk_list_hands_over_to_write_png(tmp_path, monkeypatch, chunks):
    expected = tmp_path / "expected.png"
    _writePng(str(expected), 2, 1, PIXELS, bytearray(2), bytearray([1]))
    out = tmp_path / "out.png"
    _writePngWithChunks(str(out), 2, 1, PIXELS, bytearray(2), chunks, bytearray([1]))
    assert out.read_bytes() == expected.read_bytes()

    calls = []
    monkeypatch.setattr(m, "_writePng", lambda *args, **kwargs: calls.append((args, kwargs)) or "ignored")
    alpha, filters = bytearray(2), bytearray([1])
    assert _writePngWithChunks("p", 2.7, 1, PIXELS, alpha, chunks, filters) is None
    assert calls == [(("p", 2, 1, PIXELS, alpha, filters), {})]
    args = calls[0][0]
    assert args[3] is PIXELS and args[4] is alpha and args[5] is filters and type(args[1]) is int


def test_delegated_errors_pass_through(tmp_path):
    assert_refused(
        tmp_path, lambda p: _writePngWithChunks(p, 2, 1, PIXELS[:5], None, []), ValueError, PIXEL_MISMATCH
    )


# -------------------------------------------------------------- refusals ----

CHUNKS = [IHDR, idat(100), IEND]

# Each row also breaks a rule checked later, so the row order is what is shown.
REFUSALS = [
    ((2, 1, PIXELS), {}, TypeError, "_writePngWithChunks() takes at least 6 positional arguments (4 given)"),
    ((2, 1, PIXELS, None), {}, TypeError, "_writePngWithChunks() takes at least 6 positional arguments (5 given)"),
    ((2, 1, PIXELS), {"chunks": CHUNKS}, TypeError, "_writePngWithChunks() takes at least 6 positional arguments (4 given)"),
    ((2, 1, PIXELS, None, CHUNKS, None, 1), {}, TypeError, "_writePngWithChunks() takes at most 7 positional arguments (8 given)"),
    ((2, 1, PIXELS, None, CHUNKS), {"bogus": 1}, TypeError, "_writePngWithChunks() got an unexpected keyword argument 'bogus'"),
    ((2, 1, PIXELS, None, CHUNKS), {"width": 2}, TypeError, "_writePngWithChunks() got multiple values for keyword argument 'width'"),
    (("a", 2**31, b"", None, CHUNKS), {}, TypeError, "an integer is required"),
    ((2**31, "a", b"", None, CHUNKS), {}, OverflowError, None),
    ((2, 1, PIXELS[:5], b"x", CHUNKS), {}, ValueError, PIXEL_MISMATCH),
    ((2, 1, PIXELS, b"x", [IHDR, idat("x")]), {}, ValueError, ALPHA_MISMATCH),
    # A negative width whose product passed the length check.
    ((-1, -1, b"abc", None, [IHDR, idat("x")]), {}, ValueError, None),
    ((2, 1, PIXELS, b"ab", CHUNKS), {}, (BufferError, TypeError), None),
    ((2, 1, PIXELS, None, [IHDR, ()]), {"filter_types": bytearray(2)}, ValueError, FILTER_MISMATCH),
    ((2, 1, PIXELS, None, [IHDR, ()]), {"filter_types": bytearray([5])}, ValueError, "Unsupported PNG filter: 5"),
    # Every record is unpacked before any IDAT length is used.
    ((2, 1, PIXELS, None, [idat("x"), (b"IHDR", b"")]), {}, ValueError, "need more than 2 values to unpack"),
    ((2, 1, PIXELS, None, [IHDR, (b"IEND",)]), {}, ValueError, "need more than 1 value to unpack"),
    ((2, 1, PIXELS, None, [IHDR, ()]), {}, ValueError, "need more than 0 values to unpack"),
    ((2, 1, PIXELS, None, [IHDR, idat(4) + (0,)]), {}, ValueError, "too many values to unpack (expected 3)"),
    ((2, 1, PIXELS, None, [IHDR, idat("x"), IEND]), {}, TypeError, "'<=' not supported between instances of 'str' and 'int'"),
    ((65536, 65536, b"", None, CHUNKS), {}, ValueError, None),
]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSALS)
def test_refusals_leave_the_disk_alone(tmp_path, args, kwargs, error, message):
    assert_refused(tmp_path, lambda p: _writePngWithChunks(p, *args, **kwargs), error, message)


def test_unopenable_path_creates_nothing(tmp_path):
    target = tmp_path / "missing" / "x.png"
    with pytest.raises(FileNotFoundError):
        _writePngWithChunks(str(target), 2, 1, PIXELS, None, CHUNKS)
    assert not target.parent.exists()


@pytest.mark.parametrize(
    "record",
    [("tEXt", b"text", 4), (b"tEXt", "text", 4), (b"tEXt", 12, 4)],
    ids=["str type", "str data", "int data"],
)
def test_unwritable_record_leaves_the_disk_alone(tmp_path, record):
    assert_refused(
        tmp_path, lambda p: _writePngWithChunks(p, 2, 1, PIXELS, None, [IHDR, record, idat(9), IEND]), TypeError
    )


def test_str_type_refused_with_the_write_message(out):
    with pytest.raises(TypeError) as info:
        _writePngWithChunks(str(out), 2, 1, PIXELS, None, [IHDR, ("tEXt", b"text", 4)])
    assert str(info.value) == "a bytes-like object is required, not 'str'"


def test_a_failing_write_is_reported():
    with pytest.raises(OSError) as info:
        _writePngWithChunks("/dev/full", 2, 1, PIXELS, None, CHUNKS)
    assert info.value.errno == 28


def test_one_shot_iterator_writes_the_same_file_as_a_list(tmp_path):
    """A generator of records is true and iterable; it must not lose the
    records to the first pass (which would leave a file without IHDR)."""
    records = [IHDR, TEXT, idat(10), idat(5), IEND]
    expected, out = tmp_path / "list.png", tmp_path / "iter.png"
    _writePngWithChunks(str(expected), 2, 1, PIXELS, None, records)
    _writePngWithChunks(str(out), 2, 1, PIXELS, None, (r for r in records))
    assert out.read_bytes() == expected.read_bytes()


# ---------------------------------------------- late lookups by the writer ----


def test_split_is_looked_up_at_each_call(out, monkeypatch):
    monkeypatch.setattr(m, "zlib", FakeZlib(b"0123456789"))
    calls = []

    def split(data, lengths):
        calls.append((data, lengths))
        return [b"ab", b"cde"]

    monkeypatch.setattr(m, "_split_idat_payload", split)
    _writePngWithChunks(str(out), 2, 1, PIXELS, None, [IHDR, idat(100), TEXT, idat(50), IEND])
    assert calls == [(b"0123456789", [100, 50])]
    assert type(calls[0][1]) is list
    assert out.read_bytes() == png([IHDR[:2], (b"IDAT", b"ab"), (b"IDAT", b"cde"), TEXT[:2], (b"IEND", b"")])


@pytest.mark.parametrize("pieces", [[], None, ()], ids=repr)
def test_no_pieces_means_one_idat_with_the_whole_stream(out, monkeypatch, pieces):
    monkeypatch.setattr(m, "zlib", FakeZlib(b"0123456789"))
    monkeypatch.setattr(m, "_split_idat_payload", lambda data, lengths: pieces)
    _writePngWithChunks(str(out), 2, 1, PIXELS, None, [IHDR, idat(4), IEND])
    assert out.read_bytes() == png([IHDR[:2], (b"IDAT", b"0123456789"), (b"IEND", b"")])


def test_struct_and_signature_are_looked_up_at_each_call(out, monkeypatch):
    def pack(fmt, *values):
        return b"CRC!" if fmt == ">I" else struct.pack(fmt, *values)

    monkeypatch.setattr(m, "struct", types.SimpleNamespace(pack=pack, unpack=struct.unpack, error=struct.error))
    monkeypatch.setattr(m, "PNG_SIGNATURE", b"NOT-PNG!")
    monkeypatch.setattr(m, "zlib", FakeZlib(b"zz"))
    _writePngWithChunks(str(out), 2, 1, PIXELS, None, [IHDR, idat(4), IEND])
    expected = b"NOT-PNG!"
    for chunk_type, data in [IHDR[:2], (b"IDAT", b"zz"), (b"IEND", b"")]:
        expected += len(data).to_bytes(4, "big") + chunk_type + data + b"CRC!"
    assert out.read_bytes() == expected


@given(
    lengths=st.lists(st.one_of(st.integers(-5, 300), st.just(2**70), st.just(-(2**70))), max_size=6),
    seed=st.integers(0, 2**16),
)
@settings(max_examples=150, deadline=None)
def test_idat_layout_matches_the_splitter(tmp_path_factory, lengths, seed):
    """With the interpreter's own zlib the IDAT pieces are cut without Python
    slices; they must be exactly the pieces _split_idat_payload gives."""
    import random

    rng = random.Random(seed)
    width, height = rng.randint(1, 30), rng.randint(1, 20)
    rgb = bytes(rng.getrandbits(8) for _ in range(width * height * 3))
    records = [(b"IHDR", pngkit.ihdr_data(width, height, 2), 13)] + [idat(n) for n in lengths]
    out = tmp_path_factory.mktemp("layout") / "x.png"
    _writePngWithChunks(str(out), width, height, rgb, None, records)
    stream = zlib.compress(bytes(pngkit.scanlines(width, height, rgb, None, [0] * height)))
    expected = m._split_idat_payload(stream, list(lengths)) or [stream]
    written = [data for kind, data in pngkit.parse_chunks(out.read_bytes()) if kind == b"IDAT"]
    assert written == expected
