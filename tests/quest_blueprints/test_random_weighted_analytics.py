"""Analytics rows, yield statistics, yield maps, cumulative weights and the analyser."""

from __future__ import annotations

import math
from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb
from tallowmere.quest_insights import SearchStatsResult, StatsRow, WindowStats

NAN = float("nan")


def snapshot(*rows):
    return SimpleNamespace(rows=list(rows), total_evaluations=len(rows))


def window(yield_rate=None, evaluation_count=None):
    w = SimpleNamespace()
    if yield_rate is not None:
        w.yield_rate = yield_rate
    if evaluation_count is not None:
        w.evaluation_count = evaluation_count
    return w


def grouped(functions, features, windows, **own):
    return SimpleNamespace(group_key=(functions, features), windows=windows, **own)


def entries(analytics):
    return list(qb._random_weighted_analytics_entries(analytics))


# ------------------------------------------------------------------ rows

@pytest.mark.parametrize("analytics", [None, {}, {"rows": [{"name": "a"}]}, snapshot(), SimpleNamespace(rows=5)])
def test_snapshots_without_usable_rows(analytics):
    assert entries(analytics) == []


@pytest.mark.parametrize("row, expected", [
    ({"name": "f1"}, (1, ["f1"], [], 0.0, 0)),
    ({"name": "x", "type": "feature", "yield_rate": "0.25", "evaluation_count": "12"}, (1, [], ["x"], 0.25, 12)),
    ({"name": "x", "type": "reduction"}, (1, ["x"], [], 0.0, 0)),
    ({"name": "x", "yield_rate": NAN, "evaluation_count": True}, (1, ["x"], [], 0.0, 0)),
    ({"name": "x", "yield_rate": float("inf"), "evaluation_count": -3}, (1, ["x"], [], 0.0, -3)),
    (grouped(["rsi", 5, ""], ["close"], [window(0.4, 9)], evaluation_count=30), (1, ["rsi"], ["close"], 0.4, 30)),
    (grouped(["rsi"], ["close"], [window(0.4, 9)], evaluation_count=0), (1, ["rsi"], ["close"], 0.4, 9)),
    (grouped(["rsi"], ["close"], [window(0.4, 9)]), (1, ["rsi"], ["close"], 0.4, 9)),
    (grouped(["rsi"], ["close"], [window(0.4)], evaluation_count=-1), (1, ["rsi"], ["close"], 0.4, 0)),
    # An own count that reads as no integer (infinite, NaN, text, a boolean)
    # gives way to the window's; a window yield that is not finite reads 0.0.
    (grouped(["rsi"], ["close"], [window(0.4, 9)], evaluation_count=float("inf")), (1, ["rsi"], ["close"], 0.4, 9)),
    (grouped(["rsi"], ["close"], [window(0.4, 9)], evaluation_count=NAN), (1, ["rsi"], ["close"], 0.4, 9)),
    (grouped(["rsi"], ["close"], [window(0.4, 9)], evaluation_count="many"), (1, ["rsi"], ["close"], 0.4, 9)),
    (grouped(["rsi"], ["close"], [window(0.4, 9)], evaluation_count=True), (1, ["rsi"], ["close"], 0.4, 9)),
    (grouped(["rsi"], ["close"], [window(NAN, "7")]), (1, ["rsi"], ["close"], 0.0, 7)),
    (grouped(["rsi"], ["close"], [window()]), (1, ["rsi"], ["close"], 0.0, 0)),
    (grouped("rsi", ["close"], [window(0.1)]), (1, [], ["close"], 0.1, 0)),
])
def test_usable_rows(row, expected):
    assert entries(snapshot(row)) == [expected]


@pytest.mark.parametrize("row", [
    {"name": ""}, {"name": 7}, {},
    SimpleNamespace(group_key=(["a"], ["b"], ["c"]), windows=[window(0.1)]),
    SimpleNamespace(group_key={"a", "b"}, windows=[window(0.1)]),
    SimpleNamespace(group_key=(), windows=[window(0.1)]),
    SimpleNamespace(group_key=(["a"], ["b"])),
    grouped(["a"], ["b"], []),
    grouped(["a"], ["b"], {"x": 1}),
    grouped([], [], [window(0.1)]),
    grouped([7], [""], [window(0.1)]),
])
def test_unusable_rows_are_skipped(row):
    assert entries(snapshot(row, {"name": "after"})) == [(1, ["after"], [], 0.0, 0)]


