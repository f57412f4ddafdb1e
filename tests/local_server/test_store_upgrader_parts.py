"""Store migration pieces that need no PostgreSQL: records, the SQLite side of the SQL layer,
the digest, the archive of the source, the report lines and DSN redaction."""

from __future__ import annotations

import dataclasses
import gc
import hashlib
import json
import os
import sqlite3
import time

import pytest

from tallowmere.local_server import store_upgrader as up


# ------------------------------------------------------------------ records


def test_records_fields_defaults_and_verification():
    assert [f.name for f in dataclasses.fields(up.TableReport)] == [
        "table", "rows_copied", "conflicts_skipped", "sequence_advanced_to", "columns_copied", "columns_dropped",
        "source_count", "dest_count", "source_hash", "dest_hash"]
    assert [f.name for f in dataclasses.fields(up.MigrateReport)] == ["mode", "tables", "archived_path"]
    a, b = up.TableReport("a"), up.TableReport("b")
    assert a.verified() and a.sequence_advanced_to is None and a.source_hash == ""
    a.columns_copied.append("x")
    assert b.columns_copied == [] and up.MigrateReport("default").tables is not up.MigrateReport("default").tables
    assert up.TableReport("t", 1, 2) == up.TableReport(table="t", rows_copied=1, conflicts_skipped=2)
    assert not up.TableReport("t", source_count=1, dest_count=1, source_hash="x", dest_hash="y").verified()
    assert not up.TableReport("t", source_count=1, dest_count=2, source_hash="x", dest_hash="x").verified()
    run = up.MigrateReport("default")
    assert run.verified()
    run.tables += [up.TableReport("ok"), up.TableReport("bad", source_count=1), up.TableReport("ok2")]
    assert not run.verified()


# The store's names are bound as `from module import name` binds them; a store
# module that fails to load fails this load with its own error.
LOAD_FAILURES = [
    ("missing name", "import tallowmere.local_server.store as s; del s._load_psycopg2",
     "ImportError cannot import name '_load_psycopg2' from 'tallowmere.local_server.store'"),
    ("missing module", "sys.modules['tallowmere.local_server.store'] = None",
     "ModuleNotFoundError import of tallowmere.local_server.store halted; None in sys.modules"),
    ("broken module", "sys.meta_path.insert(0, Broken('tallowmere.local_server.store'))", "RuntimeError store broken"),
]


