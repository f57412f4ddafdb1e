"""The build's progress filter (tools/build-progress): each step is shown as
soon as the build writes it, not when the build ends, and a quiet spell is
reported while it lasts."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import pathlib
import select
import shlex
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FILTER = ROOT / "tools" / "build-progress"

pytestmark = pytest.mark.skipif(not FILTER.is_file(), reason="needs the source tree")


def load_filter():
    loader = importlib.machinery.SourceFileLoader("build_progress", str(FILTER))
    spec = importlib.util.spec_from_loader("build_progress", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("line, shown", [
    ("[3/310] Building CXX object CMakeFiles/tallowmere__quest_ledger.dir/Unity/unity_1_cxx.cxx.o",
     "[3/310] compiling tallowmere.quest_ledger (part 2)"),
    ("[3/310] Building CXX object CMakeFiles/tallowmere__sync.dir/Unity/unity_0_cxx.cxx.o",
     "[3/310] compiling tallowmere.sync"),
    ("  [4/310] Building CXX object CMakeFiles/tallowmere__sync.dir/src/tallowmere/sync.cpp.o",
     "[4/310] compiling tallowmere.sync sync.cpp"),
    ("[5/310] Building CXX object CMakeFiles/tallowmere___onsite_reshapers.dir/cmake_pch.hxx.gch",
     "[5/310] compiling the precompiled header (with tallowmere._onsite_reshapers's flags)"),
    ("[310/310] Linking CXX shared module /b/python/tallowmere/sync.cpython-312-x86_64-linux-gnu.so",
     "[310/310] linking sync"),
    ("[0/2] Re-checking globbed directories...", "[0/2] Re-checking globbed directories..."),
    ("  *** Configuring CMake...", "Configuring CMake..."),
    ("Collecting numpy>=2.0", "Collecting numpy>=2.0"),
    ("Successfully installed tallowmere-1.0.0", "Successfully installed tallowmere-1.0.0"),
    ("  -- Installing: /tmp/x/wheel/platlib/tallowmere/sync.so", None),
    ("Requirement already satisfied: numpy>=1.26 in ./.venv/lib", None),
])
def test_each_kind_of_line(line, shown):
    assert load_filter().describe(line) == shown


class Lines:
    def __init__(self):
        self.shown = []

    def __call__(self, text):
        self.shown.append(text)


@pytest.mark.parametrize("lines, shown", [
    # A compiler's diagnostics between two steps do not end the build.
    (["[1/3] Building CXX object CMakeFiles/tallowmere__sync.dir/Unity/unity_0_cxx.cxx.o",
      "In file included from CMakeFiles/tallowmere__sync.dir/Unity/unity_0_cxx.cxx:55:",
      "src/tallowmere/sync/run.cpp:12:9: warning: 'text' defined but not used [-Wunused-function]",
      "[2/3] Linking CXX shared module /b/sync.cpython-312-x86_64-linux-gnu.so",
      "  *** Installing project into wheel..."],
     ["[1/3] compiling tallowmere.sync", "[2/3] linking sync", "[3/3] build done", "Installing project into wheel..."]),
    # A build that prints its last step itself is not reported done twice.
    (["[3/3] Linking CXX shared module /b/sync.so", "Successfully built tallowmere"],
     ["[3/3] linking sync", "Successfully built tallowmere"]),
])
def test_the_build_is_done_when_the_next_stage_begins(lines, shown):
    module = load_filter()
    out = Lines()
    progress = module.Progress(out)
    for line in lines:
        progress.feed(line)
    progress.finish_build()
    assert out.shown == shown


PRODUCER = textwrap.dedent("""
    import os, sys
    go = int(sys.argv[1])
    lines = ["Collecting numpy>=2.0\\n",
             "[1/3] Building CXX object CMakeFiles/tallowmere__sync.dir/Unity/unity_0_cxx.cxx.o\\n",
             "[2/3] Linking CXX shared module /b/sync.cpython-312-x86_64-linux-gnu.so\\n",
             "  *** Installing project into wheel...\\n"]
    for line in lines:
        sys.stdout.write(line)
        sys.stdout.flush()
        os.read(go, 1)  # the next line only once the test has seen this one
    sys.stdout.write("Successfully installed tallowmere-1.0.0")  # no newline: the end of the stream ends it
""")


def read_line(stream, timeout=60.0) -> str:
    """One line of the filter's output; the timeout only keeps a broken filter from hanging the run."""
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no progress line while the build was still running"
    return stream.readline().decode()


def next_step(stream) -> str:
    line = read_line(stream)
    while "still working" in line:
        line = read_line(stream)
    return line


def test_lines_arrive_while_the_build_still_runs(tmp_path):
    producer = tmp_path / "producer.py"
    producer.write_text(PRODUCER)
    go_read, go_write = os.pipe()
    # The shape tools/install-venv uses: the build, tee into its log, the filter.
    pipeline = " | ".join(" ".join(shlex.quote(str(a)) for a in cmd) for cmd in [
        [sys.executable, producer, go_read], ["tee", tmp_path / "build.log"],
        [sys.executable, FILTER, "--heartbeat", "0.05"]])
    proc = subprocess.Popen(["bash", "-c", pipeline], stdout=subprocess.PIPE, bufsize=0, pass_fds=(go_read,))
    os.close(go_read)
    try:
        assert next_step(proc.stdout).endswith("] Collecting numpy>=2.0\n")
        os.write(go_write, b"x")
        assert next_step(proc.stdout).endswith("] [1/3] compiling tallowmere.sync\n")
        # The producer now waits for us, so the next line can only be the filter
        # saying what the build is still doing.
        assert read_line(proc.stdout).endswith("] ... still working ([1/3] compiling tallowmere.sync)\n")
        os.write(go_write, b"x")
        assert next_step(proc.stdout).endswith("] [2/3] linking sync\n")
        os.write(go_write, b"x")
        # Ninja's last step printed nothing: the next stage's line says the build is done.
        assert next_step(proc.stdout).endswith("] [3/3] build done\n")
        assert next_step(proc.stdout).endswith("] Installing project into wheel...\n")
        os.write(go_write, b"x")
        # A last line without a newline is shown when the stream ends.
        assert next_step(proc.stdout).endswith("] Successfully installed tallowmere-1.0.0\n")
        assert proc.wait(timeout=60) == 0
    finally:
        os.close(go_write)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (tmp_path / "build.log").read_text().endswith("\nSuccessfully installed tallowmere-1.0.0")


def test_times_count_from_the_given_start():
    module = load_filter()
    ticks = iter([100.0, 161.0])
    out = []

    class Sink:
        def write(self, text):
            out.append(text)

        def flush(self):
            pass

    r, w = os.pipe()
    os.write(w, b"[1/1] Linking CXX shared module a.so\n")
    os.close(w)
    with os.fdopen(r, "rb") as stream:
        module.run(stream, Sink(), clock=lambda: next(ticks), heartbeat=0, offset=59.0)
    assert out == ["  [ 2:00] [1/1] linking a\n"]
