"""Required fields of the era record, the YAML check and the consumer boundary."""

from __future__ import annotations

import dataclasses
import types

import pytest

import tallowmere.cycle_charter as cc

REQUIRED = sorted([
    "era_id", "state", "signal_is_start", "signal_os_start", "strategy_is_start", "strategy_os_start",
    "strategy_os_end", "base_rate", "factor_model_version_ids", "pnl_engines", "signal_pools", "strategy_pools",
    "quality_score_preset", "max_depth", "max_node_count", "annualization_factor", "returns_feature_hash",
    "useful_multiplier", "strategy_useful_multiplier", "tallow_price", "allowed_cost_engines",
])


@pytest.fixture
def record(monkeypatch):
    """A bare era record declared from the module's field table; from_dict records what it was given."""
    calls = []

    def from_dict(cls, d):
        calls.append(d)
        return cls(**d)

    cls = dataclasses.make_dataclass(
        "CycleCharter", cc._CYCLE_CHARTER_FIELD_TABLE, namespace={"from_dict": classmethod(from_dict)})
    cls.calls = calls
    monkeypatch.setattr(cc, "CycleCharter", cls, raising=False)
    if not hasattr(cc, "_default_epoch_buffer_minutes_by_name"):
        monkeypatch.setattr(cc, "_default_epoch_buffer_minutes_by_name",
                            lambda: dict.fromkeys(["signal_is", "signal_os", "strategy_is", "strategy_os"], 20160),
                            raising=False)
    return cls


def payload(**overrides):
    d = {name: None for name in REQUIRED}
    d.update(era_id=7, state="active", pnl_engines=[], signal_pools=[], strategy_pools=[])
    d.update(overrides)
    return d


def test_field_table_declares_the_era_record(record):
    fields = dataclasses.fields(record)
    assert len(fields) == 120
    assert [f.name for f in fields[:3]] == ["era_id", "schema_version", "state"]
    assert fields[-1].name == "input_plan"
    r = record()
    assert sorted(f.name for f in fields if getattr(r, f.name) is cc._REQUIRED) == REQUIRED
    assert r.frequency == "1m" and r.buffer_duration_minutes == 20160
    assert r.epoch_buffer_minutes_by_name == {"signal_is": 20160, "signal_os": 20160, "strategy_is": 20160,
                                              "strategy_os": 20160}
    assert r.evaluation_pnl_columns == ["gross_returns"]
    assert r.exempt_features == {"rules": [], "individual": []}
    assert r.era_functions == frozenset() and r.feature_evaluation_config == cc.FeatureEvaluationConfig()
    other = record()
    assert r.cost_engines is not other.cost_engines
    assert r.exempt_features["rules"] is not other.exempt_features["rules"]
    assert r.feature_evaluation_config is not other.feature_evaluation_config


def test_required_field_names(record):
    first, second = cc._required_cycle_charter_field_names(), cc._required_cycle_charter_field_names()
    assert isinstance(first, set) and first == set(REQUIRED) and first is not second
    assert "frequency" not in first


class TestYamlCheck:
    def test_passes_without_state(self, record):
        data = {name: 1 for name in REQUIRED if name != "state"}
        data["frequency"] = "1m"
        assert cc._missing_required_yaml_fields(data) == set()
        assert cc._validate_required_yaml_fields(data) is None

    @pytest.mark.parametrize("drop, listed", [(("frequency",), "['frequency']"),
                                              (("frequency", "era_id"), "['era_id', 'frequency']")])
    def test_missing_names_sorted(self, record, drop, listed):
        data = {name: 1 for name in REQUIRED + ["frequency"] if name not in drop}
        with pytest.raises(ValueError) as err:
            cc._validate_required_yaml_fields(data)
        assert str(err.value) == "Missing required fields in YAML: " + listed

    def test_runtime_fields_never_required(self, record):
        missing = cc._missing_required_yaml_fields({})
        assert "state" not in missing and not missing & set(cc._SIMULATOR_RUNTIME_FIELDS)
        with pytest.raises(AttributeError):
            cc._missing_required_yaml_fields([])


