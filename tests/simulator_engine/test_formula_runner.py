"""evaluate(): entry, collection, row loop, filtrations, reductions, states, finishing."""

from __future__ import annotations

import copy

import numpy as np
import pytest

from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine._types import (
    EvaluationError, EvaluationShapeError, FiltrationResolutionError, FunctionExecutionError,
    SignalStats, TransformStage, UsefulSignal)

from evaluator_kit import (AddOp, Entry, MeanReduction, NegOp, PnlTiltReduction, RollingSumOp, TestRegistry, default_entries,
                           feat, filt, lit, red, rot)


def rolling_sum_ref(x, w):
    out = np.full_like(x, np.nan)
    for t in range(w - 1, len(x)):
        out[t] = x[t - w + 1:t + 1].sum(axis=0)
    return out


def veil(x, universe):
    return np.where((universe == 0.0) | np.isnan(universe), np.nan, x)


# ----------------------------------------------------------------- row loop

def test_signal_graph_matches_reference_with_universe(era, make_context):
    close, volume = era["features"]
    universe = np.ones((era["T"], era["N"]))
    universe[3, 1] = 0.0
    universe[5, 2] = np.nan
    universe[6, 0] = -0.0
    universe[7, 3] = 5e-324  # the smallest subnormal is inside
    ctx = make_context(universe=universe)
    g = rot("add", rot("rolling_sum", feat("close"), lit("int", 3)), rot("neg", feat("volume")))
    result = fr.evaluate(g, ctx)
    weights, states = result
    inside = np.isfinite(universe) & (universe != 0.0)
    c, v = veil(close, universe), veil(volume, universe)
    expected = rolling_sum_ref(np.where(inside, c, np.nan), 3) + (-v)
    expected = np.where(inside & np.isfinite(expected), expected, np.nan)
    expected[:2] = np.nan  # warm-up rows of a window of 3
    np.testing.assert_allclose(weights, expected, rtol=1e-12, atol=1e-12)
    assert weights.flags.c_contiguous and weights.dtype == np.float64
    assert list(states) == ["root.c0"] and states["root.c0"]["count"] == era["T"]
    assert ctx.roster_veil.dtype == np.uint8 and ctx.current_day_index == era["T"] - 1
    assert ctx.registers.shape == (6, era["N"])
    np.testing.assert_array_equal(ctx.registers[-1], weights[-1])  # the root's register holds its last row
    assert result.nan_source == {} and result.node_outputs == {}


@pytest.mark.parametrize("feature_strided", [False, True])
@pytest.mark.parametrize("universe_strided", [False, True])
def test_feature_leaves_veiled_bit_for_bit(make_context, feature_strided, universe_strided):
    # Leaves are copied through the universe's veil on every layout: the
    # feature's own bits (signed zeros, NaN payloads) kept inside, NaN outside.
    T, N = 3, 37  # rows longer than a vector lane, with a tail
    rng = np.random.default_rng(5)
    x = rng.standard_normal((T, N))
    x[0, :4] = [-0.0, 0.0, np.inf, -np.inf]
    x.view(np.uint64)[1, 5] = 0x7ff8000000000abc  # a NaN with a payload
    u = np.ones((T, N))
    u[0, 6:10] = [0.0, -0.0, np.nan, -np.nan]
    u[1, 1:5] = [5e-324, -5e-324, np.inf, -np.inf]  # all inside
    u[2, ::3] = 0.0
    xs = np.asfortranarray(x) if feature_strided else x
    us = np.asfortranarray(u) if universe_strided else u
    ctx = make_context(features=(xs,), index={"x": 0}, universe=us)
    ctx._collect_node_outputs = True
    result = fr.evaluate(rot("neg", feat("x")), ctx)
    leaf = result.node_outputs["root.c0"]
    expected = np.where((u == 0.0) | np.isnan(u), np.nan, x)
    assert leaf.view(np.uint64).tobytes() == expected.view(np.uint64).tobytes()


@pytest.mark.parametrize("node, value", [
    (lit("float", 2.5), 2.5), (lit("int", 3), 3.0), (lit("string", "x"), 0.0),
    (lit("bool", True), 1.0), (lit("bool", 0), 0.0),
])
def test_literal_roots(make_context, era, node, value):
    ctx = make_context()
    w = np.asarray(fr.evaluate(node, ctx))
    assert w.shape == (era["T"], era["N"]) and np.all(w == value)
    assert np.all(ctx.registers[-1] == value)
    # A float literal under an operator fills its register once; every row still reads it.
    g = rot("add", feat("close"), lit("float", value))
    close = era["features"][0]
    np.testing.assert_array_equal(np.asarray(fr.evaluate(g, make_context())), close + value)


def test_roster_veil_from_universe_and_caller_veil_kept(make_context):
    feats = (np.arange(5.0).reshape(1, 5),)
    universe = np.array([[1.0, 0.0, np.nan, np.inf, -2.5]])
    ctx = make_context(features=feats, index={"x": 0}, universe=universe)
    w = np.asarray(fr.evaluate(feat("x"), ctx))
    assert ctx.roster_veil.tolist() == [[1, 0, 0, 0, 1]]
    assert np.array_equal(np.isnan(w[0]), [False, True, True, False, False])
    mine = np.zeros((1, 5), dtype=np.uint8)
    ctx2 = make_context(features=feats, index={"x": 0}, roster_veil=mine)
    fr.evaluate(feat("x"), ctx2)
    assert ctx2.roster_veil is mine
    ctx3 = make_context(features=feats, index={"x": 0})
    fr.evaluate(feat("x"), ctx3)
    assert ctx3.roster_veil.tolist() == [[1] * 5]


def test_zero_rows_and_no_features(make_context):
    ctx = make_context(features=(np.zeros((0, 4)),), index={"x": 0}, current_day_index=7)
    w, s = fr.evaluate(rot("rolling_sum", feat("x"), lit("int", 3)), ctx)
    assert w.shape == (0, 4) and ctx.current_day_index == 7
    with pytest.raises(EvaluationError, match="^No features provided$"):
        fr.evaluate(feat("x"), make_context(features=(), index={}))


