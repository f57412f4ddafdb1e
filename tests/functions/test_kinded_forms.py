"""Graph nodes, window/parameter specs and state values of the typed payload module."""

from __future__ import annotations

import collections
import dataclasses
import types

import numpy as np
import pytest

from tallowmere.functions import _kinded_forms as kf
from tallowmere.functions._kinded_forms import (
    FunctionGraphNode,
    ParamSpec,
    SchemaError,
    StateArray,
    StateMapping,
    StateScalar,
    StateSequence,
    WindowSpec,
    coerce_graph,
    coerce_state,
    states_equal,
)


def test_module_frame():
    assert kf.__all__ == [
        "SchemaError", "FunctionGraphNode", "FunctionResult", "ParamSpec", "WindowSpec", "ConfigEntry",
        "LiveCheckpoint", "RosterVeils", "HistoryData", "CostResult", "Evidence", "CheckpointManifest",
        "Metaparameters", "StageData", "EraIndexManifest", "TargetInstrumentEntry", "AggregationOutput",
        "StateScalar", "StateArray", "StateMapping", "StateSequence", "StateValue", "coerce_state", "states_equal",
    ]
    assert all(hasattr(kf, n) for n in kf.__all__)
    assert kf._GRAPH_FUNCTION_TYPES == ("rotation", "reduction", "filtration", "aggregation", "transform")
    assert kf._GRAPH_LITERAL_TYPES == ("int", "float", "string")
    assert issubclass(SchemaError, ValueError)
    assert kf.StateValue.__args__ == (StateScalar, StateArray, StateMapping, StateSequence)


# ------------------------------------------------------------------ graph node

GRAPH = {
    "type": "rotation",
    "node": "longitudinal_mean",
    "children": [{"type": "feature", "node": "close"}, {"type": "int", "node": 0}],
    "config": {"window": 20},
    "canonical_id": "abc",
    "family": "longitudinal",
    "value": 1.5,
}


def test_graph_round_trip_and_dataclass_surface():
    node = FunctionGraphNode.from_raw(GRAPH)
    assert node.to_dict() == GRAPH
    assert [c.node for c in node.children] == ["close", 0]
    assert node.config == {"window": 20} and node.config is not GRAPH["config"]
    assert [f.name for f in dataclasses.fields(node)][-2:] == ["_node_identities", "_collect_nodes_cache"]
    assert "_node_identities" not in repr(node) and repr(node).startswith("FunctionGraphNode(type='rotation'")
    # Identity equality and hash, even for equal fields.
    twin = FunctionGraphNode.from_raw(GRAPH)
    assert node == node and node != twin and hash(node) == object.__hash__(node)
    # Mutable record.
    node.node = "other"
    assert node.node == "other"


def test_graph_typed_passthrough_and_sharing():
    leaf = FunctionGraphNode("feature", "close")
    assert FunctionGraphNode.from_raw(leaf) is leaf and coerce_graph(leaf) is leaf
    tree = FunctionGraphNode.from_raw({"type": "rotation", "children": [leaf, {"type": "feature", "node": "open"}]})
    assert tree.children[0] is leaf
    assert tree.to_dict()["children"][0] == {"type": "feature", "node": "close"}


def test_graph_from_raw_uses_calling_class_and_drops_caches():
    class Sub(FunctionGraphNode):
        pass

    raw = {"type": "feature", "node": "x", "_node_identities": {"a": 1}, "_collect_nodes_cache": [1], "extra": 1}
    node = Sub.from_raw(raw)
    assert type(node) is Sub and node._node_identities is None and node._collect_nodes_cache is None
    assert node.to_dict() == {"type": "feature", "node": "x"}
    assert "_node_identities" in raw  # input untouched


@pytest.mark.parametrize(
    "raw, dumped",
    [
        ({"type": "feature"}, {"type": "feature"}),
        ({"type": "feature", "children": None, "config": None}, {"type": "feature"}),
        ({"type": "feature", "children": [], "config": {}}, {"type": "feature"}),
        ({"type": "feature", "config": [1, 2]}, {"type": "feature"}),
        ({"type": "int", "node": 0}, {"type": "int", "node": 0}),
        ({"type": "bool", "node": False}, {"type": "bool", "node": False}),
        ({"type": "r", "children": ({"type": "f"},)}, {"type": "r", "children": [{"type": "f"}]}),
    ],
)
def test_graph_to_dict_omissions(raw, dumped):
    assert FunctionGraphNode.from_raw(raw).to_dict() == dumped


