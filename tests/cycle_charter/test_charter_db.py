"""Era loads from a real platform database: rows, universes, universe rules,
instrument mapping, the load cache and construction from a row."""

from __future__ import annotations

import json
import threading

import pytest
import structlog.testing

import tallowmere.cycle_charter as cc

SIGNAL_POOLS = [{"name": "core", "universes": {"10": {}, "20": {}}}]
STRATEGY_POOLS = [{"name": "core_s", "signal_pool_name": "core", "universes": {"20": {}}}]


def insert_era(pool, era_id, *, current=False, market_id=1, **overrides):
    row = dict(
        era_id=era_id, state="active", is_current_historical=current, market_id=market_id,
        frequency="1h", signal_is_start="2024-01-01", signal_os_start="2024-06-01",
        strategy_is_start="2024-09-01", strategy_os_start="2025-01-01", strategy_os_end="2025-03-01",
        base_rate=0.01, factor_model_version_ids=json.dumps([1]),
        pnl_engines=json.dumps([{"name": "close", "registered_name": "close_to_close"}]),
        cost_engines=json.dumps([]), allowed_pnl_engines=json.dumps([]),
        allowed_cost_engines=json.dumps([]), signal_pools=json.dumps(SIGNAL_POOLS),
        strategy_pools=json.dumps(STRATEGY_POOLS), quality_score_preset="q", max_depth=6,
        max_node_count=40, annualization_factor=8760, returns_feature_hash="ret",
        tallow_price=0.5, liquidity_features=json.dumps([{"feature_name": "adv", "feature_hash": "h1"}]),
        transform_pipeline=json.dumps([]), feature_evaluation_config=json.dumps({"icir": {}}),
        updated_by="ops",
    )
    row.update(overrides)
    cols = list(row)
    marks = ", ".join(f"${i}" for i in range(1, len(cols) + 1))
    pool.execute(f"INSERT INTO platform_service.cycle_charter ({', '.join(cols)}) VALUES ({marks})",
                 *row.values())


def insert_rule(pool, rule_id, name, *, market_id=1, metric_config=None, include=None, exclude=None,
                top_n=100, entry_days=5, exit_days=5, min_history_days=30):
    pool.execute(
        "INSERT INTO platform_service.universe_rules VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        rule_id, name, market_id, json.dumps(metric_config) if metric_config is not None else None,
        top_n, entry_days, exit_days, min_history_days,
        json.dumps(include) if include is not None else None,
        json.dumps(exclude) if exclude is not None else None)


def link(pool, era_id, rule_id, useful=1.0, strategy_useful=2.0):
    pool.execute("INSERT INTO platform_service.era_universes VALUES ($1, $2, $3, $4)",
                 era_id, rule_id, useful, strategy_useful)


def instruments(pool, era_id, ids):
    for col, iid in enumerate(ids):
        pool.execute("INSERT INTO data_platform.era_instrument_mapping VALUES ($1, $2, $3)",
                     era_id, iid, col)


@pytest.fixture()
def seeded(era_db):
    """Era 7 (and current era 8) with rules 10 (top100, includes 101, 102) and 20 (top200)."""
    insert_rule(era_db, 10, "top100", metric_config={"column": "adv", "window": 20}, include=[101, 102])
    insert_rule(era_db, 20, "top200")
    for era, current in ((7, False), (8, True)):
        insert_era(era_db, era, current=current)
        link(era_db, era, 20)
        link(era_db, era, 10)
        instruments(era_db, era, [103, 101, 102])
    era_db.queries.clear()
    return era_db


