"""Recording evaluations: argument checks, stored row, usage rows, marks and server metrics."""

from __future__ import annotations

import collections.abc
import json
import math
import threading

import pytest
from ledger_kit import FAMILIES, GRAPH, leaf, record_signal, record_strategy, rot, rows

import tallowmere.quest_ledger as ql
from tallowmere.quest_ledger import BacktestStats


def doubled(times):
    """add(x, x) nested `times` deep: 2 ** (times + 1) - 1 nodes as a tree, times + 1 dicts."""
    graph = leaf()
    for _ in range(times):
        graph = rot("add", graph, graph)
    return graph


def call(tracker, **over):
    args = dict(graph=GRAPH, stats=BacktestStats(), era_id=1, passed_thresholds=True, universe_id="u",
                metaparameters={"w": 1}, pool_id="p")
    args.update(over)
    return tracker.record_signal_evaluation(**args)


@pytest.mark.parametrize("over, msg", [
    ({"pool_id": ""}, "^pool_id must be a non-empty string$"),
    ({"pool_id": 5, "era_id": 0}, "^pool_id must be a non-empty string$"),
    ({"era_id": 0, "graph": {}}, "^era_id must be > 0$"),
    ({"graph": {}}, "^graph must not be empty$"),
    ({"graph": doubled(18)}, "^Graph has 524287 nodes counting shared subgraphs at each use; at most 100000 are allowed$"),
    ({"universe_id": ""}, "^universe_id must not be empty$"),
    ({"metaparameters": []}, "^metaparameters must be a non-empty dict$"),
    ({"metaparameters": {}}, "^metaparameters must be a non-empty dict$"),
    ({"metaparameters": {"a": 0}}, "^metaparameters must be a non-empty dict with non-empty keys and values$"),
    ({"metaparameters": {"": 1}}, "^metaparameters must be a non-empty dict with non-empty keys and values$"),
    ({"metaparameters": {"a": "x", "b": None}}, "^metaparameters must be a non-empty dict with non-empty keys and values$"),
    ({"metaparameters": {"a": [1], "b": 0.0}}, "^metaparameters must be a non-empty dict with non-empty keys and values$"),
    ({"metaparameters": {"b": False, "a": [1]}}, "^metaparameters must be a non-empty dict with non-empty keys and values$"),
    ({"rejection_reason": ""}, "^rejection_reason must be None when passed_thresholds is True$"),
    ({"passed_thresholds": False, "rejection_reason": ""}, "^rejection_reason must not be empty string$"),
    ({"source": "SEARCH"}, r"^source must be 'search' or 'simulate', got 'SEARCH'\.$"),
    ({"stats": BacktestStats(sharpe=math.nan)}, "^stats.sharpe must not be NaN$"),
    ({"stats": BacktestStats(correlation=float("nan"))}, "^stats.correlation must not be NaN$"),
    ({"metaparameters": {"w": math.nan}}, "^metaparameters must not hold NaN or infinite numbers$"),
    ({"metaparameters": {"w": {"lags": [1, -math.inf]}}}, "^metaparameters must not hold NaN or infinite numbers$"),
    ({"metaparameters": {"w": "a\x00b"}}, "^metaparameters must not hold NUL or surrogate characters$"),
    ({"metaparameters": {"w\x00": 1}}, "^metaparameters must not hold NUL or surrogate characters$"),
    ({"metaparameters": {"w": {"lags": ("x", "\ud800")}}}, "^metaparameters must not hold NUL or surrogate characters$"),
])
def test_signal_argument_errors_write_nothing(ledger, over, msg):
    with pytest.raises(ValueError, match=msg):
        call(ledger, **over)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


_OWN_ITER_EMPTIES_ITS_DICT = """
import json, sys
from tallowmere.quest_ledger import BacktestStats, SearchTracker
meta = {}
class Lags(list):
    iters = 0
    def __iter__(self):
        Lags.iters += 1
        if Lags.iters == 2:  # the first is the JSON writer's
            meta.clear()
        return iter(["a\\x00b"])
meta["w"] = Lags(["a\\x00b"])
tracker = SearchTracker(sys.argv[1])
try:
    tracker.record_signal_evaluation(graph=json.loads(sys.argv[2]), stats=BacktestStats(), era_id=1,
                                     passed_thresholds=True, universe_id="u", metaparameters=meta, pool_id="p")
except ValueError as exc:
    print(exc, Lags.iters)
"""