def test_the_row_cap_counts_every_row_taken(monkeypatch):
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_MAX_ANALYTICS_ROWS", 3)
    read = []

    def rows():
        for i, row in enumerate([{}, {}, {}, {"name": "late"}]):
            read.append(i)
            yield row

    assert entries(SimpleNamespace(rows=rows())) == []
    assert read == [0, 1, 2]
    assert entries(snapshot({"name": "first"}, {}, {}, {"name": "late"})) == [(1, ["first"], [], 0.0, 0)]


@pytest.mark.parametrize("cap, rows_taken, names_taken", [
    (2 ** 63, 3, 3), (float("inf"), 3, 3), (2.5, 3, 3), (1.0, 1, 1), (-2 ** 70, 0, 0), (0, 0, 0),
])
def test_caps_set_beyond_machine_integers_bound_as_compared(monkeypatch, cap, rows_taken, names_taken):
    # A cap raised past the int64 range or to a float (inf: no cap) bounds the
    # walk as `taken < cap` does; it was refused with the binding's cast error.
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_MAX_ANALYTICS_ROWS", cap)
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_MAX_ANALYTICS_NAMES_PER_ROW", cap)
    rows = [{"name": n} for n in "abc"]
    assert [e[1] for e in entries(snapshot(*rows))] == [[n] for n in "abc"[:rows_taken]]
    assert qb._random_weighted_valid_names(["x", "y", "z"]) == ["x", "y", "z"][:names_taken]


def test_the_walk_is_lazy_and_single_use():
    class Snap:
        reads = 0

        @property
        def rows(self):
            Snap.reads += 1
            return [{"name": "a"}]

    walk = qb._random_weighted_analytics_entries(Snap())
    assert Snap.reads == 0
    assert list(walk) == [(1, ["a"], [], 0.0, 0)] and list(walk) == []


def test_valid_names():
    assert qb._random_weighted_valid_names(["n%d" % i for i in range(100)]) == ["n%d" % i for i in range(64)]
    assert qb._random_weighted_valid_names([1] * 64 + ["late"]) == []
    assert qb._random_weighted_valid_names(("a", "a")) == ["a", "a"]
    for value in (None, {"a": 1}, "abc"):
        assert qb._random_weighted_valid_names(value) == []


def test_engine_rows_are_read():
    rows = [StatsRow(group_key=(frozenset({"accumulators"}), frozenset({"book"})),
                     windows=[WindowStats(window="lifetime", yield_rate=0.5, evaluation_count=4)], evaluation_count=4)]
    result = SearchStatsResult(rows=rows, total_evaluations=4)
    assert entries(result) == [(1, ["accumulators"], ["book"], 0.5, 4)]


# ------------------------------------------------------------------ statistics

def test_weighted_mean_and_failure_rate():
    snap = snapshot({"name": "op", "yield_rate": 0.5, "evaluation_count": 3},
                    {"name": "op", "yield_rate": 0.1, "evaluation_count": 1})
    rows_seen, fstats, festats = qb._random_weighted_analytics_stats(snap)
    assert rows_seen == 2 and festats == {}
    assert fstats["op"]["yield_total"] == pytest.approx(1.6) and fstats["op"]["weight_total"] == 4.0
    assert fstats["op"]["evaluation_count"] == 4
    assert fstats["op"]["yield_rate"] == pytest.approx(0.4) and fstats["op"]["failure_rate"] == pytest.approx(0.6)
    assert qb._random_weighted_yield_maps(snap)[0]["op"] == pytest.approx(0.4)


@pytest.mark.parametrize("count, weight, added", [
    (0, 1.0, 0), (-4, 1.0, 0), (True, 1.0, 0), ("x", 1.0, 0), (5_000_000_000, 1e9, 1_000_000_000), (2.9, 2.0, 2),
])
def test_observation_weights(count, weight, added):
    stats = {}
    qb._random_weighted_add_stat(stats, "n", 0.5, count)
    assert stats["n"]["weight_total"] == weight and stats["n"]["evaluation_count"] == added
    qb._random_weighted_add_stat(stats, "", 0.5, count)
    assert list(stats) == ["n"]


@pytest.mark.parametrize("record, rate, failure", [
    ({"yield_total": 1.5, "weight_total": 1.0}, 1.5, 0.0),
    ({"yield_total": -0.5, "weight_total": 1.0}, -0.5, 1.0),
    ({"yield_total": 0.25, "weight_total": 1.0}, 0.25, 0.75),
    ({"yield_total": 1.0, "weight_total": 0.0}, 0.0, 1.0),
    ({"yield_total": 1.0, "weight_total": NAN}, 0.0, 1.0),
])
def test_finalize(record, rate, failure):
    stats = {"n": dict(record)}
    qb._random_weighted_finalize_stats(stats)
    assert stats["n"]["yield_rate"] == rate and stats["n"]["failure_rate"] == failure


