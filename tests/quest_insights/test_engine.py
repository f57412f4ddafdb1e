"""The engine's construction, its checks, the evaluation fetch, the statistic
lookup, the time windows and the listings, over real ledgers."""

from __future__ import annotations

import types

import pytest

import tallowmere.quest_insights as qi
from tallowmere.quest_ledger import EvaluationRecord

from insights_kit import pool, record

ANALYSES = ["get_search_stats", "get_suggestions", "get_search_patterns", "get_search_velocity",
            "get_yield_analysis", "get_correlation_patterns"]


@pytest.mark.parametrize("tracker, pools, message", [
    (None, [], "search_tracker must not be None."),
    (object(), [], "pool_configs must be non-empty."),
    (object(), None, "pool_configs must be non-empty."),
    (object(), [pool(threshold=0.3), pool(threshold=0.0)], "correlation threshold must be positive."),
    (object(), [pool(threshold=-1)], "correlation threshold must be positive."),
])
def test_constructor_refusals(tracker, pools, message):
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(tracker, pools)
    assert str(e.value) == message


def test_constructor_keeps_its_arguments_by_reference():
    tracker, pools = object(), [pool(threshold=0.0001), pool(threshold=float("nan"))]
    engine = qi.QuestInsights(pool_configs=pools, search_tracker=tracker)
    assert engine._tracker is tracker and engine._pool_configs is pools
    assert set(vars(engine)) == {"_tracker", "_pool_configs"}
    with pytest.raises(AttributeError):
        qi.QuestInsights(object(), [types.SimpleNamespace(name="x")])


@pytest.mark.parametrize("shape", [
    lambda ps: (p for p in ps), lambda ps: iter(ps), lambda ps: map(lambda p: p, ps),
], ids=["generator", "list iterator", "map"])
def test_pool_configs_given_as_a_one_shot_iterator(sqlite_ledger, shape):
    # The threshold check walks the pools once; kept as given, the exhausted
    # iterator left every later report without pools.
    record(sqlite_ledger, passed=True)
    record(sqlite_ledger, passed=False)
    pools = [pool("p1", 0.5), pool("p2", 0.3)]
    engine = qi.QuestInsights(sqlite_ledger, shape(pools))
    assert engine._pool_configs == pools
    by_list = qi.QuestInsights(sqlite_ledger, pools)
    for name in ("get_search_stats", "get_suggestions"):
        assert getattr(engine, name)(min_sample_size=1) == getattr(by_list, name)(min_sample_size=1)
    assert engine.get_search_stats(min_sample_size=1).rows
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(sqlite_ledger, shape([pool("p1", 0.5), pool("p2", 0.0)]))
    assert str(e.value) == "correlation threshold must be positive."
    with pytest.raises(ValueError) as e:
        qi.QuestInsights(sqlite_ledger, shape([]))
    assert str(e.value) == "pool_configs must be non-empty."


@pytest.mark.parametrize("name", ANALYSES)
@pytest.mark.parametrize("bad", ["Signal", "signals", ""])
def test_eval_type_is_checked_first(name, bad):
    # The ledger is an object without operations: the check runs before any other.
    engine = qi.QuestInsights(object(), [pool()])
    extra = {"get_suggestions": {"top_n": 0, "min_sample_size": -1}, "get_search_stats": {"min_sample_size": -1},
             "get_search_velocity": {"windows": []}, "get_yield_analysis": {"recent_window_minutes": 0},
             "get_correlation_patterns": {"top_n": 0}}.get(name, {})
    with pytest.raises(ValueError) as e:
        getattr(engine, name)(eval_type=bad, **extra)
    assert str(e.value) == f"eval_type must be 'signal', 'strategy', or None, got '{bad}'."
    for good in ("signal", "strategy", None):
        assert engine._validate_eval_type(good) is None


def test_get_stat():
    engine = qi.QuestInsights(object(), [pool()])
    ev = EvaluationRecord(sharpe=1.0, returns=2.0, per_column_stats={"gross_returns_sharpe": 9.0, "net_sharpe": 7.0})
    assert engine._get_stat(ev, None, "sharpe") == 9.0
    assert engine._get_stat(ev, "net", "sharpe") == 7.0
    assert engine._get_stat(ev, None, "returns") == 2.0
    assert engine._get_stat(EvaluationRecord(sharpe=1.0, per_column_stats={}), None, "sharpe") == 1.0
    with pytest.raises(AttributeError):
        engine._get_stat(ev, None, "nope")


