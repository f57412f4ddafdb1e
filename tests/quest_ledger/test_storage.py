"""Ledger storage: construction, schema and migrations, adapters, old-file reset, deletion, purge, report."""

from __future__ import annotations

import decimal
import fractions
import logging
import math
import os
import sqlite3
import threading

import pytest
from ledger_kit import older_ledger, record_signal, record_strategy, rows

import tallowmere._persona_layout as persona
import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import SearchTracker


def outcome_of(outcomes, name, fn):
    """outcomes[name]: "ok", or the error `fn` raised (the outcome is what the test looks at)."""
    try:
        fn()
        outcomes[name] = "ok"
    except Exception as e:  # noqa: BLE001
        outcomes[name] = f"{type(e).__name__}: {e}"


# ---------------------------------------------------------------- identity tables

def test_persona_layout_statements():
    assert persona.postgres_fk_column_statements(["sims"]) == [
        "ALTER TABLE sims ADD COLUMN IF NOT EXISTS instance_id INTEGER REFERENCES instances(id)",
        "ALTER TABLE sims ADD COLUMN IF NOT EXISTS author_id INTEGER REFERENCES authors(id)"]
    assert persona.fk_index_statements(["sims"]) == [
        "CREATE INDEX IF NOT EXISTS idx_sims_instance_id ON sims(instance_id)",
        "CREATE INDEX IF NOT EXISTS idx_sims_author_id ON sims(author_id)"]
    assert persona.fk_index_statements([]) == [] == persona.postgres_fk_column_statements(())
    assert persona.ALL_FK_TABLES == persona.QUEST_LEDGER_FK_TABLES + persona.STORE_FK_TABLES
    assert len(persona.ALL_FK_TABLES) == 9
    sq, pg = persona.INSTANCES_DDL_SQLITE.splitlines(), persona.INSTANCES_DDL_POSTGRES.splitlines()
    assert [i for i, (a, b) in enumerate(zip(sq, pg)) if a != b] == [1, 9]
    assert pg[1] == "    id SERIAL PRIMARY KEY," and pg[9] == "    created_at DOUBLE PRECISION NOT NULL"


def test_persona_sqlite_ensure_fk_columns_adds_only_missing():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (a INTEGER, instance_id INTEGER)")
    seen = []

    class Spy:
        def execute(self, sql):
            seen.append(sql)
            return conn.execute(sql)

    persona.sqlite_ensure_fk_columns(Spy(), ["t"])
    assert seen == ["PRAGMA table_info(t)", "ALTER TABLE t ADD COLUMN author_id INTEGER REFERENCES authors(id)"]
    seen.clear()
    persona.sqlite_ensure_fk_columns(Spy(), ["t"])
    assert seen == ["PRAGMA table_info(t)"]


def test_persona_missing_table_is_the_databases_error():
    # The tolerance for a column another opener added meanwhile must not
    # swallow this: a table that is not there has no identity columns.
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (a INTEGER)")
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        persona.sqlite_ensure_fk_columns(conn, ["t", "absent", "never_reached"])
    assert [r[1] for r in conn.execute("PRAGMA table_info(t)")] == ["a", "instance_id", "author_id"]


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("bad, exc, msg", [
    ("", ValueError, "data_dir must not be empty"),
    (None, ValueError, "data_dir must not be empty"),
])
def test_construction_refuses_empty_dir(bad, exc, msg):
    with pytest.raises(exc, match=msg):
        SearchTracker(bad)


def test_construction_refuses_missing_dir_and_file(tmp_path, sqlite_only):
    f = tmp_path / "file"
    f.write_text("x")
    # A name whose bytes are no UTF-8 is shown as the same text, not by its backslash escapes.
    for p in (str(tmp_path / "missing"), str(f), str(tmp_path / os.fsdecode(b"gone\xff"))):
        with pytest.raises(OSError) as err:
            SearchTracker(p)
        assert str(err.value) == "Directory does not exist: " + p


@pytest.mark.parametrize("url", ["mysql://x", "POSTGRES://x", " postgresql://x"])
def test_bad_db_url_is_refused(monkeypatch, data_dir, url):
    monkeypatch.setenv("TALLOWMERE_DB_URL", url)
    with pytest.raises(ValueError, match="TALLOWMERE_DB_URL must start with postgresql:// or postgres://"):
        SearchTracker(data_dir)
    assert os.listdir(data_dir) == []


# libpq refuses these before any connection, quoting what it cannot parse.
_SECRET = "S3cretPw"


@pytest.mark.parametrize("url", [
    f"postgresql://u:{_SECRET}%zz@127.0.0.1:1/db",
    f"postgresql://u:{_SECRET}@[::1/db",
    f"postgresql://u@127.0.0.1:1/db?sslmode=disable&password={_SECRET}%zz",
    # The "@host" left out: libpq takes the password for a port and quotes it.
    f"postgresql://u:{_SECRET}/db",
    f"postgresql://u:{_SECRET}",
    f"postgres://u:{_SECRET}?sslmode=disable",
    f"postgresql://127.0.0.1:1,u:{_SECRET}/db",
])
def test_driver_error_does_not_show_the_password(monkeypatch, data_dir, url):
    import traceback

    psycopg2 = pytest.importorskip("psycopg2")
    monkeypatch.setenv("TALLOWMERE_DB_URL", url)
    with pytest.raises(psycopg2.Error) as info:
        SearchTracker(data_dir)
    shown = "".join(traceback.format_exception(info.value))
    assert _SECRET not in shown and "***" in str(info.value)
    assert os.listdir(data_dir) == []


class _TwoPartError(Exception):
    def __init__(self, code, text):
        super().__init__(code, text)


@pytest.mark.parametrize("error", [
    ValueError(f'invalid dsn: "{_SECRET}"'),
    _TwoPartError(7, f'invalid dsn: "{_SECRET}"'),
], ids=["one message", "built otherwise"])
def test_a_driver_error_of_any_class_shows_no_password(error):
    class Driver:
        @staticmethod
        def connect(url):
            raise error

    with pytest.raises(type(error)) as info:
        ql._postgres_connect(Driver, f"postgresql://u:{_SECRET}@h/db")
    assert _SECRET not in str(info.value) and "***" in str(info.value)


def test_sqlite_file_is_wal_and_backend_attributes(ledger, ledger_backend, data_dir):
    if ledger_backend == "sqlite":
        assert ledger._db_url is None and ledger._db_path == os.path.join(data_dir, "tracking.db")
        assert rows(ledger, "PRAGMA journal_mode") == [("wal",)]
        assert rows(ledger, "PRAGMA user_version") == [(2,)]
        assert not hasattr(ledger._conn, "dialect")
    else:
        assert ledger._db_path is None and ledger._db_url.startswith("postgresql://")
        assert os.listdir(data_dir) == []
        assert ledger._conn.dialect == "postgres"
    assert not ledger._conn.in_transaction


def test_close_is_idempotent_and_closed_ledger_refuses(ledger):
    ledger.close()
    ledger.close()
    for call in (lambda: ledger.set_search_active(True), ledger.get_db_info, ledger.dequeue_submission,
                 lambda: ledger.get_evaluation_history(limit=0)):
        with pytest.raises(OSError, match="SearchTracker is closed"):
            call()
    assert ledger._search_active is False
    ledger.set_identity(object())


def test_a_postgres_ledger_whose_session_the_server_ended_fails_every_call_and_still_closes(
        pg_database, data_dir, monkeypatch):
    """The ledger never reconnects: after the server ends its session each write and read raises
    the driver's error (none reports success or waits), close() logs and swallows what the dead
    session raises, and another ledger of the directory reads what was committed before."""
    import psycopg2
    from ledger_kit import postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    ledger = SearchTracker(data_dir)
    committed = record_signal(ledger)
    admin = psycopg2.connect(pg_database)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            # Waits until the session is gone, so the next call cannot reach it first.
            cur.execute("SELECT pg_terminate_backend(%s, 20000)", (ledger._conn._real_conn.get_backend_pid(),))
            assert cur.fetchone() == (True,)
    finally:
        admin.close()
    calls = [lambda: record_signal(ledger), ledger.get_evaluation_count, ledger.get_evaluation_history,
             ledger.get_db_info, ledger.dequeue_submission, ledger.get_pending_submissions,
             lambda: ledger.enqueue_submission(committed, "signal", "{}", 1),
             lambda: ledger.update_submission_status("s", "found"), lambda: ledger.handle_era_transition(2)]
    for call in calls:
        with pytest.raises(psycopg2.Error):
            call()
    ledger.close()
    with pytest.raises(OSError, match="SearchTracker is closed"):
        ledger.get_evaluation_count()
    other = SearchTracker(data_dir)
    try:
        assert [r.eval_id for r in other.get_evaluation_history()] == [committed]
    finally:
        other.close()


