"""The decoder's own inflation agrees with zlib.decompress on every stream.

The image data is inflated natively with bounded memory while the module's
`zlib` is the standard module. Whatever the stream, the outcome must be the
one zlib.decompress of the joined IDAT data leads to: the same zlib.error
type and message, "Malformed PNG image data" for a wrong length (however far
beyond the image the stream inflates), or the decoded image.
"""

import io
import types
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 4, 3
RAW = pngkit.scanlines(WIDTH, HEIGHT, bytes(range(36)), filters=[0, 1, 4])  # 39 bytes
GOOD = zlib.compress(RAW)


def png_with(pieces):
    """A 4 x 3 RGB PNG whose IDAT chunks carry the given pieces."""
    out = pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(WIDTH, HEIGHT, 2))
    out += b"".join(pngkit.chunk(b"IDAT", p) for p in pieces)
    return out + pngkit.chunk(b"IEND", b"")


def expected_outcome(pieces):
    """What decoding must give, as zlib.decompress of the joined data decides."""
    try:
        raw = zlib.decompress(b"".join(pieces))
    except zlib.error as exc:
        return ("zlib.error", str(exc))
    if len(raw) != len(RAW):
        return ("ValueError", "Malformed PNG image data")
    return ("image", raw)


def actual_outcome(pieces):
    try:
        result = SimpleImage._streamToImage(io.BytesIO(png_with(pieces)))
    except zlib.error as exc:
        return ("zlib.error", str(exc))
    except ValueError as exc:
        if str(exc).startswith("Unsupported PNG filter"):
            return ("image", None)
        return ("ValueError", str(exc))
    return ("image", result[2])


def agree(pieces):
    expected, actual = expected_outcome(pieces), actual_outcome(pieces)
    assert expected[0] == actual[0]
    if expected[0] != "image":
        assert expected == actual


def split(data, cuts):
    cuts = sorted(c % (len(data) + 1) for c in cuts)
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


PRESET_DICTIONARY = zlib.compressobj(zdict=b"dictionary").compress(RAW)


@pytest.mark.parametrize(
    "pieces",
    [
        [GOOD],
        [b""],  # empty data
        [],  # no IDAT at all
        [GOOD[:-1]],  # truncated checksum
        [GOOD[:5]],
        [GOOD[:2]],
        [b"\x78"],
        [GOOD + b"trailing garbage"],
        [b"\x00" + GOOD[1:]],  # incorrect header check
        [GOOD[:2] + b"\xff" * 10],  # invalid block type
        [GOOD[:-4] + b"\x00\x00\x00\x00"],  # incorrect data check
        [PRESET_DICTIONARY + zlib.compressobj(zdict=b"dictionary").flush()],
        [zlib.compress(RAW + b"x")],  # one byte too many
        [zlib.compress(RAW[:-1])],  # one byte short
        [zlib.compress(b"")],
        [GOOD[:3], b"", GOOD[3:10], GOOD[10:]],  # pieces, an empty one among them
        [GOOD, b""],
        [b"", GOOD],
        [GOOD[:10], b""],  # truncated, ending on an empty piece
    ],
)
def test_outcome_matches_zlib_decompress(pieces):
    agree(pieces)


def test_every_truncation_and_every_split():
    for cut in range(len(GOOD) + 1):
        agree([GOOD[:cut]])
        agree([GOOD[:cut], GOOD[cut:]])


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=80), cuts=st.lists(st.integers(0, 200), max_size=4))
def test_random_streams(data, cuts):
    agree(split(data, cuts))


@settings(max_examples=200, deadline=None)
@given(
    flips=st.lists(st.tuples(st.integers(0, 10_000), st.integers(0, 7)), min_size=1, max_size=3),
    cuts=st.lists(st.integers(0, 200), max_size=3),
)
def test_corrupted_streams(flips, cuts):
    data = bytearray(GOOD)
    for at, bit in flips:
        data[at % len(data)] ^= 1 << bit
    agree(split(bytes(data), cuts))


def test_oversized_stream_is_malformed_whatever_its_size():
    # Inflates to 64 MiB for a 39-byte image: refused without keeping the surplus.
    bomb = zlib.compress(RAW + bytes(64 << 20), 9)
    with pytest.raises(ValueError) as info:
        SimpleImage.open(png_with([bomb[: len(bomb) // 2], bomb[len(bomb) // 2 :]]))
    assert str(info.value) == "Malformed PNG image data"
    # ... and a broken end of such a stream is still zlib's error, as with decompress.
    agree([bomb[:-1]])


def test_a_replaced_zlib_is_called_with_the_joined_data(monkeypatch):
    calls = []

    def decompress(data):
        calls.append(data)
        return zlib.decompress(data)

    monkeypatch.setattr(m, "zlib", types.SimpleNamespace(decompress=decompress, crc32=zlib.crc32))
    result = SimpleImage._streamToImage(io.BytesIO(png_with([GOOD[:7], GOOD[7:]])))
    assert calls == [GOOD]
    monkeypatch.undo()
    assert SimpleImage._streamToImage(io.BytesIO(png_with([GOOD])))[2] == result[2]


def test_replacing_decompress_on_the_standard_module_takes_effect(monkeypatch):
    calls = []
    monkeypatch.setattr(zlib, "decompress", lambda data: calls.append(data) or RAW)
    SimpleImage._streamToImage(io.BytesIO(png_with([b"not zlib at all"])))
    assert calls == [b"not zlib at all"]
