"""The signal service's own evaluation of a submission.

The platform never believes the numbers a client reports: it evaluates the
submitted graph itself, with the package's evaluator and backtest, over the
whole era (the client sees only the in-sample rows), and judges the
submission on what it computed. In sample: the pool's in-sample thresholds
and its correlation with the pool's found signals. Out of sample (the
charter's signal_os_start ... strategy_os_end): the pool's out-of-sample
thresholds, the Sharpe ratio first, and the out-of-sample correlation. A
found signal joins the pool, so later submissions that repeat it are
refused for their correlation. docs/platform-standin.md gives the rule.
"""

from __future__ import annotations

import copy
import dataclasses
import math
import threading
from typing import Any, Mapping, Optional

import numpy as np

from tallowmere._runtime import backtest as _backtest
from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

from .fixture import PNL_COLUMNS, UNIVERSE_RULE_ID, FixtureEra

_JUDGE_SECRET = b"\x00" * 32  # the platform holds the era's data in the clear: no wallet opens it


class _OpenVault:
    """The platform's side holds the era's data: nothing to unlock."""

    def verify(self, *_args: Any) -> bool:
        return True

    def init_if_needed(self, *_args: Any) -> None:
        return None


class _WholeEraEvaluator(RuntimeEvaluationAdapter):
    """The runtime's evaluator over every row of the era."""

    def _window(self, total: int) -> tuple:
        return 0, total


@dataclasses.dataclass
class Book:
    """One graph's evaluation over the era: statistics and PnL of each span."""

    is_stats: Any
    is_per_column: dict
    is_series: dict
    is_start: int
    os_stats: Any
    os_per_column: dict
    os_series: dict
    os_start: int

    @property
    def is_sharpe(self) -> float:
        return float(self.is_stats.sharpe)

    @property
    def os_sharpe(self) -> float:
        return float(self.os_stats.sharpe)


def _pool(charter: Mapping[str, Any], name: Optional[str]) -> Mapping[str, Any]:
    pools = [p for p in charter.get("signal_pools") or () if isinstance(p, Mapping)]
    return next((p for p in pools if p.get("name") == name), pools[0] if pools else {})


def _thresholds(pool: Mapping[str, Any], key: str) -> dict:
    universes = pool.get("universes") or {}
    entry = universes.get(str(UNIVERSE_RULE_ID)) or universes.get(UNIVERSE_RULE_ID) or {}
    value = entry.get(key) if isinstance(entry, Mapping) else None
    return dict(value) if isinstance(value, Mapping) else {}


# The checks of a threshold set: (bound, statistic, failing when, rejection reason suffix).
# The client refuses a mean absolute weight sum equal to its minimum, so the
# service does too.
_CHECKS = (
    ("sharpe_min", "sharpe", lambda v, b: v < b, "sharpe_below_threshold"),
    ("turnover_max", "turnover", lambda v, b: v > b, "turnover_above_threshold"),
    ("delta_exposure_max", "delta_exposure", lambda v, b: v > b, "delta_exposure_above_threshold"),
    ("max_weight_max", "max_weight", lambda v, b: v > b, "max_weight_above_threshold"),
    ("abs_weight_sum_mean_min", "abs_weight_sum_mean", lambda v, b: v <= b, "abs_weight_sum_below_threshold"),
)


def failed_check(stats: Any, thresholds: Mapping[str, Any]) -> Optional[tuple]:
    """(reason, statistic, value, bound) of the first bound the statistics
    break, or None when they keep every bound."""
    for bound, stat, fails, reason in _CHECKS:
        limit = thresholds.get(bound)
        if not isinstance(limit, (int, float)) or isinstance(limit, bool):
            continue
        value = float(getattr(stats, stat))
        if not math.isfinite(value) or fails(value, limit):
            return reason, stat, value, limit
    return None


