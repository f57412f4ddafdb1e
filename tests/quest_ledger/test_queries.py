"""Ledger queries on both backends: filters, history, counts, statistics, usage, rejections, batch, co-occurrence."""

from __future__ import annotations

import math
import sqlite3
import subprocess
import sys
import time

import pytest
from ledger_kit import FAMILIES, GRAPH, WrappedConnection, leaf, record_signal, record_strategy, rot, rows
from thread_kit import HELD_DECIMAL_IMPORT

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import SearchTracker


def set_ts(ledger, table, eval_id, ts):
    ledger._conn.execute(f"UPDATE {table} SET timestamp=? WHERE eval_id=?", (ts, eval_id))
    ledger._conn.commit()


@pytest.fixture
def filled(ledger):
    """Two signal pools, one strategy pool, two eras, both sources, passes and rejections."""
    s1 = record_signal(ledger, pool_id="p1", era_id=1, meta={"window": 20, "mode": "a"}, function_families=FAMILIES)
    s2 = record_signal(ledger, pool_id="p2", era_id=2, meta={"window": 10}, passed=False, reason="low sharpe",
                       universe_id="u2", source="simulate")
    s3 = record_signal(ledger, pool_id="$.p", era_id=2, meta={"window": "20"}, passed=False, reason="high corr",
                       universe_id="$.u", per_column_stats={"c0": {"sharpe": math.nan}})
    t1 = record_strategy(ledger, [s1], strategy_pool_id="sp1", signal_pool_id="p1", era_id=2, passed=False,
                         reason="low sharpe")
    for table, eid, ts in (("signal_evaluations", s1, 10.0), ("signal_evaluations", s2, 8.0),
                           ("signal_evaluations", s3, 5.0), ("strategy_evaluations", t1, 9.0)):
        set_ts(ledger, table, eid, ts)
    return s1, s2, s3, t1


# ---------------------------------------------------------------- filters

def test_settings_filter_fragments():
    clauses, params = ql._build_settings_filter("e", 3, "u", {"w": 20}, "search", eval_table="strategy_evaluations",
                                                strategy_pool_id="sp", signal_pool_id="p")
    assert clauses == ["e.era_id = ?", "e.universe_id = ?", "json_extract(e.metaparameters, ?) = ?", "e.source = ?",
                       "e.strategy_pool_id = ?", "e.signal_pool_id = ?"]
    assert params == [3, "u", "$.w", 20, "search", "sp", "p"]
    assert ql._build_settings_filter("", 3, None, None, None, eval_table="signal_evaluations", strategy_pool_id="x") == (
        ["era_id = ?", "1 = 0"], [3])
    assert ql._build_settings_filter("", None, None, None, None, eval_table="signal_evaluations", pool_id="a",
                                     signal_pool_id="b") == (["pool_id = ?"], ["b"])
    assert ql._build_settings_filter("", 0, "", {}, None) == (["era_id = ?", "universe_id = ?"], [0, ""])
    assert ql._build_settings_filter("", None, None, None, None, pool_id="") == ([], [])
    with pytest.raises(ValueError, match="^pool_id must be a non-empty string$"):
        ql._build_settings_filter("", None, None, None, None, eval_table="signal_evaluations", pool_id=5)
    assert ql._join_clauses([]) == "" and ql._join_clauses(["a"], "AND") == "AND a"
    assert ql._filter_by_eval_type("Signal", 1, 2) == [] and ql._filter_by_eval_type(None, 1, 2) == [1, 2]


class FakeConn:
    """Records statements; answers every query with no rows."""

    def __init__(self):
        self.seen = []

    def execute(self, sql, params=()):
        self.seen.append((sql, list(params)))

        class Cur:
            def fetchall(self):
                return []

            def fetchone(self):
                return (0, None)

        return Cur()


def test_statement_layout_and_parameter_order(sqlite_ledger):
    fake = FakeConn()
    sqlite_ledger._conn = fake
    sqlite_ledger.get_evaluation_count(era_id=5)
    assert fake.seen == [("SELECT COUNT(*) FROM signal_evaluations WHERE era_id = ?", [5]),
                         ("SELECT COUNT(*) FROM strategy_evaluations WHERE era_id = ?", [5])]
    fake.seen.clear()
    sqlite_ledger.get_function_stats(era_id=4, metaparameters={"w": 1})
    (sql, params), = fake.seen
    assert params == [4, "$.w", 1, 4, "$.w", 1]
    assert "WHERE 1=1 AND e.era_id = ? AND json_extract(e.metaparameters, ?) = ?" in sql and " UNION ALL " in sql
    fake.seen.clear()
    sqlite_ledger.get_evaluation_history(limit=2, offset=1, passed_only=True, eval_type="signal")
    (sql, params), = fake.seen
    assert sql.startswith("SELECT eval_id, timestamp, era_id, graph_json, tree_depth,")
    assert "WHERE passed_thresholds = 1\nORDER BY timestamp DESC, eval_id DESC LIMIT ?" in sql and params == [3]
    sqlite_ledger._conn = None


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_a_non_finite_metaparameter_filter_matches_nothing_on_both_backends(ledger, filled, value):
    """No stored metaparameter holds one (recording refuses them): SQLite found no row, while PostgreSQL
    failed the query on the filter's JSON text, which jsonb does not read ("Token "NaN" is invalid")."""
    assert ledger.get_evaluation_count(metaparameters={"window": value}) == 0
    assert ledger.get_evaluation_history(metaparameters={"mode": "a", "window": value}) == []
    assert ledger.get_evaluation_count(metaparameters={"mode": "a"}) == 1


