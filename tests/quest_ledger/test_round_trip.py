"""What is recorded reads back the same: on SQLite, on PostgreSQL, and after a migration of the SQLite
ledger into PostgreSQL."""

from __future__ import annotations

import json
import os
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from ledger_kit import leaf, postgres_url

from tallowmere.local_server import store_upgrader as up
from tallowmere.quest_ledger import BacktestStats, SearchTracker

# (a sharpe as recorded, the float read back). Ints become the float the REAL column holds.
STATS = [
    (float("inf"), float("inf")),
    (float("-inf"), float("-inf")),
    (5e-324, 5e-324),
    (1.7976931348623157e308, 1.7976931348623157e308),
    (0.1 + 0.2, 0.30000000000000004),
    (2**63 - 1, float(2**63 - 1)),
    (-2**63, float(-2**63)),
    (2**64, float(2**64)),
    (True, 1.0),
    (np.float64(0.1), 0.1),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.int64(7), 7.0),
]

# Metaparameters (and per-column statistics) read back with their key order, their kinds (1.0 stays
# 1.0) and their digits.
METAS = [
    {"z": 1, "a": 1.0, "m": 2},
    {"u": "é☃😀", "q": "\"\\\n\t"},
    {"f": 0.1 + 0.2, "t": 5e-324, "x": 1.7976931348623157e308},
    {"big": 2**63 - 1, "huge": 10**30, "neg": -10**30},
    {"d": [[[[{"k": [1, 1.0, -0.0]}]]]]},
    {"long": "x" * 100_000},
]


@pytest.fixture(params=["sqlite", "postgres", "migrated"])
def where(request, data_dir, monkeypatch):
    """Record through `open_ledger()`, then read back through `reopen()`."""
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    if request.param == "postgres":
        monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(request.getfixturevalue("pg_database")))

    def reopen():
        if request.param == "migrated":
            dsn = request.getfixturevalue("pg_database")
            report = up.migrate_sqlite_to_postgres(sqlite_path=os.path.join(data_dir, "tracking.db"),
                                                   postgres_url=dsn)
            assert report.verified()
            monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(dsn))
        return SearchTracker(data_dir)

    return lambda: SearchTracker(data_dir), reopen


def record(tracker, stats, meta, **kw):
    return tracker.record_signal_evaluation(leaf(), stats, 1, False, "u1", meta, "p1", **kw)


def test_recorded_values_read_back_the_same(where):
    open_ledger, reopen = where
    t = open_ledger()
    stat_ids = [record(t, BacktestStats(sharpe=v, returns=v), {"w": 1}) for v, _ in STATS]
    meta_ids = [record(t, BacktestStats(), m, per_column_stats=m) for m in METAS]
    t.close()

    t = reopen()
    try:
        got = {r.eval_id: r for r in t.get_evaluation_history(limit=100)}
    finally:
        t.close()
    assert len(got) == len(STATS) + len(METAS)
    for eid, (given, want) in zip(stat_ids, STATS):
        r = got[eid]
        assert (type(r.sharpe), repr(r.sharpe), repr(r.returns)) == (float, repr(want), repr(want)), given
    for eid, meta in zip(meta_ids, METAS):
        r = got[eid]
        assert json.dumps(r.metaparameters) == json.dumps(meta)
        assert json.dumps(r.per_column_stats) == json.dumps(meta)


# (a value for the optional REAL columns, the float read back).
OPTIONAL_REALS = [(2**64, float(2**64)), (True, 1.0), (-2**63, float(-2**63)), (5e-324, 5e-324), (3, 3.0),
                  (Decimal("0.1"), 0.1), (Fraction(1, 3), 1 / 3)]


