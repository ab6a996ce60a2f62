"""Many files: Tavolin.batch and `tavolin convert SRC... -o DIR`, end to end.

The module's results and files are checked with Pillow and pngkit, and each
output against the single-file tool's for the same source, byte for byte; a
Dask cluster of two worker processes must write the same bytes as the thread
pool. The tool runs in this process for its statuses and summary, and as a
child for what only a real process shows: the progress bar on a terminal
(a pseudo-terminal) and none on a pipe, and Ctrl-C in the middle of a batch.
"""

import fcntl
import json
import os
import select
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from PIL import Image, PngImagePlugin

import pngkit
from Tavolin import batch
from Tavolin.cli import main
from Tavolin.simpleImage_ext import SimpleImage

W, H = 7, 5
TOOL = [sys.executable, "-m", "Tavolin"]
# Files of the tree fixture by their path under src/, without the extension.
TOP = ["a", "b", "c"]
NESTED = ["sub/d", "sub/deeper/E"]


def rgb(seed):
    return pngkit.photo_like(W, H, seed=seed)


ALPHA = bytes(range(0, 5 * W * H, 5))


def make_tree(root):
    """src/ holding a Pillow PNG with a text chunk (a), an RGBA PNG (b), a BMP
    (c), in sub/ a PNG of every filter type in split IDATs (d) and in
    sub/deeper/ a BMP with an upper-case extension (E); and files that are no
    images. The RGB samples of each are SAMPLES[name]."""
    src = root / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "batch")
    Image.frombytes("RGB", (W, H), rgb(0)).save(src / "a.png", pnginfo=info)
    rgba = Image.frombytes("RGB", (W, H), rgb(1))
    rgba.putalpha(Image.frombytes("L", (W, H), ALPHA))
    rgba.save(src / "b.png")
    (src / "c.bmp").write_bytes(pngkit.build_bmp(W, H, rgb(2), xppm=1000, clr_used=3))
    (src / "sub" / "d.png").write_bytes(pngkit.build_png(W, H, rgb(3), filters=[0, 1, 2, 3, 4], idat_sizes=[9, 9]))
    (src / "sub" / "deeper" / "E.BMP").write_bytes(pngkit.build_bmp(W, H, rgb(4), top_down=True))
    (src / "notes.txt").write_text("not an image\n")
    (src / "sub" / "readme.md").write_text("nor this\n")


SAMPLES = {name: rgb(k) for k, name in enumerate(TOP + NESTED)}


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path)
    return tmp_path


def pillow(path):
    with Image.open(path) as im:
        return im.format, im.size, im.convert("RGB").tobytes()


def files_under(folder):
    """Every file under folder (hidden ones too), as sorted relative paths."""
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if not p.is_dir())


def corrupt_png(path):
    """A PNG whose IHDR CRC is wrong."""
    data = bytearray(pngkit.build_png(W, H, rgb(9)))
    data[30] ^= 0xFF
    path.write_bytes(bytes(data))


def single(src, dst):
    """What `tavolin convert SRC DST` writes for one file."""
    assert main(["convert", str(src), str(dst)]) == 0
    return Path(dst).read_bytes()


# --- Tavolin.batch --------------------------------------------------------------


@pytest.mark.parametrize("recursive", [False, True])
@pytest.mark.parametrize("to", ["png", "bmp"])
def test_folders_convert_in_their_layout(tree, capsys, to, recursive):
    names = TOP + NESTED * recursive
    umask = os.umask(0o027)
    try:
        results = batch.convert(["src"], "out", to=to, recursive=recursive)
    finally:
        umask = os.umask(umask)

    assert [(r.source, r.destination, r.status) for r in results] == [
        (os.path.join("src", name + ext), os.path.join("out", f"{name}.{to}"), batch.CONVERTED)
        for name, ext in zip(names, [".png", ".png", ".bmp", ".png", ".BMP"])]
    assert files_under("out") == sorted(f"{name}.{to}" for name in names)
    for name, result in zip(names, results):
        assert pillow(result.destination) == (to.upper(), (W, H), SAMPLES[name])
        assert result.bytes_in == os.path.getsize(result.source)
        assert result.bytes_out == os.path.getsize(result.destination) > 0
        assert stat.S_IMODE(os.stat(result.destination).st_mode) == 0o666 & ~umask  # as any new file
        assert result.message == (batch.ALPHA_DROPPED if (name, to) == ("b", "bmp") else "")
        # The same bytes as the single-file tool, which goes through open.
        assert Path(result.destination).read_bytes() == single(result.source, tree / f"single.{to}")
    assert capsys.readouterr().out == ""  # no report line


