"""Evaluation model: context, result, saved states, graph access, caches,
schemas, warm-up rows, stage data and filter records."""

from __future__ import annotations

import copy
import pickle
import re
import types

import numpy as np
import pytest

from tallowmere.functions.filtrations_evaluation import FilterNode
from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine._types import EvaluationError, TransformStage, UsefulSignal

from evaluator_kit import Entry, TestRegistry, default_entries, feat, filt, lit, red, rot


# ------------------------------------------------------------------ context

def test_context_defaults_and_buffer():
    f = (np.zeros((250, 64)),)
    ctx = fr.EvaluationContext(f, {"a": 0})
    assert ctx.useful_signals == {} and ctx.metaparameters == {} and ctx.stage_data == {}
    assert ctx.transform_pipeline == [] and ctx.column_labels == [] and ctx.liquidity_features == []
    for name in ("registry", "universe", "signal_pnl_vectors", "function_states", "roster_veil", "pool_id",
                 "universe_tag", "registers", "extraction_buffer", "factor_epoch", "epoch", "factor_model",
                 "factor_model_version_id"):
        assert getattr(ctx, name) is None, name
    assert ctx.current_day_index == 0 and ctx.transforms_already_combined is False
    assert ctx._skip_evaluation_shape_validation is False
    assert ctx.features is f
    sig = {"s1": UsefulSignal(weights=np.zeros((250, 64))), "s2": UsefulSignal()}
    ctx2 = fr.EvaluationContext(f, {"a": 0}, useful_signals=sig, validate_inputs=0)
    assert ctx2.extraction_buffer.shape == (2, 64) and not ctx2.extraction_buffer.any()
    assert ctx2._skip_evaluation_shape_validation is True


@pytest.mark.parametrize("features, kwargs, message", [
    ((), {"feature_index": {"a": 0}}, "feature_index['a'] = 0 is out of bounds for 0 features"),
    ((np.zeros((250, 64)), np.zeros((250, 63))), {"feature_index": {}},
     "Feature dimension mismatch: 'feature_0' shape (250, 64) vs 'feature_1' shape (250, 63)"),
    ((np.zeros((250, 64)),), {"feature_index": {}, "universe": np.zeros((249, 64))},
     "Feature dimension mismatch: features shape (250, 64) vs universe shape (249, 64)"),
    ((np.zeros((250, 64)),), {"feature_index": {}, "useful_signals": {"s": UsefulSignal(pnl=np.zeros(249))}},
     "useful signal 's' pnl shape (249,) does not match feature shape (250, 64)"),
    ((np.zeros((250, 64)),), {"feature_index": {},
                              "useful_signals": {"s": UsefulSignal(weights=np.zeros((250, 3)))}},
     "useful signal 's' weights shape (250, 3) does not match feature shape (250, 64)"),
])
def test_context_validation_messages(features, kwargs, message):
    with pytest.raises(EvaluationError) as ei:
        fr.EvaluationContext(features, **kwargs)
    assert str(ei.value) == message


def test_context_skips_checks_when_told():
    ctx = fr.EvaluationContext((np.zeros((3, 2)),), {"a": 10}, validate_inputs=False)
    assert ctx.feature_index == {"a": 10}
    ok = fr.EvaluationContext((np.zeros((250, 64)),), {},
                              useful_signals={"s": UsefulSignal(pnl=np.zeros((250, 3)))})
    assert ok.extraction_buffer.shape == (1, 64)


# ------------------------------------------------------------------- result

def test_result_behaves_as_weights_and_pair():
    w = np.arange(6.0).reshape(2, 3)
    r = fr.EvaluationResult(w, {"k": 1})
    weights, states = r
    assert weights is w and states == {"k": 1}
    assert len(r) == 2 and r[0] is w and r[-1] == {"k": 1} and r[0:1] == (w,)
    assert r.shape == (2, 3) and r.nan_source == {} and r.node_outputs == {}
    assert r.__array__() is w and np.shares_memory(np.asarray(r), w)
    f32 = np.asarray(r, dtype=np.float32)
    assert f32.dtype == np.float32 and np.array_equal(f32, w)
    with pytest.raises(IndexError):
        r[2]
    with pytest.raises(AttributeError):
        r.no_such_attribute
    r.weights = np.ones(4)
    assert list(r)[0].shape == (4,) and r.shape == (4,) and np.asarray(r).shape == (4,)
    blank = fr.EvaluationResult.__new__(fr.EvaluationResult)
    with pytest.raises(AttributeError):
        blank.shape


