"""Test support of the scoring kit: the platform tables, an asynchronous pool
over psycopg2 on the test server, log-event filtering and universe bundles."""

from __future__ import annotations

import asyncio
import datetime as dt
import re
import threading

import numpy as np

from tallowmere.data_platform import matrix_bundle_io as mbio

_PLACEHOLDER = re.compile(r"\$(\d+)")

PLATFORM_SCHEMA = """
CREATE SCHEMA data_platform;
CREATE SCHEMA signal_service;
CREATE TABLE data_platform.source_markets (
    source_market_id integer PRIMARY KEY,
    base_asset_ticker text,
    source_symbol text
);
CREATE TABLE data_platform.instruments (
    instrument_id integer PRIMARY KEY,
    asset_ticker text
);
CREATE TABLE data_platform.market_data_dependencies (
    source_market_id integer NOT NULL,
    logical_dataset text NOT NULL,
    status text NOT NULL,
    target_instrument_id integer
);
CREATE TABLE data_platform.raw_data_objects (
    raw_data_object_id serial PRIMARY KEY,
    source_market_id integer NOT NULL,
    logical_dataset text NOT NULL,
    partition_date date NOT NULL,
    bytes bigint,
    lifecycle_stage text NOT NULL
);
CREATE TABLE data_platform.evaluation_mock_data (
    mock_data_id serial PRIMARY KEY,
    run_id integer NOT NULL,
    function_type text,
    data_key text NOT NULL,
    data_blob bytea,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE signal_service.signals (
    id serial PRIMARY KEY,
    obfuscated_id text NOT NULL UNIQUE
);
CREATE TABLE signal_service.signal_era_results (
    signal_era_result_id serial PRIMARY KEY,
    signal_id integer NOT NULL REFERENCES signal_service.signals (id),
    era_id integer NOT NULL,
    status text NOT NULL,
    is_decomm boolean,
    created_at timestamptz,
    is_stats {json_type},
    pool_id text,
    effective_clear_graph {json_type}
);
"""


def _bound(query: str, args: tuple) -> tuple[str, tuple]:
    """"$n" back to psycopg2's "%s", with the values in placeholder order."""
    order: list[int] = []

    def swap(m: re.Match) -> str:
        order.append(int(m.group(1)))
        return "%s"

    sql = _PLACEHOLDER.sub(swap, query.replace("%", "%%"))
    return sql, tuple(args[n - 1] for n in order)


class AsyncPgPool:
    """An asynchronous pool: coroutine fetch/execute that run through psycopg2
    on the test server, one short connection per statement. Every call is
    recorded with the thread and event loop it ran on."""

    def __init__(self, dsn: str) -> None:
        self.dsn = dsn
        self.calls: list[dict] = []
        self.fail_on: str | None = None  # a data_key whose insert fails

    def _run(self, query: str, args: tuple, fetch: bool):
        import psycopg2
        import psycopg2.extras

        sql, params = _bound(query, args)
        conn = psycopg2.connect(self.dsn)
        try:
            conn.autocommit = True
            with conn.cursor(cursor_factory=psycopg2.extras.RealDictCursor) as cur:
                cur.execute(sql, params)
                return [dict(r) for r in cur.fetchall()] if fetch else cur.statusmessage
        finally:
            conn.close()

    def _record(self, kind: str, query: str, args: tuple) -> None:
        self.calls.append({"kind": kind, "query": query, "args": args, "thread": threading.get_ident(),
                           "loop": asyncio.get_running_loop()})

    async def fetch(self, query: str, *args):
        self._record("fetch", query, args)
        await asyncio.sleep(0)  # suspend once: the awaitable really yields to its loop
        return self._run(query, args, True)

    async def execute(self, query: str, *args):
        self._record("execute", query, args)
        await asyncio.sleep(0)
        if self.fail_on is not None and self.fail_on in args:
            raise RuntimeError(f"insert of {self.fail_on!r} refused")
        return self._run(query, args, False)


def sql(dsn: str, text: str, params: tuple = ()) -> list[tuple]:
    import psycopg2

    conn = psycopg2.connect(dsn)
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(text, params)
            return cur.fetchall() if cur.description else []
    finally:
        conn.close()


def create_platform_tables(pg_database: str, json_type: str) -> str:
    sql(pg_database, PLATFORM_SCHEMA.format(json_type=json_type))
    return pg_database


def events(entries, name=None):
    return [e for e in entries if name is None or e["event"] == name]


# ---------------------------------------------------------------- bundles

DAY = dt.timedelta(days=1)


def day_stamps(first: dt.date, days: int, times=("00:00", "12:00")) -> list[str]:
    """ISO timestamps, a few per calendar day."""
    out = []
    for d in range(days):
        date = first + d * DAY
        out.extend(f"{date.isoformat()}T{t}:00" for t in times)
    return out


def write_epoch(path, instrument_ids, timestamps, rules: dict[int, np.ndarray], subdir="named_universes"):
    return mbio.write_bundle(path, instrument_ids, timestamps,
                             {f"rule_{rule}": matrix for rule, matrix in rules.items()}, subdir=subdir)
