"""Registry contracts, feature-leaf extraction and host resource probes."""

from __future__ import annotations

import collections
import os
import pathlib
import subprocess
import sys
import types
import typing

import psutil
import pytest

from tallowmere.functions._kinded_forms import FunctionGraphNode, SchemaError, coerce_graph
from tallowmere.simulator_engine import _dag_aids, _directory_contracts, host_sniffer
from tallowmere.simulator_engine._dag_aids import extract_feature_leaf_names
from tallowmere.simulator_engine._directory_contracts import DirectoryContract, ParamProtocol

PYTHON_DIR = pathlib.Path(host_sniffer.__file__).resolve().parents[2]
SUFFIX = " must be implemented by a concrete registry adapter"

# ------------------------------------------------------------ registry contract


def test_contract_module_surface():
    assert _directory_contracts.Protocol is typing.Protocol
    assert _directory_contracts.Any is typing.Any and _directory_contracts.NoReturn is typing.NoReturn
    assert DirectoryContract.__mro__[1] is typing.Protocol
    assert typing.get_type_hints(ParamProtocol) == {
        "name": str, "type": str, "default": typing.Any, "min": typing.Any, "max": typing.Any, "variadic": bool,
    }
    for cls in (DirectoryContract, ParamProtocol):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "op, args, kwargs",
    [
        ("get_entry", ("x",), {}),
        ("get_function_version", ("x",), {}),
        ("has_state", ("x",), {}),
        ("has_factory", ("x",), {}),
        ("create_instance", ("x",), {"window": 3, "alpha": 0.5}),
        ("create_instance_from_state", ("x",), {"state": {"count": 1}, "window": 3}),
    ],
)
def test_partial_registry_reaches_contract_bodies(op, args, kwargs):
    class OnlyHas(DirectoryContract):
        def has(self, name):
            return name == "x"

    reg = OnlyHas()
    assert reg.has("x") is True
    with pytest.raises(RuntimeError) as err:
        getattr(reg, op)(*args, **kwargs)
    assert str(err.value) == "DirectoryContract." + op + SUFFIX


# Callers may pass the contract's parameter names as keywords; a call that
# does not fit the signature is refused before the body names the operation.
KEYWORD_CALLS = [
    ("has", (), {"name": "x"}, RuntimeError),
    ("get_entry", (), {"name": "x"}, RuntimeError),
    ("has_factory", (), {"name": "x"}, RuntimeError),
    ("create_instance", (), {"name": "x", "window": 3}, RuntimeError),
    ("create_instance_from_state", (), {"name": "x", "state": None}, RuntimeError),
    ("has", (), {}, TypeError),
    ("get_function_version", ("x", "y"), {}, TypeError),
    ("has_state", (), {"op": "x"}, TypeError),
    ("create_instance", (), {"window": 3}, TypeError),
    ("create_instance", ("x",), {"name": "y"}, TypeError),
    ("create_instance_from_state", ("x",), {}, TypeError),
]


@pytest.mark.parametrize("op, args, kwargs, exc", KEYWORD_CALLS)
def test_contract_operations_take_their_parameter_names(op, args, kwargs, exc):
    reg = type("Bare", (DirectoryContract,), {})()
    with pytest.raises(exc) as err:
        getattr(reg, op)(*args, **kwargs)
    assert type(err.value) is exc
    assert (str(err.value) == "DirectoryContract." + op + SUFFIX) is (exc is RuntimeError)


@pytest.mark.parametrize("value, prefix", [("Any.thing", "Any.thing"), (12, "12"), (None, "None"),
                                           ("has\ud800", "has\ud800")])
def test_protocol_method_required(value, prefix):
    with pytest.raises(RuntimeError) as err:
        _directory_contracts._protocol_method_required(value)
    assert str(err.value) == prefix + SUFFIX


# ----------------------------------------------------------- feature leaves

RAW = {
    "type": "rotation",
    "node": "r",
    "config": {"feature": "hidden", "node": "also_hidden"},
    "children": [
        {"type": "feature", "node": "close"},
        {"type": "aggregation", "node": "agg"},
        {"type": "int", "node": 5},
        {"type": "rotation", "node": "q", "children": [{"type": "feature", "node": "close"}, {"type": "feature", "node": "volume"}]},
    ],
}