def test_fetch_pools_and_family_filters(ledger):
    a = record(ledger, ["ts_mean", "cs_rank"], ["close"], passed=True)
    b = record(ledger, ["ts_std"], ["volume"], passed=False)
    c = record(ledger, ["ts_mean"], ["open"], passed=False, families=False)
    ledger.mark_submitted(b, "signal")
    engine = qi.QuestInsights(ledger, [pool()])
    ids = lambda rows: [r.eval_id for r in rows]  # noqa: E731
    assert ids(engine._fetch_evaluations()) == [c, b, a]
    assert ids(engine._fetch_evaluations(eval_pool=qi.EvalPool.PASSED)) == [a]
    assert ids(engine._fetch_evaluations(eval_pool=qi.EvalPool.SUBMITTED)) == [b]
    assert ids(engine._fetch_evaluations(eval_pool="passed")) == [c, b, a]  # only the member selects
    assert ids(engine._fetch_evaluations(function_family="longitudinal")) == [b, a]
    assert ids(engine._fetch_evaluations(function_family="Longitudinal")) == []
    # A usage row without a family reads as its function's name.
    assert ids(engine._fetch_evaluations(function_family="ts_mean")) == [c]
    assert ids(engine._fetch_evaluations(function_family="latitudinal", function_subfamily="mean")) == [a]
    assert ids(engine._fetch_evaluations(feature_family="flow")) == [b]
    assert ids(engine._fetch_evaluations(feature_subfamily="open", eval_type="signal")) == [c]
    assert ids(engine._fetch_evaluations(era_id=2)) == []


@pytest.mark.parametrize("filters", [
    {"universe_id": "u1' OR '1'='1"},
    {"pool_id": "p1'; DROP TABLE signal_evaluations; --"},
    {"signal_pool_id": "x' OR 1=1 --"},
    {"strategy_pool_id": 'x" OR 1=1 --'},
    {"metaparameters": {"window') OR 1=1 --": 20}},
    {"metaparameters": {'window"': 20}},
])
def test_filter_values_are_values_to_the_ledger(ledger, filters):
    """Text that would change the statement's meaning is compared as a value: it matches no evaluation, and the
    recorded ones are all there afterwards."""
    record(ledger)
    record(ledger, passed=False)
    engine = qi.QuestInsights(ledger, [pool()])
    assert engine._fetch_evaluations(**filters) == []
    assert engine.get_search_stats(min_sample_size=0, **filters).total_evaluations == 0
    assert engine.get_search_stats(min_sample_size=0).total_evaluations == 2
    assert engine.get_available_eras() == [1]


def test_fetch_hands_the_ledger_its_filters_and_cap(monkeypatch):
    calls = []

    class Ledger:
        def get_evaluation_history(self, **kw):
            calls.append(kw)
            return rows

    rows = [EvaluationRecord(eval_id=1)]
    engine = qi.QuestInsights(Ledger(), [pool()])
    monkeypatch.setattr(qi, "_DEFAULT_ANALYTICS_HISTORY_LIMIT", 3)
    assert engine._fetch_evaluations(1, "signal", "u", {"w": 1}, qi.EvalPool.PASSED, pool_id="p",
                                     strategy_pool_id="s", signal_pool_id="g") is rows
    assert list(calls[0].items()) == [("era_id", 1), ("eval_type", "signal"), ("passed_only", True), ("limit", 3),
                                      ("universe_id", "u"), ("metaparameters", {"w": 1}), ("pool_id", "p"),
                                      ("strategy_pool_id", "s"), ("signal_pool_id", "g")]
    assert engine._fetch_evaluations(function_family="") is not rows  # the empty text is a given filter


def test_fetch_cap_applies_before_the_engine_filters(sqlite_ledger, monkeypatch):
    old = record(sqlite_ledger, ["cs_rank"])
    for _ in range(3):
        record(sqlite_ledger, ["ts_mean"])
    engine = qi.QuestInsights(sqlite_ledger, [pool()])
    assert [r.eval_id for r in engine._fetch_evaluations(function_family="latitudinal")] == [old]
    monkeypatch.setattr(qi, "_DEFAULT_ANALYTICS_HISTORY_LIMIT", 3)
    assert engine._fetch_evaluations(function_family="latitudinal") == []


