"""The same calls on a fresh SQLite ledger and a fresh PostgreSQL ledger give the same results: every value
with its type (int, float, bool, None, text), every record field, and for bad input the same error class
and message."""

from __future__ import annotations

import dataclasses
import math

import pytest
from ledger_kit import GRAPH, leaf, postgres_url, rot

from tallowmere.quest_ledger import BacktestStats, SearchTracker

INF, NAN = math.inf, math.nan
# Wall-clock columns of the submission tables: compared by type only.
CLOCK_FIELDS = {"created_at", "started_at", "submitted_at", "last_polled_at", "finalized_at"}


def canon(v):
    """v as nested plain data that tells int from float from bool, NaN from None, and keeps list order."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, (int, float)):
        return (type(v).__name__, repr(v))
    if isinstance(v, (list, tuple)):
        return [canon(x) for x in v]
    if isinstance(v, dict):
        return [(k, ("clock", type(x).__name__) if k in CLOCK_FIELDS else canon(x)) for k, x in v.items()]
    if isinstance(v, Exception):  # a batch's refused item
        return (type(v).__name__, str(v))
    if dataclasses.is_dataclass(v):
        return (type(v).__name__, canon({f.name: getattr(v, f.name) for f in dataclasses.fields(v)}))
    return (type(v).__name__, canon(vars(v)))


def outcome(call, tracker):
    try:
        return "ok", canon(call(tracker))
    except Exception as e:  # the class and message are what is compared
        return "error", type(e).__name__, str(e)


def unordered(query):
    """Rows that the query leaves unordered (or that tie on its sort key) come in the database's order."""
    return lambda t: sorted(query(t), key=repr)


def stamp(table, times):
    def call(t):
        for eval_id, ts in times.items():
            t._conn.execute(f"UPDATE {table} SET timestamp=? WHERE eval_id=?", (ts, eval_id))
        t._conn.commit()
    return call


def sig(graph=GRAPH, stats=None, era_id=1, passed=True, universe_id="u1", meta=None, pool_id="p1", **kw):
    return lambda t: t.record_signal_evaluation(graph, stats or BacktestStats(sharpe=1.0), era_id, passed,
                                                universe_id, meta or {"window": 20}, pool_id, **kw)


def strat(refs, passed=True, meta=None, **kw):
    return lambda t: t.record_strategy_evaluation(GRAPH, BacktestStats(sharpe=0.5), 1, passed, refs, "u1",
                                                  meta or {"window": 20}, "sp1", "p1", **kw)


DEEP = leaf("close")
for _depth in range(30):
    DEEP = rot("longitudinal_mean", DEEP, leaf("volume"))

RECORDED = [
    sig(stats=BacktestStats(sharpe=INF, returns=-INF, turnover=-0.0, drawdown=2**65, delta_exposure=True,
                            max_weight=5e-324, liquidity_metrics={"adv": NAN, "l": [INF, -0.0, 2**70]}),
        per_column_stats={"c0": {"sharpe": NAN}, "c1": [1, 1.0]},
        function_families={"longitudinal_mean": ("longitudinal", "mean"), "latitudinal_rank": (None, "rank")},
        feature_families={"close": ("price", None)}, expression_elapsed_seconds=2**64, is_correlation=-0.0,
        is_pnl_mi=NAN, failure_detail={"k": [NAN, "é"]}),
    sig(graph=DEEP, passed=False, rejection_reason="low sharpe", universe_id="ü☃😀", meta={"window": 20.0},
        pool_id="p2", era_id=2, source="simulate", failure_reason="", failure_detail="text"),
    sig(graph=rot("latitudinal_rank"), passed=False, meta={"lags": [1, 2], "mode": "a"}, era_id=2**31 - 1),
    sig(graph=rot("longitudinal_mean", leaf("close"), leaf("close")), passed=False, rejection_reason=" ",
        meta={"window": "20", "big": 2**64}, pool_id=" "),
    strat([1, 1], meta={"window": 20}),
    strat([3], passed=False, rejection_reason="low sharpe"),
    stamp("signal_evaluations", {1: 1000.5, 2: 1003.25, 3: 1001.0, 4: 1002.0}),
    stamp("strategy_evaluations", {1: 1003.25, 2: 999.0}),
]

FILTERS = [{}, {"era_id": 2}, {"universe_id": "ü☃😀"}, {"metaparameters": {"window": 20}},
           {"metaparameters": {"lags": [1, 2]}}, {"metaparameters": {"window": "20"}}, {"source": "simulate"},
           {"pool_id": "p1"}, {"pool_id": " "}, {"signal_pool_id": "p1"}, {"strategy_pool_id": "sp1"},
           {"eval_type": "signal"}, {"eval_type": "strategy"}]