def _ledger_descriptors(data_dir):
    """The open descriptors of the ledger's files and of sockets (a PostgreSQL session's)."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:  # the listing's own descriptor, gone by now
            continue
        if target.startswith((str(data_dir), "socket:")):
            found.append(target)
    return found


def test_ledgers_dropped_unclosed_beside_a_live_one_leave_no_descriptors(ledger_backend, data_dir):
    """A program that keeps one ledger open (its runtime's) while others are
    made, used and dropped without close() (each login's new runtime drops
    the old one): on SQLite every dropped ledger kept its file open."""
    live = SearchTracker(data_dir)
    record_signal(live)
    before = len(_ledger_descriptors(data_dir))
    for i in range(30):
        dropped = SearchTracker(data_dir)
        record_signal(dropped, era_id=2)
        assert dropped.get_evaluation_count(era_id=2) == i + 1
        del dropped
    # SQLite keeps the descriptor of the connection closed last for the next
    # opening to reuse while another connection holds locks on the file.
    assert len(_ledger_descriptors(data_dir)) - before <= 1
    assert live.get_evaluation_count(era_id=2) == 30
    live.close()


def test_close_waits_for_the_write_unit_in_progress_on_another_thread(ledger):
    """close() closed the connection under a write another thread had in
    progress on it (on SQLite a statement being compiled then crashed the
    process); it now waits for the unit, which ends as it would have, and
    the ledger is closed afterwards."""
    closer = threading.Thread(target=ledger.close)
    with ledger._conn._txn_lock:  # what every write unit and batch holds
        closer.start()
        closer.join(0.1)  # time to close, were it not made to wait
        assert ledger._closed  # no new operation starts meanwhile
        assert ledger._conn.execute("SELECT 1").fetchall() == [(1,)]  # the unit's own statements still run
        assert closer.is_alive()
    closer.join(20)
    assert not closer.is_alive() and ledger._closed
    with pytest.raises(OSError, match="SearchTracker is closed"):
        record_signal(ledger)


@pytest.mark.parametrize("read", [
    lambda lg: lg.get_evaluation_history(limit=5),
    lambda lg: lg.get_evaluation_count(),
    lambda lg: lg.get_db_info(),
    lambda lg: lg.get_pending_submissions(),
], ids=["history", "count", "db info", "pending"])
def test_a_read_runs_its_statements_under_the_connections_lock(sqlite_ledger, read):
    """So that a close on another thread waits for it too: a read's statement
    compiled while another thread closed the SQLite connection crashed the
    process."""
    record_signal(sqlite_ledger)
    lock = sqlite_ledger._conn._txn_lock
    seen = []
    sqlite_ledger._conn._real_conn.set_trace_callback(lambda sql: seen.append(lock._is_owned()))
    read(sqlite_ledger)
    assert seen and all(seen)


def test_close_error_is_logged(sqlite_ledger, caplog):
    class Broken:
        def close(self):
            raise RuntimeError("boom")

    sqlite_ledger._conn = Broken()
    with caplog.at_level(logging.WARNING, logger="tallowmere.quest_ledger"):
        sqlite_ledger.close()
    assert sqlite_ledger._closed is True
    assert [r.getMessage() for r in caplog.records] == ["Error closing database connection: boom"]


def test_identity_columns_and_attribution(ledger):
    class Ident:
        instance_id, author_id = None, None

    assert ledger._identity_columns() == ((), ())
    ledger._conn.execute("INSERT INTO instances (instance_key, created_at) VALUES (?, ?)", ("k", 1.0))
    ledger._conn.execute("INSERT INTO authors (author_key, created_at) VALUES (?, ?)", ("a", 1.0))
    ledger._conn.commit()
    ident = Ident()
    ident.instance_id = rows(ledger, "SELECT id FROM instances")[0][0]
    ident.author_id = rows(ledger, "SELECT id FROM authors")[0][0]
    ledger.set_identity(ident)
    assert ledger.current_identity is ident
    assert ledger._identity_columns() == (("instance_id", "author_id"), (ident.instance_id, ident.author_id))
    a = record_signal(ledger)
    ledger.set_identity(None)
    b = record_signal(ledger)
    got = rows(ledger, "SELECT eval_id, instance_id, author_id FROM signal_evaluations ORDER BY eval_id")
    assert got == [(a, ident.instance_id, ident.author_id), (b, None, None)]
    ledger.set_identity(object())
    with pytest.raises(AttributeError):
        record_signal(ledger)


def test_failed_table_creation_closes_the_connection(sqlite_only, data_dir, monkeypatch):
    opened = []
    real = sqlite3.connect

    def spy(*a, **k):
        c = real(*a, **k)
        opened.append(c)
        return c

    monkeypatch.setattr(sqlite3, "connect", spy)
    with sqlite3.connect(os.path.join(data_dir, "tracking.db")) as c:
        c.execute("CREATE VIEW submission_retry AS SELECT 1 AS x")
    with pytest.raises(sqlite3.Error):
        SearchTracker(data_dir)
    with pytest.raises(sqlite3.ProgrammingError):
        opened[-1].execute("SELECT 1")


def _open_with_descriptors_left(data_dir, free):
    """SearchTracker(data_dir) with only `free` descriptors left to open (in
    a forked child): what it raised, and the descriptors still open on the
    ledger's files afterwards, before any garbage collection."""
    import gc
    import resource

    gc.disable()  # a connection dropped unclosed sits in a cycle: only a collection would close it

    def is_open(fd):
        try:
            os.fstat(fd)
            return True
        except OSError:
            return False

    limit, left = 0, free
    while left or is_open(limit):
        left -= not is_open(limit)
        limit += 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        SearchTracker(data_dir).close()
        raised = None
    except (sqlite3.Error, OSError) as exc:
        raised = type(exc).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    held = []
    for fd in range(limit + 64):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(data_dir)):
            held.append(target)
    return raised, held


def test_a_ledger_the_os_gives_no_descriptors_to_leaves_none_of_its_files_open(sqlite_only, data_dir):
    from child_kit import forked

    outcomes = [forked(lambda: _open_with_descriptors_left(data_dir, free)) for free in range(6)]
    assert [held for _, (_, held) in outcomes] == [[]] * 6
    raised = [error for _, (error, _) in outcomes]
    assert raised[0] == "OperationalError" and raised[-1] is None


# ---------------------------------------------------------------- schema

