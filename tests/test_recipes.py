"""The README's recipes and its command-line example, run as written.

Every python block under "## Recipes" runs as a script of its own, in a fresh
folder holding photo.png (RGBA, written by Pillow with a text chunk) and
photos/ (three PNGs); what it prints and writes is checked with Pillow and
pngkit. The console block under "## Command line" is replayed on a file made
the way it describes, and must show what the tool prints.
"""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image, PngImagePlugin

import pngkit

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


def recipes():
    """{recipe heading: [its python blocks]} in README order."""
    found = {}
    for part in re.split(r"^### ", section("Recipes"), flags=re.M)[1:]:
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


def run_script(folder, code):
    script = folder / "recipe.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True, text=True,
                            timeout=300)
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


def test_command_line_example(tmp_path):
    """The example's photo.png: 64x48 photo-like samples, saved by Pillow with two text chunks."""
    im = Image.frombytes("RGB", (64, 48), pngkit.photo_like(64, 48))
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "Harbour at dusk")
    info.add_text("Author", "A. Painter")
    im.save(tmp_path / "photo.png", pnginfo=info)

    (console,) = re.findall(r"^```console\n(.*?)^```", section("Command line"), re.M | re.S)
    shown = []
    for line in console.splitlines():
        if not line.startswith("$ "):
            continue  # what the commands printed: made again below
        command = shlex.split(line[2:])
        assert command[:3] == ["python", "-m", "Tavolin"]
        result = subprocess.run([sys.executable, *command[1:]], cwd=tmp_path, capture_output=True, text=True,
                                timeout=120)
        shown.append(line)
        shown.extend((result.stdout + result.stderr).splitlines())
    assert shown == console.splitlines()
