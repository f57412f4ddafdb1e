"""Valid-universe derivation of signal pools and the named valid-universe ids."""

from __future__ import annotations

import contextlib
import decimal
import threading
import types

import pytest

import tallowmere.cycle_charter as cc

VAR = cc._SIGNAL_POOL_CONFIG_ERA_UNIVERSE_MAPPING


@contextlib.contextmanager
def era_mapping(mapping):
    token = VAR.set(mapping)
    try:
        yield
    finally:
        VAR.reset(token)


def universes(*rule_ids):
    return {r: cc.PoolUniverseConfig() for r in rule_ids}


def derive(mapping, *rule_ids, name="alpha"):
    return cc._derive_signal_pool_valid_universe_rule_id(name, universes(*rule_ids), mapping)


def message(fn, *args):
    with pytest.raises(ValueError) as err:
        fn(*args)
    return str(err.value)


class TestDerivation:
    @pytest.mark.parametrize(
        "mapping, rule_ids, expected",
        [
            # nested: the largest universe contains the others
            ({1: {"instrument_ids": [1, 2, 3, 4]}, 2: {"instrument_ids": [2, 3]}, 3: {"instrument_ids": []}},
             (1, 2, 3), 1),
            # a larger universe under a higher rule id wins
            ({1: {"instrument_ids": [1, 2]}, 8: {"instrument_ids": [1, 2, 3, 4, 5, 6]}}, (1, 8), 8),
            # identical sets: the lower rule id
            ({4: {"instrument_ids": [1, 2, 3]}, 9: {"instrument_ids": (3, 2, 1)}}, (9, 4), 4),
            # single universe, keyed by decimal text in the mapping
            ({"5": {"instruments": [1]}}, (5,), 5),
            # the int key wins over its text twin
            ({5: {"instrument_ids": [1, 2]}, "5": {"instrument_ids": [9]}, 6: {"instrument_ids": [1]}}, (5, 6), 5),
            # list shape: ids read from the entries themselves
            ([{"universe_rule_id": True, "rule_id": 5, "instrument_ids": [1, 2]},
              {"source_universe_rule_id": "07", "instrument_ids": [1]}], (5, 7), 5),
            # ids given as a dict use its keys; duplicates and floats collapse
            ({3: {"instrument_ids": {1: "a", 2: "b"}}, 4: {"instrument_ids": [1.7, 1, True]}}, (3, 4), 3),
        ],
    )
    def test_choice(self, mapping, rule_ids, expected):
        assert derive(mapping, *rule_ids) == expected

    def test_selection_rule_tie_and_size(self):
        m = {7: {"instrument_ids": [1, 2, 3]}, 4: {"instrument_ids": [1, 2, 3, 4, 5]},
             9: {"instrument_ids": [1, 2, 3, 4, 5]}}
        assert derive(m, 7, 4, 9) == 4
        m[9] = {"instrument_ids": [1, 2, 3, 4, 6]}
        assert message(derive, m, 7, 4, 9) == (
            "CycleCharter signal pool 'alpha' universe_rule_id 9 must be a strict subset of or identical to valid "
            "universe_rule_id 4; missing instrument_ids [5]; offending instrument_ids [6]")

    def test_non_nested_universe_refused(self):
        m = {3: {"instrument_ids": [1, 2, 5]}, 7: {"instrument_ids": [9, 2, 1]}}
        assert message(derive, m, 3, 7) == (
            "CycleCharter signal pool 'alpha' universe_rule_id 7 must be a strict subset of or identical to valid "
            "universe_rule_id 3; missing instrument_ids [5]; offending instrument_ids [9]")
        m = {1: {"instrument_ids": [1, 2, 3]}, 2: {"instrument_ids": [3, 4]}}
        assert message(derive, m, 1, 2).endswith("missing instrument_ids [1, 2]; offending instrument_ids [4]")

    @pytest.mark.parametrize(
        "mapping, rule_ids, text",
        [
            ({}, (), "CycleCharter signal pool 'alpha' must declare at least one universe"),
            (None, (4, 2), "CycleCharter signal pool 'alpha' universe_rule_id 2 is missing from era_universe_mapping"),
            ({2, 4}, (4, 2), "CycleCharter signal pool 'alpha' universe_rule_id 2 is missing from era_universe_mapping"),
            (types.MappingProxyType({2: {"instrument_ids": [1]}}), (2,),
             "CycleCharter signal pool 'alpha' universe_rule_id 2 is missing from era_universe_mapping"),
            ([{"rule_id": "5.0", "instrument_ids": [1]}, {"rule_id": 5.0, "instrument_ids": [1]}], (5,),
             "CycleCharter signal pool 'alpha' universe_rule_id 5 is missing from era_universe_mapping"),
            ({2: {"instrument_ids": None}}, (2,),
             "CycleCharter signal pool 'alpha'.universes[2] era_universe_mapping entry is missing instrument_ids"),
            ({2: {"instrument_ids": "1,2,3"}}, (2,),
             "CycleCharter signal pool 'alpha'.universes[2] instrument_ids must be an iterable of ids; got str"),
            ({2: {"instrument_ids": b"12"}}, (2,),
             "CycleCharter signal pool 'alpha'.universes[2] instrument_ids must be an iterable of ids; got bytes"),
            ({2: {"instrument_ids": 12}}, (2,),
             "CycleCharter signal pool 'alpha'.universes[2] instrument_ids must be an iterable of ids; got int"),
            ({2: {"instrument_ids": [1, "x"]}}, (2,),
             "CycleCharter signal pool 'alpha'.universes[2] instrument_ids contain a non-int value"),
            # the first broken universe in ascending order is reported before any comparison
            ({1: {"instrument_ids": [1]}, 3: {"instrument_ids": [9]}}, (3, 2, 1),
             "CycleCharter signal pool 'alpha' universe_rule_id 2 is missing from era_universe_mapping"),
        ],
    )
    def test_refusals(self, mapping, rule_ids, text):
        assert message(derive, mapping, *rule_ids) == text

    def test_truthy_universes_without_rule_ids(self):
        class Hollow(dict):
            def __bool__(self):
                return True

        with pytest.raises(ValueError, match="must declare at least one universe"):
            cc._derive_signal_pool_valid_universe_rule_id("alpha", Hollow(), {1: {"instrument_ids": [1]}})
        with pytest.raises(TypeError):
            cc._derive_signal_pool_valid_universe_rule_id("alpha", {"a": None}, {"a": {"instrument_ids": [1]}})

    @pytest.mark.parametrize("bad, cause", [
        (None, TypeError), (float("nan"), ValueError), (float("inf"), OverflowError),
        (decimal.Decimal("-Infinity"), OverflowError)])
    def test_conversion_failure_is_the_cause(self, bad, cause):
        with pytest.raises(ValueError, match=r"^CycleCharter .* instrument_ids contain a non-int value$") as err:
            derive({2: {"instrument_ids": [1, bad]}}, 2)
        assert isinstance(err.value.__cause__, cause)

    def test_entry_readers(self):
        entry = types.SimpleNamespace(instrument_ids=None, instruments=[3, "4"])
        assert cc._instrument_ids_from_mapping_entry("L", entry) == frozenset({3, 4})
        assert cc._entry_value({"a": 1}, "a") == 1 and cc._entry_value({}, "keys") is None
        assert cc._entry_value(entry, "missing") is None
        assert cc._entry_universe_rule_id({"universe_id": "007"}) == 7
        assert cc._entry_universe_rule_id({"rule_id": "-1", "universe_id": " 2"}) is None
        assert cc._lookup_era_universe_mapping_entry((entry,), 1) is None


