"""The command-line tool, `python -m Tavolin` and `tavolin`: `info` against
files read back by pngkit and files Pillow wrote, `convert` checked by Pillow,
every error as one line on stderr with nothing written, and argparse's usage
errors. Most cases call Tavolin.cli.main in the process; the entry points
themselves run as subprocesses."""

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image, PngImagePlugin

import pngkit
from Tavolin.cli import main

W, H = 7, 5  # an odd width: BMP rows are padded


def noise(n, seed):
    return random.Random(seed).randbytes(n)


RGB = noise(W * H * 3, 1)
ALPHA = noise(W * H, 2)


def pillow_png(path, alpha=False):
    """A PNG Pillow writes, with two text chunks."""
    im = Image.frombytes("RGB", (W, H), RGB)
    if alpha:
        im.putalpha(Image.frombytes("L", (W, H), ALPHA))
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "test card")
    info.add_text("Comment", "two text chunks")
    im.save(path, pnginfo=info)
    return path


@pytest.fixture
def files(tmp_path, monkeypatch):
    """Sample files in a scratch folder, which is also the working folder."""
    monkeypatch.chdir(tmp_path)
    pillow_png(tmp_path / "t.png")
    pillow_png(tmp_path / "rgba.png", alpha=True)
    Image.frombytes("RGB", (W, H), RGB).save(tmp_path / "pillow.bmp", dpi=(300, 150))
    (tmp_path / "split.png").write_bytes(
        pngkit.build_png(W, H, RGB, filters=[0, 1, 2, 3, 4], idat_sizes=[20, 20, 20],
                         before_idat=[(b"gAMA", bytes(4))])
    )
    (tmp_path / "topdown.bmp").write_bytes(
        pngkit.build_bmp(W, H, RGB, top_down=True, xppm=-1, yppm=7, clr_used=3, clr_important=2)
    )
    (tmp_path / "notes.txt").write_bytes(b"just some text\n")
    png = bytearray(pngkit.build_png(W, H, RGB))
    png[30] ^= 0xFF  # in IHDR's CRC
    (tmp_path / "crc.png").write_bytes(bytes(png))
    (tmp_path / "grey.png").write_bytes(
        pngkit.build_png(W, H, RGB, ihdr=pngkit.ihdr_data(W, H, 0), raw=bytes(H * (W + 1)))
    )
    return tmp_path


def run(argv, capsys):
    """(exit status, stdout, stderr) of the tool in this process."""
    try:
        status = main(argv)
    except SystemExit as exit:  # argparse: --help and usage errors
        status = exit.code
    out, err = capsys.readouterr()
    return status, out, err


# --- info ---------------------------------------------------------------------


def expected_png(path):
    """What info must say of a PNG, from pngkit's independent parse."""
    decoded = pngkit.decode_png(path.read_bytes())
    chunks = []
    for kind, body in decoded["chunks"]:
        if kind == b"IDAT" and chunks and chunks[-1]["type"] == "IDAT":
            chunks[-1]["sizes"].append(len(body))
        elif kind == b"IDAT":
            chunks.append({"type": "IDAT", "sizes": [len(body)]})
        else:
            chunks.append({"type": kind.decode(), "length": len(body)})
    for entry in chunks:
        if entry["type"] == "IDAT":
            entry.update(count=len(entry["sizes"]), length=sum(entry["sizes"]))
    filters = sorted(set(decoded["filters"]))
    return decoded, chunks, filters


@pytest.mark.parametrize("name", ["t.png", "rgba.png", "split.png"])
def test_info_json_png_matches_an_independent_parse(files, capsys, name):
    decoded, chunks, filters = expected_png(files / name)
    status, out, err = run(["info", "--json", name], capsys)
    assert (status, err) == (0, "")
    (report,) = json.loads(out)
    assert report["file"] == name
    assert (report["format"], report["width"], report["height"]) == ("PNG", W, H)
    assert report["channels"] == (4 if decoded["alpha"] else 3)
    assert report["chunks"] == chunks
    assert [f["type"] for f in report["filters"]] == filters
    assert [f["rows"] for f in report["filters"]] == [decoded["filters"].count(f) for f in filters]


def test_info_lists_the_text_and_image_chunks_of_a_pillow_png(files, capsys):
    decoded, _, _ = expected_png(files / "t.png")
    idat = decoded["idat_sizes"]
    status, out, err = run(["info", "t.png"], capsys)
    assert (status, err) == (0, "")
    assert "[SimpleImage]" not in out  # the report line of open is not printed
    lines = out.splitlines()
    assert lines[0] == f"t.png: PNG, {W}x{H}, 3 channels"
    chunk_lines = [line.split()[0] for line in lines[2:-1]]
    assert chunk_lines == ["IHDR", "tEXt", "tEXt", "IDAT", "IEND"]
    assert f"    IDAT  {len(idat)} chunk{'s' * (len(idat) > 1)}, {sum(idat)} bytes" in lines
    assert "    tEXt  15 bytes" in lines  # "Title\0test card"
    assert lines[-1].startswith("  filters: ")


