"""Saved files are always valid, and a failed save loses nothing.

A PNG-sourced image is written with a header that describes the image being
saved, whatever was retained; every writer produces the whole file before it
opens the target, so a failure on the way leaves an existing file as it was
and creates nothing; an existing file is overwritten in place; BMP resolutions
round-trip whatever their sign; strided byte buffers are read like their
contiguous copies.
"""

import io
import stat
import os
import subprocess
import sys
import textwrap

import pytest
from PIL import Image

import pngkit
import Tavolin.simpleImage_ext as m
from diskcheck import SENTINEL, assert_refused
from Tavolin.simpleImage_ext import SimpleImage, _writeBmp, _writePng, _writePngWithChunks

W, H = 4, 3
RGB = pngkit.photo_like(W, H)
ALPHA = bytes(range(0, 240, 20))
FILTERS = [0, 1, 4]


def rgba_png():
    return pngkit.build_png(
        W, H, RGB, ALPHA, filters=FILTERS, idat_sizes=[20, 10**6],
        before_idat=[(b"tEXt", b"Comment\x00kept")],
    )


def reopen(path):
    img = SimpleImage.open(str(path))
    with Image.open(path) as other:
        other.load()
        assert other.size == img.size
        assert other.convert("RGB").tobytes() == bytes(img.pixels)
    return img


# ------------------------------------------------- the header is the image's ----


def test_dropping_alpha_writes_an_rgb_header(tmp_path):
    img = SimpleImage.open(rgba_png())
    img._alpha = None
    img.save(str(tmp_path / "rgb.png"))
    back = reopen(tmp_path / "rgb.png")
    assert back._alpha is None and bytes(back.pixels) == RGB
    assert [t for t, _, _ in back._png_chunks] == [t for t, _, _ in img._png_chunks]


def test_new_dimensions_are_written_into_the_header(tmp_path):
    img = SimpleImage.open(rgba_png())
    img.width, img.height = H, W  # the same samples seen as 3 x 4
    img._alpha = bytearray(ALPHA)
    img._png_filters = bytearray([2, 3, 4, 0])
    img.save(str(tmp_path / "turned.png"))
    back = reopen(tmp_path / "turned.png")
    assert back.size == (H, W)
    assert bytes(back.pixels) == RGB and bytes(back._alpha) == ALPHA
    assert list(back._png_filters) == [2, 3, 4, 0]


def test_an_unchanged_image_still_saves_byte_for_byte(tmp_path):
    data = rgba_png()
    SimpleImage.open(data).save(str(tmp_path / "same.png"))
    assert (tmp_path / "same.png").read_bytes() == data


def test_every_ihdr_record_is_rewritten(tmp_path):
    stale = pngkit.ihdr_data(99, 99, 2)
    records = [(b"IHDR", stale, 13), (b"IDAT", None, 5), (b"IHDR", stale, 13), (b"IEND", b"", 0)]
    _writePngWithChunks(str(tmp_path / "x.png"), W, H, RGB, None, records)
    chunks = pngkit.parse_chunks((tmp_path / "x.png").read_bytes())
    headers = [data for kind, data in chunks if kind == b"IHDR"]
    assert headers == [pngkit.ihdr_data(W, H, 2)] * 2


# ---------------------------------------------- failures leave the disk alone ----


class InterruptingZlib:
    """A zlib whose compress is interrupted, as by Ctrl-C."""

    def __getattr__(self, name):
        return getattr(m.__dict__["__real_zlib"], name)

    @staticmethod
    def compress(data):
        raise KeyboardInterrupt


@pytest.fixture
def interrupting_zlib(monkeypatch):
    monkeypatch.setitem(m.__dict__, "__real_zlib", m.zlib)
    monkeypatch.setattr(m, "zlib", InterruptingZlib())


SAVES = {
    "png": lambda p: SimpleImage(W, H, RGB).save(p),
    "reencode": lambda p: SimpleImage.open(rgba_png()).save(p),
    "bmp": lambda p: SimpleImage.open(pngkit.build_bmp(W, H, RGB)).save(p),
}


@pytest.mark.parametrize("kind", ["png", "reencode"])
def test_interrupt_during_compression(tmp_path, interrupting_zlib, kind):
    assert_refused(tmp_path, SAVES[kind], KeyboardInterrupt)


