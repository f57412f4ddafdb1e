"""The vocabulary contract for templates."""

from __future__ import annotations

import pytest

import tallowmere.quest_blueprints as qb


def rotation(name, **extra):
    entry = {"name": name, "function_type": "rotation", "function_family": "f", "function_subfamily": "s",
             "param_schema": {}}
    entry.update(extra)
    return entry


def filtration(name, **extra):
    entry = {"name": name, "function_type": "filtration", "function_family": "f", "param_schema": {}}
    entry.update(extra)
    return entry


def reduction(name, **extra):
    return {**rotation(name), "function_type": "reduction", **extra}


STATS = {"mean": 0.0, "std": 1.0, "pct_nan": 0.0, "min": -1.0, "max": 1.0}


def feature(name, **extra):
    entry = {"name": name, "function_type": "feature", "feature_family": "ff", "feature_subfamily": "fs",
             "rotation_families": [], "feature_hash": "h", "stats": dict(STATS)}
    entry.update(extra)
    return entry


def test_normalize_builds_flat_lists_in_tree_order_without_touching_the_input():
    a, b, c = rotation("A", arity=1), rotation("B"), rotation("C")
    vocab = {
        "era_id": 3,
        "rotations": {"g1": [a, "skip", b], "g2": {"x": [c]}},
        "filtrations": {"f": [filtration("F")]},
        "reductions": [reduction("R")],
        "features": {"fam": {"sub": [feature("X")]}},
    }
    out = qb._normalize_template_vocabulary(vocab)
    assert [e["name"] for e in out["functions"]] == ["A", "B", "C", "F", "R"]
    assert [e["name"] for e in out["features"]] == ["X"]
    assert out["functions"][0]["arity"] == 1 and out["functions"][0] is not a
    assert out["era_id"] == 3 and out["rotations"] is vocab["rotations"]
    assert "functions" not in vocab and vocab["features"] == {"fam": {"sub": [feature("X")]}}
    again = qb._normalize_template_vocabulary(out)
    assert again == out and again["functions"] is out["functions"] and again["features"] is out["features"]


@pytest.mark.parametrize("vocab", [None, [], "x"])
def test_normalize_non_mapping(vocab):
    assert qb._normalize_template_vocabulary(vocab) == {"functions": [], "features": []}


def test_normalize_replaces_a_functions_mapping_and_adds_empty_lists():
    assert qb._normalize_template_vocabulary({"meta": 1}) == {"meta": 1, "functions": [], "features": []}
    out = qb._normalize_template_vocabulary({"functions": {"ignored": [rotation("Z")]}, "rotations": [rotation("A")]})
    assert [e["name"] for e in out["functions"]] == ["A"]


def test_flatten_shapes():
    assert qb._flatten_vocabulary_entries((rotation("A"),)) == []
    assert qb._flatten_vocabulary_entries(None) == [] and qb._flatten_vocabulary_entries("x") == []
    assert qb._flatten_vocabulary_entries([1, {"a": 1}]) == [{"a": 1}]


def test_flatten_deep_and_cyclic_trees():
    node = {"leaf": [{"n": 1}]}
    for _ in range(100000):
        node = {"k": node}
    assert qb._flatten_vocabulary_entries(node) == [{"n": 1}]
    cyclic = {"a": [{"n": 2}]}
    cyclic["self"] = cyclic
    assert qb._flatten_vocabulary_entries(cyclic) == [{"n": 2}]


def test_flatten_shared_groups():
    # Empty groups shared level by level: 2**60 paths, one mapping per level.
    shared = {}
    for _ in range(60):
        shared = {"a": shared, "b": shared}
    assert qb._flatten_vocabulary_entries({"x": shared, "y": [rotation("A")]}) == [rotation("A")]
    # A shared group that holds entries still gives them once per path.
    group = {"g": [rotation("B")]}
    assert qb._flatten_vocabulary_entries({"p": group, "q": {"r": group}}) == [rotation("B")] * 2


def test_flatten_survives_an_entry_whose_copy_empties_its_list():
    # Copying a dict subclass that iterates by its own keys() runs its code;
    # here it empties the list being walked, and the walk ends where the
    # list now ends, as a Python loop over it would.
    entries = []

    class Shrinking(dict):
        def __iter__(self):
            return iter(self.keys())

        def keys(self):
            entries.clear()
            return dict.keys(self)

    entries.extend([Shrinking(name="A")] + [{"name": str(i)} for i in range(50)])
    assert qb._flatten_vocabulary_entries(entries) == [{"name": "A"}]
    assert entries == []


@pytest.mark.parametrize("entry, kind, missing, unexpected", [
    ({k: v for k, v in rotation("A").items() if k != "function_subfamily"}, "rotation", {"function_subfamily"}, set()),
    (filtration("F", function_subfamily="s"), "filtration", set(), {"function_subfamily"}),
    ({**reduction("R"), "function_type": "rotation"}, "reduction", set(), {"function_type"}),
    ({"name": "x"}, "filtration", {"function_type", "function_family", "param_schema"}, set()),
    ("not a mapping", "rotation", set(qb._ROTATION_REQUIRED_FIELDS), set()),
])
def test_function_entry_violations(entry, kind, missing, unexpected):
    with pytest.raises(qb.VocabSchemaError) as info:
        qb._validate_function_entry(entry, kind)
    err = info.value
    assert (err.source_kind, err.missing, err.unexpected) == (kind, missing, unexpected)
    assert err.entry == entry


def test_valid_function_entries_pass_and_unknown_kind_is_a_value_error():
    assert qb._validate_function_entry(filtration("F"), "filtration") is None
    assert qb._validate_function_entry(rotation("A", arity=2), "rotation") is None
    with pytest.raises(ValueError) as info:
        qb._validate_function_entry(rotation("A"), "feature")
    assert str(info.value) == "unknown function source_kind 'feature'"
    assert not isinstance(info.value, qb.VocabSchemaError)


@pytest.mark.parametrize("entry, missing, unexpected", [
    (feature("X", stats=None), {"stats.mean", "stats.std", "stats.pct_nan", "stats.min", "stats.max"}, set()),
    ({k: v for k, v in feature("X").items() if k != "stats"}, {"stats"}, set()),
    (feature("X", stats={"mean": 0, "min": 0, "max": 0}), {"stats.pct_nan", "stats.std"}, set()),
    (feature("X", function_type="rotation"), set(), {"function_type"}),
    (7, set(qb._FEATURE_REQUIRED_FIELDS), set()),
])
def test_feature_entry_violations(entry, missing, unexpected):
    with pytest.raises(qb.VocabSchemaError) as info:
        qb._validate_feature_entry(entry)
    assert (info.value.source_kind, info.value.missing, info.value.unexpected) == ("feature", missing, unexpected)


def test_message_order_and_first_bad_entry_ends_normalisation():
    bad = feature("X", stats={"mean": 0, "min": 0, "max": 0})
    with pytest.raises(qb.VocabSchemaError) as info:
        qb._validate_feature_entry(bad)
    assert str(info.value) == ("vocabulary feature entry violates canonical contract; "
                               "missing fields: stats.pct_nan, stats.std")
    vocab = {"rotations": [rotation("A")], "filtrations": [filtration("F", function_subfamily="x")],
             "features": [bad]}
    with pytest.raises(qb.VocabSchemaError) as info:
        qb._normalize_template_vocabulary(vocab)
    assert info.value.source_kind == "filtration"
    assert qb._normalize_template_vocabulary({"features": [bad]})["features"] == [bad]  # a flat list is trusted
