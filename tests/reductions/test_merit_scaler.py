import re

import numpy as np
import pytest

from tallowmere.functions.reductions.base import ReductionBase, ReductionError
from tallowmere.functions.reductions.batch_references import merit_scaler as ref_mod
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction, merit_scaler_batch_reference

NAN = np.nan


def stream(r, x, pnl, with_output=False):
    rows = []
    for t in range(len(x)):
        if with_output:
            out = np.empty(x.shape[2])
            assert r(x[t], out, pnl[t]) is out
        else:
            out = r(x[t], signal_pnl=pnl[t])
        rows.append(out.copy())
    return np.array(rows)


@pytest.mark.parametrize("ws, wt", [(3, 2), (5, 5), (2, 7), (20, 5)])
@pytest.mark.parametrize("holes", [False, True])
def test_stream_equals_whole_matrix_reference(ws, wt, holes):
    rng = np.random.default_rng(ws * 10 + wt)
    x = rng.normal(size=(80, 5, 8))
    if holes:
        x[rng.random(x.shape) < 0.05] = np.nan
    pnl = rng.normal(0.05, 1.0, size=(80, 5))
    r = MeritScalerReduction(ws, wt, 8, 5)
    got = stream(r, x, pnl, with_output=holes)
    expected = ref_mod.merit_scaler_batch_reference(x, None, pnl, sharpe_window=ws, turnover_window=wt)
    np.testing.assert_allclose(got, expected, rtol=1e-7, atol=1e-9, equal_nan=True)
    cold = max(ws - 1, wt)
    assert np.isnan(got[:cold]).all() and not np.isnan(got[cold:]).all()


@pytest.mark.parametrize("ws, wt, window, min_periods", [(60, 60, 60, 61), (20, 5, 20, 20), (5, 20, 20, 21), (1, 1, 1, 2)])
def test_window_and_min_periods(ws, wt, window, min_periods):
    r = MeritScalerReduction(ws, wt, 2, 2)
    assert (r.window, r.min_periods, r.stateful) == (window, min_periods, True)
    with pytest.raises(AttributeError, match="min_periods is read-only"):
        r.min_periods = 5
    with pytest.raises(AttributeError):
        r.window = 5
    assert r.min_periods == min_periods


@pytest.mark.parametrize("ws, wt", [(0, 5), (0, -1), (10, -3)])
def test_windows_below_one_are_refused(ws, wt):
    with pytest.raises(ValueError, match="^Window must be >= 1$"):
        MeritScalerReduction(ws, wt, 2, 2)


def test_fresh_instance_fields_and_keywords():
    r = MeritScalerReduction(4, 2, N_alloc=10, A=3, window=20)
    assert isinstance(r, ReductionBase) and r._extra_params == {"window": 20}
    assert r._pnl_buffer.shape == (3, 4) and r._turnover_buffer.shape == (3, 2)
    assert not r._pnl_buffer.any() and not r._turnover_buffer.any()
    assert np.isnan(r._prev_weights).all() and r._prev_weights.shape == (3, 10)
    for f in ("_running_sum", "_running_sum_sq", "_running_turnover_sum", "_old_pnl", "_turnover", "_old_turnover"):
        assert getattr(r, f).shape == (3,) and not getattr(r, f).any()
    assert (r._row_count, r._sharpe_head, r._turnover_head) == (0, 0, 0)


def test_single_signal_passes_through_without_counting():
    r = MeritScalerReduction(2, 2, 3, 1)
    row = np.array([[1.0, NAN, -2.0]])
    np.testing.assert_array_equal(r(row), row[0])
    out = np.zeros(3)
    assert r(row, out) is out
    assert r._row_count == 0 and r._sharpe_head == 0


def test_cold_rows_and_missing_pnl():
    r = MeritScalerReduction(60, 60, 2, 2)
    x = np.ones((2, 2))
    with pytest.raises(ReductionError, match="^Stateful reduction 'merit_scaler' requires signal_pnl array$"):
        r(x)
    assert r._row_count == 0
    outs = [r(x, signal_pnl=np.array([0.1 * t, 0.2])) for t in range(61)]
    assert all(np.isnan(o).all() for o in outs[:60]) and not np.isnan(outs[60]).any()