@pytest.mark.parametrize("prepare, expected", [c[1:] for c in LOAD_FAILURES], ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_stores_own_error(load_outcome, prepare, expected):
    assert load_outcome("tallowmere.local_server.store_upgrader", prepare, broken="store broken") == expected


@pytest.mark.parametrize("name", ["ALL_TABLE_NAMES", "TABLES_IDENTITY", "TABLES_TEXT_PK", "TABLES_SERIAL_PK",
                                  "TABLES_NO_PK", "_BOOTSTRAP_METADATA_ROW"])
def test_table_lists_are_immutable(name):
    assert isinstance(getattr(up, name), tuple)


def test_table_lists_cover_every_table_once_in_copy_order():
    names = [e[0] for e in up.TABLES_IDENTITY + up.TABLES_TEXT_PK + up.TABLES_SERIAL_PK] + list(up.TABLES_NO_PK)
    assert list(up.ALL_TABLE_NAMES) == names and len(set(names)) == 16
    assert up.RUNTIME_RESET_COLUMNS == frozenset({"in_flight_owner", "in_flight_at"})
    assert up._BOOTSTRAP_METADATA_ROW == ("schema_version", "1")


# ------------------------------------------------------------------ SQL layer, SQLite side


@pytest.mark.parametrize("ident, quoted", [('a"b', '"a""b"'), (7, '"7"'), ("", '""'), ("Mixed Case", '"Mixed Case"')])
def test_quote_ident(ident, quoted):
    assert up._quote_ident(ident) == quoted


@pytest.mark.parametrize("clause, tail", [(None, "(%s, %s, %s)"), ("", "(%s, %s, %s)"),
                                          ('ON CONFLICT ("a") DO NOTHING', '(%s, %s, %s) ON CONFLICT ("a") DO NOTHING')])
def test_build_insert_sql(clause, tail):
    assert up._build_insert_sql("t", ["a", "b", 'c"'], clause) == 'INSERT INTO "t" ("a", "b", "c""") VALUES ' + tail


def test_sqlite_columns_in_declared_order_and_missing_table(src_conn):
    src_conn.execute('CREATE TABLE "we""ird" (z TEXT, a INTEGER, "m n" REAL)')
    assert up._sqlite_columns(src_conn, 'we"ird') == ["z", "a", "m n"]
    assert up._sqlite_columns(src_conn, "absent") == []


def test_read_table_rows_orders_and_returns_tuples(src_conn):
    src_conn.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    src_conn.executemany("INSERT INTO t VALUES (?, ?)", [(2, "x"), (1, "y"), (3, "a"), (1, "b")])
    cur = src_conn.cursor()
    for order in (None, []):
        rows = up._read_table_rows(cur, "t", ["a", "b"], order)
        assert rows == [(1, "b"), (1, "y"), (2, "x"), (3, "a")] and all(type(r) is tuple for r in rows)
    assert [r[1] for r in up._read_table_rows(cur, "t", ["a", "b"], ["b"])] == ["a", "b", "x", "y"]
    cur.fetchall()  # the caller's cursor is left open
    cur.close()


@pytest.fixture
def numbered(src_conn):
    def make(n):
        src_conn.execute("DROP TABLE IF EXISTS n")
        src_conn.execute("CREATE TABLE n (i INTEGER)")
        src_conn.executemany("INSERT INTO n VALUES (?)", [(i,) for i in range(n)])
        return src_conn
    return make


@pytest.mark.parametrize("rows, sizes", [(0, []), (500, [500]), (1234, [500, 500, 234])])
def test_stream_rows_batches(numbered, rows, sizes):
    conn = numbered(rows)
    batches = list(up._stream_rows(conn, "n", ["i"]))
    assert [len(b) for b in batches] == sizes
    assert [r[0] for b in batches for r in b] == list(range(rows))


def test_stream_rows_runs_nothing_before_the_first_batch(numbered):
    conn = numbered(3)
    seen = []
    conn.set_trace_callback(seen.append)
    stream = up._stream_rows(conn, "n", ["i"])
    assert seen == []
    assert [r[0] for r in next(stream)] == [0, 1, 2]
    assert seen == ['SELECT "i" FROM "n"']
    with pytest.raises(StopIteration):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize("how", ["close", "collect", "exhaust"])
def test_stream_rows_closes_its_cursor(numbered, how):
    conn = numbered(1200)
    stream = up._stream_rows(conn, "n", ["i"])
    next(stream)
    cursor = stream._cursor
    if how == "close":
        stream.close()
        with pytest.raises(StopIteration):
            next(stream)
    elif how == "collect":
        del stream
        gc.collect()
    else:
        list(stream)
    with pytest.raises(sqlite3.ProgrammingError, match="closed cursor"):
        cursor.fetchone()


def test_stream_rows_error_reaches_the_consumer_and_ends_the_stream(src_conn):
    stream = up._stream_rows(src_conn, "absent", ["i"])
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        next(stream)
    assert stream._cursor is None
    with pytest.raises(StopIteration):
        next(stream)


# ------------------------------------------------------------------ digest


def reference_digest(rows):
    return hashlib.sha256(json.dumps([list(r) for r in rows], sort_keys=True, default=str).encode()).hexdigest()


@pytest.mark.parametrize("rows", [
    [],
    [(7, 2.5, None)],
    [(1e-05, 1e16, -0.0, float("nan"), float("inf"), -float("inf"), 1.5e-07, 60.0, 10**30)],
    [("é\"\\\n\t\x01", "😀", True, False), (b"\x00\xff", {"b": 1, "a": [1, {"d": 2, "c": None}]}, "")],
    [(i, f"row {i}", i * 0.5) for i in range(30000)],  # beyond one buffered part of the digest
])
def test_hash_table_is_the_digest_of_the_row_list_json(rows):
    assert up._hash_table(rows) == reference_digest(rows)
    assert up._hash_table([list(r) for r in rows]) == reference_digest(rows)


def test_hash_table_depends_on_order_and_kind():
    assert up._hash_table([]) == hashlib.sha256(b"[]").hexdigest()
    assert up._hash_table([(1,), (2,)]) != up._hash_table([(2,), (1,)])
    assert up._hash_table([(1,)]) != up._hash_table([(1.0,)])


# ------------------------------------------------------------------ archive of the source


def make_source(tmp_path, *sidecars):
    path = tmp_path / "tracking.db"
    path.write_bytes(b"main")
    for s in sidecars:
        (tmp_path / ("tracking.db" + s)).write_bytes(s.encode())
    return str(path)


@pytest.mark.parametrize("present, expected, archived", [
    ((), None, {"": b"main"}),
    (("-wal", "-shm"), ("-wal", "-shm"), {"": b"main", "-wal": b"-wal", "-shm": b"-shm"}),
    (("-wal",), ("-wal", "-shm"), {"": b"main", "-wal": b"-wal", "-shm": b""}),
    (("-wal",), ("-wal",), {"": b"main", "-wal": b"-wal"}),
    ((), ("-shm", "-journal"), {"": b"main", "-shm": b""}),
    (("-shm",), ("-shm",), {"": b"main", "-shm": b"-shm"}),
])
def test_archive_source_moves_the_file_and_its_sidecars(tmp_path, present, expected, archived):
    src = make_source(tmp_path, *present)
    # gmtime() with no argument reads time(2)'s coarse clock, which can lag the
    # stamp's time.time() across a second boundary: bound it by time.time() too.
    before = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(time.time()))
    path = up._archive_source(src, expected) if expected is not None else up._archive_source(src)
    after = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(time.time()))
    assert path.startswith(src + ".migrated-") and before <= path[len(src + ".migrated-"):] <= after
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(path) + s for s in archived)
    for suffix, content in archived.items():
        assert (tmp_path / (os.path.basename(path) + suffix)).read_bytes() == content