QUERIES = [
    *(lambda t, f=f: t.get_evaluation_history(**f) for f in FILTERS),
    *(lambda t, f=f: t.get_evaluation_count(**f) for f in FILTERS),
    *(unordered(lambda t, f=f: t.get_rejection_summary(**f)) for f in FILTERS),
    *(unordered(lambda t, f=f: t.get_function_stats(**f)) for f in FILTERS),
    *(unordered(lambda t, f=f: t.get_feature_stats(**f)) for f in FILTERS),
    *(unordered(lambda t, f=f: t.get_function_cooccurrence(**f)) for f in FILTERS),
    lambda t: t.get_evaluation_history(limit=2, offset=1),
    lambda t: t.get_evaluation_history(limit=None, offset=4),
    lambda t: t.get_evaluation_history(passed_only=True, limit=1),
    lambda t: t.get_per_column_stats_batch(),
    lambda t: t.get_per_column_stats_batch(eval_type="signal", passed_only=False, limit=2, offset=1),
    lambda t: t.get_function_cooccurrence(passed_only=True),
    lambda t: t.get_evaluation_velocity(10**9),
    lambda t: t.get_evaluation_velocity(INF, eval_type="strategy"),
    lambda t: t.get_available_eras(),
    lambda t: t.get_available_universes(),
    lambda t: t.get_signal_stats(),
    lambda t: t.get_signal_stats(eval_id=2),
    lambda t: t.get_strategy_stats(limit=1),
    lambda t: [t.get_auto_metadata(i) for i in (1, 2, 3, 4)],
    lambda t: t.get_auto_metadata(99),
    lambda t: {k: v for k, v in vars(t.get_db_info()).items() if "count" in k},
]

PAYLOAD = '{"pool_id": "p1", "score": NaN}'
SUBMISSIONS = [
    sig(), sig(pool_id="p2", era_id=2), strat([1]),
    lambda t: t.enqueue_submission(1, "signal", PAYLOAD, 1),
    lambda t: t.enqueue_submission(2, "signal", "{}", 2, pool_id="é"),
    lambda t: t.requeue_submission(1, "strategy", '{"pool_id": 5}', 1),
    *[lambda t: t.dequeue_submission()] * 4,
    lambda t: t.record_submission_attempt_started(1, "signal", "k1", 1, PAYLOAD),
    lambda t: t.record_submission_attempt_started(1, "signal", "k1", 1, "{}"),
    lambda t: t.record_submission_attempt_started(2, "signal", 12, 2, "{}"),
    lambda t: t.record_submission_attempt_started(2, "signal", "12", 2, "{}"),
    lambda t: t.record_submission(1, "signal", "s1", 1),
    lambda t: t.record_submission(1, "strategy", "s2", 1, sim_id="sim-x", initial_status="queued"),
    lambda t: t.record_submission_once_and_mark_submitted(2, "signal", "s3", 2),
    lambda t: t.record_submission_once_and_mark_submitted(2, "signal", "s4", 2),
    lambda t: t.get_pending_submissions(),
    lambda t: t.update_submission_status("s1", "pending", is_stats_json='{"a": NaN}', payment_usdc="1.5",
                                         useful_flag=2, is_correlation=NAN, is_pnl_mi=2**65, failure_reason="r",
                                         failure_detail={"x": [1]}),
    lambda t: t.update_submission_status("s2", "useful", signal_pool_id="pZ", useful_flag=0, payment_usdc=INF),
    lambda t: t.update_submission_status("s3", "rejected", rejection_reason="é"),
    lambda t: t.update_submission_status("s3", "pending"),
    lambda t: t.get_pending_submissions(),
    lambda t: [t.get_submission_for_sim(s) for s in ("sim-x", "search-signal-1", "search-signal-2", "none")],
    lambda t: t.mark_submitted(1, "strategy"),
    lambda t: t.update_eval_server_metrics(2, "signal", is_correlation="0.5", is_weights_mi=True,
                                           failure_detail=[NAN]),
    lambda t: [(r.eval_id, r.eval_type, r.submitted, r.is_correlation, r.is_pnl_mi, r.is_weights_mi,
                r.failure_reason, r.failure_detail, r.signal_pool_id) for r in t.get_evaluation_history()],
    lambda t: t.enqueue_retry(1, "signal", "{}", 1, "rej"),
    lambda t: t.enqueue_retry(1, "signal", "{}", 1, "rej", retry_after=2**64),
    lambda t: t.enqueue_retry(2, "signal", "{}", 2, "rej", retry_after="5"),
    lambda t: t.enqueue_retry(2, "signal", "{}", 2, "rej", pool_id=""),
    lambda t: t.get_retry_counts(),
    lambda t: t.get_retry_counts(2),
    lambda t: t.dequeue_retryable(),
    lambda t: t.increment_retry(1, 1, "signal", "{}", 1, "again", 4),
    lambda t: t.increment_retry(9, 2, "signal", "{}", 2, "again", 0, retry_after=1.0),
    *[lambda t: t.dequeue_retryable()] * 3,
    lambda t: t.get_retry_counts(),
    lambda t: t.get_submission_counts(),
    lambda t: t.get_submission_counts(1, discarded_count=2.5),
    lambda t: t.clear_retry_queue(1),
    lambda t: t.clear_retry_queue(),
]

