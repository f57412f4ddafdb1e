"""The analytics vocabulary: enumerations, records, constants, published
signatures and the source-file alias of the loaded module."""

from __future__ import annotations

import dataclasses
import enum
import inspect
import pathlib
import shutil
import textwrap

import pytest

import tallowmere.quest_insights as qi


def test_enumerations():
    members = list(qi.AggregateBy)
    assert [m.name for m in members] == [
        "FUNCTION_FAMILY_FEATURE_FAMILY", "FUNCTION_FAMILY_FEATURE_SUBFAMILY", "FUNCTION_FAMILY_FEATURE",
        "FUNCTION_SUBFAMILY_FEATURE_FAMILY", "FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY", "FUNCTION_SUBFAMILY_FEATURE",
        "FUNCTION_FEATURE_FAMILY", "FUNCTION_FEATURE_SUBFAMILY", "FUNCTION_FEATURE", "NONE"]
    assert qi.AggregateBy.NONE.value is None
    assert qi.AggregateBy.FUNCTION_FEATURE.value == ("function", "feature")
    fl, el = qi.AggregateBy.FUNCTION_FEATURE.value
    assert (qi._FUNC_KEY_MAP[fl], qi._FEAT_KEY_MAP[el]) == ("function_name", "feature_name")
    for m in members[:-1]:
        assert m.value[0] in qi._FUNC_KEY_MAP and m.value[1] in qi._FEAT_KEY_MAP
    assert [(m.name, m.value) for m in qi.EvalPool] == [("ALL", "all"), ("PASSED", "passed"),
                                                      ("SUBMITTED", "submitted")]
    assert [m.value for m in qi.TimeWindow] == ["lifetime", "era", "last_week", "last_24h"]
    for cls in (qi.AggregateBy, qi.EvalPool, qi.TimeWindow):
        assert cls.__bases__ == (enum.Enum,) and cls.__module__ == "tallowmere.quest_insights"
    assert qi.TimeWindow.LIFETIME != "lifetime" and qi.TimeWindow("era") is qi.TimeWindow.ERA
    assert qi.AggregateBy.__doc__.startswith("Aggregation dimension for search stats.")
    assert (qi.EvalPool.__doc__, qi.TimeWindow.__doc__) == ("Which evaluations to include.",
                                                            "Time window for filtering evaluations.")


RECORDS = {
    "WindowStats": ("Stats for a single time window within a group.",
                    ["window", "sharpe", "returns", "turnover", "drawdown", "correlation", "yield_rate",
                     "submittable_yield", "composite_score", "evaluation_count"]),
    "StatsRow": ("Single row in search stats result.", ["group_key", "windows", "evaluation_count"]),
    "SearchStatsResult": ("Result from get_search_stats().",
                          ["rows", "aggregate_by", "eval_pool", "filters_applied", "total_evaluations",
                           "total_groups", "groups_shown"]),
    "SuggestionsResult": ("Result from get_suggestions().", ["focus", "avoid", "aggregate_by", "scoring_formula"]),
    "DepthBucket": ("Depth distribution bucket.", ["depth", "total", "passed", "yield_rate"]),
    "FamilyYield": ("Yield for a function family.", ["function_family", "total", "passed", "yield_rate"]),
    "SearchPatternsResult": ("Result from get_search_patterns().",
                             ["depth_distribution", "family_yield_rates", "total_evaluations", "total_passed"]),
    "VelocityWindow": ("Velocity for a time window.",
                       ["window_minutes", "evaluations_per_hour", "passes_per_hour", "total_evaluations",
                        "total_passed"]),
    "SearchVelocityResult": ("Result from get_search_velocity().", ["windows", "trend"]),
    "YieldAnalysisResult": ("Result from get_yield_analysis().",
                            ["lifetime_yield_rate", "recent_yield_rate", "trend", "recent_window_minutes",
                             "total_evaluations", "total_passed", "diminishing_returns", "useful_evaluations",
                             "not_useful_evaluations", "usefulness_unknown_evaluations", "tamper_candidate_count",
                             "usefulness_rationale", "tamper_candidates"]),
    "FunctionPairPattern": ("Co-occurrence pattern for function pairs.",
                            ["function_a", "function_b", "total_cooccurrences", "passed_cooccurrences", "lift"]),
    "CorrelationPatternsResult": ("Result from get_correlation_patterns().",
                                  ["pairs", "total_passing_evaluations", "total_evaluations"]),
}