def test_result_copies_whole():
    # A deep copy is a result of its own, not the deep copy of its weights
    # that the attribute fallback would hand back.
    w, states = np.arange(6.0).reshape(2, 3), {"k": np.zeros(2)}
    r = fr.EvaluationResult(w, states, {"a": ["b"]}, {"root": np.ones(2)})
    for twin in (copy.deepcopy(r), pickle.loads(pickle.dumps(r))):
        assert type(twin) is fr.EvaluationResult
        assert twin.weights is not w and np.array_equal(twin.weights, w)
        assert twin.states["k"] is not states["k"] and twin.nan_source == {"a": ["b"]}
        assert np.array_equal(twin.node_outputs["root"], np.ones(2))
        weights, saved = twin
        assert weights is twin.weights and saved is twin.states
    shallow = copy.copy(r)
    assert type(shallow) is fr.EvaluationResult and shallow.weights is w and shallow.states is states


# ------------------------------------------------------------- saved states

def test_function_state_bytes_round_trip():
    s = fr.FunctionState("longitudinal_mean", {"count": 3})
    assert s.to_bytes() == b'{"name": "longitudinal_mean", "state_data": {"count": 3}}'
    assert fr.FunctionState.from_bytes(s.to_bytes()) == s
    a, b = fr.FunctionState("x"), fr.FunctionState("x")
    assert a.state_data == {} and a.state_data is not b.state_data
    with pytest.raises(TypeError):
        hash(a)
    u = fr.FunctionState("m\u00e9an", {"k": [1, "\u00fc", None, True]})
    raw = u.to_bytes()
    assert raw.isascii() and fr.FunctionState.from_bytes(raw) == u
    odd = fr.FunctionState.from_bytes(b'{"name": 1, "state_data": null}')
    assert odd.name == 1 and odd.state_data is None

    class Sub(fr.FunctionState):
        pass
    assert type(Sub.from_bytes(s.to_bytes())) is Sub
    with pytest.raises(KeyError):
        fr.FunctionState.from_bytes(b'{"name": "x"}')


def test_function_state_data_forms():
    assert fr._function_state_data(None) == {}
    assert fr._function_state_data(fr.FunctionState("x", None)) == {}
    raw = {}
    assert fr._function_state_data(raw) is raw
    wrapped = {"state_data": {"count": 1}}
    assert fr._function_state_data(wrapped) is wrapped


# ------------------------------------------------------------ graph access

def test_graph_accessors():
    node = {"type": None, "children": None}
    assert fr._require_graph_type_value(node, "root") is None
    with pytest.raises(EvaluationError, match=r"^Graph node 'root.c0' missing required key: node$"):
        fr._require_graph_node_value(node, "root.c0")
    a, b = fr._graph_children(node), fr._graph_children({})
    assert a == [] and a is not b
    kids = [feat("x")]
    assert fr._graph_children({"children": kids}) is kids
    cfg = {"window": 5}
    got = fr._graph_config_dict({"config": cfg})
    assert got == cfg and got is not cfg
    assert fr._graph_config_dict({"config": [("a", 1)]}) == {"a": 1}
    assert fr._require_graph_node_value({"node": 0}, "root") == 0
    assert fr._is_graph_mapping({}) and not fr._is_graph_mapping([]) and not fr._is_graph_mapping(None)
    assert not fr._is_graph_mapping(types.MappingProxyType({}))
    with pytest.raises(TypeError):
        fr._require_graph_type_value(None, "root")


def test_node_identities_cache_and_invalidation():
    g = rot("rolling_sum", feat("close"), lit("int", 20))
    ids = fr.generate_node_identities(g)
    assert list(ids.items()) == [("root", "rolling_sum"), ("root.c0", "close"), ("root.c1", 20)]
    assert fr.generate_node_identities(g) is ids
    g["_collect_nodes_cache"] = {"x": 1}
    g["children"][0]["_node_identities"] = {}
    fr._annotate_state_identities(g)
    fr.invalidate_graph_evaluation_caches(g)
    assert "_node_identities" not in g and "_collect_nodes_cache" not in g
    assert "_node_identities" not in g["children"][0]
    assert g["_state_identity"] == "root"
    again = fr.generate_node_identities(g)
    assert again == ids and again is not ids
    fr.invalidate_graph_evaluation_caches(None)
    fr.invalidate_graph_evaluation_caches([1])


