"""Transactions of the ledger's reads on the shared connection: a read ends the one it began, never a caller's."""

from __future__ import annotations

import queue
import threading

import pytest
from interrupt_kit import interrupt_inside
from ledger_kit import record_signal, record_strategy, writer_item

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import SearchTracker


@pytest.fixture
def stocked(ledger):
    """A ledger with a row in every table the reads look at, all committed; yields (ledger, ids)."""
    eid = record_signal(ledger, passed=False, reason="weak", function_families={"longitudinal_mean": "longitudinal"})
    sid = record_strategy(ledger, [eid])
    ledger.record_submission(eid, "signal", "sub-1", 1, sim_id="sim-1")
    ledger.enqueue_submission(eid, "signal", "{}", 1, pool_id="p1")
    ledger.enqueue_retry(eid, "signal", "{}", 1, "r", pool_id="p1")
    ledger._conn.commit()
    return ledger, {"signal": eid, "strategy": sid}


READS = {
    "get_available_eras": lambda t, ids: t.get_available_eras(),
    "get_available_universes": lambda t, ids: t.get_available_universes(),
    "get_evaluation_history": lambda t, ids: t.get_evaluation_history(metaparameters={"window": 20}),
    "get_evaluation_count": lambda t, ids: t.get_evaluation_count(era_id=1),
    "get_evaluation_velocity": lambda t, ids: t.get_evaluation_velocity(),
    "get_signal_stats": lambda t, ids: t.get_signal_stats(),
    "get_strategy_stats": lambda t, ids: t.get_strategy_stats(eval_id=ids["strategy"]),
    "get_function_stats": lambda t, ids: t.get_function_stats(),
    "get_feature_stats": lambda t, ids: t.get_feature_stats(eval_type="signal"),
    "get_rejection_summary": lambda t, ids: t.get_rejection_summary(),
    "get_per_column_stats_batch": lambda t, ids: t.get_per_column_stats_batch(),
    "get_function_cooccurrence": lambda t, ids: t.get_function_cooccurrence(),
    "get_auto_metadata": lambda t, ids: t.get_auto_metadata(ids["signal"]),
    "get_db_info": lambda t, ids: t.get_db_info(),
    "get_pending_submissions": lambda t, ids: t.get_pending_submissions(),
    "get_submission_for_sim": lambda t, ids: t.get_submission_for_sim("sim-1"),
    "get_retry_counts": lambda t, ids: t.get_retry_counts(era_id=1),
    "get_submission_counts": lambda t, ids: t.get_submission_counts(),
    "_count_where": lambda t, ids: t._count_where("submission_queue"),
}

# Operations that take rows, and operations that fail after reading: what they
# began must end with them too.
TAKES_AND_FAILURES = {
    "dequeue_submission": (lambda t, ids: t.dequeue_submission(), None),
    "dequeue_retryable": (lambda t, ids: t.dequeue_retryable(), None),
    "dequeue_submission (empty)": (lambda t, ids: [t.dequeue_submission() for _ in range(2)], None),
    "get_auto_metadata (unknown id)": (lambda t, ids: t.get_auto_metadata(9999), ValueError),
    "update_submission_status (unknown id)": (lambda t, ids: t.update_submission_status("nope", "found"), ValueError),
    "mark_submitted (unknown id)": (lambda t, ids: t.mark_submitted(9999), ValueError),
    "record_strategy_evaluation (other pool)": (
        lambda t, ids: record_strategy(t, [ids["signal"]], signal_pool_id="p2"), ql.CrossPoolReferenceError),
    "record_submission_attempt_started (no pool)": (
        lambda t, ids: t.record_submission_attempt_started(9999, "signal", "k", 1, "{}"), ValueError),
    "enqueue_submission (no pool)": (lambda t, ids: t.enqueue_submission(9999, "signal", "{}", 1), Exception),
    "enqueue_retry (no pool)": (lambda t, ids: t.enqueue_retry(9999, "signal", "{}", 1, "r"), Exception),
}


def assert_nothing_left_open(ledger, data_dir, ledger_backend, monkeypatch):
    # Every other ledger opened here sets up its schema, which takes locks a
    # transaction left open would hold: with a short lock timeout it fails
    # instead of hanging.
    monkeypatch.setenv("PGOPTIONS", "-c lock_timeout=3000")
    if ledger_backend == "postgres":
        import psycopg2.extensions as ext

        assert ledger._conn._real_conn.info.transaction_status == ext.TRANSACTION_STATUS_IDLE
        SearchTracker(data_dir).close()
    else:
        assert not ledger._conn.in_transaction
    # The reader's next read sees another ledger's newest row (no old snapshot pinned).
    before = ledger.get_evaluation_count()
    other = SearchTracker(data_dir)
    try:
        record_signal(other, era_id=7)
    finally:
        other.close()
    assert ledger.get_evaluation_count() == before + 1


@pytest.mark.parametrize("read", list(READS.values()), ids=list(READS))
def test_a_read_leaves_no_transaction_open(stocked, data_dir, ledger_backend, monkeypatch, read):
    ledger, ids = stocked
    read(ledger, ids)
    assert_nothing_left_open(ledger, data_dir, ledger_backend, monkeypatch)