def test_a_png_kept_as_png_keeps_its_chunks(tree):
    (result,) = batch.convert("src/a.png", "out", to="png")
    assert pngkit.decode_png(Path(result.destination).read_bytes())["chunk_types"] == [
        b"IHDR", b"tEXt", b"IDAT", b"IEND"]


@pytest.mark.parametrize(
    "sources, recursive, collisions",
    [
        (["src/a.png", "elsewhere/a.bmp"], False, {"out/a.bmp": ["src/a.png", "elsewhere/a.bmp"]}),
        (["src", "elsewhere"], False, {"out/a.bmp": ["src/a.png", "elsewhere/a.bmp"],
                                       "out/c.bmp": ["src/c.bmp", "elsewhere/c.png"]}),
        (["src", "elsewhere"], True, {"out/a.bmp": ["src/a.png", "elsewhere/a.bmp"],
                                      "out/c.bmp": ["src/c.bmp", "elsewhere/c.png"]}),
        (["src/sub", "src/a.png", "./src/a.png", "src"], False, {}),  # the same file twice counts once
        (["src"], True, {}),  # a folder's layout is kept
    ],
)
def test_two_sources_for_one_destination_stop_the_batch_before_it_starts(tree, sources, recursive, collisions):
    (tree / "elsewhere").mkdir()
    Image.frombytes("RGB", (W, H), rgb(5)).save(tree / "elsewhere" / "a.bmp")
    Image.frombytes("RGB", (W, H), rgb(6)).save(tree / "elsewhere" / "c.png")
    if collisions:
        with pytest.raises(batch.CollisionError) as caught:
            batch.convert(sources, "out", to="bmp", recursive=recursive)
        assert caught.value.collisions == collisions
        assert not (tree / "out").exists()
    else:
        results = batch.convert(sources, "out", to="bmp", recursive=recursive)
        assert len({r.destination for r in results}) == len(results)
        assert {r.status for r in results} == {batch.CONVERTED}


def test_existing_destinations_are_skipped_unless_overwrite(tree):
    first = batch.convert("src", "out", to="bmp")
    before = {name: (tree / "out" / name).read_bytes() for name in files_under("out")}
    Image.frombytes("RGB", (W, H), rgb(7)).save(tree / "src" / "a.png")  # a new picture

    again = batch.convert("src", "out", to="bmp")
    assert [(r.status, r.bytes_out) for r in again] == [(batch.SKIPPED, 0)] * len(first)
    assert {name: (tree / "out" / name).read_bytes() for name in files_under("out")} == before

    replaced = batch.convert("src", "out", to="bmp", overwrite=True)
    assert [r.status for r in replaced] == [batch.CONVERTED] * len(first)
    assert pillow("out/a.bmp")[2] == rgb(7)
    assert files_under("out") == sorted(before)


def zlib_refused_png(path):
    """A PNG whose image data zlib refuses (a wrong check in its header)."""
    stream = bytearray(zlib.compress(pngkit.scanlines(W, H, rgb(8))))
    stream[1] ^= 1
    path.write_bytes(pngkit.png_signature + pngkit.chunk(b"IHDR", pngkit.ihdr_data(W, H, 2))
                     + pngkit.chunk(b"IDAT", bytes(stream)) + pngkit.chunk(b"IEND", b""))


@pytest.mark.parametrize("overwrite", [False, True])
@pytest.mark.parametrize(
    "make, status, message",
    [
        (corrupt_png, batch.REFUSED, "Corrupted PNG chunk detected"),
        (lambda p: p.write_bytes(pngkit.build_png(W, H, rgb(8))[:-30]), batch.REFUSED,
         "Unexpected EOF while reading chunk data"),
        (lambda p: p.write_bytes(b"GIF89a" + bytes(40)), batch.REFUSED, "Unsupported image format"),
        (zlib_refused_png, batch.REFUSED, "Error -3 while decompressing data: incorrect header check"),
        (None, batch.FAILED, "No such file or directory"),
        (lambda p: os.symlink("nowhere.png", p), batch.FAILED, "No such file or directory"),
    ],
)
def test_a_bad_file_leaves_its_destination_as_it_was_and_the_batch_goes_on(tree, make, status, message, overwrite):
    bad = tree / "src" / "bad.png"
    if make is not None:
        make(bad)
    (tree / "out").mkdir()
    if overwrite:
        (tree / "out" / "bad.bmp").write_bytes(b"the earlier file")
    results = batch.convert(["src/a.png", "src/bad.png", "src/c.bmp"], "out", to="bmp", overwrite=overwrite)
    assert [(r.status, r.message) for r in results] == [
        (batch.CONVERTED, ""), (status, message), (batch.CONVERTED, "")]
    assert results[1].bytes_out == 0
    assert results[1].bytes_in == (os.path.getsize(bad) if status == batch.REFUSED else 0)
    assert files_under("out") == ["a.bmp"] + ["bad.bmp"] * overwrite + ["c.bmp"]
    if overwrite:
        assert (tree / "out" / "bad.bmp").read_bytes() == b"the earlier file"


