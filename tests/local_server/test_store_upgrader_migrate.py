"""The migration driver end to end: a tracking database written by the real ledger and store,
migrated into a real PostgreSQL database in every mode, its refusals, the archive of the source,
an interruption and a migration process killed mid-copy."""

from __future__ import annotations

import math
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
import types

import psycopg2
import psycopg2.extensions
import pytest

from tallowmere.local_server import store_upgrader as up
from tallowmere.local_server.store import PostgresStore
from tallowmere.quest_ledger import SearchTracker

from migration_kit import (amplify_signals, build_tracking_db, pg_counts, pg_exec, pg_rows, postgres_url,
                           sqlite_contents, sqlite_counts)

NO_PK_TRUNCATE = "TRUNCATE " + ", ".join(up.TABLES_NO_PK)


def migrate(db, dsn, **kw):
    return up.migrate_sqlite_to_postgres(sqlite_path=db, postgres_url=dsn, **kw)


def assert_copied_exactly(report, db, dsn):
    assert [t.table for t in report.tables] == list(up.ALL_TABLE_NAMES)
    assert report.verified() and all(t.verified() for t in report.tables)
    assert pg_counts(dsn) == sqlite_counts(db)
    for t in report.tables:
        assert t.source_count == t.dest_count and len(t.source_hash) == 64


def record_more(data_dir, n):
    ledger = SearchTracker(data_dir)
    try:
        from migration_kit import GRAPH
        from tallowmere.quest_ledger import BacktestStats

        return [ledger.record_signal_evaluation(GRAPH, BacktestStats(sharpe=9.0 + i), 1, True, "u1", {"w": 1}, "p1")
                for i in range(n)]
    finally:
        ledger.close()


# ------------------------------------------------------------------ the three modes


def test_default_migration_of_a_real_ledger(tracking_db, data_dir, pg_database, monkeypatch):
    before = sqlite_contents(tracking_db)
    report = migrate(tracking_db, pg_database)
    assert_copied_exactly(report, tracking_db, pg_database)
    assert report.mode == "default" and report.archived_path is None
    by = {t.table: t for t in report.tables}
    assert (by["metadata"].rows_copied, by["metadata"].conflicts_skipped) == (0, 1)
    assert by["submission_queue"].columns_dropped == ["in_flight_owner", "in_flight_at"]
    assert by["signal_evaluations"].sequence_advanced_to == 9 and by["sims"].sequence_advanced_to is None
    assert sqlite_contents(tracking_db) == before
    # The ledger carries on in PostgreSQL: new keys follow the copied ones.
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    assert record_more(data_dir, 1) == [10]
    assert pg_rows(pg_database, "SELECT COUNT(*) FROM signal_function_usage WHERE eval_id = 10") == [(2,)]


def test_resume_copies_what_the_destination_lacks(tracking_db, data_dir, pg_database):
    migrate(tracking_db, pg_database)
    pg_exec(pg_database, NO_PK_TRUNCATE, "DELETE FROM gui_results WHERE job_id = 'j2'")
    record_more(data_dir, 3)
    report = migrate(tracking_db, pg_database, mode="resume")
    assert_copied_exactly(report, tracking_db, pg_database)
    by = {t.table: t for t in report.tables}
    assert (by["signal_evaluations"].rows_copied, by["signal_evaluations"].conflicts_skipped) == (3, 9)
    assert (by["gui_results"].rows_copied, by["gui_results"].conflicts_skipped) == (1, 1)
    assert (by["instances"].rows_copied, by["instances"].conflicts_skipped) == (0, 1)
    assert by["instances"].sequence_advanced_to is None and by["signal_evaluations"].sequence_advanced_to == 12
    assert by["signal_function_usage"].rows_copied == 24


