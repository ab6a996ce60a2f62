"""The work on one file that a batch sends to a worker: converting it or
looking into it, and the Result that comes back. Module-level functions
called with a path and options, so that they pickle for any executor;
`Tavolin.batch` runs them over many files and hands them on under its own
names."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import secrets
import struct
import time
import zlib
from collections.abc import Sequence
from typing import Any, BinaryIO

import Tavolin.simpleImage_ext as ext
from Tavolin.simpleImage_ext import SimpleImage

CONVERTED = "converted"
SKIPPED = "skipped"
REFUSED = "refused"
FAILED = "failed"
INSPECTED = "inspected"

# What the codec raises when it refuses a file's content: its own ValueErrors
# and the errors of the facilities it decodes with, passed through unchanged.
REFUSALS = (ValueError, zlib.error, struct.error, OverflowError)

FILTER_NAMES = {0: "None", 1: "Sub", 2: "Up", 3: "Average", 4: "Paeth"}
ALPHA_DROPPED = "the alpha channel is dropped (BMP has none)"


@dataclasses.dataclass(frozen=True, slots=True)
class Result:
    """What became of one file."""

    source: str
    destination: str | None  # None from inspect
    status: str  # CONVERTED, SKIPPED, REFUSED, FAILED or INSPECTED
    message: str = ""  # the reason of a refusal or failure; a note on a converted file
    seconds: float = 0.0  # spent by the worker on this file
    bytes_in: int = 0  # the size of the source, once opened
    bytes_out: int = 0  # the size of the file written
    info: dict[str, Any] | None = None  # from inspect: what `describe` says of the file

    def as_dict(self) -> dict[str, Any]:
        """The fields as a dict (the command line's JSON), without `info` when it is None."""
        fields = dataclasses.asdict(self)
        if self.info is None:
            del fields["info"]
        return fields


def reason(error: BaseException) -> str:
    """The module's message; for an OSError its text without the file name."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__

# --- what a file holds (inspect, and `tavolin info`) --------------------------


def summarise_chunks(records: Sequence[tuple[bytes, bytes | None, int]]) -> list[dict[str, Any]]:
    """The chunk list in file order; each run of IDAT chunks becomes one entry."""
    entries: list[dict[str, Any]] = []
    for kind, _, length in records:
        if kind != b"IDAT":
            entries.append({"type": kind.decode("ascii", "backslashreplace"), "length": length})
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
    """What a file holds, as plain data: format, size, channels; for a PNG its
    chunks and row filters, for a BMP the header fields that saving keeps and
    the order of its rows. Raises what decoding raises."""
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


# --- one file: the work a worker is sent --------------------------------------


def _write(path: str, fmt: str, decoded: Any) -> str:
    """Writes a decoder's result to `path` as `fmt` ("png" or "bmp"): the bytes
    `save` writes for the image `open` makes of the file, converted as the
    single-file `tavolin convert` does. In its own format a file keeps its
    structure (chunks and row filters, or BMP header fields); a BMP becomes a
    new PNG; a PNG becomes a BMP without its alpha channel. The module's
    writers are called directly, looked up on the module at each call as `save`
    looks them up, so the samples are not first copied into an image. Returns
    "" or the note that the alpha channel is dropped."""
    width, height, pixels, _, alpha, chunks, bmp_header, filters = decoded
    if fmt == "bmp":
        ext._writeBmp(path, width, height, pixels, bmp_header if chunks is None and bmp_header is not None else {})
        return ALPHA_DROPPED if alpha is not None else ""
    if chunks is not None:
        ext._writePngWithChunks(path, width, height, pixels, alpha, chunks, filters)
    else:
        ext._writePng(path, width, height, pixels, alpha, filters)
    return ""


def _inside(path: str, root: str) -> bool:
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:  # different drives
        return False


def _reserve(folder: str) -> str:
    """A new empty file in `folder` under a temporary name, created with the
    permissions a new file gets there (the umask applied)."""
    while True:
        path = os.path.join(folder, f".tavolin-{secrets.token_hex(6)}.part")
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        except FileExistsError:
            continue
        return path


def _place(temporary: str, destination: str, overwrite: bool) -> bool:
    """Renames the finished file into place; False when the destination exists
    and may not be replaced (then the temporary file is left to the caller)."""
    if overwrite:
        os.replace(temporary, destination)
        return True
    try:
        os.link(temporary, destination)  # fails if the destination exists, atomically
    except FileExistsError:
        return False
    except OSError:  # a file system without hard links
        if os.path.lexists(destination):
            return False
        os.replace(temporary, destination)
        return True
    os.unlink(temporary)
    return True


def convert_file(source: str, out_dir: str, name: str, to: str, overwrite: bool = False) -> Result:
    """Converts one file: decodes `source` and writes it as `to` ("png" or
    "bmp") at `name` (a relative path) under `out_dir`. A PNG written as BMP
    loses its alpha channel (the message says so); a BMP written as PNG is a new
    PNG; a file written in its own format keeps its structure. Problems with
    the file come back as the Result's status and message, never raised."""
    began = time.perf_counter()
    destination = os.path.join(out_dir, name)
    folder = os.path.dirname(destination)
    bytes_in = bytes_out = 0

    def result(status: str, message: str = "") -> Result:
        return Result(source, destination, status, message, time.perf_counter() - began, bytes_in, bytes_out)

    def writing(error: BaseException) -> Result:
        status = REFUSED if isinstance(error, REFUSALS) else FAILED
        return result(status, f"cannot write the destination: {reason(error)}")

    # A destination in a subfolder: the subfolder (or a folder on its way)
    # may be a link that leads elsewhere. The output folder itself is where
    # the caller said, a link or not.
    nested = os.path.dirname(name) != ""
    root = os.path.realpath(out_dir) if nested else out_dir
    outside = "the destination's folder leads outside the output folder"
    if nested and not _inside(os.path.realpath(folder), root):
        return result(FAILED, outside)
    if not overwrite and os.path.lexists(destination):
        return result(SKIPPED, "the destination exists")
    try:
        with open(source, "rb") as f:
            bytes_in = os.fstat(f.fileno()).st_size
            decoded = SimpleImage._streamToImage(f)
    except Exception as error:
        return result(REFUSED if isinstance(error, REFUSALS) else FAILED, reason(error))
    try:
        if nested:
            os.makedirs(folder, exist_ok=True)
            if not _inside(os.path.realpath(folder), root):  # a link made meanwhile
                return result(FAILED, outside)
        temporary = _reserve(folder)
    except Exception as error:
        return writing(error)
    placed = False
    try:
        note = _write(temporary, to.lower(), decoded)
        bytes_out = os.path.getsize(temporary)
        placed = _place(temporary, destination, overwrite)
    except Exception as error:
        bytes_out = 0
        return writing(error)
    finally:
        # Renamed into place, or else (a failure, Ctrl-C in this thread, a
        # destination that appeared meanwhile) removed: nothing of it stays.
        if not placed:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
    if not placed:
        bytes_out = 0
        return result(SKIPPED, "the destination exists")
    return result(CONVERTED, note)


def inspect_file(source: str) -> Result:
    """Looks into one file: a Result whose `info` is what `describe` says of
    it, or the reason it was refused or failed."""
    began = time.perf_counter()
    size = 0
    try:
        with open(source, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            info = describe(source, f)
    except Exception as error:
        status = REFUSED if isinstance(error, REFUSALS) else FAILED
        return Result(source, None, status, reason(error), time.perf_counter() - began, size)
    return Result(source, None, INSPECTED, "", time.perf_counter() - began, size, info=info)
