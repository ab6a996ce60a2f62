"""Per-call cost of _getPixel/_putPixel against touching three bytes of a bytearray.

The baseline is the least pure Python can do for one pixel: compute the offset
and read (or write) three bytes of a bytearray, with no checks and no call.
Prints nanoseconds per operation and the ratio to the baseline (lower is better).
"""

import timeit

from Tavolin.simpleImage_ext import SimpleImage

WIDTH, HEIGHT = 640, 480
NUMBER = 1_000_000

setup_globals = {
    "img": SimpleImage(WIDTH, HEIGHT, bytes(WIDTH * HEIGHT * 3)),
    "buf": bytearray(WIDTH * HEIGHT * 3),
    "w": WIDTH,
    "x": 321,
    "y": 123,
    "v": (10, 20, 30),
}

CASES = [
    (
        "_getPixel((x, y))",
        "img._getPixel((x, y))",
        "i = (y * w + x) * 3; (buf[i], buf[i + 1], buf[i + 2])",
    ),
    (
        "_putPixel((x, y), v)",
        "img._putPixel((x, y), v)",
        "i = (y * w + x) * 3; buf[i], buf[i + 1], buf[i + 2] = v",
    ),
]


def per_call_ns(statement):
    timer = timeit.Timer(statement, globals=setup_globals)
    return min(timer.repeat(repeat=5, number=NUMBER)) / NUMBER * 1e9


def main():
    print(f"{'operation':24} {'ours ns':>9} {'bytearray ns':>13} {'ratio':>7}")
    for label, ours, baseline in CASES:
        a, b = per_call_ns(ours), per_call_ns(baseline)
        print(f"{label:24} {a:9.1f} {b:13.1f} {a / b:7.2f}")


if __name__ == "__main__":
    main()
