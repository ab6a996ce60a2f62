"""Command line of the fuzzer: fuzz_main.py INPUTS JOBS (see scripts/fuzz).

Each job is a separate process with its own seed, so a crash or sanitizer
report in one ends the run with that process's output and a failing status.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
JOB = """
import sys
sys.path.insert(0, {here!r})
import fuzzing
inputs, opened = fuzzing.run({count}, seed={seed})
print(inputs, opened)
"""


def main():
    total, jobs = int(sys.argv[1]), int(sys.argv[2])
    start = time.perf_counter()
    processes = [
        subprocess.Popen(
            [sys.executable, "-P", "-c", JOB.format(here=HERE, count=total // jobs + (i < total % jobs), seed=1000 + i)],
            stdout=subprocess.PIPE,
            text=True,
        )
        for i in range(jobs)
    ]
    inputs = opened = 0
    failed = False
    for process in processes:
        out, _ = process.communicate()
        if process.returncode != 0:
            failed = True
            print(f"a fuzzing job failed with status {process.returncode}", file=sys.stderr)
            continue
        n, o = map(int, out.split())
        inputs, opened = inputs + n, opened + o
    seconds = time.perf_counter() - start
    print(f"fuzzed {inputs} inputs in {seconds:.0f} s with {jobs} processes: {opened} decoded, "
          f"{inputs - opened} refused or writer calls{'' if not failed else '; A JOB FAILED'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
