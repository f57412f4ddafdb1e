"""Simulations over small fixture eras whose data are degenerate but legal:
each ends in a verdict and records one row of finite figures."""

from __future__ import annotations

import contextlib
import math
import os

import numpy as np
import pytest

from tallowmere import auth
from tallowmere import rehearse_alpha as ra
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
from tallowmere._platform_standin.fixture import _describe
from tallowmere._runtime import bootstrap_runtime, runtime_module_sources
from tallowmere._runtime.feature_files import read_feature_file, write_feature_file

from ..runtime.conftest import KEY
from .conftest import FEATURE, RETURNS, onboarding_keywords, signal_graph

POOL = "core"
FILES = {"feature": f"features/hltop100/{FEATURE}.arrow", "returns": f"features/hltop100/{RETURNS}.arrow",
         "veil": "roster_veils/hltop100/roster_veil.arrow"}


@contextlib.contextmanager
def degenerate_runtime(tmp_path, T=40, N=6, **changes):
    """A runtime over a fixture era whose files named in `changes` are
    rewritten by the given functions, injected as onboarding injects it."""
    era = build_fixture_era(tmp_path / "era", modules=runtime_module_sources(), T=T, N=N, n_found_signals=2)
    for name, change in changes.items():
        rel = FILES[name]
        write_feature_file(era.root / rel, change(read_feature_file(era.root / rel)))
        era.files[rel] = _describe(era.root / rel, era.files[rel].kind)
    era.write_manifest()
    state = PlatformState()
    state.publish_era(era)
    previous = os.environ.get("SSL_CERT_FILE")
    with StandinServer(state) as server:
        os.environ["SSL_CERT_FILE"] = server.ca_file
        try:
            am = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
            am.authenticate()
            rt = bootstrap_runtime(am, {"data_dir": str(tmp_path / "data"), "server_url": server.api_url}, None)
            ra.init_rehearse_alpha(**onboarding_keywords(am, rt))
            try:
                yield rt
            finally:
                ra.init_rehearse_alpha(None, None, None, None, None, None)
                rt.close()
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous


def simulate(rt):
    res = ra.rehearse_alpha(signal_graph(), signal_pool_id=POOL).result()
    (row,) = rt.search_tracker.get_evaluation_history(era_id=1)
    figures = [row.sharpe, row.returns, row.turnover, row.drawdown, row.delta_exposure, row.max_weight,
               row.quality_score, row.correlation]
    assert all(type(x) is float and math.isfinite(x) for x in figures)
    assert row.passed_thresholds is False and row.rejection_reason is not None
    return res


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """The result over the era as built."""
    with degenerate_runtime(tmp_path_factory.mktemp("plain")) as rt:
        return simulate(rt)


NO_POSITION = ("invalid_weights", "no position was taken")


def _some_days_empty(veil):
    veil = veil.copy()
    veil[::3] = 0
    return veil


@pytest.mark.parametrize("setting, outcome", [
    (dict(feature=lambda f: np.full_like(f, np.nan)), NO_POSITION),
    (dict(feature=lambda f: np.full_like(f, np.inf)), NO_POSITION),
    (dict(veil=np.zeros_like), NO_POSITION),  # a universe empty on every day
    (dict(N=1), NO_POSITION),  # one instrument: its rank, demeaned, holds nothing
    (dict(T=8), NO_POSITION),  # four in-sample rows, fewer than the mean's window of five
    (dict(veil=_some_days_empty), "thresholds"),
    (dict(returns=np.zeros_like), "zero"),  # constant prices
    # The Sharpe ratio, correlation and MI do not depend on the returns' scale,
    # also where the squares of the PnL leave the float range.
    (dict(returns=lambda r: r * 2.0 ** 900), "plain"),
    (dict(returns=lambda r: r * 2.0 ** -1000), "plain"),
], ids=["nan feature", "infinite feature", "empty universe", "one instrument", "fewer rows than the window",
        "some days without universe", "zero returns", "huge returns", "tiny returns"])
def test_a_degenerate_era_gives_a_verdict_and_a_row_of_finite_figures(tmp_path, setting, outcome, request):
    with degenerate_runtime(tmp_path, **setting) as rt:
        res = simulate(rt)
    if outcome == "plain":
        want = request.getfixturevalue("plain")
        assert (res.failure_reason, res.stats.sharpe, res.is_correlation) == (
            want.failure_reason, want.stats.sharpe, want.is_correlation)
        assert res.stats.sharpe != 0.0 and res.is_correlation > 0.0
    elif outcome == "zero":
        assert res.failure_reason == "thresholds" and res.structural_failed is False
        assert (res.stats.sharpe, res.is_correlation) == (0.0, 0.0)
    elif outcome == "thresholds":
        assert res.failure_reason == "thresholds" and res.structural_failed is False
    else:
        assert (res.failure_reason, res.stats.failure_detail) == (outcome[0], outcome[1])
        assert res.structural_failed is True and res.failure_detail == "Selected pool structural backtest check failed"