def test_optional_real_columns_take_ints_alike(where):
    open_ledger, reopen = where
    t = open_ledger()
    ids = []
    for i, (v, _) in enumerate(OPTIONAL_REALS):
        ids.append(record(t, BacktestStats(), {"w": 1}, expression_elapsed_seconds=v, is_weights_mi=v))
        t.update_eval_server_metrics(ids[-1], "signal", is_correlation=v, failure_reason=None)
        t.record_submission(ids[-1], "signal", f"sub-{i}", 1, pool_id="p1")
        t.update_submission_status(f"sub-{i}", "pending", is_pnl_mi=v)
        t.enqueue_retry(ids[-1], "signal", "{}", 1, "later", retry_after=v, pool_id="p1")
    [batch_id] = t.record_signal_evaluations([{
        "graph": leaf(), "stats": BacktestStats(), "era_id": 1, "passed_thresholds": False, "universe_id": "u1",
        "metaparameters": {"w": 1},
        "pool_id": "p1", "expression_elapsed_seconds": 2**64}])
    t.close()

    t = reopen()
    try:
        got = {r.eval_id: r for r in t.get_evaluation_history(limit=100)}
        retry_after = {}
        while (item := t.dequeue_retryable()) is not None:
            retry_after[item.eval_id] = item.retry_after
    finally:
        t.close()
    for eid, (given, want) in zip(ids, OPTIONAL_REALS):
        r = got[eid]
        seen = (r.expression_elapsed_seconds, r.is_weights_mi, r.is_correlation, r.is_pnl_mi)
        assert [repr(x) for x in seen] == [repr(want)] * 4, given
    assert repr(got[batch_id].expression_elapsed_seconds) == repr(float(2**64))
    # Due now are the rows whose retry_after is not in the future (2**64 is).
    assert {e: repr(v) for e, v in retry_after.items()} == {
        eid: repr(want) for eid, (_, want) in zip(ids, OPTIONAL_REALS) if want < 1e10}