def test_schema_on_fresh_sqlite(sqlite_ledger):
    tables = {r[0] for r in rows(sqlite_ledger, "SELECT name FROM sqlite_master WHERE type='table'")}
    assert tables >= {"instances", "authors", "sims", "signal_evaluations", "strategy_evaluations",
                      "signal_function_usage", "signal_feature_usage", "strategy_function_usage",
                      "strategy_feature_usage", "submission_queue", "submission_attempts", "submission_status",
                      "submission_retry"}
    cols = [r[1] for r in rows(sqlite_ledger, "PRAGMA table_info(strategy_evaluations)")]
    assert len(cols) == 35 and cols[4:6] == ["strategy_pool_id", "signal_pool_id"] and cols[-2:] == ["instance_id", "author_id"]
    assert len([r for r in rows(sqlite_ledger, "PRAGMA table_info(signal_evaluations)")]) == 32
    indexes = {r[0] for r in rows(sqlite_ledger, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")}
    listed = {s.split(" ON ")[0].split()[-1] for s in ql._SCHEMA_INDEXES}
    assert len(ql._SCHEMA_INDEXES) == 37 and len(listed) == 36 and listed <= indexes
    assert sum(1 for i in indexes if i.endswith(("_instance_id", "_author_id"))) == 14
    (sql,) = rows(sqlite_ledger, "SELECT sql FROM sqlite_master WHERE name='idx_substatus_signal_pool'")[0]
    assert sql.endswith("WHERE signal_pool_id IS NOT NULL")


def test_postgres_forms_differ_only_in_keys_and_reals():
    for sq, pg in zip(ql._SCHEMA_DDLS, ql._POSTGRES_SCHEMA_DDLS):
        assert pg == sq.replace("INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY").replace("REAL", "DOUBLE PRECISION")
    assert "progress DOUBLE PRECISION DEFAULT 0" in ql._POSTGRES_SCHEMA_DDLS[2]


def test_postgres_schema(ledger, ledger_backend):
    if ledger_backend != "postgres":
        pytest.skip("PostgreSQL catalog")
    cols = rows(ledger, "SELECT column_name FROM information_schema.columns WHERE table_name = ? ORDER BY ordinal_position",
                ("submission_status",))
    assert [c[0] for c in cols][-2:] == ["instance_id", "author_id"]
    (defn,) = rows(ledger, "SELECT indexdef FROM pg_indexes WHERE indexname = ?", ("idx_substatus_signal_pool",))[0]
    assert "WHERE" not in defn


def test_two_openers_of_a_fresh_postgres_database(pg_database, data_dir, monkeypatch):
    """The first opener stops inside its schema set-up, after its first table; a second opener meanwhile
    waits for it and then finds the tables there (it failed on the catalog's unique index)."""
    import threading

    import psycopg2
    from ledger_kit import postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    paused, resume = threading.Event(), threading.Event()

    class PausingAdapter(ql._PostgresConnWrapper):
        first = [True]

        def execute(self, sql, params=None):
            cur = super().execute(sql, params)
            if self.first[0] and sql.startswith("CREATE TABLE"):
                self.first[0] = False
                paused.set()
                resume.wait(30)
            return cur

    monkeypatch.setattr(ql, "_PostgresConnWrapper", PausingAdapter)
    outcomes = {}

    def open_ledger(name):
        outcome_of(outcomes, name, lambda: SearchTracker(data_dir).close())

    first = threading.Thread(target=open_ledger, args=("first",))
    first.start()
    assert paused.wait(30)
    second = threading.Thread(target=open_ledger, args=("second",))
    second.start()
    watch = psycopg2.connect(pg_database)
    watch.autocommit = True
    try:
        waiting = 0
        for _ in range(3000):  # until the second opener's backend waits on a lock (or gave up already)
            with watch.cursor() as cur:
                cur.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'")
                waiting = cur.fetchone()[0]
            if waiting or not second.is_alive():
                break
            threading.Event().wait(0.01)
    finally:
        watch.close()
        resume.set()
        first.join(30)
        second.join(30)
    assert waiting == 1
    assert outcomes == {"first": "ok", "second": "ok"}
    ledger = SearchTracker(data_dir)
    try:
        assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]
    finally:
        ledger.close()


def test_a_postgres_ledger_opens_while_another_session_writes(pg_database, data_dir, monkeypatch):
    """Once its columns and indexes are there, an opening takes no table lock: it waited for every
    open transaction on a ledger table, and the statements behind it waited for it."""
    import psycopg2
    from ledger_kit import postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    SearchTracker(data_dir).close()
    setup = psycopg2.connect(pg_database)
    setup.autocommit = True
    with setup.cursor() as cur:  # what an older database lacks is still added
        cur.execute("ALTER TABLE submission_retry DROP COLUMN author_id")
        cur.execute("DROP INDEX idx_retry_created")
    setup.close()
    SearchTracker(data_dir).close()
    # A waiting opening fails after two seconds instead of hanging the test.
    monkeypatch.setenv("PGOPTIONS", "-c lock_timeout=2000")
    writer = psycopg2.connect(pg_database)
    try:
        with writer.cursor() as cur:
            cur.execute("UPDATE submission_retry SET retry_count = 0")
            cur.execute("UPDATE signal_evaluations SET submitted = 0")
        ledger = SearchTracker(data_dir)
        try:
            assert rows(ledger, "SELECT indexname FROM pg_indexes WHERE tablename = ? AND indexname IN (?, ?) "
                        "ORDER BY 1", ("submission_retry", "idx_retry_created", "idx_submission_retry_author_id")) == [
                ("idx_retry_created",), ("idx_submission_retry_author_id",)]
        finally:
            ledger.close()
    finally:
        writer.rollback()
        writer.close()


def test_partial_index_is_kept_when_already_current(sqlite_ledger, data_dir):
    before = rows(sqlite_ledger, "SELECT rootpage FROM sqlite_master WHERE name='idx_substatus_signal_pool'")
    sqlite_ledger.close()
    again = SearchTracker(data_dir)
    assert rows(again, "SELECT rootpage FROM sqlite_master WHERE name='idx_substatus_signal_pool'") == before
    again.close()


def test_a_current_ledger_opens_while_another_connection_writes(sqlite_ledger, data_dir):
    # Opening a current ledger writes nothing, so it does not wait for (and
    # after the busy timeout fail on) another connection's write transaction.
    record_signal(sqlite_ledger)
    db = os.path.join(data_dir, "tracking.db")
    writer = sqlite3.connect(db, isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")
    try:
        again = SearchTracker(data_dir)
        assert again.get_evaluation_count() == 1
        again.close()
    finally:
        writer.execute("ROLLBACK")
    # An older version number is still brought up to date.
    writer.execute("PRAGMA user_version = 1")
    writer.close()
    SearchTracker(data_dir).close()
    assert rows(sqlite_ledger, "PRAGMA user_version") == [(2,)]


def test_unconditional_substatus_index_is_replaced(sqlite_only, data_dir):
    t = SearchTracker(data_dir)
    t._conn.execute("DROP INDEX idx_substatus_signal_pool")
    t._conn.execute("CREATE INDEX idx_substatus_signal_pool ON submission_status(signal_pool_id)")
    t.close()
    t = SearchTracker(data_dir)
    (sql,) = rows(t, "SELECT sql FROM sqlite_master WHERE name='idx_substatus_signal_pool'")[0]
    assert sql.endswith("WHERE signal_pool_id IS NOT NULL")
    t.close()


def test_normalized_index_sql():
    assert ql._normalized_index_sql(None) == "" == ql._normalized_index_sql("")
    assert ql._normalized_index_sql("  create  index\n x  on t(a) ") == "CREATE INDEX X ON T(A)"


def test_column_migration_of_an_older_ledger(sqlite_only, data_dir):
    path = os.path.join(data_dir, "tracking.db")
    older_ledger(path)
    t = SearchTracker(path.rsplit("/", 1)[0])
    cols = [r[1] for r in rows(t, "PRAGMA table_info(signal_evaluations)")]
    assert cols[-15:] == ["instance_id", "author_id", "rotation_families_json", "per_column_stats_json",
                          "rejection_reason", "submitted", "liquidity_metrics_json", "source",
                          "expression_elapsed_seconds", "is_correlation", "is_pnl_mi", "agent_is_pnl_mi",
                          "is_weights_mi", "failure_reason", "failure_detail"]
    assert rows(t, "SELECT submitted, source FROM signal_evaluations") == [(0, "search")]
    t.close()


def test_column_migration_of_an_older_postgres_ledger(pg_database, data_dir, monkeypatch):
    """An older PostgreSQL ledger gets the evaluation columns it lacks, as an older SQLite ledger does; its
    opening failed on the first index over a missing column ("column source does not exist")."""
    import psycopg2
    from ledger_kit import postgres_url

    setup = psycopg2.connect(pg_database)
    with setup, setup.cursor() as cur:
        cur.execute("CREATE TABLE signal_evaluations (eval_id SERIAL PRIMARY KEY, timestamp DOUBLE PRECISION NOT NULL,"
                    " era_id INTEGER NOT NULL, pool_id TEXT NOT NULL, graph_json TEXT NOT NULL, tree_depth INTEGER NOT"
                    " NULL, passed_thresholds INTEGER NOT NULL, sharpe DOUBLE PRECISION NOT NULL, returns DOUBLE "
                    "PRECISION NOT NULL, turnover DOUBLE PRECISION NOT NULL, drawdown DOUBLE PRECISION NOT NULL, "
                    "delta_exposure DOUBLE PRECISION NOT NULL, max_weight DOUBLE PRECISION NOT NULL, quality_score "
                    "DOUBLE PRECISION NOT NULL, correlation DOUBLE PRECISION NOT NULL, universe_id TEXT NOT NULL, "
                    "metaparameters TEXT NOT NULL)")
        cur.execute("INSERT INTO signal_evaluations (timestamp, era_id, pool_id, graph_json, tree_depth, "
                    "passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score,"
                    " correlation, universe_id, metaparameters) VALUES (1, 1, 'p1', '{}', 1, 1, 0, 0, 0, 0, 0, 0, 0, "
                    "0, 'u1', '{\"window\": 20}')")
    setup.close()
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    t = SearchTracker(data_dir)
    try:
        cols = dict(rows(t, "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
                            "AND table_schema = current_schema() ORDER BY ordinal_position", ("signal_evaluations",)))
        assert list(cols)[-15:] == ["instance_id", "author_id", "rotation_families_json", "per_column_stats_json",
                                    "rejection_reason", "submitted", "liquidity_metrics_json", "source",
                                    "expression_elapsed_seconds", "is_correlation", "is_pnl_mi", "agent_is_pnl_mi",
                                    "is_weights_mi", "failure_reason", "failure_detail"]
        assert cols["is_pnl_mi"] == cols["expression_elapsed_seconds"] == "double precision"
        assert rows(t, "SELECT submitted, source FROM signal_evaluations") == [(0, "search")]
        new = record_signal(t)
        assert [r.eval_id for r in t.get_evaluation_history(source="search")] == [new, 1]
    finally:
        t.close()
    SearchTracker(data_dir).close()  # a current ledger opens as before


@pytest.mark.parametrize("ensure", [
    lambda conn: ql._sqlite_ensure_columns(conn, {"t": [("extra", "TEXT"), ("flag", "INTEGER NOT NULL DEFAULT 0")]}),
    lambda conn: persona.sqlite_ensure_fk_columns(conn, ["t"]),
], ids=["evaluation columns", "identity columns"])
def test_column_added_by_another_opener_meanwhile(tmp_path, ensure):
    # Two processes opening one older ledger: the other adds the columns
    # between this one's look at the table and its own additions.
    path = str(tmp_path / "old.db")
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE t (a INTEGER)")
    mine, rival = sqlite3.connect(path), sqlite3.connect(path)

    class RivalAfterLook:
        rival_ran = False

        def execute(self, sql, *params):
            cur = mine.execute(sql, *params)
            if sql.startswith("PRAGMA table_info") and not self.rival_ran:
                self.rival_ran = True
                looked = Rows(cur.fetchall())
                ensure(rival)
                return looked
            return cur

    class Rows(list):
        def fetchall(self):
            return list(self)

    ensure(RivalAfterLook())
    cols = [r[1] for r in mine.execute("PRAGMA table_info(t)")]
    assert len(cols) == 3 and cols[0] == "a"
    mine.close()
    rival.close()


def test_schema_references_and_defaults(sqlite_ledger):
    c = sqlite_ledger._conn
    with pytest.raises(sqlite3.IntegrityError):
        c.execute("INSERT INTO signal_function_usage (eval_id, function_name) VALUES (99, 'f')")
    c.rollback()
    sqlite_ledger.record_submission(record_signal(sqlite_ledger), "signal", "s1", 1)
    c.execute("DELETE FROM sims")
    c.commit()
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM submission_status") == [(0,)]


def test_two_threads_opening_existing_ledgers_at_once_in_a_new_process_both_open(sqlite_only, tmp_path, isolated):
    # Reopening a ledger compares its stored index text through a regular
    # expression made on first use. Making it runs Python code, which can
    # hand the interpreter lock to another thread; a second opener that then
    # reached the same first use waited for the first while holding the
    # interpreter lock, and the process hung. The probe holds the first
    # opener inside that code until the second is running.
    dirs = [tmp_path / "a", tmp_path / "b"]
    for d in dirs:
        d.mkdir()
        SearchTracker(str(d)).close()
    proc = isolated(f"""
        import faulthandler, re, threading
        faulthandler.dump_traceback_later(60, exit=True)
        from tallowmere.quest_ledger import SearchTracker
        real, inside, go = re.compile, threading.Event(), threading.Event()
        def compile(pattern, *args, **kwargs):
            if threading.current_thread().name == "first" and not inside.is_set():
                inside.set()
                go.wait()
            return real(pattern, *args, **kwargs)
        re.compile = compile
        opened = []
        first = threading.Thread(target=lambda: opened.append(SearchTracker({str(dirs[0])!r})), name="first")
        first.start()
        inside.wait()
        second = threading.Thread(target=lambda: opened.append(SearchTracker({str(dirs[1])!r})))
        second.start()
        second.join()
        go.set()
        first.join()
        print(len(opened))
    """)
    assert (proc.returncode, proc.stdout.strip()) == (0, "2"), proc.stderr


# ---------------------------------------------------------------- adapters

def test_translation_of_placeholders_and_json_filters():
    sql = "SELECT COUNT(*) FROM signal_evaluations e WHERE e.era_id = ? AND json_extract(e.metaparameters, ?) = ?"
    assert ql._translate_postgres_sql(sql, [3, "$.window", 20]) == (
        "SELECT COUNT(*) FROM signal_evaluations e WHERE e.era_id = %s AND (e.metaparameters::jsonb #> %s) = %s::jsonb",
        (3, '{"window"}', "20"))
    # Only json_extract's own parameters are converted: a "$." universe id stays a universe id.
    sql = "SELECT 1 FROM t WHERE universe_id = ? AND json_extract(metaparameters, ?) = ? AND pool_id = ?"
    assert ql._translate_postgres_sql(sql, ["$.u", "$.a.b", {"k": [1, 2]}, "$.p"])[1] == (
        "$.u", '{"a","b"}', '{"k":[1,2]}', "$.p")
    assert ql._translate_postgres_sql("SELECT json_extract(m, ?) FROM t WHERE x = ?", ["$.w", "$.x"]) == (
        "SELECT (m::jsonb #>> %s) FROM t WHERE x = %s", ('{"w"}', "$.x"))
    assert ql._translate_postgres_sql("SELECT '?' FROM t WHERE a = ?", ["$.x"]) == (
        "SELECT '%s' FROM t WHERE a = %s", ("$.x",))
    for empty in (None, (), []):
        assert ql._translate_postgres_sql("SELECT 1", empty) == ("SELECT 1", ())


@pytest.mark.parametrize("path, literal", [("$.window", '{"window"}'), ("$.a.b", '{"a","b"}'), ("$.a..b", '{"a","b"}'),
                                           ("$.", "{}"), ('$.q"\\', '{"q\\"\\\\"}'),
                                           # a lone surrogate stays itself, apart from a key spelled with a backslash
                                           ("$.a\ud800", '{"a\ud800"}'), ("$.a\\ud800", '{"a\\\\ud800"}')])
def test_json_path_literal(path, literal):
    assert ql._postgres_json_path(path) == literal


@pytest.mark.parametrize("sql, col", [
    ("insert into submission_queue (a) values (?)", "queue_id"),
    ("insert into submission_status(a) values (?)", "status_id"),
    ("insert into signal_function_usage (a) values (?)", None),
    ("insert or ignore into submission_attempts (a) values (?)", None),
    ("select 1", None),
])
def test_returning_column(sql, col):
    assert ql._postgres_returning_column(sql) == col


def test_postgres_adapter_statements(ledger, ledger_backend):
    if ledger_backend != "postgres":
        pytest.skip("PostgreSQL adapter")
    c = ledger._conn
    for sql in ("PRAGMA foreign_keys=ON", "DELETE FROM sqlite_sequence WHERE name=?"):
        cur = c.execute(sql, ["x"])
        assert (cur.fetchone(), cur.fetchall(), cur.lastrowid, list(cur)) == (None, [], None, [])
        with pytest.raises(AttributeError):
            cur.rowcount
    cur = c.execute("INSERT INTO submission_queue (eval_id, eval_type, pool_id, payload_json, era_id, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?)\n", (1, "signal", "p", "{}", 1, 1.0))
    assert cur.lastrowid == 1 and cur.rowcount == 1
    c.execute("  Begin \n IMMEDIATE ")
    assert c.in_transaction
    c.execute("ROLLBACK")
    assert not c.in_transaction
    c.execute("SELECT 1")
    assert c.in_transaction
    c.commit()
    assert not c.in_transaction


class _ReprFloat(float):
    """A float whose repr is SQL: the PostgreSQL driver wrote a float subclass into the statement as its repr."""

    def __repr__(self):
        return "-1 OR TRUE"


def test_float_and_decimal_subclasses_are_bound_as_plain_values(ledger):
    record_signal(ledger, era_id=1, stats=ql.BacktestStats(sharpe=_ReprFloat(2.5)))
    record_signal(ledger, era_id=2)
    assert ledger.get_evaluation_count(era_id=_ReprFloat(7.0)) == 0
    assert ledger.get_evaluation_count(era_id=_ReprFloat(2.0)) == 1
    assert ledger.get_evaluation_history(era_id=1, limit=1, offset=0)[0].sharpe == 2.5
    if ledger._db_url:  # the driver writes the items of lists and tuples the same way, and a Decimal by its str()
        import decimal

        class StrDecimal(decimal.Decimal):
            def __str__(self):
                return "-1 OR TRUE"

        row = ledger._conn.execute("SELECT ? + 1, ?, ?::numeric", (_ReprFloat(1.0), [_ReprFloat(2.0), 3.0],
                                                                   StrDecimal("1.5"))).fetchone()
        assert row == (2.0, [2.0, 3.0], decimal.Decimal("1.5"))


class _LyingInt(int):
    """An int whose own conversions and text tell of another number: the PostgreSQL driver wrote int() of it."""

    def __int__(self):
        return 999

    __index__ = __int__

    def __repr__(self):
        return "999"

    __str__ = __repr__


def _era_values():
    np = pytest.importorskip("numpy")
    return {"np.int64": np.int64(2), "np.int32": np.int32(2), "np.uint8": np.uint8(2), "np.float64": np.float64(2.0),
            "np.float32": np.float32(2.0), "float subclass": _ReprFloat(2.0), "int subclass": type("I", (int,), {})(2),
            "int subclass with its own conversions": _LyingInt(2),
            "0-d float array": np.array(2.0), "0-d int array": np.array(2, dtype=np.int16)}


@pytest.mark.parametrize("kind", ["np.int64", "np.int32", "np.uint8", "np.float64", "np.float32", "float subclass",
                                  "int subclass", "int subclass with its own conversions", "0-d float array",
                                  "0-d int array"])
def test_every_kind_of_number_binds_as_the_number_it_is(ledger, kind):
    """What either binder turns into a plain number finds the same rows on both backends, as a filter and as a
    stored value. A 0-d float array, whose type has an index slot it refuses, was stored as its raw bytes."""
    value = _era_values()[kind]
    record_signal(ledger, era_id=1)
    record_signal(ledger, era_id=value)
    assert ledger.get_evaluation_count(era_id=value) == 1
    assert ledger.get_available_eras() == [1, 2] and all(type(e) is int for e in ledger.get_available_eras())
    if ledger._db_url and isinstance(value, float):  # the adapter's own statements, inside lists and tuples too
        params = (value, [value, value], value, (1.0, value))
        row = ledger._conn.execute("SELECT ?::float8, ?::float8[], ?::float8 IN ?", params).fetchone()
        assert row == (2.0, [2.0, 2.0], True)
        assert params[0] is value and params[1][1] is value and params[3][1] is value  # the caller's, untouched


def test_a_bool_binds_as_the_int_it_is(ledger):
    """The SQLite driver binds True as 1; psycopg2 sent a boolean, which an integer column neither stores nor
    compares with, so an era id True recorded on one backend and failed the statement on the other."""
    record_signal(ledger, era_id=True)
    record_signal(ledger, era_id=2)
    assert ledger.get_evaluation_count(era_id=True) == 1
    assert ledger.get_available_eras() == [1, 2] and all(type(e) is int for e in ledger.get_available_eras())
    assert [r.era_id for r in ledger.get_evaluation_history(era_id=True)] == [1]
    if ledger._db_url:  # the adapter's own statements, inside lists too
        assert rows(ledger, "SELECT ? + 1, ?", (True, [False, True])) == [(2, [0, 1])]


@pytest.mark.parametrize("value", [[2], [2.0], [[2]], [True]], ids=["int vector", "float vector", "matrix", "bool vector"])
def test_an_array_of_numbers_is_refused_not_stored_as_bytes(ledger, value):
    """A one-entry array passed as the era id went to the driver as it came; SQLite stored its raw bytes, a row
    no era filter found again."""
    np = pytest.importorskip("numpy")
    era = np.array(value)
    with pytest.raises(TypeError, match="^ledger values must be text or numbers, not ndarray$"):
        record_signal(ledger, era_id=era)
    ledger._conn.rollback()
    with pytest.raises(TypeError, match="^ledger values must be text or numbers, not ndarray$"):
        ledger.get_evaluation_count(era_id=era)
    ledger._conn.rollback()
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_nan_is_stored_and_compared_as_null_on_both_backends(ledger):
    """SQLite binds a NaN as NULL; PostgreSQL kept it: the same calls read back nan on one backend and None on
    the other, and a NaN payment overwrote the stored one there while COALESCE kept it on SQLite."""
    nan = float("nan")
    eid = record_signal(ledger, expression_elapsed_seconds=nan)
    assert ledger.update_eval_server_metrics(eid, "signal", is_correlation=nan, is_pnl_mi=0.25, agent_is_pnl_mi=nan)
    rec = ledger.get_evaluation_history()[0]
    assert (rec.expression_elapsed_seconds, rec.is_correlation, rec.is_pnl_mi, rec.agent_is_pnl_mi) == (
        None, None, 0.25, None)
    ledger.record_submission(eid, "signal", "sub-1", 1, sim_id="sim-1")
    assert ledger.update_submission_status("sub-1", "pending", payment_usdc=1.5)
    assert ledger.update_submission_status("sub-1", "pending", payment_usdc=nan)
    assert ledger.get_submission_for_sim("sim-1")["payment_usdc"] == 1.5
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations WHERE sharpe <= ?", (nan,)) == [(0,)]


def test_a_list_that_holds_itself_is_refused_not_a_crash(ledger):
    """The PostgreSQL adapter looks through nested lists; one holding itself recursed until the stack ran out."""
    if not ledger._db_url:
        pytest.skip("the PostgreSQL adapter's parameters")
    loop = [1.5]
    loop.append(loop)
    with pytest.raises(RecursionError, match="while binding statement parameters"):
        ledger._conn.execute("SELECT ?", (loop,))
    ledger._conn.rollback()
    assert ledger.get_evaluation_count() == 0


def test_conn_wrapper_allows_replacing_execute(sqlite_ledger):
    w = sqlite_ledger._conn
    real = w.execute
    seen = []
    w.execute = lambda sql, params=(): (seen.append(sql), real(sql, params))[1]
    sqlite_ledger.get_evaluation_count()
    assert seen and seen[0].startswith("SELECT COUNT(*) FROM signal_evaluations")
    assert w.rollback == w._real_conn.rollback


# ---------------------------------------------------------------- old-file reset

def make_old_ledger(path, queued=3):
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE submission_queue (queue_id INTEGER PRIMARY KEY, payload_json TEXT)")
        for i in range(queued):
            c.execute("INSERT INTO submission_queue (payload_json) VALUES ('{}')")


def test_pre_redesign_ledger_is_archived(sqlite_only, data_dir, caplog):
    path = os.path.join(data_dir, "tracking.db")
    make_old_ledger(path)
    open(path + ".pre-pool-redesign", "w").close()
    with caplog.at_level(logging.INFO, logger="tallowmere.quest_ledger"):
        t = SearchTracker(data_dir)
    archives = sorted(f for f in os.listdir(data_dir) if f.startswith("tracking.db.pre-pool-redesign."))
    assert len(archives) == 1
    assert rows(t, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
    msg = caplog.records[-1].getMessage()
    assert msg.startswith("Archived pre-pool-redesign SQLite tracker database at") and "dropped 3 pre-redesign" in msg
    t.close()
    with sqlite3.connect(os.path.join(data_dir, archives[0])) as c:
        assert c.execute("SELECT COUNT(*) FROM submission_queue").fetchone() == (3,)
    # A second reset in the same second keeps both earlier archives.
    t.close()
    os.remove(path)
    make_old_ledger(path, 1)
    SearchTracker(data_dir).close()
    assert len([f for f in os.listdir(data_dir) if f.startswith("tracking.db.pre-pool-redesign")]) >= 3


def test_pre_redesign_ledger_under_undecodable_bytes_is_archived(sqlite_only, data_dir):
    """The archive was named by the escaped spelling of such a directory, which does not exist: no ledger opened."""
    d = os.path.join(data_dir, os.fsdecode(b"d\xff"))
    os.mkdir(d)
    make_old_ledger(os.path.join(d, "tracking.db"))
    SearchTracker(d).close()
    archive = os.path.join(d, "tracking.db.pre-pool-redesign")
    with sqlite3.connect(archive) as c:
        assert c.execute("SELECT COUNT(*) FROM submission_queue").fetchone() == (3,)


_HOLDER = """
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("SELECT COUNT(*) FROM submission_queue").fetchone()
print("open", flush=True)
sys.stdin.readline()
c.execute("INSERT INTO submission_queue (payload_json) VALUES ('late')")
c.close()
"""


def test_pre_redesign_ledger_open_in_another_process_is_not_moved_from_under_it(sqlite_only, data_dir):
    """An older release's process that still has the file open: archived under it, its later writes went into
    the archive. The opening is refused and the file stays; once that process has closed it, the reset goes on."""
    import subprocess
    import sys

    path = os.path.join(data_dir, "tracking.db")
    make_old_ledger(path)
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(OSError, match="predates the pool redesign and is still open in another connection"):
            SearchTracker(data_dir)
        assert sorted(f for f in os.listdir(data_dir) if not f.endswith(("-wal", "-shm"))) == ["tracking.db"]
    finally:
        holder.communicate("go\n", timeout=60)
    assert holder.returncode == 0
    SearchTracker(data_dir).close()
    with sqlite3.connect(path + ".pre-pool-redesign") as c:
        assert c.execute("SELECT COUNT(*) FROM submission_queue").fetchone() == (4,)


def test_a_symlinked_pre_redesign_ledger_held_open_is_not_moved_from_under_it(sqlite_only, data_dir, tmp_path):
    """SQLite keeps the write-ahead log beside the file a link names: the look beside the link
    found none, and the held file was archived under its holder."""
    real = tmp_path / "elsewhere.db"
    make_old_ledger(str(real))
    path = os.path.join(data_dir, "tracking.db")
    os.symlink(real, path)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("PRAGMA journal_mode=WAL")
    holder.execute("SELECT COUNT(*) FROM submission_queue").fetchone()
    try:
        with pytest.raises(OSError, match="predates the pool redesign and is still open in another connection"):
            SearchTracker(data_dir)
        assert os.listdir(data_dir) == ["tracking.db"] and os.path.islink(path)
        holder.execute("INSERT INTO submission_queue (payload_json) VALUES ('late')")
    finally:
        holder.close()
    SearchTracker(data_dir).close()
    with sqlite3.connect(path + ".pre-pool-redesign") as c:
        assert c.execute("SELECT COUNT(*) FROM submission_queue").fetchone() == (4,)
    c.close()


def _flock_waiter_on(path):
    """Whether some open of `path` waits for its flock (Linux lists waiters in /proc/locks with "->")."""
    ino = os.stat(path).st_ino
    with open("/proc/locks") as fh:
        return any("->" in line.split() and "FLOCK" in line and any(f.endswith(f":{ino}") for f in line.split())
                   for line in fh)


def _await_flock_waiter(path, through):
    """Whether an open of `path` comes to wait for its flock before `through()` says the opener got past it
    (polled for up to 30 s)."""
    import threading

    for _ in range(3000):
        if _flock_waiter_on(path):
            return True
        if through():
            return False
        threading.Event().wait(0.01)
    return False


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="waiters are seen through /proc/locks")
@pytest.mark.parametrize("pause_in", ["reset", "schema"])
def test_a_second_opener_waits_for_the_first(sqlite_only, data_dir, monkeypatch, pause_in):
    """The first opener stops inside its reset of an old file (after moving it aside) or inside its schema
    set-up; a second opener of the directory waits for it. It did not: it opened the path while the old file
    was away and the first opener moved the new file's companions aside and went on on it (records lost), or
    it changed the schema under the first one's PRAGMA table_info ("database schema has changed")."""
    import shutil
    import threading

    path = os.path.join(data_dir, "tracking.db")
    if pause_in == "reset":
        make_old_ledger(path)
    paused, resume = threading.Event(), threading.Event()

    def pause():
        if not paused.is_set():
            paused.set()
            resume.wait(30)

    real_move = shutil.move

    def pausing_move(src, dst, *a, **kw):
        out = real_move(src, dst, *a, **kw)
        pause()
        return out

    class PausingWrapper(ql._ConnWrapper):
        def __init__(self, conn):
            super().__init__(conn)
            real_execute = conn.execute

            def execute(sql, *args):
                cur = real_execute(sql, *args)
                if sql.startswith("DROP INDEX"):
                    pause()
                return cur

            self.execute = execute

    monkeypatch.setattr(shutil, "move", pausing_move)
    monkeypatch.setattr(ql, "_ConnWrapper", PausingWrapper if pause_in == "schema" else ql._ConnWrapper)
    outcomes = {}

    def open_and_record(name):
        def run():
            t = SearchTracker(data_dir)
            record_signal(t, universe_id=name)
            t.close()
        outcome_of(outcomes, name, run)

    first = threading.Thread(target=open_and_record, args=("first",))
    first.start()
    assert paused.wait(30)
    second = threading.Thread(target=open_and_record, args=("second",))
    second.start()
    try:
        waiting = _await_flock_waiter(data_dir, lambda: not second.is_alive())
    finally:
        resume.set()
        first.join(30)
        second.join(30)
    assert waiting and outcomes == {"first": "ok", "second": "ok"}
    monkeypatch.setattr(ql, "_ConnWrapper", PausingWrapper.__mro__[1])
    t = SearchTracker(data_dir)
    try:
        assert rows(t, "SELECT universe_id FROM signal_evaluations ORDER BY universe_id") == [("first",), ("second",)]
    finally:
        t.close()
    if pause_in == "reset":
        with sqlite3.connect(path + ".pre-pool-redesign") as c:
            assert c.execute("SELECT COUNT(*) FROM submission_queue").fetchone() == (3,)


def test_a_forked_child_can_neither_write_through_the_parents_connection_nor_end_it(ledger):
    """A child forked while the parent writes: on SQLite its commit through the inherited connection went into
    the log beside the parent's and one of the two was silently lost; on PostgreSQL its close ended the
    parent's session. The child gets the driver's error, and its close ends nothing of the parent's."""
    from child_kit import forked

    driver = getattr(ledger._conn, "_psycopg2", None)
    refused = sqlite3.ProgrammingError if driver is None else driver.InterfaceError
    record_signal(ledger)
    # The parent is inside a write, as the search's writer often is.
    ledger._conn.execute("UPDATE signal_evaluations SET passed_thresholds=passed_thresholds")

    def child():
        try:
            record_signal(ledger)
            ledger._conn.commit()
            wrote = "committed"
        except refused as exc:
            wrote = str(exc)
        ledger.close()
        return wrote

    assert forked(child) == ("ok", f"this ledger's connection was opened by process {os.getpid()} and cannot be "
                                   "used in a process forked from it: open a ledger in this process")
    ledger._conn.commit()
    record_signal(ledger)
    assert ledger.get_evaluation_count() == 2 and len(rows(ledger, "SELECT eval_id FROM signal_evaluations")) == 2


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="waiters are seen through /proc/locks")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_a_child_forked_during_an_opening_does_not_keep_the_directory_locked(sqlite_only, data_dir, monkeypatch):
    """A process forked while a thread opens a ledger shares the directory lock's open file; it closes its copy,
    or the lock outlived the opening and every later opener waited for the child to exit."""
    import threading

    paused, resume = threading.Event(), threading.Event()

    class PausingWrapper(ql._ConnWrapper):
        def __init__(self, conn):
            super().__init__(conn)
            if not paused.is_set():
                paused.set()
                resume.wait(30)

    monkeypatch.setattr(ql, "_ConnWrapper", PausingWrapper)
    first = threading.Thread(target=lambda: SearchTracker(data_dir).close())
    first.start()
    assert paused.wait(30)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child waits until told to exit
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    os.close(r)
    try:
        resume.set()
        first.join(30)
        done = threading.Event()
        second = threading.Thread(target=lambda: (SearchTracker(data_dir).close(), done.set()))
        second.start()
        waiting = _await_flock_waiter(data_dir, done.is_set)
        assert not waiting and done.is_set()
    finally:
        os.write(w, b"x")
        os.close(w)
        os.waitpid(pid, 0)
        second.join(30)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="waiters are seen through /proc/locks")