@pytest.mark.parametrize("first_warm", [2, 4, 9])
def test_a_subclass_min_periods_decides_the_cold_rows(first_warm):
    # The row call reads min_periods: a subclass's own property moves the
    # first warm row (the class computed it from its windows instead).
    class Early(MeritScalerReduction):
        @property
        def min_periods(self):
            return first_warm
    r = Early(5, 5, 2, 2)
    x = np.array([[0.5, 0.5], [0.2, 0.8]])
    outs = [r(x, np.zeros(2), np.array([0.1 * t, 0.2 + t])) for t in range(1, 10)]
    assert [bool(np.isnan(o).all()) for o in outs] == [t < first_warm for t in range(1, 10)]


def test_first_counted_row_has_zero_turnover():
    r = MeritScalerReduction(2, 2, 2, 2)
    r._prev_weights[:] = 5.0
    r(np.ones((2, 2)), signal_pnl=np.ones(2))
    np.testing.assert_array_equal(r._turnover, [0.0, 0.0])
    r(np.zeros((2, 2)), signal_pnl=np.ones(2))
    np.testing.assert_array_equal(r._turnover, [2.0, 2.0])


def windows_for(sharpes_pnl, turnover_sums, ws=2, wt=2):
    """An instance whose windows hold the given P&L pairs and turnover sums."""
    a = len(sharpes_pnl)
    r = MeritScalerReduction(ws, wt, 2, a)
    pnl = np.array(sharpes_pnl, dtype=float)
    r._running_sum[:] = pnl.sum(axis=1)
    r._running_sum_sq[:] = (pnl * pnl).sum(axis=1)
    r._running_turnover_sum[:] = turnover_sums
    r._row_count = max(ws, wt)
    return r


def test_merit_weights():
    # Sharpe of (1, 2) is 2.1213...; turnover sums give merits 1 and 3.
    sharpe = 2.1213203435596424
    r = windows_for([[1, 2], [1, 2], [-1, -2]], [2 * sharpe, 2 * sharpe / 3, 1.0])
    r.compute_weights(np.zeros((3, 2)), None)
    np.testing.assert_allclose(r._weights, [0.25, 0.75, 0.0], rtol=1e-12)
    # Zero average turnover: the merit is the Sharpe ratio alone.
    r = windows_for([[1, 2], [0, 4]], [0.0, 0.0])
    r.compute_weights(np.zeros((2, 2)), None)
    np.testing.assert_allclose(r._weights, np.array([2.1213203435596424, 0.7071067811865475]) / 2.82842712474619)


@pytest.mark.parametrize(
    "pnl, tsum",
    [([[1, 1], [-1, -2]], [1.0, 1.0]), ([[NAN, 1], [np.inf, 1]], [1.0, 1.0])],
)
def test_no_positive_merit_gives_equal_weights(pnl, tsum):
    r = windows_for(pnl, tsum)
    r.compute_weights(np.zeros((2, 2)), None)
    np.testing.assert_array_equal(r._weights, [0.5, 0.5])


def test_compute_weights_on_fresh_instance_is_equal():
    r = MeritScalerReduction(3, 3, 2, 4)
    r.compute_weights(np.zeros((4, 2)), None)
    np.testing.assert_array_equal(r._weights, [0.25] * 4)


def test_sharpe_window_of_one_uses_uncorrected_variance():
    r = windows_for([[3.0], [1.0]], [0.0, 0.0], ws=1, wt=1)
    r._running_sum_sq[:] = [10.0, 5.0]  # variances 1 and 4 without correction
    r.compute_weights(np.zeros((2, 2)), None)
    np.testing.assert_allclose(r._weights, np.array([3.0, 0.5]) / 3.5)