@pytest.mark.parametrize("kind", ["png", "reencode"])
def test_missing_late_bound_name(tmp_path, monkeypatch, kind):
    monkeypatch.delattr(m, "PNG_SIGNATURE")
    assert_refused(tmp_path, SAVES[kind], NameError, "name 'PNG_SIGNATURE' is not defined")


def test_bad_record_after_good_ones(tmp_path):
    records = [(b"IHDR", pngkit.ihdr_data(W, H, 2), 13), (b"IDAT", None, 5), (b"tEXt", b"x"), (b"IEND", b"", 0)]
    assert_refused(tmp_path, lambda p: _writePngWithChunks(p, W, H, RGB, None, records), ValueError)


def test_record_refused_by_the_crc_after_the_signature(tmp_path):
    records = [(b"IHDR", pngkit.ihdr_data(W, H, 2), 13), (b"IDAT", None, 5), (b"tEXt", 12, 4)]
    assert_refused(tmp_path, lambda p: _writePngWithChunks(p, W, H, RGB, None, records), TypeError)


IMAGE_OF_KIND = r"""
import errno, os, resource, signal
from Tavolin.simpleImage_ext import SimpleImage
import pngkit

kind, folder, sentinel = sys.argv[1], sys.argv[2], sys.argv[3].encode()
rgb = pngkit.photo_like(64, 64)
image = {
    "png": lambda: SimpleImage(64, 64, rgb),
    "reencode": lambda: SimpleImage.open(pngkit.build_png(64, 64, rgb)),
    "bmp": lambda: SimpleImage.open(pngkit.build_bmp(64, 64, rgb)),
}[kind]()
"""


def run_saving(tmp_path, kind, code):
    """Runs ``code`` in a fresh interpreter (its limits stay its own) after
    IMAGE_OF_KIND has made ``image``; returns the lines it printed."""
    script = f"import sys\nsys.path.insert(0, {os.path.dirname(__file__)!r})\n" + IMAGE_OF_KIND + code
    run = subprocess.run(
        [sys.executable, "-P", "-c", script, kind, str(tmp_path), SENTINEL.decode()],
        capture_output=True, text=True, env=dict(os.environ), timeout=60,
    )
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


FILE_SIZE_LIMIT = r"""
new, old = os.path.join(folder, "new"), os.path.join(folder, "old")
with open(old, "wb") as f:
    f.write(sentinel)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
for target in (new, old):
    try:
        image.save(target)
    except OSError as error:
        print(target, error.errno)
print(os.path.exists(new), open(old, "rb").read() == sentinel)
"""


@pytest.mark.parametrize("kind", ["png", "reencode", "bmp"])
def test_file_size_limit(tmp_path, kind):
    """A file larger than RLIMIT_FSIZE allows is refused with the error its
    write would meet (EFBIG), before anything is truncated or created."""
    lines = run_saving(tmp_path, kind, FILE_SIZE_LIMIT)
    assert lines[-3:] == [f"{tmp_path}/new 27", f"{tmp_path}/old 27", "False True"]


AT_THE_LIMIT = r"""
reference = os.path.join(folder, "reference")
image.save(reference)
with open(reference, "rb") as f:
    expected = f.read()
print(expected[:2] == b"BM")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
for limit in (len(expected), len(expected) - 1):
    new, old = os.path.join(folder, f"new{limit}"), os.path.join(folder, f"old{limit}")
    with open(old, "wb") as f:
        f.write(sentinel)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    outcome = []
    for target in (new, old):
        try:
            image.save(target)
            outcome.append("saved")
        except OSError as error:
            outcome.append(errno.errorcode[error.errno])
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    contents = [open(p, "rb").read() if os.path.exists(p) else None for p in (new, old)]
    print(limit - len(expected), *outcome, *[
        "same" if c == expected else "old" if c == sentinel else "absent" if c is None else "other"
        for c in contents
    ])
"""


@pytest.mark.parametrize("kind", ["png", "reencode", "bmp"])
def test_a_file_exactly_as_large_as_the_size_limit(tmp_path, kind):
    """RLIMIT_FSIZE is the largest file the process may write: a save of
    exactly that size goes through, new file or old; one byte less and it is
    refused with EFBIG, creating nothing and leaving the old file as it was."""
    lines = run_saving(tmp_path, kind, AT_THE_LIMIT)
    assert lines[-3:] == [
        str(kind == "bmp"),
        "0 saved saved same same",
        "-1 EFBIG EFBIG absent old",
    ]


