"""The evaluator, graph validation and batch orchestration on the real store.

A 10-node signal graph goes through graph validation and then through batch
orchestration over a synthetic era stored as verified feature files, in
batches of several sizes with the operator states carried from batch to
batch through the store's restore; the result equals one batch and the
operators' whole-matrix references. A strategy graph goes through graph
validation and the evaluator batch by batch the same way.
"""

from __future__ import annotations

import hashlib
import types

import numpy as np
import pytest

from tallowmere._runtime.feature_files import LocalBacktester, write_feature_file
from tallowmere._runtime.filter_entries import add_filter_entries
from tallowmere.functions.reductions.batch_references.scaled_by_churn import scaled_by_churn
from tallowmere.functions.rotations.batch_references.latitudinal import clip as clip_ref
from tallowmere.functions.rotations.batch_references.longitudinal import accumulators as acc_ref
from tallowmere.functions.rotations.latitudinal.clip import LatitudinalClipPercentileLinearBothSides
from tallowmere.functions.rotations.batch_references.latitudinal.rank import rank_row
from tallowmere.functions.rotations.longitudinal import accumulators as acc
from tallowmere.operator_vault import OperatorVault, build_default_store
from tallowmere.simulator_engine import dag_inspector as di
from tallowmere.simulator_engine import formula_runner
from tallowmere.simulator_engine import lot_conductor as lc
from tallowmere.simulator_engine._types import ExpressionType, Manifest, UsefulSignal

T, N = 120, 9


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def red(name, *children):
    return {"type": "reduction", "node": name, "children": list(children)}


def flt(name, *children):
    return {"type": "filtration", "node": name, "children": list(children)}


def lit(kind, value):
    return {"type": kind, "node": value}


def signal_graph():
    """clip_both_sides(tstat(rank(zscore(mean(close, 5), 20)), 10), 0.05): ten nodes."""
    return rot("latitudinal_clip_percentile_linear_both_sides",
               rot("longitudinal_tstat",
                   rot("latitudinal_rank",
                       rot("longitudinal_zscore",
                           rot("longitudinal_mean", {"type": "feature", "node": "close"}, lit("int", 5)),
                           lit("int", 20))),
                   lit("int", 10)),
               lit("float", 0.05))


SIGNAL_WARMUP = (5 - 1) + (20 - 1) + (10 - 1)


def strategy_graph():
    return red("scaled_by_churn", flt("filtration", flt("gt", lit("string", "is_sharpe"), lit("float", 0.5))),
               lit("int", 5))


