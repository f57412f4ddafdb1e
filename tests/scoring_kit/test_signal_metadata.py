"""The signal metadata query: both routes on a real server, the folding of
per-era rows into one record per signal, and its checks."""

from __future__ import annotations

import json

import pytest

from scoring_support import AsyncPgPool, events, sql
from tallowmere.functions import scoring_kit as sk

GRAPH_3 = {"nodes": [{"type": "rotation", "family": "momentum"}, {"type": "rotation", "family": "carry"},
                     {"type": "feature", "family": "value"}]}

# (signal, era, status, is_decomm, created_at, is_stats, pool_id, graph); a str stat/graph is stored as is.
ROWS = [
    ("s1", 5, "useful", False, "2024-04-01 00:00:00+00", {"sharpe": 9.0}, "old_pool", {"nodes": []}),
    ("s1", 7, "found", None, "2024-05-01 12:30:00+00",
     {"sharpe_ratio": 1.5, "returns": 0.1, "annualized_return": 0.9, "daily_turnover": 0.3}, "momentum_pool", GRAPH_3),
    ("s2", 3, "rejected", False, "2024-05-01 00:00:00+00", {"sharpe": 1.0}, "p", None),
    ("s3", 4, "os_passed", True, None, {"sharpe": None, "sharpe_ratio": 1.5, "annualized_return": 0.2, "turnover": 0.5},
     None, {"a": 1, "b": 2}),
    ("s5", 2, "found", None, "2024-05-02 08:15:30.25+00", None, "p5", {}),
    ("s6", 2, "useful", False, "2024-05-03 00:00:00+00", {}, "p6",
     {"nodes": [{"type": "rotation", "family": ""}, {"type": "rotation", "family": None}, {"type": "rotation"},
                {"type": "Rotation", "family": "x"}, "not a node"], "edges": []}),
]

EXPECTED = {
    "s1": {"is_active": True, "submission_date": "2024-05-01 12:30:00+00:00", "signal_category": "momentum_pool",
           "is_sharpe": 1.5, "is_returns": 0.1, "is_turnover": 0.3, "expression_complexity": 3,
           "rotation_families_used": ["carry", "momentum"]},
    "s3": {"is_active": False, "is_sharpe": None, "is_returns": 0.2, "is_turnover": 0.5, "expression_complexity": 2},
    "s5": {"is_active": True, "submission_date": "2024-05-02 08:15:30.250000+00:00", "signal_category": "p5"},
    "s6": {"is_active": True, "submission_date": "2024-05-03 00:00:00+00:00", "signal_category": "p6",
           "expression_complexity": 5},
}


def seed_signals(dsn, rows):
    ids = {}
    for sig, era, status, decomm, created, stats, pool_id, graph in rows:
        if sig not in ids:
            ids[sig] = sql(dsn, "INSERT INTO signal_service.signals (obfuscated_id) VALUES (%s) RETURNING id", (sig,))[0][0]
        enc = [v if v is None or isinstance(v, str) else json.dumps(v) for v in (stats, graph)]
        sql(dsn, "INSERT INTO signal_service.signal_era_results (signal_id, era_id, status, is_decomm, created_at, "
                 "is_stats, pool_id, effective_clear_graph) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)",
            (ids[sig], era, status, decomm, created, enc[0], pool_id, enc[1]))


@pytest.fixture()
def signal_db(platform_db_json, monkeypatch):
    dsn, json_type = platform_db_json
    monkeypatch.setenv("PGTZ", "UTC")  # timestamps come back in UTC on both routes
    seed_signals(dsn, ROWS)
    return dsn, json_type


REQUESTED = ["s1", "s2", "s3", "s5", "s6", "s1", "missing"]


@pytest.mark.parametrize("route", ["pool", "direct"])
def test_records_on_a_real_server(signal_db, monkeypatch, logs, route):
    dsn, _ = signal_db
    if route == "direct":
        monkeypatch.setenv("DATABASE_URL", dsn)
    result = sk._query_signal_metadata(REQUESTED, AsyncPgPool(dsn) if route == "pool" else None)
    assert result == EXPECTED
    assert list(result["s1"]) == list(EXPECTED["s1"])  # keys in their fixed order
    [fetched] = events(logs, "query_signal_metadata")
    assert (fetched["source"], fetched["count"]) == ("db_pool" if route == "pool" else "psycopg2", 5)  # s2 is rejected
    [summary] = events(logs, "query_signal_metadata_result")
    assert (summary["found"], summary["requested"]) == (4, 7)


def test_both_routes_agree_and_text_json_decodes_like_jsonb(signal_db, monkeypatch):
    dsn, _ = signal_db
    monkeypatch.setenv("DATABASE_URL", dsn)
    assert sk._query_signal_metadata(REQUESTED) == sk._query_signal_metadata(REQUESTED, AsyncPgPool(dsn)) == EXPECTED


