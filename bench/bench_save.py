"""save of a large photo-like image, PNG-sourced, built from samples and BMP-sourced.

Baselines, measured in the same run:
- zlib.compress of the same scanline stream alone (what the PNG writers must
  at least spend; for the BMP-sourced image, writing the same number of bytes
  is the floor instead);
- Pillow saving the same pixels, as PNG with compress_level 6 (zlib's default
  level, which the PNG writers use) or as BMP.
"""

import os
import statistics
import zlib

from PIL import Image

from _common import best_of, parse_chunks, photo_like, quiet, scratch_folder
from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 3000, 2000
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))


def main():
    samples = photo_like(WIDTH, HEIGHT)
    pillow_image = Image.frombytes("RGB", (WIDTH, HEIGHT), samples)
    with scratch_folder() as folder:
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
        # The machine may be busy: each round times every case and its
        # baseline back to back, and the figures are medians over the rounds
        # (the ratio is the median of the rounds' ratios).
        times = [([], []) for _ in cases]
        for _ in range(ROUNDS):
            for (label, image, base_label, baseline), (ours, base) in zip(cases, times):
                ours.append(best_of(lambda: image.save(out), 1))
                base.append(best_of(baseline, 1))
    print(f"save of a {WIDTH}x{HEIGHT} RGB image, medians of {ROUNDS} interleaved rounds")
    print(f"  {'ours':34} {'ms':>8}   {'baseline':34} {'ms':>8} {'ratio':>6}")
    for (label, _, base_label, _), (ours, base) in zip(cases, times):
        ratio = statistics.median(o / b for o, b in zip(ours, base))
        print(f"  {label:34} {statistics.median(ours) * 1e3:8.1f}   {base_label:34} "
              f"{statistics.median(base) * 1e3:8.1f} {ratio:6.3f}")


if __name__ == "__main__":
    main()