def test_a_value_whose_own_iteration_empties_the_metaparameters_is_not_read_after_it_is_freed(data_dir, monkeypatch):
    # The debug allocator overwrites freed memory, so a read of the freed list fails for certain.
    import os
    import subprocess
    import sys

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    env = child_pythonpath(dict(os.environ, PYTHONMALLOC="debug"))
    child = subprocess.run([sys.executable, "-c", _OWN_ITER_EMPTIES_ITS_DICT, data_dir, json.dumps(GRAPH)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert (child.returncode, child.stdout) == (0, "metaparameters must not hold NUL or surrogate characters 2\n"), child.stderr


@pytest.mark.parametrize("value, type_name", [("abc", "str"), ("1.5x", "str"), (b"\x00", "bytes"), ([1.0], "list")])
def test_a_statistic_that_is_no_number_writes_nothing(ledger, value, type_name):
    with pytest.raises(TypeError, match=f"^stats.returns must be a number, not {type_name}$"):
        call(ledger, stats=BacktestStats(returns=value))
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_numbers_of_other_types_are_stored_as_numbers(ledger):
    # The SQLite driver stored a numpy scalar as its raw bytes; every read that
    # takes the column as a number then failed on that row.
    import decimal
    import fractions

    np = pytest.importorskip("numpy")
    call(ledger, stats=BacktestStats(sharpe=np.float32(1.5), returns=np.int64(3), turnover=decimal.Decimal("0.25"),
                                     drawdown=fractions.Fraction(1, 8), correlation=np.float64(0.5), delta_exposure=" 2.5 "))
    (rec,) = ledger.get_evaluation_history()
    got = (rec.sharpe, rec.returns, rec.turnover, rec.drawdown, rec.correlation, rec.delta_exposure)
    assert got == (1.5, 3.0, 0.25, 0.125, 0.5, 2.5) and all(isinstance(v, float) for v in got)  # text that spells a number, as both databases stored it
    with pytest.raises(ValueError, match="^stats.sharpe must not be NaN$"):
        call(ledger, stats=BacktestStats(sharpe=np.float32("nan")))
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]


def test_numpy_integers_are_stored_as_integers(ledger):
    # The SQLite driver bound a numpy integer as a blob of its bytes: an era
    # id 3 no era filter found again, a queue row naming no evaluation.
    np = pytest.importorskip("numpy")
    eid = call(ledger, era_id=np.int64(3))
    assert ledger.get_evaluation_count(era_id=3) == 1
    assert ledger.get_available_eras() == [3] and type(ledger.get_available_eras()[0]) is int
    ledger.enqueue_submission(np.int64(eid), "signal", '{"pool_id": "p"}', np.int32(3))
    item = ledger.dequeue_submission()
    assert (item.eval_id, item.era_id) == (eid, 3) and type(item.eval_id) is int and type(item.era_id) is int


def test_stored_metaparameters_stay_readable_by_the_filters(ledger):
    # A NaN or Infinity in the stored text is not JSON to json_extract nor to
    # jsonb: one such row failed every metaparameter filter over its table.
    call(ledger, metaparameters={"w": 1, "fill": "NaN or Infinity"})
    with pytest.raises(ValueError):
        call(ledger, metaparameters={"w": math.inf})
    assert ledger.get_evaluation_count(metaparameters={"w": 1}) == 1
    assert ledger.get_evaluation_count(metaparameters={"fill": "NaN or Infinity"}) == 1
    # jsonb refuses the escapes of a NUL and of a lone surrogate: one such row
    # failed every metaparameter filter over its table on PostgreSQL. Text that
    # only looks like them, and characters beyond the BMP, are stored.
    for bad in ("a\x00b", "\udc00"):
        with pytest.raises(ValueError):
            call(ledger, metaparameters={"w": 1, "fill": bad})
    call(ledger, metaparameters={"w": 2, "fill": "\\u0000 \\ud800 \U0001F600"})
    assert ledger.get_evaluation_count(metaparameters={"w": 1}) == 1
    assert ledger.get_evaluation_count(metaparameters={"fill": "\\u0000 \\ud800 \U0001F600"}) == 1


def test_closed_ledger_is_reported_first(sqlite_ledger):
    sqlite_ledger.close()
    with pytest.raises(OSError, match="SearchTracker is closed"):
        call(sqlite_ledger, pool_id="", era_id=0)


def test_accepted_edge_values(ledger):
    call(ledger, pool_id=" ", passed_thresholds=False, rejection_reason=None, source="simulate")
    call(ledger, passed_thresholds=False, rejection_reason="  ")
    assert rows(ledger, "SELECT pool_id, source FROM signal_evaluations ORDER BY eval_id") == [(" ", "simulate"), ("p", "search")]


def test_stored_signal_row(ledger):
    eid = record_signal(
        ledger, function_families=FAMILIES, feature_families={"close": ("price", "raw")},
        per_column_stats={"a": {"sharpe": math.inf}}, stats=BacktestStats(sharpe=1.0, liquidity_metrics={"adv": 2}),
        expression_elapsed_seconds=0.5, is_pnl_mi=0.1, failure_detail={"b": 1, "a": [1, 2]}, meta={"z": 1, "a": "x"})
    (r,) = rows(ledger, "SELECT graph_json, tree_depth, rotation_families_json, passed_thresholds, per_column_stats_json, "
                        "metaparameters, submitted, liquidity_metrics_json, expression_elapsed_seconds, is_pnl_mi, "
                        "failure_detail, source FROM signal_evaluations WHERE eval_id=?", (eid,))
    assert r == (json.dumps(GRAPH), 3, '["longitudinal", "latitudinal"]', 1, '{"a": {"sharpe": Infinity}}',
                 '{"z": 1, "a": "x"}', 0, '{"adv": 2}', 0.5, 0.1, '{"a":[1,2],"b":1}', "search")
    fn = rows(ledger, "SELECT function_name, rotation_family, function_family, function_subfamily FROM signal_function_usage "
                      "WHERE eval_id=? ORDER BY function_name DESC", (eid,))
    assert fn == [("longitudinal_mean", "longitudinal", "longitudinal", "mean"),
                  ("latitudinal_rank", "latitudinal", "latitudinal", "rank")]
    feats = rows(ledger, "SELECT feature_name, feature_family, feature_subfamily FROM signal_feature_usage WHERE eval_id=? "
                         "ORDER BY feature_name", (eid,))
    assert feats == [("close", "price", "raw"), ("volume", None, None)]


def test_strategy_row_and_cross_pool_check(ledger):
    a = record_signal(ledger, pool_id="p1")
    b = record_signal(ledger, pool_id="p2")
    s = record_strategy(ledger, [a, a], signal_pool_id="p1", strategy_pool_id="sp")
    assert rows(ledger, "SELECT pool_id, strategy_pool_id, signal_pool_id, referenced_signal_ids_json "
                        "FROM strategy_evaluations WHERE eval_id=?", (s,)) == [("sp", "sp", "p1", f"[{a}, {a}]")]
    with pytest.raises(ql.CrossPoolReferenceError) as info:
        record_strategy(ledger, [a, b, 99], signal_pool_id="p1", strategy_pool_id="sp")
    assert str(info.value) == (f"strategy_pool_id='sp' strategy_id=<pending> referenced_signal_id={b} "
                               "expected_signal_pool_id='p1' actual_signal_pool_id='p2'")
    with pytest.raises(ql.CrossPoolReferenceError, match="actual_signal_pool_id=None$"):
        record_strategy(ledger, [99, a])
    with pytest.raises(ValueError, match="^referenced_signal_ids must not be empty$"):
        record_strategy(ledger, [])
    with pytest.raises(ValueError, match="^strategy_pool_id must be a non-empty string$"):
        record_strategy(ledger, [a], strategy_pool_id="", signal_pool_id="", era_id=0)
    with pytest.raises(ValueError, match="^signal_pool_id must be a non-empty string$"):
        record_strategy(ledger, [a], signal_pool_id="", era_id=0)


@pytest.mark.parametrize("graph, depth, functions, features", [
    ({}, 0, [], []),
    (leaf("x"), 1, [], ["x"]),
    ({"type": "rotation", "node": "r"}, 1, ["r"], []),
    (rot("a", leaf("x"), rot("b", leaf("y"))), 3, ["a", "b"], ["x", "y"]),
    ({"root": rot("a", rot("a", leaf("x")))}, 1, [], []),          # no "root" key is read
    ({"type": "filtration", "node": "filtration", "children": [
        {"type": "filtration", "node": "and_", "children": [
            {"type": "filtration", "node": "gt", "children": [{"type": "string", "node": "sharpe"},
                                                              {"type": "float", "node": 1.0}]}]}]},
     4, ["filtration", "and_", "gt"], []),
    (rot("a", {"type": "aggregation", "node": "pnl"}, {"type": "feature", "node": ""}), 2, ["a"], []),
])
def test_depth_and_names(sqlite_ledger, graph, depth, functions, features):
    assert ql._compute_tree_depth(graph) == depth
    assert ql._extract_names(graph, "function") == functions
    assert ql._extract_names(graph, "feature") == features
    if graph:  # a recorded row walks the graph once for all three
        eid = record_signal(sqlite_ledger, graph=graph)
        assert rows(sqlite_ledger, "SELECT tree_depth FROM signal_evaluations WHERE eval_id=?", (eid,)) == [(depth,)]
        for table, column, names in (("signal_function_usage", "function_name", functions),
                                     ("signal_feature_usage", "feature_name", features)):
            assert rows(sqlite_ledger, f"SELECT {column} FROM {table} WHERE eval_id=? ORDER BY rowid",
                        (eid,)) == [(n,) for n in names]


def test_usage_rows_of_a_large_graph_keep_their_order(ledger):
    # More names than one statement carries: several statements, rows in graph order.
    graph = leaf("f0")
    for i in range(1, 251):
        graph = rot(f"r{i}", graph, leaf(f"f{i}"))
    functions = [f"r{i}" for i in range(250, 0, -1)]
    features = ["f0"] + [f"f{i}" for i in range(1, 251)]
    eid = record_signal(ledger, graph=graph, function_families={n: ("fam", n) for n in functions[::2]})
    fn = rows(ledger, "SELECT function_name, function_family, function_subfamily FROM signal_function_usage "
                      "WHERE eval_id=?", (eid,))
    assert sorted(fn) == sorted((n, "fam", n) if i % 2 == 0 else (n, None, None) for i, n in enumerate(functions))
    assert sorted(rows(ledger, "SELECT feature_name FROM signal_feature_usage WHERE eval_id=?", (eid,))) == sorted(
        (n,) for n in features)
    if not ql._postgres_db_url_from_env():
        for table, column, names in (("signal_function_usage", "function_name", functions),
                                     ("signal_feature_usage", "feature_name", features)):
            assert rows(ledger, f"SELECT {column} FROM {table} WHERE eval_id=? ORDER BY rowid",
                        (eid,)) == [(n,) for n in names]


def test_json_columns_are_the_default_json_form(sqlite_ledger):
    graph = {"type": "feature", "node": "é☃", "x": [1, 2.5, None, True, math.nan, -math.inf, 10**30, ""],
             "y": {"k": 'a"b\\n', "2": [{}], "": []}}
    meta = {"w": 1.5, "é": "☃"}
    eid = record_signal(sqlite_ledger, graph=graph, meta=meta, per_column_stats={"c": [math.inf]})
    assert rows(sqlite_ledger, "SELECT graph_json, metaparameters, per_column_stats_json FROM signal_evaluations "
                               "WHERE eval_id=?", (eid,)) == [(json.dumps(graph), json.dumps(meta), '{"c": [Infinity]}')]
    circular = {"type": "feature", "node": "x"}
    circular["self"] = circular
    for bad, error, message in (({"type": "feature", "node": "x", "o": object()}, TypeError,
                                 "Object of type object is not JSON serializable"),
                                (circular, ValueError, "Circular reference detected")):
        for _ in range(2):  # a failed encoding leaves nothing behind for the next one
            with pytest.raises(error, match=f"^{message}$"):
                record_signal(sqlite_ledger, graph=bad)
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(1,)]


