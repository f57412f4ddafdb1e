"""The era configuration in its simulation form (a mapping) and its search form
(an object), built from the synced cycle_charter.json."""

from __future__ import annotations

import copy
import math

import pytest

from tallowmere._platform_standin import fixture_cycle_charter
from tallowmere._runtime import _SearchCycleCharter, sdk_cycle_charter_from_dict
from tallowmere._runtime.charter import search_thresholds


@pytest.fixture()
def raw():
    return fixture_cycle_charter(3, "hltop100", 40, 6)


def test_simulation_form(raw):
    raw["era_id"] = "3"
    out = sdk_cycle_charter_from_dict(raw, found_signals={
        "b": {"signal_pool_id": "core"}, "a": {"signal_pool_id": "core"}, "z": {"signal_pool_id": "other"}})
    assert out["era_id"] == 3 and type(out["era_id"]) is int
    assert list(out["signal_pools"][0]["universes"]) == [10] and list(out["strategy_pools"][0]["universes"]) == [10]
    assert out["signal_pools"][0]["found_signal_ids"] == ["a", "b"]
    assert "universes" not in out  # the simulation refuses a top-level "universes"
    assert raw["signal_pools"][0]["universes"].keys() == {"10"}  # the input is left alone
    out["signal_pools"][0]["name"] = "changed"
    assert raw["signal_pools"][0]["name"] == "core"


@pytest.mark.parametrize("key, message", [
    ("abc", "universes key 'abc' is not a positive universe rule id"),
    ("0", "universes key '0' is not a positive universe rule id"),
    ("-4", "universes key '-4'"),
    ("\u00b2", "universes key '\u00b2' is not a positive universe rule id"),
])
def test_pool_universe_keys_must_be_rule_ids(raw, key, message):
    raw["signal_pools"][0]["universes"] = {key: {}}
    with pytest.raises(ValueError, match=message):
        sdk_cycle_charter_from_dict(raw, validate=False)


@pytest.mark.parametrize("era_id", [True, 1.5, "x", None, "++5", "\u00b2"])
def test_era_id_must_be_an_integer(raw, era_id):
    raw["era_id"] = era_id
    with pytest.raises(ValueError, match="era_id must be an integer"):
        sdk_cycle_charter_from_dict(raw, validate=False)


def test_the_record_checks_first(raw):
    raw["no_such_field"] = 1
    with pytest.raises(ValueError, match="no_such_field"):
        sdk_cycle_charter_from_dict(raw)
    with pytest.raises(TypeError, match="must be a mapping"):
        sdk_cycle_charter_from_dict([("era_id", 1)])


def test_search_thresholds(raw):
    pool = raw["signal_pools"][0]
    assert search_thresholds(raw, "hltop100") == {
        "sharpe_min": 1.0, "turnover_max": 0.6, "delta_exposure_max": 0.2, "max_weight_max": 0.25,
        "abs_weight_sum_mean_min": -math.inf, "correlation_max": 0.7, "mi_threshold": 0.0}
    # bounds the pool leaves out are no constraint; the pool's limits default as in the simulation
    pool["universes"]["10"]["signal_is_thresholds"] = {"sharpe_min": 2}
    del pool["is_correlation_threshold"], pool["is_pnl_mi_threshold"]
    got = search_thresholds(sdk_cycle_charter_from_dict(raw, validate=False), "hltop100")
    assert got == {"sharpe_min": 2, "turnover_max": math.inf, "delta_exposure_max": math.inf,
                   "max_weight_max": math.inf, "abs_weight_sum_mean_min": -math.inf, "correlation_max": 0.4,
                   "mi_threshold": 0.0}
    assert type(got["sharpe_min"]) is int
    # the era's own thresholds win
    assert search_thresholds({"thresholds": {"sharpe_min": 3.0}}, None) == {"sharpe_min": 3.0}


def test_search_form_reads_by_attribute(raw):
    scc = _SearchCycleCharter(raw)
    assert scc.era_id == 3 and scc._data["signal_pools"][0]["universes"].keys() == {10}
    assert scc.thresholds["sharpe_min"] == 1.0 and scc.column_threshold_rules == []
    assert scc.transform_pipeline == raw["transform_pipeline"] and scc.get("no_such_field", 7) == 7
    again = _SearchCycleCharter(scc)
    assert again._data == scc._data and again._data is not scc._data
    rules = [{"column": "net_returns", "stat": "sharpe", "min": 0.5}]
    with_rules = copy.deepcopy(raw)
    with_rules["column_threshold_rules"] = rules
    assert _SearchCycleCharter(with_rules).column_threshold_rules == rules
    assert "era_id=3" in repr(scc)


