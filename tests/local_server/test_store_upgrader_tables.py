"""Store migration against a real PostgreSQL server, table by table: column resolution, the
guards, the copy strategies, the savepoint insert, truncation, the sequence step and the
verification of one table."""

from __future__ import annotations

import datetime
import decimal
import json
import sqlite3

import psycopg2
import psycopg2.errors
import pytest

from tallowmere.local_server import store_upgrader as up
from tallowmere.local_server.store import SqliteStore, resolve_sqlite_db_path
from tallowmere.quest_ledger import SearchTracker


@pytest.fixture
def ledger_src(data_dir):
    """An empty tracking.db with the ledger's and the store's tables, opened as the migration opens it."""
    SearchTracker(data_dir).close()
    path = resolve_sqlite_db_path(data_dir)
    store = SqliteStore(path)
    store.migrate()
    store.close()
    conn = sqlite3.connect(path, isolation_level=None)
    conn.row_factory = sqlite3.Row
    yield conn
    conn.close()


def queue_rows(conn, keys, payload="{}"):
    conn.executemany("INSERT INTO submission_queue (queue_id, eval_id, eval_type, pool_id, payload_json, era_id, "
                     "created_at) VALUES (?, 1, 'signal', 'p1', ?, 1, 0.5)", [(k, payload) for k in keys])


def pg_queue_rows(cur, keys, payload="dest"):
    for k in keys:
        cur.execute("INSERT INTO submission_queue (queue_id, eval_id, eval_type, pool_id, payload_json, era_id, "
                    "created_at) VALUES (%s, 1, 'signal', 'p1', %s, 1, 0.5)", (k, payload))


def fetch(conn, sql, params=()):
    with conn.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall()


def serial(src, dst, table, pk, mode, unique=()):
    return up._copy_serial_pk_table(src_conn=src, dst_conn=dst, table=table, pk_col=pk, unique_keys=unique,
                                    mode=mode, psycopg2=psycopg2)


# ------------------------------------------------------------------ columns


def test_resolve_columns(src_conn, pg_conn):
    src_conn.execute('CREATE TABLE t (a INTEGER, "B" TEXT, in_flight_owner TEXT, only_src TEXT, in_flight_at REAL)')
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE t (only_dst TEXT, in_flight_at REAL, b TEXT, a INTEGER, in_flight_owner TEXT)")
        assert up._postgres_columns(cur, "t") == ["only_dst", "in_flight_at", "b", "a", "in_flight_owner"]
        assert up._postgres_columns(cur, "T") == []
        assert not cur.closed
    assert up._resolve_columns(src_conn, pg_conn, "t") == (
        ["a"], ["B", "in_flight_owner", "only_src", "in_flight_at"])
    src_conn.execute("CREATE TABLE only_here (x INTEGER)")
    assert up._resolve_columns(src_conn, pg_conn, "only_here") == ([], ["x"])
    assert up._resolve_columns(src_conn, pg_conn, "nowhere") == ([], [])


# ------------------------------------------------------------------ guards

REFUSAL = "Destination table '{}' already contains {} rows. Use --resume to skip existing rows or --replace to overwrite."
INSTANCE = "INSERT INTO instances (instance_key, created_at) VALUES ('k', 0)"
SIM = "INSERT INTO sims (id, universe_id, status, created_at) VALUES ('s', 'u', 'x', 0)"


