"""The runtime built from the data directory (non-strict fallback).

The runtime module's pieces are doubles set on the real `tallowmere._runtime`
package (they record what they are given); the files, the per-era modules
(compiled for the test), the operator store and the ledger are real."""

from __future__ import annotations

import json
import os
import sys
import types

import pytest

import tallowmere._runtime
from tallowmere.operator_vault import OperatorVault
from tallowmere.quest_ledger import SearchTracker

from .conftest import install_modules, small_era

EVALUATOR_KEYWORDS = ["data_dir", "cycle_charter", "raw_backtester", "vault", "manifest", "dag_inspector",
                      "lot_conductor_cls", "compute_search_plan", "expression_type_cls", "formula_runner",
                      "registry", "raw_vocabulary", "valid_universe_id", "auth"]
RUNTIME_KEYWORDS = ["auth", "auth_proxy", "data_dir", "server_url", "sync_manager", "era_id", "era_thread",
                    "cycle_charter", "search_cycle_charter", "valid_universe_id", "vocabulary_raw", "registry",
                    "vault", "raw_backtester", "evaluator", "search_tracker"]


class Recorded:
    def __init__(self, **kw):
        self.kw = kw
        for k, v in kw.items():
            setattr(self, k, v)


@pytest.fixture()
def host(monkeypatch, probe):
    """Doubles of the runtime module's pieces; `host.calls` lists what each received."""
    h = types.SimpleNamespace(calls=[], batch=("LotConductor", "plan", "ExpressionType", "runner"),
                              inspector_error=None, vault_module=types.ModuleType("vault-module"))

    def record(name, result):
        def fn(*args, **kw):
            h.calls.append((name, args, kw))
            return result(*args, **kw) if callable(result) else result
        return fn

    def inspector(*args):
        h.calls.append(("_build_dag_inspector", args, {}))
        if h.inspector_error:
            raise h.inspector_error
        return "inspector"

    def batch():
        h.calls.append(("_import_batch_runtime", (), {}))
        return h.batch

    pieces = {
        "_load_vault_module": record("_load_vault_module", lambda: h.vault_module),
        "_wrap_synced_vault": record("_wrap_synced_vault", lambda module, **kw: ("vault", module)),
        "_import_batch_runtime": batch,
        "RuntimeEvaluationAdapter": lambda **kw: h.calls.append(("RuntimeEvaluationAdapter", (), kw)) or Recorded(**kw),
        "_build_dag_inspector": inspector,
        "_EraThreadProxy": record("_EraThreadProxy", lambda sm: ("era-thread", sm)),
        "_SearchCycleCharter": record("_SearchCycleCharter", lambda cc: ("search-charter", cc)),
        "LibraryRuntime": lambda **kw: h.calls.append(("LibraryRuntime", (), kw)) or Recorded(**kw),
        "_runtime": None,
    }
    for name, value in pieces.items():
        monkeypatch.setattr(tallowmere._runtime, name, value, raising=False)
    monkeypatch.delitem(sys.modules, "tallowmere._runtime.era_data", raising=False)
    return h


def called(host, name):
    return [c for c in host.calls if c[0] == name]


@pytest.fixture()
def data(enrol, tmp_path):
    d = tmp_path / "data"
    enrol._config["data_dir"] = str(d) + "/"
    return d


def layout(d, per_era_build, tag, charter=None, universe_vocab=None, top_vocab=None):
    d.mkdir(parents=True, exist_ok=True)
    if charter is not None:
        (d / "cycle_charter.json").write_text(json.dumps(charter))
    for universe, vocab in (universe_vocab or {}).items():
        (d / "features" / universe).mkdir(parents=True, exist_ok=True)
        (d / "features" / universe / "vocabulary.json").write_text(json.dumps(vocab))
    if top_vocab is not None:
        (d / "vocabulary.json").write_text(json.dumps(top_vocab))
    install_modules(d, per_era_build, tag)


