"""Reduction nodes in the row loop: which rows they gather, the profit and
loss a stateful one receives, and the warm-up blanking of the weights."""

from __future__ import annotations

import types

import numpy as np
import pytest

from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine._types import SignalStats, UsefulSignal

from evaluator_kit import Entry, TestRegistry, default_entries, feat, filt, lit, red, rot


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


class _Fed:
    """A restored stateful reduction that records what each call is fed."""

    stateful = True

    def __init__(self, window=5, **kw):
        self.window = window
        self.count = 0
        self.fed = []

    def __call__(self, filtration_input, output=None, signal_pnl=None):
        self.fed.append((np.array(filtration_input), np.array(signal_pnl)))
        return np.zeros(filtration_input.shape[1])

    def get_state(self):
        return {"count": self.count, "window": self.window}

    def set_state(self, state):
        self.count, self.window = state["count"], state.get("window", self.window)


def _pre_fill(make_context, six, saved, cold=True, graph=None, **ctx_kw):
    made = []
    reg = TestRegistry(default_entries())
    reg.entries["fed"] = Entry("fed", "reduction", lambda **kw: made.append(_Fed(**kw)) or made[-1], stateful=True)
    g = graph or red("fed", lit("int", 5))
    fr.evaluate(g, make_context(registry_=reg, useful_signals=six, **ctx_kw), {"root": saved}, cold)
    (inst,) = made
    return inst.fed


def _pre_fill_rows(make_context, six, era, monkeypatch):
    T = era["T"]
    cases = [({"count": 3, "window": 5}, [T - 2, T - 1]), ({"count": 5, "window": 5}, []),
             ({"count": 3, "window": 20}, list(range(T))), ({"count": 2}, [T - 3, T - 2, T - 1])]
    for saved, rows in cases:
        fed = _pre_fill(make_context, six, saved, column_labels=["gross_returns", "net"])
        assert len(fed) == len(rows) + T, saved
        for (x, pnl), t in zip(fed, rows):
            np.testing.assert_array_equal(x, np.stack([six[s].weights[t] for s in sorted(six)]))
            np.testing.assert_array_equal(pnl, [six[s].pnl[t, 0] for s in sorted(six)])
    # not on a warm restart, and not for an empty saved payload
    assert len(_pre_fill(make_context, six, {"count": 3, "window": 5}, cold=False)) == T
    assert len(_pre_fill(make_context, six, {}, cold=True)) == T


def _pre_fill_signals(make_context, six, era, monkeypatch):
    T = era["T"]
    six["s2"] = UsefulSignal(weights=six["s2"].weights, pnl=None, metadata=SignalStats(sharpe=2.0))
    g = red("fed", filt("filtration", gt("sharpe", 1.5)), lit("int", 5), lit("string", "net"))
    fed = _pre_fill(make_context, six, {"count": 4, "window": 5}, graph=g, column_labels=["gross_returns", "net"])
    (x, pnl) = fed[0]
    np.testing.assert_array_equal(x, np.stack([six[s].weights[T - 1] for s in ("s2", "s3", "s4", "s5")]))
    np.testing.assert_array_equal(pnl, [0.0] + [six[s].pnl[T - 1, 1] for s in ("s3", "s4", "s5")])


class _OneInput:
    """A stateful reduction that takes its input rows alone by position and the
    profit and loss by keyword, the form the evaluator calls it in."""

    stateful = True

    def __init__(self, window=5, **kw):
        self.window = window
        self.count = 0
        self.calls = 0

    def __call__(self, filtration_input, *, signal_pnl):
        self.calls += 1
        return np.asarray(filtration_input).sum(axis=0) + np.sum(signal_pnl)

    def get_state(self):
        return {"count": self.count, "window": self.window}

    def set_state(self, state):
        self.count, self.window = state["count"], state["window"]


def _call_form(make_context, six, era, monkeypatch):
    T = era["T"]
    made = []
    reg = TestRegistry(default_entries())
    reg.entries["one"] = Entry("one", "reduction", lambda **kw: made.append(_OneInput(**kw)) or made[-1],
                               stateful=True)
    ctx = make_context(registry_=reg, useful_signals=six, column_labels=["gross_returns", "net"])
    # Pre-filled for the two rows its saved window lacks, then every row.
    w = np.asarray(fr.evaluate(red("one", lit("int", 5)), ctx, {"root": {"count": 3, "window": 5}}, True))
    assert made[0].calls == 2 + T
    ids = sorted(six)
    want = sum(six[s].weights for s in ids) + sum(six[s].pnl[:, :1] for s in ids)
    # Warm-up: a window of 5 less the 3 rows the restored state has seen.
    assert np.isnan(w[0]).all()
    np.testing.assert_allclose(w[1:], want[1:])
    # A caller's own instance is called the same way.
    bound = _OneInput()
    w = np.asarray(fr.evaluate(red("one", lit("int", 5)), make_context(useful_signals=six,
                                                                       column_labels=["gross_returns"]),
                               bound_function_instances={"root": bound}))
    assert bound.calls == T
    np.testing.assert_allclose(w, want)


CASES = {f.__name__.lstrip("_"): f for f in (
    _two_filtrations, _empty_passing_ids, _wrapper_after_its_inner_filters, _no_column_labels, _signal_without_pnl, _warm_up_beyond_the_rows,
    _pre_fill_rows, _pre_fill_signals, _call_form)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_reduction_node_values(case, make_context, six, era, monkeypatch):
    CASES[case](make_context, six, era, monkeypatch)