def test_a_metaparameter_filter_on_a_list_or_mapping_finds_it_on_both_backends(ledger):
    """SQLite's driver refused to bind a list or mapping value (ProgrammingError), where PostgreSQL compares
    it with the stored member as JSON; a list holding a NaN failed the query there on the filter's text."""
    record_signal(ledger, meta={"lags": [1, 2], "mode": "a"})
    record_signal(ledger, meta={"lags": [3], "cfg": {"k": 1, "name": "\u00e9"}})
    count = ledger.get_evaluation_count
    assert count(metaparameters={"lags": [1, 2]}) == 1 and count(metaparameters={"lags": (1, 2)}) == 1
    assert count(metaparameters={"lags": [3], "cfg": {"k": 1, "name": "\u00e9"}}) == 1
    assert count(metaparameters={"lags": [2, 1]}) == 0 and count(metaparameters={"lags": []}) == 0
    assert count(metaparameters={"lags": [math.nan]}) == 0 and count(metaparameters={"cfg": {"k": math.inf}}) == 0
    assert [r.metaparameters["mode"] for r in ledger.get_evaluation_history(metaparameters={"lags": [1, 2]})] == ["a"]
    assert sorted(s.function_name for s in ledger.get_function_stats(metaparameters={"lags": [3]})) == [
        "latitudinal_rank", "longitudinal_mean"]


@pytest.mark.parametrize("meta, found", [
    ({"lags": [1, 2]}, 1), ({"lags": [1.0, 2.0]}, 1), ({"lags": [2, 1]}, 0), ({"lags": [True, 2]}, 0),
    ({"cfg": {"name": "x", "k": 1}}, 1), ({"cfg": {"k": 1.0, "name": "x"}}, 1), ({"cfg": {"k": 1}}, 0),
    ({"cfg": {"k": True, "name": "x"}}, 0), ({"e": [100]}, 1), ({"deep.b": [1]}, 1), ({"deep": {"b": [1.0]}}, 1),
    ({"flag": True}, 1), ({"flag": False}, 0), ({"one": 1.0}, 1), ({"cfg": [1]}, 0),
])
def test_a_metaparameter_filter_compares_values_as_json_on_both_backends(ledger, meta, found):
    """SQLite compared a list or mapping with the stored member's text, so other key order or number forms
    ([1, 2] against a recorded [1.0, 2]) found nothing there; PostgreSQL compares the two as JSON values."""
    record_signal(ledger, meta={"cfg": {"k": 1, "name": "x"}, "lags": [1.0, 2], "e": [1e2], "flag": True, "one": 1,
                                "deep": {"b": [1]}})
    record_signal(ledger, meta={"cfg": "other", "lags": "[1, 2]", "flag": "true", "one": "1"})
    assert ledger.get_evaluation_count(metaparameters=meta) == found
    assert len(ledger.get_evaluation_history(metaparameters={"e": [100.0], **meta})) == found
    assert len(ledger.get_function_stats(metaparameters=meta)) == 2 * found


@pytest.mark.parametrize("meta, found", [
    ({"z.0": 1}, 1), ({"z.1": 2}, 1), ({"z.-1": 2}, 1), ({"z.+1": 2}, 1), ({"z.1": 1}, 0), ({"z.2": 1}, 0),
    ({"z.0": "1"}, 0), ({"z.0": 1.0}, 1), ({"l.1.k": "v"}, 1), ({"l.2.0": 2.5}, 1), ({"l.3": 10**20}, 1),
    ({"o.0": "zero"}, 1), ({"o.1.0": 3}, 1), ({"o.1": [3]}, 1), ({"z.0": 1, "o.0": "zero", "window": 20}, 1),
    ({"z.0": 1, "o.0": "zero", "window": 21}, 0), ({"z.2147483648": 1}, 0),
])
def test_a_metaparameter_key_that_reads_as_a_position_names_an_array_item_on_both_backends(ledger, meta, found):
    """PostgreSQL's #> reads a numeric key on an array member as its position, json_extract's path only as an
    object's key: {"z.0": 1} found {"z": [1, 2]} on PostgreSQL and nothing on SQLite."""
    record_signal(ledger, meta={"window": 20, "z": [1, 2], "o": {"0": "zero", "1": [3]},
                                "l": [1, {"k": "v"}, [2.5], 10**20]})
    record_signal(ledger, meta={"window": 20, "z": "[1, 2]", "o": "x"})
    assert ledger.get_evaluation_count(metaparameters=meta) == found
    assert len(ledger.get_evaluation_history(metaparameters=meta)) == found
    assert len(ledger.get_function_stats(era_id=1, metaparameters=meta)) == 2 * found
    assert len(ledger.get_function_cooccurrence(metaparameters=meta)) == found


@pytest.mark.parametrize("meta, found", [
    ({"l.0": 1}, 1), ({"l.0": 10**400}, 1), ({"l.1": -10**400}, 1), ({"l.1": 10**400}, 0),
    ({"window": 20, "l.1": 5}, 1), ({"window": 21, "l.1": 5}, 0),
])
def test_an_array_item_past_the_float_range_leaves_a_positional_filter_working(ledger, meta, found):
    """An integer json_extract reads as an infinite real: float() refused it, and on SQLite the whole query
    failed ("string or blob too big") wherever a row held one at the filtered position."""
    record_signal(ledger, meta={"window": 20, "l": [10**400, -10**400]})
    record_signal(ledger, meta={"window": 20, "l": [1, 5]})
    assert ledger.get_evaluation_count(metaparameters=meta) == found
    assert len(ledger.get_evaluation_history(metaparameters=meta)) == found


def test_a_boolean_filter_on_sqlite_reads_a_stored_true_as_one(ledger, ledger_backend):
    # json_extract gives a scalar member as an SQL value, true as 1; PostgreSQL
    # compares JSON values, where true is no number.
    record_signal(ledger, meta={"one": 1, "flag": True})
    sqlite = ledger_backend == "sqlite"
    assert ledger.get_evaluation_count(metaparameters={"one": True}) == (1 if sqlite else 0)
    assert ledger.get_evaluation_count(metaparameters={"flag": 1}) == (1 if sqlite else 0)
    assert ledger.get_evaluation_count(metaparameters={"flag": True}) == 1


KEYS_AS_RECORDED = ["fen\u00eatre", "\U0001f600", "a[0]", 'a"b', "a\\b", "a\nb", "a b", "*"]


