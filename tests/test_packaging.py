"""The distributions: an sdist made from the working tree, a wheel built from
that unpacked sdist, and the wheel installed into a new virtual environment.

Everything is built once, by the module fixture, in temporary folders (about
twenty seconds). The builds run without build isolation and without an index,
with the scikit-build-core, cmake and ninja of the running environment, so no
network is needed.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest

REPO = Path(__file__).resolve().parent.parent

# Files an sdist must carry besides the C++ sources, for a build and for users.
SDIST_REQUIRED = [
    "CMakeLists.txt",
    "pyproject.toml",
    "README.md",
    "PKG-INFO",
    "Tavolin/__init__.py",
    "Tavolin/simpleImage_ext.pyi",
    "Tavolin/py.typed",
    "Tavolin/cli.py",
    "Tavolin/batch.py",
    "Tavolin/_file_work.py",
    "Tavolin/__main__.py",
]
# The licence files, at these paths in the sdist and under .dist-info/licenses/
# in the wheel: the project's own and those of what a binary may carry.
LICENSE_FILES = ["LICENSE", "LICENSES/zlib.txt"]
# Packaging is checked by the ordinary test run; under the sanitizer run
# (scripts/sanitize) the preloaded runtime would get in the compilers' way.
pytestmark = pytest.mark.skipif(
    os.environ.get("SIMPLEIMAGE_SANITIZE") == "1", reason="packaging is checked by the ordinary run"
)

WHEEL_REQUIRED = ["Tavolin/__init__.py", "Tavolin/simpleImage_ext.pyi", "Tavolin/py.typed", "Tavolin/cli.py",
                  "Tavolin/batch.py", "Tavolin/_file_work.py", "Tavolin/__main__.py"]
SOURCE_SUFFIXES = (".cpp", ".hpp", ".cc", ".c", ".h")


def run(command, cwd, timeout=600):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    result = subprocess.run([str(c) for c in command], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=timeout)
    if result.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                    f"{result.stdout}\n{result.stderr}")
    return result.stdout


def working_tree_files():
    """Tracked and untracked files that git does not ignore, relative to the repository."""
    if shutil.which("git") is None:
        pytest.skip("git is needed to list the working tree")
    listed = run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                 cwd=REPO)
    return sorted(name for name in set(listed.split("\0")) if name and (REPO / name).is_file())


def repo_version():
    text = (REPO / "Tavolin" / "__init__.py").read_text(encoding="utf-8")
    return re.search(r'^__version__ = "([^"]+)"', text, re.M).group(1)


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    root = tmp_path_factory.mktemp("packaging")
    tree = root / "tree"
    files = working_tree_files()
    for name in files:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tree / name)

    sdist_dir = root / "sdist"
    out = run([sys.executable, "-c",
               "import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))",
               sdist_dir], cwd=tree)
    sdist = sdist_dir / out.strip().splitlines()[-1]
    with tarfile.open(sdist) as tar:
        sdist_names = tar.getnames()
        tar.extractall(root / "unpacked", filter="data")
    (top,) = {name.split("/")[0] for name in sdist_names}

    wheel_dir = root / "wheel"
    run([sys.executable, "-m", "pip", "wheel", "--disable-pip-version-check", "--no-cache-dir",
         "--no-index", "--no-build-isolation", "--no-deps", root / "unpacked" / top,
         "-w", wheel_dir], cwd=root)
    (wheel,) = wheel_dir.glob("*.whl")
    with zipfile.ZipFile(wheel) as zf:
        wheel_names = zf.namelist()

    venv = root / "venv"
    run([sys.executable, "-m", "venv", venv], cwd=root)
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "--disable-pip-version-check", "--no-cache-dir",
         "--no-index", "--no-deps", wheel], cwd=root)
    work = root / "work"  # neither the repository nor the sdist: only the install is importable
    work.mkdir()
    return SimpleNamespace(files=files, sdist=sdist, top=top,
                           sdist_names=[n.removeprefix(top + "/") for n in sdist_names],
                           wheel=wheel, wheel_names=wheel_names, venv=venv, python=python, work=work)


def leftovers(names):
    """Paths that come from building or running, not from the sources."""
    return [n for n in names
            if re.search(r"(^|/)(build|\.venv[^/]*|__pycache__|\.hypothesis|\.pytest_cache|"
                         r"[^/]*\.egg-info|CMakeFiles)(/|$)", n)
            or n.endswith((".so", ".o", ".pyc"))]


def test_sdist_contents(dist):
    names = set(dist.sdist_names)
    sources = [f for f in dist.files
               if f.startswith("Tavolin/simpleImage_ext/") and f.endswith(SOURCE_SUFFIXES)]
    assert sources
    missing = [f for f in SDIST_REQUIRED + LICENSE_FILES + sources if f not in names]
    assert not missing, f"missing from the sdist: {missing}"
    assert not leftovers(dist.sdist_names)
    assert dist.top == f"tavolin-{repo_version()}"
    pkg_info = (dist.sdist.parent.parent / "unpacked" / dist.top / "PKG-INFO").read_text()
    assert re.search(r"^Name: Tavolin$", pkg_info, re.M)
    assert re.search(rf"^Version: {re.escape(repo_version())}$", pkg_info, re.M)
    assert_licence_metadata(pkg_info)


def assert_licence_metadata(metadata):
    """The licence as an SPDX expression with its files named (core metadata 2.4)."""
    assert re.search(r"^License-Expression: MIT$", metadata, re.M), metadata[:2000]
    assert re.findall(r"^License-File: (.*)$", metadata, re.M) == LICENSE_FILES
    assert not re.search(r"^(License:|Classifier: License ::)", metadata, re.M)


def test_wheel_contents(dist):
    names = dist.wheel_names
    assert re.fullmatch(r"tavolin-[^-]+-cp313-cp313-[^-]+\.whl", dist.wheel.name), dist.wheel.name
    missing = [f for f in WHEEL_REQUIRED if f not in names]
    assert not missing, f"missing from the wheel: {missing}"
    modules = [n for n in names if re.fullmatch(r"Tavolin/simpleImage_ext\.[^/]*\.so", n)]
    assert len(modules) == 1, names
    dist_info = f"tavolin-{repo_version()}.dist-info/"
    assert all(n.startswith(("Tavolin/", dist_info)) for n in names), names
    assert not [n for n in names if n.endswith(SOURCE_SUFFIXES)]
    assert not [n for n in names if "cmake" in n.lower()]
    assert not [n for n in names if n.startswith("Tavolin/simpleImage_ext/")]
    assert leftovers(names) == modules
    with zipfile.ZipFile(dist.wheel) as zf:
        for name in LICENSE_FILES:
            assert zf.read(f"{dist_info}licenses/{name}") == (REPO / name).read_bytes()
        assert_licence_metadata(zf.read(f"{dist_info}METADATA").decode())
        assert "tavolin = Tavolin.cli:main" in zf.read(f"{dist_info}entry_points.txt").decode()


CHECK_INSTALL = textwrap.dedent("""
    import importlib.metadata, json, os, sys
    import Tavolin
    import Tavolin.simpleImage_ext as m
    from Tavolin.simpleImage_ext import SimpleImage

    img = SimpleImage(3, 2, bytes(range(18)), alpha=bytes([0, 50, 100, 150, 200, 255]))
    img.save("fresh.png")
    again = SimpleImage.open("fresh.png")
    same = again.pixels == img.pixels and again._alpha == img._alpha
    again._putPixel((2, 1), (7, 8, 9))
    again.save("edited.png")
    edited = SimpleImage.open("edited.png")
    print(json.dumps({
        "module": m.__file__,
        "prefix": sys.prefix,
        "version": Tavolin.__version__,
        "metadata": importlib.metadata.version("Tavolin"),
        "same": same,
        "edited": list(edited._getPixel((2, 1))),
        "alpha": list(edited._alpha),
        "chunks": [kind.decode() for kind, _, _ in edited._png_chunks],
    }))
