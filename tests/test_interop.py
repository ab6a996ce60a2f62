"""Working with numpy and Pillow: zero-copy views of the sample and alpha
buffers, conversions to and from Pillow images and numpy arrays, and the
example script examples/interop.py (type-checked with the other examples in
test_typing.py)."""

import io
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image, PngImagePlugin

from Tavolin.simpleImage_ext import SimpleImage

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "interop.py"

# Not square and an odd width: swapped axes and BMP row padding both show.
W, H = 7, 5
PIXEL_MISMATCH = "Pixel data length does not match image dimensions"
ALPHA_MISMATCH = "Alpha channel length does not match image dimensions"


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def rgb_view(img):
    return np.frombuffer(img.pixels, np.uint8).reshape(img.height, img.width, 3)


def alpha_view(img):
    return np.frombuffer(img._alpha, np.uint8).reshape(img.height, img.width)


def pillow_file(im, format, **options):
    buf = io.BytesIO()
    im.save(buf, format, **options)
    return buf.getvalue()


# Every way an image comes to exist: built from samples (with and without
# alpha), decoded from a PNG Pillow wrote (RGB and RGBA, with a text chunk)
# and decoded from a BMP Pillow wrote. Each gives the image
# and the (H, W, 3) samples and (H, W) alpha (or None) it must hold.
SOURCES = ["samples", "samples+alpha", "png", "png+alpha", "bmp"]


def make_image(source):
    rgb = np.frombuffer(noise(W * H * 3, 1), np.uint8).reshape(H, W, 3)
    alpha = np.frombuffer(noise(W * H, 2), np.uint8).reshape(H, W) if "alpha" in source else None
    if source.startswith("samples"):
        img = SimpleImage(W, H, rgb.tobytes(), None if alpha is None else alpha.tobytes())
    else:
        im = Image.fromarray(rgb if alpha is None else np.dstack((rgb, alpha)))
        if source.startswith("png"):
            info = PngImagePlugin.PngInfo()
            info.add_text("Comment", "made by Pillow")
            img = SimpleImage.open(pillow_file(im, "PNG", pnginfo=info))
        else:
            img = SimpleImage.open(pillow_file(im, "BMP"))
    return img, rgb, alpha


def assert_resizable(buffer):
    buffer.append(0)
    buffer.pop()


# ------------------------------------------------------------ numpy views ----


@pytest.mark.parametrize("source", SOURCES)
def test_view_is_the_image_samples(source):
    img, rgb, _ = make_image(source)
    view = rgb_view(img)
    assert np.array_equal(view, rgb)
    assert view.flags.writeable and np.shares_memory(view, img.pixels)

    # Writes through the view are the image's pixels, and _putPixel shows in the view.
    for x, y in [(0, 0), (W - 1, 0), (0, H - 1), (W - 1, H - 1), (3, 2)]:
        value = (x * 30 + 1, y * 40 + 2, 250 - x - y)
        view[y, x] = value
        assert img._getPixel((x, y)) == value
        img._putPixel((x, y), (value[2], value[0], 7))
        assert tuple(view[y, x]) == (value[2], value[0], 7)


@pytest.mark.parametrize("source", SOURCES)
def test_edits_through_views_are_saved(tmp_path, source):
    """Save, _copy and _getPixel work while views hold the buffers, and read
    what was written through them."""
    img, _, alpha = make_image(source)
    view = rgb_view(img)
    view[1:4, 2:6] = (10, 200, 30)
    if alpha is not None:
        alpha_view(img)[0, :] = 99
    expected_rgb = bytes(img.pixels)
    expected_alpha = None if alpha is None else bytes(img._alpha)

    img.save(str(tmp_path / "out"))
    again = SimpleImage.open(str(tmp_path / "out"))
    assert again.size == (W, H)
    assert again.pixels == expected_rgb and again._alpha == expected_alpha

    dup = img._copy()
    assert dup.pixels == expected_rgb and not np.shares_memory(view, dup.pixels)
    view[0, 0] = (1, 1, 1)
    assert dup._getPixel((0, 0)) == tuple(expected_rgb[:3]) != (1, 1, 1)


RESIZES = {
    "append": lambda b: b.append(0),
    "extend": lambda b: b.extend(b"\0\0\0"),
    "+=": lambda b: b.__iadd__(b"\0"),
    "pop": lambda b: b.pop(),
    "del slice": lambda b: b.__delitem__(slice(0, 3)),
    "longer slice": lambda b: b.__setitem__(slice(0, 1), b"\0\0"),
    "clear": lambda b: b.clear(),
}


