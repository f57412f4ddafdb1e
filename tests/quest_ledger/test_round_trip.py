"""What is recorded reads back the same: on SQLite, on PostgreSQL, and after a migration of the SQLite
ledger into PostgreSQL."""

from __future__ import annotations

import json
import os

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
