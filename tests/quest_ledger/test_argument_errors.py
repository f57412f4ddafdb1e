"""A refused call of the PostgreSQL connection helper does not quote the database URL."""

from __future__ import annotations

import types

from refusal_kit import DB_URL, assert_quiet_refusal

import tallowmere.quest_ledger as ledger


def test_connect_refuses_without_url_and_valid_call_connects():
    driver = types.SimpleNamespace(connect=lambda url: ("connection", url))
    for call in (
        lambda: ledger._postgres_connect(driver, DB_URL, 1),
        lambda: ledger._postgres_connect(driver, db_url=DB_URL, dsn=DB_URL),
    ):
        assert_quiet_refusal(call, "_postgres_connect")
    assert ledger._postgres_connect(driver, DB_URL) == ("connection", DB_URL)