@pytest.mark.parametrize("field, value", [
    ("max_depth", math.nan), ("max_depth", math.inf), ("max_node_count", math.nan),
    ("annualization_factor", math.inf), ("tallow_price", math.nan), ("base_rate", -math.inf),
    ("useful_multiplier", math.nan),
    ("max_expression_generation_seconds", math.nan),  # no evaluation was too slow
])
def test_synced_limits_and_factors_must_be_finite(raw, field, value):
    # cycle_charter.json may carry NaN and Infinity; the record stores them as
    # given, and the validator then compared every depth against NaN (no bound).
    raw[field] = value
    with pytest.raises(ValueError) as info:
        sdk_cycle_charter_from_dict(raw)
    assert str(info.value) == f"cycle_charter field {field!r} must be a finite number, got {value!r}"
    sdk_cycle_charter_from_dict(raw, validate=False)  # the evaluator's own copy is not checked again


@pytest.mark.parametrize("charter_change, meta_change", [
    ({"annualization_factor": 10 ** 400}, {}), ({}, {"t_signal_is": 10 ** 400}), ({}, {"t_strategy_is": 10 ** 400}),
], ids=["annualization_factor", "t_signal_is", "t_strategy_is"])
def test_integer_era_settings_past_a_float_read_as_absent(raw, tmp_path, charter_change, meta_change):
    # JSON writes such a number in digits, not as Infinity: the synced files
    # then made the runtime's construction fail with an OverflowError.
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    def adapter(charter, metadata):
        return RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter=charter, registry=object(),
                                        raw_vocabulary={"metadata": metadata})

    meta = {"t_signal_is": 40, "t_strategy_is": 30}
    ev = adapter({**raw, **charter_change}, {**meta, **meta_change})
    absent = adapter({k: v for k, v in raw.items() if k not in charter_change},
                     {k: v for k, v in meta.items() if k not in meta_change})
    assert (ev.annualization, ev._window(100), ev._strategy_window(100)) == (
        absent.annualization, absent._window(100), absent._strategy_window(100))


@pytest.mark.parametrize("limit", [math.inf, 10 ** 400], ids=["inf", "int-past-float"])
def test_an_endless_feature_limit_plans_as_an_absent_one(raw, tmp_path, limit):
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter
    from tallowmere.simulator_engine._types import ExpressionType

    plans = []
    for charter in ({**raw, "max_features_per_signal": limit},
                    {k: v for k, v in raw.items() if k != "max_features_per_signal"}):
        ev = RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter=charter, registry=object(),
                                      raw_vocabulary={"metadata": {}})
        plans.append(ev._plan(ExpressionType.SIGNAL, 40, 6))
    assert plans[0] == plans[1]


def test_a_fee_past_a_float_counts_as_no_fee(raw, tmp_path):
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    changed = copy.deepcopy(raw)
    changed["cost_engines"][0]["params"]["bps"] = 10 ** 400
    dropped = copy.deepcopy(raw)
    del dropped["cost_engines"][0]["params"]["bps"]
    rates = [RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter=c, registry=object(),
                                      raw_vocabulary={"metadata": {}}).cost_rate for c in (changed, dropped)]
    assert rates[0] == rates[1] > 0


@pytest.mark.parametrize("columns", [["net_returns", "gross_returns"], ("net_returns", "gross_returns")],
                         ids=["list", "tuple"])
def test_the_eras_pnl_columns_as_a_list_or_a_tuple(raw, tmp_path, columns):
    """A tuple of columns was taken for none: the default columns, gross_returns
    first, while the search reads the tuple's first as the primary column."""
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    ev = RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter={**raw, "evaluation_pnl_columns": columns},
                                  registry=object(), raw_vocabulary={"metadata": {}})
    assert (ev.pnl_columns, ev.primary_pnl_column) == (("net_returns", "gross_returns"), "net_returns")


def test_infinite_era_settings_fall_back_as_absent_ones_do(raw, tmp_path):
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    def adapter(charter, metadata):
        return RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter=charter, registry=object(),
                                        raw_vocabulary={"metadata": metadata})

    meta = {"t_signal_is": 40, "t_strategy_is": 30}
    cases = [({"annualization_factor": math.inf}, {}), ({}, {"t_signal_is": math.inf}),
             ({}, {"t_strategy_is": math.inf}), ({"annualization_factor": math.inf}, {"t_signal_is": math.inf})]
    for charter_change, meta_change in cases:
        ev = adapter({**raw, **charter_change}, {**meta, **meta_change})
        absent = adapter({k: v for k, v in raw.items() if k not in charter_change},
                         {k: v for k, v in meta.items() if k not in meta_change})
        got = (ev.annualization, ev._window(100), ev._strategy_window(100))
        assert got == (absent.annualization, absent._window(100), absent._strategy_window(100))
        assert math.isfinite(ev.annualization)