def test_a_failing_write_removes_the_file_it_created(tmp_path, monkeypatch):
    """When writing itself fails (disk full, an I/O error), a file the call
    created does not stay behind as a fragment."""
    import builtins

    real_open = builtins.open

    class Failing(io.FileIO):
        def write(self, data):
            super().write(bytes(data)[:10])
            raise OSError(28, "No space left on device")

    def opener(path, mode="r", *args, **kwargs):
        return Failing(path, "wb") if mode == "wb" else real_open(path, mode, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", opener)
    target = tmp_path / "fragment.png"
    with pytest.raises(OSError) as info:
        SimpleImage(W, H, RGB).save(str(target))
    assert info.value.errno == 28
    assert not target.exists()


# ---------------------------------------------------- overwriting in place ----


@pytest.mark.parametrize("kind", ["png", "reencode", "bmp"])
def test_overwriting_keeps_permissions_and_links(tmp_path, kind):
    target = tmp_path / "image"
    target.write_bytes(SENTINEL)
    os.chmod(target, 0o640)
    os.link(target, tmp_path / "hard")
    os.symlink(target, tmp_path / "soft")
    SAVES[kind](str(tmp_path / "soft"))
    assert (tmp_path / "soft").is_symlink()
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert os.stat(target).st_nlink == 2
    written = target.read_bytes()
    assert written != SENTINEL and (tmp_path / "hard").read_bytes() == written
    SimpleImage.open(written)


# -------------------------------------------------------- BMP resolutions ----


@pytest.mark.parametrize("xppm, yppm", [(-1, -(2**31)), (-2835, 2**31 - 1)])
def test_negative_resolutions_round_trip(tmp_path, xppm, yppm):
    data = pngkit.build_bmp(W, H, RGB, xppm=xppm, yppm=yppm)
    img = SimpleImage.open(data)
    assert img._bmp_header["xppm"] == xppm and img._bmp_header["yppm"] == yppm
    img.save(str(tmp_path / "back.bmp"))
    assert (tmp_path / "back.bmp").read_bytes() == data


def test_a_resolution_of_minus_one_is_written_as_all_ones(tmp_path):
    _writeBmp(str(tmp_path / "x.bmp"), 1, 1, b"abc", {"xppm": -1})
    assert (tmp_path / "x.bmp").read_bytes()[38:42] == b"\xff\xff\xff\xff"


@pytest.mark.parametrize("value", [-(2**31) - 1, 2**32])
def test_resolutions_outside_32_bits_are_refused(tmp_path, value):
    import struct

    assert_refused(tmp_path, lambda p: _writeBmp(p, 1, 1, b"abc", {"yppm": value}), struct.error)


# ------------------------------------------------------- strided buffers ----


def strided(data):
    backing = bytearray(2 * len(data))
    backing[::2] = data
    return memoryview(backing)[::2]


def reversed_view(data):
    return memoryview(bytearray(data[::-1]))[::-1]


@pytest.mark.parametrize("view", [strided, reversed_view], ids=["every other byte", "negative stride"])
def test_strided_buffers_write_the_same_file(tmp_path, view):
    _writePng(str(tmp_path / "plain.png"), W, H, RGB, bytearray(ALPHA), bytearray(FILTERS))
    _writePng(str(tmp_path / "strided.png"), W, H, RGB, view(ALPHA), view(FILTERS))
    assert (tmp_path / "strided.png").read_bytes() == (tmp_path / "plain.png").read_bytes()
    records = SimpleImage.open(rgba_png())._png_chunks
    _writePngWithChunks(str(tmp_path / "plain2.png"), W, H, RGB, bytearray(ALPHA), records, bytearray(FILTERS))
    _writePngWithChunks(str(tmp_path / "strided2.png"), W, H, RGB, view(ALPHA), records, view(FILTERS))
    assert (tmp_path / "strided2.png").read_bytes() == (tmp_path / "plain2.png").read_bytes()


def test_read_only_and_wide_buffers_are_still_refused(tmp_path):
    import array

    assert_refused(tmp_path, lambda p: _writePng(p, W, H, RGB, bytes(ALPHA)), BufferError)
    wide = memoryview(array.array("H", bytes(2 * len(ALPHA))))
    assert_refused(tmp_path, lambda p: _writePng(p, 1, 1, RGB[:3], None, wide[:1]), BufferError)


# ------------------------------------------------ a full disk loses nothing ----


def mount_small_disk(tmp_path, kind):
    """A 1 MiB file system of ``kind`` mounted for the test (root only):
    tmpfs reserves room for a file ahead of its bytes, ext2 cannot."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    folder = tmp_path / "disk"
    folder.mkdir()
    if kind == "tmpfs":
        command = ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)]
    else:
        image = tmp_path / "disk.img"
        image.write_bytes(b"")
        os.truncate(image, 1 << 20)
        made = subprocess.run(["mkfs.ext2", "-q", "-F", str(image)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"cannot make an ext2 file system here: {made.stderr.strip()}")
        command = ["mount", "-o", "loop", str(image), str(folder)]
    mounted = subprocess.run(command, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a {kind} here: {mounted.stderr.strip()}")
    return folder


@pytest.fixture
def small_disk(tmp_path):
    folder = mount_small_disk(tmp_path, "tmpfs")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.fixture
def disk_without_reservations(tmp_path):
    folder = mount_small_disk(tmp_path, "ext2")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=True)


def fill(folder, leave):
    """Fills the disk of ``folder`` up to ``leave`` bytes."""
    filler = folder / "filler"
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(bytes(4096))
                f.flush()
        except OSError:
            pass
    os.truncate(filler, max(0, filler.stat().st_size - leave))
    return filler


BIG = 120  # a 120 x 120 image: about 43 KB as PNG or BMP, more than is left
BIG_RGB = bytes(os.urandom(BIG * BIG * 3))

BIG_SAVES = {
    "png": lambda p: SimpleImage(BIG, BIG, BIG_RGB).save(p),
    "reencode": lambda p: SimpleImage.open(pngkit.build_png(BIG, BIG, BIG_RGB, idat_sizes=[4096, 10**6])).save(p),
    "bmp": lambda p: SimpleImage.open(pngkit.build_bmp(BIG, BIG, BIG_RGB)).save(p),
}


@pytest.mark.parametrize("kind", BIG_SAVES)
def test_a_full_disk_keeps_the_old_file(small_disk, kind):
    old, new = small_disk / "old", small_disk / "new"
    old.write_bytes(SENTINEL)
    os.chmod(old, 0o604)
    inode = old.stat().st_ino
    filler = fill(small_disk, 16 << 10)
    for target in (old, new):
        with pytest.raises(OSError) as info:
            BIG_SAVES[kind](str(target))
        assert info.value.errno == 28 and info.value.filename == str(target)
    assert old.read_bytes() == SENTINEL and not new.exists()
    # With room again, the same file is overwritten in place.
    filler.unlink()
    BIG_SAVES[kind](str(old))
    assert old.stat().st_ino == inode and old.stat().st_mode & 0o777 == 0o604
    assert bytes(SimpleImage.open(str(old)).pixels) == BIG_RGB


@pytest.mark.parametrize("kind", BIG_SAVES)
def test_a_full_disk_that_cannot_reserve_fails_the_write(disk_without_reservations, kind):
    """Without reservations the disk fills while writing: the error is raised,
    and a file the save created is removed."""
    new = disk_without_reservations / "new"
    fill(disk_without_reservations, 16 << 10)
    with pytest.raises(OSError) as info:
        BIG_SAVES[kind](str(new))
    assert info.value.errno == 28 and not new.exists()


# --------------------------------------- saves to one path leave one image ----


def two_images(kind):
    """Two images of different sizes for one format, and their saved bytes."""
    small, large = photo(900, 600, 1), photo(1000, 700, 2)
    if kind == "bmp":
        images = [SimpleImage.open(pngkit.build_bmp(w, h, rgb)) for w, h, rgb in (small, large)]
    else:
        images = [SimpleImage.open(pngkit.build_png(w, h, rgb, idat_sizes=[8192] * 200)) for w, h, rgb in (small, large)]
    return images


def photo(width, height, seed):
    return width, height, pngkit.photo_like(width, height, seed)


def expected_files(images, tmp_path):
    files = []
    for i, img in enumerate(images):
        img.save(str(tmp_path / f"expected{i}"))
        files.append((tmp_path / f"expected{i}").read_bytes())
    return files


@pytest.mark.parametrize("kind", ["png", "bmp"])
def test_saves_from_two_threads_leave_one_whole_image(tmp_path, kind):
    import threading

    images = two_images(kind)
    files = expected_files(images, tmp_path)
    target = str(tmp_path / "shared")
    start = threading.Barrier(2)

    def saver(img):
        for _ in range(15):
            start.wait()
            img.save(target)
            start.wait()

    threads = [threading.Thread(target=saver, args=(img,)) for img in images]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert open(target, "rb").read() in files


TWO_PROCESSES = r"""
import sys
sys.path.insert(0, sys.argv[1])
import test_save_safety as t
from multiprocessing import get_context

def saver(img, target, start, rounds):
    for _ in range(rounds):
        start.wait()
        img.save(target)
        start.wait()

kind, folder, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])
images = t.two_images(kind)
import pathlib
files = t.expected_files(images, pathlib.Path(folder))
target = folder + "/shared"
context = get_context("fork")
start = context.Barrier(3)
workers = [context.Process(target=saver, args=(img, target, start, rounds)) for img in images]
for w in workers:
    w.start()