@pytest.mark.parametrize(
    "raw, message",
    [
        (None, "FunctionGraphNode payload must be a dict or FunctionGraphNode; got NoneType"),
        ([], "FunctionGraphNode payload must be a dict or FunctionGraphNode; got list"),
        (types.MappingProxyType({"type": "f"}), "FunctionGraphNode payload must be a dict or FunctionGraphNode; got mappingproxy"),
        ({}, "graph node missing required str 'type' field; got None"),
        ({"type": ""}, "graph node missing required str 'type' field; got ''"),
        ({"type": 5}, "graph node missing required str 'type' field; got 5"),
        ({"root": {"type": "feature"}}, "graph node missing required str 'type' field; got None"),
        ({"type": "r", "children": "ab"}, "FunctionGraphNode payload must be a dict or FunctionGraphNode; got str"),
        (
            {"type": "r", "children": [{"type": "r", "children": [{"node": "x"}]}]},
            "graph node missing required str 'type' field; got None",
        ),
    ],
)
def test_graph_from_raw_refusals(raw, message):
    with pytest.raises(SchemaError) as err:
        coerce_graph(raw)
    assert str(err.value) == message


def test_graph_children_not_iterable_is_type_error():
    with pytest.raises(TypeError):
        FunctionGraphNode.from_raw({"type": "r", "children": 5})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"type": ""}, "FunctionGraphNode.type must be a non-empty str; got ''"),
        ({"type": None}, "FunctionGraphNode.type must be a non-empty str; got None"),
        ({"type": "r", "children": ()}, "FunctionGraphNode.children must be a list; got tuple"),
        ({"type": "r", "children": [{"type": "f"}]}, "FunctionGraphNode.children[0] must be FunctionGraphNode; got dict"),
        ({"type": "r", "config": None}, "FunctionGraphNode.config must be a dict; got NoneType"),
    ],
)
def test_graph_construction_checks(kwargs, message):
    with pytest.raises(SchemaError) as err:
        FunctionGraphNode(**kwargs)
    assert str(err.value) == message


def test_graph_construction_keeps_given_containers_and_fresh_defaults():
    children, config = [], {}
    node = FunctionGraphNode("r", None, children, config)
    assert node.children is children and node.config is config
    a, b = FunctionGraphNode("f"), FunctionGraphNode("f")
    assert a.children is not b.children and a.config is not b.config


@pytest.mark.parametrize("depth", [5000, 90000])
def test_graph_deep_input_ends_in_recursion_error_and_a_cyclic_one_is_refused(depth):
    raw = {"type": "leaf"}
    for _ in range(depth):
        raw = {"type": "r", "children": [raw]}
    with pytest.raises(RecursionError):
        coerce_graph(raw)
    cyclic = {"type": "r", "children": []}
    cyclic["children"].append(cyclic)
    with pytest.raises(SchemaError, match="^FunctionGraphNode payload must not contain itself$"):
        coerce_graph(cyclic)
    node = FunctionGraphNode("r")
    node.children.append(node)
    with pytest.raises(SchemaError, match="^FunctionGraphNode must not contain itself$"):
        node.to_dict()


def test_graph_to_dict_refuses_a_cycle_beside_a_shared_subtree_before_writing():
    # Within the bound when the cycle's repetitions are left out, but a walk
    # would write the 65535-node subtree again at every turn of the cycle.
    shared = FunctionGraphNode("feature", "close")
    for _ in range(15):
        shared = FunctionGraphNode("rotation", "add", [shared, shared])
    root = FunctionGraphNode("rotation", "neg", [shared])
    root.children.append(FunctionGraphNode("rotation", "abs", [root]))
    with pytest.raises(SchemaError, match="^FunctionGraphNode must not contain itself$"):
        root.to_dict()
    root.children.pop()
    assert len(root.to_dict()["children"]) == 1