@pytest.mark.parametrize("name", RECORDS)
def test_records_are_plain_mutable_records(name):
    doc, fields = RECORDS[name]
    cls = getattr(qi, name)
    assert dataclasses.is_dataclass(cls) and cls.__doc__ == doc and cls.__module__ == qi.__name__
    assert [f.name for f in dataclasses.fields(cls)] == fields
    a, b = cls(), cls()
    assert a == b and cls.__hash__ is None
    for f in dataclasses.fields(cls):
        va, vb = getattr(a, f.name), getattr(b, f.name)
        if isinstance(va, (list, dict, tuple)):
            assert va is not vb  # a fresh container per record
    setattr(a, fields[0], getattr(a, fields[0]))  # not frozen
    assert repr(a).startswith(f"{name}({fields[0]}=")


def test_record_defaults():
    row = qi.StatsRow()
    assert row.group_key == (frozenset(), frozenset()) and row.windows == [] and row.evaluation_count == 0
    r = qi.SearchStatsResult()
    r.rows.append(1)
    r.filters_applied["x"] = 1
    assert qi.SearchStatsResult().rows == [] and qi.SearchStatsResult().filters_applied == {}
    y = qi.YieldAnalysisResult()
    assert (y.trend, y.diminishing_returns, qi.WindowStats().window) == ("", False, "")
    assert qi.WindowStats(window="w", sharpe=1.0) == qi.WindowStats("w", 1.0)


def test_module_constants():
    assert qi._DEFAULT_ANALYTICS_HISTORY_LIMIT == 10000
    assert qi._AUTH_REQUIRED_MESSAGE == "No wallet initialized. Call register() or login() first."
    assert list(qi._FUNC_KEY_MAP.items()) == [("function_family", "function_family"),
                                               ("function_subfamily", "function_subfamily"),
                                               ("function", "function_name")]
    assert list(qi._FEAT_KEY_MAP.items()) == [("feature_family", "feature_family"),
                                               ("feature_subfamily", "feature_subfamily"),
                                               ("feature", "feature_name")]
    assert qi._singleton is None


FILTERS = ["era_id", "eval_type", "universe_id", "metaparameters", "function_family", "function_subfamily",
           "feature_family", "feature_subfamily", "pool_id", "strategy_pool_id", "signal_pool_id"]
