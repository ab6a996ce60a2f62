"""A failed or interrupted save loses nothing.

Every writer produces the whole file before it opens the target, so a failure
on the way (an interrupt, a missing name, a bad record, a file size limit, a
full disk) leaves an existing file as it was and creates nothing; a file the
call created is removed, and only that; Ctrl-C while writing never leaves half
of an old file and half of a new one.
"""

import io
import os
import stat
import subprocess
import sys

import pytest

import pngkit
import Tavolin.simpleImage_ext as m
from diskcheck import SENTINEL, assert_refused
from savekit import RGB, SAVES, H, W
from Tavolin.simpleImage_ext import SimpleImage, _writePngWithChunks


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


@pytest.mark.parametrize("kind", SAVES)
def test_a_write_refused_at_once_leaves_an_existing_file_as_it_was(tmp_path, failing_writes, kind):
    """Nothing truncates or grows the old file before the first byte is written."""
    target = tmp_path / "image"
    target.write_bytes(SENTINEL)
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
