"""Rolling order statistics (median, quantiles, time-series rank): streaming
against the whole-matrix references, known values, the quantile's range,
state round trips on the sorted window, the family registry, and batches
through the store and the evaluator."""

from __future__ import annotations

import math
import pathlib
import sys
import threading

import numpy as np
import pytest

import tallowmere.functions.rotations.batch_references.longitudinal.quantile as refs
from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.functions.rotations.longitudinal import deltas as dl
from tallowmere.functions.rotations.longitudinal import quantile as qm

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (assert_same, check_streaming, random_panel, same_state, Store,  # noqa: E402
                        stream)

nan = math.nan
NAMES = ["longitudinal_median", "longitudinal_quantile_linear", "longitudinal_quantile_nearest",
         "longitudinal_rank"]
AT_QUANTILE = NAMES[1:3]


def cls_of(name):
    return getattr(qm, OPERATOR_ROSTER[name]["class_name"])


def make(name, window, n, quantile=None):
    extra = {} if quantile is None else {"quantile": quantile}
    return cls_of(name)(window, n, **extra)


def series(name, window, values, quantile=None):
    return stream(make(name, window, 1, quantile), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


# ------------------------------------------------------------ streaming equals reference

STREAMING = [(n, w, None) for n in ("longitudinal_median", "longitudinal_rank") for w in (1, 2, 7, 100)] + \
            [(n, w, q) for n in AT_QUANTILE for w in (1, 4, 7, 100) for q in (0.0, 0.25, 0.5, 0.9, 1.0)]


@pytest.mark.parametrize("name,window,quantile", STREAMING)
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference(name, window, quantile, seed):
    check_streaming(make(name, window, 9, quantile), refs, name, seed)


@pytest.mark.parametrize("name", NAMES)
def test_long_windows_equal_the_reference(name):
    x, universe = random_panel(5, T=400, N=4)
    op = make(name, 10080, 4, 0.3 if name in AT_QUANTILE else None)
    got = stream(op, x, universe)
    want = getattr(refs, name + "_batch_reference")(op, x, universe)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


# ------------------------------------------------------------ known values

@pytest.mark.parametrize("name,window,quantile,inputs,expected", [
    ("longitudinal_median", 4, None, [1, 2, 3, 4], [1.0, 1.5, 2.0, 2.5]),
    ("longitudinal_median", 3, None, [5, 1, 3, 10], [5.0, 3.0, 3.0, 3.0]),
    ("longitudinal_median", 1, None, [4, nan, -2], [4.0, nan, -2.0]),
    # a missing current value is NaN and stays out of the window
    ("longitudinal_median", 3, None, [1, nan, 7, 3], [1.0, nan, 4.0, 5.0]),
    ("longitudinal_quantile_linear", 4, 0.25, [1, 2, 3, 4], [1.0, 1.25, 1.5, 1.75]),
    ("longitudinal_quantile_linear", 5, 0.0, [3, 1, 2], [3.0, 1.0, 1.0]),
    ("longitudinal_quantile_linear", 5, 1.0, [3, 1, 2], [3.0, 3.0, 3.0]),
    # nearest rank, ties to the even rank: four values at 0.5 give the third
    ("longitudinal_quantile_nearest", 4, 0.5, [4, 1, 3, 2], [4.0, 1.0, 3.0, 3.0]),
    ("longitudinal_quantile_nearest", 3, 0.25, [5, 1, 3], [5.0, 1.0, 1.0]),
    ("longitudinal_quantile_nearest", 6, 0.5, [6, 5, 4, 3, 2, 1], [6.0, 5.0, 5.0, 5.0, 4.0, 3.0]),
    # the share of the other window values below the current one; ties rank lowest
    ("longitudinal_rank", 4, None, [1, 2, 3, 4], [nan, 1.0, 1.0, 1.0]),
    ("longitudinal_rank", 4, None, [4, 3, 2, 1], [nan, 0.0, 0.0, 0.0]),
    ("longitudinal_rank", 3, None, [2, 2, 2, 9, 2], [nan, 0.0, 0.0, 1.0, 0.0]),
    ("longitudinal_rank", 3, None, [1, 5, 3, nan, 4], [nan, 1.0, 0.5, nan, 1.0]),
    ("longitudinal_rank", 1, None, [1, 2, 3], [nan, nan, nan]),
])
def test_known_values(name, window, quantile, inputs, expected):
    assert_same(series(name, window, inputs, quantile), np.array(expected, dtype=float))


def test_an_instrument_outside_the_universe_still_enters_its_window():
    x = np.array([[1.0], [5.0], [3.0]])
    got = stream(make("longitudinal_median", 3, 1), x, universe=np.array([[1.0], [0.0], [1.0]]))
    assert_same(got[:, 0], np.array([1.0, nan, 3.0]))


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("name", NAMES)
def test_construction_and_the_window_range(name):
    cls = cls_of(name)
    for window in (0, 10081):
        with pytest.raises(ValueError) as err:
            cls(window, 3)
        assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    op = cls(window=10080, N_alloc=2, unused="ignored")   # as the store calls it
    assert op._sorted_data.shape == (2, 10080) and op.stateful and op.arity == 1 and op._name == name
    assert isinstance(op, qm._SortedQuantileBase) and isinstance(op, dl._SortedDeltaBase)
    assert op.min_periods == (2 if name == "longitudinal_rank" else 1)
    assert list(op.get_state()) == list(dl._SortedDeltaBase._STATE_KEYS)


@pytest.mark.parametrize("name", AT_QUANTILE)
def test_the_quantile_must_lie_in_the_unit_interval(name):
    assert make(name, 3, 2)._quantile == 0.5 and make(name, 3, 2, 1)._quantile == 1.0
    for bad, exc in [(-0.1, ValueError), (1.5, ValueError), (nan, ValueError), ("abc", TypeError),
                     (None, TypeError)]:
        with pytest.raises(exc):
            cls_of(name)(3, 2, quantile=bad)
    op = make(name, 3, 2, 0.5)
    stream(op, np.ones((2, 2)))
    before = op.get_state()
    op._quantile = 2.0                            # read again at every step, checked before anything moves
    with pytest.raises(ValueError, match=r"quantile must lie in \[0, 1\]; got 2.0"):
        stream(op, np.ones((1, 2)))
    same_state(op.get_state(), before)


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, universe = random_panel(7, T=40, N=5)
    a, b = make(name, 6, 5, 0.7 if name in AT_QUANTILE else None), make(name, 6, 5, 0.7 if name in AT_QUANTILE else None)
    stream(a, x[:17], universe[:17])
    state = a.get_state()
    assert state["head"] == 17 and state["count"] == 6
    ring = b._ring
    b.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    assert b._ring is ring
    same_state(b.get_state(), state)
    assert_same(stream(a, x, universe, start=17), stream(b, x, universe, start=17))


def test_a_state_without_its_sorted_rows_is_rebuilt_and_a_bad_one_refused_whole():
    x, _ = random_panel(9, T=30, N=5)
    a = make("longitudinal_rank", 5, 5)
    stream(a, x[:12])
    state = a.get_state()
    partial = {k: v for k, v in state.items() if k != "sorted_lens"}
    b = make("longitudinal_rank", 5, 5)
    b.set_state(partial)
    np.testing.assert_array_equal(b._sorted_lens, a._sorted_lens)
    for j, n in enumerate(a._sorted_lens):
        np.testing.assert_array_equal(b._sorted_data[j, :n], a._sorted_data[j, :n])
    assert_same(stream(a, x, start=12), stream(b, x, start=12))
    bad = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in state.items()}
    bad["sorted_data"][0, 0] -= 1.0
    before = b.get_state()
    with pytest.raises(ValueError, match="sorted"):
        b.set_state(bad)
    same_state(b.get_state(), before)