def test_time_windows():
    engine = qi.QuestInsights(object(), [pool()])
    T = 1_000_000
    rows = [EvaluationRecord(eval_id=i, era_id=e, timestamp=ts) for i, (e, ts) in enumerate(
        [(1, T + 5), (2, T - 86400), (1, T - 86400.5), (2, T - 604800), (1, T - 604801)])]
    tw = qi.TimeWindow
    ids = lambda out: [r.eval_id for r in out]  # noqa: E731
    assert engine._filter_by_time_window(rows, tw.LIFETIME, 1, T) is rows
    assert engine._filter_by_time_window(rows, tw.ERA, None, T) is rows
    assert ids(engine._filter_by_time_window(rows, tw.ERA, 2, T)) == [1, 3]
    assert ids(engine._filter_by_time_window(rows, tw.LAST_24H, None, T)) == [0, 1]
    assert ids(engine._filter_by_time_window(rows, tw.LAST_WEEK, None, T)) == [0, 1, 2, 3]
    assert engine._filter_by_time_window(rows, "last_24h", None, T) is rows


def test_listings(ledger):
    engine = qi.QuestInsights(ledger, [pool()])
    assert engine.get_available_eras() == [] and engine.get_available_universes() == []
    record(ledger, era_id=3, universe_id="b")
    record(ledger, era_id=1, universe_id="a")
    record(ledger, era_id=3, universe_id="a")
    assert engine.get_available_eras() == [1, 3]
    assert engine.get_available_universes() == ["a", "b"]
    aggs = engine.get_available_aggregations()
    assert aggs == list(qi.AggregateBy) and aggs[-1] is qi.AggregateBy.NONE
    aggs.clear()
    assert len(engine.get_available_aggregations()) == 10
    ledger.close()
    with pytest.raises(OSError, match="^SearchTracker is closed$"):
        engine.get_available_eras()


@pytest.mark.parametrize("name, listed", [
    ("get_suggestions", lambda r: (r.focus, r.avoid)),
    ("get_correlation_patterns", lambda r: (r.pairs,)),
])
@pytest.mark.parametrize("top_n", [2**63, 10**30])
def test_a_top_n_beyond_the_index_range_cuts_nothing(ledger, name, listed, top_n):
    record(ledger, ["ts_mean", "cs_rank"], ["close"])
    record(ledger, ["ts_std", "cs_zscore"], ["volume"])
    engine = qi.QuestInsights(ledger, [pool()])
    kw = {"min_sample_size": 0} if name == "get_suggestions" else {}
    assert [len(x) for x in listed(getattr(engine, name)(top_n=top_n, **kw))] == [
        len(x) for x in listed(getattr(engine, name)(top_n=10, **kw))]


class _Rows:
    """A ledger stand-in whose history is a fresh list of `make(rows, i)` records."""

    def __init__(self, make, n=300):
        self.make, self.n = make, n

    def get_evaluation_history(self, **kw):
        rows = []
        rows.extend(self.make(rows, i) for i in range(self.n))
        return rows


class _ClearingRecord(EvaluationRecord):
    """Reading its verdict empties the list the ledger handed back."""

    def __init__(self, rows, **kw):
        super().__init__(**kw)
        self._rows = rows

    @property
    def passed_thresholds(self):
        self._rows.clear()
        return True

    @passed_thresholds.setter
    def passed_thresholds(self, value):
        pass


def _fields(i):
    return {"eval_id": i, "eval_type": "signal", "timestamp": 1.0, "functions": ["a", "b"], "features": ["x"],
            "tree_depth": 2}


@pytest.mark.parametrize("name", ANALYSES)
def test_analyses_read_their_own_copy_of_the_fetched_list(name):
    # A record whose field read changes the fetched list (or another thread
    # doing so while a ledger read lets it run) must not leave an analysis
    # reading freed memory: it counts every record it was handed.
    from child_kit import run_in_child

    def analyse(make):
        kw = {"min_sample_size": 0} if name in ("get_search_stats", "get_suggestions") else {}
        return getattr(qi.QuestInsights(_Rows(make), [pool()]), name)(**kw)

    plain = analyse(lambda rows, i: EvaluationRecord(passed_thresholds=True, **_fields(i)))
    assert run_in_child(analyse, lambda rows, i: _ClearingRecord(rows, **_fields(i)), drop=False) == plain


class _LyingPools(list):
    """Says it holds more pools than it yields."""

    def __len__(self):
        return 3


