"""Paired-window delta and MACD rotations: streaming rows against the
whole-matrix references and against pandas, the window state and its sorted
values, construction and the family registry, saved states, growth, the
kernels and the evaluator over batches."""

from __future__ import annotations

import math
import pathlib
import sys
import threading
from collections.abc import Mapping

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.dual_span as refs
from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.functions.rotations.longitudinal import dual_span as ds
from tallowmere.operator_vault import build_default_store
from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from child_kit import forked  # noqa: E402
from window_kit import (assert_same, check_streaming, generated_panels, random_panel,  # noqa: E402
                        check_instance_hooks, run_isolated, same_state, Store, stream)

REG = ds.DUAL_SPAN_ROTATIONS
DELTAS = {
    "longitudinal_dual_span_delta_mean": ("LongitudinalDualSpanDeltaMean", "mean", "mean"),
    "longitudinal_dual_span_delta_median": ("LongitudinalDualSpanDeltaMedian", "median", "median"),
    "longitudinal_dual_span_delta_min": ("LongitudinalDualSpanDeltaMin", "min", "min"),
    "longitudinal_dual_span_delta_max": ("LongitudinalDualSpanDeltaMax", "max", "max"),
    "longitudinal_dual_span_delta_std": ("LongitudinalDualSpanDeltaStd", "std", "std"),
    "longitudinal_dual_span_delta_mean_median": ("LongitudinalDualSpanDeltaMeanMedian", "mean", "median"),
    "longitudinal_dual_span_delta_min_mean": ("LongitudinalDualSpanDeltaMinMean", "min", "mean"),
    "longitudinal_dual_span_delta_max_mean": ("LongitudinalDualSpanDeltaMaxMean", "max", "mean"),
    "longitudinal_dual_span_delta_min_median": ("LongitudinalDualSpanDeltaMinMedian", "min", "median"),
    "longitudinal_dual_span_delta_max_median": ("LongitudinalDualSpanDeltaMaxMedian", "max", "median"),
}
MACDS = {
    "longitudinal_macd": "LongitudinalMacd",
    "longitudinal_macd_signal_line": "LongitudinalMacdSignalLine",
    "longitudinal_macd_signal_line_delta": "LongitudinalMacdSignalLineDelta",
    "longitudinal_macd_signal_line_delta_count": "LongitudinalMacdSignalLineDeltaCount",
}
NAMES = list(DELTAS) + list(MACDS)
nan = math.nan


def make(name, window, n, other=5):
    """A delta with windows (window, other), or a MACD with slow `window`,
    fast `other` and signal and histogram windows 4 and 3."""
    if name in DELTAS:
        return REG[name]["factory"](window, n, window2=other)
    return REG[name]["factory"](window, n, fast_window=other, signal_window=4, window_hist=3)


