"""The runtime object and its parts: `LibraryRuntime`, the synced vault, the
era-thread object, the graph validator, the aliased operator store, the
batch runtime, and `bootstrap_runtime`, which builds all of them for a
synced data directory."""

from __future__ import annotations

import json
import logging
import os
import sys
import threading
from collections.abc import Mapping
from typing import Any, Callable, Optional

from tallowmere._runtime import charter as _charter
from tallowmere._runtime import per_era as _per_era
from tallowmere._runtime.era_vault import VaultError

__all__ = ["LibraryRuntime", "SyncedVault", "_EraThreadProxy", "_RuntimeDagInspector", "_build_dag_inspector",
           "_import_batch_runtime", "_load_vault_module", "_wrap_synced_vault", "build_aliased_store",
           "bootstrap_runtime", "get_runtime", "canonical_data_dir", "AGGREGATION_NAMES", "TRANSFORM_FACTORIES"]

logger = logging.getLogger("tallowmere._runtime")

DEFAULT_DATA_DIR = "~/.tallowmere/"
# Aggregation leaves a graph may name when the vocabulary lists none.
AGGREGATION_NAMES = ("mean",)
# Public transform name -> (registered operator name, class of tallowmere._onsite_reshapers).
TRANSFORM_FACTORIES = {
    "latitudinal_rank": ("latitudinal_rank", "LatitudinalRank"),
    "latitudinal_clip": ("latitudinal_clip", "LatitudinalClipTransform"),
    "push_weights_top_bucket": ("push_weights_top_bucket", "PushWeightsTopBucket"),
    "market": ("latitudinal_demean", "LatitudinalDemean"),
    "market_demean": ("latitudinal_demean", "LatitudinalDemean"),
    "latitudinal_demean": ("latitudinal_demean", "LatitudinalDemean"),
    "rescale": ("latitudinal_resize", "LatitudinalResize"),
    "latitudinal_resize": ("latitudinal_resize", "LatitudinalResize"),
}
_RESHAPERS = "tallowmere._onsite_reshapers"
_ENTRY_FIELDS = ("function_type", "family", "subfamily", "param_schema", "stateful", "arity", "module_path",
                 "class_name", "status", "creator_wallet", "function_version", "engine_only", "factory")

_ALIAS_FIELDS = tuple(f for f in _ENTRY_FIELDS if f != "engine_only")
_runtime_lock = threading.Lock()


# ---------------------------------------------------------------- operator store

def _copy_entry(entry_cls: Any, name: str, source: Any, fields: tuple = _ENTRY_FIELDS) -> Any:
    values = {f: getattr(source, f, "") if f == "creator_wallet" else getattr(source, f) for f in fields}
    return entry_cls(name=name, **values)


def _transform_entry(entry_cls: Any, name: str, cls: Any) -> Any:
    schema = [{"name": "data_0", "type": "data"}]
    if name == "push_weights_top_bucket":
        schema += [{"name": "data_1", "type": "data"},
                   {"name": "top_bucket_weight", "type": "float", "default": 0.6, "min": 0.0, "max": 1.0},
                   {"name": "bucket_count", "type": "int", "default": 5, "min": 1},
                   {"name": "tail_shape", "type": "string", "default": "exponential",
                    "values": ["exponential", "linear", "equal"]},
                   {"name": "tail_decay", "type": "float", "default": 0.5, "min": 0.0, "max": 1.0}]
    return entry_cls(name=name, function_type="rotation", family="latitudinal", subfamily="transform",
                     param_schema=schema, stateful=False, arity=2 if name == "push_weights_top_bucket" else 1,
                     module_path=_RESHAPERS, class_name=cls.__name__, status="approved", creator_wallet="",
                     function_version=1, factory=cls)


