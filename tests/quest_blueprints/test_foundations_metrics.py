"""Number checks, backtest metric access, ledger statistics, the PnL MI."""

from __future__ import annotations

import math
import subprocess
import sys
import types

import numpy as np
import pytest

import tallowmere.quest_blueprints as qb
from tallowmere.quest_ledger import BacktestStats

nan, inf = math.nan, math.inf
MISSING = qb._MISSING_BACKTEST_METRIC


class Stats(types.SimpleNamespace):
    """A runtime statistics object: attributes only where given."""


FULL = dict(sharpe=1.0, fitness=0.5, returns=0.1, drawdown=0.05, turnover=0.2, margin=0.01, long_count=3,
            short_count=2, delta_exposure=0.1, max_weight=0.3)


# ------------------------------------------------------------------ number checks


@pytest.mark.parametrize("value, expected", [
    (1, True), (-7, True), (0, True), (1.0e308, True), (nan, False), (inf, False), (-inf, False), (True, False),
    (False, False), ("1.5", False), (None, False), ([], False), ({}, False), (10 ** 400, False),
    (np.float64(1.0), False), (np.int64(1), False),
])
def test_is_finite_number(value, expected):
    assert qb._is_finite_number(value) is expected


def test_finite_coercions():
    assert qb._finite_optional_number(2) == 2.0 and type(qb._finite_optional_number(2)) is float
    for v in (nan, True, "2"):
        assert qb._finite_optional_number(v) is None
    assert qb._finite_number_or_default(None) == 0.0
    assert qb._finite_number_or_default(nan, 1) == 1.0 and type(qb._finite_number_or_default(nan, 1)) is float
    assert qb._finite_number_or_default(5) == 5.0
    assert qb._finite_number_or_default(value=nan, default="2.5") == 2.5


@pytest.mark.parametrize("value, expected", [
    ({"a": [{"b": nan}]}, True), ({"a": "nan"}, False), ({nan: 1.0}, False), (inf, True), (10 ** 400, True),
    (True, False), (None, False), ([], False), ({}, False), ((1, (2, -inf)), True), ([np.float64("nan")], False),
])
def test_has_non_finite_number(value, expected):
    assert qb._has_non_finite_number(value) is expected


@pytest.mark.parametrize("value, expected", [
    ({"x": {"is_mi": 1}}, True), ([{"is_mi_values": []}], True), ({"IS_MI": 1}, False), (["is_mi"], False),
    ({"is_pnl_mi": 0.1}, False), ({"a": ({"b": {"is_pnl_mi_values": 0}},)}, True), ({1: "is_mi"}, False),
])
def test_has_disallowed_mi_contract_field(value, expected):
    assert qb._has_disallowed_mi_contract_field(value) is expected


def test_walks_survive_deep_and_cyclic_payloads():
    deep = [nan]
    for _ in range(100000):
        deep = [deep]
    assert qb._has_non_finite_number(deep) is True
    deep_map = {"is_mi": 1}
    for _ in range(100000):
        deep_map = {"k": deep_map}
    assert qb._has_disallowed_mi_contract_field(deep_map) is True
    clean = [1.0]
    for _ in range(100000):
        clean = [clean, 2]
    assert qb._has_non_finite_number(clean) is False
    cyc = {"a": 1.0}
    cyc["self"] = cyc
    cyc["list"] = [cyc, 2.0]
    assert qb._has_non_finite_number(cyc) is False and qb._has_disallowed_mi_contract_field(cyc) is False
    shared = [1.0]
    for _ in range(60):
        shared = [shared, shared]  # 2**60 paths, one object per level
    assert qb._has_non_finite_number(shared) is False


# ------------------------------------------------------------------ metric access


def test_missing_metric_reason():
    assert qb._invalid_backtest_metric_reason("sharpe") == "invalid_backtest_metric_sharpe"
    assert qb._invalid_backtest_metric_reason(7) == "invalid_backtest_metric_7"


