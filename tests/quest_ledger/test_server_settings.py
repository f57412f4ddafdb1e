"""The ledger on PostgreSQL servers, databases and roles whose settings are not the defaults: what is
recorded reads back as on SQLite, and what cannot be stored is refused with nothing written."""

from __future__ import annotations

import math
import os
import uuid

import pytest
from ledger_kit import leaf, postgres_url, rot

from tallowmere.local_server import store_upgrader as up
from tallowmere.quest_ledger import BacktestStats, SearchTracker


@pytest.fixture
def settings_database(pg_dsn):
    """make(*settings, encoding=None): the DSN of a fresh database with each "name = value" of
    `settings` set for it (ALTER DATABASE ... SET), so that every session there starts with them."""
    import psycopg2

    admin = psycopg2.connect(pg_dsn)
    admin.autocommit = True
    made = []
    base = " ".join(p for p in pg_dsn.split() if not p.startswith("dbname="))

    def make(*settings, encoding=None):
        name = "pgset_" + uuid.uuid4().hex[:16]
        with admin.cursor() as cur:
            if encoding:
                cur.execute(f"CREATE DATABASE {name} ENCODING '{encoding}' LC_COLLATE 'C' LC_CTYPE 'C' "
                            "TEMPLATE template0")
            else:
                cur.execute(f"CREATE DATABASE {name}")
            made.append(name)
            for s in settings:
                cur.execute(f"ALTER DATABASE {name} SET {s}")
        return f"{base} dbname={name}"

    yield make
    with admin.cursor() as cur:
        for name in made:
            cur.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    admin.close()


def stored_floats(dsn, sql):
    """The values of `sql` read with every digit, whatever the database sets."""
    import psycopg2

    conn = psycopg2.connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("SET extra_float_digits = 3")
            cur.execute(sql)
            return [tuple(r) for r in cur.fetchall()]
    finally:
        conn.close()


FLOATS = [0.1 + 0.2, 1 / 3, math.pi, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308, 1e16 + 2]


@pytest.mark.parametrize("digits", [0, -15])
@pytest.mark.parametrize("via", ["ledger", "migration"])
def test_floats_read_back_bit_for_bit_whatever_extra_float_digits(settings_database, data_dir, monkeypatch,
                                                                  digits, via):
    dsn = settings_database(f"extra_float_digits = {digits}")
    if via == "ledger":
        monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(dsn))
    else:
        monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    t = SearchTracker(data_dir)
    ids = [t.record_signal_evaluation(leaf(), BacktestStats(sharpe=v, returns=-v), 1, False, "u1", {"w": v},
                                      "p1", expression_elapsed_seconds=v) for v in FLOATS]
    t.close()
    if via == "migration":
        report = up.migrate_sqlite_to_postgres(sqlite_path=os.path.join(data_dir, "tracking.db"),
                                               postgres_url=dsn)
        assert report.verified()
        monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(dsn))

    t = SearchTracker(data_dir)
    try:
        got = {r.eval_id: r for r in t.get_evaluation_history(limit=100)}
    finally:
        t.close()
    for eid, v in zip(ids, FLOATS):
        r = got[eid]
        assert [repr(x) for x in (r.sharpe, r.returns, r.expression_elapsed_seconds, r.metaparameters["w"])] \
            == [repr(v), repr(-v), repr(v), repr(v)]
    stamps = dict(stored_floats(dsn, "SELECT eval_id, timestamp FROM signal_evaluations"))
    assert {e: repr(r.timestamp) for e, r in got.items()} == {e: repr(s) for e, s in stamps.items()}


NAMES = {"universe_id": "u-é☃", "pool_id": "p-Ω", "rejection_reason": "trop élevé: 😀", "feature": "clôture"}


def record_names(t):
    eid = t.record_signal_evaluation(rot("longitudinal_mean", leaf(NAMES["feature"])), BacktestStats(sharpe=1.0),
                                     1, False, NAMES["universe_id"], {"w": NAMES["pool_id"]}, NAMES["pool_id"],
                                     rejection_reason=NAMES["rejection_reason"])
    t.enqueue_submission(eid, "signal", '{"k": "é"}', 1, pool_id=NAMES["pool_id"])
    return eid


@pytest.mark.parametrize("encoding", ["LATIN1", "SQL_ASCII"])
def test_non_ascii_names_whatever_the_client_encoding(settings_database, data_dir, monkeypatch, encoding):
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(settings_database(f"client_encoding = '{encoding}'")))
    t = SearchTracker(data_dir)
    try:
        eid = record_names(t)
        [r] = t.get_evaluation_history(limit=10)
        assert (r.eval_id, r.universe_id, r.pool_id, r.rejection_reason, r.features, r.metaparameters) == (
            eid, NAMES["universe_id"], NAMES["pool_id"], NAMES["rejection_reason"], [NAMES["feature"]],
            {"w": NAMES["pool_id"]})
        assert t.dequeue_submission().payload_json == '{"k": "é"}'
    finally:
        t.close()


def test_a_latin1_database_refuses_what_it_cannot_hold_and_writes_nothing(settings_database, data_dir,
                                                                          monkeypatch):
    import psycopg2

    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(settings_database(encoding="LATIN1")))
    t = SearchTracker(data_dir)
    try:
        with pytest.raises(psycopg2.DataError, match="has no equivalent in encoding"):
            record_names(t)
        assert sum(t.get_db_info().row_counts.values()) == 0
        # What LATIN1 holds is stored and read back as given.
        eid = t.record_signal_evaluation(leaf("clôture"), BacktestStats(), 1, False, "u-é", {"w": "ß"}, "p-é")
        [r] = t.get_evaluation_history(limit=10)
        assert (r.eval_id, r.universe_id, r.pool_id, r.features, r.metaparameters) == (
            eid, "u-é", "p-é", ["clôture"], {"w": "ß"})
    finally:
        t.close()
