"""Evaluation processes of the runtime's evaluator: what a calling thread gets
from its process is what it would compute itself; a process that dies fails
only the call in flight and is started again; processes end with the pool
and with the process that started them."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from child_kit import eventually, forked
from thread_kit import refuse_threads

from .conftest import bootstrap, feat, lit, open_era, rot
from .test_evaluation import RETURNS, ten_node_graph

LOAD = 60.0  # seconds a process may take to load the era on a loaded machine


@pytest.fixture(scope="module")
def runtime(wallet, standin, tmp_path_factory):
    rt = bootstrap(wallet, standin, tmp_path_factory.mktemp("workers") / "data")
    open_era(rt, wallet)
    yield rt
    rt.evaluator.stop_worker_processes()
    rt.close()


@pytest.fixture()
def pool(runtime):
    ev = runtime.evaluator
    assert ev.start_worker_processes(2)
    assert eventually(lambda: len(ev._workers._free) == 2, LOAD), "the processes did not load the era"
    yield ev
    ev.stop_worker_processes()


def graphs():
    return [ten_node_graph(), rot("latitudinal_rank", rot("longitudinal_mean", feat(RETURNS), lit("int", 3)))]


def outcome(ev, graph, sids):
    result = ev.evaluate_expression(graph)
    bt = ev.run_backtest(graph)
    corr = ev.correlate_per_pool(pool_name="core", pnl_arrays=[ev.load_found_signal_pnl(s) for s in sids],
                                 pnl_column="gross_returns", threshold=0.7)
    mi = ev.compute_mi_per_pool("core", "gross_returns", sids, 0.0)
    states = {k: {n: np.asarray(v).tobytes() for n, v in s.items()} for k, s in result.function_states.items()}
    return (np.asarray(result.weights).tobytes(), states, bt.stats, bt.per_column_stats,
            bt.factor_pnl.tobytes(), corr, mi)


def test_a_process_computes_what_the_thread_would(runtime, era):
    ev, sids = runtime.evaluator, sorted(era.found_signals)
    local = [outcome(ev, g, sids) for g in graphs()]
    ev.start_worker_processes(1)
    try:
        assert eventually(lambda: ev._workers._free, LOAD)
        remote = [outcome(ev, g, sids) for g in graphs()]
        assert ev._workers._local.lease is not None  # they did run in the process
    finally:
        ev.stop_worker_processes()
    assert remote == local


def test_an_evaluation_and_its_backtest_take_one_exchange(pool, monkeypatch):
    from tallowmere._runtime import workers

    sent = []
    real = workers._Channel.send
    monkeypatch.setattr(workers._Channel, "send", lambda self, m: sent.append(m[0]) or real(self, m))
    g1, g2 = graphs()
    first = pool.evaluate_expression(g1)
    bt = pool.run_backtest(g1)
    assert sent == ["evaluate_expression"] and bt.rows > 0 and bt.portfolio_returns is None
    # A backtest asked for otherwise is the process's own call, computed afresh.
    assert "gross_returns" in pool.run_backtest(g1, return_series=True).portfolio_returns
    assert sent == ["evaluate_expression", "run_backtest"]
    # The weights cross only when read, while the process still holds them.
    weights = np.asarray(first.weights)
    assert sent[-1] == workers._FETCH and weights.shape[0] == bt.row_stop
    unread = pool.evaluate_expression(g1)
    second = pool.evaluate_expression(g2)
    with pytest.raises(RuntimeError, match="no longer held by its process"):
        unread.weights
    assert np.array_equal(np.asarray(first.weights), weights, equal_nan=True)  # read once, kept
    assert len(second.function_states) > 0


def test_errors_come_back_with_their_class_and_text(pool):
    with pytest.raises(ValueError, match="^Unknown universe_id 'nowhere'") as info:
        pool.evaluate_expression(graphs()[1], universe_id="nowhere")
    assert any(note.startswith("in evaluation process ") for note in info.value.__notes__)


def test_a_dead_process_fails_the_call_in_flight_and_is_started_again(pool):
    pool.run_backtest(graphs()[0])
    victim = pool._workers._local.lease.process
    os.kill(victim.pid, signal.SIGKILL)
    victim.proc.wait(30)
    with pytest.raises(RuntimeError, match=f"^The evaluation process {victim.pid} exited during run_backtest"):
        pool.run_backtest(graphs()[1])
    assert pool.supervise_worker_processes() == 1
    assert eventually(lambda: len(pool._workers._free) == 2, LOAD)
    assert victim.pid not in pool._workers.pids
    assert pool.run_backtest(graphs()[1]).rows > 0


def _answers(process):
    """A process's reply to a request for a result it does not hold ("error"),
    or how the exchange failed: a stop sent to it earlier ended it first."""
    from tallowmere._runtime import workers

    try:
        return process.exchange((workers._FETCH, (0,), {}, None, False, None))[0]
    except (EOFError, OSError) as exc:
        return type(exc).__name__


def test_a_forked_child_evaluates_itself_and_leaves_the_parents_processes_alone(pool):
    graph = graphs()[0]
    here = pool.run_backtest(graph).stats  # this thread now leases a process, and the child inherits the lease
    processes = list(pool._workers._processes)

    def child():
        from tallowmere._runtime import workers

        sent = []
        real = workers._Channel.send
        workers._Channel.send = lambda self, m: sent.append(m[0] if type(m) is tuple else "spec") or real(self, m)
        bt = pool.run_backtest(graph)
        started = pool.supervise_worker_processes()
        pool.stop_worker_processes()
        return bt.stats, sent, started

    assert forked(child, LOAD) == ("ok", (here, [], 0))
    assert [_answers(p) for p in processes] == ["error", "error"]
    assert pool._workers._processes == processes and pool.run_backtest(graph).stats == here


def test_a_forked_child_keeps_no_copy_of_the_processes_sockets(pool):
    # A copy kept a process from seeing its socket close when the parent died
    # while the child lived on.
    sockets = {os.readlink(f"/proc/self/fd/{p.conn.sock.fileno()}") for p in pool._workers._processes}

    def child():
        held = set()
        for fd in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                held.add(os.readlink(f"/proc/self/fd/{fd}"))
        return sorted(sockets & held)

    assert len(sockets) == 2 and forked(child, LOAD) == ("ok", [])
    assert [_answers(p) for p in pool._workers._processes] == ["error", "error"]


@pytest.mark.parametrize("lock", ["switch", "adapter"])
def test_a_forked_child_closes_and_evaluates_while_a_parent_thread_held_a_lock(pool, lock):
    # A lock held by another thread of the parent at the fork stays held in
    # the child for good: the switch interval's count (taken by the close of
    # the inherited pool) and the evaluator's own (taken by an evaluation)
    # left the child's close, or its evaluation, waiting forever.
    from tallowmere._runtime import workers

    held, done = threading.Event(), threading.Event()
    graph = graphs()[0]
    here = pool.run_backtest(graph).stats

    def holder():
        with workers._switch_lock if lock == "switch" else pool._lock:
            held.set()
            done.wait()

    thread = threading.Thread(target=holder)
    thread.start()
    try:
        held.wait()

        def child():
            pool._universes.clear()  # the child's evaluation looks its universe up afresh
            pool.stop_worker_processes()
            return pool._workers is None and pool.run_backtest(graph).stats == here

        outcome = forked(child, 15.0)  # a second or so; a child still at it by then hangs
    finally:
        done.set()
        thread.join()
    assert outcome == ("ok", True)
    assert len(pool._workers._processes) == 2 and pool.run_backtest(graph).stats == here


@pytest.mark.parametrize("in_a_row, delay", [(1, 0.5), (2, 1.0), (8, 60.0), (1025, 60.0), (10 ** 6, 60.0)])
def test_the_delay_after_failed_starts_doubles_up_to_a_minute(monkeypatch, in_a_row, delay):
    # A run of failed starts long enough to double the delay past a float's
    # range raised OverflowError, so no delay was set at all.
    from tallowmere._runtime import workers

    monkeypatch.setattr(workers, "_clock", lambda: 1000.0)
    pool = workers.EvaluationWorkers.__new__(workers.EvaluationWorkers)
    pool.__dict__.update(_lock=threading.Lock(), _start_failures=in_a_row - 1, _retry_at=0.0)
    assert pool._start_failed() == delay and pool._retry_at == 1000.0 + delay


def test_a_process_that_cannot_start_is_tried_again_later_and_later(runtime, monkeypatch):
    """Not every supervisor cycle: a cause that stays would start and fail
    processes without end. The threads evaluate in their own process meanwhile."""
    from tallowmere._runtime import workers

    ev = runtime.evaluator
    now = [1000.0]
    monkeypatch.setattr(workers, "_clock", lambda: now[0])
    real = type(ev)._worker_spec
    monkeypatch.setattr(type(ev), "_worker_spec", lambda self: dict(real(self), data_dir=str(runtime.data_dir) + "-gone"))
    started, original = [], workers._Process
    monkeypatch.setattr(workers, "_Process", type("Counted", (original,), {
        "__init__": lambda self, init: (original.__init__(self, init), started.append(self))[0]}))

    def all_failed():
        return eventually(lambda: all(p.ready.is_set() for p in started), LOAD) and all(p.failed for p in started)

    try:
        assert ev.start_worker_processes(2) and all_failed()
        assert ev.supervise_worker_processes() == 0  # two failures in a row: not before 1 s
        now[0] += 0.9
        assert ev.supervise_worker_processes() == 0
        now[0] += 0.2
        assert ev.supervise_worker_processes() == 2 and all_failed()
        now[0] += 3.9  # four in a row: 4 s (0.5 s doubled with each failure, a minute at most)
        assert ev.supervise_worker_processes() == 0
        assert ev.run_backtest(graphs()[0]).rows > 0 and ev._workers._local.lease is None  # in this process
        monkeypatch.setattr(type(ev), "_worker_spec", real)
        ev._workers._init = ev._worker_spec()
        now[0] += 0.2
        assert ev.supervise_worker_processes() == 2
        assert eventually(lambda: len(ev._workers._free) == 2, LOAD), "the processes did not load the era"
        # Started, a process that dies is replaced at once again.
        victim = ev._workers._free[0]
        os.kill(victim.pid, signal.SIGKILL)
        victim.proc.wait(30)
        assert ev.supervise_worker_processes() == 1
        assert len(started) == 7
    finally:
        ev.stop_worker_processes()


def test_a_process_whose_start_no_thread_could_watch_is_replaced_later(pool, monkeypatch):
    """The thread that waits for a new process to load was refused: never
    ready, the process held its place in the pool for good, neither used
    nor replaced, and ran on untouched until the pool closed."""
    import psutil

    from tallowmere._runtime import workers

    ev = pool
    now = [1000.0]
    monkeypatch.setattr(workers, "_clock", lambda: now[0])
    victim = ev._workers._free[0]
    os.kill(victim.pid, signal.SIGKILL)
    victim.proc.wait(30)
    me = psutil.Process()
    children = {c.pid for c in me.children()}
    real_start = refuse_threads(monkeypatch, lambda name: name.startswith("evaluation-process-"))
    assert ev.supervise_worker_processes() == 0
    monkeypatch.setattr(threading.Thread, "start", real_start)
    assert len(ev._workers._processes) == 1
    assert eventually(lambda: {c.pid for c in me.children() if c.status() != psutil.STATUS_ZOMBIE} <= children, LOAD)
    assert ev.supervise_worker_processes() == 0  # after a failed start: not before its delay
    now[0] += 1.0
    assert ev.supervise_worker_processes() == 1
    assert eventually(lambda: len(ev._workers._free) == 2, LOAD), "the replacement did not load the era"


class _OnlyHere:
    """Pickles by reference to a class the evaluation processes cannot import."""


_OnlyHere.__module__ = "__main__"


@pytest.mark.parametrize("extra", [threading.Lock, _OnlyHere], ids=["does-not-pickle", "not-importable-there"])
def test_arguments_that_cannot_reach_the_process_are_run_by_the_thread(pool, monkeypatch, extra):
    """The thread computes what it would without processes, and the process
    serves on (one that could not read its request used to exit)."""
    monkeypatch.setattr(sys.modules["__main__"], "_OnlyHere", _OnlyHere, raising=False)
    graph = dict(graphs()[1], tag=extra())
    process = None
    try:
        expected = pool.evaluate_expression(graphs()[0])  # leases a process
        process = pool._workers._local.lease.process
        pool.stop_worker_processes()
        local = (np.asarray(pool.evaluate_expression(graph).weights).tobytes(), pool.run_backtest(graph).stats)
    finally:
        pool.start_worker_processes(2)
    assert expected is not None and process is not None
    assert eventually(lambda: len(pool._workers._free) == 2, LOAD)
    pool.evaluate_expression(graphs()[0])
    process = pool._workers._local.lease.process
    result = pool.evaluate_expression(graph)
    assert type(result).__name__ == "EvaluationResult"  # computed here, not held by the process
    assert (np.asarray(result.weights).tobytes(), pool.run_backtest(graph).stats) == local
    assert pool._workers._local.lease.process is process and process.alive()
    # A call that needs the process's backtest cannot run here: it fails alone.
    pool.run_backtest(graphs()[1])
    with pytest.raises(TypeError, match="^The arguments of correlate_per_pool cannot be passed to the "
                                        "evaluation process: "):
        pool.correlate_per_pool(pool_name="core", pnl_arrays=[extra()], pnl_column="gross_returns")
    assert process.alive() and pool.run_backtest(graphs()[1]).rows > 0
    assert pool._workers._local.lease.process is process


def test_processes_stopped_while_they_load_are_no_failed_start(runtime, caplog):
    # Stopped before they had loaded the era, they were reported as failed
    # starts ("Bad file descriptor; trying again in 0.5 s") with nothing to follow.
    ev = runtime.evaluator
    assert ev.start_worker_processes(2)
    waiters = [t for t in threading.enumerate() if t.name.startswith("evaluation-process-")]
    ev.stop_worker_processes()
    for t in waiters:
        t.join(LOAD)
    assert "did not start" not in caplog.text


def test_processes_end_with_the_pool_and_with_their_parent(pool, runtime, tmp_path):
    pids = pool._workers.pids
    assert sys.getswitchinterval() == 0.02  # the calling threads' bursts run to their end while processes serve
    pool.stop_worker_processes()
    assert sys.getswitchinterval() == 0.005
    assert all(eventually(lambda p=p: not _running(p), LOAD) for p in pids)
    assert pool.run_backtest(graphs()[0]).rows > 0  # in this process again
    # A parent killed outright leaves no process behind: each sees its socket close.
    script = tmp_path / "parent.py"
    script.write_text(PARENT.format(data=str(runtime.data_dir)))
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=180,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    orphans = [int(p) for p in child.stdout.split()]
    assert orphans and all(eventually(lambda p=p: not _running(p), LOAD) for p in orphans), child.stderr


PARENT = """
import os, time
from tallowmere._runtime.adapter import RuntimeEvaluationAdapter
from tallowmere._runtime import per_era
import json
data = {data!r}
manifest = json.load(open(os.path.join(data, "manifest.json")))
ev = RuntimeEvaluationAdapter(data_dir=data, cycle_charter=json.load(open(os.path.join(data, "cycle_charter.json"))),
                              raw_backtester=per_era.load_per_era_backtester(data), manifest=manifest,
                              raw_vocabulary=json.load(open(os.path.join(data, "features", "hltop100",
                                                                         "vocabulary.json"))))
