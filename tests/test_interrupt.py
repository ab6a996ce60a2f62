"""Ctrl-C during long work: open and save honour SIGINT within a moment.

The heavy work of open (inflation, including the bytes a refused image keeps
inflating to, and the BMP rows) and of save (filtering and deflation) runs
with the interpreter lock released; the signal handlers still run every few
milliseconds of it, and an exception one raises ends the call at once.

Each latency case runs in a child interpreter that says when it is about to
call; SIGINT follows a moment later, while the call (seconds of work) is
still running, and the child prints the monotonic clock (system-wide on
Linux) when it catches KeyboardInterrupt around the call. An interrupted save
leaves the disk as it was. Handlers that return change nothing of a call's
result, and interrupted calls keep nothing.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import pngkit
from leakcheck import assert_flat
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

TESTS = str(Path(__file__).resolve().parent)
LATENCY = 0.2  # seconds from SIGINT to KeyboardInterrupt caught

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="POSIX signals")

# The inputs, made in the child: a 1x1 PNG whose image data inflates to 8 GiB
# of zeros (refused in the end, after seconds of inflating), a 688 MB BMP and
# a 72 MB image of noise to save. zeros_stream builds the bomb in a moment:
# after a full flush a deflater starts afresh, so every next MiB of zeros
# compresses to the same bytes.
INPUTS = r"""
import contextlib
import io
import signal
import struct
import zlib

# SIGINT raises KeyboardInterrupt here even when this process was started
# with it ignored (as a background job's children are).
signal.signal(signal.SIGINT, signal.default_int_handler)

import pngkit
import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage


def zeros_stream(mib):
    block = bytes(1 << 20)
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    first = deflater.compress(block) + deflater.flush(zlib.Z_FULL_FLUSH)
    again = deflater.compress(block) + deflater.flush(zlib.Z_FULL_FLUSH)
    assert deflater.compress(block) + deflater.flush(zlib.Z_FULL_FLUSH) == again
    adler = (mib << 20) % 65521 << 16 | 1
    body = first + again * (mib - 1) + deflater.flush()
    return b"\x78\x9c" + body + struct.pack(">I", adler)


def bomb():
    stream = zeros_stream(8192)
    return (pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(1, 1, 2))
            + b"".join(pngkit.chunk(b"IDAT", stream[at:at + 65536]) for at in range(0, len(stream), 65536))
            + pngkit.chunk(b"IEND", b""))


def big_bmp(width=16384, height=14000):
    stride = pngkit.bmp_row_stride(width)
    return (b"BM" + struct.pack("<IHHI", 54 + stride * height, 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height, 2835, 2835, 0, 0)
            + bytes(range(256)) * (stride * height // 256))


def noise_image(width=4000, height=6000):
    import random
    return SimpleImage(width, height, random.Random(1).randbytes(width * height * 3))
"""

CHILD = r"""
import sys
import time

case, path = sys.argv[1:]
if case == "bomb from bytes":
    data = bomb()
    call = lambda: SimpleImage.open(data)
elif case == "bomb by path":
    with open(path, "wb") as f:
        f.write(bomb())
    call = lambda: SimpleImage.open(path)
elif case == "bomb, then a corrupt chunk":
    # The chunk is read as the inflation ends; interrupted, the call raises
    # KeyboardInterrupt, not the chunk's error.
    bad = bytearray(pngkit.chunk(b"tEXt", b"a\x00b"))
    bad[-1] ^= 1
    data = bomb()[:-12] + bad + pngkit.chunk(b"IEND", b"")
    call = lambda: SimpleImage.open(data)
elif case == "bomb held":
    # Python code in the chunk loop: the loop holds the image data and it is
    # inflated after the loop.
    data = bomb()
    original = m._readChunk
    m._readChunk = lambda stream: original(stream)
    call = lambda: SimpleImage.open(data)
elif case == "BMP from bytes":
    data = big_bmp()
    call = lambda: SimpleImage.open(data)
elif case.startswith("fresh PNG save"):
    image = noise_image()
    call = lambda: image.save(path)
elif case.startswith("chunk-preserving save"):
    image = noise_image()
    image._png_chunks = [(b"IHDR", bytes(13), 13), (b"tEXt", b"a\x00b", 3), (b"IDAT", None, 8192),
                         (b"IEND", b"", 0)]
    image._png_filters = bytearray(y % 5 for y in range(image.height))
    call = lambda: image.save(path)
# The report line of open goes elsewhere; the outcome to the real stdout,
# whichever moment KeyboardInterrupt comes at.
report = sys.stdout
print("calling", file=report, flush=True)
try:
    with contextlib.redirect_stdout(io.StringIO()):
        call()
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), file=report, flush=True)
except BaseException as exc:
    print("raised", type(exc).__name__, exc, file=report, flush=True)
else:
    print("finished", file=report, flush=True)