def test_a_destination_that_cannot_be_written_fails_alone(tree):
    (tree / "out").mkdir()
    (tree / "out" / "sub").write_text("a file where the folder would go")
    results = batch.convert("src", "out", to="png", recursive=True)
    assert [r.status for r in results] == [batch.CONVERTED] * 3 + [batch.FAILED] * 2
    assert {r.message for r in results[3:]} <= {"cannot write the destination: File exists",
                                                "cannot write the destination: Not a directory"}
    assert files_under("out") == ["a.png", "b.png", "c.png", "sub"]


def test_nothing_is_written_outside_the_output_folder(tree):
    outside = tree / "outside"
    outside.mkdir()
    (outside / "kept.bmp").write_bytes(b"not to be touched")
    (tree / "out").mkdir()
    os.symlink(outside, tree / "out" / "sub")  # a link in out_dir leading elsewhere
    os.symlink(outside / "kept.bmp", tree / "out" / "a.bmp")  # a destination that is a link
    results = batch.convert("src", "out", to="bmp", recursive=True, overwrite=True)
    assert [r.status for r in results] == [batch.CONVERTED] * 3 + [batch.FAILED] * 2
    assert {r.message for r in results[3:]} == {"the destination's folder leads outside the output folder"}
    assert files_under(outside) == ["kept.bmp"]
    assert (outside / "kept.bmp").read_bytes() == b"not to be touched"
    assert not os.path.islink(tree / "out" / "a.bmp")  # the link was replaced, not written through
    assert pillow("out/a.bmp")[2] == rgb(0)


def test_an_output_folder_that_is_a_link_is_written_through(tree):
    (tree / "target").mkdir()
    os.symlink(tree / "target", tree / "out")
    assert {r.status for r in batch.convert("src", "out", to="bmp")} == {batch.CONVERTED}
    assert files_under("target") == ["a.bmp", "b.bmp", "c.bmp"]


def test_progress_comes_in_the_calling_thread_and_stdout_is_left_alone(tree, capfd):
    stdout = sys.stdout
    calls = []

    def progress(result, done, total):
        calls.append((result.source, done, total, threading.current_thread(), sys.stdout))

    results = batch.convert("src", "out", to="bmp", recursive=True, progress=progress)
    assert sorted(c[0] for c in calls) == sorted(r.source for r in results)
    assert [c[1:3] for c in calls] == [(k, 5) for k in range(1, 6)]
    assert {c[3] for c in calls} == {threading.current_thread()}
    assert {id(c[4]) for c in calls} == {id(stdout)}
    assert capfd.readouterr() == ("", "")


def test_inspect_reports_every_file_of_a_folder(tree):
    corrupt_png(tree / "src" / "bad.png")
    results = batch.inspect(["src", "src/sub/d.png"])
    assert [(r.source, r.status) for r in results] == [
        ("src/a.png", batch.INSPECTED), ("src/b.png", batch.INSPECTED), ("src/bad.png", batch.REFUSED),
        ("src/c.bmp", batch.INSPECTED), ("src/sub/d.png", batch.INSPECTED)]
    assert results[2].message == "Corrupted PNG chunk detected"
    for result in results[:2] + results[3:]:
        with open(result.source, "rb") as f:
            assert result.info == batch.describe(result.source, f)
        assert result.bytes_in == os.path.getsize(result.source)


def many(folder, count, width=48, height=32):
    """count links to one photo-like PNG in folder (a new folder)."""
    folder.mkdir()
    SimpleImage(width, height, pngkit.photo_like(width, height)).save(str(folder / "photo.png"))
    for k in range(count):
        os.symlink("photo.png", folder / f"{k:03}.png")
    return folder


