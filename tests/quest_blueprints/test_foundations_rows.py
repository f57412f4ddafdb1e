"""Submission payload rows: stored text, required keys, pool ids on a real
ledger connection, the loader and the storage filter."""

from __future__ import annotations

import datetime
import json
import math

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere.quest_ledger import BacktestStats, SearchTracker


@pytest.mark.parametrize("payload, text", [
    ({"b": 1, "a": {"d": 2, "c": 3}}, '{"a": {"c": 3, "d": 2}, "b": 1}'),
    ({"s": {1, 2}}, json.dumps({"s": str({1, 2})})),
    ({"t": (1, 2)}, '{"t": [1, 2]}'),
    ({"u": "caf\u00e9 \U0001f600"}, '{"u": "caf\\u00e9 \\ud83d\\ude00"}'),
    ({"f": 2.0, "n": math.nan, "i": math.inf, "m": -math.inf, "b": True, "z": None},
     '{"b": true, "f": 2.0, "i": Infinity, "m": -Infinity, "n": NaN, "z": null}'),
    ({"d": datetime.date(2024, 1, 2), "y": b"x"}, '{"d": "2024-01-02", "y": "b\'x\'"}'),
])
def test_serialize_submission_payload(payload, text):
    assert qb._serialize_submission_payload(payload) == text


def test_serialized_payload_round_trips_through_the_loader():
    payload = {"eval_id": 3, "submission_type": "signal", "era_id": 1, "is_pnl_mi": math.inf}
    back = qb._load_submission_payload(qb._serialize_submission_payload(payload))
    assert back == payload


@pytest.mark.parametrize("payload, missing", [
    ({"eval_id": None, "submission_type": None, "era_id": None}, None),
    ({"eval_id": 1}, {"submission_type", "era_id"}),
    (["eval_id", "submission_type", "era_id"], {"eval_id", "submission_type", "era_id"}),
])
def test_require_payload_typed_keys(payload, missing):
    if missing is None:
        assert qb._require_payload_typed_keys(payload, "submission_queue", 4) is None
        return
    with pytest.raises(qb.RowSchemaError) as info:
        qb._require_payload_typed_keys(payload, "submission_queue", 4)
    err = info.value
    assert err.missing == missing and err.row_id == 4 and err.source_kind == "submission_queue"
    assert str(err).endswith("missing keys: " + ", ".join(sorted(missing)))


def test_list_payload_message_names_the_three_keys_in_order():
    with pytest.raises(qb.RowSchemaError) as info:
        qb._require_payload_typed_keys([], "tracker_item", None)
    assert str(info.value) == ("tracker_item row None payload_json schema violation; "
                               "missing keys: era_id, eval_id, submission_type")


@pytest.fixture()
def ledger(ledger_backend, tmp_path):
    data = tmp_path / "ledger"
    data.mkdir()
    tracker = SearchTracker(str(data))
    yield tracker
    tracker.close()


def _signal(ledger, pool_id):
    return ledger.record_signal_evaluation({"type": "feature", "node": "close"}, BacktestStats(sharpe=1.0), 1, True,
                                           "u1", {"w": "1"}, pool_id)


def _strategy(ledger, strategy_pool_id, signal_pool_id):
    return ledger.record_strategy_evaluation({"type": "feature", "node": "close"}, BacktestStats(), 1, True, [1],
                                             "u1", {"w": "1"}, strategy_pool_id, signal_pool_id)


def test_resolve_pool_ids_on_a_real_ledger(ledger):
    conn = ledger._conn
    sid = _signal(ledger, "p-stored")
    assert qb._resolve_submission_pool_ids(conn, {"eval_id": sid}) == ("p-stored", None)
    assert qb._resolve_submission_pool_ids(conn, {"eval_id": sid, "submission_type": None}) == ("p-stored", None)
    assert qb._resolve_submission_pool_ids(conn, {"eval_id": sid, "signal_pool_id": "p-s"}) == ("p-s", None)
    assert qb._resolve_submission_pool_ids(conn, {"eval_id": sid, "pool_id": "p-x", "signal_pool_id": "p-s"}) == (
        "p-x", None)
    assert qb._resolve_submission_pool_ids(conn, {"eval_id": 999999, "submission_type": "signal"}) == (None, None)

    tid = _strategy(ledger, "sp-stored", "p-stored")
    strat = {"eval_id": tid, "submission_type": "strategy"}
    assert qb._resolve_submission_pool_ids(conn, strat) == ("sp-stored", "p-stored")
    assert qb._resolve_submission_pool_ids(conn, {**strat, "signal_pool_id": ""}) == ("sp-stored", "p-stored")
    assert qb._resolve_submission_pool_ids(conn, {**strat, "pool_id": "A", "strategy_pool_id": "B"}) == (
        "A", "p-stored")
    assert qb._resolve_submission_pool_ids(conn, {**strat, "strategy_pool_id": "B"}) == ("B", "p-stored")
    with pytest.raises(ValueError, match="^signal_pool_id must be a non-empty string$"):
        qb._resolve_submission_pool_ids(conn, {"eval_id": 999999, "submission_type": "strategy",
                                               "signal_pool_id": ""})


def test_tracker_uses_persistent_store(tmp_path):
    class NoConn:
        pass

    class NoneConn:
        _conn = None

    assert qb._tracker_uses_persistent_store(None) is False
    assert qb._tracker_uses_persistent_store(NoConn()) is False
    assert qb._tracker_uses_persistent_store(NoneConn()) is False
    tracker = SearchTracker(str(tmp_path))
    tracker.close()
    assert qb._tracker_uses_persistent_store(tracker) is True


@pytest.mark.parametrize("text, message", [
    (None, "payload_json must not be empty"),
    ("", "payload_json must not be empty"),
    (b"", "payload_json must not be empty"),
    ("null", "payload_json must decode to an object"),
    ("[]", "payload_json must decode to an object"),
    ("42", "payload_json must decode to an object"),
])
def test_load_submission_payload_refusals(text, message):
    with pytest.raises(ValueError) as info:
        qb._load_submission_payload(text)
    assert str(info.value) == message


def test_load_submission_payload_reader_errors_and_empty_object():
    assert qb._load_submission_payload("{}") == {}
    for text in ("   ", "{not json"):
        with pytest.raises(json.JSONDecodeError):
            qb._load_submission_payload(text)
    assert math.isnan(qb._load_submission_payload('{"x": NaN}')["x"])


def test_submission_payload_for_storage():
    annotations = {"_queue_id": 1, "retry_id": 2, "retry_count": 3, "retry_after": 4.0, "_journal_replay": True,
                   "_source_created_at": 5.0, "_source_payload_json": "{}"}
    nested = {"k": [1]}
    payload = {"z": 1, **annotations, "_submission_owner": "me", "_other": 0, "a": nested}
    stored = qb._submission_payload_for_storage(payload)
    assert list(stored) == ["z", "_submission_owner", "_other", "a"]
    assert stored["a"] is nested and len(payload) == 11
    plain = {"eval_id": 1}
    copy = qb._submission_payload_for_storage(plain)
    assert copy == plain and copy is not plain
    copy["x"] = 1
    assert plain == {"eval_id": 1}