def test_annotate_state_identities():
    g = rot("add", red("pnl_tilt", filt("filtration")), feat("x"))
    fr._annotate_state_identities(g)
    assert g["_state_identity"] == "root"
    assert g["children"][0]["_state_identity"] == "root.c0"
    assert "_state_identity" not in g["children"][1]
    assert "_state_identity" not in g["children"][0]["children"][0]
    fr._annotate_state_identities(g["children"][0], "x.c9")
    assert g["children"][0]["_state_identity"] == "x.c9"


# --------------------------------------------------------- parameter schemas

class _Rec:
    def __init__(self, name=None, type=None):
        if name is not None:
            self.name = name
        self.type = type


@pytest.mark.parametrize("schema, expected", [
    (None, []),
    ([{"name": "window", "type": "int"}, {"name": "x", "type": "data"}, {"type": "float"}], ["window", "param_2"]),
    ({"window": {"type": "int"}, "method": "string", "flag": _Rec(type="bool")}, ["window", "method", "flag"]),
    ((("a", "int"), ("b", "data"), ("c", "float")), ["a", "c"]),
    ([["window", "int"]], []),
    ([{"name": "w", "type": "Int"}], []),
    ([{"name": "w", "type": "int"}, {"name": "w", "type": "int"}], ["w", "w"]),
    ([{"name": "", "type": "int"}], []),
    ([_Rec(name=5, type="int")], ["5"]),
    (types.MappingProxyType({"window": "int"}), []),
])
def test_config_param_names(schema, expected):
    assert fr._config_param_names(types.SimpleNamespace(param_schema=schema)) == expected


def test_config_param_names_without_schema_attribute():
    assert fr._config_param_names(object()) == []
    assert fr._config_param_names({"param_schema": [{"name": "w", "type": "int"}]}) == []
    empty = []
    assert fr._iter_schema_items(empty) is empty and fr._iter_schema_items(None) == ()


# -------------------------------------------------------------- warm-up rows

def _wreg(stateful=("rolling_sum", "pnl_tilt")):
    entries = default_entries()
    for e in entries:
        e.stateful = e.name in stateful
    return TestRegistry(entries)


@pytest.mark.parametrize("graph, expected", [
    (feat("x"), 0),
    (rot("rolling_sum", feat("x"), lit("int", 20)), 19),
    (rot("rolling_sum", rot("rolling_sum", feat("x"), lit("int", 10)), lit("int", 20)), 28),
    (rot("rolling_sum", feat("x"), lit("int", 5), lit("int", 20)), 19),
    (rot("rolling_sum", rot("rolling_sum", feat("x"), lit("int", 10)), lit("int", 1)), 9),
    (red("pnl_tilt", rot("rolling_sum", feat("x"), lit("int", 51)), lit("int", 30)), 29),
    (rot("rolling_sum", red("pnl_tilt", lit("int", 30)), rot("rolling_sum", feat("x"), lit("int", 10)),
         lit("int", 5)), 13),
    (rot("neg", rot("rolling_sum", feat("x"), lit("int", 10)), rot("rolling_sum", feat("x"), lit("int", 20))), 19),
    (rot("unknown_op", rot("rolling_sum", feat("x"), lit("int", 10))), 9),
    (rot("rolling_sum", feat("x"), config={"window": 20}), 0),
    (rot("rolling_sum", feat("x"), lit("int", "20")), 19),
    (rot("rolling_sum", feat("x"), lit("int", "abc"), lit("int", None)), 0),
    (rot("rolling_sum", feat("x"), lit("int", 20.9)), 19),
])
def test_warmup_rows(graph, expected):
    assert fr._compute_graph_warmup_rows(graph, _wreg()) == expected


