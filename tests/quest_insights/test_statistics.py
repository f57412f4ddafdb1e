"""Grouped search statistics and the suggestions built on them."""

from __future__ import annotations

import math
import time

import pytest

import tallowmere.quest_insights as qi
from tallowmere.quest_ledger import EvaluationRecord

from insights_kit import pool, record

AB, TW = qi.AggregateBy, qi.TimeWindow
MEAN = (frozenset({"mean"}), frozenset({"close"}))
RANK = (frozenset({"rank"}), frozenset({"volume"}))


def stamps(ledger):
    return {r.eval_id: r.timestamp for r in ledger.get_evaluation_history(limit=None)}


class Rows:
    """A ledger stand-in that returns the given records (for values the ledger cannot store)."""

    def __init__(self, rows):
        self.rows = rows

    def get_evaluation_history(self, **kw):
        return list(self.rows)


def test_statistics_by_group_and_window(ledger, clock):
    # Group MEAN: two old evaluations, then one recent; group RANK: one recent.
    old = [record(ledger, ["ts_mean"], ["close"], sharpe=2.0, correlation=0.25, turnover=0.25, era_id=1),
           record(ledger, ["ts_mean"], ["close"], sharpe=4.0, correlation=0.45, turnover=0.75, passed=False,
                  era_id=2)]
    time.sleep(0.002)
    new = [record(ledger, ["ts_mean"], ["close"], sharpe=0.0, correlation=0.05, turnover=0.5, era_id=2,
                  per_column_stats={"gross_returns_sharpe": 3.0}),
           record(ledger, ["cs_rank"], ["volume"], sharpe=1.0, correlation=0.5, turnover=0.0, era_id=2)]
    ts = stamps(ledger)
    # 24 hours after a moment between the two batches.
    clock.now = (max(ts[i] for i in old) + min(ts[i] for i in new)) / 2 + 86400
    pools = [pool("a", 0.3), pool("b", 0.5), pool("a", 0.06)]
    engine = qi.QuestInsights(ledger, pools)
    res = engine.get_search_stats(era_id=None, min_sample_size=0)
    assert (res.total_evaluations, res.total_groups, res.groups_shown) == (4, 2, 2)
    assert res.aggregate_by is AB.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY and res.eval_pool is qi.EvalPool.ALL
    assert res.filters_applied == {}
    # RANK: score 1.0 * 0.5 / 0.01 = 50.0 beats MEAN's.
    assert [r.group_key for r in res.rows] == [RANK, MEAN]
    rank, mean = res.rows
    assert [w.window for w in mean.windows] == list(TW) and mean.evaluation_count == 3
    life, era, week, day = mean.windows
    assert (life.evaluation_count, era.evaluation_count, week.evaluation_count, day.evaluation_count) == (3, 3, 3, 1)
    assert life.sharpe == (2.0 + 4.0 + 3.0) / 3 and life.correlation == (0.25 + 0.45 + 0.05) / 3
    assert life.yield_rate == 2 / 3
    assert life.composite_score == (life.sharpe * (1.0 - life.correlation)) * (1.0 / life.turnover)
    # Pools "a" (twice: the later threshold 0.06 counts) and "b".
    assert life.submittable_yield == {"a": 1 / 3, "b": 2 / 3}
    assert (day.sharpe, day.composite_score, day.submittable_yield) == (3.0, 3.0 * 0.95 / 0.5, {"a": 1.0, "b": 1.0})
    assert rank.windows[0].composite_score == 50.0 and rank.windows[0].submittable_yield == {"a": 0.0, "b": 0.0}
    # The era window follows the era filter.
    res = engine.get_search_stats(era_id=2, time_windows=[TW.ERA, TW.LIFETIME], min_sample_size=0)
    assert res.filters_applied == {"era_id": 2}
    assert [w.evaluation_count for w in res.rows[1].windows] == [2, 2]  # MEAN's two era-2 rows
    assert res.total_evaluations == 3


def test_window_bounds_and_empty_windows(ledger, clock):
    eid = record(ledger)
    t = stamps(ledger)[eid]
    engine = qi.QuestInsights(ledger, [pool()])
    clock.now = t + 604800  # exactly at the week's cut-off: inside
    w = engine.get_search_stats(min_sample_size=0).rows[0].windows
    assert [x.evaluation_count for x in w] == [1, 1, 1, 0]
    assert w[3] == qi.WindowStats(window=TW.LAST_24H, submittable_yield={"p1": 0.0})
    assert w[2].submittable_yield is not w[3].submittable_yield is not engine.get_search_stats(
        min_sample_size=0).rows[0].windows[3].submittable_yield
    clock.now = t + 604800.001
    w = engine.get_search_stats(min_sample_size=0, time_windows=[TW.LAST_WEEK, "other"]).rows[0].windows
    assert [(x.window, x.evaluation_count) for x in w] == [(TW.LAST_WEEK, 0), ("other", 0)]
    assert w[0].submittable_yield == w[1].submittable_yield and w[0].submittable_yield is not w[1].submittable_yield
    assert clock.reads == 3


