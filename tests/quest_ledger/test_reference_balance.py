"""A search records and queues for hours: the ledger's writes, its queue and
the calls it refuses leave the references of what they were given as they
were (a missing release in native code grows them by one a call)."""

from __future__ import annotations

import sys

import pytest

from ledger_kit import leaf, rot
from tallowmere.quest_ledger import BacktestStats

ROUNDS = 5


def _text(*parts):
    return "".join(parts)  # a fresh, uninterned string


def test_writes_queue_and_refusals_keep_no_references(ledger):
    graph = rot("longitudinal_mean", leaf(_text("clo", "se")))
    stats, meta = BacktestStats(sharpe=1.5), {_text("win", "dow"): [20]}
    uid, pool, payload, reason = _text("u", "1"), _text("p", "1"), _text("{", "}"), _text("wh", "y")
    listed = [payload]
    eid = ledger.record_signal_evaluation(graph, stats, 1, True, uid, meta, pool)

    def cycle():
        ledger.record_signal_evaluation(graph, stats, 1, True, uid, meta, pool)
        ledger.record_signal_evaluations([{"graph": graph, "stats": stats, "era_id": 1, "universe_id": uid,
                                           "metaparameters": meta, "pool_id": pool}])
        ledger.enqueue_submission(eid, "signal", payload, 1, pool_id=pool)
        ledger.dequeue_submission()
        ledger.enqueue_retry(eid, "signal", payload, 1, reason, pool_id=pool)
        ledger.dequeue_retryable()
        for refused in (lambda: ledger.record_signal_evaluation(graph, object(), 1, True, uid, meta, pool),
                        lambda: ledger.record_signal_evaluation(graph, stats, 1, True, uid, [meta], pool),
                        lambda: ledger.enqueue_submission(eid, "signal", listed, 1, pool_id=pool),
                        lambda: ledger.enqueue_retry(eid, "signal", payload, 1, listed, pool_id=pool),
                        lambda: ledger.enqueue_submission(eid, _text("Sig", "nal"), payload, 1)):
            with pytest.raises((TypeError, ValueError, AttributeError)):
                refused()

    cycle()  # first-call caches settle
    watched = [graph, graph["children"][0], stats, meta, uid, pool, payload, reason, listed]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(ROUNDS):
        cycle()
    assert [sys.getrefcount(o) for o in watched] == before
