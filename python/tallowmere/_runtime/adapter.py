"""The per-era evaluator of the local runtime: `RuntimeEvaluationAdapter`.

It evaluates expression graphs with batch orchestration (`lot_conductor`)
and the evaluator (`formula_runner`) over the synced era's verified feature
files (a strategy also over the weight files of the era's useful signals),
books the weights against the era's returns (`backtest`), and keeps, per
thread, the latest backtest, which the correlation and MI calls pair with.
docs/local-runtime.md describes every call and result.
"""

from __future__ import annotations

import copy
import json
import math
import os
import threading
import time
import types
import weakref
from collections.abc import Mapping
from typing import Any, Iterable, Optional

import numpy as np

from tallowmere._runtime import backtest as _backtest
from tallowmere._runtime import charter as _charter
from tallowmere._runtime import per_era as _per_era
from tallowmere._runtime.era_vault import VaultError
from tallowmere.sync import IntegrityError
from tallowmere.sync import Manifest as _SyncedManifest
from tallowmere.errors import RuntimeEraChangedError
from tallowmere.utils.error_text import error_text

__all__ = ["RuntimeEvaluationAdapter", "NotReconstructedError", "EraChangedError"]

DEFAULT_PNL_COLUMNS = ("gross_returns", "net_returns")
_FREQUENCY_ROWS_PER_YEAR = {"1d": 365.0, "1h": 8760.0, "1m": 525600.0, "1min": 525600.0}
_DEFAULT_MAX_FEATURES_PER_SIGNAL = 10
_BUILD_REGISTRY = object()


class NotReconstructedError(RuntimeError):
    """An evaluation before the era's data was reconstructed (or after the era changed)."""


class EraChangedError(NotReconstructedError, RuntimeEraChangedError):
    """An evaluation after the synced data moved to another era than this runtime's."""


def _mapping(value: Any) -> bool:
    """isinstance(value, Mapping), without the abstract class's check for a
    plain dict or for the sync's manifest record (a plain class, read by attribute)."""
    kind = type(value)
    return kind is dict or (kind is not _SyncedManifest and isinstance(value, Mapping))


def _plain(value: Any) -> Any:
    """A private copy of a graph node without the evaluator's cache keys."""
    kind = type(value)
    if kind is dict or (kind not in (list, tuple, str, int, float, bool) and isinstance(value, Mapping)):
        return {k: _plain(v) for k, v in value.items() if not (type(k) is str and k.startswith("_"))}
    if kind is list or kind is tuple:
        return [_plain(v) for v in value]
    return value


def root_node(graph: Any) -> dict:
    """The root node of `graph`, given as {"root": node} or as the bare root node."""
    if _mapping(graph) and set(graph) == {"root"}:
        graph = graph["root"]
    if not _mapping(graph) or "type" not in graph:
        raise ValueError("graph must be a mapping: {'root': node} or the root node itself (with a 'type')")
    copy = _plain_copier()
    copied = copy(graph) if copy is not None else None
    return _plain(graph) if copied is None else copied  # None: a graph the native copy leaves to _plain


def _feature_leaves(node: Any) -> set:
    names, stack = set(), [node]
    while stack:
        n = stack.pop()
        if type(n) is dict:
            if n.get("type") == "feature" and isinstance(n.get("node"), str):
                names.add(n["node"])
            stack.extend(n.get("children") or ())
    return names


def _has_filtration(node: Any) -> bool:
    stack = [node]
    while stack:
        n = stack.pop()
        if type(n) is dict:  # a private copy (_plain): plain dicts and lists only
            if n.get("type") == "filtration":
                return True
            stack.extend(n.get("children") or ())
    return False


_KEY_ENCODER = json.JSONEncoder(sort_keys=True, default=repr)


def _key(*parts: Any) -> str:
    """json.dumps(parts, sort_keys=True, default=repr), without building an encoder per call."""
    return _KEY_ENCODER.encode(parts)


# How a caller's graph stands to an evaluated graph's private copy, by their key texts.
_DIFFERENT, _SAME, _UNKNOWN = 0, 1, -1


def _compare_graph(graph: Any, copy: Any) -> int:
    """_SAME when `graph` (as given to root_node) keys as its private copy
    `copy` did; _DIFFERENT when both are plain throughout (their key texts
    cannot fail) and key differently; _UNKNOWN where that is not known
    (then both are keyed in full)."""
    compare = _plain_comparison()
    if compare is None or type(graph) is not dict:
        return _UNKNOWN
    if len(graph) == 1 and "root" in graph:
        graph = graph["root"]
    return compare(graph, copy)


def _native(name: str) -> Any:
    """A graph helper of the batch conductor's module; None in a build without it."""
    found = _NATIVE.get(name, _UNSET)
    if found is _UNSET:
        try:
            from tallowmere.simulator_engine import lot_conductor
        except ImportError:  # every graph is copied and keyed in Python
            lot_conductor = None
        found = _NATIVE[name] = getattr(lot_conductor, name, None)
    return found


def _plain_comparison() -> Any:
    return _native("_compare_plain_graph")


def _plain_copier() -> Any:
    return _native("_plain_graph_copy")


_UNSET = object()
_NATIVE: dict = {}
_NO_GRAPH: dict = {}


_ATOMS = (str, int, float, bool, type(None))


def _own_copy(mp: Mapping[str, Any]) -> dict:
    """copy.deepcopy(dict(mp)); a dict of texts to plain values in one shallow
    copy (a deep copy keeps such values as they are)."""
    if type(mp) is dict and all(type(k) is str and type(v) in _ATOMS for k, v in mp.items()):
        return dict(mp)
    return copy.deepcopy(dict(mp))


def _number(value: Any) -> bool:
    return type(value) in (int, float)