def test_a_synced_era_builds_the_runtime(enrol, tmp_path, data, host, per_era_build, probe):
    era = small_era(data, era_id=7, modules={"backtester_module": per_era_build["backtester"],
                                             "vault_module": per_era_build["era_data"]})
    am = object()
    rt = enrol._bootstrap_local_runtime_from_config(am)
    assert tallowmere._runtime._runtime is rt and list(rt.kw) == RUNTIME_KEYWORDS
    ((_, _, ev_kw),) = called(host, "RuntimeEvaluationAdapter")
    assert list(ev_kw) == EVALUATOR_KEYWORDS
    d = str(data)
    manifest = rt.kw["sync_manager"].get_manifest()
    assert vars(manifest) == {"era_id": 7, "files": {}, "valid_universe_id": "hltop100"}
    assert list(vars(manifest)) == ["era_id", "files", "valid_universe_id"]
    assert rt.auth is am and rt.auth_proxy is am and rt.data_dir == d and rt.era_id == 7
    assert rt.server_url == enrol._config["server_url"]
    assert rt.cycle_charter == era.cycle_charter and rt.vocabulary_raw == era.vocabulary
    assert rt.raw_backtester is sys.modules["backtester"] and [n for n, _, _ in probe.executions] == ["era_data",
                                                                                                      "backtester"]
    assert rt.era_thread == ("era-thread", rt.sync_manager)
    assert rt.search_cycle_charter == ("search-charter", era.cycle_charter)
    assert isinstance(rt.search_tracker, SearchTracker) and (data / "tracking.db").exists()
    ev = rt.evaluator
    assert isinstance(ev.registry, OperatorVault) and rt.registry is ev.registry
    assert ev.dag_inspector == "inspector" and ev.manifest is manifest and ev.auth is am
    assert (ev.lot_conductor_cls, ev.compute_search_plan, ev.expression_type_cls, ev.formula_runner) == host.batch
    assert rt.vault == ("vault", host.vault_module)
    ((_, args, kw),) = called(host, "_wrap_synced_vault")
    assert kw == {"manifest": manifest, "cycle_charter": era.cycle_charter}
    ((_, inspector_args, _),) = called(host, "_build_dag_inspector")
    assert inspector_args == (ev.registry, era.vocabulary, era.cycle_charter, ev)
    rt.search_tracker.close()
    again = enrol._bootstrap_local_runtime_from_config(am)
    assert again is not rt and tallowmere._runtime._runtime is again
    again.search_tracker.close()


def test_the_platform_era_data_module_is_preferred(enrol, data, host, per_era_build, monkeypatch, tag):
    layout(data, per_era_build, tag, charter={"era_id": 1}, top_vocab={})
    platform_module = types.ModuleType("tallowmere._runtime.era_data")
    monkeypatch.setitem(sys.modules, enrol._PLATFORM_ERA_DATA_MODULE, platform_module)
    rt = enrol._bootstrap_local_runtime_from_config(object())
    assert enrol._PLATFORM_ERA_DATA_MODULE == "tallowmere._runtime.era_data"
    assert rt.vault == ("vault", platform_module) and called(host, "_load_vault_module") == []
    rt.search_tracker.close()


@pytest.mark.parametrize("charter", [None, [1, 2], "null"])
def test_no_era_configuration_no_runtime(enrol, data, host, per_era_build, probe, tag, charter):
    data.mkdir()
    if charter is not None:
        (data / "cycle_charter.json").write_text(charter if isinstance(charter, str) else json.dumps(charter))
    assert enrol._bootstrap_local_runtime_from_config(object()) is None
    assert host.calls == [] and probe.executions == [] and tallowmere._runtime._runtime is None


def test_a_missing_data_directory_and_a_malformed_charter(enrol, data, host):
    assert enrol._bootstrap_local_runtime_from_config(object()) is None
    data.mkdir()
    (data / "cycle_charter.json").write_text("{oops")
    with pytest.raises(json.JSONDecodeError):
        enrol._bootstrap_local_runtime_from_config(object())


@pytest.mark.parametrize("configured, charter_universe, files, chosen", [
    ("", "u2", {"u2": {"era_id": 3}}, ("u2", "features/u2")),
    ("", "u2", {}, ("u2", "top")),
    ("", None, {"hltop100": {}}, ("hltop100", "features/hltop100")),
    ("mine", "u2", {"u2": {}, "mine": {}}, ("mine", "features/mine")),
    ("", "", {"x": {}}, ("hltop100", "top")),
])
def test_the_universe_and_its_vocabulary(enrol, data, host, per_era_build, tag, configured, charter_universe, files,
                                         chosen):
    enrol._config["valid_universe_id"] = configured
    vocabs = {u: dict(v, source=f"features/{u}") for u, v in files.items()}
    layout(data, per_era_build, tag, charter={"valid_universe_id": charter_universe}, universe_vocab=vocabs,
           top_vocab={"source": "top"})
    rt = enrol._bootstrap_local_runtime_from_config(object())
    assert (rt.valid_universe_id, rt.vocabulary_raw["source"]) == chosen
    assert rt.sync_manager.get_manifest().valid_universe_id == chosen[0] and enrol._config["valid_universe_id"] == \
        configured
    rt.search_tracker.close()


def test_no_vocabulary_no_runtime(enrol, data, host, per_era_build, probe, tag):
    layout(data, per_era_build, tag, charter={"era_id": 2})
    assert enrol._bootstrap_local_runtime_from_config(object()) is None and probe.executions == []
    (data / "vocabulary.json").write_text("[1]")
    assert enrol._bootstrap_local_runtime_from_config(object()) is None