@pytest.mark.parametrize("features, shown", [
    (np.ones((3, 4)), "shape (4,)"),           # one matrix passed bare: its rows are the "features"
    ((np.ones(4),), "shape (4,)"),
    ((np.ones((2, 3, 4)),), "shape (2, 3, 4)"),
])
def test_features_that_are_not_matrices(make_context, features, shown):
    ctx = make_context(features=features, index={"x": 0})
    with pytest.raises(EvaluationError) as err:
        fr.evaluate(feat("x"), ctx)
    assert str(err.value) == (f"Feature 'feature_0' must be a (T, N_alloc) matrix, got {shown}; "
                              "features is a tuple of such matrices")


class _Recorder:
    """Bound instance: records its calls, returns the sum of its inputs."""

    stateful = False

    def __init__(self):
        self.calls = []

    def __call__(self, *rows, **kw):
        self.calls.append((rows, kw))
        return np.sum(rows, axis=0) if rows else np.zeros(5)


def test_argument_rows_for_registry_instances(make_context, era):
    close = era["features"][0]
    # The float fills the schema's factor; the int and string literals are never rows.
    w = np.asarray(fr.evaluate(rot("scale", feat("close"), lit("float", 2.0), lit("int", 7), lit("string", "g")),
                               make_context()))
    np.testing.assert_array_equal(w, 2.0 * close)
    # Without schema names a float child is a data row.
    w = np.asarray(fr.evaluate(rot("add", feat("close"), lit("float", 10.0)), make_context()))
    np.testing.assert_array_equal(w, close + 10.0)
    with pytest.raises(FunctionExecutionError, match="expects 1 data args, got 2"):
        fr.evaluate(rot("scale", feat("close"), lit("float", 2.0), lit("float", 3.0)), make_context())


def test_bound_instances_get_views_without_context(make_context, era):
    rec = _Recorder()
    g = rot("custom", feat("close"), lit("int", 7), lit("float", 0.5))
    ctx = make_context()
    result = fr.evaluate(g, ctx, bound_function_instances={"root": rec})
    close = era["features"][0]
    assert len(rec.calls) == era["T"] and all(kw == {} for _, kw in rec.calls)
    rows, _ = rec.calls[0]
    assert len(rows) == 3 and rows[1].tolist() == [7.0] * era["N"] and rows[2].tolist() == [0.5] * era["N"]
    assert rows[0].base is ctx.registers  # register views, not copies
    np.testing.assert_array_equal(np.asarray(result), (close + 7.0) + 0.5)
    assert set(result.node_outputs) == {"root.c0", "root.c1", "root.c2", "root"}
    assert "_collect_nodes_cache" in g
    # A second call reuses the cached tables, even with another feature order.
    swapped = make_context(features=era["features"][::-1], index={"close": 1, "volume": 0})
    again = fr.evaluate(g, swapped, bound_function_instances={"root": _Recorder()})
    np.testing.assert_array_equal(np.asarray(again), (close + 7.0) + 0.5)
    with pytest.raises(FunctionExecutionError, match=r"^Bound function instance missing for path 'root' "
                                                     r"\(function 'custom'\)$"):
        fr.evaluate(g, make_context(), bound_function_instances={})
    with pytest.raises(FunctionExecutionError, match="Bound function instance is None for node 'root'"):
        fr.evaluate(copy.deepcopy(g), make_context(), bound_function_instances={"root": None})


@pytest.mark.parametrize("literal", [lit("float", 5.0), lit("int", 5)], ids=["float", "int"])
def test_literal_rows_are_written_each_row_under_a_bound_instance(make_context, era, literal):
    # A bound instance is handed views of the registers; one that changes its
    # inputs changes them for that row only, as every leaf is written afresh
    # at each row.
    class Scribbler:
        stateful = False

        def __call__(self, x, w):
            out = x + w
            w[:] = -100.0
            return out

    close = era["features"][0]
    w = np.asarray(fr.evaluate(rot("custom", feat("close"), literal), make_context(),
                               bound_function_instances={"root": Scribbler()}))
    np.testing.assert_array_equal(w, close + 5.0)


@pytest.mark.parametrize("graph", [
    rot("probe", feat("close")),
    rot("probe", rot("demean", rot("demean", feat("close")))),  # over nodes on the kernel lane
    rot("demean", rot("probe", rot("demean", feat("close")))),
], ids=["alone", "over_kernel_lane", "between_kernel_lanes"])
def test_unbound_call_sees_context_and_row(make_context, era, graph):
    from tallowmere import _onsite_reshapers as rs
    seen = []

    class Probe(NegOp):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            seen.append(ctx_ref[0].current_day_index)
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    reg = TestRegistry([Entry("probe", "rotation", Probe), Entry("demean", "rotation", rs.LatitudinalDemean)])
    ctx_ref = [make_context(registry_=reg)]
    fr.evaluate(graph, ctx_ref[0])
    assert seen == list(range(era["T"]))
    assert ctx_ref[0].current_day_index == era["T"] - 1


def test_kernel_lane_graph_leaves_the_last_row_index(make_context, era):
    from tallowmere import _onsite_reshapers as rs
    from tallowmere.functions.rotations import _boilerplate

    reg = TestRegistry([Entry("demean", "rotation", rs.LatitudinalDemean)])
    ctx = make_context(registry_=reg, current_day_index=-3)
    assert _boilerplate._kernel_lane_eligible(rs.LatitudinalDemean(), ctx, 1, era["N"])
    w = np.asarray(fr.evaluate(rot("demean", feat("close")), ctx))
    close = era["features"][0]
    np.testing.assert_allclose(w, close - close.mean(axis=1, keepdims=True), rtol=0, atol=1e-12)
    assert ctx.current_day_index == era["T"] - 1
    np.testing.assert_array_equal(ctx.registers[-1], w[-1])


# ---------------------------------------------------------- operator errors

class _Bad:
    def __init__(self, mode):
        self.mode = mode

    stateful = False

    def __call__(self, *rows, **kw):
        ctx = kw["context"]
        if self.mode == "raise" and ctx.current_day_index == 7:
            raise ValueError("boom")
        if self.mode == "f32":
            return np.zeros(5, dtype=np.float32)
        if self.mode == "short":
            return np.zeros(4)
        if self.mode == "scalar":
            return 1.5
        return np.zeros(5)