def test_wrapped_graph_is_stored_as_given_and_not_unwrapped(ledger):
    eid = record_signal(ledger, graph={"root": GRAPH}, function_families=FAMILIES)
    (r,) = rows(ledger, "SELECT graph_json, tree_depth, rotation_families_json FROM signal_evaluations")
    assert r == (json.dumps({"root": GRAPH}), 1, "[]")
    for table in ("signal_function_usage", "signal_feature_usage"):
        assert rows(ledger, f"SELECT COUNT(*) FROM {table} WHERE eval_id=?", (eid,)) == [(0,)]
    plain = record_signal(ledger, graph=GRAPH, function_families=FAMILIES)
    assert rows(ledger, "SELECT tree_depth, rotation_families_json FROM signal_evaluations WHERE eval_id=?",
                (plain,)) == [(3, '["longitudinal", "latitudinal"]')]


def test_rotation_families_and_failure_detail_helpers():
    assert ql._collect_rotation_families(["a", "b", "a", "c"], {"a": ("f",), "b": ("f",), "c": (None,)}) == ["f", None]
    assert ql._collect_rotation_families(["a"], None) == []
    assert ql._failure_detail_for_storage("") == ""
    assert ql._failure_detail_for_storage(None) is None
    assert ql._failure_detail_for_storage([1, 2]) == "[1,2]"
    assert ql._failure_detail_for_storage({"x": math.nan}) == "{'x': nan}"


