"""Mock-data persistence into data_platform.evaluation_mock_data."""

from __future__ import annotations

import asyncio
import sys
import threading

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc
import pytest

from scoring_support import AsyncPgPool, _bound, events, sql
from tallowmere.functions import scoring_kit as sk

TICKS = pd.DataFrame({"instrument_id": ["A", "B", "C"], "price": [1.0, np.nan, 3.5], "size": [1, 2, 3]},
                     index=pd.Index([10, 11, 12], name="row"))
CLOSE = pd.DataFrame(np.arange(6.0).reshape(3, 2), columns=["0", "1"])
END_OF_STREAM = b"\xff\xff\xff\xff\x00\x00\x00\x00"


def stored(dsn):
    return sql(dsn, "SELECT run_id, function_type, data_key, data_blob FROM data_platform.evaluation_mock_data "
                    "ORDER BY mock_data_id")


def read_blob(blob):
    blob = bytes(blob)
    assert blob.endswith(END_OF_STREAM)  # one complete stream, nothing after its end marker
    with pa.ipc.open_stream(pa.py_buffer(blob)) as reader:
        table = reader.read_all()
    return table.to_pandas()


class Untouchable(dict):
    def keys(self):
        raise AssertionError("the mapping was read")

    items = keys


def test_without_a_pool_nothing_is_read_or_stored(logs):
    assert sk.persist_mock_data(1, Untouchable(a=TICKS), "aggregation") is None
    assert sk.persist_mock_data(2, Untouchable(), None, None) is None
    assert logs == [
        {"event": "persist_mock_data_skipped", "log_level": "debug", "component": "scoring_kit", "run_id": 1,
         "reason": "no_db_pool"},
        {"event": "persist_mock_data_skipped", "log_level": "debug", "component": "scoring_kit", "run_id": 2,
         "reason": "no_db_pool"},
    ]


@pytest.mark.parametrize("run_id, function_type, error, match", [
    (2147483648, "rotation", OverflowError, "run_id must fit a signed 32-bit integer, got 2147483648"),
    (-2147483649, "rotation", OverflowError, "signed 32-bit"),
    (2**70, "rotation", OverflowError, "signed 32-bit"),
    ("3", "rotation", TypeError, "cannot be interpreted as an integer"),
    (1.5, "rotation", TypeError, "cannot be interpreted as an integer"),
    (None, "rotation", TypeError, "cannot be interpreted as an integer"),
    (1, 5, TypeError, r"Argument 'function_type' has incorrect type \(expected str, got int\)"),
    (1, b"rotation", TypeError, "function_type"),
])
def test_argument_faults_before_anything(logs, run_id, function_type, error, match):
    pool = BlockingPool(None)
    with pytest.raises(error, match=match):
        sk.persist_mock_data(run_id, {"a": TICKS}, function_type, pool)
    with pytest.raises(error, match=match):
        sk.persist_mock_data(run_id, {"a": TICKS}, function_type)
    assert logs == [] and pool.calls == 0


def test_argument_count():
    with pytest.raises(TypeError):
        sk.persist_mock_data(1, {})
    with pytest.raises(TypeError):
        sk.persist_mock_data(1, {}, "rotation", None, None)


def test_frames_as_arrow_streams_and_other_values_as_metadata(pool, platform_db, logs):
    mock = {"trade_ticks": TICKS, "filters": {"pool": "a"}, "close": CLOSE}
    assert sk.persist_mock_data(2147483647, mock, "filtration", db_pool=pool) is None
    rows = stored(platform_db)
    assert [r[:3] for r in rows] == [(2147483647, "filtration", k) for k in mock]
    pd.testing.assert_frame_equal(read_blob(rows[0][3]), TICKS)
    assert rows[1][3] is None
    pd.testing.assert_frame_equal(read_blob(rows[2][3]), CLOSE)
    statements = [(c["query"], len(c["args"])) for c in pool.calls]
    assert statements == [
        ("INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key, data_blob) "
         "VALUES ($1, $2, $3, $4)", 4),
        ("INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key) VALUES ($1, $2, $3)", 3),
        ("INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key, data_blob) "
         "VALUES ($1, $2, $3, $4)", 4),
    ]
    assert events(logs) == [{"event": "persist_mock_data_write", "log_level": "debug", "component": "scoring_kit",
                             "run_id": 2147483647, "function_type": "filtration",
                             "data_keys": ["trade_ticks", "filters", "close"]}]