def test_warmup_rows_without_registry_and_bad_nodes():
    assert fr._compute_graph_warmup_rows(rot("rolling_sum", feat("x"), lit("int", 20)), None) == 0
    with pytest.raises(EvaluationError, match="'root.c0.c0' missing required key: type"):
        fr._compute_graph_warmup_rows(rot("neg", rot("neg", {"node": "x"})), _wreg())


@pytest.mark.parametrize("state, expected", [
    (None, 0), ({}, 0), ({"count": 37}, 37), ({"count": "12"}, 12), ({"count": None}, 0),
    ({"window": 3}, 0), ({"count": -4}, -4), (fr.FunctionState("x", {"count": 8}), 8),
])
def test_warmup_count_for_instance(state, expected):
    inst = types.SimpleNamespace(get_state=lambda: state)
    assert fr._get_warmup_count_for_instance(inst) == expected


# ---------------------------------------------------------------- stage data

def test_resolve_stage_option():
    stage = TransformStage(name="winsor", default="dflt")
    ctx = types.SimpleNamespace(metaparameters={"winsor": "flat", "p1": {"winsor": "pooled"}}, pool_id="p1")
    assert fr._resolve_stage_option(ctx, stage) == "flat"
    ctx.metaparameters = {"p1": {"winsor": "pooled"}}
    assert fr._resolve_stage_option(ctx, stage) == "pooled"
    ctx.pool_id = "p2"
    assert fr._resolve_stage_option(ctx, stage) == "dflt"
    ctx.metaparameters = {"p2": "plain"}
    assert fr._resolve_stage_option(ctx, stage) == "dflt"
    ctx.metaparameters = {"winsor": None}
    assert fr._resolve_stage_option(ctx, stage) is None
    assert fr._resolve_stage_option(types.SimpleNamespace(metaparameters={}), stage) == "dflt"


def test_attach_stage_data_feature_leaves():
    base = (np.zeros((4, 3)), np.ones((4, 3)))
    ctx = fr.EvaluationContext(base, {"a": 0, "b": 1}, stage_data={
        "zeta": np.arange(12).reshape(4, 3), "beta": np.full((4, 3), 2.0), "a": np.ones((4, 3)),
        "unused": np.ones((4, 3)), "flat": np.ones(3), "cube": np.ones((1, 4, 3)), "none": None})
    g = rot("add", feat("zeta"), rot("add", feat("beta"), feat("a")), feat("flat"), feat("cube"), feat("none"))
    fr._attach_stage_data_feature_leaves(g, ctx)
    assert ctx.feature_index == {"a": 0, "b": 1, "beta": 2, "zeta": 3}
    assert isinstance(ctx.features, tuple) and len(ctx.features) == 4
    assert ctx.features[3].dtype == np.float64 and ctx.features[3].flags.c_contiguous
    lst = [np.zeros((4, 3))]
    keep = fr.EvaluationContext(lst, {"a": 0})
    fr._attach_stage_data_feature_leaves(g, keep)
    assert keep.features is lst


def test_attach_stage_data_feature_leaves_leaves_the_context_alone_when_a_matrix_fails():
    # "a" converts; "b" (text) does not: neither name joins the index, and the
    # features stay as they were, so the context is not left naming a position
    # that its features do not hold.
    index = {"close": 0}
    features = (np.zeros((2, 2)),)
    ctx = fr.EvaluationContext(features, index, stage_data={
        "a": np.zeros((2, 2)), "b": np.array([["x", "y"], ["z", "w"]])})
    with pytest.raises(ValueError, match="could not convert string to float"):
        fr._attach_stage_data_feature_leaves(rot("add", feat("a"), feat("b")), ctx)
    assert ctx.feature_index == {"close": 0} and ctx.feature_index is index
    assert ctx.features is features


# ------------------------------------------------------------- filter records

def _leaf(op, *lits):
    return filt(op, *[lit(k, v) for k, v in lits])