def test_a_metaparameter_filter_finds_each_key_as_recorded_on_both_backends(ledger):
    """SQLite's json_extract compares a path's key with the stored JSON text as written and reads "[" as an
    index: a key recorded with a non-ASCII character, a quote or a backslash (escaped in the JSON text) was
    found by no filter there, and "a[0]" found the first item of member a; PostgreSQL found each."""
    for i, key in enumerate(KEYS_AS_RECORDED):
        record_signal(ledger, meta={key: i + 1})
    record_signal(ledger, meta={"a": [2]}, era_id=2)
    count = ledger.get_evaluation_count
    assert [count(metaparameters={key: i + 1}) for i, key in enumerate(KEYS_AS_RECORDED)] == [1] * len(KEYS_AS_RECORDED)
    assert count(metaparameters={"a[0]": 2}) == 0 and count(metaparameters={"a": [2]}) == 1
    assert [r.metaparameters for r in ledger.get_evaluation_history(metaparameters={"a[0]": 2, "*": 7})] == []
    assert [s.function_name for s in ledger.get_function_stats(metaparameters={"fen\u00eatre": 1})] != []
    # An empty key names no member (it failed on SQLite with "JSON path error").
    assert count(metaparameters={"": 1}) == 0


class _OwnStr(str):
    """Text whose str() tells of other text; the recorded JSON holds the text itself."""

    def __str__(self):
        return "other"


def test_a_metaparameter_filter_names_a_text_subclass_key_by_its_own_text(ledger, filled):
    # The member path was built from str(key), so such a key named another member and found nothing.
    assert ledger.get_evaluation_count(metaparameters={_OwnStr("mode"): "a"}) == 1
    assert ledger.get_evaluation_count(metaparameters={_OwnStr("mode"): _OwnStr("a")}) == 1
    assert ql._build_settings_filter("", None, None, {_OwnStr("mode"): "a"}, None)[1] == ["$.mode", "a"]


def test_a_metaparameter_filter_on_a_key_with_a_lone_surrogate_matches_no_other_key(ledger):
    """The member path was built from the key's backslash escape, so on PostgreSQL the filter matched the
    member spelled with a backslash. Such a key is now bound as it is and refused by the driver, as any
    other filter text holding a lone surrogate is."""
    record_signal(ledger, pool_id="p1", era_id=1, meta={"a\\ud800": 1})
    for query in (ledger.get_evaluation_count, ledger.get_evaluation_history):
        with pytest.raises(UnicodeEncodeError):
            query(metaparameters={"a\ud800": 1})
        with pytest.raises(UnicodeEncodeError):
            query(universe_id="u\ud800")
    assert ledger.get_evaluation_count() == 1


@pytest.mark.parametrize("value", ["\ud800", "20\udfff"])
def test_a_metaparameter_text_value_with_a_lone_surrogate_is_refused_alike(ledger, value):
    """On PostgreSQL the value went to the server as its JSON escape, which failed the query with the
    server's own error class (InvalidTextRepresentation), where SQLite's driver refused the text."""
    record_signal(ledger, pool_id="p1", era_id=1, meta={"window": 20})
    meta = {"window": value}
    for call in (lambda: ledger.get_evaluation_count(metaparameters=meta),
                 lambda: ledger.get_evaluation_history(metaparameters=meta),
                 lambda: ledger.get_function_stats(metaparameters=meta),
                 lambda: ledger.get_rejection_summary(era_id=1, metaparameters=meta),
                 lambda: ledger.get_function_cooccurrence(metaparameters=meta)):
        with pytest.raises(UnicodeEncodeError):
            call()
    assert ledger.get_evaluation_count(metaparameters={"window": 20}) == 1  # the connection still serves


@pytest.mark.parametrize("wide", [2**63, -2**63 - 1, 10**400], ids=["2**63", "-2**63-1", "10**400"])
def test_ids_and_filters_past_64_bits_find_what_postgresql_finds(ledger, filled, wide):
    """The SQLite driver refused to bind such an int (OverflowError), where PostgreSQL compares it as a
    number: no era or evaluation has that id, and a metaparameter stored as 10**30 is found by it."""
    s1 = filled[0]
    record_signal(ledger, pool_id="p1", era_id=1, meta={"huge": 10**30})
    assert ledger.get_evaluation_count(era_id=wide) == 0
    assert ledger.get_evaluation_history(era_id=wide) == []
    assert ledger.get_function_stats(era_id=wide) == [] and ledger.get_rejection_summary(era_id=wide) == []
    assert ledger.get_per_column_stats_batch(era_id=wide) == []
    assert ledger.get_signal_stats(eval_id=wide) == [] and ledger.get_strategy_stats(eval_id=wide) == []
    assert ledger.get_evaluation_count(metaparameters={"window": wide}) == 0
    assert ledger.get_evaluation_count(metaparameters={"huge": 10**30}) == 1
    with pytest.raises(ValueError, match=f"^eval_id={wide} not found in signal_evaluations$"):
        ledger.mark_submitted(wide)
    with pytest.raises(ValueError, match=f"^Evaluation with eval_id={wide} not found$"):
        ledger.get_auto_metadata(wide)
    assert ledger.get_evaluation_count(era_id=1) == 2 and ledger.get_signal_stats(eval_id=s1)[0]["eval_id"] == s1


def test_pool_and_setting_filters_on_both_backends(ledger, filled):
    s1, s2, s3, t1 = filled
    count = ledger.get_evaluation_count
    assert count() == 4 and count(eval_type="signal") == 3 and count(eval_type="strategy") == 1
    assert count(era_id=2) == 3
    assert count(metaparameters={"window": 20}) == 2  # the text "20" is not the number 20
    assert count(metaparameters={"window": "20"}) == 1
    assert count(metaparameters={"window": 20, "mode": "a"}) == 1
    assert count(strategy_pool_id="sp1") == 1
    assert count(signal_pool_id="p1") == 2
    assert count(pool_id="$.p") == 1 and count(universe_id="$.u") == 1
    assert count(source="simulate") == 1
    with pytest.raises(ValueError, match=r"^source must be 'search', 'simulate', or None$"):
        count(source="web")
    with pytest.raises(ValueError, match=r"^eval_type must be 'signal', 'strategy', or None$"):
        count(eval_type="both", source="web")