@pytest.mark.parametrize("statements, refused", [
    ((), None),
    (("DELETE FROM metadata",), None),
    (("INSERT INTO metadata VALUES ('other', 'x')",), ("metadata", 2)),
    (("UPDATE metadata SET value = '2'",), ("metadata", 1)),
    (("DELETE FROM metadata", "INSERT INTO metadata VALUES ('schema_version', 'one')"), ("metadata", 1)),
    ((SIM, INSTANCE), ("instances", 1)),
    (("INSERT INTO metadata VALUES ('other', 'x')", INSTANCE), ("instances", 1)),
    ((SIM,), ("sims", 1)),
])
def test_refuse_if_destination_non_empty(pg_conn, statements, refused):
    with pg_conn.cursor() as cur:
        for st in statements:
            cur.execute(st)
    if refused is None:
        up._refuse_if_destination_non_empty(pg_conn, up.ALL_TABLE_NAMES)
    else:
        with pytest.raises(RuntimeError) as err:
            up._refuse_if_destination_non_empty(pg_conn, up.ALL_TABLE_NAMES)
        assert str(err.value) == REFUSAL.format(*refused)
    untouched = not any("metadata" in st for st in statements)
    assert up._has_only_bootstrap_metadata(pg_conn.cursor()) is untouched


def test_emptiness_guard_edges(pg_conn):
    up._refuse_if_destination_non_empty(pg_conn, ())
    with pg_conn.cursor() as cur:
        cur.execute('CREATE TABLE "we""ird" (x INTEGER)')
        cur.execute('INSERT INTO "we""ird" VALUES (1), (2)')
    with pytest.raises(RuntimeError, match=r"^Destination table 'we\"ird' already contains 2 rows\."):
        up._refuse_if_destination_non_empty(pg_conn, ("instances", 'we"ird', "no_such_table"))
    with pytest.raises(psycopg2.errors.UndefinedTable):
        up._refuse_if_destination_non_empty(pg_conn, ("instances", "no_such_table"))


def test_refuse_resume_on_no_pk_tables(pg_conn):
    up._refuse_resume_on_no_pk_tables(pg_conn, up.TABLES_NO_PK)
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO signal_evaluations (timestamp, era_id, pool_id, graph_json, tree_depth, "
                    "passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, "
                    "quality_score, correlation, universe_id, metaparameters) "
                    "VALUES (0, 1, 'p', '{}', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'u', '{}') RETURNING eval_id")
        eid = cur.fetchone()[0]
        cur.executemany("INSERT INTO signal_feature_usage (eval_id, feature_name) VALUES (%s, %s)",
                        [(eid, "a"), (eid, "b"), (eid, "c")])
    with pytest.raises(RuntimeError) as err:
        up._refuse_resume_on_no_pk_tables(pg_conn, up.TABLES_NO_PK)
    assert str(err.value) == ("--resume cannot safely reload no-PK table 'signal_feature_usage' (3 rows already "
                              "present). Use --replace instead.")


@pytest.mark.parametrize("function_rows, feature_rows, tables, refused", [
    (2, 0, (), None),
    (0, 0, ("signal_function_usage", "signal_feature_usage"), None),
    # The first table holding rows is named, not the fuller one after it.
    (2, 3, ("signal_function_usage", "signal_feature_usage"), ("signal_function_usage", 2)),
    # Counting stops at the refusal: the table after it is never looked at (it does not exist).
    (0, 3, ("signal_function_usage", "signal_feature_usage", "no_such_table"), ("signal_feature_usage", 3)),
])
def test_resume_guard_stops_at_the_first_no_key_table_with_rows(pg_conn, function_rows, feature_rows, tables,
                                                                 refused):
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO signal_evaluations (timestamp, era_id, pool_id, graph_json, tree_depth, "
                    "passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, "
                    "quality_score, correlation, universe_id, metaparameters) "
                    "VALUES (0, 1, 'p', '{}', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'u', '{}') RETURNING eval_id")
        eid = cur.fetchone()[0]
        cur.executemany("INSERT INTO signal_function_usage (eval_id, function_name) VALUES (%s, 'f')",
                        [(eid,)] * function_rows)
        cur.executemany("INSERT INTO signal_feature_usage (eval_id, feature_name) VALUES (%s, 'x')",
                        [(eid,)] * feature_rows)
    if refused is None:
        up._refuse_resume_on_no_pk_tables(pg_conn, tables)
        return
    with pytest.raises(RuntimeError) as err:
        up._refuse_resume_on_no_pk_tables(pg_conn, tables)
    assert str(err.value) == ("--resume cannot safely reload no-PK table '{}' ({} rows already present). "
                              "Use --replace instead.".format(*refused))


