"""Which rotations the random-weighted template may use: safety filter, rotation
schema, literal children, numeric ranges, window budgets and usable features."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb

LOGGER = "tallowmere.quest_blueprints"


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def rotation(name="r", schema=("data",), **extra):
    entry = {"name": name, "function_type": "rotation", "function_family": "fam", "function_subfamily": "sub",
             "param_schema": list(schema)}
    entry.update(extra)
    return entry


# ------------------------------------------------------------------ numeric bounds

@pytest.mark.parametrize("param, expected", [
    ({"min": 1, "max": 20}, (True, 1.0, True, 20.0, True)),
    ({"min": "1", "max": " 20 "}, (True, 1.0, True, 20.0, True)),
    ({"min": None, "max": 5}, (False, None, True, 5.0, True)),
    ({"min": 3, "max": 3}, (True, 3.0, True, 3.0, True)),
    ({"min": 5, "max": 1}, (True, 5.0, True, 1.0, False)),
    ({"min": True, "max": 5}, (True, None, True, None, False)),
    ({"min": 1, "max": False}, (True, 1.0, True, None, False)),
    ({"min": "abc"}, (True, None, False, None, False)),
    ({"min": 1, "max": "inf"}, (True, 1.0, True, None, False)),
])
def test_numeric_bounds(param, expected):
    assert tuple(qb._random_weighted_numeric_bounds(param)) == expected


@pytest.mark.parametrize("value, expected", [
    (5, None), (1, None), (6, "default 6 outside declared range [1.0, 5.0]"),
    ("7", "default '7' outside declared range [1.0, 5.0]"), (0.5, "default 0.5 outside declared range [1.0, 5.0]"),
    (None, "has non-numeric default/range"), ("nan", "has non-finite numeric default/range"),
])
def test_numeric_bounds_reason(value, expected):
    assert qb._random_weighted_numeric_bounds_reason({"min": 1, "max": 5}, value) == expected


def test_range_labels_and_invalid_range():
    assert qb._random_weighted_numeric_range_label(True, 1.0, False, None) == "[1.0, inf]"
    assert qb._random_weighted_numeric_range_label(False, None, False, None) == "[-inf, inf]"
    assert qb._random_weighted_numeric_bounds_reason({"min": 5, "max": 1}, 3) == "has invalid numeric range metadata"


@pytest.mark.parametrize("param, integer, expected", [
    ({"min": 1, "max": 20}, True, 10), ({"min": 1, "max": 4}, True, 2), ({"min": 3, "max": 4}, True, 4),
    ({"min": 0, "max": 1}, True, 1), ({"min": 0.2, "max": 0.8}, True, None), ({"min": 5.5}, True, 6),
    ({"min": 2.5}, True, 3), ({"min": -5}, True, 1), ({"max": 100}, True, 100), ({"max": -3}, True, None),
    ({"max": 0.5}, True, None), ({"min": 2.2, "max": 2.8}, True, None),
    ({"min": 0, "max": 1}, False, 0.5), ({"min": 2}, False, 2.0), ({"max": -3}, False, -3.0), ({}, False, None),
    ({"min": 5, "max": 1}, False, None), ({"min": 1e308, "max": 1.5e308}, False, None),
    ({"min": 1e308, "max": 1.5e308}, True, None),
])
def test_numeric_default(param, integer, expected):
    result = qb._random_weighted_numeric_default(param, integer=integer)
    assert result == expected and (result is None or type(result) is (int if integer else float))


@pytest.mark.parametrize("low, high, outcome", [
    (1, 4, 2.5),                    # integers add and halve as Python does
    ("1", "4", TypeError),          # "14" / 2.0
    (10 ** 400, 1, OverflowError),  # too large for a float
], ids=["ints", "texts", "huge"])
def test_numeric_default_halves_rebound_bounds_as_python_does(monkeypatch, low, high, outcome):
    monkeypatch.setattr(qb, "_random_weighted_numeric_bounds", lambda p: (True, low, True, high, True))
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            qb._random_weighted_numeric_default({}, integer=False)
    else:
        assert qb._random_weighted_numeric_default({}, integer=False) == outcome


# ------------------------------------------------------------------ windows

@pytest.mark.parametrize("param, limit, bounded, window", [
    ({"min": 1, "max": 10080}, 3360, (1, 3360), 20),
    ({}, 3360, (1, 3360), 20),
    ({"min": None, "max": None}, 3360, (1, 3360), 20),
    ({"max": 30.7}, 3360, (1, 30), 20),
    ({"max": "many"}, 3360, (1, 3360), 20),
    ({"max": 5000}, 3360, (1, 3360), 20),
    ({"min": 1, "max": 10080}, 10, (1, 10), 10),
    ({"min": 30, "max": 100}, 3360, (30, 100), 30),
    ({"min": 0.5}, 3360, (0.5, 3360), 20),
    # a declared minimum below 1 stays as declared; only the default window is raised to 1 or more
    ({"min": -5}, 3360, (-5, 3360), 20),
    ({"min": 1, "max": 3360}, 3360, (1, 3360), 20),
    ({"min": 50}, 20, (50, 20), None),
    ({"min": 7.2, "max": 7.9}, 3360, (7.2, 7), None),
])
def test_window_bounded_param_and_default(param, limit, bounded, window):
    result = qb._random_weighted_window_bounded_param(param, limit)
    assert (result["min"], result["max"]) == bounded and result is not param
    assert type(result["max"]) is int
    assert qb._random_weighted_stateful_window_default(result) == window


def test_window_helpers_without_a_budget():
    param = {"min": 1, "max": 9}
    copy = qb._random_weighted_window_bounded_param(param, None)
    assert copy == param and copy is not param
    assert qb._random_weighted_window_budget_reason("w", 10 ** 9, None) is None
    assert qb._random_weighted_window_budget_reason("w", 3360, 3360) is None
    assert qb._random_weighted_window_budget_reason("window", 5000, 3360) == (
        "config param 'window' window 5000 exceeds per-node lookback budget 3360")
    assert qb._random_weighted_stateful_window_default({"min": 7.2, "max": 7.9}) is None
    assert qb._random_weighted_stateful_window_default({"min": 1}) is None


# ------------------------------------------------------------------ config children

@pytest.mark.parametrize("param, window, expected", [
    ({"name": "n", "type": "int", "default": None, "min": 1, "max": 9}, None, ({"type": "int", "node": 5}, None)),
    ({"name": "n", "type": "int", "default": True}, None, (None, "config param 'n' has no safe int default/range")),
    ({"name": "n", "type": "int", "default": 0}, None, (None, "config param 'n' has no safe int default/range")),
    ({"name": "n", "type": "int", "default": -3}, None, (None, "config param 'n' has no safe int default/range")),
    ({"name": "n", "type": "int", "default": 2.5}, None, (None, "config param 'n' has no safe int default/range")),
    ({"name": "n", "type": "int", "default": "5"}, None, (None, "config param 'n' has no safe int default/range")),
    ({"name": "window", "type": "int", "default": 5, "min": 10, "max": 20}, None,
     (None, "config param 'window' default 5 outside declared range [10.0, 20.0]")),
    ({"name": "n", "type": "int", "default": 1000000000}, None, ({"type": "int", "node": 1000000000}, None)),
    ({"name": "n", "type": "int", "default": 1000000001}, None,
     (None, "config param 'n' emitted value 1000000001 exceeds hard config bound +/-1000000000.0")),
    ({"name": "n", "type": "int"}, None, (None, "config param 'n' has no safe int default/range")),
    ({"name": "window", "type": "int", "default": 500}, 100,
     (None, "config param 'window' window 500 exceeds per-node lookback budget 100")),
    ({"name": "window", "type": "int"}, 100, ({"type": "int", "node": 20}, None)),
    ({"name": "window", "type": "int", "min": 1, "max": 10080}, 10, ({"type": "int", "node": 10}, None)),
    ({"name": "x", "type": "float", "default": 3}, None, ({"type": "float", "node": 3.0}, None)),
    ({"name": "x", "type": "float", "default": 2e9}, None,
     (None, "config param 'x' emitted value 2000000000.0 exceeds hard config bound +/-1000000000.0")),
    ({"name": "x", "type": "float", "default": -0.5, "min": -1, "max": 0}, None, ({"type": "float", "node": -0.5}, None)),
    ({"name": "x", "type": "float", "default": 0.0}, None, ({"type": "float", "node": 0.0}, None)),
    ({"name": "x", "type": "float", "min": 0, "max": 1}, None, ({"type": "float", "node": 0.5}, None)),
    ({"name": "x", "type": "float"}, None, (None, "config param 'x' has no safe float default/range")),
    ({"name": "b", "type": "bool", "default": "false"}, None, ({"type": "bool", "node": True}, None)),
    ({"name": "b", "type": "bool", "default": 0}, None, ({"type": "bool", "node": False}, None)),
    ({"name": "b", "type": "bool"}, None, ({"type": "bool", "node": False}, None)),
    ({"name": "s", "type": "string", "default": "", "choices": ["a"]}, None,
     (None, "config param 's' has no safe string default/range")),
    ({"name": "s", "type": "string", "choices": [], "options": ["fast", "slow"]}, None,
     ({"type": "string", "node": "fast"}, None)),
    ({"name": "s", "type": "string", "choices": "abc"}, None, (None, "config param 's' has no safe string default/range")),
    ({"name": "s", "type": "string", "choices": [1, 2]}, None, (None, "config param 's' has no safe string default/range")),
    ({"name": "s", "type": "list"}, None, (None, "unsupported config param type 'list'")),
    ({"name": "s"}, None, (None, "unsupported config param type None")),
    ({"type": "int"}, None, (None, "config param '' has no safe int default/range")),
])
def test_config_child(param, window, expected):
    assert tuple(qb._random_weighted_config_child("op", param, window)) == expected


def test_int_child_is_never_a_float():
    child, _ = qb._random_weighted_config_child("op", {"name": "n", "type": "int", "min": 1, "max": 4}, None)
    assert type(child["node"]) is int


# ------------------------------------------------------------------ rotation schema

@pytest.mark.parametrize("entry, node_limit, reason", [
    ({"name": "r"}, None, "rotation metadata missing param_schema"),
    ({"param_schema": None}, None, "rotation metadata missing param_schema"),
    ({"param_schema": {}}, None, "rotation metadata param_schema is empty"),
    ({"param_schema": []}, None, "rotation metadata param_schema is empty"),
    ({"param_schema": "int"}, None, "unsupported param_schema container str"),
    ({"param_schema": 5}, None, "unsupported param_schema container int"),
    ({"param_schema": {"x": {"name": "x"}}}, None, "unsupported param_schema entry for 'x'"),
    ({"param_schema": {"x": {}}}, None, "unsupported param_schema entry for 'x'"),
    ({"param_schema": ["data", "data", {"type": "data", "variadic": True}, {}]}, None,
     "unsupported param_schema entry at index 2"),
    ({"param_schema": ["data", "int", "int"]}, 3, "param_schema size 3 exceeds node budget child limit 2"),
    ({"param_schema": ["data"]}, 1, "param_schema minimum node count exceeds node budget 1"),
    ({"param_schema": ["data", "data"]}, 1, "param_schema size 2 exceeds node budget child limit 1"),
    ({"param_schema": ["data"], "arity": "2"}, None, "arity metadata 2 does not match param_schema data inputs 1"),
    ({"param_schema": ["data"], "arity": 0}, None, "invalid arity metadata 0"),
    ({"param_schema": ["data"], "arity": -1}, None, "invalid arity metadata -1"),
    ({"param_schema": ["data"], "arity": True}, None, "invalid arity metadata True"),
    ({"param_schema": ["data"], "arity": "two"}, None, "invalid arity metadata 'two'"),
    ({"arity": "two"}, None, "invalid arity metadata 'two'"),
    ({"param_schema": [{"name": "b", "type": "bool"}]}, None, "rotation metadata declares no data input"),
    ({"param_schema": [{"name": "n", "type": "int"}, "data"]}, None, "config param 'n' has no safe int default/range"),
    ({"param_schema": [{"name": "n", "type": "int"}, "filtration"]}, None,
     "config param 'n' has no safe int default/range"),
    ({"param_schema": ["filtration", {"name": "n", "type": "int"}]}, None,
     "rotation requires filtration input, which is not SIGNAL-safe"),
    ({"param_schema": ["data", "Data"]}, None, "unsupported param_schema type 'Data'"),
    ({"param_schema": {"x": {"type": None}, "y": "data"}}, None, "unsupported param_schema type None"),
])
def test_rotation_schema_refusals(entry, node_limit, reason):
    assert qb._random_weighted_rotation_schema(entry, None, node_limit) == {"safe": False, "reason": reason}


def test_rotation_schema_accepts_and_splits():
    entry = {"name": "r", "arity": 2, "stateful": "yes",
             "param_schema": {"x": "data", "w": {"type": "int", "name": ""}, "y": {"type": "data", "name": "left"},
                              "f": {"type": "float", "default": 0.5}}}
    result = qb._random_weighted_rotation_schema(entry, 100, 50)
    assert list(result) == ["safe", "data_params", "config_children"] and result["safe"] is True
    assert [p["name"] for p in result["data_params"]] == ["x", "left"]
    assert result["config_children"] == [{"type": "int", "node": 20}, {"type": "float", "node": 0.5}]
    listed = qb._random_weighted_rotation_schema({"param_schema": ["data", {"type": "int", "default": 3}]})
    assert [p["name"] for p in listed["data_params"]] == ["param_0"]
    assert qb._random_weighted_param_dict("int", "param_1") == {"name": "param_1", "type": "int"}
    obj = SimpleNamespace(type="data", min=1)
    assert qb._random_weighted_param_dict(obj, "p") == {"name": "p", "type": "data", "min": 1}


def test_window_limit_goes_to_the_int_parameters_of_stateful_rotations_only():
    seen = []
    schema = ["data", {"name": "w", "type": "int"}, {"name": "f", "type": "float"}]

    def child(function_name, param, window_limit=None):
        seen.append((param["name"], window_limit))
        return {"type": param["type"], "node": 1}, None

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(qb, "_random_weighted_config_child", child)
        qb._random_weighted_rotation_schema({"param_schema": schema, "stateful": True}, 77)
        qb._random_weighted_rotation_schema({"param_schema": schema}, 77)
    assert seen == [("w", 77), ("f", None), ("w", None), ("f", None)]


# ------------------------------------------------------------------ safety filter

class Entry(SimpleNamespace):
    pass


class Registry:
    def __init__(self, entries, get_class=False, fail=False):
        self.entries, self.fail = entries, fail
        if get_class:
            self.get_class = lambda name: None

    def has(self, name):
        if self.fail:
            raise RuntimeError("registry down")
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]


def local(**attrs):
    """A registry entry that names its class by module path, as the store's do."""
    base = dict(factory=None, module_path="tallowmere.functions.rotations.numerical.scale",
                class_name="NumericalAddScalar")
    base.update(attrs)
    return Entry(**base)


