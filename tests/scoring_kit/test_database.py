"""Database access shared by the queries: route choice, the pool route's
coroutine, the loop bridge, and the direct route over DATABASE_URL."""

from __future__ import annotations

import asyncio
import collections.abc
import datetime as dt
import sys
import threading
import types

import psycopg2
import pytest

from scoring_support import events, sql
from tallowmere.functions import scoring_kit as sk

RANGE = (dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 3))


class StaticPool:
    """A pool that answers every fetch with the given records, recording each call."""

    def __init__(self, records, error=None):
        self.records, self.error, self.calls = records, error, []

    async def fetch(self, query, *args, **kwargs):
        self.calls.append((query, args, kwargs, threading.get_ident(), asyncio.get_running_loop()))
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return self.records


QUERIES = {
    "valid instruments": lambda pool: sk._query_valid_instruments(RANGE, pool),
    "signal metadata": lambda pool: sk._query_signal_metadata(["s1"], pool),
}
EVENTS = {"valid instruments": "query_valid_instruments", "signal metadata": "query_signal_metadata"}


# ---------------------------------------------------------------- pool route

def test_pool_route_rewrites_placeholders_and_needs_neither_psycopg2_nor_environment(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, "psycopg2", None)
    monkeypatch.setitem(sys.modules, "psycopg2.extras", None)
    pool = StaticPool([{"instrument": "ETH"}, {"instrument": "BTC"}])
    assert sk._query_valid_instruments(RANGE, pool) == ["BTC", "ETH"]
    [(query, args, kwargs, thread, _)] = pool.calls
    assert args == RANGE and kwargs == {} and thread == threading.get_ident()
    assert "%s" not in query
    assert "r.partition_date >= $1::date AND r.partition_date <= ($2::timestamptz" in query
    [event] = events(logs, "query_valid_instruments")
    assert (event["source"], event["count"], event["log_level"]) == ("db_pool", 2, "debug")

    meta = StaticPool([])
    assert sk._query_signal_metadata(["a", "b"], meta) == {}
    [(query, args, _, _, _)] = meta.calls
    assert "s.obfuscated_id = ANY($1)" in query and args == (["a", "b"],)


def test_any_pool_but_none_takes_the_pool_route(logs):
    class FalsyPool(StaticPool):
        def __bool__(self):
            return False

    pool = FalsyPool([{"instrument": "X"}])
    assert sk._query_valid_instruments(RANGE, pool) == ["X"]
    assert pool.calls


def run_in_loop(fn):
    """Call fn() synchronously from a coroutine running on an event loop."""
    async def main():
        return fn(), asyncio.get_running_loop(), threading.get_ident()
    return asyncio.run(main())


@pytest.mark.parametrize("label", list(QUERIES))
def test_loop_bridge_from_plain_code_and_from_a_running_loop(label):
    threads_before = set(threading.enumerate())
    plain_pool = StaticPool([{"instrument": "B", "obfuscated_id": "s1", "status": "found", "era_id": 1,
                              "is_decomm": None, "created_at": None, "is_stats": None, "pool_id": None,
                              "effective_clear_graph": None}])
    plain = QUERIES[label](plain_pool)
    [(_, _, _, thread, loop)] = plain_pool.calls
    assert thread == threading.get_ident()
    assert loop.is_closed()  # asyncio.run's own loop, closed when done

    looped_pool = StaticPool(plain_pool.records)
    result, caller_loop, caller_thread = run_in_loop(lambda: QUERIES[label](looped_pool))
    assert result == plain
    [(_, _, _, thread, loop)] = looped_pool.calls
    assert thread != caller_thread  # a worker thread ...
    assert loop is not caller_loop and loop.is_closed()  # ... with its own new loop
    # The thread pool was shut down (threads of earlier tests may still be ending).
    assert set(threading.enumerate()) <= threads_before


@pytest.mark.parametrize("label", list(QUERIES))
def test_loop_bridge_leaves_the_threads_own_event_loop_in_place(label):
    # A host that keeps an event loop set on its thread (and runs its own
    # steps on it with run_until_complete) found none there after a query:
    # asyncio.run() unsets the thread's loop when it ends.
    own = asyncio.new_event_loop()
    asyncio.set_event_loop(own)
    try:
        pool = StaticPool([{"instrument": "B", "obfuscated_id": "s1", "status": "found", "era_id": 1,
                            "is_decomm": None, "created_at": None, "is_stats": None, "pool_id": None,
                            "effective_clear_graph": None}])
        QUERIES[label](pool)
        [(_, _, _, _, loop)] = pool.calls
        assert loop is not own and loop.is_closed()
        assert asyncio.get_event_loop() is own and not own.is_closed()
        assert own.run_until_complete(asyncio.sleep(0, "still usable")) == "still usable"
    finally:
        asyncio.set_event_loop(None)
        own.close()


