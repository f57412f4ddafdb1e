"""Evaluation processes of the local runtime: the evaluator's pure
computation (evaluation, backtest, correlation and MI) run in worker
processes, so that the search's worker threads use as many cores as they
are, while everything else (the search's threads, ledger, queue and
receipts) stays in the calling process.

Each process loads the era runtime once: the synced era's checked per-era
module and its own `RuntimeEvaluationAdapter` over the same data directory,
era configuration, manifest and vocabulary, with the operator store built
the same way. It never receives the wallet secret or the shuffle seed: the
calling process has opened the era, and the process evaluates for it.

A calling thread leases one process while it lives, so the calls that pair
with its latest evaluation or backtest reach the same process; a thread
without a process (more threads than processes, a process not ready yet, or
one that died) evaluates in its own process, as without workers. A process
that dies fails the call in flight (a `RuntimeError` naming it) and is
started again by `supervise`, which the search's supervisor calls each
cycle. Processes run in a session of their own (the terminal's Ctrl-C
reaches only the calling process) and end when their socket closes, so a
calling process that dies leaves none behind.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import os
import pickle
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import weakref
from collections.abc import Mapping
from typing import Any, Optional

import numpy as np

from tallowmere._runtime.backtest import BacktestResult, BacktestStats
from tallowmere.utils.error_text import error_text

__all__ = ["EvaluationWorkers"]

log = logging.getLogger("tallowmere._runtime.workers")

# The operations a process runs for a calling thread.
FORWARDED = ("evaluate_expression", "run_backtest", "correlate_per_pool", "compute_mi_per_pool")
_EXIT = "exit"
_FETCH = "evaluation_result"  # the whole result of the process's latest evaluation
_START_TIMEOUT = 120.0
# A process that fails to start is tried again after a delay that doubles
# with each failure in a row, up to a minute: a cause that stays (an era
# module that does not load there) would otherwise start and fail a process
# every supervisor cycle. The threads evaluate in their own process meanwhile.
_RETRY_FIRST = 0.5
_RETRY_MOST = 60.0
_clock = time.monotonic
# The reply of a process to a request it could not read back (its arguments
# hold a class only the calling process has, say).
_UNREADABLE = "unreadable"
# The operations a calling thread can run itself when its request cannot
# reach its process: they take everything they need as arguments.
_RUN_HERE = ("evaluate_expression", "run_backtest")
# While processes evaluate, the calling threads hold the interpreter lock in
# short bursts between exchanges; at the default 5 ms a thread is often made
# to give it up mid-burst to another, and every such hand-over is a round of
# the scheduler for each thread waiting. A longer interval lets bursts end
# on their own (measured: 1.16x the evaluations per second with 4 workers).
_SWITCH_INTERVAL = 0.02
_switch = {"pools": 0, "before": None}
_switch_lock = threading.Lock()


def _hold_switch_interval() -> None:
    with _switch_lock:
        if _switch["pools"] == 0:
            _switch["before"] = sys.getswitchinterval()
            sys.setswitchinterval(max(_switch["before"], _SWITCH_INTERVAL))
        _switch["pools"] += 1


def _release_switch_interval() -> None:
    with _switch_lock:
        _switch["pools"] -= 1
        if _switch["pools"] == 0 and _switch["before"] is not None:
            sys.setswitchinterval(_switch["before"])


_SOCKET_BUFFER = 4 << 20  # a whole reply fits: the sender never waits for the reader


def _socket_pair() -> tuple:
    pair = socket.socketpair()
    for sock in pair:
        for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
            try:
                sock.setsockopt(socket.SOL_SOCKET, option, _SOCKET_BUFFER)
            except OSError:
                pass
    return pair


class _Unsendable(Exception):
    """A message that does not pickle; none of it was sent."""


class _Garbled(Exception):
    """A process's answer that is no reply: the process cannot be trusted
    to be in step with its caller any more."""


class _Channel:
    """Framed pickled messages over a stream socket: an 8-byte length, then
    the message, sent with one call. A message is read in as few blocking
    calls as it takes (usually one): in the calling process each one gives
    the interpreter lock away and waits to get it back."""

    _HEADER = struct.Struct("!Q")
    _FIRST = 1 << 16  # read at once with the header
    # Far above any reply (an era's weights, its operators' states): a
    # length beyond it is a garbled header, and allocating it would take
    # the machine's memory before the read waited for bytes that never come.
    _MOST = 1 << 32

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self._buffer = bytearray(self._FIRST)
        self._have = 0  # bytes of the next message already read into _buffer

    def send(self, message: Any) -> None:
        try:
            data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as exc:  # noqa: BLE001 - nothing was sent: the stream is still in step
            raise _Unsendable(f"{type(exc).__name__}: {error_text(exc)}") from exc
        self.send_encoded(data)

    def send_encoded(self, data: bytes) -> None:
        header = self._HEADER.pack(len(data))
        sent = self.sock.sendmsg([header, data])
        # A signal can end the call after part of a message larger than the
        # socket's buffer; the rest follows, or the stream would be out of step.
        if sent < len(header):
            self.sock.sendall(header[sent:])
            sent = len(header)
        if sent < len(header) + len(data):
            self.sock.sendall(memoryview(data)[sent - len(header):])

    def _fill(self, view: memoryview) -> None:
        while view:
            got = self.sock.recv_into(view, len(view), socket.MSG_WAITALL)
            if not got:
                raise EOFError("the other end closed the channel")
            view = view[got:]

    def recv(self) -> Any:
        return pickle.loads(self.recv_bytes())

    def recv_bytes(self) -> bytes:
        """The next message, not decoded."""
        head = self._HEADER.size
        buf = self._buffer
        while self._have < head:
            got = self.sock.recv_into(memoryview(buf)[self._have:])
            if not got:
                raise EOFError("the other end closed the channel")
            self._have += got
        (size,) = self._HEADER.unpack_from(buf)
        if size > self._MOST:
            raise _Garbled(f"a message of {size} bytes announced")
        end = head + size
        if end <= self._have:  # whole, perhaps with the start of the next message
            body = bytes(buf[head:end])
            rest = self._have - end
            buf[:rest] = buf[end:self._have]
            self._have = rest
            return body
        body = bytearray(size)
        got = self._have - head
        body[:got] = buf[head:self._have]
        self._have = 0
        self._fill(memoryview(body)[got:])
        return body

    def poll(self, timeout: float) -> bool:
        return self._have > 0 or bool(select.select([self.sock], [], [], timeout)[0])

    def close(self) -> None:
        self.sock.close()


def _never(value: Any) -> bool:
    return False


# What each status of a reply carries; anything else is no reply of a process in step.
_REPLY_SHAPES = {
    "ok": lambda value: True,
    "packed": lambda value: type(value) is tuple and len(value) == 4,
    "held": lambda value: type(value) is int,
    "error": lambda value: isinstance(value, BaseException),
    _UNREADABLE: lambda value: isinstance(value, str),
}


class _Process:
    """One evaluation process and its socket."""

    def __init__(self, init: bytes) -> None:
        ours, theirs = _socket_pair()
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "tallowmere._runtime.workers", str(theirs.fileno())],
                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
        finally:
            theirs.close()
        self.conn = _Channel(ours)
        self.pid = self.proc.pid
        self.ready = threading.Event()
        self.failed: Optional[str] = None
        self.dead = False
        self.manifest: Any = None  # the manifest object the process last received
        self.lock = threading.Lock()  # one exchange at a time
        # The backtest an evaluation asked for in advance: its call's key,
        # whether its reply is still on the way, and the reply once read.
        self.follow_key: Optional[bytes] = None
        self.follow_due = False
        self.follow_reply: Any = None
        try:
            self.conn.send(init)
        except BaseException:  # a process that never got its spec is no one's: it goes with its socket
            self.conn.close()
            self.proc.kill()
            self.proc.wait()
            raise

    def wait_ready(self) -> None:
        """Block until the process has loaded the era (or failed to: `failed`)."""
        try:
            if not self.conn.poll(_START_TIMEOUT):
                raise TimeoutError(f"no answer within {_START_TIMEOUT:.0f} s")
            status, detail = self.conn.recv()
            if status != "ready":
                self.failed = str(detail)  # the process's error, named already
        except Exception as exc:  # noqa: BLE001 - any failure leaves the process unusable
            self.failed = f"{type(exc).__name__}: {exc}"
        if self.failed:
            self.dead = True
            self.stop(0.0)

    def alive(self) -> bool:
        return not self.dead and self.proc.poll() is None

    def usable(self) -> bool:
        """Not known to be dead (a death shows at the next exchange or check)."""
        return not self.dead

    def _receive(self) -> tuple:
        """The process's next reply; `_Garbled` for one that does not decode
        as a (status, value) pair (EOFError and OSError: the process is gone)."""
        data = self.conn.recv_bytes()  # _Garbled for a length past any reply
        try:
            reply = pickle.loads(data)
        except Exception as exc:  # noqa: BLE001 - any failure to decode, EOFError of a cut pickle included
            raise _Garbled(f"{type(exc).__name__}: {exc}") from None
        if type(reply) is not tuple or len(reply) != 2:
            raise _Garbled(f"a {type(reply).__name__} where a reply was due")
        status, value = reply
        if not _REPLY_SHAPES.get(status, _never)(value):
            raise _Garbled(f"a reply {status!r} carrying a {type(value).__name__}")
        return reply

    def _read_follow(self) -> None:
        if self.follow_due:
            self.follow_due = False
            self.follow_reply = self._receive()

    def exchange(self, message: Any, follow_key: Optional[bytes] = None) -> Any:
        """The reply to `message`. An evaluation sent with `follow_key` also
        has its backtest run at once; its reply waits for `take_follow`."""
        with self.lock, self._in_step():
            self._read_follow()
            # A later call outdates a backtest done in advance; one not taken
            # is not the thread's latest backtest, and the process undoes it.
            untaken = message[0] != _FETCH and self.follow_key is not None
            self.conn.send(message + (untaken,))  # one that does not pickle changes nothing
            follow = self.follow_key, self.follow_reply
            if message[0] != _FETCH:
                self.follow_key = self.follow_reply = None
            reply = self._receive()
            if reply[0] == _UNREADABLE:  # the process changed nothing: the backtest in advance stands
                self.follow_key, self.follow_reply = follow
            if follow_key is not None and reply[0] not in ("error", _UNREADABLE):  # the process ran the backtest too
                self.follow_key, self.follow_due = follow_key, True
            return reply

    def take_follow(self, key: bytes) -> Any:
        """The reply of the backtest done in advance for the call `key`, or None."""
        with self.lock, self._in_step():
            if self.follow_key is None or self.follow_key != key:
                return None
            self._read_follow()
            reply, self.follow_key, self.follow_reply = self.follow_reply, None, None
            return reply

    @contextlib.contextmanager
    def _in_step(self):
        """An exchange cut short (an interrupt while the reply was awaited, a
        reply half read) leaves a reply due that would answer the next
        request: the process is stopped instead. Nothing was sent of a
        message that does not pickle."""
        try:
            yield
        except _Unsendable:
            raise
        except BaseException:
            _stop_garbled(self)
            raise

    def stop(self, timeout: float) -> None:
        self.dead = True
        try:
            if self.lock.acquire(timeout=max(timeout, 0.0)):
                try:
                    self.conn.send((_EXIT,))
                finally:
                    self.lock.release()
        except OSError:
            pass
        try:
            self.conn.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class _Lease:
    """A thread's hold on a process; given back when the thread's local data goes."""

    def __init__(self, pool: "EvaluationWorkers", process: _Process) -> None:
        self._pool = weakref.ref(pool)
        self.process = process
        self.fresh = True  # the process still holds another thread's latest results

    def __del__(self) -> None:
        pool = self._pool()
        if pool is not None:
            pool._give_back(self.process)


_pools: "weakref.WeakSet[EvaluationWorkers]" = weakref.WeakSet()


def _close_inherited_sockets() -> None:
    """In a forked child: its copies of every pool's sockets are closed. A
    process ends when it sees its socket close, which it never did while a
    child that outlived the parent (a long-lived multiprocessing worker, a
    forked server) held a copy. No lock is taken: a thread of the parent
    may have held one at the fork."""
    for pool in list(_pools):
        for process in list(pool._processes):
            try:
                process.conn.close()
            except OSError:
                pass


def _renew_switch_lock() -> None:
    """In a forked child: a new lock for the switch interval's count. A
    thread of the parent that held the old one at the fork never gives the
    child's copy back, and the close of an inherited pool takes it."""
    global _switch_lock
    _switch_lock = threading.Lock()