@pytest.mark.parametrize("allowlist, fee_bps", [
    ([{"name": "close_to_close", "overrides": {"fee_bps": 5.0}}], 5.0),
    ([{"name": "close", "overrides": {"fee_bps": 3.0}}, {"name": "close", "overrides": {"fee_bps": 4.0}}], 4.0),
    ([{"name": "other", "overrides": {"fee_bps": 2.0}}], 1.0 + 2.0),
    ([{"name": "close_to_close"}], 1.0),
], ids=["registered-name", "name-twice", "appended-engine", "no-overrides"])
def test_the_pnl_engines_fees_take_the_allowlist_overrides(raw, tmp_path, allowlist, fee_bps):
    """The allowlist's overrides were left out: the era's own record charges
    5 bps where the runtime charged the engine's listed 1 bps."""
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter
    from tallowmere._runtime.charter import charter_record

    charter = {**raw, "allowed_pnl_engines": allowlist}
    record_fees = sum(e.params.get("fee_bps", 0.0) for e in charter_record(charter).pnl_engines)
    ev = RuntimeEvaluationAdapter(data_dir=tmp_path, cycle_charter=charter, registry=object(),
                                  raw_vocabulary={"metadata": {}})
    assert record_fees == fee_bps
    assert ev.cost_rate == pytest.approx((fee_bps + raw["cost_engines"][0]["params"]["bps"]) / 10000.0)
    assert charter["pnl_engines"][0]["params"] == {"fee_bps": 1.0}  # the era's mapping is left alone


def test_the_search_resolves_stages_naming_their_default_by_method(raw):
    """The search form kept the stages as written, and a stage naming its
    default by "method" failed the search's check for name, options and
    default, though the era's record reads it."""
    import tallowmere.quest_blueprints as qb
    from tallowmere._runtime.charter import charter_record

    raw["transform_pipeline"] = [{"name": "neutralization", "method": "market_demean"},
                                 {"name": "normalization", "options": ["rescale", "latitudinal_rank"],
                                  "default": None, "method": "latitudinal_rank"}]
    want = qb._resolve_search_metaparameters_from_cycle_charter(charter_record(raw), None)
    assert want == {"neutralization": "market_demean", "normalization": "rescale"}
    assert qb._resolve_search_metaparameters_from_cycle_charter(_SearchCycleCharter(raw), None) == want
    sdk = sdk_cycle_charter_from_dict(raw)
    assert [(s["default"], s["options"]) for s in sdk["transform_pipeline"]] == [
        ("market_demean", ["market_demean"]), (None, ["rescale", "latitudinal_rank"])]
    assert "default" not in raw["transform_pipeline"][0]  # the era's mapping is left alone


@pytest.mark.parametrize("where, key, name, value", [
    ("bounds", "sharpe_min", "sharpe_min", "1.5"),
    ("bounds", "turnover_max", "turnover_max", None),
    ("bounds", "max_weight_max", "max_weight_max", True),
    ("pool", "is_correlation_threshold", "correlation_max", "0.5"),
    ("pool", "is_pnl_mi_threshold", "mi_threshold", None),
])
def test_a_stated_bound_that_is_no_number_reaches_the_search(raw, where, key, name, value):
    """A bound or limit the era states as text or null was dropped: no
    constraint (or the 0.4 / 0.0 default) in the search, with no word of it."""
    import tallowmere.quest_blueprints as qb

    pool = raw["signal_pools"][0]
    (pool["universes"]["10"]["signal_is_thresholds"] if where == "bounds" else pool)[key] = value
    thresholds = _SearchCycleCharter(raw).thresholds
    assert thresholds[name] is value
    with pytest.raises(ValueError, match=f"SearchContext threshold '{name}' must be numeric"):
        qb._search_threshold_or_default(thresholds, name, -math.inf)


@pytest.mark.parametrize("rule_id", [20, "20", " 20 "], ids=["int", "digits", "blanks"])
def test_the_searchs_bounds_are_those_of_the_universe_the_simulation_judges(raw, rule_id):
    """A universe rule id written as digits named no rule: a pool of two
    universes then gave the search no bounds at all, while the simulation
    reads the digits and judges with the universe's set."""
    import tallowmere.rehearse_alpha as ra

    pool = raw["signal_pools"][0]
    pool["universes"] = {"10": {"signal_is_thresholds": {"sharpe_min": 1.0}},
                         "20": {"signal_is_thresholds": {"sharpe_min": 2.0}}}
    raw["universe_rules"] = {"hltop100": {"rule_id": 10}, "hltop200": {"rule_id": rule_id}}
    sdk = sdk_cycle_charter_from_dict(raw, validate=False)
    rid = ra._resolve_universe_rule_id_for_sdk(sdk, "hltop200")
    judged = ra._resolve_pool_universe_thresholds(sdk["signal_pools"][0], rid)["signal_is_thresholds"]
    assert search_thresholds(sdk, "hltop200")["sharpe_min"] == judged["sharpe_min"] == 2.0