@pytest.mark.parametrize("functions, registry, unsafe", [
    ([rotation("a", function_type="reduction")], None,
     {"a": "function_type='reduction' is not a SIGNAL-safe rotation; random_weighted can only synthesize SIGNAL "
           "expression graphs from rotations"}),
    ([{"name": "a", "param_schema": ["data"]}], None,
     {"a": "function_type=None is not a SIGNAL-safe rotation; random_weighted can only synthesize SIGNAL "
           "expression graphs from rotations"}),
    ([rotation("a", engine_only="yes")], Registry({}), {"a": "engine_only runtime transform"}),
    ([rotation("a")], Registry({}), {"a": "SDK runtime registry has no entry for function"}),
    ([rotation("a")], Registry({"a": local()}, fail=True), {"a": "SDK runtime registry has no entry for function"}),
    ([rotation("a")], Registry({"a": local(class_name="")}), {"a": "no SDK-local factory metadata"}),
    # a module path and class name that the store could not make are no factory either
    ([rotation("a")], Registry({"a": local(class_name="NumericalNoSuchScalar")}), {"a": "no SDK-local factory metadata"}),
    ([rotation("a")], Registry({"a": local(module_path="tallowmere.functions.rotations.no_such")}),
     {"a": "no SDK-local factory metadata"}),
    ([rotation("a")], Registry({"a": local()}), {}),
    ([rotation("a")], Registry({"a": local(module_path="", class_name="", factory=object)}), {}),
    ([rotation("a")], Registry({"a": local(function_type="reduction")}),
     {"a": "function_type='reduction' is not a SIGNAL-safe rotation; random_weighted can only synthesize SIGNAL "
           "expression graphs from rotations"}),
    ([rotation("a")], Registry({}, get_class=True), {}),
    ([rotation("a", schema=["int"])], None, {"a": "config param 'param_0' has no safe int default/range"}),
    ([rotation("a", schema=[]), rotation("a")], None, {"a": "rotation metadata param_schema is empty"}),
])
def test_function_safety_reasons(functions, registry, unsafe):
    specs, got = qb._random_weighted_function_safety(functions, False, None, None, registry)
    assert got == unsafe
    # A name excluded once and usable once stands in both results.
    usable = [f["name"] for f in functions if f.get("param_schema") == ["data"] and f.get("function_type") == "rotation"
              and not f.get("engine_only")]
    assert [s["name"] for s in specs] == (usable if not unsafe or len(functions) > 1 else [])


