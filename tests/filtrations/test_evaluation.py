import datetime as dt
import math
import re
import sys

import pytest

from tallowmere.functions.filtrations import FiltrationInstance
from tallowmere.functions.filtrations_evaluation import (
    EmptyFiltrationError,
    EmptyPoolError,
    FilterNode,
    FiltrationFieldSchema,
    FiltrationResult,
    resolve_filtrations,
)
from tallowmere.simulator_engine._types import SignalStats, UsefulSignal


def leaf(op, **params):
    return FilterNode(function_name=op, params=params, children=[])


def node(op, *children):
    return FilterNode(function_name=op, params={}, children=list(children))


@pytest.fixture
def signals():
    meta = {
        "s1": {"sharpe": 2.0, "family": "mom", "tags": ["x", "y"], "created": dt.date(2024, 1, 2)},
        "s2": {"sharpe": 0.5, "family": "rev", "tags": [], "created": dt.date(2024, 1, 1)},
        "s3": {"sharpe": math.nan, "tags": ["y"]},
        "s0": {"sharpe": 1.0, "family": "mom", "created": dt.date(2024, 1, 3)},
    }
    return {sid: UsefulSignal(weights=None, metadata=m) for sid, m in meta.items()}


@pytest.mark.parametrize(
    "tree, expected",
    [
        (node("filtration", leaf("gt", field="sharpe", value=0.8)), ["s0", "s1"]),
        (node("filtration"), ["s0", "s1", "s2", "s3"]),
        (node("filtration", node("not_", leaf("eq", field="family", value="mom"))), ["s2", "s3"]),
        # a missing categorical value is the empty string, a missing list the empty list
        (node("filtration", leaf("eq", field="family", value="")), ["s3"]),
        (node("filtration", leaf("in_", field="tags", values=["y"])), ["s1", "s3"]),
        (node("filtration", leaf("top_n", field="sharpe", n=2)), ["s0", "s1"]),
        (node("filtration", leaf("bottom_pct", field="sharpe", pct=0.3)), ["s2"]),
        (node("filtration", leaf("top_pct", field="sharpe", pct=1.0)), ["s0", "s1", "s2"]),
        # dates arrive as numbers
        (node("filtration", leaf("gt", field="created",
                                 value=dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone.utc).timestamp())),
         ["s0", "s1"]),
    ],
)
def test_resolve(signals, tree, expected):
    res = resolve_filtrations(signals, tree, None)
    assert isinstance(res, FiltrationResult)
    assert res.passing_ids == expected
    assert res.signal_count == len(expected) and res.total_pool_size == 4


def test_inner_empty_node_does_not_fail_the_tree(signals):
    # the first branch alone passes nothing; the tree as a whole passes s1
    tree = node("filtration", node("or_", leaf("gt", field="sharpe", value=99.0),
                                   leaf("in_", field="tags", values=["x"])))
    assert FiltrationInstance(tree, None)(signals) == ["s1"]


def test_empty_results(signals):
    with pytest.raises(EmptyFiltrationError) as err:
        resolve_filtrations(signals, node("filtration", leaf("gt", field="sharpe", value=99.0)), None)
    assert err.value.filter_diagnostics["passing_count"] == 0
    with pytest.raises(EmptyPoolError) as err:
        resolve_filtrations({}, node("filtration"), None)
    assert err.value.filter_diagnostics["passing_count"] == 0


@pytest.mark.parametrize(
    "tree, exc",
    [
        (node("filtration", leaf("gt", field="nosuch", value=1.0)), KeyError),
        (node("filtration", leaf("gt", value=1.0)), KeyError),
        (node("filtration", leaf("frobnicate", field="sharpe")), ValueError),
        (node("filtration", leaf("top_pct", field="sharpe", pct=0.0)), ValueError),
        (node("filtration", leaf("top_n", field="sharpe", n=-1)), ValueError),
    ],
)
def test_errors(signals, tree, exc):
    with pytest.raises(exc):
        resolve_filtrations(signals, tree, None)


def test_deep_and_cyclic_trees_are_refused(signals):
    tree = leaf("gt", field="sharpe", value=0.0)
    for _ in range(sys.getrecursionlimit() * 2):
        tree = node("and_", tree)
    with pytest.raises(ValueError, match="deeper"):
        resolve_filtrations(signals, tree, None)
    loop = node("and_")
    loop.children.append(loop)
    with pytest.raises(ValueError, match="deeper"):
        resolve_filtrations(signals, loop, None)