def test_failed_insert_leaves_no_row(ledger):
    # The family entry has no subfamily: the usage rows fail after the evaluation row went in.
    with pytest.raises(IndexError):
        record_signal(ledger, function_families={"longitudinal_mean": ("only_family",)})
    assert not ledger._conn.in_transaction
    ledger._conn.commit()
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_failed_insert_inside_a_caller_transaction_keeps_the_callers_work(sqlite_ledger):
    c = sqlite_ledger._conn
    c.execute("INSERT INTO sims (id, universe_id, status, created_at) VALUES ('mine', 'u', 's', 1)")
    with pytest.raises(IndexError):
        record_signal(sqlite_ledger, function_families={"longitudinal_mean": ("x",)})
    assert c.in_transaction
    c.commit()
    assert rows(sqlite_ledger, "SELECT id FROM sims") == [("mine",)]
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_mark_submitted_and_server_metrics(ledger):
    eid = record_signal(ledger)
    ledger.mark_submitted(eid)
    ledger.mark_submitted(eid, "signal")
    assert rows(ledger, "SELECT submitted FROM signal_evaluations") == [(1,)]
    with pytest.raises(ValueError, match=f"^eval_id={eid} not found in strategy_evaluations$"):
        ledger.mark_submitted(eid, "strategy")
    with pytest.raises(ValueError, match="^eval_type must be 'signal' or 'strategy'$"):
        ledger.mark_submitted(eid, "Signal")
    assert ledger.update_eval_server_metrics(eid, "signal", signal_pool_id="x") is False
    assert ledger.update_eval_server_metrics(eid, "signal", failure_reason="f", is_correlation=0.0,
                                             failure_detail={"k": 1}) is True
    assert ledger.update_eval_server_metrics(999, "signal", is_pnl_mi=1.0) is False
    assert rows(ledger, "SELECT is_correlation, failure_reason, failure_detail FROM signal_evaluations") == [
        (0.0, "f", '{"k":1}')]
    s = record_strategy(ledger, [eid])
    assert ledger.update_eval_server_metrics(s, "strategy", signal_pool_id="p9") is True
    assert rows(ledger, "SELECT signal_pool_id FROM strategy_evaluations") == [("p9",)]