def _real(value: Any) -> bool:
    """A number a caller may hand over as a bound: int or float, numpy's
    scalars of either kind included (a threshold taken from an array); no
    boolean."""
    return (isinstance(value, (int, float, np.integer, np.floating))
            and not isinstance(value, (bool, np.bool_)))


def _finite(value: Any) -> bool:
    # An infinity from a synced file is no setting: as a factor it made every
    # Sharpe ratio infinite, as a row count it failed the int conversion. An
    # integer past a float's range is the same, written out in digits; its
    # test raised OverflowError and failed the runtime's construction.
    if not _number(value):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


# File systems stamp times in steps (a clock tick where they keep
# nanoseconds, 1 s on ext3, 2 s on FAT), so a rewrite in place within one
# step of a read can keep every field of the file's state. A check, matrix or
# table is therefore kept only for a state whose times lie far enough behind
# the clock: 3 s where the change time (which only the kernel sets) shows
# whole milliseconds, else 100 ms. A recent file is read again at each use.
_COARSE_SETTLED_NS = 3_000_000_000
_FINE_SETTLED_NS = 100_000_000
_now_ns = time.time_ns


def _file_state(st: os.stat_result) -> tuple:
    """A file's identity and times: the change time moves with every write
    and with every setting of the times (a rewrite that puts the old
    modification time back included)."""
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _settled(st: os.stat_result) -> bool:
    wait = _COARSE_SETTLED_NS if st.st_ctime_ns % 1_000_000 == 0 else _FINE_SETTLED_NS
    return max(st.st_mtime_ns, st.st_ctime_ns) <= _now_ns() - wait


_adapters: "weakref.WeakSet[RuntimeEvaluationAdapter]" = weakref.WeakSet()


def _renew_adapter_locks() -> None:
    """In a forked child: every evaluator gets a new lock. One that a thread
    of the parent held at the fork is never given back in the child, whose
    own evaluations (it evaluates itself) then waited for it forever."""
    for adapter in list(_adapters):
        adapter._lock = threading.Lock()


os.register_at_fork(after_in_child=_renew_adapter_locks)


class _UniverseData:
    """What the evaluation of one universe reads: its files and two matrices."""

    def __init__(self, uid: str, feature_dir: str, checksums: Any, features: tuple, veil: np.ndarray,
                 returns: np.ndarray) -> None:
        self.uid, self.feature_dir, self.checksums, self.features = uid, feature_dir, checksums, features
        self.veil, self.returns = veil, returns


class _LastBacktest:
    def __init__(self, series: dict, start: int, universe_id: str, strategy: bool = False) -> None:
        self.series, self.start, self.universe_id, self.strategy = series, start, universe_id, strategy


USEFUL_SIGNAL_KIND = "useful_signal_weights"
_FOUND_TREES = {False: ("found_signals", "found_signal_is_pnl", "signal_pool_id"),
                True: ("found_strategies", "found_strategy_is_pnl", "strategy_pool_id")}