def test_checkpoint_recover_and_resize():
    x, _ = random_panel(8, T=30, N=6)
    op = make("longitudinal_quantile_nearest", 4, 3, 0.25)
    stream(op, x[:12, :3])
    store = Store()
    op.checkpoint(store)
    other = make("longitudinal_quantile_nearest", 4, 3, 0.25)
    assert other.recover(store) is True
    same_state(other.get_state(), op.get_state())
    op.resize(6)
    assert op._n_alloc == 6 and op._sorted_data.shape == (6, 4) and op._ring.shape == (4, 6)
    got = stream(op, x, start=12)
    assert_same(got[:, :3], stream(other, x[:, :3], start=12))
    fresh = make("longitudinal_quantile_nearest", 4, 3, 0.25)
    fresh.set_state(dict(fresh.get_state(), head=12, count=4))
    assert_same(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        op.resize(5)
    assert op.recover(Store()) is False and op._head == 0


def test_restores_and_growth_wait_for_a_step_in_progress():
    """set_state and resize take the instance's step lock: while another
    thread holds it (here, a utility inside checkpoint), neither starts."""
    op = make("longitudinal_median", 3, 2)
    stream(op, np.ones((2, 2)))
    state = op.get_state()
    entered, release, done = threading.Event(), threading.Event(), []

    class Slow:
        def write(self, name, value):
            entered.set()
            release.wait(5)

    holder = threading.Thread(target=op.checkpoint, args=(Slow(),))
    holder.start()
    entered.wait(5)
    worker = threading.Thread(target=lambda: (op.set_state(state), op.resize(3), done.append(True)))
    worker.start()
    worker.join(0.2)
    waited = not done
    release.set()
    holder.join(5)
    worker.join(5)
    assert waited and done and op._n_alloc == 3


# ------------------------------------------------------------ registry and evaluator

def test_family_registry():
    reg = qm.QUANTILE_ROTATIONS
    assert list(reg) == NAMES
    assert reg["longitudinal_median"]["schema"] == {"window": {"type": "int", "min": 1, "max": 10080}}
    assert reg["longitudinal_quantile_linear"]["schema"]["quantile"] == {"type": "float", "min": 0.0, "max": 1.0,
                                                                         "default": 0.5}
    op = reg["longitudinal_quantile_linear"]["factory"](5, 3, quantile=0.2, other=1)
    assert (op.window, op._n_alloc, op._quantile) == (5, 3, 0.2)
    assert reg["longitudinal_quantile_nearest"]["factory"](window=2, N_alloc=1)._quantile == 0.5
    assert type(reg["longitudinal_rank"]["factory"](3, 2, quantile=0.9)) is qm.LongitudinalRank
    with pytest.raises(TypeError, match="missing required argument 'N_alloc'"):
        reg["longitudinal_median"]["factory"](3)


def test_batch_reference_plumbing(monkeypatch):
    op = make("longitudinal_rank", 3, 2)
    data, result, seen = object(), object(), []
    monkeypatch.setattr(refs, "longitudinal_rank_batch_reference", lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]


def test_through_the_store_in_batches_equals_one_batch():
    from tallowmere.operator_vault import build_default_store
    from tallowmere.simulator_engine import formula_runner as fr

    x, universe = random_panel(31, T=45, N=6)
    universe = np.where(np.isnan(universe), 0.0, universe)
    store = build_default_store("rotation").with_shape(N_alloc=6)

    def rot(name, *children):
        return {"type": "rotation", "node": name, "children": list(children)}

    def lit(kind, v):
        return {"type": kind, "node": v}

    graph = rot("longitudinal_rank",
                rot("longitudinal_quantile_linear",
                    rot("longitudinal_median", {"type": "feature", "node": "close"}, lit("int", 3)),
                    lit("int", 5), lit("float", 0.3)),
                lit("int", 4))

    def run(rows, states=None):
        ctx = fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows], registry=store)
        return fr.evaluate(graph, ctx, states)

    whole, _ = run(slice(None))
    parts, states, carried = [], None, []
    for a, b in [(0, 11), (11, 29), (29, 45)]:
        carried.append(states)
        got, states = run(slice(a, b), states and {k: {kk: (vv.tolist() if isinstance(vv, np.ndarray) else vv)
                                                        for kk, vv in v.items()} for k, v in states.items()})
        parts.append(got)
    # Each later batch blanks the warm-up rows (2 + 4 + 3) that its restored
    # states' largest "count" (5) does not cover, and otherwise continues.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import batched_weights
    warm = fr._compute_graph_warmup_rows(graph, store)
    assert warm == 9
    np.testing.assert_array_equal(np.vstack(parts), batched_weights(whole, [0, 11, 29, 45], warm, carried))
    assert {s["count"] for s in states.values()} == {3, 4, 5}
    # the same three operators stepped by hand
    xin = np.where(universe == 0, np.nan, x)
    inner = stream(qm.LongitudinalMedian(3, 6), xin, universe)
    middle = stream(qm.LongitudinalQuantileLinear(5, 6, quantile=0.3), inner, universe)
    warm = fr._compute_graph_warmup_rows(graph, store)
    assert 0 < warm < 12
    np.testing.assert_array_equal(whole[warm:], stream(qm.LongitudinalRank(4, 6), middle, universe)[warm:])
    assert np.isfinite(whole).sum() > whole.size // 3
