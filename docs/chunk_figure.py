"""Draws docs/chunks.svg: a PNG's chunks before and after an edit-and-save round trip.

Pillow writes a 320 x 240 RGBA PNG of noise with two tEXt chunks; Pillow cuts
its image data into several IDAT chunks. The file is opened with
SimpleImage.open, a block of pixels is repainted with _putPixel, and the image
is saved and read again. The figure shows the chunk sequence of both files,
one box per chunk with its type and data length.

    python docs/chunk_figure.py [output]      (default: docs/chunks.svg)

The output depends only on the Pillow and zlib builds in use, so the test
suite regenerates it and compares it with the committed file byte for byte.
"""

import contextlib
import io
import random
import sys
import tempfile
from pathlib import Path
from xml.sax.saxutils import escape

from PIL import Image
from PIL.PngImagePlugin import PngInfo

from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 320, 240
SEED = 7
TEXTS = [("Title", "Chunk figure"), ("Software", "Pillow")]
BLOCK = (60, 40, 140, 80)  # x, y, width, height of the repainted block
BLOCK_COLOUR = (200, 40, 40)

DEFAULT_OUTPUT = Path(__file__).with_name("chunks.svg")

# Drawing geometry, in SVG user units.
CANVAS_WIDTH = 680
COLUMN_X = (60, 360)
COLUMN_WIDTH = 260
FIRST_BOX_Y = 124
BOX_HEIGHT = 34
BOX_GAP = 8
BAR_HEIGHT = 4
IDAT_FILL, IDAT_STROKE = "#c6dbef", "#3182bd"
OTHER_FILL, OTHER_STROKE = "#fdd0a2", "#e6550d"

Chunk = tuple[str, int]


def source_png() -> bytes:
    """The PNG file Pillow writes: noise pixels, two text chunks."""
    noise = random.Random(SEED).randbytes(WIDTH * HEIGHT * 4)
    info = PngInfo()
    for key, value in TEXTS:
        info.add_text(key, value)
    buf = io.BytesIO()
    Image.frombytes("RGBA", (WIDTH, HEIGHT), noise).save(buf, "PNG", pnginfo=info)
    return buf.getvalue()


def chunk_list(img: SimpleImage) -> list[Chunk]:
    chunks = img._png_chunks
    assert chunks is not None, "an image read from a PNG keeps its chunks"
    return [(kind.decode("latin-1"), length) for kind, _, length in chunks]


def chunk_sequences() -> tuple[list[Chunk], list[Chunk]]:
    """(type, data length) of every chunk of the source file and of the file
    saved after repainting a block of its pixels."""
    with contextlib.redirect_stdout(io.StringIO()), tempfile.TemporaryDirectory() as folder:
        img = SimpleImage.open(source_png())
        before = chunk_list(img)
        x0, y0, w, h = BLOCK
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                img._putPixel((x, y), BLOCK_COLOUR)
        saved = str(Path(folder) / "edited.png")
        img.save(saved)
        after = chunk_list(SimpleImage.open(saved))
    return before, after


def _text(x: float, y: float, text: str, size: int, anchor: str = "start", weight: str = "normal",
          family: str = "sans-serif") -> str:
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-family="{family}" font-size="{size}" '
            f'font-weight="{weight}" text-anchor="{anchor}">{escape(text)}</text>')


