"""Type information and run-time signatures.

The stub Tavolin/simpleImage_ext.pyi and the py.typed marker are installed next to
the compiled module; mypy's stubtest compares the stub with the real objects, and
mypy --strict checks the examples and a short piece of typed user code against it.
Everything runs from a scratch folder so that the installed package, the one users
get, is what is checked. The names, qualified names, defaults and annotations of
the callables are covered by test_module.py; here the signatures are checked the
way users reach them (through the class, through an instance) and as help() shows
them.
"""

import ast
import importlib.util
import inspect
import os
import pathlib
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

ROOT = pathlib.Path(__file__).resolve().parents[1]
INSTALLED = pathlib.Path(m.__file__).parent
STUB = INSTALLED / "simpleImage_ext.pyi"
OWNER = "Tavolin.simpleImage_ext.SimpleImage"

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")


def run_module(args, cwd):
    """Runs `python -m args...` in cwd and returns (exit status, output)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    result = subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    return result.returncode, result.stdout + result.stderr


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


# --- the stub as shipped ------------------------------------------------------


def test_stub_and_marker_are_installed_with_the_module():
    assert (INSTALLED / "py.typed").is_file()
    assert STUB.is_file()
    source = ROOT / "Tavolin" / "simpleImage_ext.pyi"
    if source.is_file() and source.resolve() != STUB.resolve():
        # Running from a checkout: the checks below would otherwise test an old stub.
        assert STUB.read_text() == source.read_text(), "the installed stub is stale: rerun scripts/setup"


def declared_names(body):
    """Names a stub body declares for its users (re-exported imports included)."""
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # In a stub only "import x as x" and "from y import x as x" re-export.
            names.update(a.asname for a in node.names if a.asname == a.name)
    return names


def test_stub_declares_every_runtime_name():
    """stubtest reports missing public names only; this covers the private ones too."""
    tree = ast.parse(STUB.read_text())
    module_names = declared_names(tree.body)
    runtime = {n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))}
    assert runtime - module_names == set()

    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "SimpleImage"]
    class_names = declared_names(cls.body)
    runtime = set(vars(SimpleImage)) - {"__doc__", "__module__"}
    assert runtime - class_names == set()


@needs_mypy
def test_stubtest_agrees_with_the_module(tmp_path):
    status, output = run_module(["mypy.stubtest", "Tavolin.simpleImage_ext"], cwd=tmp_path)
    assert status == 0, output


@needs_mypy
def test_examples_type_check_strictly(tmp_path, mypy_cache):
    status, output = run_module(
        ["mypy", "--strict", "--cache-dir", str(mypy_cache), str(ROOT / "examples")], cwd=tmp_path
    )
    assert status == 0, output


# Never run, only type-checked. --strict reports an ignore comment that is not
# needed, so each marked line must stay an error: the calls the module refuses at
# run time are refused by the type checker as well.
USER_CODE = """
    from pathlib import Path
    from typing import assert_type

    import Tavolin.simpleImage_ext as m
    from Tavolin import __version__
    from Tavolin.simpleImage_ext import SimpleImage


    class Sub(SimpleImage):
        pass


    img = SimpleImage(2, 1, b"abcdef", png_filters=bytearray(1), bmp_header={"xppm": 2835})
    assert_type(__version__, str)
    assert_type(Sub.open("picture.png"), Sub)
    assert_type(Sub.open(img), SimpleImage)  # an image is passed through, not converted
    assert_type(Sub(1, 1, b"abc")._copy(), SimpleImage)
    assert_type(img._png_chunks, list[tuple[bytes, bytes | None, int]] | None)
    assert_type(SimpleImage._streamToImage(m.BytesIO(b""))[6], dict[str, int] | None)
    img.width = 2.9
    img._putPixel((0, 0), (256, -1, 7.9))
    img._bmp_header = "anything"
    del img._alpha, img.pixels
    m._writeBmp(Path("out.bmp"), 1, 1, [1, 2, 3], {"xppm": 100.9})

    img.save(Path("out.png"))  # type: ignore[arg-type]
    img._getPixel([0, 0])  # type: ignore[arg-type]
    img.pixels = b"abcdef"  # type: ignore[assignment]
    img.size = (1, 1)  # type: ignore[misc]
    SimpleImage.open(memoryview(b""))  # type: ignore[call-overload]
    m._makeChunk(b"IEND", bytearray())  # type: ignore[arg-type]
    m._split_idat_payload(b"data", (4,))  # type: ignore[arg-type]