def test_a_shared_subtree_is_evaluated_once(signals, monkeypatch):
    """and_(x, x) nested: a tree built in memory that names one node from
    both children of every level was walked once per path, 2 ** levels
    comparisons for one; it is walked once per node, to the same result."""
    from tallowmere.functions.filtrations import comparison

    def written_out(n):
        return FilterNode(n.function_name, dict(n.params), [written_out(c) for c in n.children])

    calls = []
    real = comparison._builtin_gt
    monkeypatch.setattr(comparison, "_builtin_gt", lambda *a: calls.append(1) or real(*a))
    shared = leaf("gt", field="sharpe", value=0.8)
    for _ in range(12):
        shared = node("and_", shared, node("not_", node("not_", shared)))
    assert resolve_filtrations(signals, node("filtration", shared), None).passing_ids == ["s0", "s1"]
    assert len(calls) == 1
    expanded = written_out(node("filtration", shared))  # every use a node of its own
    calls.clear()
    assert resolve_filtrations(signals, expanded, None).passing_ids == ["s0", "s1"]
    assert len(calls) == 2 ** 12


def test_a_shared_subtree_reached_again_deeper_still_counts_its_depth(signals):
    """The depth limit holds for every path: a subtree first met near the
    root and again far below it is refused as its expansion would be."""
    sub = leaf("gt", field="sharpe", value=0.8)
    for _ in range(10):
        sub = node("not_", node("not_", sub))  # 20 levels below its top
    deep = sub
    for _ in range(185):
        deep = node("and_", deep)
    with pytest.raises(ValueError, match="^Filter tree is deeper than 200 levels$"):
        resolve_filtrations(signals, node("filtration", node("or_", sub, deep)), None)
    shallow = sub
    for _ in range(175):
        shallow = node("and_", shallow)
    assert resolve_filtrations(signals, node("filtration", node("or_", sub, shallow)), None).passing_ids == ["s0", "s1"]


def test_results_of_a_large_unshared_tree_are_not_all_held_at_once():
    """Only shared nodes keep their results for a second use: a tree of
    4095 nodes over 2000 signals holds a few sets at a time, not one per node."""
    import tracemalloc

    pool = {f"s{i:04d}": {"sharpe": float(i % 7)} for i in range(2000)}

    def tree(levels):
        if levels == 0:
            return leaf("gte", field="sharpe", value=0.0)
        return node("or_", tree(levels - 1), tree(levels - 1))

    root = node("filtration", tree(11))
    tracemalloc.start()
    try:
        assert len(resolve_filtrations(pool, root, None).passing_ids) == 2000
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 * 1024 * 1024


def test_metadata_sources():
    pool = {
        "a": UsefulSignal(metadata=SignalStats(sharpe=1.5)),
        "b": {"sharpe": 0.1},
        "c": UsefulSignal(metadata=None),
    }
    assert resolve_filtrations(pool, leaf("gte", field="sharpe", value=0.1), None).passing_ids == ["a", "b"]


def test_instance_passes_arguments_through(monkeypatch):
    import tallowmere.functions.filtrations_evaluation as fe

    seen = []
    ids = ["z", "a"]

    class R:
        passing_ids = ids

    def fake(*args):
        seen.append(args)
        return R()

    monkeypatch.setattr(fe, "resolve_filtrations", fake)
    tree, store, useful = object(), object(), {}
    inst = FiltrationInstance(filter_tree=tree, store=store)
    assert inst._filter_tree is tree and inst._store is store
    assert inst(useful_signals=useful) is ids
    assert seen == [(useful, tree, store)]
    FiltrationInstance(None, None)

    def boom(*args):
        raise fe.EmptyFiltrationError("none", None)

    monkeypatch.setattr(fe, "resolve_filtrations", boom)
    with pytest.raises(fe.EmptyFiltrationError):
        inst({})



