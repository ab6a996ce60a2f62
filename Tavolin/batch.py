"""Many files at once: convert folders of PNG and BMP files, or look into them,
on every core or on a cluster.

    from Tavolin import batch

    results = batch.convert(["scans", "cover.png"], "out", to="bmp")
    reports = batch.inspect(["scans"])

Sources are files and folders. A folder stands for the `.png` and `.bmp` files
in it (any case, sorted by name); with `recursive=True` for those in all its
subfolders too, written in the same layout under `out_dir`. A file named
directly is taken whatever its name. The same file named twice counts once.

Each file is the work of a module-level function, `convert_file` or
`inspect_file`, called with a path and options: the work pickles, so it runs on
any `concurrent.futures.Executor`. The default is a thread pool with one thread
per CPU this process may use (the codec releases the interpreter lock while it
decodes and encodes); a `ProcessPoolExecutor`, a Dask
`distributed.Client(...).get_executor()` or another engine's executor is passed
as `executor=` (it is used, not shut down). A thread pool (and `forked_pool`,
which the command-line tool uses for several jobs) is sent files up to 16 at
a time, other executors one at a time. Paths go to the workers absolute,
so workers with another working folder find them; results come back with the
paths as the caller gave them.

What comes back for each file is a `Result`, small plain data, in the order of
the sources: the destination, a status (`converted`, `skipped`, `refused`,
`failed`; `inspected` from `inspect`), a message, the seconds the worker spent
and the bytes read and written. "refused" is the codec refusing the file's
content (the module's ValueError and the errors of the facilities it decodes
with: zlib.error, struct.error, OverflowError); "failed" is anything else, such
as an OSError reading or writing. One bad file never stops the batch.

The batch prints nothing and leaves `sys.stdout` alone: files are decoded with
`SimpleImage._streamToImage`, which prints no report line (`open` prints one).

Writing: a destination's name is its source's with the new extension (lower
case); two sources that would write the same destination raise
`CollisionError` before any work starts. Nothing is written outside `out_dir`:
a destination whose folder leads elsewhere through a symbolic link fails. An
existing destination is skipped unless `overwrite=True` (skipped is not an
error). Each file is written under a temporary name in its destination's
folder and renamed into place when complete, so a file that fails leaves
nothing at its destination (with `overwrite`, the file already there stays as
it was), and a destination that appears meanwhile is not replaced without
`overwrite`.

Ctrl-C (KeyboardInterrupt in the calling thread) cancels the files not yet
started, waits for those running (each is written whole or not at all) and
raises `Interrupted`, a KeyboardInterrupt that carries the results of the
files finished. Any other exception in the calling thread (one raised by
`progress`, say) is handled the same way and then raised as it is.

`progress`, when given, is called in the calling thread as each file finishes,
in the order they finish: `progress(result, done, total)`, with the number of
files reported so far and the number in the batch. It is called once for each
file finished, those finishing while Ctrl-C stops the batch included; a Ctrl-C
that lands inside `progress` itself ends that call (the command-line tool puts
it off until the call has returned), and once the batch is stopping, only that
call: the files finished are still reported. A Ctrl-C can also land as a call
is made, before it begins, and end it: a caller that must list every file
finished takes them from `Interrupted.results` (the command-line tool does).
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import (BrokenExecutor, Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor,
                                as_completed, wait)
from typing import Any, Literal

# The work on one file, under this module's names.
from Tavolin._file_work import ALPHA_DROPPED as ALPHA_DROPPED
from Tavolin._file_work import CONVERTED as CONVERTED
from Tavolin._file_work import FAILED as FAILED
from Tavolin._file_work import INSPECTED as INSPECTED
from Tavolin._file_work import REFUSALS as REFUSALS
from Tavolin._file_work import REFUSED as REFUSED
from Tavolin._file_work import SKIPPED as SKIPPED
from Tavolin._file_work import Result as Result
from Tavolin._file_work import convert_file as convert_file
from Tavolin._file_work import describe as describe
from Tavolin._file_work import inspect_file as inspect_file
from Tavolin._file_work import reason as reason

__all__ = [
    "CONVERTED", "SKIPPED", "REFUSED", "FAILED", "INSPECTED", "Result", "CollisionError", "Interrupted",
    "convert", "inspect", "convert_file", "inspect_file", "default_jobs", "forked_pool", "describe",
]

IMAGE_SUFFIXES = (".png", ".bmp")

Source = str | os.PathLike[str]
Progress = Callable[["Result", int, int], object]


class CollisionError(ValueError):
    """Two or more sources would write the same destination; nothing was done.

    `collisions` maps each such destination to its sources, in order."""

    def __init__(self, collisions: dict[str, list[str]]) -> None:
        self.collisions = collisions
        shown = [f"{dst}: would be written from {' and '.join(srcs)}" for dst, srcs in collisions.items()]
        more = len(shown) - 3
        super().__init__("; ".join(shown[:3]) + (f"; and {more} more" if more > 0 else ""))


class Interrupted(KeyboardInterrupt):
    """Ctrl-C ended a batch. The files not started were cancelled and those
    running finished; `results` holds the Results of every finished file, in
    the order of the sources, and `total` the number of files in the batch."""

    def __init__(self, results: list[Result], total: int) -> None:
        super().__init__(f"interrupted after {len(results)} of {total} files")
        self.results = results
        self.total = total


def default_jobs() -> int:
    """The number of CPUs this process may use: the default pool's size."""
    return os.process_cpu_count() or 1


