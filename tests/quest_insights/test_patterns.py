"""Function co-occurrence, depth and family patterns, and evaluation velocity."""

from __future__ import annotations

import itertools
import time

import pytest

import tallowmere.quest_insights as qi
from tallowmere.quest_ledger import EvaluationRecord

from insights_kit import pool, record


def stamps(ledger):
    return {r.eval_id: r.timestamp for r in ledger.get_evaluation_history(limit=None)}


def test_correlation_patterns(ledger):
    # Oldest first, so the newest is (a, b, c).
    for fns, passed in ((["d"], True), (["b", "c"], True), (["b", "a", "b"], False), (["c", "a", "b"], True)):
        record(ledger, fns, passed=passed, families=False)
    engine = qi.QuestInsights(ledger, [pool()])
    res = engine.get_correlation_patterns()
    assert (res.total_evaluations, res.total_passing_evaluations) == (4, 3)
    assert [(p.function_a, p.function_b, p.total_cooccurrences, p.passed_cooccurrences, p.lift)
            for p in res.pairs] == [("b", "c", 2, 2, 1 / 0.75), ("a", "b", 2, 1, 0.5 / 0.75),
                                    ("a", "c", 1, 1, 1 / 0.75)]
    assert [(p.function_a, p.function_b) for p in engine.get_correlation_patterns(top_n=2).pairs] == [
        ("b", "c"), ("a", "b")]
    assert engine.get_correlation_patterns(eval_type="strategy") == qi.CorrelationPatternsResult()


def test_correlation_patterns_without_passes_or_pairs():
    class Rows:
        def __init__(self, rows):
            self.rows = rows

        def get_evaluation_history(self, **kw):
            return self.rows

    none_passed = [EvaluationRecord(passed_thresholds=False, functions=n) for n in (["z", "y"], ["x", "y"])]
    res = qi.QuestInsights(Rows(none_passed), [pool()]).get_correlation_patterns()
    assert [(p.function_a, p.function_b, p.lift) for p in res.pairs] == [("x", "y", 0.0), ("y", "z", 0.0)]
    lonely = [EvaluationRecord(passed_thresholds=True, function_metadata=[{"function_name": "a"},
                                                                         {"function_name": None},
                                                                         {"function_name": "a"}])]
    res = qi.QuestInsights(Rows(lonely), [pool()]).get_correlation_patterns()
    assert (res.pairs, res.total_evaluations, res.total_passing_evaluations) == ([], 1, 1)
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(Rows([]), [pool()]).get_correlation_patterns(top_n=0)
    assert str(e.value) == "top_n must be >= 1, got 0"


def test_search_patterns(ledger):
    # Depths 3, 2, 3 (function chains of 2, 1, 2 over one leaf); one pass at depth 3.
    record(ledger, ["ts_mean", "ts_std"], passed=True)
    record(ledger, ["cs_rank"], passed=False)
    record(ledger, ["cs_zscore", "ts_mean"], passed=False)
    engine = qi.QuestInsights(ledger, [pool()])
    res = engine.get_search_patterns()
    assert (res.total_evaluations, res.total_passed) == (3, 1)
    assert [(b.depth, b.total, b.passed, b.yield_rate) for b in res.depth_distribution] == [
        (2, 1, 0, 0.0), (3, 2, 1, 0.5)]
    # Two longitudinal functions in one evaluation count it once; equal rates keep first-seen order.
    assert [(f.function_family, f.total, f.passed, f.yield_rate) for f in res.family_yield_rates] == [
        ("longitudinal", 2, 1, 0.5), ("latitudinal", 2, 0, 0.0)]
    assert engine.get_search_patterns(eval_pool=qi.EvalPool.PASSED).total_evaluations == 1
    assert engine.get_search_patterns(eval_type="strategy") == qi.SearchPatternsResult()


def test_families_of_equal_yield_keep_the_order_they_were_met_in():
    # Families met in the order zeta, mid, alpha; zeta and alpha both yield 0.2, mid 0.5.
    def ev(family, passed):
        return EvaluationRecord(tree_depth=1, passed_thresholds=passed, function_metadata=[
            {"function_name": family + "_fn", "function_family": family, "function_subfamily": None}])

    rows = [ev("zeta", True), ev("mid", True), ev("alpha", True), ev("mid", False)]
    rows += [ev("zeta", False) for _ in range(4)] + [ev("alpha", False) for _ in range(4)]

    class Rows:
        def get_evaluation_history(self, **kw):
            return rows

    res = qi.QuestInsights(Rows(), [pool()]).get_search_patterns()
    assert [(f.function_family, f.total, f.passed, f.yield_rate) for f in res.family_yield_rates] == [
        ("mid", 2, 1, 0.5), ("zeta", 5, 1, 0.2), ("alpha", 5, 1, 0.2)]


def test_search_patterns_without_usage():
    class Rows:
        def get_evaluation_history(self, **kw):
            return [EvaluationRecord(tree_depth=1, passed_thresholds=1), EvaluationRecord(tree_depth=1)]

    res = qi.QuestInsights(Rows(), [pool()]).get_search_patterns()
    assert res.family_yield_rates == [] and res.total_passed == 1
    assert [(b.depth, b.total, b.passed) for b in res.depth_distribution] == [(1, 2, 1)]


