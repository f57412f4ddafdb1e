"""Submission-status notifier: status check, payment and flag completion, ledgers given or opened."""

from __future__ import annotations

import types

import pytest
from ledger_kit import record_signal, rows

import tallowmere.filing_state_alert as fsa
import tallowmere.quest_ledger as ql
from tallowmere.identity import resolve_identity_for_data_dir


class Spy:
    """A ledger double that records what the notifier hands to it."""

    def __init__(self, result=True, error=None):
        self.calls, self.closed, self.result, self.error = [], 0, result, error

    def update_submission_status(self, submission_id, status, **kw):
        self.calls.append((submission_id, status, kw))
        if self.error:
            raise self.error
        return self.result

    def close(self):
        self.closed += 1


def test_status_is_checked_first():
    with pytest.raises(ValueError) as info:
        fsa.notify_submission_status("s", "done")
    msg = str(info.value)
    assert msg.startswith("status must be one of ['found', ") and msg.endswith("'useful_transition_failed'], got 'done'")
    assert fsa._TRACKER_VALID_STATUSES == set(ql.VALID_STATUSES)


@pytest.mark.parametrize("status, flag, expected", [("useful", None, True), ("not_useful", None, False),
                                                    ("paid", None, None), ("useful", False, False)])
def test_useful_flag(status, flag, expected):
    spy = Spy()
    fsa.notify_submission_status("s", status, tracker=spy, useful_flag=flag)
    assert spy.calls[0][2]["useful_flag"] is expected if expected is not None else spy.calls[0][2]["useful_flag"] is None


@pytest.mark.parametrize("payment, usdc, expected", [
    ({"usdc": 12}, None, 12.0), ({"usdc": 0.25}, None, 0.25), ({"usdc": "12.5"}, None, None), ({"usdc": True}, None, 1.0),
    ({}, None, None), ([1], None, None), ("12", None, None), ({"usdc": 7}, 5.0, 5.0)])
def test_payment_amount(payment, usdc, expected):
    spy = Spy()
    fsa.notify_submission_status("s", "paid", tracker=spy, payment=payment, payment_usdc=usdc, payment_json="{}")
    kw = spy.calls[0][2]
    assert kw["payment_usdc"] == expected and type(kw["payment_usdc"]) is type(expected)
    assert "payment" not in kw and kw["payment_json"] == "{}"


def test_overflowing_payment_fails_before_any_ledger():
    with pytest.raises(OverflowError):
        fsa.notify_submission_status("s", "paid", payment={"usdc": 10**400}, require_tracker=True)


def test_no_ledger(tmp_path):
    assert fsa.notify_submission_status("s", "found") == {"store_updated": False, "tracker_updated": False}
    f = tmp_path / "f"
    f.write_text("")
    assert fsa.notify_submission_status("s", "found", data_dir=str(f)) == {"store_updated": False,
                                                                           "tracker_updated": False}
    for kw in ({"require_tracker": True}, {"require_store": True}):
        with pytest.raises(ValueError, match="^submission_status tracker state is required$"):
            fsa.notify_submission_status("s", "found", **kw)


def test_callers_ledger_is_used_and_never_closed():
    spy = Spy(error=RuntimeError("db down"))
    assert fsa.notify_submission_status("s", "found", tracker=spy) == {"store_updated": False, "tracker_updated": False}
    with pytest.raises(RuntimeError, match="db down"):
        fsa.notify_submission_status("s", "found", tracker=spy, require_store=True)
    assert spy.closed == 0
    ok = Spy(result=1)
    assert fsa.notify_submission_status("s", "found", tracker=ok, require_store=True) == {
        "store_updated": False, "tracker_updated": True}


