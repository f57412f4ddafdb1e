"""The per-era evaluation runtime loader and its local stand-ins.

`bootstrap_runtime(auth_manager, config, loader)` syncs a data directory and
builds its runtime (`LibraryRuntime`): the era vault, the evaluator
(`RuntimeEvaluationAdapter`), the era-thread object, the era configuration
in its simulation and search forms, the vocabulary, the operator store and
the ledger. `get_runtime()` returns the runtime built last (also the module
attribute `_runtime`). docs/local-runtime.md describes every call.
"""

from tallowmere._runtime.adapter import EraChangedError, NotReconstructedError, RuntimeEvaluationAdapter
from tallowmere._runtime.backtest import BacktestResult, BacktestStats
from tallowmere._runtime.charter import _SearchCycleCharter, sdk_cycle_charter_from_dict
from tallowmere._runtime.era_vault import VaultError
from tallowmere._runtime.library import (LibraryRuntime, SyncedVault, _build_dag_inspector, _EraThreadProxy,
                                         _import_batch_runtime, _load_vault_module, _wrap_synced_vault,
                                         bootstrap_runtime, build_aliased_store, get_runtime)
from tallowmere._runtime.per_era import ERA_DATA_MODULE_QUALNAME, load_per_era_backtester, runtime_module_sources

_runtime = None

__all__ = ["bootstrap_runtime", "get_runtime", "sdk_cycle_charter_from_dict", "LibraryRuntime",
           "RuntimeEvaluationAdapter", "BacktestResult", "BacktestStats", "NotReconstructedError", "EraChangedError", "VaultError",
           "SyncedVault", "build_aliased_store", "load_per_era_backtester", "runtime_module_sources",
           "ERA_DATA_MODULE_QUALNAME", "_SearchCycleCharter", "_EraThreadProxy", "_build_dag_inspector",
           "_import_batch_runtime", "_load_vault_module", "_wrap_synced_vault", "_runtime"]
