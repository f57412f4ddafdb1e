"""Submission payload checks, the idempotency key and the plain records."""

from __future__ import annotations

import hashlib
import json
import math

import numpy as np
import pytest

from tallowmere import submit
from tallowmere.submit import SignalServiceClient, SubmissionReceipt, SubmissionStatus

INF, NAN = math.inf, math.nan


class Int(int):
    pass


class Float(float):
    pass


@pytest.mark.parametrize("value, expected", [
    (1, True), (0, True), (-3, True), (1.5, True), (1e-300, True),
    (True, False), (False, False), (NAN, False), (INF, False), (-INF, False),
    (10 ** 400, False), ("1.0", False), (np.float64(1.0), False), (np.int64(1), False),
    (Int(1), False), (Float(1.0), False), (None, False),
])
def test_is_finite_number(value, expected):
    assert submit._is_finite_number(value) is expected


@pytest.mark.parametrize("value, expected", [
    ({"a": [1.0, {"b": INF}]}, True), ([0, (1, NAN)], True), (10 ** 400, True), (-INF, True),
    ({"a": "nan"}, False), ({"a": True}, False), ({"a": None}, False), ({}, False),
    ({NAN: 1.0}, False), ({1.0, NAN}, False), (np.float64(NAN), False), ({"a": np.float64(NAN)}, False),
    ({"a": Float(INF)}, False),
])
def test_has_non_finite_number(value, expected):
    assert submit._has_non_finite_number(value) is expected


@pytest.mark.parametrize("value, expected", [
    ({"x": [{"is_mi": 1}]}, True), ([{"is_mi_values": []}], True), ({"a": ({"is_pnl_mi_values": 0},)}, True),
    ({"is_pnl_mi": 0.2, "is_weights_mi": 0.1, "agent_is_pnl_mi": 0.0}, False),
    ({"note": "is_mi"}, False), ("is_mi", False), ({"is_mi"}, False),
])
def test_has_disallowed_mi_contract_field(value, expected):
    assert submit._has_disallowed_mi_contract_field(value) is expected


def _deep(levels):
    value = {"sharpe": 1.0}
    for _ in range(levels):
        value = {"nested": [value]}
    return value


@pytest.mark.parametrize("walk", [submit._has_non_finite_number, submit._has_disallowed_mi_contract_field])
def test_walks_refuse_self_containing_and_too_deep_values(walk):
    looped = {"a": 1.0}
    looped["self"] = [looped]
    with pytest.raises(ValueError, match="payload contains itself"):
        walk(looped)
    with pytest.raises(ValueError, match="nested deeper than 1000 levels"):
        walk(_deep(100_000))
    assert walk(_deep(400)) is False
    # A value met twice on different paths is no cycle, and is walked once:
    # 2**60 paths through this chain would never finish otherwise.
    shared = {"sharpe": 1.0}
    for _ in range(60):
        shared = [shared, shared]
    assert walk({"s": shared}) is False


def test_self_containing_statistics_fail_the_contract_check():
    stats = {"sharpe": 1.0}
    stats["again"] = stats
    with pytest.raises(ValueError, match="contains itself"):
        SignalServiceClient._validate_submission_contract("core", stats, 0.1, 1.0)


@pytest.mark.parametrize("value, field, message", [
    ("", "signal_pool_id", "signal_pool_id must be a non-empty string"),
    (None, "signal_pool_id", "signal_pool_id must be a non-empty string"),
    (b"core", "signal_pool_id", "signal_pool_id must be a non-empty string"),
    (7, "strategy_pool_id", "strategy_pool_id must be a non-empty string"),
])
def test_validate_selected_pool_id_refuses(value, field, message):
    with pytest.raises(ValueError) as info:
        submit._validate_selected_pool_id(value, field)
    assert str(info.value) == message


def test_validate_selected_pool_id_accepts_any_text():
    for value in ("core", " ", "é"):
        assert submit._validate_selected_pool_id(value) is None