def column(values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("windows", [(1, 1), (1, 6), (6, 2), (4, 4), (30, 9)])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference(name, windows, seed):
    check_streaming(make(name, windows[0], 9, windows[1]), refs, name, seed)


def awkward_panel(seed, T=70, N=8):
    """Zeros of both signs, subnormals of both signs, values near the float
    limit and gaps, so windows hold both zeros, sums overflow and means
    underflow to a signed zero."""
    rng = np.random.default_rng(seed)
    values = [0.0, -0.0, 5e-324, -5e-324, 1.0, -1.0, 2.5, 1e308, -1e308, nan, np.inf]
    x = rng.choice(values, size=(T, N))
    x[:, : N // 2] = rng.choice([0.0, -0.0, -5e-324, 1.0, nan], size=(T, N // 2))
    return x


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("windows", [(1, 3), (3, 1), (2, 5), (5, 5)])
def test_streaming_equals_the_reference_with_signed_zeros(name, windows):
    # The default comparison takes 0.0 and -0.0 as equal; here the sign of
    # every zero must agree as well.
    x = awkward_panel(sum(windows))
    got = stream(make(name, windows[0], x.shape[1], windows[1]), x)
    want = getattr(refs, name + "_batch_reference")(make(name, windows[0], x.shape[1], windows[1]), x)
    assert_same(got, want, signs=True)


@pytest.mark.parametrize("name", [n for n, (_, a, b) in DELTAS.items() if "mean" in (a, b) or a == b])
def test_long_windows_equal_the_reference(name):
    # Windows of more than 64 valid values take the halving search.
    x, universe = random_panel(4, T=400, N=5)
    x[:, 3] = np.round(x[:, 3] * 4.0) / 4.0                     # many ties
    op = make(name, 150, 5, 90)
    assert_same(stream(op, x, universe), getattr(refs, name + "_batch_reference")(op, x, universe))
    assert op._w1.nobs.max() > 64


@settings(max_examples=60, deadline=None)
@given(data=generated_panels, w1=st.integers(1, 6), w2=st.integers(1, 6), which=st.sampled_from(list(DELTAS)))
def test_deltas_equal_the_reference_on_generated_series(data, w1, w2, which):
    op = make(which, w1, data.shape[1], w2)
    assert_same(stream(op, data), getattr(refs, which + "_batch_reference")(op, data))


@settings(max_examples=60, deadline=None)
@given(data=generated_panels, slow=st.integers(1, 30), fast=st.integers(1, 30), signal=st.integers(1, 9),
       hist=st.integers(1, 6), which=st.sampled_from(list(MACDS)))
def test_macd_family_equals_the_reference_on_generated_series(data, slow, fast, signal, hist, which):
    op = REG[which]["factory"](slow, data.shape[1], fast_window=fast, signal_window=signal, window_hist=hist)
    assert_same(stream(op, data), getattr(refs, which + "_batch_reference")(op, data))


def pandas_statistic(x, window, kind):
    roll = pd.DataFrame(x).rolling(window, min_periods=1)
    return (roll.std(ddof=1) if kind == "std" else getattr(roll, kind)()).to_numpy()


@pytest.mark.parametrize("name", list(DELTAS))
def test_deltas_agree_with_pandas_rolling_statistics(name):
    rng = np.random.default_rng(11)
    x = rng.normal(5.0, 2.0, size=(70, 4))
    x[rng.random(x.shape) < 0.2] = nan
    _, k1, k2 = DELTAS[name]
    got = stream(make(name, 7, 4, 3), x)
    want = pandas_statistic(x, 7, k1) - pandas_statistic(x, 3, k2)
    want[np.isnan(x)] = nan
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


def test_macd_family_agrees_with_pandas_exponential_averages():
    rng = np.random.default_rng(12)
    x = 50.0 + np.cumsum(rng.normal(size=(120, 3)), axis=0)
    x[rng.random(x.shape) < 0.15] = nan

    def ewm(frame, span):
        return frame.ewm(span=span, adjust=True, ignore_na=False).mean()

    frame = pd.DataFrame(x)
    macd = ewm(frame, 5) - ewm(frame, 17)
    macd[np.isnan(x)] = nan
    signal = ewm(macd, 4)
    signal[np.isnan(x)] = nan
    ops = [ds.LongitudinalMacd(17, 3, 5), ds.LongitudinalMacdSignalLine(17, 3, 5, 4),
           ds.LongitudinalMacdSignalLineDelta(17, 3, 5, 4)]
    for op, want in zip(ops, [macd, signal, macd - signal]):
        np.testing.assert_allclose(stream(op, x), want.to_numpy(), rtol=1e-9, atol=1e-10)
    # The count sums the signs of the histogram the histogram operator gives.
    count = stream(ds.LongitudinalMacdSignalLineDeltaCount(17, 3, 5, 4, 6), x)
    signs = np.sign(stream(ds.LongitudinalMacdSignalLineDelta(17, 3, 5, 4), x))
    want = pd.DataFrame(np.nan_to_num(signs)).rolling(6, min_periods=1).sum().to_numpy().copy()
    want[np.isnan(x)] = nan
    np.testing.assert_array_equal(count, want)


# ------------------------------------------------------------ known values

def test_delta_edge_cases():
    x = column([4.0, 1.0, nan, 3.0, 2.0, 2.0])
    first = {name: stream(make(name, 3, 1, 2), x[:1])[0, 0] for name in DELTAS}
    assert all(v == 0.0 for n, v in first.items() if "std" not in n)
    assert math.isnan(first["longitudinal_dual_span_delta_std"])
    for name in DELTAS:
        out = stream(make(name, 3, 1, 2), x)[:, 0]
        assert math.isnan(out[2])                                  # the row's own value is missing
    assert stream(make("longitudinal_dual_span_delta_median", 4, 1, 2), x)[:, 0].tolist()[3:] == [0.0, -0.5, 0.0]
    # window <= window2: the first window's values are among the second's
    rng = np.random.default_rng(2)
    y = rng.normal(size=(60, 3))
    y[rng.random(y.shape) < 0.3] = nan
    lo = stream(make("longitudinal_dual_span_delta_min", 2, 3, 5), y)
    hi = stream(make("longitudinal_dual_span_delta_max", 2, 3, 5), y)
    assert np.nanmin(lo) >= 0.0 and np.nanmax(hi) <= 0.0
    same = stream(make("longitudinal_dual_span_delta_mean", 4, 3, 4), y)
    assert (same[~np.isnan(same)] == 0.0).all()
    # a deviation needs two values in both windows; a constant window has deviation 0, not NaN
    assert np.isnan(stream(make("longitudinal_dual_span_delta_std", 1, 3, 4), y)).all()
    # three values 0.1 give a variance just below zero: deviation 0.0, not NaN
    const = stream(make("longitudinal_dual_span_delta_std", 3, 1, 3), column([0.1] * 3))[:, 0]
    assert math.isnan(const[0]) and const[2] == 0.0


def test_difference_that_overflows_is_nan():
    out = stream(make("longitudinal_dual_span_delta_min_mean", 2, 1, 1), column([-1.7e308, 1.7e308]))[:, 0]
    assert out[0] == 0.0 and math.isnan(out[1])


def test_running_sums_that_overflowed_are_rebuilt_from_the_ring():
    # A square (or a sum) of finite values that overflows would leave the
    # window's sums non-finite for good after those values left it, and the
    # instrument's deviation NaN from then on; such a sum is summed afresh
    # from the ring instead. A sum that stayed finite keeps its running value
    # (here the plain sum, which lost the other values' digits to 1e200).
    x = np.array([[1e200, 1.0], [2.0, 2.0], [3.0, 4.0], [5.0, 8.0], [4.0, 2.0], [9.0, 1.0], [1.0, 3.0]])
    op = make("longitudinal_dual_span_delta_std", 3, 2, 2)
    got = stream(op, x)
    assert np.isfinite(got[4:, 0]).all() and np.isfinite(op._w1.running_sum_sq).all()
    assert_same(got, refs.longitudinal_dual_span_delta_std_batch_reference(op, x))
    running = 0.0
    for t in range(len(x)):
        running = (running - (x[t - 3, 0] if t >= 3 else 0.0)) + x[t, 0]
    assert op._w1.running_sum[0] == running != x[-3:, 0].sum()
    np.testing.assert_allclose(op._w1.running_sum_sq[0], (x[-3:, 0] ** 2).sum(), rtol=1e-12)
    means = make("longitudinal_dual_span_delta_mean", 3, 2, 2)
    assert_same(stream(means, x), refs.longitudinal_dual_span_delta_mean_batch_reference(means, x))
    assert means._w1.running_sum[0] == running
    mean = make("longitudinal_dual_span_delta_mean", 2, 2, 1)
    y = np.array([[1e308, 1.0], [1e308, 1.0], [1.0, 1.0], [3.0, 1.0], [5.0, 1.0]])
    out = stream(mean, y)
    assert np.isnan(out[1, 0]) and np.isfinite(out[2:, 0]).all()
    assert_same(out, refs.longitudinal_dual_span_delta_mean_batch_reference(mean, y))


def test_window_state_whole_window_statistics():
    scratch = np.empty(2)
    for use_sorted in (True, False):
        w = ds._RollingWindowState(4, 2, use_sorted)
        for v in ([4.0, 3.0], [1.0, nan], [3.0, 1.0], [2.0, 2.0]):
            w.update(np.array(v))
        assert w.nobs.tolist() == [4, 3] and (w.head, w.count) == (4, 4)
        w.median_all(scratch)
        assert scratch.tolist() == [2.5, 2.0] and w.median(0) == 2.5 and w.median(1) == 2.0
        w.min_all(scratch)
        assert scratch.tolist() == [1.0, 1.0]
        w.max_all(scratch)
        assert scratch.tolist() == [4.0, 3.0]
        w.update(np.array([10.0, nan]))
        w.median_all(scratch)
        assert scratch.tolist() == [2.5, 1.5]
        w.max_all(scratch)
        assert scratch.tolist() == [10.0, 2.0]
        assert w.running_sum.tolist() == [16.0, 3.0] and w.running_sum_sq.tolist() == [114.0, 5.0]
        w.reset()
        assert (w.head, w.count, w.window, w.n_alloc, w.use_sorted) == (0, 0, 4, 2, use_sorted)
        for stat in (w.median_all, w.min_all, w.max_all):
            stat(scratch)
            assert np.isnan(scratch).all()
        assert math.isnan(w.median(1))
    big = ds._RollingWindowState(2, 1)
    big.update(np.array([1.5e308]))              # the scans start from +-1e308, not from an infinity
    big.min_all(scratch[:1])
    assert scratch[0] == 1e308
    with pytest.raises(IndexError):
        big.median(1)
    with pytest.raises(ValueError, match="scratch must have at least 1 entries"):
        big.min_all(np.empty(0))


def test_window_state_layout_and_documentation():
    w = ds._RollingWindowState(3, 2)
    assert ds._RollingWindowState.__slots__ == (
        "window", "n_alloc", "ring", "valid_ring", "nobs", "running_sum", "running_sum_sq", "head", "count",
        "use_sorted", "sorted_data", "sorted_lens")
    assert w.sorted_data is None and w.sorted_lens is None and w.ring.shape == (3, 2)
    assert (w.ring.dtype, w.valid_ring.dtype, w.nobs.dtype) == (np.float64, np.uint8, np.int64)
    with pytest.raises(AttributeError):
        w.extra = 1
    s = ds._RollingWindowState(window=3, N_alloc=2, use_sorted=True)
    assert s.sorted_data.shape == (2, 3) and s.sorted_lens.dtype == np.int64
    assert ds._RollingWindowState.__doc__ == "Holds ring buffer + skip-and-renormalize accumulators for one window."
    assert ds._RollingWindowState.median.__doc__ == "Compute median over the valid subset of ticker j's window."
    assert ds._DualSpanDeltaBase._compute_stat.__doc__ == "Compute stat for all tickers into scratch buffer."
    assert ds._fast_median_axis0.__doc__ == "Median along axis 0 for dense (W, N) windows."
    assert ds.LongitudinalMacd.__doc__ is None


def test_sorted_values_follow_the_ring_with_ties():
    w = ds._RollingWindowState(3, 1, True)
    for v in (2.0, 2.0, 1.0, 2.0, nan, 2.0):
        w.update(np.array([v]))
    assert w.sorted_lens.tolist() == [2] and w.sorted_data[0, :2].tolist() == [2.0, 2.0]
    kept = w.sorted_data.copy()
    w.sorted_data[:] = -5.0
    w._rebuild_sorted()
    assert w.sorted_data[0, :2].tolist() == kept[0, :2].tolist() and w.sorted_data[0, 2] == 0.0
    with pytest.raises(ValueError, match="use_sorted"):
        ds._RollingWindowState(3, 1)._rebuild_sorted()


class WatchedWindow(ds._RollingWindowState):
    """A window that records, for each read of one of its fields, whether the
    reading thread held the lock that serialises the window's calls."""

    __slots__ = ()
    reads: list = []

    def __getattribute__(self, attr):
        if attr in ds._RollingWindowState.__slots__:
            WatchedWindow.reads.append((attr, ds._window_lock_held(self)))
        return object.__getattribute__(self, attr)


def unlocked_reads(call):
    WatchedWindow.reads = []
    call()
    assert WatchedWindow.reads, "the probe saw no read of the window"
    return sorted({attr for attr, held in WatchedWindow.reads if not held})


@pytest.mark.parametrize("use_sorted", [True, False])
def test_every_window_call_reads_the_window_under_its_lock(use_sorted):
    """The window's kernels run without the interpreter lock: a call that read
    the window outside its lock let a second thread's call step the same ring
    row in between (one of two updates lost, counts no longer those of the
    ring)."""
    w = WatchedWindow(3, 4, use_sorted)
    x, scratch = np.arange(4.0), np.empty(5)
    op = make("longitudinal_dual_span_delta_mean", 3, 4)
    calls = {
        "update": lambda: w.update(x),
        "median": lambda: w.median(1),
        "median_all": lambda: w.median_all(scratch),
        "min_all": lambda: w.min_all(scratch),
        "max_all": lambda: w.max_all(scratch),
        "get_state": w.get_state,
        "set_state": lambda: w.set_state(saved),
        "reset": w.reset,
        "_compute_stat mean": lambda: op._compute_stat(w, "mean", scratch),
        "_compute_stat std": lambda: op._compute_stat(w, "std", scratch),
        "resize": lambda: w.resize(5),
    }
    if use_sorted:
        calls["_rebuild_sorted"] = w._rebuild_sorted
    saved = ds._RollingWindowState.get_state(w)
    assert {name: unlocked_reads(call) for name, call in calls.items()} == {name: [] for name in calls}
    assert not ds._window_lock_held(w)


def test_two_threads_updating_one_window_lose_no_step():
    w = ds._RollingWindowState(5, 100_000, True)
    rows = list(np.random.default_rng(0).standard_normal((2, 100_000)))
    start = threading.Barrier(2)

    def run(row):
        start.wait()
        for _ in range(15):
            w.update(row)

    threads = [threading.Thread(target=run, args=(row,)) for row in rows]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (w.head, w.count) == (30, 5)
    assert (w.nobs == 5).all() and (w.sorted_lens == 5).all()
    w.set_state(w.get_state())  # the ring, its counts and its cache agree


class BlockingState(Mapping):
    """A saved window state whose first read waits until `go` is set; it
    records whether the reading thread held the window's lock meanwhile."""

    def __init__(self, w, state):
        self.w, self.state, self.held = w, state, []
        self.inside, self.go = threading.Event(), threading.Event()

    def __getitem__(self, key):
        if not self.inside.is_set():
            self.held.append(ds._window_lock_held(self.w))
            self.inside.set()
            self.go.wait(20)
        return self.state[key]

    def __iter__(self):
        return iter(self.state)

    def __len__(self):
        return len(self.state)


def _update_in_child(w):
    w.update(np.ones(4))
    return int(w.head), ds._window_lock_held(w)


def test_a_child_forked_while_another_thread_holds_a_window_lock_steps_the_window():
    """The window's lock is held across its call; a child forked by another
    thread meanwhile has no thread to give it back, so it must find it free."""
    w = ds._RollingWindowState(3, 4, False)
    state = BlockingState(w, ds._RollingWindowState.get_state(w))
    holder = threading.Thread(target=w.set_state, args=(state,))
    holder.start()
    try:
        assert state.inside.wait(20) and state.held == [True]
        got = forked(lambda: _update_in_child(w), 20)
    finally:
        state.go.set()
        holder.join(20)
    assert got == ("ok", (1, False))
    assert not holder.is_alive() and not ds._window_lock_held(w)
    w.update(np.ones(4))  # the parent's holder gave it back
    assert w.head == 1


def test_macd_worked_example():
    op = ds.LongitudinalMacd(3, 1, 1)
    out = stream(op, column([1.0, 2.0, nan, 4.0]))[:, 0]
    assert out[0] == 0.0 and out[1] == 2.0 - 1.25 / 0.75 and math.isnan(out[2]) and out[3] == 4.0 - 2.3125 / 0.6875
    st_ = op.get_state()
    assert (st_["S_slow"][0], st_["Z_slow"][0], st_["S_fast"][0], st_["Z_fast"][0], st_["count"]) == \
        (2.3125, 0.6875, 4.0, 1.0, 4)
    assert list(st_) == ["S_slow", "Z_slow", "S_fast", "Z_fast", "count"]
    assert op._alpha_fast == 1.0 and op._lambda_fast == 0.0
    twelve = ds.LongitudinalMacd(26, 1)
    assert twelve._alpha_fast == 2 / 13 and twelve._lambda_fast == 1.0 - 2 / 13 and twelve._fast_window == 12
    same = stream(ds.LongitudinalMacd(7, 2, 7), np.random.default_rng(1).normal(size=(20, 2)))
    assert (same == 0.0).all()


def test_histogram_sign_count_worked_example():
    N, H = 1, 3
    S, Z = np.zeros(N), np.zeros(N)
    signs, valid = np.zeros((H, N)), np.zeros((H, N), np.uint8)
    rsum, vcount, out = np.zeros(N), np.zeros(N, np.int64), np.empty(N)
    got = []
    for t, m in enumerate([1.0, 2.0, nan, 0.0, 5.0]):
        r = ds._dispatch_histogram_sign_sum(np.array([m]), S, Z, signs, valid, rsum, vcount, out, 0.5, 0.5,
                                            N, H, t % H, min(t, H))
        got.append(out[0])
        assert r == 0
    assert got[:2] == [0.0, 1.0] and math.isnan(got[2]) and got[3:] == [0.0, 0.0]
    assert (S[0], Z[0]) == (2.65625, 0.84375)
    assert signs[:, 0].tolist() == [-1.0, 1.0, 0.0] and valid[:, 0].tolist() == [1, 1, 0]
    assert (rsum[0], vcount[0]) == (0.0, 2)


def test_signal_line_and_histogram_kernels():
    S, Z, out = np.zeros(1), np.zeros(1), np.empty(1)
    for m in (3.0, nan, 7.0):
        ds._dispatch_signal_line(np.array([m]), S, Z, out, 0.2, 0.8, 1)
    assert out[0] == pytest.approx((0.64 * 3.0 + 7.0) / 1.64, rel=1e-15)
    S2, Z2 = np.zeros(1), np.zeros(1)
    ds._dispatch_histogram(macd_in=np.array([4.0]), S_signal=S2, Z_signal=Z2, out=out, alpha_signal=1.0,
                           lambda_signal=0.0, N=1)
    assert out[0] == 0.0
    ds._dispatch_signal_line(np.array([nan]), S2, Z2, out, 1.0, 0.0, 1)
    assert math.isnan(out[0]) and (S2[0], Z2[0]) == (0.0, 0.0)
    one = stream(ds.LongitudinalMacdSignalLineDeltaCount(9, 1, 4, 1, 1), column([1.0, 5.0, nan, 2.0, 3.0]))
    assert math.isnan(one[2, 0]) and set(one[[0, 1, 3, 4], 0]) <= {-1.0, 0.0, 1.0}


# ------------------------------------------------------------ construction and registry

def test_registry_entries_factories_and_schemas():
    assert list(REG) == NAMES
    for name in NAMES:
        entry = REG[name]
        assert list(entry) == ["factory", "schema", "subfamily"]
        cls = getattr(ds, DELTAS[name][0] if name in DELTAS else MACDS[name])
        op = entry["factory"](20, 6)
        assert type(op) is cls and op._name == name and cls.arity == 1 and op.stateful is True
        assert entry["subfamily"] == ("dual_span" if name in DELTAS else "macd")
        assert "batch_reference" in vars(cls) and "_name" not in vars(cls.__mro__[1])
        kept = entry["factory"](20, 6, window2=7, fast_window=8, unknown=1)
        with pytest.raises(TypeError):
            cls(20, 6, unknown=1)
        with pytest.raises(TypeError):
            entry["factory"](20)
        if name in DELTAS:
            assert op._window2 == 5 and kept._window2 == 7 and entry["schema"] is ds._WINDOW_WINDOW2_SCHEMA
        else:
            assert op._fast_window == 12 and kept._fast_window == 8 and not hasattr(kept, "_window2")
    assert REG["longitudinal_macd"]["schema"] is ds._MACD_SCHEMA
    assert REG["longitudinal_macd_signal_line"]["schema"] is REG["longitudinal_macd_signal_line_delta"]["schema"] \
        is ds._MACD_SIGNAL_SCHEMA
    assert REG["longitudinal_macd_signal_line_delta_count"]["schema"] is ds._MACD_SIGNAL_COUNT_SCHEMA
    bounded = lambda d=None: {"type": "int", "min": 1, "max": 10080, **({} if d is None else {"default": d})}  # noqa
    alias = {"type": ["int", "null"], "default": None}
    assert ds._WINDOW_WINDOW2_SCHEMA == {"window": bounded(), "window2": bounded(5)}
    assert ds._MACD_SCHEMA == {"window": bounded(), "fast_window": bounded(12), "window_fast": alias}
    signal = {**ds._MACD_SCHEMA, "signal_window": bounded(9), "window_signal": alias}
    assert ds._MACD_SIGNAL_SCHEMA == signal and list(ds._MACD_SIGNAL_SCHEMA) == list(signal)
    assert ds._MACD_SIGNAL_COUNT_SCHEMA == {**signal, "window_hist": bounded(5)}
    assert list(ds._MACD_SIGNAL_COUNT_SCHEMA["fast_window"]) == ["type", "min", "max", "default"]
    f = REG["longitudinal_macd_signal_line"]["factory"]
    assert f(26, 2, 20, 9, 8, 4)._fast_window == 8 and f(26, 2, 20, 9, 8, 4)._signal_window == 4
    with pytest.raises(TypeError, match="takes from 2 to 6 positional arguments but 7 were given"):
        f(26, 2, 20, 9, 8, 4, 1)
    with pytest.raises(TypeError, match="multiple values"):
        f(26, 2, window=3)
    count = REG["longitudinal_macd_signal_line_delta_count"]["factory"](26, 2, 12, 9, 3)
    assert count._window_hist == 3 and count._hist_sign_ring.shape == (3, 2)


def test_registry_and_catalog_keep_their_own_subfamilies():
    # The catalog files the MACD operators under "dual_span", the module's
    # registry under "macd"; neither is rewritten to match the other.
    for name in MACDS:
        assert OPERATOR_ROSTER[name]["subfamily"] == "dual_span" and REG[name]["subfamily"] == "macd"
        assert OPERATOR_ROSTER[name]["module_path"] == ds.__name__


def test_class_skeleton():
    assert ds._DualSpanDeltaBase.__bases__ == (ds.RotationBase,) == ds._MacdBase.__bases__
    assert (ds._DualSpanDeltaBase._stat_w1_kind, ds._DualSpanDeltaBase._stat_w2_kind) == ("mean", "mean")
    assert not hasattr(ds._DualSpanDeltaBase, "_name") and "arity" not in vars(ds._MacdBase)
    for name, (cls_name, k1, k2) in DELTAS.items():
        cls = getattr(ds, cls_name)
        assert cls.__bases__ == (ds._DualSpanDeltaBase,) and (cls._stat_w1_kind, cls._stat_w2_kind) == (k1, k2)
        op = cls(4, 2)
        assert op.min_periods == (2 if k1 == "std" else 1) and op._window2 == 5
        assert (op._w1.use_sorted, op._w2.use_sorted) == (k1 in ("min", "max", "median"), k2 in ("min", "max", "median"))
        assert ("compute" in vars(cls)) == (k1 == k2 == "mean")
    for cls_name in MACDS.values():
        assert getattr(ds, cls_name).__bases__ == (ds._MacdBase,)
    with pytest.raises(AttributeError):
        ds.LongitudinalMacd(5, 1).stateful = False
    assert ds._DualSpanDeltaBase(3, 2, 4, extra=1)._window2 == 4    # the bases pass further keywords on
    assert ds._MacdBase(3, 2, anything=1)._fast_window == 12
    assert ds.np is np and ds.math is math and ds.warnings.warn


@pytest.mark.parametrize("make_op,msg", [
    (lambda: ds.LongitudinalDualSpanDeltaMean(0, 2), "Window 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalDualSpanDeltaMedian(10081, 2, 0), "Window 10081 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalDualSpanDeltaStd(5, 2, 0), "Window2 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacd(0, 2), "Window 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacd(26, 2, 20, window_fast=0), "fast_window 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacd(26, 2, 10081), "fast_window 10081 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLine(26, 2, window_signal=0), "signal_window 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLineDelta(26, 2, 12, 10081), "signal_window 10081 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLineDeltaCount(26, 2, window_hist=0), "window_hist 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLineDeltaCount(0, 2, window_hist=0), "Window 0 out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLineDeltaCount(5, 2, 12, 0, 0), "signal_window 0 out of valid range [1, 10080]"),
    # NaN is no span: it would make every smoothing factor, and so every output, NaN
    (lambda: ds.LongitudinalMacd(nan, 2), "Window nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacd(26, 2, nan), "fast_window nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacd(26, 2, 12, window_fast=nan), "fast_window nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLine(26, 2, 12, nan), "signal_window nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLineDelta(26, 2, window_signal=nan), "signal_window nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalMacdSignalLineDeltaCount(26, 2, 12, 9, nan), "window_hist nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalDualSpanDeltaMean(nan, 2), "Window nan out of valid range [1, 10080]"),
    (lambda: ds.LongitudinalDualSpanDeltaMean(5, 2, nan), "Window2 nan out of valid range [1, 10080]"),
])
def test_constructor_refusals(make_op, msg):
    with pytest.raises(ValueError) as err:
        make_op()
    assert str(err.value) == msg


def test_aliases_and_factors():
    assert ds.LongitudinalMacd(26, 1, 20, window_fast=5)._fast_window == 5
    sig = ds.LongitudinalMacdSignalLine(26, 1, signal_window=20, window_signal=5)
    assert sig._signal_window == 5 and sig._alpha_signal == 2.0 / 6.0 and sig._lambda_signal == 1.0 - 2.0 / 6.0
    default = ds.LongitudinalMacdSignalLineDelta(26, 1)
    assert (default._alpha_signal, default._lambda_signal) == (0.2, 0.8)
    assert ds.LongitudinalMacd(10080, 1)._alpha_slow == 2 / 10081 and ds.LongitudinalMacd(1, 1)._lambda_slow == 0.0
    assert ds.LongitudinalMacd(5, 1, 20).window == 5          # a fast window above the slow one is accepted


# ------------------------------------------------------------ state

def plain(state):
    if isinstance(state, dict):
        return {k: plain(v) for k, v in state.items()}
    return state.tolist() if isinstance(state, np.ndarray) else state


def assert_states_equal(a, b):
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], dict):
            assert_states_equal(a[k], b[k])
        else:
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)