def test_instance_reports_a_missing_host_as_an_import_does(monkeypatch):
    import sys

    import tallowmere.functions.filtrations_evaluation as fe

    inst = FiltrationInstance(None, None)
    monkeypatch.delattr(fe, "resolve_filtrations")
    with pytest.raises(ImportError, match="^cannot import name 'resolve_filtrations' from "
                                          "'tallowmere.functions.filtrations_evaluation'") as info:
        inst({})
    assert info.type is ImportError
    # the very error the import statement raises: message, module and file
    with pytest.raises(ImportError) as stmt:
        from tallowmere.functions.filtrations_evaluation import resolve_filtrations  # noqa: F401
    got, want = info.value, stmt.value
    assert (str(got), got.name, got.path, got.name_from) == (str(want), want.name, want.path, want.name_from)
    assert want.path and want.path in str(got)
    monkeypatch.setitem(sys.modules, fe.__name__, None)
    with pytest.raises(ModuleNotFoundError):
        inst({})

def test_field_schema_record():
    rec = FiltrationFieldSchema(field_name="is_sharpe", field_type="numeric", epoch="is_", column=None,
                                stat="sharpe", compatible_operators=["gt"], rankable=True)
    assert (rec.field_type, rec.compatible_operators, rec.rankable) == ("numeric", ["gt"], True)


class _Entry:
    def __init__(self, module_path, class_name, function_type="filtration"):
        self.module_path = module_path
        self.class_name = class_name
        self.function_type = function_type


class _Store:
    def __init__(self, entries):
        self.entries = entries

    def has(self, name):
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]


def test_store_registered_filters_are_confined_to_the_filter_package(signals):
    store = _Store({
        "any_of": _Entry("tallowmere.functions.filtrations.combinators", "_builtin_or_"),
        "escape": _Entry("os", "system"),
        "rotation": _Entry("tallowmere.functions.filtrations.combinators", "_builtin_or_", "rotation"),
    })
    tree = node("any_of", leaf("gt", field="sharpe", value=1.5), leaf("lt", field="sharpe", value=0.6))
    assert resolve_filtrations(signals, tree, store).passing_ids == ["s1", "s2"]
    for name in ("escape", "rotation", "absent"):
        with pytest.raises(ValueError, match="Unknown filtration operator"):
            resolve_filtrations(signals, node(name), store)


def test_prepared_values_are_plain_python():
    import numpy as np

    from tallowmere.functions.filtrations_evaluation import prepare_field

    pool = {
        "a": {"n": np.int64(3), "d": np.datetime64("2024-01-02"), "t": np.array(["x"]), "b": np.bool_(True)},
        "b": {"n": 2**53 + 1, "d": dt.datetime(2024, 1, 2), "t": ("y",)},
        "c": {"d": np.datetime64("NaT", "s")},
    }
    day = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc).timestamp()
    assert prepare_field(pool, "d").values == [("a", day), ("b", day), ("c", pytest.approx(math.nan, nan_ok=True))]
    assert prepare_field(pool, "t").values == [("a", ["x"]), ("b", ["y"]), ("c", [])]
    n = prepare_field(pool, "n").values
    assert type(n[0][1]) is int and math.isnan(n[2][1])
    # numpy booleans become booleans, so eq against True treats them as such
    assert resolve_filtrations(pool, leaf("eq", field="b", value=True), None).passing_ids == ["a"]
    assert resolve_filtrations(pool, leaf("gt", field="n", value=2.0**53), None).passing_ids == ["b"]


@pytest.mark.parametrize("value, expected", [
    ("2300-01-01", dt.datetime(2300, 1, 1, tzinfo=dt.timezone.utc)),
    ("1600-06-01", dt.datetime(1600, 6, 1, tzinfo=dt.timezone.utc)),
    ("2300-01-01T12:30:15", dt.datetime(2300, 1, 1, 12, 30, 15, tzinfo=dt.timezone.utc)),
    ("2500", dt.datetime(2500, 1, 1, tzinfo=dt.timezone.utc)),
])
def test_dates_outside_the_nanosecond_range_are_numbers_like_other_dates(value, expected):
    import numpy as np

    from tallowmere.functions.filtrations_evaluation import prepare_field

    pool = {"a": {"d": np.datetime64(value)}, "b": {"d": expected.replace(tzinfo=None)}}
    assert prepare_field(pool, "d").values == [("a", expected.timestamp()), ("b", expected.timestamp())]
    threshold = dt.datetime(2262, 6, 1, tzinfo=dt.timezone.utc).timestamp()
    op = "gt" if expected.year > 2000 else "lt"
    assert resolve_filtrations(pool, leaf(op, field="d", value=threshold), None).passing_ids == ["a", "b"]