@pytest.fixture
def pg_ledger(pg_database, data_dir, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
    t = SearchTracker(data_dir)
    yield t
    t.close()


@pytest.mark.parametrize("call", [
    lambda t, e: t.enqueue_submission(e, "signal", b'{"a": 1}', 1, pool_id="p1"),
    lambda t, e: t.enqueue_retry(e, "signal", "{}", 1, bytearray(b"why"), pool_id="p1"),
    lambda t, e: record(t, BacktestStats(), {"w": 1}, rejection_reason=memoryview(b"x")),
])
def test_bytes_for_a_text_column_are_refused_on_postgres(pg_ledger, call):
    # PostgreSQL stored the text of their hex escape ('\\x7b...'), not the value given.
    e = record(pg_ledger, BacktestStats(), {"w": 1})
    with pytest.raises(TypeError, match="^ledger values must be text or numbers, not (bytes|bytearray|memoryview)$"):
        call(pg_ledger, e)
    assert [r.eval_id for r in pg_ledger.get_evaluation_history()] == [e]
    assert pg_ledger.dequeue_submission() is None and pg_ledger.dequeue_retryable() is None


def _lit(kind, value):
    return {"type": kind, "node": value}


def _rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


_SHARED = _rot("latitudinal_rank", leaf())
# Graphs with awkward but valid parameters. Each differs from every other, so
# each must keep its own idempotency key; -0.0 and 0.0, 3 and 3.0, 2**53+1 and
# its float (2**53) are distinct graphs.
AWKWARD_GRAPHS = [
    *(_rot("latitudinal_clip", leaf(), _lit("float", v))
      for v in (0.1, 1e-7, 1e22, 5e-324, -0.0, 0.0, 3.0, float(2**53 + 1), 1.7976931348623157e308)),
    *(_rot("longitudinal_mean", leaf(), _lit("int", v)) for v in (3, 2**53 + 1, 10**30)),
    _rot("comparison_gt_scalar", leaf(), _lit("bool", True)),
    _rot("comparison_gt_scalar", leaf(), _lit("bool", False)),
    {"type": "filtration", "node": "gt",
     "children": [_lit("string", "é☃😀\"\\\n\u2028\x00"), _lit("float", 1.5)]},
    _rot("collection_rank", _SHARED, _SHARED),
    _rot("a", _rot("b", _rot("c", leaf("x"), _lit("int", 5)), _lit("float", 0.5))),
    # A float subclass is written as the float it is: the same graph as the first, with the same key.
    _rot("latitudinal_clip", leaf(), _lit("float", np.float64(0.1))),
]


def _reordered(value):
    if isinstance(value, dict):
        return {k: _reordered(value[k]) for k in reversed(list(value))}
    if isinstance(value, list):
        return [_reordered(v) for v in value]
    return value


def _exact(value):
    """Kinds and bits: a float by its repr, so -0.0 differs from 0.0 and 0.1 from 0.1 + 1 ulp."""
    if isinstance(value, dict):
        return {k: _exact(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_exact(v) for v in value]
    if isinstance(value, float):
        return "float", repr(float(value))
    return type(value).__name__, repr(value)


def _key(graph):
    from tallowmere.submit import SignalServiceClient

    return SignalServiceClient._idempotency_key_for_body({
        "graph": graph, "universe_id": "u1", "signal_pool_id": "p1", "is_stats": {"sharpe": 1.0},
        "is_pnl_mi": 0.5, "expression_elapsed_seconds": 1.0})


def test_awkward_graphs_read_back_exactly_and_keep_their_keys(where):
    open_ledger, reopen = where
    t = open_ledger()
    ids = [t.record_signal_evaluation(g, BacktestStats(), 1, False, "u1", {"w": 1}, "p1") for g in AWKWARD_GRAPHS]
    t.close()

    t = reopen()
    try:
        got = {r.eval_id: r.graph for r in t.get_evaluation_history(limit=1000)}
    finally:
        t.close()
    keys = [_key(g) for g in AWKWARD_GRAPHS]
    assert len(set(keys)) == len(AWKWARD_GRAPHS) - 1 and keys[-1] == keys[0]
    for eid, graph, key in zip(ids, AWKWARD_GRAPHS, keys):
        back = got[eid]
        assert _exact(back) == _exact(graph) and list(back) == list(graph), graph
        # The re-read graph is the same submission: same key, as is the graph with its keys in another order.
        assert (_key(back), _key(_reordered(graph))) == (key, key), graph


def _payload(eval_id, graph):
    return {"eval_id": eval_id, "submission_type": "signal", "era_id": 1, "graph": graph, "universe_id": "u1",
            "signal_pool_id": "p1", "is_stats": {"sharpe": 1.0}, "is_pnl_mi": 0.5, "expression_elapsed_seconds": 1.0}


@pytest.mark.parametrize("where", ["sqlite", "postgres"], indirect=True)  # the copy keeps payload texts as they are
def test_awkward_graphs_keep_their_keys_through_the_queue(where):
    """The search stores a passing graph's payload as its own JSON text and derives the key again from the
    row it reads back: the batch recorder's graph and the queue row give the graph and key the evaluation
    had."""
    from tallowmere.quest_blueprints import _serialize_submission_payload

    open_ledger, reopen = where
    t = open_ledger()
    ids = t.record_signal_evaluations([{
        "graph": g, "stats": BacktestStats(), "era_id": 1, "passed_thresholds": True, "universe_id": "u1",
        "metaparameters": {"w": 1}, "pool_id": "p1"} for g in AWKWARD_GRAPHS])
    for eid, g in zip(ids, AWKWARD_GRAPHS):
        text = _serialize_submission_payload(_payload(eid, g))
        t.enqueue_submission(eid, "signal", text, 1)
    t.close()

    t = reopen()
    try:
        got = {r.eval_id: r.graph for r in t.get_evaluation_history(limit=1000)}
        queued = [t.dequeue_submission() for _ in AWKWARD_GRAPHS]
    finally:
        t.close()
    want = {eid: (g, _key(g)) for eid, g in zip(ids, AWKWARD_GRAPHS)}
    for eid in ids:
        assert _exact(got[eid]) == _exact(want[eid][0]), want[eid][0]
    for item in queued:
        payload = json.loads(item.payload_json)
        graph, key = want[item.eval_id]
        assert _exact(payload["graph"]) == _exact(graph) and _key(payload["graph"]) == key, graph
