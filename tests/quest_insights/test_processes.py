"""One ledger, the same answers in every interpreter: groups keyed by frozen
sets, ties and pairs are ranked by their rules, never by a set's order."""

from __future__ import annotations

import itertools

from hash_seed_kit import outputs

from insights_kit import record


def test_analyses_answer_alike_under_every_hash_seed(sqlite_ledger, data_dir):
    fns = ["ts_mean", "ts_std", "cs_rank", "cs_zscore", "zeta", "alpha"]
    feats = ["close", "open", "volume", "basis"]
    for i, (a, b) in enumerate(itertools.combinations(range(len(fns)), 2)):
        record(sqlite_ledger, [fns[a], fns[b], fns[(a + b) % len(fns)]], [feats[i % 4], feats[(i + 1) % 4]],
               passed=i % 3 != 0, sharpe=(1.0, 2.0)[i % 2], families=i % 4 != 3)
    runs = outputs(f"""
        from types import SimpleNamespace
        import tallowmere.quest_insights as qi
        from tallowmere.quest_ledger import SearchTracker
        from hash_seed_kit import dump

        ledger = SearchTracker({data_dir!r})
        engine = qi.QuestInsights(ledger, [SimpleNamespace(name="p1", is_correlation_threshold=0.5,
                                                           os_correlation_threshold=None)])
        for by in (qi.AggregateBy.NONE, qi.AggregateBy.FUNCTION_FAMILY_FEATURE_FAMILY):
            dump("stats", engine.get_search_stats(aggregate_by=by, min_sample_size=1, time_windows=[qi.TimeWindow.LIFETIME]))
        dump("suggestions", engine.get_suggestions(aggregate_by=qi.AggregateBy.FUNCTION_FEATURE, min_sample_size=1))
        dump("patterns", engine.get_search_patterns())
        dump("pairs", engine.get_correlation_patterns(top_n=100))
        dump("ledger", [ledger.get_function_stats(), ledger.get_feature_stats(), ledger.get_function_cooccurrence()])
        ledger.close()
    """)
    assert runs[0] == runs[1] == runs[2]
    assert len(runs[0].splitlines()) == 6 and '"function_a", "alpha"' in runs[0]