"""

# (case, seconds from "calling" to SIGINT: well within the call's length,
# even on a fast machine; the BMP open is the shortest, over half a second)
CASES = [
    ("bomb from bytes", 0.3),
    ("bomb by path", 0.3),
    ("bomb, then a corrupt chunk", 0.3),
    ("bomb held", 0.3),
    ("BMP from bytes", 0.1),
    ("fresh PNG save", 0.3),
    ("fresh PNG save over a file", 0.3),
    ("chunk-preserving save", 0.3),
    ("chunk-preserving save over a file", 0.3),
]


def script(body):
    return f"import sys\nsys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(INPUTS) + textwrap.dedent(body)


@pytest.mark.parametrize("case, delay", CASES, ids=[case for case, _ in CASES])
def test_sigint_is_honoured_at_once(tmp_path, case, delay):
    path = tmp_path / "image"
    before = b"an older file, which an interrupted save leaves alone"
    if case.endswith("over a file"):
        path.write_bytes(before)
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", script(CHILD), case, str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ),
    )
    try:
        assert child.stdout.readline() == "calling\n", child.stderr.read()[-3000:]
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    word, _, when = out.partition(" ")
    assert word == "interrupted", f"the call was not interrupted: {out!r}"
    latency = float(when) - sent
    assert latency < LATENCY, f"KeyboardInterrupt {latency:.3f} s after SIGINT"
    if case.endswith("over a file"):
        assert path.read_bytes() == before
    elif "save" in case:
        assert not path.exists()


# ------------------------------------------------- handlers that return ----

W, H = 3000, 2000
RGB = pngkit.photo_like(W, H)
CHUNKS = [(b"IHDR", bytes(13), 13), (b"IDAT", None, 5000), (b"IDAT", None, 5000), (b"IEND", b"", 0)]


class Ticks:
    """SIGALRM every millisecond while in use, its handler counting. The
    calls below take a tenth of a second or more: with the handler run during
    them (every few milliseconds), it runs a dozen times or more; only after
    them, once or a few times."""

    def __init__(self):
        self.count = 0

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self.tick)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)

    def tick(self, signum, frame):
        self.count += 1


@pytest.mark.parametrize("source", ["bytes", "path"])
def test_handlers_that_return_leave_open_alone(tmp_path, capsys, source):
    data = pngkit.build_png(W, H, RGB, idat_sizes=[8192] * 3000)
    path = tmp_path / "image.png"
    path.write_bytes(data)
    with Ticks() as ticks:
        img = SimpleImage.open(data if source == "bytes" else str(path))
    assert bytes(img.pixels) == RGB
    assert capsys.readouterr().out == f"[SimpleImage] Opened image: {W}x{H}, channels=3\n"
    assert ticks.count > 5


@pytest.mark.parametrize("chunks", [False, True], ids=["fresh", "chunk-preserving"])
def test_handlers_that_return_leave_save_alone(tmp_path, chunks):
    img = SimpleImage(W, H, RGB)
    if chunks:
        img._png_chunks = CHUNKS
        img._png_filters = bytearray(y % 5 for y in range(H))
    img.save(str(tmp_path / "quiet.png"))
    with Ticks() as ticks:
        img.save(str(tmp_path / "ticked.png"))
    saved = (tmp_path / "ticked.png").read_bytes()
    assert saved == (tmp_path / "quiet.png").read_bytes()
    if not chunks:
        assert saved == pngkit.build_png(W, H, RGB)
    assert ticks.count > 5


# ---------------------------------------------------- nothing is kept ----

class Stop(Exception):
    pass


def interrupted(call):
    """Runs call() with SIGALRM due 2 ms into it, its handler raising Stop."""

    def stop(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        with pytest.raises(Stop):
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def bomb():
    namespace = {}
    exec(textwrap.dedent(INPUTS), namespace)
    return namespace["bomb"]()


@pytest.mark.parametrize("operation", ["open", "fresh save", "chunk-preserving save"])
def test_interrupted_calls_keep_nothing(tmp_path, capsys, bomb, operation):
    img = SimpleImage(W, H, RGB)
    if operation == "chunk-preserving save":
        img._png_chunks = CHUNKS
    path = str(tmp_path / "out.png")
    call = (lambda: SimpleImage.open(bomb)) if operation == "open" else (lambda: img.save(path))

    def repeat(n):
        for _ in range(n):
            interrupted(call)

    assert_flat(f"interrupted {operation}", repeat, [bomb, img.pixels, path], 100)
    assert not os.path.exists(path)
    assert capsys.readouterr().out == ""


FORKED_BY_A_THREAD = r"""
import os, signal, threading, time

def in_thread():
    # This thread decodes once (it is not the main thread), then forks: in the
    # child it is the only thread, the one that runs signal handlers.
    SimpleImage.open(pngkit.build_png(1, 1, b"abc"))
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
        return
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    due = time.monotonic() + 0.3
    try:
        SimpleImage.open(data)
        os.write(1, b"finished\n")
    except KeyboardInterrupt:
        os.write(1, f"interrupted {time.monotonic() - due}\n".encode())
    os._exit(0)

data = bomb()
with contextlib.redirect_stdout(io.StringIO()):
    thread = threading.Thread(target=in_thread)
    thread.start()
    thread.join()
"""


def test_a_child_forked_by_a_thread_honours_signals():
    run = subprocess.run(
        [sys.executable, "-P", "-W", "ignore::DeprecationWarning", "-c", script(FORKED_BY_A_THREAD)],
        capture_output=True, text=True, timeout=300, env=dict(os.environ),
    )
    assert run.returncode == 0, run.stderr[-3000:]
    word, _, latency = run.stdout.strip().partition(" ")
    assert word == "interrupted", run.stdout
    assert float(latency) < LATENCY
