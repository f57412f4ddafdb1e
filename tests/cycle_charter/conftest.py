"""Fixtures for the era configuration: a platform database with the era tables
and a small blocking pool over psycopg2 with $1-style bound parameters."""

from __future__ import annotations

import pathlib
import re
import sys

import pytest

import tallowmere.cycle_charter as cc

# The helpers beside the tests (entry_traps) import by their names, here and in child interpreters.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

_PLACEHOLDER = re.compile(r"\$(\d+)")

SCHEMA = """
CREATE SCHEMA platform_service;
CREATE SCHEMA data_platform;
CREATE TABLE platform_service.cycle_charter (
    era_id integer PRIMARY KEY,
    state text NOT NULL,
    is_current_historical boolean NOT NULL DEFAULT FALSE,
    market_id integer,
    frequency text NOT NULL DEFAULT '1m',
    signal_is_start date,
    signal_os_start date,
    strategy_is_start date,
    strategy_os_start date,
    strategy_os_end date,
    base_rate double precision,
    factor_model_version_ids jsonb,
    pnl_engines jsonb,
    cost_engines jsonb,
    allowed_pnl_engines jsonb,
    allowed_cost_engines jsonb,
    signal_pools jsonb,
    strategy_pools jsonb,
    quality_score_preset text,
    max_depth integer,
    max_node_count integer,
    annualization_factor integer,
    returns_feature_hash text,
    tallow_price double precision,
    liquidity_features text,
    transform_pipeline jsonb,
    feature_evaluation_config jsonb,
    updated_by text
);
CREATE TABLE platform_service.universe_rules (
    rule_id integer PRIMARY KEY,
    name text,
    market_id integer,
    metric_config jsonb,
    top_n integer,
    entry_days integer,
    exit_days integer,
    min_history_days integer,
    include_instruments jsonb,
    exclude_instruments jsonb
);
CREATE TABLE platform_service.era_universes (
    era_id integer NOT NULL,
    universe_rule_id integer NOT NULL,
    useful_multiplier double precision,
    strategy_useful_multiplier double precision
);
CREATE TABLE data_platform.era_instrument_mapping (
    era_id integer NOT NULL,
    instrument_id integer NOT NULL,
    column_index integer NOT NULL
);
"""


class PgPool:
    """Blocking fetch/fetchrow over one connection. `$n` placeholders become
    psycopg2 named parameters, so values are always bound, never spliced."""

    def __init__(self, dsn: str) -> None:
        import psycopg2

        self._conn = psycopg2.connect(dsn)
        self._conn.autocommit = True
        self.queries: list[str] = []

    def _execute(self, query: str, args: tuple):
        import psycopg2.extras

        self.queries.append(query)
        sql = _PLACEHOLDER.sub(lambda m: f"%(p{m.group(1)})s", query.replace("%", "%%"))
        params = {f"p{i}": value for i, value in enumerate(args, 1)}
        cur = self._conn.cursor(cursor_factory=psycopg2.extras.RealDictCursor)
        cur.execute(sql, params)
        return cur

    def fetch(self, query: str, *args):
        with self._execute(query, args) as cur:
            return [dict(r) for r in cur.fetchall()]

    def fetchrow(self, query: str, *args):
        with self._execute(query, args) as cur:
            row = cur.fetchone()
            return None if row is None else dict(row)

    def execute(self, query: str, *args) -> None:
        self._execute(query, args).close()
        self.queries.pop()

    def close(self) -> None:
        self._conn.close()


@pytest.fixture()
def era_db(pg_database):
    """A fresh platform database holding the four era tables; yields a pool."""
    pool = PgPool(pg_database)
    pool.execute(SCHEMA)
    try:
        yield pool
    finally:
        pool.close()


@pytest.fixture(autouse=True)
def _fresh_load_cache():
    cc.clear_load_cycle_charter_cache()
    yield
    cc.clear_load_cycle_charter_cache()

