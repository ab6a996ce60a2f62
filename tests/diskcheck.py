"""Checks shared by the writer tests: refused calls leave the disk alone, and
files are closed on every way out."""

import os

import pytest

SENTINEL = b"an older file that a refused call must leave alone\n"


def assert_refused(tmp_path, call, error, message=None):
    """``call(path)`` raises ``error`` and leaves the disk as it was: no file
    appears at a new path, and an existing file keeps its bytes."""
    new, old = tmp_path / "new.out", tmp_path / "old.out"
    old.write_bytes(SENTINEL)
    for target in (new, old):
        with pytest.raises(error) as info:
            call(str(target))
        if message is not None:
            assert str(info.value) == message
    assert not new.exists()
    assert old.read_bytes() == SENTINEL


def fds_open_on(path):
    """File descriptors of this process that still refer to ``path``."""
    real = os.path.realpath(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == real:
                found.append(fd)
        except OSError:
            pass
    return found


def host_message(call):
    """The text of the exception the host itself raises for ``call``."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - any host error will do
        return str(exc)
    raise AssertionError("the host accepted the call")
