"""Checks shared by the writer tests: a refused call leaves the disk alone."""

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
