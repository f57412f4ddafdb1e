"""Usage items and values, and the group keys built from them."""

from __future__ import annotations

import types

import pytest

import tallowmere.quest_insights as qi
from tallowmere.quest_ledger import EvaluationRecord

from insights_kit import pool

AB = qi.AggregateBy


def rec(**kw):
    return types.SimpleNamespace(**kw)


def test_usage_items():
    meta = [{"function_name": "a"}]
    r = rec(function_metadata=meta, functions=object())  # names never read
    assert qi._function_items(r) is meta
    assert qi._function_items(rec()) == []
    built = qi._function_items(rec(function_metadata=[], functions=["a", "b"]))
    assert built == [{"function_name": "a"}, {"function_name": "b"}]
    assert qi._feature_items(rec(feature_metadata=None, features=["x"])) == [{"feature_name": "x"}]
    mixed = ["a", {"function_name": "b"}]
    assert qi._function_items(rec(functions=mixed)) is mixed
    assert qi._usage_items(rec(m=None, n=[]), "m", "n", "k") == []


@pytest.mark.parametrize("item, key, name_key, expected", [
    ({"function_name": "f", "function_family": None}, "function_family", "function_name", "f"),
    ({"function_name": "f"}, "function_family", "function_name", "f"),
    ({"function_name": "f", "function_family": ""}, "function_family", "function_name", ""),
    ({"function_name": None}, "function_family", "function_name", ""),
    ({"function_name": "f", "function_family": "fam"}, "function_family", "function_name", "fam"),
    ("plain", "function_name", "function_name", "plain"),
    ("plain", "function_family", "function_name", ""),
    (7, "feature_name", "feature_name", "7"),
])
def test_usage_value(item, key, name_key, expected):
    assert qi._usage_value(item, key, name_key) == expected


def test_usage_value_keeps_a_true_value_unconverted():
    assert qi._usage_value({"function_name": 3}, "function_name", "function_name") == 3


ROW = EvaluationRecord(
    function_metadata=[{"function_name": "f1", "function_family": "F", "function_subfamily": "s1"},
                       {"function_name": "f2", "function_family": "F", "function_subfamily": None},
                       {"function_name": "g", "function_family": "G", "function_subfamily": "s3"}],
    feature_metadata=[{"feature_name": "close", "feature_family": "P", "feature_subfamily": "c"}])


@pytest.mark.parametrize("aggregate_by, key", [
    (AB.FUNCTION_FAMILY_FEATURE_FAMILY, ({"F", "G"}, {"P"})),
    (AB.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY, ({"s1", "f2", "s3"}, {"c"})),
    (AB.FUNCTION_FEATURE_FAMILY, ({"f1", "f2", "g"}, {"P"})),
    (AB.FUNCTION_FEATURE, ({"f1", "f2", "g"}, {"close"})),
    (AB.NONE, ({"f1", "f2", "g"}, {"close"})),
])
def test_group_keys(aggregate_by, key):
    engine = qi.QuestInsights(object(), [pool()])
    got = engine._build_group_key(ROW, aggregate_by)
    assert got == (frozenset(key[0]), frozenset(key[1]))
    assert type(got) is tuple and all(type(p) is frozenset for p in got)


def test_group_keys_of_sparse_rows():
    engine = qi.QuestInsights(object(), [pool()])
    assert engine._build_group_key(EvaluationRecord(), AB.FUNCTION_FEATURE) == (frozenset(), frozenset())
    # Names alone become name items, which stand for themselves at every level.
    named = EvaluationRecord(functions=["a", "b"], features=["x"])
    assert engine._build_group_key(named, AB.FUNCTION_FAMILY_FEATURE) == (frozenset({"a", "b"}), frozenset({"x"}))
    # A plain name beside mappings has no family.
    mixed = EvaluationRecord(functions=["a", {"function_name": "b"}])
    assert engine._build_group_key(mixed, AB.FUNCTION_FAMILY_FEATURE)[0] == frozenset({"", "b"})
    for bad in (None, "function_family"):
        with pytest.raises(AttributeError):
            engine._build_group_key(named, bad)


def test_rebound_usage_functions_are_used(monkeypatch):
    """The module's usage functions are looked up when used, so a rebinding takes effect."""
    engine = qi.QuestInsights(object(), [pool()])
    monkeypatch.setattr(qi, "_usage_value", lambda item, key, name_key: "X")
    assert engine._build_group_key(ROW, AB.FUNCTION_FEATURE) == (frozenset({"X"}), frozenset({"X"}))
    monkeypatch.undo()
    monkeypatch.setattr(qi, "_usage_items", lambda record, m, n, k: [{k: "only"}])
    assert qi._function_items(ROW) == [{"function_name": "only"}]
    assert engine._build_group_key(ROW, AB.FUNCTION_FEATURE) == (frozenset({"only"}), frozenset({"only"}))
