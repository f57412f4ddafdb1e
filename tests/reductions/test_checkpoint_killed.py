"""A checkpoint writer killed with SIGKILL at a chosen instant of its write
(the new state in its temporary file, not yet synced; synced, not yet
renamed; renamed, the directory not yet synced) or at any instant of a loop
of writes: a fresh process finds at the path one whole checkpoint, the one
before or the one being written, recovers it bit for bit, and writes the next
one over whatever the killed writer left beside it."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

from host_probes import child_pythonpath

# Run by the child and, for the expected states, by the test itself.
SETUP = """
import numpy as np
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction

A, N = 3, 4
MAKE = {"rolling": lambda: ScaledByChurnReduction(3, False, N, A),
        "merit": lambda: MeritScalerReduction(3, 2, N, A)}

def step(r, i):
    rng = np.random.default_rng(i)
    x = rng.normal(size=(A, N))
    x[rng.random(x.shape) < 0.2] = np.nan
    r(x, signal_pnl=rng.normal(size=A))
"""

# Two checkpoints, after rows 0-2 and rows 3-4; the instant of the kill is
# chosen by the tracer in the second one.
TWO_WRITES = SETUP + """
import sys
r = MAKE[sys.argv[1]]()
for i in range(3):
    step(r, i)
r.checkpoint(sys.argv[2])
print("first", flush=True)
for i in range(3, 5):
    step(r, i)
r.checkpoint(sys.argv[2])
print("second", flush=True)
"""

# Checkpoints after every row, then the last state again and again, until killed.
LOOP = SETUP + """
import sys
r = MAKE[sys.argv[1]]()
for i in range(int(sys.argv[3])):
    step(r, i)
    r.checkpoint(sys.argv[2])
    if i == 0:
        print("ready", flush=True)
while True:
    r.checkpoint(sys.argv[2])
"""


def payloads(kind, rows):
    """The payload after each of 0..rows rows."""
    ns: dict = {}
    exec(SETUP, ns)
    r = ns["MAKE"][kind]()
    out = [r._serialize_state()]
    for i in range(rows):
        ns["step"](r, i)
        out.append(r._serialize_state())
    return out


def env():
    return child_pythonpath(dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))


def read_back_and_write_on(kind, path, allowed):
    """In this process (not the killed one): the path holds one of `allowed`
    whole, and a new checkpoint replaces it and whatever lies beside it."""
    ns: dict = {}
    exec(SETUP, ns)
    r = ns["MAKE"][kind]()
    assert r.recover(path) is True
    got = r._serialize_state()
    assert got in allowed
    ns["step"](r, 99)
    r.checkpoint(path)
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]
    again = ns["MAKE"][kind]()
    assert again.recover(path) is True and again._serialize_state() == r._serialize_state()
    return got


# The tracer ends as its killed child did, or exits with 128 plus the signal.
KILLED = (-signal.SIGKILL, 128 + signal.SIGKILL)


def traced_kill_works():
    tracer = shutil.which("strace")
    if tracer is None:
        return None
    probe = subprocess.run([tracer, "-f", "-qq", "-o", "/dev/null", "-e", "trace=getpid",
                            "-e", "inject=getpid:signal=KILL", sys.executable, "-c", "import os; os.getpid()"],
                           capture_output=True)
    return tracer if probe.returncode in KILLED else None


def killed_at_call(tracer, call, when, script, kind, path):
    """Runs `script` under the tracer, which kills it at the `when`-th call of
    `call` (fsync or rename); the finished child."""
    child = subprocess.run([tracer, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,rename,renameat,renameat2",
                            "-e", f"inject={call}:signal=KILL:when={when}",
                            sys.executable, "-c", script, kind, str(path)],
                           capture_output=True, text=True, timeout=120, env=env())
    assert child.returncode in KILLED, child.stderr
    return child


# The second checkpoint's syscalls: fsync 3 syncs its temporary file, fsync 4
# the directory after the rename (1 and 2 were the first checkpoint's).
@pytest.mark.parametrize("kind", ["rolling", "merit"])
@pytest.mark.parametrize("at, call, when, survives", [
    ("temporary file written, not synced", "fsync", 3, "first"),
    ("synced, not renamed", "rename", 2, "first"),
    ("renamed, directory not synced", "fsync", 4, "second"),
])
def test_killed_at_an_instant_of_the_write(tmp_path, kind, at, call, when, survives):
    tracer = traced_kill_works()
    if tracer is None:
        pytest.skip("no tracer that can kill at a system call here")
    path = tmp_path / "state" / "ckpt.bin"
    path.parent.mkdir()
    child = killed_at_call(tracer, call, when, TWO_WRITES, kind, path)
    assert child.stdout.split() == ["first"], child.stderr  # killed inside the second checkpoint
    states = payloads(kind, 5)
    expected = states[3] if survives == "first" else states[5]
    assert read_back_and_write_on(kind, path, [expected]) == expected


@pytest.mark.parametrize("kind", ["rolling", "merit"])
def test_killed_anywhere_in_a_loop_of_writes(tmp_path, kind):
    rows = 300
    states = payloads(kind, rows)
    rng = np.random.default_rng(7)
    for delay in rng.uniform(0.0, 0.2, size=4):
        directory = tmp_path / f"run{delay:.4f}"
        directory.mkdir()
        path = directory / "ckpt.bin"
        child = subprocess.Popen([sys.executable, "-c", LOOP, kind, str(path), str(rows)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env())
        try:
            line = child.stdout.readline()
            assert line == "ready\n", line + child.stderr.read()
            # Where the kill lands varies; what the path holds must not.
            try:
                child.wait(timeout=float(delay))
            except subprocess.TimeoutExpired:
                pass
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(30)
            child.stdout.close()
            child.stderr.close()
        assert child.returncode == -signal.SIGKILL
        read_back_and_write_on(kind, path, states[1:])


# The first checkpoint of a path, killed before its rename (synced or not):
# nothing stands at the path, so a fresh process cold-starts (recover answers
# false, the state the cold start's), and its own first checkpoint lands with
# nothing of the killed writer beside it.
ONE_WRITE = SETUP + """
import sys
r = MAKE[sys.argv[1]]()
for i in range(3):
    step(r, i)
r.checkpoint(sys.argv[2])
print("written", flush=True)
"""


@pytest.mark.parametrize("kind", ["rolling", "merit"])
@pytest.mark.parametrize("call", ["fsync", "rename"])
def test_the_first_checkpoint_killed_before_its_rename_leaves_a_cold_start(tmp_path, kind, call):
    tracer = traced_kill_works()
    if tracer is None:
        pytest.skip("no tracer that can kill at a system call here")
    path = tmp_path / "state" / "ckpt.bin"
    path.parent.mkdir()
    child = killed_at_call(tracer, call, 1, ONE_WRITE, kind, path)
    assert child.stdout.split() == [], child.stderr
    assert not path.exists() and path.with_name(path.name + ".tmp").exists()
    ns: dict = {}
    exec(SETUP, ns)
    r = ns["MAKE"][kind]()
    ns["step"](r, 0)
    assert r.recover(path) is False
    assert r._serialize_state() == payloads(kind, 0)[0]
    ns["step"](r, 1)
    r.checkpoint(path)
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]
    again = ns["MAKE"][kind]()
    assert again.recover(path) is True and again._serialize_state() == r._serialize_state()
