"""The local runtime's backtest: profit and loss, statistics, correlation and MI.

Everything here is plain numpy over one window of time rows (the in-sample
epoch of the expression's kind); docs/local-runtime.md gives every formula.
Statistics leave this module as plain `int`, `float` and `bool` values.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from typing import Any, Iterable, Optional, Sequence

import numpy as np

__all__ = ["BacktestStats", "BacktestResult", "run_backtest_matrix", "pnl_correlation", "pnl_mi",
           "annualized_sharpe", "STAT_NAMES"]

# Statistics of each PnL column, keyed "<column>_<stat>" in per_column_stats.
STAT_NAMES = ("sharpe", "returns", "drawdown", "quality_score")
# Turnover below this counts as this much in the quality score (fitness).
MIN_QUALITY_TURNOVER = 0.125


@dataclasses.dataclass
class BacktestStats:
    """The statistics of one backtest (all plain numbers; see docs/local-runtime.md)."""

    sharpe: float = 0.0
    fitness: float = 0.0
    quality_score: float = 0.0
    returns: float = 0.0
    drawdown: float = 0.0
    turnover: float = 0.0
    avg_turnover: float = 0.0
    margin: float = 0.0
    long_count: float = 0.0
    short_count: float = 0.0
    delta_exposure: float = 0.0
    max_weight: float = 0.0
    abs_weight_sum_mean: float = 0.0
    correlation: Optional[float] = None
    is_correlation: Optional[float] = None
    is_pnl_mi: Optional[float] = None
    agent_is_pnl_mi: Optional[float] = None
    is_weights_mi: Optional[float] = None
    passed: bool = True
    failure_reason: Optional[str] = None
    failure_detail: Optional[str] = None
    rows: int = 0
    live_rows: int = 0
    liquidity_metrics: dict = dataclasses.field(default_factory=dict)
    custom_stats: dict = dataclasses.field(default_factory=dict)
    weight_quality_metrics: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class BacktestResult:
    """One backtest: `stats` and the series around it.

    Reading a statistic on the result itself reads it on `stats`, so the
    result also serves where a statistics object is expected.
    """

    stats: BacktestStats
    per_column_stats: dict
    factor_pnl: Any
    portfolio_returns: Optional[dict] = None
    processed_weights: Any = None
    structural_failed: bool = False
    universe_id: Optional[str] = None
    era_id: Optional[int] = None
    row_start: int = 0
    row_stop: int = 0

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name == "stats":
            raise AttributeError(name)
        return getattr(self.stats, name)


_STATS_FIELDS = dataclasses.fields(BacktestStats)

try:  # the same arithmetic in native code; the numpy formulation below is its reference
    from tallowmere._runtime import _backtest_core as _core
except ImportError:  # a build without the host module
    _core = None


def _contiguous_aligned(a: np.ndarray) -> np.ndarray:
    """np.require(a, requirements="CA"): an array that already is one is that
    array itself, so only the others go through numpy's function."""
    if type(a) is np.ndarray:
        flags = a.flags
        if flags.c_contiguous and flags.aligned:
            return a
    return np.require(a, requirements="CA")


def _vector(series: Any) -> np.ndarray:
    return _contiguous_aligned(np.ascontiguousarray(series, dtype=np.float64).reshape(-1))


def _f(value: Any) -> float:
    return float(value)


# The figures that do not depend on a series' scale (Sharpe ratio,
# correlation, MI's unit series) read a series whose largest magnitude lies
# outside this range scaled by a power of two, exactly, to a largest
# magnitude in [0.5, 1): there its squares would leave the float range (a
# huge PnL's deviation overflowing to infinity, a tiny one's to zero).
_RANGE_LOW, _RANGE_HIGH = 2.0 ** -256, 2.0 ** 256


def _in_range(series: np.ndarray) -> np.ndarray:
    """`series`, or its exact rescaling when its magnitude lies out of range
    (a series of zeros, or holding a value that is not finite, as it is)."""
    if series.size == 0:
        return series
    top = float(np.max(np.abs(series)))
    if not math.isfinite(top) or top == 0.0 or _RANGE_LOW <= top <= _RANGE_HIGH:
        return series
    return np.ldexp(series, -math.frexp(top)[1])


def _flat(series: np.ndarray) -> bool:
    """One finite value repeated: no spread, whatever deviation its rounded
    mean leaves (0.05 repeated 49 times has a mean 7e-18 off)."""
    return series.size > 0 and math.isfinite(float(series[0])) and bool(np.all(series == series[0]))