@pytest.mark.parametrize("route", ["pool", "direct"])
def test_undecodable_json_text_is_logged_and_skipped(pg_database, monkeypatch, logs, route):
    from scoring_support import create_platform_tables

    dsn = create_platform_tables(pg_database, "text")
    seed_signals(dsn, [("bad", 1, "found", None, None, "{not json", "p", json.dumps(GRAPH_3)),
                       ("badgraph", 1, "found", None, None, json.dumps({"turnover": 2}), None, "[1, 2"),
                       ("listy", 1, "found", None, None, "[1, 2]", None, '"text"')])
    monkeypatch.setenv("DATABASE_URL", dsn)
    result = sk._query_signal_metadata(["bad", "badgraph", "listy"], AsyncPgPool(dsn) if route == "pool" else None)
    assert result == {
        "bad": {"is_active": True, "signal_category": "p", "expression_complexity": 3,
                "rotation_families_used": ["carry", "momentum"]},
        "badgraph": {"is_active": True, "is_turnover": 2},
        "listy": {"is_active": True},
    }
    stats_events = events(logs, "is_stats_json_decode_failed")
    graph_events = events(logs, "clear_graph_json_decode_failed")
    assert sorted(e["signal_id"] for e in stats_events) == ["bad", "listy"]
    assert sorted(e["signal_id"] for e in graph_events) == ["badgraph", "listy"]
    bad = next(e for e in stats_events if e["signal_id"] == "bad")
    assert bad["error_type"] == "JSONDecodeError" and bad["error"].startswith("Expecting property name")
    assert all(e["log_level"] == "debug" for e in stats_events + graph_events)


@pytest.mark.parametrize("route", ["pool", "direct"])
def test_json_text_nested_past_the_parser_is_undecodable_text(pg_database, monkeypatch, logs, route):
    from scoring_support import create_platform_tables

    deep = "[" * 100_000 + "]" * 100_000
    dsn = create_platform_tables(pg_database, "text")
    seed_signals(dsn, [("deep", 1, "found", None, None, deep, "p", deep)])
    monkeypatch.setenv("DATABASE_URL", dsn)
    result = sk._query_signal_metadata(["deep"], AsyncPgPool(dsn) if route == "pool" else None)
    assert result == {"deep": {"is_active": True, "signal_category": "p"}}
    failed = events(logs, "is_stats_json_decode_failed") + events(logs, "clear_graph_json_decode_failed")
    assert [(e["signal_id"], e["error_type"]) for e in failed] == [("deep", "RecursionError")] * 2


class RecordPool:
    """Records as an asynchronous driver may hand them over (mappings, text, odd values)."""

    def __init__(self, records):
        self.records = records

    async def fetch(self, query, *args):
        return self.records


def record(sig, **kw):
    base = {"obfuscated_id": sig, "status": "found", "era_id": 1, "is_decomm": None, "created_at": None,
            "is_stats": None, "pool_id": None, "effective_clear_graph": None}
    return {**base, **kw}


@pytest.mark.parametrize("fields, expected", [
    ({"is_stats": {"sharpe_ratio": 1.5}}, {"is_sharpe": 1.5}),
    ({"is_stats": '{"sharpe_ratio": 1.5}'}, {"is_sharpe": 1.5}),
    ({"is_stats": {"sharpe": None, "sharpe_ratio": 1.5}}, {"is_sharpe": None}),
    ({"is_stats": {"returns": None}}, {"is_returns": None}),
    ({"is_stats": 5}, {}),                                   # neither text nor mapping
    ({"created_at": "2024-01-01T00:00:00Z"}, {"submission_date": "2024-01-01T00:00:00Z"}),  # text unchanged
    ({"pool_id": 0}, {"signal_category": 0}),
    ({"is_decomm": 0}, {}), ({"is_decomm": 1}, {"is_active": False}),
    ({"effective_clear_graph": {"nodes": None}}, {}),         # a "nodes" without a length
    ({"effective_clear_graph": {"nodes": {"x": 1, "y": 2}}}, {"expression_complexity": 2}),
    ({"effective_clear_graph": {"nodes": [{"type": "rotation", "family": "b"}, {"type": "rotation", "family": "a"},
                                          {"type": "rotation", "family": "b"}]}},
     {"expression_complexity": 3, "rotation_families_used": ["a", "b"]}),
    # A family that is not text names none, instead of failing the whole query.
    ({"effective_clear_graph": {"nodes": [{"type": "rotation", "family": ["x"]}, {"type": "rotation", "family": {"y": 1}},
                                          {"type": "rotation", "family": 3}, {"type": "rotation", "family": True},
                                          {"type": "rotation", "family": "carry"}]}},
     {"expression_complexity": 5, "rotation_families_used": ["carry"]}),
    ({"effective_clear_graph": '{"nodes": [{"type": "rotation", "family": [1]}]}'}, {"expression_complexity": 1}),
])
def test_folding_table(fields, expected):
    [(sig, rec)] = sk._query_signal_metadata(["x"], RecordPool([record("x", **fields)])).items()
    assert sig == "x"
    assert rec == {"is_active": True, **expected}


@pytest.mark.parametrize("ids", [[], None, ()])
def test_empty_signal_ids_refused_before_any_query(logs, ids):
    with pytest.raises(ValueError) as err:
        sk._query_signal_metadata(ids, RecordPool([]))
    assert str(err.value) == "signal_ids must be a non-empty list."
    assert logs == [{"event": "query_signal_metadata_error", "log_level": "warning", "component": "scoring_kit",
                     "reason": "empty_signal_ids"}]


def test_first_row_per_signal_wins():
    rows = [record("a", era_id=9, pool_id="new"), record("b", pool_id="b"), record("a", era_id=3, pool_id="old")]
    result = sk._query_signal_metadata(["a", "b"], RecordPool(rows))
    assert result == {"a": {"is_active": True, "signal_category": "new"},
                      "b": {"is_active": True, "signal_category": "b"}}
