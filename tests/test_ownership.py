"""Native code keeps alive what it works on.

Pixel buffers, alpha planes, retained chunk lists, filter types and header
dicts can be rebound by Python code while a call is using them: by another
thread, or by a callback the call makes itself (a conversion, a length, a
mapping's keys). Whatever happens, the call must never read or write an object
after it was freed. The callbacks below also allocate many objects of the same
size right after rebinding, so that freed memory is reused at once and a stale
read shows up as wrong data, a stale write as a damaged bystander object.

Also here: decoding re-entered until the recursion limit, a very tall empty
image, and tiny files claiming huge sizes under an address-space cap.

Every scenario runs in a fresh interpreter, so a crash fails its own test and
nothing else.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = str(Path(__file__).resolve().parent)
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_scenario(code, *args, timeout=60):
    """Runs ``code`` in a fresh interpreter with this process's environment
    (so a preloaded sanitizer comes along) and ``args`` in sys.argv[1:];
    returns the last line it printed. A crash, an uncaught exception or
    running past ``timeout`` seconds fails the test."""
    script = f"import sys\nsys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(code)
    try:
        result = subprocess.run(
            [sys.executable, "-P", "-c", script, *map(str, args)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ),
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the scenario did not finish within {timeout} s")
    status = result.returncode
    if status < 0:
        pytest.fail(f"the interpreter was killed by signal {-status}:\n{result.stderr[-3000:]}")
    if status != 0:
        pytest.fail(f"the scenario failed (exit status {status}):\n{result.stderr[-3000:]}")
    lines = result.stdout.splitlines()
    return lines[-1] if lines else ""


# --------------------------------------------------------------- threads ----

THREADS = r"""
import random
import threading

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

source, field, operation, folder = sys.argv[1:]
sys.setswitchinterval(1e-6)