def arrays_of(op):
    """The identities of an operator's arrays, its windows' included."""
    found = {k: id(v) for k, v in vars(op).items() if isinstance(v, np.ndarray)}
    for w in ("_w1", "_w2"):
        if hasattr(op, w):
            found.update({(w, k): id(getattr(getattr(op, w), k)) for k in ds._RollingWindowState.__slots__
                          if isinstance(getattr(getattr(op, w), k), np.ndarray)})
    return found


@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, universe = random_panel(7, T=40, N=5)
    a = make(name, 6, 5, 3)
    stream(a, x[:17], universe[:17])
    state = a.get_state()
    b = make(name, 6, 5, 3)
    arrays_before = arrays_of(b)
    b.set_state(plain(state))
    assert arrays_of(b) == arrays_before                        # restored in place
    assert_states_equal(b.get_state(), state)
    assert_same(stream(a, x, universe, start=17), stream(b, x, universe, start=17))
    if name in DELTAS:
        k1, k2 = DELTAS[name][1:]
        assert list(state) == ["w1", "w2"]
        for key, kind in (("w1", k1), ("w2", k2)):
            extra = ["sorted_data", "sorted_lens"] if kind in ("min", "max", "median") else []
            assert list(state[key]) == ["ring", "valid_ring", "nobs", "running_sum", "running_sum_sq",
                                        "head", "count"] + extra
            assert (state[key]["head"], state[key]["count"]) == (17, 6 if key == "w1" else 3)
    else:
        assert state["count"] == 17
        state["S_slow"][:] = 99.0                                 # a copy, not a view
        assert a._S_slow[0] != 99.0


