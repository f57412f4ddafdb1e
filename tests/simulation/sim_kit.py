"""Small collaborators for pipeline tests that need to steer one stage: an
evaluator, a vault, a sync manager, an era thread and a ledger that record
what they are asked and answer what the test sets."""

from __future__ import annotations

import threading
import types

import numpy as np

from tallowmere import rehearse_alpha as ra
from tallowmere.operator_vault import OperatorVault

SEED = bytes(range(60))
POOL = "core"
# Every test that closes a gate opens it; the bound only ends a failed test's
# wait. At 10 s a test whose gate had to hold was failed by a loaded machine
# (the whole suite in CI beside other builds) when the gate opened by itself.
GATE_SECONDS = 120


def charter(**changes):
    cc = {
        "era_id": 7,
        "max_expression_generation_seconds": 10.0,
        "buffer_duration_minutes": 1440,
        "evaluation_pnl_columns": ["gross_returns", "net_returns"],
        "universe_rules": {"hltop100": {"rule_id": 4, "market_id": 1}},
        "allowed_universes": [4],
        "signal_pools": [{"name": POOL, "found_signal_ids": ["a", "b"], "is_correlation_threshold": 0.5,
                          "is_pnl_mi_threshold": 0.1,
                          "universes": {4: {"signal_is_thresholds": {"sharpe_min": 1.0, "turnover_max": 0.5,
                                                                     "delta_exposure_max": 0.2,
                                                                     "max_weight_max": 0.3}}}}],
        "strategy_pools": [{"name": "strat", "signal_pool_name": POOL, "universes": {4: {}}}],
        "transform_pipeline": [{"name": "normalization", "options": ["rescale", "latitudinal_rank"],
                                "default": "rescale"}],
    }
    cc.update(changes)
    return cc


class Stats(types.SimpleNamespace):
    pass


def stats(**changes):
    s = Stats(abs_weight_sum_mean=1.0, turnover=0.1, avg_turnover=0.1, delta_exposure=0.01, max_weight=0.1,
              liquidity_metrics={"adv": 1.0}, custom_stats={}, correlation=0.0)
    for k, v in changes.items():
        setattr(s, k, v)
    return s


class Evaluator:
    """Answers evaluate_expression and run_backtest with what the test sets."""

    def __init__(self):
        self.calls = []
        self.stats = stats()
        self.per_column = {"gross_returns_sharpe": 2.0, "gross_returns_returns": 0.3}
        self.structural_failed = False
        self.evaluate_gate = None     # an Event the evaluation waits for
        self.evaluate_entered = threading.Event()
        self.eval_seconds = 0.0

    def initialize_era_vault(self, **kw):
        self.calls.append(("initialize_era_vault", kw))

    def init_reconstruction(self, **kw):
        self.calls.append(("init_reconstruction", kw))

    def evaluate_expression(self, graph, **kw):
        self.calls.append(("evaluate_expression", kw))
        self.evaluate_entered.set()
        if self.evaluate_gate is not None:
            self.evaluate_gate.wait(GATE_SECONDS)
        if self.eval_seconds:
            import time
            time.sleep(self.eval_seconds)
        return None

    def run_backtest(self, graph, **kw):
        self.calls.append(("run_backtest", kw))
        return types.SimpleNamespace(stats=self.stats, per_column_stats=dict(self.per_column),
                                     factor_pnl=np.arange(3.0), structural_failed=self.structural_failed)

    def names(self):
        return [c[0] for c in self.calls]


class Vault:
    def __init__(self):
        self.calls = []

    def init_if_needed(self, era_id):
        self.calls.append(("init_if_needed", era_id))


class SyncManager:
    def __init__(self, data_dir, era_id=7):
        self._data_dir = str(data_dir)
        self.era_id = era_id
        self.count = 0
        self.sync_calls = 0
        self.sync_gate = None
        self.sync_error = None
        self.lock = threading.Lock()

    def acquire(self):
        with self.lock:
            self.count += 1

    def release(self):
        with self.lock:
            self.count -= 1

    def request_for_sync(self):
        with self.lock:
            self.sync_calls += 1
        if self.sync_gate is not None:
            self.sync_gate.wait(GATE_SECONDS)
        if self.sync_error is not None:
            raise self.sync_error
        return ["pnl.arrow"]

    def get_manifest(self):
        return {"era_id": self.era_id}


class CountingEvent(threading.Event):
    """An event that counts the waits on it: put in place of the shared-sync
    event, it tells when the runs that wait for another run's sync are waiting."""

    def __init__(self):
        super().__init__()
        self.waiters = 0
        self._counted = threading.Lock()

    def wait(self, timeout=None):
        with self._counted:
            self.waiters += 1
        return super().wait(timeout)


class Auth:
    def get_wallet_secret(self):
        return b"s" * 32


class EraThread:
    def __init__(self, era_id=7):
        self.era_id = era_id

    def get_current_era_id(self):
        return self.era_id


class Inspector:
    def __init__(self):
        self.calls = []

    def validate(self, graph, expression_type):
        self.calls.append(expression_type)
        return graph


class Tracker:
    def __init__(self):
        self.signal = []
        self.strategy = []

    def record_signal_evaluation(self, **kw):
        self.signal.append(kw)
        return len(self.signal)

    def record_strategy_evaluation(self, **kw):
        self.strategy.append(kw)
        return len(self.strategy)


class World(types.SimpleNamespace):
    """The stub collaborators of one test, injected into the module."""

    def inject(self, **changes):
        kw = dict(auth=self.auth, sync_manager=self.sync, vault=self.vault, backtester=self.evaluator,
                  search_tracker=self.tracker, era_thread=self.era_thread, dag_inspector=self.inspector,
                  cycle_charter=self.charter, load_found_signal_pnl=self.load_pnl,
                  correlate_per_pool=self.correlate, compute_mi_per_pool=self.compute_mi,
                  vocabulary=self.registry)
        kw.update(changes)
        ra.init_rehearse_alpha(**kw)

    def load_pnl(self, sid):
        self.pnl_calls.append(sid)
        return {"gross_returns": np.arange(3.0) + len(sid)}

    def correlate(self, **kw):
        self.corr_calls.append(kw)
        return self.correlation

    def compute_mi(self, **kw):
        self.mi_calls.append(kw)
        if self.mi_gate is not None:
            self.mi_entered.set()
            self.mi_gate.wait(GATE_SECONDS)
        return self.mi_result


def make_world(tmp_path):
    (tmp_path / "shuffle_seed.enc").write_bytes(SEED)
    w = World(auth=Auth(), sync=SyncManager(tmp_path), vault=Vault(), evaluator=Evaluator(), tracker=Tracker(),
              era_thread=EraThread(), inspector=Inspector(), charter=charter(), registry=OperatorVault(),
              pnl_calls=[], corr_calls=[], mi_calls=[], correlation=0.1, mi_result=(0.5, True), mi_gate=None,
              mi_entered=threading.Event())
    w.inject()
    return w


def graph():
    return {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "close"}]}


def strategy_graph():
    return {"type": "filtration", "node": "top_sharpe", "children": []}
