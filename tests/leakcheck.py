"""The leak check shared by the leak tests."""

import gc
import sys
import tracemalloc


def assert_flat(name, repeat, watched, times):
    """``repeat(n)`` runs an operation n times. After a warm-up (caches, free
    lists), ``times`` more runs must keep the traced memory flat and leave the
    reference counts of the ``watched`` objects unchanged. A leak of even one
    small object per call would be ``times`` * 16 bytes or more."""
    repeat(200)
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        repeat(times)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs_before, f"{name}: reference counts changed"
    assert grown < 16_000, f"{name}: {grown} bytes kept after {times} calls"