def test_a_bytes_filter_value_is_refused_on_both_backends(ledger, filled):
    # SQLite compared the blob with the text column and found nothing where
    # the same call failed on PostgreSQL.
    for kw in ({"universe_id": b"u1"}, {"era_id": bytearray(b"1")}):
        with pytest.raises(TypeError, match="^ledger values must be text or numbers, not (bytes|bytearray)$"):
            ledger.get_evaluation_count(**kw)
        with pytest.raises(TypeError, match="^ledger values must be text or numbers, not (bytes|bytearray)$"):
            ledger.get_evaluation_history(**kw)
    assert ledger.get_evaluation_count(universe_id="u1") == 2


@pytest.mark.parametrize("value", [(1,), [1], ("u1",), {"u1": 1}, {1}], ids=["tuple", "list", "text-tuple", "dict", "set"])
def test_a_collection_compared_with_one_column_is_refused_on_both_backends(ledger, filled, value):
    # psycopg2 writes a tuple as a parenthesised list: era_id=(1,) found era 1
    # on PostgreSQL, and get_auto_metadata((1,)) its evaluation, where the
    # SQLite driver refused to bind it.
    message = f"^ledger values must be text or numbers, not {type(value).__name__}$"
    calls = [lambda: ledger.get_evaluation_count(era_id=value), lambda: ledger.get_evaluation_count(universe_id=value),
             lambda: ledger.get_evaluation_history(era_id=value), lambda: ledger.get_function_stats(era_id=value),
             lambda: ledger.get_rejection_summary(universe_id=value),
             lambda: ledger.get_per_column_stats_batch(era_id=value),
             lambda: ledger.get_function_cooccurrence(universe_id=value), lambda: ledger.get_signal_stats(eval_id=value),
             lambda: ledger.get_strategy_stats(eval_id=value), lambda: ledger.get_auto_metadata(value)]
    for call in calls:
        with pytest.raises(TypeError, match=message):
            call()
    # Lists and mappings stay metaparameter values, compared as JSON.
    assert ledger.get_evaluation_count(metaparameters={"window": [20]}) == 0
    assert ledger.get_evaluation_count(era_id=1) == 1 and ledger.get_auto_metadata(filled[0]).expression_complexity == 3


# ---------------------------------------------------------------- history

def test_history_merge_paging_and_records(ledger, filled):
    s1, s2, s3, t1 = filled
    page = ledger.get_evaluation_history(limit=2, offset=1)
    assert [(r.eval_type, r.eval_id) for r in page] == [("strategy", t1), ("signal", s2)]
    everything = ledger.get_evaluation_history(limit=None)
    assert [r.timestamp for r in everything] == [10.0, 9.0, 8.0, 5.0]
    first = everything[0]
    assert first.functions == ["longitudinal_mean", "latitudinal_rank"] and first.features == ["close", "volume"]
    assert first.function_metadata[0] == {"function_name": "longitudinal_mean", "rotation_family": "longitudinal",
                                          "function_family": "longitudinal", "function_subfamily": "mean"}
    assert first.signal_pool_id == "p1" and first.strategy_pool_id is None and first.referenced_signal_ids is None
    assert first.graph == GRAPH and first.rotation_families_used == ["longitudinal", "latitudinal"]
    assert first.passed_thresholds is True and first.submitted is False
    strat = everything[1]
    assert (strat.pool_id, strat.strategy_pool_id, strat.signal_pool_id, strat.referenced_signal_ids) == (
        "sp1", "sp1", "p1", [s1])
    assert math.isnan(everything[3].per_column_stats["c0"]["sharpe"])
    assert ledger.get_evaluation_history(offset=10) == []
    assert [r.eval_id for r in ledger.get_evaluation_history(passed_only=1)] == [s1]
    for kw, msg in (({"limit": 0}, "limit must be >= 1"), ({"limit": -5}, "limit must be >= 1"),
                    ({"offset": -1}, "offset must be >= 0")):
        with pytest.raises(ValueError, match=msg):
            ledger.get_evaluation_history(**kw)
    with pytest.raises(TypeError):
        ledger.get_evaluation_history(offset=None)


@pytest.mark.parametrize("limit, offset, count", [
    (2**63 - 1, 0, 4), (2**63 - 1, 1, 3), (2**63, 0, 4), (2**64, 2, 2), (1, 2**63 - 1, 0), (3, 2**63, 0),
])
def test_paging_past_the_largest_database_integer(ledger, filled, limit, offset, count):
    # The bound limit + offset went to the driver as it was; past 2**63 - 1
    # the driver refused it with an OverflowError.
    assert len(ledger.get_evaluation_history(limit=limit, offset=offset)) == count
    assert len(ledger.get_per_column_stats_batch(limit=limit, offset=offset)) == count
    if offset == 0:
        assert len(ledger.get_signal_stats(limit=limit)) == 3


class _Two:
    def __index__(self):
        return 2


@pytest.mark.parametrize("kw, message", [
    ({"limit": 2.5}, "^limit must be an integer or None, not float$"),
    ({"limit": 2.0}, "^limit must be an integer or None, not float$"),
    ({"limit": math.inf}, "^limit must be an integer or None, not float$"),
    ({"offset": 1.0}, "^offset must be an integer, not float$"),
])
def test_a_row_count_that_is_not_an_integer_is_refused_on_both_backends(ledger, filled, kw, message):
    # SQLite refused a fractional limit with an IntegrityError ("datatype mismatch") while PostgreSQL
    # rounded it (2.5 read 3 rows); a whole float failed the page's slice after the statements ran.
    calls = [ledger.get_evaluation_history, ledger.get_per_column_stats_batch]
    if "offset" not in kw:
        calls += [ledger.get_signal_stats, ledger.get_strategy_stats]
    for call in calls:
        with pytest.raises(TypeError, match=message):
            call(**kw)