METRICS = ["is_correlation", "is_pnl_mi", "agent_is_pnl_mi", "is_weights_mi"]


@pytest.mark.parametrize("value", ["n/a", b"0.5", [0.5]])
@pytest.mark.parametrize("metric", METRICS + ["expression_elapsed_seconds"])
def test_an_optional_real_that_is_no_number_is_refused_on_both_backends(ledger, metric, value):
    # SQLite kept 'n/a' (and bytes) as they came in the REAL column, where
    # PostgreSQL refused the row; a list SQLite's driver refused.
    with pytest.raises(ValueError, match=f"^{metric} must be a number, got "):
        call(ledger, **{metric: value})
    [got] = ledger.record_signal_evaluations([dict(graph=GRAPH, stats=BacktestStats(), era_id=1,
                                                   passed_thresholds=True, universe_id="u", metaparameters={"w": 1},
                                                   pool_id="p", **{metric: value})])
    assert isinstance(got, ValueError) and str(got).startswith(f"{metric} must be a number, got ")
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]
    if metric in METRICS:
        eid = call(ledger)
        with pytest.raises(ValueError, match=f"^{metric} must be a number, got "):
            ledger.update_eval_server_metrics(eid, "signal", **{metric: value})
        assert rows(ledger, f"SELECT {metric} FROM signal_evaluations") == [(None,)]


@pytest.mark.parametrize("text, number", [("0.25", 0.25), (" 2 ", 2.0), ("1_000", 1000.0), ("inf", math.inf),
                                          ("-Infinity", -math.inf)])
def test_an_optional_real_given_as_numeric_text_stores_its_number(ledger, text, number):
    # SQLite kept '1_000' and 'inf' as text (no SQL number literal) where
    # PostgreSQL read them as numbers.
    eid = call(ledger, expression_elapsed_seconds=text, is_weights_mi=text)
    assert ledger.update_eval_server_metrics(eid, "signal", is_correlation=text)
    (rec,) = ledger.get_evaluation_history()
    assert (rec.expression_elapsed_seconds, rec.is_weights_mi, rec.is_correlation) == (number, number, number)


