"""What a save writes is the image being saved.

A PNG-sourced image is written with a header that describes the image being
saved, whatever was retained; BMP resolutions round-trip whatever their sign;
strided byte buffers are read like their contiguous copies; filter types
changed while a save runs never reach the file.
"""

import pytest
from PIL import Image

import pngkit
from diskcheck import assert_refused
from savekit import ALPHA, FILTERS, H, RGB, W, rgba_png
from Tavolin.simpleImage_ext import SimpleImage, _writeBmp, _writePng, _writePngWithChunks


def reopen(path):
    img = SimpleImage.open(str(path))
    with Image.open(path) as other:
        other.load()
        assert other.size == img.size
        assert other.convert("RGB").tobytes() == bytes(img.pixels)
    return img


# ------------------------------------------------- the header is the image's ----


def test_dropping_alpha_writes_an_rgb_header(tmp_path):
    img = SimpleImage.open(rgba_png())
    img._alpha = None
    img.save(str(tmp_path / "rgb.png"))
    back = reopen(tmp_path / "rgb.png")
    assert back._alpha is None and bytes(back.pixels) == RGB
    assert [t for t, _, _ in back._png_chunks] == [t for t, _, _ in img._png_chunks]


def test_new_dimensions_are_written_into_the_header(tmp_path):
    img = SimpleImage.open(rgba_png())
    img.width, img.height = H, W  # the same samples seen as 3 x 4
    img._alpha = bytearray(ALPHA)
    img._png_filters = bytearray([2, 3, 4, 0])
    img.save(str(tmp_path / "turned.png"))
    back = reopen(tmp_path / "turned.png")
    assert back.size == (H, W)
    assert bytes(back.pixels) == RGB and bytes(back._alpha) == ALPHA
    assert list(back._png_filters) == [2, 3, 4, 0]


def test_an_unchanged_image_still_saves_byte_for_byte(tmp_path):
    data = rgba_png()
    SimpleImage.open(data).save(str(tmp_path / "same.png"))
    assert (tmp_path / "same.png").read_bytes() == data


def test_every_ihdr_record_is_rewritten(tmp_path):
    stale = pngkit.ihdr_data(99, 99, 2)
    records = [(b"IHDR", stale, 13), (b"IDAT", None, 5), (b"IHDR", stale, 13), (b"IEND", b"", 0)]
    _writePngWithChunks(str(tmp_path / "x.png"), W, H, RGB, None, records)
    chunks = pngkit.parse_chunks((tmp_path / "x.png").read_bytes())
    headers = [data for kind, data in chunks if kind == b"IHDR"]
    assert headers == [pngkit.ihdr_data(W, H, 2)] * 2


# -------------------------------------------------------- BMP resolutions ----


@pytest.mark.parametrize("xppm, yppm", [(-1, -(2**31)), (-2835, 2**31 - 1)])
def test_negative_resolutions_round_trip(tmp_path, xppm, yppm):
    data = pngkit.build_bmp(W, H, RGB, xppm=xppm, yppm=yppm)
    img = SimpleImage.open(data)
    assert img._bmp_header["xppm"] == xppm and img._bmp_header["yppm"] == yppm
    img.save(str(tmp_path / "back.bmp"))
    assert (tmp_path / "back.bmp").read_bytes() == data


def test_a_resolution_of_minus_one_is_written_as_all_ones(tmp_path):
    _writeBmp(str(tmp_path / "x.bmp"), 1, 1, b"abc", {"xppm": -1})
    assert (tmp_path / "x.bmp").read_bytes()[38:42] == b"\xff\xff\xff\xff"


@pytest.mark.parametrize("value", [-(2**31) - 1, 2**32])
def test_resolutions_outside_32_bits_are_refused(tmp_path, value):
    import struct

    assert_refused(tmp_path, lambda p: _writeBmp(p, 1, 1, b"abc", {"yppm": value}), struct.error)


# ------------------------------------------------------- strided buffers ----


def strided(data):
    backing = bytearray(2 * len(data))
    backing[::2] = data
    return memoryview(backing)[::2]


def reversed_view(data):
    return memoryview(bytearray(data[::-1]))[::-1]


@pytest.mark.parametrize("view", [strided, reversed_view], ids=["every other byte", "negative stride"])
def test_strided_buffers_write_the_same_file(tmp_path, view):
    _writePng(str(tmp_path / "plain.png"), W, H, RGB, bytearray(ALPHA), bytearray(FILTERS))
    _writePng(str(tmp_path / "strided.png"), W, H, RGB, view(ALPHA), view(FILTERS))
    assert (tmp_path / "strided.png").read_bytes() == (tmp_path / "plain.png").read_bytes()
    records = SimpleImage.open(rgba_png())._png_chunks
    _writePngWithChunks(str(tmp_path / "plain2.png"), W, H, RGB, bytearray(ALPHA), records, bytearray(FILTERS))
    _writePngWithChunks(str(tmp_path / "strided2.png"), W, H, RGB, view(ALPHA), records, view(FILTERS))
    assert (tmp_path / "strided2.png").read_bytes() == (tmp_path / "plain2.png").read_bytes()


def test_read_only_and_wide_buffers_are_still_refused(tmp_path):
    import array

    assert_refused(tmp_path, lambda p: _writePng(p, W, H, RGB, bytes(ALPHA)), BufferError)
    wide = memoryview(array.array("H", bytes(2 * len(ALPHA))))
    assert_refused(tmp_path, lambda p: _writePng(p, 1, 1, RGB[:3], None, wide[:1]), BufferError)


# ------------------------------------- checked inputs are what is written ----


@pytest.mark.parametrize("kind", ["png", "reencode"])
def test_filter_types_changed_during_a_save_never_reach_the_file(tmp_path, kind):
    """Another thread sets a filter type to 7 and back while saves run: every
    save writes a file that opens, or is refused before writing."""
    import threading

    w, h = 400, 300
    rgb = pngkit.photo_like(w, h)
    if kind == "png":
        img = SimpleImage(w, h, rgb)
        img._png_filters = bytearray([1, 2, 3, 4] * (h // 4))
    else:
        img = SimpleImage.open(pngkit.build_png(w, h, rgb, filters=[1, 2, 3, 4] * (h // 4)))
    filters, stop = img._png_filters, threading.Event()

    def meddle():
        while not stop.is_set():
            for row in range(0, h, 7):
                filters[row] = 7
                filters[row] = 1

    meddler = threading.Thread(target=meddle)
    meddler.start()
    try:
        for i in range(20):
            target = tmp_path / f"{i}.png"
            try:
                img.save(str(target))
            except ValueError as error:
                assert str(error) == "Unsupported PNG filter: 7"
                assert not target.exists()
                continue
            assert bytes(SimpleImage.open(str(target)).pixels) == rgb
    finally:
        stop.set()
        meddler.join()