def annualized_sharpe(series: np.ndarray, annualization: float) -> float:
    """mean / sample std * sqrt(annualization); 0.0 for fewer than two rows or no spread."""
    if series.size < 2:
        return 0.0
    series = _in_range(series)
    if _flat(series):
        return 0.0
    sd = float(np.std(series, ddof=1))
    if sd == 0.0:
        return 0.0
    return float(np.mean(series)) / sd * math.sqrt(annualization)


def _drawdown(series: np.ndarray) -> float:
    if series.size == 0:
        return 0.0
    cum = np.cumsum(series)
    peak = np.maximum.accumulate(np.maximum(cum, 0.0))
    return float(np.max(peak - cum))


def _column_is_net(name: str) -> bool:
    return "net" in str(name)


def _field(rule: Any, name: str, default: Any = None) -> Any:
    return rule.get(name, default) if isinstance(rule, Mapping) else getattr(rule, name, default)


def _rule_fails(value: Any, rule: Any) -> bool:
    low, high = _field(rule, "min"), _field(rule, "max")
    if not isinstance(value, (int, float)):
        return True
    return (low is not None and value < low) or (high is not None and value > high)


def run_backtest_matrix(weights: np.ndarray, returns: np.ndarray, *, columns: Sequence[str],
                        primary: str, cost_rate: float, annualization: float,
                        column_rules: Iterable[Any] = (), out: Optional[np.ndarray] = None) -> tuple:
    """Backtest one window of weights against the returns of the same rows.

    Returns (stats, per_column_stats, series, booked_weights), where series
    maps each column to its PnL over the window's rows (row 0 earns nothing).
    `out`, a writable C-contiguous float64 array of the weights' shape, is
    where the weights are booked (and then the booked weights); without it,
    or when it does not fit, a new array.
    """
    return _book_window(weights, returns, columns, primary, cost_rate, annualization, column_rules, out)[:4]


# The module's own function, which a caller's replacement of the attribute
# does not change: only it is answered by `_book_window` directly.
_OWN_RUN_BACKTEST_MATRIX = run_backtest_matrix


def _book_window(weights: Any, returns: Any, columns: Sequence[str], primary: str, cost_rate: float,
                 annualization: float, column_rules: Iterable[Any] = (), out: Optional[np.ndarray] = None) -> tuple:
    """run_backtest_matrix's four results and the first row of the booked
    weights that holds a position (-1 for none), which the booking found."""
    if _core is not None and _is_f64(weights) and _is_f64(returns) and primary in columns:
        # The native booking of float64 inputs: no numpy arithmetic that could warn.
        return _run(weights, returns, columns, primary, cost_rate, annualization, column_rules, out)
    with np.errstate(over="ignore", invalid="ignore"):  # huge weights end as a structural failure
        return _run(weights, returns, columns, primary, cost_rate, annualization, column_rules, out)


_F64 = np.dtype(np.float64)


def _is_f64(value: Any) -> bool:
    return type(value) is np.ndarray and value.dtype == _F64


