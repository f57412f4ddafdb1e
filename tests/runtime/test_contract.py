"""Contract tests: every call the simulation, the search, onboarding and the
search handle make of the runtime, in the form they make it, and what each
caller relies on of the answer."""

from __future__ import annotations

import inspect
import math
import pathlib
import threading

import pytest

from tallowmere._runtime import LibraryRuntime, VaultError
from tallowmere.operator_vault import OperatorVault

from .conftest import feat, lit, rot

FEATURE = "feature_volume_spot_2f93b6"
SIX_SECTIONS = {"era_id", "rotations", "filtrations", "reductions", "features", "metadata"}


def graph():
    return rot("latitudinal_clip", rot("longitudinal_zscore", rot("longitudinal_mean", feat(FEATURE), lit("int", 5)),
                                       lit("int", 20)), lit("float", 0.25))


def is_plain_number(value):
    return type(value) in (int, float) and math.isfinite(value)


# ---------------------------------------------------------------- onboarding's reads (runtime object)

ONBOARDING_READS = [  # (attribute path, what init_rehearse_alpha receives it as, check)
    ("sync_manager", "sync_manager", lambda v: callable(v.get_manifest) and callable(v.request_for_sync)),
    ("vault", "vault", lambda v: callable(v.initialize) and callable(v.init_if_needed)),
    ("evaluator", "backtester", lambda v: callable(v.run_backtest)),
    ("search_tracker", "search_tracker", lambda v: callable(v.record_signal_evaluation)),
    ("era_thread", "era_thread", lambda v: v.get_current_era_id() == 1),
    ("evaluator.dag_inspector", "dag_inspector", lambda v: callable(v.validate)),
    ("evaluator.compute_search_plan", "compute_search_plan", callable),
    ("cycle_charter", "cycle_charter", lambda v: isinstance(v, dict) and v["era_id"] == 1),
    ("load_vocabulary", "load_vocabulary", callable),
    ("sync_manager._vocabulary", "useful_signal_metadata", lambda v: isinstance(v, dict)),
    ("evaluator.load_found_signal_pnl", "load_found_signal_pnl", callable),
    ("data_dir", "signal_dir", lambda v: pathlib.Path(v, "shuffle_seed.enc").is_file()),
    ("evaluator.make_lot_conductor_cls", "LotConductor_cls", lambda v: inspect.isclass(v())),
    ("evaluator.correlate_per_pool", "correlate_per_pool", callable),
    ("evaluator.compute_mi_per_pool", "compute_mi_per_pool", callable),
    ("registry", "vocabulary", lambda v: isinstance(v, OperatorVault) and v.has("rescale")),
    ("vocabulary_raw", "vocabulary_raw", lambda v: SIX_SECTIONS <= set(v)),
]


@pytest.mark.parametrize("path, keyword, check", ONBOARDING_READS, ids=[r[1] for r in ONBOARDING_READS])
def test_what_onboarding_reads_and_injects(ready, path, keyword, check):
    value = ready
    for part in path.split("."):
        value = getattr(value, part)
    assert check(value)
    assert ready.registry is ready.evaluator.registry and ready.auth_proxy is ready.auth


def test_library_runtime_takes_its_sixteen_keywords():
    names = list(inspect.signature(LibraryRuntime).parameters)
    assert names == ["auth", "auth_proxy", "data_dir", "server_url", "sync_manager", "era_id", "era_thread",
                     "cycle_charter", "search_cycle_charter", "valid_universe_id", "vocabulary_raw", "registry",
                     "vault", "raw_backtester", "evaluator", "search_tracker"]


# ---------------------------------------------------------------- the simulation pipeline's calls