@pytest.mark.parametrize("resize", RESIZES.values(), ids=RESIZES.keys())
@pytest.mark.parametrize("plane", ["pixels", "_alpha"])
def test_view_locks_the_buffer_size_while_it_exists(plane, resize):
    img, _, _ = make_image("samples+alpha")
    view = rgb_view(img) if plane == "pixels" else alpha_view(img)
    buffer = getattr(img, plane)
    before = bytes(buffer)
    with pytest.raises(BufferError):
        resize(buffer)
    assert getattr(img, plane) is buffer and buffer == before
    del view
    resize(buffer)  # the lock was the view's alone


@pytest.mark.parametrize("source", SOURCES)
def test_operations_release_the_buffers(tmp_path, source):
    """No operation keeps a buffer export open: afterwards every buffer of the
    image (and of the images made from it) can still change its size."""
    img, _, _ = make_image(source)
    img._getPixel((1, 1))
    img._putPixel((1, 1), (5, 6, 7))
    img.save(str(tmp_path / "out"))
    dup = img._copy()
    rebuilt = SimpleImage(img.width, img.height, img.pixels, img._alpha, img._png_chunks,
                          img._bmp_header, img._png_filters)
    reopened = SimpleImage.open(str(tmp_path / "out"))
    for image in (img, dup, rebuilt, reopened):
        for buffer in (image.pixels, image._alpha, image._png_filters):
            if buffer is not None:
                assert_resizable(buffer)


def test_replacing_pixels_detaches_existing_views():
    img, rgb, _ = make_image("samples")
    view = rgb_view(img)
    img.pixels = bytearray(W * H * 3)
    assert not np.shares_memory(view, img.pixels)
    assert np.array_equal(view, rgb)  # the view keeps the old buffer alive
    view[0, 0] = (9, 9, 9)
    assert img._getPixel((0, 0)) == (0, 0, 0)


@pytest.mark.parametrize("source", ["samples+alpha", "png+alpha"])
def test_alpha_view_and_rgba_stack(source):
    img, rgb, alpha = make_image(source)
    view = alpha_view(img)
    assert np.array_equal(view, alpha) and np.shares_memory(view, img._alpha)
    view[H - 1, W - 1] = 17
    assert img._alpha[-1] == 17

    rgba = np.dstack((rgb_view(img), view))
    assert rgba.shape == (H, W, 4) and not np.shares_memory(rgba, img.pixels)
    assert tuple(rgba[2, 3]) == (*img._getPixel((3, 2)), img._alpha[2 * W + 3])
    # The same layout Pillow uses for RGBA.
    pillow = Image.frombytes("RGBA", img.size, rgba.tobytes())
    assert pillow.getpixel((W - 1, H - 1)) == (*img._getPixel((W - 1, H - 1)), 17)


# ------------------------------------------------------ to and from Pillow ----


def pillow_by_frombuffer(img):
    im = Image.frombuffer("RGB", img.size, img.pixels, "raw", "RGB", 0, 1)
    if img._alpha is not None:
        im.putalpha(Image.frombytes("L", img.size, bytes(img._alpha)))
    return im


def pillow_by_interleaving(img):
    if img._alpha is None:
        return Image.frombytes("RGB", img.size, bytes(img.pixels))
    return Image.frombytes("RGBA", img.size, np.dstack((rgb_view(img), alpha_view(img))).tobytes())


def pillow_by_merging(img):
    im = Image.frombytes("RGB", img.size, bytes(img.pixels))
    if img._alpha is None:
        return im
    return Image.merge("RGBA", (*im.split(), Image.frombuffer("L", img.size, img._alpha, "raw", "L", 0, 1)))


TO_PILLOW = [pillow_by_frombuffer, pillow_by_interleaving, pillow_by_merging]


def from_pillow(im):
    if "A" in im.getbands():
        return SimpleImage(im.width, im.height, im.convert("RGB").tobytes(),
                           alpha=im.getchannel("A").tobytes())
    return SimpleImage(im.width, im.height, im.convert("RGB").tobytes())


def expected_pillow_array(rgb, alpha):
    return rgb if alpha is None else np.dstack((rgb, alpha))


@pytest.mark.parametrize("to_pillow", TO_PILLOW)
@pytest.mark.parametrize("source", ["samples", "samples+alpha", "png+alpha", "bmp"])
def test_to_pillow(source, to_pillow):
    img, rgb, alpha = make_image(source)
    im = to_pillow(img)
    assert im.mode == ("RGB" if alpha is None else "RGBA") and im.size == (W, H)
    assert np.array_equal(np.asarray(im), expected_pillow_array(rgb, alpha))


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_from_pillow(alpha):
    rgb = np.frombuffer(noise(W * H * 3, 3), np.uint8).reshape(H, W, 3)
    planes = np.dstack((rgb, np.frombuffer(noise(W * H, 4), np.uint8).reshape(H, W))) if alpha else rgb
    img = from_pillow(Image.fromarray(planes))
    assert img.size == (W, H)
    assert np.array_equal(rgb_view(img), rgb)
    if alpha:
        assert np.array_equal(alpha_view(img), planes[:, :, 3])
    else:
        assert img._alpha is None