@pytest.mark.parametrize("mode, exc, message", [
    ("raise", FunctionExecutionError, "Function 'bad' failed at row 7: boom"),
    ("f32", EvaluationShapeError, "Function 'bad' returned dtype float32, expected float64 at row 0"),
    ("short", EvaluationShapeError, "Function 'bad' returned shape (4,), expected (5,) at row 0"),
])
def test_operator_failures_are_wrapped(make_context, mode, exc, message):
    reg = TestRegistry([Entry("bad", "rotation", lambda **kw: _Bad(mode))])
    with pytest.raises(exc) as ei:
        fr.evaluate(rot("bad", feat("close")), make_context(registry_=reg))
    assert str(ei.value) == message
    if mode == "raise":
        assert isinstance(ei.value.__cause__, ValueError)


def test_scalar_result_fills_row(make_context):
    reg = TestRegistry([Entry("bad", "rotation", lambda **kw: _Bad("scalar"))])
    assert np.all(np.asarray(fr.evaluate(rot("bad", feat("close")), make_context(registry_=reg))) == 1.5)


@pytest.mark.parametrize("graph, kwargs, exc, message", [
    (rot("neg", feat("nope")), {}, EvaluationError, "Feature 'nope' not in context"),
    (rot("mystery", feat("close")), {}, FunctionExecutionError,
     "Function 'mystery' at node 'root' is not bound and cannot be instantiated from the evaluation registry"),
    (rot("neg", rot("rolling_sum", feat("close"), config={"window": 5, "A": 3, "N_alloc": 10})), {},
     FunctionExecutionError, "Function 'rolling_sum' at node 'root.c0' config contains engine-only parameter(s): A, N_alloc"),
    (rot("neg", {"node": "close"}), {}, EvaluationError, "Graph node 'root.c0' missing required key: type"),
    (rot("rolling_sum", feat("close"), lit("int", 3)), {"function_states": {}}, EvaluationError,
     "Function state keys do not match graph tree structure"),
    (rot("neg", feat("close")), {"function_states": {"root.c9": {"count": 1}}}, EvaluationError,
     "Function state keys do not match graph tree structure"),
])
def test_evaluation_errors(make_context, graph, kwargs, exc, message):
    with pytest.raises(exc) as ei:
        fr.evaluate(graph, make_context(), **kwargs)
    assert str(ei.value) == message


def test_virtualization_config_checks(make_context):
    entries = default_entries() + [Entry("virt", "rotation", NegOp, {"window": {}, "method": {}},
                                         family="virtualization"),
                                   Entry("virt0", "rotation", NegOp, None, family="virtualization")]
    reg = TestRegistry(entries)
    g = rot("virt", feat("close"), config={"window": 1, "lag": 2, "alpha": 3})
    with pytest.raises(FunctionExecutionError, match=r"config contains unknown parameter\(s\): alpha, lag$"):
        fr.evaluate(g, make_context(registry_=reg))
    with pytest.raises(FunctionExecutionError, match=r"'virt0' at node 'root' config contains unknown "
                                                     r"parameter\(s\): b, z$"):
        fr.evaluate(rot("virt0", feat("close"), config={"z": 1, "b": 2}), make_context(registry_=reg))


def test_feature_shape_messages(make_context):
    feats = (np.zeros((12, 5)), np.zeros((12, 4)))
    ctx = make_context(features=feats, validate_inputs=False)
    with pytest.raises(EvaluationShapeError, match=r"^Function 'neg' input feature 'volume' has shape \(12, 4\), "
                                                   r"expected \(12, 5\)$"):
        fr.evaluate(rot("neg", feat("volume")), ctx)
    with pytest.raises(EvaluationShapeError, match=r"^Feature 'volume' has shape \(12, 4\), expected \(12, 5\)$"):
        # (data-NaN features keep the single-leaf shortcut out of the way)
        fr.evaluate(feat("volume"), make_context(features=feats, validate_inputs=False),
                    data_nan_features=["other"])


@pytest.mark.parametrize("graph, kw", [
    (feat("close"), {}),                                          # leaf shortcut
    (feat("close"), {"data_nan_features": ["other"]}),            # the same leaf in the row loop
    (rot("rolling_sum", feat("close"), lit("int", 2)), {}),
])
@pytest.mark.parametrize("negative, position", [(-1, 1), (-2, 0)])
def test_unvalidated_negative_feature_index_reads_as_the_shortcuts_read_it(make_context, era, graph, kw,
                                                                           negative, position):
    # Without validation an index is used as the features tuple indexes it:
    # the leaf shortcut took the matrix counted from the end, the row loop
    # refused the leaf as "not in context".
    want, _ = fr.evaluate(copy.deepcopy(graph), make_context(index={"close": position}, validate_inputs=False), **kw)
    got, _ = fr.evaluate(copy.deepcopy(graph), make_context(index={"close": negative}, validate_inputs=False), **kw)
    assert np.asarray(got).tobytes() == np.asarray(want).tobytes()


# ------------------------------------------------------------------ states

@pytest.mark.parametrize("k", [0, 1, 4, 7, 12])
def test_states_round_trip_between_batches(era, registry, k):
    close, volume = era["features"]
    T = era["T"]
    g = lambda: rot("add", rot("rolling_sum", feat("close"), lit("int", 3)),  # noqa: E731
                    rot("rolling_sum", rot("neg", feat("volume")), lit("int", 5)))
    whole, _ = fr.evaluate(g(), fr.EvaluationContext((close, volume), {"close": 0, "volume": 1}, registry=registry))
    first, st = fr.evaluate(g(), fr.EvaluationContext((close[:k], volume[:k]), {"close": 0, "volume": 1},
                                                      registry=registry))
    second, st2 = fr.evaluate(g(), fr.EvaluationContext((close[k:], volume[k:]), {"close": 0, "volume": 1},
                                                        registry=registry), st)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert set(st2) == {"root.c0", "root.c1"} and st2["root.c1"]["count"] == T
    assert all(name == "rolling_sum" for name, _ in registry.restored)
    # Saved states also travel as FunctionState records and through their byte form.
    records = {key: fr.FunctionState.from_bytes(fr.FunctionState("rolling_sum", v).to_bytes())
               for key, v in st.items()}
    again, _ = fr.evaluate(g(), fr.EvaluationContext((close[k:], volume[k:]), {"close": 0, "volume": 1},
                                                     registry=registry), records)
    np.testing.assert_array_equal(again, second)


