"""Graph shape checks of tallowmere.rehearse_atoms.dag_outline and of the fallback
tallowmere._rehearse_atoms."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

import tallowmere
from tallowmere import _rehearse_atoms as fallback
from tallowmere.rehearse_atoms import dag_outline


@pytest.fixture(params=["primary", "fallback"])
def mod(request):
    return dag_outline if request.param == "primary" else fallback


def node(type_, *children, **extra):
    n = {"type": type_, **extra}
    if children:
        n["children"] = list(children)
    return n


@pytest.mark.parametrize(
    "graph,expected",
    [
        ({}, True),
        (node("rotation", node("feature"), node("aggregation", node("int"), node("bool"))), True),
        *[(node("rotation", node("rotation", node(t))), False)
          for t in ("float", "string", "boolean", "filter", "reduction", "filtration")],
        (node("rotation", node("feature"), 3), False),
        (node("rotation", "feature"), False),
        ({"root": node("filtration")}, True),  # the wrapper has neither type nor children
        ([node("feature")], False),
        ("feature", False),
        (None, False),
    ],
)
def test_is_signal_graph(mod, graph, expected):
    assert mod.is_signal_graph(graph) is expected
    assert mod.is_signal_graph(graph=graph) is expected


@pytest.mark.parametrize(
    "graph,expected",
    [
        ({}, False),
        ({"root": node("rotation", node("filtration"))}, True),
        (node("reduction", op="filtration"), True),
        ({"type": "literal", "node": "filtration"}, False),
        ({"left": {"arguments": [1, {"right": node("filtration")}]}}, True),
        ({"children": (node("filtration"),)}, False),  # tuples are not walked
        ({"children": [[node("filtration")]]}, False),  # nor lists inside lists
        ([node("filtration")], False),
        (None, False),
    ],
)
def test_has_filtration_node(mod, graph, expected):
    assert mod.has_filtration_node(graph) is expected


def test_type_tests_differ_for_unhashable_types():
    listed = {"type": ["rotation"]}
    assert fallback.is_signal_graph(listed) is True
    with pytest.raises(TypeError):
        dag_outline.is_signal_graph(listed)
    assert dag_outline._SIGNAL_EXCLUDED_TYPES == frozenset(
        {"filtration", "reduction", "boolean", "filter", "string", "float"})
    for mod in (dag_outline, fallback):
        with pytest.raises(TypeError):
            mod.is_signal_graph({"type": "rotation", "children": None})
        assert "float" in mod.is_signal_graph.__doc__ and "string" in mod.is_signal_graph.__doc__


def test_deep_and_self_containing_graphs_raise_recursion_error(mod):
    deep = {}
    for _ in range(100_000):
        deep = {"type": "rotation", "children": [deep]}
    with pytest.raises(RecursionError):
        mod.is_signal_graph(deep)
    with pytest.raises(RecursionError):
        mod.has_filtration_node(deep)
    loop = {"type": "rotation"}
    loop["children"] = [loop]
    with pytest.raises(RecursionError):
        mod.is_signal_graph(loop)


class CountedType:
    """A node type that counts how often a walk reads it and stops the walk
    once it has been read more often than the graph has nodes to read."""

    def __init__(self, budget):
        self.reads, self.budget = 0, budget

    def _read(self):
        self.reads += 1
        if self.reads > self.budget:
            raise AssertionError("a shared subgraph was walked again at each use")

    def __hash__(self):
        self._read()
        return hash("rotation")

    def __eq__(self, other):
        self._read()
        return False


def doubled(kind, levels, leaf):
    """`g = {type: kind, children: [g, g]}` `levels` times: levels + 1 dicts, 2 ** levels paths to the leaf."""
    g = leaf
    for _ in range(levels):
        g = {"type": kind, "children": [g, g]}
    return g


@pytest.mark.parametrize("tail, signal, filtration", [
    (node("feature"), True, False),
    (node("filtration"), False, True),
])
def test_a_shared_subgraph_is_walked_once(mod, tail, signal, filtration):
    """A graph built in code reuses node objects; each is read a bounded number
    of times whatever the number of paths to it (2 ** 64 here)."""
    kind = CountedType(budget=2000)
    shared = doubled(kind, 64, node("feature"))
    graph = {"type": kind, "children": [shared, shared, tail], "left": [shared, [shared]]}
    assert mod.is_signal_graph(graph) is signal
    assert mod.has_filtration_node(graph) is filtration
    children = [node("feature")]  # distinct nodes sharing one children list
    for _ in range(64):
        children = [{"type": kind, "children": children}, {"type": kind, "children": children}]
    lists = {"type": kind, "children": children}
    assert mod.is_signal_graph(lists) is True and mod.has_filtration_node(lists) is False


@pytest.mark.parametrize("first", [[], [{"type": "feature"}]], ids=["alone", "after-walked-as-a-node"])
def test_a_mapping_under_children_is_iterated_for_its_keys(mod, first):
    # A node walked before must not pass when the same dict later stands as
    # another node's "children": iterated, it yields its keys, not nodes.
    leaf = first[0] if first else {"type": "feature"}
    holder = {"type": "rotation", "children": leaf}
    graph = {"type": "rotation", "children": [*first, holder]}
    assert mod.is_signal_graph(graph) is False
    assert mod.is_signal_graph({"type": "rotation", "children": [*first, {"type": "rotation", "children": {}}]}) is True


def test_dict_subclasses_read_through_their_own_get(mod):
    class Node(dict):
        def get(self, key, default=None):
            return "filtration" if key == "op" else super().get(key, default)

    assert mod.has_filtration_node(Node(type="rotation")) is True


def test_rebinding_the_excluded_types_name_leaves_the_check_its_set():
    # In a child: before the fix the dropped set was read after it was freed,
    # and a float node passed once an empty set took its place.
    code = textwrap.dedent(
        """
        import gc, json
        from tallowmere.rehearse_atoms import dag_outline
        dag_outline._SIGNAL_EXCLUDED_TYPES = None
        gc.collect()
        churn = [frozenset() for _ in range(5000)]
        print(json.dumps([dag_outline.is_signal_graph({"type": t}) for t in ("float", "filtration", "rotation")]))
        """
    )
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": package_root})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [False, False, True]


def test_mappings_that_are_not_dicts_are_not_nodes(mod):
    # Only dicts are nodes; a read-only view of one is any other value.
    view = types.MappingProxyType(node("filtration"))
    assert mod.is_signal_graph(view) is False
    assert mod.has_filtration_node(view) is False
    assert mod.has_filtration_node({"root": view, "args": [view]}) is False
    assert mod.is_signal_graph(node("rotation", types.MappingProxyType(node("feature")))) is False


@pytest.mark.parametrize("depth", [1, 50, 400])
def test_graphs_within_the_recursion_limit_are_walked(mod, depth):
    # Only nesting past the interpreter's limit is an error; expression graphs
    # a few hundred levels deep are answered.
    g = node("feature")
    for _ in range(depth):
        g = node("rotation", g)
    assert mod.is_signal_graph(g) is True
    assert mod.has_filtration_node({"root": g}) is False
    top = node("filtration", g)
    assert mod.is_signal_graph(top) is False and mod.has_filtration_node(top) is True
    inner = g
    while "children" in inner["children"][0]:
        inner = inner["children"][0]
    inner["children"][0] = node("float")
    assert mod.is_signal_graph(g) is False  # the leaf at the bottom decides
    inner["children"][0] = {"type": "x", "op": "filtration"}
    assert mod.has_filtration_node(g) is True


def test_wide_graphs_are_answered_by_their_last_child(mod):
    kids = [node("feature") for _ in range(50_000)]
    wide = node("rotation", *kids)
    assert mod.is_signal_graph(wide) is True and mod.has_filtration_node(wide) is False
    wide["children"][-1] = node("reduction")
    assert mod.is_signal_graph(wide) is False and mod.has_filtration_node(wide) is False
    wide["children"][-1] = node("rotation", node("filtration"))
    assert mod.has_filtration_node(wide) is True