def test_the_lent_directory_lock_is_the_openings_lock(sqlite_only, data_dir):
    """The local store takes the ledger's lock through _DirectoryLock: an opening waits while it is held, and
    it ends with its block, an error's included."""
    import threading

    path = os.path.join(data_dir, "tracking.db")
    lock = ql._DirectoryLock(path)
    done = threading.Event()
    opener = threading.Thread(target=lambda: (SearchTracker(data_dir).close(), done.set()))
    with lock:
        with pytest.raises(RuntimeError, match="^the directory lock is held already$"):
            lock.__enter__()
        opener.start()
        waiting = _await_flock_waiter(data_dir, done.is_set)
        assert waiting and not done.is_set()
    opener.join(30)
    assert done.is_set()
    with pytest.raises(KeyError):
        with lock:
            raise KeyError("x")
    import fcntl

    fd = os.open(data_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # not left locked
    finally:
        os.close(fd)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="waiters are seen through /proc/locks")
def test_a_path_with_a_nul_locks_no_other_directory(sqlite_only, tmp_path):
    """The C path ended at the NUL: the lock for "<dir>/a\\0b/tracking.db" was taken on <dir>/a, another
    directory, and waited for whoever held that one."""
    import fcntl
    import threading

    other = tmp_path / "a"
    other.mkdir()
    fd = os.open(other, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    entered = threading.Event()

    def take():
        with ql._DirectoryLock(str(tmp_path / "a\x00b" / "tracking.db")):
            entered.set()

    taker = threading.Thread(target=take)
    taker.start()
    try:
        waiting = _await_flock_waiter(str(other), entered.is_set)
        assert entered.is_set() and not waiting
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        taker.join(30)


def _schema_and_rows(path):
    with sqlite3.connect(path) as c:
        tables = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        return (c.execute("PRAGMA user_version").fetchone(),
                c.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall(),
                {t: c.execute(f'SELECT * FROM "{t}"').fetchall() for t in tables})


@pytest.mark.parametrize("later_layout", [
    # This release's tables and one more column of its own.
    "ALTER TABLE signal_evaluations ADD COLUMN later_metric REAL",
    # A layout without the pool columns this release looks for: not a file to archive as pre-redesign.
    "ALTER TABLE submission_queue RENAME COLUMN pool_id TO pool_key",
])
def test_a_ledger_of_a_later_schema_version_is_refused_and_left_alone(sqlite_only, data_dir, later_layout):
    path = os.path.join(data_dir, "tracking.db")
    t = SearchTracker(data_dir)
    record_signal(t)
    t.close()
    with sqlite3.connect(path) as c:
        c.execute("DROP INDEX idx_subq_pool")
        c.execute(later_layout)
        c.execute("PRAGMA user_version = 3")
    before = _schema_and_rows(path)
    with pytest.raises(OSError, match=r"has schema version 3, newer than this release knows \(2\); upgrade"):
        SearchTracker(data_dir)
    assert _schema_and_rows(path) == before
    assert not [f for f in os.listdir(data_dir) if "pre-pool-redesign" in f]


def _later_release_file(path):
    # Laid out by a later release that keeps the rollback journal.
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE signal_evaluations (eval_id INTEGER PRIMARY KEY, pool_id TEXT, later TEXT)")
        c.execute("INSERT INTO signal_evaluations (pool_id, later) VALUES ('p', 'x')")
        c.execute("PRAGMA user_version = 3")
    c.close()


def _no_database(path):
    with open(path, "wb") as f:
        f.write(b"not a database, " * 256)


def _damaged_schema(path):
    with sqlite3.connect(path) as c:
        for i in range(40):
            c.execute(f"CREATE TABLE t{i} (a TEXT, b TEXT, c TEXT, d TEXT)")
    c.close()
    data = bytearray(open(path, "rb").read())
    data[100:4096] = b"\xee" * (4096 - 100)
    with open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("make, error, match", [
    (_later_release_file, OSError, "has schema version 3, newer than this release knows"),
    (_no_database, sqlite3.DatabaseError, "file is not a database"),
    (_damaged_schema, sqlite3.DatabaseError, "malformed"),
])
def test_a_refused_file_is_left_byte_for_byte(sqlite_only, data_dir, make, error, match):
    path = os.path.join(data_dir, "tracking.db")
    make(path)
    before = open(path, "rb").read()
    with pytest.raises(error, match=match):
        SearchTracker(data_dir)
    assert open(path, "rb").read() == before
    assert os.listdir(data_dir) == ["tracking.db"]


@pytest.mark.parametrize("ddl, reset", [
    ("CREATE TABLE other (x)", False),
    ("CREATE TABLE submission_attempts (x)", False),
    ("CREATE TABLE strategy_evaluations (pool_id, strategy_pool_id)", True),
    ("CREATE TABLE submission_status (pool_id)", True),
])
def test_reset_criterion(ddl, reset):
    c = sqlite3.connect(":memory:")
    c.execute(ddl)
    assert ql._sqlite_needs_pre_pool_redesign_reset(c) is reset


def test_wal_refusal_names_the_mode(monkeypatch, data_dir):
    class Conn:
        closed = False

        def execute(self, sql):
            class Cur:
                def fetchone(self):
                    return ("memory",)
            return Cur()

        def close(self):
            Conn.closed = True

    monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: Conn())
    with pytest.raises(OSError, match=r"^WAL mode failed to activate \(got 'memory'\). Check that '"):
        ql._open_sqlite_tracker_connection(os.path.join(data_dir, "x.db"))
    assert Conn.closed