def test_replace_leaves_exactly_the_sources_rows(tracking_db, pg_database):
    migrate(tracking_db, pg_database)
    pg_exec(pg_database, "INSERT INTO sims (id, universe_id, status, created_at) VALUES ('extra', 'u', 'x', 0)",
            "UPDATE signal_evaluations SET sharpe = 99",
            "INSERT INTO metadata VALUES ('dest-only', 'x')")
    report = migrate(tracking_db, pg_database, mode="replace")
    assert_copied_exactly(report, tracking_db, pg_database)
    assert pg_rows(pg_database, "SELECT key, value FROM metadata") == [("schema_version", "1")]
    assert pg_rows(pg_database, "SELECT COUNT(*) FROM signal_evaluations WHERE sharpe = 99") == [(0,)]
    assert {t.table: t.sequence_advanced_to for t in report.tables}["submission_retry"] == 1


@pytest.mark.parametrize("mode", ["default", "replace"])
def test_keys_the_source_handed_out_are_never_handed_out_again(tracking_db, data_dir, pg_database, monkeypatch,
                                                               mode):
    # The newest evaluation (a failed one) is deleted and the queue drained: the file's counters stay above
    # the highest key left, and its status rows still name ids it will never give again.
    ledger = SearchTracker(data_dir)
    try:
        ledger.delete_failed_evaluations()
    finally:
        ledger.close()
    conn = sqlite3.connect(tracking_db)
    conn.execute("DELETE FROM submission_queue")
    conn.commit()
    conn.close()
    if mode == "replace":
        migrate(tracking_db, pg_database)
    by = {t.table: t for t in migrate(tracking_db, pg_database, mode=mode).tables}
    assert (by["signal_evaluations"].sequence_advanced_to, by["submission_queue"].sequence_advanced_to) == (9, 2)
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    assert record_more(data_dir, 1) == [10]
    ledger = SearchTracker(data_dir)
    try:
        assert ledger.enqueue_submission(10, "signal", "{}", 1, pool_id="p1") == 3
    finally:
        ledger.close()


def test_an_empty_tracking_database_migrates(data_dir, pg_database):
    SearchTracker(data_dir).close()
    db = os.path.join(data_dir, "tracking.db")
    report = migrate(db, pg_database)
    assert len(report.tables) == 16 and report.verified()
    assert all(t.rows_copied == t.source_count == 0 for t in report.tables)
    # A source holding only some of the tables (an older layout) copies what it has.
    partial = os.path.join(data_dir, "partial.db")
    conn = sqlite3.connect(partial)
    conn.execute("CREATE TABLE sims (id TEXT PRIMARY KEY, universe_id TEXT, status TEXT, created_at REAL)")
    conn.close()
    report = migrate(partial, pg_database, mode="replace")
    assert report.verified() and [t.table for t in report.tables if t.columns_copied] == ["sims"]


def test_a_tampered_destination_row_is_a_mismatch_and_rolls_back(tracking_db, data_dir, pg_database):
    migrate(tracking_db, pg_database)
    pg_exec(pg_database, NO_PK_TRUNCATE, "UPDATE signal_evaluations SET sharpe = 99 WHERE eval_id = 2",
            "UPDATE sims SET status = 'tampered' WHERE id = 'sim-1'")
    record_more(data_dir, 2)
    before = pg_counts(pg_database)
    with pytest.raises(RuntimeError) as err:
        migrate(tracking_db, pg_database, mode="resume", archive_source=True)
    assert str(err.value) == "Migration verification failed for tables: sims, signal_evaluations"
    lines = up.format_report_lines(err.value.report)
    assert [ln for ln in lines if "MISMATCH" in ln] == [
        "  sims: copied=0 skipped=2 src=2 dst=2 MISMATCH",
        "  signal_evaluations: copied=2 skipped=9 src=11 dst=11 sequence -> 11 MISMATCH"]
    assert pg_counts(pg_database) == before
    assert pg_rows(pg_database, "SELECT sharpe FROM signal_evaluations WHERE eval_id = 2") == [(99.0,)]
    assert os.path.exists(tracking_db)


# Values at the edges of what the two sides hold. Those PostgreSQL keeps as
# they are migrate and verify; one it refuses or changes fails the run with
# nothing written.
EDGES = [(math.inf, "日本\U0001F600é\r\n\t", 2**31 - 1), (-math.inf, "'; DROP TABLE sims; --", -2**31),
         (1.7976931348623157e308, '"\\x00ff" %s %(x)s', 0), (5e-324, "", 1)]


