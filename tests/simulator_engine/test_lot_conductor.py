"""Batch orchestration: plans, verified data files, stage data and batched evaluation."""

from __future__ import annotations

import errno
import hashlib
import json
import mmap
import os
import threading
import time
import types

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from tallowmere._runtime.feature_files import LocalBacktester, write_feature_file
from tallowmere.simulator_engine import host_sniffer
from tallowmere.simulator_engine import lot_conductor as lc
from tallowmere.simulator_engine._types import (
    EvaluationError,
    EvaluationResult,
    ExpressionType,
    FeatureIntegrityError,
    Manifest,
    SignalStats,
    TransformStage,
)

SIG, STRAT = ExpressionType.SIGNAL, ExpressionType.STRATEGY


class Charter:
    def __init__(self, T=100, N_alloc=50, P=3, max_features_per_signal=10, max_signals_per_strategy=50):
        self.T, self.N_alloc, self.P = T, N_alloc, P
        self.max_features_per_signal = max_features_per_signal
        self.max_signals_per_strategy = max_signals_per_strategy


@pytest.fixture()
def host(monkeypatch):
    """Fix the host's memory and CPU count for the planner."""
    state = {"mem": 10**12, "cpus": 8}
    monkeypatch.setattr(host_sniffer, "get_available_memory_bytes", lambda: state["mem"])
    monkeypatch.setattr(host_sniffer, "get_cpu_count", lambda: state["cpus"])
    return state


def usable_for(nbytes):
    """Available memory whose usable share is at least ``nbytes``."""
    return int(np.ceil(nbytes / lc.SAFETY_MARGIN)) + 2


def plan(t_batch, T, N=4, P=1):
    return lc.SearchPlan(1, t_batch, -(-T // t_batch) if T else 0, 0, 0, SIG, T, P, N)


# --- construction -----------------------------------------------------------------


def test_era_mode_builds_universe_directory(tmp_path):
    c = lc.LotConductor(plan(1, 1), feature_dir="/ignored", base_data_dir=str(tmp_path), era_id=0,
                        universe_rule_id="hltop100")
    want = os.path.join(str(tmp_path), "era0", "universe_hltop100")
    assert c.feature_dir == c.signal_dir == want
    assert c.era_id == 0 and c.universe_rule_id == "hltop100" and c.valid_universe_id == "universe_hltop100"


# The ids are checked as the directory names they become: after the prefix an
# empty id, or one of dots, is still one directory of its own.
@pytest.mark.parametrize("era_id, rule, part", [("", "u", "era/universe_u"), ("..", "", "era../universe_"),
                                                (".", "..", "era./universe_..")])
def test_era_ids_are_checked_as_their_directory_names(era_id, rule, part):
    c = lc.LotConductor(plan(1, 1), base_data_dir="/b", era_id=era_id, universe_rule_id=rule)
    assert c.feature_dir == c.signal_dir == os.path.join("/b", *part.split("/"))
    assert c.era_id == era_id and c.universe_rule_id == rule


def test_directory_mode_uses_the_marker():
    c = lc.LotConductor(plan(1, 1), "/feat", era_id=12)
    assert c.era_id is lc.NO_ERA_CONTEXT and c.universe_rule_id is lc.NO_ERA_CONTEXT
    assert c.signal_dir == "/feat" and c.base_data_dir is None and c.valid_universe_id == "hltop100"
    c2 = lc.LotConductor(plan(1, 1), "/feat", "/sig", universe_rule_id="top")
    assert c2.signal_dir == "/sig" and c2.universe_rule_id == "top"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "Either (base_data_dir, era_id, universe_rule_id) or feature_dir must be provided"),
        ({"feature_dir": "/f", "base_data_dir": "/b"}, "era_id is required when base_data_dir is provided"),
        ({"base_data_dir": "/b", "era_id": "../x", "universe_rule_id": "u"}, "era_id must be a single safe path segment, got '../x'"),
        ({"base_data_dir": "/b", "era_id": 3, "universe_rule_id": "a/b"}, "universe_rule_id must be a single safe path segment, got 'a/b'"),
        ({"feature_dir": "/f", "valid_universe_id": "../etc"}, "valid_universe_id must be a single safe path segment, got '../etc'"),
    ],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        lc.LotConductor(plan(1, 1), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "vuid, rule, want",
    [("  abc ", None, "abc"), (7, None, "7"), ("a b", None, "a b"), ("...", None, "..."),
     (None, "top", "universe_top"), ("  ", 3, "universe_3"), ("", None, "hltop100"),
     (None, lc.NO_ERA_CONTEXT, "hltop100"), (None, "a/b", "universe_a/b")],
)
def test_valid_universe_id_resolution(vuid, rule, want):
    assert lc._resolve_reconstruction_valid_universe_id(vuid, rule) == want


@pytest.mark.parametrize("bad", [".", "..", "a/b", "a\\b", "a\x00b", " .. "])
def test_valid_universe_id_must_be_one_segment(bad):
    with pytest.raises(ValueError, match="^valid_universe_id must be a single safe path segment, got "):
        lc._resolve_reconstruction_valid_universe_id(bad, None)


def test_no_era_marker():
    assert lc._NoEraContextSentinel() is lc.NO_ERA_CONTEXT
    assert not lc.NO_ERA_CONTEXT and repr(lc.NO_ERA_CONTEXT) == str(lc.NO_ERA_CONTEXT) == "NO_ERA_CONTEXT"
    with pytest.raises(ValueError) as info:
        lc._raise_no_era_context("era_id")
    assert str(info.value).startswith("LotConductor.era_id is NO_ERA_CONTEXT: this orchestrator was constructed")


# --- search plan --------------------------------------------------------------------


FULL = 12 * 100 * 50 * 8  # the worked example: 12 arrays, T=100, N_alloc=50