@pytest.mark.parametrize("field", ["universe_id", "rejection_reason", "failure_reason"])
@pytest.mark.parametrize("value", [["a"], ("a", "b"), b"a", bytearray(b"a")])
def test_a_text_column_given_a_list_is_refused_on_both_backends(ledger, field, value):
    # SQLite's driver refused to bind a list, PostgreSQL stored its array
    # literal ('{a}'); SQLite stored bytes as a blob, which PostgreSQL refused.
    over = {field: value, "passed_thresholds": field != "rejection_reason"}
    with pytest.raises(ValueError, match=f"^{field} must be text, got "):
        call(ledger, **over)
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_server_metric_texts_given_a_list_are_refused_on_both_backends(ledger):
    eid = record_signal(ledger)
    s = record_strategy(ledger, [eid])
    with pytest.raises(ValueError, match=r"^failure_reason must be text, got \['a'\]$"):
        ledger.update_eval_server_metrics(eid, "signal", failure_reason=["a"], is_pnl_mi=1.0)
    with pytest.raises(ValueError, match=r"^signal_pool_id must be text, got \['p9'\]$"):
        ledger.update_eval_server_metrics(s, "strategy", signal_pool_id=["p9"])
    assert rows(ledger, "SELECT is_pnl_mi, failure_reason FROM signal_evaluations") == [(None, None)]
    assert rows(ledger, "SELECT signal_pool_id FROM strategy_evaluations") == [("p1",)]
    with pytest.raises(ValueError, match=r"^failure_reason must be text, got b'f'$"):
        ledger.update_eval_server_metrics(eid, "signal", failure_reason=b"f")
    assert rows(ledger, "SELECT failure_reason FROM signal_evaluations") == [(None,)]
    # signal_evaluations has no signal pool column: the value is ignored there.
    assert ledger.update_eval_server_metrics(eid, "signal", signal_pool_id=["p9"]) is False


def test_metrics_without_commit_are_lost_on_rollback(sqlite_ledger):
    eid = record_signal(sqlite_ledger)
    assert sqlite_ledger.update_eval_server_metrics(eid, "signal", is_pnl_mi=2.0, commit=False)
    assert rows(sqlite_ledger, "SELECT is_pnl_mi FROM signal_evaluations") == [(2.0,)]
    sqlite_ledger._conn.rollback()
    assert rows(sqlite_ledger, "SELECT is_pnl_mi FROM signal_evaluations") == [(None,)]


def test_threads_share_one_ledger(ledger):
    lock = threading.Lock()
    errors = []

    def work():
        try:
            for _ in range(25):
                with lock:
                    record_signal(ledger)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert rows(ledger, "SELECT COUNT(*), COUNT(DISTINCT eval_id) FROM signal_evaluations") == [(100, 100)]
    assert rows(ledger, "SELECT COUNT(*) FROM signal_function_usage") == [(200,)]


def test_a_batch_records_each_item_as_its_own_call_would(ledger):
    items = [dict(graph=GRAPH, stats=BacktestStats(sharpe=0.5), era_id=1, passed_thresholds=False,
                  universe_id="u", metaparameters={"w": 1}, pool_id="p", rejection_reason="low",
                  function_families=FAMILIES, is_pnl_mi=0.2),
             dict(graph=GRAPH, stats=BacktestStats(sharpe=math.nan), era_id=1, passed_thresholds=True,
                  universe_id="u", metaparameters={"w": 1}, pool_id="p"),
             dict(graph={"type": "feature", "node": "close"}, stats=BacktestStats(), era_id=1, passed_thresholds=True,
                  universe_id="u", metaparameters={"w": 1}, pool_id="p", source="simulate")]
    first, refused, last = ledger.record_signal_evaluations(items)
    assert isinstance(refused, ValueError) and str(refused) == "stats.sharpe must not be NaN"
    alone = call(ledger, rejection_reason="low", passed_thresholds=False, stats=BacktestStats(sharpe=0.5),
                 function_families=FAMILIES, is_pnl_mi=0.2)
    columns = ("graph_json, tree_depth, rotation_families_json, passed_thresholds, sharpe, rejection_reason, "
               "is_pnl_mi, source")
    got = rows(ledger, f"SELECT {columns} FROM signal_evaluations WHERE eval_id IN (?, ?) ORDER BY eval_id",
               (first, alone))
    assert got[0] == got[1] and last > first
    usage = "SELECT function_name, rotation_family FROM signal_function_usage WHERE eval_id=? ORDER BY function_name"
    assert rows(ledger, usage, (first,)) == rows(ledger, usage, (alone,)) != []
    assert rows(ledger, "SELECT source FROM signal_evaluations WHERE eval_id=?", (last,)) == [("simulate",)]
    assert ledger.record_signal_evaluations([]) == []
    ledger.close()
    with pytest.raises(OSError, match="SearchTracker is closed"):
        ledger.record_signal_evaluations(items[:1])