def test_simulation_calls_in_pipeline_order(runtime, wallet, era):
    rt, ev = runtime, runtime.evaluator
    secret = rt.auth.get_wallet_secret()                                     # wallet secret, handed on unread
    assert secret == wallet.wallet_secret and len(secret) == 32
    seed = pathlib.Path(rt.sync_manager._data_dir, "shuffle_seed.enc").read_bytes()
    era_id = rt.era_thread.get_current_era_id()
    assert era_id == rt.cycle_charter["era_id"] and type(era_id) is int   # compared unconverted
    # vault through the evaluator (first branch) and through the vault's own operations (second)
    assert ev.initialize_era_vault(shuffle_blob=seed, wallet_secret=secret, era_id=era_id) is None
    with pytest.raises(VaultError, match="vault already initialized"):   # tolerated by the pipeline
        rt.vault.initialize(seed, secret, era_id)
    rt.vault.init_if_needed(era_id)
    vocabulary = rt.load_vocabulary(era_id)
    assert isinstance(vocabulary, dict) and vocabulary and SIX_SECTIONS <= vocabulary.keys()
    assert ev.init_reconstruction(shuffle_blob=seed, wallet_secret=secret, era_id=era_id) is None
    # validation: the text expression types and both graph forms
    ev.dag_inspector.validate(graph(), "SIGNAL")
    ev.dag_inspector.validate({"root": graph()}, "SIGNAL")
    with pytest.raises(Exception, match="Unknown function"):
        ev.dag_inspector.validate(rot("no_such_operator", feat(FEATURE)), "SIGNAL")
    with pytest.raises(Exception, match="filtration"):
        ev.dag_inspector.validate(graph(), "STRATEGY")
    context = dict(metaparameters={"normalization": "rescale", "neutralization": "market_demean"},
                   transform_pipeline=rt.cycle_charter["transform_pipeline"], universe_id="hltop100")
    ev.evaluate_expression(graph(), **context)                             # only the time it takes is used
    bt = ev.run_backtest(graph(), return_series=False, return_weights=False, **context)
    assert bt.portfolio_returns is None and bt.processed_weights is None and bt.structural_failed is False
    stats = bt.stats
    for name in ("abs_weight_sum_mean", "turnover", "avg_turnover", "delta_exposure", "max_weight"):
        assert is_plain_number(getattr(stats, name)), name
    assert stats.liquidity_metrics == {} and stats.custom_stats == {}
    for col in rt.cycle_charter["evaluation_pnl_columns"]:
        for stat in ("sharpe", "returns", "drawdown", "quality_score"):
            assert is_plain_number(bt.per_column_stats[f"{col}_{stat}"])
    assert len(bt.factor_pnl) == era.T // 2
    stats.correlation = None                                                 # assignable
    assert bt.correlation is None
    pool = next(p for p in rt.cycle_charter["signal_pools"] if p["name"] == "core")
    assert pool["found_signal_ids"] == sorted(era.found_signals) and list(pool["universes"]) == [10]
    loaded = {sid: ev.load_found_signal_pnl(sid) for sid in pool["found_signal_ids"]}
    assert all(set(d) == {"gross_returns", "net_returns"} for d in loaded.values())
    assert ev.load_found_signal_pnl("no_such_signal") is None
    corr = ev.correlate_per_pool(pool_name="core", pnl_arrays=list(loaded.values()),
                                 pnl_column=pool.get("correlation_pnl_column", "gross_returns"),
                                 threshold=pool["is_correlation_threshold"])
    assert is_plain_number(corr) and 0.0 <= corr <= 1.0
    score, verdict = ev.compute_mi_per_pool(pool_name="core", pnl_column=pool.get("mi_pnl_column", "gross_returns"),
                                            pool_signals=pool["found_signal_ids"],
                                            threshold=pool["is_pnl_mi_threshold"])
    assert is_plain_number(score) and verdict is (score >= 0.0)
    assert rt.era_thread.get_current_era_id() == rt.cycle_charter["era_id"]


# ---------------------------------------------------------------- the search's calls

def accepted_keywords(method):
    """What the search's signature probe passes: the context keywords the method declares."""
    params = inspect.signature(method).parameters
    if any(p.kind is p.VAR_KEYWORD for p in params.values()):
        return ["metaparameters", "transform_pipeline", "universe_id"]
    return [k for k in ("metaparameters", "transform_pipeline", "universe_id") if k in params]


REQUIRED_METRICS = ("sharpe", "fitness", "returns", "drawdown", "turnover", "margin", "long_count", "short_count",
                    "delta_exposure", "max_weight")