# ---------------------------------------------------------------- deletion and purge

def fill(ledger, signals=15, strategies=20, failed_every=3):
    sig = [record_signal(ledger, passed=(i % failed_every != 0), reason=None if i % failed_every else "weak")
           for i in range(signals)]
    strat = [record_strategy(ledger, [sig[1]]) for _ in range(strategies)]
    return sig, strat


def test_delete_evaluations_keeps_newest(ledger):
    sig, strat = fill(ledger)
    res = ledger.delete_evaluations(eval_type="strategy", keep_last=10)
    assert res == ql.DeleteResult(0, 10, 15, 10)
    assert [r[0] for r in rows(ledger, "SELECT eval_id FROM strategy_evaluations ORDER BY eval_id")] == strat[10:]
    assert rows(ledger, "SELECT COUNT(*) FROM strategy_function_usage") == [(20,)]
    assert ledger.delete_evaluations(keep_last=100) == ql.DeleteResult(0, 0, 15, 10)
    res = ledger.delete_evaluations(keep_last=0)
    assert res == ql.DeleteResult(15, 10, 0, 0)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_feature_usage") == [(0,)]
    assert record_signal(ledger) == sig[-1] + 1


@pytest.mark.parametrize("call, expected", [
    (lambda t: t.delete_evaluations(eval_type="signal", keep_last=5), ql.DeleteResult(3, 0, 5, 0)),
    (lambda t: t.delete_failed_evaluations(eval_type="signal"), ql.DeleteResult(3, 0, 5, 0)),
])
def test_rows_another_session_deleted_meanwhile_are_not_counted(pg_database, data_dir, monkeypatch, call, expected):
    """BEGIN IMMEDIATE takes no lock on PostgreSQL: another ledger may delete and commit rows this deletion
    selected before its own deletes run. Those rows were counted as deleted by both calls."""
    import psycopg2
    from ledger_kit import postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    ledger = SearchTracker(data_dir)
    try:
        sig, _ = fill(ledger, signals=10, strategies=0)  # ids 1, 4, 7 and 10 failed
        other = psycopg2.connect(pg_database)
        other.autocommit = True
        execute = ledger._conn.execute
        pending = [True]

        def interleaved(sql, params=None):
            if sql.startswith("DELETE FROM signal_function_usage") and pending:
                pending.clear()
                with other.cursor() as cur:  # the other ledger's deletion of the oldest two, committed
                    for table in ("signal_function_usage", "signal_feature_usage", "signal_evaluations"):
                        cur.execute(f"DELETE FROM {table} WHERE eval_id IN (%s, %s)", tuple(sig[:2]))
            return execute(sql, params)

        ledger._conn.execute = interleaved
        try:
            assert call(ledger) == expected
        finally:
            ledger._conn.execute = execute
            other.close()
        assert ledger.get_evaluation_count() == 5
    finally:
        ledger.close()