os.register_at_fork(after_in_child=_close_inherited_sockets)
os.register_at_fork(after_in_child=_renew_switch_lock)


class EvaluationWorkers:
    """`n` evaluation processes for one `RuntimeEvaluationAdapter`."""

    _pid: Optional[int] = None  # the process that started them

    def __init__(self, adapter: Any, n: int) -> None:
        self._adapter = adapter
        self._n = max(int(n), 1)
        self._lock = threading.Lock()
        self._local = threading.local()
        self._processes: list = []
        self._free: list = []
        self._closed = False
        self._start_failures = 0  # in a row; a process that gets ready ends the run
        self._retry_at = 0.0  # no process starts before this time (`_clock`)
        self._init = adapter._worker_spec()
        self._pid = os.getpid()
        _pools.add(self)
        _hold_switch_interval()
        try:
            for _ in range(self._n):
                self._spawn()
        except BaseException:  # the processes already started, and the switch interval, go with it
            self.close(0.0)
            raise

    def _inherited(self) -> bool:
        """A forked child's copy of the pool: its processes and their sockets
        are the parent's, and a request or a stop sent from here would reach
        them in the middle of the parent's own exchanges. The child's threads
        evaluate in the child, and its close only forgets them; no lock is
        taken, since a parent's thread may have held one at the fork."""
        return self._pid is not None and os.getpid() != self._pid

    # -------------------------------------------------------------- processes

    def _spawn(self) -> bool:
        try:
            process = _Process(self._init)
        except OSError as exc:
            log.warning("Could not start an evaluation process: %s; trying again in %.1f s", exc,
                        self._start_failed())
            return False
        with self._lock:
            closed = self._closed
            if not closed:
                self._processes.append(process)
        if closed:  # the pool closed while it started (a supervise racing close): nothing would stop it
            process.stop(0.0)
            return False
        watch = threading.Thread(target=self._await, args=(process,), name=f"evaluation-process-{process.pid}",
                                 daemon=True)
        try:
            watch.start()
        except BaseException as exc:
            # Unwatched, the process never became ready: it held its place
            # for good, neither used nor replaced. A refused thread is a
            # failed start like any other.
            with self._lock:
                if process in self._processes:
                    self._processes.remove(process)
            process.stop(0.0)
            if not isinstance(exc, RuntimeError):
                raise
            log.warning("Could not start an evaluation process: %s; trying again in %.1f s", exc,
                        self._start_failed())
            return False
        return True

    def _start_failed(self) -> float:
        """Count a failed start; the delay before the next one."""
        with self._lock:
            self._start_failures += 1
            # The doubling stops at the cap: 2.0 ** 1024 overflowed (after some
            # 17 hours of failed starts a minute apart), so no delay was set
            # and a process was started and failed at every supervisor cycle.
            doublings = min(self._start_failures - 1, 64)
            delay = min(_RETRY_FIRST * 2.0 ** doublings, _RETRY_MOST)
            self._retry_at = _clock() + delay
        return delay

    def _await(self, process: _Process) -> None:
        # `ready` is set once the start is counted: `supervise` replaces a
        # failed process only then, after the delay that its failure set.
        try:
            process.wait_ready()
            if process.failed:
                with self._lock:
                    closed = self._closed
                if not closed:  # one the pool's close stopped while it loaded did not fail, and nothing follows
                    log.warning("Evaluation process %s did not start: %s; trying again in %.1f s", process.pid,
                                process.failed, self._start_failed())
                return
            with self._lock:
                self._start_failures = 0
                if not self._closed and process in self._processes:
                    self._free.append(process)
        finally:
            process.ready.set()

    def _give_back(self, process: _Process) -> None:
        if self._inherited():
            return
        with self._lock:
            if not self._closed and process.alive() and process in self._processes and process not in self._free:
                self._free.append(process)

    def supervise(self) -> int:
        """Start a new process for each one that died, or failed to start
        once its delay is over; the number started."""
        if self._inherited():
            return 0
        with self._lock:
            if self._closed:
                return 0
            dead = [p for p in self._processes if p.ready.is_set() and not p.alive()]
            for p in dead:
                self._processes.remove(p)
                if p in self._free:
                    self._free.remove(p)
        for p in dead:
            if not p.failed:  # a failed start was reported when it failed
                log.warning("Evaluation process %s exited (exit status %s)", p.pid, p.proc.poll())
            p.stop(0.0)
        with self._lock:
            missing = self._n - len(self._processes)
            if self._closed or missing <= 0 or _clock() < self._retry_at:
                return 0
        return sum(self._spawn() for _ in range(missing))

    def close(self, timeout: float = 2.0) -> None:
        if self._inherited():
            if not self._closed:
                self._closed = True
                self._processes, self._free = [], []
                _release_switch_interval()
            return
        with self._lock:
            if self._closed:
                return
            self._closed = True
            processes, self._processes, self._free = self._processes, [], []
        _release_switch_interval()
        for p in processes:
            p.stop(timeout)

    @property
    def pids(self) -> list:
        with self._lock:
            return [p.pid for p in self._processes if p.alive()]

    # -------------------------------------------------------------- calls

    def _lease(self) -> Optional[_Lease]:
        if self._inherited():
            return None
        lease = getattr(self._local, "lease", None)
        if lease is not None and lease.process.usable():
            return lease
        self._local.lease = None
        with self._lock:
            if self._closed:
                return None
            while self._free:
                process = self._free.pop()
                if process.usable():
                    lease = _Lease(self, process)
                    self._local.lease = lease
                    return lease
        return None

    def call(self, op: str, args: tuple, kwargs: dict, follow: Optional[dict] = None) -> tuple:
        """(True, result) of `op` run by the calling thread's process, or
        (False, None) when the thread has none (the caller runs it itself).
        An evaluation given `follow` (run_backtest's keywords) has the
        process run that backtest straight after it, so the thread's next
        run_backtest of the same call is answered without a request."""
        lease = self._lease()
        if lease is None:
            return False, None
        process = lease.process
        manifest = self._adapter.current_manifest()
        try:
            reply = None
            if op == "run_backtest" and manifest is process.manifest:
                reply = process.take_follow(_call_key(args, kwargs))
            if reply is None:
                snapshot = None
                if manifest is not process.manifest:
                    snapshot = self._adapter._manifest_snapshot()
                if follow is None:
                    reply = process.exchange((op, args, kwargs, snapshot, lease.fresh, None))
                else:  # the key is the pickled arguments of the backtest: they travel as it
                    follow_key = _call_key(args, follow)
                    reply = process.exchange((op, None, kwargs, snapshot, lease.fresh, follow_key), follow_key)
                if reply[0] == _UNREADABLE:  # the process changed nothing
                    return self._not_crossed(op, reply[1])
                if snapshot is not None:
                    process.manifest = manifest
        except (EOFError, OSError) as exc:
            process.dead = True
            self._local.lease = None
            raise RuntimeError(f"The evaluation process {process.pid} exited during {op}: "
                               f"{type(exc).__name__}: {exc}") from None
        except _Garbled as exc:
            _stop_garbled(process)  # before the lease goes: a lease given back frees a live process
            self._local.lease = None
            raise RuntimeError(f"The evaluation process {process.pid} answered no reply during {op} ({exc}); "
                               "it was stopped") from None
        except _Unsendable as exc:
            return self._not_crossed(op, str(exc))
        lease.fresh = False
        status, value = reply
        if status == "packed":
            return True, _unpacked(value)
        if status == "held":
            return True, _RemoteEvaluation(process, value)
        if status == "ok":
            return True, value
        raise value

    @staticmethod
    def _not_crossed(op: str, detail: str) -> tuple:
        """A request that cannot travel to the process, or be read there: an
        evaluation or backtest runs in the calling thread, which computes
        the same; the others need the backtest the process holds."""
        if op in _RUN_HERE:
            return False, None
        raise TypeError(f"The arguments of {op} cannot be passed to the evaluation process: {detail}")


