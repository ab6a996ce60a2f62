"""Decoding PNG files: pixels, alpha, retained chunks and filter types, the
order of the checks, size limits and the names looked up at call time."""

import io
import random
import struct
import subprocess
import sys
import types
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image
from PIL.PngImagePlugin import PngInfo

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

SIG = pngkit.png_signature
INCOMPLETE = "Incomplete PNG header information"
BIT_DEPTH = "Only 8-bit PNG images are supported"
COLOR_TYPE = "Only RGB/RGBA PNG images are supported"
CONFIG = "Unsupported PNG configuration (compression/filter/interlace)"
MALFORMED = "Malformed PNG image data"


def png(*chunks, trailing=b""):
    """Signature plus the given (type, data) chunks, each framed with its CRC."""
    return SIG + b"".join(pngkit.chunk(t, d) for t, d in chunks) + trailing


def ihdr(width=1, height=1, color_type=2, bit_depth=8, compression=0, filter_method=0, interlace=0):
    return (
        b"IHDR",
        pngkit.ihdr_data(width, height, color_type, bit_depth, compression, filter_method, interlace),
    )


def idat(raw):
    return (b"IDAT", zlib.compress(raw))


IEND = (b"IEND", b"")
GOOD_1X1 = idat(b"\x00abc")


def decode(data):
    return SimpleImage._streamToImage(io.BytesIO(data))


def records_of(data):
    """The retained chunk list expected for a file: every chunk up to and
    including IEND, IDAT data replaced by None."""
    return [(t, None if t == b"IDAT" else d, len(d)) for t, d in pngkit.parse_chunks(data)]


def check(result, data, width, height, rgb, alpha, filters):
    assert type(result) is tuple and len(result) == 8
    w, h, pixels, channels, got_alpha, chunks, bmp, got_filters = result
    assert (w, h, channels, bmp) == (width, height, 3 if alpha is None else 4, None)
    assert type(pixels) is bytearray and pixels == rgb
    if alpha is None:
        assert got_alpha is None
    else:
        assert type(got_alpha) is bytearray and got_alpha == alpha
    assert type(got_filters) is bytearray and list(got_filters) == list(filters)
    assert type(chunks) is list and chunks == records_of(data)
    assert all(type(r) is tuple and type(r[0]) is bytes for r in chunks)


# ---------------------------------------------------------- good files ----


names = st.sampled_from([b"tEXt", b"zTXt", b"pHYs", b"gAMA", b"abCd", b"\x00\x01\x02\x03"])
side_chunks = st.lists(st.tuples(names, st.binary(max_size=20)), max_size=3)


@settings(max_examples=150, deadline=None)
@given(
    st.integers(0, 9),
    st.integers(0, 6),
    st.booleans(),
    st.randoms(use_true_random=False),
    st.lists(st.integers(0, 40), min_size=1, max_size=4),
    side_chunks,
    side_chunks,
    st.sampled_from(["iend", "no iend", "junk after iend", "chunk after iend"]),
)
def test_files_built_by_pngkit(width, height, with_alpha, rng, idat_sizes, before, after, ending):
    rgb = rng.randbytes(width * height * 3)
    alpha = rng.randbytes(width * height) if with_alpha else None
    filters = [rng.randrange(5) for _ in range(height)]
    trailing = {"junk after iend": b"\xff\xfe garbage", "chunk after iend": pngkit.chunk(b"tEXt", b"late")}
    data = pngkit.build_png(
        width,
        height,
        rgb,
        alpha,
        filters,
        idat_sizes=idat_sizes,
        before_idat=before,
        after_idat=after,
        iend=ending != "no iend",
        trailing=trailing.get(ending, b""),
    )
    stream = io.BytesIO(data)
    result = SimpleImage._streamToImage(stream)
    check(result, data, width, height, rgb, alpha, filters)
    # Nothing behind IEND is read.
    assert stream.tell() == len(data) - len(trailing.get(ending, b""))
    assert (result[5][-1][0] == b"IEND") == (ending != "no iend")