@pytest.mark.parametrize(
    "graph, names",
    [
        ({"type": "feature", "node": "close"}, {"close"}),
        (RAW, {"close", "volume"}),
        # the walk starts at the node it is given: a stored graph's wrapper is no node
        ({"root": RAW}, set()),
        ({"root": coerce_graph(RAW)}, set()),
        ({"type": "feature", "node": "x", "root": {"type": "feature", "node": "y"}}, {"x"}),
        ({"type": "r", "children": None}, set()),
        ({"type": "feature", "node": None}, set()),
        ({"type": "r", "children": ["close", 3, None, {"type": "feature", "node": "a"}]}, {"a"}),
        ({"type": "r", "children": [FunctionGraphNode("feature", "typed")]}, {"typed"}),
        (None, set()),
        ([], set()),
        ("feature", set()),
        (7, set()),
        ({"root": 5}, set()),
    ],
)
def test_extract_feature_leaf_names(graph, names):
    assert extract_feature_leaf_names(graph) == names


def test_typed_tree_is_walked_in_place_and_matches_mapping_form():
    typed = coerce_graph(RAW)
    before = typed.children[3]
    assert extract_feature_leaf_names(typed) == extract_feature_leaf_names(RAW)
    assert typed.children[3] is before
    result = set()
    _dag_aids._collect(typed, result)
    assert result == {"close", "volume"}
    result = set()
    _dag_aids._collect_raw(RAW, result)
    assert result == {"close", "volume"}


@pytest.mark.parametrize(
    "graph, error",
    [
        ({"type": "feature", "node": ["unhashable"]}, TypeError),
        ({"type": "r", "children": 5}, TypeError),
    ],
)
def test_walk_errors_pass_through(graph, error):
    with pytest.raises(error):
        extract_feature_leaf_names(graph)
    node = FunctionGraphNode("r")
    node.children.append(object())
    with pytest.raises(AttributeError):
        extract_feature_leaf_names(node)


def test_deep_or_cyclic_graph_is_a_recursion_error():
    cyclic = {"type": "r", "children": []}
    cyclic["children"].append(cyclic)
    with pytest.raises(RecursionError):
        extract_feature_leaf_names(cyclic)
    deep = {"type": "feature", "node": "x"}
    for _ in range(100000):
        deep = {"type": "r", "children": [deep]}
    with pytest.raises(RecursionError):
        extract_feature_leaf_names(deep)
    typed = FunctionGraphNode("r")
    typed.children.append(typed)
    with pytest.raises(RecursionError):
        extract_feature_leaf_names(typed)


def leaf(name):
    return {"type": "feature", "node": name}


def rot_of(*children):
    return {"type": "rotation", "node": "r", "children": list(children)}


SHARED_TRUE = rot_of(leaf(True))


# 1, True and 1.0 are one set member: the one kept is the first met, so the
# kept type shows the walk's order (node before children, a subtree before
# the next sibling, children in list order).
@pytest.mark.parametrize(
    "graph, kept",
    [
        (rot_of(leaf(1), leaf(True)), int),
        (rot_of(leaf(True), leaf(1)), bool),
        ({"type": "feature", "node": True, "children": [leaf(1)]}, bool),
        (rot_of(rot_of(leaf(1.0)), leaf(1)), float),
        (rot_of(leaf(1), rot_of(leaf(1.0))), int),
        (rot_of(SHARED_TRUE, leaf(1), SHARED_TRUE), bool),
    ],
)
def test_walk_order_decides_which_equal_name_is_kept(graph, kept):
    for form in (graph, coerce_graph(graph)):
        (name,) = extract_feature_leaf_names(form)
        assert type(name) is kept


def test_graphs_within_the_depth_limit_are_walked_to_the_bottom():
    raw = leaf("deepest")
    for i in range(800):
        raw = rot_of(raw, leaf(f"f{i % 2}"))
    typed = coerce_graph(raw)
    # a mapping chain that continues as a typed chain
    mixed = rot_of(typed.children[0].children[0])
    want = {"deepest", "f0", "f1"}
    assert extract_feature_leaf_names(raw) == want
    assert extract_feature_leaf_names(typed) == want
    assert extract_feature_leaf_names(mixed) == want


class SchemaRaising(dict):
    """A node mapping whose lookups fail with the payload error class."""

    def get(self, key, default=None):
        raise SchemaError("lookup refused")


class TypedSchemaRaising(FunctionGraphNode):
    def __getattribute__(self, name):
        if name == "type":
            raise SchemaError("field refused")
        return super().__getattribute__(name)


def with_children(node, children):
    """`node` with its children replaced after construction, which checks them."""
    node.children = children
    return node


