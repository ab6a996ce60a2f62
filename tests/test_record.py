"""The image record: constructor checks and copies, attributes, GC, pickling."""

import copy
import gc
import pickle
import weakref

import pytest

from Tavolin.simpleImage_ext import SimpleImage

PIXEL_MISMATCH = "Pixel data length does not match image dimensions"
ALPHA_MISMATCH = "Alpha channel length does not match image dimensions"
FILTER_MISMATCH = "PNG filter count does not match image height"


@pytest.mark.parametrize("width, height", [(0, 0), (5, 0), (0, 7), (2, 1), (3, 2)])
def test_valid_sizes(width, height):
    img = SimpleImage(width, height, bytes(width * height * 3))
    assert img.size == (width, height)
    assert (img.width, img.height) == (width, height)
    assert img.pixels == bytearray(width * height * 3)
    assert img._alpha is img._png_chunks is img._png_filters is img._bmp_header is None


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((2, 1, bytes(5)), {}, PIXEL_MISMATCH),
        ((2, 1, bytes(7)), {}, PIXEL_MISMATCH),
        ((2, 2, bytes(12), bytes(3)), {}, ALPHA_MISMATCH),
        # A filter count equal to the width but not the height is refused too.
        ((2, 3, bytes(18)), {"png_filters": bytes(2)}, FILTER_MISMATCH),
        ((3, 2, bytes(18)), {"png_filters": bytes(3)}, FILTER_MISMATCH),
        # Checks run in order: pixels before alpha before filters.
        ((2, 2, bytes(11), bytes(3)), {"png_filters": b"x"}, PIXEL_MISMATCH),
        ((2, 2, bytes(12), bytes(3)), {"png_filters": b"x"}, ALPHA_MISMATCH),
        # Negative dimensions are not refused as such; only the lengths are checked.
        ((-1, 2, bytes(6)), {}, PIXEL_MISMATCH),
    ],
)
def test_length_checks(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        SimpleImage(*args, **kwargs)
    assert str(info.value) == message


def test_negative_dimensions_pass_when_lengths_agree():
    # (-1) x (-1) x 3 = 3: only the length relations are checked.
    img = SimpleImage(-1, -1, bytes(3))
    assert img.size == (-1, -1)


@pytest.mark.parametrize(
    "width, height",
    [
        (50000, 50000),
        (2**31 - 1, 2),
        (-100000, 100000),
        (715827883, 1),
        (1, 715827883),
        # Products near 2**62 (found by fuzzing): x 3 must not be formed in 64 bits.
        (-(2**31), 2**31 - 1),
        (2**31 - 1, 2**31 - 1),
    ],
)
def test_dimensions_beyond_32_bit_products_are_refused(width, height):
    with pytest.raises(ValueError, match="too large"):
        SimpleImage(width, height, b"")


def test_largest_product_still_reaches_the_length_check():
    with pytest.raises(ValueError) as info:
        SimpleImage(715827882, 1, b"")  # 715827882 * 3 = 2147483646
    assert str(info.value) == PIXEL_MISMATCH


def test_every_buffer_is_copied():
    pixels = bytearray(range(6))
    alpha = bytearray(b"\x01\x02")
    chunks = [(b"IHDR", b"x", 1)]
    header = {"xppm": 1}
    filters = bytearray(b"\x00")
    img = SimpleImage(2, 1, pixels, alpha, chunks, header, filters)
    for given, stored in [
        (pixels, img.pixels),
        (alpha, img._alpha),
        (chunks, img._png_chunks),
        (header, img._bmp_header),
        (filters, img._png_filters),
    ]:
        assert stored == given and stored is not given
        assert type(stored) is type(given)
    assert img._png_chunks[0] is chunks[0]
    pixels[0] = 99
    assert img.pixels[0] == 0
    img.pixels[0] = 42  # the stored buffer is the image's own
    assert img._getPixel((0, 0)) == (42, 1, 2)


def test_seven_positional_arguments_in_order():
    img = SimpleImage(1, 2, bytes(6), None, (c for c in [1, 2]), [("xppm", 5)], [0, 4])
    assert img._png_chunks == [1, 2]
    assert img._bmp_header == {"xppm": 5}
    assert img._png_filters == bytearray(b"\x00\x04")


@pytest.mark.parametrize(
    "pixels",
    [b"\x01\x02\x03", bytearray(b"\x01\x02\x03"), memoryview(b"\x01\x02\x03"), [1, 2, 3]],
)
def test_pixel_sources(pixels):
    assert SimpleImage(1, 1, pixels).pixels == bytearray(b"\x01\x02\x03")


def test_multibyte_buffer_is_measured_in_bytes():
    import array

    wide = memoryview(array.array("H", [1, 2, 3]))  # 3 items, 6 bytes
    with pytest.raises(ValueError) as info:
        SimpleImage(1, 1, wide)
    assert str(info.value) == PIXEL_MISMATCH


@pytest.mark.parametrize(
    "args, error",
    [
        (("3", 1, bytes(9)), TypeError),  # no __int__
        ((1, None, bytes(3)), TypeError),
        ((2**31, 1, b""), OverflowError),
        ((1, -(2**31) - 1, b""), OverflowError),
        ((1, 1, 5), TypeError),  # int has no len()
        ((1, 1, "abc"), TypeError),  # bytearray() refuses text
        ((1, 1, [1, 2, 300]), ValueError),  # bytearray() refuses 300
        ((1, 1, bytes(3), None, 5), TypeError),  # list() of a non-iterable
        ((1, 1, bytes(3), None, None, 5), TypeError),  # dict() of an int
    ],
)
def test_host_errors_pass_through(args, error):
    with pytest.raises(error):
        SimpleImage(*args)


def test_integer_conversion():
    assert SimpleImage(2.9, 1, bytes(6)).width == 2
    assert SimpleImage(True, True, bytes(3)).size == (1, 1)
    with pytest.raises(TypeError) as info:
        SimpleImage("2", 1, bytes(6))
    assert str(info.value) == "an integer is required"
    # width is converted, and fails, before height
    with pytest.raises(OverflowError):
        SimpleImage(2**31, "x", b"")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__cinit__() takes at least 3 positional arguments (0 given)"),
        ((1,), {"pixels": b""}, "__cinit__() takes at least 3 positional arguments (1 given)"),
        ((1, 2, 3, 4, 5, 6, 7, 8), {}, "__cinit__() takes at most 7 positional arguments (8 given)"),
        ((1, 1, bytes(3)), {"colour": 1}, "__cinit__() got an unexpected keyword argument 'colour'"),
        # An unknown keyword after a valid one is still the one named.
        ((1, 1, bytes(3)), {"alpha": None, "bad": 1}, "__cinit__() got an unexpected keyword argument 'bad'"),
        ((1, 1, bytes(3)), {"width": 1}, "__cinit__() got multiple values for keyword argument 'width'"),
    ],
)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        SimpleImage(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_construction():
    img = SimpleImage(pixels=b"abc", height=1, width=1, png_filters=b"\x02", bmp_header={})
    assert img._png_filters == bytearray(b"\x02") and img._bmp_header == {}


def test_dimension_attributes():
    img = SimpleImage(2, 1, bytes(6))
    img.width = 10
    assert img.size == (10, 1) and len(img.pixels) == 6
    img.height = 7.5
    assert img.height == 7
    with pytest.raises(OverflowError):
        img.width = 2**31
    with pytest.raises(TypeError, match="an integer is required"):
        img.height = "3"
    assert img.size == (10, 7)
    for name in ("width", "height"):
        with pytest.raises(NotImplementedError) as info:
            delattr(img, name)
        assert str(info.value) == "__del__"
    with pytest.raises(AttributeError):
        img.size = (1, 1)


def test_pixels_attribute():
    img = SimpleImage(2, 1, bytes(6))
    with pytest.raises(TypeError) as info:
        img.pixels = b"abcdef"
    assert str(info.value) == "Expected bytearray, got bytes"

    class Sub(bytearray):
        pass

    with pytest.raises(TypeError, match="Expected bytearray, got Sub"):
        img.pixels = Sub(6)
    assert img.pixels == bytearray(6)
    short = bytearray(1)
    img.pixels = short  # stored as is, invariant not re-checked
    assert img.pixels is short
    img.pixels = None
    assert img.pixels is None
    img.pixels = bytearray(6)
    del img.pixels
    assert img.pixels is None


@pytest.mark.parametrize("name", ["_alpha", "_png_chunks", "_png_filters", "_bmp_header"])
def test_retained_attributes_store_anything(name):
    img = SimpleImage(1, 1, bytes(3))
    value = "any object"
    setattr(img, name, value)
    assert getattr(img, name) is value
    delattr(img, name)
    assert getattr(img, name) is None


def test_no_dict_no_weakref_subclassable():
    img = SimpleImage(1, 1, bytes(3))
    with pytest.raises(AttributeError):
        img.colour = 1
    with pytest.raises(TypeError):
        weakref.ref(img)

    class Framed(SimpleImage):
        pass

    sub = Framed(1, 1, b"abc")
    assert type(sub) is Framed and sub._getPixel((0, 0)) == (97, 98, 99)
    assert SimpleImage.__module__ == "Tavolin.simpleImage_ext"
    assert SimpleImage.__qualname__ == "SimpleImage"
    assert repr(img).startswith("<Tavolin.simpleImage_ext.SimpleImage object at ")


@pytest.mark.parametrize("field", ["_alpha", "_png_chunks", "_png_filters", "_bmp_header"])
def test_reference_cycle_through_a_retained_field_is_collected(field):
    class Marker:
        pass

    collected = []
    img = SimpleImage(1, 1, bytes(3))
    marker = Marker()
    setattr(img, field, [img, marker])
    weakref.finalize(marker, collected.append, True)
    del img, marker
    gc.collect()
    assert collected == [True]


def test_traversal_visits_the_retained_fields_only():
    img = SimpleImage(1, 1, bytes(3), b"\x01", [1], {"a": 1}, b"\x00")
    visited = {id(o) for o in gc.get_referents(img)}
    retained = {id(img._alpha), id(img._png_chunks), id(img._png_filters), id(img._bmp_header)}
    assert visited == retained


@pytest.mark.parametrize(
    "operation",
    [
        pickle.dumps,
        copy.copy,
        copy.deepcopy,
        lambda img: img.__reduce__(),
        lambda img: img.__setstate__(None),
    ],
)
def test_pickling_and_generic_copy_are_refused(operation):
    img = SimpleImage(1, 1, bytes(3))
    with pytest.raises(TypeError) as info:
        operation(img)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