@pytest.mark.parametrize("filters", [[4] * 6, [3] * 6, [4, 3, 4, 4, 0, 1, 4]], ids=["Paeth", "Average", "mixed"])
@pytest.mark.parametrize("with_alpha", [False, True], ids=["RGB", "RGBA"])
@pytest.mark.parametrize("width", [63, 64, 67, 301])
def test_long_rows_of_chained_filters(width, with_alpha, filters):
    """Rows long enough to be reconstructed in pieces side by side: solid runs
    that change from row to row (a piece's first left pixel, guessed, is
    wrong longest there), and a row of noise."""
    rng = random.Random(width)
    rgb, alpha = bytearray(), bytearray()
    for y in range(len(filters)):
        x = 0
        while x < width:
            run = 1 if y == 2 else min(rng.randint(1, 40), width - x)
            rgb += rng.randbytes(3) * run
            alpha += bytes([rng.randrange(256)]) * run
            x += run
    alpha = bytes(alpha) if with_alpha else None
    data = pngkit.build_png(width, len(filters), bytes(rgb), alpha, filters)
    check(decode(data), data, width, len(filters), bytes(rgb), alpha, filters)


def pillow_png(image, **params):
    out = io.BytesIO()
    image.save(out, "PNG", **params)
    return out.getvalue()


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
@pytest.mark.parametrize("size", [(1, 1), (2, 3), (17, 5), (300, 200), (400, 300)])
def test_files_written_by_pillow(mode, size):
    rng = random.Random(size[0] * 1000 + size[1])
    if size == (400, 300):  # noise: compresses badly, so Pillow writes several IDAT chunks
        image = Image.frombytes(mode, size, rng.randbytes(size[0] * size[1] * len(mode)))
    else:
        rgb = pngkit.photo_like(*size, seed=size[0])
        image = Image.frombytes("RGB", size, rgb)
        if mode == "RGBA":
            image.putalpha(Image.frombytes("L", size, rng.randbytes(size[0] * size[1])))
    info = PngInfo()
    info.add_text("Title", "a test picture")
    data = pillow_png(image, pnginfo=info)

    result = decode(data)
    alpha = image.getchannel("A").tobytes() if mode == "RGBA" else None
    check(result, data, *size, image.convert("RGB").tobytes(), alpha, pngkit.decode_png(data)["filters"])
    assert (b"tEXt", b"Title\x00a test picture", 20) in result[5]
    if size == (400, 300):
        assert sum(r[0] == b"IDAT" for r in result[5]) > 1

    img = SimpleImage.open(data)
    assert img.size == size and img.pixels == result[2] and img._alpha == result[4]