# What counts as a node, as children and as a name: only dicts (and their
# subclasses) are mapping nodes; any iterable, true "children" is walked.
@pytest.mark.parametrize(
    "graph, names",
    [
        (collections.OrderedDict(type="feature", node="a"), {"a"}),
        (types.MappingProxyType({"type": "feature", "node": "a"}), set()),
        ({"type": "r", "children": [types.MappingProxyType({"type": "feature", "node": "a"})]}, set()),
        ({"type": "r", "children": ({"type": "feature", "node": "t"},)}, {"t"}),
        ({"type": "r", "children": iter([{"type": "feature", "node": "g"}])}, {"g"}),
        ({"type": "feature", "node": "a", "children": [{"type": "feature", "node": "b"}]}, {"a", "b"}),
        ({"type": "r", "children": 0}, set()),
        ({"type": "r", "children": False}, set()),
        ({"type": "r", "children": ""}, set()),
        ({"type": "r", "children": {"type": "feature", "node": "keys_only"}}, set()),
        ({"type": "r", "children": "feature"}, set()),
        ({"type": "Feature", "node": "a"}, set()),
        ({"type": ["feature"], "node": "a"}, set()),
        ({"kind": "feature", "node": "a"}, set()),
        ({"type": "feature", "node": 3}, {3}),
        ({"type": "feature", "node": ("a", "b")}, {("a", "b")}),
        (("feature", "a"), set()),
        ({"feature", "a"}, set()),
    ],
)
def test_node_forms(graph, names):
    found = extract_feature_leaf_names(graph)
    assert found == names and type(found) is set
    assert [type(n) for n in found] == [type(n) for n in names]


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: {"type": "r", "children": True}, TypeError),
        (lambda: {"type": "r", "children": [{"type": "feature", "node": {"a": 1}}]}, TypeError),
        (lambda: with_children(FunctionGraphNode("r"), None), TypeError),
        (lambda: with_children(FunctionGraphNode("r"), [{"type": "feature", "node": "a"}]), AttributeError),
        # only the conversion of the root is allowed to answer "no node"
        (lambda: SchemaRaising(type="feature", node="a"), SchemaError),
        (lambda: {"type": "r", "children": [SchemaRaising()]}, SchemaError),
        (lambda: TypedSchemaRaising("feature", "a"), SchemaError),
        (lambda: FunctionGraphNode("r", children=[TypedSchemaRaising("feature", "a")]), SchemaError),
    ],
)
def test_errors_inside_the_walk_reach_the_caller(make, error):
    with pytest.raises(error):
        extract_feature_leaf_names(make())


class CountingDict(dict):
    reads = 0

    def get(self, key, default=None):
        if key == "children":
            CountingDict.reads += 1
        return super().get(key, default)


class CountingNode(FunctionGraphNode):
    reads = 0

    def __getattribute__(self, name):
        if name == "children":
            CountingNode.reads += 1
        return super().__getattribute__(name)


def test_shared_subgraphs_are_read_once_per_node():
    # 2**40 paths through 40 doubling levels: a walk per path never ends
    raw = CountingDict(type="feature", node="deepest")
    typed = CountingNode("feature", "deepest")
    for i in range(40):
        raw = CountingDict(type="r", children=[raw, CountingDict(type="feature", node=f"f{i % 3}"), raw])
        typed = CountingNode("r", children=[typed, CountingNode("feature", f"f{i % 3}"), typed])
    # a mapping tree may hold the same typed subtree under many parents
    mixed = {"type": "r", "children": [typed, {"type": "r", "children": [typed, typed]}]}
    want = {"deepest", "f0", "f1", "f2"}
    CountingDict.reads = CountingNode.reads = 0
    assert extract_feature_leaf_names(raw) == want
    assert CountingDict.reads == 81
    assert extract_feature_leaf_names(typed) == want
    assert extract_feature_leaf_names(mixed) == want
    assert CountingNode.reads == 2 * 81


# ------------------------------------------------------------------ host probes


def test_probes_report_this_machine():
    assert host_sniffer.get_cpu_count() == os.cpu_count() >= 1
    available = host_sniffer.get_available_memory_bytes()
    assert isinstance(available, int) and 0 < available <= psutil.virtual_memory().total


@pytest.mark.parametrize(
    "answer, message",
    [(None, "os.cpu_count() returned None"), (0, "os.cpu_count() returned invalid value: 0"),
     (-2, "os.cpu_count() returned invalid value: -2"),
     # NaN is below no bound, yet no count either: refused, not planned with.
     (float("nan"), "os.cpu_count() returned invalid value: nan"),
     (float("-nan"), "os.cpu_count() returned invalid value: nan")],
)
def test_cpu_count_refusals(monkeypatch, answer, message):
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=lambda: answer))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_cpu_count()
    assert str(err.value) == message and err.value.__cause__ is None


