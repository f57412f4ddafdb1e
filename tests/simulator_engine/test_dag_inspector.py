import copy
import types

import pytest

from deep_kit import nested
from tallowmere.simulator_engine import dag_inspector as di
from tallowmere.simulator_engine._types import ExpressionType as ET
from tallowmere.simulator_engine._types import ExpressionTypeError

GSE = di.GraphStructureError
EM_DASH_MSG = "Feature leaves not allowed in feature graphs \u2014 use aggregation leaves"


# ------------------------------------------------------------------ fixtures

def row(name, type_, **kw):
    """A parameter row as the operator store keeps it: a mapping."""
    return {"name": name, "type": type_, **kw}


def prow(name, type_, min=None, max=None, variadic=False):
    """A parameter row in attribute form."""
    return types.SimpleNamespace(name=name, type=type_, default=None, min=min, max=max, variadic=variadic)


def entry(function_type, rows, stateful=False, **extra):
    return types.SimpleNamespace(function_type=function_type, stateful=stateful, param_schema=rows, **extra)


FILTER_LEAF = [row("field", "string"), row("value", "float")]

ENTRIES = {
    "sma": entry("rotation", [row("x", "data"), row("window", "int", min=1, max=10080)], stateful=True),
    "lag": entry("rotation", [prow("x", "data"), prow("window", "int")], stateful=True),
    "neg": entry("rotation", [row("x", "data")]),
    "add": entry("rotation", [row("a", "data"), row("b", "data")]),
    "wsum": entry("reduction", [row("filter", "filtration"), row("x", "data"), row("window", "int")],
                  stateful=True, window_range=(1, 500)),
    "rmean": entry("reduction", [row("filter", "filtration"), row("x", "data")]),
    "filtration": entry("filtration", [row("filter", "filtration")]),
    "and_": entry("filtration", [row("a", "filtration"), row("rest", "filtration", variadic=True)]),
    "or_": entry("filtration", [prow("any", "filtration", variadic=True)]),
    "not_": entry("filtration", [row("a", "filtration")]),
    "maybe": entry("filtration", [row("a", "filtration", min=0)]),
    "gt": entry("filtration", FILTER_LEAF),
    "eq": entry("filtration", FILTER_LEAF),
    "between": entry("filtration", [row("field", "string"), row("low", "float"), row("high", "float")]),
    "in_": entry("filtration", [row("field", "string"), row("values", "string")]),
    "top_pct": entry("filtration", [row("field", "string"), row("pct", "float")]),
    "top_n": entry("filtration", [row("field", "string"), row("n", "int")]),
    "bottom_n": entry("filtration", [row("field", "string"), row("n", "int")]),
}


class Registry:
    def __init__(self, entries):
        self.entries = entries
        self.calls = []

    def has(self, name):
        self.calls.append(("has", name))
        return name in self.entries

    def get_entry(self, name):
        self.calls.append(("get_entry", name))
        return self.entries[name]


BACKTEST_SCHEMA = {"sharpe": "float", "rotation_families_used": "List[str]", "category": "str",
                   "submission_date": "float", "is_active": "bool"}


def make(max_depth=6, max_node_count=60, buffer=240, entries=ENTRIES):
    charter = types.SimpleNamespace(max_depth=max_depth, max_node_count=max_node_count,
                                    buffer_duration_minutes=buffer)
    cfg = di.ValidatorConfig(charter, BACKTEST_SCHEMA, ["gross_returns"])
    return di.DagInspector(Registry(entries), {"close", "volume"}, {"mean_close"}, cfg)


@pytest.fixture
def v():
    return make()


def feat(name="close"):
    return {"type": "feature", "node": name}


def agg(name="mean_close"):
    return {"type": "aggregation", "node": name}


def lit(type_, value):
    return {"type": type_, "node": value}


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def red(name, *children):
    return {"type": "reduction", "node": name, "children": list(children)}


def flt(name, *children):
    return {"type": "filtration", "node": name, "children": list(children)}


def fleaf(name="gt"):
    return {"type": "filtration", "node": name}


def cmp(op="gt", field="is_sharpe", value=0.5):
    return flt(op, lit("string", field), lit("float", value))


def strategy(window=20, rot_window=30):
    return red("wsum", flt("filtration", cmp()), rot("sma", feat(), lit("int", rot_window)), lit("int", window))


