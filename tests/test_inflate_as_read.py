"""Image data inflated while the IDAT chunks are read: an IHDR after the image
data that changes the image, bytes beyond the image, errors of later chunks,
and memory that holds no more than a few chunks of compressed data."""

import io
import os
import re
import sys
import threading
import time
import tracemalloc
import types
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage


def decode(data):
    return SimpleImage._streamToImage(io.BytesIO(data))


def decode_holding(data, monkeypatch):
    """Decodes through a _readChunk of Python's own: the loop then runs Python
    code, so the compressed data is held and inflated after the loop."""
    own = m._readChunk
    with monkeypatch.context() as patched:
        patched.setattr(m, "_readChunk", lambda stream: own(stream))
        return decode(data)


def many_blocks(raw, data):
    """A zlib stream of raw with a block boundary wherever data says."""
    compressor = zlib.compressobj(data.draw(st.sampled_from([1, 6, 9])))
    out, at = bytearray(), 0
    for cut in sorted(data.draw(st.lists(st.integers(0, len(raw)), max_size=6))):
        out += compressor.compress(raw[at:cut])
        out += compressor.flush(data.draw(st.sampled_from([zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH])))
        at = cut
    return bytes(out + compressor.compress(raw[at:]) + compressor.flush())


def pieces(stream, data):
    out, at = [], 0
    while at < len(stream):
        size = data.draw(st.integers(1, 60))
        out.append(stream[at : at + size])
        at += size
    return out


def image(data, max_side=9):
    width = data.draw(st.integers(0, max_side))
    height = data.draw(st.integers(0, max_side))
    color_type = data.draw(st.sampled_from([2, 6]))
    return width, height, color_type


def same_image(result, reference):
    """Everything but the retained chunks, which differ with the files."""
    assert result[:5] == reference[:5] and result[6:] == reference[6:]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_an_ihdr_after_image_data_decodes_the_data_for_the_image_it_gives(data, monkeypatch):
    # The first IHDR describes another image (smaller, larger or of other
    # channels), so the rows decoded for it must give back the exact bytes
    # they came from, filter types above 4 and bytes beyond that image too.
    width, height, color_type = image(data)
    bpp = 3 if color_type == 2 else 4
    alphabet = st.sampled_from(data.draw(st.sampled_from([b"\x00\x05", bytes(range(256))])))

    def samples(count):  # a small alphabet repeats, so matches reach back across blocks
        return bytes(data.draw(st.lists(alphabet, min_size=count, max_size=count)))

    rgb = samples(width * height * 3)
    alpha = samples(width * height) if bpp == 4 else None
    filters = data.draw(st.lists(st.integers(0, 4), min_size=height, max_size=height))
    raw = pngkit.scanlines(width, height, rgb, alpha, filters)
    idats = [(b"IDAT", piece) for piece in pieces(many_blocks(raw, data), data)]
    final = (b"IHDR", pngkit.ihdr_data(width, height, color_type))
    first = (b"IHDR", pngkit.ihdr_data(*image(data, 14)))
    at = data.draw(st.integers(1, len(idats)))
    between = [(b"IHDR", pngkit.ihdr_data(*image(data)))] if data.draw(st.booleans()) else []
    file = pngkit.png_signature + b"".join(
        pngkit.chunk(*c) for c in [first, *idats[:at], *between, final, *idats[at:], (b"IEND", b"")]
    )

    reference = decode(pngkit.png_signature + b"".join(pngkit.chunk(*c) for c in [final, *idats]))
    assert reference[2] == rgb and reference[4] == alpha and list(reference[7]) == filters
    result = decode(file)
    same_image(result, reference)
    assert result[5] == [(t, None if t == b"IDAT" else d, len(d)) for t, d in pngkit.parse_chunks(file)]
    assert decode_holding(file, monkeypatch) == result