def test_cpu_count_probe_failures(monkeypatch):
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=lambda: 8))
    assert host_sniffer.get_cpu_count() == 8
    boom = OSError("no sysconf")

    def fail():
        raise boom

    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=fail))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_cpu_count()
    assert str(err.value) == "os.cpu_count() failed" and err.value.__cause__ is boom

    def interrupt():
        raise KeyboardInterrupt

    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=interrupt))
    with pytest.raises(KeyboardInterrupt):
        host_sniffer.get_cpu_count()


@pytest.mark.parametrize("available, result", [(0, 0), (12345, 12345)])
def test_memory_values(monkeypatch, available, result):
    fake = types.SimpleNamespace(virtual_memory=lambda: types.SimpleNamespace(available=available))
    monkeypatch.setattr(host_sniffer, "psutil", fake)
    assert host_sniffer.get_available_memory_bytes() == result


def test_memory_refusals(monkeypatch):
    monkeypatch.setattr(host_sniffer, "psutil", None)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^psutil is not installed$"):
            host_sniffer.get_available_memory_bytes()
    assert host_sniffer.get_cpu_count() >= 1

    monkeypatch.setattr(host_sniffer, "psutil", types.SimpleNamespace(
        virtual_memory=lambda: types.SimpleNamespace(available=-1)))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_available_memory_bytes()
    assert str(err.value) == "psutil.virtual_memory().available returned negative value: -1"
    assert err.value.__cause__ is None
    monkeypatch.setattr(host_sniffer, "psutil", types.SimpleNamespace(
        virtual_memory=lambda: types.SimpleNamespace(available=float("nan"))))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_available_memory_bytes()
    assert str(err.value) == "psutil.virtual_memory().available returned negative value: nan"

    boom = OSError("proc unreadable")

    def fail():
        raise boom

    for fake in (types.SimpleNamespace(virtual_memory=fail), types.SimpleNamespace(virtual_memory=lambda: object())):
        monkeypatch.setattr(host_sniffer, "psutil", fake)
        with pytest.raises(RuntimeError) as err:
            host_sniffer.get_available_memory_bytes()
        assert str(err.value) == "psutil.virtual_memory() failed"
        assert isinstance(err.value.__cause__, (OSError, AttributeError))


class Odd:
    """An answer below every bound whose text holds a lone surrogate."""

    def __lt__(self, other):
        return True

    def __str__(self):
        return "odd\ud800"


def test_refusals_show_the_answer_as_its_text(monkeypatch):
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=lambda: Odd()))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_cpu_count()
    assert str(err.value) == "os.cpu_count() returned invalid value: odd\ud800"
    monkeypatch.setattr(host_sniffer, "psutil", types.SimpleNamespace(
        virtual_memory=lambda: types.SimpleNamespace(available=Odd())))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_available_memory_bytes()
    assert str(err.value) == "psutil.virtual_memory().available returned negative value: odd\ud800"


def answers(*values):
    """A probe that gives the next of `values` at each call."""
    it = iter(values)
    return lambda *a: next(it)


def test_probes_ask_anew_and_keep_nothing(monkeypatch):
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=answers(2, None, 3)))
    assert host_sniffer.get_cpu_count() == 2
    with pytest.raises(RuntimeError, match=r"^os.cpu_count\(\) returned None$"):
        host_sniffer.get_cpu_count()
    assert host_sniffer.get_cpu_count() == 3
    vm = answers(*(types.SimpleNamespace(available=v) for v in (10, 0, -1, 7)))
    monkeypatch.setattr(host_sniffer, "psutil", types.SimpleNamespace(virtual_memory=vm))
    assert [host_sniffer.get_available_memory_bytes() for _ in range(2)] == [10, 0]
    with pytest.raises(RuntimeError):
        host_sniffer.get_available_memory_bytes()
    assert host_sniffer.get_available_memory_bytes() == 7
    monkeypatch.setattr(host_sniffer, "psutil", None)
    with pytest.raises(RuntimeError, match=r"^psutil is not installed$"):
        host_sniffer.get_available_memory_bytes()
    monkeypatch.setattr(host_sniffer, "psutil", types.SimpleNamespace(virtual_memory=vm))
    with pytest.raises(RuntimeError) as err:  # the stand-in is spent: it was asked again
        host_sniffer.get_available_memory_bytes()
    assert type(err.value.__cause__) is StopIteration