def test_restore_record_carries_name_version_and_data(make_context, registry):
    captured = []
    orig = registry.create_instance_from_state

    def spy(name, state, **params):
        captured.append(state)
        return orig(name, state, **params)

    registry.create_instance_from_state = spy
    saved = {"count": 2, "window": 3, "ring": [[0.0] * 5] * 3}
    fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), make_context(), {"root": saved})
    (state,) = captured
    assert (state.function_name, state.function_version, state.data) == ("rolling_sum", 1, saved)
    assert state.name == "rolling_sum" and state.state_data is saved
    # An empty saved payload creates a fresh instance.
    before = len(captured)
    fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), make_context(), {"root": {}})
    assert len(captured) == before


def test_a_checkpoint_record_of_another_operator_is_refused_at_its_node(make_context, registry):
    data = fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), make_context())[1]["root"]
    record = fr.FunctionState("other_sum", data)
    with pytest.raises(ValueError, match="^State function_name 'other_sum' does not match 'rolling_sum'$"):
        fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), make_context(), {"root": record})
    assert registry.restored == []
    # Under its own name the same record restores.
    fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), make_context(),
                {"root": fr.FunctionState("rolling_sum", data)})
    assert [name for name, _ in registry.restored] == ["rolling_sum"]


def test_warmup_shortened_by_restored_count(make_context, era, registry):
    g = rot("rolling_sum", feat("close"), lit("int", 10))
    ring = [[0.0] * era["N"]] * 10
    w, _ = fr.evaluate(g, make_context(), {"root": {"count": 7, "window": 10, "ring": ring}})
    assert np.isnan(w[:2]).all() and not np.isnan(w[3:]).any()
    w, _ = fr.evaluate(g, make_context(), {"root": {"count": 12, "window": 10, "ring": ring}})
    assert not np.isnan(w).any()


def test_get_state_failure_is_logged_and_reraised(make_context, monkeypatch):
    events = []

    class Logger:
        def error(self, event, **fields):
            events.append((event, fields))

    class Broken(RollingSumOp):
        def get_state(self):
            raise RuntimeError("no state")

    monkeypatch.setattr(fr, "_logger", Logger())
    reg = TestRegistry([Entry("broken", "rotation", Broken, stateful=True)])
    with pytest.raises(RuntimeError, match="^no state$"):
        fr.evaluate(rot("broken", feat("close")), make_context(registry_=reg))
    ((event, fields),) = events
    assert event == "formula_runner.get_state_failed"
    assert list(fields) == ["instance_id", "node_id", "function_name"]
    assert fields["node_id"] == "root" and fields["function_name"] == "broken"


def test_collect_states_off(make_context):
    ctx = make_context()
    ctx._collect_states = False
    _, states = fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), ctx)
    assert states == {}



def _probe_context(ctx, attrs):
    """ctx as an instance of a subclass whose class attributes are attrs."""
    ctx.__class__ = type("ProbeContext", (type(ctx),), attrs)
    return ctx


def _raising(exc):
    def get(self):
        raise exc("probe")
    return property(get)


@pytest.mark.parametrize("attrs, states", [
    ({"_collect_states": _raising(AttributeError)}, "kept"),  # absent: the default
    ({"_collect_states": _raising(RuntimeError)}, RuntimeError),  # any other error propagates
    ({"__getattr__": lambda self, name: False if name == "_collect_states" else object.__getattribute__(self, name)},
     "none"),  # an attribute hook answers for what the instance lacks
])
def test_optional_context_attributes(make_context, attrs, states):
    ctx = _probe_context(make_context(), attrs)
    g = rot("rolling_sum", feat("close"), lit("int", 3))
    if states is RuntimeError:
        with pytest.raises(RuntimeError, match="^probe$"):
            fr.evaluate(g, ctx)
        return
    _, got = fr.evaluate(g, ctx)
    assert (got != {}) == (states == "kept")


# --------------------------------------------------------------- data NaN

def test_data_nan_tracking(make_context, era):
    g = rot("add", rot("neg", rot("neg", feat("close"))), feat("volume"))
    result = fr.evaluate(g, make_context(), data_nan_features=["close"])
    assert result.nan_source == {"root.c0.c0.c0": "data_nan", "root.c0.c0": "data_nan", "root.c0": "data_nan"}
    assert np.isnan(np.asarray(result)).all()
    # A rotation over a tagged and a finite child is not tagged.
    r2 = fr.evaluate(rot("add", feat("close"), feat("volume")), make_context(), data_nan_features={"close"})
    assert r2.nan_source == {"root.c0": "data_nan"}
    # A window literal child is never all NaN, so the node is never tagged.
    r3 = fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), make_context(), data_nan_features=["close"])
    assert "root" not in r3.nan_source and fr.evaluate(feat("close"), make_context()).nan_source == {}


def test_precomputed_node_outputs(make_context, era):
    ctx = make_context()
    ctx._precomputed_node_outputs = {"cid-1": np.full((1, era["N"]), 4.0)}
    ctx._precomputed_node_nan_source = {"cid-2": "data_nan"}
    g = rot("add", dict(rot("neg", feat("close")), canonical_id="cid-1"),
            dict(feat("volume"), canonical_id="cid-2"))
    result = fr.evaluate(g, ctx)
    # The tagged leaf reads as NaN; the precomputed row is used for every row.
    assert np.isnan(np.asarray(result)).all()
    assert np.all(result.node_outputs["root.c0"] == 4.0)
    assert result.nan_source == {"root.c1": "data_nan"}
    ctx._precomputed_node_outputs = {"cid-1": np.zeros(3)}
    with pytest.raises(EvaluationShapeError, match=r"^Precomputed node 'cid-1' returned shape \(3,\), "
                                                   r"expected \(5,\) at row 0$"):
        fr.evaluate(g, ctx)


# ------------------------------------------------------- strategy graphs

@pytest.fixture
def pool(era):
    rng = np.random.default_rng(3)
    T, N = era["T"], era["N"]
    meta = {"s1": 2.0, "s2": 0.5, "s3": 1.2}
    return {sid: UsefulSignal(weights=rng.normal(size=(T, N)), pnl=rng.normal(size=(T, 2)),
                              metadata=SignalStats(sharpe=s)) for sid, s in meta.items()}


