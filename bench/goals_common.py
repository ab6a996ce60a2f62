"""What the goal tables share: bench/goals.py and its table of every kind of
PNG, bench/goals_kinds.py.

The test photos' sizes, the peer decoders (each None where it is not
installed), the joined IDAT data of a PNG, interleaved timing, and how ratios
and times are shown.
"""

import importlib
import statistics
import time

from _common import parse_chunks

WIDTH, HEIGHT = 3000, 2000
RGBA_WIDTH, RGBA_HEIGHT = 2000, 1500


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


imagecodecs = optional("imagecodecs")
pyspng = optional("pyspng")
cv2 = optional("cv2")


def idat_data(data):
    return b"".join(body for kind, body in parse_chunks(data) if kind == b"IDAT")


# -- timing -------------------------------------------------------------------


def interleaved(contenders, rounds, cpu=None):
    """contenders: {name: function or None}. Each present function is called
    once as a warm-up, then once per round, the order rotating from round to
    round. Returns {name: median wall seconds, or None when absent}; a dict
    given as cpu receives the median process CPU seconds the same way (all
    threads counted; the time spent waiting for a core left out)."""
    present = [name for name, function in contenders.items() if function is not None]
    times = {name: [] for name in present}
    cpu_times = {name: [] for name in present}
    for name in present:
        contenders[name]()
    for r in range(rounds):
        shift = r % len(present)
        for name in present[shift:] + present[:shift]:
            start, start_cpu = time.perf_counter(), time.process_time()
            contenders[name]()
            times[name].append(time.perf_counter() - start)
            cpu_times[name].append(time.process_time() - start_cpu)
    if cpu is not None:
        cpu.update({name: statistics.median(cpu_times[name]) if name in times else None for name in contenders})
    return {name: statistics.median(times[name]) if name in times else None for name in contenders}


# -- ratios and times as shown -----------------------------------------------


def ratio(ours, other):
    return None if ours is None or other is None else ours / other


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms"