def test_metric_value_chain():
    cfg = {"evaluation_pnl_columns": ["net_returns"]}
    per = {"net_returns_sharpe": 2.0, "sharpe": 9.0, "gross_returns_sharpe": 8.0, "quality_score": 4.0}
    assert qb._backtest_metric_value(Stats(per_column_stats=per), "sharpe", cfg) == 2.0
    assert qb._backtest_metric_value(Stats(per_column_stats={"sharpe": 9.0}), "sharpe", cfg) == 9.0
    assert qb._backtest_metric_value(Stats(sharpe=None, per_column_stats=per), "sharpe", cfg) is None
    for bad in (None, [1], "x"):
        assert qb._backtest_per_column_metric_value(Stats(per_column_stats=bad), "sharpe", cfg) is MISSING
    assert qb._backtest_metric_value(Stats(avg_turnover=0.25), "turnover", None) == 0.25
    assert qb._backtest_metric_value(Stats(per_column_stats={"turnover": 1}), "turnover", None) is MISSING
    assert math.isnan(qb._backtest_metric_value(Stats(quality_score=nan, per_column_stats=per), "fitness", cfg))
    assert qb._backtest_metric_value(Stats(per_column_stats=per), "fitness", None) == 4.0
    assert qb._backtest_metric_value(Stats(per_column_stats={"margin": 1}), "margin", None) is MISSING


@pytest.mark.parametrize("stats, attr, expected", [
    (Stats(sharpe=None, per_column_stats={"gross_returns_sharpe": 1.0}), "sharpe", (None, "invalid_backtest_metric_sharpe")),
    (Stats(long_count=3), "long_count", (3.0, None)),
    (Stats(long_count=True), "long_count", (None, "invalid_backtest_metric_long_count")),
    (Stats(margin=10 ** 400), "margin", (None, "invalid_backtest_metric_margin")),
    (Stats(quality_score=nan), "fitness", (None, "invalid_backtest_metric_fitness")),
    (Stats(), "turnover", (None, "invalid_backtest_metric_turnover")),
    (Stats(max_weight=np.float64(0.5)), "max_weight", (None, "invalid_backtest_metric_max_weight")),
])
def test_required_metric_value(stats, attr, expected):
    assert qb._required_backtest_metric_value(stats, attr) == expected


def test_collect_required_backtest_stats():
    stats, reason = qb._collect_required_backtest_stats(Stats(**FULL))
    assert reason is None
    assert list(stats) == list(qb._REQUIRED_BACKTEST_METRICS) + ["abs_weight_sum_mean"]
    assert stats["long_count"] == 3.0 and type(stats["long_count"]) is float and stats["abs_weight_sum_mean"] == 0.0
    for awsm in (nan, True):
        assert qb._collect_required_backtest_stats(Stats(**FULL, abs_weight_sum_mean=awsm))[0][
            "abs_weight_sum_mean"] == 0.0
    assert qb._collect_required_backtest_stats(Stats(**FULL, abs_weight_sum_mean=2))[0]["abs_weight_sum_mean"] == 2.0
    bad = {**FULL, "sharpe": nan, "max_weight": None}
    assert qb._collect_required_backtest_stats(Stats(**bad)) == (None, "invalid_backtest_metric_sharpe")


# ------------------------------------------------------------------ ledger statistics


def test_tracking_quality_score_chain():
    per = {"gross_returns_quality_score": 1.5}
    assert qb._tracking_quality_score(Stats(quality_score=nan), {}, per, None) == 1.5
    assert qb._tracking_quality_score(Stats(quality_score=nan), {"fitness": 0.25}, {}, None) == 0.25
    assert qb._tracking_quality_score(Stats(), {}, {}, None) == 0.0
    assert qb._tracking_quality_score(Stats(quality_score=True), {}, per, None) == 1.5
    assert qb._tracking_quality_score(Stats(quality_score=2), {}, per, None) == 2.0
    assert qb._tracking_quality_score(Stats(), {"fitness": 0.5}, [1], None) == 0.5
    assert qb._tracking_quality_score(Stats(), None, None, None) == 0.0


def test_tracking_stats_from_backtest():
    liquidity = {"a": 1}
    bt = Stats(liquidity_metrics=liquidity, custom_stats=None)
    stats_dict = {"sharpe": nan, "returns": 3, "turnover": "x", "max_weight": inf}
    record = qb._tracking_stats_from_backtest(bt, stats_dict, {}, None)
    assert type(record) is BacktestStats
    assert (record.sharpe, record.returns, record.turnover, record.drawdown, record.max_weight) == (
        0.0, 3.0, 0.0, 0.0, 0.0)
    assert record.correlation == 0.0 and record.custom_stats == {}
    assert record.liquidity_metrics == liquidity and record.liquidity_metrics is not liquidity
    liquidity["b"] = 2
    assert record.liquidity_metrics == {"a": 1}
    with pytest.raises((AttributeError, TypeError)):
        qb._tracking_stats_from_backtest(bt, None, {}, None)