def test_submittable_needs_a_pass_and_a_correlation_below_the_threshold(sqlite_ledger, clock):
    record(sqlite_ledger, correlation=0.5)                 # equal to the threshold
    record(sqlite_ledger, correlation=0.1, passed=False)   # failed
    record(sqlite_ledger, correlation=0.49)                # submittable
    res = qi.QuestInsights(sqlite_ledger, [pool("p", 0.5)]).get_search_stats(min_sample_size=0,
                                                                           time_windows=[TW.LIFETIME])
    assert res.rows[0].windows[0].submittable_yield == {"p": 1 / 3}
    # A threshold beyond the float range is compared, not converted.
    res = qi.QuestInsights(sqlite_ledger, [pool("p", 10**400)]).get_search_stats(min_sample_size=0,
                                                                              time_windows=[TW.LIFETIME])
    assert res.rows[0].windows[0].submittable_yield == {"p": 2 / 3}


def test_minimum_sample_size_and_ranking_ties(sqlite_ledger, clock):
    exact = {"correlation": 0.25, "turnover": 0.5}  # sums without rounding: equal scores are equal
    for _ in range(100):
        record(sqlite_ledger, ["ts_mean"], ["close"], sharpe=1.0, **exact)
    for _ in range(99):
        record(sqlite_ledger, ["cs_rank"], ["volume"], sharpe=5.0, **exact)
    engine = qi.QuestInsights(sqlite_ledger, [pool()])
    res = engine.get_search_stats()
    assert (res.total_groups, res.groups_shown, [r.group_key for r in res.rows]) == (2, 1, [MEAN])
    # Equal scores: the larger group first, in both directions.
    for _ in range(2):
        record(sqlite_ledger, ["cs_zscore"], ["open"], sharpe=1.0, **exact)
    for asc in (False, True):
        keys = [r.group_key[0] for r in engine.get_search_stats(min_sample_size=0, sort_ascending=asc,
                                                                   time_windows=[TW.LIFETIME]).rows]
        best_first = [frozenset({"rank"}), frozenset({"mean"}), frozenset({"normalise"})]
        assert keys == (best_first if not asc else best_first[1:] + best_first[:1])


def test_a_nan_score_ranks_last_in_both_directions(ledger, clock):
    # Sums that overflow make the score inf * 0, not a number.
    for _ in range(2):
        record(ledger, ["ts_mean"], ["close"], sharpe=1e308, correlation=1.0)
    record(ledger, ["cs_rank"], ["volume"], sharpe=1.0)
    record(ledger, ["cs_zscore"], ["open"], sharpe=-1.0)
    engine = qi.QuestInsights(ledger, [pool()])
    for asc in (False, True):
        rows = engine.get_search_stats(min_sample_size=0, sort_ascending=asc).rows
        assert math.isnan(rows[-1].windows[0].composite_score) and rows[-1].group_key == MEAN
    s = engine.get_suggestions(min_sample_size=0, top_n=3)
    assert [r.group_key[1] for r in s.focus] == [frozenset({"volume"}), frozenset({"open"}), frozenset({"close"})]
    assert [r.group_key[1] for r in s.avoid] == [frozenset({"open"}), frozenset({"volume"}), frozenset({"close"})]


def _same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("first, field, mean, score", [
    # One of two evaluations with a non-finite statistic: the group's mean and score follow it.
    ({"per_column_stats": {"gross_returns_sharpe": math.nan}}, "sharpe", math.nan, math.nan),
    ({"sharpe": -math.inf}, "sharpe", -math.inf, -math.inf),
    ({"returns": math.inf}, "returns", math.inf, 1.0 * 0.9 / 0.5),
    ({"turnover": math.inf}, "turnover", math.inf, 0.0),
    ({"per_column_stats": {"gross_returns_drawdown": math.nan}}, "drawdown", math.nan, 1.0 * 0.9 / 0.5),
])
def test_non_finite_recorded_statistics_carry_into_the_means(ledger, clock, first, field, mean, score):
    # These statistics were counted as 0.0, so a NaN per-column sharpe gave the group a finite mean and score.
    record(ledger, **first)
    record(ledger)
    row, = qi.QuestInsights(ledger, [pool()]).get_search_stats(min_sample_size=0, time_windows=[TW.LIFETIME]).rows
    life = row.windows[0]
    assert _same(getattr(life, field), mean) and _same(life.composite_score, score)