def _raw_doubling(levels, kind):
    raw = {"type": "feature", "node": "close"}
    for _ in range(levels):
        raw = {"type": "rotation", "node": "add", "children": kind([raw, raw])}
    return raw


def _typed_doubling(levels, kind):
    node = FunctionGraphNode("feature", "close")
    for _ in range(levels):
        parent = FunctionGraphNode("rotation", "add")
        parent.children = kind([node, node])
        node = parent
    return node


@pytest.mark.parametrize(
    "write, subject",
    [(lambda kind: coerce_graph(_raw_doubling(40, kind)), "FunctionGraphNode payload"),
     (lambda kind: _typed_doubling(40, kind).to_dict(), "FunctionGraphNode")],
)
def test_children_in_a_list_like_class_are_held_to_the_same_bound(write, subject):
    # Children the size measure cannot see (any iterable but a list or tuple)
    # are counted as they are written: 2 ** 41 - 1 nodes are never built.
    with pytest.raises(SchemaError, match="^" + subject + " has more than 100000 nodes counting shared "
                                          "subgraphs at each use; at most 100000 are allowed$"):
        write(collections.UserList)
    small = coerce_graph(_raw_doubling(3, collections.UserList))
    assert small.to_dict() == coerce_graph(_raw_doubling(3, list)).to_dict()


def test_graph_to_dict_writes_a_shared_node_at_each_place_and_refuses_a_huge_expansion():
    leaf = FunctionGraphNode("feature", "close")
    small = FunctionGraphNode("rotation", "add", [leaf, leaf])
    assert small.to_dict() == {"type": "rotation", "node": "add",
                               "children": [{"type": "feature", "node": "close"}] * 2}
    for kind in (list, tuple):  # a record's children may be reassigned after construction
        g = leaf
        for _ in range(40):  # 41 records standing for 2 ** 41 - 1 nodes
            parent = FunctionGraphNode("rotation", "add")
            parent.children = kind([g, g])
            g = parent
        with pytest.raises(SchemaError, match="^FunctionGraphNode has 2199023255551 nodes counting shared "
                                              "subgraphs at each use; at most 100000 are allowed$"):
            g.to_dict()


# ---------------------------------------------------------- window and params


@pytest.mark.parametrize(
    "raw, fields",
    [
        (60, (None, None, None, 60)),
        ({"min": 1, "max": 240, "default": 60}, (1, 240, 60, None)),
        ({"minimum": 5, "maximum": 9}, (None, None, None, None)),
        ({"value": 7}, (None, None, None, 7)),
    ],
)
def test_window_from_raw(raw, fields):
    w = WindowSpec.from_raw(raw)
    assert (w.minimum, w.maximum, w.default, w.value) == fields


def test_window_passthrough_frozen_and_hashable():
    w = WindowSpec(1, 10)
    assert WindowSpec.from_raw(w) is w and WindowSpec.from_raw(None) is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        w.value = 3
    assert hash(w) == hash(WindowSpec(1, 10)) and w == WindowSpec(1, 10)
    assert repr(w) == "WindowSpec(minimum=1, maximum=10, default=None, value=None)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: WindowSpec.from_raw(True), "WindowSpec payload cannot be bool"),
        (lambda: WindowSpec.from_raw(60.0), "WindowSpec payload must be int, dict, or None; got float"),
        (lambda: WindowSpec.from_raw("60"), "WindowSpec payload must be int, dict, or None; got str"),
        (lambda: WindowSpec.from_raw({"min": 1.5}), "WindowSpec.minimum must be int or None; got float"),
        (lambda: WindowSpec(default=True), "WindowSpec.default must be int or None; got bool"),
        (lambda: WindowSpec("a", {}), "WindowSpec.minimum must be int or None; got str"),
        (lambda: ParamSpec(""), "ParamSpec.name must be a non-empty str; got ''"),
        (lambda: ParamSpec(None), "ParamSpec.name must be a non-empty str; got None"),
        (lambda: ParamSpec(3), "ParamSpec.name must be a non-empty str; got 3"),
        (lambda: ParamSpec("w", window={"min": 1}), "ParamSpec.window must be WindowSpec or None; got dict"),
        (
            lambda: ParamSpec.from_raw("alpha", {"type": "float", "min": 0.0, "max": 1.0}),
            "WindowSpec.minimum must be int or None; got float",
        ),
        (lambda: ParamSpec.from_mapping(()), "ParamSpec list payload must be dict, list, or None; got tuple"),
        (lambda: ParamSpec.from_mapping([{"name": "a"}]), "ParamSpec list entry missing .name attribute; got dict"),
    ],
)
def test_window_and_param_refusals(call, message):
    with pytest.raises(SchemaError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "window, clamp, picked",
    [
        (WindowSpec(1, 10080), None, 1440),
        (WindowSpec(1, 10080), 20000, 10080),
        (WindowSpec(1, 10080), 0, 1),
        (WindowSpec(100, 50), None, 100),
        (WindowSpec(1, None), None, None),
        (WindowSpec(None, 10), None, None),
        (WindowSpec(maximum=240, value=5000), None, 5000),
        (WindowSpec(default=20, value=0), None, 0),
        (WindowSpec(1, 240, 60), None, 60),
    ],
)
def test_window_picked(window, clamp, picked):
    assert (window.picked() if clamp is None else window.picked(clamp)) == picked