def test_edge_values_migrate_exactly(tracking_db, pg_database):
    conn = sqlite3.connect(tracking_db)
    conn.executemany("UPDATE signal_evaluations SET sharpe = ?, rejection_reason = ?, era_id = ? WHERE eval_id = ?",
                     [(*edge, eid) for eid, edge in enumerate(EDGES, start=1)])
    conn.commit()
    conn.close()
    assert_copied_exactly(migrate(tracking_db, pg_database), tracking_db, pg_database)
    rows = pg_rows(pg_database, "SELECT sharpe, rejection_reason, era_id FROM signal_evaluations "
                                "WHERE eval_id <= 4 ORDER BY eval_id")
    assert rows == EDGES


@pytest.mark.parametrize("column, value, error", [
    ("rejection_reason", "a\x00b", ValueError),           # PostgreSQL text holds no NUL
    ("era_id", 2**62, psycopg2.errors.NumericValueOutOfRange),
    ("rejection_reason", b"\x00\xff", RuntimeError),      # kept as its bytea text: a mismatch
    ("tree_depth", 2.5, RuntimeError),                    # rounded into the integer column: a mismatch
])
def test_a_value_the_destination_cannot_keep_fails_the_run(tracking_db, pg_database, column, value, error):
    conn = sqlite3.connect(tracking_db)
    conn.execute(f"UPDATE signal_evaluations SET {column} = ? WHERE eval_id = 3", (value,))
    conn.commit()
    conn.close()
    with pytest.raises(error) as err:
        migrate(tracking_db, pg_database)
    if error is RuntimeError:
        assert str(err.value) == "Migration verification failed for tables: signal_evaluations"
    assert no_tables(pg_database)


# ------------------------------------------------------------------ refusals


@pytest.mark.parametrize("mode", ["Default", "", None, "append"])
def test_an_unknown_mode_is_refused_before_anything_else(tmp_path, mode):
    with pytest.raises(ValueError) as err:
        up.migrate_sqlite_to_postgres(sqlite_path=str(tmp_path / "missing.db"), postgres_url="x", mode=mode)
    assert str(err.value) == f"Unknown migrate mode: {mode}"


def test_arguments_are_keyword_only(tracking_db):
    with pytest.raises(TypeError):
        up.migrate_sqlite_to_postgres(tracking_db, "dsn")
    with pytest.raises(TypeError):
        up.migrate_sqlite_to_postgres(sqlite_path=tracking_db)
    with pytest.raises(TypeError):
        up.migrate_sqlite_to_postgres(sqlite_path=tracking_db, postgres_url="x", dry_run=True)


@pytest.mark.parametrize("open_destination", [
    lambda db, dsn: migrate(db, dsn),
    lambda db, dsn: PostgresStore(dsn),
], ids=["migration", "store"])
@pytest.mark.parametrize("dsn", [
    "postgresql://u:S3cretPw%zz@127.0.0.1:1/db",
    "postgresql://u:S3cretPw@[::1/db",
    "postgresql://u@127.0.0.1:1/db?pass%77ord=S3cretPw%zz",
    # Without "://" libpq reads keywords and quotes the whole string in its error.
    "postgresql:/u:S3cretPw@127.0.0.1:1/db",
    "postgresql:u:S3cretPw@127.0.0.1:1/db",
    "postgresql//u:S3cretPw@127.0.0.1:1/db",
])
def test_a_destination_the_driver_refuses_shows_no_password(tracking_db, open_destination, dsn):
    import traceback

    with pytest.raises(psycopg2.Error) as err:
        open_destination(tracking_db, dsn)
    assert "S3cretPw" not in "".join(traceback.format_exception(err.value))