def test_opened_ledger_updates_and_is_closed(ledger, data_dir, monkeypatch):
    eid = record_signal(ledger)
    ledger.record_submission(eid, "signal", "sub", 1)
    opened = []
    real = ql.SearchTracker

    class Counting(real):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            opened.append(self)

    monkeypatch.setattr(ql, "SearchTracker", Counting)
    store = types.SimpleNamespace(_data_dir=data_dir)
    out = fsa.notify_submission_status("sub", "useful", store=store, is_pnl_mi=0.5, require_tracker=True)
    assert out == {"store_updated": False, "tracker_updated": True}
    assert fsa.notify_submission_status("sub", "paid", data_dir=data_dir) == {"store_updated": False,
                                                                              "tracker_updated": False}
    assert fsa.notify_submission_status("nope", "paid", data_dir=data_dir)["tracker_updated"] is False
    with pytest.raises(ValueError, match="^submission_id='nope' not found$"):
        fsa.notify_submission_status("nope", "paid", data_dir=data_dir, require_tracker=True)
    # The identity lookup opens ledgers of its own (without an identity); the notifier's carry one.
    mine = [t for t in opened if t.current_identity is not None]
    assert len(mine) == 4 and len({id(t) for t in mine}) == 4
    assert all(t._closed for t in opened)
    ledger._conn.commit()
    assert rows(ledger, "SELECT status, useful_flag FROM submission_status") == [("useful", 1)]
    assert rows(ledger, "SELECT is_pnl_mi FROM signal_evaluations") == [(0.5,)]


@pytest.mark.parametrize("submission_id, raised, match", [
    # The update's own error reaches the caller; the close's rides along on it.
    ("nope", ValueError, "^submission_id='nope' not found\n"),
    # After an update that worked, the close's error is the call's.
    ("sub", OSError, "^close failed$"),
])
def test_close_error_of_an_opened_ledger(ledger, data_dir, monkeypatch, submission_id, raised, match):
    eid = record_signal(ledger)
    ledger.record_submission(eid, "signal", "sub", 1)
    opened = []

    class FailingClose(ql.SearchTracker):
        def close(self):
            opened.append(self)
            super().close()
            raise OSError("close failed")

    monkeypatch.setattr(ql, "SearchTracker", FailingClose)
    monkeypatch.setattr("tallowmere.identity.resolve_identity_for_data_dir", lambda d: None)
    with pytest.raises(raised, match=match) as info:
        fsa.notify_submission_status(submission_id, "paid", data_dir=data_dir, require_tracker=True)
    assert len(opened) == 1 and opened[0]._closed
    if raised is ValueError:
        assert any("close failed" in n for n in info.value.__notes__)


def test_identity_is_stable_per_directory(ledger_backend, data_dir):
    a = resolve_identity_for_data_dir(data_dir)
    b = resolve_identity_for_data_dir(data_dir)
    assert a == b and a.instance_id > 0 and a.author_id > 0
    import os
    import stat
    assert stat.S_IMODE(os.stat(os.path.join(data_dir, ".identity.json")).st_mode) == 0o600


def test_identity_failure_opens_without_identity(ledger, data_dir, monkeypatch):
    import tallowmere.identity as ident
    monkeypatch.setattr(ident, "resolve_identity_for_data_dir", lambda d: (_ for _ in ()).throw(OSError("x")))
    eid = record_signal(ledger)
    ledger.record_submission(eid, "signal", "sub", 1)
    assert fsa.notify_submission_status("sub", "found", data_dir=data_dir)["tracker_updated"] is True


def test_many_statuses_at_once_each_open_and_close_their_own_ledger(ledger, data_dir, monkeypatch):
    import threading

    n = 12
    for i in range(n):
        ledger.record_submission(record_signal(ledger), "signal", f"sub{i}", 1)
    ledger._conn.commit()
    opened = []

    class Counting(ql.SearchTracker):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            opened.append(self)

    monkeypatch.setattr(ql, "SearchTracker", Counting)
    monkeypatch.setattr("tallowmere.identity.resolve_identity_for_data_dir", lambda d: None)
    start = threading.Barrier(n)
    results, errors = {}, []

    def notify(i):
        start.wait()
        try:
            results[i] = fsa.notify_submission_status(f"sub{i}", "useful" if i % 2 else "not_useful",
                                                      data_dir=data_dir, require_tracker=True)
        except Exception as e:  # reported below, with every thread's outcome
            errors.append(repr(e))

    threads = [threading.Thread(target=notify, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(results[i] == {"store_updated": False, "tracker_updated": True} for i in range(n))
    assert len(opened) == n and len({id(t) for t in opened}) == n and all(t._closed for t in opened)
    ledger._conn.commit()
    assert sorted(rows(ledger, "SELECT status, useful_flag, count(*) FROM submission_status GROUP BY status, useful_flag")) == [
        ("not_useful", 0, n // 2), ("useful", 1, n // 2)]