def test_param_from_raw_forms():
    w = ParamSpec.from_raw("window", {"type": "int", "min": 1, "max": 240, "default": 60})
    assert (w.type, w.default, w.minimum, w.maximum, w.variadic) == ("int", 60, 1, 240, False)
    assert w.window == WindowSpec(1, 240, 60, None)
    assert ParamSpec.from_raw("lookback", 20) == ParamSpec("lookback", default=20)
    assert ParamSpec.from_raw("lookback", None) == ParamSpec("lookback")
    assert ParamSpec.from_raw("n", {"type": "int", "default": 5}).window is None
    assert ParamSpec.from_raw("window", {}).window == WindowSpec()
    assert ParamSpec.from_raw("x", {"name": "y", "required": True, "minimum": 3}) == ParamSpec("x")
    a = ParamSpec("a", "int", 1, 0, 9, True, WindowSpec(1, 2))
    assert ParamSpec.from_raw("a", a) is a
    b = ParamSpec.from_raw("b", a)
    assert b.name == "b" and dataclasses.astuple(b)[1:] == dataclasses.astuple(a)[1:]
    ws = WindowSpec(default=20)
    assert ParamSpec.from_raw("q", ws) == ParamSpec("q", default=20, window=ws)


@pytest.mark.parametrize("raw, variadic", [({"variadic": 1}, True), ({"variadic": ""}, False), ({}, False)])
def test_param_variadic_truth(raw, variadic):
    assert ParamSpec.from_raw("p", raw).variadic is variadic


def test_param_from_mapping_and_coerce_specs():
    assert ParamSpec.from_mapping(None) == [] == ParamSpec.from_mapping({}) == ParamSpec.from_mapping([])
    obj = types.SimpleNamespace(name="a")
    (spec,) = ParamSpec.from_mapping([obj])
    assert spec.name == "a" and spec.default is obj
    (renamed,) = ParamSpec.from_mapping({"n": ParamSpec("m", default=1)})
    assert renamed.name == "n" and renamed.default == 1
    kept = ParamSpec("k")
    assert ParamSpec.from_mapping([kept])[0] is kept
    specs = ParamSpec.coerce_specs([ParamSpec("a", default=1), ParamSpec("b"), ParamSpec("a", default=2)])
    assert list(specs) == ["a", "b"] and specs["a"].default == 2
    assert kf._param_name(types.SimpleNamespace(name="z")) == "z"


# ---------------------------------------------------------------------- states


def test_coerce_state_shapes():
    arr = np.arange(3.0)
    assert coerce_state(arr).data is arr
    rec = StateScalar(1)
    assert coerce_state(rec) is rec
    m = coerce_state({1: "a", "1": "b", "z": [1, (2,)], "arr": arr})
    assert list(m.entries) == ["1", "z", "arr"]
    assert m.entries["1"] == StateScalar("b")
    assert m.entries["z"] == StateSequence((StateScalar(1), StateSequence((StateScalar(2),))))
    assert m.entries["arr"].data is arr
    for raw in (None, True, 1.5, "s", b"x", {1, 2}, types.MappingProxyType({}), np.float64(1)):
        assert type(coerce_state(raw)) is StateScalar