# --- many files ---------------------------------------------------------------


def _paths(sources: Source | Iterable[Source]) -> list[str]:
    if isinstance(sources, (str, os.PathLike)):
        return [os.fspath(sources)]  # one source, not the characters of its name
    return [os.fspath(source) for source in sources]


def _folder_files(folder: str, recursive: bool) -> list[tuple[str, str]]:
    """(path, path relative to the folder) of the folder's PNG and BMP files."""
    def image(name: str) -> bool:
        return name.lower().endswith(IMAGE_SUFFIXES)

    found = []
    if recursive:
        def fail(error: OSError) -> None:
            raise error

        for top, folders, files in os.walk(folder, onerror=fail):
            folders.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                if image(name) and os.path.isfile(path):  # not a pipe or a socket
                    found.append((path, os.path.relpath(path, folder)))
    else:
        with os.scandir(folder) as entries:
            for entry in sorted(entries, key=lambda e: e.name):
                if image(entry.name) and entry.is_file():
                    found.append((os.path.join(folder, entry.name), entry.name))
    return found


def _files(sources: Source | Iterable[Source], recursive: bool) -> list[tuple[str, str]]:
    """(path, name relative to its source) of every file, in order, each once.
    Raises OSError when a folder cannot be listed."""
    found, seen = [], set()
    for path in _paths(sources):
        if os.path.isdir(path):
            entries = _folder_files(path, recursive)
        else:
            entries = [(path, os.path.basename(os.path.normpath(path)))]
        for shown, name in entries:
            key = os.path.normcase(os.path.abspath(shown))
            if key not in seen:
                seen.add(key)
                found.append((shown, name))
    return found


# Files go to the workers a few at a time, a parcel each: one future per file
# would cost the calling thread a wake-up and the workers a hand-over per
# file. A parcel stops between files once the batch is stopping, so that a
# stop still leaves every file not yet begun undone. Executors of other
# kinds (other processes, a cluster) cannot be told to stop: they get one
# file at a time.
PARCEL = 16

Call = tuple[Callable[..., Result], tuple[Any, ...]]

# In a worker process of ForkedPool: set when the batch stops.
_stopping: Any = None


