"""Module state and injection, era identity checks, the seed file, and the
records."""

from __future__ import annotations

import collections
import math
import os
import pickle
import sys
import threading
import types

import pytest

from tallowmere import rehearse_alpha as ra
from tallowmere.errors import SdkRuntimeNotReadyError
from tallowmere.sync import EraError

PARAMS = ["auth", "sync_manager", "vault", "backtester", "search_tracker", "era_thread", "dag_inspector",
          "lot_conductor", "compute_search_plan", "cycle_charter", "load_vocabulary", "useful_signal_metadata",
          "useful_signals", "useful_signal_pool", "found_signal_pool", "load_found_signal_pnl", "signal_dir",
          "network_client", "server_client", "LotConductor_cls", "set_phase", "correlate_per_pool",
          "compute_mi_per_pool", "vocabulary", "vocabulary_raw"]
VARS = ["_" + p if p != "LotConductor_cls" else "_LotConductor" for p in PARAMS]


@pytest.fixture()
def clean():
    # Before too: a test of another module may have bootstrapped a runtime into this one.
    ra.init_rehearse_alpha(None, None, None, None, None, None)
    yield
    ra.init_rehearse_alpha(None, None, None, None, None, None)


def values():
    return [getattr(ra, v) for v in VARS]


def test_injection_sets_all_variables_and_clears_left_out_ones(clean):
    objs = [object() for _ in PARAMS]
    ra.init_rehearse_alpha(*objs)
    assert values() == objs
    sync_state = (ra._sync_lock, ra._sync_event, ra._sync_in_progress)
    assert ra.init_rehearse_alpha(*objs[:6]) is None
    assert values() == objs[:6] + [None] * 19
    assert (ra._sync_lock, ra._sync_event, ra._sync_in_progress) == sync_state
    ra.init_rehearse_alpha(**dict(zip(PARAMS, objs)))
    assert values() == objs


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3, 4, 5), {}),
    (tuple(range(26)), {}),
    ((1, 2, 3, 4, 5, 6), {"nope": 1}),
    ((1, 2, 3, 4, 5, 6), {"auth": 1}),
])
def test_refused_injections_change_nothing(clean, args, kwargs):
    ra.init_rehearse_alpha(*"abcdef")
    before = values()
    with pytest.raises(TypeError):
        ra.init_rehearse_alpha(*args, **kwargs)
    assert values() == before


@pytest.mark.parametrize("args, kwargs, message", [
    ("abcde", {}, "missing 1 required positional argument: 'era_thread'"),
    ("abcd", {}, "missing 2 required positional arguments: 'search_tracker' and 'era_thread'"),
    ("a", {"vault": 1}, "missing 4 required positional arguments: 'sync_manager', 'backtester', "
                        "'search_tracker', and 'era_thread'"),
    (tuple(range(26)), {}, "takes from 6 to 25 positional arguments but 26 were given"),
    ("abcdef", {"vault": 1}, "got multiple values for argument 'vault'"),
])
def test_refused_injections_are_worded_as_the_interpreter_words_them(clean, args, kwargs, message):
    with pytest.raises(TypeError) as ei:
        ra.init_rehearse_alpha(*args, **kwargs)
    assert str(ei.value) == "init_rehearse_alpha() " + message


def test_an_unknown_keyword_is_named_as_given(clean):
    with pytest.raises(TypeError) as ei:
        ra.init_rehearse_alpha(*"abcdef", **{"n\udc80pe": 1})
    assert str(ei.value) == "init_rehearse_alpha() got an unexpected keyword argument 'n\udc80pe'"


@pytest.mark.parametrize("value, expected", [
    (None, None), (True, None), (False, None), (7, 7), (0, 0), (-1, None), (7.9, 7), (-0.5, 0),
    (float("nan"), None), ("12", 12), (" 12 ", 12), ("+12", 12), ("12.0", None), ("abc", None), ("-3", None),
    ("", None),
])
def test_coerce_era_id(value, expected):
    assert ra._coerce_era_id(value) == expected


def test_coerce_era_id_of_infinity_overflows():
    with pytest.raises(OverflowError):
        ra._coerce_era_id(math.inf)


