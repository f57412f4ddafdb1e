"""A ledger owns its open connection: it is never copied or pickled, so no
second object can close the connection under the first."""

from __future__ import annotations

import copy
import pickle

import pytest
from ledger_kit import record_signal

from tallowmere.quest_ledger import SearchTracker

COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": pickle.dumps,
    "pickle-protocol-0": lambda o: pickle.dumps(o, 0),
}


class Subclassed(SearchTracker):
    pass


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS)
def test_a_ledger_refuses_every_copy_and_stays_usable(ledger, copier):
    record_signal(ledger)
    with pytest.raises(TypeError, match=r"^cannot pickle 'SearchTracker' object$"):
        copier(ledger)
    # A shallow copy used to share the connection: closing it left this
    # ledger taking a closed connection for open.
    assert not ledger._closed
    record_signal(ledger, era_id=2)
    assert ledger.get_evaluation_count() == 2


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS)
def test_a_derived_ledger_and_a_closed_one_refuse_likewise(sqlite_only, data_dir, copier):
    derived = Subclassed(data_dir)
    try:
        with pytest.raises(TypeError, match=r"^cannot pickle 'Subclassed' object$"):
            copier(derived)
    finally:
        derived.close()
    with pytest.raises(TypeError, match=r"^cannot pickle 'Subclassed' object$"):
        copier(derived)


def test_whatever_holds_a_ledger_refuses_a_deep_copy_with_the_ledgers_word(sqlite_ledger):
    holder = {"ledger": sqlite_ledger, "rows": [1, 2]}
    for copier in (copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match=r"^cannot pickle 'SearchTracker' object$"):
            copier(holder)
    assert copy.copy(holder)["ledger"] is sqlite_ledger  # a container's shallow copy keeps the one ledger