def _run(weights: Any, returns: Any, columns: Sequence[str], primary: str, cost_rate: float,
         annualization: float, column_rules: Iterable[Any], out: Optional[np.ndarray] = None) -> tuple:
    source = None
    if (out is not None and _is_f64(weights) and _is_f64(out) and out.shape == weights.shape
            and out.flags.c_contiguous and out.flags.aligned and out.flags.writeable
            and not np.may_share_memory(out, weights)):
        flags = weights.flags
        if _core is not None and primary in columns and weights.ndim == 2 and flags.c_contiguous and flags.aligned:
            source = weights  # the booking copies it into `out` as it cleans it: one pass, the same bits
        else:
            np.copyto(out, weights)  # the same bits as the copy below
        W = out
    else:
        W = np.array(weights, dtype=np.float64, copy=True, order="C")
    if W.ndim != 2:
        raise ValueError(f"weights must be a (rows, instruments) matrix, got shape {W.shape}")
    R = np.asarray(returns, dtype=np.float64)
    if R.shape != W.shape:
        raise ValueError(f"returns of shape {R.shape} do not match weights of shape {W.shape}")
    if _core is not None and primary in columns:
        # The core reads doubles in place: a misaligned view is copied, never refused.
        return _run_native(W, _contiguous_aligned(R), columns, primary, cost_rate, annualization,
                           column_rules, source)
    n = W.shape[0]
    infinite = bool(np.isinf(W).any())
    W[~np.isfinite(W)] = 0.0
    R = np.where(np.isfinite(R), R, 0.0)
    gross = np.abs(W).sum(axis=1)
    trades = np.empty(n)
    if n:
        trades[0] = gross[0]
        trades[1:] = np.abs(np.diff(W, axis=0)).sum(axis=1)
    pnl = np.zeros(n)
    if n > 1:
        pnl[1:] = (W[:-1] * R[1:]).sum(axis=1)
    series = {col: (pnl - cost_rate * trades) if _column_is_net(col) else pnl.copy() for col in columns}
    live = np.flatnonzero(gross > 0.0)
    stats = BacktestStats(rows=int(n))
    per_column = {f"{col}_{s}": 0.0 for col in columns for s in STAT_NAMES}
    reason = None
    if infinite:
        reason = "weights are not finite"
    elif live.size == 0:
        reason = "no position was taken"
    elif live[0] + 2 > n:
        reason = "fewer than two rows of profit and loss after the first position"
    if reason is None:
        first = int(live[0])
        pnl_rows = slice(first + 1, n)
        book = W[first:]
        stats.live_rows = int(n - first)
        stats.turnover = stats.avg_turnover = _f(np.mean(trades[pnl_rows]) / 2.0)
        stats.delta_exposure = _f(np.mean(np.abs(book.sum(axis=1))))
        stats.max_weight = _f(np.max(np.abs(book)))
        stats.long_count = _f(np.mean((book > 0.0).sum(axis=1)))
        stats.short_count = _f(np.mean((book < 0.0).sum(axis=1)))
        stats.abs_weight_sum_mean = _f(np.mean(gross[first:]))
        traded = float(np.sum(trades[pnl_rows]))
        for col in columns:
            s = series[col][pnl_rows]
            sharpe = annualized_sharpe(s, annualization)
            ret = _f(np.mean(s) * annualization)
            quality = sharpe * math.sqrt(abs(ret) / max(stats.turnover, MIN_QUALITY_TURNOVER))
            per_column[f"{col}_sharpe"] = sharpe
            per_column[f"{col}_returns"] = ret
            per_column[f"{col}_drawdown"] = _drawdown(s)
            per_column[f"{col}_quality_score"] = _f(quality)
        stats.margin = _f(np.sum(series[primary][pnl_rows]) / traded) if traded > 0.0 else 0.0
        values = [v for v in (getattr(stats, f.name) for f in _STATS_FIELDS) if type(v) is float]
        if not all(math.isfinite(v) for v in values + list(per_column.values())):
            reason = "weights give statistics that are not finite"
    return _finish(stats, per_column, series, W, primary, reason, column_rules) + (int(live[0]) if live.size else -1,)


def _finish(stats: BacktestStats, per_column: dict, series: dict, W: np.ndarray, primary: str,
            reason: Optional[str], column_rules: Iterable[Any]) -> tuple:
    stats.sharpe = per_column.get(f"{primary}_sharpe", 0.0)
    stats.returns = per_column.get(f"{primary}_returns", 0.0)
    stats.drawdown = per_column.get(f"{primary}_drawdown", 0.0)
    stats.quality_score = stats.fitness = per_column.get(f"{primary}_quality_score", 0.0)
    if reason is not None:
        stats.passed = False
        stats.failure_reason = "invalid_weights"
        stats.failure_detail = reason
    else:
        for rule in column_rules:
            key = f"{_field(rule, 'column', 'gross_returns')}_{_field(rule, 'stat', 'sharpe')}"
            if _rule_fails(per_column.get(key), rule):
                stats.passed = False
                break
    return stats, per_column, series, W


def _run_native(W: np.ndarray, R: np.ndarray, columns: Sequence[str], primary: str, cost_rate: float,
                annualization: float, column_rules: Iterable[Any], source: Optional[np.ndarray] = None) -> tuple:
    """`_run` over the native arithmetic (the same bits as the numpy
    formulation); W is booked in place, or filled with `source` booked."""
    n = W.shape[0]
    vectors, infinite, first, book, per, primary_sum = _core.book(
        W, R, [_column_is_net(c) for c in columns], float(cost_rate), float(annualization),
        list(columns).index(primary), source)
    series = dict(zip(columns, vectors))
    stats = BacktestStats(rows=int(n))
    per_column = {f"{col}_{s}": 0.0 for col in columns for s in STAT_NAMES}
    reason = None
    if infinite:
        reason = "weights are not finite"
    elif first < 0:
        reason = "no position was taken"
    elif first + 2 > n:
        reason = "fewer than two rows of profit and loss after the first position"
    if reason is None:
        turnover, delta, top, longs, shorts, gross_mean, traded = book
        stats.live_rows = int(n - first)
        stats.turnover = stats.avg_turnover = turnover
        stats.delta_exposure, stats.max_weight = delta, top
        stats.long_count, stats.short_count, stats.abs_weight_sum_mean = longs, shorts, gross_mean
        for col, (sharpe, mean, drawdown) in zip(columns, per):
            ret = mean * annualization
            per_column[f"{col}_sharpe"] = sharpe
            per_column[f"{col}_returns"] = ret
            per_column[f"{col}_drawdown"] = drawdown
            per_column[f"{col}_quality_score"] = sharpe * math.sqrt(abs(ret) / max(stats.turnover,
                                                                                    MIN_QUALITY_TURNOVER))
        stats.margin = primary_sum / traded if traded > 0.0 else 0.0
        # The statistics set here; every other float field still holds its default 0.0.
        if not (all(map(math.isfinite, (turnover, delta, top, longs, shorts, gross_mean, stats.margin)))
                and all(map(math.isfinite, per_column.values()))):
            reason = "weights give statistics that are not finite"
    return _finish(stats, per_column, series, W, primary, reason, column_rules) + (int(first),)