def test_sorted_state_without_its_sorted_values_is_rebuilt():
    x, _ = random_panel(9, T=30, N=5)
    a = make("longitudinal_dual_span_delta_min_median", 5, 5, 3)
    stream(a, x[:12])
    state = a.get_state()
    del state["w1"]["sorted_data"]
    state["w2"].pop("sorted_lens")
    b = make("longitudinal_dual_span_delta_min_median", 5, 5, 3)
    b.set_state(state)
    np.testing.assert_array_equal(b._w1.sorted_lens, a._w1.sorted_lens)
    assert_same(stream(a, x, start=12), stream(b, x, start=12))
    # a state without the cache restores into a window that keeps one, and the other way round
    plain_window = ds._RollingWindowState(5, 5)
    plain_window.set_state(a._w1.get_state())
    np.testing.assert_array_equal(plain_window.ring, a._w1.ring)


def window_cases():
    op = make("longitudinal_dual_span_delta_min_mean", 3, 2, 2)
    stream(op, np.array([[3.0, 1.0], [1.0, nan], [2.0, 4.0], [5.0, nan]]))
    good = op.get_state()

    def edit(win, key, index, value):
        s = {w: {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in good[w].items()} for w in good}
        s[win][key][index] = value
        return s

    def replace(win, **kw):
        return {**good, win: {**good[win], **kw}}

    missing = {"w1": good["w1"], "w2": {k: v for k, v in good["w2"].items() if k != "nobs"}}
    return good, [
        ({"w1": good["w1"]}, KeyError, "w2"),
        (missing, KeyError, "nobs"),
        (edit("w1", "sorted_lens", 0, 2), ValueError, "sorted"),
        (edit("w1", "sorted_data", (0, 0), -4.0), ValueError, "sorted"),
        (edit("w2", "nobs", 1, 2), ValueError, "'nobs'"),
        (edit("w2", "valid_ring", (0, 1), 2), ValueError, "flag other than 0 or 1"),
        (edit("w1", "ring", (1, 0), nan), ValueError, "NaN"),
        (replace("w1", count=2), ValueError, "'count'"),
        (replace("w2", count=3), ValueError, "count"),
        (replace("w2", head=-1), ValueError, "head"),
        (replace("w1", ring=np.zeros((2, 2))), ValueError, "shape"),
        (replace("w1", nobs=np.zeros(2)), ValueError, "dtype"),
        (replace("w1", head=2, count=2), ValueError, "not yet written"),
        ("not a mapping", TypeError, "mapping"),
    ]