class TestSignalPoolUnderEraMapping:
    def test_derived_inside_not_outside(self):
        u = {3: cc.PoolUniverseConfig(), 5: cc.PoolUniverseConfig()}
        outside = cc.SignalPoolConfig("alpha", u)
        with era_mapping({3: {"instrument_ids": [1]}, 5: {"instrument_ids": [1, 2]}}):
            inside = cc.SignalPoolConfig("alpha", u)
            rebuilt = cc._rebuild_signal_pool_config_for_post_init(outside)
        assert outside.valid_universe_rule_id is None
        assert inside.valid_universe_rule_id == 5 == rebuilt.valid_universe_rule_id
        assert inside != outside

    def test_empty_universes_only_refused_under_a_mapping(self):
        assert cc.SignalPoolConfig("alpha").valid_universe_rule_id is None
        with era_mapping({}):
            with pytest.raises(ValueError, match="^CycleCharter signal pool 'alpha' must declare at least one universe$"):
                cc.SignalPoolConfig("alpha")
        assert VAR.get() is None

    def test_mapping_is_per_thread(self):
        seen = []
        with era_mapping({1: {"instrument_ids": [1]}}):
            t = threading.Thread(target=lambda: seen.append(cc.SignalPoolConfig("a", universes(1)).valid_universe_rule_id))
            t.start()
            t.join()
            assert cc.SignalPoolConfig("a", universes(1)).valid_universe_rule_id == 1
        assert seen == [None]

    def test_coerced_list_derives_from_the_callers_context(self):
        pools = [{"name": "a", "universes": {"1": None, "2": None}}]
        with era_mapping({1: {"instrument_ids": [1, 2]}, 2: {"instrument_ids": [2]}}):
            assert cc._coerce_signal_pools_kwarg("P", pools)[0].valid_universe_rule_id == 1
        with era_mapping({1: {"instrument_ids": [1]}, 2: {"instrument_ids": [3]}}):
            with pytest.raises(ValueError, match="universe_rule_id 2 must be a strict subset"):
                cc._coerce_signal_pools_kwarg("P", pools)


