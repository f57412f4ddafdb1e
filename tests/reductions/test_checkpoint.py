import logging
import pathlib
import struct

import numpy as np
import pytest

from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

from .test_ringsum import bitwise_ringsum

A, N = 3, 4
KINDS = {
    # kind: (factory(windows), default windows, payload length, logger, name in warning)
    "rolling": (lambda w, a=A, n=N: ScaledByChurnReduction(w[0], False, n, a), (3,),
                lambda w: 8 + 8 * A * (w[0] + 2 + N),
                "tallowmere.functions.reductions.moving_tally_root", "scaled_by_churn"),
    "merit": (lambda w, a=A, n=N: MeritScalerReduction(w[0], w[1], n, a), (3, 2),
              lambda w: 12 + 8 * A * (w[0] + w[1] + N + 3),
              "tallowmere.functions.reductions.merit_scaler", "MeritScalerReduction"),
}


def feed(r, rows, seed=0):
    rng = np.random.default_rng(seed)
    outs = []
    for _ in range(rows):
        x = rng.normal(size=(A, N))
        x[rng.random(x.shape) < 0.2] = np.nan
        outs.append(r(x, signal_pnl=rng.normal(size=A)).copy())
    return np.array(outs)


def same_state(s1, s2):
    assert list(s1) == list(s2)
    for k in s1:
        if isinstance(s1[k], np.ndarray):
            assert s1[k].tobytes() == s2[k].tobytes(), k  # bit for bit, NaN included
        else:
            assert s1[k] == s2[k], k


def rewrite(path, payload):
    """Put `payload` in the file at `path` under its header, checksum recomputed."""
    header = pathlib.Path(path).read_bytes()[:20]
    pathlib.Path(path).write_bytes(header + struct.pack("<Q", bitwise_ringsum(payload)) + payload)


def payload_of(path):
    return pathlib.Path(path).read_bytes()[28:]


def window_record(windows):
    """The record of the writer's windows that files of earlier versions ended with."""
    return struct.pack(f"<{len(windows)}qI", *windows, len(windows)) + b"RDCNWNDS"


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


@pytest.mark.parametrize("split", [0, 2, 12])  # fresh, cold, warm
def test_round_trip_then_continue_equals_uninterrupted_run(kind, split, tmp_path):
    make, w, *_ = kind
    path = tmp_path / "state.bin"
    straight = make(w)
    feed(straight, split, seed=1)
    straight.checkpoint(path)
    assert [p.name for p in tmp_path.iterdir()] == ["state.bin"]
    resumed = make(w)
    assert resumed.recover(str(path)) is True
    same_state(resumed.get_state(), straight.get_state())
    np.testing.assert_array_equal(feed(resumed, 15, seed=2), feed(straight, 15, seed=2))


def test_file_layout(kind, tmp_path):
    make, w, payload_len, *_ = kind
    r = make(w)
    feed(r, 4)
    path = tmp_path / "state.bin"
    path.write_bytes(b"old")
    (tmp_path / "state.bin.tmp").write_bytes(b"stale")
    r.checkpoint(path)
    data = path.read_bytes()
    magic, version, a, n, crc = struct.unpack("<8sIII Q", data[:28])
    assert (magic, version, a, n) == (b"RDCNCKPT", 1, A, N)
    payload = data[28:]
    assert payload == r._serialize_state() and len(payload) == payload_len(w)
    assert crc == bitwise_ringsum(payload)
    assert not (tmp_path / "state.bin.tmp").exists()


def test_relative_path(kind, tmp_path, monkeypatch):
    make, w, *_ = kind
    monkeypatch.chdir(tmp_path)
    r = make(w)
    feed(r, 5)
    r.checkpoint("rel.bin")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rel.bin"]
    assert make(w).recover("rel.bin") is True