def macd_cases():
    op = ds.LongitudinalMacdSignalLineDeltaCount(5, 2, 3, 2, 3)
    stream(op, np.array([[3.0, 1.0], [1.0, nan], [2.0, 4.0], [5.0, nan], [1.0, 2.0]]))
    good = op.get_state()

    def edit(key, index, value):
        s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in good.items()}
        s[key][index] = value
        return s

    return good, [
        ({k: v for k, v in good.items() if k != "hist_count"}, KeyError, "hist_count"),
        (dict(good, hist_pos=3), ValueError, "hist_pos"),
        (dict(good, hist_pos=-1), ValueError, "hist_pos"),
        (dict(good, hist_count=4), ValueError, "hist_count"),
        (dict(good, hist_count=1, hist_pos=2), ValueError, "hist_pos"),
        (dict(good, count=-1), ValueError, "count"),
        (dict(good, count=2.5), TypeError, "count"),
        (edit("hist_sign_ring", (0, 0), 0.5), ValueError, "hist_sign_ring"),
        (edit("hist_valid_ring", (0, 1), 3), ValueError, "flag"),
        (edit("hist_running_sum", 0, 7.0), ValueError, "hist_running_sum"),
        (edit("hist_valid_count", 1, 0), ValueError, "hist_valid_count"),
        (dict(good, S_signal=np.zeros(3)), ValueError, "shape"),
    ]


@pytest.mark.parametrize("family,case", [("window", i) for i in range(14)] + [("macd", i) for i in range(12)])
def test_set_state_refuses_inconsistent_states_before_changing_anything(family, case):
    good, cases = (window_cases if family == "window" else macd_cases)()
    state, exc, msg = cases[case]
    op = (make("longitudinal_dual_span_delta_min_mean", 3, 2, 2) if family == "window"
          else ds.LongitudinalMacdSignalLineDeltaCount(5, 2, 3, 2, 3))
    stream(op, np.full((2, 2), 8.0))
    before = op.get_state()
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    assert_states_equal(op.get_state(), before)
    op.set_state(good)
    assert_states_equal(op.get_state(), good)


@pytest.mark.parametrize("edit, count, pos, hist", [
    (dict(count=2.0), 2.0, 2, 2), (dict(count=np.float64(2.0)), 2.0, 2, 2), (dict(count=np.int32(2)), 2, 2, 2),
    (dict(hist_pos=2.0, hist_count=2.0), 2, 2, 2), (dict(hist_pos="2", hist_count=np.int64(2)), 2, 2, 2),
    (dict(hist_pos=2.9), 2, 2, 2),
])
def test_macd_count_is_kept_as_given_and_the_sign_window_counters_converted(edit, count, pos, hist):
    op = ds.LongitudinalMacdSignalLineDeltaCount(5, 2, 3, 2, 3)
    stream(op, np.array([[3.0, 1.0], [1.0, nan]]))
    good = op.get_state()
    twin = ds.LongitudinalMacdSignalLineDeltaCount(5, 2, 3, 2, 3)
    twin.set_state({**good, **edit})
    got = twin.get_state()
    assert (got["count"], got["hist_pos"], got["hist_count"]) == (count, pos, hist)
    assert type(got["count"]) is (type(edit["count"]) if isinstance(edit.get("count"), float) else int)
    assert type(got["hist_pos"]) is int and type(got["hist_count"]) is int
    row = np.array([[2.0, 4.0]])
    np.testing.assert_array_equal(stream(twin, row), stream(op, row))
    assert twin._count == 3


@pytest.mark.parametrize("edit, exc, msg", [
    (dict(count=2.5), TypeError, r"^State key 'count' must be an integral number; got 2.5$"),
    (dict(count=math.inf), TypeError, "integral number"),
    (dict(count=-1.0), ValueError, r"^State key 'count' must lie in \[0, 9223372036854775806\]; got -1.0$"),
    (dict(count=True), TypeError, "must be an integer; got bool"),
    (dict(hist_pos=-1.0), ValueError, r"^State key 'hist_pos' must lie in \[0, 2\]; got -1$"),
    (dict(hist_count=None), TypeError, "^State key 'hist_count' does not convert to an integer: "),
    (dict(hist_pos=nan), ValueError, "^State key 'hist_pos' does not convert to an integer: "),
])
def test_macd_counters_that_are_no_integral_numbers_or_negative_stay_refused(edit, exc, msg):
    op = ds.LongitudinalMacdSignalLineDeltaCount(5, 2, 3, 2, 3)
    stream(op, np.array([[3.0, 1.0], [1.0, nan]]))
    good = op.get_state()
    with pytest.raises(exc, match=msg):
        op.set_state({**good, **edit})
    assert_states_equal(op.get_state(), good)


def test_macd_state_values_spread_over_every_slot():
    op = ds.LongitudinalMacdSignalLine(5, 3)
    stream(op, np.ones((3, 3)))
    op.set_state(dict(op.get_state(), S_signal=0.0, Z_signal=np.float64(1.0)))
    assert op._S_signal.tolist() == [0.0] * 3 and op._Z_signal.tolist() == [1.0] * 3


def test_checkpoint_and_recover():
    for name in ("longitudinal_dual_span_delta_median", "longitudinal_macd_signal_line_delta_count"):
        op = make(name, 3, 2, 2)
        stream(op, np.array([[1.0, 2.0], [4.0, nan], [2.0, 3.0]]))
        store = Store()
        op.checkpoint(store)
        assert store.writes == [name]
        other = make(name, 3, 2, 2)
        assert other.recover(store) is True
        assert_states_equal(other.get_state(), op.get_state())
        assert op.recover(Store()) is False
        assert_states_equal(op.get_state(), make(name, 3, 2, 2).get_state())
    wider = make("longitudinal_dual_span_delta_median", 5, 2, 2)
    stream(wider, np.ones((2, 2)))
    short = make("longitudinal_dual_span_delta_median", 3, 2, 2)
    stream(short, np.ones((4, 2)))
    saved = Store({"longitudinal_dual_span_delta_median": short.get_state()})
    assert wider.recover(saved) is False                     # a window of another length: reset
    assert wider._w1.head == 0 and not wider._w1.nobs.any()