class TestConsumerBoundary:
    def test_none_and_typed_record_pass(self, record):
        assert cc.coerce_cycle_charter_at_consumer_boundary(None) is None
        r = record(**payload())
        r.era_id = "reassigned"
        assert cc.coerce_cycle_charter_at_consumer_boundary(cycle_charter=r) is r

    def test_mapping_projected_and_built(self, record):
        d = payload(pools=[1], unknown=2, max_depth=5)
        r = cc.coerce_cycle_charter_at_consumer_boundary(d)
        assert isinstance(r, record) and r.max_depth == 5 and r.era_id == 7
        assert "pools" not in record.calls[-1] and "unknown" not in record.calls[-1]
        assert "pools" in d

    def test_namespace_gives_the_same_record(self, record):
        d = payload(max_depth=3)
        assert cc.coerce_cycle_charter_at_consumer_boundary(types.SimpleNamespace(**d)) == \
            cc.coerce_cycle_charter_at_consumer_boundary(d)

    @pytest.mark.parametrize(
        "drop, era_id, missing",
        [(("tallow_price", "state"), 7, ("state", "tallow_price")),
         (("tallow_price", "state", "era_id"), None, ("era_id", "state", "tallow_price"))],
    )
    def test_missing_required_fields_reported(self, record, drop, era_id, missing):
        d = {k: v for k, v in payload().items() if k not in drop}
        with pytest.raises(TypeError) as err:
            cc.coerce_cycle_charter_at_consumer_boundary(d)
        e = err.value
        assert isinstance(e, cc.MissingCycleCharterFieldsError)
        assert (e.era_id, e.missing, e.source) == (era_id, missing, "dict")
        assert record.calls == []

    def test_namespace_source_name(self, record):
        with pytest.raises(cc.MissingCycleCharterFieldsError) as err:
            cc.coerce_cycle_charter_at_consumer_boundary(types.SimpleNamespace(era_id=3))
        assert err.value.source == "SimpleNamespace" and err.value.era_id == 3
        assert len(err.value.missing) == 20

    def test_engine_entries_named_only_get_a_registered_name(self, record):
        typed = cc.PnlEngineConfig("t", "t")
        named = {"name": "fast", "params": {"k": 1}}
        kept = {"name": "x", "registered_name": "y"}
        bare = {}
        pnl = [named, typed, kept]
        d = payload(pnl_engines=pnl, cost_engines=(bare,))
        cc.coerce_cycle_charter_at_consumer_boundary(d)
        sent = record.calls[-1]
        assert sent["pnl_engines"][0] == {"registered_name": "fast", "name": "fast", "params": {"k": 1}}
        assert list(sent["pnl_engines"][0]) == ["registered_name", "name", "params"]
        assert sent["pnl_engines"][1] is typed and sent["pnl_engines"][2] is kept
        assert sent["cost_engines"] == [{"registered_name": ""}]
        assert d["pnl_engines"] is pnl and named == {"name": "fast", "params": {"k": 1}} and bare == {}

    @pytest.mark.parametrize("value, name", [([1], "list"), (3, "int"), ("era", "str"), (object(), "object"),
                                             (types.SimpleNamespace(), "SimpleNamespace")])
    def test_unaccepted_shapes(self, record, value, name):
        with pytest.raises(TypeError) as err:
            cc.coerce_cycle_charter_at_consumer_boundary(value)
        assert str(err.value) == (
            "coerce_cycle_charter_at_consumer_boundary: cycle_charter must be a dict-like mapping, namespace, "
            "CycleCharter, or None; got " + name)

    def test_bad_pairs_fail_like_unpacking(self, record):
        class Pairs:
            def __init__(self, pairs):
                self.pairs = pairs

            def items(self):
                return self.pairs

        with pytest.raises(ValueError, match="too many values to unpack"):
            cc.coerce_cycle_charter_at_consumer_boundary(Pairs([("era_id", 1, 2)]))
        with pytest.raises(ValueError, match="not enough values to unpack"):
            cc.coerce_cycle_charter_at_consumer_boundary(Pairs([("a",)]))
        with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
            cc.coerce_cycle_charter_at_consumer_boundary(Pairs([5]))

    def test_an_endless_pair_is_refused_after_three_values(self, record):
        class Endless:
            """Stands for an endless iterator; stops the test instead of eating memory."""

            drawn = 0

            def __iter__(self):
                return self

            def __next__(self):
                Endless.drawn += 1
                if Endless.drawn > 1000:
                    raise AssertionError("the pair was drained")
                return "era_id"

        class Pairs:
            def items(self):
                return [Endless()]

        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
            cc.coerce_cycle_charter_at_consumer_boundary(Pairs())
        assert Endless.drawn == 3


@pytest.mark.skipif(not hasattr(cc, "CycleCharter"), reason="the era record is bound by the module core")
def test_table_matches_the_declared_era_record():
    got = [(f.name, f.default, f.default_factory) for f in dataclasses.fields(cc.CycleCharter)]
    want = [(name, spec.default, spec.default_factory) for name, _type, spec in cc._CYCLE_CHARTER_FIELD_TABLE]
    assert [g[0] for g in got] == [w[0] for w in want]
    for (name, default, factory), (_, w_default, w_factory) in zip(got, want):
        assert (default is dataclasses.MISSING) == (w_default is dataclasses.MISSING), name
        if default is not dataclasses.MISSING:
            assert default == w_default and type(default) is type(w_default), name
        else:
            assert factory() == w_factory() or factory() is cc._REQUIRED is w_factory(), name
