"""Single-pixel access and duplication."""

from collections import namedtuple

import numpy
import pytest

from Tavolin.simpleImage_ext import SimpleImage

OUT_OF_BOUNDS = "Pixel coordinate out of bounds"


@pytest.fixture
def img():
    """2 x 2 image whose pixel bytes are 0..11."""
    return SimpleImage(2, 2, bytes(range(12)))


def test_pixel_addresses(img):
    assert [img._getPixel((x, y)) for y in range(2) for x in range(2)] == [
        (0, 1, 2),
        (3, 4, 5),
        (6, 7, 8),
        (9, 10, 11),
    ]
    img._putPixel((1, 1), (20, 21, 22))
    assert img.pixels[9:12] == bytearray(b"\x14\x15\x16")
    assert img.pixels[:9] == bytearray(range(9))


@pytest.mark.parametrize(
    "coords",
    [(2, 0), (0, 2), (-1, 0), (0, -1), (2**70, 0), (-(2**70), 0), (0.0, 5), (1, 2.5), (-0.5, 0)],
)
def test_out_of_bounds(img, coords):
    for call in (lambda: img._getPixel(coords), lambda: img._putPixel(coords, (1, 2, 3))):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == OUT_OF_BOUNDS
    assert img.pixels == bytearray(range(12))


def test_bounds_test_before_value(img):
    with pytest.raises(ValueError, match=OUT_OF_BOUNDS):
        img._putPixel((5, 5), "not a pixel value")