@pytest.mark.parametrize("label", list(QUERIES))
@pytest.mark.parametrize("in_loop", [False, True])
def test_pool_errors_reach_the_caller_unchanged(label, in_loop, logs):
    error = LookupError("pool is down")
    pool = StaticPool([], error=error)
    with pytest.raises(LookupError) as err:
        run_in_loop(lambda: QUERIES[label](pool)) if in_loop else QUERIES[label](pool)
    assert err.value is error
    assert events(logs, EVENTS[label]) == []


def test_pool_fetch_that_is_not_awaitable_fails_in_the_coroutine():
    class SyncPool:
        def fetch(self, query, *args):
            return [{"instrument": "A"}]

    with pytest.raises(TypeError, match="object list can't be used in 'await' expression"):
        sk._query_valid_instruments(RANGE, SyncPool())


def test_pool_fetch_may_return_any_awaitable():
    class FuturePool:
        def fetch(self, query, *args):
            fut = asyncio.get_running_loop().create_future()
            asyncio.get_running_loop().call_soon(fut.set_result, [{"instrument": "F"}])
            return fut

    class Awaitable:
        def __await__(self):
            yield None
            return [{"instrument": "G"}]

    class AwaitablePool:
        def fetch(self, query, *args):
            return Awaitable()

    @types.coroutine
    def generator_fetch(query, *args):
        yield from asyncio.sleep(0).__await__()
        return [{"instrument": "H"}]

    class GeneratorCoroutinePool:
        def fetch(self, query, *args):
            return generator_fetch(query, *args)

    assert sk._query_valid_instruments(RANGE, FuturePool()) == ["F"]
    assert sk._query_valid_instruments(RANGE, AwaitablePool()) == ["G"]
    # A generator-based coroutine has no __await__, yet `await` takes it.
    assert sk._query_valid_instruments(RANGE, GeneratorCoroutinePool()) == ["H"]

    def plain_generator(query, *args):
        yield None

    class PlainGeneratorPool:
        def fetch(self, query, *args):
            return plain_generator(query, *args)

    with pytest.raises(TypeError, match="object generator can't be used in 'await' expression"):
        sk._query_valid_instruments(RANGE, PlainGeneratorPool())


# ---------------------------------------------------------------- the coroutine itself

def pool_coroutine(target, method, args, finish=None):
    co = sk._PoolCoroutine()
    co._target, co._method, co._args, co._finish = target, method, args, finish
    co._iter, co._state, co._running = None, 0, False
    return co


class Delegate:
    def __init__(self):
        self.log = []

    async def work(self, x):
        try:
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            return x * 2
        except BaseException as exc:
            self.log.append(type(exc).__name__)
            raise
        finally:
            self.log.append("finally")


def test_pool_coroutine_is_a_coroutine_that_asyncio_runs_and_awaits():
    d = Delegate()
    co = pool_coroutine(d, "work", (21,), finish=lambda v: v + 1)
    assert isinstance(co, collections.abc.Coroutine) and asyncio.iscoroutine(co)
    assert d.log == []  # nothing runs before the first send
    assert asyncio.run(co) == 43
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        co.send(None)

    async def outer():
        return await pool_coroutine(d, "work", (1,))

    assert asyncio.run(outer()) == 2