@pytest.mark.parametrize("op, error", list(TAKES_AND_FAILURES.values()), ids=list(TAKES_AND_FAILURES))
def test_takes_and_failed_operations_leave_no_transaction_open(stocked, data_dir, ledger_backend, monkeypatch,
                                                              op, error):
    ledger, ids = stocked
    if error is None:
        op(ledger, ids)
    else:
        with pytest.raises(error):
            op(ledger, ids)
    assert_nothing_left_open(ledger, data_dir, ledger_backend, monkeypatch)


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_reads_inside_a_callers_transaction_keep_it(stocked, data_dir, end):
    ledger, ids = stocked
    eid = ids["signal"]
    # The caller's pending write and a savepoint of its own on the shared connection.
    assert ledger.update_eval_server_metrics(eid, "signal", failure_reason="kept", commit=False)
    ledger._conn.execute("SAVEPOINT callers")
    for read in READS.values():
        read(ledger, ids)
        assert ledger._conn.in_transaction
    with pytest.raises(ValueError):
        ledger.get_auto_metadata(9999)
    ledger._conn.execute("ROLLBACK TO SAVEPOINT callers")
    getattr(ledger._conn, end)()
    other = SearchTracker(data_dir)
    try:
        reason = other.get_evaluation_history(eval_type="signal")[-1].failure_reason
    finally:
        other.close()
    assert reason == ("kept" if end == "commit" else None)


@pytest.mark.parametrize("writer", ["record_signal_evaluation", "batch writer"])
def test_reads_on_one_thread_never_end_writes_of_another(ledger, writer):
    # One connection, shared: a read that ends the transaction it began must
    # not end one another thread's write began meanwhile on that connection.
    n = 150
    done = threading.Event()
    errors = []

    def write():
        try:
            if writer == "batch writer":
                w = ql.WriterThread(ledger, queue.Queue(), None, lambda: None)
                for i in range(n):
                    w._do_write([writer_item(i)])
            else:
                for _ in range(n):
                    record_signal(ledger, era_id=2)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            done.set()

    t = threading.Thread(target=write)
    t.start()
    reads = 0
    while not done.is_set():
        ledger.get_evaluation_count()
        ledger.get_available_eras()
        reads += 1
    t.join()
    assert not errors
    assert reads > 0
    assert ledger.get_evaluation_count(era_id=2) == n


INTERRUPTED = {
    "dequeue_submission": lambda t, ids: t.dequeue_submission(),
    "dequeue_retryable": lambda t, ids: t.dequeue_retryable(),
    "record_submission_once_and_mark_submitted": lambda t, ids: t.record_submission_once_and_mark_submitted(
        ids["signal"], "signal", "sub-2", 1, sim_id="sim-2"),
    "delete_failed_evaluations": lambda t, ids: t.delete_failed_evaluations(),
}
TABLES = ("signal_evaluations", "submission_status", "submission_queue", "submission_retry")


class RollbackRaising:
    """The ledger's connection, whose first rollback rolls back and then raises `exc`."""

    def __init__(self, real, exc):
        self._real, self._exc, self.fired = real, exc, False

    def rollback(self):
        self._real.rollback()
        if not self.fired:
            self.fired = True
            raise self._exc("rollback")

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, RuntimeError])
@pytest.mark.parametrize("take", ["dequeue_submission", "dequeue_retryable"])
def test_an_interrupt_as_an_empty_take_undoes_its_unit_ends_the_take(sqlite_ledger, data_dir, monkeypatch, take, exc):
    """A take that finds no row undoes its unit and returns None; an interrupt or exit raised by that
    rollback was logged as a failed rollback and dropped. An ordinary error there is still only logged."""
    ledger = sqlite_ledger
    real = ledger._conn
    ledger._conn = conn = RollbackRaising(real, exc)
    try:
        if issubclass(exc, Exception):
            assert getattr(ledger, take)() is None
        else:
            with pytest.raises(exc):
                getattr(ledger, take)()
        assert conn.fired
    finally:
        ledger._conn = real
    assert_nothing_left_open(ledger, data_dir, "sqlite", monkeypatch)
    assert getattr(ledger, take)() is None  # the write lock was given back


class FailingRead(RollbackRaising):
    """As RollbackRaising, its statements failing with an ordinary error first."""

    def execute(self, sql, *args):
        raise RuntimeError("statement failed")


@pytest.mark.parametrize("ledger_backend", ["postgres"], indirect=True)  # the read's own transaction is PostgreSQL's
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, RuntimeError])
def test_an_interrupt_as_a_failed_read_rolls_back_ends_the_read(ledger, data_dir, ledger_backend, monkeypatch, exc):
    """A read of its own PostgreSQL transaction that fails rolls back and passes its error on; an interrupt
    or exit raised by that rollback was dropped for the read's ordinary error, which a search thread logs
    and goes on from. An ordinary error of the rollback still gives way to the read's."""
    real = ledger._conn
    ledger._conn = conn = FailingRead(real, exc)
    try:
        with pytest.raises(RuntimeError if exc is RuntimeError else exc) as raised:
            ledger.get_available_eras()
        assert conn.fired and str(raised.value) == ("statement failed" if exc is RuntimeError else "rollback")
    finally:
        ledger._conn = real
    assert_nothing_left_open(ledger, data_dir, ledger_backend, monkeypatch)


@pytest.mark.parametrize("op", list(INTERRUPTED.values()), ids=list(INTERRUPTED))
def test_an_interrupt_after_the_first_statement_undoes_the_operation(stocked, data_dir, ledger_backend, monkeypatch,
                                                                    op):
    ledger, ids = stocked

    def counts():
        return [ledger._conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in TABLES]

    before = counts()
    ledger._conn.commit()
    interrupt_inside(ledger, lambda: op(ledger, ids))
    assert_nothing_left_open(ledger, data_dir, ledger_backend, monkeypatch)
    assert counts() == [before[0] + 1, *before[1:]]  # the check's own row only