def test_a_pool_list_whose_length_lies_fails_as_indexing_it_would(sqlite_ledger):
    record(sqlite_ledger)
    engine = qi.QuestInsights(sqlite_ledger, _LyingPools([pool()]))
    with pytest.raises(IndexError, match="^list index out of range$"):
        engine.get_search_stats(min_sample_size=0)


class _SlottedRows:
    """A ledger stand-in that cannot be weakly referenced."""

    __slots__ = ("rows",)

    def __init__(self, rows):
        self.rows = rows

    def get_evaluation_history(self, **kw):
        return list(self.rows)


class _UnhashableRows(_Rows):
    __hash__ = None


@pytest.mark.parametrize("make", [_SlottedRows, lambda rows: _UnhashableRows(lambda _, i: rows[i], len(rows))])
def test_a_ledger_that_cannot_be_weakly_referenced_is_read_all_the_same(make):
    # The analytics lock per ledger is kept in a weak mapping; a ledger that
    # cannot be a key there shares one lock instead of failing every analysis.
    rows = [EvaluationRecord(passed_thresholds=True, **_fields(i)) for i in range(3)]
    plain = qi.QuestInsights(_Rows(lambda _, i: rows[i], len(rows)), [pool()])
    engine = qi.QuestInsights(make(rows), [pool()])
    for name in ("get_correlation_patterns", "get_search_velocity"):
        assert getattr(engine, name)() == getattr(plain, name)()


def test_the_first_reads_of_two_threads_take_one_lock_for_the_ledger(isolated):
    # The table of per-ledger analytics locks is made at the first read. A
    # second thread whose first read ran while the first thread was still
    # making that table got a table (and a lock) of its own, which the first
    # thread's then replaced: two reads of one ledger ran at once.
    proc = isolated("""
        import sys
        import threading
        import types
        import weakref

        import tallowmere.quest_insights as qi

        inside, overlap = threading.Event(), threading.Event()
        active = []

        class Ledger:
            def get_available_eras(self):
                active.append(1)
                if len(active) > 1:
                    overlap.set()
                else:
                    inside.set()
                    # Holds the ledger until the other thread's read comes in;
                    # with one lock for the ledger it never does, and the wait
                    # ends without it.
                    overlap.wait(1.0)
                active.pop()
                return []

        engine = qi.QuestInsights(Ledger(), [types.SimpleNamespace(name="p", is_correlation_threshold=0.5)])
        made = []

        class Table(weakref.WeakKeyDictionary):
            def __init__(self, *args):
                super().__init__(*args)
                # Only the engine's table: one made straight from its read here,
                # not by a module that read imports.
                if sys._getframe(1).f_globals.get("__name__") != "__main__":
                    return
                made.append(self)
                if len(made) == 1:
                    # The first read is making the table: the second thread reads now.
                    other = threading.Thread(target=engine.get_available_eras)
                    other.start()
                    inside.wait(10)
                    self.other = other

        weakref.WeakKeyDictionary = Table
        engine.get_available_eras()
        made[0].other.join()
        print("overlap" if overlap.is_set() else "one at a time")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["one", "at", "a", "time"]


def test_a_forked_child_is_refused_the_inherited_ledger_while_a_parents_read_holds_it(sqlite_ledger):
    # The ledger's analytics lock, held by a parent's thread in the middle of
    # a read at the fork, stayed held in the child: its analysis waited for
    # good instead of failing on the connection it may not use.
    import threading

    from child_kit import forked

    record(sqlite_ledger, passed=True)
    engine = qi.QuestInsights(sqlite_ledger, [pool("p1", 0.5)])
    conn = sqlite_ledger._conn
    inside, go = threading.Event(), threading.Event()
    real = conn.execute

    def held_read(*args, **kwargs):
        if threading.current_thread().name == "reader":
            inside.set()
            go.wait(60)
        return real(*args, **kwargs)

    conn.execute = held_read
    reader = threading.Thread(target=engine.get_search_patterns, name="reader")
    reader.start()
    try:
        assert inside.wait(30)
        outcome = forked(lambda: engine.get_search_patterns(), 30)
    finally:
        go.set()
        reader.join(30)
        conn.execute = real
    assert outcome is not None and outcome[0] == "raised" and "forked from it" in outcome[1]
    assert engine.get_search_patterns().depth_distribution  # the parent's reads go on
