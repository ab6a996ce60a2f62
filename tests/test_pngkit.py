"""pngkit against Pillow: Pillow reads what pngkit builds, pngkit reads what Pillow writes."""

import io

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image

import pngkit


def interleave(rgb, alpha):
    """Pillow's byte layout for the pixels: RGB, or RGBA with the alpha plane."""
    if alpha is None:
        return rgb
    out = bytearray(len(alpha) * 4)
    for k in range(3):
        out[k::4] = rgb[k::3]
    out[3::4] = alpha
    return bytes(out)


def pillow_pixels(data):
    with Image.open(io.BytesIO(data)) as im:
        return im.format, im.mode, im.size, im.tobytes()


def sample(width, height, alpha, seed=0):
    rgb = pngkit.photo_like(width, height, seed)
    return rgb, (bytes((7 * i + 3) % 256 for i in range(width * height)) if alpha else None)


@pytest.mark.parametrize("width", [1, 2, 3, 4, 9])
@pytest.mark.parametrize("filter_type", range(5))
@pytest.mark.parametrize("has_alpha", [False, True], ids=["RGB", "RGBA"])
def test_pillow_reads_built_png(has_alpha, filter_type, width):
    height = 4
    rgb, alpha = sample(width, height, has_alpha)
    data = pngkit.build_png(width, height, rgb, alpha, [filter_type] * height)
    assert pillow_pixels(data) == ("PNG", "RGBA" if has_alpha else "RGB", (width, height), interleave(rgb, alpha))
    assert pngkit.decode_png(data)["filters"] == [filter_type] * height


@settings(max_examples=60, deadline=None)
@given(
    width=st.integers(1, 7),
    height=st.integers(1, 5),
    has_alpha=st.booleans(),
    data=st.data(),
)
def test_split_and_mixed_png_round_trips(width, height, has_alpha, data):
    rgb = data.draw(st.binary(min_size=width * height * 3, max_size=width * height * 3))
    alpha = data.draw(st.binary(min_size=width * height, max_size=width * height)) if has_alpha else None
    filters = data.draw(st.lists(st.integers(0, 4), min_size=height, max_size=height))
    idat_sizes = data.draw(st.lists(st.integers(1, 12), min_size=1, max_size=5))
    text = (b"tEXt", b"Comment\x00pngkit")
    png = pngkit.build_png(
        width, height, rgb, alpha, filters, idat_sizes=idat_sizes, before_idat=[text], after_idat=[text]
    )

    assert pillow_pixels(png)[3] == interleave(rgb, alpha)
    decoded = pngkit.decode_png(png)
    assert (decoded["rgb"], decoded["alpha"], decoded["filters"]) == (rgb, alpha, filters)
    assert decoded["chunk_types"] == [b"IHDR", b"tEXt"] + [b"IDAT"] * len(idat_sizes) + [b"tEXt", b"IEND"]


@pytest.mark.parametrize("size", [(1, 1), (2, 3), (3, 2), (4, 5), (61, 17)])
@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_decode_png_reads_pillow_output(mode, size):
    rgb, alpha = sample(*size, mode == "RGBA", seed=5)
    buf = io.BytesIO()
    Image.frombytes(mode, size, interleave(rgb, alpha)).save(buf, "PNG")
    decoded = pngkit.decode_png(buf.getvalue())
    assert (decoded["width"], decoded["height"], decoded["color_type"]) == (*size, 6 if alpha else 2)
    assert (decoded["rgb"], decoded["alpha"]) == (rgb, alpha)


def test_png_framing_edges():
    rgb = bytes(range(12))
    scan = pngkit.scanlines(2, 2, rgb)
    whole = pngkit.build_png(2, 2, rgb)
    idat_length = len(pngkit.parse_chunks(whole)[1][1])
    assert pngkit.decode_png(pngkit.build_png(2, 2, rgb, idat_sizes=[5, 3, 1]))["idat_sizes"] == [5, 3, idat_length - 8]
    assert pngkit.parse_chunks(pngkit.build_png(2, 2, rgb, idat_sizes=[], iend=False)) == [
        (b"IHDR", pngkit.ihdr_data(2, 2, 2))
    ]
    assert pngkit.parse_chunks(whole + b"garbage") == pngkit.parse_chunks(whole)
    assert pngkit.build_png(2, 2, rgb, trailing=b"garbage") == whole + b"garbage"
    corrupt = bytearray(whole)
    corrupt[8 + 25 + 8] ^= 1  # first byte of the IDAT data
    with pytest.raises(ValueError, match="CRC"):
        pngkit.parse_chunks(bytes(corrupt))
    with pytest.raises(ValueError, match="wrong length"):
        pngkit.decode_png(pngkit.build_png(2, 2, rgb, raw=scan + b"\0"))
    bad_filter = pngkit.scanlines(2, 2, rgb, filters=[0, 5])
    assert bad_filter[:7] == scan[:7] and bad_filter[7] == 5 and bad_filter[8:] == rgb[6:]


@pytest.mark.parametrize("width", [1, 2, 3, 4])
@pytest.mark.parametrize(
    "options",
    [{}, {"top_down": True}, {"pixel_offset": 70, "pad_byte": 0xEE, "xppm": -5, "clr_used": 2**32 - 1}],
    ids=["bottom-up", "top-down", "offset-pad-fields"],
)
def test_pillow_reads_built_bmp(width, options):
    height = 3
    rgb = pngkit.photo_like(width, height, seed=width)
    data = pngkit.build_bmp(width, height, rgb, **options)
    assert pillow_pixels(data) == ("BMP", "RGB", (width, height), rgb)

    parsed = pngkit.parse_bmp(data)
    stride = pngkit.bmp_row_stride(width)
    assert stride == {1: 4, 2: 8, 3: 12, 4: 12}[width]
    assert parsed["rgb"] == rgb
    assert parsed["height"] == (-height if options.get("top_down") else height)
    assert parsed["padding"] == bytes([options.get("pad_byte", 0)]) * ((stride - 3 * width) * height)
    assert parsed["file_size"] == len(data) == parsed["pixel_offset"] + stride * height
    assert (parsed["xppm"], parsed["clr_used"]) == (options.get("xppm", 2835), options.get("clr_used", 0))


@pytest.mark.parametrize("width", [1, 2, 3, 4])
def test_parse_bmp_reads_pillow_output(width):
    rgb = pngkit.photo_like(width, 3, seed=9)
    buf = io.BytesIO()
    Image.frombytes("RGB", (width, 3), rgb).save(buf, "BMP")
    parsed = pngkit.parse_bmp(buf.getvalue())
    assert (parsed["width"], parsed["abs_height"], parsed["rgb"]) == (width, 3, rgb)


def test_photo_like_is_deterministic_and_smooth():
    a = pngkit.photo_like(64, 48, seed=1)
    assert len(a) == 64 * 48 * 3
    assert a == pngkit.photo_like(64, 48, seed=1) != pngkit.photo_like(64, 48, seed=2)
    # Neighbouring samples of a channel differ by little (smooth plus mild noise),
    # yet the picture spans a wide range of values.
    steps = [abs(a[i + 3] - a[i]) for i in range(len(a) - 3) if (i // 3) % 64 != 63]
    assert max(steps) < 40 and max(a) - min(a) > 100
    assert pngkit.photo_like(0, 5) == b""