def test_search_calls_and_the_statistics_it_reads(ready):
    ev = ready.evaluator
    scc = ready.search_cycle_charter
    for name in ("evaluate_expression", "run_backtest"):
        assert accepted_keywords(getattr(ev, name)) == ["metaparameters", "transform_pipeline", "universe_id"]
    context = ({"neutralization": "market_demean", "normalization": "rescale"}, list(scc.transform_pipeline),
               ready.valid_universe_id)
    ev.evaluate_expression(graph(), **dict(zip(("metaparameters", "transform_pipeline", "universe_id"), context)))
    stats = ev.run_backtest(graph(), metaparameters=context[0], transform_pipeline=context[1],
                            universe_id=context[2])
    for name in REQUIRED_METRICS + ("abs_weight_sum_mean", "quality_score", "avg_turnover", "correlation",
                                    "is_correlation", "is_pnl_mi"):
        assert is_plain_number(getattr(stats, name)), name           # exact int/float, finite
    assert stats.passed is True and stats.failure_reason is None and stats.failure_detail is None
    assert stats.agent_is_pnl_mi is None and stats.is_weights_mi is None
    assert stats.weight_quality_metrics == {} and stats.liquidity_metrics == {} and stats.custom_stats == {}
    assert isinstance(stats.per_column_stats, dict) and stats.factor_pnl.tolist()
    assert stats.fitness == stats.quality_score == stats.per_column_stats["gross_returns_quality_score"]
    # compute_mi_per_pool, positionally: pool id, MI column, found ids, threshold -> two items
    pool = scc.signal_pools[0]
    score, passed = ev.compute_mi_per_pool(pool["name"], pool.get("mi_pnl_column", "gross_returns"),
                                           list(pool["found_signal_ids"]), scc.thresholds["mi_threshold"])
    assert is_plain_number(score) and isinstance(passed, bool) and score == stats.is_pnl_mi
    assert isinstance(ready.auth_proxy.get_token(), str)


def test_search_thresholds_and_fields_by_attribute(ready):
    scc = ready.search_cycle_charter
    assert scc.thresholds == {"sharpe_min": 1.0, "turnover_max": 0.6, "delta_exposure_max": 0.2,
                              "max_weight_max": 0.25, "abs_weight_sum_mean_min": -math.inf,
                              "correlation_max": 0.7, "mi_threshold": 0.0}
    assert (scc.era_id, scc.max_depth, scc.max_expression_generation_seconds) == (1, 8, 10.0)
    assert scc.column_threshold_rules == [] and scc._data is not ready.cycle_charter
    assert scc._data == ready.cycle_charter and scc.evaluation_pnl_columns == ["gross_returns", "net_returns"]
    assert scc.booksize == scc._record.booksize  # a field the file leaves out: the record's default
    with pytest.raises(AttributeError):
        scc.no_such_field
    with pytest.raises(AttributeError):
        scc.era_id = 2


# ---------------------------------------------------------------- the search handle's per-era initialisation

def test_per_era_initialisation_of_the_search_handle(runtime):
    """The era data module's initialize by position with the search era configuration's era id,
    then the evaluator's reconstruction by keyword; a second handle meets the repeat marker."""
    era_id = runtime.search_cycle_charter.era_id
    seed = pathlib.Path(runtime.data_dir, "shuffle_seed.enc").read_bytes()
    secret = runtime.auth_proxy.wallet_secret
    assert isinstance(secret, bytes) and len(secret) == 32
    runtime.era_data.initialize(seed, secret, era_id)
    runtime.evaluator.init_reconstruction(shuffle_blob=seed, wallet_secret=secret, era_id=era_id)
    with pytest.raises(VaultError) as again:
        runtime.era_data.initialize(seed, secret, era_id)
    assert "vault already initialized" in str(again.value)
    for args, marker in (((seed, secret, era_id + 1), "era mismatch"), ((seed, bytes(32), era_id), "invalid credentials")):
        with pytest.raises(VaultError) as info:
            runtime.era_data.initialize(*args)
        assert marker in str(info.value)
    runtime.evaluator.run_backtest(graph())


def test_two_handles_initialise_at_once(runtime, wallet):
    """Concurrent initialisation: exactly one opens the vault, the other meets the repeat marker."""
    seed = pathlib.Path(runtime.data_dir, "shuffle_seed.enc").read_bytes()
    barrier, outcomes = threading.Barrier(2), []

    def init():
        barrier.wait()
        try:
            runtime.era_data.initialize(seed, wallet.wallet_secret, 1)
            outcomes.append("opened")
        except VaultError as exc:
            outcomes.append(str(exc))

    threads = [threading.Thread(target=init) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert sorted(outcomes) == ["opened", "vault already initialized for era 1"]
