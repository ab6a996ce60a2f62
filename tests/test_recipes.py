"""The README's recipes and its command-line examples, run as written.

Every python block under "## Recipes" and "## Many files" runs as a script of
its own, in a fresh folder holding photo.png (RGBA, written by Pillow with a
text chunk) and photos/ (three PNGs); what it prints and writes is checked with
Pillow and pngkit, and what the batch recipes write against Tavolin.batch run
here with its default thread pool. The console block under "## Command line"
is replayed on a file made the way it describes, and must show what the tool
prints; so is the one under "## Many files", in the recipes' folder, but for
the seconds its summaries give.
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image, PngImagePlugin

import pngkit
from Tavolin import batch

README = Path(__file__).resolve().parent.parent / "README.md"
W, H = 24, 16
RGB = pngkit.photo_like(W, H, seed=3)
ALPHA = bytes((x * 11 + y * 5) % 256 for y in range(H) for x in range(W))
REPORT = re.compile(r"\[SimpleImage\] Opened image: \d+x\d+, channels=[34]")


def section(title):
    """The README text under a "## " heading, up to the next one."""
    text = README.read_text(encoding="utf-8")
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", text, re.M | re.S)
    assert match, f"no section {title!r} in the README"
    return match.group(1)


def recipes(title="Recipes"):
    """{recipe heading: [its python blocks]} of a section, in README order."""
    found = {}
    for part in re.split(r"^### ", section(title), flags=re.M)[1:]:
        heading, _, body = part.partition("\n")
        found[heading] = re.findall(r"^```python\n(.*?)^```", body, re.M | re.S)
    return found


@pytest.fixture
def folder(tmp_path):
    im = Image.frombytes("RGB", (W, H), RGB)
    im.putalpha(Image.frombytes("L", (W, H), ALPHA))
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "recipe")
    im.save(tmp_path / "photo.png", pnginfo=info)
    (tmp_path / "photos").mkdir()
    for k in range(3):
        size = (5 + k, 3 + k)
        Image.frombytes("RGB", size, pngkit.photo_like(*size, seed=k)).save(tmp_path / "photos" / f"{k}.png")
    return tmp_path


def run_script(folder, code, env=None):
    script = folder / "recipe.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True, text=True,
                            timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout


def pillow_rgb(path):
    with Image.open(path) as im:
        return im.format, im.mode, im.size, im.convert("RGB").tobytes()


def check_converting(folder, outputs):
    (out,) = outputs
    assert all(REPORT.fullmatch(line) for line in out.splitlines()) and len(out.splitlines()) == 2
    assert pillow_rgb(folder / "photo.bmp") == ("BMP", "RGB", (W, H), RGB)
    assert pillow_rgb(folder / "photo-again.png") == ("PNG", "RGB", (W, H), RGB)
    fresh = pngkit.decode_png((folder / "photo-again.png").read_bytes())
    assert fresh["chunk_types"] == [b"IHDR", b"IDAT", b"IEND"]


def check_silencing(folder, outputs):
    assert outputs == [f"({W}, {H})\n"]


def check_many_files(folder, outputs):
    assert outputs == ["3 images\n", "3 images\n"]  # processes, then threads


def check_chunk_list(folder, outputs):
    chunks = pngkit.parse_chunks((folder / "photo.png").read_bytes())
    assert b"tEXt" in [kind for kind, _ in chunks]
    assert outputs == ["".join(f"{kind.decode()} {len(data)}\n" for kind, data in chunks)]


CHECKS = {
    "Converting between PNG and BMP": check_converting,
    "Silencing the report line": check_silencing,
    "Opening many files": check_many_files,
    "Reading just a PNG's chunk list": check_chunk_list,
}


def test_every_recipe_is_checked():
    found = recipes()
    assert list(found) == list(CHECKS)
    assert all(found.values())


@pytest.mark.parametrize("heading", CHECKS)
def test_recipe(folder, heading):
    blocks = recipes()[heading]
    CHECKS[heading](folder, [run_script(folder, code) for code in blocks])


def same_files(folder, written, to):
    """The files a recipe wrote are those Tavolin.batch writes here from photos/."""
    expected = batch.convert(folder / "photos", folder / "expected", to=to)
    assert sorted(p.name for p in (folder / written).iterdir()) == sorted(
        os.path.basename(r.destination) for r in expected)
    for result in expected:
        assert (folder / written / os.path.basename(result.destination)).read_bytes() == Path(
            result.destination).read_bytes()


def check_from_python(folder, outputs):
    (out,) = outputs
    lines = out.splitlines()
    # progress: in the order the files finished, which threads decide
    progress = [line.split() for line in lines[:4]]
    assert [p[0] for p in progress] == ["1/4", "2/4", "3/4", "4/4"]
    assert sorted(p[1] for p in progress) == ["photo.png", "photos/0.png", "photos/1.png", "photos/2.png"]
    assert {p[2] for p in progress} == {"converted"}
    assert lines[4:] == [
        "photo.png the alpha channel is dropped (BMP has none)",
        "converted/0.bmp 5 3 2835", "converted/1.bmp 6 4 2835", "converted/2.bmp 7 5 2835",
        f"converted/photo.bmp {W} {H} 2835",
    ]
    assert pillow_rgb(folder / "converted" / "photo.bmp") == ("BMP", "RGB", (W, H), RGB)


def check_dask(folder, outputs):
    assert outputs == ["3 converted on the cluster\n"]
    same_files(folder, "on-dask", "png")


def check_other_executors(folder, outputs):
    assert outputs == ["['converted', 'converted', 'converted']\n"]
    same_files(folder, "as-bmp", "bmp")


MANY_FILES_CHECKS = {
    "From Python": check_from_python,
    "On a Dask cluster": check_dask,
    "Other executors": check_other_executors,
}


def test_every_many_files_recipe_is_checked():
    found = recipes("Many files")
    assert list(found) == list(MANY_FILES_CHECKS)
    assert all(found.values())


@pytest.mark.parametrize("heading", MANY_FILES_CHECKS)
def test_many_files_recipe(folder, heading):
    env = None
    if heading == "On a Dask cluster":
        pytest.importorskip("distributed")
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            # Dask's client leaves a daemon thread running as the interpreter
            # exits, whose state the interpreter never frees: no leak check
            # at exit (memory errors are still caught).
            env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    blocks = recipes("Many files")[heading]
    MANY_FILES_CHECKS[heading](folder, [run_script(folder, code, env) for code in blocks])


def replay(console, cwd):
    """The console block's commands run again, each followed by what it printed."""
    shown = []
    for line in console.splitlines():
        if not line.startswith("$ "):
            continue  # what the commands printed: made again
        command = shlex.split(line[2:])
        assert command[:3] == ["python", "-m", "Tavolin"]
        result = subprocess.run([sys.executable, *command[1:]], cwd=cwd, capture_output=True, text=True,
                                timeout=120)
        shown.append(line)
        shown.extend((result.stdout + result.stderr).splitlines())
    return shown


def test_many_files_example(folder):
    (console,) = re.findall(r"^```console\n(.*?)^```", section("Many files"), re.M | re.S)
    seconds = re.compile(r"\d+\.\d\d s\)$")
    shown = [seconds.sub("(time) s)", line) for line in replay(console, folder)]
    assert shown == [seconds.sub("(time) s)", line) for line in console.splitlines()]


def test_command_line_example(tmp_path):
    """The example's photo.png: 64x48 photo-like samples, saved by Pillow with two text chunks."""
    im = Image.frombytes("RGB", (64, 48), pngkit.photo_like(64, 48))
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "Harbour at dusk")
    info.add_text("Author", "A. Painter")
    im.save(tmp_path / "photo.png", pnginfo=info)

    (console,) = re.findall(r"^```console\n(.*?)^```", section("Command line"), re.M | re.S)
    assert replay(console, tmp_path) == console.splitlines()