@pytest.mark.parametrize("manifest, expected", [
    ({"era_id": "7"}, 7), (types.SimpleNamespace(era_id=0), 0), ({"era_id": True}, None), ({"era_id": -1}, None),
    ({"era_id": "abc"}, None), ({}, None), (None, None), (types.SimpleNamespace(), None),
    # A dict subclass is read by key; a mapping of another type only by attribute.
    (collections.OrderedDict(era_id=3), 3), (types.MappingProxyType({"era_id": 5}), None),
])
def test_synced_era_id_from_the_manifest(manifest, expected):
    manager = types.SimpleNamespace(get_manifest=lambda: manifest)
    if expected is None:
        with pytest.raises(SdkRuntimeNotReadyError):
            ra._derive_synced_era_id(manager)
    else:
        assert ra._derive_synced_era_id(manager) == expected


def test_a_manifest_whose_era_id_fails_to_read_passes_its_error_on():
    class Broken:
        @property
        def era_id(self):
            raise KeyError("era_id")

    with pytest.raises(KeyError):
        ra._era_id_from_manifest(Broken())


def test_the_run_copy_of_the_era_configuration(clean):
    with pytest.raises(RuntimeError, match=r"^cycle_charter is required for simulation\. Call init_rehearse"):
        ra._resolve_runtime_cycle_charter(7)
    cc = {"era_id": 7.0, "pools": [1]}
    ra.init_rehearse_alpha(*[None] * 6, cycle_charter=cc)
    copy = ra._resolve_runtime_cycle_charter(7)
    assert copy == cc and copy is not cc and copy is not ra._resolve_runtime_cycle_charter(7)
    copy["era_id"] = 1
    assert cc["era_id"] == 7.0 and copy["pools"] is cc["pools"]
    for configured, text in (("7", "7"), (None, "None")):
        ra.init_rehearse_alpha(*[None] * 6, cycle_charter={"era_id": configured})
        with pytest.raises(EraError) as err:
            ra._resolve_runtime_cycle_charter(7)
        assert str(err.value) == "Synced era_id=7 does not match cycle_charter era_id=" + text
    ra.init_rehearse_alpha(*[None] * 6, cycle_charter={})
    with pytest.raises(ValueError, match="^cycle_charter missing required field: era_id$"):
        ra._resolve_runtime_cycle_charter(7)


def test_the_seed_file(tmp_path):
    missing = "shuffle_seed.enc is required for simulation reconstruction."
    for data_dir in (None, "", tmp_path):
        with pytest.raises(FileNotFoundError, match=missing):
            ra._load_runtime_shuffle_blob(data_dir)
    seed = tmp_path / "shuffle_seed.enc"
    for n in (59, 61, 0):
        seed.write_bytes(b"x" * n)
        with pytest.raises(ValueError, match=f"^Shuffle seed must be 60 bytes, got {n}$"):
            ra._load_runtime_shuffle_blob(tmp_path)
    seed.write_bytes(bytes(range(60)))
    assert ra._load_runtime_shuffle_blob(str(tmp_path)) == bytes(range(60))
    copy = ra._validate_shuffle_blob(bytearray(range(60)))
    assert type(copy) is bytes and copy == bytes(range(60))
    with pytest.raises(TypeError, match="^shuffle_seed.enc must be bytes$"):
        ra._validate_shuffle_blob("x" * 60)


class _ReadSpy:
    """A file whose reads are recorded (size None or -1: read to the end)."""

    def __init__(self, f, sizes):
        self._f, self._sizes = f, sizes

    def read(self, size=-1):
        self._sizes.append(size)
        if size is None or size < 0:
            raise AssertionError("the seed was read without a bound")
        return self._f.read(size)

    def __getattr__(self, name):
        return getattr(self._f, name)


def test_an_oversized_seed_is_refused_by_its_size_unread(tmp_path, monkeypatch):
    import builtins
    (tmp_path / "shuffle_seed.enc").write_bytes(b"")
    os.truncate(tmp_path / "shuffle_seed.enc", 1 << 40)  # sparse: no space taken
    sizes, real_open = [], builtins.open
    monkeypatch.setattr(builtins, "open", lambda *a, **k: _ReadSpy(real_open(*a, **k), sizes))
    with pytest.raises(ValueError, match=f"^Shuffle seed must be 60 bytes, got {1 << 40}$"):
        ra._load_runtime_shuffle_blob(tmp_path)
    assert sizes == []
    (tmp_path / "shuffle_seed.enc").write_bytes(bytes(range(60)))
    assert ra._load_runtime_shuffle_blob(tmp_path) == bytes(range(60))
    assert sizes and all(0 < s <= 61 for s in sizes)