class Raising:
    @property
    def passed(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize("bt, passed", [(Stats(), True), (Stats(passed=False), False), (Raising(), True),
                                        (Stats(passed=[1]), True)])
def test_rejection_stats(bt, passed):
    record = BacktestStats()
    out = qb._rejection_stats_from_backtest(bt, record, {"abs_weight_sum_mean": 0.7})
    assert out is record and record.passed is passed and record.abs_weight_sum_mean == 0.7
    assert record.weight_quality_metrics == {}


def test_rejection_stats_without_tracking_stats_and_weight_quality_copy():
    bt = Stats(weight_quality_metrics={"q": 1})
    assert qb._rejection_stats_from_backtest(bt, None, {}) is bt and not hasattr(bt, "passed")
    record = qb._rejection_stats_from_backtest(bt, BacktestStats(), {})
    assert record.weight_quality_metrics == {"q": 1} and record.weight_quality_metrics is not bt.weight_quality_metrics
    assert record.abs_weight_sum_mean == 0.0


def test_tracking_metric_kwargs():
    bt = Stats(failure_reason=42, failure_detail="d", is_pnl_mi=3, is_weights_mi=nan, is_correlation=0.5)
    assert qb._tracking_metric_kwargs_from_backtest(bt) == {
        "is_correlation": 0.5, "is_pnl_mi": 3.0, "agent_is_pnl_mi": None, "is_weights_mi": None,
        "failure_reason": None, "failure_detail": "d"}


def _runtime_result(**stats):
    from tallowmere._runtime import backtest as rbt

    return rbt.BacktestResult(stats=rbt.BacktestStats(rows=4, **stats), per_column_stats={"gross_returns_sharpe": 0.7},
                              factor_pnl=None)


class _OwnLookup:
    """A class whose attribute reads the backtest result type's lookup must give way to."""

    def __getattr__(self, name):
        return 0.125


@pytest.mark.parametrize("change", [
    "none", "instance value", "stats replaced", "stats gone", "class hook replaced", "class attribute", "subclass",
])
def test_runtime_backtest_results_read_as_python_reads_them(monkeypatch, change):
    """The statistics read from the runtime's backtest result are what
    getattr gives, whatever the result or its class was changed to: an
    instance's own value, a statistics object without the fields, no
    statistics at all, another __getattr__, a class attribute, a subclass."""
    from tallowmere._runtime import backtest as rbt

    bt = _runtime_result(sharpe=1.5, fitness=0.5, is_pnl_mi=0.25, failure_detail="d", turnover=0.2)
    if change == "instance value":
        bt.__dict__["is_pnl_mi"] = 0.75
        bt.__dict__["sharpe"] = 2.5
    elif change == "stats replaced":
        bt.stats = Stats(sharpe=3.0, is_correlation=0.5)
    elif change == "stats gone":
        del bt.__dict__["stats"]
    elif change == "class hook replaced":
        monkeypatch.setattr(rbt.BacktestResult, "__getattr__", _OwnLookup.__getattr__)
    elif change == "class attribute":
        monkeypatch.setattr(rbt.BacktestResult, "is_weights_mi", 0.375, raising=False)
    elif change == "subclass":
        bt = type("Result", (rbt.BacktestResult,), {"__getattr__": _OwnLookup.__getattr__})(
            stats=bt.stats, per_column_stats={}, factor_pnl=None)
    names = ["sharpe", "fitness", "returns", "is_pnl_mi", "is_weights_mi", "is_correlation", "failure_detail"]
    want = {}
    for name in names:
        try:
            want[name] = getattr(bt, name)
        except AttributeError:
            want[name] = MISSING
    kwargs = qb._tracking_metric_kwargs_from_backtest(bt)
    for name in ("is_pnl_mi", "is_weights_mi", "is_correlation"):
        expected = want[name]
        assert kwargs[name] == (None if expected is MISSING else qb._finite_optional_number(expected)), name
    assert kwargs["failure_detail"] == (want["failure_detail"] if isinstance(want["failure_detail"], str) else None)
    for name in ("sharpe", "returns"):
        assert qb._backtest_metric_value(bt, name, {"evaluation_pnl_columns": ["gross_returns"]}) == (
            want[name] if want[name] is not MISSING else
            bt.per_column_stats.get(f"gross_returns_{name}", MISSING)), name


def test_a_hook_replaced_before_the_first_read_is_not_taken_for_the_class_own():
    """The first read of a process can meet the class's __getattr__ already
    replaced; what it reads then, and after the hook is put back, is what
    getattr gives (a fresh interpreter: the first read is once a process)."""
    code = (
        "from tallowmere import quest_blueprints as qb\n"
        "from tallowmere._runtime import backtest as rbt\n"
        "bt = rbt.BacktestResult(stats=rbt.BacktestStats(is_pnl_mi=0.25), per_column_stats={}, factor_pnl=None)\n"
        "own = rbt.BacktestResult.__getattr__\n"
        "rbt.BacktestResult.__getattr__ = lambda self, name: 0.125\n"
        "first = qb._tracking_metric_kwargs_from_backtest(bt)['is_pnl_mi']\n"
        "rbt.BacktestResult.__getattr__ = own\n"
        "print(first, qb._tracking_metric_kwargs_from_backtest(bt)['is_pnl_mi'])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.split() == ["0.125", "0.25"]


def test_a_stand_in_for_the_runtime_module_that_is_no_module_leaves_reads_ordinary():
    """sys.modules can hold an object that is not a module where the runtime's
    backtest module was (a lazy proxy, a test double): the first reads then
    go the ordinary way, with no internal error left behind for a later call
    to raise."""
    code = (
        "import sys, types\n"
        "from tallowmere import quest_blueprints as qb\n"
        "from tallowmere._runtime import backtest as rbt\n"
        "bt = rbt.BacktestResult(stats=rbt.BacktestStats(is_pnl_mi=0.25), per_column_stats={}, factor_pnl=None)\n"
        "sys.modules['tallowmere._runtime.backtest'] = types.SimpleNamespace(**vars(rbt))\n"
        "got = [qb._is_pnl_mi_from_backtest_stats(bt)]\n"
        "got.append(qb._tracking_metric_kwargs_from_backtest(bt)['is_pnl_mi'])\n"
        "sys.modules['tallowmere._runtime.backtest'] = rbt\n"
        "got.append(qb._tracking_metric_kwargs_from_backtest(bt)['is_pnl_mi'])\n"
        "print(*got)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout.split()) == (0, ["0.25"] * 3), out.stderr


class ArrayLike:
    def __init__(self, result=None, error=None):
        self.result, self.error = result, error

    def tolist(self):
        if self.error:
            raise self.error
        return self.result


class FloatLike(float):
    def tolist(self):
        return float(self)


@pytest.mark.parametrize("value, expected", [
    (None, [0.0]), ("x", [0.0]), (True, [0.0]), ([], [0.0]), ((), [0.0]), (5, [5.0]), ((1, 2), [1, 2]),
    (ArrayLike([0.1, 0.2]), [0.1, 0.2]), (ArrayLike(error=RuntimeError()), [0.0]), (ArrayLike(3.0), [0.0]),
    (FloatLike(2.5), [2.5]), (np.array([1.0, 2.0]), [1.0, 2.0]), (np.array([]), [0.0]), ({"a": 1}, [0.0]),
])
def test_normalize_factor_pnl(value, expected):
    assert qb._normalize_factor_pnl(value) == expected


def test_normalize_factor_pnl_keeps_nan_and_copies_lists():
    assert math.isnan(qb._normalize_factor_pnl(nan)[0])
    series = [1.0]
    assert qb._normalize_factor_pnl(series) == series and qb._normalize_factor_pnl(series) is not series


def test_normalize_per_column_stats():
    assert qb._normalize_per_column_stats(None) == {} and qb._normalize_per_column_stats([1]) == {}
    src = {"a": [1]}
    out = qb._normalize_per_column_stats(src)
    assert out == src and out is not src and out["a"] is src["a"]


# ------------------------------------------------------------------ profit-and-loss MI


@pytest.mark.parametrize("cfg, expected", [
    ({}, "gross_returns"), ({"evaluation_pnl_columns": []}, "gross_returns"),
    ({"evaluation_pnl_columns": ["", "net"]}, "gross_returns"), ({"evaluation_pnl_columns": [3]}, "gross_returns"),
    ({"evaluation_pnl_columns": None}, "gross_returns"), ({"evaluation_pnl_columns": ("net", "x")}, "net"),
    (types.SimpleNamespace(evaluation_pnl_columns=["alt"]), "alt"), (None, "gross_returns"),
])
def test_primary_evaluation_pnl_column(cfg, expected):
    assert qb._primary_evaluation_pnl_column(cfg) == expected


def test_is_pnl_mi_from_backtest_stats():
    assert qb._is_pnl_mi_from_backtest_stats(Stats(is_pnl_mi=1)) == 1.0
    for bt in (Stats(), Stats(is_pnl_mi=nan), Stats(is_pnl_mi="0.1")):
        with pytest.raises(ValueError, match="^BacktestStats.is_pnl_mi must be a finite scalar number$"):
            qb._is_pnl_mi_from_backtest_stats(bt)


class Evaluator:
    def __init__(self, result=(0.1, True)):
        self.result, self.calls = result, []

    def compute_mi_per_pool(self, *args):
        self.calls.append(args)
        return self.result


POOLS = {"signal_pools": [{"name": "p1", "found_signal_ids": ["s1"]}, {"name": "p2", "mi_pnl_column": 2}]}


def test_mi_from_statistics():
    ev = Evaluator()
    assert qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=0.25), POOLS, "p1", {}) == (0.25, True)
    assert qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=0.25), POOLS, "p1",
                                                          {"mi_threshold": 0.25}) == (0.25, True)
    assert qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=0.25), POOLS, "p1",
                                                          {"mi_threshold": 0.3}) == (0.25, False)
    # A NaN bound is taken as stored, and no score is at least NaN.
    assert qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=0.25), POOLS, "p1",
                                                          {"mi_threshold": nan}) == (0.25, False)
    score, _ = qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=1), POOLS, None, {})
    assert type(score) is float and ev.calls == []