def test_integer_like_row_counts_page_as_their_int(ledger, filled):
    np = pytest.importorskip("numpy")
    for limit, offset in ((np.int64(2), np.int64(1)), (_Two(), _Two())):
        assert len(ledger.get_evaluation_history(limit=limit, offset=offset)) == 2
        assert len(ledger.get_signal_stats(limit=limit)) == 2


def test_history_tie_keeps_signal_first(ledger):
    a = record_signal(ledger)
    t = record_strategy(ledger, [a])
    set_ts(ledger, "signal_evaluations", a, 7.0)
    set_ts(ledger, "strategy_evaluations", t, 7.0)
    assert [r.eval_type for r in ledger.get_evaluation_history()] == ["signal", "strategy"]


def test_history_pages_over_one_timestamp_cover_every_row_once(ledger):
    # PostgreSQL returned the ties of a LIMIT in no fixed order from one page
    # to the next: rows repeated on later pages and others never came.
    ids = [record_signal(ledger) for _ in range(20)]
    ledger._conn.execute("UPDATE signal_evaluations SET timestamp = 5.0")
    ledger._conn.commit()
    pages = [r.eval_id for k in range(0, 20, 3) for r in ledger.get_evaluation_history(limit=3, offset=k)]
    assert pages == ids[::-1] == [r.eval_id for r in ledger.get_evaluation_history(limit=None)]


def test_history_beyond_the_parameter_cap(sqlite_ledger):
    graph = rot("a", rot("b", leaf("x")), leaf("y"))
    for i in range(700):
        record_signal(sqlite_ledger, graph=graph)
    expected = sqlite_ledger.get_evaluation_history(limit=None)
    sqlite_ledger._conn._real_conn.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 600)
    got = sqlite_ledger.get_evaluation_history(limit=None)
    assert len(got) == 700 and got == expected
    assert all(r.functions == ["a", "b"] and r.features == ["x", "y"] for r in got)


def test_backends_return_equal_records(pg_database, monkeypatch, tmp_path):
    from ledger_kit import postgres_url
    results = []
    for backend in ("sqlite", "postgres"):
        if backend == "postgres":
            monkeypatch.setenv("TALLOWMERE_DB_URL", postgres_url(pg_database))
        else:
            monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
        d = tmp_path / backend
        d.mkdir()
        t = ql.SearchTracker(str(d))
        s = record_signal(t, function_families=FAMILIES, per_column_stats={"c": 1.5}, passed=False, reason="r")
        record_strategy(t, [s], passed=False, reason="r")
        record_signal(t, passed=False, reason="q")
        for table in ("signal_evaluations", "strategy_evaluations"):
            t._conn.execute(f"UPDATE {table} SET timestamp = 100.0 + eval_id")
        t._conn.commit()
        results.append([t.get_evaluation_history(), t.get_function_stats(), t.get_feature_stats(),
                        t.get_rejection_summary(), t.get_per_column_stats_batch(), t.get_function_cooccurrence(),
                        t.get_available_eras(), t.get_available_universes(), t.get_signal_stats(),
                        t.get_auto_metadata(s), t.get_evaluation_count()])
        t.close()
    # Ties in the usage statistics and rejections keep each database's own order.
    for res in results:
        for k in (1, 2, 3):
            res[k] = sorted(res[k], key=repr)
    assert results[0] == results[1]

    def typed(records):
        return [(type(v).__name__, v) for rec in records for v in vars(rec).values() if not isinstance(v, (list, dict))]

    for k in (0, 1, 3, 4, 5):
        assert typed(results[0][k]) == typed(results[1][k])


# ---------------------------------------------------------------- count, velocity, stats rows, distinct values

def test_velocity(ledger):
    empty = ledger.get_evaluation_velocity()
    assert empty == ql.VelocityStats(60, 0, 0, 0.0, 0.0)
    for passed in (True, True, False):
        record_signal(ledger, passed=passed, reason=None if passed else "x")
    old = record_signal(ledger)
    set_ts(ledger, "signal_evaluations", old, time.time() - 3600)
    v = ledger.get_evaluation_velocity(window_minutes=1.5)
    assert (v.window_minutes, v.total_evaluations, v.passed_evaluations) == (1.5, 3, 2)
    assert v.evaluations_per_hour == pytest.approx(120.0) and v.passes_per_hour == pytest.approx(80.0)
    for w in (0, 0.5):
        with pytest.raises(ValueError, match="^window_minutes must be >= 1$"):
            ledger.get_evaluation_velocity(w)


class StampAtCutoff(WrappedConnection):
    """The ledger's connection; before the velocity statement runs, stamps each evaluation at the bound
    cut-off plus its offset in seconds."""

    def __init__(self, real, offsets):
        super().__init__(real)
        self._offsets = offsets

    def execute(self, sql, params=None):
        if "timestamp >= ?" in sql:
            for eval_id, offset in self._offsets.items():
                self._real.execute("UPDATE signal_evaluations SET timestamp = ? WHERE eval_id = ?",
                                   (params[0] + offset, eval_id))
        return self._real.execute(sql, params)


def test_velocity_window_includes_its_cutoff_and_nothing_before(ledger):
    at, before, after = (record_signal(ledger, passed=False, reason="x") for _ in range(3))
    ledger._conn = StampAtCutoff(ledger._conn, {at: 0.0, before: -1.0, after: 1.0})
    try:
        v = ledger.get_evaluation_velocity(window_minutes=1, eval_type="signal")
    finally:
        ledger._conn = ledger._conn._real
    assert v == ql.VelocityStats(1, 2, 0, 120.0, 0.0)