@settings(max_examples=60, deadline=None)
@given(
    st.integers(0, 9),
    st.integers(0, 9),
    st.booleans(),
    st.sampled_from(TO_PILLOW),
    st.randoms(use_true_random=False),
)
def test_pillow_round_trip(width, height, with_alpha, to_pillow, rng):
    rgb = rng.randbytes(width * height * 3)
    alpha = rng.randbytes(width * height) if with_alpha else None
    img = SimpleImage(width, height, rgb, alpha)
    im = to_pillow(img)
    assert im.size == (width, height)
    back = from_pillow(im)
    assert back.size == (width, height)
    assert back.pixels == rgb and back._alpha == alpha
    assert from_pillow(to_pillow(back)).pixels == rgb


# --------------------------------------------------------- from numpy ----


def strided(flat):
    """The same bytes as a 1-D array whose elements are two bytes apart."""
    spread = np.zeros(flat.size * 2, np.uint8)
    spread[::2] = flat
    return spread[::2]


AS_ARGUMENT = {
    "tobytes": lambda a: a.tobytes(),
    "flat array": lambda a: a.reshape(-1),
    "memoryview cast": lambda a: memoryview(a).cast("B"),
    "strided array": lambda a: strided(a.reshape(-1)),
    "list": lambda a: a.reshape(-1).tolist(),
}


@pytest.mark.parametrize("convert", AS_ARGUMENT.values(), ids=AS_ARGUMENT.keys())
def test_constructor_takes_numpy_samples(convert):
    rgb = np.frombuffer(noise(W * H * 3, 5), np.uint8).reshape(H, W, 3).copy()
    alpha = np.frombuffer(noise(W * H, 6), np.uint8).reshape(H, W).copy()
    img = SimpleImage(W, H, convert(rgb), alpha=convert(alpha))
    assert np.array_equal(rgb_view(img), rgb) and np.array_equal(alpha_view(img), alpha)
    # The image holds copies: the arrays can change without touching it.
    expected = bytes(img.pixels), bytes(img._alpha)
    rgb[:] = 0
    alpha[:] = 0
    assert (bytes(img.pixels), bytes(img._alpha)) == expected


REFUSED = {
    # len() of an array is its first dimension, not its byte count.
    "3-D samples": (lambda rgb, alpha: (rgb, None), PIXEL_MISMATCH),
    "2-D samples": (lambda rgb, alpha: (rgb.reshape(H, W * 3), None), PIXEL_MISMATCH),
    "2-D alpha": (lambda rgb, alpha: (rgb.reshape(-1), alpha), ALPHA_MISMATCH),
    # The right item count but two bytes per item: twice the bytes.
    "uint16 samples": (lambda rgb, alpha: (rgb.reshape(-1).astype(np.uint16), None), PIXEL_MISMATCH),
    "uint16 alpha": (lambda rgb, alpha: (rgb.reshape(-1), alpha.reshape(-1).astype(np.uint16)),
                     ALPHA_MISMATCH),
    "uint16 memoryview": (lambda rgb, alpha: (memoryview(rgb.reshape(-1).astype(np.uint16)), None),
                          PIXEL_MISMATCH),
}


@pytest.mark.parametrize(("arguments", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_constructor_refuses_arrays_of_the_wrong_byte_count(arguments, message):
    rgb = np.zeros((H, W, 3), np.uint8)
    alpha = np.zeros((H, W), np.uint8)
    pixels, alpha_arg = arguments(rgb, alpha)
    with pytest.raises(ValueError) as info:
        SimpleImage(W, H, pixels, alpha=alpha_arg)
    assert str(info.value) == message


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 9), st.integers(0, 9), st.randoms(use_true_random=False))
def test_numpy_round_trip(width, height, rng):
    arr = np.frombuffer(rng.randbytes(width * height * 4), np.uint8).reshape(height, width, 4)
    rgb = np.ascontiguousarray(arr[:, :, :3])
    img = SimpleImage(width, height, rgb.reshape(-1), alpha=np.ascontiguousarray(arr[:, :, 3]).reshape(-1))
    assert np.array_equal(np.dstack((rgb_view(img), alpha_view(img))), arr)


# -------------------------------------------------------- the example ----


def test_example_runs(tmp_path):
    result = subprocess.run([sys.executable, "-P", str(EXAMPLE)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) >= 5
    assert "the view shares the image's memory: True" in lines
    assert "False" not in result.stdout