def build_aliased_store(n_alloc: Optional[int] = None, operator_aliases: Optional[Mapping[str, str]] = None) -> Any:
    """The store evaluations use: every aliased operator under its alias and its
    name, the eight public weight-transform names on `_onsite_reshapers`, and
    the sixteen filter operators; sized for `n_alloc` instrument slots."""
    import importlib

    from tallowmere._runtime.filter_entries import add_filter_entries
    from tallowmere.operator_vault import FunctionEntry, OperatorVault, build_default_store

    if not operator_aliases:
        from tallowmere._operator_aliases import OPERATOR_ALIASES as operator_aliases
    canonical = build_default_store()
    store = OperatorVault()
    for alias, name in operator_aliases.items():
        entry = canonical.get_entry(name)
        if not store.has(name):
            store.add(entry)
        try:  # an alias entry carries the record's own engine_only default
            store.add(_copy_entry(FunctionEntry, alias, entry, _ALIAS_FIELDS))
        except Exception as exc:
            logger.warning("Failed to register obfuscated entry '%s' \u2192 '%s': %s", alias, name, exc)
    reshapers = importlib.import_module(_RESHAPERS)
    for public, (name, class_name) in TRANSFORM_FACTORIES.items():
        cls = getattr(reshapers, class_name)
        if store.has(name):
            source = store.get_entry(name)
        elif canonical.has(name):
            source = canonical.get_entry(name)
        else:
            source = _transform_entry(FunctionEntry, name, cls)
        if not store.has(name):
            store.add(_copy_entry(FunctionEntry, name, source))
        target = store.get_entry(public) if store.has(public) else None
        if target is None:
            target = _copy_entry(FunctionEntry, public, source)
            store.add(target)
        target.module_path, target.class_name, target.factory = _RESHAPERS, class_name, cls
        target.function_type, target.stateful, target.engine_only = "rotation", False, False
    add_filter_entries(store)
    return store.with_shape(N_alloc=n_alloc) if n_alloc is not None else store


# ---------------------------------------------------------------- batch runtime, validator, era thread

def _import_batch_runtime() -> tuple:
    """(LotConductor class, compute_search_plan, ExpressionType, the evaluator module)."""
    from tallowmere.simulator_engine import formula_runner, lot_conductor
    from tallowmere.simulator_engine._types import ExpressionType

    return lot_conductor.LotConductor, lot_conductor.compute_search_plan, ExpressionType, formula_runner


def _entries(tree: Any) -> list:
    """The entries of a vocabulary tree: mapping members of its lists, in tree order."""
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, list):
            out.extend(e for e in node if isinstance(e, Mapping))
        elif isinstance(node, Mapping):
            stack.extend(reversed(list(node.values())))
    return out


def _feature_names(vocabulary: Any) -> list:
    features = vocabulary.get("features") if isinstance(vocabulary, Mapping) else None
    return [e["name"] for e in _entries(features) if isinstance(e.get("name"), str)]


class _RuntimeDagInspector:
    """Graph validation of the runtime: a `DagInspector` that also takes
    {"root": node} graphs and the expression types "SIGNAL" / "STRATEGY" as text."""

    def __init__(self, inspector: Any, expression_type_cls: Any) -> None:
        self.inspector = inspector
        self._types = expression_type_cls

    def validate(self, graph: Any, expression_type: Any = None) -> Any:
        node = graph["root"] if isinstance(graph, Mapping) and set(graph) == {"root"} else graph
        etype = expression_type
        if isinstance(etype, str):
            etype = self._types[etype.upper()] if etype.upper() in self._types.__members__ else self._types(etype)
        elif etype is None:
            etype = self._types.SIGNAL
        self.inspector.validate(node, etype)
        return graph

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name == "inspector":
            raise AttributeError(name)
        return getattr(self.inspector, name)


