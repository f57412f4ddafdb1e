"""Refused calls of the store upgrader do not quote the PostgreSQL URL and its password."""

from __future__ import annotations

import pytest

from refusal_kit import DB_URL, SECRET, assert_quiet_refusal

import tallowmere.local_server.store_upgrader as upgrader

CASES = [
    ("migrate_sqlite_to_postgres", lambda: upgrader.migrate_sqlite_to_postgres("/nowhere/tracking.db", DB_URL)),
    (
        "migrate_sqlite_to_postgres",
        lambda: upgrader.migrate_sqlite_to_postgres(sqlite_path="/nowhere/tracking.db", postgres_url=DB_URL, url=DB_URL),
    ),
    ("redact_dsn", lambda: upgrader.redact_dsn(DB_URL, 1)),
]


@pytest.mark.parametrize("name, call", CASES)
def test_refused_call_does_not_quote_url(name, call):
    assert_quiet_refusal(call, name)


def test_valid_call_unchanged():
    assert upgrader.redact_dsn(DB_URL) == "postgresql://ledger:***@db.invalid:5432/tracking"
    assert SECRET not in upgrader.redact_dsn(DB_URL)
