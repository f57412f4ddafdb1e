"""Submission-status notifier against hostile arguments: a ledger it opens is never left open."""

from __future__ import annotations

import pytest

import tallowmere.filing_state_alert as fsa
import tallowmere.identity as ident
import tallowmere.quest_ledger as ql


class Ledger:
    """A ledger double that counts the ledgers opened and closed."""

    opened = closed = 0

    def __init__(self, data_dir, identity=None):
        type(self).opened += 1

    def update_submission_status(self, *args, **kw):
        return True

    def close(self):
        type(self).closed += 1


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.fixture
def counted(monkeypatch):
    Ledger.opened = Ledger.closed = 0
    monkeypatch.setattr(ql, "SearchTracker", Ledger)
    monkeypatch.setattr(ident, "resolve_identity_for_data_dir", lambda d: None)
    return Ledger


@pytest.mark.parametrize("flag", ["require_tracker", "require_store"])
def test_a_flag_whose_truth_test_fails_leaves_no_ledger_open(counted, tmp_path, flag):
    with pytest.raises(RuntimeError, match="no truth value"):
        fsa.notify_submission_status("s", "found", data_dir=str(tmp_path), **{flag: BadBool()})
    assert counted.opened == counted.closed


def test_opened_ledger_with_plain_flags_is_closed(counted, tmp_path):
    for required in (False, True):
        out = fsa.notify_submission_status("s", "found", data_dir=str(tmp_path), require_tracker=required)
        assert out == {"store_updated": False, "tracker_updated": True}
    assert counted.opened == counted.closed == 2


# A lone surrogate (a JSON escape) is shown as it is, not by its backslash escape.
@pytest.mark.parametrize("status", [["paid"], {"status": "paid"}, None, 3, "paid\ud800"])
def test_a_status_of_another_json_type_is_refused_like_an_unknown_one(counted, tmp_path, status):
    with pytest.raises(ValueError) as info:
        fsa.notify_submission_status("s", status, data_dir=str(tmp_path))
    assert str(info.value).endswith(f"'useful_transition_failed'], got '{status}'")
    assert counted.opened == 0