def _column_of(data: Any, column: Any, columns: Sequence[str]) -> Optional[np.ndarray]:
    """One PnL series out of a found signal's PnL data (mapping, 1-D or 2-D array)."""
    if isinstance(data, Mapping):
        if column in data:
            return np.asarray(data[column], dtype=np.float64)
        if isinstance(column, int) and not isinstance(column, bool) and 0 <= column < len(columns):
            return np.asarray(data.get(columns[column]), dtype=np.float64) if columns[column] in data else None
        return None
    arr = np.asarray(data, dtype=np.float64)
    if arr.ndim == 1:
        return arr
    if arr.ndim == 2:
        idx = column if isinstance(column, int) and not isinstance(column, bool) else (
            list(columns).index(column) if column in columns else None)
        if idx is not None and 0 <= idx < arr.shape[1]:
            return arr[:, idx]
    return None


def _first_row(start: Any, candidate: np.ndarray) -> int:
    """`start` as the native row index: from 0 to the candidate's length, an
    integer of any size beyond it leaving no row, as a slice from it does."""
    return min(max(int(start), 0), candidate.size)


def _aligned(candidate: np.ndarray, other: np.ndarray, start: int) -> tuple:
    n = min(candidate.size, other.size)
    a, b = candidate[start:n], other[start:n]
    ok = np.isfinite(a) & np.isfinite(b)
    return a[ok], b[ok]


def pnl_correlation(candidate: np.ndarray, others: Iterable[np.ndarray], start: int = 0) -> float:
    """The largest absolute Pearson correlation with any of `others` (0.0 for none).

    Rows from `start` on that both series hold (by row index, cut to the
    shorter); a pair without spread or with fewer than two rows counts 0.0.
    """
    if _core is not None:
        c = _vector(candidate)
        return float(_core.correlation(c, [_vector(o) for o in others], _first_row(start, c)))
    best = 0.0
    for other in others:
        a, b = _aligned(candidate, other, start)
        if a.size < 2:
            continue
        a, b = _in_range(a), _in_range(b)
        sa, sb = float(np.std(a)), float(np.std(b))
        if sa == 0.0 or sb == 0.0 or _flat(a) or _flat(b):
            continue
        rho = float(np.mean((a - a.mean()) * (b - b.mean())) / (sa * sb))
        best = max(best, abs(rho))
    return float(min(best, 1.0))


def _unit(series: np.ndarray) -> np.ndarray:
    series = _in_range(series)
    sd = float(np.std(series, ddof=1)) if series.size > 1 else 0.0
    return series / sd if sd > 0.0 and math.isfinite(sd) and not _flat(series) else np.zeros_like(series)


def pnl_mi(candidate: np.ndarray, pool: Sequence[np.ndarray], annualization: float, start: int = 0) -> float:
    """Marginal improvement: how much the candidate lifts the pool's Sharpe ratio.

    Each series is scaled to unit sample deviation over the common rows;
    the pool's PnL is the mean of its k signals, the combined PnL
    (k * pool + candidate) / (k + 1); the score is the annualised Sharpe
    ratio of the combined PnL minus that of the pool (0.0 for an empty
    pool, so an empty pool scores the candidate's own Sharpe ratio).
    """
    if _core is not None:
        c = _vector(candidate)
        return float(_core.mi(c, [_vector(p) for p in pool], float(annualization), _first_row(start, c)))
    if not pool:
        s = candidate[start:]
        s = s[np.isfinite(s)]
        return annualized_sharpe(_unit(s), annualization)
    n = min([candidate.size] + [p.size for p in pool])
    block = np.vstack([candidate[start:n]] + [p[start:n] for p in pool])
    block = block[:, np.isfinite(block).all(axis=0)]
    units = np.vstack([_unit(row) for row in block]) if block.size else block
    if units.shape[1] < 2:
        return 0.0
    k = len(pool)
    base = units[1:].mean(axis=0)
    combined = (k * base + units[0]) / (k + 1)
    return float(annualized_sharpe(combined, annualization) - annualized_sharpe(base, annualization))
