"""Whole-matrix references of the event trade rotations.

Each function takes the operator instance (for its parameters) and its
inputs as (T, N) matrices, in the operator's input order, and returns the
(T, N) float64 matrix that a fresh instance called once per row would
produce. ``universe`` (optional, (T, N)) blanks the slots outside the day's
universe as the call contract does; a slot is inside where the value is
finite and non-zero. Infinite inputs count as missing, as they do through
the call.

The position operators carry a per-instrument state from row to row, so
their references walk the rows in order, all instruments at once; the
profit and loss is a sum of products of lagged position rows.
"""

from __future__ import annotations

import numpy as np

from ..longitudinal.accumulators import _as_series, _finish

__all__ = [
    "event_trade_on_trigger_periods_batch_reference",
    "event_trade_on_trigger_hold_periods_batch_reference",
    "event_trade_exit_zero_or_hold_batch_reference",
    "event_trade_exit_null_or_hold_batch_reference",
    "event_pnl_batch_reference",
]


def _on_trigger(op, values, trigger, universe, hold):
    x, g = _as_series(values), _as_series(trigger)
    T, N = x.shape
    period = int(op._period)
    out = np.empty((T, N))
    prev = np.full(N, np.nan)
    held = np.full(N, np.nan)
    remaining = np.zeros(N, dtype=np.int64)
    for t in range(T):
        ok = ~(np.isnan(x[t]) | np.isnan(g[t]))
        if period < 1:
            out[t] = np.where(ok, x[t], np.nan)
            continue
        entry = ok & ~np.isnan(prev) & (g[t] != prev)
        open_ = ok & ~entry & (remaining > 0)
        held = np.where(entry, x[t], held)
        shown = held if hold else x[t]
        out[t] = np.where(entry | open_, shown, 0.0)
        out[t][~ok] = np.nan
        remaining = np.where(entry, period, np.where(open_, remaining - 1, remaining))
        prev = np.where(ok, g[t], prev)
    return _finish(out, universe)


def event_trade_on_trigger_periods_batch_reference(op, values, trigger, universe=None):
    return _on_trigger(op, values, trigger, universe, hold=False)


def event_trade_on_trigger_hold_periods_batch_reference(op, values, trigger, universe=None):
    return _on_trigger(op, values, trigger, universe, hold=True)


def _exit_or_hold(values, change, exit_, universe, closed):
    x, c, e = (_as_series(m) for m in (values, change, exit_))
    T, N = x.shape
    out = np.empty((T, N))
    held = np.full(N, closed)
    inside = np.zeros(N, dtype=bool)
    for t in range(T):
        missing = np.isnan(x[t]) | np.isnan(c[t]) | np.isnan(e[t])
        leave = ~missing & (e[t] > 0.0)
        enter = ~missing & ~leave & (c[t] > 0.0)
        held = np.where(enter, x[t], held)
        inside = np.where(leave, False, np.where(enter, True, inside))
        out[t] = np.where(missing, np.nan, np.where(leave, closed, np.where(inside, held, closed)))
    return _finish(out, universe)


def event_trade_exit_zero_or_hold_batch_reference(op, values, change, exit_, universe=None):
    return _exit_or_hold(values, change, exit_, universe, 0.0)


def event_trade_exit_null_or_hold_batch_reference(op, values, change, exit_, universe=None):
    return _exit_or_hold(values, change, exit_, universe, np.nan)


def _lagged(x, k):
    out = np.full_like(x, np.nan)
    if x.shape[0] > k:
        out[k:] = x[:-k]
    return out


def event_pnl_batch_reference(op, position, holding_returns, trading_returns, universe=None):
    p, hr, tr = (_as_series(m) for m in (position, holding_returns, trading_returns))
    traded, held = _lagged(p, int(op._trading_ts)), _lagged(p, int(op._holding_ts))
    with np.errstate(all="ignore"):
        out = held * hr + tr * traded
    out = np.where(np.isnan(p) | np.isnan(hr) | np.isnan(tr) | np.isnan(traded) | np.isnan(held), np.nan, out)
    out[: int(op._max_lag)] = np.nan
    return _finish(out, universe)