@pytest.mark.parametrize("op, expected", [("top_n", ["big", "mid"]), ("bottom_n", ["small", "mid"])])
def test_rank_leaves_take_integers_past_the_float_range(op, expected):
    pool = {"big": {"n": 10**400}, "mid": {"n": 5}, "small": {"n": -(10**400)}}
    assert resolve_filtrations(pool, leaf(op, field="n", n=2), None).passing_ids == sorted(expected)


def test_zero_dimensional_arrays_are_single_values():
    import numpy as np

    from tallowmere.functions.filtrations_evaluation import prepare_field

    pool = {"a": {"n": np.array(3.5), "s": np.array("x"), "d": np.array(np.datetime64("2024-01-02"))},
            "b": {"n": 1, "s": "y", "d": dt.date(2024, 1, 1)}, "c": {"n": np.array(None, dtype=object)}}
    n = prepare_field(pool, "n").values
    assert n[:2] == [("a", 3.5), ("b", 1)] and type(n[0][1]) is float and math.isnan(n[2][1])
    assert prepare_field(pool, "s").values == [("a", "x"), ("b", "y"), ("c", "")]
    day = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc).timestamp()
    assert prepare_field(pool, "d").values[0] == ("a", day)
    assert resolve_filtrations(pool, leaf("gt", field="n", value=2), None).passing_ids == ["a"]
    assert resolve_filtrations(pool, leaf("top_n", field="n", n=1), None).passing_ids == ["a"]


def test_passing_ids_ascend_for_ids_derived_from_str():
    import numpy as np

    class Sid(str):
        pass

    pool = {np.str_("a"): {"x": 1.0}, "b": {"x": 2.0}, Sid("c"): {"x": 3.0}, "d": {"x": 0.0}}
    assert resolve_filtrations(pool, leaf("gt", field="x", value=0.5), None).passing_ids == ["a", "b", "c"]
    # ids that do not order against each other still come back in one fixed order
    mixed = {"b": {"x": 1}, None: {"x": 1}, "a": {"x": 1}, 3: {"x": 1}}
    assert resolve_filtrations(mixed, leaf("gt", field="x", value=0), None).passing_ids == [None, 3, "a", "b"]


def test_resolution_against_the_operator_store(signals):
    """The store the simulations use, filter entries included: the public
    names run as themselves, and operators the store registers under names
    of their own run as what their entry points at, leaves over their field."""
    from tallowmere._runtime.filter_entries import add_filter_entries
    from tallowmere.operator_vault import FunctionEntry, OperatorVault

    store = add_filter_entries(OperatorVault())
    for name, module, cls in (("any_of", "combinators", "_builtin_or_"), ("above", "comparison", "_builtin_gt"),
                              ("one_of", "comparison", "_builtin_in_")):
        store.add(FunctionEntry(name=name, function_type="filtration",
                                module_path="tallowmere.functions.filtrations." + module, class_name=cls))
    store.add(FunctionEntry(name="shell", function_type="filtration", module_path="os", class_name="system"))
    cases = [
        (node("filtration", node("and_", leaf("gte", field="sharpe", value=0.5), leaf("eq", field="family", value="mom"))),
         ["s0", "s1"]),
        (node("filtration", node("any_of", leaf("above", field="sharpe", value=1.5), leaf("lt", field="sharpe", value=0.6))),
         ["s1", "s2"]),
        (node("filtration", node("not_", leaf("one_of", field="tags", values=["y"]))), ["s0", "s2"]),
    ]
    for tree, expected in cases:
        assert FiltrationInstance(tree, store)(signals) == expected
    with pytest.raises(KeyError, match="field"):
        FiltrationInstance(leaf("above", value=1.0), store)(signals)
    for name in ("shell", "nosuch"):
        with pytest.raises(ValueError, match=f"^Unknown filtration operator: '{name}'$"):
            FiltrationInstance(node("filtration", leaf(name, field="sharpe")), store)(signals)


_TABLE = {
    "s1": {"x": 1.0, "c": "a", "t": ["a", "b"]},
    "s2": {"x": math.nan, "c": "b", "t": []},
    "s3": {"x": 3, "t": ["c"]},
    "s4": {"x": -math.inf, "c": "a"},
    "s5": {"c": "", "t": ["b"]},
    "s6": {"x": True, "c": "c", "t": ["a"]},
}
_GAPS = {"x": math.nan, "c": "", "t": []}