def test_allowed_names_and_unique_cap(monkeypatch):
    monkeypatch.setattr(qb, "_RANDOM_WEIGHTED_MAX_ANALYTICS_UNIQUE_NAMES", 2)
    snap = snapshot({"name": "a"}, {"name": "zz"}, {"name": "b"}, {"name": "c"}, {"name": "a", "yield_rate": 1.0},
                    {"name": "a", "type": "feature"})
    rows_seen, fstats, festats = qb._random_weighted_analytics_stats(snap, ["a", "b", "c", 5, ""], None)
    assert rows_seen == 6 and list(fstats) == ["a", "b"] and fstats["a"]["weight_total"] == 2.0
    assert list(festats) == ["a"]
    assert qb._random_weighted_analytics_stats(snap, [], None)[1] == {}
    assert qb._random_weighted_allowed_name_set(None) is None
    with pytest.raises(TypeError):
        qb._random_weighted_analytics_stats(snap, 5, None)


def test_yield_maps_keep_only_observed_listed_names():
    snap = snapshot({"name": "a", "yield_rate": "x"}, {"name": "b", "yield_rate": 2.0}, {"name": "f", "type": "feature"})
    fmap, femap = qb._random_weighted_yield_maps(snap, ["a", "never"], None)
    assert fmap == {"a": 0.0} and femap == {"f": 0.0}
    assert qb._random_weighted_yield_maps(snapshot(), None, None) == ({}, {})


# ------------------------------------------------------------------ cumulative weights and draws

@pytest.mark.parametrize("names, rates, expected", [
    (["a", "b", "c"], {}, [1.0, 2.0, 3.0]),
    (["a", "b", "c"], {"a": 1.0, "b": -1.0, "c": 0.5}, [2.0, 2.0, 3.5]),
    (["a", "b"], {"a": 5000, "b": -5}, [1001.0, 1001.0]),
    (["a", "b"], {"a": float("inf"), "b": "x"}, [1.0, 2.0]),
    (["a", "b"], {"a": -1.0, "b": -3}, [1.0, 2.0]),
    ([], {}, []),
])
def test_cum_weights(names, rates, expected):
    assert qb._random_weighted_cum_weights(names, rates) == expected


def test_weighted_choice(monkeypatch):
    import random

    assert qb._weighted_choice(["a", "b", "c"], [2.0, 2.0, 3.5]) in ("a", "c")
    draws = iter([0.0, 0.5])
    monkeypatch.setattr(random, "random", lambda: next(draws))
    assert qb._weighted_choice(["a", "b"], [0.0, 1.0]) == "a"
    assert qb._weighted_choice(["a", "b"], [0.0, 1.0]) == "b"
    monkeypatch.setattr(random, "random", lambda: 0.99)
    assert qb._weighted_choice(["a"], [1.0, 2.0]) == "a"
    monkeypatch.setattr(random, "choice", lambda items: "uniform")
    assert qb._weighted_choice(["a", "b"], [0.0, 0.0]) == "uniform"
    with pytest.raises(IndexError):
        qb._weighted_choice(["a"], [])


def test_build_expression_shapes():
    specs = {"two": {"data_params": [{}, {}], "config_children": [{"type": "int", "node": 5}]},
             "one": {"data_params": [{}], "config_children": []}}
    tree = qb._build_random_signal_expression(["two"], specs, [1.0], ["f"], [1.0], 2)
    assert tree == {"type": "rotation", "node": "two", "children": [
        {"type": "feature", "node": "f"}, {"type": "feature", "node": "f"}, {"type": "int", "node": 5}]}
    tree["children"][2]["node"] = 99
    assert specs["two"]["config_children"][0]["node"] == 5
    deep = qb._build_random_signal_expression(["one"], specs, [1.0], ["f"], [1.0], 3)
    assert deep["children"][0]["children"][0] == {"type": "feature", "node": "f"}
    assert qb._build_random_signal_expression([], {}, [], ["f"], [1.0], 1) == {"type": "feature", "node": "f"}
    with pytest.raises(KeyError):
        qb._build_random_signal_expression(["x"], {}, [1.0], ["f"], [1.0], 2)


# ------------------------------------------------------------------ analyser

def context(vocabulary, analytics=None, depth=4, cycle_charter=None, bt=None):
    return SimpleNamespace(vocabulary=vocabulary, max_depth=depth, analytics=analytics, _cycle_charter=cycle_charter,
                           _backtester=bt)