def test_velocity_trend(sqlite_ledger, clock):
    # 270 evaluations (18 passes) before the last hour, 30 (6 passes) within it.
    for i in range(270):
        record(sqlite_ledger, passed=i % 15 == 0)
    time.sleep(0.002)
    for i in range(30):
        record(sqlite_ledger, passed=i % 5 == 0)
    ts = sorted(stamps(sqlite_ledger).values())
    clock.now = (ts[269] + ts[270]) / 2 + 3600
    engine = qi.QuestInsights(sqlite_ledger, [pool()])
    res = engine.get_search_velocity(windows=[60, 1440])
    assert [(w.window_minutes, w.total_evaluations, w.total_passed, w.evaluations_per_hour, w.passes_per_hour)
            for w in res.windows] == [(60, 30, 6, 30.0, 6.0), (1440, 300, 24, 12.5, 1.0)]
    assert res.trend == "rising"
    assert engine.get_search_velocity(windows=[1440]).trend == "stable"
    assert engine.get_search_velocity(windows=[1440, 1440]).windows[0] == engine.get_search_velocity(
        windows=[1440, 1440]).windows[1]
    clock.now += 24 * 3600
    res = engine.get_search_velocity()
    assert [w.window_minutes for w in res.windows] == [60, 360, 1440]
    assert [w.total_evaluations for w in res.windows] == [0, 0, 0] and res.trend == "insufficient_data"


@pytest.mark.parametrize("short, long, trend", [
    ((10, 1), (10, 0), "rising"), ((10, 0), (10, 0), "stable"), ((10, 0), (20, 10), "declining"),
    ((9, 9), (500, 5), "insufficient_data")])
def test_velocity_trend_rules(clock, short, long, trend):
    clock.now = 10_000.0
    # `short` rows within 60 minutes; the 1440-minute window also holds the rest of `long`.
    rows = [EvaluationRecord(timestamp=clock.now, passed_thresholds=i < short[1]) for i in range(short[0])]
    rows += [EvaluationRecord(timestamp=clock.now - 7200, passed_thresholds=i < long[1] - short[1])
             for i in range(long[0] - short[0])]

    class Rows:
        def get_evaluation_history(self, **kw):
            return rows

    assert qi.QuestInsights(Rows(), [pool()]).get_search_velocity(windows=[1440, 60]).trend == trend


@pytest.mark.parametrize("windows, message", [
    ([], "windows must be None or a non-empty list of positive integers."),
    ([60, 0], "window size must be positive, got 0."),
    ([-5], "window size must be positive, got -5."),
])
def test_velocity_argument_errors(windows, message):
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(object(), [pool()]).get_search_velocity(windows=windows)
    assert str(e.value) == message


def test_velocity_windows_whose_len_exceeds_what_they_yield(clock):
    class Lying(list):
        def __iter__(self):
            return iter(())

    class Rows:
        def get_evaluation_history(self, **kw):
            return [EvaluationRecord(timestamp=clock.now, passed_thresholds=True) for _ in range(20)]

    # No window to start the trend from: the IndexError of indexing the empty list.
    with pytest.raises(IndexError):
        qi.QuestInsights(Rows(), [pool()]).get_search_velocity(windows=Lying([60]))



class _Fickle:
    """A value whose `<` answers by a fixed cycle of yes and no, whatever it
    compares: no consistent order."""

    answers = itertools.cycle([True])

    def __init__(self, i):
        self.i = i

    def __hash__(self):
        return self.i

    def __eq__(self, other):
        return isinstance(other, _Fickle) and other.i == self.i

    def __lt__(self, other):
        return next(_Fickle.answers)


class _Rows:
    def __init__(self, rows):
        self.rows = rows

    def get_evaluation_history(self, **kw):
        return list(self.rows)


@pytest.mark.parametrize("analysis, answers, make, listed", [
    ("get_search_patterns", (False, True), lambda i: EvaluationRecord(passed_thresholds=True, tree_depth=_Fickle(i)),
     lambda r: [b.depth.i for b in r.depth_distribution]),
    ("get_correlation_patterns", (True, True, False),
     lambda i: EvaluationRecord(passed_thresholds=True, functions=[_Fickle(2 * i), _Fickle(2 * i + 1)]),
     lambda r: [p.function_a.i // 2 for p in r.pairs]),
])
def test_values_without_a_consistent_order_are_ranked_within_bounds(monkeypatch, analysis, answers, make, listed):
    # Depths and function names are ranked by their own `<`: one that does
    # not keep to one order made the native sort read and write before its
    # range (heap corruption; IndexError at best). Each value still gets its
    # one entry.
    monkeypatch.setattr(_Fickle, "answers", itertools.cycle(answers))
    rows = [make(i) for i in range(20)]
    res = getattr(qi.QuestInsights(_Rows(rows), [pool()]), analysis)()
    assert sorted(listed(res)) == list(range(20))