@pytest.mark.parametrize("window, total, passed, per_hour, passes_per_hour", [
    (30, 10, 4, 20.0, 8.0), (120, 10, 4, 5.0, 2.0), (7, 1, 1, 60 / 7, 60 / 7), (1, 2, 0, 120.0, 0.0)])
def test_velocity_rates_are_counts_over_the_window_in_hours(ledger, window, total, passed, per_hour,
                                                            passes_per_hour):
    for i in range(total):
        record_signal(ledger, passed=i < passed, reason=None if i < passed else "x")
    # Stamped an hour ahead: inside every window however long the test takes (no upper bound).
    ledger._conn.execute("UPDATE signal_evaluations SET timestamp = ?", (time.time() + 3600,))
    ledger._conn.commit()
    v = ledger.get_evaluation_velocity(window_minutes=window, eval_type="signal")
    assert v == ql.VelocityStats(window, total, passed, per_hour, passes_per_hour)


def test_usage_stats_rank_by_yield_then_total(sqlite_ledger):
    # (yield, total): F1 (0.5, 10), F2 (0.5, 4), F3 (0.25, 100); the usage rows of repeated nodes all count.
    def chain(name, k):
        node = leaf()
        for _ in range(k):
            node = rot(name, node)
        return node

    for name, nodes, evals in (("F3", 25, 4), ("F2", 2, 2), ("F1", 5, 2)):
        for i in range(evals):
            record_signal(sqlite_ledger, graph=chain(name, nodes), passed=i == 0, reason=None if i == 0 else "x")
    assert [(f.function_name, f.yield_rate, f.total_evaluations, f.passed_evaluations)
            for f in sqlite_ledger.get_function_stats()] == [("F1", 0.5, 10, 5), ("F2", 0.5, 4, 2),
                                                            ("F3", 0.25, 100, 25)]


def test_stats_rows_and_distinct_values(ledger, filled):
    s1, s2, s3, t1 = filled
    sig = ledger.get_signal_stats()
    assert [r["eval_id"] for r in sig] == [s3, s2, s1] and len(sig[0]) == 21
    assert sig[2]["passed_thresholds"] is True and sig[1]["passed_thresholds"] is False
    strat = ledger.get_strategy_stats(eval_id=t1)
    assert len(strat) == 1 and len(strat[0]) == 23 and strat[0]["signal_pool_id"] == "p1"
    assert ledger.get_signal_stats(limit=1)[0]["eval_id"] == s3 and ledger.get_signal_stats(eval_id=0) == []
    with pytest.raises(ValueError, match="^limit must be >= 1$"):
        ledger.get_signal_stats(limit=0)
    assert ledger.get_available_eras() == [1, 2]
    assert ledger.get_available_universes() == ["$.u", "u1", "u2"]


class _NamedLikeEra(str):
    """Equal to a fixed name but printing as SQL of its own."""

    def __str__(self):
        return "era_id FROM signal_evaluations UNION SELECT graph_json"


@pytest.mark.parametrize("call, message", [
    (lambda t: t._get_distinct_column("graph_json"), "^column must be 'era_id' or 'universe_id'$"),
    (lambda t: t._get_distinct_column("era_id) UNION SELECT graph_json FROM signal_evaluations --"),
     "^column must be 'era_id' or 'universe_id'$"),
    (lambda t: t._get_distinct_column(5), "^column must be 'era_id' or 'universe_id'$"),
    (lambda t: t._evaluation_stats_rows("signal_evaluations WHERE 1=0 --"),
     "^table must be 'signal_evaluations' or 'strategy_evaluations'$"),
    (lambda t: t._evaluation_stats_rows("submission_queue", limit=0),
     "^table must be 'signal_evaluations' or 'strategy_evaluations'$"),
    (lambda t: t._usage_stats_query([("signal_function_usage", "signal_evaluations")], "fu.function_name, 1",
                                    "fu.function_name", "function_name", None, None, None, None),
     "^select_cols must be a usage statistics column list$"),
    (lambda t: t._usage_stats_query([("signal_function_usage", "signal_evaluations")], "fu.feature_name",
                                    "fu.feature_name HAVING 1=0", "feature_name", None, None, None, None),
     "^group_cols must be a usage statistics column list$"),
    (lambda t: t._usage_stats_query([("signal_function_usage", "signal_evaluations WHERE 1=0 --")],
                                    "fu.feature_name", "fu.feature_name", "feature_name", None, None, None, None),
     "^usage_tables must pair a usage table with its evaluation table$"),
    (lambda t: t._usage_stats_query([("signal_function_usage", "strategy_evaluations")], "fu.feature_name",
                                    "fu.feature_name", "feature_name", None, None, None, None),
     "^usage_tables must pair a usage table with its evaluation table$"),
    (lambda t: t._usage_stats_query([], "fu.feature_name", "fu.feature_name", "feature_name", None, None, None, None),
     "^usage_tables must hold at least one pair$"),
])
def test_names_written_into_statements_are_the_ledgers_own(ledger, filled, call, message):
    # Table and column names stand in the statement text, not as bound
    # values: caller text there rewrote the statement (a WHERE 1=0 -- read
    # no rows on PostgreSQL, a UNION read other columns).
    with pytest.raises(ValueError, match=message):
        call(ledger)
    assert ledger._get_distinct_column(_NamedLikeEra("era_id")) == [1, 2]
    assert [r["eval_id"] for r in ledger._evaluation_stats_rows("strategy_evaluations")] == [filled[3]]
    rows = ledger._usage_stats_query([("signal_feature_usage", "signal_evaluations")], "fu.feature_name",
                                     "fu.feature_name", "feature_name", 2, None, None, None)
    assert sorted(tuple(r) for r in rows) == [("close", 2, 0), ("volume", 2, 0)]


# ---------------------------------------------------------------- usage, rejections, batch, co-occurrence