def no_tables(dsn):
    return pg_rows(dsn, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'") == [(0,)]


@pytest.mark.parametrize("source", ["empty file", "/dev/null", "/dev/zero", "another program's database"])
def test_a_source_without_the_tracking_tables_is_refused(tmp_path, pg_database, source):
    path = source
    if not source.startswith("/dev/"):
        path = str(tmp_path / "source.db")
        conn = sqlite3.connect(path)
        if source != "empty file":
            conn.execute("CREATE TABLE notes (body TEXT)")
        conn.close()
    with pytest.raises(RuntimeError) as err:
        migrate(path, pg_database, data_dir=str(tmp_path))
    assert str(err.value) == f"Source is not a tracking database (it holds none of the tracking tables): {path}"
    assert no_tables(pg_database)


def test_a_source_of_a_later_schema_version_is_refused(tracking_db, pg_database):
    # A later release's ledger: its own column would be left behind in the file the archive moves aside.
    conn = sqlite3.connect(tracking_db)
    conn.execute("ALTER TABLE signal_evaluations ADD COLUMN later_metric REAL")
    conn.execute("UPDATE signal_evaluations SET later_metric = 1.5")
    conn.execute("PRAGMA user_version = 3")
    conn.commit()
    conn.close()
    before = sqlite_contents(tracking_db)
    with pytest.raises(RuntimeError) as err:
        migrate(tracking_db, pg_database, archive_source=True)
    assert str(err.value) == ("Source sqlite database has schema version 3, newer than this release knows (2); "
                              f"migrate it with that release or a later one: {tracking_db}")
    assert no_tables(pg_database)
    assert sqlite_contents(tracking_db) == before


@pytest.mark.parametrize("mode", ["default", "replace"])
def test_a_failed_run_leaves_a_fresh_destination_without_schema(tracking_db, pg_database, mode):
    conn = sqlite3.connect(tracking_db)
    conn.execute("UPDATE signal_evaluations SET era_id = 'not a number' WHERE eval_id = 3")
    conn.commit()
    conn.close()
    with pytest.raises(psycopg2.errors.InvalidTextRepresentation):
        migrate(tracking_db, pg_database, mode=mode)
    assert no_tables(pg_database)


def test_a_missing_source_is_refused_before_the_worker_check(tmp_path, pg_database):
    (tmp_path / "background.pid").write_text("1")
    missing = str(tmp_path / "missing.db")
    with pytest.raises(FileNotFoundError) as err:
        migrate(missing, pg_database)
    assert str(err.value) == f"Source sqlite database not found: {missing}"
    assert no_tables(pg_database)


@pytest.mark.parametrize("pid_beside_source, pid_in_data_dir, use_data_dir, refused_at", [
    (True, False, False, "source"),
    (False, True, True, "data_dir"),
    (True, False, True, None),   # with a data directory given, only its pid file counts
    (False, True, False, None),
])
def test_background_worker_pid_file(tracking_db, tmp_path, pg_database, pid_beside_source, pid_in_data_dir,
                                    use_data_dir, refused_at):
    other = tmp_path / "other"
    other.mkdir()
    source_dir = os.path.dirname(tracking_db)
    if pid_beside_source:
        open(os.path.join(source_dir, "background.pid"), "w").close()  # empty: refused all the same
    if pid_in_data_dir:
        (other / "background.pid").write_text("4242")
    kw = {"data_dir": str(other)} if use_data_dir else {}
    if refused_at is None:
        assert migrate(tracking_db, pg_database, **kw).verified()
        return
    pid = os.path.join(source_dir if refused_at == "source" else str(other), "background.pid")
    with pytest.raises(RuntimeError) as err:
        migrate(tracking_db, pg_database, **kw)
    assert str(err.value) == ("Refusing to migrate while background worker is running. Stop it first. "
                              f"PID file present: {pid}")
    assert no_tables(pg_database) and os.path.exists(pid)


def test_default_refuses_a_destination_with_rows(tracking_db, dest):
    pg_exec(dest, "INSERT INTO sims (id, universe_id, status, created_at) VALUES ('x', 'u', 's', 0)")
    with pytest.raises(RuntimeError, match=r"^Destination table 'sims' already contains 1 rows\. Use --resume"):
        migrate(tracking_db, dest)
    assert sum(pg_counts(dest).values()) == 2  # the bootstrap row and the row that was there


def test_resume_refuses_a_no_key_table_with_rows(tracking_db, pg_database):
    migrate(tracking_db, pg_database)
    pg_exec(pg_database, "DELETE FROM signal_function_usage")
    before = pg_counts(pg_database)
    with pytest.raises(RuntimeError) as err:
        migrate(tracking_db, pg_database, mode="resume")
    assert str(err.value) == ("--resume cannot safely reload no-PK table 'signal_feature_usage' (18 rows already "
                              "present). Use --replace instead.")
    assert pg_counts(pg_database) == before


def test_a_failed_copy_rolls_back_the_replacing_truncation(tracking_db, pg_database):
    migrate(tracking_db, pg_database)
    before = pg_counts(pg_database)
    conn = sqlite3.connect(tracking_db)
    conn.execute("UPDATE signal_evaluations SET era_id = 'not a number' WHERE eval_id = 3")
    conn.commit()
    conn.close()
    with pytest.raises(psycopg2.errors.InvalidTextRepresentation):
        migrate(tracking_db, pg_database, mode="replace")
    assert pg_counts(pg_database) == before


def test_a_replacing_run_that_fails_verification_keeps_the_old_rows(tracking_db, pg_database):
    # Every row is written, but one value is rounded into its integer column: only the check can tell, and
    # its failure must undo the emptying as well as the copy, and leave the source where it was.
    migrate(tracking_db, pg_database)
    pg_exec(pg_database, "INSERT INTO sims (id, universe_id, status, created_at) VALUES ('dest-only', 'u', 'x', 0)")
    before = pg_counts(pg_database)
    depth = pg_rows(pg_database, "SELECT tree_depth FROM signal_evaluations WHERE eval_id = 3")
    conn = sqlite3.connect(tracking_db)
    conn.execute("UPDATE signal_evaluations SET tree_depth = 2.5 WHERE eval_id = 3")
    conn.commit()
    conn.close()
    with pytest.raises(RuntimeError) as err:
        migrate(tracking_db, pg_database, mode="replace", archive_source=True)
    assert str(err.value) == "Migration verification failed for tables: signal_evaluations"
    assert [t.table for t in err.value.report.tables if not t.verified()] == ["signal_evaluations"]
    assert pg_counts(pg_database) == before
    assert pg_rows(pg_database, "SELECT status FROM sims WHERE id = 'dest-only'") == [("x",)]
    assert pg_rows(pg_database, "SELECT tree_depth FROM signal_evaluations WHERE eval_id = 3") == depth
    assert os.path.exists(tracking_db) and not any(".migrated-" in n for n in os.listdir(os.path.dirname(tracking_db)))


@pytest.mark.parametrize("fail, error", [("copy", psycopg2.errors.InvalidTextRepresentation),
                                         ("verification", RuntimeError)])
def test_a_failed_replacing_run_leaves_every_key_sequence_where_it_was(tracking_db, pg_database, fail, error):
    # setval is not undone by a rollback: the copy's sequence step may only
    # act on the sequences the truncation restarted inside the transaction,
    # or a destination that had grown past the source would hand out keys it
    # already holds once the failed run is rolled back.
    migrate(tracking_db, pg_database)
    cols = [r[0] for r in pg_rows(pg_database, "SELECT column_name FROM information_schema.columns WHERE "
                                               "table_name = 'submission_queue' AND column_name <> 'queue_id' "
                                               "ORDER BY ordinal_position")]
    grow = (f"INSERT INTO submission_queue ({', '.join(cols)}) SELECT {', '.join(cols)} FROM submission_queue "
            "WHERE queue_id = 1")
    pg_exec(pg_database, *[grow] * 5)
    highest = pg_rows(pg_database, "SELECT MAX(queue_id) FROM submission_queue")[0][0]
    conn = sqlite3.connect(tracking_db)
    if fail == "copy":  # the last no-key table: every sequence has been set by then
        conn.execute("UPDATE strategy_feature_usage SET eval_id = 'not a number'")
    else:
        conn.execute("UPDATE signal_evaluations SET tree_depth = 2.5 WHERE eval_id = 3")
    conn.commit()
    conn.close()
    with pytest.raises(error):
        migrate(tracking_db, pg_database, mode="replace")
    pg_exec(pg_database, grow)
    assert pg_rows(pg_database, "SELECT MAX(queue_id) FROM submission_queue") == [(highest + 1,)]


def test_the_store_gets_the_data_root_as_text(tracking_db, tmp_path, pg_database, monkeypatch):
    seen = []

    class Recording(PostgresStore):
        def __init__(self, dsn, *, data_dir=None, **kw):
            seen.append((dsn, data_dir))
            super().__init__(dsn, data_dir=data_dir, **kw)

    monkeypatch.setattr(up, "PostgresStore", Recording)
    migrate(tracking_db, pg_database)
    migrate(tracking_db, pg_database, mode="replace", data_dir=tmp_path)
    assert seen == [(pg_database, os.path.dirname(tracking_db)), (pg_database, str(tmp_path))]


# ------------------------------------------------------------------ archive


def closing_during_the_copy(monkeypatch, conn):
    """`conn` is closed while the migration sets up the destination: after the side-file probe
    saw the "-wal" and "-shm" it kept, before the archive, which refuses a file still open."""
    class Closing(PostgresStore):
        def migrate(self):
            conn.close()
            return super().migrate()

    monkeypatch.setattr(up, "PostgresStore", Closing)


# A source path given as bytes was read as the text "b'...'": the run
# committed, then found no side files and failed to archive.
@pytest.mark.parametrize("as_path", [str, os.fsencode, pathlib.Path], ids=["text", "bytes", "pathlib"])
def test_archive_after_success_takes_the_sidecars_along(tracking_db, pg_database, as_path, monkeypatch):
    before = sqlite_contents(tracking_db)
    reader = sqlite3.connect(tracking_db)  # a connection left open keeps "-wal" and "-shm" in place
    reader.execute("SELECT COUNT(*) FROM sims").fetchone()
    closing_during_the_copy(monkeypatch, reader)
    try:
        assert os.path.exists(tracking_db + "-wal") and os.path.exists(tracking_db + "-shm")
        report = migrate(as_path(tracking_db), pg_database, archive_source=True)
    finally:
        reader.close()
    archived = report.archived_path
    assert archived.startswith(tracking_db + ".migrated-") and report.verified()
    assert not os.path.exists(tracking_db)
    assert os.path.exists(archived + "-wal") and os.path.exists(archived + "-shm")
    assert sqlite_contents(archived) == before
    assert up.format_report_lines(report)[-1] == f"Archived source -> {archived}"


# A directory named by bytes that are no UTF-8: the side files, the worker's
# pid file beside the source and the archive were looked for under the
# path's escaped spelling, another name, so the worker check passed and the
# archive failed after the commit.
def listed(d):
    return sorted(n for n in os.listdir(d) if not n.startswith("."))  # the ledger's identity file aside


@pytest.mark.parametrize("worker_running", [True, False], ids=["pid-file", "archive"])
def test_a_source_under_undecodable_bytes(tmp_path, pg_database, monkeypatch, worker_running):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    d = tmp_path / os.fsdecode(b"data\xff")
    d.mkdir()
    db = build_tracking_db(str(d))
    reader = sqlite3.connect(db)  # keeps "-wal" and "-shm" in place
    reader.execute("SELECT COUNT(*) FROM sims").fetchone()
    try:
        if worker_running:
            (d / "background.pid").write_text("1")
            with pytest.raises(RuntimeError, match="^Refusing to migrate while background worker is running"):
                migrate(db, pg_database, archive_source=True)
            assert listed(d) == ["background.pid", "tracking.db", "tracking.db-shm", "tracking.db-wal"]
            return
        before = sqlite_contents(db)
        closing_during_the_copy(monkeypatch, reader)
        report = migrate(db, pg_database, archive_source=True)
    finally:
        reader.close()
    archived = report.archived_path
    assert report.verified() and archived.startswith(db + ".migrated-")
    assert listed(d) == sorted(os.path.basename(archived) + s for s in ("", "-wal", "-shm"))
    assert sqlite_contents(archived) == before


# A ledger another process (a GUI, a script) kept open through the run: moved
# aside under it, the file took that ledger's next evaluation into the archive,
# in neither the destination nor the fresh file at the old name, while the
# recording reported it stored.
@pytest.mark.parametrize("linked", [False, True], ids=["file", "symlink"])
def test_a_source_still_open_elsewhere_is_committed_but_not_archived(tracking_db, data_dir, pg_database, tmp_path,
                                                                     linked):
    if linked:  # SQLite keeps the -wal beside the file the link names
        (tmp_path / "elsewhere").mkdir()
        os.rename(tracking_db, tmp_path / "elsewhere" / "tracking.db")
        os.symlink(tmp_path / "elsewhere" / "tracking.db", tracking_db)
    counts = sqlite_counts(tracking_db)
    holder = SearchTracker(data_dir)
    try:
        with pytest.raises(OSError, match="still open in another connection or process") as err:
            migrate(tracking_db, pg_database, archive_source=True)
        report = err.value.report
        assert report.verified() and report.archived_path is None
        assert pg_counts(pg_database) == counts
        assert os.path.exists(tracking_db) and not any(".migrated-" in f for f in os.listdir(data_dir))
        from migration_kit import GRAPH
        from tallowmere.quest_ledger import BacktestStats

        late = holder.record_signal_evaluation(GRAPH, BacktestStats(sharpe=2.0), 1, True, "u1", {"w": 1}, "p1")
    finally:
        holder.close()
    with sqlite3.connect(tracking_db) as conn:
        assert conn.execute("SELECT COUNT(*) FROM signal_evaluations WHERE eval_id = ?", (late,)).fetchone() == (1,)
    conn.close()
    # Once the other ledger has closed, the archive goes through.
    assert migrate(tracking_db, pg_database, mode="replace", archive_source=True).archived_path


def test_archive_with_only_a_shm_file(tmp_path, pg_database):
    db = str(tmp_path / "tracking.db")
    conn = sqlite3.connect(db)  # rollback-journal mode: SQLite itself never looks at "-shm"
    conn.execute("CREATE TABLE sims (id TEXT PRIMARY KEY, universe_id TEXT, status TEXT, created_at REAL)")
    conn.close()
    with open(db + "-shm", "wb") as fh:
        fh.write(b"stale")
    report = migrate(db, pg_database, archive_source=True)
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(report.archived_path) + s for s in ("", "-shm"))


