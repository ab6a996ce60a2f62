"""Long saves share their deflating with a pool of worker threads.

Whoever does the work, the image data is zlib.compress of the scanline
stream, byte for byte: on one thread (TAVOLIN_THREADS=1), with the workers,
with two saves at once, and in a child forked while the workers were alive.
Workers end after a moment without work; TAVOLIN_THREADS=1 starts none.
"""

import os
import subprocess
import sys
import textwrap
import threading
import zlib
from pathlib import Path

import pytest

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

TESTS = str(Path(__file__).resolve().parent)
# Long enough for a dozen segments.
WIDTH, HEIGHT = 1200, 700


def image_data(path):
    return b"".join(data for kind, data in pngkit.parse_chunks(Path(path).read_bytes()) if kind == b"IDAT")


def assert_zlibs(path):
    data = image_data(path)
    assert zlib.compress(zlib.decompress(data)) == data


@pytest.fixture(scope="module")
def photo():
    return pngkit.photo_like(WIDTH, HEIGHT, seed=3)


def run_child(code, threads=None):
    """Runs code in a child interpreter, with TAVOLIN_THREADS=threads (unset for None)."""
    env = {k: v for k, v in os.environ.items() if k != "TAVOLIN_THREADS"}
    env["PYTHONPATH"] = TESTS
    if threads is not None:
        env["TAVOLIN_THREADS"] = threads
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=120
    )
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout


@pytest.mark.parametrize("alpha", [False, True], ids=["rgb", "rgba"])
@pytest.mark.parametrize("filters", ["none", "mixed"])
def test_long_saves_write_zlibs_stream(tmp_path, photo, alpha, filters):
    alpha_bytes = bytes(range(256)) * (WIDTH * HEIGHT // 256) + bytes(WIDTH * HEIGHT % 256) if alpha else None
    types = bytes(y % 5 for y in range(HEIGHT)) if filters == "mixed" else None
    SimpleImage(WIDTH, HEIGHT, photo, alpha_bytes, png_filters=types).save(str(tmp_path / "a.png"))
    assert_zlibs(tmp_path / "a.png")


def test_one_thread_and_the_workers_write_the_same_file(tmp_path, photo):
    SimpleImage(WIDTH, HEIGHT, photo).save(str(tmp_path / "workers.png"))
    code = f"""
        import pngkit
        from Tavolin.simpleImage_ext import SimpleImage
        SimpleImage({WIDTH}, {HEIGHT}, pngkit.photo_like({WIDTH}, {HEIGHT}, seed=3)).save({str(tmp_path / "one.png")!r})
    """
    run_child(code, threads="1")
    assert (tmp_path / "one.png").read_bytes() == (tmp_path / "workers.png").read_bytes()


def test_two_saves_at_once(tmp_path, photo):
    images = [SimpleImage(WIDTH, HEIGHT, photo), SimpleImage(WIDTH, HEIGHT, bytes(reversed(photo)))]
    failures = []

    def save(index):
        try:
            for round in range(3):
                images[index].save(str(tmp_path / f"{index}-{round}.png"))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=save, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    for index in range(2):
        files = {(tmp_path / f"{index}-{round}.png").read_bytes() for round in range(3)}
        assert len(files) == 1
        assert_zlibs(tmp_path / f"{index}-0.png")


def test_a_child_forked_while_workers_live_saves(tmp_path):
    code = f"""
        import os, sys, zlib
        import pngkit
        from Tavolin.simpleImage_ext import SimpleImage
        image = SimpleImage({WIDTH}, {HEIGHT}, pngkit.photo_like({WIDTH}, {HEIGHT}, seed=3))
        image.save({str(tmp_path / "parent.png")!r})  # the workers now wait for more
        pid = os.fork()
        if pid == 0:
            try:
                image.save({str(tmp_path / "child.png")!r})
                data = b"".join(d for k, d in pngkit.parse_chunks(open({str(tmp_path / "child.png")!r}, "rb").read()) if k == b"IDAT")
                if zlib.compress(zlib.decompress(data)) != data:
                    os._exit(3)
                # The child's own workers did their share (they linger a second).
                workers = len(os.sched_getaffinity(0)) > 1 and os.environ.get("SIMPLEIMAGE_ZLIB_DEFLATE") != "1"
                if workers and len(os.listdir("/proc/self/task")) < 2:
                    os._exit(5)
                os._exit(0)
            except BaseException:
                os._exit(4)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    """
    run_child(code)
    assert (tmp_path / "child.png").read_bytes() == (tmp_path / "parent.png").read_bytes()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads counted in /proc")
@pytest.mark.skipif(os.environ.get("SIMPLEIMAGE_ZLIB_DEFLATE") == "1", reason="zlib alone deflates, on no workers")
@pytest.mark.parametrize("limit", [None, "1"])
def test_workers_come_and_go(tmp_path, limit):
    code = f"""
        import os, time
        import pngkit
        from Tavolin.simpleImage_ext import SimpleImage
        threads = lambda: len(os.listdir("/proc/self/task"))
        image = SimpleImage({WIDTH}, {HEIGHT}, pngkit.photo_like({WIDTH}, {HEIGHT}, seed=3))
        before = threads()
        image.save({str(tmp_path / "a.png")!r})
        during = threads()
        deadline = time.monotonic() + 10
        while threads() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        print(before, during, threads(), len(os.sched_getaffinity(0)))
    """
    before, during, after, cpus = map(int, run_child(code, threads=limit).split())
    # At most one worker fewer than the CPUs (here every one of them, as the
    # save offers work faster than workers start), none when asked for one
    # thread; all gone once idle.
    workers = 0 if limit else cpus - 1
    assert before + min(workers, 1) <= during <= before + workers
    assert after == before