def test_pool_coroutine_passes_cancellation_and_close_to_its_delegate():
    d = Delegate()

    async def cancel_it():
        task = asyncio.get_running_loop().create_task(pool_coroutine(d, "work", (1,)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_it())
    assert d.log == ["CancelledError", "finally"]

    d2 = Delegate()
    co = pool_coroutine(d2, "work", (1,))
    co.send(None)  # suspended inside the delegate
    assert co.close() is None
    assert d2.log == ["GeneratorExit", "finally"]
    with pytest.raises(RuntimeError):
        co.send(None)


def test_pool_coroutine_throw_and_send_rules():
    d = Delegate()
    co = pool_coroutine(d, "work", (1,))
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        co.send(1)
    co.send(None)
    with pytest.raises(KeyError):
        co.throw(KeyError("x"))
    assert d.log == ["KeyError", "finally"]
    fresh = pool_coroutine(Delegate(), "work", (1,))
    with pytest.raises(ValueError, match="v"):
        fresh.throw(ValueError, "v")  # unstarted: raised at once, nothing awaited


# ---------------------------------------------------------------- direct route

@pytest.mark.parametrize("label", list(QUERIES))
@pytest.mark.parametrize("value", [None, ""])
def test_direct_route_without_database_url(monkeypatch, logs, label, value):
    if value is not None:
        monkeypatch.setenv("DATABASE_URL", value)
    with pytest.raises(RuntimeError) as err:
        QUERIES[label](None)
    assert str(err.value) == (f"Cannot query {label}: no db_pool provided and DATABASE_URL environment "
                              "variable is not set.")
    [event] = logs
    assert event == {"event": EVENTS[label] + "_error", "log_level": "warning", "component": "scoring_kit",
                     "reason": "no_database_url"}


@pytest.mark.parametrize("label", list(QUERIES))
def test_direct_route_without_psycopg2(monkeypatch, logs, label):
    monkeypatch.setenv("DATABASE_URL", "dbname=unused")
    monkeypatch.setitem(sys.modules, "psycopg2", None)
    with pytest.raises(RuntimeError) as err:
        QUERIES[label](None)
    assert str(err.value) == (f"Cannot query {label}: psycopg2 is not installed. Install it with: "
                              "pip install psycopg2-binary")
    assert logs == []


def backend_connections(dsn):
    return sql(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()")[0][0]


@pytest.mark.parametrize("label", list(QUERIES))
def test_direct_route_database_error_closes_the_connection(pg_database, monkeypatch, logs, label):
    # A database without the platform tables: the statement fails after connecting.
    monkeypatch.setenv("DATABASE_URL", pg_database)
    with pytest.raises(psycopg2.errors.UndefinedTable):
        QUERIES[label](None)
    assert backend_connections(pg_database) == 0
    assert logs == []


@pytest.mark.parametrize("label", list(QUERIES))
@pytest.mark.parametrize("url", ["postgresql://u:S3cretPw%zz@127.0.0.1:1/db", "postgresql://u:S3cretPw@[::1/db"])
def test_direct_route_driver_refusal_shows_no_password(monkeypatch, label, url):
    import traceback

    monkeypatch.setenv("DATABASE_URL", url)
    with pytest.raises(psycopg2.Error) as err:
        QUERIES[label](None)
    assert "S3cretPw" not in "".join(traceback.format_exception(err.value))


def test_direct_route_connect_failure_propagates(pg_dsn, monkeypatch, logs):
    base = " ".join(p for p in pg_dsn.split() if not p.startswith("dbname="))
    monkeypatch.setenv("DATABASE_URL", f"{base} dbname=no_such_database_here")
    with pytest.raises(psycopg2.OperationalError):
        sk._query_valid_instruments(RANGE, None)
    assert logs == []


def test_direct_route_reads_the_environment_per_call_and_never_logs_it(database_url, monkeypatch, logs):
    sql(database_url, "INSERT INTO data_platform.source_markets VALUES (1, 'BTC', 'BTCUSDT');"
                      "INSERT INTO data_platform.raw_data_objects (source_market_id, logical_dataset, "
                      "partition_date, bytes, lifecycle_stage) VALUES (1, 'trades', '2024-01-01', 10, 'downloaded')")
    secret_url = f"{database_url} application_name=sk_secret_marker"
    monkeypatch.setenv("DATABASE_URL", secret_url)
    assert sk._query_valid_instruments(RANGE, None) == ["BTC"]
    [event] = events(logs, "query_valid_instruments")
    assert (event["source"], event["count"]) == ("psycopg2", 1)
    assert "sk_secret_marker" not in repr(logs) and database_url not in repr(logs)
    monkeypatch.delenv("DATABASE_URL")
    with pytest.raises(RuntimeError, match="DATABASE_URL"):
        sk._query_valid_instruments(RANGE, None)
    assert backend_connections(database_url) == 0


# The statements as the platform database is asked them, word for word: the
# real-server tests check what they select, this pins the texts themselves.
TICK_QUERY = (
    "SELECT DISTINCT COALESCE(i.asset_ticker, sm.base_asset_ticker, sm.source_symbol) AS instrument FROM "
    "data_platform.raw_data_objects AS r JOIN data_platform.source_markets AS sm ON sm.source_market_id = "
    "r.source_market_id LEFT JOIN data_platform.market_data_dependencies AS dep ON dep.source_market_id = "
    "r.source_market_id AND dep.logical_dataset = r.logical_dataset AND dep.status = 'active' LEFT JOIN "
    "data_platform.instruments AS i ON i.instrument_id = dep.target_instrument_id WHERE r.partition_date >= "
    "$1::date AND r.partition_date <= ($2::timestamptz - interval '1 microsecond')::date AND r.logical_dataset IN "
    "('trades', 'book_snapshot_25', 'orderbook_25', 'derivative_ticker', 'mark_price') AND COALESCE(r.bytes, 0) > 0 "
    "AND r.lifecycle_stage IN ('downloaded', 'normalized', 'registered') ORDER BY instrument")
METADATA_QUERY = (
    "SELECT s.obfuscated_id, ser.status, ser.era_id, ser.is_decomm, ser.created_at, ser.is_stats, ser.pool_id, "
    "ser.effective_clear_graph FROM signal_service.signal_era_results ser JOIN signal_service.signals s ON s.id = "
    "ser.signal_id WHERE s.obfuscated_id = ANY($1) AND ser.status IN ('found', 'useful', 'os_passed') ORDER BY "
    "ser.era_id DESC")


@pytest.mark.parametrize("label, text, args", [
    ("valid instruments", TICK_QUERY, RANGE),
    ("signal metadata", METADATA_QUERY, (["s1"],)),
])
def test_pool_route_statement_texts(label, text, args):
    pool = StaticPool([{"instrument": "BTC"}] if label == "valid instruments" else [])
    QUERIES[label](pool)
    [(query, sent, kwargs, _, _)] = pool.calls
    assert (query, sent, kwargs) == (text, args, {})