mixed = 0
for _ in range(rounds):
    start.wait()
    start.wait()
    mixed += open(target, "rb").read() not in files
for w in workers:
    w.join()
print(mixed, [w.exitcode for w in workers])
"""


@pytest.mark.parametrize("kind", ["png", "bmp"])
def test_saves_from_two_processes_leave_one_whole_image(tmp_path, kind):
    run = subprocess.run(
        [sys.executable, "-P", "-c", TWO_PROCESSES, os.path.dirname(__file__), kind, str(tmp_path), "30"],
        capture_output=True, text=True, timeout=240,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "0 [0, 0]", run.stdout


# ------------------------------------- checked inputs are what is written ----


@pytest.mark.parametrize("kind", ["png", "reencode"])
def test_filter_types_changed_during_a_save_never_reach_the_file(tmp_path, kind):
    """Another thread sets a filter type to 7 and back while saves run: every
    save writes a file that opens, or is refused before writing."""
    import threading

    w, h = 400, 300
    rgb = pngkit.photo_like(w, h)
    if kind == "png":
        img = SimpleImage(w, h, rgb)
        img._png_filters = bytearray([1, 2, 3, 4] * (h // 4))
    else:
        img = SimpleImage.open(pngkit.build_png(w, h, rgb, filters=[1, 2, 3, 4] * (h // 4)))
    filters, stop = img._png_filters, threading.Event()

    def meddle():
        while not stop.is_set():
            for row in range(0, h, 7):
                filters[row] = 7
                filters[row] = 1

    meddler = threading.Thread(target=meddle)
    meddler.start()
    try:
        for i in range(20):
            target = tmp_path / f"{i}.png"
            try:
                img.save(str(target))
            except ValueError as error:
                assert str(error) == "Unsupported PNG filter: 7"
                assert not target.exists()
                continue
            assert bytes(SimpleImage.open(str(target)).pixels) == rgb
    finally:
        stop.set()
        meddler.join()


# ---------------------------------------- only what the call made is removed ----


class FailingWrites:
    """A file object whose write fails after ``before()`` ran."""

    def __init__(self, file, before):
        self.file, self.before = file, before

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()

    def write(self, data):
        self.before()
        raise OSError(5, "Input/output error")


@pytest.fixture
def failing_writes(monkeypatch):
    import builtins

    real_open = builtins.open
    hooks = {"before": lambda: None}
    monkeypatch.setattr(builtins, "open", lambda path, mode: FailingWrites(real_open(path, mode), hooks["before"]))
    return hooks


@pytest.mark.parametrize("kind", ["png", "bmp"])
def test_a_file_put_in_place_meanwhile_is_not_removed(tmp_path, failing_writes, kind):
    target, other = tmp_path / "image", tmp_path / "other"
    other.write_bytes(SENTINEL)
    failing_writes["before"] = lambda: os.replace(other, target)
    with pytest.raises(OSError, match="Input/output error"):
        SAVES[kind](str(target))
    assert target.read_bytes() == SENTINEL


def test_a_failing_device_is_never_removed(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    device = tmp_path / "full"
    try:
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # like /dev/full
    except OSError as error:
        pytest.skip(f"cannot make a device node here: {error}")
    for save in SAVES.values():
        with pytest.raises(OSError) as info:
            save(str(device))
        assert info.value.errno == 28
    assert stat.S_ISCHR(device.stat().st_mode)



# ------------------------------------------------- Ctrl-C while writing ----

INTERRUPTED_WRITE = r"""
import hashlib, os, signal, sys
from Tavolin.simpleImage_ext import _writeBmp

