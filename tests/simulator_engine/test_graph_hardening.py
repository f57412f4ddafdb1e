"""Graph walks against depth on small thread stacks, shared subgraphs,
unknown expression types, nodes that are no mappings and huge windows."""

from __future__ import annotations

import pathlib
import time
import types

import numpy as np
import pytest

from evaluator_kit import feat, lit, rot
from tallowmere.functions import _kinded_forms as kf
from tallowmere.simulator_engine import _dag_aids, dag_inspector as di
from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine._types import EvaluationError, ExpressionType as ET
from tallowmere.simulator_engine._types import ExpressionTypeError

MAX = fr._MAX_EXPANDED_GRAPH_NODES


class AnyRotation:
    """A registry in which every name is a stateless rotation: "add" of two
    inputs, any other name of one."""

    def has(self, name):
        return True

    def get_entry(self, name):
        inputs = [{"name": f"x{i}", "type": "data"} for i in range(2 if name == "add" else 1)]
        return types.SimpleNamespace(function_type="rotation", stateful=False, family="", param_schema=inputs)


def inspector(max_depth=10 ** 6, max_node_count=10 ** 9):
    charter = types.SimpleNamespace(max_depth=max_depth, max_node_count=max_node_count,
                                    buffer_duration_minutes=10 ** 9)
    cfg = di.ValidatorConfig(charter, {"sharpe": "float"}, ["gross_returns"])
    return di.DagInspector(AnyRotation(), {"close"}, {"mean_close"}, cfg)


def doubled(levels):
    """`g = add(g, g)` `levels` times: levels + 1 dicts, 2 ** (levels + 1) - 1 nodes."""
    g = feat("close")
    for _ in range(levels):
        g = rot("add", g, g)
    return g


# ------------------------------------------------------------ small stacks

DEEP = """
import threading, types
import numpy as np
from tallowmere.functions import _kinded_forms as kf
from tallowmere.simulator_engine import _dag_aids, dag_inspector as di, formula_runner as fr
from tallowmere.simulator_engine._types import ExpressionType as ET

class AnyRotation:
    def has(self, name): return True
    def get_entry(self, name):
        return types.SimpleNamespace(function_type="rotation", stateful=True, family="",
                                     param_schema=[{"name": "x", "type": "data"}])

g = {"type": "feature", "node": "close"}
for _ in range(fr._MAX_EXPANDED_GRAPH_NODES - 1):  # as deep as the size bound lets a chain be
    g = {"type": "rotation", "node": "neg", "children": [g]}
charter = types.SimpleNamespace(max_depth=10**6, max_node_count=10**6, buffer_duration_minutes=10**9)
v = di.DagInspector(AnyRotation(), {"close"}, {"m"}, di.ValidatorConfig(charter, {}, ["gross_returns"]))
walks = {
    "validate": lambda: v.validate(g, ET.SIGNAL),
    "lookback": lambda: v._compute_lookback(g),
    "evaluate": lambda: fr.evaluate(g, fr.EvaluationContext([np.zeros((2, 2))], {"close": 0})),
    "identities": lambda: fr.generate_node_identities(g),
    "warmup": lambda: fr._compute_graph_warmup_rows(g, AnyRotation()),
    "invalidate": lambda: fr.invalidate_graph_evaluation_caches(g),
    "coerce": lambda: kf.coerce_graph(g),
    "leaves": lambda: _dag_aids.extract_feature_leaf_names(g),
}
results = {}
def run():
    for name, walk in walks.items():
        try:
            walk()
            results[name] = "returned"
        except RecursionError:
            results[name] = "RecursionError"
threading.stack_size(STACK * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(sorted(results.items()))
"""


