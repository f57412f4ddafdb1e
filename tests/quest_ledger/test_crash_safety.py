"""A process killed in the middle of a deletion, an era purge, a column
migration, the archiving of a pre-redesign file or a submission-table write:
the next ledger on the directory finds either all of the operation or nothing
of it, and opens."""

from __future__ import annotations

import os
import pathlib
import sqlite3

import pytest

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import SearchTracker

from ledger_kit import kill_child_at_marker, older_ledger, record_signal, record_strategy, rows

# The child stops right after the first statement (or file move) that matches
# its scenario's marker, tells the test through a marker file, and is killed.
KILLED_CHILD = """
import os, shutil, sqlite3, sys, time
sys.path.insert(0, sys.argv[3])
from tallowmere.quest_ledger import SearchTracker

data_dir, marker_file, scenario, marker = sys.argv[1], sys.argv[2], sys.argv[4], sys.argv[5]

def stall():
    open(marker_file, "w").close()
    time.sleep(120)

def stalling(execute):
    def run(sql, *params):
        cur = execute(sql, *params)
        if sql.lstrip().startswith(marker):
            stall()
        return cur
    return run

if scenario == "migration":
    class Stalling(sqlite3.Connection):
        def execute(self, sql, *params):
            return stalling(super().execute)(sql, *params)
    connect = sqlite3.connect
    sqlite3.connect = lambda *a, **k: connect(*a, factory=Stalling, **k)
    SearchTracker(data_dir)
elif scenario == "archive":
    move = shutil.move
    def stalling_move(src, dst):
        move(src, dst)
        if str(dst).endswith(marker):
            stall()
    shutil.move = stalling_move
    SearchTracker(data_dir)
else:
    t = SearchTracker(data_dir)
    t._conn.execute = stalling(t._conn.execute)
    if scenario == "delete_failed":
        t.delete_failed_evaluations()
    elif scenario == "delete_all":
        t.delete_evaluations(keep_last=0)
    elif scenario == "increment":
        t.increment_retry(1, 1, "signal", "{}", 1, "again", 0, pool_id="p1")
    elif scenario == "status":
        t.update_submission_status("sub-1", "found", is_correlation=0.5, payment_json='{"usdc": 1}')
    elif scenario == "once":
        t.record_submission_once_and_mark_submitted(1, "signal", "sub-2", 1)
    else:
        t.handle_era_transition(new_era_id=2)
raise SystemExit("the marker was never reached")
"""


def kill_when_stalled(data_dir, tmp_path, scenario, marker):
    stalled = tmp_path / "stalled"
    here = str(pathlib.Path(__file__).resolve().parent)
    kill_child_at_marker(KILLED_CHILD, stalled, data_dir, str(stalled), here, scenario, marker)


_TABLES = ("signal_evaluations", "signal_function_usage", "signal_feature_usage", "strategy_evaluations",
           "strategy_function_usage", "strategy_feature_usage", "submission_queue", "submission_retry")


def counts(ledger):
    return {t: rows(ledger, f"SELECT COUNT(*) FROM {t}")[0][0] for t in _TABLES}


@pytest.mark.parametrize("scenario, marker", [
    # More failed evaluations than one delete statement takes: killed after the first of them.
    ("delete_failed", "DELETE FROM signal_evaluations"),
    # The signal family gone, the strategy family's usage rows going.
    ("delete_all", "DELETE FROM strategy_function_usage"),
    # Evaluations of other eras gone, the queue next.
    ("purge", "DELETE FROM submission_queue"),
])
def test_a_deletion_killed_part_way_leaves_every_row(ledger, data_dir, tmp_path, scenario, marker):
    sig = [record_signal(ledger, passed=False, era_id=1) for _ in range(1200)]
    for _ in range(3):
        record_strategy(ledger, [sig[0]], era_id=1)
    ledger.enqueue_submission(sig[0], "signal", "{}", era_id=1, pool_id="p1")
    before = counts(ledger)
    ledger._conn.rollback()
    kill_when_stalled(data_dir, tmp_path, scenario, marker)
    after = SearchTracker(data_dir)
    try:
        assert counts(after) == before
        if not getattr(after._conn, "dialect", None):
            assert rows(after, "PRAGMA integrity_check") == [("ok",)]
        # Nothing of the dead process holds the database.
        assert after.delete_failed_evaluations() == ql.DeleteResult(1200, 0, 0, 3)
    finally:
        after.close()