def test_info_text_of_split_image_data(files, capsys):
    status, out, _ = run(["info", "split.png"], capsys)
    sizes = pngkit.decode_png((files / "split.png").read_bytes())["idat_sizes"]
    assert len(sizes) == 3
    assert f"    IDAT  3 chunks, {sum(sizes)} bytes ({', '.join(map(str, sizes))})" in out.splitlines()
    assert out.splitlines()[-1] == "  filters: 0 None (1 row), 1 Sub (1 row), 2 Up (1 row), 3 Average (1 row), 4 Paeth (1 row)"


@pytest.mark.parametrize(
    "name, header, bottom_up",
    [
        ("pillow.bmp", {"xppm": 11811, "yppm": 5906, "clrUsed": 0, "clrImportant": 0}, True),
        ("topdown.bmp", {"xppm": -1, "yppm": 7, "clrUsed": 3, "clrImportant": 2}, False),
    ],
)
def test_info_bmp(files, capsys, name, header, bottom_up):
    status, out, err = run(["info", "--json", name], capsys)
    assert (status, err) == (0, "")
    assert json.loads(out) == [{"file": name, "format": "BMP", "width": W, "height": H, "channels": 3,
                                "header": header, "bottom_up": bottom_up}]
    status, out, _ = run(["info", name], capsys)
    assert out.splitlines() == [
        f"{name}: BMP, {W}x{H}, 3 channels",
        f"  resolution: {header['xppm']} x {header['yppm']} pixels per metre",
        f"  palette counts: {header['clrUsed']} used, {header['clrImportant']} important",
        f"  rows: {'bottom-up' if bottom_up else 'top-down'}",
    ]


@pytest.mark.parametrize(
    "bad, message",
    [
        ("missing.png", "No such file or directory"),
        ("notes.txt", "Unsupported image format"),
        ("crc.png", "Corrupted PNG chunk detected"),
        ("grey.png", "Only RGB/RGBA PNG images are supported"),
    ],
)
@pytest.mark.parametrize("as_json", [False, True])
def test_info_reports_a_bad_file_and_goes_on(files, capsys, bad, message, as_json):
    status, out, err = run(["info", *(["--json"] if as_json else []), "t.png", bad, "pillow.bmp"], capsys)
    assert status == 1
    assert err == f"tavolin: {bad}: {message}\n"
    if as_json:  # several files: JSON Lines
        assert [json.loads(line)["file"] for line in out.splitlines()] == ["t.png", "pillow.bmp"]
    else:
        assert [line.split(":")[0] for line in out.splitlines() if not line.startswith(" ")] == [
            "t.png", "pillow.bmp"]


# --- convert ------------------------------------------------------------------


def pillow_pixels(path):
    with Image.open(path) as im:
        return im.format, im.mode, im.size, im.convert("RGB").tobytes(), im.info


@pytest.mark.parametrize("src", ["t.png", "rgba.png"])
@pytest.mark.parametrize("dst", ["out.bmp", "OUT.Bmp"])
def test_convert_png_to_bmp(files, capsys, src, dst):
    status, out, err = run(["convert", src, dst], capsys)
    assert (status, out) == (0, "")
    if src == "rgba.png":
        assert err == "tavolin: rgba.png: the alpha channel is dropped (BMP has none)\n"
    else:
        assert err == ""
    fmt, mode, size, rgb, _ = pillow_pixels(files / dst)
    assert (fmt, mode, size, rgb) == ("BMP", "RGB", (W, H), RGB)


@pytest.mark.parametrize("dst", ["out.png", "out.PNG"])
def test_convert_bmp_to_a_fresh_png(files, capsys, dst):
    status, out, err = run(["convert", "pillow.bmp", dst], capsys)
    assert (status, out, err) == (0, "", "")
    assert pillow_pixels(files / dst)[:4] == ("PNG", "RGB", (W, H), RGB)
    assert pngkit.decode_png((files / dst).read_bytes())["chunk_types"] == [b"IHDR", b"IDAT", b"IEND"]


