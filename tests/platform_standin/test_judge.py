"""The signal service's verdict on the local search's era: planted
expressions are found out of sample, a signal fitted in sample is not, a
repeat of a pooled signal is refused, and the null era finds nothing; the
report a search's summary prints."""

from __future__ import annotations

import pytest

from tallowmere._platform_standin import build_fixture_era, read_fixture_era
from tallowmere._platform_standin import fixture as fx
from tallowmere._platform_standin import market as mk
from tallowmere._platform_standin.judge import EraJudge
from tallowmere._platform_standin.report import EraReport

FOUND = ("found", "useful")


def search_era(root, planted=True):
    return build_fixture_era(root, T=fx.SEARCH_ERA_T, N=fx.SEARCH_ERA_N, data_seed=fx.SEARCH_ERA_SEED,
                             n_found_signals=len(mk.KNOWN_EFFECTS), planted=planted)


def verdict(judge, name, graph):
    return judge.verdict(name, {"graph": {"root": graph}, "signal_pool_id": fx.SIGNAL_POOL}, useful_mi_min=0.05)


def test_planted_expressions_are_found_out_of_sample_and_the_decoy_is_not(tmp_path):
    judge = EraJudge(search_era(tmp_path))
    for effect in mk.TARGET_EFFECTS:
        book = judge.book(effect.graph)
        assert 2.0 <= book.os_sharpe <= 3.2, effect.name  # the figures of docs/local-search.md
        assert verdict(judge, effect.name, effect.graph)["status"] in FOUND, effect.name
    # Found in sample, gone after the regime change: refused out of sample.
    decoy = next(e for e in mk.PLANTED_EFFECTS if e.role == "decoy")
    answer = verdict(judge, "decoy", decoy.graph)
    assert judge.book(decoy.graph).is_sharpe > fx.SIGNAL_IS_THRESHOLDS["sharpe_min"]
    assert (answer["status"], answer["rejection_reason"], answer["failure_reason"]) == (
        "os_failed", "os_sharpe_below_threshold", "os_sharpe")
    # A found signal joins the pool: the same expression again, or a known
    # effect the era's found signals hold already, is refused for its correlation.
    for name, graph in (("again", mk.TARGET_EFFECTS[0].graph), ("known", mk.KNOWN_EFFECTS[0].graph)):
        answer = verdict(judge, name, graph)
        assert (answer["status"], answer["rejection_reason"]) == ("is_rejected", "correlation_above_threshold")
        assert answer["is_correlation"] > 0.7
    # A submission is judged once: asked again, the first found signal is still found.
    assert verdict(judge, mk.TARGET_EFFECTS[0].name, mk.TARGET_EFFECTS[0].graph)["status"] in FOUND


def test_a_signal_fitted_in_sample_is_not_found_and_the_null_era_finds_nothing(tmp_path):
    null = search_era(tmp_path, planted=False)
    judge = EraJudge(null)
    # The best of many noise expressions in sample: selected on its in-sample
    # Sharpe ratio, it passes there and fails out of sample.
    candidates = [mk.rot("latitudinal_rank", mk.rot("longitudinal_mean", mk.feat(f), mk.lit("int", w)))
                  for f in null.feature_names if f != null.returns_feature for w in (3, 10)]
    best = max(candidates, key=lambda g: judge.book(g).is_sharpe)
    assert judge.book(best).is_sharpe > fx.SIGNAL_IS_THRESHOLDS["sharpe_min"]
    assert verdict(judge, "fitted", best)["status"] == "os_failed"
    for effect in mk.PLANTED_EFFECTS:
        assert verdict(judge, effect.name, effect.graph)["status"] not in FOUND, effect.name


def test_the_report_measures_signals_against_the_planted_effects(tmp_path):
    era = search_era(tmp_path)
    report = EraReport(read_fixture_era(era.root))  # as the local search reads its synced data directory
    assert report.targets == [e.name for e in mk.TARGET_EFFECTS] and set(report.effects) == set(era.effects)
    exact = report.figures(mk.TARGET_EFFECTS[1].graph)
    proxy = report.figures(mk.rot("numerical_tanh", mk.feat(mk.IMBALANCE_FEATURE)))
    noise = report.figures(mk.rot("latitudinal_rank", mk.feat("feature_trade_count_perp_8a52f0")))
    assert (exact.tracks, proxy.tracks) == ("imbalance_rank", "imbalance_rank")
    assert exact.correlation > 0.99 and proxy.tracking and not noise.tracking
    assert exact.os_sharpe == pytest.approx(report.judge.book(mk.TARGET_EFFECTS[1].graph).os_sharpe)
    assert report.tracked([exact, proxy, noise, None]) == ["imbalance_rank"]
    assert report.figures({"root": mk.feat("feature_nowhere_000000")}) is None


@pytest.mark.parametrize("bound, value, reason", [
    ("sharpe_min", 1.0, None),
    ("turnover_max", 1.0, None),
    ("max_weight_max", 1.0, None),
    ("delta_exposure_max", 1.0, None),
    # A minimum the client refuses on equality; the service refusing less
    # would accept what the search never submits, or the reverse.
    ("abs_weight_sum_mean_min", 1.0, "abs_weight_sum_below_threshold"),
])
def test_a_statistic_equal_to_its_bound_gets_the_clients_verdict(bound, value, reason):
    from types import SimpleNamespace
    from tallowmere._platform_standin.judge import failed_check

    stats = SimpleNamespace(sharpe=2.0, turnover=0.5, delta_exposure=0.5, max_weight=0.5, abs_weight_sum_mean=2.0)
    stat = {"sharpe_min": "sharpe", "turnover_max": "turnover", "max_weight_max": "max_weight",
            "delta_exposure_max": "delta_exposure", "abs_weight_sum_mean_min": "abs_weight_sum_mean"}[bound]
    setattr(stats, stat, value)
    got = failed_check(stats, {bound: 1.0})
    assert (got[0] if got else None) == reason


def test_the_in_sample_correlation_is_the_clients_own(tmp_path):
    """A graph that takes a position only after a warm-up is correlated over
    the rows from its first position on, as the client correlates it: over
    every row, its flat start against the pooled signals' PnL gave another
    value, so a signal the client found under the limit could be refused."""
    import copy

    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter
    from tallowmere._platform_standin.judge import _JUDGE_SECRET, _OpenVault

    era = build_fixture_era(tmp_path, T=400, N=20, n_found_signals=2)
    for pool in era.cycle_charter["signal_pools"]:  # every in-sample bound kept: the correlation is reported
        for entry in pool["universes"].values():
            entry["signal_is_thresholds"] = {}
    client = RuntimeEvaluationAdapter(
        data_dir=era.root, cycle_charter=copy.deepcopy(era.cycle_charter), vault=_OpenVault(),
        manifest=era.manifest(), raw_vocabulary=era.vocabulary, valid_universe_id=era.universe)
    client.init_reconstruction(shuffle_blob=era.seed, wallet_secret=_JUDGE_SECRET, era_id=era.era_id)
    for window in (2, 60, 120):
        for effect in mk.KNOWN_EFFECTS[:2]:
            graph = {"root": mk.rot("longitudinal_mean", effect.graph, mk.lit("int", window))}
            ours = client.run_backtest(graph).stats.correlation
            judge = EraJudge(era)  # the era's found signals alone, as the client's pool
            answer = judge.verdict(f"{effect.name}-{window}", {"graph": graph, "signal_pool_id": fx.SIGNAL_POOL},
                                   useful_mi_min=0.05)
            assert answer["is_correlation"] == pytest.approx(ours, rel=1e-12, abs=1e-15), (effect.name, window)