""")


def test_installed_wheel_works(dist):
    out = run([dist.python, "-I", "-c", CHECK_INSTALL], cwd=dist.work)
    report = json.loads(out.strip().splitlines()[-1])
    assert Path(report["prefix"]).resolve() == dist.venv.resolve()
    assert Path(report["module"]).resolve().is_relative_to(dist.venv.resolve())
    assert report["same"] is True
    assert report["edited"] == [7, 8, 9]
    assert report["alpha"] == [0, 50, 100, 150, 200, 255]
    assert report["chunks"] == ["IHDR", "IDAT", "IEND"]
    assert report["version"] == report["metadata"] == repo_version()


def test_installed_tool_runs(dist):
    """The console script and python -m, from the new environment only."""
    # A 2x1 BMP: file header, info header, one row of two BGR pixels padded to 8 bytes.
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 62, 0, 0, 54, 40, 2, 1, 1, 24, 0, 8, 0, 0, 0, 0)
    (dist.work / "in.bmp").write_bytes(header + bytes([1, 2, 3, 4, 5, 6, 0, 0]))
    run([dist.venv / "bin" / "tavolin", "convert", "in.bmp", "out.png"], cwd=dist.work)
    out = run([dist.python, "-I", "-m", "Tavolin", "info", "--json", "out.png"], cwd=dist.work)
    (report,) = json.loads(out)
    assert (report["format"], report["width"], report["height"]) == ("PNG", 2, 1)
    assert [c["type"] for c in report["chunks"]] == ["IHDR", "IDAT", "IEND"]


def test_installed_wheel_is_typed(dist):
    """A type checker pointed at the new environment finds the stub through py.typed."""
    pytest.importorskip("mypy")
    snippet = ("from Tavolin.simpleImage_ext import SimpleImage\n"
               "reveal_type(SimpleImage(1, 1, b'abc')._getPixel((0, 0)))\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", str(dist.python), "-c", snippet],
        cwd=dist.work, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r'Revealed type is "tuple\[((builtins\.)?int(, )?){3}\]"', result.stdout), result.stdout