class Gated(ThreadPoolExecutor):
    """One thread; every call but the first waits until the gate opens, so
    that the batch is stopped while the second file is running."""

    def __init__(self):
        super().__init__(max_workers=1)
        self.waiting = threading.Event()  # the second call has started
        self.gate = threading.Event()
        self.calls = 0

    def submit(self, function, /, *args, **kwargs):
        self.calls += 1
        if self.calls == 1:
            return super().submit(function, *args, **kwargs)
        return super().submit(self.gated, function, *args, **kwargs)

    def gated(self, function, *args, **kwargs):
        self.waiting.set()
        self.gate.wait()
        return function(*args, **kwargs)


@pytest.mark.parametrize("raised", [KeyboardInterrupt, RuntimeError])
def test_a_stopped_batch_cancels_what_has_not_started_and_lets_what_runs_finish(tmp_path, raised):
    many(tmp_path / "src", 40)
    reference = single(tmp_path / "src" / "photo.png", tmp_path / "reference.bmp")
    seen = []

    def progress(result, done, total):
        seen.append(result)
        if len(seen) == 1:
            assert pool.waiting.wait(timeout=60)
            pool.gate.set()
            raise raised

    with Gated() as pool, pytest.raises(raised) as caught:
        batch.convert(tmp_path / "src", tmp_path / "out", to="bmp", executor=pool, progress=progress)
    written = files_under(tmp_path / "out")
    assert 2 <= len(written) < 10  # the first file, the one running, hardly any more
    assert all((tmp_path / "out" / name).read_bytes() == reference for name in written)
    if raised is KeyboardInterrupt:
        assert isinstance(caught.value, batch.Interrupted)
        assert caught.value.total == 41
        assert sorted(os.path.basename(r.destination) for r in caught.value.results) == written
        assert {r.status for r in caught.value.results} == {batch.CONVERTED}
        assert seen == caught.value.results  # progress heard of the files finished while stopping
    else:
        assert seen == seen[:1]


def test_forked_workers_write_what_the_thread_pool_writes(tree):
    pool = batch.forked_pool(2)
    if pool is None:
        pytest.skip("processes do not fork here, or other threads run")
    def stop(result, done, total):
        raise RuntimeError("stop")

    with pool:
        with pytest.raises(RuntimeError):  # a batch that stops leaves the pool fit for the next
            batch.convert("src", "stopped", to="bmp", recursive=True, executor=pool, progress=stop)
        forked = {to: batch.convert("src", f"forked-{to}", to=to, recursive=True, executor=pool)
                  for to in ("png", "bmp")}
    for to, results in forked.items():
        threads = batch.convert("src", f"threads-{to}", to=to, recursive=True)
        assert [(r.source, r.status, r.message) for r in results] == [
            (r.source, r.status, r.message) for r in threads]
        for ours, theirs in zip(results, threads):
            assert Path(ours.destination).read_bytes() == Path(theirs.destination).read_bytes()


def test_the_tool_runs_on_threads_when_no_process_can_be_forked(tree, capsys, monkeypatch):
    def no_fork():
        raise BlockingIOError(11, "Resource temporarily unavailable")

    monkeypatch.setattr(os, "fork", no_fork)
    assert batch.forked_pool(2) is None
    status, out, err = run(["convert", "src", "-o", "out", "--to", "bmp", "-r", "--jobs", "2"], capsys)
    assert status == 0, err
    assert len(files_under("out")) == 5


def test_a_dask_cluster_writes_what_the_thread_pool_writes(tree):
    distributed = pytest.importorskip("distributed")
    for k in range(7):  # a dozen files: RGB and RGBA PNGs, BMPs
        Image.frombytes("RGB", (W + k, H), pngkit.photo_like(W + k, H, seed=10 + k)).save(
            tree / "src" / f"more{k}.{'png' if k % 2 else 'bmp'}")
    with (distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1) as cluster,
          distributed.Client(cluster) as client):
        on_dask = {to: batch.convert("src", f"dask-{to}", to=to, recursive=True, executor=client.get_executor())
                   for to in ("png", "bmp")}
    for to, results in on_dask.items():
        threads = batch.convert("src", f"threads-{to}", to=to, recursive=True)
        assert len(results) == 12
        assert [(r.source, r.status) for r in results] == [(r.source, batch.CONVERTED) for r in threads]
        for ours, theirs in zip(results, threads):
            assert Path(ours.destination).read_bytes() == Path(theirs.destination).read_bytes()


# --- the command line ---------------------------------------------------------