def raises(exc, msg, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert type(info.value) is exc
    assert info.value.args == (msg,)


# ------------------------------------------------------------------ module surface

def test_error_hierarchy_and_tables():
    assert issubclass(di.UnknownFunctionError, GSE) and issubclass(di.ArityError, GSE)
    for cls in (di.UnknownFeatureError, di.UnknownAggregationError, di.WindowRangeError,
                di.LookbackExceededError, GSE):
        assert cls.__bases__ == (Exception,)
    assert di.VALID_NODE_TYPES == di.FUNCTION_NODE_TYPES | di.LEAF_NODE_TYPES
    assert di.CONFIG_CHILD_TYPES == {"float", "int", "string", "bool"}
    assert di.FIELD_TYPE_OPERATORS["numeric"] == di.FIELD_TYPE_OPERATORS["date"]
    assert di.FIELD_TYPE_OPERATORS["numeric"] is not di.FIELD_TYPE_OPERATORS["date"]
    assert di._METADATA_KEYWORDS == ("complexity", "count", "num_", "n_")
    assert di.ExpressionType is ET and di.ExpressionTypeError is ExpressionTypeError


@pytest.mark.parametrize("args, msg", [
    ((None, {"a"}, {"b"}), "Registry must contain at least one function"),
    (([], {"a"}, {"b"}), "Registry must contain at least one function"),
    ((Registry(ENTRIES), set(), {"b"}), "Feature names must be provided"),
    ((Registry(ENTRIES), None, {"b"}), "Feature names must be provided"),
    ((Registry(ENTRIES), {"a"}, []), "Aggregation names must be provided"),
])
def test_construction_errors(args, msg):
    cfg = di.ValidatorConfig(types.SimpleNamespace(max_depth=1, max_node_count=1, buffer_duration_minutes=1),
                             {}, ["gross_returns"])
    raises(ValueError, msg, di.DagInspector, *args, cfg)


@pytest.mark.parametrize("labels", [None, [], ["net_returns"], "absent"])
def test_construction_needs_gross_returns(labels):
    cfg = types.SimpleNamespace(backtest_schema={})
    if labels != "absent":
        cfg.column_labels = labels
    raises(ValueError, "column_labels must contain at least ['gross_returns']",
           di.DagInspector, Registry(ENTRIES), {"a"}, {"b"}, cfg)


def test_registry_without_truth_passes_and_config_is_read():
    class Bare:
        def has(self, name):
            return True

    charter = types.SimpleNamespace(max_depth=1, max_node_count=2)
    with pytest.raises(AttributeError, match="buffer_duration_minutes"):
        di.ValidatorConfig(charter, {}, [])
    charter.buffer_duration_minutes = 9
    cfg = di.ValidatorConfig(charter, {"sharpe": "float"}, ["gross_returns"])
    assert (cfg.max_depth, cfg.max_node_count, cfg.buffer_duration_minutes) == (1, 2, 9)
    insp = di.DagInspector(Bare(), ["a"], ["b"], cfg)
    assert list(insp._field_schema) == ["is_sharpe", "os_sharpe", "is_gross_returns_sharpe",
                                        "os_gross_returns_sharpe"]


# ------------------------------------------------------------------ field schema

def test_field_schema_per_column_and_single_fields():
    s = di.build_filtration_field_schema({"sharpe": "float"}, ["gross_returns", 7])
    assert list(s) == ["is_sharpe", "os_sharpe", "is_gross_returns_sharpe", "os_gross_returns_sharpe",
                       "is_7_sharpe", "os_7_sharpe"]
    rec = s["os_7_sharpe"]
    assert (rec.field_type, rec.epoch, rec.column, rec.stat, rec.rankable) == ("numeric", "os_", 7, "sharpe", True)
    assert rec.compatible_operators == di.FIELD_TYPE_OPERATORS["numeric"]
    rec.compatible_operators.append("x")
    assert "x" not in s["is_sharpe"].compatible_operators and "x" not in di.FIELD_TYPE_OPERATORS["numeric"]
    for labels in (None, []):
        only = di.build_filtration_field_schema({"sharpe": "float"}, labels)
        assert list(only) == ["sharpe"] and only["sharpe"].epoch is None
    assert di.build_filtration_field_schema({}, ["gross_returns"]) == {}


@pytest.mark.parametrize("label", ["l\ud800x", "a\x00b", "\udcff"])
def test_field_schema_names_a_label_as_it_is(label):
    # A lone surrogate has no UTF-8 form; the field is still named by the label itself.
    s = di.build_filtration_field_schema({"sharpe": "float"}, [label])
    assert list(s)[2:] == [f"is_{label}_sharpe", f"os_{label}_sharpe"]
    assert s[f"os_{label}_sharpe"].column is label


@pytest.mark.parametrize("stat, type_, names, field_type, ops, rankable", [
    ("mean_sharpe", "float", ["mean_sharpe"], "numeric", 11, True),  # "n_" inside the name
    ("evaluation_COUNT", "int", ["evaluation_COUNT"], "numeric", 11, True),
    ("alpha", "float", ["is_alpha", "os_alpha"], "numeric", 11, True),
    ("Sharpe", "float", ["is_Sharpe", "os_Sharpe"], "numeric", 11, True),
    ("alpha", "date", ["is_alpha", "os_alpha"], "numeric", 11, True),
    ("submission_date", "int", ["submission_date"], "date", 11, True),
    ("tick_timestamp", "float", ["tick_timestamp"], "date", 11, True),
    ("tick_DATE", "float", ["is_tick_DATE", "os_tick_DATE"], "numeric", 11, True),
    ("submission_date", "str", ["submission_date"], "categorical", 3, False),
    ("flag", "bool", ["flag"], "boolean", 2, False),
    ("tags", "List[str]", ["tags"], "list_str", 1, False),
])
def test_field_schema_types(stat, type_, names, field_type, ops, rankable):
    s = di.build_filtration_field_schema({stat: type_}, ["gross_returns"])
    assert list(s) == names
    for rec in s.values():
        assert (rec.field_type, len(rec.compatible_operators), rec.rankable) == (field_type, ops, rankable)


def test_field_schema_replacement_keeps_first_position():
    s = di.build_filtration_field_schema({"is_sharpe": "str", "sharpe": "float"}, ["gross_returns"])
    assert list(s)[0] == "is_sharpe" and s["is_sharpe"].field_type == "numeric"


# ------------------------------------------------------------------ accepted graphs

VALID = [
    (ET.SIGNAL, rot("sma", feat(), lit("int", 10))),
    (ET.SIGNAL, rot("add", rot("neg", feat("volume")), rot("lag", feat(), lit("int", 5)))),
    (ET.STRATEGY, strategy()),
    (ET.STRATEGY, rot("neg", red("rmean", fleaf("gt"), feat()))),
    (ET.STRATEGY, red("rmean", flt("filtration", flt("and_", cmp(), flt("eq", lit("string", "category"), lit("int", 3)), fleaf())), feat())),
    (ET.FEATURE, agg()),
    (ET.FEATURE, rot("neg", agg())),
    (ET.FACTOR, feat()),
    (ET.FACTOR, rot("add", feat(), agg())),
]


@pytest.mark.parametrize("et, graph", VALID)
def test_valid_graphs_are_returned_unchanged(v, et, graph):
    before = copy.deepcopy(graph)
    assert v.validate(graph, et) is graph
    assert graph == before


def test_any_mapping_type_is_a_graph(v):
    graph = types.MappingProxyType({"type": "rotation", "node": "neg",
                                    "children": [types.MappingProxyType(feat())]})
    assert v.validate(graph=graph, expression_type=ET.SIGNAL) is graph


# ------------------------------------------------------------------ driver rules

BAD_GRAPHS = [
    (None, ET.SIGNAL, GSE, "Graph must be a non-null dict"),
    ([feat()], ET.SIGNAL, GSE, "Graph must be a non-null dict"),
    ({"root": rot("neg", feat())}, ET.SIGNAL, GSE, "Node missing required key: type"),
    ({}, ET.SIGNAL, GSE, "Node missing required key: type"),
    ({"type": "rotation"}, ET.SIGNAL, GSE, "Node missing required key: node"),
    (rot("neg", {"type": "matrix", "node": "x"}), ET.SIGNAL, GSE, "Unknown node type: matrix"),
    ({"type": "rotation", "node": "neg"}, ET.SIGNAL, GSE, "Node missing required key: children"),
    (rot("neg", {"type": "feature", "node": "close", "children": []}), ET.SIGNAL, GSE,
     "Leaf node type 'feature' must not have children"),
    ({"type": "rotation", "node": "neg", "children": [feat()], "config": {}, "extra": 1}, ET.SIGNAL, GSE,
     "Node has unexpected key: config"),
    (rot("neg", {"type": "feature", "node": "close", "w": 1}), ET.SIGNAL, GSE, "Node has unexpected key: w"),
    # key-shape rules come before the unexpected-key rule
    (rot("neg", {"type": "feature", "node": "close", "w": 1, "children": []}), ET.SIGNAL, GSE,
     "Leaf node type 'feature' must not have children"),
    ({"type": "rotation", "node": "neg", "config": {}}, ET.SIGNAL, GSE, "Node missing required key: children"),
    ({"type": "filtration", "node": "gt", "config": {}}, ET.STRATEGY, GSE, "Node has unexpected key: config"),
    ({"type": "rotation", "node": "neg", "children": (feat(),)}, ET.SIGNAL, GSE, "Children must be a list"),
    ({"type": "rotation", "node": "neg", "children": None}, ET.SIGNAL, GSE, "Children must be a list"),
    # children are tested before the operator name
    (rot("nonexistent"), ET.SIGNAL, GSE, "Function node 'nonexistent' must have at least one child"),
    (rot("neg", "close"), ET.SIGNAL, GSE, "Each child must be a dict"),
    (rot("nonexistent", feat()), ET.SIGNAL, di.UnknownFunctionError, "Unknown function: nonexistent"),
    # registered under another function type reads like an unknown name
    (red("sma", fleaf(), feat()), ET.STRATEGY, di.UnknownFunctionError, "Unknown function: sma"),
    (rot("neg", fleaf("neg")), ET.STRATEGY, di.UnknownFunctionError, "Unknown function: neg"),
    (rot("neg", feat("open")), ET.SIGNAL, di.UnknownFeatureError, "Unknown feature: open"),
    # the name test runs before the value-type test
    (rot("neg", feat(5)), ET.SIGNAL, di.UnknownFeatureError, "Unknown feature: 5"),
    (rot("neg", feat()), ET.FEATURE, ExpressionTypeError, EM_DASH_MSG),
    (rot("neg", agg()), ET.SIGNAL, ExpressionTypeError, "Aggregation leaves not allowed in signal graphs"),
    (rot("neg", agg("x")), ET.FACTOR, di.UnknownAggregationError, "Unknown aggregation: x"),
    (rot("neg", agg("x")), ET.STRATEGY, ExpressionTypeError, "Aggregation leaves not allowed in strategy graphs"),
    (rot("neg", {"type": "rotation", "node": 5, "children": [feat()]}), ET.SIGNAL, GSE,
     "Node value must be str for type 'rotation', got int"),
    (red("rmean", feat(), fleaf()), ET.STRATEGY, GSE, "Reduction first input must be a filtration node"),
    # arity fails before the first-input rule
    (red("rmean", feat()), ET.STRATEGY, di.ArityError, "Function rmean expects 2 data inputs, got 1"),
    # a child without "type" counts as a data child, so its parent's arity fails first
    (rot("neg", {"node": "close"}, feat()), ET.SIGNAL, di.ArityError, "Function neg expects 1 data inputs, got 2"),
    (rot("neg", {"node": "close"}), ET.SIGNAL, GSE, "Node missing required key: type"),
    (rot("neg", {"type": "feature", "node": "close"}, feat()), ET.SIGNAL, di.ArityError,
     "Function neg expects 1 data inputs, got 2"),
    (rot("sma", feat(), lit("float", 5.0)), ET.SIGNAL, di.ArityError, "Window must be a positive integer for 'sma'"),
    (rot("sma", feat()), ET.STRATEGY, di.ArityError,
     "Stateful function sma requires a window parameter: Function sma expects 1 config inputs, got 0"),
    (rot("sma", feat(), lit("int", 20000)), ET.SIGNAL, di.WindowRangeError, "Window 20000 out of range [1, 10080] for 'sma'"),
    # strategy rules
    (rot("neg", feat()), ET.STRATEGY, ExpressionTypeError, "strategy graphs must contain at least one filtration node"),
    (rot("neg", fleaf("gt")), ET.SIGNAL, ExpressionTypeError, "Node type 'filtration' not allowed in signal graphs"),
    (rot("neg", fleaf("nope")), ET.SIGNAL, di.UnknownFunctionError, "Unknown function: nope"),
    (rot("neg", red("rmean", fleaf(), feat())), ET.SIGNAL, ExpressionTypeError,
     "Node type 'reduction' not allowed in signal graphs"),
    (rot("neg", red("rmean", fleaf(), agg())), ET.FEATURE, ExpressionTypeError,
     "Node type 'reduction' not allowed in feature graphs"),
]


@pytest.mark.parametrize("graph, et, exc, msg", BAD_GRAPHS)
def test_refused_graphs(v, graph, et, exc, msg):
    raises(exc, msg, v.validate, graph, et)


@pytest.mark.parametrize("graph, exc, msg", [
    (rot("n\ud800", feat()), di.UnknownFunctionError, "Unknown function: n\ud800"),
    (rot("neg", {"type": "t\udc00", "node": "x"}), GSE, "Unknown node type: t\udc00"),
    (rot("neg", {"type": "feature", "node": "close", "k\ud800": 1}), GSE, "Node has unexpected key: k\ud800"),
])
def test_a_name_with_a_lone_surrogate_shows_as_it_is(v, graph, exc, msg):
    raises(exc, msg, v.validate, graph, ET.SIGNAL)


def test_feature_and_unknown_name_classes_are_not_structure_errors(v):
    with pytest.raises(di.UnknownFeatureError) as info:
        try:
            v.validate(rot("neg", feat("open")), ET.SIGNAL)
        except GSE:  # must not be caught here
            pytest.fail("UnknownFeatureError caught as GraphStructureError")
    assert not isinstance(info.value, GSE)


@pytest.mark.parametrize("names", [set, list, dict.fromkeys], ids=["set", "list", "dict"])
@pytest.mark.parametrize("leaf, et, exc, msg", [
    ({"type": "feature", "node": ["close"]}, ET.SIGNAL, di.UnknownFeatureError, "Unknown feature: ['close']"),
    ({"type": "feature", "node": {"n": 1}}, ET.FACTOR, di.UnknownFeatureError, "Unknown feature: {'n': 1}"),
    ({"type": "aggregation", "node": ["mean_close"]}, ET.FEATURE, di.UnknownAggregationError,
     "Unknown aggregation: ['mean_close']"),
    ({"type": "aggregation", "node": {}}, ET.FACTOR, di.UnknownAggregationError, "Unknown aggregation: {}"),
])
def test_an_unhashable_leaf_name_is_an_unknown_name_in_any_container(names, leaf, et, exc, msg):
    charter = types.SimpleNamespace(max_depth=6, max_node_count=60, buffer_duration_minutes=240)
    cfg = di.ValidatorConfig(charter, BACKTEST_SCHEMA, ["gross_returns"])
    inspector = di.DagInspector(Registry(ENTRIES), names(["close", "volume"]), names(["mean_close"]), cfg)
    raises(exc, msg, inspector.validate, rot("neg", leaf), et)


@pytest.mark.parametrize("leaf, et, exc, msg", [
    ({"type": "feature", "node": nested(list)}, ET.SIGNAL, di.UnknownFeatureError,
     "Unknown feature: <list nested too deeply to show>"),
    ({"type": "aggregation", "node": nested(dict)}, ET.FACTOR, di.UnknownAggregationError,
     "Unknown aggregation: <dict nested too deeply to show>"),
])
def test_a_leaf_name_too_deep_to_print_is_still_an_unknown_name(v, leaf, et, exc, msg):
    raises(exc, msg, v.validate, rot("neg", leaf), et)


def test_unhashable_type_is_the_hosts_error(v):
    with pytest.raises(TypeError):
        v.validate({"type": ["rotation"], "node": "neg"}, ET.SIGNAL)


# ------------------------------------------------------------------ root and kind rules

ROOTS = [
    (ET.SIGNAL, red("rmean", fleaf(), feat()), ExpressionTypeError, "signal root must be a rotation node"),
    (ET.SIGNAL, lit("float", 1.0), GSE, "Root must be a function node, not 'float'"),
    (ET.SIGNAL, fleaf(), ExpressionTypeError, "signal root must be a rotation node"),
    (ET.STRATEGY, flt("filtration", cmp()), ExpressionTypeError, "strategy root must be a rotation or reduction node"),
    (ET.STRATEGY, fleaf(), ExpressionTypeError, "strategy root must be a rotation or reduction node"),
    (ET.STRATEGY, feat(), GSE, "Root must be a function node, not 'feature'"),
    (ET.FEATURE, feat(), ExpressionTypeError, EM_DASH_MSG),
    (ET.FEATURE, red("rmean", fleaf(), agg()), ExpressionTypeError, "Node type 'reduction' not allowed in feature graphs"),
    (ET.FEATURE, flt("filtration", cmp()), ExpressionTypeError, "Node type 'filtration' not allowed in feature graphs"),
    (ET.FEATURE, fleaf(), ExpressionTypeError, "Node type 'filtration' not allowed in feature graphs"),
    (ET.FEATURE, lit("int", 1), GSE, "Root must be a function node, not 'int'"),
    (ET.FACTOR, lit("string", "x"), GSE, "Root must be a function node, not 'string'"),
    (ET.FACTOR, fleaf(), ExpressionTypeError, "Node type 'filtration' not allowed in factor graphs"),
    (ET.FACTOR, red("rmean", fleaf(), feat()), ExpressionTypeError, "Node type 'reduction' not allowed in factor graphs"),
]


@pytest.mark.parametrize("et, graph, exc, msg", ROOTS)
def test_root_rules(v, et, graph, exc, msg):
    raises(exc, msg, v.validate, graph, et)


def test_kind_rules_direct(v):
    v._validate_root("reduction", ET.STRATEGY, True, False, False)
    v._validate_root("aggregation", ET.FEATURE, False, False, True)
    for et in ET:
        v._check_expression_type_node("rotation", "x", et, True)
    v._check_expression_type_node("reduction", None, ET.STRATEGY, False)
    raises(ExpressionTypeError, "Node type 'filtration' not allowed in feature graphs",
           v._check_expression_type_node, "filtration", "gt", ET.FEATURE, False)
    # inside the walk an expression type equal to no member meets no kind rule;
    # validate itself refuses one, which would otherwise switch every kind rule off
    v._validate_root("float", "other", False, False, True)
    v._check_expression_type_node("reduction", "x", "other", False)
    raises(ExpressionTypeError, "Unknown expression type: 'other'", v.validate, rot("neg", agg("whatever")), "other")


# ------------------------------------------------------------------ value types

@pytest.mark.parametrize("node_type, value, got", [
    ("float", 1, "int"), ("float", True, "bool"), ("int", True, "bool"), ("int", 1.0, "float"),
    ("int", "3", "str"), ("bool", 1, "int"), ("string", None, "NoneType"), ("rotation", 5, "int"),
])
def test_value_type_refusals(v, node_type, value, got):
    kind = {"float": "float", "int": "int", "bool": "bool"}.get(node_type, "str")
    raises(GSE, f"Node value must be {kind} for type '{node_type}', got {got}",
           v._validate_node_value_type, node_type, value)


@pytest.mark.parametrize("node_type, value", [("float", 1.0), ("int", 3), ("bool", False), ("string", "s"),
                                              ("other", object())])
def test_value_type_accepts(v, node_type, value):
    assert v._validate_node_value_type(node_type, value) is None


def test_require_node_value(v):
    marker = object()
    assert v._require_node_value({"node": marker}, "ctx") is marker
    raises(GSE, "Config child for 'sma' missing required key: node", v._require_node_value, {}, "Config child for 'sma'")


# ------------------------------------------------------------------ arity and parameters

ARITY = [
    ("sma", "rotation", [feat(), feat()], [lit("int", 3)], "Function sma expects 1 data inputs, got 2"),
    # wrong in both counts reports the data count
    ("sma", "rotation", [], [], "Function sma expects 1 data inputs, got 0"),
    ("neg", "rotation", [feat()], [lit("int", 3)], "Function neg expects 0 config inputs, got 1"),
    ("wsum", "reduction", [fleaf(), feat()], [],
     "Stateful function wsum requires a window parameter: Function wsum expects 3 config inputs, got 0"),
    ("or_", "filtration", [], [], "Function or_ expects 1 data inputs, got 0"),
    ("and_", "filtration", [fleaf()], [], "Function and_ expects 2 data inputs, got 1"),
    ("maybe", "filtration", [fleaf(), fleaf()], [], "Function maybe expects 1 data inputs, got 2"),
    ("not_", "filtration", [fleaf(), fleaf()], [], "Function not_ expects 1 data inputs, got 2"),
    ("gt", "filtration", [feat()], [lit("string", "f"), lit("float", 1.0)], "Function gt expects 2 config inputs, got 3"),
]


@pytest.mark.parametrize("name, node_type, data, config, msg", ARITY)
def test_arity_refusals(v, name, node_type, data, config, msg):
    raises(di.ArityError, msg, v._validate_arity, ENTRIES[name], name, node_type, data, config)


def test_arity_acceptances_and_non_stateful_message(v):
    v._validate_arity(ENTRIES["or_"], "or_", "filtration", [fleaf(), fleaf(), fleaf()], [])
    v._validate_arity(ENTRIES["maybe"], "maybe", "filtration", [], [])
    v._validate_arity(ENTRIES["gt"], "gt", "filtration", [], [lit("string", "f"), lit("int", 1)])
    # no filtration row: filtration children are not counted
    v._validate_arity(ENTRIES["gt"], "gt", "filtration", [fleaf(), fleaf()], [lit("string", "f"), lit("int", 1)])
    plain = entry("rotation", [prow("x", "data"), prow("w", "int")], stateful=False)
    raises(di.ArityError, "Function p expects 1 config inputs, got 0", v._validate_arity, plain, "p", "rotation",
           [feat()], [])


@pytest.mark.parametrize("value", [5.0, True, "20", 0, -3, None])
def test_window_must_be_positive_int(v, value):
    child = lit("float" if isinstance(value, float) else "int", value)
    raises(di.ArityError, "Window must be a positive integer for 'sma'", v._validate_parameters, ENTRIES["sma"],
           "sma", [child])


def test_window_range_bounds_and_forms(v):
    for ok in (1, 10080):
        v._validate_parameters(ENTRIES["sma"], "sma", [lit("int", ok)])
    raises(di.WindowRangeError, "Window 10081 out of range [1, 10080] for 'sma'", v._validate_parameters,
           ENTRIES["sma"], "sma", [lit("int", 10081)])
    # attribute-form rows without bounds accept any positive integer
    v._validate_parameters(ENTRIES["lag"], "lag", [lit("int", 10 ** 9)])
    bounded = entry("rotation", [prow("x", "data"), prow("w", "int", min=1, max=10)])
    raises(di.WindowRangeError, "Window 11 out of range [1, 10] for 'b'", v._validate_parameters, bounded, "b",
           [lit("int", 11)])
    # filtration entries get no parameter rule, not even a value's presence
    v._validate_parameters(ENTRIES["top_n"], "top_n", [{"type": "string"}])
    mixed = entry("rotation", [row("x", "data"), row("s", "string")])
    raises(GSE, "Config child for 'm' missing required key: node", v._validate_parameters, mixed, "m",
           [{"type": "string"}])


# ------------------------------------------------------------------ filtration checks

FILTER_BAD = [
    # the arity check runs before the child-type check
    (flt("and_", cmp(), cmp(), lit("float", 1.0)), di.ArityError, "Function and_ expects 0 config inputs, got 1"),
    (flt("gt", lit("float", 1.0), lit("float", 1.0)), GSE, "Filtration function 'gt' expects string children, got 'float'"),
    # a filter leaf counts every non-filtration child as config; the child-type check then refuses it
    (flt("gt", lit("string", "is_sharpe"), feat()), GSE, "Filtration function 'gt' expects float children, got 'feature'"),
    (flt("gt", lit("string", "nope"), lit("float", 1.0)), di.UnknownFeatureError, "Unknown filter field: nope"),
    (flt("top_n", lit("string", "category"), lit("int", 3)), GSE, "Field 'category' is not rankable"),
    (flt("gt", lit("string", "rotation_families_used"), lit("float", 1.0)), GSE,
     "Function 'gt' is not valid for field 'rotation_families_used' of type 'list_str'"),
    (flt("in_", lit("string", "rotation_families_used"), lit("string", "virtualization")), GSE,
     "Invalid value 'virtualization' for 'in' operator on field 'rotation_families_used'"),
    (flt("in_", lit("string", "rotation_families_used"), lit("int", 3)), GSE,
     "Filter value must be string for field 'rotation_families_used', got int"),
    (flt("gt", lit("string", "is_sharpe"), lit("bool", True)), GSE,
     "Filter value must be float for field 'is_sharpe', got bool"),
    (flt("between", lit("string", "is_sharpe"), lit("float", 0.5), lit("float", 0.2)), GSE,
     "Between filter requires low <= high, got 0.5 > 0.2"),
    (flt("between", lit("string", "is_sharpe"), lit("float", 0.5), lit("string", "x")), GSE,
     "Filter value must be float for field 'is_sharpe', got string"),
    (flt("top_pct", lit("string", "is_sharpe"), lit("float", 0.0)), GSE, "top_pct pct must be in (0.0, 1.0], got 0.0"),
    (flt("top_pct", lit("string", "is_sharpe"), lit("float", 1.5)), GSE, "top_pct pct must be in (0.0, 1.0], got 1.5"),
    # a NaN fraction lies in no interval: refused here, as the filter evaluation would refuse it
    (flt("top_pct", lit("string", "is_sharpe"), lit("float", float("nan"))), GSE, "top_pct pct must be in (0.0, 1.0], got nan"),
    (flt("bottom_n", lit("string", "is_sharpe"), lit("int", 0)), GSE, "bottom_n n must be a positive integer, got 0"),
    (flt("bottom_n", lit("string", "is_sharpe"), lit("int", -3)), GSE, "bottom_n n must be a positive integer, got -3"),
    # a filter node's own field rules run after its subtree: the inner failure wins
    (flt("and_", cmp(field="nope"), cmp(value=True)), di.UnknownFeatureError, "Unknown filter field: nope"),
]


@pytest.mark.parametrize("filter_node, exc, msg", FILTER_BAD)
def test_filter_refusals(v, filter_node, exc, msg):
    graph = red("rmean", flt("filtration", filter_node), feat())
    raises(exc, msg, v.validate, graph, ET.STRATEGY)


@pytest.mark.parametrize("filter_node", [
    flt("in_", lit("string", "rotation_families_used"), lit("string", "longitudinal")),
    flt("eq", lit("string", "category"), lit("int", 3)),
    flt("gt", lit("string", "is_sharpe"), lit("int", 2)),
    flt("between", lit("string", "submission_date"), lit("float", 0.5), lit("float", 0.5)),
    flt("top_pct", lit("string", "is_sharpe"), lit("float", 1.0)),
    flt("top_pct", lit("string", "is_sharpe"), lit("int", 1)),
    flt("top_n", lit("string", "os_gross_returns_sharpe"), lit("int", 5)),
])
def test_filter_acceptances(v, filter_node):
    graph = red("rmean", flt("filtration", filter_node), feat())
    assert v.validate(graph, ET.STRATEGY) is graph


def test_filter_checks_direct(v):
    raises(GSE, "Filtration function 'and_' expects filtration children, got 'float'",
           v._validate_filtration_children_types, ENTRIES["and_"], "and_", [cmp(), lit("float", 1.0)])
    # both kinds of parameter, or neither: every child passes
    both = entry("filtration", [row("a", "filtration"), row("k", "int")])
    v._validate_filtration_children_types(both, "x", [feat(), rot("neg", feat())])
    v._validate_filtration_children_types(entry("filtration", []), "x", [feat()])
    gt = ENTRIES["gt"]
    raises(GSE, "Filtration function 'gt' expects float children, got 'feature'",
           v._validate_filtration_children_types, gt, "gt", [lit("string", "f"), feat()])
    raises(GSE, "Filtration function 'gt' expects config children, got 'rotation'",
           v._validate_filtration_children_types, gt, "gt", [lit("string", "f"), lit("int", 1), rot("neg", feat())])
    # passed-over children still take their position
    v._validate_filtration_children_types(gt, "gt", ["x", {"node": 1}, lit("int", 1)])
    raises(GSE, "Filtration function 'gt' expects string children, got 'unknown'",
           v._validate_filtration_field, "gt", [{"node": "is_sharpe"}], gt)
    v._validate_filtration_field("and_", [lit("float", 1.0)], ENTRIES["and_"])
    v._validate_filtration_field("gt", [], gt)
    v._validate_filtration_field("gt", ["x"], gt)
    raises(GSE, "Filter value for field 'is_sharpe' missing required key: node",
           v._validate_filtration_field, "gt", [lit("string", "is_sharpe"), {"type": "float"}], gt)



BETWEEN = ENTRIES["between"]
SHARPE = lit("string", "is_sharpe")


@pytest.mark.parametrize("op, children, msg", [
    # an upper bound without a type shows its value's type name, read only then
    ("between", [SHARPE, lit("float", 0.1), {"node": 0.5}], "Filter value must be float for field 'is_sharpe', got float"),
    ("between", [SHARPE, lit("float", 0.1), {}], "High bound for field 'is_sharpe' missing required key: node"),
    # a typed upper bound without a value is read by the bound-order rule
    ("between", [SHARPE, lit("float", 0.1), {"type": "float"}], "High bound for field 'is_sharpe' missing required key: node"),
    # counts that are no plain integer, and values past the second of "in_", are not tested
    ("top_n", [SHARPE, lit("float", 2.5)], None),
    ("bottom_n", [SHARPE, lit("int", True)], None),
    ("bottom_n", [SHARPE, lit("int", False)], None),
    ("in_", [lit("string", "rotation_families_used"), lit("string", "event"), lit("string", "virtualization")], None),
])
def test_filter_field_values_direct(v, op, children, msg):
    if msg is None:
        assert v._validate_filtration_field(op, children, ENTRIES[op]) is None
    else:
        raises(GSE, msg, v._validate_filtration_field, op, children, ENTRIES[op])


# ------------------------------------------------------------------ limits

def chain(levels):
    """A rotation chain of `levels` function levels over one feature, built iteratively."""
    node = feat()
    for _ in range(levels):
        node = rot("neg", node)
    return node


def test_node_count_limit_counts_leaves_in_preorder():
    graph = rot("add", rot("neg", feat()), feat())  # 4 nodes
    assert make(max_node_count=4).validate(graph, ET.SIGNAL) is graph
    raises(GSE, "Node count 4 exceeds limit 3", make(max_node_count=3).validate, graph, ET.SIGNAL)
    # the walk stops at the first node past the limit, before later faults
    bad_tail = rot("add", rot("neg", feat()), rot("neg", feat("open")))
    raises(GSE, "Node count 4 exceeds limit 3", make(max_node_count=3).validate, bad_tail, ET.SIGNAL)
    raises(di.UnknownFeatureError, "Unknown feature: open", make(max_node_count=5).validate, bad_tail, ET.SIGNAL)
    # a node's own checks run before it is counted
    raises(di.UnknownFeatureError, "Unknown feature: open", make(max_node_count=3).validate,
           rot("add", rot("neg", feat()), feat("open")), ET.SIGNAL)


def test_depth_limit_at_the_root_before_children():
    assert make(max_depth=3).validate(chain(3), ET.SIGNAL) is not None
    raises(GSE, "Graph depth 4 exceeds limit 3", make(max_depth=3).validate, chain(4), ET.SIGNAL)
    # an unknown type below counts as a function level: depth fires first
    deep = rot("neg", {"type": "mystery", "node": "x", "children": [chain(3)]})
    raises(GSE, "Graph depth 5 exceeds limit 3", make(max_depth=3).validate, deep, ET.SIGNAL)
    raises(GSE, "Unknown node type: mystery", make(max_depth=5).validate, deep, ET.SIGNAL)
    # depth before count at the root; count before depth when the root itself is past the limit
    raises(GSE, "Graph depth 4 exceeds limit 3", make(max_depth=3, max_node_count=2).validate, chain(4), ET.SIGNAL)
    raises(GSE, "Node count 1 exceeds limit 0", make(max_depth=3, max_node_count=0).validate, chain(4), ET.SIGNAL)


@pytest.mark.parametrize("node, depth", [
    ({"node": "x"}, 0),
    ({"type": "feature", "node": "x", "children": [rot("neg", feat())]}, 0),
    ({"type": "rotation", "node": "x"}, 0),
    ({"type": "rotation", "node": "x", "children": []}, 1),
    ({"type": "rotation", "node": "x", "children": "abc"}, 1),
    ({"type": "rotation", "node": "x", "children": ["a", 1]}, 1),
    (rot("sma", feat(), lit("int", 3)), 1),
    (strategy(), 3),
])
def test_depth_measure(v, node, depth):
    assert v._compute_depth(node) == depth


def test_very_deep_graph_is_refused_cleanly():
    graph = chain(90_000)  # deep, and within the expanded-size bound
    raises(GSE, "Graph depth 90000 exceeds limit 50", make(max_depth=50, max_node_count=10 ** 6).validate,
           graph, ET.SIGNAL)
    # with limits that let it through, the bounded walks end in an orderly error
    with pytest.raises(RecursionError):
        make(max_depth=10 ** 6, max_node_count=10 ** 6).validate(graph, ET.SIGNAL)
    with pytest.raises(RecursionError):
        make()._compute_lookback(graph)
    with pytest.raises(RecursionError):
        make()._collect_reduction_windows(graph)


def test_self_containing_graph_is_refused():
    node = rot("neg", feat())
    node["children"][0] = rot("neg", node)
    raises(GSE, "Graph must not contain itself", make().validate, node, ET.SIGNAL)


# ------------------------------------------------------------------ lookback

@pytest.mark.parametrize("graph, lookback", [
    (rot("sma", feat(), lit("int", 30)), 30),
    (rot("neg", rot("sma", feat(), lit("int", 30))), 30),
    (rot("sma", rot("add", rot("sma", feat(), lit("int", 30)), rot("lag", feat(), lit("int", 10))), lit("int", 60)), 90),
    ({"type": "rotation", "node": "sma",
      "children": [feat(), lit("float", 1.0), lit("int", 20), lit("int", 5)]}, 20),
    (red("wsum", fleaf(), rot("sma", feat(), lit("int", 45)), lit("int", 100)), 45),
    (rot("unknown", rot("sma", feat(), lit("int", 7))), 7),
    ({"type": "rotation", "node": "sma", "children": [feat(), {"type": "int"}]}, 0),
    ({"type": "rotation", "node": "sma", "children": [feat()]}, 0),
    ({"type": "filtration", "node": "gt"}, 0),
    ({"type": "rotation", "node": "sma", "children": "x"}, 0),
])
def test_lookback_measure(v, graph, lookback):
    assert v._compute_lookback(graph) == lookback


def test_strategy_lookback_adds_largest_reduction_window():
    graph = rot("add",
                red("wsum", fleaf(), rot("sma", feat(), lit("int", 30)), lit("int", 20)),
                red("wsum", fleaf(), feat(), lit("int", 60)))
    assert make()._collect_reduction_windows(graph) == [20, 60]
    assert make(buffer=90).validate(graph, ET.STRATEGY) is graph
    raises(di.LookbackExceededError,
           "strategy requires 60 (reduction) + 30 (rotation) = 90 minutes lookback, max allowed is 80",
           make(buffer=80).validate, graph, ET.STRATEGY)


def test_reduction_without_window_range_adds_nothing():
    # the store's entry records carry no window_range: treated as absent
    entries = dict(ENTRIES, wsum=entry("reduction", ENTRIES["wsum"].param_schema, stateful=True))
    graph = strategy(window=100, rot_window=30)
    insp = make(buffer=29, entries=entries)
    assert insp._collect_reduction_windows(graph) == []
    raises(di.LookbackExceededError,
           "strategy requires 0 (reduction) + 30 (rotation) = 30 minutes lookback, max allowed is 29",
           insp.validate, graph, ET.STRATEGY)


def test_other_kinds_compare_rotation_lookback_only():
    graph = rot("sma", feat(), lit("int", 121))
    raises(di.LookbackExceededError, "Graph requires 121 minutes lookback, max allowed is 120",
           make(buffer=120).validate, graph, ET.SIGNAL)
    assert make(buffer=121).validate(graph, ET.FACTOR) is graph
    raises(di.LookbackExceededError, "Graph requires 121 minutes lookback, max allowed is 120.0",
           make(buffer=120.0).validate, graph, ET.SIGNAL)


def test_lookback_check_runs_last():
    # a graph over budget that also lacks a filtration reports the strategy rule
    raises(ExpressionTypeError, "strategy graphs must contain at least one filtration node",
           make(buffer=1).validate, rot("sma", feat(), lit("int", 30)), ET.STRATEGY)


def test_registry_asked_only_after_has(v):
    reg = v._registry
    reg.calls.clear()
    v._compute_lookback(rot("unknown", rot("sma", feat(), lit("int", 3))))
    assert ("get_entry", "unknown") not in reg.calls and ("get_entry", "sma") in reg.calls


# ------------------------------------------------------------------ subclasses

def test_subclass_overrides_are_called():
    class Strict(di.DagInspector):
        seen = []

        def _validate_root(self, node_type, expression_type, is_function, is_filtration_leaf_style, is_leaf):
            self.seen.append(node_type)
            return super()._validate_root(node_type, expression_type, is_function, is_filtration_leaf_style,
                                          is_leaf)

        def _compute_lookback(self, node):
            return 10 ** 6

    base = make()
    insp = Strict(base._registry, base._feature_names, base._aggregation_names, base._config)
    raises(di.LookbackExceededError, "Graph requires 1000000 minutes lookback, max allowed is 240",
           insp.validate, rot("neg", feat()), ET.SIGNAL)
    assert Strict.seen == ["rotation"]


def test_walk_cells_are_shared(v):
    hf, nc = [False], [0]
    v._validate_node(red("rmean", fleaf(), feat()), ET.STRATEGY, True, hf, nc)
    assert hf == [True] and nc == [3]


def test_shared_subtrees_are_measured_once(v):
    # 200 levels of two references to one child: exponential if walked naively
    node = feat()
    for _ in range(200):
        node = rot("add", node, node)
    raises(GSE, "Graph depth 200 exceeds limit 6", v.validate, node, ET.SIGNAL)
    raises(GSE, "Node count 61 exceeds limit 60", make(max_depth=500).validate, node, ET.SIGNAL)


def test_children_emptied_by_a_callback_do_not_crash(v):
    from collections.abc import Mapping

    class Shrinking(Mapping):
        """A child that empties its parent's children list whenever it is read."""

        def __init__(self, data, victim):
            self.data, self.victim = data, victim

        def __getitem__(self, key):
            self.victim.clear()
            return self.data[key]

        def __iter__(self):
            return iter(self.data)

        def __len__(self):
            return len(self.data)

    for make_graph in (
        lambda kids: {"type": "rotation", "node": "add", "children": kids},
        lambda kids: {"type": "filtration", "node": "gt", "children": kids},
    ):
        kids = []
        kids.extend([Shrinking(lit("string", "is_sharpe"), kids), lit("float", 1.0), feat()])
        graph = red("rmean", fleaf(), make_graph(kids))
        for call in (lambda: v.validate(graph, ET.STRATEGY), lambda: v._compute_depth(graph),
                     lambda: v._compute_lookback(graph), lambda: v._collect_reduction_windows(graph),
                     lambda: v._validate_filtration_field("gt", kids, ENTRIES["gt"])):
            kids[:] = [Shrinking(lit("string", "is_sharpe"), kids), lit("float", 1.0), feat()]
            try:
                call()
            except Exception:
                pass


class _Items:
    def __init__(self, *items):
        self._items = items

    def items(self):
        return list(self._items)


def _endless():
    yield "sharpe"
    yield "float"
    yield "third"
    raise AssertionError("an item was read past its third value")


@pytest.mark.parametrize("item, exc, msg", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (("sharpe",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (_endless, ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_field_schema_items_unpack_as_the_interpreter_does(item, exc, msg):
    item = item() if callable(item) else item
    with pytest.raises(exc, match=f"^{msg}$"):
        di.build_filtration_field_schema(_Items(item), ["gross_returns"])


# The load fails as `from module import name` would: that statement's ImportError
# for a missing module or name, and a dependency's own error when it is there but
# fails to load (here the era configuration, whose logging library is broken).
LOAD_FAILURES = [
    ("missing name", "import tallowmere.simulator_engine._types as t; del t.ExpressionTypeError",
     "ImportError cannot import name 'ExpressionTypeError' from 'tallowmere.simulator_engine._types'"),
    ("missing module", "sys.modules['tallowmere.simulator_engine._directory_contracts'] = None",
     "ModuleNotFoundError import of tallowmere.simulator_engine._directory_contracts halted; None in sys.modules"),
    ("broken host module", "sys.meta_path.insert(0, Broken('tallowmere.functions.filtrations_evaluation'))",
     "RuntimeError dependency broken"),
    ("broken dependency of a sibling", "sys.meta_path.insert(0, Broken('structlog'))", "RuntimeError dependency broken"),
]


@pytest.mark.parametrize("prepare, expected", [c[1:] for c in LOAD_FAILURES], ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_dependencys_own_error(load_outcome, prepare, expected):
    assert load_outcome("tallowmere.simulator_engine.dag_inspector", prepare, broken="dependency broken") == expected