_NET = {"net_sharpe": 2.0, "net_returns": 0.4, "net_drawdown": 0.3, "gross_returns_sharpe": 9.0,
        "gross_returns_turnover": 7.0, "gross_returns_correlation": 0.9, "net_turnover": 7.0, "net_correlation": 0.9}


@pytest.mark.parametrize("per_column, pnl_column, expected", [
    # (sharpe, returns, drawdown); the record holds 1.0, 0.1 and 0.2.
    ({"gross_returns_sharpe": 3.0}, None, (3.0, 0.1, 0.2)),    # the sharpe key alone: the rest from the record
    ({"gross_returns_sharpe": 3.0}, "gross_returns", (3.0, 0.1, 0.2)),
    (_NET, "net", (2.0, 0.4, 0.3)),                            # the chosen column's keys, not the default's
    (_NET, None, (9.0, 0.1, 0.2)),
    ({"gross_returns_sharpe": 9.0}, "net", (1.0, 0.1, 0.2)),   # no key of the chosen column
    ({}, None, (1.0, 0.1, 0.2)),
])
def test_per_column_statistics_of_the_chosen_column(ledger, clock, per_column, pnl_column, expected):
    record(ledger, per_column_stats=per_column)
    res = qi.QuestInsights(ledger, [pool("p", 0.5)]).get_search_stats(
        min_sample_size=0, time_windows=[TW.LIFETIME], pnl_column=pnl_column)
    life = res.rows[0].windows[0]
    assert (life.sharpe, life.returns, life.drawdown) == expected
    # Turnover and correlation are the record's own, whatever the per-column mapping holds.
    assert (life.turnover, life.correlation, life.submittable_yield) == (0.5, 0.1, {"p": 1.0})
    assert life.composite_score == (expected[0] * 0.9) * (1.0 / 0.5)


def test_missing_statistics_add_zero(clock):
    clock.now = 1000.0
    rows = [EvaluationRecord(eval_id=1, era_id=1, timestamp=1000.0, sharpe=None, returns=None,
                             turnover=None, drawdown=1.0, correlation=None, passed_thresholds=True,
                             functions=["f"]),
            EvaluationRecord(eval_id=2, era_id=1, timestamp=None, sharpe=2.0, returns=1.0, turnover=1.0,
                             drawdown=1.0, correlation=0.0, passed_thresholds=True, functions=["f"])]
    res = qi.QuestInsights(Rows(rows), [pool("p", 0.5)]).get_search_stats(min_sample_size=0)
    life, era, week, day = res.rows[0].windows
    assert (life.sharpe, life.returns, life.turnover, life.correlation) == (1.0, 0.5, 0.5, 0.0)
    # An unknown correlation is never below a threshold.
    assert life.submittable_yield == {"p": 0.5}
    # A record without a time stamp counts in the lifetime and era windows only.
    assert (life.evaluation_count, era.evaluation_count, week.evaluation_count, day.evaluation_count) == (2, 2, 1, 1)


@pytest.mark.parametrize("kw, message", [
    ({"min_sample_size": -1, "time_windows": []}, "min_sample_size must be >= 0, got -1"),
    ({"time_windows": []}, "time_windows must be None or a non-empty list."),
    ({"time_windows": [TW.ERA, TW.ERA]}, "time_windows must not contain duplicates."),
])
def test_statistics_argument_errors(kw, message):
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(object(), [pool()]).get_search_stats(**kw)
    assert str(e.value) == message


class _ClearingWindow:
    """A window element whose comparison empties the caller's list of windows."""

    def __init__(self, windows):
        self.windows = windows

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        self.windows.clear()
        return False


def test_statistics_keep_their_own_copy_of_the_windows():
    # Comparing an element with the window members may change the caller's
    # list: the statistics still walk the windows they were given, one
    # WindowStats each (they read freed memory: a segfault).
    windows = []
    windows.extend([_ClearingWindow(windows), _ClearingWindow(windows), TW.LIFETIME])
    given = list(windows)
    engine = qi.QuestInsights(Rows([EvaluationRecord(passed_thresholds=True, functions=["f"])]), [pool()])
    res = engine.get_search_stats(time_windows=windows, min_sample_size=0)
    assert [w.window for w in res.rows[0].windows] == given
    assert [w.evaluation_count for w in res.rows[0].windows] == [0, 0, 1]