def _build_dag_inspector(registry: Any, vocabulary: Any, cycle_charter: Any, evaluator: Any = None) -> Any:
    """The runtime's graph validator over `registry`, the vocabulary's features
    and the era's limits (max_depth, max_node_count, buffer_duration_minutes)."""
    import types

    from tallowmere.simulator_engine import dag_inspector as di
    from tallowmere.simulator_engine._types import ExpressionType

    data = cycle_charter._data if isinstance(cycle_charter, _charter._SearchCycleCharter) else cycle_charter
    record = None
    if not isinstance(data, Mapping):
        record, data = data, {}
    record = record if record is not None else _charter.charter_record(data)
    limits = types.SimpleNamespace(**{f: data.get(f, getattr(record, f)) for f in
                                      ("max_depth", "max_node_count", "buffer_duration_minutes")})
    columns = data.get("evaluation_pnl_columns") or list(getattr(evaluator, "pnl_columns", ())) or ["gross_returns"]
    labels = list(columns) if "gross_returns" in columns else ["gross_returns"] + list(columns)
    schema = {f"is_{name}": "float" for name in ("sharpe", "returns", "turnover", "drawdown", "correlation",
                                                 "pnl_mi")}
    aggregations = [a.get("name") if isinstance(a, Mapping) else a
                    for a in (vocabulary.get("aggregations") or () if isinstance(vocabulary, Mapping) else ())]
    config = di.ValidatorConfig(limits, schema, labels)
    inspector = di.DagInspector(registry, _feature_names(vocabulary), [a for a in aggregations if a]
                                or list(AGGREGATION_NAMES), config)
    return _RuntimeDagInspector(inspector, ExpressionType)


class _EraThreadProxy:
    """The runtime's era-thread object: the era of the sync manager's current manifest."""

    def __init__(self, sync_manager: Any) -> None:
        self.sync_manager = sync_manager

    def get_current_era_id(self) -> Optional[int]:
        manifest = self.sync_manager.get_manifest()
        if manifest is None:
            return None
        value = manifest.get("era_id") if isinstance(manifest, Mapping) else getattr(manifest, "era_id", None)
        return _charter.coerce_era_id(value) if value is not None else None


# ---------------------------------------------------------------- vault

class SyncedVault:
    """The era vault of a runtime: the per-era data module, held to the manifest's era."""

    def __init__(self, module: Any, manifest: Any = None, cycle_charter: Any = None) -> None:
        self.module = module
        self.manifest = manifest
        era = getattr(manifest, "era_id", None) if not isinstance(manifest, Mapping) else manifest.get("era_id")
        if era is None and isinstance(cycle_charter, Mapping):
            era = cycle_charter.get("era_id")
        self.era_id = _charter.coerce_era_id(era) if era is not None else None

    def _check(self, era_id: Any) -> None:
        if self.era_id is not None and isinstance(era_id, int) and not isinstance(era_id, bool) \
                and era_id != self.era_id:
            raise VaultError(f"era mismatch: the synced manifest is era {self.era_id}, not era {era_id}")

    def initialize(self, shuffle_blob: Any, wallet_secret: Any, era_id: Any) -> None:
        """Open the era (the module's markers apply; see era_vault)."""
        self._check(era_id)
        self.module.initialize(shuffle_blob, wallet_secret, era_id)

    def init_if_needed(self, era_id: Any) -> None:
        self._check(era_id)
        self.module.init_if_needed(era_id)

    def verify(self, shuffle_blob: Any, wallet_secret: Any, era_id: Any) -> bool:
        check = getattr(self.module, "verify", None)
        return bool(callable(check) and check(shuffle_blob, wallet_secret, era_id))

    def is_initialized(self, era_id: Any = None) -> bool:
        check = getattr(self.module, "is_initialized", None)
        return bool(callable(check) and check(era_id))


def _wrap_synced_vault(module: Any, manifest: Any = None, cycle_charter: Any = None) -> SyncedVault:
    return SyncedVault(module, manifest=manifest, cycle_charter=cycle_charter)


def _load_vault_module(data_dir: Optional[str] = None, manifest: Any = None) -> Any:
    return _per_era.load_vault_module(data_dir, manifest)


# ---------------------------------------------------------------- runtime object