def run(argv, capsys):
    status = main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def summary_line(converted, skipped, refused, failed, total):
    return (f"converted {converted}, skipped {skipped}, refused {refused}, failed {failed} "
            f"({total} file{'s' * (total != 1)}, ")


def test_the_tool_sums_up_and_exits_0_when_every_file_is_converted_or_skipped(tree, capsys):
    status, out, err = run(["convert", "src", "-o", "out", "--to", "bmp", "-r", "--jobs", "2"], capsys)
    assert (status, out) == (0, "")
    assert err.startswith(summary_line(5, 0, 0, 0, 5)) and err.count("\n") == 2
    assert f"{batch.ALPHA_DROPPED}: 1 file\n" in err
    assert files_under("out") == sorted(f"{name}.bmp" for name in TOP + NESTED)

    status, out, err = run(["convert", "src/a.png", "src/c.bmp", "-o", "out", "--to", "BMP"], capsys)
    assert (status, out) == (0, "")
    assert err.startswith(summary_line(0, 2, 0, 0, 2))
    assert "skipped: 2 destinations already there (--overwrite replaces them)\n" in err


@pytest.mark.parametrize("bad", [1, 7])
def test_refused_and_failed_files_exit_1_with_the_first_reasons(tree, capsys, bad):
    for k in range(bad):
        corrupt_png(tree / "src" / f"bad{k}.png")
    status, out, err = run(["convert", "src", "gone.png", "-o", "out", "--to", "png"], capsys)
    assert (status, out) == (1, "")
    lines = err.splitlines()
    assert lines[0].startswith(summary_line(3, 0, bad, 1, 4 + bad))
    shown = min(bad, 5)
    assert lines[1:shown + 2] == ["refused:"] + [f"  src/bad{k}.png: Corrupted PNG chunk detected" for k in range(shown)]
    assert lines[shown + 2:] == [f"  ... and {bad - 5} more"] * (bad > 5) + [
        "failed:", "  gone.png: No such file or directory"]
    assert files_under("out") == ["a.png", "b.png", "c.png"]


def test_quiet_prints_only_the_problems_and_json_a_line_per_file(tree, capsys):
    corrupt_png(tree / "src" / "bad.png")
    status, out, err = run(["convert", "src", "-o", "out", "--to", "bmp", "--quiet", "--json"], capsys)
    assert status == 1
    assert err == "tavolin: src/bad.png: Corrupted PNG chunk detected\n"
    lines = sorted((json.loads(line) for line in out.splitlines()), key=lambda r: r["source"])
    assert [(r["source"], r["destination"], r["status"]) for r in lines] == [
        ("src/a.png", "out/a.bmp", "converted"), ("src/b.png", "out/b.bmp", "converted"),
        ("src/bad.png", "out/bad.bmp", "refused"), ("src/c.bmp", "out/c.bmp", "converted")]
    assert lines[0]["bytes_out"] == os.path.getsize("out/a.bmp")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["convert", "src", "-o", "out", "--to", "png"], "out/a.png: would be written from src/a.bmp and src/a.png"),
        (["convert", "src/c.bmp", "-o", "src/a.png/out", "--to", "png"], "src/a.png/out: Not a directory"),
    ],
)
def test_the_tool_names_what_stops_a_batch_before_it_starts(tree, capsys, argv, message):
    Image.frombytes("RGB", (W, H), rgb(5)).save(tree / "src" / "a.bmp")
    before = files_under(tree)
    status, out, err = run(argv, capsys)
    assert (status, out, err) == (1, "", f"tavolin: {message}\n")
    assert files_under(tree) == before


def test_info_on_folders(tree, capsys):
    status, out, err = run(["info", "src"], capsys)
    assert (status, err) == (0, "")
    assert [line.split(":")[0] for line in out.splitlines() if not line.startswith(" ")] == [
        "src/a.png", "src/b.png", "src/c.bmp"]
    status, out, err = run(["info", "--json", "src/sub"], capsys)
    assert [json.loads(line)["file"] for line in out.splitlines()] == ["src/sub/d.png"]  # a folder: JSON Lines