def gt(field, value):
    return filt("gt", lit("string", field), lit("float", value))


def test_stateless_reduction_over_filtration(make_context, pool):
    g = red("mean_reduce", filt("filtration", gt("sharpe", 1.0)))
    ctx = make_context(useful_signals=pool)
    w = np.asarray(fr.evaluate(g, ctx))
    np.testing.assert_array_equal(w, (pool["s1"].weights + pool["s3"].weights) / 2)
    assert ctx.extraction_buffer.shape == (2, 5)
    # Without a filtration every signal takes part, in sorted id order.
    w_all = np.asarray(fr.evaluate(red("mean_reduce"), make_context(useful_signals=pool)))
    np.testing.assert_array_equal(w_all, ((pool["s1"].weights + pool["s2"].weights) + pool["s3"].weights) / 3)


def test_or_filter_with_empty_branch_fails(make_context, pool):
    # each node of the tree is resolved on its own: the empty branch fails the
    # evaluation although the whole tree passes s1
    g = red("mean_reduce", filt("filtration", filt("or_", gt("sharpe", 5.0), gt("sharpe", 1.5))))
    with pytest.raises(EvaluationError, match=r"^Filtration returned 0 signals for filters: gt\(sharpe, 5\.0\)$"):
        fr.evaluate(g, make_context(useful_signals=pool))
    g = red("mean_reduce", filt("filtration", filt("or_", gt("sharpe", 1.9), gt("sharpe", 1.5))))
    w = np.asarray(fr.evaluate(g, make_context(useful_signals=pool)))
    np.testing.assert_array_equal(w, pool["s1"].weights)


def test_filtration_errors(make_context, pool):
    with pytest.raises(EvaluationError) as ei:
        fr.evaluate(red("mean_reduce", filt("filtration", gt("sharpe", 9.0))), make_context(useful_signals=pool))
    # the leaf comes before its wrapper and fails first
    assert str(ei.value) == "Filtration returned 0 signals for filters: gt(sharpe, 9.0)"
    assert ei.value.filter_diagnostics["passing_count"] == 0 and ei.value.__cause__ is not None
    bad = red("mean_reduce", filt("filtration", filt("gt", lit("float", 1.0))))
    with pytest.raises(FiltrationResolutionError) as ei:
        fr.evaluate(bad, make_context(useful_signals=pool))
    assert str(ei.value).startswith("Filtration resolution failed for filters: gt(1.0): KeyError: ")
    assert ei.value.filter_diagnostics == {"passing_count": 0, "cause": "KeyError"}


def _sharpe_filter(op, value):
    return filt("filtration", filt(op, lit("string", "sharpe"), lit("float", value)))


@pytest.mark.parametrize("graph, expected", [
    # the inner reduction's filter (b) is visited after the outer one's (a)
    (red("mean_reduce", _sharpe_filter("gt", 1.8), red("mean_reduce", _sharpe_filter("lt", 1.0))), 1.0),
    (red("mean_reduce", _sharpe_filter("gt", 1.0), red("mean_reduce", _sharpe_filter("lt", 1.0))), 2.0),
    # only the first filtration child chooses the signals (a and c)
    (red("mean_reduce", _sharpe_filter("gt", 1.0), _sharpe_filter("gt", 1.8)), 2.0),
    (rot("add", red("mean_reduce", _sharpe_filter("lt", 1.0)), red("mean_reduce", _sharpe_filter("gt", 1.8))), 3.0),
])
def test_reduction_combines_its_own_filters_signals(make_context, era, graph, expected):
    T, N = era["T"], era["N"]
    pool = {sid: UsefulSignal(weights=np.full((T, N), w), metadata=SignalStats(sharpe=s))
            for sid, w, s in (("a", 1.0, 2.0), ("b", 2.0, 0.5), ("c", 3.0, 1.5))}
    np.testing.assert_array_equal(np.asarray(fr.evaluate(graph, make_context(useful_signals=pool))),
                                  np.full((T, N), expected))


def test_stateful_reduction_receives_pnl(make_context, pool, era):
    created = []
    reg = TestRegistry(default_entries())
    orig = reg.create_instance
    reg.create_instance = lambda name, **kw: created.append(orig(name, **kw)) or created[-1]
    g = red("pnl_tilt", filt("filtration", gt("sharpe", 1.0)), lit("int", 3), lit("string", "net"))
    ctx = make_context(registry_=reg, useful_signals=pool, column_labels=["gross_returns", "net"])
    w, states = fr.evaluate(g, ctx)
    (inst,) = created
    assert len(inst.calls) == era["T"]
    np.testing.assert_array_equal(inst.calls[4], [pool["s1"].pnl[4, 1], pool["s3"].pnl[4, 1]])
    assert states["root"]["count"] == era["T"] and np.isnan(w[:2]).all()
    # signal_pnl_vectors take precedence over the pnl matrices.
    created.clear()
    ctx2 = make_context(registry_=reg, useful_signals=pool, signal_pnl_vectors={"s1": {"net": 0.5}})
    fr.evaluate(g, ctx2)
    np.testing.assert_array_equal(created[0].calls[0], [0.5, 0.0])
    with pytest.raises(EvaluationError, match=r"^PnL column 'net' not found in column_labels: \['gross_returns'\]$"):
        fr.evaluate(g, make_context(registry_=reg, useful_signals=pool, column_labels=["gross_returns"]))


