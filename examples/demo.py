"""A short tour of Tavolin.simpleImage_ext: build, open, edit and save images.

The PNG and BMP inputs are made by Pillow (installed with the test extras), so
the demo reads files written by another program.
"""

import os
import random
import tempfile

from PIL import Image
from PIL.PngImagePlugin import PngInfo

from Tavolin.simpleImage_ext import SimpleImage


def gradient(width: int, height: int) -> bytearray:
    """RGB samples of a colour gradient, rows from the top."""
    samples = bytearray()
    for y in range(height):
        for x in range(width):
            samples += bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), 128))
    return samples


def describe_chunks(img: SimpleImage) -> list[str]:
    """One line per retained chunk: type and data length."""
    return [f"{kind.decode('latin-1')} {length:>6}" for kind, _, length in img._png_chunks or []]


def side_by_side(left_title: str, left: list[str], right_title: str, right: list[str]) -> None:
    print(f"    {left_title:<20} {right_title}")
    for i in range(max(len(left), len(right))):
        a = left[i] if i < len(left) else ""
        b = right[i] if i < len(right) else ""
        print(f"    {a:<20} {b}")


def paint_square(img: SimpleImage, x0: int, y0: int, size: int, rgb: tuple[int, int, int]) -> None:
    for y in range(y0, y0 + size):
        for x in range(x0, x0 + size):
            img._putPixel((x, y), rgb)


def samples_demo(folder: str) -> None:
    print("1. An image built from samples")
    img = SimpleImage(64, 48, gradient(64, 48))
    print("   size", img.size, "pixel (63, 47) =", img._getPixel((63, 47)))
    img._putPixel((0, 0), (300, -1, 7.9))  # stored modulo 256, the float truncated
    print("   after _putPixel((0, 0), (300, -1, 7.9)):", img._getPixel((0, 0)))
    dup = img._copy()
    dup._putPixel((0, 0), (0, 0, 255))
    print("   the copy holds", dup._getPixel((0, 0)), "and the original still", img._getPixel((0, 0)))
    path = os.path.join(folder, "samples.png")
    img.save(path)  # no retained data: a fresh PNG
    again = SimpleImage.open(path)
    print("   saved as a fresh PNG with chunks", [kind.decode() for kind, _, _ in again._png_chunks or []])
    print("   pixels survive the round trip:", again.pixels == img.pixels)


def png_demo(folder: str) -> None:
    print("\n2. A PNG written by Pillow, with text chunks and split image data")
    source = os.path.join(folder, "photo.png")
    info = PngInfo()
    info.add_text("Title", "Tavolin demo")
    info.add_text("Software", "Pillow")
    noise = random.Random(7).randbytes(400 * 300 * 4)  # large enough for several IDAT chunks
    picture = Image.frombytes("RGBA", (400, 300), noise)
    picture.save(source, pnginfo=info)

    img = SimpleImage.open(source)  # prints the report line
    with open(source, "rb") as f:
        from_bytes = SimpleImage.open(f.read())
    print("   from a path and from bytes alike:", from_bytes.pixels == img.pixels)
    print("   row filter types used:", sorted(set(img._png_filters or b"")))

    paint_square(img, 10, 10, 20, (255, 0, 0))
    edited = os.path.join(folder, "photo-edited.png")
    img.save(edited)
    reopened = SimpleImage.open(edited)
    print("   chunks before and after the edit-and-save round trip:")
    side_by_side("input", describe_chunks(img), "output", describe_chunks(reopened))
    print("   painted pixel:", reopened._getPixel((15, 15)), "untouched pixel equal:",
          reopened._getPixel((100, 100)) == img._getPixel((100, 100)))
    print("   same filter type on every row:", reopened._png_filters == img._png_filters)


def bmp_demo(folder: str) -> None:
    print("\n3. A BMP written by Pillow")
    source = os.path.join(folder, "picture.bmp")
    Image.frombytes("RGB", (30, 20), bytes(gradient(30, 20))).save(source, dpi=(150, 150))
    img = SimpleImage.open(source)
    with open(source, "rb") as f:
        print("   from bytes too:", SimpleImage.open(f.read()).pixels == img.pixels)
    print("   retained header values:", img._bmp_header)
    paint_square(img, 0, 0, 5, (0, 255, 0))
    edited = os.path.join(folder, "picture-edited.bmp")
    img.save(edited)
    reopened = SimpleImage.open(edited)
    print("   after the round trip:", reopened._bmp_header, "painted pixel", reopened._getPixel((2, 2)))


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        samples_demo(folder)
        png_demo(folder)
        bmp_demo(folder)


if __name__ == "__main__":
    main()
