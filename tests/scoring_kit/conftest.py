"""Fixtures of the scoring kit: the platform tables on the test server, an
asynchronous pool over psycopg2, captured log events and clean settings."""

from __future__ import annotations

import pathlib
import sys

import pytest
import structlog

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from scoring_support import AsyncPgPool, create_platform_tables  # noqa: E402


@pytest.fixture()
def platform_db(pg_database):
    """A fresh platform database with the kit's tables (JSON columns as jsonb); yields its DSN."""
    return create_platform_tables(pg_database, "jsonb")


@pytest.fixture(params=["jsonb", "text"])
def platform_db_json(request, pg_database):
    """The platform database with its JSON columns as jsonb (decoded by the driver) or
    as text; yields (DSN, column type)."""
    return create_platform_tables(pg_database, request.param), request.param


@pytest.fixture()
def pool(platform_db):
    return AsyncPgPool(platform_db)


@pytest.fixture()
def database_url(platform_db, monkeypatch):
    """DATABASE_URL set to the platform database, for the direct route."""
    monkeypatch.setenv("DATABASE_URL", platform_db)
    return platform_db


@pytest.fixture()
def logs():
    with structlog.testing.capture_logs() as entries:
        yield entries


@pytest.fixture(autouse=True)
def _no_ambient_settings(monkeypatch):
    for var in ("DATABASE_URL", "TALLOWMERE_UNIVERSE_BUNDLE_DIR", "TALLOWMERE_UNIVERSE_RULE_ID"):
        monkeypatch.delenv(var, raising=False)