class LibraryRuntime:
    """The per-era evaluation runtime of one data directory (docs/local-runtime.md)."""

    def __init__(self, *, auth: Any, auth_proxy: Any, data_dir: Any, server_url: Optional[str], sync_manager: Any,
                 era_id: int, era_thread: Any, cycle_charter: Mapping[str, Any], search_cycle_charter: Any,
                 valid_universe_id: str, vocabulary_raw: Any, registry: Any, vault: Any, raw_backtester: Any,
                 evaluator: Any, search_tracker: Any) -> None:
        self.auth = auth
        self.auth_proxy = auth_proxy
        self.data_dir = os.fspath(data_dir)
        self.server_url = server_url
        self.sync_manager = sync_manager
        self.era_id = era_id
        self.era_thread = era_thread
        self.cycle_charter = cycle_charter
        if (isinstance(search_cycle_charter, _charter._SearchCycleCharter) and valid_universe_id
                and search_cycle_charter._threshold_universe != valid_universe_id):
            # Built without the universe (onboarding's runtime names it apart),
            # its bounds were those of the pool's only universe or none at all:
            # the search takes the bounds of the universe it evaluates in.
            search_cycle_charter = _charter._SearchCycleCharter(search_cycle_charter,
                                                                valid_universe_id=valid_universe_id)
        self.search_cycle_charter = search_cycle_charter
        self.valid_universe_id = valid_universe_id
        self.vocabulary_raw = vocabulary_raw
        self.registry = registry
        self.vault = vault
        self.raw_backtester = raw_backtester
        self.evaluator = evaluator
        self.search_tracker = search_tracker

    @property
    def era_data(self) -> Any:
        """The per-era data module behind the vault."""
        return getattr(self.vault, "module", self.vault)

    def load_vocabulary(self, era_id: Any) -> dict:
        """The raw vocabulary of the runtime's universe for `era_id`, checked as sync checks it.

        Raises `tallowmere.sync.EraError` when the file belongs to another era.
        """
        from tallowmere.sync import _validate_vocabulary_file

        path = os.path.join(self.data_dir, "features", self.valid_universe_id, "vocabulary.json")
        expected = _charter.coerce_era_id(era_id)
        return _validate_vocabulary_file(path, expected, self.valid_universe_id)

    def close(self) -> None:
        """Close the ledger the runtime opened."""
        close = getattr(self.search_tracker, "close", None)
        if callable(close):
            close()

    def __repr__(self) -> str:
        return f"LibraryRuntime(era_id={self.era_id!r}, data_dir={self.data_dir!r}, " \
               f"valid_universe_id={self.valid_universe_id!r})"


def get_runtime() -> Any:
    """The runtime the loader holds (the last one built), or None."""
    return sys.modules["tallowmere._runtime"].__dict__.get("_runtime")


def _set_runtime(runtime: Any) -> None:
    sys.modules["tallowmere._runtime"].__dict__["_runtime"] = runtime


def canonical_data_dir(value: Any) -> str:
    """The data directory with the default applied, "~" expanded and links resolved."""
    return os.path.realpath(os.path.abspath(os.path.expanduser(os.fspath(value) if value else DEFAULT_DATA_DIR)))


def _choose_universe(config: Mapping[str, Any], charter: Mapping[str, Any], vocabularies: Any) -> str:
    """The configured universe, else the era configuration's, else the era's only
    vocabulary's, else "hltop100"; always one safe path segment (it names directories)."""
    from tallowmere.sync import _validate_valid_universe_id

    for value in (config.get("valid_universe_id"), charter.get("valid_universe_id")):
        if isinstance(value, str) and value:
            return _validate_valid_universe_id(value)
    if isinstance(vocabularies, Mapping) and len(vocabularies) == 1:
        return next(iter(vocabularies))
    return _charter.DEFAULT_VALID_UNIVERSE_ID