def refuse_archive_moves(monkeypatch):
    """The directory refuses the archive's move (a link into it), as one the user may not write to."""
    import errno

    link = os.link

    def refused(src, dst, *args, **kw):
        if ".migrated-" in os.fspath(dst):
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(dst))
        return link(src, dst, *args, **kw)

    monkeypatch.setattr(os, "link", refused)


# The archive fails after the commit: its bare error looked like a failed
# migration, whose rerun then found the destination full.
def test_an_archive_refused_after_the_commit_carries_the_verified_report(tracking_db, pg_database, monkeypatch):
    counts = sqlite_counts(tracking_db)
    refuse_archive_moves(monkeypatch)
    with pytest.raises(PermissionError) as err:
        migrate(tracking_db, pg_database, archive_source=True)
    report = err.value.report
    assert report.verified() and report.archived_path is None
    assert pg_counts(pg_database) == counts and os.path.exists(tracking_db)


# ------------------------------------------------------------------ interruption and kill


def test_an_interruption_still_releases_both_databases(tracking_db, pg_database, monkeypatch):
    class Interrupting(psycopg2.extensions.cursor):
        def execute(self, sql, params=None):
            if sql.startswith('INSERT INTO "signal_evaluations"'):
                raise KeyboardInterrupt
            return super().execute(sql, params)

    class Conn(psycopg2.extensions.connection):
        def cursor(self, *a, **kw):
            kw.setdefault("cursor_factory", Interrupting)
            return super().cursor(*a, **kw)

    driver = types.SimpleNamespace(connect=lambda dsn: psycopg2.connect(dsn, connection_factory=Conn),
                                   errors=psycopg2.errors)
    monkeypatch.setattr(up, "_load_psycopg2", lambda: (driver, None))
    with pytest.raises(KeyboardInterrupt):
        migrate(tracking_db, pg_database)
    assert wait_for_backends_gone(pg_database)
    assert no_tables(pg_database)  # the schema set-up went with the transaction
    writer = sqlite3.connect(tracking_db, timeout=0)
    writer.execute("BEGIN IMMEDIATE")
    writer.rollback()
    writer.close()


