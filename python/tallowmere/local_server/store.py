"""The local server's store: its own tables beside the ledger's, in SQLite or PostgreSQL.

The local server keeps three tables of its own in the tracking database of a
data directory: ``metadata`` (key/value pairs; a new store holds only the
bootstrap row ``("schema_version", "1")``), ``saved_expressions`` and
``gui_results``. On SQLite they live in ``tracking.db`` beside the ledger's
tables (``SqliteStore``); on PostgreSQL, ``PostgresStore.migrate()`` creates
the ledger's whole schema (the DDL of ``tallowmere.quest_ledger``) together
with these three, so that every table the store migration copies exists.
"""

from __future__ import annotations

import os
import sqlite3

DB_FILENAME = "tracking.db"
STORE_TABLES = ("metadata", "saved_expressions", "gui_results")
BOOTSTRAP_METADATA = ("schema_version", "1")

_METADATA_DDL = """CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
)"""

# Identity columns (instance_id, author_id) are added by the identity layout
# module, as for the ledger's tables.
_SAVED_EXPRESSIONS_DDL = """CREATE TABLE IF NOT EXISTS saved_expressions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    graph_json TEXT NOT NULL,
    expression_type TEXT NOT NULL DEFAULT 'signal',
    universe_id TEXT,
    notes TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
)"""

_GUI_RESULTS_DDL = """CREATE TABLE IF NOT EXISTS gui_results (
    job_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    expression_type TEXT NOT NULL DEFAULT 'signal',
    graph_json TEXT,
    era_id INTEGER,
    universe_id TEXT,
    result_json TEXT,
    error_msg TEXT,
    created_at REAL NOT NULL,
    completed_at REAL
)"""

_STORE_INDEXES = (
    "CREATE INDEX IF NOT EXISTS idx_saved_expressions_updated ON saved_expressions(updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_gui_results_created ON gui_results(created_at)",
)

_BOOTSTRAP_SQL = "INSERT INTO metadata (key, value) VALUES ({p}, {p}) ON CONFLICT (key) DO NOTHING"

# One lock id for every PostgresStore: two processes setting up one database
# at once would otherwise race on CREATE TABLE IF NOT EXISTS.
_SCHEMA_LOCK_ID = 0x74616C6C


def default_data_dir() -> str:
    """The default data directory, ``~/.tallowmere``."""
    return os.path.join(os.path.expanduser("~"), ".tallowmere")


def resolve_sqlite_db_path(data_dir) -> str:
    """The SQLite tracking database of ``data_dir``."""
    return os.path.join(os.path.expanduser(os.fspath(data_dir)), DB_FILENAME)


def default_db_path() -> str:
    """The SQLite tracking database of the default data directory."""
    return resolve_sqlite_db_path(default_data_dir())


def _load_psycopg2():
    """The PostgreSQL driver module and its dictionary-row cursor factory."""
    try:
        import psycopg2
        import psycopg2.errors  # noqa: F401  (the migration reads UniqueViolation from it)
        import psycopg2.extras
    except ImportError as exc:
        raise RuntimeError("PostgreSQL support needs psycopg2: pip install psycopg2-binary") from exc
    return psycopg2, psycopg2.extras.RealDictCursor


def _store_ddls() -> tuple[str, ...]:
    return (_METADATA_DDL, _SAVED_EXPRESSIONS_DDL, _GUI_RESULTS_DDL)


def _identity_tables():
    from tallowmere import _persona_layout

    return _persona_layout, list(_persona_layout.STORE_FK_TABLES)


class _Store:
    """What both stores share: one connection, a schema set-up in one transaction, close().

    A store given a connection of its caller (``connection=``) works inside the
    caller's transaction: ``migrate()`` neither commits nor rolls back, and
    ``close()`` leaves the connection open.
    """

    _placeholder = "?"
    _borrowed = False

    def _create(self, cur) -> None:
        raise NotImplementedError

    def migrate(self) -> None:
        """Create or upgrade the tables and write the bootstrap row, in one transaction."""
        conn = self._conn
        try:
            cur = conn.cursor()
            try:
                self._create(cur)
                # Only a missing row is inserted: on PostgreSQL the insert waits
                # for any session that holds the row, even with nothing to do.
                cur.execute(f"SELECT 1 FROM metadata WHERE key = {self._placeholder}", BOOTSTRAP_METADATA[:1])
                if cur.fetchone() is None:
                    cur.execute(_BOOTSTRAP_SQL.format(p=self._placeholder), BOOTSTRAP_METADATA)
            finally:
                cur.close()
            if not self._borrowed:
                conn.commit()
        except BaseException:
            if not self._borrowed:
                conn.rollback()
            raise

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            if not self._borrowed:
                self._conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _directory_lock(db_path):
    """The ledger's own exclusive lock on the directory of its SQLite file,
    which the ledger holds while it opens the file and sets up its schema: an
    opener must not connect to a file being moved aside, nor change the schema
    under another's PRAGMA table_info."""
    from tallowmere import quest_ledger

    return quest_ledger._DirectoryLock(db_path)


