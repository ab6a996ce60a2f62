"""docs/chunks.svg is what docs/chunk_figure.py draws with the current codec.

A change to the codec or to the script that changes the figure fails here
until the figure is drawn again: python docs/chunk_figure.py
"""

import importlib.util
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SCRIPT = REPO / "docs" / "chunk_figure.py"
FIGURE = REPO / "docs" / "chunks.svg"
NS = {"svg": "http://www.w3.org/2000/svg"}


@pytest.fixture(scope="module")
def figure():
    spec = importlib.util.spec_from_file_location("chunk_figure", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def fresh_svg(figure):
    return figure.figure_svg()


@pytest.fixture(scope="module")
def sequences(figure):
    return figure.chunk_sequences()


def test_committed_figure_is_current(fresh_svg):
    assert FIGURE.read_bytes() == fresh_svg.encode("utf-8"), (
        "docs/chunks.svg is out of date: run python docs/chunk_figure.py"
    )


def test_figure_shows_a_split_file_and_its_re_encoding(sequences):
    """The chunks the figure is drawn from show what its captions claim."""
    before, after = sequences
    types = [kind for kind, _ in before]
    assert types[0] == "IHDR" and types[-1] == "IEND" and types.count("tEXt") == 2
    idat_before = [n for kind, n in before if kind == "IDAT"]
    idat_after = [n for kind, n in after if kind == "IDAT"]
    assert len(idat_before) >= 3 and len(idat_after) >= 2
    # Everything but the image data comes back in place; the new image data
    # follows the source's IDAT sizes, the last piece taking what is left.
    assert [c for c in after if c[0] != "IDAT"] == [c for c in before if c[0] != "IDAT"]
    first = types.index("IDAT")
    assert [kind for kind, _ in after[first : first + len(idat_after)]] == ["IDAT"] * len(idat_after)
    assert idat_after[:-1] == idat_before[: len(idat_after) - 1]
    assert idat_after != idat_before  # the repainted block changed the image data


def test_figure_names_every_chunk(sequences):
    root = ET.parse(FIGURE).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    for name, chunks in zip(["before", "after"], sequences):
        column = root.find(f"svg:g[@id='{name}']", NS)
        assert column is not None, name
        boxes = [[t.text for t in box.iterfind("svg:text", NS)]
                 for box in column.iterfind("svg:g[@class='chunk']", NS)]
        assert boxes == [[kind, f"{length} bytes"] for kind, length in chunks]


def test_script_writes_the_figure(tmp_path, fresh_svg):
    out = tmp_path / "figure.svg"
    result = subprocess.run([sys.executable, "-P", str(SCRIPT), str(out)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == fresh_svg.encode("utf-8")