# A program that runs the migration on a daemon thread and is interrupted meanwhile.
DAEMON_CHILD = textwrap.dedent("""
    import sys, threading
    from tallowmere.local_server.store_upgrader import migrate_sqlite_to_postgres
    threading.Thread(target=migrate_sqlite_to_postgres, daemon=True,
                     kwargs={"sqlite_path": sys.argv[1], "postgres_url": sys.argv[2]}).start()
    threading.Event().wait()
""")


def test_a_program_interrupted_with_a_migration_on_a_daemon_thread_exits_cleanly(data_dir, pg_database):
    """The interpreter ended the thread inside the driver's native code at exit: a segmentation fault."""
    db = build_tracking_db(data_dir)
    amplify_signals(db, 12000)
    child = subprocess.Popen([sys.executable, "-c", DAEMON_CHILD, db, pg_database], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not pg_rows(pg_database, "SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                                       "AND pid <> pg_backend_pid() AND query LIKE 'INSERT INTO %%'"):
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt") and "Fatal Python error" not in err, err
    assert wait_for_backends_gone(pg_database)
    assert no_tables(pg_database)  # nothing was committed


def wait_for_backends_gone(dsn, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pg_rows(dsn, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND pid <> pg_backend_pid()") == [(0,)]:
            return True
        time.sleep(0.05)
    return False


CHILD = textwrap.dedent("""
    import sys
    from tallowmere.local_server.store_upgrader import migrate_sqlite_to_postgres
    migrate_sqlite_to_postgres(sqlite_path=sys.argv[1], postgres_url=sys.argv[2], mode=sys.argv[3])
    print("finished")
""")


@pytest.mark.parametrize("mode", ["default", "replace"])
def test_a_migration_killed_mid_copy_leaves_no_partial_rows(data_dir, pg_database, mode):
    db = build_tracking_db(data_dir)
    if mode == "replace":
        migrate(db, pg_database)
    amplify_signals(db, 12000)
    before_src = sqlite_contents(db)
    before_dst = pg_counts(pg_database) if mode == "replace" else None
    child = subprocess.Popen([sys.executable, "-c", CHILD, db, pg_database, mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    watcher = psycopg2.connect(pg_database)
    watcher.autocommit = True
    try:
        deadline = time.monotonic() + 60
        copying = False
        while time.monotonic() < deadline and child.poll() is None and not copying:
            with watcher.cursor() as cur:
                cur.execute("SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                            "AND pid <> pg_backend_pid() AND xact_start IS NOT NULL "
                            "AND query LIKE 'INSERT INTO \"signal_evaluations\"%%'")
                copying = cur.fetchone() is not None
            time.sleep(0.005)
        assert copying, child.communicate()
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        watcher.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL
    assert wait_for_backends_gone(pg_database)
    if mode == "replace":
        assert pg_counts(pg_database) == before_dst
    else:
        assert no_tables(pg_database)
    assert sqlite_contents(db) == before_src
    check = sqlite3.connect(db)
    assert check.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    check.close()
    # Nothing was left half-done: the same migration runs again, whole.
    report = migrate(db, pg_database, mode=mode)
    assert_copied_exactly(report, db, pg_database)
