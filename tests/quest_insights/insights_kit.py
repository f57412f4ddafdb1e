"""Recording shorthands, a fixed clock and stand-in modules for the analytics tests."""

from __future__ import annotations

import pathlib
import sys
import threading
import types

from tallowmere.quest_ledger import BacktestStats

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "quest_ledger"))

from ledger_kit import postgres_url  # noqa: E402,F401

# function name -> (family, subfamily); features likewise.
FUNCTION_FAMILIES = {
    "ts_mean": ("longitudinal", "mean"),
    "ts_std": ("longitudinal", "dispersion"),
    "cs_rank": ("latitudinal", "rank"),
    "cs_zscore": ("latitudinal", "normalise"),
}
FEATURE_FAMILIES = {"close": ("price", "close"), "open": ("price", "open"), "volume": ("flow", "volume")}


def graph(functions, features):
    """A chain of function nodes over the feature leaves: fns[0](fns[1](... leaves))."""
    node = [{"type": "feature", "node": f} for f in features] or [{"type": "feature", "node": "close"}]
    for name in reversed(functions):
        node = [{"type": "rotation", "node": name, "children": node}]
    return node[0]


def record(tracker, functions=("ts_mean",), features=("close",), *, passed=True, era_id=1, universe_id="u1",
           sharpe=1.0, returns=0.1, turnover=0.5, drawdown=0.2, correlation=0.1, per_column_stats=None,
           pool_id="p1", families=True, **kw):
    """Record one signal evaluation through the ledger; returns its eval_id."""
    stats = BacktestStats(sharpe=sharpe, returns=returns, turnover=turnover, drawdown=drawdown,
                          correlation=correlation)
    return tracker.record_signal_evaluation(
        graph(list(functions), list(features)), stats, era_id, passed, universe_id, {"window": 20}, pool_id,
        function_families=FUNCTION_FAMILIES if families else None,
        feature_families=FEATURE_FAMILIES if families else None, per_column_stats=per_column_stats, **kw)


class FixedClock:
    """Stands in for the analytics module's `time`: time() is whatever `now` holds."""

    def __init__(self, now: float) -> None:
        self.now = now
        self.reads = 0

    def time(self) -> float:
        self.reads += 1
        return self.now


class Token:
    """An authentication object whose get_token() returns `token` or raises it."""

    def __init__(self, token="tok") -> None:
        self.token = token
        self.calls = 0

    def get_token(self):
        self.calls += 1
        if isinstance(self.token, BaseException):
            raise self.token
        return self.token


def onboarding_module(config=None, auth=None) -> types.ModuleType:
    mod = types.ModuleType("tallowmere.bot_enrolment")
    mod._config = {} if config is None else config
    mod._auth_manager = auth
    return mod


def pool(name="p1", threshold=0.5):
    return types.SimpleNamespace(name=name, is_correlation_threshold=threshold, os_correlation_threshold=None)


class Handle:
    """What the analytics read of a search handle."""

    def __init__(self, tracker, cycle_charter=None, stopped=False, lock=None):
        self._tracker = tracker
        self._cycle_charter = cycle_charter
        self._stopped = stopped
        self._tracker_write_lock = lock or threading.RLock()