ev._reconstructed_era = ev.era_id
ev.start_worker_processes(2)
while len(ev._workers._free) < 2:
    time.sleep(0.02)
print(" ".join(map(str, ev._workers.pids)), flush=True)
os._exit(0)
"""


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _full_result(**changes):
    from tallowmere._runtime.backtest import BacktestResult, BacktestStats

    stats = BacktestStats(sharpe=1.5, fitness=-0.25, correlation=0.3, is_pnl_mi=float("nan"), passed=False,
                          failure_reason="invalid_weights", failure_detail="weights are not finite", rows=7,
                          live_rows=5, liquidity_metrics={"adv": [1, 2]}, custom_stats={"x": np.float32(2)},
                          weight_quality_metrics={"q": None})
    pnl = np.arange(7, dtype=np.float64) / 3
    fields = dict(stats=stats, per_column_stats={"gross_returns_sharpe": 1.5}, factor_pnl=pnl,
                  portfolio_returns={"gross_returns": pnl.copy()}, processed_weights=np.ones((7, 3)),
                  structural_failed=True, universe_id="hltop100", era_id=4, row_start=2, row_stop=9)
    fields.update(changes)
    return BacktestResult(**fields)


def _same(a, b):
    """Equal in value, type, dtype, shape and writeability, all the way down."""
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        assert (a.dtype, a.shape, a.flags.writeable) == (b.dtype, b.shape, b.flags.writeable)
        assert a.tobytes() == b.tobytes()
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            _same(a[k], b[k])
    elif hasattr(a, "__dict__"):
        _same(a.__dict__, b.__dict__)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    else:
        assert a == b or (a != a and b != b)


def _readonly(array):
    array.setflags(write=False)
    return array


def _with_note(result):
    result.note = "added"
    return result


@pytest.mark.parametrize("make", [
    lambda: _full_result(),
    lambda: _full_result(factor_pnl=_readonly(np.linspace(0, 1, 5))),
    lambda: _full_result(factor_pnl=np.ones((3, 2))),
    lambda: _full_result(factor_pnl=np.zeros((0, 3))),
    lambda: _full_result(factor_pnl=np.array(2.5)),
    lambda: _full_result(factor_pnl=np.ones(6, dtype=">f8")),
    lambda: _full_result(factor_pnl=np.ones(6, dtype=np.float32)),
    lambda: _full_result(factor_pnl=np.arange(8.0)[::2]),
    lambda: _full_result(factor_pnl=[0.5, 1.0]),
    lambda: _with_note(_full_result()),
], ids=["every-field", "read-only", "matrix", "empty", "scalar", "big-endian", "float32", "strided", "list", "extra-attribute"])
def test_a_backtest_crosses_between_processes_as_it_was(make):
    """What a process sends of a backtest arrives as the ordinary pickled form would."""
    import pickle
    import socket

    from tallowmere._runtime import workers

    ours, theirs = socket.socketpair()
    sender, receiver = workers._Channel(ours), workers._Channel(theirs)
    try:
        result = make()
        sender.send(workers._ok_reply(result))
        status, value = receiver.recv()
    finally:
        sender.close()
        receiver.close()
    arrived = workers._unpacked(value) if status == "packed" else value
    _same(arrived, pickle.loads(pickle.dumps(result, pickle.HIGHEST_PROTOCOL)))
    assert arrived.sharpe == 1.5 and arrived.stats.liquidity_metrics == {"adv": [1, 2]}


class _Unpicklable:
    def __init__(self, exc):
        self.exc = exc

    def __reduce__(self):
        raise self.exc


@pytest.mark.parametrize("value, cls", [
    (__import__("threading").Lock(), TypeError),
    (lambda: 0, Exception),
    (_Unpicklable(ValueError("no state")), ValueError),
    (_Unpicklable(RecursionError("deep")), RecursionError),
], ids=["lock", "lambda", "reduce-raises", "recursion"])
def test_a_reply_that_does_not_pickle_comes_back_as_its_error(value, cls):
    """The call fails, not the process, and the channel stays in step."""
    import socket

    from tallowmere._runtime import workers

    ours, theirs = socket.socketpair()
    sender, receiver = workers._Channel(ours), workers._Channel(theirs)
    try:
        assert workers._reply(sender, ("ok", value)) is False
        assert workers._reply(sender, ("ok", 7)) is True
        status, exc = receiver.recv()
        assert status == "error" and isinstance(exc, cls)
        assert any(n.startswith("in evaluation process ") for n in exc.__notes__)
        assert receiver.recv() == ("ok", 7)
    finally:
        sender.close()
        receiver.close()


def test_a_call_whose_reply_fails_sends_no_backtest_after_it(monkeypatch):
    """A failed first reply has no follow-up reply behind it to put the caller out of step."""
    import pickle
    import socket
    import threading

    from tallowmere._runtime import workers

    class Adapter:
        _local = threading.local()
        calls = []

        def run_backtest(self, *args, **kwargs):
            self.calls.append(kwargs)
            return threading.Lock() if len(self.calls) == 1 else len(self.calls)

    monkeypatch.setattr(workers, "_build", lambda spec: Adapter())
    ours, theirs = socket.socketpair()
    ours.settimeout(30)  # a server that died fails the test instead of hanging it
    caller = workers._Channel(ours)
    server = threading.Thread(target=workers._serve, args=(theirs.detach(),), daemon=True)
    server.start()
    try:
        caller.send({})
        assert caller.recv() == ("ready", None)
        caller.send(("run_backtest", None, {}, None, False, pickle.dumps(((), {"return_series": True})), False))
        status, exc = caller.recv()
        assert status == "error" and isinstance(exc, TypeError)
        caller.send(("run_backtest", (), {}, None, False, None, False))
        assert caller.recv() == ("ok", 2)  # this call's own reply, not a stale backtest
        assert Adapter.calls == [{}, {}]
        caller.send((workers._EXIT,))
        server.join(10)
        assert not server.is_alive()
    finally:
        caller.close()


def test_a_message_cut_short_by_a_signal_is_sent_whole():
    import socket

    from tallowmere._runtime import workers

    class Interrupted:
        """A socket whose first sendmsg stops part way, as one a signal cut short."""

        def __init__(self, sock, stop_at):
            self.sock, self.stop_at, self.cut = sock, stop_at, False

        def sendmsg(self, buffers):
            if self.cut:
                return self.sock.sendmsg(buffers)
            self.cut = True
            return self.sock.send(b"".join(buffers)[:self.stop_at])

        def sendall(self, data):
            self.sock.sendall(data)

    message = ("ok", bytes(range(256)) * 64)
    for stop_at in (0, 3, 8, 100, 9000):
        ours, theirs = socket.socketpair()
        sender, receiver = workers._Channel(ours), workers._Channel(theirs)
        sender.sock = Interrupted(ours, stop_at)
        try:
            sender.send(message)
            sender.send(("ok", 1))
            assert receiver.recv() == message and receiver.recv() == ("ok", 1)
        finally:
            ours.close()
            receiver.close()


class _TwoArgumentError(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def test_an_error_that_would_not_rebuild_in_the_caller_comes_back_as_its_text():
    import socket

    from tallowmere._runtime import workers

    ours, theirs = socket.socketpair()
    sender, receiver = workers._Channel(ours), workers._Channel(theirs)
    try:
        sender.send(workers._error_reply(_TwoArgumentError("bad parameter", 7)))
        status, exc = receiver.recv()  # pickles, but its rebuild calls __init__ with one argument
        assert status == "error" and type(exc) is RuntimeError and str(exc) == "_TwoArgumentError: bad parameter"
    finally:
        sender.close()
        receiver.close()


class _UnprintableTwoArgumentError(_TwoArgumentError):
    def __str__(self):
        raise ValueError("no text")


def test_an_error_that_would_not_rebuild_and_has_no_text_still_comes_back():
    # Its text is the placeholder the interpreter prints for it: the reply
    # is sent, not a ValueError from inside the process's error path.
    import socket

    from tallowmere._runtime import workers

    ours, theirs = socket.socketpair()
    sender, receiver = workers._Channel(ours), workers._Channel(theirs)
    try:
        sender.send(workers._error_reply(_UnprintableTwoArgumentError("bad parameter", 7)))
        status, exc = receiver.recv()
        assert status == "error" and type(exc) is RuntimeError
        assert str(exc) == "_UnprintableTwoArgumentError: <exception str() failed>"
    finally:
        sender.close()
        receiver.close()


def _one_process_pool(answer, serve=None):
    """A pool whose one process reads a request and answers `answer`, raw
    bytes on the socket (or runs `serve` with its end of the socket); its
    `proc` is a real child that stays alive."""
    import socket

    from tallowmere._runtime import workers

    class Adapter:
        def current_manifest(self):
            return None

    ours, theirs = socket.socketpair()
    process = workers._Process.__new__(workers._Process)
    process.proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    process.conn, process.pid, process.failed, process.dead, process.manifest = (
        workers._Channel(ours), process.proc.pid, None, False, None)
    process.ready, process.lock = threading.Event(), threading.Lock()
    process.follow_key, process.follow_due, process.follow_reply = None, False, None
    process.ready.set()

    def answer_once():
        workers._Channel(theirs).recv()
        theirs.sendall(answer)

    threading.Thread(target=answer_once if serve is None else lambda: serve(workers._Channel(theirs)),
                     daemon=True).start()
    pool = workers.EvaluationWorkers.__new__(workers.EvaluationWorkers)
    pool.__dict__.update(_adapter=Adapter(), _n=1, _lock=threading.Lock(), _local=threading.local(),
                         _processes=[process], _free=[process], _closed=False, _start_failures=0, _retry_at=0.0)
    return pool, process, (ours, theirs)


def _framed(data):
    import struct

    return struct.pack("!Q", len(data)) + data


@pytest.mark.parametrize("answer", [
    _framed(b"\x80\x05not a pickle"), _framed(__import__("pickle").dumps(42)),
    _framed(__import__("pickle").dumps(("ok", 1, 2))), _framed(__import__("pickle").dumps(("ok", 1))[:-3]),
    __import__("struct").pack("!Q", 1 << 62) + b"\0" * 64,
    _framed(__import__("pickle").dumps(("bogus", 1))), _framed(__import__("pickle").dumps(("error", "text"))),
    _framed(__import__("pickle").dumps(("packed", 5))), _framed(__import__("pickle").dumps(("held", None))),
], ids=["garbage", "not-a-tuple", "triple", "cut-pickle", "huge-length", "unknown-status", "error-no-exception",
        "packed-no-fields", "held-no-token"])
def test_a_process_that_answers_no_reply_fails_the_call_and_is_stopped(answer):
    pool, process, sockets = _one_process_pool(answer)
    try:
        with pytest.raises(RuntimeError, match=f"^The evaluation process {process.pid} answered no reply "
                                               "during run_backtest .*; it was stopped$"):
            pool.call("run_backtest", ((),), {})
        # Out of step with its caller, it is no one's any more, and gone for `supervise` to replace.
        assert process.dead and pool._local.lease is None
        assert process.proc.wait(30) == -signal.SIGKILL
        assert not process.alive() and process not in pool._free
    finally:
        process.proc.kill()
        process.proc.wait()
        for sock in sockets:
            sock.close()



class _Interrupted(Exception):
    pass


def test_a_call_interrupted_while_it_waits_leaves_no_reply_for_the_next_one():
    # Interrupted after its request went (Ctrl-C while the process computed),
    # a call left its reply on the socket, where it answered the next call.
    main = threading.get_ident()

    def serve(channel):
        channel.recv()
        signal.pthread_kill(main, signal.SIGUSR1)  # lands while the reply is awaited
        channel.send(("ok", "first"))
        try:
            channel.recv()
        except (EOFError, OSError):  # no second request: the test has ended
            return
        channel.send(("ok", "second"))

    def interrupt(signum, frame):
        raise _Interrupted

    before = signal.signal(signal.SIGUSR1, interrupt)
    pool, process, sockets = _one_process_pool(b"", serve)
    try:
        with pytest.raises(_Interrupted):
            pool.call("run_backtest", ((),), {})
        # Out of step with its caller, the process is stopped; the thread runs the next call itself.
        assert pool.call("run_backtest", ((),), {}) == (False, None)
        assert process.dead and process.proc.wait(30) == -signal.SIGKILL
    finally:
        signal.signal(signal.SIGUSR1, before)
        process.proc.kill()
        process.proc.wait()
        for sock in sockets:
            sock.close()


def test_a_pool_that_fails_to_start_leaves_nothing_behind():
    # Its start spec would not pickle: the process it had started stayed
    # alive with its socket open, and the calling threads' switch interval stayed raised.
    import psutil

    from tallowmere._runtime import workers

    class Adapter:
        def _worker_spec(self):
            return {"data_dir": lambda: None}

    me = psutil.Process()
    children, fds, interval = set(me.children()), set(os.listdir("/proc/self/fd")), sys.getswitchinterval()
    with pytest.raises(Exception) as failed:
        workers.EvaluationWorkers(Adapter(), 2)
    assert "pickle" in str(failed.value)
    assert sys.getswitchinterval() == interval
    assert set(me.children()) <= children
    assert set(os.listdir("/proc/self/fd")) <= fds


@pytest.mark.parametrize("closes", ["removing the dead", "starting one"])
def test_a_pool_closed_while_it_is_supervised_starts_no_process(closes, monkeypatch):
    # close() came while supervise replaced a dead process: the new one
    # joined the closed pool, which nothing would stop.
    import psutil

    from tallowmere._runtime import workers

    pool = workers.EvaluationWorkers.__new__(workers.EvaluationWorkers)

    class Dead:
        pid, failed = 0, "gone"
        ready = threading.Event()

        def alive(self):
            return False

        def stop(self, timeout):
            if closes == "removing the dead":
                pool.close()  # the search stops its processes meanwhile

    class Starting(workers._Process):
        def __init__(self, init):
            super().__init__(init)
            if closes == "starting one":
                pool.close()

    monkeypatch.setattr(workers, "_Process", Starting)
    Dead.ready.set()
    pool.__dict__.update(_adapter=None, _n=1, _lock=threading.Lock(), _local=threading.local(), _init={},
                         _processes=[Dead()], _free=[], _closed=False, _start_failures=0, _retry_at=0.0)
    workers._hold_switch_interval()  # as the pool's constructor does; close gives it back
    me = psutil.Process()
    children = set(me.children())
    try:
        assert pool.supervise() == 0
        assert pool._processes == [] and eventually(lambda: set(me.children()) <= children, LOAD)
    finally:
        for child in set(me.children()) - children:
            child.kill()
            child.wait(30)


def _in_a_thread(work):
    """work() run by a thread of its own (no latest evaluation or backtest of its own yet)."""
    out = {}

    def run():
        try:
            out["value"] = work()
        except Exception as exc:  # noqa: BLE001 - handed to the test
            out["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out


@pytest.mark.parametrize("between, extra", [(None, None)] + [
    (call, extra) for call in ("evaluate", "correlate") for extra in (threading.Lock, _OnlyHere)],
    ids=["nothing", "evaluation-that-does-not-pickle", "evaluation-not-importable-there",
         "correlation-that-does-not-pickle", "correlation-not-importable-there"])
def test_an_evaluation_leaves_the_latest_backtest_as_it_was(runtime, era, between, extra, monkeypatch):
    # The backtest a process ran in advance with an evaluation became the
    # thread's latest one, though the thread never asked for it: correlation
    # and MI then paired with it instead of with the thread's own latest
    # run_backtest (or failed for want of one). Also when the next call was
    # one the thread ran itself, its arguments unfit to reach the process.
    monkeypatch.setattr(sys.modules["__main__"], "_OnlyHere", _OnlyHere, raising=False)
    ev, sids = runtime.evaluator, sorted(era.found_signals)
    g1, g2 = graphs()

    def step():
        if between == "evaluate":
            ev.evaluate_expression(dict(g2, tag=extra()))
        elif between == "correlate":
            with pytest.raises(Exception):  # noqa: B017 - it fails here as in the process, by another path
                ev.correlate_per_pool(pool_name="core", pnl_arrays=[extra()], pnl_column="gross_returns")

    def correlate():
        return ev.correlate_per_pool(pool_name="core", pnl_arrays=[ev.load_found_signal_pnl(s) for s in sids],
                                     pnl_column="gross_returns")

    def sequences():
        def unpaired():
            ev.evaluate_expression(g1)
            step()
            return correlate()

        def paired():
            ev.run_backtest(g2)
            ev.evaluate_expression(g1)
            step()
            return correlate(), ev.compute_mi_per_pool("core", "gross_returns", sids, 0.0)

        failed = _in_a_thread(unpaired)
        return type(failed.get("error")), str(failed.get("error")), _in_a_thread(paired)["value"]

    local = sequences()
    assert local[0] is RuntimeError and "call run_backtest first" in local[1]
    assert ev.start_worker_processes(1)
    try:
        assert eventually(lambda: ev._workers._free, LOAD)
        remote = sequences()
    finally:
        ev.stop_worker_processes()
    assert remote == local