@pytest.mark.parametrize("lands", ["as a line is made", "as a report begins"])
def test_ctrl_c_while_files_are_reported_leaves_every_file_written_one_line(tree, capsys, monkeypatch, lands):
    """Ctrl-C as a file's JSON line is made lets the line end; one that lands
    as the batch calls for a file's report, before it begins, ends that call,
    and the file is reported once the batch has stopped."""
    from Tavolin import cli

    def all_written():
        deadline = time.monotonic() + 60
        while not os.path.exists("out/c.bmp") and time.monotonic() < deadline:
            time.sleep(0.005)  # the one worker finishes the last file before the first is reported

    if lands == "as a line is made":
        as_dict = batch.Result.as_dict

        def interrupted(result):  # Ctrl-C as the tool makes each file's JSON line
            all_written()
            os.kill(os.getpid(), signal.SIGINT)
            return as_dict(result)

        monkeypatch.setattr(batch.Result, "as_dict", interrupted)
    else:
        report = cli.Progress.report
        calls = []

        def interrupted(self, result, total):  # the first report ended before it printed anything
            calls.append(result)
            if len(calls) == 1:
                all_written()
                raise KeyboardInterrupt
            return report(self, result, total)

        monkeypatch.setattr(cli.Progress, "report", interrupted)
    status, out, err = run(["convert", "src", "-o", "out", "--to", "bmp", "--json", "--jobs", "1"], capsys)
    assert status == 130
    reported = [json.loads(line)["destination"] for line in out.splitlines()]
    assert sorted(reported) == [f"out/{name}" for name in files_under("out")] == ["out/a.bmp", "out/b.bmp", "out/c.bmp"]
    assert err.splitlines()[-1] == "interrupted: 0 of 3 files not done"


def on_terminal(command, cwd):
    """Runs command with stderr on a new pseudo-terminal of 80 x 24:
    (exit status, stdout, what the terminal showed)."""
    main_side, tool_side = os.openpty()
    fcntl.ioctl(tool_side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    with subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=tool_side) as child:
        os.close(tool_side)
        shown = b""
        while True:
            ready, _, _ = select.select([main_side], [], [], 120)
            assert ready, "the tool went quiet without ending"
            try:
                data = os.read(main_side, 65536)
            except OSError:  # EIO: the tool's side is closed
                break
            if not data:
                break
            shown += data
        out = child.stdout.read()
        status = child.wait(timeout=120)
    os.close(main_side)
    return status, out.decode(), shown.decode()


@pytest.mark.parametrize("terminal", [True, False])
@pytest.mark.parametrize("quiet", [False, True])
def test_a_progress_bar_on_a_terminal_only(tmp_path, terminal, quiet):
    many(tmp_path / "src", 30)
    command = [*TOOL, "convert", "src", "-o", "out", "--to", "bmp", *["--quiet"] * quiet]
    if terminal:
        status, out, err = on_terminal(command, tmp_path)
    else:
        done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
        status, out, err = done.returncode, done.stdout, done.stderr
    assert (status, out) == (0, "")
    assert ("100%|" in err and "| 31/31 [" in err) == (terminal and not quiet)
    assert ("\r" in err.replace("\r\n", "\n")) == (terminal and not quiet)
    assert (summary_line(31, 0, 0, 0, 31) in err) == (not quiet)
    assert len(files_under(tmp_path / "out")) == 31


# --jobs 1 runs a thread; --jobs 2 forked worker processes, which a
# terminal's Ctrl-C reaches too: the signal goes to the whole process group.
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_ctrl_c_ends_the_batch_with_a_partial_summary_and_no_partial_files(tmp_path, jobs):
    many(tmp_path / "src", 300, width=500, height=400)
    reference = single(tmp_path / "src" / "photo.png", tmp_path / "reference.bmp")
    child = subprocess.Popen(
        [*TOOL, "convert", "src", "-o", "out", "--to", "bmp", "--jobs", jobs, "--json"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,  # a line read is one line
        # SIGINT raises KeyboardInterrupt in the tool even when this test run
        # was started with it ignored (as a background job's children are).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        process_group=0,
    )
    first = child.stdout.readline()
    assert json.loads(first)["status"] == "converted"
    os.killpg(child.pid, signal.SIGINT)
    sent = time.monotonic()
    out, err = (text.decode() for text in child.communicate(timeout=120))
    assert time.monotonic() - sent < 10
    assert child.returncode == 130
    written = files_under(tmp_path / "out")
    assert 1 <= len(written) < 301
    assert all((tmp_path / "out" / name).read_bytes() == reference for name in written)
    reported = [json.loads(line) for line in [first, *out.splitlines()]]
    assert sorted(os.path.basename(r["destination"]) for r in reported) == written
    lines = err.splitlines()
    assert lines[0].startswith(summary_line(len(written), 0, 0, 0, 301))
    assert lines[1:] == [f"interrupted: {301 - len(written)} of 301 files not done"]