def test_era_universes_and_instrument_mapping(seeded):
    universes = cc._load_era_universes_for_era(seeded, 7)
    assert universes == [
        {"era_id": 7, "universe_rule_id": 10, "name": "top100", "useful_multiplier": 1.0,
         "strategy_useful_multiplier": 2.0},
        {"era_id": 7, "universe_rule_id": 20, "name": "top200", "useful_multiplier": 1.0,
         "strategy_useful_multiplier": 2.0},
    ]
    plain = cc._load_era_universe_mapping_for_era(seeded, 7, universes)
    assert plain == {10: {"instrument_ids": [103, 101, 102]}, 20: {"instrument_ids": [103, 101, 102]}}
    assert plain[10]["instrument_ids"] is not plain[20]["instrument_ids"]
    rows = cc._load_universe_rule_rows_for_era(seeded, [10, 20])
    narrowed = cc._load_era_universe_mapping_for_era(seeded, 7, universes, rule_rows=rows)
    assert narrowed == {10: {"instrument_ids": [101, 102]}, 20: {"instrument_ids": [103, 101, 102]}}
    seeded.queries.clear()
    assert cc._load_era_universes_for_era(seeded, None) == []
    assert cc._load_era_universe_mapping_for_era(seeded, None, universes) == {}
    assert cc._load_era_universe_mapping_for_era(seeded, 7, []) == {}
    assert seeded.queries == []
    assert cc._load_era_universe_mapping_for_era(seeded, 99, universes) == {}  # no instrument rows


@pytest.mark.parametrize("include", [["a"], "101", [True], {"x": 1}])
def test_malformed_instrument_filter_is_refused(seeded, include):
    universes = cc._load_era_universes_for_era(seeded, 7)
    rows = [{"rule_id": 10, "include_instruments": include}]
    with pytest.raises(ValueError, match=r"^platform_service\.universe_rules\.include_instruments must be a "
                                         r"list of integer instrument ids$"):
        cc._load_era_universe_mapping_for_era(seeded, 7, universes, rule_rows=rows)


def test_era_universes_refusals(era_db):
    insert_rule(era_db, 10, "top100", market_id=2)
    insert_era(era_db, 7, market_id=1)
    link(era_db, 7, 10)
    with pytest.raises(ValueError) as info:
        cc._load_era_universes_for_era(era_db, 7)
    assert str(info.value) == ("platform_service.era_universes row links era_id=7 to universe_rule_id=10 "
                               "across markets (era market_id=1, rule market_id=2)")
    era_db.execute("UPDATE platform_service.universe_rules SET market_id = NULL")
    era_db.execute("UPDATE platform_service.era_universes SET useful_multiplier = NULL, "
                   "strategy_useful_multiplier = NULL")
    with pytest.raises(ValueError, match=r"^platform_service\.era_universes row \(era_id=7, "
                                         r"universe_rule_id=10\) missing required field 'useful_multiplier'$"):
        cc._load_era_universes_for_era(era_db, 7)
    era_db.execute("UPDATE platform_service.era_universes SET useful_multiplier = 0")
    with pytest.raises(ValueError, match="missing required field 'strategy_useful_multiplier'$"):
        cc._load_era_universes_for_era(era_db, 7)


def test_universe_rule_rows_entries_and_map(seeded):
    insert_rule(seeded, 5, "dup", top_n=1)
    insert_rule(seeded, 6, "dup", top_n=1, market_id=None)
    rows = cc._load_universe_rule_rows_for_era(seeded, [20, 10, 10])
    assert [r["rule_id"] for r in rows] == [20, 10]
    assert list(rows[1]) == list(cc._UNIVERSE_RULE_COLUMNS)
    entries = cc._load_universe_rule_entries_for_era(seeded, [20, 10])
    assert entries[1] == {"rule_name": "top100", "parameters": {
        "window": 20, "metric_column": "adv", "top_n": 100, "entry_days": 5, "exit_days": 5,
        "min_history_days": 30}}
    assert list(entries[0]["parameters"]) == ["top_n", "entry_days", "exit_days", "min_history_days"]
    assert cc._load_universe_rules_for_era(seeded, [20, 5, 6]) == {
        "top200": {"rule_id": 20, "market_id": 1}, "dup": {"rule_id": 6}}
    seeded.queries.clear()
    assert cc._load_universe_rule_rows_for_era(seeded, [0, True, "x"]) == []
    assert cc._load_universe_rules_for_era(seeded, None) == {}
    assert seeded.queries == []
    for ids, missing in (([10, 9], "[9]"), ([9, 10, 9], "[9, 9]")):
        with pytest.raises(LookupError) as info:
            cc._load_universe_rule_entries_for_era(seeded, ids)
        assert str(info.value) == ("platform_service.universe_rules is missing rule_id(s) referenced by "
                                   f"platform_service.era_universes: {missing}")