@pytest.mark.parametrize("stack_kib", [256, 512])
def test_deep_graphs_end_in_recursion_error_on_a_small_thread_stack(isolated, stack_kib):
    proc = isolated(DEEP.replace("STACK", str(stack_kib)), timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    names = ["coerce", "evaluate", "identities", "invalidate", "leaves", "lookback", "validate", "warmup"]
    assert proc.stdout.strip() == repr([(n, "RecursionError") for n in names])


# ------------------------------------------------------------ shared subgraphs


def refused_at_once(call, g, exc, subject):
    # doubled(20) stands for 2**21 - 1 places: a walk that expanded it would
    # take far longer than the bound's count does.
    start = time.monotonic()
    with pytest.raises(exc) as info:
        call(g)
    assert time.monotonic() - start < 1.0
    assert str(info.value) == (f"{subject} has 2097151 nodes counting shared subgraphs at each use; "
                               f"at most {MAX} are allowed")


@pytest.mark.parametrize("call, exc, subject", [
    (lambda g: fr.evaluate(g, fr.EvaluationContext([np.zeros((3, 2))], {"close": 0})), EvaluationError, "Graph"),
    (fr.generate_node_identities, EvaluationError, "Graph"),
    (lambda g: inspector().validate(g, ET.SIGNAL), di.GraphStructureError, "Graph"),
    (kf.coerce_graph, kf.SchemaError, "FunctionGraphNode payload"),
])
def test_a_graph_that_expands_past_the_bound_is_refused_at_once(call, exc, subject):
    g = doubled(20)
    refused_at_once(call, g, exc, subject)
    assert "_node_identities" not in g and "_collect_nodes_cache" not in g


def self_containing():
    node = rot("neg", feat("close"))
    node["children"].append(node)
    return node


WALKS = [
    (lambda g: fr.evaluate(g, fr.EvaluationContext([np.zeros((3, 2))], {"close": 0})), EvaluationError, "Graph"),
    (fr.generate_node_identities, EvaluationError, "Graph"),
    (lambda g: inspector().validate(g, ET.SIGNAL), di.GraphStructureError, "Graph"),
    (kf.coerce_graph, kf.SchemaError, "FunctionGraphNode payload"),
]


@pytest.mark.parametrize("call, exc, subject", WALKS)
def test_the_bound_applies_beside_a_node_that_contains_itself(call, exc, subject):
    g = rot("add", doubled(20), self_containing())
    with pytest.raises(exc) as info:
        call(g)
    assert str(info.value) == (f"{subject} has 2097154 nodes counting shared subgraphs at each use; "
                               f"at most {MAX} are allowed")


@pytest.mark.parametrize("call, exc, subject", WALKS)
def test_a_graph_that_contains_itself_is_refused_before_any_walk(call, exc, subject):
    # a walk would take the shared subgraph at every turn of the cycle
    loop = rot("add", doubled(15), feat("close"))  # under the bound
    loop["children"][1] = rot("neg", loop)
    with pytest.raises(exc) as info:
        call(rot("neg", loop))
    assert str(info.value) == f"{subject} must not contain itself"
    assert "_node_identities" not in loop


def as_user_dicts(graph, seen=None):
    """The graph with every node a UserDict (a mapping class), sharing kept."""
    import collections

    seen = {} if seen is None else seen
    if id(graph) not in seen:
        node = collections.UserDict(graph)
        seen[id(graph)] = node
        if "children" in graph:
            node["children"] = [as_user_dicts(c, seen) for c in graph["children"]]
    return seen[id(graph)]


EVALUATOR_WALKS = WALKS[:2]


@pytest.mark.parametrize("call, exc, subject", EVALUATOR_WALKS)
def test_a_graph_of_another_mapping_class_is_bounded_as_well(call, exc, subject):
    refused_at_once(call, as_user_dicts(doubled(20)), exc, subject)
    loop = as_user_dicts(rot("add", doubled(15), feat("close")))
    loop["children"][1] = as_user_dicts(rot("neg", feat("close")))
    loop["children"][1]["children"][0] = loop
    with pytest.raises(exc, match=f"^{subject} must not contain itself$"):
        call(loop)


def test_caches_of_a_shared_or_self_containing_graph_are_cleared_once_per_node():
    g = doubled(60)
    inner = g["children"][0]["children"][1]
    for node in (g, inner):
        node["_node_identities"] = node["_collect_nodes_cache"] = {}
    start = time.monotonic()
    fr.invalidate_graph_evaluation_caches(g)
    assert time.monotonic() - start < 1.0
    assert all("_node_identities" not in n and "_collect_nodes_cache" not in n for n in (g, inner))
    loop = self_containing()
    loop["children"][0]["_node_identities"] = {}
    fr.invalidate_graph_evaluation_caches(loop)
    assert "_node_identities" not in loop["children"][0]


def test_an_astronomically_shared_graph_is_named_without_overflow():
    with pytest.raises(EvaluationError, match="^Graph has more than 18446744073709551614 nodes"):
        fr.generate_node_identities(doubled(70))


def test_a_shared_graph_under_the_bound_evaluates_as_its_tree(registry, make_context):
    import copy

    shared = doubled(8)
    tree = copy.deepcopy(shared)  # the same graph with every subtree written out
    assert fr.generate_node_identities(shared) == fr.generate_node_identities(tree)
    np.testing.assert_array_equal(np.asarray(fr.evaluate(shared, make_context())),
                                  np.asarray(fr.evaluate(tree, make_context())))


def test_the_validators_own_node_limit_still_reports_first():
    with pytest.raises(di.GraphStructureError, match="^Node count 61 exceeds limit 60$"):
        inspector(max_node_count=60).validate(doubled(25), ET.SIGNAL)


def test_feature_leaves_of_a_shared_graph_are_listed_once_per_subtree():
    g = doubled(200)
    g["children"].append(feat("volume"))
    start = time.monotonic()
    assert _dag_aids.extract_feature_leaf_names(g) == {"close", "volume"}
    assert time.monotonic() - start < 1.0


# ------------------------------------------------------------ expression types


@pytest.mark.parametrize("et", [None, 3, object(), ET])
def test_validate_refuses_an_expression_type_that_is_no_kind(et):
    with pytest.raises(ExpressionTypeError) as info:
        inspector().validate(rot("neg", feat("close")), et)
    assert str(info.value) == f"Unknown expression type: {et!r}"


def test_every_kind_is_still_accepted():
    for et in ET:
        graph = rot("neg", feat("close")) if et is not ET.FEATURE else rot("neg", {"type": "aggregation",
                                                                                  "node": "mean_close"})
        if et is ET.STRATEGY:
            continue  # needs a filtration: covered by the validator's own tests
        assert inspector().validate(graph, et) is graph


# ------------------------------------------------------------ nodes and states


@pytest.mark.parametrize("child", [5, None, 2.5, np.int64(3), np.float64(1.0)])
def test_a_child_that_is_no_mapping_is_named_by_its_path(child, make_context):
    g = rot("neg", child)
    for call in (fr.generate_node_identities, lambda g: fr._compute_graph_warmup_rows(g, None),
                 lambda g: fr.evaluate(g, make_context())):
        with pytest.raises(TypeError) as info:
            call(g)
        assert str(info.value) == f"Graph node 'root.c0' must be a mapping; got {type(child).__name__}"


def test_validator_measures_name_a_node_that_is_no_mapping():
    for measure in (inspector()._compute_depth, inspector()._compute_lookback):
        with pytest.raises(TypeError, match="^Graph node must be a mapping; got int$"):
            measure(5)


@pytest.mark.parametrize("states", [np.arange(3), 5, "root"])
def test_function_states_that_are_no_mapping_are_refused(states, make_context):
    with pytest.raises(TypeError, match="^function_states must be a mapping of state keys to saved states; got "):
        fr.evaluate(rot("neg", feat("close")), make_context(), states)


class Stateful:
    def has(self, name):
        return True

    def get_entry(self, name):
        return types.SimpleNamespace(stateful=True)


@pytest.mark.parametrize("windows, expected", [
    ((2 ** 62 + 1, 2 ** 62 + 1), 2 ** 63),           # nested windows past the machine range
    ((2 ** 64, 1), 2 ** 64 - 1),                      # a window literal past it
    ((5, 2 ** 70), 4 + 2 ** 70 - 1),
])
def test_warm_up_rows_of_huge_windows_are_exact(windows, expected):
    outer, inner = windows
    g = rot("roll", rot("roll", feat("close"), lit("int", inner)), lit("int", outer))
    assert fr._compute_graph_warmup_rows(g, Stateful()) == expected


@pytest.mark.parametrize("count", [2 ** 64, -2 ** 70])
def test_a_saved_count_past_the_machine_range_is_read_exactly(count):
    inst = types.SimpleNamespace(get_state=lambda: {"count": count})
    assert fr._get_warmup_count_for_instance(inst) == count


def test_an_evaluation_with_a_window_past_every_row_blanks_every_row(make_context):
    from evaluator_kit import WINDOW_SCHEMA, Entry, NegOp, TestRegistry

    class Patient(NegOp):
        """Stateful, with a window it only declares."""

        _name = "patient"

        def __init__(self, window=1, N_alloc=None, **kw):
            super().__init__(N_alloc=N_alloc)
            self.window = window

        @property
        def stateful(self):
            return True

        def get_state(self):
            return {}

    reg = TestRegistry([Entry("patient", "rotation", Patient, WINDOW_SCHEMA, stateful=True)])
    g = rot("patient", rot("patient", feat("close"), lit("int", 2 ** 63)), lit("int", 2 ** 64))
    w = np.asarray(fr.evaluate(g, make_context(registry_=reg)))
    assert w.shape[0] > 0 and np.isnan(w).all()


def test_the_fast_path_kernel_takes_a_window_past_every_row():
    out = fr._rolling_longitudinal_fast(np.ones((4, 2)), 2 ** 64, "longitudinal_mean")
    assert out.shape == (4, 2) and np.isnan(out).all()


AT_THE_BOUND = """
import sys, time, tracemalloc
sys.path.insert(0, {kit!r})
import numpy as np
from evaluator_kit import TestRegistry, default_entries, feat, rot
from tallowmere.simulator_engine import formula_runner as fr
g = feat("close")
levels = 0
while 2 ** (levels + 2) - 1 <= fr._MAX_EXPANDED_GRAPH_NODES:
    g = rot("add", g, g)
    levels += 1
rng = np.random.default_rng(7)
ctx = fr.EvaluationContext((rng.normal(size=(12, 5)),), {{"close": 0}}, registry=TestRegistry(default_entries()))
tracemalloc.start()
fr.evaluate(g, ctx)
print(2 ** (levels + 1) - 1, tracemalloc.get_traced_memory()[1])
"""


def test_the_largest_graph_the_bound_admits_evaluates_in_bounded_memory(isolated):
    """At the bound, a graph of Python-written operators (the slowest kind)
    evaluates a dozen rows well within a generous time limit, holding a few
    kilobytes per expanded node at most."""
    kit = str(pathlib.Path(__file__).parent)
    proc = isolated(AT_THE_BOUND.format(kit=kit), timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    nodes, peak = map(int, proc.stdout.split())
    assert MAX // 2 < nodes <= MAX
    assert peak / nodes < 4096


def test_a_child_forked_while_a_large_graph_evaluates_collects_garbage_again():
    """The collector paused for a large graph's evaluation (shared by all
    threads) stayed paused for good in a child forked meanwhile: the thread
    that would end the pause does not exist there, so every cycle the child
    made after was never freed."""
    import gc
    import threading

    from child_kit import forked
    from evaluator_kit import Entry, NegOp, TestRegistry, default_entries

    inside, go_on = threading.Event(), threading.Event()

    class Waits(NegOp):
        _name = "waits"

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            inside.set()
            go_on.wait()  # without the interpreter lock: the main thread forks meanwhile
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    g, nodes = feat("close"), 1
    while nodes < 4096:  # from this size on the collector is paused
        g, nodes = rot("add", g, g), 2 * nodes + 1
    g = rot("waits", g)
    ctx = fr.EvaluationContext((np.ones((1, 3)),), {"close": 0},
                               registry=TestRegistry(default_entries() + [Entry("waits", "rotation", Waits)]))
    assert gc.isenabled()
    worker = threading.Thread(target=fr.evaluate, args=(g, ctx))
    worker.start()
    try:
        inside.wait()
        assert not gc.isenabled()  # the pause is on while the graph evaluates
        outcome = forked(gc.isenabled, 30.0)
    finally:
        go_on.set()
        worker.join()
    assert outcome == ("ok", True) and gc.isenabled()
