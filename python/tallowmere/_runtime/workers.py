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
import traceback
import weakref
from collections.abc import Mapping
from typing import Any, Optional

__all__ = ["EvaluationWorkers"]

log = logging.getLogger("tallowmere._runtime.workers")

# The operations a process runs for a calling thread.
FORWARDED = ("evaluate_expression", "run_backtest", "correlate_per_pool", "compute_mi_per_pool")
_EXIT = "exit"
_START_TIMEOUT = 120.0


class _Channel:
    """Framed pickled messages over a stream socket: an 8-byte length, then
    the message, sent with one call and read into one buffer."""

    _HEADER = struct.Struct("!Q")

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self._header = bytearray(self._HEADER.size)

    def send(self, message: Any) -> None:
        data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
        self.sock.sendmsg([self._HEADER.pack(len(data)), data])

    def _fill(self, view: memoryview) -> None:
        while view:
            got = self.sock.recv_into(view)
            if not got:
                raise EOFError("the other end closed the channel")
            view = view[got:]

    def recv(self) -> Any:
        self._fill(memoryview(self._header))
        (size,) = self._HEADER.unpack(self._header)
        body = bytearray(size)
        self._fill(memoryview(body))
        return pickle.loads(body)

    def poll(self, timeout: float) -> bool:
        return bool(select.select([self.sock], [], [], timeout)[0])

    def close(self) -> None:
        self.sock.close()


class _Process:
    """One evaluation process and its socket."""

    def __init__(self, init: bytes) -> None:
        ours, theirs = socket.socketpair()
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
        self.conn.send(init)

    def wait_ready(self) -> None:
        """Block until the process has loaded the era (or failed to)."""
        try:
            if not self.conn.poll(_START_TIMEOUT):
                raise TimeoutError(f"no answer within {_START_TIMEOUT:.0f} s")
            status, detail = self.conn.recv()
            if status != "ready":
                raise RuntimeError(detail)
        except Exception as exc:  # noqa: BLE001 - any failure leaves the process unusable
            self.failed = f"{type(exc).__name__}: {exc}"
            self.dead = True
            self.stop(0.0)
        finally:
            self.ready.set()

    def alive(self) -> bool:
        return not self.dead and self.proc.poll() is None

    def usable(self) -> bool:
        """Not known to be dead (a death shows at the next exchange or check)."""
        return not self.dead

    def exchange(self, message: Any) -> Any:
        with self.lock:
            self.conn.send(message)
            return self.conn.recv()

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


class EvaluationWorkers:
    """`n` evaluation processes for one `RuntimeEvaluationAdapter`."""

    def __init__(self, adapter: Any, n: int) -> None:
        self._adapter = adapter
        self._n = max(int(n), 1)
        self._lock = threading.Lock()
        self._local = threading.local()
        self._processes: list = []
        self._free: list = []
        self._closed = False
        self._init = adapter._worker_spec()
        for _ in range(self._n):
            self._spawn()

    # -------------------------------------------------------------- processes

    def _spawn(self) -> None:
        try:
            process = _Process(self._init)
        except OSError as exc:
            log.warning("Could not start an evaluation process: %s", exc)
            return
        self._processes.append(process)
        threading.Thread(target=self._await, args=(process,), name=f"evaluation-process-{process.pid}",
                         daemon=True).start()

    def _await(self, process: _Process) -> None:
        process.wait_ready()
        if process.failed:
            log.warning("Evaluation process %s did not start: %s", process.pid, process.failed)
            return
        with self._lock:
            if not self._closed and process in self._processes:
                self._free.append(process)

    def _give_back(self, process: _Process) -> None:
        with self._lock:
            if not self._closed and process.alive() and process in self._processes and process not in self._free:
                self._free.append(process)

    def supervise(self) -> int:
        """Start a new process for each one that died; the number started."""
        with self._lock:
            if self._closed:
                return 0
            dead = [p for p in self._processes if p.ready.is_set() and not p.alive()]
            for p in dead:
                self._processes.remove(p)
                if p in self._free:
                    self._free.remove(p)
        for p in dead:
            log.warning("Evaluation process %s exited (%s); starting another",
                        p.pid, p.failed or f"exit status {p.proc.poll()}")
            p.stop(0.0)
            self._spawn()
        return len(dead)

    def close(self, timeout: float = 2.0) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            processes, self._processes, self._free = self._processes, [], []
        for p in processes:
            p.stop(timeout)

    @property
    def pids(self) -> list:
        with self._lock:
            return [p.pid for p in self._processes if p.alive()]

    # -------------------------------------------------------------- calls

    def _lease(self) -> Optional[_Lease]:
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

    def call(self, op: str, args: tuple, kwargs: dict) -> tuple:
        """(True, result) of `op` run by the calling thread's process, or
        (False, None) when the thread has none (the caller runs it itself)."""
        lease = self._lease()
        if lease is None:
            return False, None
        process = lease.process
        manifest = self._adapter.current_manifest()
        snapshot = None
        if manifest is not process.manifest:
            snapshot = self._adapter._manifest_snapshot()
        try:
            status, value = process.exchange((op, args, kwargs, snapshot, lease.fresh))
        except (EOFError, OSError) as exc:
            process.dead = True
            self._local.lease = None
            raise RuntimeError(f"The evaluation process {process.pid} exited during {op}: "
                               f"{type(exc).__name__}: {exc}") from None
        if snapshot is not None:
            process.manifest = manifest
        lease.fresh = False
        if status == "ok":
            return True, value
        raise value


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


# ------------------------------------------------------------------ the process side

def _build(spec: dict) -> Any:
    from tallowmere._runtime import per_era
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    data_dir, manifest = spec["data_dir"], spec["manifest"]
    per_era.verify_module_file(data_dir, manifest, per_era.BACKTESTER_KIND, required=True)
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
        pickle.dumps(exc, protocol=pickle.HIGHEST_PROTOCOL)
        return ("error", exc)
    except Exception:  # noqa: BLE001 - an exception that does not pickle travels as its text
        return ("error", RuntimeError(f"{type(exc).__name__}: {exc}"))


def _serve(fd: int) -> None:
    conn = _Channel(socket.socket(fileno=fd))
    try:
        spec = conn.recv()
        adapter = _build(spec)
    except EOFError:
        return
    except BaseException as exc:  # noqa: BLE001 - reported to the calling process
        conn.send(("failed", f"{type(exc).__name__}: {exc}"))
        return
    conn.send(("ready", None))
    while True:
        try:
            message = conn.recv()
        except (EOFError, OSError):
            return
        if message[0] == _EXIT:
            return
        op, args, kwargs, manifest, fresh = message
        if manifest is not None:
            adapter._manifest = manifest
        if fresh:
            adapter._local = threading.local()
        try:
            if op not in FORWARDED:
                raise ValueError(f"not an evaluation operation: {op!r}")
            value = getattr(adapter, op)(*args, **kwargs)
            if op == "evaluate_expression":
                value = _with_lazy_states(value)
            reply = ("ok", value)
        except Exception as exc:  # noqa: BLE001 - every failure goes back to the caller
            reply = _error_reply(exc)
        try:
            conn.send(reply)
        except pickle.PicklingError as exc:
            conn.send(_error_reply(exc))


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Served by the module under its own name, so what it sends unpickles there.
    from tallowmere._runtime import workers

    workers._serve(int(sys.argv[1]))
