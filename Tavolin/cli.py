"""The command-line tool: `python -m Tavolin` or `tavolin`.

    tavolin info [--json] FILE...   the structure of PNG and BMP files
    tavolin convert SRC DST         PNG <-> BMP, chosen by DST's extension

`info` decodes each file with `SimpleImage._streamToImage`, which prints
nothing; `convert` goes through the public API (`open`, the constructor,
`save`). Problems with a file end in one line on stderr, "PROG: FILE: reason"
(the reason is the module's own message), and exit status 1; usage errors exit
with status 2, as argparse does.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import struct
import sys
import zlib
from collections.abc import Sequence
from pathlib import Path
from typing import Any, BinaryIO

from Tavolin.simpleImage_ext import SimpleImage

# What decoding or writing a file may raise for a reason that lies in the file
# (or the disk): reported in one line, never as a traceback.
FILE_ERRORS = (OSError, ValueError, zlib.error, struct.error, OverflowError, MemoryError)

FILTER_NAMES = {0: "None", 1: "Sub", 2: "Up", 3: "Average", 4: "Paeth"}
FORMATS = {".png": "PNG", ".bmp": "BMP"}


class FileProblem(Exception):
    """A file that cannot be read or written, with the reason to print."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"{path}: {reason}")


def reason(error: BaseException) -> str:
    """The module's message; for an OSError its text without the file name."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


# --- info ---------------------------------------------------------------------


def chunk_type(kind: bytes) -> str:
    return kind.decode("ascii", "backslashreplace")


def summarise_chunks(records: Sequence[tuple[bytes, bytes | None, int]]) -> list[dict[str, Any]]:
    """The chunk list in file order; each run of IDAT chunks becomes one entry."""
    entries: list[dict[str, Any]] = []
    for kind, _, length in records:
        if kind != b"IDAT":
            entries.append({"type": chunk_type(kind), "length": length})
            continue
        if not (entries and entries[-1]["type"] == "IDAT"):
            entries.append({"type": "IDAT", "count": 0, "length": 0, "sizes": []})
        run = entries[-1]
        run["count"] += 1
        run["length"] += length
        run["sizes"].append(length)
    return entries


def summarise_filters(filters: bytes | bytearray) -> list[dict[str, Any]]:
    """Each filter type in use, in ascending order, with its number of rows."""
    return [
        {"type": kind, "name": FILTER_NAMES.get(kind, "?"), "rows": filters.count(kind)}
        for kind in sorted(set(filters))
    ]


def describe(path: str, stream: BinaryIO) -> dict[str, Any]:
    """What `info` shows of one file, as plain data (the JSON form)."""
    width, height, _, channels, _, chunks, bmp_header, filters = SimpleImage._streamToImage(stream)
    report: dict[str, Any] = {"file": path}
    if chunks is not None:
        report.update(format="PNG", width=width, height=height, channels=channels)
        report["chunks"] = summarise_chunks(chunks)
        report["filters"] = summarise_filters(filters or b"")
    else:
        # The decoder accepted a BMP, so the 26 bytes up to its height field are there.
        stream.seek(22)
        (stored_height,) = struct.unpack("<i", stream.read(4))
        report.update(format="BMP", width=width, height=height, channels=channels)
        report["header"] = dict(bmp_header or {})
        report["bottom_up"] = stored_height > 0
    return report


def plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def render(report: dict[str, Any]) -> str:
    lines = [
        f"{report['file']}: {report['format']}, {report['width']}x{report['height']}, "
        f"{plural(report['channels'], 'channel')}"
    ]
    if report["format"] == "PNG":
        lines.append("  chunks:")
        for entry in report["chunks"]:
            if entry["type"] == "IDAT":
                sizes = ", ".join(map(str, entry["sizes"]))
                detail = f"{plural(entry['count'], 'chunk')}, {entry['length']} bytes"
                lines.append(f"    IDAT  {detail}" + (f" ({sizes})" if entry["count"] > 1 else ""))
            else:
                lines.append(f"    {entry['type']}  {plural(entry['length'], 'byte')}")
        used = ", ".join(f"{f['type']} {f['name']} ({plural(f['rows'], 'row')})" for f in report["filters"])
        lines.append(f"  filters: {used or 'none (no rows)'}")
    else:
        header = report["header"]
        lines.append(f"  resolution: {header['xppm']} x {header['yppm']} pixels per metre")
        lines.append(f"  palette counts: {header['clrUsed']} used, {header['clrImportant']} important")
        lines.append(f"  rows: {'bottom-up' if report['bottom_up'] else 'top-down'}")
    return "\n".join(lines)


def run_info(args: argparse.Namespace, prog: str) -> int:
    reports = []
    status = 0
    for path in args.files:
        try:
            with open(path, "rb") as stream:
                report = describe(path, stream)
        except FILE_ERRORS as error:
            print(f"{prog}: {path}: {reason(error)}", file=sys.stderr)
            status = 1
            continue
        if args.json:
            reports.append(report)
        else:
            print(render(report))
    if args.json:
        print(json.dumps(reports, indent=2))
    return status


# --- convert ------------------------------------------------------------------


def target_format(dst: str) -> str:
    suffix = Path(dst).suffix.lower()
    if suffix not in FORMATS:
        shown = f'"{Path(dst).suffix}"' if suffix else "no extension"
        raise FileProblem(dst, f"cannot tell the output format from {shown} (use .png or .bmp)")
    return FORMATS[suffix]


def converted(img: SimpleImage, fmt: str, src: str, prog: str) -> SimpleImage:
    """The image to save so that `save` writes `fmt`."""
    source = "PNG" if img._png_chunks is not None else "BMP" if img._bmp_header is not None else None
    if source == fmt:
        return img  # saved back with its own structure (chunks and filters, or BMP header fields)
    pixels = img.pixels or b""  # an image from `open` always has its samples
    if fmt == "BMP":
        if img._alpha is not None:
            print(f"{prog}: {src}: the alpha channel is dropped (BMP has none)", file=sys.stderr)
        return SimpleImage(img.width, img.height, pixels, bmp_header={})
    return SimpleImage(img.width, img.height, pixels, alpha=img._alpha)


def run_convert(args: argparse.Namespace, prog: str) -> int:
    src, dst = args.src, args.dst
    try:
        fmt = target_format(dst)
        try:
            # The report line of `open` is not the tool's output; the tool is
            # single-threaded, so swapping sys.stdout for the call is safe here.
            with contextlib.redirect_stdout(io.StringIO()):
                img = SimpleImage.open(src)
        except FILE_ERRORS as error:
            raise FileProblem(src, reason(error)) from None
        try:
            converted(img, fmt, src, prog).save(dst)
        except FILE_ERRORS as error:
            raise FileProblem(dst, reason(error)) from None
    except FileProblem as problem:
        print(f"{prog}: {problem}", file=sys.stderr)
        return 1
    return 0


# --- the parser ---------------------------------------------------------------


def parser(prog: str) -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog=prog,
        description="Look into PNG and BMP files and convert between them with Tavolin's codec.",
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    info = commands.add_parser(
        "info",
        help="show the structure of PNG and BMP files",
        description="For each file: format, width x height and channels; for a PNG its chunks in "
        "file order (runs of IDAT chunks as their count and sizes) and the row filter types in use; "
        "for a BMP the header fields that saving keeps and the order of its rows.",
    )
    info.add_argument("files", nargs="+", metavar="FILE", help="a PNG or BMP file")
    info.add_argument("--json", action="store_true", help="print a JSON list, one object per file")
    convert = commands.add_parser(
        "convert",
        help="write an image as PNG or BMP",
        description="Write SRC as a PNG or a BMP, as DST's extension says (.png or .bmp, any case). "
        "A PNG's alpha channel is dropped for BMP; a BMP becomes a new PNG; an image saved in its "
        "own format keeps its structure. On any error nothing is written at DST.",
    )
    convert.add_argument("src", metavar="SRC", help="the PNG or BMP file to read")
    convert.add_argument("dst", metavar="DST", help="the file to write, ending in .png or .bmp")
    return top


def main(argv: Sequence[str] | None = None, prog: str = "tavolin") -> int:
    args = parser(prog).parse_args(argv)
    if args.command == "info":
        return run_info(args, prog)
    return run_convert(args, prog)
