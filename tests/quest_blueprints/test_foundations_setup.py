"""Module set-up of the search: imports, constants, state, error classes, records."""

from __future__ import annotations

import dataclasses
import logging
import threading
import weakref

import pytest

import tallowmere.quest_blueprints as qb


def test_sibling_bindings_and_standard_modules():
    import tallowmere.errors
    import tallowmere.filing_state_alert
    import tallowmere.obfuscation
    import tallowmere.quest_ledger
    import tallowmere.rehearse_atoms.metaparameters as meta
    import tallowmere.sync

    assert qb.SyncManager is tallowmere.sync.SyncManager
    assert qb._BacktestStats is tallowmere.quest_ledger.BacktestStats
    assert qb._ensure_submission_sim_parent is tallowmere.quest_ledger._ensure_submission_sim_parent
    assert qb._synthetic_submission_sim_id is tallowmere.quest_ledger._synthetic_submission_sim_id
    assert qb.ObfuscationManager is tallowmere.obfuscation.ObfuscationManager
    assert qb.SdkRuntimeNotReadyError is tallowmere.errors.SdkRuntimeNotReadyError
    assert qb.notify_submission_status is tallowmere.filing_state_alert.notify_submission_status
    assert qb._canonicalize_metaparameters is meta.canonicalize
    assert qb._resolve_metaparameters is meta.resolve_metaparameters
    assert qb._resolve_metaparameters_per_pool is meta.resolve_metaparameters_per_pool
    import builtins
    import sqlite3

    assert qb._builtins is builtins and qb._sqlite3 is sqlite3
    assert qb.threading is threading and qb.weakref is weakref
    assert isinstance(qb.logger, logging.Logger) and qb.logger.name == "tallowmere.quest_blueprints"


