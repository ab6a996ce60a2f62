"""Round trips through open and save, and Pillow as an independent reader and writer."""

import io
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image, PngImagePlugin

import pngkit
from Tavolin.simpleImage_ext import SimpleImage, _writeBmp, _writePng

ANCILLARY = [b"tEXt", b"zTXt", b"iTXt", b"gAMA", b"pHYs", b"sRGB", b"prVt", b"tIME"]


def expected_idat_sizes(total, source_sizes):
    """The IDAT sizes a re-encoded stream of ``total`` bytes is cut into when
    the source's IDAT chunks had ``source_sizes`` (all positive)."""
    return [n for n in pngkit.split_sizes(total, source_sizes) if n > 0]


def non_idat(chunks):
    return [c for c in chunks if c[0] != b"IDAT"]


def open_and_save(source, path):
    img = SimpleImage.open(source)
    img.save(str(path))
    return path.read_bytes()


# ------------------------------------------------- PNG saved unchanged ----


def sample(width, height, alpha, seed):
    rgb = pngkit.photo_like(width, height, seed)
    return rgb, (pngkit.photo_like(width, height, seed + 1)[::3] if alpha else None)


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_unchanged_png_is_reproduced_byte_for_byte(tmp_path, alpha):
    width, height = 23, 10
    rgb, a = sample(width, height, alpha, 3)
    filters = [y % 5 for y in range(height)]  # every filter type, mixed row by row
    total = len(zlib.compress(pngkit.scanlines(width, height, rgb, a, filters)))
    source = pngkit.build_png(
        width,
        height,
        rgb,
        a,
        filters,
        idat_sizes=[100, 7, total - 107],
        before_idat=[(b"gAMA", b"\x00\x00\xb1\x8f"), (b"tEXt", b"Title\x00round trip")],
        after_idat=[(b"tEXt", b"Comment\x00after the data"), (b"prVt", b"")],
    )
    assert open_and_save(source, tmp_path / "out.png") == source
    assert pngkit.decode_png(source)["idat_sizes"] == [100, 7, total - 107]


def test_bytes_after_iend_are_not_kept(tmp_path):
    source = pngkit.build_png(2, 2, bytes(range(12)), filters=[4, 3])
    assert open_and_save(source + b"trailing garbage", tmp_path / "out.png") == source


@st.composite
def png_sources(draw):
    width = draw(st.integers(1, 12), label="width")
    height = draw(st.integers(1, 8), label="height")
    alpha = draw(st.booleans(), label="alpha")
    rgb = draw(st.binary(min_size=width * height * 3, max_size=width * height * 3), label="rgb")
    a = draw(st.binary(min_size=width * height, max_size=width * height), label="a") if alpha else None
    filters = draw(st.lists(st.integers(0, 4), min_size=height, max_size=height), label="filters")
    total = len(zlib.compress(pngkit.scanlines(width, height, rgb, a, filters)))
    cuts = draw(st.sets(st.integers(1, total - 1), max_size=min(4, total - 1)), label="cuts")
    bounds = [0, *sorted(cuts), total]
    sizes = [b - a_ for a_, b in zip(bounds, bounds[1:])]
    extra = st.lists(st.tuples(st.sampled_from(ANCILLARY), st.binary(max_size=24)), max_size=3)
    before, after = draw(extra, label="before"), draw(extra, label="after")
    source = pngkit.build_png(
        width, height, rgb, a, filters, idat_sizes=sizes, before_idat=before, after_idat=after
    )
    return source, filters


@settings(max_examples=60, deadline=None)
@given(case=png_sources())
def test_random_pngs_survive_open_and_save(tmp_path_factory, case):
    source, filters = case
    saved = open_and_save(source, tmp_path_factory.mktemp("rt") / "out.png")
    # zlib's default level makes the same stream again, so the IDAT cuts and
    # therefore the whole file come out identical.
    assert saved == source
    assert pngkit.decode_png(saved)["filters"] == filters


# --------------------------------------------------- PNG with changes ----


def changed_and_saved(source, path, changes):
    img = SimpleImage.open(source)
    for xy, value in changes.items():
        img._putPixel(xy, value)
    img.save(str(path))
    return path.read_bytes()


def assert_only_changes(before, after, width, changes):
    """The decoded images ``before`` and ``after`` differ in exactly the
    pixels of ``changes`` (which now hold their new values)."""
    expected = bytearray(before["rgb"])
    for (x, y), value in changes.items():
        i = (y * width + x) * 3
        expected[i : i + 3] = bytes(value)
    assert after["rgb"] == bytes(expected)
    assert after["alpha"] == before["alpha"]
    assert after["filters"] == before["filters"]
    assert non_idat(after["chunks"]) == non_idat(before["chunks"])
    idat_at = after["chunk_types"].index(b"IDAT")
    assert before["chunk_types"].index(b"IDAT") == idat_at
    total = sum(after["idat_sizes"])
    assert after["idat_sizes"] == expected_idat_sizes(total, before["idat_sizes"])
    assert after["chunk_types"][idat_at : idat_at + len(after["idat_sizes"])] == [b"IDAT"] * len(after["idat_sizes"])


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_changed_pixels_only(tmp_path, alpha):
    width, height = 17, 9
    rgb, a = sample(width, height, alpha, 11)
    filters = [(3 * y + 1) % 5 for y in range(height)]
    source = pngkit.build_png(
        width, height, rgb, a, filters, idat_sizes=[40, 40, 40, 10**6], before_idat=[(b"tEXt", b"k\x00v")]
    )
    changes = {(0, 0): (255, 0, 0), (16, 8): (1, 2, 3), (5, 4): (0, 0, 0)}
    saved = changed_and_saved(source, tmp_path / "out.png", changes)
    assert_only_changes(pngkit.decode_png(source), pngkit.decode_png(saved), width, changes)