@pytest.mark.parametrize("factor", [0, -365, "105120", None, True, 10 ** 400],
                         ids=["zero", "negative", "digits", "null", "bool", "past-float"])
def test_an_annualization_factor_the_evaluation_cannot_use_is_refused(raw, factor):
    """Such a factor passed, and the evaluation annualised by the bar
    frequency's table instead: 365 for a 5m era, every Sharpe ratio on the
    wrong scale, with no word of it."""
    raw.update(frequency="5m", annualization_factor=factor)
    with pytest.raises(ValueError) as info:
        sdk_cycle_charter_from_dict(raw)
    assert str(info.value) == f"cycle_charter field 'annualization_factor' must be a positive number, got {factor!r}"
    raw["annualization_factor"] = 105120
    assert sdk_cycle_charter_from_dict(raw)["annualization_factor"] == 105120


def test_the_runtime_gives_the_search_the_bounds_of_its_own_universe(raw):
    """Onboarding builds the search form without the universe, which its
    runtime names apart: a pool of two universes then gave the search no
    bounds at all, whatever the universe evaluated."""
    from tallowmere._runtime import LibraryRuntime

    pool = raw["signal_pools"][0]
    pool["universes"] = {"10": {"signal_is_thresholds": {"sharpe_min": 1.0}},
                         "20": {"signal_is_thresholds": {"sharpe_min": 2.0}}}
    raw["universe_rules"] = {"hltop100": {"rule_id": 10}, "hltop200": {"rule_id": 20}}
    raw["era_universe_mapping"]["20"] = raw["era_universe_mapping"]["10"]
    built = {}
    for universe in ("hltop100", "hltop200"):
        rt = LibraryRuntime(auth=None, auth_proxy=None, data_dir="/nonexistent", server_url=None,
                            sync_manager=None, era_id=3, era_thread=None, cycle_charter=raw,
                            search_cycle_charter=_SearchCycleCharter(raw), valid_universe_id=universe,
                            vocabulary_raw=None, registry=None, vault=None, raw_backtester=None, evaluator=None,
                            search_tracker=None)
        built[universe] = rt.search_cycle_charter.thresholds["sharpe_min"]
    assert built == {"hltop100": 1.0, "hltop200": 2.0}
    assert math.isinf(_SearchCycleCharter(raw).thresholds["sharpe_min"])  # no universe: the pool's bounds are no one's
    given = _SearchCycleCharter(raw, valid_universe_id="hltop200")
    assert LibraryRuntime(auth=None, auth_proxy=None, data_dir="/nonexistent", server_url=None, sync_manager=None,
                          era_id=3, era_thread=None, cycle_charter=raw, search_cycle_charter=given,
                          valid_universe_id="hltop200", vocabulary_raw=None, registry=None, vault=None,
                          raw_backtester=None, evaluator=None, search_tracker=None).search_cycle_charter is given


@pytest.mark.parametrize("columns", ["net_returns", ["net_returns", ""], [1, 2], {"net_returns": 1}],
                         ids=["text", "empty-name", "numbers", "mapping"])
def test_pnl_columns_that_are_no_list_of_names_are_refused(raw, columns):
    """A text passed: the evaluation and the search took it for no columns
    (gross_returns first), the simulation its first letter for the primary
    column, judging a Sharpe ratio of 0."""
    raw["evaluation_pnl_columns"] = columns
    with pytest.raises(ValueError) as info:
        sdk_cycle_charter_from_dict(raw)
    assert str(info.value) == ("cycle_charter field 'evaluation_pnl_columns' must be a list of column names, "
                               f"got {columns!r}")
    for fine in (["net_returns"], [], None):
        raw["evaluation_pnl_columns"] = fine
        assert sdk_cycle_charter_from_dict(raw)["evaluation_pnl_columns"] == fine


@pytest.mark.parametrize("field, value", [("max_depth", math.nan), ("annualization_factor", 0),
                                          ("evaluation_pnl_columns", "net_returns")])
def test_the_search_form_checks_the_era_as_the_loader_does(raw, field, value):
    """Onboarding builds the search form from cycle_charter.json without the
    loader's checks: a NaN depth limit bounded no graph."""
    raw[field] = value
    with pytest.raises(ValueError, match=f"^cycle_charter field '{field}' must be "):
        _SearchCycleCharter(raw)