def test_archive_source_never_overwrites_an_archive(tmp_path, monkeypatch):
    src = make_source(tmp_path, "-wal")
    # The archive's name comes from the interpreter's clock, pinned here.
    monkeypatch.setattr(time, "time", lambda: 1_767_225_599.75)
    taken = {}
    for name in (f"{src}.migrated-20251231T235959Z", f"{src}.migrated-20251231T235959Z.1-shm"):
        with open(name, "wb") as fh:
            fh.write(b"old " + name.encode())
        taken[name] = b"old " + name.encode()
    path = up._archive_source(src, ("-wal", "-shm"))
    assert path.endswith(".2") and path not in taken
    for name, content in taken.items():
        assert open(name, "rb").read() == content
    assert open(path, "rb").read() == b"main" and open(path + "-wal", "rb").read() == b"-wal"
    assert open(path + "-shm", "rb").read() == b"" and not os.path.exists(src)


def test_archive_source_under_undecodable_bytes(tmp_path):
    d = tmp_path / os.fsdecode(b"d\xff")
    d.mkdir()
    src = make_source(d, "-wal")
    path = up._archive_source(src, ("-wal", "-shm"))
    assert path.startswith(src + ".migrated-") and open(path, "rb").read() == b"main"
    assert sorted(os.listdir(d)) == sorted(os.path.basename(path) + s for s in ("", "-wal", "-shm"))


_TRY_DIRECTORY_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    print("held")
else:
    print("free")