def test_no_evaluations(ledger):
    res = qi.QuestInsights(ledger, [pool()]).get_search_stats(eval_type="strategy", function_family="x",
                                                              universe_id="u")
    assert res == qi.SearchStatsResult(aggregate_by=AB.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY, eval_pool=qi.EvalPool.ALL,
                                       filters_applied={"eval_type": "strategy", "universe_id": "u",
                                                        "function_family": "x"})
    assert list(res.filters_applied) == ["eval_type", "universe_id", "function_family"]


def test_suggestions(ledger, clock):
    specs = [(["ts_mean"], ["close"], 2.0, 0.25, 0.25),    # 6.0
             (["ts_std"], ["close"], 1.5, 0.0, 1.0),       # 1.5
             (["cs_rank"], ["volume"], -0.5, 0.0, 1.0)]    # -0.5
    for fns, feats, sharpe, corr, turnover in specs:
        record(ledger, fns, feats, sharpe=sharpe, correlation=corr, turnover=turnover)
    engine = qi.QuestInsights(ledger, [pool()])
    s = engine.get_suggestions(min_sample_size=0, top_n=2)
    score = lambda rows: [r.windows[0].composite_score for r in rows]  # noqa: E731
    assert score(s.focus) == [6.0, 1.5] and score(s.avoid) == [-0.5, 1.5]
    assert s.focus[1] is s.avoid[1] and all(len(r.windows) == 1 and r.windows[0].window is TW.LIFETIME
                                            for r in s.focus)
    assert s.scoring_formula == "sharpe * (1 - correlation) * (1 / max(turnover, 0.01))"
    assert s.aggregate_by is AB.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY
    s = engine.get_suggestions(min_sample_size=0, aggregate_by=AB.FUNCTION_FEATURE)
    assert score(s.focus) == [6.0, 1.5, -0.5] and score(s.avoid) == [-0.5, 1.5, 6.0]
    assert s.aggregate_by is AB.FUNCTION_FEATURE
    assert engine.get_suggestions() == qi.SuggestionsResult(
        aggregate_by=AB.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY,
        scoring_formula="sharpe * (1 - correlation) * (1 / max(turnover, 0.01))")
    assert engine.get_suggestions(eval_type="strategy", min_sample_size=0).focus == []


@pytest.mark.parametrize("kw, message", [
    ({"min_sample_size": -1, "top_n": 0}, "min_sample_size must be >= 0, got -1"),
    ({"top_n": 0}, "top_n must be >= 1, got 0"),
])
def test_suggestion_argument_errors(kw, message):
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(object(), [pool()]).get_suggestions(**kw)
    assert str(e.value) == message


def test_suggestions_ask_the_statistics_with_every_argument():
    seen = []

    class Engine(qi.QuestInsights):
        def get_search_stats(self, **kw):
            seen.append(kw)
            return qi.SearchStatsResult()

    Engine(object(), [pool()]).get_suggestions(pnl_column="net", min_sample_size=5)
    kw = seen[0]
    assert list(kw)[11:] == ["aggregate_by", "eval_pool", "time_windows", "pnl_column", "min_sample_size",
                             "sort_ascending"]
    assert (kw["eval_pool"], kw["time_windows"], kw["pnl_column"], kw["min_sample_size"], kw["sort_ascending"]) == (
        qi.EvalPool.ALL, [TW.LIFETIME], "net", 5, False)


def test_usage_listed_in_any_order_forms_one_group(clock):
    rows = [EvaluationRecord(functions=fns, features=["x"], timestamp=clock.now, passed_thresholds=True)
            for fns in (["a", "b"], ["b", "a"], ["a", "b", "a"], ["a", "b"], ["a"])]
    res = qi.QuestInsights(Rows(rows), [pool()]).get_search_stats(aggregate_by=AB.FUNCTION_FEATURE,
                                                                 min_sample_size=0)
    assert [(r.group_key, r.evaluation_count) for r in res.rows] == [
        ((frozenset({"a", "b"}), frozenset({"x"})), 4), ((frozenset({"a"}), frozenset({"x"})), 1)]
    # A rebound usage function is honoured on every record.
    seen = []
    orig = qi._usage_value
    try:
        qi._usage_value = lambda item, key, name_key: seen.append(1) or orig(item, key, name_key)
        assert qi.QuestInsights(Rows(rows), [pool()]).get_search_stats(min_sample_size=0).total_groups == 2
    finally:
        qi._usage_value = orig
    assert len(seen) == 15  # ten function and five feature items


def _rows(clock, specs):
    """One record per (function, sharpe, age in seconds), turnover 1.0 and correlation 0.0, so the score is the
    mean sharpe."""
    return Rows([EvaluationRecord(functions=[fn], features=["x"], sharpe=sharpe, turnover=1.0,
                                  timestamp=clock.now - age, passed_thresholds=True) for fn, sharpe, age in specs])