class SqliteStore(_Store):
    """The local server's tables in a SQLite tracking database (the ledger's file).

    The connection and the schema set-up are made under the ledger's directory
    lock; the set-up is one transaction, so a failing one leaves no table behind.
    """

    def __init__(self, db_path):
        self.db_path = os.fspath(db_path)
        with _directory_lock(self.db_path):
            self._conn = sqlite3.connect(self.db_path, timeout=5.0)
        self._closed = False

    def migrate(self) -> None:
        with _directory_lock(self.db_path):
            super().migrate()

    def _create(self, cur) -> None:
        persona, fk_tables = _identity_tables()
        # DDL opens no transaction of its own in the driver: without this, each
        # statement would commit by itself.
        cur.execute("BEGIN IMMEDIATE")
        for ddl in _store_ddls():
            cur.execute(ddl)
        # "sims" is the ledger's table: it gets its identity columns here only
        # when a ledger made it already (an older one may lack them).
        present = {r[0] for r in cur.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        fk_tables = [t for t in fk_tables if t in present]
        persona.sqlite_ensure_fk_columns(self._conn, fk_tables)
        for stmt in (*_STORE_INDEXES, *persona.fk_index_statements(fk_tables)):
            cur.execute(stmt)


class PostgresStore(_Store):
    """The tracking database on PostgreSQL: the ledger's tables and the local server's own."""

    _placeholder = "%s"

    def __init__(self, dsn, *, data_dir=None, connection=None):
        self.dsn = dsn
        self.data_dir = None if data_dir is None else os.fspath(data_dir)
        if connection is None:
            from tallowmere import quest_ledger

            psycopg2, _ = _load_psycopg2()
            # As the ledger connects: a driver error shows no password.
            self._conn = quest_ledger._postgres_connect(psycopg2, dsn)
        else:
            self._conn = connection
            self._borrowed = True
        self._closed = False

    def _statements(self) -> list[str]:
        from tallowmere import quest_ledger

        persona, store_fk_tables = _identity_tables()
        ledger_fk_tables = [*quest_ledger.QUEST_LEDGER_FK_TABLES, "sims"]
        stmts = list(quest_ledger._POSTGRES_SCHEMA_DDLS)
        stmts += persona.postgres_fk_column_statements(ledger_fk_tables)
        # Columns later ledger versions added: a database set up by an older
        # version gets them here, as a SQLite ledger does when it opens.
        for table, columns in quest_ledger._SQLITE_EVAL_COLUMN_MIGRATIONS.items():
            for name, decl in columns:
                stmts.append(f"ALTER TABLE {table} ADD COLUMN IF NOT EXISTS {name} "
                             f"{persona._sqlite_to_postgres(decl)}")
        stmts += quest_ledger._SCHEMA_INDEXES
        stmts += persona.fk_index_statements(ledger_fk_tables)
        stmts.append(quest_ledger._RETRY_CREATED_INDEX_SQL)
        stmts += quest_ledger._HISTORY_ORDER_INDEXES_SQL
        stmts.append(quest_ledger._PENDING_STATUS_INDEX_SQL)
        stmts += [persona._sqlite_to_postgres(ddl) for ddl in _store_ddls()]
        stmts += persona.postgres_fk_column_statements(store_fk_tables)
        stmts += _STORE_INDEXES
        stmts += persona.fk_index_statements(store_fk_tables)
        return stmts

    def _create(self, cur) -> None:
        from tallowmere import quest_ledger

        cur.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK_ID,))
        # ADD COLUMN IF NOT EXISTS takes the table's ACCESS EXCLUSIVE lock and
        # CREATE INDEX IF NOT EXISTS its SHARE lock even when there is nothing
        # to do: a set-up waited for any open transaction on the table, and
        # every later statement on it queued behind the set-up. The catalog
        # says what is there; only what is missing is run, as the ledger does.
        cur.execute(quest_ledger._PG_CATALOG_COLUMNS_SQL)
        columns = {f"{t}.{c}" for t, c in cur.fetchall()}
        cur.execute(quest_ledger._PG_CATALOG_INDEXES_SQL)
        indexes = {r[0] for r in cur.fetchall()}
        for stmt in self._statements():
            if not quest_ledger._pg_already_there(stmt, columns, indexes):
                cur.execute(stmt)