def _column(name: str, heading: str, x: int, chunks: list[Chunk], others: list[Chunk],
            longest: int) -> list[str]:
    """One column of boxes; a length that differs from the other column's
    chunk at the same position is set in bold."""
    out = [f'<g id="{name}">', "  " + _text(x, FIRST_BOX_Y - 14, heading, 14, weight="bold")]
    for i, (kind, length) in enumerate(chunks):
        y = FIRST_BOX_Y + i * (BOX_HEIGHT + BOX_GAP)
        fill, stroke = (IDAT_FILL, IDAT_STROKE) if kind == "IDAT" else (OTHER_FILL, OTHER_STROKE)
        changed = i >= len(others) or others[i] != (kind, length)
        bar = (COLUMN_WIDTH - 8) * length / longest if longest else 0.0
        out += [
            '  <g class="chunk">',
            f'    <rect x="{x}" y="{y}" width="{COLUMN_WIDTH}" height="{BOX_HEIGHT}" rx="4" '
            f'fill="{fill}" stroke="{stroke}" stroke-width="1.5"/>',
            f'    <rect x="{x + 4}" y="{y + BOX_HEIGHT - BAR_HEIGHT - 3}" width="{bar:.1f}" '
            f'height="{BAR_HEIGHT}" fill="{stroke}"/>',
            "    " + _text(x + 10, y + 21, kind, 14, weight="bold", family="monospace"),
            "    " + _text(x + COLUMN_WIDTH - 10, y + 21, f"{length} bytes", 13, anchor="end",
                           weight="bold" if changed else "normal"),
            "  </g>",
        ]
    out.append("</g>")
    return out


def render_svg(before: list[Chunk], after: list[Chunk]) -> str:
    """The figure for two chunk sequences, as SVG text."""
    rows = max(len(before), len(after))
    legend_y = FIRST_BOX_Y + rows * (BOX_HEIGHT + BOX_GAP) + 12
    height = legend_y + 44
    longest = max([length for _, length in before + after], default=0)
    x0, y0, w, h = BLOCK
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{CANVAS_WIDTH}" height="{height}" '
        f'viewBox="0 0 {CANVAS_WIDTH} {height}">',
        f'<rect x="0" y="0" width="{CANVAS_WIDTH}" height="{height}" fill="#ffffff"/>',
        _text(CANVAS_WIDTH / 2, 34, "PNG chunks before and after an edit-and-save round trip", 18,
              anchor="middle", weight="bold"),
        _text(CANVAS_WIDTH / 2, 58, f"{WIDTH} x {HEIGHT} RGBA noise written by Pillow, opened "
              f"with SimpleImage.open; a {w} x {h} block at ({x0}, {y0})", 12, anchor="middle"),
        _text(CANVAS_WIDTH / 2, 76, "repainted with _putPixel and saved: the image data is "
              "compressed afresh and cut to the source's IDAT sizes", 12, anchor="middle"),
    ]
    lines += _column("before", "before: written by Pillow", COLUMN_X[0], before, after, longest)
    lines += _column("after", "after: saved by SimpleImage", COLUMN_X[1], after, before, longest)
    legend = [(IDAT_FILL, IDAT_STROKE, "image data (IDAT)"),
              (OTHER_FILL, OTHER_STROKE, "other chunks, written back unchanged")]
    lines.append('<g id="legend">')
    for i, (fill, stroke, label) in enumerate(legend):
        x = COLUMN_X[i]
        lines.append(f'  <rect x="{x}" y="{legend_y}" width="18" height="14" rx="2" fill="{fill}" '
                     f'stroke="{stroke}" stroke-width="1.5"/>')
        lines.append("  " + _text(x + 26, legend_y + 12, label, 12))
    lines.append("  " + _text(COLUMN_X[0], legend_y + 36, "bar: data length, relative to the "
                              "longest chunk; bold: differs from the other file", 11))
    lines += ["</g>", "</svg>"]
    return "\n".join(lines) + "\n"


def figure_svg() -> str:
    """The figure as SVG text, computed afresh."""
    return render_svg(*chunk_sequences())


def main(argv: list[str]) -> None:
    if len(argv) > 2:
        sys.exit("usage: python docs/chunk_figure.py [output]")
    output = Path(argv[1]) if len(argv) == 2 else DEFAULT_OUTPUT
    output.write_bytes(figure_svg().encode("utf-8"))
    print(f"wrote {output}")


if __name__ == "__main__":
    main(sys.argv)