def test_function_and_feature_stats(ledger, filled):
    fs = ledger.get_function_stats()
    got = [(f.function_name, f.rotation_family, f.total_evaluations, f.passed_evaluations) for f in fs]
    # Yield then total decide; records equal in both keep the database's order.
    assert sorted(got[:2]) == [("latitudinal_rank", "latitudinal", 1, 1), ("longitudinal_mean", "longitudinal", 1, 1)]
    assert sorted(got[2:]) == [("latitudinal_rank", None, 3, 0), ("longitudinal_mean", None, 3, 0)]
    # and by name among those, alike on both backends (their own orders differed).
    assert [g[0] for g in got] == ["latitudinal_rank", "longitudinal_mean"] * 2
    assert all(type(f.total_evaluations) is int and type(f.yield_rate) is float for f in fs)
    feats = ledger.get_feature_stats(eval_type="signal")
    assert sorted((f.feature_name, f.total_evaluations, f.passed_evaluations, f.yield_rate) for f in feats) == [
        ("close", 3, 1, 1 / 3), ("volume", 3, 1, 1 / 3)]
    assert [f.feature_name for f in feats] == ["close", "volume"]
    assert ledger.get_function_stats(era_id=99) == []


def test_rejection_summary(ledger, filled):
    summary = ledger.get_rejection_summary()
    assert summary == [ql.RejectionCount("low sharpe", 2, 2 / 3), ql.RejectionCount("high corr", 1, 1 / 3)]
    assert all(type(r.count) is int for r in summary)
    assert ledger.get_rejection_summary(eval_type="strategy") == [ql.RejectionCount("low sharpe", 1, 1.0)]
    assert ledger.get_rejection_summary(strategy_pool_id="sp1") == [ql.RejectionCount("low sharpe", 1, 1.0)]
    # Equal counts go by reason, by code point, on both backends.
    record_signal(ledger, era_id=7, passed=False, reason="Low sharpe")
    record_signal(ledger, era_id=7, passed=False, reason="low sharpe")
    assert ledger.get_rejection_summary(eval_type="signal", era_id=2) == [
        ql.RejectionCount("high corr", 1, 0.5), ql.RejectionCount("low sharpe", 1, 0.5)]
    assert [r.rejection_reason for r in ledger.get_rejection_summary(era_id=7)] == ["Low sharpe", "low sharpe"]


def test_per_column_batch(ledger, filled):
    s1, s2, s3, t1 = filled
    batch = ledger.get_per_column_stats_batch()
    assert [(r.eval_id, r.eval_type) for r in batch] == [(s1, "signal"), (t1, "strategy"), (s2, "signal"), (s3, "signal")]
    assert [r.eval_id for r in ledger.get_per_column_stats_batch(passed_only=False)] == [t1, s2, s3]
    assert [r.eval_id for r in ledger.get_per_column_stats_batch(passed_only=True)] == [s1]
    assert len(ledger.get_per_column_stats_batch(passed_only=1)) == 4
    assert [(r.eval_id, r.eval_type) for r in ledger.get_per_column_stats_batch(offset=1, limit=2)] == [
        (t1, "strategy"), (s2, "signal")]


def test_cooccurrence_and_auto_metadata(ledger):
    a = record_signal(ledger, graph=rot("A", rot("A", leaf()), rot("B", leaf()), rot("C", leaf())))
    record_signal(ledger, graph=rot("B", rot("C", leaf())), passed=False)
    t = record_strategy(ledger, [a], passed=True)
    pairs = ledger.get_function_cooccurrence(eval_type="signal")
    assert [(p.function_a, p.function_b, p.total_cooccurrences, p.passed_cooccurrences) for p in pairs] == [
        ("A", "B", 2, 2), ("A", "C", 2, 2), ("B", "C", 2, 1)]
    both = ledger.get_function_cooccurrence()
    assert both[0] == ql.CooccurrencePair("latitudinal_rank", "longitudinal_mean", 1, 1) or len(both) == 4
    assert all(p.passed_cooccurrences == p.total_cooccurrences
               for p in ledger.get_function_cooccurrence(passed_only=True))
    meta = ledger.get_auto_metadata(t)
    assert meta.expression_complexity == 3 and isinstance(meta.submission_date, float)
    with pytest.raises(ValueError, match="^Evaluation with eval_id=999 not found$"):
        ledger.get_auto_metadata(999)


def test_cooccurrence_adds_stored_flags_past_the_largest_c_count(ledger, ledger_backend):
    # SQLite keeps any integer in the flag column: flags of 2**62 (a file
    # written elsewhere) add up past 2**63 - 1 as Python ints, not a wrapped count.
    if ledger_backend != "sqlite":
        pytest.skip("SQLite's flag column")
    for _ in range(3):
        record_signal(ledger, graph=rot("A", rot("B", leaf())))
    ledger._conn.execute("UPDATE signal_evaluations SET passed_thresholds = ?", (2**62,))
    ledger._conn.commit()
    pair = ledger.get_function_cooccurrence(eval_type="signal")[0]
    assert (pair.function_a, pair.function_b, pair.total_cooccurrences, pair.passed_cooccurrences) == (
        "A", "B", 3, 3 * 2**62)


def test_cooccurrence_counts_pairs_of_usage_rows_over_both_kinds(ledger):
    one = record_signal(ledger, graph=rot("P", leaf()))  # one function: no pair
    record_signal(ledger, graph=rot("P", rot("P", leaf())), passed=False)  # the same function only: no pair
    # P twice and Q three times in one evaluation: 2 x 3 joined usage-row pairs.
    record_signal(ledger, graph=rot("P", rot("P", leaf("x")), rot("Q", rot("Q", rot("Q", leaf("x"))))), passed=False)
    ledger.record_strategy_evaluation(rot("P", rot("Q", leaf("x"))), ql.BacktestStats(), 1, True, [one], "u1",
                                      {"window": 20}, "sp1", "p1")
    record_signal(ledger, graph=rot("C", rot("B", leaf("x"))))
    record_signal(ledger, graph=rot("D", rot("B", leaf("x"))))

    def pairs(**kw):
        return [(p.function_a, p.function_b, p.total_cooccurrences, p.passed_cooccurrences)
                for p in ledger.get_function_cooccurrence(**kw)]

    assert pairs() == [("P", "Q", 7, 1), ("B", "C", 1, 1), ("B", "D", 1, 1)]
    assert pairs(eval_type="signal") == [("P", "Q", 6, 0), ("B", "C", 1, 1), ("B", "D", 1, 1)]
    assert pairs(eval_type="strategy") == [("P", "Q", 1, 1)]
    assert pairs(passed_only=True) == [("B", "C", 1, 1), ("B", "D", 1, 1), ("P", "Q", 1, 1)]
    # Feature usage counts every leaf too: x twice in the third evaluation.
    assert [(f.feature_name, f.total_evaluations, f.passed_evaluations)
            for f in ledger.get_feature_stats(eval_type="signal") if f.feature_name == "x"] == [("x", 4, 2)]


