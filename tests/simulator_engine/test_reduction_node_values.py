"""Reduction nodes in the row loop: which rows they gather, the profit and
loss a stateful one receives, and the warm-up blanking of the weights."""

from __future__ import annotations

import types

import numpy as np
import pytest

from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine._types import SignalStats, UsefulSignal

from evaluator_kit import TestRegistry, default_entries, feat, filt, lit, red, rot


def gt(field, value):
    return filt("gt", lit("string", field), lit("float", value))


@pytest.fixture
def six(era):
    rng = np.random.default_rng(11)
    T, N = era["T"], era["N"]
    return {f"s{i}": UsefulSignal(weights=rng.normal(size=(T, N)), pnl=rng.normal(size=(T, 2)),
                                  metadata=SignalStats(sharpe=float(i))) for i in range(6)}


def _recording_registry(created):
    reg = TestRegistry(default_entries())
    orig = reg.create_instance
    reg.create_instance = lambda name, **kw: created.append(orig(name, **kw)) or created[-1]
    return reg


def _two_filtrations(make_context, six, era, monkeypatch):
    # 3 then 5 passing signals: the shared buffer ends with the second's rows
    g = rot("add", red("mean_reduce", filt("filtration", gt("sharpe", 2.5))),
            red("mean_reduce", filt("filtration", gt("sharpe", 0.5))))
    ctx = make_context(useful_signals=six)
    w = np.asarray(fr.evaluate(g, ctx))
    mean = lambda ids: np.mean([six[s].weights for s in ids], axis=0)  # noqa: E731
    np.testing.assert_array_equal(w, mean(["s3", "s4", "s5"]) + mean(["s1", "s2", "s3", "s4", "s5"]))
    np.testing.assert_array_equal(ctx.extraction_buffer,
                                  np.stack([six[f"s{i}"].weights[era["T"] - 1] for i in range(1, 6)]))


def _empty_passing_ids(make_context, six, era, monkeypatch):
    # a filtration evaluation that answers no ids instead of raising
    import tallowmere.functions.filtrations_evaluation as fe

    monkeypatch.setattr(fe, "resolve_filtrations", lambda u, t, s: types.SimpleNamespace(passing_ids=[]))
    ctx = make_context(useful_signals=six)
    w = np.asarray(fr.evaluate(red("mean_reduce", filt("filtration", gt("sharpe", 0.5))), ctx))
    assert w.shape == (era["T"], era["N"]) and np.isnan(w).all()
    assert ctx.extraction_buffer.shape == (0, era["N"])


def _no_column_labels(make_context, six, era, monkeypatch):
    created = []
    ctx = make_context(registry_=_recording_registry(created), useful_signals=six)
    fr.evaluate(red("pnl_tilt", lit("int", 3)), ctx)
    (inst,) = created
    assert len(inst.calls) == era["T"]
    assert all(c.dtype == np.float64 and np.array_equal(c, np.zeros(6)) for c in inst.calls)


def _signal_without_pnl(make_context, six, era, monkeypatch):
    six["s1"] = UsefulSignal(weights=six["s1"].weights, pnl=None, metadata=SignalStats(sharpe=1.0))
    created = []
    ctx = make_context(registry_=_recording_registry(created), useful_signals=six,
                       column_labels=["gross_returns", "net"])
    fr.evaluate(red("pnl_tilt", lit("int", 3)), ctx)
    expected = [0.0 if six[s].pnl is None else six[s].pnl[4, 0] for s in sorted(six)]
    np.testing.assert_array_equal(created[0].calls[4], expected)


def _wrapper_after_its_inner_filters(make_context, six, era, monkeypatch):
    # the inner filters refill the buffer too; the wrapper comes last, so the
    # buffer a reduction reads holds the wrapper's signals
    ctx = make_context(useful_signals=six)
    g = red("mean_reduce", filt("filtration", filt("and_", gt("sharpe", 0.5), gt("sharpe", 3.5))))
    np.testing.assert_array_equal(np.asarray(fr.evaluate(g, ctx)), (six["s4"].weights + six["s5"].weights) / 2)
    np.testing.assert_array_equal(ctx.extraction_buffer, np.stack([six[s].weights[era["T"] - 1] for s in ("s4", "s5")]))


def _warm_up_beyond_the_rows(make_context, six, era, monkeypatch):
    # warm-up 10 over 5 rows: every row is blanked
    close = era["features"][0][:5]
    ctx = make_context(features=(close,), index={"close": 0})
    w = np.asarray(fr.evaluate(rot("rolling_sum", feat("close"), lit("int", 11)), ctx))
    assert w.shape == (5, era["N"]) and np.isnan(w).all()


CASES = {f.__name__.lstrip("_"): f for f in (
    _two_filtrations, _empty_passing_ids, _wrapper_after_its_inner_filters, _no_column_labels, _signal_without_pnl, _warm_up_beyond_the_rows)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_reduction_node_values(case, make_context, six, era, monkeypatch):
    CASES[case](make_context, six, era, monkeypatch)