def test_a_universe_named_by_the_charter_must_be_one_safe_segment(enrol, data, host, per_era_build, probe, tag):
    layout(data, per_era_build, tag, charter={"valid_universe_id": "../../elsewhere"}, top_vocab={})
    with pytest.raises(ValueError, match=r"^valid_universe_id must be a single safe path segment\.$"):
        enrol._bootstrap_local_runtime_from_config(object())
    with pytest.raises(ValueError, match="single safe path segment"):
        enrol._local_vocabulary_path(str(data), "a/b")
    assert probe.executions == []


@pytest.mark.parametrize("charter_era, vocab_era, era_id", [("12", None, 12), (0, 5, 5), (None, None, 0), (4.9, 1, 4),
                                                            ("", "6", 6)])
def test_the_era_id(enrol, data, host, per_era_build, tag, charter_era, vocab_era, era_id):
    layout(data, per_era_build, tag, charter={"era_id": charter_era}, top_vocab={"era_id": vocab_era})
    rt = enrol._bootstrap_local_runtime_from_config(object())
    assert rt.era_id == era_id and type(rt.era_id) is int
    rt.search_tracker.close()


def test_an_era_id_that_is_no_integer_fails_after_the_load(enrol, data, host, per_era_build, probe, tag):
    layout(data, per_era_build, tag, charter={"era_id": "twelve"}, top_vocab={})
    with pytest.raises(ValueError):
        enrol._bootstrap_local_runtime_from_config(object())
    assert [n for n, _, _ in probe.executions] == ["era_data", "backtester"]


def test_tolerated_failures_of_the_batch_runtime_and_the_graph_validator(enrol, data, host, per_era_build, tag):
    layout(data, per_era_build, tag, charter={}, top_vocab={})
    host.batch = ("only", "three", "values")
    host.inspector_error = RuntimeError("no validator")
    rt = enrol._bootstrap_local_runtime_from_config(object())
    ev = rt.evaluator
    assert (ev.lot_conductor_cls, ev.compute_search_plan, ev.expression_type_cls, ev.formula_runner) == (None,) * 4
    assert ev.dag_inspector is None
    rt.search_tracker.close()


def test_an_empty_server_url_gives_the_default_endpoint(enrol, data, host, per_era_build, tag):
    layout(data, per_era_build, tag, charter={}, top_vocab={})
    enrol._config["server_url"] = ""
    rt = enrol._bootstrap_local_runtime_from_config(object())
    assert rt.server_url == enrol.DEFAULT_SERVER_URL
    rt.search_tracker.close()


def test_the_local_sync_manager_never_syncs(enrol):
    manifest = object()
    sm = enrol._LocalRuntimeSyncManager(manifest)
    calls = []
    assert sm.get_manifest() is manifest and sm.get_manifest() is manifest
    first, second = sm.request_for_sync(), sm.request_for_sync()
    assert first == [] and second == [] and first is not second
    assert [sm.acquire(), sm.release(), sm.release(), sm.register_era_callback(calls.append),
            sm.unregister_era_callback(callback=calls.append)] == [None] * 5
    assert calls == [] and sm._vocabulary == {}
    for absent in ("needs_sync", "sync", "is_alive", "start", "stop"):
        assert not hasattr(sm, absent)
    with pytest.raises(TypeError):
        sm.get_manifest(1)


def test_read_json_and_the_vocabulary_path(enrol, tmp_path):
    assert enrol._read_json_if_present(None) is None and enrol._read_json_if_present("") is None
    assert enrol._read_json_if_present(str(tmp_path / "absent.json")) is None
    (tmp_path / "v.json").write_text("null")
    assert enrol._read_json_if_present(str(tmp_path / "v.json")) is None
    (tmp_path / "v.json").write_text('"text"')
    assert enrol._read_json_if_present(path=str(tmp_path / "v.json")) == "text"
    assert enrol._local_vocabulary_path(str(tmp_path), "") is None
    (tmp_path / "vocabulary.json").mkdir()  # any entry counts; opening it is the host's error
    path = enrol._local_vocabulary_path(str(tmp_path), "u")
    assert path == f"{tmp_path}/vocabulary.json"
    with pytest.raises(IsADirectoryError):
        enrol._read_json_if_present(path)


def test_a_fifo_is_no_json_file_to_wait_on(enrol, tmp_path):
    # A FIFO at cycle_charter.json blocked the bootstrap until a writer came.
    from pipe_kit import error_at_a_pipe

    fifo = str(tmp_path / "cycle_charter.json")
    os.mkfifo(fifo)
    error = error_at_a_pipe(fifo, lambda: enrol._read_json_if_present(fifo))
    assert isinstance(error, OSError) and str(error) == f"[Errno 22] Not a regular file: '{fifo}'"
