"""register and login end to end: the platform stand-in serves an era with the
built per-era modules, the real runtime loader syncs it (with onboarding's
per-era loader and its manifest check), and the runtime reaches the search
module and the simulation module.

The simulation module is the real `tallowmere.rehearse_alpha` when it is
importable; until then a module with its injection signature stands in."""

from __future__ import annotations

import importlib
import logging
import pathlib
import stat
import sys
import types

import pytest

import tallowmere
import tallowmere._runtime
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState

from .conftest import small_era

NOT_PASSED = ("_lot_conductor", "_useful_signals", "_useful_signal_pool", "_found_signal_pool", "_network_client",
              "_server_client", "_set_phase")
SIX_SECTIONS = {"era_id", "rotations", "filtrations", "reductions", "features", "metadata"}


@pytest.fixture(scope="session")
def served_era(tmp_path_factory):
    try:
        modules = tallowmere._runtime.runtime_module_sources()
    except FileNotFoundError as e:
        pytest.skip(str(e))
    return small_era(tmp_path_factory.mktemp("era-modules"), modules=modules)


@pytest.fixture()
def state(served_era):
    st = PlatformState()
    st.publish_era(served_era)
    return st


def _simulation_module():
    module = types.ModuleType("tallowmere.rehearse_alpha")

    def init_rehearse_alpha(auth, sync_manager, vault, backtester, search_tracker, era_thread, dag_inspector=None,
                            lot_conductor=None, compute_search_plan=None, cycle_charter=None, load_vocabulary=None,
                            useful_signal_metadata=None, useful_signals=None, useful_signal_pool=None,
                            found_signal_pool=None, load_found_signal_pnl=None, signal_dir=None, network_client=None,
                            server_client=None, LotConductor_cls=None, set_phase=None, correlate_per_pool=None,
                            compute_mi_per_pool=None, vocabulary=None, vocabulary_raw=None):
        for name, value in dict(locals()).items():
            setattr(module, "_LotConductor" if name == "LotConductor_cls" else "_" + name, value)

    module.init_rehearse_alpha = init_rehearse_alpha
    module.rehearse_alpha = lambda graph, **kw: ("simulated", graph)
    return module


@pytest.fixture()
def wired(enrol, standin, monkeypatch):
    """The search module and the simulation module, with their injected state undone afterwards."""
    try:
        sim = importlib.import_module("tallowmere.rehearse_alpha")
    except ImportError:
        sim = _simulation_module()
        monkeypatch.setitem(sys.modules, "tallowmere.rehearse_alpha", sim)
    search = importlib.import_module("tallowmere.quest_blueprints")
    monkeypatch.setattr(search, "_library_runtime", None, raising=False)
    monkeypatch.setattr(tallowmere, "rehearse_alpha", getattr(tallowmere, "rehearse_alpha", None), raising=False)
    monkeypatch.setattr(tallowmere._runtime, "_runtime", None)
    runtimes = []
    yield types.SimpleNamespace(sim=sim, search=search, runtimes=runtimes)
    for rt in runtimes:
        rt.search_tracker.close()
    sim.init_rehearse_alpha(None, None, None, None, None, None)


def assert_injected(enrol, wired, rt, am):
    sim = wired.sim
    assert wired.search._library_runtime is rt and rt.auth_proxy is am
    assert (sim._auth, sim._sync_manager, sim._vault, sim._backtester) == (am, rt.sync_manager, rt.vault, rt.evaluator)
    assert (sim._search_tracker, sim._era_thread, sim._cycle_charter) == (rt.search_tracker, rt.era_thread,
                                                                        rt.cycle_charter)
    assert sim._signal_dir == rt.data_dir and sim._vocabulary is rt.registry
    assert sim._vocabulary_raw is rt.vocabulary_raw
    assert all(getattr(sim, name) is None for name in NOT_PASSED)
    # What the simulation pipeline calls of the injected parts.
    assert len(sim._auth.get_wallet_secret()) == 32
    for name in ("init_reconstruction", "evaluate_expression", "run_backtest"):
        assert callable(getattr(sim._backtester, name)), name
    assert callable(sim._vault.init_if_needed) and callable(sim._correlate_per_pool)
    assert callable(sim._compute_mi_per_pool) and callable(sim._dag_inspector.validate)
    era_id = sim._era_thread.get_current_era_id()
    assert era_id == rt.cycle_charter["era_id"] and SIX_SECTIONS <= set(sim._load_vocabulary(era_id))
    seed_dir = getattr(sim._sync_manager, "_data_dir", None) or sim._signal_dir
    assert pathlib.Path(seed_dir, "shuffle_seed.enc").is_file()
    assert tallowmere.rehearse_alpha.rehearse_alpha is sim.rehearse_alpha


def test_register_bootstraps_the_synced_era_and_injects_it(enrol, wired):
    reg = enrol.register(DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    am = enrol._auth_manager
    rt = tallowmere._runtime.get_runtime()
    wired.runtimes.append(rt)
    data = pathlib.Path(enrol._config["data_dir"])
    assert reg.address == am.get_wallet_address()
    assert stat.S_IMODE((data / "wallet.key").stat().st_mode) == 0o600
    assert enrol._config["valid_universe_id"] == rt.valid_universe_id == "hltop100"
    assert rt.data_dir == str(data) and sys.modules["backtester"] is rt.raw_backtester
    assert sys.modules["backtester"].__file__ == str(data / f"backtester-{enrol.CURRENT_PLATFORM}.so")
    assert str(data) in sys.path and sys.path[0] != str(data)
    assert_injected(enrol, wired, rt, am)
    # A later bootstrap reuses the runtime the loader holds.
    wired.search._library_runtime = None
    assert enrol.ensure_runtime_bootstrapped() is rt and wired.search._library_runtime is rt


def test_login_falls_back_to_the_local_build_from_the_synced_files(enrol, wired, monkeypatch, caplog):
    enrol.register(DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    wired.runtimes.append(tallowmere._runtime.get_runtime())
    key = pathlib.Path(enrol._config["data_dir"], "wallet.key").read_text()

    def loader_down(*args):
        raise ConnectionError("platform unreachable")

    monkeypatch.setattr(tallowmere._runtime, "bootstrap_runtime", loader_down)
    caplog.set_level(logging.WARNING, "tallowmere.bot_enrolment")
    token = enrol.login(key)
    am = enrol._auth_manager
    rt = wired.search._library_runtime
    wired.runtimes.append(rt)
    assert token.token == am.get_token()
    assert [r.getMessage() for r in caplog.records] == ["Failed to bootstrap tallowmere runtime: platform unreachable"]
    assert isinstance(rt, tallowmere._runtime.LibraryRuntime) and tallowmere._runtime._runtime is rt
    assert isinstance(rt.sync_manager, enrol._LocalRuntimeSyncManager)
    assert rt.era_id == rt.cycle_charter["era_id"] and rt.valid_universe_id == "hltop100"
    assert_injected(enrol, wired, rt, am)
    # The locally built evaluator opens the era with the wallet's secret.
    seed = pathlib.Path(rt.data_dir, "shuffle_seed.enc").read_bytes()
    secret = am.get_wallet_secret()
    rt.evaluator.initialize_era_vault(shuffle_blob=seed, wallet_secret=secret, era_id=rt.era_id)
    rt.evaluator.init_reconstruction(shuffle_blob=seed, wallet_secret=secret, era_id=rt.era_id)