@pytest.mark.parametrize(
    "later, error",
    [
        (pngkit.ihdr_data(4, 2, 2, bit_depth=16), "Only 8-bit PNG images are supported"),
        (pngkit.ihdr_data(4, 2, 3), "Only RGB/RGBA PNG images are supported"),
        (pngkit.ihdr_data(4, 2, 2, interlace=1), "Unsupported PNG configuration .compression/filter/interlace."),
        (pngkit.ihdr_data(5, 2, 2), "Malformed PNG image data"),
        (pngkit.ihdr_data(4, 2, 6), "Malformed PNG image data"),
        (pngkit.ihdr_data(4, 2, 2), None),  # the same header again
        (pngkit.ihdr_data(3, 2, 6), None),  # another image of the same data
    ],
)
def test_an_ihdr_after_the_last_idat(later, error):
    raw = pngkit.scanlines(4, 2, bytes(range(24)), filters=[1, 0])
    stream = zlib.compress(raw)
    chunks = [(b"IHDR", pngkit.ihdr_data(4, 2, 2)), (b"IDAT", stream[:5]), (b"IDAT", stream[5:])]
    file = pngkit.png_signature + b"".join(pngkit.chunk(*c) for c in [*chunks, (b"IHDR", later), (b"IEND", b"")])
    if error:
        with pytest.raises(ValueError, match=f"^{error}$"):
            decode(file)
        return
    result = decode(file)
    expected = pngkit.decode_png(pngkit.build_png(0, 0, b"", ihdr=later, raw=raw))
    assert (result[0], result[1], result[2], result[4]) == (
        expected["width"],
        expected["height"],
        expected["rgb"],
        expected["alpha"],
    )