# ---------------------------------------------------------------- named valid-universe ids


def pool(name, rule_id):
    p = cc.SignalPoolConfig(name)
    object.__setattr__(p, "valid_universe_rule_id", rule_id)
    return p


ERA = {
    "signal_pools": [pool("alpha", 3), {"name": " beta ", "valid_universe_rule_id": 4}, pool("gamma", 3),
                     {"name": 7, "valid_universe_rule_id": 4}, {"name": "7", "valid_universe_rule_id": "4"},
                     pool("unset", None)],
    "universe_rules": {"bad/name": {"rule_id": 3}, "large": {"rule_id": "3"}, "mid": types.SimpleNamespace(rule_id=4.9),
                       "none": {"rule_id": None}},
}


class TestValidUniverseIds:
    @pytest.mark.parametrize(
        "pool_id, expected",
        [("alpha", "large"), ("  alpha ", "large"), ("beta", "mid"), (7, "mid"), ("gamma", "large")],
    )
    def test_resolution(self, pool_id, expected):
        assert cc.valid_universe_id_for_signal_pool(ERA, pool_id) == expected
        assert cc.valid_universe_id_for_signal_pool(types.SimpleNamespace(**ERA), pool_id) == expected

    @pytest.mark.parametrize(
        "era, pool_id, text",
        [
            (ERA, None, "signal_pool_id is required to derive valid_universe_id"),
            (ERA, "  ", "signal_pool_id is required to derive valid_universe_id"),
            (None, "alpha", "valid_universe_id could not be derived for signal_pool_id='alpha'"),
            (ERA, " nope ", "valid_universe_id could not be derived for signal_pool_id=' nope '"),
            (ERA, "unset", "valid_universe_id could not be derived for signal_pool_id='unset'"),
            ({"signal_pools": [pool("a", 5)], "universe_rules": ERA["universe_rules"]}, "a",
             "valid_universe_id requires a named universe rule for rule_id=5"),
            ({"signal_pools": [pool("a", 3)], "universe_rules": {"x/y": {"rule_id": 3}}}, "a",
             "valid_universe_id requires a named universe rule for rule_id=3"),
            ({"signal_pools": [pool("a", 3)]}, "a", "valid_universe_id requires a named universe rule for rule_id=3"),
            # a surrogate in the id is not the backslash text that prints the same
            ({"signal_pools": [{"name": "a\\udcff", "valid_universe_rule_id": 3}],
              "universe_rules": {"x": {"rule_id": 3}}}, "a\udcff", "valid_universe_id could not be derived for signal_pool_id='a\\udcff'"),
            # a rule id that does not convert, infinite ones included, names no rule
            ({"signal_pools": [pool("a", 3)], "universe_rules": {"i": {"rule_id": float("inf")},
                                                                   "n": {"rule_id": float("nan")}}}, "a",
             "valid_universe_id requires a named universe rule for rule_id=3"),
            ({"signal_pools": [pool("a", float("inf"))], "universe_rules": {"x": {"rule_id": 3}}}, "a",
             "valid_universe_id requires a named universe rule for rule_id=inf"),
            # the entry list stored by the database loader names no rule
            ({"signal_pools": [pool("a", 3)], "universe_rules": [{"rule_name": "x", "parameters": {}}]}, "a",
             "valid_universe_id requires a named universe rule for rule_id=3"),
        ],
    )
    def test_refusals(self, era, pool_id, text):
        assert message(cc.valid_universe_id_for_signal_pool, era, pool_id) == text

    def test_rule_pairs_are_unpacked_as_a_for_loop_does(self):
        class Rules:
            def __init__(self, pairs):
                self.pairs = pairs

            def __bool__(self):
                return True

            def items(self):
                return self.pairs

        def endless():
            for drawn in range(1000):
                yield "large" if drawn else {"rule_id": 3}
            raise AssertionError("the pair was drained")

        era = {"signal_pools": [pool("a", 3)]}
        for pairs, text in [([endless()], "too many values to unpack (expected 2)"),
                            ([("large", {"rule_id": 3}, "extra")], "too many values to unpack (expected 2)"),
                            ([("large",)], "not enough values to unpack (expected 2, got 1)")]:
            assert message(cc.valid_universe_id_for_signal_pool, {**era, "universe_rules": Rules(pairs)}, "a") == text
        assert cc.valid_universe_id_for_signal_pool({**era, "universe_rules": Rules([["large", {"rule_id": 3}]])},
                                                    "a") == "large"

    def test_reverse_lookup(self):
        assert cc.universe_rule_id_for_valid_universe_id(ERA, " large ") == 3
        assert cc.universe_rule_id_for_valid_universe_id(ERA, "mid") == 4
        for era, vid in [(ERA, "none"), (ERA, "absent"), (None, "large"),
                         ({"universe_rules": [{"rule_id": 3}]}, "large")]:
            assert message(cc.universe_rule_id_for_valid_universe_id, era, vid) == (
                f"universe_rules does not define valid_universe_id={vid!r}")
        with pytest.raises(ValueError, match="invalid literal"):
            cc.universe_rule_id_for_valid_universe_id({"universe_rules": {"x": {"rule_id": "q"}}}, "x")

    def test_many_pools_deduplicated_in_order(self):
        assert cc.valid_universe_ids_for_signal_pools({"signal_pools": ERA["signal_pools"][:3],
                                                       "universe_rules": ERA["universe_rules"]}) == ["large", "mid"]
        assert cc.valid_universe_ids_for_signal_pools(ERA, iter(["gamma", "alpha"])) == ["large"]
        with pytest.raises(ValueError, match="could not be derived for signal_pool_id='unset'"):
            cc.valid_universe_ids_for_signal_pools(ERA, ["alpha", "unset"])
        with pytest.raises(ValueError, match="could not be derived for signal_pool_id='unset'"):
            cc.valid_universe_ids_for_signal_pools(ERA)

    @pytest.mark.parametrize("era, ids", [({"signal_pools": []}, None), ({}, None), (ERA, []),
                                          ({"signal_pools": [{"name": None}, {"name": 3}, {"name": " "}]}, None)])
    def test_nothing_to_resolve(self, era, ids):
        assert message(cc.valid_universe_ids_for_signal_pools, era, ids) == (
            "at least one signal pool is required to derive valid_universe_id")


@pytest.mark.parametrize("value", [None, "", "   "])
def test_valid_universe_id_must_not_be_empty(value):
    assert message(cc._validate_valid_universe_id_segment, value) == "valid_universe_id must be a non-empty string"


@pytest.mark.parametrize("value", [".", " .. ", "a/b", "a\\b", "a\x00b"])
def test_valid_universe_id_must_be_one_safe_segment(value):
    assert message(cc._validate_valid_universe_id_segment, value) == (
        f"valid_universe_id must be a single safe path segment, got {value!r}")


@pytest.mark.parametrize("value, expected", [("...", "..."), (" us.large ", "us.large"), (7, "7"),
                                             (" a\udcff ", "a\udcff")])
def test_valid_universe_id_accepted(value, expected):
    assert cc._validate_valid_universe_id_segment(value) == expected


def test_entry_accessors_read_dicts_by_key_and_objects_by_attribute():
    assert cc._pool_entry_value({}, "items") is None
    assert cc._pool_entry_value({"a": 1}, "a") == 1
    assert cc._rule_entry_value(types.SimpleNamespace(), "rule_id", 9) == 9

    class Exploding:
        @property
        def name(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        cc._pool_entry_value(Exploding(), "name")