@pytest.mark.parametrize("rule_ids, expected", [
    (None, []), ([], []), (0, []),
    ([True, 0, -3, "x", "12", 7, 7.5, " 8", "", None, 7], [12, 7, 7]),
    ("12", [1, 2]),
])
def test_normalize_universe_rule_ids(rule_ids, expected):
    assert cc._normalize_universe_rule_ids(rule_ids) == expected


GOOD = {"name": "u", "metric_config": None, "top_n": 1, "entry_days": 2, "exit_days": 3,
        "min_history_days": -1}


@pytest.mark.parametrize("change, message", [
    ({"name": ""}, "platform_service.universe_rules.name must be a non-empty string"),
    ({"name": "{}"}, "platform_service.universe_rules.name must be a non-empty string"),
    ({"metric_config": '["a"]'}, "platform_service.universe_rules.metric_config must be a JSON object"),
    ({"metric_config": "{oops"}, "platform_service.universe_rules.metric_config must be a JSON object"),
    ({"top_n": True}, "platform_service.universe_rules.top_n must be an integer"),
    ({"entry_days": None}, "platform_service.universe_rules.entry_days must be an integer"),
    ({"exit_days": 2.0}, "platform_service.universe_rules.exit_days must be an integer"),
])
def test_universe_rule_entry_refusals(change, message):
    row = cc._normalize_universe_rule_row({**GOOD, **change})
    with pytest.raises(ValueError) as info:
        cc._universe_rule_row_to_entry(row)
    assert str(info.value) == message


def test_universe_rule_entry_accepts_odd_but_valid_rows():
    for metric in (None, "", "[]"):
        entry = cc._universe_rule_row_to_entry(cc._normalize_universe_rule_row({**GOOD, "metric_config": metric}))
        assert entry == {"rule_name": "u", "parameters": {"top_n": 1, "entry_days": 2, "exit_days": 3,
                                                          "min_history_days": -1}}
    both = cc._universe_rule_row_to_entry({**GOOD, "metric_config": {"column": "a", "metric_column": "b"}})
    assert both["parameters"]["column"] == "a" and both["parameters"]["metric_column"] == "b"
    assert cc._universe_rule_row_to_entry({**GOOD, "name": "[word"})["rule_name"] == "[word"


def test_normalize_json_field_logs_only_bad_json():
    with structlog.testing.capture_logs() as logs:
        assert cc._normalize_json_field("[1, 2]") == [1, 2]
        assert cc._normalize_json_field('{"a": 1}') == {"a": 1}
        for same in (" [1]", "", 3, None, {"a": 1}, "text"):
            assert cc._normalize_json_field(same) == same
        assert logs == []
        assert cc._normalize_json_field("{nope") == "{nope"
    assert [e["event"] for e in logs] == ["cycle_charter.normalize_json_field.parse_failed"]
    assert logs[0]["log_level"] == "debug" and logs[0]["error"]


def test_json_text_nested_past_the_parser_stays_text(seeded):
    # A text column of the era row that merely starts like JSON, far too deep to parse.
    deep = "[" * 100_000 + "]" * 100_000
    seeded.execute("UPDATE platform_service.cycle_charter SET quality_score_preset = $1 WHERE era_id = 7", deep)
    with structlog.testing.capture_logs() as logs:
        record = cc.load_cycle_charter(7, pool=seeded, refresh=True)
        assert cc._normalize_json_field(deep) == deep
    assert record.quality_score_preset == deep
    failed = [e for e in logs if e["event"] == "cycle_charter.normalize_json_field.parse_failed"]
    assert len(failed) == 2 and all(e["log_level"] == "debug" and e["error"] for e in failed)
    row = cc._normalize_universe_rule_row({**GOOD, "metric_config": deep})
    with pytest.raises(ValueError, match=r"^platform_service\.universe_rules\.metric_config must be a JSON object$"):
        cc._universe_rule_row_to_entry(row)