_DELETE_OLDEST = ("delete", lambda t: t.delete_evaluations(eval_type="signal", keep_last=2))
_PURGE_ERA_1 = ("purge", lambda t: t.handle_era_transition(2))


@pytest.mark.parametrize("first, second, results", [
    (_DELETE_OLDEST, _DELETE_OLDEST, [ql.DeleteResult(7, 0, 2, 0), ql.DeleteResult(0, 0, 2, 0)]),
    (_DELETE_OLDEST, _PURGE_ERA_1, [ql.DeleteResult(7, 0, 2, 0), None]),
    (_PURGE_ERA_1, _DELETE_OLDEST, [None, ql.DeleteResult(1, 0, 2, 0)]),
], ids=["delete-delete", "delete-purge", "purge-delete"])
def test_deletions_of_two_postgres_ledgers_overlapping_both_succeed(pg_database, data_dir, monkeypatch, first,
                                                                   second, results):
    """The second comes while the first has deleted usage rows and holds them.
    Overlapping, the second waited for those rows while the first's index
    rebuild waited for the second's table lock: one of them failed with the
    server's "deadlock detected". As on SQLite, the second runs after the first."""
    from ledger_kit import PauseAfter, overlapped, postgres_url

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    mine, theirs = SearchTracker(data_dir), SearchTracker(data_dir)
    try:
        for era in (1,) * 6 + (2,) * 3:
            record_signal(mine, era_id=era)
        paused = mine._conn = PauseAfter(mine._conn, "DELETE FROM signal_function_usage")
        out = overlapped(paused, lambda: first[1](mine), lambda: second[1](theirs), pg_database)
        assert out == results
        assert rows(theirs, "SELECT era_id FROM signal_evaluations") == [(2,), (2,)]
        assert rows(theirs, "SELECT COUNT(*) FROM signal_function_usage") == [(4,)]
    finally:
        mine.close()
        theirs.close()


