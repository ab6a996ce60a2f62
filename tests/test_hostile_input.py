"""Damaged and hostile files: every truncation, random bit flips and random
headers end in one of the documented exceptions or in the right image,
never in a crash, a hang or a wrong picture."""

import io
import struct
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

PNG_ERRORS = (ValueError, struct.error, zlib.error, OverflowError)
BMP_ERRORS = (ValueError, struct.error)

RGB = bytes(range(100, 118))
ALPHA = b"\x00\x7f\xff\x01\x02\x03"
PNG = pngkit.build_png(
    3, 2, RGB, ALPHA, filters=[1, 4], idat_sizes=[10, 100], before_idat=[(b"tEXt", b"k\x00v")]
)
BMP = pngkit.build_bmp(3, 2, RGB, xppm=-7, clr_used=2**32 - 1)
AFTER_IEND = b"bytes after IEND"


def decode(data):
    return SimpleImage._streamToImage(io.BytesIO(data))


def outcome(data, errors):
    """The decoder result, or the (type, message) of an allowed exception."""
    try:
        return decode(data)
    except errors as error:
        return type(error), str(error)


def png_truncation(cut):
    """What cutting PNG after ``cut`` bytes must give."""
    if cut < 8:
        return ValueError, "Unsupported image format"
    start, seen = 8, []
    for chunk_type, data in pngkit.parse_chunks(PNG):
        end = start + 12 + len(data)
        if cut == start:
            break
        if cut < end:
            offset = cut - start
            field = "length" if offset < 4 else "type" if offset < 8 else "data" if cut < end - 4 else "CRC"
            return ValueError, f"Unexpected EOF while reading chunk {field}"
        seen.append(chunk_type)
        start = end
    if b"IHDR" not in seen:
        return ValueError, "Incomplete PNG header information"
    if seen.count(b"IDAT") < 2:
        return zlib.error
    return None


def test_every_truncation_of_a_png():
    for cut in range(len(PNG) + 1):
        expected = png_truncation(cut)
        if expected is None:
            result = decode(PNG[:cut])
            assert result[2] == RGB and result[4] == ALPHA and list(result[7]) == [1, 4], cut
        elif expected is zlib.error:
            with pytest.raises(zlib.error):
                decode(PNG[:cut])
        else:
            with pytest.raises(ValueError) as info:
                SimpleImage.open(PNG[:cut])
            assert (ValueError, str(info.value)) == expected, cut


def test_every_truncation_of_a_bmp():
    for cut in range(len(BMP) + 1):
        data = BMP[:cut]
        if cut == len(BMP):
            assert decode(data)[2] == RGB
            continue
        with pytest.raises(BMP_ERRORS) as info:
            SimpleImage.open(data)
        if 18 <= cut < 54:
            assert type(info.value) is struct.error, cut
            continue
        message = (
            "Unsupported image format"
            if cut < 2
            else (
                "Unsupported BMP header"
                if cut < 14
                else "Corrupted BMP DIB header" if cut < 18 else "Incomplete BMP pixel data"
            )
        )
        assert (type(info.value), str(info.value)) == (ValueError, message), cut


def flip(data, bits):
    out = bytearray(data)
    for bit in bits:
        out[bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


@settings(max_examples=400, deadline=None)
@given(st.lists(st.integers(0, (len(PNG) + len(AFTER_IEND)) * 8 - 1), min_size=1, max_size=3))
def test_png_bit_flips(bits):
    data = flip(PNG + AFTER_IEND, bits)
    result = outcome(data, PNG_ERRORS)
    if type(result) is tuple and len(result) == 8:
        # Every byte up to IEND is covered by a CRC or checked, so a file
        # that still decodes must decode to the original picture.
        assert result == decode(PNG)


@settings(max_examples=400, deadline=None)
@given(st.lists(st.integers(0, len(BMP) * 8 - 1), min_size=1, max_size=3))
def test_bmp_bit_flips(bits):
    data = flip(BMP, bits)
    result = outcome(data, BMP_ERRORS)
    if type(result) is tuple and len(result) == 8:
        # A BMP has no checksum: whatever decodes must match what the
        # changed header says.
        if result[1] == 0:  # no rows: the pixel offset is never used
            data = data[:10] + struct.pack("<I", 54) + data[14:]
        fields = pngkit.parse_bmp(data)
        assert result == (
            fields["width"],
            fields["abs_height"],
            bytearray(fields["rgb"]),
            3,
            None,
            None,
            {
                "xppm": fields["xppm"],
                "yppm": fields["yppm"],
                "clrUsed": fields["clr_used"],
                "clrImportant": fields["clr_important"],
            },
            None,
        )


dimension = st.one_of(
    st.integers(0, 5), st.integers(0, 2**32 - 1), st.sampled_from([2**31 - 1, 2**31, 715827883])
)


@settings(max_examples=300, deadline=None)
@given(
    dimension,
    dimension,
    st.sampled_from([8, 8, 8, 1, 16]),
    st.sampled_from([2, 6, 2, 6, 0, 3, 4]),
    st.lists(st.sampled_from([0, 0, 0, 0, 1]), min_size=3, max_size=3),
    st.randoms(use_true_random=False),
    st.sampled_from(["exact", "random", "not zlib"]),
    st.integers(1, 30),
)
def test_random_headers_with_valid_crcs(width, height, depth, color_type, methods, rng, body, piece):
    """Chunks that pass the CRC test, so the header checks and the image data
    checks are what stands between the file and the decoder's loops."""
    bpp = 4 if color_type == 6 else 3
    if body == "exact" and height <= 64 and width * height <= 64:
        raw = bytearray(rng.randbytes(height * (width * bpp + 1)))
        for y in range(height):
            raw[y * (width * bpp + 1)] = rng.choice([0, 1, 2, 3, 4, 4, 5, 255])
        compressed = zlib.compress(bytes(raw))
    elif body == "not zlib":
        compressed = rng.randbytes(rng.randrange(40))
    else:
        compressed = zlib.compress(rng.randbytes(rng.randrange(200)))
    chunks = [(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, *methods))]
    chunks += [(b"IDAT", compressed[i : i + piece]) for i in range(0, len(compressed), piece)]
    data = pngkit.png_signature + b"".join(pngkit.chunk(t, d) for t, d in chunks + [(b"IEND", b"")])

    result = outcome(data, PNG_ERRORS)
    if type(result) is tuple and len(result) == 8:
        expected = pngkit.decode_png(data)
        assert result[:2] == (width, height)
        assert result[2] == expected["rgb"] and result[4] == expected["alpha"]
        assert list(result[7]) == expected["filters"]