def test_cpu_count_is_the_os_answer_alone(monkeypatch):
    # The machine's count, not the process's: no affinity mask or cgroup
    # quota narrows it, and none stands in for a missing answer.
    narrow = dict(sched_getaffinity=lambda pid: {0}, process_cpu_count=lambda: 1)
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=lambda: 64, **narrow))
    assert host_sniffer.get_cpu_count() == 64
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=lambda: None, **narrow))
    with pytest.raises(RuntimeError, match=r"^os.cpu_count\(\) returned None$"):
        host_sniffer.get_cpu_count()


HUGE = 2**70


@pytest.mark.parametrize("value", [HUGE, 1, 10**18])
def test_answers_are_returned_as_given(monkeypatch, value):
    monkeypatch.setattr(host_sniffer, "os", types.SimpleNamespace(cpu_count=lambda: value))
    assert host_sniffer.get_cpu_count() is value
    fake = types.SimpleNamespace(virtual_memory=lambda: types.SimpleNamespace(available=value))
    monkeypatch.setattr(host_sniffer, "psutil", fake)
    assert host_sniffer.get_available_memory_bytes() is value


def test_huge_negative_memory_is_shown_in_full(monkeypatch):
    fake = types.SimpleNamespace(virtual_memory=lambda: types.SimpleNamespace(available=-HUGE))
    monkeypatch.setattr(host_sniffer, "psutil", fake)
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_available_memory_bytes()
    assert str(err.value) == "psutil.virtual_memory().available returned negative value: " + str(-HUGE)


class NoAvailable:
    @property
    def available(self):
        raise ValueError("field unreadable")


PROBE_FAILURES = [
    ("os", "cpu_count", "get_cpu_count", "os.cpu_count() failed"),
    ("psutil", "virtual_memory", "get_available_memory_bytes", "psutil.virtual_memory() failed"),
]


@pytest.mark.parametrize("attr, probe, call, message", PROBE_FAILURES)
@pytest.mark.parametrize("outer", [False, True])
def test_failed_probe_is_chained_as_raise_from(monkeypatch, attr, probe, call, message, outer):
    boom = OSError("probe broke")

    def fail():
        raise boom

    monkeypatch.setattr(host_sniffer, attr, types.SimpleNamespace(**{probe: fail}))
    outer_error = KeyError("caller's own")
    with pytest.raises(RuntimeError) as err:
        if outer:  # a caller that probes while it handles an error of its own
            try:
                raise outer_error
            except KeyError:
                getattr(host_sniffer, call)()
        else:
            getattr(host_sniffer, call)()
    assert str(err.value) == message
    assert err.value.__cause__ is boom and err.value.__context__ is boom
    assert err.value.__suppress_context__
    assert boom.__context__ is (outer_error if outer else None)


@pytest.mark.parametrize(
    "replace",
    [
        lambda mp: mp.delattr(host_sniffer, "os"),
        lambda mp: mp.setattr(host_sniffer, "os", None),
        lambda mp: mp.setattr(host_sniffer, "os", types.SimpleNamespace()),
    ],
    ids=["os-removed", "os-none", "no-cpu_count"],
)
def test_an_unreachable_cpu_probe_is_a_failed_probe(monkeypatch, replace):
    replace(monkeypatch)
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_cpu_count()
    assert str(err.value) == "os.cpu_count() failed"
    assert type(err.value.__cause__) is AttributeError


def test_unreadable_available_field_is_a_failed_probe(monkeypatch):
    monkeypatch.setattr(host_sniffer, "psutil", types.SimpleNamespace(virtual_memory=NoAvailable))
    with pytest.raises(RuntimeError) as err:
        host_sniffer.get_available_memory_bytes()
    assert str(err.value) == "psutil.virtual_memory() failed"
    assert type(err.value.__cause__) is ValueError