def test_safe_spec_content_and_registry_merge():
    fam = {"a": local(family="reg_family", subfamily=None, stateful=True,
                      param_schema=["data", {"name": "window", "type": "int"}])}
    specs, unsafe = qb._random_weighted_function_safety([rotation("a", schema=["int"])], True, 40, 100, Registry(fam))
    assert unsafe == {}
    assert specs == [{"name": "a", "function_type": "rotation", "function_family": "reg_family",
                      "function_subfamily": "sub", "stateful": True,
                      "data_params": [{"name": "param_0", "type": "data"}],
                      "config_children": [{"type": "int", "node": 20}]}]
    bare = qb._random_weighted_safe_rotations([{"name": "b", "function_type": "rotation", "param_schema": ["data"]}])
    assert bare[0]["function_family"] == "" and bare[0]["stateful"] is False


def test_schema_verdicts_without_or_with_an_empty_reason(monkeypatch):
    monkeypatch.setattr(qb, "_random_weighted_rotation_schema", lambda fn, w=None, n=None: {})
    assert qb._random_weighted_function_safety([rotation("a")], False)[1] == {"a": "unsupported rotation metadata"}
    monkeypatch.setattr(qb, "_random_weighted_rotation_schema", lambda fn, w=None, n=None: {"safe": 0, "reason": None})
    assert qb._random_weighted_function_safety([rotation("a")], False)[1] == {
        "a": "unsupported rotation metadata for SIGNAL-safe random_weighted generation"}


