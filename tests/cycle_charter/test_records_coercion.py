"""Strict coercion of producers' plain entries into the era records."""

from __future__ import annotations

import copy
import dataclasses
import decimal
import math
import os
import subprocess
import sys
import types

import pytest

import tallowmere.cycle_charter as cc
import entry_traps
import host_probes

SIGNAL_FIELDS = sorted(cc._SIGNAL_POOL_CONFIG_INPUT_FIELD_NAMES)
STRATEGY_FIELDS = sorted(cc._STRATEGY_POOL_CONFIG_INPUT_FIELD_NAMES)


def raises_exactly(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as err:
        fn(*args, **kwargs)
    assert str(err.value) == message
    return err.value


# ---------------------------------------------------------------- threshold sets and rules


class TestThresholdSet:
    @pytest.mark.parametrize("entry", [None, {}])
    def test_none_and_empty_give_fresh_defaults(self, entry):
        a, b = cc._coerce_threshold_set("L", entry), cc._coerce_threshold_set("L", entry)
        assert a == cc.ThresholdSet() and a is not b
        assert a.sharpe_min == -math.inf and a.turnover_max == math.inf
        assert a.weight_quality_rules is not b.weight_quality_rules

    def test_values_kept_as_given_and_unknown_keys_dropped(self):
        got = cc._coerce_threshold_set("L", {"sharpe_min": None, "turnover_max": "1.5", "note": 1,
                                              "column_threshold_rules": None, "weight_quality_rules": []})
        assert got.sharpe_min is None and got.turnover_max == "1.5"
        assert got.column_threshold_rules == [] and got.max_weight_max == math.inf

    def test_rules_coerced_by_kind(self):
        typed = cc.CustomStatThresholdRule("s", max=1)
        entry = {
            "liquidity_metric_configs": [{"name": "adv", "max": 3}],
            "column_threshold_rules": [{"column": "c", "stat": "sharpe", "max": 2.0, "extra": 1}],
            "custom_stat_threshold_rules": (typed, {"stat": "t"}),
            "weight_quality_rules": [{"metric": "m"}],
        }
        before = copy.deepcopy(entry)
        got = cc._coerce_threshold_set("L", entry)
        assert got.liquidity_metric_configs == [cc.LiquidityMetricConfig("adv", max=3)]
        assert got.column_threshold_rules == [cc.ColumnThresholdRule("c", "sharpe", max=2.0)]
        assert isinstance(got.custom_stat_threshold_rules, list)
        assert got.custom_stat_threshold_rules[0] is typed
        assert got.custom_stat_threshold_rules[1] == cc.CustomStatThresholdRule("t")
        assert got.weight_quality_rules[0].category == "quality"
        assert entry == before

    def test_typed_set_passes_and_wrong_shape_refused(self):
        ts = cc.ThresholdSet(sharpe_min=1.0)
        assert cc._coerce_threshold_set("L", ts) is ts
        raises_exactly(TypeError, "CycleCharter a.b expects a dict or ThresholdSet; got list",
                       cc._coerce_threshold_set, "a.b", [])

    def test_first_rule_list_in_table_order_wins(self):
        with pytest.raises(TypeError, match="^CycleCharter liquidity_metric_configs entry 0"):
            cc._coerce_threshold_set("L", {"weight_quality_rules": ["x"], "liquidity_metric_configs": [1]})


@pytest.mark.parametrize(
    "field, entries, exc, message",
    [
        ("column_threshold_rules", [{"stat": "s"}], ValueError,
         "CycleCharter column_threshold_rules entry 0 cannot be coerced to ColumnThresholdRule: "
         "ColumnThresholdRule.__init__() missing 1 required positional argument: 'column'"),
        ("weight_quality_rules", ["m"], TypeError,
         "CycleCharter weight_quality_rules entry 0 (str) is not a dict and not a WeightQualityRule"),
        ("weight_quality_rules", [{"metric": "m"}, None], TypeError,
         "CycleCharter weight_quality_rules entry 1 (NoneType) is not a dict and not a WeightQualityRule"),
        ("column_threshold_rules", [cc.CustomStatThresholdRule("s")], TypeError,
         "CycleCharter column_threshold_rules entry 0 (CustomStatThresholdRule) is not a dict and not a "
         "ColumnThresholdRule"),
        ("custom_stat_threshold_rules", "ab", TypeError,
         "CycleCharter custom_stat_threshold_rules entry 0 (str) is not a dict and not a CustomStatThresholdRule"),
    ],
)
def test_rule_list_refusals(field, entries, exc, message):
    err = raises_exactly(exc, message, cc._coerce_threshold_rule_list, field, entries)
    if exc is ValueError:
        assert isinstance(err.__cause__, TypeError)


def test_rule_list_edges():
    assert cc._coerce_threshold_rule_list("weight_quality_rules", None) == []
    assert cc._coerce_threshold_rule_list("weight_quality_rules", {}) == []
    with pytest.raises(KeyError):
        cc._coerce_threshold_rule_list("sharpe_rules", [])
    with pytest.raises(TypeError, match="not iterable"):
        cc._coerce_threshold_rule_list("weight_quality_rules", 5)


# ---------------------------------------------------------------- pool universes


class TestPoolUniverses:
    def test_keys_become_ints_and_entries_records(self):
        typed = cc.PoolUniverseConfig()
        raw = {"3": {"signal_is_thresholds": {"sharpe_min": 1.0}, "note": "x"}, 4: None, 5.9: typed}
        got = cc._coerce_pool_universes_map("L", raw)
        assert list(got) == [3, 4, 5] and all(type(k) is int for k in got)
        assert got[3].signal_is_thresholds.sharpe_min == 1.0
        assert got[3].strategy_os_thresholds == cc.ThresholdSet()
        assert got[4] == cc.PoolUniverseConfig()
        assert got[5] is typed
        assert list(raw) == ["3", 4, 5.9]

    def test_none_and_empty(self):
        assert cc._coerce_pool_universes_map("L", None) == {}
        assert cc._coerce_pool_universes_map("L", {}) == {}

    def test_later_duplicate_key_wins(self):
        got = cc._coerce_pool_universes_map("L", {"3": None, 3: {"signal_os_thresholds": {"sharpe_min": 2}}})
        assert list(got) == [3] and got[3].signal_os_thresholds.sharpe_min == 2

    @pytest.mark.parametrize("key", ["abc", "3.5", None])
    def test_uncoercible_keys(self, key):
        raises_exactly(ValueError,
                       f"CycleCharter pool.universes key {key!r} is not coercible to int. Per L2 era_management "
                       "spec §204, pool.universes is keyed by int universe_rule_id.",
                       cc._coerce_pool_universes_map, "L", {key: None})

    def test_infinite_key_overflow_passes(self):
        with pytest.raises(OverflowError):
            cc._coerce_pool_universes_map("L", {math.inf: None})

    @pytest.mark.parametrize(
        "raw, exc, message",
        [
            ([], TypeError, "CycleCharter p.universes must be a dict; got list"),
            ({"3": []}, TypeError, "CycleCharter p.universes[3] expects a dict or PoolUniverseConfig; got list"),
            ({3: {"strategy_is_thresholds": 1}}, TypeError,
             "CycleCharter p.universes[3].strategy_is_thresholds expects a dict or ThresholdSet; got int"),
        ],
    )
    def test_refusals_carry_the_label(self, raw, exc, message):
        raises_exactly(exc, message, cc._coerce_pool_universes_map, "p", raw)


# ---------------------------------------------------------------- signal pools


class TestSignalPoolCoercion:
    def test_typed_pool_passes_unchanged(self):
        p = cc.SignalPoolConfig("a")
        assert cc._coerce_signal_pool_config("L", p, allow_derived_fields=True) is p

    def test_mapping_round_trip(self):
        entry = {"name": "alpha", "universes": {"3": {}}, "annualization_factor": "x", "os_mi_threshold": 0.1}
        before = copy.deepcopy(entry)
        p = cc._coerce_signal_pool_config("L", entry)
        assert p == cc.SignalPoolConfig("alpha", {3: cc.PoolUniverseConfig()}, annualization_factor="x",
                                        os_mi_threshold=0.1)
        assert p.valid_universe_rule_id is None
        assert entry == before

    @pytest.mark.parametrize(
        "entry, exc, message",
        [
            (None, TypeError, "CycleCharter L expects a dict or SignalPoolConfig; got NoneType"),
            ({"is_mi_threshold": 1}, ValueError, "CycleCharter L dict-shape pool is missing required 'name' string"),
            ({"name": "a/b"}, ValueError, "CycleCharter L.name must be a non-empty single path segment"),
            ({"name": "a", "is_mi_threshold": 1, "zz": 1}, ValueError,
             "removed pool PnL MI threshold key; use canonical PnL MI threshold keys"),
            ({"name": "a", "zz": 1, "valid_universe_rule_id": 3}, ValueError,
             f"CycleCharter L dict-shape signal pool has unknown keys ['valid_universe_rule_id', 'zz']; "
             f"expected fields are {SIGNAL_FIELDS}"),
            ({"name": "a", "universes": [1]}, TypeError, "CycleCharter L.universes must be a dict; got list"),
        ],
    )
    def test_refusals_in_check_order(self, entry, exc, message):
        raises_exactly(exc, message, cc._coerce_signal_pool_config, "L", entry)

    def test_expected_fields_message_lists(self):
        assert SIGNAL_FIELDS[0] == "annualization_factor" and SIGNAL_FIELDS[-1] == "universes"
        with pytest.raises(ValueError) as err:
            cc._coerce_signal_pool_config("L", {"name": "a", "zz": 1}, allow_derived_fields=True)
        assert str(err.value).endswith(str(sorted(SIGNAL_FIELDS + ["valid_universe_rule_id"])))

    def test_unorderable_unknown_keys_still_reported(self):
        with pytest.raises(ValueError) as err:
            cc._coerce_signal_pool_config("L", {"name": "a", "zz": 1, 1: 2})
        assert "unknown keys ['zz', 1];" in str(err.value)

    @pytest.mark.parametrize("carried, stored", [(12, 12), ("12", 12), (12.7, 12)])
    def test_carried_derived_field_stored_without_mapping(self, carried, stored):
        p = cc._coerce_signal_pool_config("L", {"name": "a", "valid_universe_rule_id": carried},
                                          allow_derived_fields=True)
        assert p.valid_universe_rule_id == stored and type(p.valid_universe_rule_id) is int

    @pytest.mark.parametrize("carried", [True, "x", None, [1], float("nan"), float("inf"), float("-inf"),
                                         decimal.Decimal("Infinity")])
    def test_carried_derived_field_must_be_an_int(self, carried):
        err = raises_exactly(ValueError, "CycleCharter L.valid_universe_rule_id must be an int",
                             cc._coerce_signal_pool_config, "L", {"name": "a", "valid_universe_rule_id": carried},
                             allow_derived_fields=True)
        if carried is not True:
            assert isinstance(err.__cause__, (TypeError, ValueError, OverflowError))

    def test_carried_derived_field_checked_against_derivation(self):
        mapping = {7: {"instrument_ids": [1, 2]}}
        token = cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.set(mapping)
        try:
            base = {"name": "a", "universes": {"7": None}}
            raises_exactly(ValueError, "CycleCharter L.valid_universe_rule_id=12 does not match derived value 7",
                           cc._coerce_signal_pool_config, "L", {**base, "valid_universe_rule_id": 12},
                           allow_derived_fields=True)
            ok = cc._coerce_signal_pool_config("L", {**base, "valid_universe_rule_id": "7"}, allow_derived_fields=True)
            assert ok.valid_universe_rule_id == 7
        finally:
            cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING.reset(token)

    @pytest.mark.parametrize("name, coerce, entry", [
        ("SignalPoolConfig", cc._coerce_signal_pool_config, {"name": "a"}),
        ("StrategyPoolConfig", cc._coerce_strategy_pool_config, {"name": "a", "signal_pool_name": "b"}),
    ])
    def test_constructor_type_error_becomes_labelled_value_error(self, monkeypatch, name, coerce, entry):
        base = getattr(cc, name)

        @dataclasses.dataclass(frozen=True)
        class Broken(base):
            def __post_init__(self):
                raise TypeError("boom")

        Broken.__name__ = name
        monkeypatch.setattr(cc, name, Broken)
        err = raises_exactly(ValueError, f"CycleCharter L cannot be coerced to {name}: boom", coerce, "L", entry)
        assert str(err.__cause__) == "boom"

    def test_rebuild_shares_values_and_rederives(self):
        p = cc._coerce_signal_pool_config("L", {"name": "a", "universes": {3: None}, "valid_universe_rule_id": 12},
                                          allow_derived_fields=True)
        fresh = cc._rebuild_signal_pool_config_for_post_init(p)
        assert fresh is not p and fresh.universes is p.universes
        assert fresh.valid_universe_rule_id is None and p.valid_universe_rule_id == 12


class TestSignalPoolLists:
    @pytest.mark.parametrize("value", [None, {"name": "a"}, "pools"])
    def test_non_sequences_returned_as_is(self, value):
        assert cc._coerce_signal_pools_kwarg("P", value) is value
        assert cc._coerce_strategy_pools_kwarg("P", value) is value

    def test_tuple_becomes_list_with_typed_items_kept(self):
        typed = cc.SignalPoolConfig("b")
        got = cc._coerce_signal_pools_kwarg("P", ({"name": "a"}, typed))
        assert isinstance(got, list) and got[1] is typed and got[0].name == "a"
        assert cc._coerce_signal_pools_kwarg("P", ()) == []

    def test_failing_item_names_its_index(self):
        raises_exactly(TypeError, "CycleCharter from_dict.signal_pools[2] expects a dict or SignalPoolConfig; got int",
                       cc._coerce_signal_pools_kwarg, "from_dict.signal_pools", [{"name": "a"}, {"name": "b"}, 3],
                       allow_derived_fields=True)

    def test_derived_field_allowed_only_by_name(self):
        item = [{"name": "a", "valid_universe_rule_id": 4}]
        with pytest.raises(ValueError, match=r"^CycleCharter Y\[0\] dict-shape signal pool has unknown keys"):
            cc._coerce_signal_pools_kwarg("Y", item)
        assert cc._coerce_signal_pools_kwarg("Y", item, allow_derived_fields=True)[0].valid_universe_rule_id == 4
        with pytest.raises(TypeError):
            cc._coerce_signal_pools_kwarg("Y", item, True)

    @pytest.mark.parametrize("flag, allowed", [("yes", True), ([1], True), ({"k": 1}, True), (2.5, True),
                                               ("", False), ([], False), (None, False), (0, False)])
    def test_derived_field_option_is_taken_by_its_truth_value(self, flag, allowed):
        # A text or a list was refused with the binding's TypeError of a bool parameter.
        item = {"name": "a", "valid_universe_rule_id": 4}
        for coerce in (lambda: cc._coerce_signal_pool_config("Y[0]", item, allow_derived_fields=flag),
                       lambda: cc._coerce_signal_pools_kwarg("Y", [item], allow_derived_fields=flag)[0]):
            if allowed:
                assert coerce().valid_universe_rule_id == 4
            else:
                with pytest.raises(ValueError, match=r"^CycleCharter Y\[0\] dict-shape signal pool has unknown keys"):
                    coerce()


# ---------------------------------------------------------------- strategy pools


class TestStrategyPoolCoercion:
    def test_defaults_from_a_minimal_mapping(self):
        p = cc._coerce_strategy_pool_config("L", {"name": "s", "signal_pool_name": "a", "universes": {"3": None}})
        assert p == cc.StrategyPoolConfig("s", "a", {3: cc.PoolUniverseConfig()})
        assert cc._coerce_strategy_pool_config("L", p) is p

    @pytest.mark.parametrize(
        "entry, exc, message",
        [
            ([], TypeError, "CycleCharter L expects a dict or StrategyPoolConfig; got list"),
            ({"signal_pool_name": 3}, ValueError, "CycleCharter L dict-shape pool is missing required 'name' string"),
            ({"name": "s"}, ValueError,
             "CycleCharter L dict-shape strategy pool is missing required 'signal_pool_name' string"),
            ({"name": "s", "signal_pool_name": 3}, ValueError,
             "CycleCharter L dict-shape strategy pool is missing required 'signal_pool_name' string"),
            ({"name": "s", "signal_pool_name": " a"}, ValueError,
             "CycleCharter L.signal_pool_name must be a non-empty single path segment"),
            ({"name": "s", "signal_pool_name": "a", "is_mi_threshold": 0, "alpha": 1}, ValueError,
             "removed pool PnL MI threshold key; use canonical PnL MI threshold keys"),
            ({"name": "s", "signal_pool_name": "a", "zeta": 1, "alpha": 1}, ValueError,
             f"CycleCharter L dict-shape strategy pool has unknown keys ['alpha', 'zeta']; expected fields are "
             f"{STRATEGY_FIELDS}"),
            ({"name": "s", "signal_pool_name": "a", "universes": {"x": None}}, ValueError,
             "CycleCharter pool.universes key 'x' is not coercible to int. Per L2 era_management spec §204, "
             "pool.universes is keyed by int universe_rule_id."),
        ],
    )
    def test_refusals_in_check_order(self, entry, exc, message):
        raises_exactly(exc, message, cc._coerce_strategy_pool_config, "L", entry)

    def test_list_labels(self):
        typed = cc.StrategyPoolConfig("t", "a")
        got = cc._coerce_strategy_pools_kwarg("from_dict.strategy_pools", [typed, {"name": "u", "signal_pool_name": "a"}])
        assert got[0] is typed and got[1].name == "u"
        with pytest.raises(ValueError, match=r"^CycleCharter S\[1\] dict-shape strategy pool is missing"):
            cc._coerce_strategy_pools_kwarg("S", ({"name": "u", "signal_pool_name": "a"}, {"name": "v"}))


# ---------------------------------------------------------------- engines and allowlist


class TestEngineLists:
    @pytest.mark.parametrize("entries", [None, [], ()])
    def test_empty_inputs_give_new_lists(self, entries):
        assert cc._normalize_engine_list(entries, record_cls=cc.PnlEngineConfig, kind="pnl_engines") == []
        assert cc._normalize_pnl_engine_allowlist(entries) == []

    def test_mappings_become_records_with_copied_containers(self):
        nested = {"depth": 1}
        entry = {"name": "n", "registered_name": "r", "params": {"k": nested}, "columns": ("a", "b")}
        typed = cc.PnlEngineConfig("t", "t")
        got = cc._normalize_engine_list((typed, entry), record_cls=cc.PnlEngineConfig, kind="pnl_engines")
        assert got[0] is typed
        rec = got[1]
        assert rec == cc.PnlEngineConfig("n", "r", {"k": nested}, ["a", "b"])
        assert rec.params is not entry["params"] and rec.params["k"] is nested
        entry["params"]["k2"] = 2
        assert "k2" not in rec.params
        assert cc._normalize_engine_list([{"name": "n", "registered_name": "r"}], record_cls=cc.CostEngineConfig,
                                         kind="cost_engines")[0].params == {}

    @pytest.mark.parametrize(
        "entries, cls, kind, exc, message",
        [
            ([cc.CostEngineConfig("c", "c")], cc.PnlEngineConfig, "pnl_engines", TypeError,
             "CycleCharter pnl_engines entry 0 (CostEngineConfig) is not a dict or PnlEngineConfig"),
            ([{"name": "a", "registered_name": "a"}, {"name": "b", "registered_name": "b"}, "fast"],
             cc.CostEngineConfig, "cost_engines", TypeError,
             "CycleCharter cost_engines entry 2 uses removed string form; use a dict with explicit 'name' and "
             "'registered_name'"),
            ([{}], cc.PnlEngineConfig, "pnl_engines", ValueError,
             "CycleCharter pnl_engines entry 0 dict missing a non-empty 'registered_name'; got {}"),
            ([{"registered_name": "", "bogus": 1}], cc.PnlEngineConfig, "pnl_engines", ValueError,
             "CycleCharter pnl_engines entry 0 has unknown keys ['bogus']"),
            ([{"name": "a", "registered_name": "a", "columns": []}], cc.CostEngineConfig, "cost_engines", ValueError,
             "CycleCharter cost_engines entry 0 has unknown keys ['columns']"),
            ([{"name": "a", "registered_name": "a", "breakdown": True}], cc.PnlEngineConfig, "pnl_engines",
             ValueError, "CycleCharter pnl_engines entry 0 has unknown keys ['breakdown']"),
            ([{"name": "a", "registered_name": 5}], cc.PnlEngineConfig, "pnl_engines", ValueError,
             "CycleCharter pnl_engines entry 0 dict missing a non-empty 'registered_name'; got "
             "{'name': 'a', 'registered_name': 5}"),
            ([{"name": "", "registered_name": "r"}], cc.PnlEngineConfig, "pnl_engines", ValueError,
             "CycleCharter pnl_engines entry 0 dict missing a non-empty 'name'; got {'name': '', 'registered_name': 'r'}"),
            ([{"name": "a", "registered_name": "r", "params": None}], cc.PnlEngineConfig, "pnl_engines", ValueError,
             "CycleCharter pnl_engines entry 0 'params' must be a dict; got NoneType"),
        ],
    )
    def test_refusals(self, entries, cls, kind, exc, message):
        raises_exactly(exc, message, cc._normalize_engine_list, entries, record_cls=cls, kind=kind)

    def test_list_field_that_cannot_be_iterated(self):
        with pytest.raises(TypeError):
            cc._normalize_engine_list([{"name": "a", "registered_name": "r", "columns": None}],
                                      record_cls=cc.PnlEngineConfig, kind="pnl_engines")

    def test_keyword_only_record_class(self):
        with pytest.raises(TypeError):
            cc._normalize_engine_list([], cc.PnlEngineConfig, "pnl_engines")


class TestAllowlist:
    def test_entries(self):
        typed = cc.PnlEngineAllowlistEntry("t")
        overrides = {"k": 1}
        got = cc._normalize_pnl_engine_allowlist([typed, {"name": "a", "overrides": overrides},
                                                  {"name": "b", "overrides": None}, {"name": "c"}])
        assert got[0] is typed
        assert got[1] == cc.PnlEngineAllowlistEntry("a", {"k": 1}) and got[1].overrides is not overrides
        assert got[2].overrides == {} and got[3].overrides == {}

    @pytest.mark.parametrize(
        "entry, exc, message",
        [
            ("fast", TypeError,
             "CycleCharter allowed_pnl_engines entry 0 uses removed string form; use {'name': <engine>, "
             "'overrides': {...}}"),
            (3, TypeError, "CycleCharter allowed_pnl_engines entry 0 (int) must be a dict or PnlEngineAllowlistEntry"),
            ({"name": "a", "params": {}}, ValueError, "CycleCharter allowed_pnl_engines entry 0 has unknown keys ['params']"),
            ({"overrides": {}}, ValueError,
             "CycleCharter allowed_pnl_engines entry 0 dict missing a non-empty 'name'; got {'overrides': {}}"),
            ({"name": "a", "overrides": []}, ValueError,
             "CycleCharter allowed_pnl_engines entry 0 'overrides' must be a dict; got list"),
        ],
    )
    def test_refusals(self, entry, exc, message):
        raises_exactly(exc, message, cc._normalize_pnl_engine_allowlist, [entry])

    def test_names(self):
        class Era:
            allowed_pnl_engines = [cc.PnlEngineAllowlistEntry("a"), cc.PnlEngineAllowlistEntry("a")]

        assert cc.allowed_pnl_engine_names(Era()) == ["a", "a"]
        Era.allowed_pnl_engines = None
        assert cc.allowed_pnl_engine_names(Era()) == []
        Era.allowed_pnl_engines = [{"name": "a"}]
        raises_exactly(TypeError, "allowed_pnl_engines entries must be PnlEngineAllowlistEntry; got dict",
                       cc.allowed_pnl_engine_names, Era())
        with pytest.raises(AttributeError):
            cc.allowed_pnl_engine_names(object())


@pytest.mark.parametrize("entry", [None, [("name", "a")], "name", types.MappingProxyType({"name": "a"})])
def test_pool_name_check_refuses_what_is_no_dict(entry):
    # it read any object as a dict: None crashed the interpreter
    raises_exactly(TypeError, f"CycleCharter L expects a dict-shape pool; got {type(entry).__name__}",
                   cc._validate_pool_name, "L", entry)



# ---------------------------------------------------------------- entries changed while they are read


@pytest.mark.parametrize("case", entry_traps.CASES)
def test_an_entry_emptied_by_its_own_key_or_value_while_it_is_read(case):
    # The loops used a dict's borrowed pairs after a key's __eq__ or a value's __hash__ had freed
    # them. A child with the debug allocator (freed memory overwritten) crashes at the first such use.
    env = host_probes.child_pythonpath(dict(os.environ, PYTHONMALLOC="debug"))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env["PYTHONPATH"]])
    child = subprocess.run([sys.executable, "-c", f"import entry_traps; entry_traps.run({case!r})"], env=env,
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "fired 20\n"), child.stderr[-2000:]