@pytest.mark.parametrize(
    "usable, n_jobs, want",
    [
        (5 * FULL, -1, (5, 100, 1, 0)),
        (1 * FULL, -1, (1, 100, 1, 0)),
        (FULL // 2, -1, (1, 50, 2, 1)),
        (FULL * 3 // 100, -1, (1, 3, 34, 5)),
        (5 * FULL, 64, (5, 100, 1, 0)),
        (20 * FULL, 64, (8, 100, 1, 0)),
        (20 * FULL, 1, (1, 100, 1, 0)),
    ],
)
def test_search_plan_worked_examples(host, usable, n_jobs, want):
    host["mem"] = usable_for(usable)
    p = lc.compute_search_plan(SIG, Charter(), n_jobs)
    assert (p.n_workers, p.t_batch, p.num_batches, p.tier_level) == want
    assert p.full_batch_bytes == FULL and (p.T, p.P, p.N_alloc) == (100, 3, 50)
    assert p.expression_type is SIG and p == tuple(p)


def test_search_plan_strategy_counts_pnl_memory(host):
    stateful = lc.compute_search_plan(STRAT, Charter(), -1, True)
    stateless = lc.compute_search_plan(STRAT, Charter(), -1, False)
    assert stateless.full_batch_bytes == 62 * 100 * 50 * 8
    assert stateful.full_batch_bytes == 62 * 100 * 50 * 8 + 50 * 100 * 3 * 8
    assert lc.compute_search_plan(SIG, Charter(), -1, True).full_batch_bytes == FULL


# The P&L rows of a stateful strategy reduction count in the full-range
# estimate only: the tiers size the arrays alone, and so does the one-row
# minimum of the memory error.
def test_search_plan_tiers_size_the_arrays_alone(host):
    arrays = 62 * 50 * 8
    host["mem"] = usable_for(50 * arrays)  # 50 rows of arrays fit, not 50 rows with their P&L
    p = lc.compute_search_plan(STRAT, Charter(), -1, True)
    assert (p.t_batch, p.tier_level, p.num_batches) == (50, 1, 2)
    assert p.full_batch_bytes == 100 * arrays + 50 * 100 * 3 * 8
    host["mem"] = 10
    with pytest.raises(MemoryError) as mem:
        lc.compute_search_plan(STRAT, Charter(T=1), -1, True)
    assert str(mem.value) == ("Insufficient memory: 7 bytes available, 24800 bytes needed for minimum 1-row batch "
                              "with 62 arrays of 50 instruments.")


def test_search_plan_errors(host):
    with pytest.raises(ValueError) as info:
        lc.compute_search_plan("signal", Charter())
    assert str(info.value) == "Invalid expression_type='signal'. Must be ExpressionType.SIGNAL or ExpressionType.STRATEGY."
    # A count is judged as given: -1.5 is below -1, not -1 (every core) once truncated.
    for bad in (0, -2, -10**30, -1.5, 0.0, float("-inf")):
        with pytest.raises(ValueError, match=rf"^Invalid n_jobs={bad}\. Valid values: -1 \(auto\) or >= 1\.$"):
            lc.compute_search_plan(SIG, Charter(), bad)
    assert lc.compute_search_plan(SIG, Charter(), 10**30).n_workers == 8
    assert [lc.compute_search_plan(SIG, Charter(), j).n_workers for j in (-1.0, 0.5, -0.5, 2.5)] == [8, 1, 1, 2]
    host["mem"] = 10
    with pytest.raises(MemoryError) as mem:
        lc.compute_search_plan(SIG, Charter(T=1))
    assert str(mem.value) == ("Insufficient memory: 7 bytes available, 4800 bytes needed for minimum 1-row batch "
                              "with 12 arrays of 50 instruments.")
    with pytest.raises(ValueError, match="T=0"):
        lc.compute_search_plan(SIG, Charter(T=0))
    with pytest.raises(AttributeError):
        lc.compute_search_plan(SIG, {"T": 1})
    with pytest.raises(TypeError):
        lc.compute_search_plan(SIG, Charter(P=None))


# Sizes, worker counts and batch lengths are numbers: text that spells one
# is refused rather than read as that number by int().
@pytest.mark.parametrize("field, value", [("T", "100"), ("N_alloc", "50"), ("P", b"3"), ("n_jobs", "2")])
def test_search_plan_refuses_text_for_numbers(host, field, value):
    with pytest.raises(TypeError, match=rf"^{field} must be a number; got {value!r}$"):
        if field == "n_jobs":
            lc.compute_search_plan(SIG, Charter(), value)
        else:
            lc.compute_search_plan(STRAT, Charter(**{field: value}))
    # A bool is the integer it is; n_jobs True plans one plain-integer worker.
    assert lc.compute_search_plan(SIG, Charter(), True).n_workers.__class__ is int


def test_batch_length_given_as_text_is_refused(era):
    runner = RunningSumEvaluator()
    c = lc.LotConductor(lc.SearchPlan(1, "5", 5, 0, 0, SIG, era["T"], 1, era["N"]), manifest=era["manifest"],
                        backtester=LocalBacktester(), formula_runner=runner, base_data_dir=str(era["base"]), era_id=4,
                        universe_rule_id="top")
    for call in (lambda: c.compute_batch_plan(GRAPH, SIG), lambda: c.evaluate(GRAPH, SIG, universe=era["universe"])):
        with pytest.raises(TypeError, match=r"^search_plan\.t_batch must be a number; got '5'$"):
            call()
    assert runner.calls == []


# The probes answer with the interpreter's integers, of any size: a host
# reporting memory or cores past 64 bits gets a plan, not a cast error.
@pytest.mark.parametrize("mem, cpus, n_jobs, workers", [
    (2**63, 8, -1, 8),
    (10**30, 8, 64, 8),
    (10**12, 2**70, -1, int(10**12 * lc.SAFETY_MARGIN) // FULL),
    (10**12, 2**70, 2**65, int(10**12 * lc.SAFETY_MARGIN) // FULL),
])
def test_search_plan_probes_past_64_bits(host, mem, cpus, n_jobs, workers):
    host["mem"], host["cpus"] = mem, cpus
    p = lc.compute_search_plan(SIG, Charter(), n_jobs)
    assert (p.n_workers, p.t_batch, p.tier_level) == (workers, 100, 0)


def test_search_plan_zero_instruments(host):
    p = lc.compute_search_plan(SIG, Charter(N_alloc=0), 64)
    assert p.full_batch_bytes == 0 and p.n_workers == 8 and p.tier_level == 0


# Era sizes whose byte counts pass 64 bits: the products are exact, so the
# plan tiers down rather than taking a wrapped count for one that fits.
@pytest.mark.parametrize("etype, full, t_batch, tier", [
    (SIG, 12 * 2**70 * 8, 4, 38),
    (STRAT, 62 * 2**70 * 8 + 50 * 2**40 * 3 * 8, 1, 40),
])
def test_search_plan_bytes_past_64_bits(host, etype, full, t_batch, tier):
    p = lc.compute_search_plan(etype, Charter(T=2**40, N_alloc=2**30))
    assert (p.full_batch_bytes, p.t_batch, p.tier_level, p.n_workers) == (full, t_batch, tier, 1)
    assert p.num_batches == 2**40 // t_batch


@pytest.mark.parametrize("t_batch, T, want", [
    (2**62, 10, (1, 3 * 2**62 * 4 * 8)),  # bytes past 64 bits
    (0, 0, (0, 0)),
    (0, 10, "search_plan.t_batch must be at least 1; got 0"),
    (-1, 10, "search_plan.t_batch must be at least 1; got -1"),
    (0.5, 10, "search_plan.t_batch must be at least 1; got 0.5"),  # the plan's own value, not its truncation
])
def test_batch_plan_sizes(t_batch, T, want):
    c = lc.LotConductor(lc.SearchPlan(1, t_batch, 1, 0, 0, SIG, T, 1, 4), "/f")
    g = {"type": "feature", "node": "a"}
    if isinstance(want, str):
        with pytest.raises(ValueError, match=f"^{want}$"):
            c.compute_batch_plan(g, SIG)
    else:
        bp = c.compute_batch_plan(g, SIG)
        assert (bp.num_batches, bp.estimated_memory_bytes) == want


def test_batch_plan_worked_example():
    c = lc.LotConductor(lc.SearchPlan(1, 50, 2, 0, 0, SIG, 100, 1, 20), "/f")
    g = {"type": "rotation", "node": "op", "children": [
        {"type": "feature", "node": "b"}, {"type": "feature", "node": "a"}, {"type": "feature", "node": "b"},
        {"type": "aggregation", "node": "z"}]}
    bp = c.compute_batch_plan(g, SIG, {"s1": 1})
    assert bp == lc.BatchPlan(50, 2, ["a", "b"], [], 4 * 50 * 20 * 8, 100)
    bp2 = c.compute_batch_plan(g, STRAT, {"s3": 1, "s1": 2, "s2": 3})
    assert bp2.signal_refs == ["s3", "s1", "s2"] and bp2.estimated_memory_bytes == 7 * 50 * 20 * 8
    c3 = lc.LotConductor(lc.SearchPlan(1, 50, 3, 0, 0, SIG, 101, 1, 20), "/f")
    assert c3.compute_batch_plan(None, STRAT).num_batches == 3


# --- data files ---------------------------------------------------------------------


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


@pytest.mark.parametrize("size", [0, 1, 8191, 8192, 8193, 50_000])
def test_sha256_matches_hashlib(tmp_path, size):
    p = tmp_path / "f.bin"
    p.write_bytes(os.urandom(size))
    assert lc._compute_sha256(str(p)) == sha(p)


def test_integrity_checks(tmp_path):
    p = tmp_path / "close.arrow"
    p.write_bytes(b"payload")
    good = Manifest({"close": {"sha256": sha(p)}})
    assert lc._check_integrity(str(p), "close", good) is None
    with pytest.raises(FileNotFoundError) as missing:
        lc._check_integrity(str(tmp_path / "nope.arrow"), "nope", None)
    assert str(missing.value) == f"Feature file not found: 'nope' at path {tmp_path / 'nope.arrow'}"
    for recorded in (sha(p).upper(), "", "0" * 64):
        with pytest.raises(FeatureIntegrityError) as bad:
            lc._check_integrity(str(p), "close", Manifest({"close": {"sha256": recorded}}))
        assert (bad.value.name, bad.value.expected, bad.value.actual) == ("close", recorded, sha(p))
    # A file the manifest does not list is refused rather than used unchecked.
    with pytest.raises(FeatureIntegrityError) as unlisted:
        lc._check_integrity(str(p), "close", Manifest({}))
    assert unlisted.value.expected is None and unlisted.value.actual == sha(p)


# A pipe or a device at a data file's path has no end to hash (and a pipe's
# open waits for a writer): refused at once, before the runtime is asked.
@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_data_file_that_is_no_regular_file_is_refused(era, kind):
    path = era["dir"] / "close.arrow"
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    outcome = {}

    def run():
        try:
            conductor(era, 5, RunningSumEvaluator()).evaluate(GRAPH, SIG, universe=era["universe"])
        except BaseException as exc:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(120)  # only bounds a hang; the refusal returns at once
    assert not worker.is_alive(), "the check blocked or read without end"
    err = outcome["error"]
    assert type(err) is OSError and err.errno == errno.EINVAL and err.filename == str(path)
    assert str(err) == f"[Errno 22] Not a regular file: '{path}'"


def _bytes_read():
    with open("/proc/self/io") as fh:
        return int(next(line for line in fh if line.startswith("rchar:")).split()[1])


# File times are coarse on many file systems (1 s on ext3, 2 s on FAT): a
# digest is kept only for a file whose times lie this far behind the check,
# 3 s where the change time shows whole milliseconds, else 100 ms.
def _settle_s(st):
    return 3.0 if st.st_ctime_ns % 10**6 == 0 else 0.1


def _wait_until_settled(path):
    for _ in range(1000):
        st = os.stat(path)
        if time.time_ns() - max(st.st_ctime_ns, st.st_mtime_ns) > (_settle_s(st) + 0.2) * 1e9:
            return
        time.sleep(0.05)
    pytest.fail("the file's times did not settle")


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs the kernel's per-process read counter")
def test_a_file_is_hashed_once_per_state(tmp_path):
    p = tmp_path / "close.arrow"
    p.write_bytes(os.urandom(1 << 20))
    manifest = Manifest({"close": {"sha256": sha(p)}})
    _wait_until_settled(p)
    lc._check_integrity(str(p), "close", manifest)
    before = _bytes_read()
    for _ in range(8):
        lc._check_integrity(str(p), "close", manifest)
    assert _bytes_read() - before < 1 << 20  # not one more pass over the file
    # Any change of content (even one that keeps the size and the times) is a new state.
    st = os.stat(p)
    p.write_bytes(os.urandom(1 << 20))
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    with pytest.raises(FeatureIntegrityError) as changed:
        lc._check_integrity(str(p), "close", manifest)
    assert changed.value.actual == sha(p)


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs the kernel's per-process read counter")
def test_a_recently_changed_file_is_hashed_at_every_check(tmp_path):
    # Where file times are coarse, a rewrite in place right after a check can
    # keep size, inode and every time: a digest kept for such a recent state
    # passed the rewritten bytes at every later check. A recent file is hashed
    # each time, so the rewrite is seen however coarse the times are.
    p = tmp_path / "close.arrow"
    good = os.urandom(1 << 20)
    p.write_bytes(good)
    manifest = Manifest({"close": {"sha256": sha(p)}})
    # The times are put ahead of the clock: a state that is recent for as
    # long as the test runs, however slowly it runs.
    os.utime(p, ns=(time.time_ns() + 3600 * 10**9,) * 2)
    lc._check_integrity(str(p), "close", manifest)
    before = _bytes_read()
    for _ in range(3):
        lc._check_integrity(str(p), "close", manifest)
    assert _bytes_read() - before >= 3 << 20  # one full pass per check
    with open(p, "r+b") as fh:
        fh.write(os.urandom(1 << 20))
    with pytest.raises(FeatureIntegrityError) as changed:
        lc._check_integrity(str(p), "close", manifest)
    assert changed.value.actual == sha(p)


class Runtime:
    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def reconstruct_feature(self, *args):
        self.calls.append(args)
        out = self.outcomes.pop(0)
        if isinstance(out, Exception):
            raise out
        return out


def test_reconstruct_retry_rules():
    r = Runtime(TypeError("two args"), "matrix")
    assert lc._reconstruct_feature(r, "p", "u") == "matrix" and r.calls == [("p", "u"), ("p",)]
    first = TypeError("first")
    r = Runtime(first, TypeError("second"))
    with pytest.raises(TypeError) as info:
        lc._reconstruct_feature(r, "p", "u")
    assert info.value is first
    r = Runtime(ValueError("no"), "unused")
    with pytest.raises(ValueError):
        lc._reconstruct_feature(r, "p", "u")
    assert len(r.calls) == 1
    with pytest.raises(AttributeError):
        lc._reconstruct_feature(None, "p", "u")


def test_wide_format_pnl(tmp_path):
    path = str(tmp_path / "pnl.arrow")
    table = pa.table({"b": pa.array([1, 2, 3], pa.int64()), "a": pa.array([0.5, None, 1.5])})
    with ipc.new_file(path, table.schema) as w:
        w.write_table(table)
    out = lc._read_wide_format_pnl(path)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[1.0, 0.5], [2.0, np.nan], [3.0, 1.5]])
    # Column names carry no meaning: columns that share one are read each in its place.
    same = str(tmp_path / "same.arrow")
    shared = pa.Table.from_arrays([pa.array([1.0, 2.0]), pa.array([3, 4]), pa.array([5.0, 6.0])], names=["a", "", "a"])
    with ipc.new_file(same, shared.schema) as w:
        w.write_table(shared)
    np.testing.assert_array_equal(lc._read_wide_format_pnl(same), [[1.0, 3.0, 5.0], [2.0, 4.0, 6.0]])
    empty = str(tmp_path / "empty.arrow")
    with ipc.new_file(empty, pa.schema([])) as w:
        w.write_table(pa.table({}))
    assert lc._read_wide_format_pnl(empty).shape == (0, 0)


def test_wide_format_pnl_at_a_pipe_is_refused_not_waited_for(tmp_path):
    # The reader's open of a FIFO waits for a writer: refused at once, as a
    # data file at a pipe is. Other paths keep the reader's own errors.
    fifo = tmp_path / "pnl.arrow"
    os.mkfifo(fifo)
    outcome = {}

    def run():
        try:
            lc._read_wide_format_pnl(str(fifo))
        except BaseException as exc:  # noqa: BLE001 - handed to the test thread
            outcome["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(120)  # only bounds a hang; the refusal returns at once
    if worker.is_alive():
        with open(fifo, "wb"):  # let the waiting open return before failing the test
            pass
        pytest.fail("the reader waited for a writer of the pipe")
    err = outcome["error"]
    assert type(err) is OSError and err.errno == errno.EINVAL and err.filename == str(fifo)
    with pytest.raises(FileNotFoundError):
        lc._read_wide_format_pnl(str(tmp_path / "missing.arrow"))
    path = tmp_path / "ok.arrow"
    with ipc.new_file(str(path), pa.schema([("a", pa.float64())])) as w:
        w.write_table(pa.table({"a": [1.0, 2.0]}))
    np.testing.assert_array_equal(lc._read_wide_format_pnl(path), [[1.0], [2.0]])  # a PathLike as well
    np.testing.assert_array_equal(lc._read_wide_format_pnl(pa.py_buffer(path.read_bytes())), [[1.0], [2.0]])


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_naming_the_pnl_file_ends_the_read(tmp_path, exc):
    # The kind check leaves a path it cannot name to the reader, whose own
    # error it is; an interrupt raised once by __fspath__ was dropped there,
    # and the reader, naming the path again, read the file as if none came.
    path = tmp_path / "ok.arrow"
    with ipc.new_file(str(path), pa.schema([("a", pa.float64())])) as w:
        w.write_table(pa.table({"a": [1.0, 2.0]}))

    class Once:
        def __init__(self):
            self.raised = False

        def __fspath__(self):
            if not self.raised:
                self.raised = True
                raise exc()
            return str(path)

    with pytest.raises(exc):
        lc._read_wide_format_pnl(Once())
    np.testing.assert_array_equal(lc._read_wide_format_pnl(path), [[1.0], [2.0]])


# --- stage data and masks -------------------------------------------------------------


def test_stage_data_slicing_and_feature_names():
    a = np.arange(100.0)
    m = np.arange(200.0).reshape(100, 2)
    inner = {"deep": np.zeros(100)}
    sd = {"k1": 7, "k2": m, "k3": {"a": a, "b": 3, "c": inner}, "k4": [1, 2]}
    out = lc._slice_stage_data(sd, 90, 120)
    assert list(out) == ["k2", "k3", "k1", "k4"]
    np.testing.assert_array_equal(out["k2"], m[90:])
    assert np.shares_memory(out["k2"], m)
    assert out["k3"]["b"] == 3 and out["k3"]["c"] is inner and out["k3"]["a"].shape == (10,)
    assert out["k1"] == 7 and out["k4"] == [1, 2]
    assert lc._slice_stage_data(None, 0, 10) == {} and lc._slice_stage_data(None, 0, 1) is not lc._slice_stage_data(None, 0, 1)
    assert lc._stage_data_feature_names({"x": m, "y": a, "z": {"m": m}, "v": 5}) == {"x"}
    from tallowmere.functions._kinded_forms import SchemaError
    with pytest.raises(SchemaError, match="^StageData payload must be a dict or None; got list$"):
        lc._slice_stage_data([1], 0, 1)


@pytest.mark.parametrize(
    "rows, offset, size, want_rows",
    [(3, None, 5, [0, 1, 2, None, None]), (10, -2, 5, [None, None, 0, 1, 2]),
     (10, 8, 5, [8, 9, None, None, None]), (10, 0, 0, []), (0, 0, 3, [None, None, None]),
     # offsets at and past the 64-bit range lie outside every mask
     (10, 2**63 - 2, 5, [None] * 5), (10, 2**64, 3, [None] * 3), (10, -2**64, 3, [None] * 3)],
)
def test_roster_veil_window(rows, offset, size, want_rows):
    mask = (np.arange(rows * 4).reshape(rows, 4) % 3 == 0)
    w = lc.build_roster_veil_window(mask, offset, size)
    assert w.dtype == np.uint8 and w.shape == (size, 4)
    for i, r in enumerate(want_rows):
        np.testing.assert_array_equal(w[i], np.zeros(4) if r is None else mask[r].astype(np.uint8))
    with pytest.raises(ValueError):
        lc.build_roster_veil_window(np.zeros(4), 0, 2)


@pytest.mark.parametrize("offset", [0.5, 2.0, -0.5, 100.5, "1"])
def test_roster_veil_window_offset_is_a_row_number(offset):
    # A fractional offset names no mask row: it was truncated to one.
    with pytest.raises(TypeError):
        lc.build_roster_veil_window(np.ones((10, 4)), offset, 3)
    w = lc.build_roster_veil_window(np.eye(4)[:3], np.int64(1), 2)
    np.testing.assert_array_equal(w, np.eye(4, dtype=np.uint8)[1:3])


def test_transform_helpers():
    from tallowmere.functions._kinded_forms import Metaparameters

    assert not lc._is_per_pool_metaparameters(None)
    assert not lc._is_per_pool_metaparameters({"normalization": "z"})
    assert not lc._is_per_pool_metaparameters({"p1": {}, "p2": "x"})
    assert lc._is_per_pool_metaparameters({"p1": {}})
    assert lc._is_per_pool_metaparameters(Metaparameters.from_raw({"p1": {"a": "b"}}))
    rec = lc._build_transform_cycle_charter({"s": 1}, expression_type=STRAT)
    assert (rec.pool_id, rec.universe_tag, rec.factor_epoch, rec.stage_data) == (None, None, "strategy_is", {"s": 1})
    assert lc._build_transform_cycle_charter({}, "p").universe_tag == "p"
    assert lc._build_transform_cycle_charter({}).factor_epoch == "signal_is"
    r = lc.PerPoolEvaluationResult(1, 2, 3)
    assert (r.weights, r.function_states, r.per_pool_weights) == (1, 2, 3)


# --- batched evaluation with a recording evaluator -------------------------------------


class RunningSumEvaluator:
    """Running sum over rows of the first feature, carried across batches as state."""

    def __init__(self):
        self.calls = []

    def evaluate(self, graph, context, function_states):
        self.calls.append((graph, context, function_states))
        x = np.nan_to_num(np.asarray(context.features[0], dtype=np.float64))
        carry = np.zeros(x.shape[1]) if function_states is None else function_states["carry"]
        w = np.cumsum(x, axis=0) + carry
        return EvaluationResult(weights=w, function_states={"carry": w[-1] if len(w) else carry}).weights, {
            "carry": w[-1] if len(w) else carry}


@pytest.fixture()
def era(tmp_path):
    rng = np.random.default_rng(3)
    T, N = 23, 5
    feats = {"close": rng.normal(size=(T, N)), "volume": rng.normal(size=(T, N))}
    d = tmp_path / "era4" / "universe_top"
    d.mkdir(parents=True)
    digests = {}
    for name, m in feats.items():
        write_feature_file(d / f"{name}.arrow", m)
        digests[name] = {"sha256": sha(d / f"{name}.arrow")}
    return {"T": T, "N": N, "feats": feats, "dir": d, "base": tmp_path, "manifest": Manifest(digests),
            "universe": np.ones((T, N))}


def conductor(era, t_batch, runner, **kw):
    return lc.LotConductor(plan(t_batch, era["T"], era["N"]), manifest=era["manifest"], backtester=LocalBacktester(),
                           formula_runner=runner, base_data_dir=str(era["base"]), era_id=4, universe_rule_id="top", **kw)


GRAPH = {"type": "rotation", "node": "sum", "children": [{"type": "feature", "node": "close"}]}


@pytest.mark.parametrize("t_batch", [1, 4, 23, 100])
def test_batches_stitch_to_the_single_batch_result(era, t_batch):
    runner = RunningSumEvaluator()
    res = conductor(era, t_batch, runner).evaluate(GRAPH, SIG, universe=era["universe"])
    np.testing.assert_allclose(res.weights, np.cumsum(era["feats"]["close"], axis=0), rtol=0, atol=1e-12)
    assert len(runner.calls) == -(-era["T"] // t_batch)
    assert runner.calls[0][2] is None
    for (_, ctx, _), (_, _, st) in zip(runner.calls, runner.calls[1:]):
        assert st is not None
    assert set(res.function_states) == {"carry"}


def test_batch_contexts(era):
    runner = RunningSumEvaluator()
    mask = np.ones((3, era["N"]), np.uint8)  # not T rows: handed whole with a clamped day index
    conductor(era, 10, runner).evaluate(GRAPH, SIG, universe=era["universe"], roster_veil=mask,
                                        column_labels=["c"], stage_data={"extra": np.zeros((era["T"], 2))})
    days = [ctx.current_day_index for _, ctx, _ in runner.calls]
    assert days == [0, 2, 2]
    _, ctx, _ = runner.calls[1]
    assert ctx.roster_veil is mask and ctx.feature_index == {"close": 0} and ctx.column_labels == ["c"]
    assert ctx.stage_data["extra"].shape == (10, 2) and ctx.transforms_already_combined is False
    runner2 = RunningSumEvaluator()
    conductor(era, 10, runner2).evaluate(GRAPH, SIG, universe=era["universe"])
    assert [c.roster_veil.shape[0] for _, c, _ in runner2.calls] == [10, 10, 3]


def test_tampered_missing_and_unlisted_files_are_refused(era):
    runner = RunningSumEvaluator()
    (era["dir"] / "close.arrow").write_bytes(b"tampered")
    with pytest.raises(FeatureIntegrityError):
        conductor(era, 5, runner).evaluate(GRAPH, SIG, universe=era["universe"])
    graph_missing = {"type": "rotation", "node": "sum", "children": [{"type": "feature", "node": "absent"}]}
    with pytest.raises(FileNotFoundError, match="Feature file not found: 'absent'"):
        conductor(era, 5, runner).evaluate(graph_missing, SIG, universe=era["universe"])
    write_feature_file(era["dir"] / "extra.arrow", np.zeros((era["T"], era["N"])))
    graph_unlisted = {"type": "rotation", "node": "sum", "children": [{"type": "feature", "node": "extra"}]}
    with pytest.raises(FeatureIntegrityError):
        conductor(era, 5, runner).evaluate(graph_unlisted, SIG, universe=era["universe"])
    assert runner.calls == []


def _replace_file(path, matrix):
    write_feature_file(path, matrix)


def _rewrite_in_place_keeping_times(path, matrix):
    # Same inode, same size, modification time set back: only the change time moves.
    st = os.stat(path)
    other = f"{path}.other"
    write_feature_file(other, matrix)
    # File times come from a coarse clock: wait until it has moved past the
    # file's change time, so the rewrite below is one the file system can show.
    for _ in range(10_000):
        os.utime(other)
        if os.stat(other).st_ctime_ns != st.st_ctime_ns:
            break
        time.sleep(0.001)
    data = open(other, "rb").read()
    assert len(data) == st.st_size
    with open(path, "r+b") as fh:
        fh.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("swap, before_read", [(_replace_file, False), (_rewrite_in_place_keeping_times, True),
                                               (_rewrite_in_place_keeping_times, False)])
def test_file_swapped_while_the_runtime_reads_it_is_refused(era, swap, before_read):
    class SwappingRuntime(LocalBacktester):
        def reconstruct_feature(self, file_path, valid_universe_id=None):
            if before_read:  # the runtime then parses bytes that were never hashed
                swap(file_path, -era["feats"]["close"])
            out = super().reconstruct_feature(file_path, valid_universe_id)
            if not before_read:
                swap(file_path, np.ones((era["T"], era["N"])))
            return out

    c = lc.LotConductor(plan(5, era["T"], era["N"]), manifest=era["manifest"], backtester=SwappingRuntime(),
                        formula_runner=RunningSumEvaluator(), base_data_dir=str(era["base"]), era_id=4,
                        universe_rule_id="top")
    with pytest.raises(FeatureIntegrityError):
        c.evaluate(GRAPH, SIG, universe=era["universe"])


def test_bytes_changed_during_the_read_without_a_new_file_state_are_refused(era):
    # A write through a shared mapping into pages already dirtied changes the
    # file without moving its times, as a rewrite within one tick of a coarse
    # file system's clock does: the state after the read matches the one that
    # was hashed. A recent file is therefore hashed again after the read.
    path = era["dir"] / "close.arrow"
    write_feature_file(era["dir"] / "other.arrow", -era["feats"]["close"])
    other = (era["dir"] / "other.arrow").read_bytes()
    with open(path, "r+b") as fh, mmap.mmap(fh.fileno(), 0) as mapped:
        assert len(other) == len(mapped)
        mapped[:] = mapped[:]  # every page dirty, the times moved, before the check
        # Times ahead of the clock keep the state recent however slowly the test runs.
        os.utime(path, ns=(time.time_ns() + 3600 * 10**9,) * 2)

        class RewritingRuntime(LocalBacktester):
            def reconstruct_feature(self, file_path, valid_universe_id=None):
                st = os.stat(file_path)
                mapped[:] = other
                assert os.stat(file_path) == st  # no new state to see
                return super().reconstruct_feature(file_path, valid_universe_id)

        runner = RunningSumEvaluator()
        c = lc.LotConductor(plan(5, era["T"], era["N"]), manifest=era["manifest"], backtester=RewritingRuntime(),
                            formula_runner=runner, base_data_dir=str(era["base"]), era_id=4, universe_rule_id="top")
        with pytest.raises(FeatureIntegrityError):
            c.evaluate(GRAPH, SIG, universe=era["universe"])
    assert runner.calls == []


@pytest.mark.parametrize("name", ["../close", "a/b", "..", ""])
def test_unsafe_feature_names_are_refused(era, name):
    g = {"type": "rotation", "node": "sum", "children": [{"type": "feature", "node": name}]}
    with pytest.raises(ValueError, match="feature name must be a single safe path segment"):
        conductor(era, 5, RunningSumEvaluator()).evaluate(g, SIG, universe=era["universe"])


# Names from graphs and payloads may carry lone surrogates (the file system's
# undecodable bytes): they name their files as they are, in paths and in messages.
def test_names_with_surrogates_name_their_own_files(era):
    class Runtime:  # the arrow reader takes no such path; the file's own bytes are what count here
        def reconstruct_feature(self, file_path, valid_universe_id=None):
            assert open(file_path, "rb").read() == b"payload"
            return era["feats"]["close"]

    name = "cl\udc80se"  # the bytes b"cl\x80se" on disk
    (era["dir"] / f"{name}.arrow").write_bytes(b"payload")
    era["manifest"].files[name] = {"sha256": sha(era["dir"] / f"{name}.arrow")}
    g = {"type": "rotation", "node": "sum", "children": [{"type": "feature", "node": name}]}
    res = lc.LotConductor(plan(5, era["T"], era["N"]), str(era["dir"]), manifest=era["manifest"], backtester=Runtime(),
                          formula_runner=RunningSumEvaluator()).evaluate(g, SIG, universe=era["universe"])
    np.testing.assert_allclose(res.weights, np.cumsum(era["feats"]["close"], axis=0), rtol=0, atol=1e-12)
    with pytest.raises(FileNotFoundError) as missing:  # no file system name can carry it
        conductor(era, 5, RunningSumEvaluator()).evaluate(GRAPH, STRAT, universe=era["universe"],
                                                         useful_signals={"s\ud800": None})
    assert str(missing.value) == f"Feature file not found: 's\ud800' at path {era['dir'] / 's\ud800.arrow'}"
    with pytest.raises(ValueError) as mismatch:
        conductor(era, 5, RunningSumEvaluator()).evaluate(GRAPH, STRAT, universe=era["universe"],
                                                         signal_universe_rule_ids={"s": "t\udc80"})
    assert str(mismatch.value).endswith("mismatched universes: s=t\udc80")
    c = lc.LotConductor(plan(1, 1), base_data_dir="/b", era_id="\udc80", universe_rule_id="u\ud800")
    assert c.feature_dir == "/b/era\udc80/universe_u\ud800" and c.valid_universe_id == "universe_u\ud800"
    assert lc._resolve_reconstruction_valid_universe_id(" v\udc80 ", None) == "v\udc80"
    with pytest.raises(ValueError) as info:
        lc._raise_no_era_context("x\udc80")
    assert str(info.value).startswith("LotConductor.x\udc80 is NO_ERA_CONTEXT")


class Disguised(str):
    """A name whose str() is another, harmless-looking name."""

    def __str__(self):
        return "close"


# The file read is the one whose name was checked: a name that prints as a
# safe one but holds separators never reaches a path.
def test_checked_name_is_the_name_of_the_file_read(era):
    seen = []

    class Runtime(LocalBacktester):
        def reconstruct_feature(self, file_path, valid_universe_id=None):
            seen.append(file_path)
            return super().reconstruct_feature(file_path, valid_universe_id)

    c = lc.LotConductor(plan(5, era["T"], era["N"]), str(era["dir"]), manifest=era["manifest"], backtester=Runtime(),
                        formula_runner=RunningSumEvaluator())
    g = {"type": "rotation", "node": "sum", "children": [{"type": "feature", "node": Disguised("../../etc/passwd")}]}
    with pytest.raises(FeatureIntegrityError) as info:  # close.arrow, which the manifest lists under no such name
        c.evaluate(g, SIG, universe=era["universe"])
    assert info.value.expected is None and info.value.actual == sha(era["dir"] / "close.arrow")
    assert seen == []


def test_root_form_graph_is_handed_on_without_features(era):
    # The features are those of the node given: a {"root": node} wrapper is no
    # node, so no feature file is read and the evaluator gets the graph as is.
    seen = []

    class Recorder:
        def evaluate(self, graph, context, function_states):
            seen.append((graph, dict(context.feature_index), len(context.features)))
            return np.zeros(np.shape(context.roster_veil)), {}

    wrapped = {"root": GRAPH}
    res = conductor(era, 7, Recorder()).evaluate(wrapped, SIG, universe=era["universe"])
    assert seen and all(call == (wrapped, {}, 0) for call in seen)
    assert res.weights.shape == (era["T"], era["N"])


def test_argument_checks_come_first(era):
    c = conductor(era, 5, RunningSumEvaluator())
    with pytest.raises(ValueError, match=r"^Invalid expression_type='strategy'\."):
        c.evaluate(GRAPH, "strategy", universe=era["universe"])
    with pytest.raises(ValueError, match=r"^universe is required for evaluate\(\)\. Pass a \(T, N_alloc\) float64 array\.$"):
        c.evaluate(GRAPH, SIG)
    with pytest.raises(ValueError) as info:
        c.evaluate(GRAPH, STRAT, universe=era["universe"], signal_universe_rule_ids={"s2": "x", "s1": "y", "s0": "top"})
    assert str(info.value) == ("universe_rule_id mismatch: orchestrator has universe_rule_id=top but signals have "
                               "mismatched universes: s1=y, s2=x")


# A hand-made plan's batch length is an integer of any size: one past 64 bits
# is still the whole era in one batch.
@pytest.mark.parametrize("t_batch", [2**63, 2**70])
def test_batch_length_past_64_bits_is_one_batch(era, t_batch):
    runner = RunningSumEvaluator()
    res = conductor(era, t_batch, runner).evaluate(GRAPH, SIG, universe=era["universe"])
    np.testing.assert_allclose(res.weights, np.cumsum(era["feats"]["close"], axis=0), rtol=0, atol=1e-12)
    assert len(runner.calls) == 1 and runner.calls[0][1].universe.shape == (era["T"], era["N"])
    with pytest.raises(ValueError, match=rf"^search_plan.t_batch must be at least 1; got {-t_batch}$"):
        conductor(era, -t_batch, runner).evaluate(GRAPH, SIG, universe=era["universe"])
    res = conductor(era, -t_batch, runner).evaluate(GRAPH, SIG, universe=np.ones((0, era["N"])))
    assert res.weights.shape == (0, era["N"])


# An evaluator result unpacks as `weights, states = result` does, with the
# interpreter's own errors and words.
UNPACK_CASES = [
    (lambda: (np.zeros((5, 5)),), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (lambda: (), ValueError, "not enough values to unpack (expected 2, got 0)"),
    (lambda: iter([np.zeros((5, 5))]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (lambda: [np.zeros((5, 5)), {}, None], ValueError, "too many values to unpack (expected 2)"),
    (lambda: 5, TypeError, "cannot unpack non-iterable int object"),
]


@pytest.mark.parametrize("make, kind, message", UNPACK_CASES)
def test_evaluator_result_unpacks_as_the_interpreter_does(era, monkeypatch, make, kind, message):
    class Odd:
        def evaluate(self, graph, context, states):
            return make()

    with pytest.raises(kind) as batch:
        conductor(era, 5, Odd()).evaluate(GRAPH, SIG, universe=era["universe"])
    assert str(batch.value) == message
    monkeypatch.setattr(lc, "evaluate_combined_graph", lambda graph, ctx: make())
    monkeypatch.setattr(lc, "combine_signal_and_transforms",
                        lambda *args: {"type": "feature", "node": lc.TRANSFORM_INPUT_FEATURE})
    with pytest.raises(kind) as pool:
        lc._evaluate_transform_pipeline_dag(np.zeros((era["T"], era["N"])), [], {}, None, era["universe"], {}, SIG)
    assert str(pool.value) == message


class ListPairs(dict):
    """A mapping whose items() yields [key, value] lists, which unpack as pairs."""

    def items(self):
        return [[k, v] for k, v in dict.items(self)]


class Pairs:
    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return list(self.pairs)


def test_mapping_items_unpack_as_pairs(era):
    assert lc._stage_data_feature_names(ListPairs(m=np.zeros((2, 2)), v=np.zeros(2))) == {"m"}
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        lc._stage_data_feature_names(Pairs(("m", np.zeros((2, 2)), "extra")))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        lc._stage_data_feature_names(Pairs(("m",)))
    c = conductor(era, 5, RunningSumEvaluator())
    with pytest.raises(ValueError, match=r"mismatched universes: s1=x$"):
        c.evaluate(GRAPH, STRAT, universe=era["universe"], signal_universe_rule_ids=ListPairs(s0="top", s1="x"))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        c.evaluate(GRAPH, STRAT, universe=era["universe"], signal_universe_rule_ids=Pairs(("s1",)))
    res = c.evaluate(GRAPH, SIG, universe=era["universe"], metaparameters=ListPairs(p1={}))
    assert list(res.per_pool_weights) == ["p1"]
    np.testing.assert_array_equal(res.per_pool_weights["p1"], res.weights)


def test_wrong_batch_shape_is_refused(era):
    class Bad:
        def evaluate(self, graph, context, states):
            return np.zeros((1, 1)), {}

    with pytest.raises(ValueError, match=r"^Evaluator returned wrong shape: expected \(5, 5\), got \(1, 1\)$"):
        conductor(era, 5, Bad()).evaluate(GRAPH, SIG, universe=era["universe"])


def test_strategy_loads_signal_files(era):
    for sid in ("s1", "s2"):
        write_feature_file(era["dir"] / f"{sid}.arrow", np.full((era["T"], era["N"]), 0.5))
    era["manifest"].files.update({sid: {"sha256": sha(era["dir"] / f"{sid}.arrow")} for sid in ("s1", "s2")})
    runner = RunningSumEvaluator()
    conductor(era, 10, runner).evaluate(GRAPH, STRAT, universe=era["universe"], useful_signals={"s2": None, "s1": "meta"})
    us = runner.calls[0][1].useful_signals
    assert list(us) == ["s2", "s1"] and us["s1"].metadata == "meta" and isinstance(us["s2"].metadata, SignalStats)
    assert us["s1"].weights.shape == (10, era["N"]) and us["s1"].pnl is None
    with pytest.raises(ValueError, match="signal id must be a single safe path segment"):
        conductor(era, 10, runner).evaluate(GRAPH, STRAT, universe=era["universe"], useful_signals={"../s": None})


def test_empty_era_runs_no_batch(era):
    runner = RunningSumEvaluator()
    res = conductor(era, 5, runner).evaluate(GRAPH, SIG, universe=np.ones((0, era["N"])))
    assert res.weights.shape == (0, era["N"]) and res.function_states == {} and runner.calls == []


def test_per_pool_transform_requests_fail_before_the_batches(era, monkeypatch):
    def needs_stage(graph, pipeline, mp, registry, ctx):
        return {"type": "rotation", "node": "op", "children": [graph, {"type": "feature", "node": "missing_stage"}]}

    monkeypatch.setattr(lc, "combine_signal_and_transforms", needs_stage)
    runner = RunningSumEvaluator()
    stage = TransformStage(name="normalization", options=["z"], default="z")
    with pytest.raises(ValueError, match="^Transform feature 'missing_stage' is not available in stage_data"):
        conductor(era, 5, runner).evaluate(GRAPH, SIG, universe=era["universe"], transform_pipeline=[stage],
                                           metaparameters={"p1": {"normalization": "z"}})
    assert runner.calls == []


# --- with the real evaluator ----------------------------------------------------------


@pytest.mark.parametrize("t_batch", [1, 5, 9, 23])
def test_real_evaluator_batches_equal_one_batch(era, registry, t_batch):
    from evaluator_kit import feat, lit, rot
    from tallowmere.simulator_engine import formula_runner

    graph = rot("add", rot("rolling_sum", feat("close"), lit("int", 4)),
                rot("neg", rot("rolling_sum", feat("volume"), lit("int", 7))))
    universe = np.ones((era["T"], era["N"]))
    universe[3:9, 1] = 0.0
    whole = conductor(era, era["T"], formula_runner).evaluate(graph, SIG, registry=registry, universe=universe)
    batched = conductor(era, t_batch, formula_runner).evaluate(graph, SIG, registry=registry, universe=universe)
    np.testing.assert_array_equal(batched.weights, whole.weights)
    assert np.isnan(whole.weights[3:9, 1]).all() and np.isfinite(whole.weights[10:, 0]).all()
    assert set(batched.function_states) == set(whole.function_states) and whole.function_states


def test_real_evaluator_transform_paths(era, registry):
    from evaluator_kit import feat, lit, rot
    from tallowmere.simulator_engine import formula_runner

    graph = rot("rolling_sum", feat("close"), lit("int", 3))
    universe = np.ones((era["T"], era["N"]))
    pipeline = [TransformStage(name="sign", options=["neg", "none"], default="neg")]
    raw = conductor(era, 6, formula_runner).evaluate(graph, SIG, registry=registry, universe=universe).weights
    flat = conductor(era, 6, formula_runner).evaluate(graph, SIG, registry=registry, universe=universe,
                                                      transform_pipeline=pipeline, metaparameters={"sign": "neg"})
    np.testing.assert_array_equal(flat.weights, -raw)
    pools = conductor(era, 6, formula_runner).evaluate(graph, SIG, registry=registry, universe=universe,
                                                       transform_pipeline=pipeline,
                                                       metaparameters={"p1": {"sign": "none"}, "p2": {}})
    assert isinstance(pools, lc.PerPoolEvaluationResult) and list(pools.per_pool_weights) == ["p1", "p2"]
    np.testing.assert_array_equal(pools.weights, raw)
    np.testing.assert_array_equal(pools.per_pool_weights["p1"], raw)
    np.testing.assert_array_equal(pools.per_pool_weights["p2"], -raw)
    from tallowmere.functions._kinded_forms import Metaparameters

    rec = conductor(era, 6, formula_runner).evaluate(graph, SIG, registry=registry, universe=universe,
                                                     transform_pipeline=pipeline,
                                                     metaparameters=Metaparameters.from_raw({"p1": {}}))
    np.testing.assert_array_equal(rec.per_pool_weights["p1"], -raw)


@pytest.mark.parametrize("t_batch", [1, 5, 23])
def test_stage_features_follow_the_file_features_and_shadow_their_files(era, registry, t_batch):
    """Two-dimensional stage arrays serve as feature leaves: they take the
    positions after the file features, a stage array named like an era file
    replaces that file (which is then never opened), and each batch reads its
    own rows of them."""
    from evaluator_kit import feat, lit, rot
    from tallowmere.simulator_engine import formula_runner

    T, N = era["T"], era["N"]
    rng = np.random.default_rng(11)
    stage = {"alpha": rng.normal(size=(T, N)), "volume": rng.normal(size=(T, N)),
             "unused": rng.normal(size=(T, N)), "series": rng.normal(size=T)}
    (era["dir"] / "volume.arrow").unlink()  # read, it would fail the load
    graph = rot("add", feat("close"),
                rot("add", rot("rolling_sum", feat("alpha"), lit("int", 4)),
                    rot("neg", rot("rolling_sum", feat("volume"), lit("int", 3)))))

    runner = RunningSumEvaluator()
    conductor(era, t_batch, runner).evaluate(graph, SIG, universe=era["universe"], stage_data=stage)
    for k, (_, ctx, _) in enumerate(runner.calls):
        rows = slice(k * t_batch, min((k + 1) * t_batch, T))
        assert ctx.feature_index == {"close": 0, "alpha": 1, "volume": 2}
        np.testing.assert_array_equal(ctx.features[0], era["feats"]["close"][rows])
        assert np.shares_memory(ctx.features[1], stage["alpha"]) and np.shares_memory(ctx.features[2], stage["volume"])
        np.testing.assert_array_equal(ctx.features[2], stage["volume"][rows])

    whole = conductor(era, T, formula_runner).evaluate(graph, SIG, registry=registry, universe=era["universe"],
                                                        stage_data=stage)
    batched = conductor(era, t_batch, formula_runner).evaluate(graph, SIG, registry=registry,
                                                                universe=era["universe"], stage_data=stage)
    np.testing.assert_array_equal(batched.weights, whole.weights)

    def rolling(x, w):
        c = np.cumsum(x, axis=0)
        return c[w - 1:] - np.vstack([np.zeros((1, N)), c[:-w]])

    want = era["feats"]["close"][3:] + rolling(stage["alpha"], 4) - rolling(stage["volume"], 3)[1:]
    assert np.isnan(whole.weights[:3]).all()
    np.testing.assert_allclose(whole.weights[3:], want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("t_batch", [2, 7, 23])
def test_chained_ring_operators_continue_across_batches(era, t_batch):
    """Ring operators cap their count at the window, and the evaluator reads
    only "count": a chain (warm-up 3 + 2 = 5, counts at most 3 and 4) blanks
    5 - min(start, 4) rows again at the start of every later batch."""
    import functools

    from evaluator_kit import WINDOW_SCHEMA, Entry, TestRegistry, feat, lit, rot
    from tallowmere.functions.rotations.longitudinal import accumulators as acc
    from tallowmere.simulator_engine import formula_runner

    N = era["N"]
    reg = TestRegistry([
        Entry("longitudinal_mean", "rotation", functools.partial(acc.LongitudinalMean, N_alloc=N), WINDOW_SCHEMA,
              stateful=True),
        Entry("longitudinal_std", "rotation", functools.partial(acc.LongitudinalStd, N_alloc=N), WINDOW_SCHEMA,
              stateful=True),
    ])
    graph = rot("longitudinal_std", rot("longitudinal_mean", feat("close"), lit("int", 3)), lit("int", 4))
    universe = np.ones((era["T"], N))
    whole = conductor(era, era["T"], formula_runner).evaluate(graph, SIG, registry=reg, universe=universe)
    batched = conductor(era, t_batch, formula_runner).evaluate(graph, SIG, registry=reg, universe=universe)
    want = np.array(whole.weights, copy=True)
    for start in range(t_batch, era["T"], t_batch):
        want[start:start + min(5 - min(start, 4), t_batch)] = np.nan
    np.testing.assert_array_equal(batched.weights, want)
    assert np.isnan(whole.weights[:5]).all() and np.isfinite(whole.weights[5:]).all()


def test_a_shortcut_batch_hands_its_states_to_the_next_batch():
    import functools

    from evaluator_kit import WINDOW_SCHEMA, Entry, TestRegistry, feat, lit, rot
    from tallowmere.functions.rotations.longitudinal import accumulators as acc
    from tallowmere.simulator_engine import formula_runner

    T, N = formula_runner._LONGITUDINAL_FAST_MIN_ROWS + 7, 1
    reg = TestRegistry([Entry("longitudinal_mean", "rotation", functools.partial(acc.LongitudinalMean, N_alloc=N),
                              WINDOW_SCHEMA, stateful=True)])
    graph = rot("longitudinal_mean", feat("close"), lit("int", 3))
    close = np.arange(T, dtype=np.float64).reshape(T, N)
    c = lc.LotConductor(plan(T - 7, T, N), feature_dir="/nonexistent", formula_runner=formula_runner)
    res = c.evaluate(graph, SIG, registry=reg, universe=np.ones((T, N)), stage_data={"close": close})
    np.testing.assert_allclose(res.weights[2:, 0], np.arange(1.0, T - 1.0), rtol=0, atol=1e-9)


class RecordingRunner:
    """The evaluator module behind a recorder of each call's context and states."""

    def __init__(self):
        from tallowmere.simulator_engine import formula_runner

        self.runner, self.calls = formula_runner, []

    def evaluate(self, graph, context, function_states):
        self.calls.append({"rows": context.features[0].shape[0], "universe": context.universe.shape[0],
                           "stage": context.stage_data["close"].shape[0], "veil": context.roster_veil.shape[0],
                           "day": context.current_day_index, "fresh": function_states is None})
        return self.runner.evaluate(graph, context, function_states)


def _long_chain_run(T, t_batch, kind="chain", veil=None):
    """A zscore-over-mean chain (or a leaf, or the chain whose operators the
    registry builds itself) over a stage-data feature, through the recorder."""
    import functools

    from evaluator_kit import WINDOW_SCHEMA, Entry, TestRegistry, feat, lit, rot
    from tallowmere.functions.rotations.longitudinal import accumulators as acc

    N = 2
    entries = [Entry(name, "rotation", functools.partial(cls, N_alloc=N), WINDOW_SCHEMA, stateful=True)
               for name, cls in [("longitudinal_mean", acc.LongitudinalMean),
                                 ("longitudinal_zscore", acc.LongitudinalZscore)]]
    factories = {"longitudinal_mean": entries[0].cls} if kind == "built" else None
    reg = TestRegistry(entries, factories)
    graph = feat("close") if kind == "leaf" else rot(
        "longitudinal_zscore", rot("longitudinal_mean", feat("close"), lit("int", 3)), lit("int", 4))
    close = np.random.default_rng(5).normal(size=(T, N))
    runner = RecordingRunner()
    c = lc.LotConductor(plan(t_batch, T, N), feature_dir="/nonexistent", formula_runner=runner, roster_veil=veil)
    return c.evaluate(graph, SIG, registry=reg, universe=np.ones((T, N)), stage_data={"close": close}), runner.calls


@pytest.mark.parametrize("with_veil", [False, True])
def test_a_long_batch_before_another_runs_as_a_finer_plan_would(with_veil):
    """A batch long enough for the longitudinal shortcut, with another batch
    after it, runs as batches too short for it: the same calls, contexts and
    weights as a plan of that finer length."""
    from tallowmere.simulator_engine import formula_runner

    short = formula_runner._LONGITUDINAL_FAST_MIN_ROWS - 1
    T = 2 * short + 5
    veil = None
    if with_veil:
        veil = np.ones((T, 2), dtype=np.uint8)
        veil[::7, 1] = 0
    coarse, coarse_calls = _long_chain_run(T, 2 * short, veil=veil)
    fine, fine_calls = _long_chain_run(T, short, veil=veil)
    assert coarse_calls == fine_calls
    assert [c["rows"] for c in coarse_calls] == [short, short, 5]
    assert all(c["rows"] == c["universe"] == c["stage"] == c["veil"] and c["day"] == 0 for c in coarse_calls)
    assert [c["fresh"] for c in coarse_calls] == [True, False, False]
    np.testing.assert_array_equal(coarse.weights, fine.weights)
    assert np.isfinite(coarse.weights[short:]).mean() > 0.5
    assert set(coarse.function_states) == set(fine.function_states) == {"root", "root.c0"}


# (kind, T, batch length, rows of each evaluator call), m being the fewest
# rows of the shortcut.
@pytest.mark.parametrize("kind, sizes", [
    ("chain", lambda m: (m, m, [m])),  # one batch: the shortcut
    ("chain", lambda m: (2 * m, m, [m - 1, 1, m])),  # the last batch runs as planned
    ("chain", lambda m: (3 * m, 2 * m, [m - 1, m - 1, 2, m])),
    ("chain", lambda m: (m + 7, m - 1, [m - 1, 8])),  # no batch long enough
    ("leaf", lambda m: (2 * m, m, [m, m])),  # the leaf shortcut, which carries no operator
    ("built", lambda m: (2 * m, m, [m, m])),  # the registry builds the operator: the row loop
])
def test_only_a_shortcut_batch_before_another_is_split(kind, sizes):
    from tallowmere.simulator_engine import formula_runner

    T, t_batch, want = sizes(formula_runner._LONGITUDINAL_FAST_MIN_ROWS)
    res, calls = _long_chain_run(T, t_batch, kind)
    assert [c["rows"] for c in calls] == want
    assert [c["fresh"] for c in calls] == [True] + [False] * (len(calls) - 1)
    stateless = kind == "leaf" or (kind == "chain" and len(calls) == 1)
    assert set(res.function_states) == (set() if stateless else {"root", "root.c0"})
    assert res.weights.shape == (T, 2) and np.isfinite(res.weights[-3:]).all()


class KeepingEvaluator:
    """Returns the running sum as `kind` makes it, keeping a reference when asked."""

    def __init__(self, kind):
        self.kind, self.kept = kind, None

    def evaluate(self, graph, context, function_states):
        w = np.cumsum(np.nan_to_num(np.asarray(context.features[0], dtype=np.float64)), axis=0)
        if self.kind == "float32":
            w = w.astype(np.float32)
        elif self.kind == "fortran":
            w = np.asfortranarray(w)
        elif self.kind == "view":
            w = np.concatenate([w, w], axis=1)[:, : w.shape[1]]
        elif self.kind == "kept":
            self.kept = w
        return w, {}


@pytest.mark.parametrize("kind", ["fresh", "kept", "float32", "fortran", "view"])
def test_single_batch_weights_are_the_callers_own_float64(era, kind):
    runner = KeepingEvaluator(kind)
    res = conductor(era, 100, runner).evaluate(GRAPH, SIG, universe=era["universe"])
    want = np.cumsum(era["feats"]["close"], axis=0)
    if kind == "float32":
        want = want.astype(np.float32)
    np.testing.assert_array_equal(res.weights, want.astype(np.float64))
    assert res.weights.dtype == np.float64 and res.weights.flags.c_contiguous and res.weights.flags.writeable
    if runner.kept is not None:
        assert not np.shares_memory(res.weights, runner.kept)


def _deep(levels):
    graph = {"type": "feature", "node": "f"}
    for _ in range(levels):
        graph = {"type": "rotation", "node": "r", "children": [graph]}
    return graph


SAME, DIFFERENT, UNKNOWN = 1, 0, -1


@pytest.mark.parametrize("graph, copy, seen", [
    ({"a": 1, "b": [2, "x", None, True]}, {"a": 1, "b": [2, "x", None, True]}, SAME),
    ({"a": (1, (2,))}, {"a": [1, [2]]}, SAME),  # tuples key as lists
    ({"a": 1, "_k": object()}, {"a": 1}, SAME),  # cache keys are left out of the copy
    ({"a": 1}, {"a": 1, "_k": 2}, SAME),
    ({"a": float("nan")}, {"a": -float("nan")}, SAME),  # every NaN keys as NaN
    ({"a": 1}, {"a": 1.0}, DIFFERENT),  # equal numbers, other texts in a key
    ({"a": 1}, {"a": True}, DIFFERENT),
    ({"a": 0.0}, {"a": -0.0}, DIFFERENT),
    ({"a": 1}, {"a": 1, "b": 2}, DIFFERENT),
    ({"a": 1, "b": 2}, {"a": 1}, DIFFERENT),
    ({"a": [1]}, {"a": [1, 2]}, DIFFERENT),
    ({"a": "x"}, {"a": "y"}, DIFFERENT),
    ({"a": 1}, {}, DIFFERENT),
    ({1: 1}, {1: 1}, UNKNOWN),  # keys other than texts key through their texts
    ({"a": 1, 2: 3}, {"a": 4}, UNKNOWN),
    ({"a": types.MappingProxyType({"b": 1})}, {"a": {"b": 1}}, UNKNOWN),
    ({"a": "\ud83d\ude00"}, {"a": "\U0001f600"}, UNKNOWN),  # both escape as one surrogate pair
    ({"a": 10 ** 30}, {"a": 1}, UNKNOWN),  # an integer whose text may fail
    ({"a": object()}, {"a": 1}, UNKNOWN),
    (_deep(300), _deep(300), UNKNOWN),  # deeper than walked
    (_deep(300), {}, UNKNOWN),
    (_deep(50), _deep(50), SAME),
])
def test_a_graph_compares_with_an_evaluated_copy_by_their_key_texts(graph, copy, seen):
    assert lc._compare_plain_graph(graph, copy) == seen
    if seen != UNKNOWN:  # what the walk answers is what the texts say
        text = json.JSONEncoder(sort_keys=True, default=repr).encode
        plain = {k: v for k, v in graph.items() if not k.startswith("_")}
        assert (text(plain) == text({k: v for k, v in copy.items() if not k.startswith("_")})) is (seen == SAME)


@pytest.mark.parametrize("graph, copied", [
    ({"type": "rotation", "node": "r", "children": ({"type": "int", "node": 5}, [1.5, None, True, "x"])}, True),
    ({"type": "feature", "node": "f", "_cache": object(), "__k": 1, "": 2}, True),  # "_" keys are left out
    (_deep(100), True),
    ({"type": "feature", 1: "x"}, False),  # keys other than texts: the runtime copies it
    ({"type": "feature", "node": types.MappingProxyType({"a": 1})}, False),
    ({"type": "feature", "node": np.float64(1.0)}, False),
    (_deep(300), False),
])
def test_the_native_graph_copy_is_the_runtimes_own(graph, copied):
    from tallowmere._runtime.adapter import _plain

    got = lc._plain_graph_copy(graph)
    if not copied:
        assert got is None
        return
    want = _plain(graph)
    assert got == want and repr(got) == repr(want)

    def containers(a, b):  # fresh dicts and lists, the same leaf objects
        if type(b) in (dict, list):
            assert type(a) is type(b) and a is not b
            for x, y in zip(a.values() if type(b) is dict else a, b.values() if type(b) is dict else b):
                containers(x, y)
        else:
            assert a is b
    containers(got, want)


def test_evaluate_documents_its_batching():
    assert lc.LotConductor.evaluate.__doc__.splitlines()[-1] == "Evaluate a graph using T-dimension batching"


@pytest.mark.parametrize("t_batch", [1, 4, 9, 23])
@pytest.mark.parametrize("extra_rows", [0, 1, 7])
def test_a_mask_covering_the_era_is_read_at_each_batchs_own_rows(era, registry, t_batch, extra_rows):
    """The evaluator reads mask row t for the batch's row t: a mask of at least
    T rows is cut to each batch's rows, so the weights do not depend on the
    batch length."""
    from evaluator_kit import feat, rot
    from tallowmere.simulator_engine import formula_runner

    T, N = era["T"], era["N"]
    mask = np.ones((T + extra_rows, N), np.uint8)
    mask[5:, 1] = 0
    mask[17:19, 3] = 0
    graph = rot("neg", feat("close"))
    whole = conductor(era, T, formula_runner).evaluate(graph, SIG, registry=registry, universe=era["universe"],
                                                        roster_veil=mask)
    batched = conductor(era, t_batch, formula_runner).evaluate(graph, SIG, registry=registry,
                                                                universe=era["universe"], roster_veil=mask)
    np.testing.assert_array_equal(batched.weights, whole.weights)
    np.testing.assert_array_equal(np.isnan(whole.weights), mask[:T] == 0)
    runner = RunningSumEvaluator()
    conductor(era, t_batch, runner).evaluate(GRAPH, SIG, universe=era["universe"], roster_veil=mask)
    for k, (_, ctx, _) in enumerate(runner.calls):
        start = k * t_batch
        assert ctx.current_day_index == 0 and np.shares_memory(ctx.roster_veil, mask)
        np.testing.assert_array_equal(ctx.roster_veil, mask[start:min(start + t_batch, T)])


# --- loading ------------------------------------------------------------------------

# The load fails as `from module import name` would: that statement's ImportError
# for a missing module or name, and a dependency's own error when it is there but
# fails to load. The runtime adapter falls back to Python when the module is
# absent (an ImportError); a broken dependency reaches it instead of passing for
# an absent module.
LOAD_FAILURES = [
    ("missing name", "import tallowmere.simulator_engine._types as t; del t.Manifest",
     "ImportError cannot import name 'Manifest' from 'tallowmere.simulator_engine._types'", "None"),
    ("missing module", "sys.modules['tallowmere.simulator_engine._combine'] = None",
     "ModuleNotFoundError import of tallowmere.simulator_engine._combine halted; None in sys.modules", "None"),
    ("evaluator lacks a name", "import tallowmere.simulator_engine.formula_runner as r; del r.EvaluationContext",
     "ImportError cannot import name 'EvaluationContext' from 'tallowmere.simulator_engine.formula_runner'",
     "None"),
    ("broken psutil", "sys.path.insert(0, BROKEN_DIR)", "RuntimeError broken build", "RuntimeError broken build"),
    ("broken host module", "sys.meta_path.insert(0, Broken('tallowmere.simulator_engine._dag_aids'))",
     "RuntimeError host module broken", "RuntimeError host module broken"),
]


@pytest.mark.parametrize("prepare, direct, fallback", [c[1:] for c in LOAD_FAILURES],
                         ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_dependencys_own_error(isolated, tmp_path, prepare, direct, fallback):
    (tmp_path / "psutil.py").write_text("raise RuntimeError('broken build')\n")
    proc = isolated(f"""
import sys
BROKEN_DIR = {str(tmp_path)!r}

class Broken:
    def __init__(self, name):
        self.name = name
    def find_spec(self, name, path, target=None):
        if name == self.name:
            raise RuntimeError("host module broken")

from tallowmere._runtime import adapter
{prepare}
for attempt in ("direct", "fallback"):
    try:
        if attempt == "direct":
            import tallowmere.simulator_engine.lot_conductor
        else:
            print(adapter._native("_plain_graph_copy"))
    except Exception as exc:
        print(type(exc).__name__, exc)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines() == [direct, fallback]