@pytest.mark.parametrize("node, params", [
    (_leaf("gt", ("string", "sharpe"), ("float", 0.5)), {"field": "sharpe", "value": 0.5}),
    (_leaf("gt", ("string", "sharpe"), ("int", 3)), {"field": "sharpe", "value": 3}),
    (_leaf("gt", ("string", "s"), ("int", 3), ("float", 0.5)), {"field": "s", "value": 0.5}),
    (_leaf("eq", ("string", "s"), ("string", "x")), {"field": "s", "value": "x"}),
    (_leaf("eq", ("string", "s"), ("float", 1.0), ("string", "x")), {"field": "s", "value": "x"}),
    (_leaf("gt", ("string", "s"), ("string", "x")), {"field": "s"}),
    (_leaf("between", ("string", "s"), ("float", 1.0)), {"field": "s"}),
    (_leaf("between", ("string", "s"), ("float", 1.0), ("float", 2.0)), {"field": "s", "low": 1.0, "high": 2.0}),
    (_leaf("in_", ("string", "s")), {"field": "s"}),
    (_leaf("in_", ("string", "s"), ("string", "a"), ("string", "b")), {"field": "s", "values": ["a", "b"]}),
    (_leaf("top_pct", ("string", "s"), ("int", 3)), {"field": "s"}),
    (_leaf("top_n", ("string", "s"), ("float", 3.0)), {"field": "s"}),
    (_leaf("top_n", ("string", "s"), ("int", 3), ("bool", True), ("feature", "f")), {"field": "s", "n": 3}),
])
def test_dict_to_filter_node_params(node, params):
    rec = fr._dict_to_filter_node(node)
    assert isinstance(rec, FilterNode) and rec.params == params and rec.children == []


def test_filter_tree_conversion_and_description():
    tree = filt("filtration", filt("and_", _leaf("gt", ("string", "sharpe"), ("float", 1.5)),
                                   _leaf("lt", ("string", "dd"), ("float", 0.2))))
    rec = fr._dict_to_filter_node(tree)
    assert rec.function_name == "filtration" and rec.children[0].function_name == "and_"
    assert [c.function_name for c in rec.children[0].children] == ["gt", "lt"]
    assert fr._describe_dict_filter(tree) == "filtration(and_(gt(sharpe, 1.5), lt))"
    assert fr._describe_dict_filter(filt("filtration")) == "filtration()"
    assert fr._describe_dict_filter(filt("filtration", _leaf("lt"), _leaf("gt"))) == "filtration(lt)"
    with pytest.raises(EvaluationError, match="'filtration.c1' missing required key: type"):
        fr._dict_to_filter_node(filt("filtration", _leaf("lt"), {"node": "x"}))
    assert fr.FILTRATION_NODE_TYPES == frozenset({
        "filtration", "gt", "lt", "gte", "lte", "eq", "neq", "between", "in_", "and_", "or_", "not_",
        "top_pct", "bottom_pct", "top_n", "bottom_n"})


@pytest.mark.parametrize("children", [5, [5], None])
def test_description_of_other_leaves_reads_no_children(children):
    # it names the failing filter in an error message, and must not fail itself
    node = filt("filtration", {"type": "filtration", "node": "lt", "children": children})
    assert fr._describe_dict_filter(node) == "filtration(lt)"


# --------------------------------------------------------- filtration weights

def test_extract_filtration_weights():
    w = {"a": UsefulSignal(weights=np.arange(700.0).reshape(100, 7)),
         "b": UsefulSignal(weights=-np.arange(700.0).reshape(100, 7))}
    assert fr.extract_filtration_weights(w, [], 0).shape == (0, 7)
    assert fr.extract_filtration_weights(w, None, 0).shape == (0, 7)
    assert fr.extract_filtration_weights({}, [], 0).shape == (0, 0)
    got = fr.extract_filtration_weights(w, ["b", "a", "b"], 3.9)
    assert np.array_equal(got, np.stack([w["b"].weights[3], w["a"].weights[3], w["b"].weights[3]]))
    for t in (-1, 100):
        with pytest.raises(IndexError, match=rf"^t={t} out of bounds for weights array with valid range \[0, 100\)$"):
            fr.extract_filtration_weights(w, ["a"], t)
    with pytest.raises(KeyError):
        fr.extract_filtration_weights(w, ["a", "zz", "b"], 0)
    with pytest.raises(TypeError):
        fr.extract_filtration_weights(w, ["a", 3], 0)
    with pytest.raises(TypeError):
        fr.extract_filtration_weights(w, ["a"], "3")
    with pytest.raises(OverflowError):
        fr.extract_filtration_weights(w, ["a"], 2 ** 40)