def _by_hand(tree):
    """The tree over _TABLE, each node evaluated from what it means."""
    pool = set(_TABLE)
    op, p = tree.function_name, tree.params
    if op in ("and_", "or_", "not_", "filtration"):
        rs = [_by_hand(c) for c in tree.children]
        return {"and_": lambda: set.intersection(pool, *rs), "or_": lambda: set().union(*rs),
                "not_": lambda: pool - rs[0], "filtration": lambda: rs[0] if rs else pool}[op]()

    def passes(v):
        if op in ("gt", "gte", "lt", "lte"):
            return {"gt": v > p["value"], "gte": v >= p["value"], "lt": v < p["value"], "lte": v <= p["value"]}[op]
        if op == "between":
            return p["low"] <= v <= p["high"]
        if op in ("eq", "neq"):
            w = p["value"]
            if isinstance(v, str):
                return (v == w) == (op == "eq")
            if isinstance(v, bool) or math.isnan(v):  # a boolean equals only a boolean
                return False
            return (v == w or abs(v - w) < 1e-12) if op == "eq" else (v != w and abs(v - w) >= 1e-12)
        return any(a in v for a in p["values"]) if isinstance(v, list) else v in p["values"]

    return {sid for sid, m in _TABLE.items() if passes(m.get(p["field"], _GAPS[p["field"]]))}


from hypothesis import given, settings, strategies as st  # noqa: E402

_numbers = st.sampled_from([0.0, 1.0, 2.5, 3.0, -1.0, math.inf, -math.inf, math.nan])
_leaves = st.one_of(
    st.builds(lambda op, v: leaf(op, field="x", value=v), st.sampled_from(["gt", "gte", "lt", "lte", "eq", "neq"]),
              _numbers),
    st.builds(lambda lo, hi: leaf("between", field="x", low=lo, high=hi), _numbers, _numbers),
    st.builds(lambda op, v: leaf(op, field="c", value=v), st.sampled_from(["eq", "neq"]), st.sampled_from(["a", "b", ""])),
    st.builds(lambda f, vs: leaf("in_", field=f, values=vs), st.sampled_from(["c", "t"]),
              st.lists(st.sampled_from(["a", "b", "c", "", "z"]), max_size=3)),
)
_trees = st.recursive(_leaves, lambda kids: st.one_of(
    st.builds(lambda cs: node("and_", *cs), st.lists(kids, max_size=3)),
    st.builds(lambda cs: node("or_", *cs), st.lists(kids, max_size=3)),
    st.builds(lambda c: node("not_", c), kids),
    # one subtree under both children of its parent
    st.builds(lambda c, op: node(op, c, node("not_", node("not_", c))), kids, st.sampled_from(["and_", "or_"])),
), max_leaves=8)


@settings(max_examples=300, deadline=None)
@given(_trees)
def test_tree_walk_agrees_with_the_nodes_evaluated_by_hand(tree):
    expected = sorted(_by_hand(node("filtration", tree)))
    try:
        got = resolve_filtrations(_TABLE, node("filtration", tree), None).passing_ids
    except EmptyFiltrationError:
        got = []
    assert got == expected


@pytest.mark.parametrize("name", [None, 3, ["gt"], {"op": "gt"}, b"gt"])
def test_an_operator_name_that_is_no_name_is_an_unknown_operator(signals, name):
    """A name of another kind (an unhashable one failed the operator tables'
    lookup with TypeError) is refused as every unknown operator is, also
    under a parent and with a store to look in."""
    from tallowmere._runtime.filter_entries import add_filter_entries
    from tallowmere.operator_vault import OperatorVault

    message = "^Unknown filtration operator: " + re.escape(repr(name)) + "$"
    for store in (None, add_filter_entries(OperatorVault())):
        with pytest.raises(ValueError, match=message):
            resolve_filtrations(signals, node("filtration", node("not_", FilterNode(name, {}, []))), store)