def test_empty_mapping_and_null_function_type(pool, platform_db, logs):
    sk.persist_mock_data(-2147483648, {}, None, pool)
    assert pool.calls == [] and stored(platform_db) == []
    assert events(logs, "persist_mock_data_write")[0]["data_keys"] == []
    sk.persist_mock_data(4, {"k": [1, 2]}, None, pool)
    assert stored(platform_db) == [(4, None, "k", None)]


def test_without_pyarrow_rows_carry_metadata_only(pool, platform_db, logs, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.ipc", None)
    sk.persist_mock_data(5, {"a": TICKS, "b": CLOSE}, "rotation", pool)
    assert stored(platform_db) == [(5, "rotation", "a", None), (5, "rotation", "b", None)]
    assert [len(c["args"]) for c in pool.calls] == [3, 3]
    [warning] = events(logs, "persist_mock_data_no_pyarrow")
    assert (warning["log_level"], warning["run_id"], warning["reason"]) == (
        "warning", 5, "pyarrow not available, storing metadata only")
    empty = events(logs)
    sk.persist_mock_data(6, {}, "rotation", pool)
    assert len(events(logs, "persist_mock_data_no_pyarrow")) == 2 and len(events(logs)) == len(empty) + 2


class BlockingPool:
    """A pool whose execute runs the statement at once and returns a plain status."""

    def __init__(self, dsn):
        self.dsn, self.calls = dsn, 0

    def execute(self, query, *args):
        self.calls += 1
        text, params = _bound(query, args)
        sql(self.dsn, text, params)
        return "INSERT 0 1"


def test_plain_results_are_not_awaited(platform_db):
    pool = BlockingPool(platform_db)
    sk.persist_mock_data(7, {"a": TICKS, "b": "x"}, "reduction", pool)
    assert pool.calls == 2
    assert [r[:3] for r in stored(platform_db)] == [(7, "reduction", "a"), (7, "reduction", "b")]


def test_each_statement_gets_its_own_loop_on_the_calling_thread(pool, platform_db):
    sk.persist_mock_data(8, {"a": TICKS, "b": CLOSE, "c": 1}, "rotation", pool)
    assert {c["thread"] for c in pool.calls} == {threading.get_ident()}
    loops = [c["loop"] for c in pool.calls]
    assert len({id(loop) for loop in loops}) == 3 and all(loop.is_closed() for loop in loops)


def test_from_a_coroutine_statements_run_on_workers_and_finish_before_return(pool, platform_db):
    async def pipeline():
        sk.persist_mock_data(9, {"a": TICKS, "b": CLOSE, "c": None}, "aggregation", pool)
        return len(stored(platform_db)), threading.get_ident(), asyncio.get_running_loop()

    before = set(threading.enumerate())  # threads of earlier tests in this process are not the call's
    count, caller_thread, caller_loop = asyncio.run(pipeline())
    assert count == 3
    assert all(c["thread"] != caller_thread and c["loop"] is not caller_loop for c in pool.calls)
    assert set(threading.enumerate()) <= before


@pytest.mark.parametrize("in_loop", [False, True])
def test_failing_statement_keeps_earlier_rows_and_stops(pool, platform_db, in_loop):
    pool.fail_on = "second"
    mock = {"first": TICKS, "second": CLOSE, "third": CLOSE}

    def call():
        sk.persist_mock_data(10, mock, "rotation", pool)

    async def in_coroutine():
        call()

    with pytest.raises(RuntimeError, match="insert of 'second' refused"):
        asyncio.run(in_coroutine()) if in_loop else call()
    assert [r[2] for r in stored(platform_db)] == ["first"]
    assert [c["args"][2] for c in pool.calls] == ["first", "second"]


def test_frame_conversion_errors_propagate(pool, platform_db):
    bad = pd.DataFrame({"x": [object()]})
    with pytest.raises(pa.ArrowException):
        sk.persist_mock_data(11, {"ok": CLOSE, "bad": bad, "never": CLOSE}, "rotation", pool)
    assert [r[2] for r in stored(platform_db)] == ["ok"]
