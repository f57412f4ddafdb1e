"""`bootstrap_runtime` over the real sync, and the runtime built by onboarding's
local road from the same files (the 14 evaluator and 16 runtime keywords)."""

from __future__ import annotations

import json
import pathlib
import sys
import types

import numpy as np
import pytest

import tallowmere._runtime as runtime_module
from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
from tallowmere._runtime import (LibraryRuntime, RuntimeEvaluationAdapter, _build_dag_inspector, _EraThreadProxy,
                                 _import_batch_runtime, _load_vault_module, _SearchCycleCharter, _wrap_synced_vault,
                                 era_vault, get_runtime, load_per_era_backtester)
from tallowmere.operator_vault import OperatorVault
from tallowmere.quest_ledger import SearchTracker
from tallowmere.sync import SyncError, _validate_manifest_vocabulary_files

from .conftest import bootstrap, feat, lit, rot

GRAPH = rot("latitudinal_clip", rot("longitudinal_zscore", rot("longitudinal_mean", feat("feature_volume_spot_2f93b6"),
                                                                lit("int", 5)), lit("int", 20)), lit("float", 0.25))


def test_bootstrap_keeps_the_runtime_it_built(wallet, standin, tmp_path):
    calls = []

    def loader(data_dir):
        calls.append(data_dir)
        return load_per_era_backtester(data_dir)

    first = runtime_module.bootstrap_runtime(wallet, {"data_dir": str(tmp_path / "a"),
                                                      "server_url": standin.api_url}, loader)
    assert calls == [first.data_dir] and first.raw_backtester is sys.modules["backtester"]
    assert get_runtime() is first is runtime_module._runtime
    second = bootstrap(wallet, standin, tmp_path / "b")
    assert get_runtime() is second is not first and runtime_module._runtime is second
    assert (second.era_id, second.valid_universe_id, second.server_url) == (1, "hltop100", standin.api_url)
    assert isinstance(second.search_tracker, SearchTracker) and second.sync_manager._vocabulary
    # the synced vocabularies meet the sync's checks, and the loader's answer is the checked document
    checked = _validate_manifest_vocabulary_files(second.data_dir, second.sync_manager.get_manifest())
    assert checked["hltop100"] == second.vocabulary_raw == second.load_vocabulary(1)
    with pytest.raises(SyncError, match="era_id=1 does not match manifest era_id=2"):
        second.load_vocabulary(2)
    first.close()
    second.close()


def test_bootstrap_refusals(wallet, standin, tmp_path):
    with pytest.raises(SyncError, match="vocabulary.json is missing"):
        bootstrap(wallet, standin, tmp_path / "a", valid_universe_id="hltop500")
    with pytest.raises(SyncError, match="single safe path segment: '../hltop100'"):
        bootstrap(wallet, standin, tmp_path / "a", valid_universe_id="../hltop100")

    def failing(data_dir):
        raise RuntimeError("loader says no")

    with pytest.raises(RuntimeError, match="loader says no"):
        runtime_module.bootstrap_runtime(wallet, {"data_dir": str(tmp_path / "b"), "server_url": standin.api_url},
                                         failing)
    with pytest.raises(ValueError, match="needs a server URL"):
        runtime_module.bootstrap_runtime(types.SimpleNamespace(get_token=lambda: None), {}, None)


