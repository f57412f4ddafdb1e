"""The canonical one-line text of an expression graph node."""

from __future__ import annotations

import collections
import math
import types

import pytest

from tallowmere.gui.services.canonical import _FUNCTION_TYPES, _LEAF_TYPES, canonical_graph_string


def leaf(kind, value):
    return {"type": kind, "node": value}


def fn(kind, name, *children):
    return {"type": kind, "node": name, "children": list(children)}


@pytest.mark.parametrize("node, text", [
    (fn("rotation", "zscore", leaf("feature", "close_1h"), leaf("int", 60)), "zscore(close_1h, 60)"),
    (fn("filtration", "gt", leaf("string", "sharpe"), leaf("float", 1.5)), 'gt("sharpe", 1.5)'),
    (fn("filtration", "and_", fn("filtration", "gt", leaf("string", "sharpe"), leaf("float", 1.5)),
        fn("filtration", "top_n", leaf("string", "turnover"), leaf("int", 10))),
     'and_(gt("sharpe", 1.5), top_n("turnover", 10))'),
    (leaf("bool", True), "true"),
    (leaf("bool", "False"), "false"),
    (leaf("feature", True), "True"),
    (leaf("float", 2), "2"),
    (leaf("int", 60.0), "60.0"),
    ({"type": "string"}, '""'),
    ({"type": "feature"}, ""),
    ({"type": "rotation", "node": "abs"}, "abs()"),
    (fn("function", "f", leaf("int", 1), leaf("int", 2)), "f(1, 2)"),
    (fn("custom", "f", leaf("int", 1)), "f(1)"),
    ({"type": "custom", "node": "f"}, "f"),
    ({"type": "custom", "node": 0}, "?"),
    ({"type": "Rotation", "node": "abs"}, "abs"),
    ({}, "?"),
    ({"root": fn("rotation", "abs", leaf("feature", "x"))}, "?"),
    (leaf("string", 'a"b\\c'), '"a"b\\c"'),
    ({"type": "feature", "node": "x", "children": [leaf("int", 1)]}, "x"),
    ({"type": "reduction", "node": "merit_scaler", "children": []}, "merit_scaler()"),
    ({"type": "rotation", "node": "r", "children": ""}, "r()"),
    ({"type": "rotation", "node": "r", "children": {}}, "r()"),
    ({"type": 5, "node": "n"}, "n"),
    ({"type": None, "node": None}, "?"),
    ({"type": "x", "node": math.nan}, "nan"),
    ({"type": "x", "node": -0.0}, "?"),
    ({"type": "x", "node": []}, "?"),
    ({"type": "x", "node": False}, "?"),
    ({"type": "x", "node": ()}, "()"),
    ({"type": "x", "node": types.MappingProxyType({})}, "?"),  # an empty mapping of any kind
    ({"type": "x", "node": collections.OrderedDict()}, "?"),
    # Nodes that are mappings but no dicts are read by their own lookups,
    # "children" tested by key, and children walked from any sequence.
    (types.MappingProxyType({"type": "custom", "node": "f", "children": []}), "f()"),
    (types.MappingProxyType({"type": "custom", "node": "f"}), "f"),
    (types.MappingProxyType({"type": "custom", "node": 0}), "?"),
    (types.MappingProxyType({"type": "string", "node": "s", "children": [5]}), '"s"'),
    (fn("rotation", "g", types.MappingProxyType(leaf("int", 3)), leaf("feature", "c")), "g(3, c)"),
    ({"type": "function", "node": "f", "children": (leaf("int", 1), leaf("bool", False))}, "f(1, false)"),
])
def test_canonical_text(node, text):
    assert canonical_graph_string(node) == text


@pytest.mark.parametrize("value, text", [
    (0.0001, "0.0001"), (0.00001, "1e-05"), (1e15, "1000000000000000.0"), (1e16, "1e+16"),
    (1.5e-07, "1.5e-07"), (-0.0, "-0.0"), (math.inf, "inf"), (-math.inf, "-inf"), (0.1 + 0.2, "0.30000000000000004"),
    (-42, "-42"), (None, "None"), ("é✓", "é✓"),
])
def test_value_text(value, text):
    assert canonical_graph_string(leaf("float", value)) == text


@pytest.mark.parametrize("node, error", [
    ([], TypeError), ("zscore", TypeError), (None, TypeError),
    (fn("rotation", "f", "not a node"), TypeError),
    ({"type": "rotation", "node": "f", "children": None}, TypeError),
    ({"type": "custom", "node": "f", "children": 3}, TypeError),
    ({"type": "rotation", "node": "f", "children": "ab"}, TypeError),
    ({"type": ["rotation"], "node": "f"}, TypeError),
    ({"type": {"a": 1}, "node": "f"}, TypeError),
])
def test_unreadable_nodes_fail(node, error):
    with pytest.raises(error):
        canonical_graph_string(node)


def test_deep_graph_ends_in_an_error_not_a_crash(isolated):
    done = isolated("""
        import threading
        from tallowmere.gui.services.canonical import canonical_graph_string
        node = {"type": "feature", "node": "x"}
        for _ in range(200000):
            node = {"type": "rotation", "node": "abs", "children": [node]}
        out = []
        def walk():
            try:
                canonical_graph_string(node)
            except RecursionError:
                out.append("RecursionError")
        threading.stack_size(512 * 1024)
        t = threading.Thread(target=walk); t.start(); t.join()
        print(out)
        shallow = {"type": "feature", "node": "x"}
        for _ in range(200):
            shallow = {"type": "rotation", "node": "abs", "children": [shallow]}
        print(canonical_graph_string(shallow).count("("))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["['RecursionError']", "200"]


def test_type_sets_and_purity():
    assert _LEAF_TYPES == frozenset({"feature", "aggregation", "float", "int", "string", "bool"})
    assert _FUNCTION_TYPES == frozenset({"rotation", "filtration", "reduction", "function"})
    node = fn("rotation", "zscore", leaf("feature", "c"), leaf("int", 5))
    node["config"] = {"x": 1}
    before = repr(node)
    assert canonical_graph_string(graph_node=node) == "zscore(c, 5)"
    assert repr(node) == before


def test_a_long_name_under_a_deep_chain_is_copied_once():
    import time

    def cost(depth):
        node = leaf("feature", "x" * (3000 * depth))
        for _ in range(depth):
            node = fn("rotation", "neg", node)
        best = float("inf")
        for _ in range(20):
            start = time.perf_counter()
            text = canonical_graph_string(node)
            best = min(best, time.perf_counter() - start)
        assert len(text) == 3000 * depth + 5 * depth
        return best

    # Ten times the depth over ten times the name: joined at every level the
    # name was copied once per level, about a hundred times the work.
    assert cost(600) < 35 * cost(60)


def test_shared_subgraphs_are_written_at_each_use_and_cycles_end_in_an_error():
    shared = fn("rotation", "zscore", leaf("feature", "c"), leaf("int", 5))
    assert canonical_graph_string(fn("function", "sub", shared, shared)) == "sub(zscore(c, 5), zscore(c, 5))"
    loop = fn("rotation", "neg")
    loop["children"].append(fn("rotation", "abs", loop))
    with pytest.raises(RecursionError):
        canonical_graph_string(loop)
    assert canonical_graph_string(shared) == "zscore(c, 5)"  # nothing left behind by the failed walk
