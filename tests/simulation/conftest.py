"""Fixtures of the simulation tests: the fixture era with the built per-era
modules served by the platform stand-in on loopback, a signed-up wallet, a
runtime bootstrapped from it by the real sync, and the injection onboarding
makes of that runtime into the simulation module."""

from __future__ import annotations

import os

import pytest

from tallowmere import auth
from tallowmere import rehearse_alpha as ra
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
from tallowmere._runtime import bootstrap_runtime, runtime_module_sources

KEY = "0x" + "6d" * 32
FEATURE = "feature_volume_spot_2f93b6"
RETURNS = "feature_returns_perp_d31a72"


@pytest.fixture(scope="session")
def era(tmp_path_factory):
    return build_fixture_era(tmp_path_factory.mktemp("sim-era1"), modules=runtime_module_sources())


@pytest.fixture(scope="module")
def standin(era):
    state = PlatformState()
    state.publish_era(era)
    previous = os.environ.get("SSL_CERT_FILE")
    with StandinServer(state) as server:
        os.environ["SSL_CERT_FILE"] = server.ca_file
        try:
            yield server
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous


@pytest.fixture(scope="module")
def wallet(standin):
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    return am


def onboarding_keywords(am, rt):
    """The keywords onboarding passes to init_rehearse_alpha for a runtime."""
    ev = rt.evaluator
    return dict(
        auth=am, sync_manager=rt.sync_manager, vault=rt.vault, backtester=ev, search_tracker=rt.search_tracker,
        era_thread=rt.era_thread, dag_inspector=getattr(ev, "dag_inspector", None),
        compute_search_plan=ev.compute_search_plan, cycle_charter=rt.cycle_charter,
        load_vocabulary=rt.load_vocabulary, useful_signal_metadata=getattr(rt.sync_manager, "_vocabulary", None),
        load_found_signal_pnl=getattr(ev, "load_found_signal_pnl", None), signal_dir=rt.data_dir,
        LotConductor_cls=ev.make_lot_conductor_cls(), correlate_per_pool=ev.correlate_per_pool,
        compute_mi_per_pool=ev.compute_mi_per_pool, vocabulary=getattr(rt, "registry", None),
        vocabulary_raw=rt.vocabulary_raw)


@pytest.fixture()
def runtime(wallet, standin, tmp_path):
    """A freshly bootstrapped runtime injected into the simulation module as onboarding does."""
    rt = bootstrap_runtime(wallet, {"data_dir": str(tmp_path / "data"), "server_url": standin.api_url}, None)
    ra.init_rehearse_alpha(**onboarding_keywords(wallet, rt))
    yield rt
    ra.init_rehearse_alpha(None, None, None, None, None, None)
    rt.close()


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def feat(name):
    return {"type": "feature", "node": name}


def lit(kind, value):
    return {"type": kind, "node": value}


def signal_graph(feature=FEATURE, window=5):
    """rank(mean(feature, window))."""
    return rot("latitudinal_rank", rot("longitudinal_mean", feat(feature), lit("int", window)))