@pytest.mark.parametrize("args, message", [
    (("", [1], 0.1, 1.0), "signal_pool_id must be a non-empty string"),
    (("core", [1], 0.1, 1.0), "is_stats must be a dict"),
    (("core", {"sharpe": NAN, "is_mi": 1}, 0.1, 1.0), "is_stats must not contain MI contract fields"),
    (("core", {"a": [1.0, INF]}, 0.1, 1.0), "is_stats values must be finite numbers"),
    (("core", {}, True, 1.0), "is_pnl_mi must be a finite scalar number"),
    (("core", {}, NAN, 1.0), "is_pnl_mi must be a finite scalar number"),
    (("core", {}, np.float64(0.1), 1.0), "is_pnl_mi must be a finite scalar number"),
    (("core", {}, 0.1, 2), "expression_elapsed_seconds must be a positive float"),
    (("core", {}, 0.1, 0.0), "expression_elapsed_seconds must be a positive float"),
    (("core", {}, 0.1, -0.0), "expression_elapsed_seconds must be a positive float"),
    (("core", {}, 0.1, INF), "expression_elapsed_seconds must be a positive float"),
    (("core", {}, 0.1, Float(1.0)), "expression_elapsed_seconds must be a positive float"),
])
def test_contract_check_reports_the_first_failure(args, message):
    with pytest.raises(ValueError) as info:
        SignalServiceClient._validate_submission_contract(*args)
    assert str(info.value) == message


def test_contract_check_passes():
    check = SignalServiceClient._validate_submission_contract
    assert check("core", {}, 0, 1e-300) is None
    assert check("core", {"note": "text", "flag": True, "none": None, "x": np.float64(NAN)}, 0.1, 2.5) is None


def _expected_key(body):
    content = {k: v for k, v in body.items() if k != "idempotency_key"}
    text = json.dumps(content, sort_keys=True, separators=(",", ":"), allow_nan=False)
    return "sigsubmit-" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def test_idempotency_key_is_the_digest_of_canonical_json():
    body = {"graph": {"root": {"node": "é", "type": "feature"}}, "universe_id": "hltop100", "is_pnl_mi": 3.0,
            "is_stats": {"b": 1e-05, "a": [1e16, 0.0001, Int(2)]}}
    key = SignalServiceClient._idempotency_key_for_body(body)
    assert key == _expected_key(body)
    assert len(key) == 74 and key.startswith("sigsubmit-") and set(key[10:]) <= set("0123456789abcdef")
    reordered = {"is_stats": {"a": [1e16, 0.0001, 2], "b": 1e-05}, "is_pnl_mi": 3.0, "universe_id": "hltop100",
                 "graph": {"root": {"type": "feature", "node": "é"}}}
    assert SignalServiceClient._idempotency_key_for_body(reordered) == key
    assert SignalServiceClient._idempotency_key_for_body(dict(body, idempotency_key="anything")) == key
    assert SignalServiceClient._idempotency_key_for_body(dict(body, is_pnl_mi=3.5)) != key
    assert "idempotency_key" not in body


@pytest.mark.parametrize("value, error", [
    (NAN, ValueError), (np.float64(INF), ValueError), ({1, 2}, TypeError), (b"x", TypeError), (object(), TypeError),
])
def test_idempotency_key_refuses_values_without_canonical_json(value, error):
    with pytest.raises(error):
        SignalServiceClient._idempotency_key_for_body({"metaparameters": {"x": [value]}})


def test_plain_records():
    assert SubmissionReceipt("sub_1").submission_id == SubmissionReceipt(submission_id="sub_1").submission_id
    assert SubmissionReceipt.__doc__ == "Receipt returned after successful signal/strategy submission."
    status = SubmissionStatus("sub_1", "found", {"sharpe": 1.0}, None, None)
    assert (status.signal_pool_id, status.is_pnl_mi, status.failure_detail) == (None, None, None)
    full = SubmissionStatus(*range(12))
    assert [getattr(full, f) for f in ("submission_id", "failure_detail")] == [0, 11]
    status.status = "paid"
    assert status.status == "paid"
    assert SubmissionStatus.__doc__ == "Status returned by poll_status for a submitted signal/strategy."
    with pytest.raises(TypeError):
        SubmissionStatus("sub_1", "found", {}, None)


def test_module_constants():
    assert submit._TERMINAL_STATUSES == frozenset(
        {"found", "is_rejected", "os_passed", "os_failed", "useful", "not_useful", "useful_transition_failed"})
    assert submit._POLL_INTERVAL_SECONDS == 0.1 and submit._MALFORMED_BODY_PREVIEW_BYTES == 512
    assert submit._UNRESERVED_BYTES == frozenset(
        b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
    assert submit.logger.name == "tallowmere.submit"