def test_function_safety_logs_every_exclusion(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    functions = [5, {"name": ""}, {"name": 3}, rotation("f", function_type="filtration"),
                 rotation("e", engine_only=True), rotation("s", schema=[]), rotation("ok")]
    specs = qb._random_weighted_safe_rotations(functions, None, None, Registry({}, get_class=True))
    assert [s["name"] for s in specs] == ["ok"]
    assert messages(caplog) == [
        "random_weighted excluded function entry: expected dict metadata",
        "random_weighted excluded function with missing name from SIGNAL generation",
        "random_weighted excluded function with missing name from SIGNAL generation",
        "random_weighted excluded f from SIGNAL generation: function_type='filtration' is not rotation",
        "random_weighted excluded e from SIGNAL generation: engine_only runtime transform",
        "random_weighted excluded s from SIGNAL generation: rotation metadata param_schema is empty",
    ]
    caplog.clear()
    for bad in ((rotation("ok"),), {"a": 1}, None):
        assert qb._random_weighted_function_safety(bad, True) == ([], {})
    assert messages(caplog) == ["random_weighted excluded function vocabulary: functions must be a list"] * 3
    caplog.clear()
    qb._random_weighted_function_safety(functions, False)
    assert messages(caplog) == []


def test_runtime_registry_lookup():
    class Raising:
        @property
        def registry(self):
            raise RuntimeError("no")

    reg = object()
    assert qb._random_weighted_runtime_registry(SimpleNamespace(_backtester=SimpleNamespace(registry=reg))) is reg
    assert qb._random_weighted_runtime_registry(SimpleNamespace()) is None
    assert qb._random_weighted_runtime_registry(SimpleNamespace(_backtester=object())) is None
    assert qb._random_weighted_runtime_registry(SimpleNamespace(_backtester=Raising())) is None


# ------------------------------------------------------------------ features

def test_feature_specs_and_logs(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    features = [{"name": ""}, {"name": 5}, "close", {"feature_family": "f"}, {"name": "close"},
                {"name": " ", "feature_family": None, "feature_subfamily": "s"}, {"name": "close"}]
    assert qb._random_weighted_feature_specs(features) == [
        {"name": "close", "feature_family": "", "feature_subfamily": ""},
        {"name": " ", "feature_family": None, "feature_subfamily": "s"},
        {"name": "close", "feature_family": "", "feature_subfamily": ""}]
    assert messages(caplog) == ["random_weighted excluded feature with missing name"] * 2 + [
        "random_weighted excluded feature entry: expected dict metadata",
        "random_weighted excluded feature with missing name"]
    caplog.clear()
    assert qb._random_weighted_feature_names(({"name": "a"},)) == []
    assert qb._random_weighted_feature_names(None) == []
    assert messages(caplog) == ["random_weighted excluded feature vocabulary: features must be a list"] * 2
    assert qb._random_weighted_feature_names([{"name": "a"}, {"name": "a"}]) == ["a", "a"]


def test_entries_the_store_cannot_make_are_never_offered():
    from tallowmere.operator_vault import build_default_store

    store = build_default_store("rotation")
    names = ["numerical_keep_above", "numerical_fill_null", "collection_create", "longitudinal_median"]
    functions = [dict(rotation(n), param_schema=list(store.get_entry(n).param_schema)) for n in names]
    specs, unsafe = qb._random_weighted_function_safety(functions, False, 40, 100, store)
    assert unsafe == {"numerical_keep_above": "no SDK-local factory metadata",
                      "collection_create": "no SDK-local factory metadata"}
    assert [s["name"] for s in specs] == ["numerical_fill_null", "longitudinal_median"]