def test_a_missing_date_that_poses_as_a_datetime_is_a_gap():
    """pandas' NaT is a datetime without a timestamp: it failed the field's
    preparation with ValueError; it is NaN, as numpy's NaT is."""
    pd = pytest.importorskip("pandas")
    from tallowmere.functions.filtrations_evaluation import prepare_field

    day = dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc).timestamp()
    pool = {"a": {"d": pd.NaT}, "b": {"d": pd.Timestamp("2024-01-02")}, "c": {"d": dt.datetime(2024, 1, 2)}}
    values = prepare_field(pool, "d").values
    assert [sid for sid, _ in values] == ["a", "b", "c"]
    assert math.isnan(values[0][1]) and values[1:] == [("b", day), ("c", day)]
    assert resolve_filtrations(pool, leaf("gte", field="d", value=day), None).passing_ids == ["b", "c"]
    assert resolve_filtrations(pool, node("not_", leaf("lt", field="d", value=day)), None).passing_ids == ["a", "b", "c"]


_RANKED = {"a": {"x": 3.0, "b": True}, "b": {"x": math.inf, "b": False}, "c": {"x": math.nan},
           "d": {"x": -math.inf, "b": True}, "e": {"x": 3}}


@pytest.mark.parametrize("tree, expected", [
    # ties (3.0 and 3) go by signal id, infinities rank at the ends, NaN never ranks
    (leaf("top_n", field="x", n=2), ["a", "b"]),
    (leaf("top_n", field="x", n=3), ["a", "b", "e"]),
    (node("not_", leaf("top_n", field="x", n=2)), ["c", "d", "e"]),
    (leaf("bottom_pct", field="x", pct=0.5), ["a", "d"]),
    (node("and_", leaf("top_pct", field="x", pct=1.0), leaf("bottom_n", field="x", n=2)), ["a", "d"]),
    # a boolean field: a missing value is NaN; booleans equal only booleans
    (leaf("eq", field="b", value=True), ["a", "d"]),
    (leaf("neq", field="b", value=True), ["b"]),
    (node("or_", leaf("eq", field="b", value=1), leaf("gt", field="b", value=0)), ["a", "d"]),
    (node("not_", leaf("neq", field="b", value=False)), ["b", "c", "e"]),
])
def test_rank_and_boolean_leaves_in_trees(tree, expected):
    assert resolve_filtrations(_RANKED, node("filtration", tree), None).passing_ids == expected


@pytest.mark.parametrize("name", [["sharpe"], {"f": "sharpe"}, 5, None])
@pytest.mark.parametrize("op, extra", [("gt", {"value": 0.0}), ("in_", {"values": ["mom"]}), ("top_n", {"n": 1})])
def test_a_field_name_no_signal_can_carry_is_an_unknown_field(op, extra, name):
    """A field named by a list or a mapping failed the field lookup with the
    TypeError of an unhashable key, and a number failed the attribute
    lookup of record metadata with TypeError; each is a field that no
    signal carries, the KeyError of any unknown field."""
    from tallowmere.functions.filtrations_evaluation import prepare_field

    pools = ({"a": {"sharpe": 1.0}, "b": {"sharpe": 2.0}},
             {"a": UsefulSignal(metadata=SignalStats(sharpe=1.0)), "b": {"sharpe": 2.0}})
    for pool in pools:
        with pytest.raises(KeyError) as err:
            resolve_filtrations(pool, node("filtration", node("not_", leaf(op, field=name, **extra))), None)
        assert err.value.args == (name,)
        with pytest.raises(KeyError) as err:
            prepare_field(pool, name)
        assert err.value.args == (name,)


def test_a_field_name_no_signal_can_carry_fails_the_evaluation_as_a_missing_field():
    import numpy as np

    from tallowmere.simulator_engine import formula_runner as fr

    def lit(kind, value):
        return {"type": kind, "node": value}

    def flt(op, *children):
        return {"type": "filtration", "node": op, "children": list(children)}

    signals = {s: UsefulSignal(weights=np.ones((3, 2)), metadata={"sharpe": 1.0}) for s in ("a", "b")}
    for field, text in ((["sharpe"], "['sharpe']"), ("nosuch", "'nosuch'")):
        graph = {"type": "reduction", "node": "mean", "children": [
            flt("filtration", flt("gt", lit("string", field), lit("float", 0.5)))]}
        ctx = fr.EvaluationContext((np.zeros((3, 2)),), {"x": 0}, useful_signals=signals)
        with pytest.raises(fr.FiltrationResolutionError) as err:
            fr.evaluate(graph, ctx, bound_function_instances={"root": _StatelessReduction()})
        assert str(err.value).endswith(f": KeyError: {text}")
        assert err.value.filter_diagnostics == {"passing_count": 0, "cause": "KeyError"}


class _StatelessReduction:
    stateful = False