def test_state_mapping():
    r = MeritScalerReduction(3, 2, 2, 2)
    rng = np.random.default_rng(0)
    for _ in range(5):
        r(rng.normal(size=(2, 2)), signal_pnl=rng.normal(size=2))
    s = r.get_state()
    assert list(s) == ["A", "W_s", "W_t", "sharpe_head", "turnover_head", "count", "pnl_buffer",
                       "running_sum", "running_sum_sq", "turnover_buffer", "running_turnover_sum", "prev_weights"]
    s2 = MeritScalerReduction(3, 2, 2, 2)
    s2.set_state(dict(s, W_s=9, W_t=9))
    assert (s2._W_s, s2._W_t) == (3, 2)
    s["prev_weights"][:] = 0.0
    assert not (s2._prev_weights == 0.0).all()
    x = rng.normal(size=(2, 2))
    p = rng.normal(size=2)
    np.testing.assert_array_equal(r(x, signal_pnl=p), s2(x, signal_pnl=p))
    with pytest.raises(ValueError, match="^State A=3 does not match current A=2$"):
        s2.set_state(dict(s, A=3))


@pytest.mark.parametrize(
    "key, value",
    [("pnl_buffer", np.zeros((2, 4))), ("turnover_buffer", np.zeros((2, 3))), ("prev_weights", np.zeros((2, 9))),
     ("running_turnover_sum", np.zeros(2, dtype=np.int64)), ("sharpe_head", "3")],
)
def test_set_state_refuses_values_that_do_not_fit(key, value):
    r = MeritScalerReduction(3, 2, 2, 2)
    good = r.get_state()
    with pytest.raises(ValueError, match=key):
        r.set_state(dict(good, count=7, **{key: value}))
    assert r._row_count == 0 and r._pnl_buffer.shape == (2, 3)


def test_resize_and_reset():
    r = MeritScalerReduction(2, 2, 3, 2)
    with pytest.raises(ValueError, match=r"^resize\(\) only supports growth\. Current N_alloc=3, requested=3\.$"):
        r.resize(3)
    for t in range(4):
        r(np.full((2, 3), 0.1 * t), signal_pnl=np.array([1.0 + t, 0.5 * t]))
    old = r._prev_weights.copy()
    r.resize(5)
    np.testing.assert_array_equal(r._prev_weights[:, :3], old)
    assert np.isnan(r._prev_weights[:, 3:]).all() and r.N_alloc == 5
    r(np.zeros((2, 5)), signal_pnl=np.array([1.0, 1.0]))
    assert np.isnan(r._running_turnover_sum).all()
    arrays = [r._pnl_buffer, r._prev_weights]
    r.reset_state()
    assert r._pnl_buffer is arrays[0] and r._prev_weights is arrays[1]
    assert r._prev_weights.shape == (2, 5) and np.isnan(r._prev_weights).all()
    assert (r._row_count, r._sharpe_head, r._turnover_head) == (0, 0, 0)
    assert not r._running_turnover_sum.any()


def test_batch_reference_entry_passes_default_windows(monkeypatch):
    seen = {}

    def fake(f, o, p, **kw):
        seen.update(kw, args=(f, o, p))
        return "result"

    monkeypatch.setattr(ref_mod, "merit_scaler_batch_reference", fake)
    assert merit_scaler_batch_reference(1, 2, 3) == "result"
    assert seen == {"sharpe_window": 60, "turnover_window": 60, "args": (1, 2, 3)}


@pytest.mark.parametrize(
    "x, pnl, message",
    [(np.ones((4, 3)), np.ones(4), "filtration_input has 4 rows; the reduction has A=3 signals"),
     (np.ones((3, 3)), np.ones(2), "signal_pnl has 2 entries; the row has 3 signals"),
     (np.ones((2, 3)), np.ones(1), "signal_pnl has 1 entries; the row has 2 signals"),
     (np.ones((3, 6)), np.ones(3), "filtration_input has 6 columns; N_alloc is 5")],
)
def test_rows_that_do_not_fit_are_refused_before_the_windows_change(x, pnl, message):
    r = MeritScalerReduction(2, 2, 5, 3)
    with pytest.raises(IndexError, match="^" + re.escape(message) + "$"):
        r(x, signal_pnl=pnl)
    assert (r._row_count, r._sharpe_head, r._turnover_head) == (0, 0, 0)
    assert np.isnan(r._prev_weights).all() and not r._pnl_buffer.any()