def test_header_of_a_known_payload(tmp_path):
    class Digits(ScaledBySwingReduction):
        def _serialize_state(self):
            return b"123456789"

    Digits(1, False, 100, 3).checkpoint(tmp_path / "d")
    data = (tmp_path / "d").read_bytes()
    assert len(data) == 37 and data[28:] == b"123456789"
    assert data[:28].hex(" ") == ("52 44 43 4e 43 4b 50 54 01 00 00 00 03 00 00 00 64 00 00 00 "
                                  "9f 0a 71 fa e6 83 68 b8")


@pytest.mark.parametrize("make, size", [
    (lambda: MeritScalerReduction(3, 2, 4, 2), 232),   # 40 + 8·A·(W_s + W_t + N_alloc + 3)
    (lambda: ScaledBySwingReduction(3, False, 4, 2), 180),  # 28 + 8 + 8·A·(W + 2 + N_alloc)
])
def test_file_length(make, size, tmp_path):
    make().checkpoint(tmp_path / "s")
    assert (tmp_path / "s").stat().st_size == size


def test_none_utility(kind, tmp_path):
    make, w, *_ = kind
    r = make(w)
    feed(r, 5)
    assert r.checkpoint(None) is None
    assert r.recover(None) is False
    same_state(r.get_state(), make(w).get_state())


def flip_payload_bit(data):
    data[40] ^= 0x04
    return data


def flip_checksum_bit(data):
    data[27] ^= 0x80
    return data


FAULTS = {
    "truncated by one byte": lambda d: d[:-1],
    "truncated to 27 bytes": lambda d: d[:27],
    "empty": lambda d: d[:0],
    "payload bit flip": flip_payload_bit,
    "checksum bit flip": flip_checksum_bit,
    "magic": lambda d: d[:7] + b"X" + d[8:],
    "version 2": lambda d: d[:8] + struct.pack("<I", 2) + d[12:],
    "other A": lambda d: d[:12] + struct.pack("<I", A + 1) + d[16:],
    "other N_alloc": lambda d: d[:16] + struct.pack("<I", N - 1) + d[20:],
}


@pytest.mark.parametrize("fault", FAULTS)
def test_damaged_or_foreign_file_cold_starts_silently(kind, fault, tmp_path, caplog):
    make, w, *_ = kind
    path = tmp_path / "state.bin"
    writer = make(w)
    feed(writer, 8)
    writer.checkpoint(path)
    path.write_bytes(bytes(FAULTS[fault](bytearray(path.read_bytes()))))
    reader = make(w)
    feed(reader, 8, seed=5)  # warm state that the failed recovery must drop
    with caplog.at_level(logging.DEBUG):
        assert reader.recover(path) is False
    assert caplog.records == []
    same_state(reader.get_state(), make(w).get_state())


@pytest.mark.parametrize("other", ["longer", "shorter", "same length"])
def test_file_written_with_other_windows(kind, other, tmp_path, caplog):
    # The file does not record the windows: the reader cuts the payload with
    # its own, so a long enough payload is restored and a short one is not.
    make, w, _, logger, _ = kind
    if other == "same length":
        if len(w) == 1:
            pytest.skip("one window: the payload length gives it away")
        written = (w[1], w[0])
    else:
        written = tuple(v + (2 if other == "longer" else -1) for v in w)
    path = tmp_path / "state.bin"
    writer = make(written)
    feed(writer, 9)
    writer.checkpoint(path)
    reader = make(w)
    with caplog.at_level(logging.DEBUG):
        assert reader.recover(path) is (other != "shorter")
    if other == "shorter":
        [rec] = caplog.records
        assert rec.name == logger and rec.levelno == logging.WARNING
        same_state(reader.get_state(), make(w).get_state())
    else:
        assert caplog.records == []
        cut = make(w)
        cut._deserialize_state(writer._serialize_state())
        same_state(reader.get_state(), cut.get_state())
    # A window record left by an earlier version that names the writer's
    # windows keeps its file from being cut with other ones.
    rewrite(path, writer._serialize_state() + window_record(written))
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        assert make(w).recover(path) is False
    assert caplog.records == []