def test_state_records_are_frozen_dataclasses():
    s = StateScalar(1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.value = 2
    assert hash(s) == hash(StateScalar(1)) and repr(s) == "StateScalar(value=1)"
    assert [f.name for f in dataclasses.fields(StateSequence)] == ["items_"]
    assert StateSequence([1]).items_ == [1]
    with pytest.raises(SchemaError, match=r"^StateArray.data must be np.ndarray; got list$"):
        StateArray([1])
    with pytest.raises(SchemaError, match=r"^StateMapping.entries must be a dict; got list$"):
        StateMapping([("a", 1)])


NAN = float("nan")


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (None, None, True),
        (None, 0, False),
        (0, None, False),
        (None, StateScalar(None), False),
        (StateScalar(None), StateScalar(None), True),
        (NAN, NAN, True),
        (NAN, np.float64("nan"), True),
        (NAN, 1.0, False),
        (1, 1.0, True),
        (True, 1, True),
        (1, "1", False),
        (np.array([1.0, NAN]), np.array([1.0, NAN]), True),
        (np.array([1.0]), np.array([1.0000000001]), False),
        (np.array([1.0, 2.0]), np.array([1.0, 2.0], dtype=np.float32), False),
        (np.zeros(3), np.zeros((3, 1)), False),
        (np.array(["a", "b"]), np.array(["a", "b"]), True),
        (np.array([np.inf]), np.array([np.inf]), True),
        ({"x": 1.0, "y": 2.0}, {"y": 2, "x": 1}, True),
        ({1: 5}, {"1": 5}, True),
        ({"x": 1}, {"x": 1, "y": 2}, False),
        ([1, 2], (1, 2), True),
        ([1, 2], [1, 2, 3], False),
        ([1.0, 2.0], np.array([1.0, 2.0]), False),
        ({"a": [NAN, {"b": np.array([NAN])}]}, {"a": (NAN, {"b": np.array([NAN])})}, True),
        # Signed zeros are equal values; no tolerance otherwise, and NaN only matches NaN.
        (-0.0, 0.0, True),
        (np.array([-0.0, 1.0]), np.array([0.0, 1.0]), True),
        (np.array([np.inf]), np.array([-np.inf]), False),
        (np.array([NAN, 1.0]), np.array([1.0, NAN]), False),
        ({"a": np.float64(-0.0)}, {"a": 0.0}, True),
        # Integer elements compare exactly, past a float64's 53-bit mantissa too.
        (np.array([2**53 + 1]), np.array([2**53]), False),
        (np.array([2**63 - 1, 5]), np.array([2**63 - 2, 5]), False),
        (np.array([2**64 - 1], np.uint64), np.array([2**64 - 2], np.uint64), False),
        (np.array([2**63 - 1, -7]), np.array([2**63 - 1, -7]), True),
        (np.array([True, False]), np.array([True, False]), True),
    ],
)
def test_states_equal_table(a, b, equal):
    assert bool(states_equal(a, b)) is equal


def test_states_equal_scalar_results_and_raw_entries():
    r = states_equal(np.float32("nan"), np.float32("nan"))
    assert isinstance(r, np.bool_) and not r
    raw = StateMapping({"x": 1.5})
    assert states_equal(raw, raw) is False
    wrapped = StateMapping({"x": StateScalar(1.5)})
    assert states_equal(wrapped, wrapped) is True

    class Sub(StateScalar):
        pass

    assert kf._states_value_equal(StateScalar(1), Sub(1)) is False


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_state_self_containing_or_deep_payload_is_refused_cleanly(kind):
    cyclic = [] if kind == "list" else {}
    if kind == "list":
        cyclic.append(cyclic)
    else:
        cyclic["self"] = cyclic
    with pytest.raises(RecursionError):
        coerce_state(cyclic)
    with pytest.raises(RecursionError):
        states_equal(cyclic, cyclic)
    deep = 1.0
    for _ in range(200000):
        deep = [deep] if kind == "list" else {"k": deep}
    with pytest.raises(RecursionError):
        coerce_state(deep)
    # A state well inside the bound still works.
    ok = 1.0
    for _ in range(500):
        ok = [ok]
    assert states_equal(ok, ok) is True


