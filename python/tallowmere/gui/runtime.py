"""The GUI's runtime: backtest jobs over the simulation module, and the current
era's configuration, features and functions.

``GuiRuntime`` is what the local server keeps as ``app.state.runtime`` and the
GUI routes call, from several worker threads at once. A job runs the
simulation entry (``rehearse_alpha`` or ``simulate_strategy`` of
``tallowmere.rehearse_alpha``, looked up by dotted name when the job runs, or
the ``simulate`` callable given) on a small thread pool and keeps its answer as
plain JSON-ready mappings. The era is read from the local runtime
(the one given, or ``tallowmere._runtime.get_runtime()`` when it is of the
same data directory); without one, from the synced files of the data directory (``cycle_charter.json`` and the
universe's ``vocabulary.json``).

Job status words: "queued", "running", "completed", "failed", "cancelled".
"""

from __future__ import annotations

import concurrent.futures
import heapq
import importlib
import itertools
import json
import math
import numbers
import os
import threading
import time
import uuid
from typing import Any, Callable, Mapping, Optional

SIMULATION_MODULE = "tallowmere.rehearse_alpha"
DEFAULT_UNIVERSE_ID = "hltop100"
FINISHED = ("completed", "failed", "cancelled")
# Phases of a simulation handle's status, in the order a run passes them.
_PHASES = ("syncing", "initializing", "evaluating", "backtesting", "computing_mi", "complete")
# Finished jobs kept for status and result calls; older ones are dropped first.
MAX_FINISHED_JOBS = 256
# Levels of objects and arrays a synced file may nest: an era's files use a
# handful, and the answers' encoder gives up at about 255 (a bare 500).
MAX_SYNCED_NESTING = 128