def test_load_requires_a_pool():
    with structlog.testing.capture_logs() as logs:
        for call in (lambda: cc.load_cycle_charter(7), lambda: cc.load_cycle_charter(7, pool=None)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == (
                "load_cycle_charter requires an explicit DB pool in runtime paths; use "
                "load_cycle_charter_from_yaml() only from CLI/tests/dev code")
    assert logs == []


def test_missing_era_row_is_not_cached(era_db):
    for era_id, shown in ((7, "7"), (None, "None")):
        for _ in range(2):
            era_db.queries.clear()
            with pytest.raises(LookupError) as info:
                cc.load_cycle_charter(era_id, pool=era_db)
            assert str(info.value) == f"platform_service.cycle_charter has no row for era_id={shown}"
            assert len(era_db.queries) == 1


def test_load_builds_a_typed_era_and_resolves_its_valid_universe(seeded):
    record = cc.load_cycle_charter(7, pool=seeded)
    assert len(seeded.queries) == 4
    assert record.era_id == 7 and record.state == "active" and record.epoch_start_row == 336
    assert record.useful_multiplier == 1.0 and record.strategy_useful_multiplier == 1.0
    assert [u["universe_rule_id"] for u in record.era_universes] == [10, 20]
    assert list(record.iter_universes()) == [10, 20]
    # The rule map (name -> id) is what the valid universe lookups read.
    assert record.universe_rules == {"top100": {"rule_id": 10, "market_id": 1},
                                     "top200": {"rule_id": 20, "market_id": 1}}
    # Every universe lists all the era's instruments in column order (rule
    # 10's include list narrows nothing here), so of equal universes the
    # lowest rule id is the pool's valid universe.
    assert record.era_universe_mapping == {10: {"instrument_ids": [103, 101, 102]},
                                           20: {"instrument_ids": [103, 101, 102]}}
    assert record.era_universe_mapping[10]["instrument_ids"] is not record.era_universe_mapping[20]["instrument_ids"]
    (pool,) = record.signal_pools
    assert isinstance(pool, cc.SignalPoolConfig) and pool.valid_universe_rule_id == 10
    assert cc.valid_universe_id_for_signal_pool(record, "core") == "top100"
    assert cc.universe_rule_id_for_valid_universe_id(record, "top200") == 20
    assert isinstance(record.strategy_pools[0], cc.StrategyPoolConfig)
    assert record.liquidity_features == [cc.LiquidityFeature(feature_name="adv", feature_hash="h1")]
    assert isinstance(record.pnl_engines[0], cc.PnlEngineConfig)


def test_load_cache_hits_misses_and_queries(seeded):
    other = type(seeded).__new__(type(seeded))
    other.__dict__.update(seeded.__dict__)
    other.queries = []
    with structlog.testing.capture_logs() as logs:
        first = cc.load_cycle_charter(7, pool=seeded)
        n = len(seeded.queries)
        assert cc.load_cycle_charter(era_id=7, pool=seeded) is first
        assert len(seeded.queries) == n  # a hit runs no query
        assert cc.load_cycle_charter(7, pool=other) is not first  # another pool: its own entry
        current = cc.load_cycle_charter(None, pool=seeded)
        assert current.era_id == 8 and current is not cc.load_cycle_charter(8, pool=seeded)
    assert [(e["era_id"], e["source"], e["cache_hit"]) for e in logs] == [
        (7, "db", False), (7, "db", True), (7, "db", False), (None, "db", False), (8, "db", False)]
    info = cc._load_cycle_charter_cache_info()
    assert (info.hits, info.misses, info.currsize) == (1, 4, 4)
    cc.clear_load_cycle_charter_cache()
    seeded.queries.clear()
    assert cc.load_cycle_charter(7, pool=seeded) is not first and seeded.queries
    assert cc._load_cycle_charter_cache_info().hits == 0


def test_current_era_change_is_seen_on_refresh(seeded):
    assert cc.load_cycle_charter(pool=seeded).era_id == 8
    seeded.execute("UPDATE platform_service.cycle_charter SET is_current_historical = (era_id = 7)")
    assert cc.load_cycle_charter(pool=seeded).era_id == 8  # cached entry, as before
    assert cc.load_cycle_charter(pool=seeded, refresh=True).era_id == 7
    assert cc.load_cycle_charter(pool=seeded).era_id == 7  # the fresh record replaced the entry


class CountingPool:
    """In-memory pool: eras without universes, for cache bookkeeping."""

    def __init__(self, row):
        self.row, self.calls = row, 0

    def fetchrow(self, query, *args):
        self.calls += 1
        return {**self.row, "era_id": args[0] if args else 0}

    def fetch(self, query, *args):
        return []


def test_cache_evicts_least_recently_used():
    row = {k: v for k, v in MINIMAL_ROW.items()}
    pool = CountingPool(row)
    for era in range(128):
        cc.load_cycle_charter(era, pool=pool)
    cc.load_cycle_charter(0, pool=pool)  # 0 becomes most recent; 1 is now the oldest
    cc.load_cycle_charter(500, pool=pool)
    calls = pool.calls
    cc.load_cycle_charter(0, pool=pool)
    assert pool.calls == calls
    cc.load_cycle_charter(1, pool=pool)
    assert pool.calls == calls + 1
    assert cc._load_cycle_charter_cache_info().currsize == 128


class ClearingPool(CountingPool):
    """A pool whose hashing lets another caller clear the load cache at its n-th
    hash, as a thread switch inside the cache's bookkeeping would."""

    def __init__(self, row, clear_at):
        super().__init__(row)
        self.hashes, self.clear_at = 0, clear_at

    def __hash__(self):
        self.hashes += 1
        if self.hashes == self.clear_at:
            cc.clear_load_cycle_charter_cache()
        return id(self)


@pytest.mark.parametrize("clear_at", range(1, 7))
def test_cache_cleared_mid_bookkeeping_does_not_fail_the_load(clear_at):
    pool = ClearingPool(dict(MINIMAL_ROW), clear_at)
    first = cc.load_cycle_charter(3, pool=pool)  # a miss: look-up, store, mark recent
    second = cc.load_cycle_charter(3, pool=pool)  # a hit, unless the clear came first
    assert first.era_id == second.era_id == 3
    assert cc._load_cycle_charter_cache_info().currsize <= 1


class GatedPool(CountingPool):
    """Holds every era-row query until `parties` callers are inside it, so all of them miss."""

    def __init__(self, row, parties):
        super().__init__(row)
        self.gate = threading.Barrier(parties)

    def fetchrow(self, query, *args):
        self.gate.wait(timeout=60)
        return super().fetchrow(query, *args)


def test_threads_missing_at_once_each_load_and_the_cache_keeps_one():
    pool = GatedPool(dict(MINIMAL_ROW), parties=4)
    got, errors = [], []

    def load():
        try:
            got.append(cc.load_cycle_charter(3, pool=pool))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(got) == 4 and all(r.era_id == 3 for r in got)
    info = cc._load_cycle_charter_cache_info()
    assert (info.misses, info.currsize) == (4, 1)
    calls = pool.calls
    kept = cc.load_cycle_charter(3, pool=pool)  # a hit on the one record kept, no query
    assert pool.calls == calls and any(kept is r for r in got)


MINIMAL_ROW = dict(
    state="active", signal_is_start=1, signal_os_start=2, strategy_is_start=3, strategy_os_start=4,
    strategy_os_end=5, base_rate=0.0, factor_model_version_ids="[]", pnl_engines="[]",
    signal_pools="[]", strategy_pools="[]", quality_score_preset="q", max_depth=1, max_node_count=1,
    annualization_factor=1, returns_feature_hash="r", tallow_price=1.0, allowed_cost_engines="[]",
    not_a_field="dropped", era_universes="replaced",
)


def test_from_db_row():
    row = {k: v for k, v in MINIMAL_ROW.items() if k not in ("not_a_field",)}
    row["era_id"] = 3
    row["era_universes"] = []
    record = cc.CycleCharter.from_db_row(row)
    assert record.pnl_engines == [] and record.useful_multiplier == 1.0
    assert cc.CycleCharter.from_db_row({**row, "useful_multiplier": None}).useful_multiplier is None
    with pytest.raises(ValueError) as info:
        cc.CycleCharter.from_db_row({**row, "zeta": 1, "alpha": 2})
    assert str(info.value) == "CycleCharter.from_db_row received unknown keys ['alpha', 'zeta']"
    pools = json.dumps([{"name": "a"}, {"name": "b", "universes": {}}])
    with pytest.raises(ValueError):  # coerced, then the era has no universe mapping for them
        cc.CycleCharter.from_db_row({**row, "signal_pools": pools})