def flat_art(mode, size, seed):
    """Flat shapes on a plain ground, as graphics are: data that inflates
    many times over."""
    rng = random.Random(seed)
    image = Image.new(mode, size, (250, 250, 245, 255)[: len(mode)])
    for _ in range(60):
        x, y = rng.randrange(size[0]), rng.randrange(size[1])
        box = (x, y, x + rng.randrange(1, 300), y + rng.randrange(1, 200))
        image.paste(tuple(rng.randrange(256) for _ in mode), box)
    return image


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_graphics_decoded_on_several_threads_at_once(mode):
    """Large graphics, whose rows are reconstructed on a worker while their
    data is inflated, opened by several threads at once (so that some find no
    worker free and decode alone), and one with a few rows too many."""
    import threading

    images = [flat_art(mode, (1100 + 37 * i, 600 + i), seed=i) for i in range(4)]
    files = [pillow_png(image) for image in images]
    results = [None] * len(files)

    def work(i):
        for _ in range(3):
            results[i] = decode(files[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(files))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for image, data, result in zip(images, files, results):
        alpha = image.getchannel("A").tobytes() if mode == "RGBA" else None
        check(result, data, *image.size, image.convert("RGB").tobytes(), alpha, pngkit.decode_png(data)["filters"])

    # An IHDR that gives fewer rows than the data holds: the data beyond
    # them is only counted, and refused for its length.
    width, height = images[0].size
    rest = [c for c in pngkit.parse_chunks(files[0]) if c[0] != b"IHDR"]
    with pytest.raises(ValueError, match=MALFORMED):
        decode(png(ihdr(width, height - 50, 6 if mode == "RGBA" else 2), *rest))


def test_retained_chunk_list():
    # 46 x 1 RGB: 139 bytes of image data, stored uncompressed in a 150-byte
    # zlib stream, cut into IDAT pieces of 100 and 50 bytes.
    compressed = zlib.compress(b"\x00" + bytes(range(138)), 0)
    assert len(compressed) == 150
    text = (b"tEXt", b"Comment\x00hi")
    data = png(ihdr(46, 1), text, (b"IDAT", compressed[:100]), (b"IDAT", compressed[100:]), IEND)
    assert decode(data)[5] == [
        (b"IHDR", pngkit.ihdr_data(46, 1, 2), 13),
        (b"tEXt", b"Comment\x00hi", 10),
        (b"IDAT", None, 100),
        (b"IDAT", None, 50),
        (b"IEND", b"", 0),
    ]


def test_bytes_after_the_zlib_stream_are_ignored():
    data = png(ihdr(), (b"IDAT", zlib.compress(b"\x00abc") + b"tail"), IEND)
    assert decode(data)[2] == b"abc"


@pytest.mark.parametrize(
    "width, height, color_type, raw, pixels, alpha",
    [
        # Sub: 4 + 1, 5 + 2, 6 + 3.
        (2, 1, 2, b"\x01\x01\x02\x03\x04\x05\x06", b"\x01\x02\x03\x05\x07\x09", None),
        # Sub wraps: 200 + 100 = 300 -> 44.
        (2, 1, 2, b"\x01\x64\x00\x00\xc8\x00\x00", b"\x64\x00\x00\x2c\x00\x00", None),
        # Average halves the full sum: (200 + 100) // 2 = 150, on the second pixel of row 1.
        (
            2,
            2,
            2,
            b"\x00\x00\x00\x00\x64\x00\x00" + b"\x03\xc8\x00\x00\x00\x00\x00",
            bytes([0, 0, 0, 100, 0, 0, 200, 0, 0, 150, 0, 0]),
            None,
        ),
        # Up and Paeth on the first row see a row of zeros.
        (1, 1, 2, b"\x02\x07\x08\x09", b"\x07\x08\x09", None),
        (1, 1, 6, b"\x04\x07\x08\x09\x0a", b"\x07\x08\x09", b"\x0a"),
        # Width 0: each row is just its filter byte.
        (0, 3, 6, b"\x01\x02\x03", b"", b""),
        # Height 0: an empty zlib stream.
        (4, 0, 2, b"", b"", None),
    ],
)
def test_reconstruction(width, height, color_type, raw, pixels, alpha):
    data = png(ihdr(width, height, color_type), idat(raw), IEND)
    result = decode(data)
    assert result[2] == pixels and result[4] == alpha
    assert result[7] == raw[:: width * (3 if alpha is None else 4) + 1]


def test_second_ihdr_replaces_the_first_and_may_follow_idat():
    data = png(ihdr(5, 5, 6, bit_depth=16), idat(b"\x00abc"), ihdr(1, 1, 2), IEND)
    result = decode(data)
    assert result[:4] == (1, 1, bytearray(b"abc"), 3)
    assert [r[0] for r in result[5]] == [b"IHDR", b"IDAT", b"IHDR", b"IEND"]


# ------------------------------------------------------------- refusals ----


def corrupt(chunk):
    return chunk[:-1] + bytes([chunk[-1] ^ 1])


@pytest.mark.parametrize(
    "data, error, message",
    [
        (SIG, ValueError, INCOMPLETE),
        (png(GOOD_1X1, IEND), ValueError, INCOMPLETE),
        (png(ihdr(color_type=3, bit_depth=16, interlace=1), IEND), ValueError, BIT_DEPTH),
        (png(ihdr(bit_depth=1), GOOD_1X1, IEND), ValueError, BIT_DEPTH),
        (png(ihdr(color_type=3, interlace=1), IEND), ValueError, COLOR_TYPE),
        (png(ihdr(color_type=0), GOOD_1X1, IEND), ValueError, COLOR_TYPE),
        (png(ihdr(color_type=4), GOOD_1X1, IEND), ValueError, COLOR_TYPE),
        (png(ihdr(interlace=1), IEND), ValueError, CONFIG),
        (png(ihdr(compression=1), GOOD_1X1, IEND), ValueError, CONFIG),
        (png(ihdr(color_type=6, filter_method=1), GOOD_1X1, IEND), ValueError, CONFIG),
        # The header is validated before the image data is inflated.
        (png(ihdr(bit_depth=16), (b"IDAT", b"not zlib"), IEND), ValueError, BIT_DEPTH),
        # The whole chunk sequence is read before anything is validated.
        (png(ihdr(bit_depth=16), IEND)[:-1], ValueError, "Unexpected EOF while reading chunk CRC"),
        (
            png(ihdr(bit_depth=16)) + corrupt(pngkit.chunk(b"IDAT", b"x")),
            ValueError,
            "Corrupted PNG chunk detected",
        ),
        (png((b"IHDR", bytes(12)), (b"IDAT", b"x"))[:-1], struct.error, None),
        (png((b"IHDR", bytes(14)), IEND), struct.error, None),
        (png(ihdr(2**31, 1, bit_depth=16), IEND), OverflowError, None),
        (png(ihdr(1, 2**31), IEND), OverflowError, None),
        (png(ihdr(2**32 - 1, 2**32 - 1), IEND), OverflowError, None),
        (png(ihdr(), IEND), zlib.error, None),
        (png(ihdr(), (b"IDAT", b"not zlib"), IEND), zlib.error, None),
        (png(ihdr(), (b"IDAT", zlib.compress(b"\x00abc")[:-1]), IEND), zlib.error, None),
        (png(ihdr(), idat(b"\x00abcd"), IEND), ValueError, MALFORMED),
        (png(ihdr(), idat(b"\x00ab"), IEND), ValueError, MALFORMED),
        (png(ihdr(0, 0), idat(b"\x00"), IEND), ValueError, MALFORMED),
        # The length is checked before any filter byte.
        (png(ihdr(1, 2), idat(b"\x05abc\x00ab"), IEND), ValueError, MALFORMED),
        (png(ihdr(1, 2), idat(b"\x00abc\x05abc"), IEND), ValueError, "Unsupported PNG filter: 5"),
        (png(ihdr(1, 1, 6), idat(b"\xffabcd"), IEND), ValueError, "Unsupported PNG filter: 255"),
        # The largest sizes inside the 32-bit range get as far as the length check.
        (png(ihdr(715827882, 1), GOOD_1X1, IEND), ValueError, MALFORMED),
        (png(ihdr(0, 2**31 - 1), GOOD_1X1, IEND), ValueError, MALFORMED),
        (png(ihdr(20000, 20000), GOOD_1X1, IEND), ValueError, MALFORMED),
    ],
)
def test_refusals(data, error, message):
    with pytest.raises(error) as info:
        decode(data)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("wbits", [31, -15], ids=["gzip", "raw deflate"])
def test_image_data_must_be_a_zlib_stream(wbits):
    """Only the zlib container is accepted: a gzip stream or bare deflate
    data fails exactly as zlib.decompress fails on the same bytes."""
    packer = zlib.compressobj(wbits=wbits)
    stream = packer.compress(pngkit.scanlines(2, 2, bytes(range(12)))) + packer.flush()
    with pytest.raises(zlib.error) as direct:
        zlib.decompress(stream)
    with pytest.raises(zlib.error) as info:
        decode(png(ihdr(2, 2), (b"IDAT", stream), IEND))
    assert type(info.value) is zlib.error
    assert str(info.value) == str(direct.value) == "Error -3 while decompressing data: incorrect header check"


@pytest.mark.parametrize(
    "width, height, color_type",
    [
        (50000, 50000, 2),
        (715827883, 1, 2),  # width * height * 3 just past 2**31 - 1
        (1, 715827883, 2),
        (600000000, 1, 6),  # the row length alone leaves the range
        (1, 500000000, 6),  # only height * (row length + 1) leaves it
        (2**31 - 1, 2**31 - 1, 6),
    ],
)
def test_sizes_out_of_range_are_refused(width, height, color_type):
    with pytest.raises(ValueError, match="too large"):
        decode(png(ihdr(width, height, color_type), GOOD_1X1, IEND))


RSS_SCRIPT = """
import resource, struct, zlib
from Tavolin.simpleImage_ext import SimpleImage

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def png_file(width, height, compressed):
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    return b"\\x89PNG\\r\\n\\x1a\\n" + header + chunk(b"IDAT", compressed) + chunk(b"IEND", b"")

def bomb(mebibytes):
    deflate = zlib.compressobj(9)
    zeros = bytes(1 << 20)
    return b"".join(deflate.compress(zeros) for _ in range(mebibytes)) + deflate.flush()

data = %s
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    SimpleImage.open(data)
except ValueError as error:
    print(error)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize(
    "build, message",
    [
        ("png_file(50000, 50000, zlib.compress(b'abc'))", "too large"),
        ("png_file(20000, 20000, zlib.compress(b'abc'))", MALFORMED),
        # A 1 x 1 image whose image data inflates to 512 MiB.
        ("png_file(1, 1, bomb(512))", MALFORMED),
    ],
)
def test_no_allocation_beyond_the_image(build, message):
    # In a fresh process, so the peak resident size says what this open cost.
    run = subprocess.run(
        [sys.executable, "-P", "-c", RSS_SCRIPT % build], capture_output=True, text=True, timeout=600
    )
    assert run.returncode == 0, run.stderr
    error, growth_kib = run.stdout.splitlines()
    assert message in error
    assert int(growth_kib) < 200 * 1024


class SwappingStream(io.BytesIO):
    """Shows the format check a PNG, then hands the decoder other bytes."""

    def __init__(self, first, second):
        super().__init__(first)
        self.second = second

    def seek(self, offset, whence=0):
        if self.second is not None:
            super().seek(0)
            self.truncate()
            self.write(self.second)
            self.second = None
        return super().seek(offset, whence)


def test_decoder_checks_the_signature_itself():
    good = png(ihdr(), GOOD_1X1, IEND)
    with pytest.raises(ValueError) as info:
        SimpleImage._streamToImage(SwappingStream(good, b"\x89PNG\r\n\x1a\x0b" + good[8:]))
    assert str(info.value) == "Unsupported PNG signature"
    with pytest.raises(ValueError) as info:
        SimpleImage._streamToImage(SwappingStream(good, SIG[:7]))
    assert str(info.value) == "Unsupported PNG signature"


# ------------------------------------------------ names found at call time ----


def test_read_chunk_is_looked_up_for_every_chunk(monkeypatch):
    data = png(ihdr(), (b"tEXt", b"k\x00v"), GOOD_1X1, IEND)
    first, second = [], []
    original = m._readChunk

    def reader(log, then=None):
        def read(stream):
            log.append(original(stream))
            if then is not None:
                monkeypatch.setattr(m, "_readChunk", then)
            return log[-1]

        return read

    monkeypatch.setattr(m, "_readChunk", reader(first, then=reader(second)))
    assert decode(data)[2] == b"abc"
    assert [t for t, _ in first] == [b"IHDR"]
    assert [t for t, _ in second] == [b"tEXt", b"IDAT", b"IEND"]


def test_chunks_can_come_from_a_replacement_reader(monkeypatch):
    image_data = idat(b"\x00wxyz")
    chunks = iter([ihdr(1, 1, 6), image_data, (b"", b"")])
    monkeypatch.setattr(m, "_readChunk", lambda stream: next(chunks))
    result = decode(SIG)
    assert result[2] == b"wxy" and result[4] == b"z"
    assert result[5] == [(b"IHDR", pngkit.ihdr_data(1, 1, 6), 13), (b"IDAT", None, len(image_data[1]))]


def test_zlib_struct_and_signature_are_looked_up_at_call_time(monkeypatch):
    formats = []

    def unpack(fmt, data):
        formats.append(fmt)
        return struct.unpack(fmt, data)

    data = png(ihdr(), (b"IDAT", b"not zlib"), IEND)
    fake_zlib = types.SimpleNamespace(
        crc32=zlib.crc32, decompress=lambda d: b"\x00" + d[4:7], error=zlib.error
    )
    monkeypatch.setattr(m, "zlib", fake_zlib)
    monkeypatch.setattr(
        m, "struct", types.SimpleNamespace(unpack=unpack, pack=struct.pack, error=struct.error)
    )
    assert decode(data)[2] == b"zli"
    assert set(formats) == {">I", ">IIBBBBB"}

    other = b"NOTAPNG!"
    monkeypatch.setattr(m, "PNG_SIGNATURE", other)
    assert decode(other + data[8:])[2] == b"zli"
    with pytest.raises(ValueError) as info:
        SimpleImage.open(data)
    assert str(info.value) == "Unsupported image format"

    monkeypatch.undo()
    with pytest.raises(zlib.error):
        decode(data)