def run_fresh(code, extra_path=None):
    paths = [str(PYTHON_DIR)] + ([str(extra_path)] if extra_path else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths[::-1]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_module_loads_without_psutil():
    code = (
        "import sys; sys.modules['psutil'] = None\n"
        "from tallowmere.simulator_engine import host_sniffer as h\n"
        "assert h.psutil is None and h.get_cpu_count() >= 1\n"
        "try:\n    h.get_available_memory_bytes()\nexcept RuntimeError as e:\n    print(e)\n"
    )
    out = run_fresh(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "psutil is not installed"


def test_broken_psutil_fails_the_load(tmp_path):
    (tmp_path / "psutil.py").write_text("raise RuntimeError('broken build')\n")
    out = run_fresh("import tallowmere.simulator_engine.host_sniffer", extra_path=tmp_path)
    assert out.returncode != 0 and "broken build" in out.stderr
    # with its own error: an ImportError would read as "psutil is not installed"
    assert out.stderr.strip().splitlines()[-1] == "RuntimeError: broken build"


# ------------------------------------------- shortcut tests with a store-like registry


class StoreLike:
    """The operator store's surface: five contract operations, has_factory
    answering false (no injected factories), and no has_state."""

    def __init__(self, entries):
        self._entries = entries

    def has(self, name):
        return name in self._entries

    def get_entry(self, name):
        return self._entries[name]

    def get_function_version(self, name):
        return 1

    def has_factory(self, name):
        return False

    def create_instance(self, name, **params):
        raise AssertionError("a shortcut never creates instances")

    def create_instance_from_state(self, name, state, **params):
        raise AssertionError("a shortcut never creates instances")


def test_evaluator_shortcut_tests_work_with_a_store_like_registry():
    import numpy as np

    from tallowmere.simulator_engine import formula_runner as fr

    stub = types.SimpleNamespace(module_path="", class_name="", factory=None, implementation=None)
    real = types.SimpleNamespace(module_path="pkg.mod", class_name="Impl", factory=None, implementation=None)
    store = StoreLike({"longitudinal_mean": stub, "latitudinal_rank": real})
    assert not hasattr(store, "has_state")
    ctx = fr.EvaluationContext([np.zeros((3, 2))], {"close": 0}, registry=store)
    rank = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "close"}]}
    assert fr._can_use_simple_rank_fast_path(rank, ctx, None)
    assert fr._registry_allows_stub_fast_path(store, "longitudinal_mean")
    assert not fr._registry_allows_stub_fast_path(store, "latitudinal_rank")
    assert not fr._registry_allows_stub_fast_path(store, "unknown")


# ------------------------------------- the fewest operations an evaluation needs


class FiveOperations:
    """has, get_entry, get_function_version and the two creations, over
    entries that carry a parameter schema and nothing else (no family,
    stateful or implementation fields)."""

    def __init__(self, classes, schemas):
        self._classes = classes
        self._entries = {name: types.SimpleNamespace(param_schema=schemas.get(name)) for name in classes}
        self.calls = []

    def has(self, name):
        return name in self._entries

    def get_entry(self, name):
        return self._entries[name]

    def get_function_version(self, name):
        return 1

    def create_instance(self, name, **params):
        self.calls.append(("create", name, params))
        return self._classes[name](**params)

    def create_instance_from_state(self, name, state, **params):
        self.calls.append(("restore", name, params))
        op = self._classes[name](**params)
        op.set_state(state.state_data)
        return op


def test_a_registry_of_five_operations_serves_the_evaluator_but_not_the_rank_shortcut():
    import numpy as np

    from tallowmere.simulator_engine import formula_runner as fr

    from evaluator_kit import NegOp, RollingSumOp  # on the path through conftest

    def registry():
        return FiveOperations({"neg": NegOp, "rolling_sum": RollingSumOp},
                              {"rolling_sum": [{"name": "window", "type": "int"}]})

    x = np.arange(18.0).reshape(6, 3)
    graph = {"type": "rotation", "node": "neg", "children": [
        {"type": "rotation", "node": "rolling_sum",
         "children": [{"type": "feature", "node": "close"}, {"type": "int", "node": 2}]}]}

    def run(reg, rows, states=None):
        return fr.evaluate(graph, fr.EvaluationContext([rows], {"close": 0}, registry=reg), states)

    whole, _ = run(registry(), x)
    expected = -(x[1:] + x[:-1])
    np.testing.assert_array_equal(np.asarray(whole)[1:], expected)
    assert np.isnan(np.asarray(whole)[0]).all()
    # a saved state goes through create_instance_from_state, a stateless node is created afresh
    resumed = registry()
    first, saved = run(resumed, x[:3])
    second, _ = run(resumed, x[3:], saved)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert ("restore", "rolling_sum", {"window": 2}) in resumed.calls
    assert ("create", "neg", {}) in resumed.calls

    rank = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "close"}]}
    with pytest.raises(AttributeError, match="has_factory"):
        fr.evaluate(rank, fr.EvaluationContext([x], {"close": 0}, registry=registry()))