def _parcel(calls: list[Call], stop: threading.Event | None) -> list[Result]:
    """Runs the calls in order until the batch stops (`stop`, or in a worker
    process the pool's event, is set); the Results of those run."""
    stop = stop if stop is not None else _stopping
    results = []
    for function, args in calls:
        if stop is not None and stop.is_set():
            break
        results.append(function(*args))
    return results


def _start_worker(stopping: Any) -> None:
    global _stopping
    _stopping = stopping
    # Ctrl-C is the calling process's to handle: it stops the batch there.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


class ForkedPool(ProcessPoolExecutor):
    """Worker processes forked from this one when it is made, which take
    parcels of files and stop a parcel when the batch stops (one batch at a
    time). Made only where processes fork (see `forked_pool`)."""

    def __init__(self, jobs: int) -> None:
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        super().__init__(max_workers=jobs, mp_context=context, initializer=_start_worker,
                         initargs=(self.stopping,))
        # The workers are forked now, with Ctrl-C held back until they ignore it.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.submit(int).result()
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def forked_pool(jobs: int) -> Executor | None:
    """An executor of `jobs` worker processes forked from this process, to
    which the batch sends parcels of files: files whose work holds the
    interpreter lock for part of the time run side by side. None where
    processes do not fork (then use threads), or when threads other than
    this one run Python code (a child forked from such a process may hang on
    a lock one of them held), or when no process could be started (a limit on
    processes, or memory)."""
    if "fork" not in multiprocessing.get_all_start_methods() or threading.active_count() > 1:
        return None
    try:
        return ForkedPool(jobs)
    except (OSError, BrokenExecutor):
        return None


def _outcomes(future: Future[list[Result]], shown: Sequence[tuple[str, str | None]]) -> list[Result]:
    """The Results of a parcel, with the paths as the caller gave them; a
    parcel the executor could not run (a broken pool, a lost worker) is a
    failed file for each of its files."""
    try:
        results = future.result()
    except Exception as error:
        return [Result(source, destination, FAILED, f"{type(error).__name__}: {error}")
                for source, destination in shown]
    outcomes = []
    for result, (source, destination) in zip(results, shown):
        info = result.info
        if info is not None:
            info = {**info, "file": source}
        outcomes.append(Result(source, destination, result.status, result.message, result.seconds,
                               result.bytes_in, result.bytes_out, info))
    return outcomes


def _finished(future: Future[list[Result]]) -> bool:
    """Whether the parcel ran to its end or its stop (a Ctrl-C in a worker process does not)."""
    return future.done() and not future.cancelled() and isinstance(future.exception(), (Exception, type(None)))