# ------------------------------------------------------------------ serial keys


def test_serial_copy_keeps_keys_and_advances_the_sequence(ledger_src, pg_conn):
    queue_rows(ledger_src, [3, 7, 12])
    report = serial(ledger_src, pg_conn, "submission_queue", "queue_id", "default")
    assert (report.rows_copied, report.conflicts_skipped, report.sequence_advanced_to) == (3, 0, 12)
    assert report.columns_copied[0] == "queue_id" and report.columns_dropped == []
    assert fetch(pg_conn, "SELECT queue_id FROM submission_queue ORDER BY 1") == [(3,), (7,), (12,)]
    assert fetch(pg_conn, "INSERT INTO submission_queue (eval_id, eval_type, pool_id, payload_json, era_id, "
                          "created_at) VALUES (1, 's', 'p', '{}', 1, 0) RETURNING queue_id") == [(13,)]


def test_serial_resume_skips_present_keys(ledger_src, pg_conn):
    queue_rows(ledger_src, [1, 2, 3, 4, 5])
    with pg_conn.cursor() as cur:
        pg_queue_rows(cur, [2, 4, 40])
    report = serial(ledger_src, pg_conn, "submission_queue", "queue_id", "resume")
    assert (report.rows_copied, report.conflicts_skipped, report.sequence_advanced_to) == (3, 2, 40)
    assert fetch(pg_conn, "SELECT queue_id, payload_json FROM submission_queue ORDER BY 1") == [
        (1, "{}"), (2, "dest"), (3, "{}"), (4, "dest"), (5, "{}"), (40, "dest")]


def test_serial_resume_with_everything_present_sets_no_sequence(ledger_src, pg_conn):
    queue_rows(ledger_src, [1, 2])
    with pg_conn.cursor() as cur:
        pg_queue_rows(cur, [1, 2])
    report = serial(ledger_src, pg_conn, "submission_queue", "queue_id", "resume")
    assert (report.rows_copied, report.conflicts_skipped, report.sequence_advanced_to) == (0, 2, None)
    # The sequence was never set: it still starts at 1.
    assert fetch(pg_conn, "SELECT nextval(pg_get_serial_sequence('submission_queue', 'queue_id'))") == [(1,)]


def test_serial_resume_with_unique_keys_goes_row_by_row_under_savepoints(ledger_src, pg_conn):
    ledger_src.executemany(
        "INSERT INTO submission_attempts (attempt_id, eval_id, eval_type, pool_id, idempotency_key, era_id, "
        "payload_json, started_at) VALUES (?, 1, 'signal', 'p1', ?, 1, '{}', 0)",
        [(1, "k1"), (2, "k2"), (3, "k3"), (4, "k4")])
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO submission_attempts (attempt_id, eval_id, eval_type, pool_id, idempotency_key, "
                    "era_id, payload_json, started_at) VALUES (1, 1, 's', 'p', 'k1', 1, 'd', 0), "
                    "(9, 1, 's', 'p', 'k3', 1, 'd', 0)")
    report = serial(ledger_src, pg_conn, "submission_attempts", "attempt_id", "resume", ("idempotency_key",))
    assert (report.rows_copied, report.conflicts_skipped, report.sequence_advanced_to) == (2, 2, 9)
    assert fetch(pg_conn, "SELECT attempt_id, idempotency_key FROM submission_attempts ORDER BY 1") == [
        (1, "k1"), (2, "k2"), (4, "k4"), (9, "k3")]