def _seed_read_in_thread(seed_dir):
    """The seed read started on a daemon thread; its errors land in the list."""
    outcome = []

    def load():
        try:
            ra._load_runtime_shuffle_blob(seed_dir)
        except BaseException as e:  # noqa: BLE001 - reported by the caller
            outcome.append(e)

    t = threading.Thread(target=load, daemon=True)
    t.start()
    return t, outcome


def test_a_seed_path_that_is_a_pipe_or_a_device_reads_boundedly(tmp_path):
    """A pipe nobody writes ends at once (no wait for a writer); an endless
    device gives at most one byte past the seed."""
    fifo_dir, dev_dir = tmp_path / "fifo", tmp_path / "dev"
    fifo_dir.mkdir()
    dev_dir.mkdir()
    os.mkfifo(fifo_dir / "shuffle_seed.enc")
    (dev_dir / "shuffle_seed.enc").symlink_to("/dev/zero")
    t, outcome = _seed_read_in_thread(fifo_dir)
    t.join(30)
    if t.is_alive():  # waiting for a writer: be that writer so the thread ends
        os.close(os.open(fifo_dir / "shuffle_seed.enc", os.O_WRONLY))
        t.join()
        pytest.fail("the seed read waited for a pipe's writer")
    assert [type(e) for e in outcome] == [ValueError]
    assert str(outcome[0]) == "Shuffle seed must be 60 bytes, got 0"
    with pytest.raises(ValueError, match="^Shuffle seed must be 60 bytes, got 61$"):
        ra._load_runtime_shuffle_blob(dev_dir)


@pytest.mark.parametrize("written", [0, 10])
def test_a_seed_pipe_held_open_by_its_writer_is_read_without_waiting(tmp_path, written):
    """The read waited for the 61st byte or the writer's end: a writer that
    keeps the pipe open held the simulation for as long as it liked."""
    os.mkfifo(tmp_path / "shuffle_seed.enc")
    reader = os.open(tmp_path / "shuffle_seed.enc", os.O_RDONLY | os.O_NONBLOCK)  # lets the writer open at once
    writer = os.open(tmp_path / "shuffle_seed.enc", os.O_WRONLY)
    os.write(writer, b"x" * written)
    try:
        t, outcome = _seed_read_in_thread(tmp_path)
        t.join(30)
        waited = t.is_alive()
    finally:
        os.close(writer)
        os.close(reader)
    t.join()
    assert not waited, "the seed read waited for the pipe's writer"
    assert [str(e) for e in outcome] == [f"Shuffle seed must be 60 bytes, got {written}"]


def test_only_the_packages_own_graph_validator_is_used(monkeypatch):
    """A top-level simulator_engine module (a file in the working directory,
    say) is neither trusted from sys.modules nor imported."""
    planted = types.ModuleType("simulator_engine.dag_inspector")
    planted.DagInspector = planted.ValidatorConfig = object
    monkeypatch.setitem(sys.modules, "simulator_engine.dag_inspector", planted)
    from tallowmere.simulator_engine import dag_inspector

    assert ra._import_dag_inspector_runtime() == (dag_inspector.DagInspector, dag_inspector.ValidatorConfig)
    monkeypatch.setitem(sys.modules, "tallowmere.simulator_engine.dag_inspector", None)
    with pytest.raises(ImportError):
        ra._import_dag_inspector_runtime()