class RecordStatements(WrappedConnection):
    """The ledger's connection, keeping each statement it runs with its parameters."""

    def __init__(self, real):
        super().__init__(real)
        self.seen = []

    def execute(self, sql, params=None):
        self.seen.append((sql, tuple(params or ())))
        # A statement run without parameters reaches the real one the same way.
        return self._real.execute(sql) if params is None else self._real.execute(sql, params)


@pytest.mark.parametrize("kw", [
    {}, {"era_id": 2}, {"passed_only": True}, {"era_id": 2, "passed_only": True},
    {"era_id": 2, "eval_type": "strategy"}, {"passed_only": True, "eval_type": "strategy"},
    {"pool_id": "p1"}, {"source": "search"}, {"strategy_pool_id": "sp1"}, {"signal_pool_id": "p1"},
    {"pool_id": "p1", "passed_only": True},
], ids=["all", "era", "passed", "era-passed", "strategy-era", "strategy-passed", "pool", "source", "strategy-pool",
        "signal-pool", "pool-passed"])
def test_history_page_walks_an_index_in_timestamp_order(sqlite_ledger, kw):
    """A page of the newest rows is read off an index already in timestamp
    order: a sort of every matching row made the first page cost as much as
    the whole ledger."""
    s = record_signal(sqlite_ledger, era_id=2)
    record_strategy(sqlite_ledger, [s], era_id=2)
    real = sqlite_ledger._conn
    sqlite_ledger._conn = spy = RecordStatements(real)
    try:
        assert sqlite_ledger.get_evaluation_history(limit=100, **kw)
    finally:
        sqlite_ledger._conn = real
    pages = [(sql, p) for sql, p in spy.seen if "ORDER BY timestamp DESC, eval_id DESC LIMIT" in sql]
    assert pages
    for sql, params in pages:
        plan = " | ".join(r[-1] for r in rows(sqlite_ledger, "EXPLAIN QUERY PLAN " + sql, params))
        assert "TEMP B-TREE" not in plan and "INDEX" in plan, plan


def test_pending_submissions_walk_the_unfinished_rows_alone(sqlite_ledger):
    """The pending list, read at every poll pass, and the pending count are
    read off the partial index of the unfinished rows: a scan and sort of every
    submission ever kept made each pass cost as much as the whole history."""
    eid = record_signal(sqlite_ledger)
    for i in range(3):
        sqlite_ledger.record_submission(eid, "signal", f"sub-{i}", 1)
    sqlite_ledger.update_submission_status("sub-1", "paid")
    real = sqlite_ledger._conn
    sqlite_ledger._conn = spy = RecordStatements(real)
    try:
        assert [p.submission_id for p in sqlite_ledger.get_pending_submissions()] == ["sub-0", "sub-2"]
        assert sqlite_ledger.get_submission_counts().pending == 2
    finally:
        sqlite_ledger._conn = real
    reads = [(sql, p) for sql, p in spy.seen if "finalized_at IS NULL" in sql]
    assert len(reads) == 2
    for sql, params in reads:
        plan = " | ".join(r[-1] for r in rows(sqlite_ledger, "EXPLAIN QUERY PLAN " + sql, params))
        assert "idx_substatus_pending" in plan and "TEMP B-TREE" not in plan, plan


def test_an_older_ledger_gains_the_history_order_indexes(ledger_backend, data_dir):
    names = {s.split(" ON ")[0].split()[-1] for s in ql._HISTORY_ORDER_INDEXES_SQL}
    assert len(names) == 10
    names.add("idx_substatus_pending")
    tracker = SearchTracker(data_dir)
    try:
        for name in names:
            tracker._conn.execute(f"DROP INDEX {name}")
        tracker._conn.commit()
    finally:
        tracker.close()
    tracker = SearchTracker(data_dir)
    try:
        present = ("SELECT indexname FROM pg_indexes" if ledger_backend == "postgres"
                   else "SELECT name FROM sqlite_master WHERE type = 'index'")
        assert names <= {r[0] for r in rows(tracker, present)}
    finally:
        tracker.close()


def test_two_threads_first_comparing_json_members_both_get_their_answer():
    """The comparison's number type is imported at its first use, which lets
    other threads run; a second thread that reached it meanwhile waited for
    the first holding the interpreter lock, and both were stuck for good (a
    fresh interpreter: the first use is once a process)."""
    code = HELD_DECIMAL_IMPORT + r"""
import tempfile
from tallowmere.quest_ledger import SearchTracker

ledgers = [SearchTracker(tempfile.mkdtemp()) for _ in range(2)]
# Set once the second statement runs: its comparison comes a step later.
ledgers[1]._conn.set_trace_callback(lambda sql: second_running.set())
query = "SELECT tallowmere_json_member_equals('{\"a\": [1, 2]}', '$.a', '[1.0, 2]')"
got = []
first = threading.Thread(target=lambda: got.append(ledgers[0]._conn.execute(query).fetchone()))
first.start()
entered.wait(60)
got.append(ledgers[1]._conn.execute(query).fetchone())
first.join()
print(got)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip()) == (0, "[(1,), (1,)]"), out.stderr