def _run(
    calls: list[Call],
    shown: list[tuple[str, str | None]],
    executor: Executor | None,
    progress: Progress | None,
) -> list[Result]:
    own = executor is None
    pool: Executor = ThreadPoolExecutor(max_workers=default_jobs()) if executor is None else executor
    # The parcels' size: up to PARCEL files, and at least eight parcels a
    # worker so that they finish together, for executors that can stop a parcel.
    stop: threading.Event | None = None
    stopping: Any = None
    size = 1
    if isinstance(pool, (ThreadPoolExecutor, ForkedPool)):
        if isinstance(pool, ForkedPool):
            stopping = pool.stopping
            stopping.clear()  # a pool used again after a batch that stopped
        else:
            stop = stopping = threading.Event()
        workers = getattr(pool, "_max_workers", None) or default_jobs()
        size = max(1, min(PARCEL, len(calls) // (8 * workers)))
    futures: dict[Future[list[Result]], range] = {}
    results: list[Result | None] = [None] * len(calls)
    told: set[int] = set()  # the files progress has been called for (once each)
    waited = True

    def take(future: Future[list[Result]]) -> None:
        part = futures[future]
        for index, result in zip(part, _outcomes(future, shown[part.start:part.stop])):
            if results[index] is None:
                results[index] = result

    try:
        for start in range(0, len(calls), size):
            part = range(start, min(start + size, len(calls)))
            futures[pool.submit(_parcel, calls[part.start:part.stop], stop)] = part
        for future in as_completed(futures):
            take(future)
            for index in futures[future]:
                result = results[index]
                if progress is not None and result is not None:
                    told.add(index)
                    progress(result, len(told), len(calls))
    except BaseException as error:
        # Cancel what has not started; what runs finishes the file it is on,
        # so that each file is written whole or not at all. A second Ctrl-C
        # stops the waiting.
        if stopping is not None:
            stopping.set()
        for future in futures:
            future.cancel()
        running = [future for future in futures if not future.cancelled()]
        try:
            wait(running)
        except KeyboardInterrupt:
            waited = False
        for future in running:
            if _finished(future):
                take(future)
        if isinstance(error, KeyboardInterrupt):
            # Progress hears of every file finished, those that finished
            # while the batch stopped included: a caller that lists what was
            # written (the tool's JSON lines) must not miss one. A further
            # Ctrl-C ends only the call it lands in, as nothing is left to
            # wait for; any other exception ends the reports.
            try:
                for index, late in enumerate(results):
                    if progress is not None and late is not None and index not in told:
                        told.add(index)
                        try:
                            progress(late, len(told), len(calls))
                        except KeyboardInterrupt:
                            pass
            except BaseException:
                pass  # the batch is ending anyway
            raise Interrupted([r for r in results if r is not None], len(calls)) from None
        raise
    finally:
        if own:
            pool.shutdown(wait=waited, cancel_futures=True)
    return [r for r in results if r is not None]


def convert(
    sources: Source | Iterable[Source],
    out_dir: Source,
    *,
    to: Literal["png", "bmp"],
    overwrite: bool = False,
    recursive: bool = False,
    executor: Executor | None = None,
    progress: Progress | None = None,
) -> list[Result]:
    """Converts every source file to `to` ("png" or "bmp") into `out_dir`
    (created if missing); returns one Result per file, in the order of the
    sources. Raises CollisionError when two sources would write the same
    destination, OSError when a folder cannot be listed or `out_dir` made (in
    both cases before any work starts), and Interrupted after Ctrl-C."""
    fmt = str(to).lower()
    if fmt not in ("png", "bmp"):
        raise ValueError(f'to must be "png" or "bmp", not {to!r}')
    shown_dir = os.fspath(out_dir)
    absolute_dir = os.path.abspath(shown_dir)
    files = _files(sources, recursive)
    calls: list[Call] = []
    shown: list[tuple[str, str | None]] = []
    writers: dict[str, tuple[str, list[str]]] = {}  # destination key: (as shown, sources)
    for source, name in files:
        name = os.path.splitext(name)[0] + "." + fmt
        destination = os.path.join(shown_dir, name)
        key = os.path.normcase(os.path.join(absolute_dir, name))
        writers.setdefault(key, (destination, []))[1].append(source)
        calls.append((convert_file, (os.path.abspath(source), absolute_dir, name, fmt, overwrite)))
        shown.append((source, destination))
    collisions = {destination: srcs for destination, srcs in writers.values() if len(srcs) > 1}
    if collisions:
        raise CollisionError(collisions)
    os.makedirs(shown_dir or os.curdir, exist_ok=True)
    return _run(calls, shown, executor, progress)


def inspect(
    sources: Source | Iterable[Source],
    *,
    executor: Executor | None = None,
    progress: Progress | None = None,
) -> list[Result]:
    """Looks into every source file (a folder: its PNG and BMP files); returns
    one Result per file, in the order of the sources, its `info` the plain data
    `describe` gives. Raises OSError when a folder cannot be listed and
    Interrupted after Ctrl-C."""
    files = _files(sources, recursive=False)
    calls: list[Call] = [
        (inspect_file, (os.path.abspath(source),)) for source, _ in files]
    return _run(calls, [(source, None) for source, _ in files], executor, progress)