W = H = 64
RGB = pngkit.photo_like(W, H)
OTHER = bytes(255 - v for v in RGB)
ALPHA = bytes(range(256)) * (W * H // 256)
if source == "png":
    data = pngkit.build_png(
        W, H, RGB, ALPHA,
        filters=[y % 5 for y in range(H)],
        idat_sizes=[3000, 10**6],
        before_idat=[(b"tEXt", b"Comment\x00rebound while in use")],
    )
else:
    data = pngkit.build_bmp(W, H, RGB, xppm=3000, clr_used=7)
img = SimpleImage.open(data)
CHUNKS = list(img._png_chunks or ())
HEADER = dict(img._bmp_header or {})

fresh = {
    "pixels": lambda: bytearray(random.choice((RGB, OTHER))),
    "_alpha": lambda: bytearray(ALPHA),
    "_png_filters": lambda: bytearray(random.choices(range(5), k=H)),
    "_png_chunks": lambda: list(CHUNKS),
    "_bmp_header": lambda: dict(HEADER),
}[field]


def sample(buffer, x, y):
    k = (y * W + x) * 3
    return tuple(buffer[k : k + 3])


def step(i):
    x, y = i % W, i * 7 % H
    if operation == "save":
        img.save(f"{folder}/{i}")
    elif operation == "copy":
        dup = img._copy()
        assert bytes(dup.pixels) in (RGB, OTHER)
        assert dup._alpha == ALPHA and dup._png_chunks == CHUNKS and len(dup._png_filters) == H
    elif operation == "get":
        assert img._getPixel((x, y)) in (sample(RGB, x, y), sample(OTHER, x, y))
    else:
        img._putPixel((x, y), (1, 2, 3))


done = threading.Event()


def rebind():
    while not done.is_set():
        setattr(img, field, fresh())


rebinder = threading.Thread(target=rebind)
rebinder.start()
try:
    for i in range(200):
        step(i)
finally:
    done.set()
    rebinder.join()

if operation == "save":
    for i in range(200):
        back = SimpleImage.open(f"{folder}/{i}")
        assert back.size == (W, H) and bytes(back.pixels) in (RGB, OTHER), i
        if source == "png":
            assert back._alpha == ALPHA, i
            kept = [(t, d) for t, d, _ in back._png_chunks if t != b"IDAT"]
            assert kept == [(t, d) for t, d, _ in CHUNKS if t != b"IDAT"], i
        else:
            assert back._bmp_header == HEADER, i
print("ok")
"""


@pytest.mark.parametrize(
    "source, field, operation",
    [
        ("png", "_png_chunks", "save"),
        ("png", "_png_chunks", "copy"),
        ("png", "pixels", "save"),
        ("png", "pixels", "copy"),
        ("png", "pixels", "get"),
        ("png", "pixels", "put"),
        ("png", "_alpha", "save"),
        ("png", "_alpha", "copy"),
        ("png", "_png_filters", "save"),
        ("png", "_png_filters", "copy"),
        ("bmp", "pixels", "save"),
        ("bmp", "_bmp_header", "save"),
    ],
)
def test_rebinding_from_another_thread(tmp_path, source, field, operation):
    """One thread saves, copies or touches pixels 200 times while another keeps
    binding fresh, equally valid objects to one field. Every call must work
    on objects that stay alive for it, and every saved file must read back as
    the image it was saved from."""
    assert run_scenario(THREADS, source, field, operation, tmp_path) == "ok"


# ---------------------------------------------------- re-entrant callbacks ----

BMP_HEADER_VALUE = r"""
import pngkit
from Tavolin.simpleImage_ext import SimpleImage

W, H = 16, 8
RGB = pngkit.photo_like(W, H)
img = SimpleImage.open(pngkit.build_bmp(W, H, RGB))
churn = []


class Resolution:
    def __int__(self):
        img.pixels = bytearray(b"\xee" * len(RGB))
        churn.extend(bytearray(b"\x55" * len(RGB)) for _ in range(10_000))
        return 4000


img._bmp_header = {"xppm": Resolution(), "yppm": 2835, "clrUsed": 0, "clrImportant": 0}
img.save(sys.argv[1])
written = pngkit.parse_bmp(open(sys.argv[1], "rb").read())
assert written["xppm"] == 4000
assert written["rgb"] == RGB, "the file does not hold the pixels the image had when save was called"
assert all(b == b"\x55" * len(RGB) for b in churn), "freed memory was written"
print("ok")
"""


def test_bmp_header_value_that_rebinds_the_pixels(tmp_path):
    """The BMP writer converts the header values, then writes the samples of
    the buffer it was handed: rebinding ``pixels`` from the conversion must not
    change what is written."""
    assert run_scenario(BMP_HEADER_VALUE, tmp_path / "out.bmp") == "ok"


ALPHA_LENGTH = r"""
import pngkit
from Tavolin.simpleImage_ext import SimpleImage

W, H = 16, 8
RGB = pngkit.photo_like(W, H)
ALPHA = bytes(range(W * H))
if sys.argv[1] == "retained":
    img = SimpleImage.open(pngkit.build_png(W, H, RGB, ALPHA, idat_sizes=[50, 10**6]))
else:
    img = SimpleImage(W, H, RGB)
churn = []


class Alpha(bytearray):
    def __len__(self):
        img.pixels = bytearray(b"\xee" * len(RGB))
        churn.extend(bytearray(b"\x55" * len(RGB)) for _ in range(10_000))
        return super().__len__()


img._alpha = Alpha(ALPHA)
try:
    img.save(sys.argv[2])
except Exception as error:
    outcome = f"refused with {type(error).__name__}"
else:
    written = pngkit.decode_png(open(sys.argv[2], "rb").read())
    assert written["rgb"] == RGB, "the file does not hold the pixels the image had when save was called"
    assert written["alpha"] == ALPHA
    outcome = "saved"
assert all(b == b"\x55" * len(RGB) for b in churn), "freed memory was written"
print(outcome)
"""


@pytest.mark.parametrize("kind", ["retained", "fresh"])
def test_alpha_length_that_rebinds_the_pixels(tmp_path, kind):
    """Asking the alpha plane for its length runs Python code that rebinds
    ``pixels``. Both PNG writers (with retained chunks, and fresh) either write
    the pixels gathered when save was called or refuse cleanly."""
    outcome = run_scenario(ALPHA_LENGTH, kind, tmp_path / "out.png")
    assert outcome == "saved" or outcome.startswith("refused with ")


HEADER_KEYS = r"""
from collections.abc import Mapping

from Tavolin.simpleImage_ext import SimpleImage

VALUES = {"xppm": 1, "yppm": 2, "clrUsed": 3, "clrImportant": 4}
img = SimpleImage(1, 1, bytes(3))
churn = []


class Header(Mapping):
    def __init__(self, values):
        self.values = dict(values)

    def keys(self):
        img._bmp_header = None  # drops the image's reference, the last one
        churn.extend(Header({}) for _ in range(1000))
        return list(self.values)

    def __getitem__(self, key):
        return self.values[key]

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return len(self.values)


img._bmp_header = Header(VALUES)
dup = img._copy()
assert type(dup._bmp_header) is dict and dup._bmp_header == VALUES
assert img._bmp_header is None
print("ok")
"""


def test_header_mapping_that_unbinds_itself_during_copy():
    """``_copy`` builds a dict from the retained header; a mapping whose
    ``keys()`` unbinds it from the image is still read to the end, and the
    copy carries its values."""
    assert run_scenario(HEADER_KEYS) == "ok"


COORDINATE_INDEX = r"""
from Tavolin.simpleImage_ext import SimpleImage

SIZE = int(sys.argv[1])
img = SimpleImage(2, 2, bytes(12))
churn = []


class Coordinate:
    # An int look-alike: arithmetic and comparisons give more of it, and
    # using it as an index first binds a fresh pixel buffer.
    def __init__(self, value):
        self.value = value

    @staticmethod
    def plain(other):
        return other.value if isinstance(other, Coordinate) else other

    def __add__(self, other):
        return Coordinate(self.value + self.plain(other))

    def __mul__(self, other):
        return Coordinate(self.value * self.plain(other))

    __radd__, __rmul__ = __add__, __mul__

    def __lt__(self, other):
        return self.value < self.plain(other)

    def __le__(self, other):
        return self.value <= self.plain(other)

    def __gt__(self, other):
        return self.value > self.plain(other)

    def __ge__(self, other):
        return self.value >= self.plain(other)

    def __index__(self):
        img.pixels = bytearray(b"\xee" * SIZE)
        churn.extend(bytearray(b"\x55" * 12) for _ in range(1000))
        return self.value


try:
    img._putPixel((Coordinate(1), Coordinate(1)), (1, 2, 3))
except (IndexError, TypeError, ValueError) as error:
    outcome = type(error).__name__
else:
    outcome = "stored"
final = img.pixels
assert len(final) == SIZE
# Pixel (1, 1) is bytes 9..11: nothing else of the buffer bound last may change,
# and those bytes hold either the fresh fill or the sample meant for them.
assert all(v == 0xEE for i, v in enumerate(final) if i < 9)
assert all(final[i] in (0xEE, i - 8) for i in range(9, SIZE))
assert all(b == b"\x55" * 12 for b in churn), "a sample was stored into freed memory"
print("ok", outcome)
"""


@pytest.mark.parametrize("size", [12, 3], ids=["same size", "shorter"])
def test_coordinate_index_that_rebinds_the_pixels(size):
    """Each sample store reads ``pixels`` as bound at that moment; when turning
    the index into an integer rebinds it, the store lands in a buffer that is
    still alive and within its bounds, or fails cleanly."""
    assert run_scenario(COORDINATE_INDEX, size).startswith("ok")


# ------------------------------------------------------ re-entrant decoding ----

NESTED_DECODING = r"""
import io

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

DATA = {"png": pngkit.build_png(2, 2, bytes(12)), "bmp": pngkit.build_bmp(2, 2, bytes(12))}[sys.argv[1]]
NESTING_READ = int(sys.argv[2])


class Nesting(io.BytesIO):
    def __init__(self):
        super().__init__(DATA)
        self.reads = 0

    def read(self, *args):
        self.reads += 1
        if self.reads == NESTING_READ:
            SimpleImage._streamToImage(Nesting())
        return super().read(*args)


try:
    SimpleImage._streamToImage(Nesting())
except RecursionError:
    print("RecursionError")
else:
    print("decoded")
"""


@pytest.mark.parametrize(
    "kind, nesting_read",
    [
        ("png", 1),  # the format check
        ("png", 2),  # the decoder's signature
        ("png", 3),  # the decoder's first chunk
        ("bmp", 2),  # the decoder's file header
        ("bmp", 3),  # the decoder's info header
    ],
)
def test_decoding_reentered_until_the_recursion_limit(kind, nesting_read):
    """A stream whose read decodes another such stream nests the format check
    or a decoder a thousand deep: that ends in RecursionError (or a result),
    never in an overflow of the C stack."""
    assert run_scenario(NESTED_DECODING, kind, nesting_read) in ("RecursionError", "decoded")


# ----------------------------------------------------------------- sizes ----

TALL = r"""
import zlib

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

H = 20_000_000
stream = zlib.compress(bytes(H))
idats = b"".join(pngkit.chunk(b"IDAT", stream[i : i + 8192]) for i in range(0, len(stream), 8192))
header = pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(0, H, 2))
data = header + idats + pngkit.chunk(b"IEND", b"")
img = SimpleImage.open(data)
assert img.size == (0, H) and img.pixels == bytearray() and img._alpha is None
assert img._png_filters == bytearray(H)
print("ok")
"""


def test_very_tall_empty_image():
    """Width 0, twenty million rows of just a filter byte: a valid image whose
    rows cost nothing, so decoding it takes well under the generous limit."""
    assert run_scenario(TALL, timeout=60) == "ok"


CAPPED = r"""
import resource
import struct
import zlib