def test_extra_bytes_and_an_earlier_window_record_are_ignored(kind, tmp_path):
    make, w, *_ = kind
    path = tmp_path / "state.bin"
    writer = make(w)
    feed(writer, 7)
    writer.checkpoint(path)
    for extra in (b"extra", window_record(w)):
        rewrite(path, writer._serialize_state() + extra)
        reader = make(w)
        assert reader.recover(path) is True
        same_state(reader.get_state(), writer.get_state())


@pytest.mark.parametrize("body_len", [0, 11, 100])
def test_short_payload_logs_one_warning(kind, body_len, tmp_path, caplog):
    make, w, _, logger, name = kind
    path = tmp_path / "state.bin"
    writer = make(w)
    feed(writer, 7)
    writer.checkpoint(path)
    rewrite(path, payload_of(path)[:body_len])
    reader = make(w)
    feed(reader, 3)
    with caplog.at_level(logging.WARNING):
        assert reader.recover(path) is False
    [rec] = caplog.records
    assert rec.name == logger and rec.levelno == logging.WARNING
    assert rec.msg == "recover() failed for %s: %s \u2014 cold starting"
    assert rec.args[0] == name and ("too short" in rec.args[1] or "ends inside" in rec.args[1])
    same_state(reader.get_state(), make(w).get_state())


# A failure whose message holds a lone surrogate (a restore hook of a
# subclass naming a key of the file) is the same cold start; turning the
# message into UTF-8 for the warning failed the recovery with a cast error.
def test_a_restore_failure_with_a_surrogate_in_its_message_cold_starts(kind, tmp_path, monkeypatch):
    make, w, _, logger, _ = kind
    path = tmp_path / "state.bin"
    writer = make(w)
    feed(writer, 7)
    writer.checkpoint(path)
    reader = make(w)
    odd = type("Odd", (type(reader),), {"_deserialize_state": lambda self, payload: (_ for _ in ()).throw(
        ValueError("bad key 'k\ud800'"))})
    reader.__class__ = odd
    # Kept from the captured report, which the test workers send as UTF-8.
    seen = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = seen.append
    log = logging.getLogger(logger)
    monkeypatch.setattr(log, "propagate", False)
    log.addHandler(handler)
    try:
        assert reader.recover(path) is False
    finally:
        log.removeHandler(handler)
    [rec] = seen
    assert rec.levelno == logging.WARNING and rec.args[1] == "bad key 'k\ud800'"
    same_state(reader.get_state(), make(w).get_state())


class Unprintable(ValueError):
    def __str__(self):
        raise ValueError("no text")


# A subclass's restore hook failing with an error whose own str() fails: the
# warning's text raised from inside the handler and the recovery failed.
def test_a_restore_failure_without_a_text_cold_starts(kind, tmp_path, monkeypatch):
    make, w, _, logger, _ = kind
    path = tmp_path / "state.bin"
    writer = make(w)
    feed(writer, 7)
    writer.checkpoint(path)
    reader = make(w)
    odd = type("Odd", (type(reader),), {"_deserialize_state": lambda self, payload: (_ for _ in ()).throw(
        Unprintable())})
    reader.__class__ = odd
    seen = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = seen.append
    log = logging.getLogger(logger)
    monkeypatch.setattr(log, "propagate", False)
    log.addHandler(handler)
    try:
        assert reader.recover(path) is False
    finally:
        log.removeHandler(handler)
    [rec] = seen
    assert rec.getMessage().endswith(": <exception str() failed> \u2014 cold starting")
    same_state(reader.get_state(), make(w).get_state())


def test_missing_file_and_directory(kind, tmp_path, caplog):
    make, w, *_ = kind
    r = make(w)
    feed(r, 6)
    with caplog.at_level(logging.DEBUG):
        assert r.recover(tmp_path / "absent.bin") is False
    assert caplog.records == []
    feed(r, 6)
    before = r.get_state()
    with pytest.raises(IsADirectoryError):
        r.recover(tmp_path)
    same_state(r.get_state(), before)