def _stop_garbled(process: _Process) -> None:
    """End a process whose stream is out of step; `supervise` starts another."""
    process.dead = True
    try:
        process.proc.kill()
    except OSError:
        pass


def _call_key(args: tuple, kwargs: dict) -> bytes:
    try:
        return pickle.dumps((args, kwargs), protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as exc:  # noqa: BLE001 - nothing was sent
        raise _Unsendable(f"{type(exc).__name__}: {error_text(exc)}") from exc


class _RemoteEvaluation:
    """An evaluation's result as its process holds it: fetched whole on the
    first use of any of its fields (a search uses none, so its weights and
    operator states never cross), until that process evaluates again."""

    __slots__ = ("_process", "_token", "_value")

    def __init__(self, process: _Process, token: int) -> None:
        self._process, self._token, self._value = process, token, None

    def _result(self) -> Any:
        if self._value is None:
            process = self._process
            try:
                status, value = process.exchange((_FETCH, (self._token,), {}, None, False, None))
            except (EOFError, OSError) as exc:
                process.dead = True
                raise RuntimeError(f"The evaluation process {process.pid} exited before the evaluation's "
                                   f"result was read: {type(exc).__name__}: {exc}") from None
            except _Garbled as exc:
                _stop_garbled(process)
                raise RuntimeError(f"The evaluation process {process.pid} answered no reply while the "
                                   f"evaluation's result was read ({exc}); it was stopped") from None
            if status != "ok":
                raise value
            self._value = value
        return self._value

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        return getattr(self._result(), name)

    def __repr__(self) -> str:
        return repr(self._result())

    def __reduce__(self):
        return self._result().__reduce__()


class _LazyStates(Mapping):
    """An evaluation's saved operator states as they came from the process:
    one pickled blob, decoded on first use (a search never reads them)."""

    __slots__ = ("_blob", "_value")

    def __init__(self, blob: bytes) -> None:
        self._blob, self._value = blob, None

    def _states(self) -> dict:
        if self._value is None:
            self._value, self._blob = pickle.loads(self._blob), None
        return self._value

    def __getitem__(self, key: Any) -> Any:
        return self._states()[key]

    def __iter__(self):
        return iter(self._states())

    def __len__(self) -> int:
        return len(self._states())

    def __repr__(self) -> str:
        return repr(self._states())

    def __reduce__(self):
        if self._value is None:
            return (_LazyStates, (self._blob,))
        return (dict, (self._value,))


def _with_lazy_states(result: Any) -> Any:
    states = getattr(result, "function_states", None)
    if not isinstance(states, dict) or not dataclasses.is_dataclass(result):
        return result
    return dataclasses.replace(result, function_states=_LazyStates(pickle.dumps(states, pickle.HIGHEST_PROTOCOL)))


# A backtest's reply travels as plain values ("packed"): its fields without
# their names, its statistics likewise and its PnL series as its raw buffer
# (the ordinary form names three classes, each looked up by name at both
# ends, and an array's own form carries its dtype and rebuilds through two
# Python calls). What arrives equals what was sent, field for field; a
# result of another shape (a subclass, an attribute added or removed) keeps
# the ordinary form.
_RESULT_FIELDS = tuple(f.name for f in dataclasses.fields(BacktestResult))
_STATS_FIELDS = tuple(f.name for f in dataclasses.fields(BacktestStats))
_STATS_AT, _PNL_AT = _RESULT_FIELDS.index("stats"), _RESULT_FIELDS.index("factor_pnl")
_F8 = np.dtype(np.float64)
_new = object.__new__


def _plain_f8(dtype: np.dtype) -> bool:
    return dtype is _F8 or (dtype == _F8 and dtype.metadata is None)


def _ok_reply(value: Any) -> tuple:
    if type(value) is not BacktestResult:
        return ("ok", value)
    state = value.__dict__
    stats = state.get("stats")
    if tuple(state) != _RESULT_FIELDS or type(stats) is not BacktestStats or tuple(stats.__dict__) != _STATS_FIELDS:
        return ("ok", value)
    values = list(state.values())
    values[_STATS_AT] = None
    pnl = values[_PNL_AT]
    buffer = shape = None
    # A plain float64 array: its buffer arrives as a bytearray (bytes when it
    # is read-only), as in the array's own protocol-5 form.
    if type(pnl) is np.ndarray and _plain_f8(pnl.dtype) and pnl.flags.c_contiguous:
        values[_PNL_AT], buffer = None, pickle.PickleBuffer(pnl)
        shape = None if pnl.ndim == 1 else pnl.shape
    return ("packed", (values, tuple(stats.__dict__.values()), buffer, shape))


def _unpacked(packed: tuple) -> BacktestResult:
    values, stats_values, buffer, shape = packed
    stats = _new(BacktestStats)
    stats.__dict__.update(zip(_STATS_FIELDS, stats_values))
    result = _new(BacktestResult)
    state = result.__dict__
    state.update(zip(_RESULT_FIELDS, values))
    state["stats"] = stats
    if buffer is not None:
        array = np.frombuffer(buffer, _F8)
        state["factor_pnl"] = array if shape is None else array.reshape(shape)
    return result


# ------------------------------------------------------------------ the process side

def _build(spec: dict) -> Any:
    from tallowmere._runtime import per_era
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    data_dir, manifest = spec["data_dir"], spec["manifest"]
    per_era.verify_module_file(data_dir, manifest, per_era.BACKTESTER_KIND, required=True)
    # The loader also runs the era data module when its file is there: it is
    # checked too, since the calling process's check does not cover a file
    # replaced since.
    per_era.verify_module_file(data_dir, manifest, per_era.VAULT_KIND, required=False)
    raw = per_era.load_per_era_backtester(data_dir)
    adapter = RuntimeEvaluationAdapter(
        data_dir=data_dir, cycle_charter=spec["cycle_charter"], raw_backtester=raw, vault=None, manifest=manifest,
        raw_vocabulary=spec["raw_vocabulary"], valid_universe_id=spec["valid_universe_id"], registry=None)
    adapter._reconstructed_era = spec["era_id"]  # the calling process opened the era
    return adapter


def _error_reply(exc: BaseException) -> tuple:
    exc.add_note("in evaluation process " + str(os.getpid()) + ":\n" +
                 "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)).rstrip())
    try:
        # Rebuilt here too: one whose __init__ takes other arguments than its
        # args pickles, but would fail to decode in the calling process.
        pickle.loads(pickle.dumps(exc, protocol=pickle.HIGHEST_PROTOCOL))
        return ("error", exc)
    except Exception:  # noqa: BLE001 - an exception that does not pickle travels as its text
        return ("error", RuntimeError(f"{type(exc).__name__}: {error_text(exc)}"))


def _serve(fd: int) -> None:
    conn = _Channel(socket.socket(fileno=fd))
    try:
        spec = conn.recv()
        adapter = _build(spec)
    except EOFError:
        return
    except BaseException as exc:  # noqa: BLE001 - reported to the calling process
        conn.send(("failed", f"{type(exc).__name__}: {error_text(exc)}"))
        return
    conn.send(("ready", None))
    held: tuple = (0, None)  # (token, result) of the latest evaluation
    prior = None  # the thread's latest backtest before the one run in advance
    while True:
        try:
            message = conn.recv()
            if message[0] == _EXIT:
                return
            op, args, kwargs, manifest, fresh, follow, untaken = message
            if follow is not None:  # an evaluation's arguments and its backtest's keywords, pickled
                args, follow = pickle.loads(follow)
        except (EOFError, OSError, _Garbled):  # gone, or out of step: nothing more can be read
            return
        except Exception as exc:  # noqa: BLE001 - read whole, so the stream is in step; the caller decides
            conn.send((_UNREADABLE, f"{type(exc).__name__}: {error_text(exc)}"))
            continue
        if manifest is not None:
            adapter._manifest = manifest
        if untaken:  # the caller never asked for the backtest run in advance
            adapter._local.backtest = prior
        if fresh:
            adapter._local = threading.local()
        try:
            if op == _FETCH:
                if args[0] != held[0] or held[1] is None:
                    raise RuntimeError("The evaluation's result is no longer held by its process "
                                       "(it has evaluated again since)")
                reply = ("ok", _with_lazy_states(held[1]))
            elif op not in FORWARDED:
                raise ValueError(f"not an evaluation operation: {op!r}")
            else:
                value = getattr(adapter, op)(*args, **kwargs)
                if op == "evaluate_expression":  # the result stays here; its token goes back
                    held = (held[0] + 1, value)
                    reply = ("held", held[0])
                else:
                    reply = _ok_reply(value)
        except Exception as exc:  # noqa: BLE001 - every failure goes back to the caller
            reply = _error_reply(exc)
            follow = None
        if not _reply(conn, reply):
            follow = None  # the caller has this call's error, and waits for no backtest
        if follow is not None:
            # The evaluation just done is this call's: its key is not worked out again.
            adapter._local.repeat = op == "evaluate_expression"
            prior = getattr(adapter._local, "backtest", None)
            try:
                reply = _ok_reply(adapter.run_backtest(*args, **follow))
            except Exception as exc:  # noqa: BLE001 - as the backtest asked for on its own
                reply = _error_reply(exc)
            finally:
                adapter._local.repeat = False
            _reply(conn, reply)


def _reply(conn: _Channel, reply: tuple) -> bool:
    """Send `reply`; False when it did not pickle and its error went instead.
    Pickling fails with more than PicklingError (TypeError for a lock, say):
    any such failure is the call's, not the process's."""
    try:
        data = pickle.dumps(reply, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as exc:  # noqa: BLE001 - see above
        conn.send(_error_reply(exc))
        return False
    conn.send_encoded(data)
    return True


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Served by the module under its own name, so what it sends unpickles there.
    from tallowmere._runtime import workers

    workers._serve(int(sys.argv[1]))
