"""The table of every kind of PNG for bench/goals.py: open of each kind
(bench/kinds.py makes them) against every peer, and the goals it checks.
How it is measured is told under "kinds" in bench/goals.py's docstring.
"""

import contextlib
import io
import os
import zlib

import numpy as np
from PIL import Image

import kinds
from goals_common import (
    HEIGHT, RGBA_HEIGHT, RGBA_WIDTH, WIDTH, cv2, idat_data, imagecodecs, interleaved, ms, pyspng, ratio,
)
from Tavolin.simpleImage_ext import SimpleImage

KIND_ROUNDS = 9
SHOT_WIDTH, SHOT_HEIGHT = 2560, 1440
ICONS = 1000
TINY_CALLS = 2000  # opens of the 1 x 1 PNG per round
TINY_ROUNDS = 15


class NullWriter:
    """A standard output that does nothing: the report line costs its print only."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


KIND_PEERS = [
    ("libspng", "÷ libspng"),
    ("libdeflate", "÷ libdeflate inflate"),
    ("pyspng", "÷ pyspng"),
    ("Pillow", "÷ Pillow"),
    ("OpenCV", "÷ OpenCV"),
    ("zlib", "÷ zlib.decompress"),
]


def inflated_size(idat):
    return len(zlib.decompress(idat))


def file_contenders(source):
    """Open of one file: ours from the path, the peers given bytes read
    inside the timing (OpenCV and Pillow from the path)."""
    with open(source, "rb") as f:
        data = f.read()
    idat = idat_data(data)
    size = inflated_size(idat)

    def read():
        with open(source, "rb") as f:
            return f.read()

    return {
        "ours": lambda: SimpleImage.open(source),
        "libspng": imagecodecs and (lambda: imagecodecs.spng_decode(read())),
        "libdeflate": imagecodecs and (lambda: imagecodecs.deflate_decode(idat, out=size)),
        "pyspng": pyspng and (lambda: pyspng.load(read())),
        "Pillow": lambda: Image.open(source).tobytes(),
        "OpenCV": cv2 and (lambda: cv2.imread(source, cv2.IMREAD_UNCHANGED)),
        "zlib": lambda: zlib.decompress(idat),
    }


def bytes_contenders(files):
    """Open of every file of a list, from bytes."""
    idats = [idat_data(data) for data in files]
    sizes = [inflated_size(idat) for idat in idats]

    def each(function):
        return lambda: [function(data) for data in files]

    return {
        "ours": each(SimpleImage.open),
        "libspng": imagecodecs and each(imagecodecs.spng_decode),
        "libdeflate": imagecodecs and (lambda: [imagecodecs.deflate_decode(i, out=n) for i, n in zip(idats, sizes)]),
        "pyspng": pyspng and each(pyspng.load),
        "Pillow": each(lambda data: Image.open(io.BytesIO(data)).tobytes()),
        "OpenCV": cv2 and each(lambda data: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)),
        "zlib": lambda: [zlib.decompress(i) for i in idats],
    }


def repeated(contenders, calls):
    def loop(function):
        def run():
            for _ in range(calls):
                function()
        return run

    return {name: function and loop(function) for name, function in contenders.items()}


def make_kinds(folder):
    """[(label, description, contenders, unit, per)], the files written into folder."""
    made = []

    def add_file(label, name, data, writer, pixels):
        source = os.path.join(folder, name)
        with open(source, "wb") as f:
            f.write(data)
        ratio_ = pixels / len(data)
        made.append((label, f"{len(data) / 1e6:.2f} MB, {ratio_:.0f}:1, {writer}", file_contenders(source), 1))

    for label, name, channels, (width, height) in [
        ("photo RGB", "photo.png", 3, (WIDTH, HEIGHT)),
        ("photo RGBA", "photo-rgba.png", 4, (RGBA_WIDTH, RGBA_HEIGHT)),
    ]:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        made.append((label, f"{width}x{height}, {len(data) / 1e6:.2f} MB, {width * height * channels / len(data):.1f}:1",
                     file_contenders(os.path.join(folder, name)), 1))
    magick = kinds.imagemagick()
    for alpha in (False, True):
        image = kinds.screenshot_like(SHOT_WIDTH, SHOT_HEIGHT, alpha=alpha)
        mode = "RGBA" if alpha else "RGB"
        pixels = SHOT_WIDTH * SHOT_HEIGHT * len(mode)
        add_file(f"screenshot {mode}, Pillow", f"shot-{mode}-pillow.png", kinds.pillow_png(image), "Pillow", pixels)
        if magick:
            add_file(f"screenshot {mode}, ImageMagick", f"shot-{mode}-magick.png",
                     kinds.imagemagick_png(magick, image), "ImageMagick", pixels)
        else:
            made.append((f"screenshot {mode}, ImageMagick", "ImageMagick's convert not installed", None, 1))
    for alpha in (False, True):
        image = kinds.flat_art(SHOT_WIDTH, SHOT_HEIGHT, alpha=alpha)
        data, writer = kinds.flat_art_png(image, imagecodecs, cv2)
        mode = "RGBA" if alpha else "RGB"
        if data is None:
            made.append((f"flat art {mode}, filter None", "no libpng writer (imagecodecs, OpenCV)", None, 1))
        else:
            add_file(f"flat art {mode}, filter None", f"flat-{mode}.png", data, writer, SHOT_WIDTH * SHOT_HEIGHT * len(mode))
    icons = kinds.icon_pngs(ICONS)
    rgba = sum(data[25] == 6 for data in icons)
    made.append((f"{ICONS} icons from bytes (total)",
                 f"16-48 px, {rgba} RGBA, {min(map(len, icons))}-{max(map(len, icons))} bytes, Pillow",
                 bytes_contenders(icons), 1))
    tiny = kinds.one_by_one()
    contenders = bytes_contenders([tiny])
    line = "[SimpleImage] Opened image: 1x1, channels=3"
    contenders["report line"] = lambda: print(line)
    made.append(("1x1 from bytes (per call)", f"{len(tiny)} bytes, Pillow", repeated(contenders, TINY_CALLS), TINY_CALLS))
    return made


def kind_goals(label):
    """(goal ÷ libspng, goal ÷ libdeflate inflate) of a kind, None for none."""
    if label.startswith("photo"):
        return 0.45, 0.8
    if label.startswith("screenshot") or label.startswith("flat art"):
        return 0.5, 1.0
    if "icons" in label:
        return 0.6, None
    return None, None


def time_text(seconds):
    return f"{seconds * 1e6:.2f} µs" if seconds < 1e-4 else ms(seconds)


def measure_kinds(folder, goals):
    made = make_kinds(folder)
    print(f"open of every kind of PNG, medians of {KIND_ROUNDS} interleaved rounds ({TINY_ROUNDS} rounds of "
          f"{TINY_CALLS} calls for 1x1); ours ÷ each peer, in wall time")
    print("| image | file | ours | " + " | ".join(title for _, title in KIND_PEERS) + " |")
    print("|---|---|---|" + "---|" * len(KIND_PEERS))
    for label, description, contenders, per in made:
        if contenders is None:
            print(f"| {label} | {description} | n/a |" + " n/a |" * len(KIND_PEERS))
            times = {}
        else:
            with contextlib.redirect_stdout(NullWriter()):
                times = interleaved(contenders, TINY_ROUNDS if per > 1 else KIND_ROUNDS)
            times = {name: t and t / per for name, t in times.items()}
            ours = times["ours"]
            cells = [f"{ours / times[name]:.2f}" if times.get(name) else "n/a" for name, _ in KIND_PEERS]
            print(f"| {label} | {description} | {time_text(ours)} | " + " | ".join(cells) + " |")
        spng_goal, deflate_goal = kind_goals(label)
        ours = times.get("ours")
        for peer, goal in [("libspng", spng_goal), ("libdeflate", deflate_goal)]:
            if goal is not None:
                other = times.get(peer)
                title = "libspng (imagecodecs)" if peer == "libspng" else "libdeflate bare inflate of its IDAT data"
                goals.add(f"open ÷ {title}, {label}", ratio(ours, other), goal,
                          detail=other and ours and f"{time_text(ours)} / {time_text(other)}")
        if "report line" in times and ours is not None:
            beyond = (ours - times["report line"]) * 1e6
            goals.add("open of a 1x1 PNG from bytes beyond the report line, µs", beyond, 2,
                      detail=f"{time_text(ours)} - {time_text(times['report line'])}")
    print(flush=True)
