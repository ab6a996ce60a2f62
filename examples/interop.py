"""Tavolin images as numpy arrays and Pillow images, and back again.

A SimpleImage keeps its samples in one bytearray, ``img.pixels`` (R, G, B per
pixel, rows from the top, no row padding), and its alpha plane in another,
``img._alpha`` (one byte per pixel in the same order, or None). Both are plain
byte buffers, so numpy can look at them without copying and Pillow can read
them directly.

- numpy.frombuffer(img.pixels, numpy.uint8).reshape(img.height, img.width, 3)
  is a view: writes through it change the image, and _putPixel shows in it.
  While a view exists the bytearray cannot change its size (BufferError).
  Assigning a new bytearray to img.pixels leaves old views on the old buffer.
- Image.frombuffer / Image.frombytes make Pillow images (copies for RGB).
- The constructor copies whatever it is given: bytes, a bytearray, or a flat
  C-contiguous uint8 array. A (height, width, 3) array must be flattened first
  (arr.reshape(-1) or arr.tobytes()): len() of a 3-D array is its height.

Run with: python examples/interop.py
"""

import numpy as np
from numpy.typing import NDArray
from PIL import Image

from Tavolin.simpleImage_ext import SimpleImage


def samples_of(img: SimpleImage) -> bytearray:
    """The image's own sample buffer."""
    pixels = img.pixels
    if pixels is None:
        raise ValueError("the image has no samples")
    return pixels


def alpha_of(img: SimpleImage) -> bytearray | None:
    """The image's own alpha plane, or None for an opaque image."""
    alpha = img._alpha
    if alpha is None:
        return None
    if not isinstance(alpha, bytearray):
        raise TypeError(f"the alpha plane is a {type(alpha).__name__}, not a bytearray")
    return alpha


def rgb_view(img: SimpleImage) -> NDArray[np.uint8]:
    """A (height, width, 3) array over the image's samples, without a copy."""
    return np.frombuffer(samples_of(img), np.uint8).reshape(img.height, img.width, 3)


def alpha_view(img: SimpleImage) -> NDArray[np.uint8]:
    """A (height, width) array over the image's alpha plane, without a copy."""
    alpha = alpha_of(img)
    if alpha is None:
        raise ValueError("the image has no alpha plane")
    return np.frombuffer(alpha, np.uint8).reshape(img.height, img.width)


def rgba_array(img: SimpleImage) -> NDArray[np.uint8]:
    """A new (height, width, 4) array; fully opaque when the image has no alpha."""
    rgb = rgb_view(img)
    if alpha_of(img) is None:
        alpha = np.full((img.height, img.width), 255, np.uint8)
    else:
        alpha = alpha_view(img)
    return np.dstack((rgb, alpha))


def from_array(arr: NDArray[np.uint8]) -> SimpleImage:
    """A new image from a (height, width, 3) or (height, width, 4) uint8 array."""
    if arr.dtype != np.uint8 or arr.ndim != 3 or arr.shape[2] not in (3, 4):
        raise ValueError("expected a uint8 array of shape (height, width, 3 or 4)")
    height, width = arr.shape[0], arr.shape[1]
    # Flat C-contiguous arrays go to the constructor as buffers; it copies them.
    rgb = np.ascontiguousarray(arr[:, :, :3]).reshape(-1)
    alpha = np.ascontiguousarray(arr[:, :, 3]).reshape(-1) if arr.shape[2] == 4 else None
    return SimpleImage(width, height, rgb, alpha=alpha)


def to_pillow(img: SimpleImage) -> Image.Image:
    """A Pillow image holding a copy of the samples: RGB, or RGBA with alpha."""
    im = Image.frombuffer("RGB", img.size, samples_of(img), "raw", "RGB", 0, 1)
    alpha = alpha_of(img)
    if alpha is not None:
        im.putalpha(Image.frombytes("L", img.size, bytes(alpha)))
    return im


def from_pillow(im: Image.Image) -> SimpleImage:
    """A new image from any Pillow image, keeping its alpha when it has one."""
    if "A" in im.getbands() or "transparency" in im.info:
        rgba = im.convert("RGBA")
        return SimpleImage(rgba.width, rgba.height, rgba.convert("RGB").tobytes(),
                           alpha=rgba.getchannel("A").tobytes())
    return SimpleImage(im.width, im.height, im.convert("RGB").tobytes())


def main() -> None:
    width, height = 64, 48
    ys, xs = np.mgrid[0:height, 0:width]
    gradient = np.dstack((xs * 255 // (width - 1), ys * 255 // (height - 1),
                          np.full_like(xs, 128))).astype(np.uint8)

    img = SimpleImage(width, height, gradient.tobytes())
    print("from a numpy array:", img.size, "pixel (63, 47) =", img._getPixel((63, 47)))

    view = rgb_view(img)
    view[10:20, 30:40] = (255, 0, 0)  # rows 10..19, columns 30..39
    img._putPixel((0, 0), (1, 2, 3))
    print("written through the view:", img._getPixel((35, 15)),
          "| written by _putPixel, seen in the view:", tuple(int(v) for v in view[0, 0]))
    print("the view shares the image's memory:", np.shares_memory(view, samples_of(img)))
    try:
        samples_of(img).extend(b"\0\0\0")
    except BufferError as exc:
        print("resizing the samples while the view exists:", exc)
    del view

    disc = (xs - width / 2) ** 2 + (ys - height / 2) ** 2 < (height / 2) ** 2
    rgba = np.dstack((gradient, np.where(disc, 255, 0).astype(np.uint8)))
    with_alpha = from_array(rgba)
    print("RGBA array -> image -> RGBA array unchanged:",
          np.array_equal(rgba_array(with_alpha), rgba))

    im = to_pillow(with_alpha)
    turned = from_pillow(im.transpose(Image.Transpose.ROTATE_90))
    print(f"via Pillow: {im.mode} {im.size}; rotated by Pillow and back: {turned.size},",
          f"alpha kept: {alpha_of(turned) is not None},",
          f"bottom-left {turned._getPixel((0, width - 1))} = old top-left {with_alpha._getPixel((0, 0))}")


if __name__ == "__main__":
    main()