def test_cold_start_pre_fills_from_the_last_rows(make_context, pool, era):
    created = []
    reg = TestRegistry(default_entries())
    orig = reg.create_instance_from_state
    reg.create_instance_from_state = lambda *a, **kw: created.append(orig(*a, **kw)) or created[-1]
    g = red("pnl_tilt", lit("int", 5))
    saved = {"root": {"count": 3, "window": 5, "history": [[0.0, 0.0, 0.0]] * 3}}
    ctx = make_context(registry_=reg, useful_signals=pool, column_labels=["gross_returns"])
    w = np.asarray(fr.evaluate(g, ctx, copy.deepcopy(saved), True))
    (inst,) = created
    # The rows already seen are read after the pre-fill, whose two rows bring the
    # count to the window: nothing is blanked. A warm restart from the same state
    # blanks the one warm-up row (4) its 3 seen rows leave.
    assert not np.isnan(w).any()
    w_warm = np.asarray(fr.evaluate(g, make_context(registry_=reg, useful_signals=pool,
                                                    column_labels=["gross_returns"]), copy.deepcopy(saved), False))
    assert np.isnan(w_warm[0]).all() and not np.isnan(w_warm[1:]).any()
    # the two rows the window lacks (the last two) before row 0, then every row
    T = era["T"]
    tail = [np.array([pool[s].pnl[t, 0] for s in sorted(pool)]) for t in (T - 2, T - 1)]
    assert len(inst.calls) == T + 2
    np.testing.assert_array_equal(inst.calls[:2], tail)
    np.testing.assert_array_equal(inst.calls[2], [pool[s].pnl[0, 0] for s in sorted(pool)])
    with pytest.raises(EvaluationError, match="PnL column 'gross_returns' not found"):
        fr.evaluate(g, make_context(registry_=reg, useful_signals=pool, column_labels=["net"]),
                    copy.deepcopy(saved), True)


def test_reduction_without_useful_signals_fails(make_context):
    with pytest.raises(TypeError):
        fr.evaluate(red("mean_reduce"), make_context())


@pytest.mark.parametrize("graph, states", [
    (red("mean_reduce"), None),
    (red("mean_reduce", filt("filtration", gt("sharpe", 0.0))), None),
    (red("pnl_tilt", lit("int", 3)), None),
    # the cold-start pre-fill gathers the same rows
    (red("pnl_tilt", lit("int", 3)), {"root": {"count": 1, "window": 3, "history": [[0.0, 0.0]]}}),
])
def test_a_weight_row_of_one_slot_is_not_spread_over_the_row(make_context, era, graph, states):
    # Unvalidated contexts reach the row loop with whatever weights they hold:
    # signal b's single column would have broadcast across all N slots and
    # been combined as if it were b's weights.
    T, N = era["T"], era["N"]
    pool = {"a": UsefulSignal(weights=np.ones((T, N)), pnl=np.zeros((T, 1)), metadata=SignalStats(sharpe=1.0)),
            "b": UsefulSignal(weights=np.full((T, 1), 5.0), pnl=np.zeros((T, 1)), metadata=SignalStats(sharpe=2.0))}
    made = []
    reg = TestRegistry(default_entries())
    for op in ("create_instance", "create_instance_from_state"):
        orig = getattr(reg, op)
        setattr(reg, op, lambda *a, _orig=orig, **kw: made.append(_orig(*a, **kw)) or made[-1])
    ctx = make_context(registry_=reg, useful_signals=pool, column_labels=["gross_returns"], validate_inputs=False)
    with pytest.raises(ValueError, match=fr"^could not broadcast input array from shape \(1,\) into shape \({N},\)$"):
        fr.evaluate(graph, ctx, states, states is not None)
    # refused before the reduction saw a single row
    assert all(inst.calls == [] for inst in made if hasattr(inst, "calls"))


# ------------------------------------------------------- transform pipeline

def test_transform_pipeline_combines_private_copy(make_context, era, registry):
    g = rot("rolling_sum", feat("close"), lit("int", 3))
    snapshot = copy.deepcopy(g)
    ctx = make_context(transform_pipeline=[TransformStage(name="sign", options=["neg"], default="neg")])
    w, states = fr.evaluate(g, ctx)
    assert g == snapshot and ctx.transform_pipeline == []
    assert list(states) == ["root"]  # the signal's own key, though it now sits at root.c0
    np.testing.assert_allclose(w[2:], -rolling_sum_ref(era["features"][0], 3)[2:], rtol=1e-12)
    ctx2 = make_context(transform_pipeline=[TransformStage(name="sign", default="neg")],
                        transforms_already_combined=True)
    w2, _ = fr.evaluate(g, ctx2)
    assert len(ctx2.transform_pipeline) == 1
    np.testing.assert_allclose(w2[2:], rolling_sum_ref(era["features"][0], 3)[2:], rtol=1e-12)


@pytest.mark.parametrize("stage, kind", [("sign", "str"), (1, "int"), (None, "NoneType")])
def test_a_pipeline_entry_that_is_no_stage_is_refused(make_context, stage, kind):
    ctx = make_context(transform_pipeline=[stage])
    with pytest.raises(EvaluationError, match=f"^Transform stage must be a mapping or a TransformStage; got {kind}$"):
        fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), ctx)


@pytest.mark.parametrize("k", [1, 5])
def test_transform_pipeline_states_round_trip_between_batches(era, registry, k):
    # The combined root ("neg", at path "root") must not take the signal's
    # saved state, whose identity is "root" too.
    close, volume = era["features"]
    T = era["T"]

    def run(rows, states=None):
        ctx = fr.EvaluationContext((close[rows], volume[rows]), {"close": 0, "volume": 1}, registry=registry,
                                   transform_pipeline=[TransformStage(name="sign", options=["neg"], default="neg")])
        return fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 3)), ctx, states)

    whole, _ = run(slice(0, T))
    first, st = run(slice(0, k))
    second, st2 = run(slice(k, T), st)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert list(st2) == ["root"] and st2["root"]["count"] == T


def test_a_shared_subgraph_under_a_pipeline_keeps_a_state_per_place(era, registry):
    # The states of a graph that holds one subtree twice resume the same graph
    # written out as a tree (as it is once stored and read back), and the other way round.
    close, volume = era["features"]
    T = era["T"]
    x = rot("rolling_sum", feat("close"), lit("int", 3))
    shared = rot("add", x, x)
    tree = copy.deepcopy(rot("add", x, copy.deepcopy(x)))

    def run(g, rows, states=None):
        ctx = fr.EvaluationContext((close[rows], volume[rows]), {"close": 0, "volume": 1}, registry=registry,
                                   transform_pipeline=[TransformStage(name="sign", options=["neg"], default="neg")])
        return fr.evaluate(g, ctx, states)

    whole, states = run(tree, slice(0, T))
    assert sorted(states) == ["root.c0", "root.c1"]
    for first_graph, second_graph in ((shared, tree), (tree, shared)):
        first, st = run(first_graph, slice(0, 5))
        assert sorted(st) == ["root.c0", "root.c1"]
        second, _ = run(second_graph, slice(5, T), st)
        np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert "_state_identity" not in x