@pytest.mark.parametrize(
    "a, b, equal",
    [
        # Element types numpy's tolerance test refuses fall back to plain
        # element equality, under which NaN and NaT differ from themselves.
        (np.array([NAN], dtype=object), np.array([NAN], dtype=object), False),
        (np.array([None, 1.0], dtype=object), np.array([None, 1.0], dtype=object), True),
        (np.array(["NaT"], "datetime64[s]"), np.array(["NaT"], "datetime64[s]"), False),
        (np.array(["2020-01-02"], "datetime64[s]"), np.array(["2020-01-02"], "datetime64[s]"), True),
        (np.zeros(2, dtype=[("f", "f8")]), np.zeros(2, dtype=[("f", "f8")]), True),
        (np.array([True]), np.array([False]), False),
        # Shapes and element types decide before any value is read.
        (np.zeros((0, 3)), np.zeros((0, 3)), True),
        (np.zeros((0, 3)), np.zeros((3, 0)), False),
        (np.array(NAN), np.array(NAN), True),
        (np.array(NAN), NAN, False),
        (np.array([1.0], "<f8"), np.array([1.0], ">f8"), False),
        (np.array([complex(NAN, NAN)]), np.array([complex(NAN, NAN)]), True),
        ({"s": np.zeros(3, np.float32)}, {"s": np.zeros(3)}, False),
        ([np.zeros((2, 1))], [np.zeros((1, 2))], False),
        # Only floats get the NaN rule; other numbers use their own equality.
        (np.float16("nan"), np.float16("nan"), False),
        (type("F", (float,), {})("nan"), NAN, True),
        (np.float64("nan"), np.float64("nan"), True),
        (np.int64(3), 3.0, True),
    ],
)
def test_states_equal_numpy_edges(a, b, equal):
    assert bool(states_equal(a, b)) is equal


def _documented_equal(a, b):
    """The comparison as documented, in plain numpy (integer arrays exact)."""
    if a is None or b is None:
        return a is None and b is None
    return _documented_value_equal(coerce_state(a), coerce_state(b))


def _documented_value_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, StateScalar):
        av, bv = a.value, b.value
        if isinstance(av, float) and isinstance(bv, float) and av != av and bv != bv:
            return True
        return av == bv
    if isinstance(a, StateArray):
        ad, bd = a.data, b.data
        if ad.shape != bd.shape or ad.dtype != bd.dtype:
            return False
        if ad.dtype.kind in "iu":
            return bool(np.array_equal(ad, bd))
        try:
            return bool(np.allclose(ad, bd, rtol=0, atol=0, equal_nan=True))
        except (TypeError, ValueError):
            return bool(np.array_equal(ad, bd))
    if isinstance(a, StateMapping):
        return set(a.entries) == set(b.entries) and all(
            _documented_value_equal(v, b.entries[k]) for k, v in a.entries.items())
    if isinstance(a, StateSequence):
        return len(a.items_) == len(b.items_) and all(
            _documented_value_equal(x, y) for x, y in zip(a.items_, b.items_))
    return False


