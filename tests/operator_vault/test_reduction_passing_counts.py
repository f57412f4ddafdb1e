"""Reductions through the evaluator on the real store, over filtrations that
pass every signal, some, one or none of the era's useful signals.

The store is shaped for the whole pool (A = 3, as the runtime shapes it for a
strategy), so a filtration that passes fewer signals hands its reduction
fewer rows than the capacity it was built with. Each result must equal the
operator's whole-matrix reference over the passing signals alone; a stateless
reduction is the plain mean of the passing rows.
"""

from __future__ import annotations

import re

import numpy as np
import pytest

from tallowmere._runtime.filter_entries import add_filter_entries
from tallowmere.functions.reductions.batch_references.merit_scaler import merit_scaler_batch_reference
from tallowmere.functions.reductions.batch_references.scaled_by_churn import scaled_by_churn
from tallowmere.functions.reductions.batch_references.scaled_by_payoff import scaled_by_payoff
from tallowmere.functions.reductions.batch_references.scaled_by_swing import scaled_by_swing
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner
from tallowmere.simulator_engine._types import EvaluationError, UsefulSignal

T, N, WINDOW = 40, 5, 4
SHARPE = {"s0": 1.0, "s1": 0.2, "s2": 0.9}
# threshold -> the signals that pass, in the order the filtration gives them
PASSING = {0.0: ["s0", "s1", "s2"], 0.5: ["s0", "s2"], 0.95: ["s0"]}


def lit(kind, value):
    return {"type": kind, "node": value}


def graph(name, threshold, *params):
    gt = {"type": "filtration", "node": "gt", "children": [lit("string", "is_sharpe"), lit("float", threshold)]}
    filt = {"type": "filtration", "node": "filtration", "children": [gt]}
    return {"type": "reduction", "node": name, "children": [filt, *params]}


@pytest.fixture(scope="module")
def store():
    return add_filter_entries(build_default_store()).with_shape(N_alloc=N, A=len(SHARPE))


@pytest.fixture(scope="module")
def signals():
    rng = np.random.default_rng(17)
    # weights that drift, so turnover is neither zero nor constant
    return {sid: UsefulSignal(weights=np.cumsum(rng.normal(scale=0.3, size=(T, N)), axis=0),
                              pnl=rng.normal(0.05, 1.0, size=(T, 2)), metadata={"is_sharpe": v})
            for sid, v in SHARPE.items()}


def evaluate(store, signals, g, rows=slice(0, T), states=None):
    sub = {sid: UsefulSignal(weights=s.weights[rows], pnl=s.pnl[rows], metadata=s.metadata)
           for sid, s in signals.items()}
    ctx = formula_runner.EvaluationContext((np.zeros((T, N))[rows],), {"close": 0}, useful_signals=sub,
                                           registry=store, column_labels=["gross_returns", "net"])
    return formula_runner.evaluate(g, ctx, states)


def reference(store, name, x, pnl):
    if name == "flat_scaler":
        return np.mean(x, axis=1)
    if name == "merit_scaler":
        return merit_scaler_batch_reference(x, None, pnl, sharpe_window=WINDOW, turnover_window=WINDOW)
    invert = store.create_instance(name, window=WINDOW)._invert
    fn = {"scaled_by_swing": scaled_by_swing, "scaled_by_payoff": scaled_by_payoff,
          "scaled_by_churn": scaled_by_churn}[name]
    return fn(x, None, pnl, window=WINDOW, invert=invert)


REDUCTIONS = ["merit_scaler", "scaled_by_swing", "scaled_by_payoff", "scaled_by_churn", "flat_scaler"]


def params(name):
    return [] if name == "flat_scaler" else [lit("int", WINDOW)]


@pytest.mark.parametrize("threshold", sorted(PASSING))
@pytest.mark.parametrize("name", REDUCTIONS)
def test_reduction_combines_exactly_the_passing_signals(store, signals, name, threshold):
    ids = PASSING[threshold]
    weights, _ = evaluate(store, signals, graph(name, threshold, *params(name)))
    x = np.stack([signals[s].weights for s in ids], axis=1)
    pnl = np.stack([signals[s].pnl[:, 0] for s in ids], axis=1)
    want = reference(store, name, x, pnl)
    if name != "flat_scaler":
        # the evaluator blanks the graph's warm-up rows (window - 1), which
        # shows only where a lone signal passes through the merit scaler
        want[:WINDOW - 1] = np.nan
    np.testing.assert_allclose(np.asarray(weights), want, rtol=1e-12, atol=1e-14)
    if name != "flat_scaler" and len(ids) > 1:
        # the cold rows are NaN and the warm rows are not: the case is not vacuous
        assert np.isnan(want[0]).all() and np.isfinite(want[-1]).all()


@pytest.mark.parametrize("name", ["merit_scaler", "scaled_by_swing", "scaled_by_churn"])
def test_fewer_passing_signals_carry_their_state_from_batch_to_batch(store, signals, name):
    g = graph(name, 0.5, lit("int", WINDOW))
    whole, _ = evaluate(store, signals, g)
    pieces, states = [], None
    for start in range(0, T, 7):
        w, states = evaluate(store, signals, graph(name, 0.5, lit("int", WINDOW)),
                             slice(start, min(start + 7, T)), states)
        pieces.append(np.asarray(w))
    np.testing.assert_array_equal(np.vstack(pieces), np.asarray(whole))


@pytest.mark.parametrize("name", REDUCTIONS)
def test_a_filtration_that_passes_no_signal_fails_the_evaluation(store, signals, name):
    with pytest.raises(EvaluationError, match="^" + re.escape("Filtration returned 0 signals for filters: "
                                                              "gt(is_sharpe, 5.0)") + "$"):
        evaluate(store, signals, graph(name, 5.0, *params(name)))