@pytest.mark.parametrize(
    "blocked, loads, expect",
    [
        ("tallowmere.rehearse_atoms.metaparameters", True, "fallback"),
        ("tallowmere.sync", False, "ImportError"),
    ],
)
def test_guarded_metaparameter_import_and_required_siblings(isolated, blocked, loads, expect):
    proc = isolated(
        f"""
import sys
sys.modules[{blocked!r}] = None
try:
    import tallowmere.quest_blueprints as qb
except ImportError as exc:
    print("ImportError")
else:
    import tallowmere._rehearse_atoms as fb
    ok = (qb._canonicalize_metaparameters is fb.canonicalize
          and qb._resolve_metaparameters is fb.resolve_metaparameters
          and qb._resolve_metaparameters_per_pool is fb.resolve_metaparameters_per_pool)
    print("fallback" if ok else "primary")
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expect


@pytest.mark.parametrize(
    "prepare, expect",
    [
        ('sys.modules["tallowmere.sync"] = None',
         "ModuleNotFoundError tallowmere.sync import of tallowmere.sync halted; None in sys.modules"),
        ('sys.modules["tallowmere.errors"] = types.ModuleType("tallowmere.errors")',
         "ImportError tallowmere.errors cannot import name 'SdkRuntimeNotReadyError' from 'tallowmere.errors'"),
        # No metaparameter module, and a fallback without one of its names: as
        # from-import says, not the AttributeError of an attribute read.
        ('sys.modules["tallowmere.rehearse_atoms.metaparameters"] = None\n'
         'import tallowmere._rehearse_atoms as fb\n'
         'del fb.resolve_metaparameters_per_pool',
         "ImportError tallowmere._rehearse_atoms cannot import name 'resolve_metaparameters_per_pool' from "
         "'tallowmere._rehearse_atoms'"),
    ],
    ids=["missing sibling", "sibling without the name", "fallback without the name"],
)
def test_a_failed_sibling_import_fails_the_load_with_that_error(isolated, prepare, expect):
    # Not a wrapping ImportError "initialization failed": callers tell an
    # absent module from a broken one by the error's class and name.
    proc = isolated(
        f"""
import sys, types
{prepare}
try:
    import tallowmere.quest_blueprints
except ImportError as exc:
    print(type(exc).__name__, exc.name, exc)
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expect


def test_metaparameter_module_without_per_pool_name_falls_back(isolated):
    proc = isolated(
        """
import types, sys
stub = types.ModuleType("tallowmere.rehearse_atoms.metaparameters")
stub.canonicalize = stub.resolve_metaparameters = lambda *a: None
sys.modules["tallowmere.rehearse_atoms.metaparameters"] = stub
import tallowmere.quest_blueprints as qb, tallowmere._rehearse_atoms as fb
print(qb._resolve_metaparameters_per_pool is fb.resolve_metaparameters_per_pool,
      qb._canonicalize_metaparameters is fb.canonicalize)
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True"]


def test_constants():
    assert (qb.SUPERVISOR_HEALTH_CHECK_INTERVAL, qb.SYNC_POLL_INTERVAL, qb.ERA_POLL_INTERVAL) == (0.5, 1.0, 1.0)
    assert (qb.SUBMISSION_POLL_INTERVAL, qb.POLLING_INTERVAL, qb.SUBMISSION_QUEUE_LEASE_SECONDS) == (0.5, 1.0, 300.0)
    assert qb._INFRASTRUCTURE_FAILURE_THRESHOLD == 10 and type(qb._INFRASTRUCTURE_FAILURE_THRESHOLD) is int
    assert qb._SUBMISSION_ACCEPTED_STATUSES == {"found", "useful"}
    assert qb._SUBMISSION_TERMINAL_STATUSES == {
        "found", "useful", "is_rejected", "not_useful", "os_failed", "useful_transition_failed"}
    assert "paid" not in qb._SUBMISSION_TERMINAL_STATUSES and "rejected" not in qb._SUBMISSION_TERMINAL_STATUSES
    assert type(qb._SUBMISSION_TERMINAL_STATUSES) is set
    assert qb._ROTATION_REQUIRED_FIELDS == qb._REDUCTION_REQUIRED_FIELDS == frozenset(
        {"name", "function_type", "function_family", "function_subfamily", "param_schema"})
    assert qb._FILTRATION_REQUIRED_FIELDS == frozenset({"name", "function_type", "function_family", "param_schema"})
    assert qb._FILTRATION_FORBIDDEN_FIELDS == frozenset({"function_subfamily"})
    assert qb._FEATURE_REQUIRED_FIELDS == frozenset({
        "name", "function_type", "feature_family", "feature_subfamily", "rotation_families", "feature_hash", "stats"})
    assert qb._FEATURE_STATS_REQUIRED_KEYS == frozenset({"mean", "std", "pct_nan", "min", "max"})
    assert qb._REQUIRED_BACKTEST_METRICS == (
        "sharpe", "fitness", "returns", "drawdown", "turnover", "margin", "long_count", "short_count",
        "delta_exposure", "max_weight")
    assert qb._REQUIRED_ROW_PAYLOAD_KEYS == ("eval_id", "submission_type", "era_id")
    assert qb._SIGNAL_SUBMIT_KWARGS == (
        "graph", "universe_id", "signal_pool_id", "is_stats", "is_pnl_mi", "metaparameters",
        "expression_elapsed_seconds", "search_state", "idempotency_key")
    assert list(qb._SUBMIT_KWARG_DEFAULTS.items()) == [
        ("metaparameters", None), ("search_state", None), ("idempotency_key", None), ("referenced_signal_ids", [])]
    assert qb._NOT_AUTHENTICATED_MESSAGE == "Not authenticated. Run register() or login(private_key) first."
    assert qb._MANAGEMENT_ACTIVE_ERROR == (
        "Cannot delete evaluations while a search is running. Call handle.stop() first.")
    rw = {
        "DEFAULT_MAX_NODE_COUNT": 100, "HARD_MAX_NODE_COUNT": 1000, "DEFAULT_BUFFER_DURATION_MINUTES": 20160,
        "MAX_RECURSIVE_DEPTH": 128, "MAX_ANALYTICS_ROWS": 10000, "MAX_ANALYTICS_NAMES_PER_ROW": 64,
        "MAX_ANALYTICS_UNIQUE_NAMES": 4096, "MAX_ANALYTICS_WEIGHT": 1000000000, "MAX_ABS_YIELD_RATE": 1000.0,
        "MAX_ABS_CONFIG_INT": 1000000000, "MAX_ABS_CONFIG_FLOAT": 1e9, "MAX_DEPTH": 6, "DEFAULT_STATEFUL_WINDOW": 20,
    }
    for name, value in rw.items():
        got = getattr(qb, "_RANDOM_WEIGHTED_" + name)
        assert got == value and type(got) is type(value), name


def test_missing_metric_marker():
    marker = qb._MISSING_BACKTEST_METRIC
    assert marker is qb._MISSING_BACKTEST_METRIC
    assert marker != None and marker != 0 and marker != float("nan")  # noqa: E711


def test_state_after_load(isolated):
    proc = isolated(
        """
import threading, weakref
import tallowmere.quest_blueprints as qb
lock_t = type(threading.Lock())
print(qb._search_active is False, qb._active_search_handle is None,
      isinstance(qb._active_handles, weakref.WeakSet) and len(qb._active_handles) == 0,
      qb._template_sandbox_threads == set(), qb._original_urllib_urlopen is None,
      qb._template_sandbox_hooks_installed is False,
      all(type(l) is lock_t for l in (qb._search_active_lock, qb._template_sandbox_lock,
                                      qb._REPLACEMENT_ABORT_BOOTSTRAP_LOCK)),
      threading.active_count() == 1)
import builtins, sqlite3
print(qb._original_open is builtins.open, qb._original_sqlite_connect is sqlite3.connect)
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"] * 10


def test_public_names():
    public = {n for n in dir(qb) if not n.startswith("_")}
    for name in ("SearchStatus", "BacktestResult", "SearchError", "TemplateSandboxViolation",
                 "SubmissionProtocolError", "VocabSchemaError", "RowSchemaError", "SyncManager",
                 "ObfuscationManager", "SdkRuntimeNotReadyError", "notify_submission_status", "logger",
                 "SUPERVISOR_HEALTH_CHECK_INTERVAL", "SYNC_POLL_INTERVAL", "ERA_POLL_INTERVAL",
                 "SUBMISSION_POLL_INTERVAL", "POLLING_INTERVAL", "SUBMISSION_QUEUE_LEASE_SECONDS"):
        assert name in public, name
    assert not hasattr(qb, "__all__")


# ------------------------------------------------------------------ error classes


def test_search_error():
    status = qb.SearchStatus(running=False)
    err = qb.SearchError("DATA_DIR_REQUIRED", "advice", "data_dir is required to start a search.", status)
    assert str(err) == "data_dir is required to start a search." and err.args == (err.message,)
    assert err.status is status and (err.error_code, err.recovery_advice) == ("DATA_DIR_REQUIRED", "advice")
    kw = qb.SearchError(status=None, message="m", recovery_advice="r", error_code="c")
    assert (kw.error_code, kw.recovery_advice, kw.message, kw.status) == ("c", "r", "m", None)
    assert qb.SearchError.__doc__ == "Raised when a fatal error occurs during search."
    assert qb.SearchError.__bases__ == (Exception,)
    assert not issubclass(qb.SearchError, ValueError)
    with pytest.raises(TypeError):
        qb.SearchError("c", "r", "m")


@pytest.mark.parametrize(
    "kind, kwargs, missing, unexpected, message",
    [
        ("feature", {"missing": ["name", "feature_hash", "name"]}, {"feature_hash", "name"}, set(),
         "vocabulary feature entry violates canonical contract; missing fields: feature_hash, name"),
        ("reduction", {}, set(), set(), "vocabulary reduction entry violates canonical contract"),
        ("filtration", {"missing": ("param_schema", "name"), "unexpected": ["function_subfamily"]},
         {"name", "param_schema"}, {"function_subfamily"},
         "vocabulary filtration entry violates canonical contract; missing fields: name, param_schema; "
         "unexpected fields: function_subfamily"),
        (3, {}, set(), set(), "vocabulary 3 entry violates canonical contract"),
        ("rotation", {"missing": ["a"], "unexpected": ["b"], "message": "given"}, {"a"}, {"b"}, "given"),
    ],
)
def test_vocab_schema_error(kind, kwargs, missing, unexpected, message):
    err = qb.VocabSchemaError(kind, **kwargs)
    assert err.source_kind == str(kind)
    assert type(err.missing) is frozenset and err.missing == missing
    assert type(err.unexpected) is frozenset and err.unexpected == unexpected
    assert err.entry is None and str(err) == message and err.args == (message,)
    assert isinstance(err, ValueError) and qb.VocabSchemaError.__doc__ is None


def test_vocab_schema_error_keyword_only_and_entry():
    entry = {"name": "x"}
    assert qb.VocabSchemaError("feature", entry=entry).entry is entry
    with pytest.raises(TypeError):
        qb.VocabSchemaError("feature", ["name"])


@pytest.mark.parametrize(
    "args, kwargs, missing, row_id, message",
    [
        (("submission_queue",), {"missing": ["eval_id", "era_id"], "row_id": 17}, {"eval_id", "era_id"}, 17,
         "submission_queue row 17 payload_json schema violation; missing keys: era_id, eval_id"),
        (("submission_retry",), {}, set(), None, "submission_retry row None payload_json schema violation"),
        (("tracker_item",), {"row_id": "7"}, set(), "7", "tracker_item row '7' payload_json schema violation"),
        (("tracker_item",), {"row_id": "it's"}, set(), "it's",
         "tracker_item row \"it's\" payload_json schema violation"),
        (("x",), {"missing": ["a"], "row_id": 1, "message": "exact"}, {"a"}, 1, "exact"),
    ],
)
def test_row_schema_error(args, kwargs, missing, row_id, message):
    err = qb.RowSchemaError(*args, **kwargs)
    assert isinstance(err, ValueError)
    assert err.source_kind == args[0] and err.missing == missing and type(err.missing) is frozenset
    assert err.row_id == row_id and str(err) == message and err.args == (message,)


def test_runtime_error_classes():
    for cls, doc in ((qb.TemplateSandboxViolation,
                      "Raised when template code attempts forbidden direct system access."),
                     (qb.SubmissionProtocolError,
                      "Raised when a successful submission response violates the client protocol.")):
        assert cls.__bases__ == (RuntimeError,) and cls.__doc__ == doc
        assert str(cls("boom")) == "boom"


# ------------------------------------------------------------------ records


def test_search_status_defaults_and_fresh_lists():
    a, b = qb.SearchStatus(), qb.SearchStatus()
    assert a == b and a.running is False and a.errors == [] and a.batch_tier == "" and a.era == ""
    assert (a.n_jobs, a.total_evaluated, a.total_found, a.t_batch, a.crash_count) == (0, 0, 0, 0, 0)
    assert (a.signals_per_hour, a.elapsed_seconds, a.memory_usage_mb) == (0.0, 0.0, 0.0)
    assert (a.sync_progress, a.error_code, a.recovery_advice, a.last_poll_time) == (None, None, None, None)
    assert a.submission_backoff is False
    a.errors.append("x")
    assert b.errors == [] and a != b
    assert len(dataclasses.fields(qb.SearchStatus)) == 23
    assert qb.SearchStatus.__doc__ == "Current search state snapshot (23 fields)."
    pos = qb.SearchStatus(False, 2)
    assert pos.running is False and pos.n_jobs == 2
    pos.running = True
    assert pos.running is True
    assert repr(qb.SearchStatus()).startswith("SearchStatus(running=False, n_jobs=0,")
    names = [f.name for f in dataclasses.fields(qb.SearchStatus)]
    assert names[:4] == ["running", "n_jobs", "total_evaluated", "total_found"]
    assert names[-3:] == ["submission_discarded", "submission_backoff", "last_poll_time"]


def test_backtest_result_defaults():
    a, b = qb.BacktestResult(), qb.BacktestResult()
    assert a.expression == {} and a.expression is not b.expression
    assert (a.passed, a.submitted, a.structural_failed) == (False, False, False)
    assert all(getattr(a, n) is None for n in (
        "stats", "factor_pnl", "per_column_stats", "portfolio_returns", "processed_weights", "mi_score", "mi_passed"))
    assert [f.name for f in dataclasses.fields(qb.BacktestResult)] == [
        "expression", "passed", "stats", "factor_pnl", "per_column_stats", "portfolio_returns",
        "processed_weights", "mi_score", "mi_passed", "submitted", "structural_failed"]
    assert qb.BacktestResult.__doc__ == "Result from expression evaluation."


@pytest.mark.parametrize("record", [qb.SearchStatus, qb.BacktestResult])
def test_records_unhashable(record):
    with pytest.raises(TypeError):
        hash(record())
    with pytest.raises(TypeError):
        {record()}


def test_receipt_record():
    r = qb._ReceiptRecord("sub-1")
    assert r.submission_id == "sub-1"
    assert qb._ReceiptRecord(submission_id=None).submission_id is None
    assert qb._ReceiptRecord("a") != qb._ReceiptRecord("a")
    for bad in ((), ("a", "b")):
        with pytest.raises(TypeError):
            qb._ReceiptRecord(*bad)
    with pytest.raises(TypeError):
        qb._ReceiptRecord(other="x")
