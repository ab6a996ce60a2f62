"""SimpleImage.open of a large photo-like RGB PNG written by Pillow with its defaults.

Baselines, measured in the same run:
- zlib.decompress of the file's joined IDAT data alone: the floor no decoder
  using this zlib can beat;
- Pillow's Image.open(path).tobytes().
"""

import os
import tempfile
import zlib

from PIL import Image

from _common import best_of, parse_chunks, photo_like, quiet, report
from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 3000, 2000


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "photo.png")
        Image.frombytes("RGB", (WIDTH, HEIGHT), photo_like(WIDTH, HEIGHT)).save(path)
        with open(path, "rb") as f:
            data = f.read()
        idat = b"".join(body for kind, body in parse_chunks(data) if kind == b"IDAT")

        with quiet():
            ours = best_of(lambda: SimpleImage.open(path))
        inflate = best_of(lambda: zlib.decompress(idat))
        pillow = best_of(lambda: Image.open(path).tobytes())
    report(
        f"open of a {WIDTH}x{HEIGHT} RGB PNG ({len(data) / 1e6:.1f} MB, Pillow defaults)",
        [
            ("SimpleImage.open(path)", ours, "zlib.decompress(IDAT data)", inflate),
            ("SimpleImage.open(path)", ours, "Image.open(path).tobytes()", pillow),
        ],
    )


if __name__ == "__main__":
    main()