@pytest.mark.parametrize("graph, stages", [
    (rot("rolling_sum", feat("close"), lit("int", 2)), ["rolling_sum"]),
    (rot("neg", feat("close")), ["rolling_sum"]),
    (rot("neg", rot("rolling_sum", feat("close"), lit("int", 2))), ["neg", "rolling_sum"]),
], ids=["stateful_over_stateful", "stateless_under_stateful", "two_stages"])
def test_stateful_transform_states_are_kept_apart_from_the_signals(era, registry, graph, stages):
    # A stateful stage added at "root" (or "root.c0") shares its path with the
    # identity of a signal node; each must resume from its own saved state.
    close, volume = era["features"]
    T = era["T"]

    def run(rows, states=None):
        pipeline = [TransformStage(name=f"s{i}", options=[op], default=op) for i, op in enumerate(stages)]
        ctx = fr.EvaluationContext((close[rows], volume[rows]), {"close": 0, "volume": 1}, registry=registry,
                                   transform_pipeline=pipeline)
        return fr.evaluate(graph, ctx, states)

    whole, _ = run(slice(0, T))
    first, st = run(slice(0, 5))
    assert len(st) == len(set(st))
    second, _ = run(slice(5, T), st)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)


# ------------------------------------------------------------ entry point

def test_shortcuts_are_asked_in_order_through_module_attributes(make_context, monkeypatch):
    calls = []

    def can(name, answer):
        def f(*args, **kw):
            calls.append((name, len(args), sorted(kw)))
            return answer
        return f

    monkeypatch.setattr(fr, "_can_use_leaf_fast_path", can("leaf", False), raising=False)
    monkeypatch.setattr(fr, "_evaluate_leaf_fast", lambda g, c: 1 / 0, raising=False)
    monkeypatch.setattr(fr, "_can_use_simple_rank_fast_path", can("rank", True), raising=False)
    monkeypatch.setattr(fr, "_evaluate_simple_rank_fast", lambda g, c: None, raising=False)
    monkeypatch.setattr(fr, "_can_use_longitudinal_fast_path", can("long", True), raising=False)
    sentinel = np.zeros((12, 5))
    monkeypatch.setattr(fr, "_evaluate_longitudinal_fast", lambda g, c: sentinel, raising=False)
    r = fr.evaluate(rot("neg", feat("close")), make_context())
    assert [c[0] for c in calls] == ["leaf", "rank", "long"]
    assert calls[0][1:] == (3, ["data_nan_features"]) and calls[2][1:] == (4, ["data_nan_features"])
    assert r.weights is sentinel and r.states == {}


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "evaluate() takes at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4, 5), {}, "evaluate() takes at most 4 positional arguments (5 given)"),
    ((1, 2), {"bogus": 1}, "evaluate() got an unexpected keyword argument 'bogus'"),
    ((1, 2), {"\udc80x": 1}, "evaluate() got an unexpected keyword argument '\udc80x'"),
    ((1, 2), {"graph": 1}, "evaluate() got multiple values for keyword argument 'graph'"),
])
def test_argument_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as ei:
        fr.evaluate(*args, **kwargs)
    assert str(ei.value) == message


def test_keyword_binding(make_context, era):
    ctx = make_context()
    w = np.asarray(fr.evaluate(context=ctx, graph=feat("close")))
    np.testing.assert_array_equal(w, era["features"][0])


# ---------------------------------------------------------- node collection

class _Any(NegOp):
    def __init__(self, N_alloc=None, **params):
        super().__init__(N_alloc=N_alloc)
        self.params = params


@pytest.mark.parametrize("schema, children, config, params", [
    ([{"name": "window", "type": "int"}, {"name": "min_periods", "type": "int"}],
     [lit("int", 20), lit("int", 5)], None, {"window": 20, "min_periods": 5}),
    (None, [lit("int", 20), lit("int", 5)], None, {"window": 5}),
    (None, [lit("string", "net"), lit("string", "gross"), lit("bool", True)], None,
     {"pnl_column": "net", "invert": True}),
    ([{"name": "window", "type": "int"}], [lit("int", 9)], {"window": 3, "lag": 1}, {"window": 9, "lag": 1}),
    ([{"name": "alpha", "type": "float"}], [lit("int", 4)], None, {"alpha": 4}),
])
def test_literal_children_become_parameters(make_context, schema, children, config, params):
    reg = TestRegistry([Entry("op", "rotation", _Any, schema)])
    node = rot("op", feat("close"), *children)
    if config is not None:
        node["config"] = config
    fr.evaluate(node, make_context(registry_=reg))
    assert reg.created == [("op", params)]


def test_stat_name_for_scaled_operators(make_context):
    reg = TestRegistry([Entry("scaled_by_swing", "rotation", _Any)])
    fr.evaluate(rot("scaled_by_swing", feat("close"), lit("string", "vol")), make_context(registry_=reg))
    assert reg.created == [("scaled_by_swing", {"stat_name": "vol"})]


def test_collection_cache_only_with_bound_instances(make_context):
    g = rot("neg", feat("close"))
    fr.evaluate(g, make_context())
    assert "_collect_nodes_cache" not in g
    fr.evaluate(g, make_context(), bound_function_instances={"root": _Recorder()})
    cache = g["_collect_nodes_cache"]
    assert list(cache) == ["node_info", "feature_ref_names", "float_values", "state_keys", "filtration_nodes",
                           "reduction_nodes"]
    assert list(cache["node_info"]) == ["root.c0", "root"] and cache["feature_ref_names"] == {"root.c0": "close"}


# ------------------------------------------- with the platform's reductions