class EraJudge:
    """Evaluates and judges the submissions of one era version; keeps the
    pool of its found signals. Judging is serialised (one lock), so a
    submission is compared with every signal found before it."""

    def __init__(self, fixture: FixtureEra) -> None:
        self.fixture = fixture
        self.t_split = int(fixture.vocabulary["metadata"]["t_signal_is"])
        self._lock = threading.Lock()
        self._evaluator = _WholeEraEvaluator(
            data_dir=fixture.root, cycle_charter=copy.deepcopy(fixture.cycle_charter), vault=_OpenVault(),
            manifest=fixture.manifest(), raw_vocabulary=fixture.vocabulary, valid_universe_id=fixture.universe)
        self._evaluator.init_reconstruction(shuffle_blob=fixture.seed, wallet_secret=_JUDGE_SECRET,
                                            era_id=fixture.era_id)
        self._returns = fixture.matrix(fixture.feature_path(fixture.returns_feature))
        self._verdicts: dict[str, dict] = {}
        self._offered = _offered_names(fixture.vocabulary)
        # The pool: the books of the era's found signals (from their weight
        # files), then of every signal found here.
        self.pool: dict[str, Book] = {sid: self._book(fixture.matrix(f"useful_signals/{sid}.arrow"))
                                      for sid in fixture.useful_signals if sid in fixture.found_signals}

    # ------------------------------------------------------------ evaluation

    def _book(self, weights: np.ndarray) -> Book:
        ev = self._evaluator
        spans = []
        for lo, hi in ((0, self.t_split), (self.t_split, weights.shape[0])):
            stats, per_column, series, booked = _backtest.run_backtest_matrix(
                weights[lo:hi], self._returns[lo:hi], columns=ev.pnl_columns, primary=ev.primary_pnl_column,
                cost_rate=ev.cost_rate, annualization=ev.annualization)
            # The span's PnL rows from its first position on, the rows of its
            # statistics: the client correlates and scores over these too.
            start = booked.shape[0] - stats.live_rows + 1 if not stats.failure_reason else 1
            spans.extend((stats, per_column, series, start))
        return Book(*spans)

    def weights(self, graph: Any, metaparameters: Any = None) -> np.ndarray:
        """The graph's weights over every row of the era, the era's pipeline applied."""
        mp = metaparameters if isinstance(metaparameters, Mapping) else None
        result = self._evaluator.evaluate_expression(graph, metaparameters=mp)
        return np.asarray(self._evaluator._pool_weights(result), dtype=np.float64)

    def book(self, graph: Any, metaparameters: Any = None) -> Book:
        return self._book(self.weights(graph, metaparameters))

    # ------------------------------------------------------------ the verdict

    def _correlation(self, book: Book, span: str) -> tuple[float, Optional[str]]:
        """Largest |correlation| of the book's PnL with a pooled signal's, and that signal."""
        column = PNL_COLUMNS[0]
        own = getattr(book, f"{span}_series")[column]
        start = getattr(book, f"{span}_start")
        best, which = 0.0, None
        for sid, other in self.pool.items():
            rho = _backtest.pnl_correlation(own, [getattr(other, f"{span}_series")[column]], start)
            if rho > best:
                best, which = rho, sid
        return best, which

    def _mi(self, book: Book) -> float:
        column = PNL_COLUMNS[0]
        pooled = [b.os_series[column] for b in self.pool.values()]
        return float(_backtest.pnl_mi(book.os_series[column], pooled, self._evaluator.annualization, book.os_start))

    def verdict(self, submission_id: str, body: Mapping[str, Any], *, useful_mi_min: float) -> dict:
        """The verdict fields of a status answer for this submission (judged
        once; a found signal joins the pool)."""
        with self._lock:
            seen = self._verdicts.get(submission_id)
            if seen is None:
                seen = self._judge(submission_id, body, useful_mi_min)
                self._verdicts[submission_id] = seen
            return dict(seen)

    def remember(self, submission_id: str, body: Mapping[str, Any], verdict: Mapping[str, Any]) -> None:
        """A verdict given to this era's submission before (by a stand-in
        earlier over the same kept file): it stands, and a found signal joins
        the pool again."""
        with self._lock:
            if submission_id in self._verdicts:
                return
            self._verdicts[submission_id] = dict(verdict)
            if verdict.get("status") in ("found", "useful"):
                self.pool[submission_id] = self.book(body.get("graph"), body.get("metaparameters"))

    def _judge(self, submission_id: str, body: Mapping[str, Any], useful_mi_min: float) -> dict:
        pool = _pool(self.fixture.cycle_charter, body.get("signal_pool_id"))
        unknown = _first_unknown_name(body.get("graph"), self._offered)
        if unknown is not None:
            return {"status": "is_rejected", "rejection_reason": "invalid_expression",
                    "failure_reason": "unknown_name", "failure_detail": f"{unknown!r} is not in the era's vocabulary"}
        try:
            book = self.book(body.get("graph"), body.get("metaparameters"))
        except Exception as exc:  # noqa: BLE001 - a graph the era cannot evaluate is the submitter's fault
            return {"status": "is_rejected", "rejection_reason": "invalid_expression",
                    "failure_reason": "evaluation_error", "failure_detail": f"{type(exc).__name__}: {exc}"}
        out: dict[str, Any] = {"is_stats": _public_stats(book.is_stats)}
        if book.is_stats.failure_reason or book.os_stats.failure_reason:
            detail = book.is_stats.failure_detail or book.os_stats.failure_detail
            return dict(out, status="is_rejected", rejection_reason="invalid_weights",
                        failure_reason="invalid_weights", failure_detail=detail)
        failed = failed_check(book.is_stats, _thresholds(pool, "signal_is_thresholds"))
        if failed is not None:
            reason, stat, value, limit = failed
            return dict(out, status="is_rejected", rejection_reason=reason, failure_reason=f"is_{stat}",
                        failure_detail=f"in-sample {stat} {value:.4g} against {limit}")
        is_corr, with_is = self._correlation(book, "is")
        out["is_correlation"] = is_corr
        limit = float(pool.get("is_correlation_threshold", 0.7))
        if is_corr > limit:
            return dict(out, status="is_rejected", rejection_reason="correlation_above_threshold",
                        failure_reason="is_correlation",
                        failure_detail=f"in-sample PnL correlation {is_corr:.3f} with {with_is} above {limit}")
        failed = failed_check(book.os_stats, _thresholds(pool, "signal_os_thresholds"))
        if failed is not None:
            reason, stat, value, limit = failed
            return dict(out, status="os_failed", rejection_reason=f"os_{reason}", failure_reason=f"os_{stat}",
                        failure_detail=f"out-of-sample {stat} {value:.4g} against {limit}")
        os_corr, with_os = self._correlation(book, "os")
        limit = float(pool.get("os_correlation_threshold", 0.7))
        if os_corr > limit:
            return dict(out, status="os_failed", rejection_reason="os_correlation_above_threshold",
                        failure_reason="os_correlation",
                        failure_detail=f"out-of-sample PnL correlation {os_corr:.3f} with {with_os} above {limit}")
        mi = self._mi(book)
        self.pool[submission_id] = book
        return dict(out, status="useful" if mi >= useful_mi_min else "found", is_pnl_mi=mi)


