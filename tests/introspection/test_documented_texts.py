"""Documentation texts that callers and generated reference pages read as they stand."""

import importlib

import pytest


def _doc_text(obj):
    # A C-level call keeps its signature in front of the text; the text is what follows it.
    doc = obj.__doc__ or ""
    return doc.split("\n--\n\n", 1)[1] if "\n--\n\n" in doc else doc


@pytest.mark.parametrize(
    "module, name, text",
    [
        ("tallowmere.quest_ledger", "BacktestStats", "Backtest statistics used as input to record methods."),
        ("tallowmere.quest_ledger", "FunctionStats", "Per-function usage statistics."),
        ("tallowmere.quest_ledger", "FeatureStats", "Per-feature usage statistics."),
        ("tallowmere.quest_ledger", "EvaluationRecord", "Full evaluation record from history query."),
        ("tallowmere.simulator_engine.formula_runner", "evaluate",
         "Execute the validated graph dictionary against the data in context."),
    ],
    ids=lambda v: v if isinstance(v, str) and " " not in v else "",
)
def test_documentation_text_is_the_documented_one(module, name, text):
    assert _doc_text(getattr(importlib.import_module(module), name)) == text
