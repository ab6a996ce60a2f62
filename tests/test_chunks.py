"""PNG chunk framing: _readChunk and _makeChunk."""

import io
import os
import struct
import subprocess
import sys
import types
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import _makeChunk, _readChunk

EOF_LENGTH = "Unexpected EOF while reading chunk length"
EOF_TYPE = "Unexpected EOF while reading chunk type"
EOF_DATA = "Unexpected EOF while reading chunk data"
EOF_CRC = "Unexpected EOF while reading chunk CRC"
CORRUPTED = "Corrupted PNG chunk detected"


class Recording:
    """A stream that logs every read size and hands out at most ``limit``
    bytes per call (a short read is how a pipe or socket behaves)."""

    def __init__(self, data, limit=None):
        self.stream = io.BytesIO(data)
        self.limit = limit
        self.reads = []

    def read(self, n):
        self.reads.append(n)
        return self.stream.read(n if self.limit is None else min(n, self.limit))


def read_error(data):
    with pytest.raises(ValueError) as info:
        _readChunk(io.BytesIO(data))
    return str(info.value)


# ------------------------------------------------------------ building ----


def test_empty_iend_chunk():
    assert _makeChunk(b"IEND", b"") == bytes.fromhex("0000000049454E44AE426082")


@pytest.mark.parametrize(
    "chunk_type, data",
    [
        (b"IHDR", pngkit.ihdr_data(3, 2, 6)),
        (b"tEXt", b"Comment\x00hello"),
        (b"IDAT", bytes(range(256)) * 5),
        (b"zzzz", b""),
        # The type is not validated: any bytes, any length.
        (b"\x00\xff\x80\x7f", b"\x01"),
        (b"abc", b"data"),
        (b"abcde", b"data"),
        (b"", b"xy"),
    ],
)
def test_layout(chunk_type, data):
    out = _makeChunk(chunk_type, data)
    assert type(out) is bytes
    assert len(out) == 12 - 4 + len(chunk_type) + len(data)
    assert out[:4] == struct.pack(">I", len(data))
    assert out[4 : 4 + len(chunk_type)] == chunk_type
    assert out[4 + len(chunk_type) : -4] == data
    assert out[-4:] == struct.pack(">I", zlib.crc32(chunk_type + data))
    if len(chunk_type) == 4:
        assert out == pngkit.chunk(chunk_type, data)


def test_keywords():
    assert _makeChunk(data=b"d", chunkType=b"tEXt") == pngkit.chunk(b"tEXt", b"d")
    assert _readChunk(stream=io.BytesIO(pngkit.chunk(b"tEXt", b"d"))) == (b"tEXt", b"d")


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "chunk_type, data, message",
    [
        (b"IEND", bytearray(), "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
        (bytearray(b"IEND"), b"", "Argument 'chunkType' has incorrect type (expected bytes, got bytearray)"),
        (None, b"", "Argument 'chunkType' has incorrect type (expected bytes, got NoneType)"),
        (b"IEND", None, "Argument 'data' has incorrect type (expected bytes, got NoneType)"),
        (b"IEND", memoryview(b""), "Argument 'data' has incorrect type (expected bytes, got memoryview)"),
        (Bytes(b"IEND"), b"", "Argument 'chunkType' has incorrect type (expected bytes, got Bytes)"),
        (b"IEND", Bytes(b""), "Argument 'data' has incorrect type (expected bytes, got Bytes)"),
        ("IEND", b"", "Argument 'chunkType' has incorrect type (expected bytes, got str)"),
        # chunkType is checked first.
        (None, bytearray(), "Argument 'chunkType' has incorrect type (expected bytes, got NoneType)"),
    ],
)
def test_make_refuses_all_but_exact_bytes(chunk_type, data, message):
    with pytest.raises(TypeError) as info:
        _makeChunk(chunk_type, data)
    assert str(info.value) == message


# ------------------------------------------------------------- reading ----


@settings(max_examples=200, deadline=None)
@given(st.binary(min_size=4, max_size=4), st.binary(max_size=300))
def test_roundtrip(chunk_type, data):
    stream = io.BytesIO(_makeChunk(chunk_type, data) + b"rest")
    result = _readChunk(stream)
    assert result == (chunk_type, data)
    assert type(result) is tuple and type(result[0]) is bytes and type(result[1]) is bytes
    assert stream.read() == b"rest"


def test_consecutive_chunks_then_clean_end():
    stream = io.BytesIO(pngkit.chunk(b"IHDR", b"abc") + pngkit.chunk(b"IEND", b""))
    assert _readChunk(stream) == (b"IHDR", b"abc")
    assert _readChunk(stream) == (b"IEND", b"")
    assert _readChunk(stream) == (b"", b"")
    assert _readChunk(stream) == (b"", b"")


def test_empty_stream_reads_only_once():
    stream = Recording(b"")
    assert _readChunk(stream) == (b"", b"")
    assert stream.reads == [4]


def test_every_truncation():
    whole = pngkit.chunk(b"tEXt", b"hello")  # 4 + 4 + 5 + 4 bytes
    assert _readChunk(io.BytesIO(whole[:0])) == (b"", b"")
    for cut in range(1, len(whole)):
        expected = EOF_LENGTH if cut < 4 else EOF_TYPE if cut < 8 else EOF_DATA if cut < 13 else EOF_CRC
        assert read_error(whole[:cut]) == expected, cut