@pytest.mark.parametrize("windows, ranked", [
    ([TW.LAST_24H, TW.LIFETIME], ["b", "a"]),   # a's last day scores 1.0, b's 3.0
    ([TW.LIFETIME, TW.LAST_24H], ["a", "b"]),   # a's lifetime scores 5.0, b's 3.0
    ([TW.LAST_WEEK], ["b", "a"]),
])
def test_rows_are_ranked_by_the_first_requested_window(clock, windows, ranked):
    day = 86400
    rows = _rows(clock, [("a", 9.0, 8 * day), ("a", 1.0, 0), ("b", 3.0, 0)])
    res = qi.QuestInsights(rows, [pool()]).get_search_stats(aggregate_by=AB.FUNCTION_FEATURE, time_windows=windows,
                                                           min_sample_size=0)
    assert [next(iter(r.group_key[0])) for r in res.rows] == ranked
    assert all([w.window for w in r.windows] == windows for r in res.rows)


def test_suggestions_rank_a_larger_group_first_among_equal_scores_in_both_lists(clock):
    # Groups "big" (3 records) and "small" (2) both score 2.0; "top" scores 5.0 and "low" -1.0.
    specs = [("small", 2.0, 0), ("big", 2.0, 0), ("small", 2.0, 0), ("big", 2.0, 0), ("big", 2.0, 0),
             ("top", 5.0, 0), ("low", -1.0, 0)]
    s = qi.QuestInsights(_rows(clock, specs), [pool()]).get_suggestions(aggregate_by=AB.FUNCTION_FEATURE,
                                                                       min_sample_size=0)
    names = lambda rows: [next(iter(r.group_key[0])) for r in rows]  # noqa: E731
    assert names(s.focus) == ["top", "big", "small", "low"]
    assert names(s.avoid) == ["low", "big", "small", "top"]
    assert [r.evaluation_count for r in s.avoid] == [1, 3, 2, 1]
    s = qi.QuestInsights(_rows(clock, specs), [pool()]).get_suggestions(aggregate_by=AB.FUNCTION_FEATURE,
                                                                       min_sample_size=0, top_n=2)
    assert (names(s.focus), names(s.avoid)) == (["top", "big"], ["low", "big"]) and s.focus[1] is s.avoid[1]


def test_non_finite_values_stored_on_postgresql_reach_every_report_as_they_are(pg_ledger, clock):
    # The ledger refuses NaN on its own writes, but a PostgreSQL column takes 'NaN' and
    # 'Infinity' from any other writer; they must read back as such, never as 0.0 or a crash.
    ledger = pg_ledger
    nan_row = record(ledger, ["ts_mean"], ["close"])
    record(ledger, ["ts_mean"], ["close"])
    record(ledger, ["cs_rank"], ["volume"], sharpe=2.0)
    stamped = record(ledger, ["cs_rank"], ["volume"], sharpe=2.0)
    for sql, eid in [("sharpe = 'NaN', correlation = 'NaN', is_pnl_mi = 'NaN', agent_is_pnl_mi = 0.5", nan_row),
                     ("timestamp = 'NaN'", stamped)]:
        ledger._conn.execute(f"UPDATE signal_evaluations SET {sql} WHERE eval_id = ?", (eid,))
    ledger._conn.commit()
    clock.now = time.time()
    engine = qi.QuestInsights(ledger, [pool("p", 0.5)])

    res = engine.get_search_stats(min_sample_size=0)
    assert [r.group_key for r in res.rows] == [RANK, MEAN] and res.total_evaluations == 4
    life, era, week, day = res.rows[1].windows
    assert math.isnan(life.sharpe) and math.isnan(life.correlation) and math.isnan(life.composite_score)
    # The NaN correlation is below no threshold: one of the two passing evaluations is submittable.
    assert (life.evaluation_count, life.submittable_yield) == (2, {"p": 0.5})
    # A NaN time stamp is in no recent window.
    assert [w.evaluation_count for w in res.rows[0].windows] == [2, 2, 1, 1]

    velocity = engine.get_search_velocity(windows=[60])
    assert velocity.windows[0].total_evaluations == 3
    y = engine.get_yield_analysis()
    assert (y.total_evaluations, y.total_passed, y.tamper_candidate_count) == (4, 4, 0)
    entry, = [e for e in y.usefulness_rationale if e["eval_id"] == nan_row]
    assert math.isnan(entry["is_pnl_mi"]) and math.isnan(entry["agent_server_is_pnl_mi_delta"])
