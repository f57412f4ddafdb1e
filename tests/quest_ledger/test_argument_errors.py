"""A refused call of the PostgreSQL connection helper does not quote the database URL."""

from __future__ import annotations

import types

from refusal_kit import DB_URL, assert_quiet_refusal

import tallowmere.quest_ledger as ledger


class _Connection:
    """What the helper asks of a new connection: its client encoding, a cursor and a commit."""

    def __init__(self, url):
        self.url = url

    def set_client_encoding(self, encoding):
        pass

    def cursor(self):
        return types.SimpleNamespace(execute=lambda sql: None, close=lambda: None)

    def commit(self):
        pass


def test_connect_refuses_without_url_and_valid_call_connects():
    driver = types.SimpleNamespace(connect=_Connection)
    for call in (
        lambda: ledger._postgres_connect(driver, DB_URL, 1),
        lambda: ledger._postgres_connect(driver, db_url=DB_URL, dsn=DB_URL),
    ):
        assert_quiet_refusal(call, "_postgres_connect")
    assert ledger._postgres_connect(driver, DB_URL).url == DB_URL