def png_in_idats(count=12):
    raw = pngkit.scanlines(8, 6, bytes(range(144)), filters=[0, 1, 2, 3, 4, 1])
    stream = zlib.compress(raw)
    size = -(-len(stream) // count)
    return [pngkit.chunk(b"IHDR", pngkit.ihdr_data(8, 6, 2))] + [
        pngkit.chunk(b"IDAT", stream[i : i + size]) for i in range(0, len(stream), size)
    ]


def broken_crc(chunk):
    return chunk[:-1] + bytes([chunk[-1] ^ 1])


@pytest.mark.parametrize("where", [1, 2, 6, -1])
@pytest.mark.parametrize("stream_broken", [False, True])
def test_an_error_of_a_later_chunk_wins_over_the_image_data(where, stream_broken):
    chunks = png_in_idats()
    if stream_broken:  # the zlib stream fails before the broken chunk comes
        chunks[1] = pngkit.chunk(b"IDAT", b"\x78\x9c\xff\xff\xff")
    chunks[where] = broken_crc(chunks[where])
    with pytest.raises(ValueError, match="^Corrupted PNG chunk detected$"):
        decode(pngkit.png_signature + b"".join(chunks))
    truncated = pngkit.png_signature + b"".join(chunks[:where]) + chunks[where][:-5]  # a data byte short
    with pytest.raises(ValueError, match="^Unexpected EOF while reading chunk data$"):
        decode(truncated)


def test_a_broken_stream_is_reported_after_the_loop_ends():
    chunks = png_in_idats()
    chunks[3] = pngkit.chunk(b"IDAT", b"\xff" * 20)
    file = pngkit.png_signature + b"".join(chunks) + pngkit.chunk(b"IHDR", pngkit.ihdr_data(1, 1, 2, 16))
    with pytest.raises(ValueError, match="^Only 8-bit PNG images are supported$"):
        decode(file)
    with pytest.raises(zlib.error) as expected:
        zlib.decompress(b"".join(c[8:-4] for c in chunks[1:]))
    with pytest.raises(zlib.error, match=f"^{re.escape(str(expected.value))}$"):
        decode(pngkit.png_signature + b"".join(chunks) + pngkit.chunk(b"IEND", b""))


def test_a_zlib_bound_by_a_read_after_the_first_idat_decodes_the_image(monkeypatch):
    # A stream of a class of its own (here a BytesIO subclass) may run any
    # Python code in its reads, so its image data is held and inflated after
    # the chunk loop with the zlib the module binds by then: this read binds
    # another once the first IDAT has been read.
    rgb, other = bytes(range(36)), bytes(range(100, 136))
    raw = pngkit.scanlines(4, 3, rgb)
    file = pngkit.build_png(4, 3, b"", raw=raw, idat_sizes=[10, 10, 100])
    first_idat_end = 8 + 25 + 12 + 10
    calls = []
    stand_in = types.SimpleNamespace(
        decompress=lambda data: calls.append(data) or pngkit.scanlines(4, 3, other, filters=[1, 2, 4]),
        crc32=zlib.crc32,
        error=zlib.error,
    )

    class Rebinding(io.BytesIO):
        def read(self, n=-1):
            if self.tell() >= first_idat_end:
                monkeypatch.setattr(m, "zlib", stand_in)
            return super().read(n)

    result = SimpleImage._streamToImage(Rebinding(file))
    assert result[2] == other and list(result[7]) == [1, 2, 4]
    assert calls == [zlib.compress(raw)]


# The pieces before a mark are let go; the fast inflater marks every block's
# start. Built without it (SIMPLEIMAGE_ZLIB_INFLATE=1), zlib inflates from the
# stream's start and marks nothing, so every piece stays held until the end.
@pytest.mark.skipif(os.environ.get("SIMPLEIMAGE_ZLIB_INFLATE") == "1", reason="zlib alone marks no block starts")
def test_opening_holds_a_few_chunks_of_compressed_data_not_the_file(tmp_path):
    # Incompressible samples: the compressed data is as large as the image.
    side = 600
    rgb = os.urandom(side * side * 3)
    path = tmp_path / "noise.png"
    path.write_bytes(pngkit.build_png(side, side, rgb, idat_sizes=[8192] * 200))
    tracemalloc.start()
    try:
        img = SimpleImage.open(str(path))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert bytes(img.pixels) == rgb
    assert peak < 1.2 * len(rgb), f"peak {peak} for an image of {len(rgb)} bytes"


def counter_share(action):
    """The CPU time a thread spinning in Python gets while ``action`` runs, as
    a fraction of the CPU time of the thread running it. Both compete for the
    same cores, so the share stays near 1 however loaded the machine is, as
    long as ``action`` lets the interpreter lock go."""
    stop = threading.Event()
    spent = []

    def count():
        start = time.thread_time()
        while not stop.is_set():
            pass
        spent.append(time.thread_time() - start)

    counter = threading.Thread(target=count)
    counter.start()
    start = time.thread_time()
    try:
        action()
    finally:
        took = time.thread_time() - start
        stop.set()
        counter.join()
    return spent[0] / took


def test_other_threads_run_while_the_image_data_is_inflated(tmp_path):
    # 36 MB of rows in eight IDAT chunks, every row Paeth-filtered: inflating
    # and reconstructing them runs without the interpreter lock, taken back
    # only to read chunks and to grow the image's buffers. With the lock
    # held throughout, the counting thread runs only while the file is read.
    width, height = 4000, 3000
    raw = (b"\x04" + bytes(width * 3)) * height
    path = tmp_path / "large.png"
    path.write_bytes(pngkit.build_png(width, height, b"", raw=raw, idat_sizes=[5000] * 8))
    opened = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)  # a thread waiting for the lock gets it soon
    try:
        shares = []
        for _ in range(5):
            shares.append(counter_share(lambda: opened.append(SimpleImage.open(str(path)))))
            if shares[-1] > 0.5:
                break
    finally:
        sys.setswitchinterval(interval)
    assert max(shares) > 0.5, shares
    assert opened[-1].size == (width, height) and not any(opened[-1].pixels)