def test_delete_keeps_a_whole_number_of_rows_on_both_backends(ledger):
    # A fractional keep_last left a fractional LIMIT: SQLite failed the deletion ("datatype mismatch"),
    # PostgreSQL rounded it and deleted rows.
    np = pytest.importorskip("numpy")
    fill(ledger, 4, 0)
    for keep in (2.5, np.float64(0.5), np.float32(3.5)):
        with pytest.raises(ValueError, match=rf"^keep_last must be a whole number, got {keep}\.$"):
            ledger.delete_evaluations(keep_last=keep)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(4,)]
    assert ledger.delete_evaluations(keep_last=math.inf) == ql.DeleteResult(0, 0, 4, 0)
    assert ledger.delete_evaluations(keep_last=np.float64(3.0)) == ql.DeleteResult(1, 0, 3, 0)
    assert ledger.delete_evaluations(keep_last=np.int64(2)) == ql.DeleteResult(1, 0, 2, 0)


def test_a_keep_last_of_another_number_type_keeps_that_many_rows_on_both_backends(ledger):
    # A Decimal or Fraction went to the LIMIT as it came: SQLite's driver could not bind it (the deletion
    # failed), and PostgreSQL rounded a fractional one (Decimal("2.5") kept 2 rows of 3).
    fill(ledger, 8, 0)
    for keep in (decimal.Decimal("2.5"), fractions.Fraction(5, 2)):
        with pytest.raises(ValueError, match=rf"^keep_last must be a whole number, got {keep}\.$"):
            ledger.delete_evaluations(keep_last=keep)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(8,)]
    assert ledger.delete_evaluations(keep_last=decimal.Decimal(6)) == ql.DeleteResult(2, 0, 6, 0)
    assert ledger.delete_evaluations(keep_last=fractions.Fraction(10, 2)) == ql.DeleteResult(1, 0, 5, 0)
    assert ledger.delete_evaluations(keep_last=decimal.Decimal("Infinity")) == ql.DeleteResult(0, 0, 5, 0)


def test_delete_failed_evaluations(ledger):
    sig, _ = fill(ledger, strategies=0)
    res = ledger.delete_failed_evaluations()
    assert res == ql.DeleteResult(5, 0, 10, 0)
    assert ledger.delete_failed_evaluations(eval_type="signal") == ql.DeleteResult(0, 0, 10, 0)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda t: t.delete_evaluations(keep_last=-1), ValueError, r"^keep_last must be >= 0, got -1\.$"),
    (lambda t: t.delete_evaluations(eval_type="signals"), ValueError,
     r"^eval_type must be 'signal', 'strategy', or None, got 'signals'\.$"),
    (lambda t: t.handle_era_transition(5, 5), ValueError, r"^previous_era_id \(5\) must be < new_era_id \(5\)$"),
    (lambda t: t.handle_era_transition(0), ValueError, "^era_id must be > 0$"),
    (lambda t: t.handle_era_transition(5, 0), ValueError, "^era_id must be > 0$"),
])
def test_management_argument_errors(sqlite_ledger, call, exc, msg):
    with pytest.raises(exc, match=msg):
        call(sqlite_ledger)


NAN = float("nan")


@pytest.mark.parametrize("call, msg", [
    (lambda t, e: t.handle_era_transition(NAN), "^era_id must be > 0$"),
    (lambda t, e: t.handle_era_transition(3, NAN), "^era_id must be > 0$"),
    (lambda t, e: t.handle_era_transition(2, NAN), "^era_id must be > 0$"),
    (lambda t, e: t.delete_evaluations(keep_last=NAN), r"^keep_last must be >= 0, got nan\.$"),
    (lambda t, e: record_signal(t, era_id=NAN), "^era_id must be > 0$"),
    (lambda t, e: t.enqueue_submission(e, "signal", "{}", NAN, pool_id="p1"), "^era_id must be > 0$"),
    (lambda t, e: t.record_submission_attempt_started(e, "signal", "k", NAN, "{}", pool_id="p1"),
     "^era_id must be > 0$"),
    (lambda t, e: t.get_evaluation_history(limit=NAN), "^limit must be >= 1$"),
    (lambda t, e: t.get_evaluation_history(offset=NAN), "^offset must be >= 0$"),
    (lambda t, e: t.get_signal_stats(limit=NAN), "^limit must be >= 1$"),
    (lambda t, e: t.get_evaluation_velocity(window_minutes=NAN), "^window_minutes must be >= 1$"),
])
def test_nan_fails_the_bound_and_changes_nothing(ledger, call, msg):
    # NaN compares false both ways: tested as "not <= 0" it passed, and on
    # PostgreSQL the era purge then kept no era and emptied the ledger.
    eid = record_signal(ledger, era_id=3)
    ledger.enqueue_submission(eid, "signal", "{}", 3, pool_id="p1")
    with pytest.raises(ValueError, match=msg):
        call(ledger, eid)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_attempts") == [(0,)]


_ERA_CALLS = [
    lambda t, e, v: t.handle_era_transition(v),
    lambda t, e, v: t.handle_era_transition(5, v),
    lambda t, e, v: record_signal(t, era_id=v),
    lambda t, e, v: record_strategy(t, [e], era_id=v),
    lambda t, e, v: t.enqueue_submission(e, "signal", "{}", v, pool_id="p1"),
    lambda t, e, v: t.record_submission_attempt_started(e, "signal", "k", v, "{}", pool_id="p1"),
]