def test_a_batch_item_too_large_for_an_index_fails_alone(ledger):
    # PostgreSQL refuses an index entry past about 2.7 kB with an error it
    # files as operational; taken for the database's state, it failed the
    # whole batch, the items beside it unrecorded. SQLite stores the text.
    import hashlib
    huge = "".join(hashlib.sha256(str(i).encode()).hexdigest() for i in range(400))  # incompressible
    item = dict(graph=GRAPH, stats=BacktestStats(), era_id=1, passed_thresholds=False, universe_id="u",
                metaparameters={"w": 1}, pool_id="p", rejection_reason="low")
    got = ledger.record_signal_evaluations([item, dict(item, rejection_reason=huge), item])
    try:
        alone = call(ledger, rejection_reason=huge, passed_thresholds=False)
    except Exception as e:  # the database's refusal, the same as the batch item's
        alone = e
    assert type(got[1]) is type(alone)
    assert isinstance(got[0], int) and isinstance(got[2], int)
    recorded = [i for i in (*got, alone) if isinstance(i, int)]
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(len(recorded),)]
    assert rows(ledger, "SELECT COUNT(*) FROM signal_function_usage") == [(2 * len(recorded),)]


def test_a_batch_on_a_locked_database_fails_once_instead_of_waiting_per_item(sqlite_ledger):
    # Another connection holds the write lock past the busy wait: the batch's
    # transaction failed, and each item was then tried alone, waiting out the
    # busy time-out once per item and reporting the lock as each item's error.
    import os
    import sqlite3
    sqlite_ledger._conn.execute("PRAGMA busy_timeout = 20")
    other = sqlite3.connect(os.path.join(os.path.dirname(sqlite_ledger._db_path), "tracking.db"),
                            isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    attempts = []
    real = sqlite_ledger._conn.execute
    sqlite_ledger._conn.__dict__["execute"] = lambda sql, params=(): (
        attempts.append(1) if sql.startswith("INSERT INTO signal_evaluations") else None, real(sql, params))[1]
    items = [dict(graph=GRAPH, stats=BacktestStats(), era_id=1, passed_thresholds=True, universe_id="u",
                  metaparameters={"w": 1}, pool_id="p")] * 3
    with pytest.raises(sqlite3.OperationalError, match="database is locked"):
        sqlite_ledger.record_signal_evaluations(items)
    sqlite_ledger._conn.__dict__["execute"] = real
    other.execute("ROLLBACK")
    other.close()
    assert attempts == [1]
    assert rows(sqlite_ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(0,)]


def test_a_batch_writes_the_rows_and_usage_rows_of_its_items_one_by_one_would(ledger):
    graphs = [GRAPH, rot("latitudinal_rank", leaf("close")), {"type": "feature", "node": "volume"}, GRAPH]
    items = [dict(graph=g, stats=BacktestStats(sharpe=0.1 * i), era_id=1, passed_thresholds=False, universe_id="u",
                  metaparameters={"w": i + 1}, pool_id="p", rejection_reason=f"r{i}",
                  function_families=FAMILIES if i % 2 == 0 else None)
             for i, g in enumerate(graphs)]
    together = ledger.record_signal_evaluations(items)
    alone = [ledger.record_signal_evaluation(**item) for item in items]
    assert together == sorted(together) and alone[0] > together[-1]
    columns = "graph_json, tree_depth, rotation_families_json, sharpe, rejection_reason, metaparameters"

    def written(ids):
        evals = [rows(ledger, f"SELECT {columns} FROM signal_evaluations WHERE eval_id=?", (i,)) for i in ids]
        fns = [rows(ledger, "SELECT function_name, rotation_family, function_family, function_subfamily FROM "
                            "signal_function_usage WHERE eval_id=? ORDER BY function_name", (i,)) for i in ids]
        feats = [rows(ledger, "SELECT feature_name, feature_family, feature_subfamily FROM signal_feature_usage "
                              "WHERE eval_id=? ORDER BY feature_name", (i,)) for i in ids]
        return evals, fns, feats

    assert written(together) == written(alone)
    assert written(together)[1][0] == [("latitudinal_rank", "latitudinal", "latitudinal", "rank"),
                                       ("longitudinal_mean", "longitudinal", "longitudinal", "mean")]
    assert rows(ledger, "SELECT COUNT(*) FROM signal_feature_usage") == [(12,)]


def test_callers_without_a_shared_lock_record_on_one_connection_in_turn(ledger):
    # Six threads recording at once on the ledger's one connection, each
    # under a lock of its own or none (the simulations' result()): on SQLite
    # one's savepoint landed in another's transaction, and the commits and
    # releases of the others failed ("no such savepoint", FOREIGN KEY) or
    # took rows with them.
    start = threading.Barrier(6)
    errors = []

    def record(k):
        start.wait()
        for i in range(10):
            try:
                call(ledger, graph=rot("longitudinal_mean", leaf(f"f{k}"), {"type": "int", "node": 2 + i}))
            except Exception as exc:  # noqa: BLE001 - every failure is the finding
                errors.append(repr(exc))

    threads = [threading.Thread(target=record, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert rows(ledger, "SELECT COUNT(*) FROM signal_evaluations") == [(60,)]


def test_a_reused_metaparameters_dict_changed_in_place_is_stored_as_it_is_at_each_row(ledger):
    # A search records every row with one dict; a change to it between rows
    # is in the next row's text, and a change that makes it unstorable is
    # refused, whatever was stored from it before.
    meta = {"w": "1", "universe": "top"}
    texts = []
    for change in ({}, {"w": "2"}, {"extra": 3.5}, {"nested": {"a": [1]}}, {"nested": "flat"}):
        meta.update(change)
        eid = call(ledger, metaparameters=meta)
        texts.append(rows(ledger, "SELECT metaparameters FROM signal_evaluations WHERE eval_id=?", (eid,))[0][0])
    assert texts == [json.dumps(m) for m in (
        {"w": "1", "universe": "top"}, {"w": "2", "universe": "top"}, {"w": "2", "universe": "top", "extra": 3.5},
        {"w": "2", "universe": "top", "extra": 3.5, "nested": {"a": [1]}},
        {"w": "2", "universe": "top", "extra": 3.5, "nested": "flat"})]
    del meta["nested"]
    meta["extra"] = math.nan
    with pytest.raises(ValueError, match="^metaparameters must not hold NaN or infinite numbers$"):
        call(ledger, metaparameters=meta)
    meta["extra"] = "\x00"
    with pytest.raises(ValueError, match="^metaparameters must not hold NUL or surrogate characters$"):
        call(ledger, metaparameters=meta)
    assert ledger.get_evaluation_count() == 5


def test_insert_evaluation_documentation():
    doc = ql.SearchTracker._insert_evaluation.__doc__
    assert doc.splitlines()[-1] == "Insert an evaluation row and its linked usage rows. Returns eval_id."


class _Refs:
    """A mapping of eval ids that is no dict."""

    def __init__(self, ids):
        self.ids = ids

    def __getitem__(self, key):
        return self.ids[key]

    def __iter__(self):
        return iter(self.ids)

    def __len__(self):
        return len(self.ids)


collections.abc.Mapping.register(_Refs)


def test_referenced_signal_ids_of_each_shape(ledger):
    # A text was checked id by id as its characters ("1" and "2" for "12") and
    # stored as a JSON string; a mapping by its keys, stored as an object.
    a = record_signal(ledger, pool_id="p1")
    b = record_signal(ledger, pool_id="p1")
    stored = "SELECT referenced_signal_ids_json FROM strategy_evaluations WHERE eval_id=?"
    for refs, text in [([a, b], f"[{a}, {b}]"), ((a, b), f"[{a}, {b}]"), ([a], f"[{a}]")]:
        s = record_strategy(ledger, refs, signal_pool_id="p1")
        assert rows(ledger, stored, (s,)) == [(text,)]
    before = rows(ledger, "SELECT COUNT(*) FROM strategy_evaluations")
    for refs in (f"{a}{b}", str(a), bytes([a]), bytearray([a]), {a: "x"}, _Refs([a])):
        with pytest.raises(TypeError) as info:
            record_strategy(ledger, refs, signal_pool_id="p1")
        assert str(info.value) == f"referenced_signal_ids must be a list of eval ids; got {type(refs).__name__}"
        with pytest.raises(TypeError, match="^referenced_signal_ids must be a list of eval ids; got "):
            ql._check_strategy_signal_pool_references(ledger._conn, "sp1", "p1", refs)
    # lists the caller changes afterwards leave the stored row as it was
    refs = [a]
    s = record_strategy(ledger, refs, signal_pool_id="p1")
    refs.append(b)
    assert rows(ledger, stored, (s,)) == [(f"[{a}]",)]
    # one-shot and unstorable shapes fail the row's JSON and write nothing
    for refs in ((x for x in [a, b]), {a, b}):
        with pytest.raises(TypeError, match="is not JSON serializable"):
            record_strategy(ledger, refs, signal_pool_id="p1")
    assert rows(ledger, "SELECT COUNT(*) FROM strategy_evaluations") == [(before[0][0] + 1,)]