_PAYLOADS = [
    None, 0, 0.0, -0.0, 1, True, NAN, np.float64("nan"), np.float32("nan"), np.float32(1), np.int64(1), "1", b"1",
    np.array([NAN]), np.array([NAN], np.float32), np.array([NAN], ">f8"), np.array([NAN], np.longdouble),
    np.array([None], object), np.array([NAN], object), np.array([1.0], object), np.array([1], object),
    np.array(["NaT"], "M8[s]"), np.array([1], "m8[s]"), np.array([complex(NAN, 1)]), np.array([complex(1, NAN)]),
    np.array([NAN, 1.0]), np.array([[NAN, 1.0]]), np.array([1.0, 2.0, NAN])[::2], np.array([0.0]), np.array([-0.0]),
    np.array([np.inf]), np.array([-np.inf]), np.array([1]), np.array([1], np.uint8), np.array([2**53 + 1]),
    np.array([2**53]), np.array([True]), np.array(["a"]), np.array([(NAN, 1.0)], "f8,f8"), np.array(NAN),
    np.ma.array([1.0, NAN], mask=[0, 1]), [NAN], (NAN,), [[NAN], {"k": np.array([NAN])}], {"a": NAN}, {1: NAN},
    {"1": NAN}, {"a": [np.array([NAN])]}, set(), frozenset([1]),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")    # numpy's tolerance test on timedeltas
def test_states_equal_follows_the_documented_comparison_for_every_pair():
    """Every pair of a varied set of payloads (scalar kinds, arrays of odd
    element types, shapes and layouts, containers), each compared with
    itself and with every other."""
    for a in _PAYLOADS:
        for b in _PAYLOADS:
            try:
                want = ("ok", _documented_equal(a, b))
            except Exception as e:  # noqa: BLE001 - the error class is compared
                want = ("error", type(e))
            try:
                got = ("ok", states_equal(a, b))
            except Exception as e:  # noqa: BLE001
                got = ("error", type(e))
            assert got[0] == want[0] and (got[1] is want[1] if got[0] == "error" else
                                          bool(got[1]) is bool(want[1])), (a, b, got, want)


def test_states_equal_passes_on_an_error_of_the_element_equality_fallback():
    # Object arrays of unequal-length arrays: the tolerance test and then the
    # element equality both fail; the second failure reaches the caller.
    def ragged():
        out = np.empty(2, dtype=object)
        out[0], out[1] = np.array([1.0]), np.array([2.0, 3.0])
        return out

    with pytest.raises(ValueError, match="truth value of an array"):
        states_equal({"s": ragged()}, {"s": ragged()})


def _shared_state(levels, leaf, seq):
    state = leaf
    for _ in range(levels):
        state = {"pair": seq([state, state]), "one": state}
    return state


def test_a_state_sharing_its_containers_is_converted_and_compared_once_per_container():
    # 3 ** 40 paths lead to the leaf: a walk per path would never end.
    leaf = {"x": float("nan"), "y": np.array([1.0, np.nan])}
    listed = _shared_state(40, leaf, list)
    tupled = _shared_state(40, {"x": float("nan"), "y": np.array([1.0, np.nan])}, tuple)
    changed = _shared_state(40, {"x": 1.0, "y": np.array([1.0, np.nan])}, list)
    assert states_equal(listed, tupled) is True
    assert states_equal(listed, changed) is False
    typed = coerce_state(listed)
    assert typed.entries["one"] == typed.entries["pair"].items_[1]
    for _ in range(40):
        typed = typed.entries["one"]
    assert typed.entries["y"].data is leaf["y"]


class _Cents:
    """A value the caller's own conversion knows: its state is its amount."""

    def __init__(self, amount):
        self.amount = amount


def _coerce_with_cents(raw):
    if isinstance(raw, _Cents):
        return StateScalar(raw.amount)
    return _DEFINED_COERCE(raw)


_DEFINED_COERCE = kf.coerce_state


@pytest.mark.parametrize("a, b, expected", [
    (_Cents(5), _Cents(5), True),                          # top level
    ({"fee": _Cents(5)}, {"fee": _Cents(5)}, True),        # inside a mapping
    ([1, (_Cents(5),)], (1, [_Cents(5)]), True),           # inside nested sequences
    ({"fee": [_Cents(5)]}, {"fee": [_Cents(6)]}, False),
])
def test_state_functions_reach_each_other_through_the_module_names(monkeypatch, a, b, expected):
    """A conversion or comparison the caller puts in the module's place is
    the one applied to every nested value, as the module's own code calls
    them by name; without it two such values are raw scalars of their own."""
    monkeypatch.setattr(kf, "coerce_state", _coerce_with_cents)
    assert states_equal(a, b) is expected
    typed = _DEFINED_COERCE({"fee": [_Cents(5)]})
    assert typed.entries["fee"].items_ == (StateScalar(5),)

    compared = []
    defined_equal = kf._states_value_equal

    def counting_equal(x, y):
        compared.append(type(x).__name__)
        return defined_equal(x, y)

    monkeypatch.setattr(kf, "_states_value_equal", counting_equal)
    assert states_equal({"k": [1.0]}, {"k": (1.0,)}) is True
    assert compared == ["StateMapping", "StateSequence", "StateScalar"]
    monkeypatch.undo()
    assert states_equal({"fee": _Cents(5)}, {"fee": _Cents(5)}) is False