def _offered_names(vocabulary: Mapping[str, Any]) -> set:
    names = set()
    stack = [vocabulary.get(k) for k in ("rotations", "features")]
    while stack:
        node = stack.pop()
        if isinstance(node, Mapping):
            stack.extend(node.values())
        elif isinstance(node, list):
            names.update(e["name"] for e in node if isinstance(e, Mapping) and isinstance(e.get("name"), str))
    return names


def _first_unknown_name(graph: Any, offered: set) -> Optional[str]:
    """The first rotation or feature of a signal graph the vocabulary does not offer."""
    stack = [graph.get("root", graph) if isinstance(graph, Mapping) else graph]
    while stack:
        node = stack.pop()
        if not isinstance(node, Mapping):
            continue
        if node.get("type") in ("filtration", "reduction"):
            return f"{node.get('type')} {node.get('node')!r}"  # a strategy's node: not a signal
        if node.get("type") in ("rotation", "feature"):
            name = node.get("node")
            if not isinstance(name, str) or name not in offered:
                return str(name)
        children = node.get("children")
        if isinstance(children, list):  # anything else fails the evaluation, which says why
            stack.extend(reversed(children))
    return None


def _public_stats(stats: Any) -> dict:
    """The statistics a status answer carries; one that is not finite (the
    backtest of weights too large for them) is null, as JSON has no NaN or
    infinity: kept as a number, every status query of the submission was a 500."""
    names = ("sharpe", "fitness", "returns", "drawdown", "turnover", "margin", "long_count", "short_count",
             "delta_exposure", "max_weight", "abs_weight_sum_mean")
    values = {n: float(getattr(stats, n)) for n in names}
    return {n: v if math.isfinite(v) else None for n, v in values.items()}