def bootstrap_runtime(auth_manager: Any, config: Optional[Mapping[str, Any]] = None,
                      loader: Optional[Callable[[Optional[str]], Any]] = None) -> LibraryRuntime:
    """Sync the configured data directory and build its runtime (docs/local-runtime.md).

    Returns the runtime, which the module also keeps (`get_runtime()`), or raises.
    """
    from tallowmere.operator_vault import OperatorVault  # noqa: F401  (the store class must be importable)
    from tallowmere.quest_ledger import SearchTracker
    from tallowmere.sync import EraError, SyncManager

    config = config if config is not None else {}
    data_dir = canonical_data_dir(config.get("data_dir"))
    server_url = config.get("server_url") or getattr(auth_manager, "server_url", None)
    if not server_url:
        raise ValueError("bootstrap_runtime needs a server URL (config['server_url'])")
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    sync = SyncManager.get_or_create(data_dir, server_url, auth_manager.get_token)
    if sync.get_manifest() is None or sync.needs_sync():
        sync.sync()
    manifest = sync.get_manifest()
    if manifest is None:
        raise RuntimeError(f"The data directory {data_dir} holds no synced era")
    era_id = _charter.coerce_era_id(manifest.era_id)
    _per_era.verify_module_file(data_dir, manifest, _per_era.BACKTESTER_KIND, required=True)
    _per_era.verify_module_file(data_dir, manifest, _per_era.VAULT_KIND, required=False)
    raw_backtester = (loader or _per_era.load_per_era_backtester)(data_dir)
    era_data = _per_era.load_vault_module(data_dir, manifest)
    with _per_era._open_regular(os.path.join(data_dir, "cycle_charter.json")) as fh:  # a pipe there would hang
        raw_charter = json.loads(fh.read().decode("utf-8"))
    cycle_charter = _charter.sdk_cycle_charter_from_dict(raw_charter, found_signals=manifest.found_signals)
    if cycle_charter["era_id"] != era_id:
        raise EraError(f"cycle_charter.json era_id={cycle_charter['era_id']} does not match manifest era_id={era_id}")
    vocabularies = getattr(sync, "_vocabulary", None)
    universe = _choose_universe(config, cycle_charter, vocabularies)
    vocabulary = vocabularies.get(universe) if isinstance(vocabularies, Mapping) else None
    if not isinstance(vocabulary, Mapping):
        from tallowmere.sync import _validate_vocabulary_file

        vocabulary = _validate_vocabulary_file(os.path.join(data_dir, "features", universe, "vocabulary.json"),
                                               era_id, universe)
    vault = _wrap_synced_vault(era_data, manifest=manifest, cycle_charter=cycle_charter)
    lot_conductor_cls, compute_search_plan, expression_type_cls, formula_runner = _import_batch_runtime()
    evaluator = _runtime_adapter()(
        data_dir=data_dir, cycle_charter=cycle_charter, raw_backtester=raw_backtester, vault=vault,
        manifest=manifest, dag_inspector=None, lot_conductor_cls=lot_conductor_cls,
        compute_search_plan=compute_search_plan, expression_type_cls=expression_type_cls,
        formula_runner=formula_runner, registry=None, raw_vocabulary=vocabulary, valid_universe_id=universe,
        auth=auth_manager, sync_manager=sync)
    evaluator.dag_inspector = _build_dag_inspector(evaluator.registry, vocabulary, cycle_charter, evaluator)
    tracker = SearchTracker(data_dir)
    runtime = LibraryRuntime(
        auth=auth_manager, auth_proxy=auth_manager, data_dir=data_dir, server_url=server_url, sync_manager=sync,
        era_id=era_id, era_thread=_EraThreadProxy(sync), cycle_charter=cycle_charter,
        search_cycle_charter=_charter._SearchCycleCharter(cycle_charter, valid_universe_id=universe),
        valid_universe_id=universe, vocabulary_raw=vocabulary, registry=evaluator.registry, vault=vault,
        raw_backtester=raw_backtester, evaluator=evaluator, search_tracker=tracker)
    with _runtime_lock:
        _set_runtime(runtime)
    logger.info("Bootstrapped era %s runtime in %s (universe %s)", era_id, data_dir, universe)
    return runtime


def _runtime_adapter() -> Any:
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    return RuntimeEvaluationAdapter
