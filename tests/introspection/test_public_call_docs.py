"""The calls a program against the library starts from say what they return and raise in help()."""

import pytest

import tallowmere.quest_blueprints as qb
import tallowmere.quest_ledger as ql
import tallowmere.rehearse_alpha as ra


def _text(f):
    # pybind11 puts the signature on the first lines; the text after it is what help() adds.
    doc = f.__doc__ or ""
    lines = [line for line in doc.splitlines() if line.strip()]
    return " ".join(line for line in lines if not line.startswith(f.__name__ + "("))


@pytest.mark.parametrize(
    "call, words",
    [
        (qb.SearchHandle.status, ["SearchStatus", "SearchError"]),
        (qb.SearchHandle.stop, ["Stop"]),
        (qb.submit_signal, ["SubmissionReceipt", "dict", "ValueError", "SubmissionRejectedError"]),
        (qb.poll_status, ["SubmissionStatus", "SubmissionRejectedError", "not_found"]),
        (ra.SimulationHandle.status, ["SimulationStatus"]),
        (ra.SimulationHandle.result, ["SimulationResult", "ledger"]),
        (ra.SimulationHandle.cancel, ["CancelledError"]),
        (ql.SearchTracker.__init__, ["tracking.db", "TALLOWMERE_DB_URL", "close()"]),
        (ql.SearchTracker.get_evaluation_history, ["EvaluationRecord", "newest first", "passed_only"]),
        (ql.SearchTracker.get_evaluation_count, ["number"]),
        (ql.SearchTracker.get_signal_stats, ["newest first"]),
        (ql.SearchTracker.get_strategy_stats, ["newest first"]),
        (ql.SearchTracker.get_pending_submissions, ["PendingSubmission"]),
        (ql.SearchTracker.get_submission_counts, ["SubmissionCounts", "discarded_count"]),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) or getattr(v, "__name__", None) or "",
)
def test_public_call_documents_its_outcome(call, words):
    text = _text(call)
    for word in words:
        assert word in text, (call.__name__, word, text)