def test_reset_clears_in_place():
    op = make("longitudinal_macd_signal_line_delta_count", 5, 2, 3)
    stream(op, np.ones((4, 2)))
    ring = op._hist_sign_ring
    op._reset()
    assert op._hist_sign_ring is ring and not ring.any() and (op._count, op._hist_pos, op._hist_count) == (0, 0, 0)
    assert not op._inst_ready().any()
    stream(op, np.array([[1.0, nan]]))
    assert op._inst_ready().tolist() == [True, False]
    delta = make("longitudinal_dual_span_delta_max", 3, 2, 2)
    assert not delta._inst_ready().any()
    stream(delta, np.array([[1.0, nan]]))
    assert delta._inst_ready().tolist() == [True, False]
    delta._reset()
    assert not delta._inst_ready().any() and delta._w2.head == 0


# ------------------------------------------------------------ growth

@pytest.mark.parametrize("name", ["longitudinal_dual_span_delta_mean", "longitudinal_dual_span_delta_min_median",
                                  "longitudinal_macd", "longitudinal_macd_signal_line",
                                  "longitudinal_macd_signal_line_delta", "longitudinal_macd_signal_line_delta_count"])
def test_resize_keeps_old_slots_and_starts_new_ones_fresh(name):
    x, _ = random_panel(8, T=30, N=5)
    big = make(name, 4, 3, 2)
    stream(big, x[:12, :3])
    big.resize(5)
    assert big._n_alloc == 5 and big._output_buf.shape == (5,)
    old = make(name, 4, 3, 2)
    stream(old, x[:12, :3])
    got = stream(big, x, start=12)
    assert_same(got[:, :3], stream(old, x[:, :3], start=12))
    fresh = make(name, 4, 2, 2)
    if name in DELTAS:
        for w in ("_w1", "_w2"):
            wf, wb = getattr(fresh, w), getattr(big, w)
            wf.set_state(dict(wf.get_state(), head=wb.head, count=wb.count))
    elif name.endswith("count"):
        fresh.set_state(dict(fresh.get_state(), hist_pos=big._hist_pos, hist_count=big._hist_count))
    assert_same(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    for bad in (5, 4):
        with pytest.raises(ValueError) as err:
            big.resize(bad)
        assert str(err.value) == f"resize() only supports growth. Current N_alloc=5, requested={bad}."
    with pytest.raises(TypeError):
        big.resize(7.0)
    assert big._n_alloc == 5


def test_window_state_resize_to_its_own_size_keeps_the_state():
    w = ds._RollingWindowState(3, 2, True)
    for v in ([1.0, 2.0], [3.0, nan]):
        w.update(np.array(v))
    ring, before = w.ring, w.get_state()
    w.resize(2)                                    # the same capacity: nothing to grow
    assert w.ring is ring and w.n_alloc == 2
    assert_states_equal(w.get_state(), before)
    with pytest.raises(ValueError, match="cannot shrink"):
        w.resize(1)
    w.resize(4)
    assert w.ring.shape == (3, 4) and w.sorted_data.shape == (4, 3) and (w.head, w.count) == (2, 2)
    assert w.nobs.tolist() == [2, 1, 0, 0] and w.sorted_data[1, 0] == 2.0


# ------------------------------------------------------------ the documented hooks

def test_a_replaced_compute_stat_or_update_macd_is_used():
    class Doubled(ds.LongitudinalDualSpanDeltaMinMean):
        def _compute_stat(self, w, kind, scratch):
            super()._compute_stat(w, kind, scratch)
            scratch *= 2.0

    x = np.array([[1.0, 2.0], [3.0, 6.0]])
    np.testing.assert_array_equal(stream(Doubled(2, 2, 2), x), 2.0 * stream(ds.LongitudinalDualSpanDeltaMinMean(2, 2, 2), x))

    class Shifted(ds.LongitudinalMacdSignalLine):
        def _update_macd(self, x):
            status = super()._update_macd(x)
            self._macd_buf += 1.0
            return status

    plain_line = stream(ds.LongitudinalMacdSignalLine(5, 2, 3, 1), x)
    shifted = Shifted(5, 2, 3, 1)
    np.testing.assert_allclose(stream(shifted, x), plain_line + 1.0)
    assert shifted._count == 2

    class Failing(ds.LongitudinalMacd):
        def _update_macd(self, x):
            return 3

    failing = Failing(5, 2)
    with pytest.warns(UserWarning, match="internal error"):
        assert np.isnan(stream(failing, x)).all()


@pytest.mark.parametrize("name", [n for n, (_, a, b) in DELTAS.items() if (a, b) not in {("mean", "mean"),
                                                                                     ("std", "std")}])
def test_a_compute_stat_replaced_on_the_instance_is_called(name):
    # Attribute lookup finds the instance's own _compute_stat before the
    # class's: the row and the evaluator's lane must call it, once a window.
    check_instance_hooks(name, lambda N_alloc, window, window2: make(name, window, N_alloc, window2), ["_compute_stat"],
                         seed=5, n=4, calls=24, window=3, window2=2)


@pytest.mark.parametrize("name", ["longitudinal_dual_span_delta_mean", "longitudinal_dual_span_delta_std",
                                  "longitudinal_dual_span_delta_max_median"])
def test_window_objects_of_another_class_go_through_their_methods(name):
    class Counted(ds._RollingWindowState):
        __slots__ = ("updates",)

        def update(self, x):
            self.updates = getattr(self, "updates", 0) + 1
            return super().update(x)

    x, universe = random_panel(3, T=30, N=4)
    op, plain_op = make(name, 5, 4, 2), make(name, 5, 4, 2)
    for w in ("_w1", "_w2"):
        old = getattr(op, w)
        setattr(op, w, Counted(old.window, old.n_alloc, old.use_sorted))
    assert_same(stream(op, x, universe), stream(plain_op, x, universe))
    assert op._w1.updates == op._w2.updates == 30
    assert_states_equal(op.get_state(), plain_op.get_state())


def test_compute_stat_kinds():
    w = ds._RollingWindowState(3, 2)
    for v in ([1.0, 4.0], [3.0, nan]):
        w.update(np.array(v))
    op, out = ds.LongitudinalDualSpanDeltaMean(3, 2), np.empty(2)
    for kind, want in [("mean", [2.0, 4.0]), ("min", [1.0, 4.0]), ("max", [3.0, 4.0]), ("median", [2.0, 4.0])]:
        op._compute_stat(w, kind, out)
        assert out.tolist() == want
    op._compute_stat(w, "std", out)
    assert out[0] == math.sqrt(2.0) and math.isnan(out[1])
    with pytest.raises(ValueError, match="unknown statistic kind 'mode'"):
        op._compute_stat(w, "mode", out)


# ------------------------------------------------------------ kernels

def test_ring_kernels_by_position_and_keyword():
    W, N = 4, 1
    ring, valid, rsum, rsq, nobs = np.zeros((W, N)), np.zeros((W, N), np.uint8), np.zeros(N), np.zeros(N), \
        np.zeros(N, np.int64)
    srt, lens, out = np.zeros((N, W)), np.zeros(N, np.int64), np.empty(N)
    for t, v in enumerate([1.0, 2.0, 3.0, 4.0, 2.0]):
        assert ds._dispatch_update_ring_sorted(x=np.array([v]), ring=ring, valid_ring=valid, rsum=rsum, rsumsq=rsq,
                                               nobs=nobs, sorted_data=srt, sorted_lens=lens, N=N, W=W, pos=t % W,
                                               count=min(t, W)) == 0
    assert srt[0].tolist() == [2.0, 2.0, 3.0, 4.0] and (rsum[0], rsq[0], nobs[0]) == (11.0, 33.0, 4)
    for code, want in [(0, 2.0), (1, 4.0), (2, 2.5), (7, 2.5)]:
        ds._dispatch_sorted_stat_output(srt, lens, out, N, W, code)
        assert out[0] == want
    ds._dispatch_min_scan(ring, valid, out, N, W, 5, 4)
    assert out[0] == 2.0
    ds._dispatch_max_scan(ring, valid, out, N, W, 5, 0)
    assert math.isnan(out[0])
    plain_ring, plain_valid, s2, q2, n2 = np.zeros((W, N)), np.zeros((W, N), np.uint8), np.zeros(N), np.zeros(N), \
        np.zeros(N, np.int64)
    for t, v in enumerate([1.0, 2.0, 3.0, 4.0, 2.0]):
        ds._dispatch_update_ring(np.array([v]), plain_ring, plain_valid, s2, q2, n2, N, W, t % W, min(t, W))
    assert (plain_ring == ring).all() and (s2, q2, n2) == (rsum, rsq, nobs)
    x = np.array([1.0, nan])
    ds._dispatch_delta_two_stats(x, np.array([3.0, 1.0]), np.array([1, 1]), np.array([1.0, 1.0]),
                                 np.array([1, 1]), out2 := np.empty(2), 2, 5, 5)
    assert out2[0] == 2.0 and math.isnan(out2[1])
    ds._dispatch_delta_mean_mean(x, np.array([4.0, 1.0]), np.array([2, 1]), np.array([1.0, 1.0]),
                                 np.array([0, 1]), out2, 2, 1, 1)
    assert np.isnan(out2).all()
    ds._dispatch_delta_std_std(np.ones(1), np.array([3.0]), np.array([5.0]), np.array([2]), np.array([2.0]),
                               np.array([2.0]), np.array([2]), out2, 1, 2, 2)
    assert out2[0] == math.sqrt(0.5)


@pytest.mark.parametrize("kernel,args,msg", [
    ("_dispatch_update_ring", dict(pos=3), r"pos 3 out of range \[0, 3\)"),
    ("_dispatch_update_ring", dict(count=4), "count 4"),
    ("_dispatch_update_ring", dict(ring=np.zeros((3, 1))), r"shape \(3, 2\)"),
    ("_dispatch_update_ring", dict(rsumsq=np.zeros(1)), "rsumsq must have at least 2"),
    ("_dispatch_update_ring", dict(valid_ring=np.zeros((3, 2), np.int8)), "uint8"),
    ("_dispatch_update_ring", dict(nobs=np.zeros(2, np.int32)), "int64"),
    ("_dispatch_update_ring", dict(W=2), "shape"),
    ("_dispatch_update_ring_sorted", dict(sorted_data=np.zeros((2, 2))), "sorted_data"),
    ("_dispatch_update_ring_sorted", dict(sorted_lens=np.zeros(1, np.int64)), "sorted_lens"),
    ("_dispatch_update_ring", dict(x=np.zeros(2, np.float32)), "float64"),
    ("_dispatch_update_ring", dict(ring=np.zeros((3, 2))[:, ::-1]), "C-contiguous"),
])
def test_kernels_refuse_before_writing(kernel, args, msg):
    a = dict(x=np.array([1.0, 2.0]), ring=np.zeros((3, 2)), valid_ring=np.zeros((3, 2), np.uint8),
             rsum=np.zeros(2), rsumsq=np.zeros(2), nobs=np.zeros(2, np.int64), N=2, W=3, pos=0, count=0)
    if kernel.endswith("sorted"):
        a.update(sorted_data=np.zeros((2, 3)), sorted_lens=np.zeros(2, np.int64))
    a.update(args)
    with pytest.raises((ValueError, TypeError), match=msg):
        getattr(ds, kernel)(**a)
    assert not np.asarray(a["nobs"]).any() and not np.asarray(a["rsum"]).any()


@pytest.mark.parametrize("call,msg", [
    (lambda out: ds._dispatch_min_scan(np.zeros((3, 2)), np.zeros((3, 2), np.uint8), out, 2, 3, 0, 4), "eff_count"),
    (lambda out: ds._dispatch_max_scan(np.zeros((3, 2)), np.zeros((3, 2), np.uint8), out, 2, 3, -1, 1), "head"),
    (lambda out: ds._dispatch_sorted_stat_output(np.zeros((2, 3)), np.zeros(2, np.int64), out, 2, 3, 2 ** 40),
     "stat_code"),
    (lambda out: ds._dispatch_macd_pair_update(np.ones(2), *[np.zeros(2)] * 4, out, 0.5, 0.5, 0.5, "x", 2), "real number"),
    (lambda out: ds._dispatch_signal_line(np.ones(3), np.zeros(3), np.zeros(3), out, 0.2, 0.8, 3), "out"),
    (lambda out: ds._dispatch_histogram_sign_sum(np.ones(2), np.zeros(2), np.zeros(2), np.zeros((3, 2)),
                                                 np.zeros((3, 2), np.uint8), np.zeros(2), np.zeros(2, np.int64), out,
                                                 0.2, 0.8, 2, 3, 3, 0), "pos 3 out of range"),
    (lambda out: ds._dispatch_histogram_sign_sum(np.ones(2), np.zeros(2), np.zeros(2), np.zeros((2, 2)),
                                                 np.zeros((3, 2), np.uint8), np.zeros(2), np.zeros(2, np.int64), out,
                                                 0.2, 0.8, 2, 3, 0, 0), "hist_sign_ring"),
])
def test_other_kernels_refuse_before_writing(call, msg):
    out = np.full(2, 7.0)
    with pytest.raises((ValueError, TypeError, OverflowError), match=msg):
        call(out)
    assert (out == 7.0).all()


def test_hand_edited_instances_are_refused_or_kept_in_bounds():
    # Arrays and counters changed in place (not through set_state) never
    # reach outside the arrays: positions are refused, sorted lengths are
    # kept within their rows. Run in a child so a fault cannot take the
    # test run with it.
    proc = run_isolated("""
        import numpy as np
        from tallowmere.functions.rotations.longitudinal import dual_span as ds
        class Ctx:
            roster_veil = np.ones((1, 3), np.uint8)
            current_day_index = 0
        op = ds.LongitudinalDualSpanDeltaMedian(4, 3, 2)
        for _ in range(6):
            op(np.arange(3.0), context=Ctx())
        op._w1.sorted_lens[:] = 10 ** 12
        op._w2.sorted_lens[:] = -5
        op._w1.sorted_data[0, :] = [9.0, -1.0, 7.0, np.nan]
        for _ in range(6):
            op(np.arange(3.0) * 2.0, context=Ctx())
        refused = 0
        for attr, value in [("head", -3), ("count", 9), ("ring", np.zeros((4, 2)))]:
            fresh = ds.LongitudinalDualSpanDeltaMean(4, 3)
            setattr(fresh._w1, attr, value)
            try:
                fresh(np.ones(3), context=Ctx())
            except ValueError:
                refused += 1
        count = ds.LongitudinalMacdSignalLineDeltaCount(5, 3)
        for attr, value in [("_hist_pos", 5), ("_hist_count", -1), ("_hist_sign_ring", np.zeros((2, 3))),
                            ("_S_slow", np.zeros(2))]:
            fresh = ds.LongitudinalMacdSignalLineDeltaCount(5, 3)
            setattr(fresh, attr, value)
            try:
                fresh(np.ones(3), context=Ctx())
            except ValueError:
                refused += 1
        print(refused)
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "7", proc.stderr


def test_a_sorted_row_out_of_order_is_never_written_outside_its_row():
    # Rows longer than 64 values are searched by halving. On a full row
    # edited out of order (in place, not through set_state) the search can
    # answer the row's length for the new value, which moved and wrote the
    # first entry of the next instrument's row (past the array for the last
    # one). The replacement is kept within the row. The sorted-window update
    # is shared with the delta rotations' kernel, tested here too.
    from tallowmere.functions.rotations.longitudinal import deltas as dl

    W, N = 100, 2

    def arrays():
        ring, valid = np.zeros((W, N)), np.zeros((W, N), np.uint8)
        ring[0, 0], valid[0, 0] = 1.0, 1              # retired at position 0 of the full ring
        srt, lens = np.zeros((N, W)), np.array([W, 0])
        srt[0] = [10.0] * 49 + [2.0] + [0.0] * 50     # out of order
        srt[1, 0] = 12345.0                           # sentinel: the next row
        return ring, valid, srt, lens

    ring, valid, srt, lens = arrays()
    ds._dispatch_update_ring_sorted(np.array([5.0, nan]), ring, valid, np.zeros(N), np.zeros(N),
                                    np.array([W, 0]), srt, lens, N, W, 0, W)
    assert srt[1, 0] == 12345.0 and lens.tolist() == [W, 0] and 5.0 in srt[0]
    ring, valid, srt, lens = arrays()
    dl._dispatch_sorted_delta(np.array([5.0, nan]), ring, valid, np.array([W, 0]), srt, lens, np.empty(N), N, W,
                              0, W, 2)
    assert srt[1, 0] == 12345.0 and lens.tolist() == [W, 0] and 5.0 in srt[0]


def test_fast_median_axis0():
    np.testing.assert_array_equal(ds._fast_median_axis0(np.array([[5.0, 4], [1, 1], [3, 3]]), 3), [3.0, 3.0])
    np.testing.assert_array_equal(ds._fast_median_axis0(arr=np.array([[4.0], [1], [3], [2]]), W=4), [2.5])
    with pytest.raises(IndexError):
        ds._fast_median_axis0(np.ones((3, 1)), 7)
    with pytest.raises(TypeError):
        ds._fast_median_axis0(np.ones((3, 1)), 3.0)


@pytest.mark.parametrize("W", [-1, -2, -3, -2**63])
def test_fast_median_axis0_refuses_a_negative_window_with_the_index_error(W):
    # The lowest W overflowed the floor division (the sanitizer build stops on it).
    with pytest.raises(IndexError, match="is out of bounds for axis 0 with size 3"):
        ds._fast_median_axis0(np.ones((3, 1)), W)


def test_batch_reference_plumbing(monkeypatch):
    op = ds.LongitudinalMacdSignalLineDelta(5, 2)
    data, result, seen = object(), object(), []
    monkeypatch.setattr(refs, "longitudinal_macd_signal_line_delta_batch_reference",
                        lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_macd_signal_line_delta_batch_reference")
    with pytest.raises(ImportError):
        op.batch_reference(data)


# ------------------------------------------------------------ through the store and the evaluator

def test_evaluated_through_the_store_in_batches_with_saved_states():
    rng = np.random.default_rng(21)
    T, N = 70, 6
    x = 100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0)
    x[rng.random((T, N)) < 0.1] = nan
    universe = np.ones((T, N))
    universe[:25, 1] = 0.0
    store = build_default_store("rotation").with_shape(N_alloc=N)

    def rot(name, *children):
        return {"type": "rotation", "node": name, "children": list(children)}

    def lit(v):
        return {"type": "int", "node": v}

    graph = rot("longitudinal_dual_span_delta_median",
                rot("longitudinal_macd_signal_line", {"type": "feature", "node": "x"}, lit(12), lit(5)),
                lit(6), lit(3))

    def run(rows, states=None):
        ctx = fr.EvaluationContext((x[rows],), {"x": 0}, universe=universe[rows], registry=store)
        return fr.evaluate(graph, ctx, states)

    whole, _ = run(slice(None))
    first, states = run(slice(0, 29))
    second, _ = run(slice(29, None), plain(states))
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert np.isfinite(whole[30:]).sum() > 100 and set(states) == {"root", "root.c0"}
    assert list(states["root"]) == ["w1", "w2"] and states["root.c0"]["count"] == 29


# ------------------------------------------------------------ kernels looked up by name

_UPD, _UPD_S, _STAT, _TWO = ("_dispatch_update_ring", "_dispatch_update_ring_sorted", "_dispatch_sorted_stat_output",
                             "_dispatch_delta_two_stats")
# The kernels one row of each operator calls, with how often; "unsorted"
# cases keep their order statistics on windows without the sorted values.
LATE_KERNELS = {
    "longitudinal_dual_span_delta_mean": {_UPD: 2, "_dispatch_delta_mean_mean": 1},
    "longitudinal_dual_span_delta_std": {_UPD: 2, "_dispatch_delta_std_std": 1},
    "longitudinal_dual_span_delta_median": {_UPD_S: 2, _STAT: 2, _TWO: 1},
    "longitudinal_dual_span_delta_min": {_UPD_S: 2, _STAT: 2, _TWO: 1},
    "longitudinal_dual_span_delta_max_median": {_UPD_S: 2, _STAT: 2, _TWO: 1},
    "longitudinal_dual_span_delta_mean_median": {_UPD: 1, _UPD_S: 1, _STAT: 1, _TWO: 1},
    "longitudinal_dual_span_delta_min_mean": {_UPD: 1, _UPD_S: 1, _STAT: 1, _TWO: 1},
    "unsorted longitudinal_dual_span_delta_min": {_UPD: 2, "_dispatch_min_scan": 2, _TWO: 1},
    "unsorted longitudinal_dual_span_delta_max_mean": {_UPD: 2, "_dispatch_max_scan": 1, _TWO: 1},
    "longitudinal_macd": {"_dispatch_macd_pair_update": 1},
    "longitudinal_macd_signal_line": {"_dispatch_macd_pair_update": 1, "_dispatch_signal_line": 1},
    "longitudinal_macd_signal_line_delta": {"_dispatch_macd_pair_update": 1, "_dispatch_histogram": 1},
    "longitudinal_macd_signal_line_delta_count": {"_dispatch_macd_pair_update": 1,
                                                  "_dispatch_histogram_sign_sum": 1},
}
# The kernels whose status the step does not read.
STATUS_IGNORED = {_STAT, "_dispatch_min_scan", "_dispatch_max_scan"}


def late_builder(case):
    name = case.removeprefix("unsorted ")

    def build(N_alloc, window, other):
        op = make(name, window, N_alloc, other)
        if case.startswith("unsorted"):
            for w in ("_w1", "_w2"):
                old = getattr(op, w)
                setattr(op, w, ds._RollingWindowState(old.window, old.n_alloc, False))
        return op
    return name, build


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_reading_the_macd_count_while_binding_ends_the_evaluation(exc):
    # A count the kernel lane cannot read leaves the instance to the ordinary
    # step, which reads it again; an interrupt or exit raised by the read
    # (a subclass's property) was dropped there.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible

    class Counted(ds.LongitudinalMacd):
        raising = None

        @property
        def _count(self):
            if self.raising is not None:
                raise self.raising()
            return self.__dict__["count"]

        @_count.setter
        def _count(self, value):
            self.__dict__["count"] = value

    op = Counted(5, 3)
    n = op._n_alloc
    ctx = fr.EvaluationContext((np.zeros((3, n)),), {"close": 0})
    ctx.roster_veil = np.ones((3, n), np.uint8)
    assert _kernel_lane_eligible(op, ctx, 1, n)
    op.raising = exc
    with pytest.raises(exc):
        _kernel_lane_eligible(op, ctx, 1, n)
    op.raising = LookupError
    assert not _kernel_lane_eligible(op, ctx, 1, n)


@pytest.mark.parametrize("case, kernel", [(c, k) for c, ks in LATE_KERNELS.items() for k in ks])
def test_a_kernel_rebound_in_the_module_is_what_the_step_calls(case, kernel, monkeypatch):
    # The windows' update and statistics, the deltas and the MACD steps look
    # their kernels up by name at every call: a rebound one is called with
    # the step's arguments, the evaluator leaves the kernel lane for it, and
    # the rows are those of the module's own; its failing status is the step's.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible
    from window_kit import evaluated

    name, build = late_builder(case)
    x, universe = random_panel(21, T=16, N=4)
    params = {"window": 4, "other": 2}
    plain_rows = stream(build(4, **params), x, universe)
    plain_eval = evaluated(name, build, x, universe, params)
    lane_ctx = fr.EvaluationContext((np.zeros((3, 4)),), {"close": 0})
    lane_ctx.roster_veil = np.ones((3, 4), np.uint8)
    assert _kernel_lane_eligible(build(4, **params), lane_ctx, 1, 4)
    own, calls = getattr(ds, kernel), []

    def spy(*args):
        calls.append(len(args))
        return own(*args)
    monkeypatch.setattr(ds, kernel, spy)
    assert_same(stream(build(4, **params), x, universe), plain_rows)
    assert len(calls) == LATE_KERNELS[case][kernel] * len(x)
    assert not _kernel_lane_eligible(build(4, **params), lane_ctx, 1, 4)
    assert_same(evaluated(name, build, x, universe, params), plain_eval)

    monkeypatch.setattr(ds, kernel, lambda *a: 7)
    op = build(4, **params)
    got = op.compute([np.ones(4)], [], None, np.zeros(4), 4)
    assert got == (0 if kernel in STATUS_IGNORED else 7)
    if kernel in (_UPD, _UPD_S):
        assert {op._w1.head, op._w2.head} == {1}  # the windows still advance
    if kernel == "_dispatch_histogram_sign_sum":
        assert op._hist_pos == 0 and op._hist_count == 0
    monkeypatch.delattr(ds, kernel)
    with pytest.raises(NameError, match=kernel):
        build(4, **params).compute([np.ones(4)], [], None, np.zeros(4), 4)