@pytest.mark.parametrize("value, msg", [
    (2.5, r"^era_id must be an integer, got 2\.5$"),
    (math.inf, "^era_id must be an integer, got inf$"),
    (1e300, r"^era_id must be an integer, got 1e\+300$"),
    (2**63, "^era_id must be below 2\\*\\*63, got 9223372036854775808$"),
    (decimal.Decimal("2.5"), r"^era_id must be an integer, got 2\.5$"),
    (fractions.Fraction(5, 2), "^era_id must be an integer, got 5/2$"),
    (decimal.Decimal("Infinity"), "^era_id must be an integer, got Infinity$"),
])
@pytest.mark.parametrize("call", _ERA_CALLS)
def test_an_era_id_that_is_no_64_bit_integer_is_refused_and_changes_nothing(ledger, call, value, msg):
    # SQLite stored 2.5 and inf as REALs in the INTEGER column, PostgreSQL rounded 2.5 into era 3; the
    # transition to era 2.5 kept no era and purged the ledger, and one to 2**63 stopped part way on
    # SQLite with its deletions left open on the connection.
    eid = record_signal(ledger, era_id=3)
    ledger.enqueue_submission(eid, "signal", "{}", 3, pool_id="p1")
    with pytest.raises(ValueError, match=msg):
        call(ledger, eid, value)
    assert not ledger._conn.in_transaction
    assert rows(ledger, "SELECT era_id, COUNT(*) FROM signal_evaluations GROUP BY era_id") == [(3, 1)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]
    assert rows(ledger, "SELECT COUNT(*) FROM strategy_evaluations") == [(0,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_attempts") == [(0,)]


_ID_CALLS = [
    ("eval_id", lambda t, e, v: t.enqueue_submission(v, "signal", "{}", 3, pool_id="p1")),
    ("eval_id", lambda t, e, v: t.requeue_submission(v, "signal", "{}", 3, pool_id="p1")),
    ("eval_id", lambda t, e, v: t.record_submission_attempt_started(v, "signal", "k", 3, "{}", pool_id="p1")),
    ("eval_id", lambda t, e, v: t.record_submission(v, "signal", "s1", 3, pool_id="p1")),
    ("eval_id", lambda t, e, v: t.enqueue_retry(v, "signal", "{}", 3, "r", pool_id="p1")),
    ("eval_id", lambda t, e, v: t.increment_retry(1, v, "signal", "{}", 3, "r", 0, pool_id="p1")),
    ("retry_count", lambda t, e, v: t.increment_retry(1, e, "signal", "{}", 3, "r", v, pool_id="p1")),
]


@pytest.mark.parametrize("value", [2.5, math.inf, math.nan, decimal.Decimal("2.5"), fractions.Fraction(5, 2)],
                         ids=["2.5", "inf", "nan", "Decimal-2.5", "Fraction-5/2"])
@pytest.mark.parametrize("name, call", _ID_CALLS)
def test_a_fractional_id_or_count_is_refused_and_changes_nothing(ledger, name, call, value):
    # SQLite stored 2.5 as a REAL in the INTEGER column while PostgreSQL rounded it: a submission of
    # evaluation 2.5 named evaluation 3 there.
    eid = record_signal(ledger, era_id=3)
    ledger.enqueue_retry(eid, "signal", "{}", 3, "r", pool_id="p1")
    with pytest.raises(ValueError, match=rf"^{name} must be an integer, got {value}$"):
        call(ledger, eid, value)
    assert not ledger._conn.in_transaction
    for table, count in (("submission_queue", 0), ("submission_attempts", 0), ("submission_status", 0),
                         ("submission_retry", 1)):
        assert rows(ledger, f"SELECT COUNT(*) FROM {table}") == [(count,)]


def test_an_era_transition_to_a_whole_decimal_keeps_that_era_on_both_backends(ledger):
    # SQLite's driver could not bind the Decimal, so the transition failed there and ran on PostgreSQL.
    for era in (3, 4, 5):
        record_signal(ledger, era_id=era)
    ledger.handle_era_transition(new_era_id=decimal.Decimal(5), previous_era_id=fractions.Fraction(8, 2))
    assert ledger.get_available_eras() == [4, 5]


def test_an_era_id_given_as_a_whole_float_is_stored_as_that_integer(ledger):
    np = pytest.importorskip("numpy")
    eid = record_signal(ledger, era_id=4.0)
    ledger.enqueue_submission(eid, "signal", "{}", np.float64(4.0), pool_id="p1")
    assert rows(ledger, "SELECT era_id FROM signal_evaluations") == [(4,)]
    assert rows(ledger, "SELECT era_id FROM submission_queue") == [(4,)]


def test_deletions_refused_while_searching(ledger):
    fill(ledger, 3, 0)
    ledger.set_search_active(1)
    for call in (ledger.delete_evaluations, ledger.delete_failed_evaluations):
        with pytest.raises(RuntimeError, match=r"^Cannot delete evaluations while a search is running\. Call handle\.stop\(\) first\.$"):
            call()
    ledger.set_search_active(False)
    assert ledger.delete_evaluations(keep_last=0).signal_rows_deleted == 3


def test_deletion_beyond_the_parameter_cap(sqlite_ledger):
    for i in range(1200):
        record_signal(sqlite_ledger, passed=False, reason="r")
    sqlite_ledger._conn._real_conn.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 600)
    assert sqlite_ledger.delete_failed_evaluations() == ql.DeleteResult(1200, 0, 0, 0)
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_function_usage") == [(0,)]


def test_failed_deletion_rolls_back_and_wraps(ledger):
    fill(ledger, 6, 0)
    real = ledger._conn.execute

    def failing(sql, params=()):
        if sql.startswith("DELETE FROM signal_evaluations"):
            real("SELECT no_such_column FROM signal_evaluations")
        return real(sql, params)

    ledger._conn.__dict__["execute"] = failing
    with pytest.raises(OSError, match="^Failed to delete failed evaluations: ") as info:
        ledger.delete_failed_evaluations()
    assert info.value.__cause__ is not None
    ledger._conn.__dict__["execute"] = real
    assert not ledger._conn.in_transaction
    assert rows(ledger, "SELECT COUNT(*) FROM signal_function_usage") == [(12,)]


def test_era_purge(ledger):
    a = record_signal(ledger, era_id=3)
    b = record_signal(ledger, era_id=4)
    c = record_signal(ledger, era_id=5)
    for era in (3, 4, 5):
        ledger.enqueue_submission(a, "signal", "{}", era, pool_id="p1")
        ledger.enqueue_retry(a, "signal", "{}", era, "r", pool_id="p1")
    ledger.record_submission(a, "signal", "s-term", 3, sim_id="x1")
    ledger.update_submission_status("s-term", "found")
    ledger.record_submission(b, "signal", "s-open", 4, sim_id="x2")
    ledger.record_submission_attempt_started(a, "signal", "k", 3, "{}", pool_id="p1")
    ledger.handle_era_transition(new_era_id=5, previous_era_id=4)
    assert not ledger._conn.in_transaction
    assert [r[0] for r in rows(ledger, "SELECT eval_id FROM signal_evaluations ORDER BY eval_id")] == [b, c]
    assert rows(ledger, "SELECT era_id FROM submission_queue") == [(5,)]
    assert rows(ledger, "SELECT era_id FROM submission_retry") == [(5,)]
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("s-open",)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_attempts") == [(1,)]


def test_ids_never_repeat_after_a_purge(ledger):
    old = record_signal(ledger, era_id=1)
    q = ledger.enqueue_submission(old, "signal", "{}", 1, pool_id="p1")
    r = ledger.enqueue_retry(old, "signal", "{}", 1, "x", pool_id="p1")
    ledger.record_submission(old, "signal", "sub", 1)
    ledger.handle_era_transition(new_era_id=2)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]
    new = record_signal(ledger, era_id=2)
    assert new > old
    assert ledger.enqueue_submission(new, "signal", "{}", 2, pool_id="p1") > q
    assert ledger.enqueue_retry(new, "signal", "{}", 2, "x", pool_id="p1") > r
    assert ledger.get_submission_for_sim(f"search-signal-{old}")["eval_id"] != new


def test_failed_purge_leaves_everything(ledger):
    record_signal(ledger, era_id=1)
    ledger.enqueue_submission(1, "signal", "{}", 1, pool_id="p1")
    real = ledger._conn.execute

    def failing(sql, params=()):
        if sql.startswith("DELETE FROM submission_retry"):
            raise RuntimeError("disk gone")
        return real(sql, params)

    ledger._conn.__dict__["execute"] = failing
    with pytest.raises(RuntimeError, match="disk gone"):
        ledger.handle_era_transition(new_era_id=2)
    ledger._conn.__dict__["execute"] = real
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(1,)]


# ---------------------------------------------------------------- report

def test_db_info(ledger, ledger_backend):
    empty = ledger.get_db_info()
    assert list(empty.row_counts) == ql._DB_INFO_TABLES and set(empty.row_counts.values()) == {0}
    assert empty.passed_counts == {"signal_evaluations": 0, "strategy_evaluations": 0}
    record_signal(ledger)
    record_signal(ledger, passed=False)
    record_signal(ledger, passed=False, reason="x")
    info = ledger.get_db_info()
    assert (info.signal_evaluation_count, info.signal_passed_count) == (3, 1)
    assert info.row_counts["signal_function_usage"] == 6
    if ledger_backend == "sqlite":
        assert info.file_size_bytes == os.path.getsize(ledger._db_path)
    else:
        assert info.file_size_bytes == 0


def test_a_relative_data_directory_outlives_a_chdir(data_dir, tmp_path, monkeypatch):
    """The program changes directory after opening the ledger: the size report
    still measures the ledger's own file."""
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    monkeypatch.chdir(os.path.dirname(data_dir))
    t = SearchTracker(os.path.basename(data_dir))
    try:
        record_signal(t)
        (tmp_path / "elsewhere").mkdir()
        monkeypatch.chdir(tmp_path / "elsewhere")
        assert t.get_db_info().file_size_bytes == os.path.getsize(os.path.join(data_dir, "tracking.db")) > 0
        assert t._data_dir == os.path.basename(data_dir)
    finally:
        t.close()


DELETE_FAILED_IN_CHILD = """
import sys
from tallowmere.quest_ledger import SearchTracker
ledger = SearchTracker(sys.argv[1])
try:
    r = ledger.delete_failed_evaluations()
    print(r == type(r)(3, 0, 1, 0), flush=True)
finally:
    ledger.close()
"""


def test_a_postgres_deletion_beside_another_processs_submission_mark_both_succeed(pg_database, data_dir, monkeypatch):
    """A search of another process marks an evaluation submitted: it has read
    the evaluation table in its transaction and is about to update it when
    the deletion comes. The deletion's index rebuild waited for the reader's
    lock on the table's indexes while the reader's update waited for the
    rebuild's lock on the table: the server ended one of them with "deadlock
    detected". Without the rebuild the deletion takes only row locks."""
    import subprocess
    import sys

    from ledger_kit import PauseAfter, postgres_url, until_waiting_on_a_lock

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    searcher = SearchTracker(data_dir)
    try:
        kept = record_signal(searcher)
        for _ in range(3):
            record_signal(searcher, passed=False, reason="weak")
        paused = searcher._conn = PauseAfter(searcher._conn, "SELECT pool_id FROM signal_evaluations")
        outcome = []

        def mark():
            try:
                outcome.append(searcher.record_submission_once_and_mark_submitted(kept, "signal", "S1", 1))
            except Exception as exc:  # handed to the test
                outcome.append(exc)

        marker = threading.Thread(target=mark)
        marker.start()
        deleter = None
        try:
            assert paused.reached.wait(60)
            root = os.path.dirname(os.path.dirname(ql.__file__))
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (root, os.environ.get("PYTHONPATH")) if p))
            deleter = subprocess.Popen([sys.executable, "-c", DELETE_FAILED_IN_CHILD, data_dir], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            waiter = threading.Thread(target=deleter.wait, args=(60,))
            waiter.start()
            until_waiting_on_a_lock(waiter, pg_database)  # the deletion ended or waits for the searcher
            waiter.join(0)
        finally:
            paused.release.set()
            marker.join(60)
        out, err = deleter.communicate(timeout=60)
        assert deleter.returncode == 0, err
        assert out.split() == ["True"]  # 3 failed signals deleted, 1 left
        assert not isinstance(outcome[0], Exception), outcome
        searcher._conn = paused._real
        assert rows(searcher, "SELECT eval_id, submitted FROM signal_evaluations") == [(kept, 1)]
        assert rows(searcher, "SELECT submission_id FROM submission_status") == [("S1",)]
    finally:
        searcher.close()