@pytest.mark.parametrize("rows", [0, 2, 3])
def test_fewer_rows_than_A_advance_only_their_signal_slots(rows):
    # A is the capacity the store shapes for the whole pool; a filtration
    # that passes fewer signals hands over fewer rows
    rng = np.random.default_rng(5)
    wide, exact = MeritScalerReduction(3, 2, 4, 3), MeritScalerReduction(3, 2, 4, max(rows, 1))
    for _ in range(8):
        x = rng.normal(size=(rows, 4))
        pnl = rng.normal(size=rows)
        got = wide(x, np.empty(4), signal_pnl=pnl)
        want = exact(x, np.empty(4), signal_pnl=pnl)
        np.testing.assert_array_equal(got, want)
    assert wide._row_count == 8 and (wide._sharpe_head, wide._turnover_head) == (8, 8)
    np.testing.assert_array_equal(wide._pnl_buffer[:rows], exact._pnl_buffer[:rows])
    np.testing.assert_array_equal(wide._prev_weights[:rows], exact._prev_weights[:rows])
    # the slots no row reached are still fresh
    assert not wide._pnl_buffer[rows:].any() and not wide._running_turnover_sum[rows:].any()
    assert np.isnan(wide._prev_weights[rows:]).all()


@pytest.mark.parametrize(
    "field, value",
    [("_pnl_buffer", np.zeros((3, 1))), ("_turnover_buffer", np.zeros((1, 2))), ("_old_pnl", np.zeros(2)),
     ("_prev_weights", np.zeros((3, 2))), ("_running_turnover_sum", None), ("_W_t", 9)],
)
def test_tampered_state_gives_errors_not_stray_memory_access(field, value):
    r = MeritScalerReduction(2, 2, 5, 3)
    r(np.ones((3, 5)), signal_pnl=np.ones(3))
    setattr(r, field, value)
    with pytest.raises((ValueError, IndexError, TypeError)):
        for _ in range(4):
            r(np.ones((3, 5)), signal_pnl=np.ones(3))


def test_rows_and_weights_keep_no_reference():
    # The row call and compute_weights hold their arrays only for the call,
    # on success and on a refusal.
    import sys

    rng = np.random.default_rng(5)
    x, pnl, short = rng.normal(size=(4, 3)), rng.normal(size=4), np.zeros(2)
    r = MeritScalerReduction(2, 3, 3, 4)
    out = np.zeros(3)
    held = [x, pnl, short, out, r._weights, r._running_sum]
    before = [sys.getrefcount(o) for o in held]
    for _ in range(50):
        r(x, out, signal_pnl=pnl)
        r(x[:1], out)
        with pytest.raises(IndexError):
            r(x, signal_pnl=short)
        r.compute_weights(x, pnl)
    assert [sys.getrefcount(o) for o in held] == before


def test_rows_narrower_than_the_capacity_sum_their_own_columns():
    # Turnover runs over the row's columns only; previous weights past them
    # keep what an earlier, wider row left (NaN where no row reached).
    r = MeritScalerReduction(2, 2, 4, 2)
    r(np.array([[0.5, 0.5, 0.2], [1.0, 0.0, 0.0]]), signal_pnl=np.array([1.0, 2.0]))
    r(np.array([[0.2, 0.8], [1.0, 0.0]]), signal_pnl=np.array([1.0, 2.0]))
    assert r._turnover.tolist() == [0.6000000000000001, 0.0]
    np.testing.assert_array_equal(r._prev_weights, [[0.2, 0.8, 0.2, NAN], [1.0, 0.0, 0.0, NAN]])
    assert r._running_turnover_sum.tolist() == [0.6000000000000001, 0.0]
    # A row reaching a column no earlier row wrote meets NaN there.
    r(np.zeros((2, 4)), signal_pnl=np.array([1.0, 2.0]))
    assert np.isnan(r._turnover).all()