def test_short_reads_are_not_retried():
    stream = Recording(pngkit.chunk(b"tEXt", b"hello"), limit=3)
    with pytest.raises(ValueError) as info:
        _readChunk(stream)
    assert str(info.value) == EOF_LENGTH
    assert stream.reads == [4]

    stream = Recording(pngkit.chunk(b"tEXt", b"hello world"), limit=8)
    with pytest.raises(ValueError) as info:
        _readChunk(stream)
    assert str(info.value) == EOF_DATA
    assert stream.reads == [4, 4, 11]


def test_huge_length_is_one_read_of_what_is_left():
    stream = Recording(b"\xff\xff\xff\xff" + b"IDAT" + b"tiny")
    with pytest.raises(ValueError) as info:
        _readChunk(stream)
    assert str(info.value) == EOF_DATA
    assert stream.reads == [4, 4, 0xFFFFFFFF]


def test_zero_length_chunk_crc_covers_the_type_only():
    data = b"\x00\x00\x00\x00abcd" + struct.pack(">I", zlib.crc32(b"abcd"))
    assert _readChunk(io.BytesIO(data)) == (b"abcd", b"")


def test_single_bit_flips():
    whole = pngkit.chunk(b"tEXt", b"k\x00v1")
    for bit in range(len(whole) * 8):
        flipped = bytearray(whole)
        flipped[bit // 8] ^= 1 << (bit % 8)
        message = read_error(bytes(flipped))
        if bit < 32:  # the length field
            assert message in (EOF_DATA, EOF_CRC, CORRUPTED), bit
        else:
            assert message == CORRUPTED, bit


def test_bad_crc_consumes_the_whole_chunk():
    whole = pngkit.chunk(b"IDAT", b"payload")
    stream = io.BytesIO(whole[:-1] + bytes([whole[-1] ^ 1]) + b"next")
    with pytest.raises(ValueError) as info:
        _readChunk(stream)
    assert str(info.value) == CORRUPTED
    assert stream.read() == b"next"


class Boom(Exception):
    pass


def failing_read(n):
    raise Boom(n)


@pytest.mark.parametrize(
    "stream, error",
    [
        (types.SimpleNamespace(read=failing_read), Boom),
        (types.SimpleNamespace(), AttributeError),
        (io.BytesIO(b"abcd"), ValueError),  # closed below
    ],
)
def test_stream_errors_pass_through(stream, error):
    if isinstance(stream, io.BytesIO):
        stream.close()
        with pytest.raises(ValueError) as expected:
            stream.read(4)
    with pytest.raises(error) as info:
        _readChunk(stream)
    if isinstance(stream, io.BytesIO):
        assert str(info.value) == str(expected.value)


def test_zlib_and_struct_are_looked_up_at_call_time(monkeypatch):
    formats = []

    def unpack(fmt, data):
        formats.append(fmt)
        return struct.unpack(fmt, data)

    def pack(fmt, *values):
        formats.append(fmt)
        return struct.pack(fmt, *values)

    monkeypatch.setattr(m, "zlib", types.SimpleNamespace(crc32=lambda data, value=0: 0x01020304))
    monkeypatch.setattr(m, "struct", types.SimpleNamespace(pack=pack, unpack=unpack, error=struct.error))

    made = _makeChunk(b"abcd", b"xy")
    assert made == b"\x00\x00\x00\x02abcdxy\x01\x02\x03\x04"
    assert _readChunk(io.BytesIO(made)) == (b"abcd", b"xy")
    assert set(formats) == {">I"}
    # The genuine CRC no longer matches the replacement's.
    assert read_error(pngkit.chunk(b"abcd", b"xy")) == CORRUPTED

    monkeypatch.undo()
    assert _makeChunk(b"abcd", b"xy") == pngkit.chunk(b"abcd", b"xy")
    assert read_error(made) == CORRUPTED


LYING_LENGTH = r"""
import os, resource, sys
from Tavolin.simpleImage_ext import SimpleImage, _readChunk

path = sys.argv[1]
with open("/proc/self/status") as status:
    in_use = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (in_use + (1 << 30), resource.RLIM_INFINITY))


def read_directly():
    with open(path, "rb") as file:
        file.read(8)
        assert _readChunk(file)[0] == b"IHDR"
        _readChunk(file)


for call in (lambda: SimpleImage.open(path), read_directly):
    try:
        call()
    except Exception as error:
        print(f"{type(error).__name__}: {error}")
    else:
        print("read")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads its address space from /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves far more")
def test_a_lying_length_costs_what_the_file_holds(tmp_path):
    """A chunk of a file opened by path that claims 4 GiB - 1 of data, with a
    few MiB after its type: the data is read into a buffer that grows with
    what arrives, several times over, and the file's end is reported, even
    where only 1 GiB more address space is allowed."""
    path = tmp_path / "lying.png"
    header = pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(1, 1, 2))
    path.write_bytes(header + struct.pack(">I", 0xFFFFFFFF) + b"IDAT" + bytes(5 << 20))
    run = subprocess.run(
        [sys.executable, "-P", "-c", LYING_LENGTH, str(path)],
        capture_output=True, text=True, env=dict(os.environ), timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-2:] == [f"ValueError: {EOF_DATA}"] * 2