@pytest.mark.parametrize("mode", ["default", "resume"])
def test_serial_default_or_resume_raises_on_other_unique_collisions(ledger_src, pg_conn, mode):
    ledger_src.execute("INSERT INTO submission_attempts (attempt_id, eval_id, eval_type, pool_id, idempotency_key, "
                       "era_id, payload_json, started_at) VALUES (5, 1, 'signal', 'p1', 'k', 1, '{}', 0)")
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO submission_attempts (attempt_id, eval_id, eval_type, pool_id, idempotency_key, "
                    "era_id, payload_json, started_at) VALUES (1, 1, 's', 'p', 'k', 1, 'd', 0)")
    with pytest.raises(psycopg2.errors.UniqueViolation):
        serial(ledger_src, pg_conn, "submission_attempts", "attempt_id", mode)  # no unique keys passed


def test_replace_with_an_empty_table_runs_the_sequence_step_and_sets_nothing(ledger_src, pg_conn):
    report = serial(ledger_src, pg_conn, "submission_queue", "queue_id", "replace")
    assert (report.rows_copied, report.sequence_advanced_to) == (0, None)


def test_advance_serial(pg_conn):
    with pg_conn.cursor() as cur:
        pg_queue_rows(cur, [0, -4])
        assert up._advance_serial(pg_conn, "submission_queue", "queue_id") is None
        pg_queue_rows(cur, [21])
        assert up._advance_serial(pg_conn, "submission_queue", "queue_id") == 21
        cur.execute("SELECT nextval(pg_get_serial_sequence('submission_queue', 'queue_id'))")
        assert cur.fetchone() == (22,)


@pytest.mark.parametrize("mode", ["default", "resume", "replace"])
def test_a_table_with_nothing_to_copy(src_conn, pg_conn, mode):
    src_conn.execute("CREATE TABLE lone (id INTEGER PRIMARY KEY, x TEXT)")
    src_conn.execute("INSERT INTO lone VALUES (1, 'a')")
    for copy in (lambda: serial(src_conn, pg_conn, "lone", "id", mode),
                 lambda: up._copy_text_pk_table(src_conn=src_conn, dst_conn=pg_conn, table="lone", pk_col="id",
                                                mode=mode, psycopg2=psycopg2),
                 lambda: up._copy_no_pk_table(src_conn=src_conn, dst_conn=pg_conn, table="lone", psycopg2=psycopg2)):
        report = copy()
        assert report == up.TableReport("lone", columns_dropped=["id", "x"])


# ------------------------------------------------------------------ text keys, no keys


def test_text_key_default_skips_only_the_bootstrap_metadata_key(ledger_src, pg_conn):
    ledger_src.execute("UPDATE metadata SET value = 'from source' WHERE key = 'schema_version'")
    ledger_src.execute("INSERT INTO metadata VALUES ('theme', 'dark')")
    report = up._copy_text_pk_table(src_conn=ledger_src, dst_conn=pg_conn, table="metadata", pk_col="key",
                                    mode="default", psycopg2=None)
    assert (report.rows_copied, report.conflicts_skipped) == (1, 1)
    assert fetch(pg_conn, "SELECT key, value FROM metadata ORDER BY key") == [("schema_version", "1"),
                                                                             ("theme", "dark")]


@pytest.mark.parametrize("mode, raises", [("default", True), ("replace", True), ("resume", False)])
def test_text_key_present_key_by_mode(ledger_src, pg_conn, mode, raises):
    for sid in ("a", "b", "c"):
        ledger_src.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES (?, 'u', 'src', 0)", (sid,))
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES ('b', 'u', 'dest', 0)")
    copy = lambda: up._copy_text_pk_table(src_conn=ledger_src, dst_conn=pg_conn, table="sims", pk_col="id",  # noqa
                                          mode=mode, psycopg2=psycopg2)
    if raises:
        with pytest.raises(psycopg2.errors.UniqueViolation):
            copy()
        return
    report = copy()
    assert (report.rows_copied, report.conflicts_skipped, report.sequence_advanced_to) == (2, 1, None)
    assert fetch(pg_conn, "SELECT id, status FROM sims ORDER BY id") == [("a", "src"), ("b", "dest"), ("c", "src")]


