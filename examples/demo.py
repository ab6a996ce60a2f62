"""A short tour of Tavolin.simpleImage_ext."""

from Tavolin.simpleImage_ext import SimpleImage


def gradient(width, height):
    """RGB samples of a small colour gradient, rows from the top."""
    samples = bytearray()
    for y in range(height):
        for x in range(width):
            samples += bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), 128))
    return samples


def main():
    img = SimpleImage(4, 3, gradient(4, 3))
    print("built an image of size", img.size)
    print("pixel (3, 2) is", img._getPixel((3, 2)))

    img._putPixel((0, 0), (255, 0, 0))
    img._putPixel((1, 0), (300, -1, 7.9))  # stored modulo 256, floats truncated
    print("after writing, pixels (0, 0) and (1, 0) are", img._getPixel((0, 0)), img._getPixel((1, 0)))

    dup = img._copy()
    dup._putPixel((0, 0), (0, 0, 255))
    print("the copy changed to", dup._getPixel((0, 0)), "while the original keeps", img._getPixel((0, 0)))


if __name__ == "__main__":
    main()