"""


def _directory_lock_from_another_process(directory):
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", _TRY_DIRECTORY_LOCK, str(directory)], capture_output=True,
                         text=True, check=True, timeout=60)
    return out.stdout.strip()


def test_archive_source_moves_under_the_ledgers_directory_lock(tmp_path, monkeypatch):
    # A ledger opener takes this lock before it connects; between the moves of
    # the main file and of its -wal it would otherwise make a fresh file at the
    # old name beside the old -wal and -shm.
    src = make_source(tmp_path, "-wal", "-shm")
    seen = []
    real_link = os.link

    def link(a, b, *args, **kwargs):
        seen.append((os.path.basename(a), _directory_lock_from_another_process(tmp_path)))
        return real_link(a, b, *args, **kwargs)

    monkeypatch.setattr(os, "link", link)
    path = up._archive_source(src, ("-wal", "-shm"))
    assert seen == [("tracking.db", "held"), ("tracking.db-wal", "held"), ("tracking.db-shm", "held")]
    assert _directory_lock_from_another_process(tmp_path) == "free"
    assert open(path + "-wal", "rb").read() == b"-wal" and not os.path.exists(src)
    # A failed archive lets the lock go as well.
    with pytest.raises(FileNotFoundError):
        up._archive_source(str(tmp_path / "missing.db"))
    assert _directory_lock_from_another_process(tmp_path) == "free"


def test_archive_source_error_propagates(tmp_path):
    with pytest.raises(FileNotFoundError):
        up._archive_source(str(tmp_path / "missing.db"))


def test_default_sqlite_path(tmp_path, monkeypatch):
    from tallowmere.local_server import store

    monkeypatch.setattr(store, "default_db_path", lambda: "/default/tracking.db")
    assert up.default_sqlite_path(None) == up.default_sqlite_path("") == "/default/tracking.db"
    assert up.default_sqlite_path(str(tmp_path)) == str(tmp_path / "tracking.db")
    with pytest.raises(TypeError):
        up.default_sqlite_path()


# ------------------------------------------------------------------ report lines


def tr(table, **kw):
    base = dict(source_count=4, dest_count=4, source_hash="h", dest_hash="h")
    base.update(kw)
    return up.TableReport(table, **base)


@pytest.mark.parametrize("tables, archived, lines", [
    ([tr("sims", rows_copied=3, conflicts_skipped=1)], None,
     ["Migration mode: default", "  sims: copied=3 skipped=1 src=4 dst=4 VERIFIED"]),
    ([tr("signal_evaluations", rows_copied=10, source_count=10, dest_count=10, sequence_advanced_to=10)], None,
     ["Migration mode: default", "  signal_evaluations: copied=10 skipped=0 src=10 dst=10 sequence -> 10 VERIFIED"]),
    ([tr("t", dest_hash="other")], "", ["Migration mode: default", "  t: copied=0 skipped=0 src=4 dst=4 MISMATCH"]),
    ([tr("t", dest_count=5, sequence_advanced_to=0, columns_dropped=["a", "b"])], "/x.db.migrated-1",
     ["Migration mode: default", "  t: copied=0 skipped=0 src=4 dst=5 sequence -> 0 MISMATCH dropped=a,b",
      "Archived source -> /x.db.migrated-1"]),
    ([up.TableReport("fresh", rows_copied=-1)], None,
     ["Migration mode: default", "  fresh: copied=-1 skipped=0 src=0 dst=0 VERIFIED"]),
    ([], "/a", ["Migration mode: default", "Archived source -> /a"]),
])
def test_format_report_lines(tables, archived, lines):
    assert up.format_report_lines(up.MigrateReport("default", tables, archived)) == lines


def test_format_report_lines_refuses_a_bad_report():
    with pytest.raises(TypeError):
        up.format_report_lines(up.MigrateReport("default", [tr("t", columns_dropped=[1])]))
    with pytest.raises(AttributeError):
        up.format_report_lines(object())


# ------------------------------------------------------------------ DSN redaction


@pytest.mark.parametrize("url, shown", [
    ("postgresql://alice:s3cret@db.example:5432/tracking?sslmode=require",
     "postgresql://alice:***@db.example:5432/tracking?sslmode=require"),
    ("postgresql://alice@db.example:5432/tracking", "postgresql://alice@db.example:5432/tracking"),
    ("postgresql://db.example/tracking", "postgresql://db.example/tracking"),
    ("postgresql://alice:@db.example/tracking", "postgresql://alice:@db.example/tracking"),
    ("postgresql://:pw@db.example/t", "postgresql://:***@db.example/t"),
    ("postgresql://u:p:w@x@db.example/t", "postgresql://u:***@db.example/t"),
    ("postgresql://u:p@DB.Example:0/t", "postgresql://u:***@db.example/t"),
    ("postgresql://u:p@[::1]:007/t", "postgresql://u:***@::1:7/t"),
    ("postgresql://u@DB.Example:0/t", "postgresql://u@DB.Example:0/t"),
    ("POSTGRESQL://u:p@h/t", "postgresql://u:***@h/t"),
    ("POSTGRESQL://u@h/t", "postgresql://u@h/t"),
    ("postgresql://u@h/t?", "postgresql://u@h/t"),
    ("", ""),
    # A password given outside the user information is masked too.
    ("postgresql://u@h/t?sslmode=x&password=hunter2", "postgresql://u@h/t?sslmode=x&password=***"),
    ("postgresql://u:a@h/t?password=b&passwordx=c&password=", "postgresql://u:***@h/t?password=***&passwordx=c&password="),
    ("host=/tmp/pg port=5432 user=bob password=s3cret dbname=t", "host=/tmp/pg port=5432 user=bob password=*** dbname=t"),
    ("password = 'it\\'s x'  host=h", "password = ***  host=h"),
    ("host=h password=a\\ b dbname=t", "host=h password=*** dbname=t"),
    ("host=h password='' dbname=t", "host=h password='' dbname=t"),
    ("dbname=t password='unterminated", "dbname=t password=***"),
    ("host=h dbname=t", "host=h dbname=t"),
    # The client key's passphrase is a secret as well.
    ("postgresql://u@h/t?sslpassword=k3y&sslmode=x", "postgresql://u@h/t?sslpassword=***&sslmode=x"),
    ("postgresql://u@h/t?ssl%70assword=k3y", "postgresql://u@h/t?ssl%70assword=***"),
    ("host=h sslpassword='a b' sslkey=/k", "host=h sslpassword=*** sslkey=/k"),
    # libpq reads a parameter's value up to the next "&" ("#" included) and
    # decodes its keyword; a URL split saw "#..." as a fragment.
    ("postgresql://u@h/t?password=pw#tail&sslmode=x", "postgresql://u@h/t?password=***&sslmode=x"),
    ("postgresql://u@h/t?%70assword=pw#tail", "postgresql://u@h/t?%70assword=***"),
    ("postgresql://u@h/t#x?password=pw", "postgresql://u@h/t#x?password=***"),
    # libpq takes everything up to the first "@" before any "/" for the user
    # information, so "?" and "#" in it belong to the password.
    ("postgresql://u:pa?ss@DB.Example:5432/t?sslmode=x", "postgresql://u:***@db.example:5432/t?sslmode=x"),
    ("postgres://u:pa#ss@h/t", "postgres://u:***@h/t"),
    ("postgresql+psycopg2://u:p?w#x@h/t", "postgresql+psycopg2://u:***@h/t"),
    ("postgresql://u:p[?w@h/t", "postgresql://u:***@h/t"),
    ("postgresql://u?x:pw@h/t", "postgresql://u?x:***@h/t"),
    ("postgresql://u:?@h/t", "postgresql://u:***@h/t"),
    ("postgresql://h/t?user=a:b@c", "postgresql://h/t?user=a:b@c"),
    ("postgresql://u@h?x=a@b", "postgresql://u@h?x=a@b"),
    # Without its "://" a URL has no network location to a URL split, and
    # libpq reads it as keywords: its user information is masked all the same.
    ("postgresql:/u:pw@h/t", "postgresql:/u:***@h/t"),
    ("postgresql:u:pw@h/t", "postgresql:u:***@h/t"),
    ("postgresql//u:p:w@h/t", "postgresql//u:***@h/t"),
    ("postgres ql://u:pw@h/t", "postgres ql://u:***@h/t"),
    ("postgresql:/h/t?user=a:b@c", "postgresql:/h/t?user=a:b@c"),
    ("postgresql:/h/t?host=x&password=pw", "postgresql:/h/t?host=x&password=***"),
    # A mistyped first keyword reads as a scheme; a secret keyword in capitals is still a secret.
    ("host:h password=pw dbname=t", "host:h password=*** dbname=t"),
    ("host=h PASSWORD=pw dbname=t", "host=h PASSWORD=*** dbname=t"),
    ("postgresql://u@h/t?Password=pw", "postgresql://u@h/t?Password=***"),
    # "user:password" without its "@host" reads as a host and a port; a port
    # that is not all digits is no port and is masked, real ports are kept.
    ("postgresql://u:pw/t", "postgresql://u:***/t"),
    ("postgresql://u:pw", "postgresql://u:***"),
    ("postgres://u:pw?sslmode=require", "postgres://u:***?sslmode=require"),
    ("postgresql://h1:5432,u:pw/t", "postgresql://h1:5432,u:***/t"),
    ("postgresql://h:5432/t", "postgresql://h:5432/t"),
    ("postgresql://[::1]:5432/t", "postgresql://[::1]:5432/t"),
    # A password holding an unencoded "/" (base64 passwords do) ends the
    # authority for libpq and a URL split alike: masked up to its "@" all the
    # same, not shown whole or by its tail.
    ("postgresql://u:123/ss@h/t", "postgresql://u:***@h/t"),
    ("postgresql://u:pa/ss/w0rd+=@DB.Example:5432/t?sslmode=x", "postgresql://u:***@db.example:5432/t?sslmode=x"),
    ("postgresql://u:pass/word@h/t?x=a@b", "postgresql://u:***@h/t?x=a@b"),
    ("postgresql://u@h/db@x", "postgresql://u@h/db@x"),
    ("postgresql://h/db:x@y", "postgresql://h/db:x@y"),
    ("postgresql://h:5432/t?user=a:b@c", "postgresql://h:5432/t?user=a:b@c"),
    # Brackets in a password are no IP address: the split checked the first
    # "[...]" of the whole location and quoted the password's piece in its error.
    ("postgresql://u:x[pw]@h/t", "postgresql://u:***@h/t"),
    ("postgresql://u:p[w@[::1]:5432/t", "postgresql://u:***@::1:5432/t"),
    ("\t postgresql://u:x[pw]@H/t", "postgresql://u:***@h/t"),
    ("//u:x[pw]@H/t", "//u:***@h/t"),  # no scheme: the split reads the location all the same
])
def test_redact_dsn(url, shown):
    assert up.redact_dsn(url) == shown


@pytest.mark.parametrize("url", ["postgresql://u:p@h:5x2/t", "postgresql://u:p@h:70000/t", "postgresql://u:p@[::1/t",
                                 # The split's error for a host outside ASCII quotes the location, password and all.
                                 "postgresql://u:S3cretPw@h\uff1fx/t", " postgresql://u:S3cretPw@h\uff20x/t",
                                 "postgresql://u:p[S3cretPw@[h]/t"])
def test_redact_dsn_malformed(url):
    with pytest.raises(ValueError) as err:
        up.redact_dsn(url)
    assert "S3cretPw" not in str(err.value)


@pytest.mark.parametrize("url", [b"host=h password=S3cretPw", b"postgresql://u:S3cretPw@h/t", bytearray(b"password=S3cretPw"),
                                 None, 5])
def test_redact_dsn_refuses_what_is_not_text(url):
    # A bytes string read as a URL came back as given, keyword password and all.
    with pytest.raises(TypeError) as err:
        up.redact_dsn(url)
    assert "S3cretPw" not in str(err.value)


def test_redact_dsn_without_password_leaves_a_bad_port_alone():
    assert up.redact_dsn("postgresql://u@h:5x2/t") == "postgresql://u@h:5x2/t"
