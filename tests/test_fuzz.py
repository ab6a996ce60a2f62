"""A short fuzzing run: hostile files and random writer arguments end in a
result or a documented exception (the long run is scripts/fuzz)."""

import fuzzing


def test_short_fuzz_run():
    inputs, opened = fuzzing.run(20_000, seed=0)
    assert inputs == 20_000
    assert opened > 1000  # the mutations still reach the decoders' inner paths