# Bad input: the same refusal on both, and nothing recorded.
REFUSED = [
    sig(rejection_reason="a\x00b", passed=False),
    sig(failure_reason="\x00"),
    sig(pool_id="p\x00"),
    sig(universe_id="u\x00"),
    sig(graph=leaf("clo\x00se")),
    sig(function_families={"longitudinal_mean": ("longitudinal\x00", "mean")}),
    lambda t: t.record_signal_evaluations([{"graph": GRAPH, "stats": BacktestStats(), "era_id": 1,
                                            "passed_thresholds": False, "universe_id": "u", "pool_id": "p",
                                            "metaparameters": {"w": 1}, "rejection_reason": "\x00"}]),
    lambda t: t.enqueue_submission(1, "signal", '{"a": "\x00"}', 1, pool_id="p"),
    lambda t: t.record_submission_attempt_started(1, "signal", "k\x00", 1, "{}", pool_id="p"),
    lambda t: t.record_submission(1, "signal", "s\x00", 1, pool_id="p"),
    lambda t: t.get_submission_for_sim("s\x00"),
    lambda t: t.get_evaluation_count(universe_id="u\x00"),
    lambda t: t.get_evaluation_history(metaparameters={"w\x00": 1}),
    lambda t: t.get_evaluation_count(metaparameters={"w": ["a\x00"]}),
    lambda t: t.get_evaluation_count(metaparameters={"w": {"k": "\ud800"}}),
    lambda t: t.get_evaluation_count(metaparameters={"w": ["\\u0000"]}),
    sig(era_id=0),
    sig(meta={"w": NAN}),
    lambda t: t.enqueue_submission(1, "signal", "", 1),
    lambda t: t.get_evaluation_history(limit=0),
    lambda t: t.get_evaluation_count(),
]
STATUS_TEXTS = [
    sig(), lambda t: t.record_submission(1, "signal", "s1", 1),
    *(lambda t, k=k, v=v: t.update_submission_status("s1", "pending", **{k: v})
      for k in ("is_stats_json", "payment_json", "rejection_reason") for v in (5, 1.5, True)),
    lambda t: t.get_submission_for_sim("search-signal-1"),
    # A NUL in an update's or a retry row's text: the same refusal, nothing of that call written (a NUL inside a
    # failure-detail mapping travels JSON-escaped and is stored); the rows read back alike.
    lambda t: t.update_submission_status("s1", "found", rejection_reason="x\x00", is_correlation=0.5),
    lambda t: t.update_submission_status("s1", "found", failure_detail={"a": "\x00"}, payment_usdc=1.0),
    lambda t: t.update_eval_server_metrics(1, "signal", failure_reason="r\x00", is_pnl_mi=0.5),
    lambda t: t.update_eval_server_metrics(1, "signal", signal_pool_id="p\x00"),
    lambda t: t.enqueue_retry(1, "signal", "{}", 1, "r\x00"),
    lambda t: t.enqueue_retry(1, "signal", "{}", 1, "r"),
    lambda t: t.increment_retry(1, 1, "signal", "{\x00}", 1, "again", 1),
    lambda t: (t.get_submission_for_sim("search-signal-1"), t.get_pending_submissions(), t.dequeue_retryable(),
               [(r.is_pnl_mi, r.failure_reason, r.signal_pool_id) for r in t.get_evaluation_history()]),
]


LONG = "x" * 2_000_000  # in columns that no index holds
PRUNED = [
    *(sig(era_id=e, passed=e % 2 == 0, rejection_reason=None if e % 2 == 0 else "r") for e in (1, 2, 3, 4, 5)),
    strat([2]), strat([4], passed=False, rejection_reason="r"),
    sig(era_id=5, failure_detail=LONG, failure_reason=LONG, per_column_stats={"c": LONG}),
    lambda t: len(t.get_evaluation_history(era_id=5)[0].failure_detail),
    lambda t: t.enqueue_submission(1, "signal", "{}", 1),
    lambda t: t.enqueue_retry(5, "signal", '{"a": "' + LONG + '"}', 5, LONG),
    lambda t: t.record_submission(1, "signal", "s1", 1),
    lambda t: t.update_submission_status("s1", "rejected", rejection_reason=LONG),
    lambda t: t.record_submission(2, "signal", "s2", 2),
    lambda t: t.delete_evaluations(keep_last=5),
    lambda t: t.delete_failed_evaluations("strategy"),
    lambda t: t.delete_failed_evaluations(),
    lambda t: [(r.eval_id, r.eval_type, r.era_id) for r in t.get_evaluation_history()],
    lambda t: t.handle_era_transition(5, previous_era_id=4),
    lambda t: [(r.eval_id, r.eval_type, r.era_id) for r in t.get_evaluation_history()],
    lambda t: len(t.dequeue_retryable().last_rejection_reason),
    lambda t: t.get_pending_submissions(),
    lambda t: t.handle_era_transition(6),
    lambda t: {k: v for k, v in vars(t.get_db_info()).items() if k != "file_size_bytes"},
    lambda t: t.delete_evaluations(keep_last=0),
    lambda t: (t.get_evaluation_count(), t.get_retry_counts(), t.get_submission_counts()),
]