def test_the_module_loads_with_the_combined_metaparameter_module(isolated):
    out = isolated("""
        import sys
        sys.modules["tallowmere.rehearse_atoms.dag_outline"] = None
        import tallowmere._rehearse_atoms as atoms
        import tallowmere.rehearse_alpha as ra
        assert ra._has_filtration_node is atoms.has_filtration_node
        assert ra._resolve_metaparameters is atoms.resolve_metaparameters
        print("ok")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# A primary metaparameter module that fails to load otherwise than with an
# ImportError, and the simulation's other siblings, fail the load with their own
# error: only an ImportError of the primary modules turns to the combined one.
LOAD_FAILURES = [
    ("broken primary module", "sys.meta_path.insert(0, Broken('tallowmere.rehearse_atoms.metaparameters'))",
     "RuntimeError sibling broken"),
    ("broken errors module", "sys.meta_path.insert(0, Broken('tallowmere.rehearse_atoms.errors'))",
     "RuntimeError sibling broken"),
    ("broken graph-shape module", "sys.meta_path.insert(0, Broken('tallowmere.rehearse_atoms.dag_outline'))",
     "RuntimeError sibling broken"),
    ("sibling lacks a name", "import tallowmere.sync as s; del s.EraError",
     "ImportError cannot import name 'EraError' from 'tallowmere.sync'"),
    ("missing sibling", "sys.modules['tallowmere.quest_ledger'] = None",
     "ModuleNotFoundError import of tallowmere.quest_ledger halted; None in sys.modules"),
]


@pytest.mark.parametrize("prepare, expected", [c[1:] for c in LOAD_FAILURES], ids=[c[0] for c in LOAD_FAILURES])
def test_the_load_fails_with_the_siblings_own_error(load_outcome, prepare, expected):
    assert load_outcome("tallowmere.rehearse_alpha", prepare, broken="sibling broken") == expected


def test_records():
    st = ra.SimulationStatus()
    assert (st.phase, st.progress, st.message, st.era_id, st.elapsed_s) == ("", 0.0, "", 0, 0.0)
    assert ra.SimulationStatus("a", 0.5, "m", 3, 1.0) == ra.SimulationStatus("a", 0.5, "m", 3, 1.0)
    assert ra.SimulationStatus("a", 0.5) != ra.SimulationStatus("a", 0.6)
    assert repr(st) == "SimulationStatus(phase='', progress=0.0, message='', era_id=0, elapsed_s=0.0)"
    assert ra.SimulationStatus.__doc__ == "Snapshot of simulation progress."
    res = ra.SimulationResult()
    assert res.passed is True and res.structural_failed is False and res.was_diagnostic_only is False
    assert res.stats is None and res.resolved_metaparameters is None
    assert ra.SimulationResult(pool_id="core") == ra.SimulationResult(pool_id="core")
    assert issubclass(ra.CancelledError, Exception) and ra.CancelledError.__doc__ == "Raised when simulation is cancelled."


@pytest.mark.parametrize("record", [
    ra.SimulationStatus("complete", 1.0, "Simulation complete. Results available.", 7, 2.5),
    ra.SimulationResult(pool_id="core", passed=False, failure_reason="thresholds", mi_score=0.5),
    ra.CancelledError("Simulation cancelled"),
], ids=type)
def test_records_pickle_as_the_modules_own(record):
    """The records said they came from the import machinery
    ("_frozen_importlib"), so none could be pickled: a status or result sent
    from a worker process, or kept with pickle, failed."""
    assert type(record).__module__ == "tallowmere.rehearse_alpha"
    copy = pickle.loads(pickle.dumps(record))
    assert type(copy) is type(record)
    assert copy == record if not isinstance(record, BaseException) else copy.args == record.args


def test_result_summary():
    lines = repr(ra.SimulationResult(pool_id="core", stats={"s": 1}, factor_pnl=[1.0] * 1000)).split("\n")
    assert len(lines) == 20 and lines[0] == "SimulationResult(" and lines[-1] == ")"
    assert lines[1] == "  pool_id='core',"
    assert [ln.split("=")[0].strip() for ln in lines[1:-1]] == [
        "pool_id", "pool_kind", "signal_pool_id", "strategy_pool_id", "passed", "structural_failed",
        "rejection_reason", "failure_reason", "failure_detail", "is_correlation", "is_pnl_mi", "is_weights_mi",
        "was_diagnostic_only", "mi_score", "mi_passed", "expression_elapsed_seconds", "stats",
        "resolved_metaparameters"]
    assert all(ln.endswith(",") for ln in lines[1:-1])
    warned = repr(ra.SimulationResult(was_diagnostic_only=True)).split("\n")
    assert warned[0] == ("WARNING: selected pool computed diagnostically under fail_fast=False; these would NOT "
                         "count as Useful on submit.")
    assert warned[1] == "SimulationResult(" and "  was_diagnostic_only=True," in warned