def test_an_upgrade_killed_between_two_column_additions_is_finished_by_the_next_opening(sqlite_only, data_dir,
                                                                                        tmp_path):
    path = os.path.join(data_dir, "tracking.db")
    older_ledger(path, sharpe=0.5)
    kill_when_stalled(data_dir, tmp_path, "migration", "ALTER TABLE")
    t = SearchTracker(data_dir)
    try:
        cols = [r[1] for r in rows(t, "PRAGMA table_info(signal_evaluations)")]
        # Every column of a fresh table, each once (in the order the upgrade added them).
        assert sorted(cols) == sorted(r[1] for r in rows(t, "PRAGMA table_info(strategy_evaluations)")
                                      if r[1] not in ("strategy_pool_id", "signal_pool_id",
                                                      "referenced_signal_ids_json"))
        assert rows(t, "SELECT eval_id, sharpe, submitted, source FROM signal_evaluations") == [(1, 0.5, 0, "search")]
        assert rows(t, "PRAGMA user_version") == [(2,)]
        assert rows(t, "PRAGMA integrity_check") == [("ok",)]
        assert record_signal(t) == 2
    finally:
        t.close()


def test_an_archiving_killed_after_the_move_keeps_the_old_file_and_opens_a_new_one(sqlite_only, data_dir, tmp_path):
    path = os.path.join(data_dir, "tracking.db")
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE submission_queue (queue_id INTEGER PRIMARY KEY, eval_id INTEGER)")
        c.execute("INSERT INTO submission_queue (eval_id) VALUES (7)")
    c.close()
    kill_when_stalled(data_dir, tmp_path, "archive", ".pre-pool-redesign")
    archive = path + ".pre-pool-redesign"
    with sqlite3.connect(archive) as c:
        assert c.execute("SELECT eval_id FROM submission_queue").fetchall() == [(7,)]
    c.close()
    t = SearchTracker(data_dir)
    try:
        assert counts(t)["submission_queue"] == 0
        assert "pool_id" in {r[1] for r in rows(t, "PRAGMA table_info(submission_queue)")}
    finally:
        t.close()
    assert sorted(f for f in os.listdir(data_dir) if "pre-pool" in f) == ["tracking.db.pre-pool-redesign"]


def _submission_state(ledger):
    return {
        "retry": rows(ledger, "SELECT eval_id, retry_count, last_rejection_reason FROM submission_retry"),
        "status": rows(ledger, "SELECT submission_id, sim_id, status, finalized_at, payment_json "
                               "FROM submission_status ORDER BY status_id"),
        "sims": rows(ledger, "SELECT id FROM sims ORDER BY id"),
        "eval": rows(ledger, "SELECT submitted, is_correlation FROM signal_evaluations"),
    }


@pytest.mark.parametrize("scenario, marker, redo", [
    # The evaluation's retry row deleted, its successor not yet inserted.
    ("increment", "DELETE FROM submission_retry",
     lambda t: t.increment_retry(1, 1, "signal", "{}", 1, "again", 0, pool_id="p1")),
    # The status row moved to a terminal status, the evaluation's metrics not yet written.
    ("status", "UPDATE submission_status",
     lambda t: t.update_submission_status("sub-1", "found", is_correlation=0.5, payment_json='{"usdc": 1}')),
    # The placeholder sims row and the status row inserted, the evaluation not yet marked.
    ("once", "INSERT INTO submission_status",
     lambda t: t.record_submission_once_and_mark_submitted(1, "signal", "sub-2", 1)),
])
def test_a_submission_write_killed_part_way_leaves_the_state_before_it(ledger, data_dir, tmp_path, scenario, marker,
                                                                       redo):
    e = record_signal(ledger)
    assert e == 1
    ledger.enqueue_retry(e, "signal", "{}", 1, "refused", pool_id="p1")
    ledger.record_submission(e, "signal", "sub-1", 1, sim_id="sim-1")
    before = _submission_state(ledger)
    ledger._conn.rollback()
    kill_when_stalled(data_dir, tmp_path, scenario, marker)
    after = SearchTracker(data_dir)
    try:
        assert _submission_state(after) == before
        if not getattr(after._conn, "dialect", None):
            assert rows(after, "PRAGMA integrity_check") == [("ok",)]
        # Nothing of the dead process holds the database: the same write goes through now.
        after._conn.rollback()
        redo(after)
        assert not after._conn.in_transaction
        state = _submission_state(after)
    finally:
        after.close()
    if scenario == "increment":
        assert state["retry"] == [(1, 1, "again")]
    elif scenario == "status":
        assert state["status"][0][2:3] == ("found",) and state["status"][0][3] is not None
        assert state["eval"] == [(0, 0.5)]
    else:
        assert [r[0] for r in state["status"]] == ["sub-1", "sub-2"]
        assert state["sims"] == [("search-signal-1",), ("sim-1",)]
        assert state["eval"][0][0] == 1