def test_a_ledger_migrated_to_postgres_answers_as_its_sqlite_file(tmp_path, monkeypatch, pg_database):
    from tallowmere.local_server import store_upgrader

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    tracker = SearchTracker(str(tmp_path))
    for call in RECORDED + SUBMISSIONS:
        outcome(call, tracker)
    reads = QUERIES + [lambda t: t.get_pending_submissions(), lambda t: t.get_retry_counts(),
                       lambda t: t.get_submission_counts(), lambda t: t.get_submission_for_sim("sim-x"),
                       sig(), lambda t: t.dequeue_submission(), lambda t: t.enqueue_submission(1, "signal", "{}", 1)]
    try:
        report = store_upgrader.migrate_sqlite_to_postgres(sqlite_path=str(tmp_path / "tracking.db"),
                                                           postgres_url=pg_database)
        assert report.verified()
        on_sqlite = [outcome(call, tracker) for call in reads]
    finally:
        tracker.close()
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    tracker = SearchTracker(str(tmp_path))
    try:
        on_postgres = [outcome(call, tracker) for call in reads]
    finally:
        tracker.close()
    for i, (a, b) in enumerate(zip(on_sqlite, on_postgres)):
        assert a == b, f"call {i}"


def answers_of_both(calls, tmp_path, monkeypatch, pg_database) -> dict:
    """The outcome of each call, in order, on a fresh ledger of each backend."""
    answers = {}
    for backend in ("sqlite", "postgres"):
        if backend == "postgres":
            monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
        else:
            monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
        (tmp_path / backend).mkdir()
        tracker = SearchTracker(str(tmp_path / backend))
        try:
            answers[backend] = [outcome(call, tracker) for call in calls]
        finally:
            tracker.close()
    return answers


@pytest.mark.parametrize("calls", [RECORDED + QUERIES, SUBMISSIONS, REFUSED, STATUS_TEXTS, PRUNED],
                         ids=["recorded-and-queried", "submission-tables", "refused", "status-texts", "pruned"])
def test_both_backends_answer_alike(calls, tmp_path, monkeypatch, pg_database):
    answers = answers_of_both(calls, tmp_path, monkeypatch, pg_database)
    for i, (on_sqlite, on_postgres) in enumerate(zip(answers["sqlite"], answers["postgres"])):
        assert on_sqlite == on_postgres, f"call {i}"


# Texts compared under a language collation (ICU en-US), as on most installed servers; the test
# server's own databases use C.
LANGUAGE_COLLATION = "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C.UTF-8'"


MIXED_CASE = rot("a_x", rot("B_y", leaf("Zf")), leaf("af"))
COLLATED = [
    sig(graph=MIXED_CASE, universe_id="a", passed=False, rejection_reason="b"),
    sig(graph=MIXED_CASE, universe_id="B", passed=False, rejection_reason="B"),
    sig(graph=rot("a x", rot("a-x", leaf("Zf"))), universe_id="_c", passed=False, rejection_reason="_"),
    lambda t: t.get_function_cooccurrence(),
    lambda t: t.get_available_universes(),
    lambda t: t.get_feature_stats(),
    lambda t: t.get_function_stats(),
    lambda t: t.get_rejection_summary(),
]


@pytest.mark.parametrize("pg_database", [LANGUAGE_COLLATION], indirect=True, ids=["icu-en-US"])
def test_texts_order_alike_under_a_language_collation(tmp_path, monkeypatch, pg_database):
    # Pair names, distinct universes and ties of the usage and rejection
    # lists come in code-point order on both, whatever the server collates by.
    answers = answers_of_both(COLLATED, tmp_path, monkeypatch, pg_database)
    assert answers["sqlite"][4] == ("ok", ["B", "_c", "a"])
    for i, (on_sqlite, on_postgres) in enumerate(zip(answers["sqlite"], answers["postgres"])):
        assert on_sqlite == on_postgres, f"call {i}"
