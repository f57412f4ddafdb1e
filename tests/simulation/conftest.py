"""Fixtures of the simulation tests: the fixture era with the built per-era
modules served by the platform stand-in on loopback, a signed-up wallet, a
runtime bootstrapped from it by the real sync, and the injection onboarding
makes of that runtime into the simulation module."""

from __future__ import annotations

import pytest

from tallowmere import rehearse_alpha as ra
from tallowmere._runtime import bootstrap_runtime

from ..runtime.conftest import era, feat, lit, rot, standin, wallet  # noqa: F401  (the runtime tests' fixtures)

FEATURE = "feature_basis_perp_3f08ad"  # a planted effect: its rank passes in sample
RETURNS = "feature_returns_perp_d31a72"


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


def signal_graph(feature=FEATURE, window=5):
    """rank(mean(feature, window))."""
    return rot("latitudinal_rank", rot("longitudinal_mean", feat(feature), lit("int", window)))