# In a child with a bounded heap: before the fix a FIFO at the path blocked
# recover() in its open for good, and a link to /dev/zero was read until
# memory ran out.
_RECOVER_IN_CHILD = """
import json, os, resource, sys
if not os.environ.get("TALLOWMERE_SANITIZE"):  # AddressSanitizer's shadow memory exceeds any cap
    resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
for r in (ScaledByChurnReduction(3, False, 4, 3), MeritScalerReduction(3, 2, 4, 3)):
    try:
        r.recover(sys.argv[1])
    except OSError as exc:
        print(json.dumps([type(exc).__name__, exc.errno, exc.filename]))
    except MemoryError:
        print(json.dumps(["MemoryError"]))
"""


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_checkpoint_path_that_is_no_regular_file_is_refused_without_waiting(tmp_path, kind):
    import errno
    import json
    import os
    import subprocess
    import sys

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    path = tmp_path / "state.bin"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    child = subprocess.run([sys.executable, "-c", _RECOVER_IN_CHILD, str(path)], capture_output=True, text=True,
                           timeout=60, env=child_pythonpath(dict(os.environ)))
    assert [json.loads(line) for line in child.stdout.splitlines()] == [["OSError", errno.EINVAL, str(path)]] * 2


def test_write_errors_leave_the_target(kind, tmp_path):
    make, w, *_ = kind
    r = make(w)
    with pytest.raises(FileNotFoundError):
        r.checkpoint(tmp_path / "no" / "such" / "dir.bin")
    r._row_count = 2**31
    with pytest.raises(struct.error):
        r.checkpoint(tmp_path / "big.bin")
    assert list(tmp_path.iterdir()) == []


def test_resize_makes_older_files_stale(kind, tmp_path):
    make, w, *_ = kind
    r = make(w)
    feed(r, 6)
    r.checkpoint(tmp_path / "s")
    r.resize(N + 2)
    assert r.recover(tmp_path / "s") is False
    assert r._row_count == 0


def test_deserialize_ignores_trailing_bytes_and_copies(kind):
    make, w, *_ = kind
    r = make(w)
    feed(r, 6)
    data = bytearray(r._serialize_state() + b"extra")
    r2 = make(w)
    r2._deserialize_state(bytes(data))
    same_state(r2.get_state(), r.get_state())


def test_write_is_synced_before_and_after_the_rename(tmp_path):
    import os
    import re
    import shutil
    import subprocess
    import sys

    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    target = tmp_path / "s.bin"
    code = ("from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction as M;"
            f"M(3, 2, 4, 3).checkpoint({str(target)!r})")
    log = tmp_path / "trace.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([strace, "-f", "-qq", "-e", "trace=openat,writev,write,fsync,rename,renameat,renameat2",
                          "-o", str(log), sys.executable, "-c", code], env=env, capture_output=True)
    if run.returncode != 0 and (not log.exists() or b"ptrace" in run.stderr or not log.read_text()):
        pytest.skip("tracing is not permitted here")
    assert run.returncode == 0, run.stderr
    calls = [re.sub(r"^\d+\s+", "", line) for line in log.read_text().splitlines()
             if str(tmp_path) in line or "fsync" in line or "write" in line]
    tmp_fd = next(re.search(r"= (\d+)$", c).group(1) for c in calls if f'"{target}.tmp"' in c and c.startswith("openat"))
    order = []
    for c in calls:
        if c.startswith(("writev(" + tmp_fd, "write(" + tmp_fd)):
            order.append("write")
        elif c.startswith("fsync("):
            order.append("fsync")
        elif c.startswith("rename"):
            order.append("rename")
        elif c.startswith("openat") and f'"{tmp_path}"' in c and "O_DIRECTORY" in c:
            order.append("open dir")
    assert order == ["write", "fsync", "rename", "open dir", "fsync"], order