def test_text_key_copy_of_1201_rows_and_claim_columns(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE jobs (job_id TEXT PRIMARY KEY, v INTEGER, in_flight_owner TEXT, in_flight_at REAL)")
    src_conn.executemany("INSERT INTO jobs VALUES (?, ?, 'me', 1.0)", [(f"j{i}", i) for i in range(1201)])
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE jobs (job_id TEXT PRIMARY KEY, v INTEGER, in_flight_owner TEXT DEFAULT 'none', "
                    "in_flight_at REAL)")
    report = up._copy_text_pk_table(src_conn=src_conn, dst_conn=pg_conn, table="jobs", pk_col="job_id",
                                    mode="default", psycopg2=psycopg2)
    assert (report.rows_copied, report.columns_copied, report.columns_dropped) == (
        1201, ["job_id", "v"], ["in_flight_owner", "in_flight_at"])
    assert fetch(pg_conn, "SELECT COUNT(*), MIN(in_flight_owner), COUNT(in_flight_at) FROM jobs") == [(1201, "none", 0)]


def test_no_key_copy(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE usage (eval_id INTEGER, name TEXT, note TEXT)")
    rows = [(i % 7, f"n{i}", None if i % 3 else "x") for i in range(1234)]
    src_conn.executemany("INSERT INTO usage VALUES (?, ?, ?)", rows + rows[:5])  # duplicates are rows too
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE usage (eval_id INTEGER, name TEXT, note TEXT)")
    report = up._copy_no_pk_table(src_conn=src_conn, dst_conn=pg_conn, table="usage", psycopg2=psycopg2)
    assert (report.rows_copied, report.conflicts_skipped, report.sequence_advanced_to) == (1239, 0, None)
    assert sorted(fetch(pg_conn, "SELECT * FROM usage"), key=repr) == sorted(rows + rows[:5], key=repr)


def test_a_failing_insert_ends_the_copy_with_the_drivers_error(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    src_conn.executemany("INSERT INTO t VALUES (?, ?)", [(1, "a"), (2, None)])
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE t (id SERIAL PRIMARY KEY, v TEXT NOT NULL)")
    with pytest.raises(psycopg2.errors.NotNullViolation):
        serial(src_conn, pg_conn, "t", "id", "default")


# ------------------------------------------------------------------ savepoint insert, truncation


def test_execute_with_savepoint(pg_conn):
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT NOT NULL)")
    sql = up._build_insert_sql("u", ["id", "k", "v"], None)
    assert up._execute_with_savepoint(pg_conn, sql, (1, "a", "x"), psycopg2) == "ok"
    assert up._execute_with_savepoint(pg_conn, sql, (1, "b", "x"), psycopg2) == "conflict"
    assert up._execute_with_savepoint(pg_conn, sql, (2, "a", "x"), psycopg2) == "conflict"
    assert up._execute_with_savepoint(pg_conn, sql, (2, "b", "y"), psycopg2) == "ok"
    assert fetch(pg_conn, "SELECT * FROM u ORDER BY id") == [(1, "a", "x"), (2, "b", "y")]
    with pytest.raises(psycopg2.errors.NotNullViolation):
        up._execute_with_savepoint(pg_conn, sql, (3, "c", None), psycopg2)
    with pytest.raises(psycopg2.errors.InFailedSqlTransaction):
        fetch(pg_conn, "SELECT 1")


def test_truncate_all(pg_conn):
    with pg_conn.cursor() as cur:
        pg_queue_rows(cur, [5])
        cur.execute("INSERT INTO submission_queue (eval_id, eval_type, pool_id, payload_json, era_id, created_at) "
                    "VALUES (1, 's', 'p', '{}', 1, 0)")
        cur.execute(INSTANCE)
        cur.execute("CREATE TABLE refers (i INTEGER REFERENCES instances(id))")
        cur.execute("INSERT INTO refers SELECT id FROM instances")
    up._truncate_all(pg_conn, ("submission_queue", "instances", "metadata"))
    up._truncate_all(pg_conn, ())
    assert fetch(pg_conn, "SELECT (SELECT COUNT(*) FROM submission_queue), (SELECT COUNT(*) FROM instances), "
                          "(SELECT COUNT(*) FROM metadata), (SELECT COUNT(*) FROM refers)") == [(0, 0, 0, 0)]
    pg_queue_rows(pg_conn.cursor(), [])
    assert fetch(pg_conn, "SELECT nextval(pg_get_serial_sequence('instances', 'id'))") == [(1,)]
    with pytest.raises(psycopg2.errors.UndefinedTable):
        up._truncate_all(pg_conn, ("instances", "no_such_table"))


# ------------------------------------------------------------------ verification of one table


def copied_report(table, columns):
    return up.TableReport(table, columns_copied=list(columns))


def test_verification_sorts_both_sides_alike(src_conn, pg_conn):
    # SQLite orders NULL first and texts byte-wise; PostgreSQL puts NULL last and may collate by locale.
    values = [(None, "b"), ("Zebra", None), ("apple", "a"), (None, None), ("élan", "c"), ("Apple", "d")]
    src_conn.execute("CREATE TABLE t (x TEXT, y TEXT)")
    src_conn.executemany("INSERT INTO t VALUES (?, ?)", values)
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE t (x TEXT, y TEXT)")
        cur.executemany("INSERT INTO t VALUES (%s, %s)", values)
        raw_dst = up._read_table_rows(cur, "t", ["x", "y"], None)
    raw_src = up._read_table_rows(src_conn.cursor(), "t", ["x", "y"], None)
    assert raw_src != raw_dst and up._hash_table(raw_src) != up._hash_table(raw_dst)
    report = copied_report("t", ["x", "y"])
    up._verify_table(src_conn, pg_conn, report)
    assert report.verified() and (report.source_count, report.dest_count) == (6, 6)
    assert report.source_hash == report.dest_hash and len(report.source_hash) == 64


def test_verification_normalises_values_by_destination_type(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE typed (ok INTEGER, n INTEGER, amount NUMERIC, ratio REAL, blob BLOB, at TEXT, "
                     "day TEXT, doc TEXT, note TEXT)")
    src_conn.executemany("INSERT INTO typed VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", [
        (1, 3, 12, 2, b"\x00\xff", "2024-01-02 03:04:05", "2024-01-02", '{"b": [1, 2], "a": null}', "t"),
        (0, None, 1.25, 0.5, None, "2024-01-02T03:04:05.250000+00:00", None, "[]", None),
    ])
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE typed (ok BOOLEAN, n BIGINT, amount NUMERIC, ratio DOUBLE PRECISION, blob BYTEA, "
                    "at TIMESTAMPTZ, day DATE, doc JSONB, note TEXT)")
        cur.execute("SET TIME ZONE 'Asia/Kolkata'")
        cur.executemany("INSERT INTO typed VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)", [
            (True, 3, decimal.Decimal("12"), 2.0, b"\x00\xff", datetime.datetime(2024, 1, 2, 3, 4, 5,
                                                                               tzinfo=datetime.timezone.utc),
             datetime.date(2024, 1, 2), json.dumps({"a": None, "b": [1, 2]}), "t"),
            (False, None, decimal.Decimal("1.25"), 0.5, None,
             datetime.datetime(2024, 1, 2, 3, 4, 5, 250000, tzinfo=datetime.timezone.utc), None, "[]", None),
        ])
    columns = ["ok", "n", "amount", "ratio", "blob", "at", "day", "doc", "note"]
    report = copied_report("typed", columns)
    up._verify_table(src_conn, pg_conn, report)
    assert report.verified()
    with pg_conn.cursor() as cur:
        cur.execute("UPDATE typed SET amount = 12.5 WHERE ok")
    report = copied_report("typed", columns)
    up._verify_table(src_conn, pg_conn, report)
    assert (report.source_count, report.dest_count) == (2, 2) and not report.verified()


def test_verification_compares_json_text_nested_past_the_parser_as_text(src_conn, pg_conn):
    # No jsonb holds it, so such a source row is a difference to report, never a crash of the check.
    deep = "[" * 100_000 + "]" * 100_000
    src_conn.execute("CREATE TABLE docs (id INTEGER, doc TEXT)")
    src_conn.executemany("INSERT INTO docs VALUES (?, ?)", [(1, "[]"), (2, deep)])
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE docs (id INTEGER, doc JSONB)")
        cur.execute("INSERT INTO docs VALUES (1, '[]'), (2, '[[]]')")
    report = copied_report("docs", ["id", "doc"])
    up._verify_table(src_conn, pg_conn, report)
    assert (report.source_count, report.dest_count, report.verified()) == (2, 2, False)


def test_verification_counts_and_content(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE t (id INTEGER, v TEXT, skipped TEXT)")
    src_conn.executemany("INSERT INTO t VALUES (?, ?, 'not compared')", [(1, "a"), (2, "b")])
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE t (id INTEGER, v TEXT)")
        cur.execute("INSERT INTO t VALUES (2, 'b'), (1, 'a')")
        cur.execute("CREATE TABLE e (id INTEGER)")
    src_conn.execute("CREATE TABLE e (id INTEGER)")
    report = copied_report("t", ["id", "v"])
    up._verify_table(src_conn, pg_conn, report)
    assert report.verified()
    empty = copied_report("e", ["id"])
    up._verify_table(src_conn, pg_conn, empty)
    assert empty.verified() and empty.source_hash == up._hash_table([]) == empty.dest_hash
    with pg_conn.cursor() as cur:
        cur.execute("INSERT INTO t VALUES (3, 'c')")
    report = copied_report("t", ["id", "v"])
    up._verify_table(src_conn, pg_conn, report)
    assert (report.source_count, report.dest_count, report.verified()) == (2, 3, False)
    with pg_conn.cursor() as cur:
        cur.execute("DELETE FROM t WHERE id = 3")
        cur.execute("UPDATE t SET v = 'B' WHERE id = 2")
    report = copied_report("t", ["id", "v"])
    up._verify_table(src_conn, pg_conn, report)
    assert (report.source_count, report.dest_count, report.verified()) == (2, 2, False)


def test_a_table_left_uncopied_with_source_rows_is_not_verified(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE lost (x INTEGER)")
    src_conn.executemany("INSERT INTO lost VALUES (?)", [(1,), (2,)])
    src_conn.execute("CREATE TABLE empty_t (x INTEGER)")
    lost, nothing, missing = up.TableReport("lost"), up.TableReport("empty_t"), up.TableReport("missing")
    for report in (lost, nothing, missing):
        up._verify_table(src_conn, pg_conn, report)
    assert (lost.source_count, lost.dest_count, lost.verified()) == (2, 0, False)
    assert nothing.verified() and missing.verified() and nothing == up.TableReport("empty_t")


def test_a_read_error_leaves_the_report_unchanged(src_conn, pg_conn):
    src_conn.execute("CREATE TABLE t (x INTEGER)")
    with pg_conn.cursor() as cur:
        cur.execute("CREATE TABLE t (y INTEGER)")
    report = copied_report("t", ["x"])
    with pytest.raises(psycopg2.errors.UndefinedColumn):
        up._verify_table(src_conn, pg_conn, report)
    assert report == copied_report("t", ["x"])