def test_extract_filtration_weights_refuses_rows_of_another_width():
    # a one-slot row would otherwise be spread across every slot of the output
    w = {"a": UsefulSignal(weights=np.ones((4, 3))), "b": UsefulSignal(weights=np.full((4, 1), 7.0)),
         "z": UsefulSignal(weights=np.ones((4, 0)))}
    for ids, shown in ((["a", "b"], "(1,) into shape (3,)"), (["z", "b"], "(1,) into shape (0,)")):
        with pytest.raises(ValueError, match=rf"^could not broadcast input array from shape {re.escape(shown)}$"):
            fr.extract_filtration_weights(w, ids, 0)


def test_extract_filtration_weights_names_a_missing_none_id():
    with pytest.raises(KeyError) as ei:
        fr.extract_filtration_weights({"a": UsefulSignal(weights=np.ones((2, 2)))}, ["a", None], 0)
    assert ei.value.args == (None,)


class _TruthyEmpty(dict):
    def __bool__(self):
        return True


class _SizedEmpty(tuple):
    def __len__(self):
        return 1


@pytest.mark.parametrize("call, what", [
    (lambda: fr.extract_filtration_weights(_TruthyEmpty(), [], 0), "useful_signals"),
    (lambda: fr.EvaluationContext(_SizedEmpty(), {}, useful_signals={"a": None}, validate_inputs=False), "features"),
])
def test_a_collection_that_claims_items_but_yields_none_is_refused(call, what):
    # its first item used to be read from an exhausted iterator, a crash
    with pytest.raises(ValueError, match=f"^{what} is not empty but yields no item$"):
        call()


def test_graph_cache_on_records_and_refusing_objects():
    rec = types.SimpleNamespace()
    assert fr._graph_cache_get(rec, "_node_identities") is None
    fr._graph_cache_set(rec, "_node_identities", {"root": "x"})
    assert fr._graph_cache_get(rec, "_node_identities") == {"root": "x"}
    frozen = object()
    fr._graph_cache_set(frozen, "_node_identities", {})
    assert fr._graph_cache_get(frozen, "_node_identities") is None
    g = {}
    fr._graph_cache_set(g, "_collect_nodes_cache", 1)
    assert g == {"_collect_nodes_cache": 1} and fr._graph_cache_get(g, "_collect_nodes_cache") == 1


# ------------------------------------------------------- engine types from the host

HOST_TYPES = [
    ("tallowmere.simulator_engine._types", ["EvaluationError", "EvaluationShapeError", "FunctionExecutionError",
                                            "FiltrationResolutionError", "UsefulSignal", "TransformStage"]),
    ("tallowmere.functions.filtrations_evaluation", ["FilterNode", "FiltrationResult", "EmptyFiltrationError",
                                                     "EmptyPoolError"]),
    ("tallowmere.functions.filtrations", ["FiltrationInstance"]),
    ("tallowmere.simulator_engine._combine", ["combine_signal_and_transforms"]),
]


def test_engine_types_are_the_hosts_own_objects():
    import importlib

    for module, names in HOST_TYPES:
        host = importlib.import_module(module)
        for name in names:
            assert getattr(fr, name) is getattr(host, name), name


# The load fails as `from module import name` would: the ImportError of that
# statement for a missing module or name, and a host module's own error when
# it is there but fails to load (an ImportError would pass for "absent").
LOAD_FAILURES = [
    ("missing name", "import tallowmere.simulator_engine._types as t; del t.TransformStage",
     "ImportError cannot import name 'TransformStage' from 'tallowmere.simulator_engine._types'"),
    ("missing module", "sys.modules['tallowmere.simulator_engine._combine'] = None",
     "ModuleNotFoundError import of tallowmere.simulator_engine._combine halted; None in sys.modules"),
    ("broken module", "sys.meta_path.insert(0, Broken('tallowmere.functions.filtrations_evaluation'))",
     "RuntimeError host module broken"),
]


@pytest.mark.parametrize("prepare, expected", [c[1:] for c in LOAD_FAILURES], ids=[c[0] for c in LOAD_FAILURES])
def test_evaluator_load_fails_with_the_hosts_import_error(load_outcome, prepare, expected):
    assert load_outcome("tallowmere.simulator_engine.formula_runner", prepare, broken="host module broken") == expected