"""save of a large photo-like image, PNG-sourced, built from samples and BMP-sourced.

Baselines, measured in the same run:
- zlib.compress of the same scanline stream alone (what the PNG writers must
  at least spend; for the BMP-sourced image, writing the same number of bytes
  is the floor instead);
- Pillow saving the same pixels, as PNG with compress_level 6 (zlib's default
  level, which the PNG writers use) or as BMP.
"""

import os
import tempfile
import zlib

from PIL import Image

from _common import best_of, parse_chunks, photo_like, quiet, report
from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 3000, 2000


def main():
    samples = photo_like(WIDTH, HEIGHT)
    pillow_image = Image.frombytes("RGB", (WIDTH, HEIGHT), samples)
    with tempfile.TemporaryDirectory() as folder:
        source_png = os.path.join(folder, "source.png")
        source_bmp = os.path.join(folder, "source.bmp")
        pillow_image.save(source_png)
        pillow_image.save(source_bmp)
        with quiet():
            from_png = SimpleImage.open(source_png)
            from_bmp = SimpleImage.open(source_bmp)
        fresh = SimpleImage(WIDTH, HEIGHT, samples)

        # The scanline streams our writers compress: the retained filter types
        # for the PNG-sourced image, filter type 0 for the fresh one.
        with open(source_png, "rb") as f:
            idat = b"".join(body for kind, body in parse_chunks(f.read()) if kind == b"IDAT")
        filtered_stream = zlib.decompress(idat)
        plain_stream = b"".join(
            b"\x00" + samples[y * WIDTH * 3 : (y + 1) * WIDTH * 3] for y in range(HEIGHT)
        )

        out = os.path.join(folder, "out")
        pillow_png = ("Pillow PNG, compress_level=6", lambda: pillow_image.save(out, "PNG", compress_level=6))
        cases = [
            ("save, PNG-sourced", from_png, "zlib.compress(same stream)", lambda: zlib.compress(filtered_stream)),
            ("save, PNG-sourced", from_png, *pillow_png),
            ("save, built from samples", fresh, "zlib.compress(same stream)", lambda: zlib.compress(plain_stream)),
            ("save, built from samples", fresh, *pillow_png),
            ("save, BMP-sourced", from_bmp, "Pillow BMP", lambda: pillow_image.save(out, "BMP")),
        ]
        rows = [
            (label, best_of(lambda: image.save(out), 3), base_label, best_of(baseline, 3))
            for label, image, base_label, baseline in cases
        ]
    report(f"save of a {WIDTH}x{HEIGHT} RGB image", rows)


if __name__ == "__main__":
    main()