def test_mi_computed_by_the_runtime():
    ev = Evaluator((0.1, 0))
    found = POOLS["signal_pools"][0]["found_signal_ids"]
    assert qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=nan), POOLS, "p1",
                                                          {"mi_threshold": 0.0}) == (0.1, False)
    (args,) = ev.calls
    assert args == ("p1", "gross_returns", ["s1"], 0.0) and args[2] is not found
    ev.calls.clear()
    qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(), POOLS, "p2", {})
    assert ev.calls == [("p2", 2, [], -inf)]
    ev.calls.clear()
    qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(is_pnl_mi=True), POOLS, "unknown", {})
    assert ev.calls[0][0] == "p1"  # a pool id matching no pool selects the first pool
    ev.calls.clear()
    qb._submission_pnl_mi_from_backtest_or_compute(
        ev, Stats(), {"signal_pools": [{"name": "p", "mi_pnl_column": None, "found_signal_ids": None}]}, "p", {})
    assert ev.calls == [("p", None, [], -inf)]


MI_ERROR = "^BacktestStats.is_pnl_mi must be a finite scalar number$"


@pytest.mark.parametrize("ev, cfg", [
    (object(), POOLS), (Evaluator(), {}), (Evaluator(), {"signal_pools": [{"name": ""}]}),
    (Evaluator((None, True)), POOLS), (Evaluator((nan, True)), POOLS), (Evaluator(("0.1", True)), POOLS),
    (Evaluator((True, True)), POOLS),
])
def test_mi_value_errors(ev, cfg):
    with pytest.raises(ValueError, match=MI_ERROR):
        qb._submission_pnl_mi_from_backtest_or_compute(ev, Stats(), cfg, "p1", {})


def test_mi_unpacking_errors():
    with pytest.raises(ValueError, match="too many values to unpack"):
        qb._submission_pnl_mi_from_backtest_or_compute(Evaluator((0.1, True, 3)), Stats(), POOLS, "p1", {})
    with pytest.raises(TypeError):
        qb._submission_pnl_mi_from_backtest_or_compute(Evaluator(0.1), Stats(), POOLS, "p1", {})
    with pytest.raises(ValueError, match="must be numeric"):
        qb._submission_pnl_mi_from_backtest_or_compute(Evaluator(), Stats(), POOLS, "p1", {"mi_threshold": "x"})