AGG = qi.AggregateBy.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY
ALL = qi.EvalPool.ALL
SIGNATURES = {
    "get_search_stats": (FILTERS + ["aggregate_by", "eval_pool", "time_windows", "pnl_column", "min_sample_size",
                                    "sort_ascending"], [None] * 11 + [AGG, ALL, None, None, 100, False]),
    "get_suggestions": (FILTERS + ["aggregate_by", "pnl_column", "min_sample_size", "top_n"],
                        [None] * 11 + [AGG, None, 100, 10]),
    "get_search_patterns": (FILTERS + ["eval_pool"], [None] * 11 + [ALL]),
    "get_search_velocity": (FILTERS + ["windows"], [None] * 12),
    "get_yield_analysis": (FILTERS[:8] + ["recent_window_minutes"] + FILTERS[8:], [None] * 8 + [360] + [None] * 3),
    "get_correlation_patterns": (FILTERS + ["top_n"], [None] * 11 + [20]),
    "get_available_eras": ([], []),
    "get_available_universes": ([], []),
    "get_available_aggregations": ([], []),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_published_signatures_of_calls_and_methods(name):
    names, defaults = SIGNATURES[name]
    for fn, lead in ((getattr(qi, name), []), (getattr(qi.QuestInsights, name), ["self"])):
        params = list(inspect.signature(fn).parameters.values())
        assert [p.name for p in params] == lead + names
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
        got = [p.default for p in params[len(lead):]]
        assert got == defaults and all(g is d for g, d in zip(got, defaults) if isinstance(d, enum.Enum))
        assert fn.__defaults__ == (tuple(defaults) or None)
    assert getattr(qi, name).__doc__ == getattr(qi.QuestInsights, name).__doc__


def test_private_signatures_and_docs():
    sig = inspect.signature(qi.QuestInsights._fetch_evaluations)
    assert list(sig.parameters)[1:6] == ["era_id", "eval_type", "universe_id", "metaparameters", "eval_pool"]
    assert sig.parameters["eval_pool"].default is qi.EvalPool.ALL
    assert qi.QuestInsights._fetch_evaluations.__doc__ == "Fetch evaluations from tracker, applying filters and eval_pool."
    assert qi.QuestInsights.__doc__ == "Analytics engine over search tracking data."
    declared = [n for n in vars(qi.QuestInsights) if callable(vars(qi.QuestInsights)[n]) and n != "__class__"]
    assert declared == ["__init__", "_validate_eval_type", "_fetch_evaluations", "_build_group_key", "_get_stat",
                        "_filter_by_time_window", "get_search_stats", "get_suggestions", "get_available_eras",
                        "get_available_universes", "get_available_aggregations", "get_search_patterns",
                        "get_search_velocity", "get_yield_analysis", "get_correlation_patterns"]


@pytest.mark.parametrize("call, message", [
    (lambda: qi.get_search_velocity(*range(13)), "get_search_velocity() takes from 0 to 12 positional arguments but 13 were given"),
    (lambda: qi.get_available_eras(1), "get_available_eras() takes 0 positional arguments but 1 was given"),
    (lambda: qi.get_suggestions(nope=1), "get_suggestions() got an unexpected keyword argument 'nope'"),
    (lambda: qi.get_correlation_patterns(1, era_id=1), "get_correlation_patterns() got multiple values for argument 'era_id'"),
    (lambda: qi.QuestInsights(), "QuestInsights.__init__() missing 2 required positional arguments: 'search_tracker' and 'pool_configs'"),
])
def test_binding_errors_name_the_call(call, message, fresh_singleton):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_source_file_alias(isolated, tmp_path):
    """A compiled module with its source file beside it reports the source file."""
    so = pathlib.Path(qi.__file__)
    assert so.suffix == ".so" and ".cpython-" in so.name  # an installed module keeps its own file
    for with_source in (True, False):
        d = tmp_path / ("with" if with_source else "without")
        d.mkdir()
        copy = d / so.name
        shutil.copyfile(so, copy)
        if with_source:
            (d / "quest_insights.cpp").write_text("// source\n")
        proc = isolated(textwrap.dedent(f"""
            import importlib.util, sys
            spec = importlib.util.spec_from_file_location("tallowmere.quest_insights", {str(copy)!r})
            mod = importlib.util.module_from_spec(spec)
            sys.modules[spec.name] = mod
            spec.loader.exec_module(mod)
            print(mod.__file__)
            print(sys.modules[spec.name].__file__)
            print(vars(mod)["__file__"] == mod.__file__)
        """))
        assert proc.returncode == 0, proc.stderr
        expected = str(d / "quest_insights.cpp") if with_source else str(copy)
        assert proc.stdout.split() == [expected, expected, "True"]


def test_reload_keeps_the_module_state(monkeypatch):
    import importlib

    engine = object()
    monkeypatch.setattr(qi, "_singleton", engine)
    cls = qi.QuestInsights
    assert importlib.reload(qi) is qi
    assert qi._singleton is engine and qi.QuestInsights is cls