def pillow_png(alpha):
    width = height = 300
    rgb = pngkit.photo_like(width, height, 21)
    im = Image.frombytes("RGB", (width, height), rgb)
    if alpha:
        im.putalpha(Image.frombytes("L", (width, height), pngkit.photo_like(width, height, 22)[1::3]))
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "written by Pillow")
    info.add_text("Comment", "kept through open and save")
    buf = io.BytesIO()
    im.save(buf, "PNG", pnginfo=info)
    return buf.getvalue()


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_pillow_written_png_open_change_save(tmp_path, alpha):
    source = pillow_png(alpha)
    before = pngkit.decode_png(source)
    assert len(before["idat_sizes"]) > 1 and len(set(before["filters"])) > 1
    assert before["chunk_types"].count(b"tEXt") == 2
    changes = {(0, 0): (1, 2, 3), (299, 299): (250, 251, 252), (150, 7): (0, 255, 0)}
    out = tmp_path / "out.png"
    saved = changed_and_saved(source, out, changes)
    after = pngkit.decode_png(saved)
    assert_only_changes(before, after, 300, changes)

    again = SimpleImage.open(str(out))
    assert bytes(again.pixels) == after["rgb"]
    assert (None if again._alpha is None else bytes(again._alpha)) == before["alpha"]
    with Image.open(out) as im:
        assert im.mode == ("RGBA" if alpha else "RGB")
        pillow_rgb = im.convert("RGB").tobytes()
        assert pillow_rgb == after["rgb"]
        if alpha:
            assert im.getchannel("A").tobytes() == before["alpha"]
        assert im.text == {"Title": "written by Pillow", "Comment": "kept through open and save"}


# ------------------------------------------------- Pillow reads our files ----


@pytest.mark.parametrize(
    "width, height, alpha, filters",
    [
        (1, 1, False, None),
        (5, 3, False, [0, 1, 2]),
        (7, 5, True, [4, 3, 2, 1, 0]),
        (64, 33, True, None),
        (33, 10, False, [4] * 10),
    ],
)
def test_pillow_reads_fresh_pngs(tmp_path, width, height, alpha, filters):
    rgb, a = sample(width, height, alpha, width)
    out = tmp_path / "fresh.png"
    _writePng(
        str(out), width, height, rgb, None if a is None else bytearray(a), None if filters is None else bytearray(filters)
    )
    with Image.open(out) as im:
        assert im.size == (width, height) and im.mode == ("RGBA" if alpha else "RGB")
        assert im.convert("RGB").tobytes() == rgb
        if alpha:
            assert im.getchannel("A").tobytes() == a


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_pillow_reads_re_encoded_pngs(tmp_path, alpha):
    width, height = 31, 6
    rgb, a = sample(width, height, alpha, 5)
    source = pngkit.build_png(width, height, rgb, a, [0, 1, 2, 3, 4, 1], idat_sizes=[30, 30, 10**6])
    out = tmp_path / "out.png"
    changed_and_saved(source, out, {(30, 5): (9, 9, 9)})
    expected = bytearray(rgb)
    expected[-3:] = b"\x09\x09\x09"
    with Image.open(out) as im:
        assert im.convert("RGB").tobytes() == bytes(expected)
        if alpha:
            assert im.getchannel("A").tobytes() == a


@pytest.mark.parametrize("width", [1, 2, 3, 4, 5])
def test_pillow_reads_our_bmps(tmp_path, width):
    height = 3
    rgb = pngkit.photo_like(width, height, width)
    out = tmp_path / "out.bmp"
    _writeBmp(str(out), width, height, rgb, {"xppm": 3780, "yppm": 3780})
    with Image.open(out) as im:
        assert im.format == "BMP" and im.mode == "RGB" and im.size == (width, height)
        assert im.tobytes() == rgb


# --------------------------------------------------------- BMP round trip ----


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"top_down": True},
        {"top_down": True, "pixel_offset": 70, "pad_byte": 0xEE},
        {"pixel_offset": 60, "xppm": 3780, "yppm": 1, "clr_used": 7, "clr_important": 2**32 - 1},
        {"top_down": True, "xppm": 0, "yppm": 2**31 - 1, "clr_used": 2**32 - 1, "clr_important": 0},
    ],
)
@pytest.mark.parametrize("width, height", [(3, 2), (4, 3), (5, 1)])
def test_bmp_read_and_saved(tmp_path, width, height, options):
    rgb = pngkit.photo_like(width, height, 9)
    source = pngkit.build_bmp(width, height, rgb, **options)
    saved = pngkit.parse_bmp(open_and_save(source, tmp_path / "out.bmp"))
    original = pngkit.parse_bmp(source)
    for field in ("xppm", "yppm", "clr_used", "clr_important", "rgb", "width"):
        assert saved[field] == original[field]
    assert saved["height"] == height and not saved["top_down"]
    assert saved["pixel_offset"] == 54
    stride = pngkit.bmp_row_stride(width)
    assert saved["image_size"] == stride * height and saved["file_size"] == 54 + stride * height
    assert saved["padding"] == bytes((stride - 3 * width) * height)


def test_bmp_with_a_changed_pixel(tmp_path):
    rgb = bytes(range(18))
    source = pngkit.build_bmp(3, 2, rgb, top_down=True, xppm=100, yppm=200, clr_used=3, clr_important=4)
    img = SimpleImage.open(source)
    img._putPixel((2, 1), (7, 8, 9))
    img.save(str(tmp_path / "out.bmp"))
    assert (tmp_path / "out.bmp").read_bytes() == pngkit.build_bmp(
        3, 2, rgb[:15] + b"\x07\x08\x09", xppm=100, yppm=200, clr_used=3, clr_important=4
    )