@pytest.mark.parametrize("k", [2, 6])
def test_real_stateful_reduction_states_round_trip(pool, era, k):
    from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

    N = era["N"]

    def factory(window, invert=False, **kw):
        return ScaledBySwingReduction(window=window, invert=invert, N_alloc=N, A=len(pool))

    def context(rows):
        sigs = {sid: UsefulSignal(weights=s.weights[rows], pnl=s.pnl[rows], metadata=s.metadata)
                for sid, s in pool.items()}
        feats = tuple(f[rows] for f in era["features"])
        return fr.EvaluationContext(feats, dict(era["index"]), useful_signals=sigs, registry=reg,
                                    column_labels=["gross_returns", "net"])

    reg = TestRegistry([Entry("scaled_by_swing", "reduction", factory, [{"name": "window", "type": "int"}],
                              stateful=True)])
    g = lambda: red("scaled_by_swing", filt("filtration", gt("sharpe", 0.0)), lit("int", 4))  # noqa: E731
    T = era["T"]
    whole, _ = fr.evaluate(g(), context(slice(0, T)))
    first, st = fr.evaluate(g(), context(slice(0, k)))
    second, _ = fr.evaluate(g(), context(slice(k, T)), st)
    assert np.isnan(whole[:3]).all() and not np.isnan(whole[3:]).any()
    np.testing.assert_array_equal(np.vstack([first, second]), whole)


def test_foreign_byte_order_and_strided_inputs(make_context, era):
    class BigEndian:
        stateful = False

        def __call__(self, *rows, **kw):
            return np.arange(5, dtype=">f8")

    reg = TestRegistry([Entry("be", "rotation", lambda **kw: BigEndian()),
                        Entry("mean_reduce", "reduction", MeanReduction)])
    w = np.asarray(fr.evaluate(rot("be", feat("close")), make_context(registry_=reg)))
    assert np.all(w == np.arange(5.0))
    weights = np.arange(60.0).reshape(12, 5)
    sig = {"a": UsefulSignal(weights=weights.astype(">f8")),
           "b": UsefulSignal(weights=np.asfortranarray(weights * 2))}
    strided = (era["features"][0][:, ::-1], era["features"][1].astype(np.float32))
    out = np.asarray(fr.evaluate(red("mean_reduce"), make_context(features=strided, registry_=reg,
                                                                  useful_signals=sig)))
    np.testing.assert_array_equal(out, (weights + weights * 2) / 2)
    leaf = np.asarray(fr.evaluate(rot("neg", feat("volume")), make_context(features=strided)))
    np.testing.assert_array_equal(leaf, -era["features"][1].astype(np.float32).astype(np.float64))


def test_registry_instances_get_fresh_rows(make_context, era):
    class Keeper:
        stateful = False

        def __init__(self):
            self.kept = []

        def __call__(self, x, context=None):
            self.kept.append(x)
            return x.copy()

    class Mutator(Keeper):
        def __call__(self, x, context=None):
            out = x.copy()
            x[:] = 99.0
            return out

    made = []
    reg = TestRegistry([Entry("keep", "rotation", lambda **kw: made.append(Keeper()) or made[-1]),
                        Entry("mutate", "rotation", lambda **kw: Mutator())])
    ctx = make_context(registry_=reg)
    ctx._collect_node_outputs = True
    result = fr.evaluate(rot("keep", rot("mutate", feat("close"))), ctx)
    close = era["features"][0]
    np.testing.assert_array_equal(np.stack(made[0].kept), close)  # each row its own array
    np.testing.assert_array_equal(result.node_outputs["root.c0.c0"], close)  # registers untouched
    np.testing.assert_array_equal(np.asarray(result), close)


def test_each_filtration_tree_resolved_once_per_call(make_context, pool, era, monkeypatch):
    import tallowmere.functions.filtrations_evaluation as fe

    seen = []
    real = fe.resolve_filtrations

    def counting(useful, tree, store):
        seen.append(tree.function_name)
        return real(useful, tree, store)

    monkeypatch.setattr(fe, "resolve_filtrations", counting)
    tree = filt("filtration", filt("and_", gt("sharpe", 0.6), gt("sharpe", 0.0)))
    g = rot("add", red("mean_reduce", tree), red("pnl_tilt", copy.deepcopy(tree), lit("int", 2)))
    w = np.asarray(fr.evaluate(g, make_context(useful_signals=pool)))
    # once per node of each tree (leaves and combinators on their own, the
    # wrapper last), never per row
    assert seen == ["gt", "gt", "and_", "filtration"] * 2
    assert w.shape == (era["T"], era["N"])


def test_stateful_reduction_failure_is_wrapped(make_context, pool):
    class Failing(PnlTiltReduction):
        def __call__(self, *a, **kw):
            raise ArithmeticError("bad row")

    reg = TestRegistry([Entry("failing", "reduction", Failing, stateful=True)])
    with pytest.raises(FunctionExecutionError, match="^Function 'failing' failed at row 0: bad row$") as ei:
        fr.evaluate(red("failing"), make_context(registry_=reg, useful_signals=pool))
    assert isinstance(ei.value.__cause__, ArithmeticError)


def test_get_state_failure_event_through_structlog(make_context):
    import structlog

    class Broken(RollingSumOp):
        def get_state(self):
            raise RuntimeError("no state")

    reg = TestRegistry([Entry("broken", "rotation", Broken, stateful=True)])
    with structlog.testing.capture_logs() as logs, pytest.raises(RuntimeError):
        fr.evaluate(rot("broken", feat("close"), lit("int", 2)), make_context(registry_=reg))
    assert logs == [{"event": "formula_runner.get_state_failed", "log_level": "error",
                     "instance_id": logs[0]["instance_id"], "node_id": "root", "function_name": "broken"}]


def test_deeply_nested_graph_is_refused_not_crashed(make_context):
    g = feat("close")
    for _ in range(50000):
        g = rot("neg", g)
    for call in (lambda: fr.evaluate(g, make_context()), lambda: fr.generate_node_identities(g),
                 lambda: fr._compute_graph_warmup_rows(g, None), lambda: fr.invalidate_graph_evaluation_caches(g)):
        with pytest.raises(RecursionError):
            call()


def test_stage_data_leaf_stands_in_for_features(registry):
    stage = np.arange(10.0).reshape(2, 5)
    ctx = fr.EvaluationContext((), {}, registry=registry, stage_data={"exposure": stage})
    w = np.asarray(fr.evaluate(rot("neg", feat("exposure")), ctx))
    np.testing.assert_array_equal(w, -stage)
    assert ctx.feature_index == {"exposure": 0}