class CountingVault(OperatorVault):
    """The store, counting the restores the evaluator asks of it."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.restores = 0

    def create_instance_from_state(self, name, state, **kwargs):
        self.restores += 1
        return super().create_instance_from_state(name, state, **kwargs)


def counting_store(**shape):
    store = CountingVault(**shape)
    catalog = build_default_store()
    for name in catalog.list_all():
        store.add(catalog.get_entry(name))
    return add_filter_entries(store)


def inspector(store):
    charter = types.SimpleNamespace(max_depth=8, max_node_count=40, buffer_duration_minutes=240)
    config = di.ValidatorConfig(charter, {"sharpe": "float"}, ["gross_returns"])
    return di.DagInspector(store, {"close"}, {"mean_close"}, config)


@pytest.fixture(scope="module")
def era(tmp_path_factory):
    rng = np.random.default_rng(21)
    close = 100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0)
    close[rng.random((T, N)) < 0.02] = np.nan
    universe = np.ones((T, N))
    universe[: T // 2, -2:] = 0.0  # two instruments join halfway
    base = tmp_path_factory.mktemp("era")
    d = base / "era3" / "universe_demo"
    d.mkdir(parents=True)
    write_feature_file(d / "close.arrow", close)
    manifest = Manifest({"close": {"sha256": hashlib.sha256((d / "close.arrow").read_bytes()).hexdigest()}})
    return {"close": close, "universe": universe, "base": str(base), "manifest": manifest}


def conduct(era, store, t_batch):
    plan = lc.SearchPlan(1, t_batch, -(-T // t_batch), 0, 0, ExpressionType.SIGNAL, T, 1, N)
    conductor = lc.LotConductor(plan, manifest=era["manifest"], backtester=LocalBacktester(),
                                formula_runner=formula_runner, base_data_dir=era["base"], era_id=3,
                                universe_rule_id="demo")
    return conductor.evaluate(signal_graph(), ExpressionType.SIGNAL, registry=store, universe=era["universe"])


def signal_reference(close, universe):
    veiled = np.where(universe == 0, np.nan, close)
    m = acc_ref.longitudinal_mean_batch_reference(acc.LongitudinalMean(window=5, N_alloc=N), veiled, universe)
    z = acc_ref.longitudinal_zscore_batch_reference(acc.LongitudinalZscore(window=20, N_alloc=N), m, universe)
    r = np.empty_like(z)
    for t in range(T):
        rank_row(z[t], ~np.isnan(z[t]) & (universe[t] != 0), r[t])
    s = acc_ref.longitudinal_tstat_batch_reference(acc.LongitudinalTstat(window=10, N_alloc=N), r, universe)
    op = LatitudinalClipPercentileLinearBothSides(p=0.05, N_alloc=N)
    w = clip_ref.batch_reference_clip_percentile_linear_both_sides(op, s, universe)
    w[:SIGNAL_WARMUP] = np.nan
    return w


def test_signal_graph_in_batches(era):
    store = counting_store(N_alloc=N)
    assert inspector(store).validate(signal_graph(), ExpressionType.SIGNAL) == signal_graph()
    whole = conduct(era, store, T)
    assert store.restores == 0
    np.testing.assert_array_equal(whole.weights, signal_reference(era["close"], era["universe"]))
    assert np.isfinite(whole.weights[SIGNAL_WARMUP + 1:, :5]).any()
    for t_batch in (1, 17, 50):
        store.restores = 0
        batched = conduct(era, store, t_batch)
        # Each later batch blanks the warm-up rows its restored states'
        # "count" (at most the largest window, 20) does not cover.
        want = np.array(whole.weights, copy=True)
        for start in range(t_batch, T, t_batch):
            want[start:start + min(SIGNAL_WARMUP - min(start, 20), t_batch)] = np.nan
        np.testing.assert_array_equal(batched.weights, want)
        # three stateful nodes restored at every batch after the first
        assert store.restores == 3 * (-(-T // t_batch) - 1)
        assert set(batched.function_states) == set(whole.function_states) == {
            "root.c0", "root.c0.c0.c0", "root.c0.c0.c0.c0"}


def test_graph_validation_reads_the_store_schemas():
    v = inspector(counting_store())
    bad = [
        (rot("longitudinal_mean", {"type": "feature", "node": "close"}), di.ArityError,
         "Stateful function longitudinal_mean requires a window parameter"),
        (rot("latitudinal_clip_percentile_linear_greater", {"type": "feature", "node": "close"}, lit("float", 0.9)),
         di.ArityError, "expects 2 config inputs, got 1"),
        (rot("no_such_operator", {"type": "feature", "node": "close"}), di.UnknownFunctionError,
         "Unknown function: no_such_operator"),
    ]
    for graph, error, message in bad:
        with pytest.raises(error, match=message):
            v.validate(graph, ExpressionType.SIGNAL)
    # The one-sided percentile takes the input its class declares.
    ok = rot("latitudinal_clip_percentile_linear_greater", {"type": "feature", "node": "close"},
             lit("float", 0.9), lit("float", 0.9))
    assert v.validate(ok, ExpressionType.SIGNAL) is ok


def test_strategy_graph_in_batches():
    rng = np.random.default_rng(8)
    weights = {f"s{i}": rng.normal(size=(T, N)) for i in range(4)}
    sharpe = {"s0": 1.0, "s1": 0.2, "s2": 0.9, "s3": 2.0}
    close = rng.normal(size=(T, N))
    store = counting_store(N_alloc=N, A=3)
    graph = strategy_graph()
    assert inspector(store).validate(graph, ExpressionType.STRATEGY) is graph

    def batch(rows, states):
        signals = {sid: UsefulSignal(weights=w[rows], pnl=None, metadata={"is_sharpe": sharpe[sid]})
                   for sid, w in weights.items()}
        ctx = formula_runner.EvaluationContext((close[rows],), {"close": 0}, useful_signals=signals, registry=store)
        return formula_runner.evaluate(strategy_graph(), ctx, states)

    whole, _ = batch(slice(0, T), None)
    x = np.stack([weights[s] for s in ("s0", "s2", "s3")], axis=1)
    reference = scaled_by_churn(x, None, np.zeros((T, 3)), window=5, invert=True)
    np.testing.assert_allclose(whole, reference, rtol=1e-12, atol=1e-15)
    pieces, states = [], None
    for start in range(0, T, 23):
        w, states = batch(slice(start, min(start + 23, T)), states)
        pieces.append(w)
    np.testing.assert_array_equal(np.vstack(pieces), whole)
    assert store.restores == -(-T // 23) - 1 and list(states) == ["root"]
