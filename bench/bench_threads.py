"""How open and save scale across two threads, on the 3000x2000 photo-like image.

For each operation, the same N operations are timed twice: done one after the
other by one thread, and split half and half over two threads started together
(each thread with its own image, source file and output file). The ratio is
two-thread throughput / one-thread throughput: about 2.0 is perfect scaling on
two cores, about 1.0 means the interpreter lock is held for the whole call.

Cases: open of the PNG written by Pillow with its defaults (as in bench_open.py)
and of a BMP of the same pixels; save of a PNG-sourced image (chunk-preserving
re-encoder), of an image built from the samples (fresh PNG encoder) and of a
BMP-sourced image (as in bench_save.py).

The machine is noisy, so the one-thread and two-thread runs are interleaved
for ROUNDS rounds and the medians are quoted. The ms column is wall time per
operation, so the one-thread figures compare with bench_open.py/bench_save.py.
"""

import os
import statistics
import threading
import time

from PIL import Image

from _common import photo_like, quiet, report, scratch_folder
from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 3000, 2000
ROUNDS = 9


def run_threads(jobs):
    """Runs each job (a no-argument function) on its own thread, all released
    together; returns the wall time from release to the last join, in seconds."""
    start = threading.Barrier(len(jobs) + 1)
    errors = []

    def body(job):
        start.wait()
        try:
            job()
        except BaseException as exc:  # re-raised on the main thread below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(job,)) for job in jobs]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    if errors:
        raise errors[0]
    return elapsed


def measure(operations, count):
    """operations: one no-argument function per thread, each on its own
    image/file. Runs count // 2 calls of each, first all on one thread, then
    on two threads, ROUNDS times interleaved. Returns the per-round timings
    as (one-thread seconds, two-thread seconds) pairs."""
    half = count // 2

    def repeat(operation):
        def job():
            for _ in range(half):
                operation()

        return job

    halves = [repeat(operation) for operation in operations]

    def sequential():
        for job in halves:
            job()

    for operation in operations:  # warm-up: page in the buffers and files once
        operation()
    return [(run_threads([sequential]), run_threads(halves)) for _ in range(ROUNDS)]


def main():
    samples = photo_like(WIDTH, HEIGHT)
    pillow_image = Image.frombytes("RGB", (WIDTH, HEIGHT), samples)
    results = []
    with scratch_folder() as folder:
        def path(name):
            return os.path.join(folder, name)

        # Two copies of each source file, so the threads never share one.
        for copy in "ab":
            pillow_image.save(path(f"photo_{copy}.png"))
            pillow_image.save(path(f"photo_{copy}.bmp"))
        png_size = os.path.getsize(path("photo_a.png"))

        # open prints one line per image; redirect_stdout swaps sys.stdout for
        # the whole process, so it is set once around all the measuring.
        with quiet():
            from_png = [SimpleImage.open(path(f"photo_{copy}.png")) for copy in "ab"]
            from_bmp = [SimpleImage.open(path(f"photo_{copy}.bmp")) for copy in "ab"]
            fresh = [SimpleImage(WIDTH, HEIGHT, samples) for _ in "ab"]

            def opener(name):
                return lambda: SimpleImage.open(name)

            def saver(image, name):
                return lambda: image.save(name)

            # (label, per-thread operations, N): N is even, large enough that
            # each thread makes several calls, small enough that the whole
            # script stays under a minute.
            cases = [
                ("open PNG", [opener(path(f"photo_{copy}.png")) for copy in "ab"], 8),
                ("open BMP", [opener(path(f"photo_{copy}.bmp")) for copy in "ab"], 20),
                ("save, PNG-sourced", [saver(image, path(f"out_{copy}.png")) for image, copy in zip(from_png, "ab")], 4),
                ("save, built from samples", [saver(image, path(f"fresh_{copy}.png")) for image, copy in zip(fresh, "ab")], 4),
                ("save, BMP-sourced", [saver(image, path(f"out_{copy}.bmp")) for image, copy in zip(from_bmp, "ab")], 20),
            ]
            for label, operations, count in cases:
                results.append((label, count, measure(operations, count)))

    # report() prints ours / baseline: one-thread time per op over two-thread
    # time per op for the same N ops, which is the throughput ratio.
    report(
        f"open and save of a {WIDTH}x{HEIGHT} RGB image ({png_size / 1e6:.1f} MB PNG), one vs two threads;\n"
        f"ms per op (wall time / N), medians of {ROUNDS} interleaved rounds; "
        f"ratio = 2-thread throughput / 1-thread throughput",
        [
            (
                f"{label}, 1 thread",
                statistics.median(one for one, _ in rounds) / count,
                f"same {count} ops on 2 threads",
                statistics.median(two for _, two in rounds) / count,
            )
            for label, count, rounds in results
        ],
    )
    print("  ratio per round:")
    for label, count, rounds in results:
        print(f"  {label:34} " + " ".join(f"{one / two:5.2f}" for one, two in rounds))


if __name__ == "__main__":
    main()
