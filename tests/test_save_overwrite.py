"""Saving over a file that is there, or that others save to at the same time.

An existing file is overwritten in place (its permissions and links stay,
and a longer old file is cut to the new length); saves to one path from two
threads or two processes leave one whole image; a file put at the path while
a save waits for its lock is the one that gets the image.
"""

import io
import os
import subprocess
import sys

import pytest

import pngkit
from diskcheck import SENTINEL
from savekit import SAVES
from Tavolin.simpleImage_ext import SimpleImage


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


# --------------------------------------- saves to one path leave one image ----


def two_images(kind):
    """Two images of different sizes for one format."""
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
import test_save_overwrite as t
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


# --------------------------------- a file replaced while a save waits ----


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
