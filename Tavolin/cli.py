"""The command-line tool: `python -m Tavolin` or `tavolin`.

    tavolin info [--json] PATH...        the structure of PNG and BMP files
    tavolin convert SRC DST              PNG <-> BMP, chosen by DST's extension
    tavolin convert SRC... -o DIR --to png|bmp [--jobs N] [-r] [--overwrite] [--json] [--quiet]
                                         many files into a folder (Tavolin.batch)

`info` decodes each file with `SimpleImage._streamToImage`, which prints
nothing; a folder stands for its .png and .bmp files. `convert SRC DST` goes
through the public API (`open`, the constructor, `save`); the batch form runs
Tavolin.batch.convert on a pool of threads, with a progress bar (tqdm) on
stderr when stderr is a terminal, and ends with a summary on stderr. Problems
with a file end in one line on stderr, "PROG: FILE: reason" (the reason is the
module's own message), and exit status 1; usage errors exit with status 2, as
argparse does; Ctrl-C during a batch exits with status 130.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import signal
import struct
import sys
import threading
import time
import zlib
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any

from Tavolin import batch
from Tavolin.batch import reason
from Tavolin.simpleImage_ext import SimpleImage

if TYPE_CHECKING:
    from tqdm import tqdm

# What decoding or writing a file may raise for a reason that lies in the file
# (or the disk): reported in one line, never as a traceback.
FILE_ERRORS = (OSError, ValueError, zlib.error, struct.error, OverflowError, MemoryError)

FORMATS = {".png": "PNG", ".bmp": "BMP"}
SHOWN_REASONS = 5  # per status, in the summary of a batch


class FileProblem(Exception):
    """A file that cannot be read or written, with the reason to print."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"{path}: {reason}")


# --- info ---------------------------------------------------------------------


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
    """Each file's report in the order given. --json: for one file (not a
    folder) a JSON list, as for a single file ever since; otherwise JSON
    Lines, one object per file."""
    try:
        results = batch.inspect(args.files)
    except OSError as error:  # a folder that cannot be listed
        print(f"{prog}: {error.filename}: {reason(error)}", file=sys.stderr)
        return 1
    as_list = len(args.files) == 1 and not os.path.isdir(args.files[0])
    reports = []
    status = 0
    for result in results:
        if result.info is None:
            print(f"{prog}: {result.source}: {result.message}", file=sys.stderr)
            status = 1
        elif not args.json:
            print(render(result.info))
        elif as_list:
            reports.append(result.info)
        else:
            print(json.dumps(result.info))
    if args.json and as_list:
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
    src, dst = args.sources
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


# --- convert, many files -----------------------------------------------------


def bar(total: int) -> tqdm[Any]:
    """A progress bar on stderr, as wide as the terminal (80 x 24 where the
    terminal does not tell its size: tqdm would draw nothing)."""
    from tqdm import tqdm  # only when a bar is drawn

    # No monitor thread: it only corrects bars that update seldom, and being a
    # daemon thread it would still run as the interpreter exits.
    tqdm.monitor_interval = 0
    try:
        known = os.get_terminal_size(sys.stderr.fileno()).columns > 0
    except OSError:
        known = False
    if known:
        return tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True)
    return tqdm(total=total, unit="file", file=sys.stderr, ncols=80, nrows=24)