@pytest.mark.parametrize(
    "coords, error, message",
    [
        ([1, 1], TypeError, "Argument 'coords' has incorrect type (expected tuple, got list)"),
        (None, TypeError, "Argument 'coords' has incorrect type (expected tuple, got NoneType)"),
        ((1, 1, 1), ValueError, "too many values to unpack (expected 2)"),
        ((1,), ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
    ],
)
def test_coordinate_errors(img, coords, error, message):
    for call in (lambda: img._getPixel(coords), lambda: img._putPixel(coords, (1, 2, 3))):
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message


def test_tuple_subclass_is_refused_with_a_note(img):
    Point = namedtuple("Point", "x y")
    with pytest.raises(TypeError) as info:
        img._getPixel(Point(0, 0))
    assert str(info.value) == "Argument 'coords' has incorrect type (expected tuple, got Point)"
    assert info.value.__notes__ and "ubclass" in info.value.__notes__[0]


def test_comparison_errors_propagate(img):
    with pytest.raises(TypeError, match="not supported between"):
        img._getPixel(("0", 0))


def test_non_integer_coordinate_inside_bounds_reaches_the_buffer(img):
    # 0.5 passes 0 <= x < width, then indexes the bytearray with a float.
    with pytest.raises(TypeError, match="bytearray indices must be integers"):
        img._getPixel((0.5, 0))


def test_bool_coordinates(img):
    assert img._getPixel((True, True)) == (9, 10, 11)


class Int(int):
    """A caller's own integer type."""


@pytest.mark.parametrize("kind", [numpy.int64, numpy.uint8, Int, float, numpy.float64])
@pytest.mark.parametrize("xy", [(2, 0), (0, 2), (2, 2), (1, 1), (1, 0), (0, 1)])
def test_coordinates_that_are_not_plain_ints(img, kind, xy):
    """The bounds test compares the given objects themselves, so x == width or
    y == height is out of bounds whatever the number type. Inside, integer
    types address the right pixel; floats get as far as the buffer index."""
    coords = (kind(xy[0]), kind(xy[1]))
    expected = bytearray(range(12))
    if 2 in xy:
        error, pattern = ValueError, f"^{OUT_OF_BOUNDS}$"
    elif kind in (float, numpy.float64):
        error, pattern = TypeError, "^bytearray indices must be integers or slices, not "
    else:
        index = (xy[1] * 2 + xy[0]) * 3
        pixel = img._getPixel(coords)
        assert pixel == (index, index + 1, index + 2) and all(type(v) is int for v in pixel)
        img._putPixel(coords, (200, 201, 202))
        expected[index : index + 3] = bytes([200, 201, 202])
        error = None
    if error is not None:
        for call in (lambda: img._getPixel(coords), lambda: img._putPixel(coords, (200, 201, 202))):
            with pytest.raises(error, match=pattern):
                call()
    assert img.pixels == expected


@pytest.mark.parametrize(
    "value, stored",
    [
        ((256, -1, 300), (0, 255, 44)),
        ((1.9, True, "7"), (1, 1, 7)),
        ([2**64 + 5, -(2**70) - 1, 255], (5, 255, 255)),
        (iter([7, 8, 9]), (7, 8, 9)),
        (bytearray(b"\x01\x02\x03"), (1, 2, 3)),
        (range(3), (0, 1, 2)),
    ],
)
def test_put_pixel_wraps_to_eight_bits(img, value, stored):
    assert img._putPixel((0, 1), value) is None
    assert img._getPixel((0, 1)) == stored


@pytest.mark.parametrize(
    "value, message",
    [
        ((1, 2, 3, 4), "too many values to unpack (expected 3)"),
        ([1, 2], "need more than 2 values to unpack"),
        (iter([1]), "need more than 1 value to unpack"),
        (iter(range(4)), "too many values to unpack (expected 3)"),
    ],
)
def test_put_pixel_value_count(img, value, message):
    with pytest.raises(ValueError) as info:
        img._putPixel((0, 0), value)
    assert str(info.value) == message
    assert img.pixels == bytearray(range(12))


def test_put_pixel_is_component_by_component(img):
    with pytest.raises(ValueError, match="invalid literal"):
        img._putPixel((1, 0), (100, 101, "blue"))
    assert img._getPixel((1, 0)) == (100, 101, 5)
    with pytest.raises(TypeError):
        img._putPixel((1, 0), 7)


def test_alpha_is_left_alone():
    img = SimpleImage(1, 1, b"abc", alpha=b"\x80")
    assert img._getPixel((0, 0)) == (97, 98, 99)
    img._putPixel((0, 0), (1, 2, 3))
    assert img._alpha == bytearray(b"\x80")


def test_broken_invariants_give_host_errors(img):
    img.pixels = bytearray(10)  # too short for pixel (1, 1)
    with pytest.raises(IndexError, match="bytearray index out of range"):
        img._getPixel((1, 1))
    # The red sample fits, green does not: red is written first.
    img._putPixel((0, 0), (1, 1, 1))
    with pytest.raises(IndexError):
        img._putPixel((1, 1), (5, 6, 7))
    assert img.pixels[9] == 5
    img.pixels = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        img._getPixel((0, 0))
    with pytest.raises(TypeError):
        img._putPixel((0, 0), (1, 2, 3))
    img.width = 2**31 - 1
    img.height = 2**31 - 1
    img.pixels = bytearray(12)
    with pytest.raises(IndexError):
        img._getPixel((2**31 - 2, 2**31 - 2))


def test_value_conversion_that_replaces_the_buffer(img):
    """An item whose conversion swaps the pixel buffer must not write into the old one."""
    fresh = bytearray(12)

    class Sneaky:
        def __int__(self):
            img.pixels = fresh
            return 77

    old = img.pixels
    img._putPixel((1, 0), (1, Sneaky(), 3))
    assert old[3] == 1 and old[4] == 4
    assert fresh[3:6] == bytearray(b"\x00\x4d\x03")


def _empty(img):
    del img.pixels[:]


def _assign_empty(img):
    img.pixels[:] = b""


def _unbind(img):
    img.pixels = None


@pytest.mark.parametrize(
    "change, error, message",
    [
        (_empty, IndexError, "bytearray index out of range"),
        (_assign_empty, IndexError, "bytearray index out of range"),
        (_unbind, TypeError, "'NoneType' object does not support item assignment"),
    ],
)
@pytest.mark.parametrize("position", [0, 1, 2])
def test_value_conversion_that_shrinks_or_drops_the_buffer(change, error, message, position):
    """Each store goes to the buffer bound at that moment and is checked
    against its current length, so a conversion that empties or unbinds the
    buffer ends in the host's error instead of a write past its end."""
    img = SimpleImage(2, 2, bytes(range(12)), alpha=b"\x01\x02\x03\x04")
    old = img.pixels

    class Interfering:
        def __int__(self):
            change(img)
            return 77

    value = [1, 2, 3]
    value[position] = Interfering()
    with pytest.raises(error) as info:
        img._putPixel((1, 1), value)
    assert str(info.value) == message
    assert img._alpha == bytearray(b"\x01\x02\x03\x04")
    if img.pixels is None:
        # The components stored before the buffer was dropped are in it.
        expected = bytearray(range(12))
        expected[9 : 9 + position] = bytes([1, 2][:position])
        assert old == expected
    else:
        assert img.pixels is old and old == bytearray()


# --- _copy ------------------------------------------------------------------


def test_copy_is_independent_but_shares_elements():
    chunk = (b"tEXt", b"a\x00b", 3)
    header = {"xppm": [1]}
    src = SimpleImage(1, 2, bytes(6), b"\x01\x02", [chunk], header, b"\x00\x04")
    dup = src._copy()
    assert type(dup) is SimpleImage
    for name in ("pixels", "_alpha", "_png_chunks", "_png_filters", "_bmp_header"):
        assert getattr(dup, name) == getattr(src, name)
        assert getattr(dup, name) is not getattr(src, name)
    assert dup.size == (1, 2)
    assert dup._png_chunks[0] is chunk
    assert dup._bmp_header["xppm"] is header["xppm"]
    dup.pixels[0] = 9
    dup._alpha[0] = 9
    dup._png_filters[0] = 3
    assert src.pixels[0] == 0 and src._alpha[0] == 1 and src._png_filters[0] == 0


def test_copy_of_subclass_is_plain():
    class Framed(SimpleImage):
        pass

    assert type(Framed(1, 1, bytes(3))._copy()) is SimpleImage


def test_copy_of_any_sliceable_retained_objects():
    img = SimpleImage(1, 1, bytes(3))
    img._png_chunks = (1, 2)
    img._png_filters = b"\x00"
    assert img._copy()._png_chunks == [1, 2]


@pytest.mark.parametrize(
    "field, value, error, message",
    [
        ("pixels", bytearray(2), ValueError, "Pixel data length does not match image dimensions"),
        ("_alpha", b"\x00\x00", ValueError, "Alpha channel length does not match image dimensions"),
        ("_png_filters", b"", ValueError, "PNG filter count does not match image height"),
        ("_alpha", 5, TypeError, "'int' object is unsliceable"),
        ("_png_chunks", {1}, TypeError, "'set' object is unsliceable"),
        ("_bmp_header", 5, TypeError, None),
        ("pixels", None, TypeError, "'NoneType' object is not subscriptable"),
    ],
)
def test_copy_errors(field, value, error, message):
    img = SimpleImage(1, 1, bytes(3))
    setattr(img, field, value)
    with pytest.raises(error) as info:
        img._copy()
    if message:
        assert str(info.value) == message


def test_copy_checks_alpha_before_pixels():
    img = SimpleImage(1, 1, bytes(3))
    img._alpha = 5
    img.pixels = None
    with pytest.raises(TypeError, match="unsliceable"):
        img._copy()