def rot(name, subfamily="s"):
    return {"name": name, "function_type": "rotation", "function_family": "fam", "function_subfamily": subfamily,
            "param_schema": ["data"]}


def test_analyser_cold_and_warm_shares():
    vocab = {"functions": [rot("a"), rot("b"), {"name": "x", "function_type": "reduction", "param_schema": ["data"]}],
             "features": [{"name": "f", "feature_family": "ff", "feature_subfamily": "fs"}]}
    snap = snapshot({"name": "a", "yield_rate": 1.0, "evaluation_count": 2}, {"name": "b", "yield_rate": 0.0})
    report = qb.analyze_random_weighted(context(vocab, snap))
    assert list(report) == ["analytics_rows_seen", "function_weights", "feature_weights", "unsafe_functions"]
    assert report["analytics_rows_seen"] == 2
    a, b = report["function_weights"]["a"], report["function_weights"]["b"]
    assert list(a) == ["yield_rate", "failure_rate", "evaluation_count", "cold_weight", "warm_weight", "warm_delta",
                       "function_family", "function_subfamily"]
    assert (a["cold_weight"], a["warm_weight"], a["warm_delta"]) == (0.5, pytest.approx(2 / 3), pytest.approx(1 / 6))
    assert (b["warm_weight"], b["warm_delta"]) == (pytest.approx(1 / 3), pytest.approx(-1 / 6))
    assert a["evaluation_count"] == 2 and a["failure_rate"] == 0.0
    assert report["feature_weights"] == {"f": {
        "yield_rate": 0.0, "failure_rate": 1.0, "evaluation_count": 0, "cold_weight": 1.0, "warm_weight": 1.0,
        "warm_delta": 0.0, "feature_family": "ff", "feature_subfamily": "fs"}}
    assert list(report["unsafe_functions"]) == ["x"]


def test_normalized_weights_edges():
    assert qb._random_weighted_normalized_weights([], {}) == {}
    neg = qb._random_weighted_normalized_weights(["a", "b"], {"a": {"yield_rate": -1.0}, "b": {"yield_rate": 0.0}})
    assert neg["a"] == {"cold_weight": 0.5, "warm_weight": 0.0, "warm_delta": -0.5}
    dead = qb._random_weighted_normalized_weights(["a"], {"a": {"yield_rate": -3}})
    assert dead["a"] == {"cold_weight": 1.0, "warm_weight": 1.0, "warm_delta": 0.0}
    twice = qb._random_weighted_normalized_weights(["a", "a", "b"], {})
    assert list(twice) == ["a", "b"] and twice["a"]["warm_weight"] == pytest.approx(1 / 3)
    entry = qb._random_weighted_weight_entry({}, {"n": {"failure_rate": "bad"}}, "n")
    assert entry == {"yield_rate": 0.0, "failure_rate": 1.0, "evaluation_count": 0, "cold_weight": 0.0,
                     "warm_weight": 0.0, "warm_delta": 0.0}


@pytest.mark.parametrize("depth, window_depth", [
    (None, 2), ("abc", 2), (NAN, 2), (float("inf"), 2), ("4", 4), (9, 6), (0, 0), (-3, -3),
])
def test_analyser_depth(depth, window_depth, monkeypatch):
    seen = []
    monkeypatch.setattr(qb, "_random_weighted_window_limit", lambda ctx, d: seen.append(d) or 100)
    report = qb.analyze_random_weighted(context({}, depth=depth))
    assert seen == [window_depth]
    assert report == {"analytics_rows_seen": 0, "function_weights": {}, "feature_weights": {}, "unsafe_functions": {}}


def test_analyser_errors_propagate():
    with pytest.raises(AttributeError):
        qb.analyze_random_weighted(SimpleNamespace(vocabulary={}, analytics=None))


def test_a_safe_rotation_over_the_node_budget_is_in_neither_report(monkeypatch):
    # The schema verdict without its node check: only the budget filter drops it.
    monkeypatch.setattr(qb, "_random_weighted_rotation_schema",
                        lambda fn, w=None, n=None: {"safe": True, "data_params": list(fn["param_schema"]),
                                                    "config_children": []})
    wide = dict(rot("wide"), param_schema=["data", "data", "data"])
    report = qb.analyze_random_weighted(context({"functions": [wide, rot("a")]},
                                                cycle_charter=SimpleNamespace(max_node_count=3)))
    assert list(report["function_weights"]) == ["a"] and report["unsafe_functions"] == {}
