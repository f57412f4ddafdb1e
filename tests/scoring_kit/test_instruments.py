"""The valid-instrument query (both routes, universe fallback) and instrument selection."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pytest

from scoring_support import AsyncPgPool, day_stamps, events, sql, write_epoch
from tallowmere.functions import scoring_kit as sk

T = dt.datetime
JAN1_TO_JAN3 = (T(2024, 1, 1), T(2024, 1, 3))

MARKETS = [(1, "BTC", "BTCUSDT"), (2, None, "XRPUSDT"), (3, "ETH", "ETHUSDT"), (4, "SOL", "SOLUSDT"),
           (5, "ADA", "ADAUSDT"), (6, "DOT", "DOTUSDT"), (7, "NULLB", "x"), (8, "ZEROB", "x"), (9, "FUND", "x"),
           (10, "PEND", "x"), (11, None, None)]
INSTRUMENTS = [(100, "SOL-PERP"), (101, "DOT1"), (102, "DOT2"), (103, None)]
DEPENDENCIES = [(4, "trades", "active", 100), (5, "trades", "retired", 100), (6, "trades", "active", 101),
                (6, "trades", "active", 102), (1, "trades", "active", 103)]
RAW = [(1, "trades", "2024-01-01", 100, "downloaded"), (1, "mark_price", "2024-01-02", 5, "registered"),
       (1, "trades", "2023-12-31", 5, "registered"),
       (2, "orderbook_25", "2024-01-02", 1, "normalized"), (3, "trades", "2024-01-03", 10, "downloaded"),
       (4, "trades", "2024-01-01", 10, "downloaded"), (5, "derivative_ticker", "2024-01-01", 10, "normalized"),
       (5, "trades", "2024-01-01", 10, "downloaded"), (6, "trades", "2024-01-02", 10, "downloaded"),
       (6, "book_snapshot_25", "2024-01-02", 10, "downloaded"),
       (7, "trades", "2024-01-01", None, "downloaded"), (8, "trades", "2024-01-01", 0, "downloaded"),
       (9, "funding", "2024-01-01", 10, "downloaded"), (10, "trades", "2024-01-01", 10, "pending"),
       (11, "trades", "2024-01-01", 10, "downloaded")]
# Market 11 has no name at all: its rows name no instrument and are left out.
# DOT: its book snapshots have no dependency, its trades lead to DOT1 and DOT2.
IN_RANGE = ["ADA", "BTC", "DOT", "DOT1", "DOT2", "SOL-PERP", "XRPUSDT"]


def seed_raw_data(dsn):
    for m in MARKETS:
        sql(dsn, "INSERT INTO data_platform.source_markets VALUES (%s, %s, %s)", m)
    for i in INSTRUMENTS:
        sql(dsn, "INSERT INTO data_platform.instruments VALUES (%s, %s)", i)
    for d in DEPENDENCIES:
        sql(dsn, "INSERT INTO data_platform.market_data_dependencies VALUES (%s, %s, %s, %s)", d)
    for r in RAW:
        sql(dsn, "INSERT INTO data_platform.raw_data_objects (source_market_id, logical_dataset, partition_date, "
                 "bytes, lifecycle_stage) VALUES (%s, %s, %s, %s, %s)", r)


@pytest.fixture(params=["pool", "direct"])
def route(request, platform_db, monkeypatch):
    """The db_pool argument of one route over the seeded platform database."""
    seed_raw_data(platform_db)
    if request.param == "pool":
        return AsyncPgPool(platform_db)
    monkeypatch.setenv("DATABASE_URL", platform_db)
    return None


def source(route):
    return "psycopg2" if route is None else "db_pool"


@pytest.mark.parametrize("time_range, expected", [
    (JAN1_TO_JAN3, IN_RANGE),
    ((T(2024, 1, 1), T(2024, 1, 3, 0, 0, 0, 1)), sorted(IN_RANGE + ["ETH"])),
    ((T(2024, 1, 3), T(2024, 1, 4)), ["ETH"]),
    ((T(2023, 12, 31), T(2024, 1, 1)), ["BTC"]),
])
def test_query_on_a_real_server(route, logs, time_range, expected):
    assert sk._query_valid_instruments(time_range, route) == expected
    [event] = events(logs, "query_valid_instruments")
    assert (event["source"], event["count"]) == (source(route), len(expected))


def test_both_routes_agree(platform_db, monkeypatch):
    seed_raw_data(platform_db)
    monkeypatch.setenv("DATABASE_URL", platform_db)
    direct = sk._query_valid_instruments(JAN1_TO_JAN3, None)
    pooled = sk._query_valid_instruments(JAN1_TO_JAN3, AsyncPgPool(platform_db))
    assert direct == pooled == IN_RANGE


def test_rows_bar_the_bundle_and_no_rows_consult_it(route, tmp_path, logs):
    # Rows found: the (missing) bundle is never touched.
    assert sk._query_valid_instruments(JAN1_TO_JAN3, route, str(tmp_path / "missing"), 1) == IN_RANGE
    # No rows and no bundle: the fallback's own error, no success event.
    empty = (T(2025, 1, 1), T(2025, 1, 2))
    with pytest.raises(RuntimeError, match="^No valid instruments found in raw_data_objects and no universe bundle"):
        sk._query_valid_instruments(empty, route)
    assert len(events(logs, "query_valid_instruments")) == 1
    # No rows and a bundle: its members, sorted; the event names the database route.
    m = np.zeros((4, 3))
    m[0, 2] = m[3, 0] = 1.0
    bundle = write_epoch(tmp_path / "epoch", ["9", "ZZZ", "10"], day_stamps(dt.date(2025, 1, 1), 2), {4: m})
    assert sk._query_valid_instruments(empty, route, bundle, 4) == [9, 10]
    assert sk._query_valid_instruments(empty, route, universe_bundle_dir=bundle, universe_rule_id=None) == [9, 10]
    assert sk._query_valid_instruments((T(2025, 2, 1), T(2025, 2, 2)), route, bundle, 4) == []
    ok = events(logs, "query_valid_instruments")
    assert [(e["source"], e["count"]) for e in ok[1:]] == [(source(route), 2), (source(route), 2), (source(route), 0)]


def test_rows_without_a_name_are_left_out(tmp_path):
    class NamelessPool:
        def __init__(self, names):
            self.names = names

        async def fetch(self, query, *args):
            return [{"instrument": n} for n in self.names]

    assert sk._query_valid_instruments(JAN1_TO_JAN3, NamelessPool(["ETH", None, "BTC"])) == ["BTC", "ETH"]
    # Only nameless rows: no instrument, so the bundle answers.
    bundle = write_epoch(tmp_path / "e", ["Q"], day_stamps(dt.date(2024, 1, 1), 1), {1: np.ones((2, 1))})
    assert sk._query_valid_instruments(JAN1_TO_JAN3, NamelessPool([None]), bundle, 1) == ["Q"]


@pytest.mark.parametrize("time_range, error", [((T(2024, 1, 1),), IndexError), (None, TypeError), (5, TypeError)])
def test_bad_time_range_fails_before_any_database_work(time_range, error, logs):
    with pytest.raises(error):
        sk._query_valid_instruments(time_range, None)  # no DATABASE_URL: would fail later otherwise
    assert logs == []


# ---------------------------------------------------------------- select_instruments

AVAILABLE = ["ADA", "BTC", "DOT", "ETH", "SOL", "XRP", "LTC"]


@pytest.fixture()
def fake_query(monkeypatch):
    """A replacement valid-instrument query bound in the module, recording its calls."""
    calls = []

    def query(time_range, db_pool, **kw):
        calls.append((time_range, db_pool, kw))
        return list(query.result)

    query.result = sorted(AVAILABLE)
    query.calls = calls
    monkeypatch.setattr(sk, "_query_valid_instruments", query)
    return query


def test_explicit_mode(fake_query, logs):
    assert sk.select_instruments(["C", "A", "B", "A"]) == ["A", "A", "B", "C"]
    assert sk.select_instruments(("b", "a"), n_instruments=99, selection_seed=None, time_range=None) == ["a", "b"]
    assert fake_query.calls == []
    assert [(e["mode"], e["count"]) for e in events(logs, "selected_instruments")] == [("explicit", 4), ("explicit", 2)]


def expected_sample(available, n, seed):
    return sorted(np.random.default_rng(seed).choice(available, size=n, replace=False).tolist())


@pytest.mark.parametrize("n, seed", [(1, 0), (3, 42), (3, 43), (7, 1), (5, 2**40)])
def test_random_mode_reproduces_default_rng_choice(fake_query, logs, n, seed):
    out = sk.select_instruments(n_instruments=n, selection_seed=seed, time_range=JAN1_TO_JAN3)
    assert out == expected_sample(sorted(AVAILABLE), n, seed)
    assert out == sk.select_instruments(None, n, seed, JAN1_TO_JAN3)
    [event, _] = events(logs, "selected_instruments")
    assert (event["mode"], event["n_instruments"], event["seed"], event["available"]) == ("random", n, seed, 7)


def test_random_mode_keeps_identifier_types(fake_query):
    fake_query.result = [1, 2, 3, 10]
    out = sk.select_instruments(n_instruments=2, selection_seed=5, time_range=JAN1_TO_JAN3)
    assert out == expected_sample([1, 2, 3, 10], 2, 5) and all(type(i) is int for i in out)
    # A bundle answer mixing integers and texts: numpy would make every one a text.
    fake_query.result = [3, 10, "BTC", "ETH"]
    out = sk.select_instruments(n_instruments=4, selection_seed=1, time_range=JAN1_TO_JAN3)
    assert out == [3, 10, "BTC", "ETH"]


@pytest.mark.parametrize("kwargs, reason, fields, message", [
    ({"n_instruments": 0}, "no_seed", {"n_instruments": 0},
     "selection_seed is required when n_instruments is set. Provide an integer seed for reproducible instrument "
     "selection."),
    ({"n_instruments": 2, "selection_seed": 0}, "no_time_range", {"n_instruments": 2},
     "time_range is required when n_instruments is set. Provide (start_datetime, end_datetime) to query valid "
     "instruments."),
    ({"n_instruments": 0, "selection_seed": 1, "time_range": JAN1_TO_JAN3}, "n_too_small", {"n_instruments": 0},
     "n_instruments must be >= 1, got 0."),
    ({"n_instruments": -3, "selection_seed": 1, "time_range": JAN1_TO_JAN3}, "n_too_small", {"n_instruments": -3},
     "n_instruments must be >= 1, got -3."),
    ({"n_instruments": 8, "selection_seed": 1, "time_range": JAN1_TO_JAN3}, "n_exceeds",
     {"n_instruments": 8, "available": 7},
     "n_instruments (8) exceeds available instruments (7) in the given time range."),
    ({"selection_seed": 1, "db_pool": object()}, "no_time_range_all_mode", {},
     "time_range is required when neither instruments nor n_instruments is set. Provide (start_datetime, "
     "end_datetime) to query all valid instruments."),
    ({"instruments": []}, "empty_list", {}, "instruments list is empty. Provide at least one instrument ID."),
    ({"instruments": [], "n_instruments": 3, "selection_seed": 1}, "empty_list", {},
     "instruments list is empty. Provide at least one instrument ID."),
])
def test_refusals(fake_query, logs, kwargs, reason, fields, message):
    with pytest.raises(ValueError) as err:
        sk.select_instruments(**kwargs)
    assert str(err.value) == message
    [event] = events(logs, "select_instruments_error")
    assert event == {"event": "select_instruments_error", "log_level": "warning", "component": "scoring_kit",
                     "reason": reason, **fields}
    queried = reason == "n_exceeds"
    assert bool(fake_query.calls) is queried


@pytest.mark.parametrize("n, reason", [(2, "no_instruments_in_range"), (None, "no_instruments_in_range_all_mode")])
def test_nothing_in_range_names_both_endpoints(fake_query, logs, n, reason):
    fake_query.result = []
    with pytest.raises(ValueError) as err:
        sk.select_instruments(n_instruments=n, selection_seed=3, time_range=(T(2024, 1, 31), T(2024, 2, 1, 6)))
    assert str(err.value) == "No valid instruments found in time range 2024-01-31 00:00:00 to 2024-02-01 06:00:00."
    [event] = events(logs, "select_instruments_error")
    assert event["reason"] == reason and "2024, 1, 31" in event["time_range"]


def test_all_mode_ignores_the_seed_and_equal_n_returns_everything(fake_query, logs):
    assert sk.select_instruments(selection_seed=123, time_range=JAN1_TO_JAN3) == sorted(AVAILABLE)
    assert sk.select_instruments(n_instruments=7, selection_seed=9, time_range=JAN1_TO_JAN3) == sorted(AVAILABLE)
    assert [e["mode"] for e in events(logs, "selected_instruments")] == ["all", "random"]


def test_adapter_passes_bundle_settings_as_keywords_only_when_set(fake_query):
    pool = object()
    sk.select_instruments(time_range=JAN1_TO_JAN3, db_pool=pool)
    sk.select_instruments(time_range=JAN1_TO_JAN3, universe_bundle_dir="/b")
    sk.select_instruments(n_instruments=1, selection_seed=1, time_range=JAN1_TO_JAN3, universe_rule_id=0)
    assert fake_query.calls == [
        (JAN1_TO_JAN3, pool, {}),
        (JAN1_TO_JAN3, None, {"universe_bundle_dir": "/b", "universe_rule_id": None}),
        (JAN1_TO_JAN3, None, {"universe_bundle_dir": None, "universe_rule_id": 0}),
    ]

    def two_args_only(time_range, db_pool):
        return ["Q"]

    sk._query_valid_instruments = two_args_only  # monkeypatch restores the module afterwards
    assert sk._query_valid_instruments_with_optional_bundle(JAN1_TO_JAN3, None, None, None) == ["Q"]
    with pytest.raises(TypeError):
        sk._query_valid_instruments_with_optional_bundle(JAN1_TO_JAN3, None, "/b", None)


def test_selection_end_to_end_on_the_server_and_a_bundle(route, tmp_path):
    assert sk.select_instruments(time_range=JAN1_TO_JAN3, db_pool=route) == IN_RANGE
    out = sk.select_instruments(n_instruments=3, selection_seed=11, time_range=JAN1_TO_JAN3, db_pool=route)
    assert out == expected_sample(IN_RANGE, 3, 11)
    m = np.ones((2, 2))
    bundle = write_epoch(tmp_path / "e", [5, 4], day_stamps(dt.date(2030, 1, 1), 1), {2: m})
    later = (T(2030, 1, 1), T(2030, 1, 2))
    assert sk.select_instruments(time_range=later, db_pool=route, universe_bundle_dir=bundle,
                                 universe_rule_id=2) == [4, 5]