class Progress:
    """Called by the batch as each file finishes: advances the bar (made on
    the first call, when the number of files is known), prints the file's
    JSON line with --json, and with --quiet a refused or failed file's line."""

    def __init__(self, args: argparse.Namespace, prog: str) -> None:
        self.prog = prog
        self.json = args.json
        self.quiet = args.quiet
        self.show_bar = not args.quiet and sys.stderr.isatty()
        self.bar: tqdm[Any] | None = None
        self.reporting = False
        self.deferred = False
        self.reported: set[tuple[str, str | None]] = set()  # (source, destination) of each file reported

    def __call__(self, result: batch.Result, done: int, total: int) -> None:
        self.reporting = True
        try:
            self.report(result, total)
        finally:
            self.reporting = False
        if self.deferred:
            self.deferred = False
            raise KeyboardInterrupt

    def on_interrupt(self, signum: int, frame: object) -> None:
        """SIGINT: KeyboardInterrupt at once, or once the file being reported
        has been (its JSON line whole, the bar advanced)."""
        if not self.reporting:
            raise KeyboardInterrupt
        self.deferred = True

    def report(self, result: batch.Result, total: int) -> None:
        if self.show_bar and self.bar is None:
            self.bar = bar(total)
        if self.json:
            with self.clear_bar():
                print(json.dumps(result.as_dict()), flush=True)
        if self.quiet and result.status in (batch.REFUSED, batch.FAILED):
            print(f"{self.prog}: {result.source}: {result.message}", file=sys.stderr)
        self.reported.add((result.source, result.destination))
        if self.bar is not None:
            self.bar.update()

    def catch_up(self, results: list[batch.Result], total: int) -> None:
        """Reports the files finished that a stopped batch did not: a Ctrl-C
        can land as the batch calls for a file's report, before it begins, and
        end that call. A further Ctrl-C ends the reports."""
        try:
            for result in results:
                if (result.source, result.destination) not in self.reported:
                    self(result, len(self.reported) + 1, total)
        except KeyboardInterrupt:
            pass

    def clear_bar(self) -> contextlib.AbstractContextManager[object]:
        """Lines printed to the terminal the bar is on go above it."""
        if self.bar is None or not sys.stdout.isatty():
            return contextlib.nullcontext()
        return self.bar.external_write_mode(file=sys.stdout)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def amount(size: int) -> str:
    """A byte count in B, kB, MB or GB (powers of 1000)."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} B"


def summary(results: list[batch.Result], total: int, seconds: float, interrupted: bool) -> list[str]:
    """The lines ending a batch: the counts, the first reasons of refused and
    failed files, and what was left undone."""
    counts = {status: 0 for status in (batch.CONVERTED, batch.SKIPPED, batch.REFUSED, batch.FAILED)}
    for result in results:
        counts[result.status] += 1
    lines = [", ".join(f"{status} {count}" for status, count in counts.items())
             + f" ({plural(total, 'file')}, {amount(sum(r.bytes_out for r in results))} written, {seconds:.2f} s)"]
    for status in (batch.REFUSED, batch.FAILED):
        problems = [r for r in results if r.status == status]
        if problems:
            lines.append(f"{status}:")
            lines.extend(f"  {r.source}: {r.message}" for r in problems[:SHOWN_REASONS])
            if len(problems) > SHOWN_REASONS:
                lines.append(f"  ... and {len(problems) - SHOWN_REASONS} more")
    if counts[batch.SKIPPED]:
        lines.append(f"skipped: {plural(counts[batch.SKIPPED], 'destination')} already there (--overwrite replaces them)")
    dropped = sum(r.message == batch.ALPHA_DROPPED for r in results)
    if dropped:
        lines.append(f"{batch.ALPHA_DROPPED}: {plural(dropped, 'file')}")
    if interrupted:
        lines.append(f"interrupted: {total - len(results)} of {plural(total, 'file')} not done")
    return lines


def run_batch_convert(args: argparse.Namespace, prog: str) -> int:
    """Exit status 0 when every file was converted or skipped (its destination
    exists), 1 when any was refused or failed, 130 after Ctrl-C."""
    began = time.perf_counter()
    progress = Progress(args, prog)
    # Several jobs are processes where they can be: a file's work holds the
    # interpreter lock for part of its time, which threads would wait on.
    jobs = args.jobs or batch.default_jobs()
    pool = (batch.forked_pool(jobs) if jobs > 1 else None) or ThreadPoolExecutor(max_workers=jobs)
    interrupted = False
    # Ctrl-C as Python raises it, unless SIGINT is ignored or handled otherwise
    # (handlers belong to the main thread).
    own_handler = (threading.current_thread() is threading.main_thread()
                   and signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    if own_handler:
        signal.signal(signal.SIGINT, progress.on_interrupt)
    try:
        results = batch.convert(args.sources, args.output_dir, to=args.to, overwrite=args.overwrite,
                                recursive=args.recursive, executor=pool, progress=progress)
        total = len(results)
    except batch.Interrupted as stop:
        results, total, interrupted = stop.results, stop.total, True
        progress.catch_up(results, total)
    except KeyboardInterrupt:  # while the folders were listed: nothing started
        results, total, interrupted = [], 0, True
    except batch.CollisionError as error:
        for destination, sources in error.collisions.items():
            print(f"{prog}: {destination}: would be written from {' and '.join(sources)}", file=sys.stderr)
        return 1
    except OSError as error:  # a folder that cannot be listed, an output folder that cannot be made
        print(f"{prog}: {error.filename or args.output_dir}: {reason(error)}", file=sys.stderr)
        return 1
    finally:
        if own_handler:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        progress.close()
        pool.shutdown(wait=not interrupted, cancel_futures=True)
    if not args.quiet:
        for line in summary(results, total, time.perf_counter() - began, interrupted):
            print(line, file=sys.stderr)
    if interrupted:
        return 130
    return 1 if any(r.status in (batch.REFUSED, batch.FAILED) for r in results) else 0


# --- the parser ---------------------------------------------------------------


def jobs(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError(text)
    return value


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
        "for a BMP the header fields that saving keeps and the order of its rows. A folder stands for "
        "the .png and .bmp files in it.",
    )
    info.add_argument("files", nargs="+", metavar="FILE", help="a PNG or BMP file, or a folder of them")
    info.add_argument("--json", action="store_true",
                      help="print JSON: a list for one file, else JSON Lines (one object per line)")
    convert = commands.add_parser(
        "convert",
        help="write images as PNG or BMP",
        usage="%(prog)s [-h] SRC DST\n"
        "       %(prog)s SRC... -o DIR --to {png,bmp} [--jobs N] [-r] [--overwrite] [--json] [--quiet]",
        description="Write SRC as a PNG or a BMP, as DST's extension says (.png or .bmp, any case). "
        "A PNG's alpha channel is dropped for BMP; a BMP becomes a new PNG; an image saved in its "
        "own format keeps its structure. On any error nothing is written at DST. "
        "With -o, write every SRC (a folder: its .png and .bmp files) into DIR as --to says, each "
        "named after its source; existing files are skipped unless --overwrite. A progress bar is "
        "drawn on stderr when it is a terminal, and a summary ends the run. Exit status: 0 when "
        "every file was converted or skipped, 1 when any was refused or failed, 130 after Ctrl-C.",
    )
    convert.add_argument("sources", nargs="+", metavar="SRC", help="a PNG or BMP file (with -o: or a folder)")
    convert.add_argument("-o", "--output-dir", metavar="DIR", help="write every SRC into this folder")
    convert.add_argument("--to", choices=["png", "bmp"], type=str.lower, help="the format to write with -o")
    convert.add_argument("-j", "--jobs", type=jobs, metavar="N",
                         help=f"files converted at once (default: the CPUs available, here {batch.default_jobs()})")
    convert.add_argument("-r", "--recursive", action="store_true",
                         help="take the files in subfolders too, in the same layout under DIR")
    convert.add_argument("--overwrite", action="store_true", help="replace files already in DIR")
    convert.add_argument("--json", action="store_true", help="print one JSON line per file as it finishes")
    convert.add_argument("-q", "--quiet", action="store_true",
                         help="no progress bar and no summary; only refused and failed files")
    convert.set_defaults(usage_error=convert.error)
    return top


BATCH_OPTIONS = {"to": "--to", "jobs": "--jobs", "recursive": "-r", "overwrite": "--overwrite",
                 "json": "--json", "quiet": "--quiet"}


def main(argv: Sequence[str] | None = None, prog: str = "tavolin") -> int:
    args = parser(prog).parse_args(argv)
    if args.command == "info":
        return run_info(args, prog)
    if args.output_dir is not None:
        if args.to is None:
            args.usage_error("-o DIR needs --to png or --to bmp")
        return run_batch_convert(args, prog)
    given = [option for name, option in BATCH_OPTIONS.items() if getattr(args, name) not in (None, False)]
    if given:
        args.usage_error(f"{', '.join(given)} go with -o DIR")
    if len(args.sources) != 2:
        args.usage_error("give SRC DST, or SRC... -o DIR --to png|bmp")
    return run_convert(args, prog)