def test_convert_within_a_format_keeps_the_structure(files, capsys):
    assert run(["convert", "rgba.png", "copy.png"], capsys)[0] == 0
    copy = pngkit.decode_png((files / "copy.png").read_bytes())
    original = pngkit.decode_png((files / "rgba.png").read_bytes())
    assert (copy["rgb"], copy["alpha"]) == (RGB, ALPHA)
    assert copy["chunk_types"] == original["chunk_types"]
    assert pillow_pixels(files / "copy.png")[4]["Title"] == "test card"

    assert run(["convert", "topdown.bmp", "copy.bmp"], capsys)[0] == 0
    bmp = pngkit.parse_bmp((files / "copy.bmp").read_bytes())
    assert (bmp["rgb"], bmp["xppm"], bmp["yppm"], bmp["clr_used"], bmp["clr_important"]) == (RGB, -1, 7, 3, 2)


@pytest.mark.parametrize(
    "src, dst, named, message",
    [
        ("t.png", "t.jpg", "t.jpg", 'cannot tell the output format from ".jpg" (use .png or .bmp)'),
        ("t.png", "t", "t", "cannot tell the output format from no extension (use .png or .bmp)"),
        ("missing.png", "t.jpg", "t.jpg", 'cannot tell the output format from ".jpg" (use .png or .bmp)'),
        ("missing.png", "out.bmp", "missing.png", "No such file or directory"),
        ("notes.txt", "out.png", "notes.txt", "Unsupported image format"),
        ("crc.png", "out.bmp", "crc.png", "Corrupted PNG chunk detected"),
        ("grey.png", "out.png", "grey.png", "Only RGB/RGBA PNG images are supported"),
        ("t.png", "no/such/dir/out.bmp", "no/such/dir/out.bmp", "No such file or directory"),
    ],
)
def test_convert_refusals_are_one_line_and_write_nothing(files, capsys, src, dst, named, message):
    before = sorted(p.name for p in files.iterdir())
    status, out, err = run(["convert", src, dst], capsys)
    assert (status, out) == (1, "")
    assert err == f"tavolin: {named}: {message}\n"
    assert sorted(p.name for p in files.iterdir()) == before


# --- usage --------------------------------------------------------------------


@pytest.mark.parametrize(
    "argv", [[], ["bogus"], ["info"], ["info", "--bogus", "t.png"], ["convert", "t.png"],
             ["convert", "a.png", "b.png", "c.png"],
             # the batch form: -o needs --to, its options need -o, a format and a number of jobs
             ["convert", "t.png", "-o", "out"], ["convert", "t.png", "out.bmp", "--overwrite"],
             ["convert", "t.png", "out.bmp", "--jobs", "2"], ["convert", "t.png", "-o", "out", "--to", "gif"],
             ["convert", "t.png", "-o", "out", "--to", "bmp", "--jobs", "0"]]
)
def test_usage_errors_exit_2(files, capsys, argv):
    status, out, err = run(argv, capsys)
    assert (status, out) == (2, "")
    assert err.startswith("usage: tavolin") and "error:" in err


@pytest.mark.parametrize("argv", [["--help"], ["info", "--help"], ["convert", "-h"]])
def test_help(capsys, argv):
    status, out, err = run(argv, capsys)
    assert (status, err) == (0, "")
    assert out.startswith(f"usage: tavolin {' '.join(argv[:-1])}".rstrip())
    for word in {"--help": ["info", "convert"], "info": ["--json", "FILE"],
                 "convert": ["SRC", "DST", "-o DIR", "--to", "--jobs", "--overwrite", "--quiet"]}[argv[0]]:
        assert word in out


# --- the entry points ---------------------------------------------------------

TOOL = Path(sys.executable).with_name("tavolin")


@pytest.mark.parametrize("command, prog", [([sys.executable, "-m", "Tavolin"], "python -m Tavolin"),
                                           ([str(TOOL)], "tavolin")])
def test_entry_points(files, command, prog):
    def tool(*args):
        return subprocess.run([*command, *args], capture_output=True, text=True, timeout=120)

    shown = tool("info", "t.png")
    assert shown.returncode == 0, shown.stderr
    assert [line.split()[0] for line in shown.stdout.splitlines()[2:-1]] == ["IHDR", "tEXt", "tEXt", "IDAT", "IEND"]

    assert tool("convert", "t.png", "t.bmp").returncode == 0
    assert pillow_pixels(files / "t.bmp")[:4] == ("BMP", "RGB", (W, H), RGB)

    refused = tool("convert", "t.png", "t.jpg")
    assert refused.returncode == 1
    assert refused.stderr == f'{prog}: t.jpg: cannot tell the output format from ".jpg" (use .png or .bmp)\n'
    assert not (files / "t.jpg").exists()

    usage = tool("convert")
    assert usage.returncode == 2 and usage.stderr.startswith(f"usage: {prog} convert")


def test_the_tool_type_checks_strictly(tmp_path):
    pytest.importorskip("mypy")
    source = Path(__file__).resolve().parent.parent / "Tavolin"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull,
         str(source / "cli.py"), str(source / "batch.py"), str(source / "__main__.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