def json_text(text: str) -> str:
    """`text` as a JSON answer can carry it: the lone surrogates of a name
    whose bytes are no UTF-8 (a data directory's path in an error) shown as
    escapes ("\\xff"); such text could not be rendered, and the request ended
    in a 500. Other text is returned as it is."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate that no file name decodes to
        raw = text.encode("utf-8", "backslashreplace")
    return raw.decode("utf-8", "backslashreplace")


def json_safe(value: Any) -> Any:
    """A copy of `value` that JSON can carry: text keys, lists for arrays and
    tuples, plain numbers, None for NaN and the infinities, text without lone
    surrogates."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return json_text(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, Mapping):
        return {json_text(str(k)): json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [json_safe(v) for v in value]
    tolist = getattr(value, "tolist", None)  # numpy arrays and scalars
    if callable(tolist):
        plain = tolist()
        if type(plain) is type(value):  # a long double scalar has no plain form: tolist() gives itself
            return json_safe(float(value)) if isinstance(value, numbers.Real) else json_text(str(value))
        return json_safe(plain)
    if hasattr(value, "__dataclass_fields__"):
        return {name: json_safe(getattr(value, name, None)) for name in value.__dataclass_fields__}
    if hasattr(value, "__dict__"):
        return {k: json_safe(v) for k, v in vars(value).items() if not k.startswith("_")}
    return json_text(str(value))


class _Job:
    __slots__ = ("id", "seq", "status", "progress", "error", "created_at", "started_at", "completed_at",
                 "graph", "expression_type", "universe_id", "future", "handle", "result")

    def __init__(self, graph: Mapping, expression_type: str, universe_id: Optional[str], seq: int = 0) -> None:
        self.id = uuid.uuid4().hex
        self.seq = seq  # submission order
        self.status = "queued"
        self.progress = 0.0
        self.error: Optional[str] = None
        self.created_at = time.time()
        self.started_at: Optional[float] = None
        self.completed_at: Optional[float] = None
        self.graph = graph
        self.expression_type = expression_type
        self.universe_id = universe_id
        self.future: Optional[concurrent.futures.Future] = None
        self.handle: Any = None
        self.result: Optional[dict] = None

    def record(self) -> dict:
        return {"id": self.id, "status": self.status, "progress": self.progress, "error": self.error,
                "created_at": self.created_at, "started_at": self.started_at, "completed_at": self.completed_at}


class GuiRuntime:
    """Backtest jobs and era views for the GUI routes; every method is thread-safe."""

    def __init__(self, runtime: Any = None, *, data_dir: Optional[os.PathLike | str] = None,
                 simulate: Optional[Callable[..., Any]] = None, simulation_module: str = SIMULATION_MODULE,
                 signal_pool_id: Optional[str] = None, strategy_pool_id: Optional[str] = None,
                 record: bool = False, max_workers: int = 2) -> None:
        if max_workers < 1:
            raise ValueError(f"max_workers must be at least 1, got {max_workers}")
        self._runtime = runtime
        self._data_dir = os.path.abspath(os.path.expanduser(os.fspath(data_dir))) if data_dir is not None else None
        self._simulate = simulate
        self._simulation_module = simulation_module
        self._pool_ids = {"signal": signal_pool_id, "strategy": strategy_pool_id}
        # GUI backtests are previews: they reach the ledger only when asked to.
        self._record = bool(record)
        self._lock = threading.Lock()
        self._jobs: dict[str, _Job] = {}
        # Finished jobs as (submission order, id), oldest on top: forgetting
        # the oldest costs the jobs forgotten, not a pass over every job kept,
        # which made each submission slower by the jobs already queued.
        self._finished: list[tuple[int, str]] = []
        self._seq = itertools.count()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=max_workers,
                                                           thread_name_prefix="gui-backtest")

    # ------------------------------------------------------------------ jobs

    def submit_simulation(self, graph_dict: Mapping, expression_type: str = "signal",
                          universe_id: Optional[str] = None) -> str:
        """Queue one backtest of `graph_dict`; returns the job id at once."""
        with self._lock:
            job = _Job(graph_dict, expression_type, universe_id, next(self._seq))
            self._jobs[job.id] = job
            self._forget_old_jobs()
        try:
            future = self._pool.submit(self._run, job)
        except BaseException:
            # Not taken (the runtime is closed): no job may stay "queued" for
            # ever. Nor may it run later: the pool queues the job before it
            # starts the thread that the OS may refuse, and a worker free
            # later would take it from the queue.
            with self._lock:
                job.status = "failed"
                self._jobs.pop(job.id, None)
            raise
        with self._lock:
            job.future = future
            # A close() between the pool's taking the job and this line found
            # no future to look at; the job its shutdown dropped never runs.
            if job.status == "queued" and future.cancelled():
                job.status = "cancelled"
                job.completed_at = time.time()
                self._note_finished(job)
        return job.id

    def get_job_status(self, job_id: str) -> Optional[dict]:
        with self._lock:
            job = self._jobs.get(job_id)
            if job is None:
                return None
            handle, status = job.handle, job.status
        if status == "running" and handle is not None:
            progress = self._handle_progress(handle)
            with self._lock:
                if job.status == "running" and progress is not None:
                    job.progress = max(job.progress, progress)
        with self._lock:
            return job.record()

    def get_job_result(self, job_id: str) -> Optional[dict]:
        with self._lock:
            job = self._jobs.get(job_id)
            return None if job is None or job.result is None else json.loads(json.dumps(job.result))

    def cancel_job(self, job_id: str) -> bool:
        """Cancel a queued or running job; False for an unknown or finished one."""
        with self._lock:
            job = self._jobs.get(job_id)
            if job is None or job.status in FINISHED:
                return False
            job.status = "cancelled"
            job.completed_at = time.time()
            self._note_finished(job)
            handle, future = job.handle, job.future
        if future is not None:
            future.cancel()
        if handle is not None:
            try:
                cancel = getattr(handle, "cancel", None)
                if callable(cancel):
                    cancel()
            except Exception:  # the job is marked cancelled either way; its answer is dropped
                pass
        return True

    def close(self, wait: bool = True, *, cancel_jobs: bool = False) -> None:
        """Stop taking jobs; running ones finish, queued ones are cancelled, or
        with `cancel_jobs` every unfinished job is cancelled first."""
        if cancel_jobs:
            with self._lock:
                unfinished = [j.id for j in self._jobs.values() if j.status not in FINISHED]
            for job_id in unfinished:
                self.cancel_job(job_id)
        self._pool.shutdown(wait=False, cancel_futures=True)
        # The shutdown dropped the jobs still waiting for a worker: they never
        # run, so none may be polled as "queued" for ever (nor while the
        # running ones are waited for).
        now = time.time()
        with self._lock:
            for job in self._jobs.values():
                if job.status == "queued" and job.future is not None and job.future.cancelled():
                    job.status = "cancelled"
                    job.completed_at = now
                    self._note_finished(job)
        if wait:
            self._pool.shutdown(wait=True)

    def _note_finished(self, job: _Job) -> None:
        # Under the lock, once per job: at its one change to a finished status.
        heapq.heappush(self._finished, (job.seq, job.id))

    def _forget_old_jobs(self) -> None:
        # Oldest first by submission order, not by `created_at`: after the
        # wall clock is stepped back the newest jobs carry the earliest
        # times, and a result just finished would be dropped first.
        while len(self._finished) > MAX_FINISHED_JOBS:
            _, job_id = heapq.heappop(self._finished)
            self._jobs.pop(job_id, None)

    @staticmethod
    def _handle_progress(handle: Any) -> Optional[float]:
        # Whatever the handle reports, or raises while it is read, the status
        # poll still answers: an unreadable phase leaves the progress as it was.
        try:
            status = getattr(handle, "status", None)
            if not callable(status):
                return None
            snap = status()
            phase = getattr(snap, "phase", "")
            if phase not in _PHASES:
                return None
            step = _PHASES.index(phase)
        except Exception:
            return None
        try:
            within = float(getattr(snap, "progress", 0.0) or 0.0)
        except Exception:
            # A progress that is no number (or none a float holds) says
            # nothing within the phase.
            within = 0.0
        within = min(max(within, 0.0), 1.0) if math.isfinite(within) else 0.0
        return min(0.99, (step + within) / len(_PHASES))

    def _entry(self, expression_type: str) -> tuple[Callable[..., Any], str, str]:
        kind = str(expression_type).lower()
        if kind not in ("signal", "strategy"):
            raise ValueError(f"expression_type must be 'signal' or 'strategy', got {expression_type!r}")
        pool_param = f"{kind}_pool_id"
        if self._simulate is not None:
            return self._simulate, pool_param, kind
        module = importlib.import_module(self._simulation_module)
        return getattr(module, "rehearse_alpha" if kind == "signal" else "simulate_strategy"), pool_param, kind

    def _pool_id(self, kind: str) -> str:
        if self._pool_ids[kind]:
            return self._pool_ids[kind]
        charter = self._charter()
        pool = charter.get(f"{kind}_pool_id")
        if not pool:
            pools = charter.get(f"{kind}_pools") or []
            first = pools[0] if pools else None
            pool = first.get("name") if isinstance(first, Mapping) else first
        if not pool:
            raise ValueError(f"the current era has no {kind} pool to backtest against")
        return str(pool)

    def _universe(self, universe_id: Optional[str]) -> Optional[str]:
        if universe_id:
            return universe_id
        runtime = self._local_runtime()
        return getattr(runtime, "valid_universe_id", None) or DEFAULT_UNIVERSE_ID

    def _run(self, job: _Job) -> None:
        with self._lock:
            if job.status != "queued":
                return
            job.status = "running"
            job.started_at = time.time()
        try:
            entry, pool_param, kind = self._entry(job.expression_type)
            handle = entry(job.graph, self._universe(job.universe_id), **{pool_param: self._pool_id(kind)},
                           record=self._record, return_series=True)
            with self._lock:
                job.handle = handle
                cancelled = job.status == "cancelled"
            if cancelled and callable(getattr(handle, "cancel", None)):
                handle.cancel()
            answer = self._result_record(handle.result())
        except BaseException as exc:
            # An exit request or interrupt raised by the simulation ends the
            # job too: a job left "running" would be polled for ever.
            error = _error_text(exc)
            with self._lock:
                if job.status == "running":
                    job.status = "failed"
                    job.error = error
                    job.completed_at = time.time()
                    self._note_finished(job)
            if not isinstance(exc, Exception):
                raise
            return
        with self._lock:
            if job.status == "running":
                job.result = answer
                job.status = "completed"
                job.progress = 1.0
                job.completed_at = time.time()
                self._note_finished(job)

    @staticmethod
    def _result_record(result: Any) -> dict:
        stats = json_safe(getattr(result, "stats", None))
        statistics = dict(stats) if isinstance(stats, dict) else {}
        correlation = json_safe(getattr(result, "is_correlation", None))
        if correlation is not None:
            statistics["correlation"] = correlation
        thresholds = {name: json_safe(getattr(result, name, None))
                      for name in ("passed", "structural_failed", "failure_reason", "failure_detail",
                                   "rejection_reason", "mi_score", "mi_passed", "is_pnl_mi",
                                   "was_diagnostic_only", "pool_id", "pool_kind")}
        per_column = json_safe(getattr(result, "per_column_stats", None))
        return {"statistics": statistics,
                "per_column_stats": per_column if isinstance(per_column, dict) else None,
                "threshold_results": thresholds,
                "pnl_matrix": GuiRuntime._pnl_matrix(result)}

    @staticmethod
    def _pnl_matrix(result: Any) -> Optional[dict]:
        """Profit and loss by column: {column: [values]}."""
        series = getattr(result, "portfolio_returns", None)
        if isinstance(series, Mapping):
            return {json_text(str(k)): json_safe(v) for k, v in series.items()}
        if isinstance(series, (list, tuple)) and all(isinstance(r, Mapping) for r in series):
            columns: dict[str, list] = {}
            for row in series:
                for k in row:
                    columns.setdefault(json_text(str(k)), [])
            for row in series:
                # Looked up by the column's text: a row keyed 2 holds column "2".
                named = {json_text(str(k)): v for k, v in row.items()}
                for k in columns:
                    columns[k].append(json_safe(named.get(k)))
            return columns
        factor = getattr(result, "factor_pnl", None)
        return {"factor_pnl": json_safe(factor)} if factor is not None else None

    # ------------------------------------------------------------------- era

    def _local_runtime(self) -> Any:
        if self._runtime is not None:
            return self._runtime
        try:
            from tallowmere import _runtime
        except ImportError:
            return None
        runtime = _runtime.get_runtime()
        # The process's runtime may be another data directory's (a notebook
        # that bootstrapped one and serves another): that era is not this one.
        if runtime is not None and self._data_dir is not None:
            theirs = getattr(runtime, "data_dir", None)
            try:
                same = theirs is not None and os.path.realpath(os.fspath(theirs)) == os.path.realpath(self._data_dir)
            except (TypeError, ValueError):
                same = False
            if not same:
                return None
        return runtime

    def _charter(self) -> dict:
        runtime = self._local_runtime()
        if runtime is not None and getattr(runtime, "cycle_charter", None) is not None:
            return dict(runtime.cycle_charter)
        return _read_synced_object(self._synced_file("cycle_charter.json"))

    def _synced_file(self, *parts: str) -> str:
        if self._data_dir is None:
            from tallowmere.errors import SdkRuntimeNotReadyError
            raise SdkRuntimeNotReadyError()
        path = os.path.join(self._data_dir, *parts)
        if not os.path.isfile(path):
            from tallowmere.errors import SdkRuntimeNotReadyError
            raise SdkRuntimeNotReadyError(f"The era's data is not synced: {path} is missing")
        return path

    def _vocabulary(self) -> dict:
        runtime = self._local_runtime()
        if runtime is not None and callable(getattr(runtime, "load_vocabulary", None)):
            return runtime.load_vocabulary(runtime.era_id)
        charter = self._charter()
        universe = charter.get("valid_universe_id") or "hltop100"
        if (not isinstance(universe, str) or universe in (".", "..") or "/" in universe or "\\" in universe
                or "\0" in universe):
            # The synced charter is unusable as it stands, as a half-written one is:
            # the era routes answer 503 with the cause, not a bare 500.
            from tallowmere.errors import SdkRuntimeNotReadyError
            where = os.path.join(self._data_dir, "cycle_charter.json") if self._data_dir else "the era"
            raise SdkRuntimeNotReadyError(f"The era's data is not usable: {where} names an unsafe "
                                          f"universe id {universe!r}")
        return _read_synced_object(self._synced_file("features", universe, "vocabulary.json"))

    def get_cycle_charter(self) -> dict:
        """The current era's configuration (JSON-ready copy)."""
        return json_safe(self._charter())

    def get_features(self) -> list[str]:
        """Names of the current era's features, in vocabulary order."""
        # Text like a plain entry's, whatever the name holds: the route answers
        # a list of texts, and one number or null there made it a bare 500.
        return [json_text(str(e["name"] if isinstance(e, Mapping) else e))
                for e in _entries(self._vocabulary().get("features"))]

    def get_functions(self) -> list[dict]:
        """The rotations, filtrations and reductions of the current era, one mapping each."""
        vocab = self._vocabulary()
        out = []
        for tree in ("rotations", "filtrations", "reductions"):
            for entry in _entries(vocab.get(tree)):
                item = dict(entry) if isinstance(entry, Mapping) else {"name": str(entry)}
                item.setdefault("function_type", tree[:-1])
                out.append(json_safe(item))
        return out