target, existing = sys.argv[1], sys.argv[2] == "existing"
if sys.argv[3] == "file object":
    import builtins, io
    builtins.open = lambda path, mode: io.FileIO(path, mode)
width, height = 8000, 6000  # 144 MB of rows: writing takes a good tenth of a second
pixels = bytearray(os.urandom(width * height * 3))
if existing:
    with open(target, "wb") as f:
        f.write(b"old")
# Ctrl-C arrives while the rows are being written: a kernel timer, which
# needs no other thread to be scheduled, raises KeyboardInterrupt through the
# interpreter's own SIGINT handler.
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.02)
try:
    _writeBmp(target, width, height, pixels)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
if os.path.exists(target):
    _writeBmp(target + ".whole", width, height, pixels)
    digest = lambda p: hashlib.sha256(open(p, "rb").read()).hexdigest()
    print("old" if open(target, "rb").read() == b"old" else "new" if digest(target) == digest(target + ".whole") else "mixed")
else:
    print("absent")
"""


@pytest.mark.parametrize("writing", ["native", "file object"])
@pytest.mark.parametrize("existing, left", [(False, {"absent"}), (True, {"old", "new"})])
def test_ctrl_c_while_writing(tmp_path, existing, left, writing):
    """A new file stops between pieces and is removed; an existing file is
    left alone, or its overwrite, once begun, is finished and the interrupt
    follows: never half of each."""
    run = subprocess.run(
        [sys.executable, "-P", "-c", INTERRUPTED_WRITE, str(tmp_path / "out.bmp"),
         "existing" if existing else "new", writing],
        capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 0, run.stderr
    outcome, what = run.stdout.split()
    assert outcome == "interrupted" and what in left


@pytest.mark.parametrize("kind", SAVES)
def test_a_write_refused_at_once_leaves_an_existing_file_as_it_was(tmp_path, failing_writes, kind):
    """Nothing truncates or grows the old file before the first byte is written."""
    target = tmp_path / "image"
    target.write_bytes(SENTINEL)
    with pytest.raises(OSError, match="Input/output error"):
        SAVES[kind](str(target))
    assert target.read_bytes() == SENTINEL


@pytest.fixture(params=["native", "file object"])
def writing(request, monkeypatch):
    """How the file is written: natively (the built-in open is the
    interpreter's own) or through the file object a replaced open returns."""
    if request.param == "file object":
        import builtins

        monkeypatch.setattr(builtins, "open", lambda path, mode: io.FileIO(path, mode))
    return request.param


@pytest.mark.parametrize("kind", SAVES)
def test_a_longer_old_file_is_cut_to_the_new_length(tmp_path, kind, writing):
    target, fresh = tmp_path / "image", tmp_path / "fresh"
    target.write_bytes(os.urandom(1 << 20))
    SAVES[kind](str(target))
    SAVES[kind](str(fresh))
    assert target.read_bytes() == fresh.read_bytes()


@pytest.mark.parametrize("kind", SAVES)
def test_a_file_replaced_while_the_lock_is_awaited_gets_the_image(tmp_path, kind):
    """A save waiting for another's lock writes to the file at the path once it
    has the lock, not to the one the path named when it started waiting."""
    import fcntl
    import threading
    import time

    target, other, fresh = tmp_path / "image", tmp_path / "other", tmp_path / "fresh"
    target.write_bytes(SENTINEL)
    other.write_bytes(SENTINEL)
    with open(target, "rb+") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        saver = threading.Thread(target=SAVES[kind], args=(str(target),))
        saver.start()
        time.sleep(0.2)  # the save now waits for the lock
        os.replace(other, target)
    saver.join()
    SAVES[kind](str(fresh))
    assert target.read_bytes() == fresh.read_bytes()


INTERRUPTED_BEFORE_WRITING = r"""
import signal, sys
from Tavolin.simpleImage_ext import _writeBmp

target = sys.argv[1]
with open(target, "wb") as f:
    f.write(b"old")
pixels = [7] * (3000 * 2000 * 3)  # copied into a bytearray first: a quarter second
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.02)
try:
    _writeBmp(target, 3000, 2000, pixels)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print(open(target, "rb").read() == b"old")
"""


def test_ctrl_c_before_writing_leaves_an_existing_file(tmp_path):
    run = subprocess.run(
        [sys.executable, "-P", "-c", INTERRUPTED_BEFORE_WRITING, str(tmp_path / "out.bmp")],
        capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["interrupted", "True"]