"""


@needs_mypy
def test_user_code_type_checks_against_the_stub(tmp_path, mypy_cache):
    usage = tmp_path / "usage.py"
    usage.write_text(textwrap.dedent(USER_CODE))
    status, output = run_module(["mypy", "--strict", "--cache-dir", str(mypy_cache), str(usage)], cwd=tmp_path)
    assert status == 0, output


# --- signatures as users see them ---------------------------------------------

IMG = SimpleImage(1, 1, bytes(3))
BOUND = f" method of {OWNER} instance"
CLASS_BOUND = f" class method of {OWNER}"

SIGNATURES = [
    # (how it is reached, what inspect.signature() shows, what help() adds after it)
    ("m._readChunk", "(stream) -> 'Tuple[bytes, bytes]'", ""),
    ("m._makeChunk", "(chunkType: 'bytes', data: 'bytes') -> 'bytes'", ""),
    ("m._writePng", "(path, width, height, pixels, alpha=None, filter_types=None) -> 'None'", ""),
    ("m._split_idat_payload", "(data, lengths)", ""),
    ("m._writePngWithChunks", "(path, width, height, pixels, alpha, chunks, filter_types=None)", ""),
    ("m._writeBmp", "(path, width, height, pixels, meta=None) -> 'None'", ""),
    (
        "SimpleImage",
        "(width, height, pixels, alpha=None, png_chunks=None, bmp_header=None, png_filters=None)",
        "",
    ),
    ("SimpleImage.open", "(source: 'ImageInput') -> 'SimpleImage'", CLASS_BOUND),
    ("IMG.open", "(source: 'ImageInput') -> 'SimpleImage'", CLASS_BOUND),
    ("SimpleImage._streamToImage", "(stream)", ""),
    ("IMG._streamToImage", "(stream)", ""),
    ("SimpleImage._getPixel", "(self, coords: 'Tuple[int, int]') -> 'Tuple[int, int, int]'", ""),
    ("IMG._getPixel", "(coords: 'Tuple[int, int]') -> 'Tuple[int, int, int]'", BOUND),
    (
        "SimpleImage._putPixel",
        "(self, coords: 'Tuple[int, int]', value: 'Sequence[int]') -> 'None'",
        "",
    ),
    ("IMG._putPixel", "(coords: 'Tuple[int, int]', value: 'Sequence[int]') -> 'None'", BOUND),
    ("SimpleImage._copy", "(self) -> 'SimpleImage'", ""),
    ("IMG._copy", "() -> 'SimpleImage'", BOUND),
    ("SimpleImage.save", "(self, path: 'str') -> 'None'", ""),
    ("IMG.save", "(path: 'str') -> 'None'", BOUND),
    ("SimpleImage.__reduce__", "(self)", ""),
    ("IMG.__reduce__", "()", BOUND),
    ("SimpleImage.__setstate__", "(self, state)", ""),
    ("IMG.__setstate__", "(state)", BOUND),
]


def help_lines(obj):
    """The lines help(obj) prints, with signatures that pydoc wraps joined again."""
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    text = re.sub(r"\(\n[ |]*", "(", text)
    text = re.sub(r",\n[ |]*", ", ", text)
    text = re.sub(r"\n[ |]*\)", ")", text)
    return [line.strip(" |") for line in text.splitlines()]


@pytest.mark.parametrize("expression, signature, bound_to", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_signature_and_help(expression, signature, bound_to):
    obj = eval(expression, {"m": m, "SimpleImage": SimpleImage, "IMG": IMG})
    assert str(inspect.signature(obj)) == signature
    name = expression.rpartition(".")[2]
    assert name + signature + bound_to in help_lines(obj)


def test_class_help_lists_the_public_callables():
    lines = help_lines(SimpleImage)
    assert "class SimpleImage(builtins.object)" in lines
    for line in [
        "SimpleImage(width, height, pixels, alpha=None, png_chunks=None, bmp_header=None, png_filters=None)",
        "save(self, path: 'str') -> 'None'",
        "open(source: 'ImageInput') -> 'SimpleImage'",
        "__reduce__(self)",
        "__setstate__(self, state)",
        "height",
        "pixels",
        "size",
        "width",
    ]:
        assert line in lines