def test_an_era_without_per_era_modules_gives_no_runtime(tmp_path, monkeypatch):
    era = build_fixture_era(tmp_path / "era", T=40, N=6)
    state = PlatformState()
    state.publish_era(era)
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)  # the sync trusts the store
        am = auth.AuthManager("0x" + "7d" * 32, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
        with pytest.raises(RuntimeError, match="publishes no backtester_module backtester-"):
            runtime_module.bootstrap_runtime(am, {"data_dir": str(tmp_path / "data"),
                                                  "server_url": server.api_url}, None)


class LocalSync:
    """Onboarding's sync manager of a local runtime: it never syncs."""

    def __init__(self, manifest):
        self._manifest, self._vocabulary = manifest, {}

    def get_manifest(self):
        return self._manifest

    def request_for_sync(self):
        return []


def test_onboardings_local_road(ready, wallet):
    """The pieces onboarding asks of the runtime module when the loader fails."""
    d = ready.data_dir
    cc = json.loads(pathlib.Path(d, "cycle_charter.json").read_text())   # the file as it is: text pool keys
    vocab = json.loads(pathlib.Path(d, "features", "hltop100", "vocabulary.json").read_text())
    manifest = types.SimpleNamespace(era_id=1, files={}, valid_universe_id="hltop100")
    sync = LocalSync(manifest)
    backtester = load_per_era_backtester(d)  # registers this directory's era data module as era_data
    module = _load_vault_module()
    assert module is sys.modules["era_data"] is ready.era_data and backtester is ready.raw_backtester
    vault = _wrap_synced_vault(module, manifest=manifest, cycle_charter=cc)
    batch = _import_batch_runtime()
    assert len(batch) == 4
    ev = RuntimeEvaluationAdapter(
        data_dir=d, cycle_charter=cc, raw_backtester=backtester, vault=vault, manifest=manifest,
        dag_inspector=None, lot_conductor_cls=batch[0], compute_search_plan=batch[1], expression_type_cls=batch[2],
        formula_runner=batch[3], registry=OperatorVault(), raw_vocabulary=vocab, valid_universe_id="hltop100",
        auth=wallet)
    assert ev.registry.has("rescale") and ev.registry.N_alloc == 20  # the empty store became the era's
    ev.dag_inspector = _build_dag_inspector(ev.registry, vocab, cc, ev)
    ev.dag_inspector.validate(GRAPH, "SIGNAL")
    rt = LibraryRuntime(auth=wallet, auth_proxy=wallet, data_dir=d, server_url="https://example.invalid",
                        sync_manager=sync, era_id=1, era_thread=_EraThreadProxy(sync), cycle_charter=cc,
                        search_cycle_charter=_SearchCycleCharter(cc), valid_universe_id="hltop100",
                        vocabulary_raw=vocab, registry=ev.registry, vault=vault,
                        raw_backtester=backtester, evaluator=ev, search_tracker=None)
    assert rt.era_thread.get_current_era_id() == 1 and rt.search_cycle_charter.thresholds["sharpe_min"] == 1.0
    assert ev.cycle_charter["signal_pools"][0]["found_signal_ids"] == ["sig001000", "sig001001", "sig001002"]  # from manifest.json
    seed = pathlib.Path(d, "shuffle_seed.enc").read_bytes()
    ev.init_reconstruction(shuffle_blob=seed, wallet_secret=wallet.wallet_secret, era_id=1)  # the vault holds it
    np.testing.assert_array_equal(ev.run_backtest(GRAPH).factor_pnl, ready.evaluator.run_backtest(GRAPH).factor_pnl)
    # Strategies too: the useful signals come from manifest.json.
    keep_all = {"type": "reduction", "node": "flat_scaler", "children": [
        {"type": "filtration", "node": "filtration", "children": [{"type": "filtration", "node": "gt", "children": [
            lit("string", "is_sharpe"), lit("float", -100.0)]}]}]}
    np.testing.assert_array_equal(ev.run_backtest(keep_all).factor_pnl,
                                  ready.evaluator.run_backtest(keep_all).factor_pnl)


def test_vault_module_without_an_era_data_file(monkeypatch):
    monkeypatch.delitem(sys.modules, "era_data", raising=False)
    assert _load_vault_module() is era_vault


def test_not_ready_error_is_raised_without_arguments():
    from tallowmere.errors import SdkRuntimeNotReadyError

    with pytest.raises(RuntimeError, match="not ready") as info:
        raise SdkRuntimeNotReadyError
    assert isinstance(info.value, SdkRuntimeNotReadyError)
    assert str(SdkRuntimeNotReadyError("search era config does not define a universe id")) == \
        "search era config does not define a universe id"


def test_a_pipe_in_place_of_the_synced_charter_is_refused_unread(wallet, standin, tmp_path):
    # cycle_charter.json is read at every bootstrap, synced or not: a pipe
    # there held the bootstrap until some writer came.
    import os

    from pipe_kit import error_at_a_pipe

    bootstrap(wallet, standin, tmp_path / "a").close()
    charter = tmp_path / "a" / "cycle_charter.json"
    charter.unlink()
    os.mkfifo(charter)
    error = error_at_a_pipe(charter, lambda: bootstrap(wallet, standin, tmp_path / "a").close())
    assert isinstance(error, OSError) and "not a regular file" in str(error)