import pngkit
from Tavolin.simpleImage_ext import SimpleImage

resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
case, path = sys.argv[1:]
if case == "huge chunk":
    # A chunk after IHDR claims 4 GiB - 1 of data; the file ends 20 bytes later.
    header = pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(1, 1, 2))
    data = header + struct.pack(">I", 0xFFFFFFFF) + b"IDAT" + bytes(20)
else:
    width, height = map(int, case.split("x"))
    data = (
        pngkit.png_signature
        + pngkit.chunk(b"IHDR", pngkit.ihdr_data(width, height, 2))
        + pngkit.chunk(b"IDAT", zlib.compress(bytes(100_000)))
        + pngkit.chunk(b"IEND", b"")
    )
with open(path, "wb") as file:
    file.write(data)
try:
    SimpleImage.open(path)
except Exception as error:
    print(f"{type(error).__name__}: {error}")
else:
    print("decoded")
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves far more address space than the cap")
@pytest.mark.parametrize(
    "case, expected",
    [
        ("715827882x1", "ValueError: Malformed PNG image data"),
        ("30000x20000", "ValueError: Malformed PNG image data"),
        ("20000x20000", "ValueError: Malformed PNG image data"),
        ("huge chunk", "ValueError: Unexpected EOF while reading chunk data"),
    ],
    ids=["715827882x1", "30000x20000", "20000x20000", "huge chunk"],
)
def test_claimed_sizes_under_an_address_space_cap(tmp_path, case, expected):
    """A file of a few hundred bytes that claims a huge image, or a huge chunk,
    is refused for what it is, even where 1 GiB of address space is all there
    is: nothing is reserved for a claimed size before the data is there."""
    assert run_scenario(CAPPED, case, tmp_path / "claim.png") == expected