def _error_text(exc: BaseException) -> str:
    """A failed job's message: the error's text (an exit request's or an
    interrupt's repr), else its type's name. An error whose text cannot be
    had (its __str__ raises) left the job "failed" without a message or an
    end time, and never forgotten."""
    try:
        text = (str(exc) or type(exc).__name__) if isinstance(exc, Exception) else repr(exc)
    except Exception:
        text = type(exc).__name__
    return json_text(text)


def _read_synced_object(path: str) -> dict:
    """The JSON object of a synced file. One that a sync left half written,
    that cannot be read, or that is not an object, is the data directory's state (sync again), not a
    fault of the server: the same error as a missing file."""
    try:
        with open(path, encoding="utf-8") as fh:
            value = json.load(fh)
    except (ValueError, RecursionError) as exc:  # not UTF-8, not JSON
        value, problem = None, f"{path} is not valid JSON ({exc})"
    except OSError as exc:
        # A file there that cannot be read (another user's sync left it
        # unreadable, an I/O error) ended the request in a bare 500.
        value, problem = None, f"{path} cannot be read ({exc.strerror or exc})"
    else:
        if not isinstance(value, dict):
            problem = f"{path} holds no JSON object"
        elif _nested_deeper_than(value, MAX_SYNCED_NESTING):
            problem = f"{path} is nested more than {MAX_SYNCED_NESTING} levels deep"
        else:
            problem = None
    if problem is not None:
        from tallowmere.errors import SdkRuntimeNotReadyError
        raise SdkRuntimeNotReadyError(f"The era's data is not usable: {problem}")
    return value


def _nested_deeper_than(value: Any, limit: int) -> bool:
    """Whether `value` (parsed JSON) nests more than `limit` objects and arrays; walked without recursion."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else None
        if children is None:
            continue
        if depth > limit:
            return True
        stack.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return False


def _entries(tree: Any) -> list:
    """The leaf entries of a vocabulary tree ({family: {subfamily: [entries]}}, or a plain list)."""
    if tree is None:
        return []
    if isinstance(tree, Mapping):
        if "name" in tree and not isinstance(tree.get("name"), Mapping):
            return [tree]
        return [e for sub in tree.values() for e in _entries(sub)]
    if isinstance(tree, (list, tuple)):
        return [e for sub in tree for e in _entries(sub)]
    return [tree]
