"""The module as the interpreter sees it: import, namespace and callables."""

import importlib
import importlib.machinery
import inspect
import io
import pathlib
import re
import struct
import subprocess
import sys
import textwrap
import typing
import zlib

import pytest

import Tavolin.simpleImage_ext as m
from Tavolin.simpleImage_ext import SimpleImage

MODULE = "Tavolin.simpleImage_ext"


def run_python(code):
    """Runs code in a fresh interpreter and returns its standard output."""
    result = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_loaded_from_the_compiled_extension():
    assert m.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert m.__name__ == MODULE
    assert m.__doc__ is None
    assert isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader)


def test_compiled_module_wins_from_the_repository_root():
    """Run from the source tree, the folder of the module's sources must not shadow it."""
    root = pathlib.Path(__file__).resolve().parents[1]
    out = subprocess.run(
        [sys.executable, "-c", "import Tavolin.simpleImage_ext as m; print(m.__file__)"],
        cwd=root,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_namespace_order_and_values():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == [
        "SimpleImage",
        "struct",
        "zlib",
        "BytesIO",
        "Path",
        "List",
        "Sequence",
        "Tuple",
        "Union",
        "PNG_SIGNATURE",
        "ImageInput",
        "_readChunk",
        "_makeChunk",
        "_writePng",
        "_split_idat_payload",
        "_writePngWithChunks",
        "_writeBmp",
    ]
    assert m.struct is struct and m.zlib is zlib
    assert m.BytesIO is io.BytesIO and m.Path is pathlib.Path
    assert (m.List, m.Sequence, m.Tuple, m.Union) == (
        typing.List,
        typing.Sequence,
        typing.Tuple,
        typing.Union,
    )


def test_png_signature():
    assert m.PNG_SIGNATURE == b"\x89PNG\r\n\x1a\n"
    assert type(m.PNG_SIGNATURE) is bytes


def test_image_input():
    members = typing.get_args(m.ImageInput)
    assert members[:4] == (str, pathlib.Path, bytes, bytearray)
    assert members[4] == typing.ForwardRef("SimpleImage")
    assert members[4] is not SimpleImage


@pytest.mark.parametrize("name", ["_loadPng", "_loadBmp", "_write_png_bytes", "_applyPngFilter"])
def test_internal_routines_are_not_exposed(name):
    assert not hasattr(m, name)


def test_reimport_returns_the_same_module_without_rerunning():
    sentinel = object()
    saved = m.zlib
    m.zlib = sentinel
    try:
        assert importlib.reload(m) is m
        del sys.modules[MODULE]
        again = importlib.import_module(MODULE)
        assert again is m
        assert m.zlib is sentinel  # the execution step did not run again
    finally:
        sys.modules[MODULE] = m
        m.zlib = saved


def test_second_execution_step_is_refused():
    out = run_python(
        """
        import ctypes, types
        import Tavolin.simpleImage_ext as m
        init = ctypes.PyDLL(m.__file__).PyInit_simpleImage_ext
        init.restype = ctypes.c_void_p
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        try:
            exec_def(types.ModuleType("other"), init())
        except RuntimeError as exc:
            print("RuntimeError", exc)
        """
    )
    assert out.startswith("RuntimeError")


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_second_interpreter_is_refused(config):
    out = run_python(
        f"""
        import _interpreters
        import Tavolin.simpleImage_ext
        interp = _interpreters.create({config!r})
        failure = _interpreters.run_string(interp, "import Tavolin.simpleImage_ext")
        print(failure.type.__name__)
        _interpreters.destroy(interp)
        """
    )
    assert out.strip() == "ImportError"


# --- callables ----------------------------------------------------------------

CALLABLES = {
    # qualname: (signature text, defaults, annotations)
    "_readChunk": ("(stream) -> 'Tuple[bytes, bytes]'", None, {"return": "Tuple[bytes, bytes]"}),
    "_makeChunk": (
        "(chunkType: 'bytes', data: 'bytes') -> 'bytes'",
        None,
        {"chunkType": "bytes", "data": "bytes", "return": "bytes"},
    ),
    "_writePng": (
        "(path, width, height, pixels, alpha=None, filter_types=None) -> 'None'",
        (None, None),
        {"return": "None"},
    ),
    "_split_idat_payload": ("(data, lengths)", None, {}),
    "_writePngWithChunks": (
        "(path, width, height, pixels, alpha, chunks, filter_types=None)",
        (None,),
        {},
    ),
    "_writeBmp": ("(path, width, height, pixels, meta=None) -> 'None'", (None,), {"return": "None"}),
    "SimpleImage.save": ("(self, path: 'str') -> 'None'", None, {"path": "str", "return": "None"}),
    "SimpleImage.open": (
        "(cls, source: 'ImageInput') -> 'SimpleImage'",
        None,
        {"source": "ImageInput", "return": "SimpleImage"},
    ),
    "SimpleImage._streamToImage": ("(stream)", None, {}),
    "SimpleImage._getPixel": (
        "(self, coords: 'Tuple[int, int]') -> 'Tuple[int, int, int]'",
        None,
        {"coords": "Tuple[int, int]", "return": "Tuple[int, int, int]"},
    ),
    "SimpleImage._putPixel": (
        "(self, coords: 'Tuple[int, int]', value: 'Sequence[int]') -> 'None'",
        None,
        {"coords": "Tuple[int, int]", "value": "Sequence[int]", "return": "None"},
    ),
    "SimpleImage._copy": ("(self) -> 'SimpleImage'", None, {"return": "SimpleImage"}),
    "SimpleImage.__reduce__": ("(self)", None, {}),
    "SimpleImage.__setstate__": ("(self, state)", None, {}),
}


def lookup(qualname):
    """The function object itself (unwrapped from staticmethod/classmethod)."""
    owner, _, name = qualname.rpartition(".")
    func = vars(SimpleImage)[name] if owner else getattr(m, name)
    return getattr(func, "__func__", func)


@pytest.mark.parametrize("qualname", CALLABLES)
def test_callable_introspection(qualname):
    signature, defaults, annotations = CALLABLES[qualname]
    func = lookup(qualname)
    assert func.__name__ == qualname.rpartition(".")[2]
    assert func.__qualname__ == qualname
    assert func.__module__ == MODULE
    assert func.__defaults__ == defaults
    assert func.__annotations__ == annotations
    assert str(inspect.signature(func)) == signature


def test_class_signature_and_doc():
    assert str(inspect.signature(SimpleImage)) == (
        "(width, height, pixels, alpha=None, png_chunks=None, bmp_header=None, png_filters=None)"
    )
    doc = SimpleImage.__doc__
    assert doc.count(".") == 1 and "compiled extension" in doc
    assert [n for n in vars(SimpleImage) if not n.startswith("__")][:8] == [
        "size",
        "width",
        "height",
        "pixels",
        "_alpha",
        "_png_chunks",
        "_png_filters",
        "_bmp_header",
    ]


def test_class_and_static_methods():
    assert isinstance(vars(SimpleImage)["open"], classmethod)
    assert isinstance(vars(SimpleImage)["_streamToImage"], staticmethod)
    assert str(inspect.signature(SimpleImage.open)) == "(source: 'ImageInput') -> 'SimpleImage'"
    assert SimpleImage.open.__self__ is SimpleImage
    img = SimpleImage(1, 1, bytes(3))
    assert img._streamToImage is SimpleImage._streamToImage
    order = list(vars(SimpleImage))
    installed = ["_streamToImage", "open", "_getPixel", "_putPixel", "_copy", "save"]
    assert sorted(installed, key=order.index) == installed


def test_methods_bind_like_python_functions():
    img = SimpleImage(1, 1, b"abc")
    bound = img._getPixel
    assert bound.__self__ is img and bound.__func__ is vars(SimpleImage)["_getPixel"]
    assert str(inspect.signature(bound)) == "(coords: 'Tuple[int, int]') -> 'Tuple[int, int, int]'"
    assert SimpleImage._getPixel(img, (0, 0)) == (97, 98, 99)
    assert img._getPixel(coords=(0, 0)) == (97, 98, 99)
    assert img._putPixel(value=(1, 2, 3), coords=(0, 0)) is None
    with pytest.raises(TypeError, match="requires a 'Tavolin.simpleImage_ext.SimpleImage' object"):
        SimpleImage._getPixel(5, (0, 0))
    with pytest.raises(TypeError, match="needs an argument"):
        SimpleImage._copy()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda i: i._getPixel(), "_getPixel() takes exactly 1 positional argument (0 given)"),
        (lambda i: i._getPixel((0, 0), 1), "_getPixel() takes exactly 1 positional argument (2 given)"),
        (lambda i: i._putPixel((0, 0)), "_putPixel() takes exactly 2 positional arguments (1 given)"),
        (lambda i: i._putPixel(value=1), "_putPixel() takes exactly 2 positional arguments (0 given)"),
        (lambda i: i._copy(1), "_copy() takes exactly 0 positional arguments (1 given)"),
        (lambda i: i._copy(deep=True), "_copy() got an unexpected keyword argument 'deep'"),
        # A missing required argument is reported before an unknown keyword.
        (lambda i: i._getPixel(xy=(0, 0)), "_getPixel() takes exactly 1 positional argument (0 given)"),
        (
            lambda i: i._putPixel((0, 0), (1, 2, 3), 4),
            "_putPixel() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda i: i._putPixel((0, 0), coords=(0, 0), value=1),
            "_putPixel() got multiple values for keyword argument 'coords'",
        ),
        (
            lambda i: i._putPixel((0, 0), bad=1, coords=(0, 0), value=1),
            "_putPixel() got an unexpected keyword argument 'bad'",
        ),
        (
            lambda i: i._putPixel((0, 0), value=(1, 2, 3), bad=1),
            "_putPixel() got an unexpected keyword argument 'bad'",
        ),
        (lambda i: i._getPixel(coords=(0, 0), bad=1), "_getPixel() got an unexpected keyword argument 'bad'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(SimpleImage(1, 1, bytes(3)))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "get, text",
    [
        (lambda i: SimpleImage._getPixel, "<function SimpleImage._getPixel at 0x{addr}>"),
        (lambda i: SimpleImage.save, "<function SimpleImage.save at 0x{addr}>"),
        (lambda i: SimpleImage.open, "<bound method SimpleImage.open of {cls!r}>"),
        (lambda i: i._getPixel, "<bound method SimpleImage._getPixel of {img!r}>"),
    ],
)
def test_method_reprs_show_qualified_names(get, text):
    img = SimpleImage(1, 1, bytes(3))
    pattern = re.escape(text.format(addr="ADDR", cls=SimpleImage, img=img)).replace("ADDR", "[0-9a-f]+")
    assert re.fullmatch(pattern, repr(get(img)))


def test_repeated_reimport_keeps_working(tmp_path):
    """Dropping the module from sys.modules and importing it again hands back
    the same working module, and leaks no reference to it or its class."""
    out = run_python(
        f"""
        import importlib, sys
        import Tavolin.simpleImage_ext as first
        path = {str(tmp_path / "small.png")!r}
        counts = []
        for _ in range(50):
            del sys.modules["Tavolin.simpleImage_ext"]
            m = importlib.import_module("Tavolin.simpleImage_ext")
            assert m is first
            img = m.SimpleImage(2, 1, bytes(range(6)))
            img.save(path)
            assert m.SimpleImage.open(path).pixels == img.pixels
            del img
            counts.append((sys.getrefcount(m), sys.getrefcount(m.SimpleImage)))
        assert len(set(counts[1:])) == 1, counts
        print("ok")
        """
    )
    assert out.splitlines()[-1] == "ok"