class RuntimeEvaluationAdapter:
    """The evaluator of one era (see docs/local-runtime.md)."""

    def __init__(self, *, data_dir: Any, cycle_charter: Any, raw_backtester: Any = None, vault: Any = None,
                 manifest: Any = None, dag_inspector: Any = None, lot_conductor_cls: Any = None,
                 compute_search_plan: Any = None, expression_type_cls: Any = None, formula_runner: Any = None,
                 registry: Any = None, raw_vocabulary: Any = None, valid_universe_id: Optional[str] = None,
                 auth: Any = None, sync_manager: Any = None) -> None:
        if not data_dir:
            raise ValueError("data_dir is required")
        self.data_dir = os.fspath(data_dir)
        self._manifest = manifest
        self.sync_manager = sync_manager
        found = self._manifest_field("found_signals")
        self.cycle_charter = _charter.sdk_cycle_charter_from_dict(
            cycle_charter, found_signals=found if isinstance(found, Mapping) else None, validate=False)
        self.era_id = self.cycle_charter["era_id"]
        self.raw_backtester = raw_backtester
        self.vault = vault
        self.raw_vocabulary = raw_vocabulary if isinstance(raw_vocabulary, Mapping) else {}
        self.valid_universe_id = (valid_universe_id or self.cycle_charter.get("valid_universe_id")
                                  or self.raw_vocabulary.get("valid_universe_id")
                                  or _charter.DEFAULT_VALID_UNIVERSE_ID)
        self.auth = auth
        self.dag_inspector = dag_inspector
        if None in (lot_conductor_cls, compute_search_plan, expression_type_cls, formula_runner):
            from tallowmere._runtime.library import _import_batch_runtime

            lot_conductor_cls, compute_search_plan, expression_type_cls, formula_runner = _import_batch_runtime()
        self._lot_conductor_cls = lot_conductor_cls
        self.compute_search_plan = compute_search_plan
        self._expression_type = expression_type_cls
        self._formula_runner = formula_runner
        columns = self.cycle_charter.get("evaluation_pnl_columns")
        # A tuple names the columns as a list does (the search reads either).
        self.pnl_columns = tuple(columns) if isinstance(columns, (list, tuple)) and columns else DEFAULT_PNL_COLUMNS
        self.primary_pnl_column = self.pnl_columns[0]
        self.annualization = self._annualization()
        self.cost_rate = self._cost_rate()
        self._lock = threading.Lock()
        _adapters.add(self)
        self._local = threading.local()
        self._reconstructed_era: Optional[int] = None
        self._universes: dict = {}
        self._file_cache: dict = {}
        self._plans: dict = {}
        self._conductors: dict = {}
        self._workers: Any = None
        self._own_registry = registry is None or (_is_empty_vault(registry))
        self.registry = self._registry(registry)

    # ------------------------------------------------------------ era settings

    def _disk_manifest(self) -> Mapping[str, Any]:
        """manifest.json of the data directory (re-read when the file changes), or {}."""
        path = os.path.join(self.data_dir, "manifest.json")
        try:
            st = os.stat(path)
        except OSError:
            return {}
        key = _file_state(st)
        cached = getattr(self, "_disk_manifest_cache", None)
        if cached is None or cached[0] != key or not cached[2]:
            with _per_era._open_regular(path) as fh:  # a pipe there would hold every evaluation
                data = json.loads(fh.read().decode("utf-8"))
            cached = (key, data if isinstance(data, Mapping) else {}, _settled(st))
            self._disk_manifest_cache = cached
        return cached[1]

    def _manifest_field(self, name: str, default: Any = None) -> Any:
        """A field of the current manifest; the file table and the found and
        useful signal tables that it lacks (onboarding's local manifest) come
        from manifest.json."""
        manifest = self.current_manifest()
        value = manifest.get(name) if _mapping(manifest) else getattr(manifest, name, None)
        if not value and name in ("files", "found_signals", "found_strategies", "useful_signals"):
            value = self._disk_manifest().get(name) or value
        return default if value is None else value

    def current_manifest(self) -> Any:
        """The sync manager's current manifest, else the manifest given at construction."""
        getter = getattr(self.sync_manager, "get_manifest", None)
        live = getter() if callable(getter) else None
        return live if live is not None else self._manifest

    def _files(self) -> Mapping[str, Any]:
        files = self._manifest_field("files", {})
        return files if _mapping(files) else {}

    def _annualization(self) -> float:
        af = self.cycle_charter.get("annualization_factor")
        if _finite(af) and af > 0:
            return float(af)
        return _FREQUENCY_ROWS_PER_YEAR.get(str(self.cycle_charter.get("frequency")), 365.0)

    def _cost_rate(self) -> float:
        bps = 0.0
        for engines, param in ((_charter.pnl_engines_with_overrides(self.cycle_charter), "fee_bps"),
                               (self.cycle_charter.get("cost_engines") or (), "bps")):
            for engine in engines:
                params = engine.get("params") if isinstance(engine, Mapping) else None
                value = params.get(param) if isinstance(params, Mapping) else None
                if _finite(value):
                    bps += float(value)
        return bps / 10000.0

    def _meta_rows(self, key: str) -> Optional[int]:
        meta = self.raw_vocabulary.get("metadata")
        value = meta.get(key) if isinstance(meta, Mapping) else None
        return int(value) if _finite(value) and value > 0 else None

    def _window(self, total: int) -> tuple:
        """Rows of the signal in-sample epoch: [0, metadata.t_signal_is), all rows without it."""
        t_signal = self._meta_rows("t_signal_is")
        return 0, int(t_signal if t_signal is not None and t_signal <= total else total)

    def _strategy_window(self, total: int) -> tuple:
        """Rows of the strategy in-sample epoch: [t_signal_is, t_signal_is + t_strategy_is)."""
        start = self._window(total)[1]
        t_strategy = self._meta_rows("t_strategy_is")
        if t_strategy is None or start >= total:
            return 0, total
        return start, min(total, start + t_strategy)

    def _n_alloc(self) -> int:
        meta = self.raw_vocabulary.get("metadata")
        n = meta.get("n_instruments") if isinstance(meta, Mapping) else None
        if _finite(n) and n > 0:
            return int(n)
        return int(self._veil(self.valid_universe_id).shape[1])

    def _registry(self, registry: Any) -> Any:
        from tallowmere.operator_vault import OperatorVault

        if registry is None or (isinstance(registry, OperatorVault) and not registry.list_all()):
            from tallowmere._runtime.library import build_aliased_store

            return build_aliased_store(n_alloc=self._n_alloc())
        return registry

    def make_lot_conductor_cls(self) -> Any:
        return self._lot_conductor_cls

    # ------------------------------------------------------------ evaluation processes

    def start_worker_processes(self, n: int) -> bool:
        """Run evaluations, backtests, correlation and MI of up to `n` calling
        threads in worker processes (tallowmere._runtime.workers); False when
        this runtime cannot (a caller's own operator store, an era not yet
        reconstructed). Starting again replaces the processes."""
        if not self._own_registry or self._reconstructed_era != self.era_id:
            return False
        # One caller on one core gains nothing from a second process, only the exchanges.
        if n <= 1 and len(os.sched_getaffinity(0)) < 2:
            return False
        from tallowmere._runtime.workers import EvaluationWorkers

        self.stop_worker_processes()
        self._workers = EvaluationWorkers(self, n)
        return True

    def stop_worker_processes(self) -> None:
        """Stop the evaluation processes; calls then run in this process again."""
        workers, self._workers = self._workers, None
        if workers is not None:
            workers.close()

    def supervise_worker_processes(self) -> int:
        """Start another process for each evaluation process that died."""
        workers = self._workers
        return workers.supervise() if workers is not None else 0

    def _worker_spec(self) -> dict:
        return {"data_dir": self.data_dir, "cycle_charter": self.cycle_charter, "manifest": self._manifest_snapshot(),
                "raw_vocabulary": dict(self.raw_vocabulary), "valid_universe_id": self.valid_universe_id,
                "era_id": self.era_id}

    def _manifest_snapshot(self) -> dict:
        """What an evaluation process reads of the current manifest."""
        found = self._manifest_field("found_signals", {})
        return {"era_id": _charter_era(self.current_manifest()), "files": dict(self._files()),
                "found_signals": dict(found) if isinstance(found, Mapping) else {}}

    def _forward(self, op: str, args: tuple, kwargs: dict, follow: Optional[dict] = None) -> tuple:
        workers = self._workers
        if workers is None:
            return False, None
        return workers.call(op, args, kwargs, follow)

    # ------------------------------------------------------------ vault and reconstruction

    def _era_arg(self, era_id: Any) -> int:
        if isinstance(era_id, bool) or not isinstance(era_id, int):
            raise TypeError(f"era_id must be an integer era id, got {type(era_id).__name__}")
        if era_id != self.era_id:
            raise VaultError(f"era mismatch: this runtime holds era {self.era_id}, not era {era_id}")
        return era_id

    def initialize_era_vault(self, *, shuffle_blob: Any, wallet_secret: Any, era_id: Any) -> None:
        """Open the era vault; a repeat with the same credentials is no error."""
        era = self._era_arg(era_id)
        if self.vault is None:
            raise RuntimeError("The runtime has no era vault")
        try:
            self.vault.initialize(shuffle_blob, wallet_secret, era)
        except Exception as exc:  # the vault's repeat marker; anything else is a refusal
            if "vault already initialized" not in error_text(exc):
                raise
        self.vault.init_if_needed(era)

    def init_reconstruction(self, *, shuffle_blob: Any, wallet_secret: Any, era_id: Any) -> None:
        """Make the era's data evaluable; the vault must hold the era with these credentials."""
        era = self._era_arg(era_id)
        verify = getattr(self.vault, "verify", None)
        if not (callable(verify) and verify(shuffle_blob, wallet_secret, era)):
            self.initialize_era_vault(shuffle_blob=shuffle_blob, wallet_secret=wallet_secret, era_id=era)
        with self._lock:
            self._reconstructed_era = era

    @property
    def reconstructed_era_id(self) -> Optional[int]:
        return self._reconstructed_era

    def _require_ready(self) -> None:
        if self._reconstructed_era != self.era_id:
            raise NotReconstructedError(
                f"The data of era {self.era_id} is not reconstructed: call init_reconstruction(shuffle_blob=..., "
                f"wallet_secret=..., era_id={self.era_id}) first")
        synced = _charter_era(self.current_manifest())
        if synced is not None and synced != self.era_id:
            raise EraChangedError(
                f"The synced data is era {synced}, this runtime holds era {self.era_id}: bootstrap the runtime again")

    # ------------------------------------------------------------ files

    def _verified(self, rel: str, kind: Optional[str] = None) -> str:
        """The local path of a manifest file whose size and digest match (checked once per file state)."""
        return self._verified_state(rel, kind, self._files())[0]

    def _verified_state(self, rel: str, kind: Optional[str], files: Mapping[str, Any]) -> tuple:
        """(path, stat) of a verified manifest file of `files`; the stat is the state that was checked."""
        entry = files.get(rel)
        if not _mapping(entry) or (kind is not None and entry.get("kind") != kind):
            raise FileNotFoundError(f"The era's manifest lists no {kind or 'file'} {rel}")
        path = os.path.join(self.data_dir, rel)
        st = os.stat(path)
        key = ("sha", path, *_file_state(st), entry.get("sha256"))
        if key not in self._file_cache:
            digest, _size = _per_era._sha256_file(path)
            if digest != entry.get("sha256"):
                raise IntegrityError(f"{rel} does not match the manifest: sha256 {digest}, "
                                     f"manifest {entry.get('sha256')}")
            if _settled(st):
                self._file_cache[key] = True
        return path, st

    def reconstruct_feature(self, file_path: Any, valid_universe_id: Optional[str] = None) -> np.ndarray:
        """The (T, N_alloc) matrix of a feature file, read once per file state (read-only)."""
        self._require_ready()
        path = os.fspath(file_path)
        st = os.stat(path)
        key = ("matrix", path, *_file_state(st))
        matrix = self._file_cache.get(key)
        if matrix is None:
            reader = getattr(self.raw_backtester, "reconstruct_feature", None)
            if not callable(reader):
                reader = _per_era._reconstruct_feature
            matrix = np.ascontiguousarray(reader(path, valid_universe_id), dtype=np.float64)
            matrix.setflags(write=False)
            if _settled(st):
                self._file_cache[key] = matrix
        return matrix

    def _veil(self, uid: str) -> np.ndarray:
        rel = f"roster_veils/{uid}/roster_veil.arrow"
        from tallowmere._runtime.feature_files import read_feature_file

        return read_feature_file(self._verified(rel, "roster_veil"))

    def _universe(self, universe_id: Any) -> str:
        uid = self.valid_universe_id if universe_id in (None, "") else universe_id
        if not isinstance(uid, str):
            raise ValueError(f"universe_id must be a text, got {type(uid).__name__}")
        if uid not in self.universe_ids():
            raise ValueError(f"Unknown universe_id {uid!r}: era {self.era_id} holds data for "
                             f"{sorted(self.universe_ids())}")
        return uid

    def universe_ids(self) -> set:
        """The universes whose roster veil the manifest lists."""
        files = self._files()
        cached = getattr(self, "_universe_ids_cache", None)
        if cached is not None and cached[0] is files and cached[1] == len(files):
            return cached[2]
        out = set()
        for rel, entry in files.items():
            parts = str(rel).split("/")
            if len(parts) == 3 and parts[0] == "roster_veils" and isinstance(entry, Mapping) \
                    and entry.get("kind") == "roster_veil":
                out.add(parts[1])
        self._universe_ids_cache = (files, len(files), out)
        return out

    def _universe_data(self, uid: str) -> _UniverseData:
        with self._lock:
            data = self._universes.get(uid)
        if data is not None:
            return data
        from tallowmere.simulator_engine._types import Manifest

        prefix = f"features/{uid}/"
        checksums = {}
        for rel, entry in self._files().items():
            rel = str(rel)
            if rel.startswith(prefix) and rel.endswith(".arrow") and isinstance(entry, Mapping) \
                    and entry.get("kind") == "feature" and "/" not in rel[len(prefix):]:
                checksums[rel[len(prefix):-len(".arrow")]] = {"sha256": entry.get("sha256")}
        features = tuple(sorted(checksums))
        veil = self._veil(uid)
        suffix = self.cycle_charter.get("returns_feature_hash")
        returns_name = next((f for f in features if suffix and f.endswith(f"_{suffix}")), None)
        if returns_name is None:
            raise RuntimeError(f"Era {self.era_id} names no returns feature for universe {uid!r} "
                               f"(returns_feature_hash {suffix!r})")
        path = self._verified(f"{prefix}{returns_name}.arrow", "feature")
        returns = self.reconstruct_feature(path, uid)
        data = _UniverseData(uid, os.path.join(self.data_dir, "features", uid), Manifest(checksums),
                             features, veil, returns)
        with self._lock:
            self._universes.setdefault(uid, data)
        return data

    # ------------------------------------------------------------ evaluation

    def _plan(self, etype: Any, rows: int, n_alloc: int, signals: int = 1) -> Any:
        key = (etype, rows, n_alloc, signals)
        plan = self._plans.get(key)
        if plan is None:
            limit = self.cycle_charter.get("max_features_per_signal")
            sizes = types.SimpleNamespace(
                T=rows, N_alloc=n_alloc, P=len(self.pnl_columns),
                # An infinite limit failed every evaluation's plan with an OverflowError.
                max_features_per_signal=limit if _finite(limit) and limit > 0 else _DEFAULT_MAX_FEATURES_PER_SIGNAL,
                max_signals_per_strategy=max(1, signals))
            plan = self.compute_search_plan(etype, sizes, 1)
            self._plans[key] = plan
        return plan

    def _conductor(self, etype: Any, rows: int, data: _UniverseData) -> Any:
        """The batch conductor of a universe's rows [0, rows) (it keeps no state between evaluations)."""
        key = (etype, rows, data.uid)
        cls, runner = self._lot_conductor_cls, self._formula_runner
        kept = self._conductors.get(key)
        if kept is not None and kept[0] is cls and kept[1] is runner and kept[2] is data:
            return kept[3]
        conductor = cls(self._plan(etype, rows, data.veil.shape[1]), data.feature_dir, manifest=data.checksums,
                        backtester=self, formula_runner=runner, valid_universe_id=data.uid)
        self._conductors[key] = (cls, runner, data, conductor)
        return conductor

    def strategy_pool(self) -> Optional[Mapping[str, Any]]:
        """The era's strategy pool: "strategy_pool_id", else the first one."""
        pools = [p for p in self.cycle_charter.get("strategy_pools") or () if isinstance(p, Mapping)]
        wanted = self.cycle_charter.get("strategy_pool_id")
        return next((p for p in pools if wanted and p.get("name") == wanted), pools[0] if pools else None)

    def useful_signals(self, universe_id: Any = None) -> dict:
        """{signal id: metadata} of the era's useful signals that a strategy
        of the era's strategy pool may combine: those of its signal pool, in
        the universe, whose weight file the manifest lists."""
        uid = self._universe(universe_id)
        pool = self.strategy_pool()
        linked = pool.get("signal_pool_name") if pool else None
        listed = self._manifest_field("useful_signals", {})
        files = self._files()
        out = {}
        for sid in sorted(listed) if isinstance(listed, Mapping) else ():
            entry = listed[sid]
            if not isinstance(entry, Mapping) or not _safe_id(sid):
                continue
            if linked and entry.get("signal_pool_id") not in (None, linked):
                continue
            if entry.get("universe_id") not in (None, uid):
                continue
            rel = f"useful_signals/{sid}.arrow"
            if not isinstance(files.get(rel), Mapping) or files[rel].get("kind") != USEFUL_SIGNAL_KIND:
                continue
            meta = dict(entry.get("metadata") or {}) if isinstance(entry.get("metadata"), Mapping) else {}
            meta.setdefault("signal_id", str(sid))
            meta.setdefault("signal_pool_id", entry.get("signal_pool_id"))
            out[str(sid)] = meta
        return out

    def _evaluate(self, graph: Any, metaparameters: Any, transform_pipeline: Any, universe_id: Any) -> tuple:
        self._require_ready()
        if getattr(self._local, "repeat", False):  # the latest call again (an evaluation process's follow-up)
            self._local.repeat = False
            last = self._local.evaluation
            if last is not None:
                return last[1:6]
        last = getattr(self._local, "evaluation", None)
        seen = _compare_graph(graph, _NO_GRAPH if last is None else last[6])
        if last is not None and seen == _SAME:
            # The graph just evaluated (this object or an equal one): its copy stands.
            node, strategy = last[6], last[5]
        else:
            node = root_node(graph)
            strategy = _has_filtration(node)
        uid = self._universe(universe_id)
        if transform_pipeline is None:
            pipeline = list(self.cycle_charter.get("transform_pipeline") or [])
        else:
            pipeline = list(transform_pipeline)
        mp = {} if metaparameters is None else metaparameters
        if not _mapping(mp):
            raise ValueError(f"metaparameters must be a mapping, got {type(mp).__name__}")
        # The key, _key(node, mp, pipeline, uid), in two parts: a list's text
        # is its items' texts in order, so the pair is equal exactly when the
        # whole text is. The graph's part is written only where the
        # comparison above cannot tell (None: not written, and the graph is
        # plain, so writing it cannot fail).
        rest = self._rest_key(mp, pipeline, uid)
        if last is not None and seen == _SAME:
            if last[0][1] == rest:
                return last[1:6]
            key = (last[0][0], rest)
        elif seen == _DIFFERENT:
            key = (None, rest)
        else:
            key = (_key(node), rest)
            if last is not None:
                held = last[0][0] if last[0][0] is not None else _key(_plain(last[6]))
                if (held, last[0][1]) == key:
                    return last[1:6]
        data = self._universe_data(uid)
        total = data.veil.shape[0]
        if strategy:
            window = self._strategy_window(total)
            result = self._evaluate_strategy(node, data, window[1], mp, pipeline)
        else:
            window = self._window(total)
            stop = window[1]
            etype = self._expression_type.SIGNAL
            conductor = self._conductor(etype, stop, data)
            result = conductor.evaluate(node, etype, registry=self.registry, universe=data.veil[:stop],
                                        metaparameters=_own_copy(mp), transform_pipeline=pipeline,
                                        column_labels=list(self.pnl_columns))
        weights = self._own_weights(self._pool_weights(result))
        self._local.evaluation = (key, result, weights, uid, window, strategy, node)
        return result, weights, uid, window, strategy

    def _rest_key(self, mp: Any, pipeline: list, uid: str) -> str:
        """_key(mp, pipeline, uid). A search passes the same metaparameters
        and pipeline at every call: the thread's last text is given again
        while the parts are, type by type and item by item, the values read
        back from that text (so their text is that text); otherwise it is
        written again."""
        parts = (mp, pipeline, uid)
        same = _native("_same_key_parts")
        kept = getattr(self._local, "rest_key", None)
        if kept is not None and kept[1] is not _UNSET and same(parts, kept[1]):
            return kept[0]
        text = _KEY_ENCODER.encode(parts)
        if same is None or (kept is not None and kept[0] == text):
            return text
        try:
            back = json.loads(text)
        except (ValueError, RecursionError):  # a text json reads back otherwise is never kept
            back = _UNSET
        self._local.rest_key = (text, back if back is not _UNSET and same(parts, back) else _UNSET)
        return text

    def _own_weights(self, weights: Any) -> np.ndarray:
        """The thread's own, read-only copy of an evaluation's weights.

        Only the thread's latest evaluation holds it, and the booking reads
        it into a copy of its own, so the copy goes into a buffer the thread
        keeps: a fresh array of an era's rows costs its pages' first touch at
        every evaluation. The era's own booking may keep what it is given, so
        with one every copy is new."""
        book = getattr(self.raw_backtester, "run_backtest_matrix", None)
        if type(weights) is not np.ndarray or weights.dtype != np.float64 or (
                callable(book) and book is not _backtest.run_backtest_matrix):
            own = np.array(weights, dtype=np.float64)
            own.setflags(write=False)
            return own
        own = getattr(self._local, "weights", None)
        if own is None or own.shape != weights.shape:
            own = np.empty(weights.shape, dtype=np.float64)
        self._local.weights = None  # a copy cut short is nobody's
        own.setflags(write=True)
        np.copyto(own, weights)
        own.setflags(write=False)
        self._local.weights = own
        return own

    def _booking_buffer(self, shape: tuple) -> np.ndarray:
        """This thread's buffer for weights booked and not handed out."""
        buf = getattr(self._local, "booking", None)
        if buf is None or buf.shape != shape:
            buf = self._local.booking = np.empty(shape, dtype=np.float64)
        return buf

    def _strategy_registry(self, signals: int) -> Any:
        """The store shaped for reductions over `signals` signals (kept per count)."""
        shape = getattr(self.registry, "with_shape", None)
        if not callable(shape):
            return self.registry
        with self._lock:
            cache = self.__dict__.setdefault("_shaped_registries", {})
            store = cache.get(signals)
            if store is None:
                store = cache[signals] = shape(N_alloc=self._n_alloc(), A=signals)
        return store

    def _evaluate_strategy(self, node: dict, data: _UniverseData, stop: int, mp: Mapping[str, Any],
                           pipeline: list) -> Any:
        """A strategy over the era's useful signals, rows [0, stop) in one
        piece: each signal with its verified weights and the PnL they book,
        which stateful reductions weigh. The returns stand as the context's
        feature, so a strategy that reads no feature still has its rows."""
        from tallowmere.simulator_engine._types import UsefulSignal

        useful = self.useful_signals(data.uid)
        if not useful:
            raise ValueError(f"Era {self.era_id} lists no useful signals for the strategies of universe {data.uid!r}")
        returns = data.returns[:stop]
        signals = {}
        for sid, meta in useful.items():
            path = self._verified(f"useful_signals/{sid}.arrow", USEFUL_SIGNAL_KIND)
            weights = self.reconstruct_feature(path, data.uid)[:stop]
            if weights.shape != returns.shape:
                raise ValueError(f"Useful signal {sid!r} has weights of shape {weights.shape}, the era {returns.shape}")
            _stats, _per_column, series, _ = _backtest.run_backtest_matrix(
                weights, returns, columns=self.pnl_columns, primary=self.primary_pnl_column,
                cost_rate=self.cost_rate, annualization=self.annualization)
            pnl = np.column_stack([series[c] for c in self.pnl_columns])
            signals[sid] = UsefulSignal(weights=weights, pnl=pnl, metadata=meta)
        returns_name = next(f for f in data.features if f.endswith(f"_{self.cycle_charter.get('returns_feature_hash')}"))
        feature_index = {returns_name: 0}
        if any(leaf not in feature_index for leaf in _feature_leaves(node)):
            feature_index.update({f: i for i, f in enumerate(sorted(_feature_leaves(node) - {returns_name}), 1)})
        features = [returns] + [self.reconstruct_feature(self._verified(f"features/{data.uid}/{f}.arrow", "feature"),
                                                         data.uid)[:stop]
                                for f in sorted(feature_index, key=feature_index.get)[1:]]
        context = self._formula_runner.EvaluationContext(
            tuple(features), feature_index, useful_signals=signals, registry=self._strategy_registry(len(signals)),
            universe=data.veil[:stop], metaparameters=_own_copy(mp), transform_pipeline=pipeline,
            column_labels=list(self.pnl_columns))
        return self._formula_runner.evaluate(node, context)

    def _pool_weights(self, result: Any) -> np.ndarray:
        per_pool = getattr(result, "per_pool_weights", None)
        if _mapping(per_pool) and per_pool:
            pool = _charter.signal_pool(self.cycle_charter)
            name = pool.get("name") if pool else None
            return np.asarray(per_pool[name] if name in per_pool else next(iter(per_pool.values())))
        return np.asarray(result.weights)

    def evaluate_expression(self, graph: Any, *, metaparameters: Any = None, transform_pipeline: Any = None,
                            universe_id: Any = None) -> Any:
        """Evaluate `graph` over the rows up to the end of the signal in-sample
        epoch; a strategy (a graph with a filtration) over the era's useful
        signals, up to the end of the strategy in-sample epoch.

        Returns batch orchestration's result (`weights`, `function_states`).
        """
        if self._workers is not None:
            self._require_ready()
            context = {"metaparameters": metaparameters, "transform_pipeline": transform_pipeline,
                       "universe_id": universe_id}
            # The backtest that follows an evaluation is run with it, in one exchange.
            done, result = self._forward("evaluate_expression", (graph,), context,
                                         dict(context, return_series=False, return_weights=False))
            if done:
                self._local.evaluation = None  # this thread's latest is the process's now
                return result
        return self._evaluate(graph, metaparameters, transform_pipeline, universe_id)[0]

    def run_backtest(self, graph: Any, *, metaparameters: Any = None, transform_pipeline: Any = None,
                     universe_id: Any = None, return_series: bool = False,
                     return_weights: bool = False) -> _backtest.BacktestResult:
        """Evaluate `graph` (reusing this thread's latest evaluation of the same
        call) and backtest it over the in-sample epoch of its kind (signal or
        strategy); correlation and MI against the found signals (found
        strategies) of the era's signal (strategy) pool."""
        # A call that fails leaves nothing to pair with: the correlation and
        # MI asked for next must not be those of the backtest before it.
        self._local.backtest = None
        if self._workers is not None:
            self._require_ready()
            done, result = self._forward("run_backtest", (graph,), {
                "metaparameters": metaparameters, "transform_pipeline": transform_pipeline,
                "universe_id": universe_id, "return_series": return_series, "return_weights": return_weights})
            if done:
                self._local.evaluation = self._local.backtest = None
                return result
        _result, weights, uid, (start, stop), strategy = self._evaluate(graph, metaparameters, transform_pipeline,
                                                                         universe_id)
        data = self._universe_data(uid)
        book = getattr(self.raw_backtester, "run_backtest_matrix", None)
        if not callable(book):
            book = _backtest.run_backtest_matrix
        window = weights[start:stop]
        extra = {}
        if book is _backtest.run_backtest_matrix and not return_weights:
            # Booked weights that stay here are booked in a buffer the thread keeps.
            extra["out"] = self._booking_buffer(window.shape)
        rules = self.cycle_charter.get("column_threshold_rules") or ()
        own = book is _backtest._OWN_RUN_BACKTEST_MATRIX  # a replacement is called as it is
        if own:
            # The booking's own first row with a position comes with its results.
            stats, per_column, series, booked, first = _backtest._book_window(
                window, data.returns[start:stop], self.pnl_columns, self.primary_pnl_column, self.cost_rate,
                self.annualization, rules, extra.get("out"))
        else:
            stats, per_column, series, booked = book(
                window, data.returns[start:stop], columns=self.pnl_columns,
                primary=self.primary_pnl_column, cost_rate=self.cost_rate, annualization=self.annualization,
                column_rules=rules, **extra)
        structural = stats.failure_reason == "invalid_weights"
        if own:
            # The row after the first that holds a position; the row count when none does.
            first_pnl = first + 1 if first >= 0 else booked.shape[0]
        else:
            live = np.flatnonzero(np.abs(booked).sum(axis=1) > 0.0)
            first_pnl = int(live[0]) + 1 if live.size else booked.shape[0]
        self._local.backtest = _LastBacktest(series, first_pnl, uid, strategy)
        if not structural:
            pool = self.strategy_pool() if strategy else _charter.signal_pool(self.cycle_charter)
            if pool is not None:
                # A pool that names no column: MI on the primary column (what the
                # search asks compute_mi_per_pool for then), correlation on
                # gross_returns (the simulation's), or the primary column
                # when the era books no gross_returns.
                corr_default = "gross_returns" if "gross_returns" in self.pnl_columns else None
                corr_col = self._column(pool.get("correlation_pnl_column", corr_default))
                mi_col = self._column(pool.get("mi_pnl_column"))
                files = self._files()
                found = [d for d in (self._found_table(s, strategy, files) for s in self._found_ids(pool, strategy))
                         if d]
                corr = _backtest.pnl_correlation(series[corr_col],
                                                 [self._series_of(d, corr_col) for d in found], first_pnl)
                stats.correlation = stats.is_correlation = corr
                stats.is_pnl_mi = _backtest.pnl_mi(series[mi_col], [self._series_of(d, mi_col) for d in found],
                                                   self.annualization, first_pnl)
        return _backtest.BacktestResult(
            stats=stats, per_column_stats=per_column, factor_pnl=series[self.primary_pnl_column].copy(),
            portfolio_returns={c: s.copy() for c, s in series.items()} if return_series else None,
            processed_weights=booked if return_weights else None, structural_failed=structural,
            universe_id=uid, era_id=self.era_id, row_start=start, row_stop=stop)

    # ------------------------------------------------------------ found signals, correlation, MI

    def found_signal_ids(self, pool: Mapping[str, Any]) -> list:
        """The manifest's found signals of `pool`, by id."""
        return self._found_ids(pool, False)

    def _found_ids(self, pool: Mapping[str, Any], strategy: bool) -> list:
        tree, _kind, pool_key = _FOUND_TREES[strategy]
        found = self._manifest_field(tree, {})
        if not isinstance(found, Mapping):
            return []
        return sorted(str(sid) for sid, meta in found.items()
                      if isinstance(meta, Mapping) and meta.get(pool_key) == pool.get("name"))

    def load_found_signal_pnl(self, signal_id: Any) -> Optional[dict]:
        """The in-sample PnL of a found signal ({column: float64 array}), or None when the era has none."""
        return self._load_found_pnl(signal_id, False)

    def _load_found_pnl(self, item_id: Any, strategy: bool) -> Optional[dict]:
        table = self._found_table(item_id, strategy, self._files())
        return None if table is None else {name: arr.copy() for name, arr in table.items()}

    def _found_table(self, item_id: Any, strategy: bool, files: Mapping[str, Any]) -> Optional[dict]:
        """The verified in-sample PnL of a found signal (strategy), shared and read-only; None without one."""
        tree, kind, _pool_key = _FOUND_TREES[strategy]
        if not _safe_id(item_id):
            return None
        rel = f"{tree}/{item_id}/is_pnl.arrow"
        if not _mapping(files.get(rel)):
            return None
        try:
            path, st = self._verified_state(rel, kind, files)
        except OSError:
            if os.path.exists(os.path.join(self.data_dir, rel)):
                raise
            return None  # listed, not on disk
        key = ("pnl", path, *_file_state(st))
        table = self._file_cache.get(key)
        if table is None:
            import pyarrow as pa
            import pyarrow.ipc as ipc

            # As the interpreter names the file (Arrow would encode text as UTF-8).
            with pa.memory_map(os.fsencode(path), "r") as source:
                read = ipc.open_file(source).read_all()
            table = {name: read.column(name).to_numpy().astype(np.float64) for name in read.column_names}
            for arr in table.values():
                arr.setflags(write=False)
            if _settled(st):
                self._file_cache[key] = table
        return table

    def _column(self, column: Any) -> str:
        """A PnL column by name, or by its 1-based position among the era's columns."""
        if column is None:
            return self.primary_pnl_column
        if isinstance(column, int) and not isinstance(column, bool):
            if 1 <= column <= len(self.pnl_columns):
                return self.pnl_columns[column - 1]
        elif column in self.pnl_columns:
            return column
        raise ValueError(f"Unknown PnL column {column!r}: the era's columns are {list(self.pnl_columns)}")

    def _series_of(self, data: Any, column: str) -> np.ndarray:
        series = _backtest._column_of(data, column, self.pnl_columns)
        if series is None:
            raise ValueError(f"Found-signal PnL data without column {column!r}")
        return series

    def _last_backtest(self, caller: str) -> _LastBacktest:
        last = getattr(self._local, "backtest", None)
        if last is None:
            raise RuntimeError(f"{caller} pairs with this thread's latest run_backtest; call run_backtest first")
        return last

    def _pool(self, pool_name: Any) -> Mapping[str, Any]:
        pool = _charter.find_pool(self.cycle_charter, pool_name)
        if pool is None:
            names = [p.get("name") for key in ("signal_pools", "strategy_pools")
                     for p in self.cycle_charter.get(key) or () if isinstance(p, Mapping)]
            raise ValueError(f"Unknown pool {pool_name!r}; era {self.era_id} has pools {names}")
        return pool

    def correlate_per_pool(self, *, pool_name: Any, pnl_arrays: Iterable[Any], pnl_column: Any = None,
                           threshold: Any = None) -> float:
        """Largest absolute correlation of this thread's latest backtest with the pool's PnL arrays."""
        if self._workers is not None and getattr(self._local, "backtest", None) is None:
            pnl_arrays = list(pnl_arrays or ())
            done, result = self._forward("correlate_per_pool", (), {
                "pool_name": pool_name, "pnl_arrays": pnl_arrays, "pnl_column": pnl_column, "threshold": threshold})
            if done:
                return result
        last = self._last_backtest("correlate_per_pool")
        self._pool(pool_name)
        column = self._column(pnl_column)
        others = [self._series_of(a, column) for a in (pnl_arrays or ())]
        return _backtest.pnl_correlation(last.series[column], others, last.start)

    def compute_mi_per_pool(self, pool_name: Any, pnl_column: Any = None, pool_signals: Any = None,
                            threshold: Any = None) -> tuple:
        """(score, verdict): the MI of this thread's latest backtest against the pool's found signals."""
        if self._workers is not None and getattr(self._local, "backtest", None) is None:
            pool_signals = list(pool_signals or ())
            done, result = self._forward("compute_mi_per_pool", (pool_name, pnl_column, pool_signals, threshold), {})
            if done:
                return result
        last = self._last_backtest("compute_mi_per_pool")
        self._pool(pool_name)
        column = self._column(pnl_column)
        if threshold is None:
            threshold = -math.inf
        elif not _real(threshold):
            raise ValueError(f"threshold must be a number, got {threshold!r}")
        loaded, missing = [], []
        for item in list(pool_signals or ()):
            data = self.load_found_signal_pnl(item) if isinstance(item, (str, int)) else item
            if data is None:
                missing.append(str(item))
            else:
                loaded.append(self._series_of(data, column))
        if missing:
            raise ValueError("Signal PnL data is missing for found signal IDs: " + ", ".join(missing))
        score = float(_backtest.pnl_mi(last.series[column], loaded, self.annualization, last.start))
        return score, bool(score >= threshold)


def _safe_id(value: Any) -> bool:
    """A signal or strategy id usable as one path segment."""
    return (isinstance(value, str) and bool(value) and "/" not in value and "\\" not in value
            and value not in (".", "..") and "\x00" not in value)


def _is_empty_vault(registry: Any) -> bool:
    from tallowmere.operator_vault import OperatorVault

    return isinstance(registry, OperatorVault) and not registry.list_all()


def _charter_era(manifest: Any) -> Optional[int]:
    value = manifest.get("era_id") if _mapping(manifest) else getattr(manifest, "era_id", None)
    return value if isinstance(value, int) and not isinstance(value, bool) else None
