"""An interrupt (KeyboardInterrupt, SystemExit) raised inside a claim's
transaction, right after one of its statements: it reaches the caller as
itself, and the transaction is rolled back, so the shared connection, and
every other writer of the ledger, goes on as if the call had not been made."""

from __future__ import annotations

import pathlib
import sqlite3
import sys

import pytest

import tallowmere.quest_blueprints as qb_module

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import Receipt, enqueue, rows  # noqa: E402
from interrupt_kit import interrupt_inside  # noqa: E402


class Interrupted(KeyboardInterrupt):
    pass


def claim(h, p):
    return h._peek_submission_payload()


def move(h, p):
    h._move_claimed_queue_to_retry(p, qb_module._serialize_submission_payload(p), "r", None)


def defer(h, p):
    h._defer_claimed_queue_payload(p)


def record(h, p):
    h._record_submission_and_delete_queue(p, Receipt("acc-1"))


@pytest.mark.parametrize("call, prefix, exc", [
    (claim, "UPDATE submission_queue", Interrupted),
    (move, "INSERT INTO submission_retry", Interrupted),
    (defer, "UPDATE submission_queue", SystemExit),
    (defer, "BEGIN", Interrupted),
    (claim, "BEGIN", Interrupted),
    (record, "INSERT INTO submission_status", Interrupted),
    (record, "UPDATE signal_evaluations", SystemExit),
])
def test_an_interrupt_inside_a_claim_transaction_rolls_it_back(make_handle, ledger, ledger_backend, call, prefix,
                                                                exc):
    h = make_handle(ledger)
    enqueue(ledger, owner=h._submission_owner)
    p = h._peek_submission_payload()
    assert p and p["_queue_id"]
    if call is claim:
        ledger._conn.execute("UPDATE submission_queue SET in_flight_owner=NULL, in_flight_at=NULL")
        ledger._conn.commit()
    real = interrupt_inside(ledger, lambda: call(h, p), prefix, exc)
    assert not real.in_transaction
    if ledger_backend == "sqlite":
        # Another writer of the file is not kept out by a transaction left open.
        other = sqlite3.connect(ledger._db_path, timeout=0)
        other.execute("BEGIN IMMEDIATE")
        other.rollback()
        other.close()
    assert rows(ledger, "SELECT COUNT(*), MAX(priority) FROM submission_queue") == [(1, 0)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_retry") == [(0,)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_status") == [(0,)]
    assert rows(ledger, "SELECT submitted FROM signal_evaluations") == [(0,)]
    # The row is claimed again at once and its acceptance recorded.
    p = h._peek_submission_payload()
    record(h, p)
    assert rows(ledger, "SELECT submission_id FROM submission_status") == [("acc-1",)]
    assert rows(ledger, "SELECT COUNT(*) FROM submission_queue") == [(0,)]
