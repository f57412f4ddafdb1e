"""Runtime bootstrap and injection into the search and simulation modules.

The host's runtime loader is replaced by a small double on the real
`tallowmere._runtime` package (`bootstrap_runtime`, `get_runtime`); the
search and simulation modules are small modules placed in sys.modules."""

from __future__ import annotations

import inspect
import logging
import sys
import types

import pytest

import tallowmere
import tallowmere._runtime
from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE

SIM_KEYWORDS = ["auth", "sync_manager", "vault", "backtester", "search_tracker", "era_thread", "dag_inspector",
                "compute_search_plan", "cycle_charter", "load_vocabulary", "useful_signal_metadata",
                "load_found_signal_pnl", "signal_dir", "LotConductor_cls", "correlate_per_pool",
                "compute_mi_per_pool", "vocabulary", "vocabulary_raw"]


class Evaluator:
    def __init__(self, full=True):
        if full:
            self.dag_inspector = "validator"
            self.load_found_signal_pnl = "found-loader"

    def compute_search_plan(self):
        pass

    def correlate_per_pool(self):
        pass

    def compute_mi_per_pool(self):
        pass

    def make_lot_conductor_cls(self):
        return "LotConductorClass"


def make_runtime(full=True, **drop):
    sm = types.SimpleNamespace(_vocabulary={"meta": 1}) if full else types.SimpleNamespace()
    rt = types.SimpleNamespace(sync_manager=sm, vault="vault", evaluator=Evaluator(full), search_tracker="ledger",
                               era_thread="era-thread", cycle_charter={"era_id": 1}, load_vocabulary="load-vocab",
                               data_dir="/data", vocabulary_raw={"raw": 1})
    if full:
        rt.registry = "registry"
    for name in drop:
        delattr(rt, name)
    return rt


class Loader:
    def __init__(self, result=None, error=None, existing=None):
        self.result, self.error, self.existing, self.calls = result, error, existing, []

    def bootstrap_runtime(self, am, config, loader):
        self.calls.append((am, config, loader))
        if self.error is not None:
            raise self.error
        return self.result

    def get_runtime(self):
        return self.existing


@pytest.fixture()
def world(enrol, monkeypatch):
    """The runtime loader double, the search and simulation modules and the recorded calls."""
    w = types.SimpleNamespace(inits=[], loader=Loader(), local=[], am=object())
    for name in ("bootstrap_runtime", "get_runtime"):
        monkeypatch.setattr(tallowmere._runtime, name, getattr(w.loader, name), raising=False)
    w.search = types.ModuleType("tallowmere.quest_blueprints")
    w.sim = types.ModuleType("tallowmere.rehearse_alpha")
    w.sim.init_rehearse_alpha = lambda **kw: w.inits.append(kw)
    w.sim.rehearse_alpha = lambda graph, universe_id="hltop100", **kw: ("simulated", graph)
    monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", w.search)
    monkeypatch.setitem(sys.modules, "tallowmere.rehearse_alpha", w.sim)
    monkeypatch.setattr(tallowmere, "rehearse_alpha", None, raising=False)

    def local(am):
        w.local.append(am)
        if isinstance(w.local_result, Exception):
            raise w.local_result
        return w.local_result

    w.local_result = None
    monkeypatch.setattr(enrol, "_bootstrap_local_runtime_from_config", local)
    return w


def messages(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == "tallowmere.bot_enrolment" and r.levelno >= level]


def test_register_with_bootstrap_injects_the_runtime_everywhere(enrol, standin, world):
    rt = world.loader.result = make_runtime()
    reg = enrol.register(DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    am = enrol._auth_manager
    assert reg.address == am.get_wallet_address()
    assert enrol._config["valid_universe_id"] == "hltop100"
    ((called_am, config, loader),) = world.loader.calls
    assert called_am is am and config is enrol._config and loader is enrol._load_per_era_backtester
    assert auth.get_active_auth_manager() is am and world.search._library_runtime is rt
    (kw,) = world.inits
    assert list(kw) == SIM_KEYWORDS
    assert kw == {"auth": am, "sync_manager": rt.sync_manager, "vault": "vault", "backtester": rt.evaluator,
                  "search_tracker": "ledger", "era_thread": "era-thread", "dag_inspector": "validator",
                  "compute_search_plan": rt.evaluator.compute_search_plan, "cycle_charter": {"era_id": 1},
                  "load_vocabulary": "load-vocab", "useful_signal_metadata": {"meta": 1},
                  "load_found_signal_pnl": "found-loader", "signal_dir": "/data",
                  "LotConductor_cls": "LotConductorClass", "correlate_per_pool": rt.evaluator.correlate_per_pool,
                  "compute_mi_per_pool": rt.evaluator.compute_mi_per_pool, "vocabulary": "registry",
                  "vocabulary_raw": {"raw": 1}}
    assert tallowmere.rehearse_alpha({"root": 1}) == ("simulated", {"root": 1})
    # The package attribute also stands for the module: an import by the
    # dotted name after onboarding reaches the module's calls.
    import tallowmere.rehearse_alpha as ra

    assert ra.rehearse_alpha is world.sim.rehearse_alpha and ra.init_rehearse_alpha is world.sim.init_rehearse_alpha
    assert inspect.signature(ra) == inspect.signature(world.sim.rehearse_alpha)


def test_login_bootstraps_non_strictly(enrol, standin, world, caplog):
    enrol.register(DEFAULT_INVITE_CODE)
    key = open(enrol._config["data_dir"] + "/wallet.key").read()
    world.loader.error = RuntimeError("loader down")
    world.local_result = rt = make_runtime()
    caplog.set_level(logging.DEBUG, "tallowmere.bot_enrolment")
    token = enrol.login(key)
    assert token.token == enrol._auth_manager.get_token()
    assert messages(caplog) == ["Failed to bootstrap tallowmere runtime: loader down"]
    assert world.local == [enrol._auth_manager] and world.search._library_runtime is rt and len(world.inits) == 1


def test_strict_loader_failure_names_the_chain_and_skips_the_local_build(enrol, world, caplog):
    try:
        try:
            raise OSError("disk gone")
        except OSError as inner:
            raise ValueError("sync failed") from inner
    except ValueError as exc:
        world.loader.error = exc
    with pytest.raises(RuntimeError) as err:
        enrol._propagate_auth(world.am, strict=True)
    assert str(err.value) == ("TallowMere registration authenticated, but runtime data bootstrap failed: "
                              "ValueError: sync failed; caused by OSError: disk gone")
    assert err.value.__cause__ is world.loader.error and world.local == []
    assert messages(caplog) == ["Failed to bootstrap tallowmere runtime: sync failed"]
    assert world.inits == [] and not hasattr(world.search, "_library_runtime")


def test_a_failed_local_build_is_logged_at_debug(enrol, world, caplog):
    world.loader.error = RuntimeError("loader down")
    world.local_result = OSError("no files")
    caplog.set_level(logging.DEBUG, "tallowmere.bot_enrolment")
    assert enrol._propagate_auth(world.am) is None
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug == ["Failed to bootstrap local tallowmere runtime: no files"]


def test_a_loader_that_returns_no_runtime(enrol, world, caplog):
    world.search._library_runtime = "previous"
    with pytest.raises(RuntimeError) as err:
        enrol._propagate_auth(world.am, True)
    assert str(err.value) == "TallowMere registration authenticated, but runtime data bootstrap returned no runtime."
    assert err.value.__cause__ is None and world.inits == [] and messages(caplog) == []
    assert enrol._propagate_auth(world.am) is None
    assert world.local == [] and world.search._library_runtime == "previous" and world.inits == []
    assert messages(caplog) == ["Failed to initialize rehearse_alpha: private tallowmere runtime was not initialized"]


def test_a_failing_activation(enrol, world, monkeypatch, caplog):
    world.loader.result = make_runtime()

    def refuse(am):
        raise RuntimeError("no slot")

    monkeypatch.setattr(auth, "_set_active_auth_manager", refuse)
    assert enrol._propagate_auth(world.am) is world.loader.result
    assert messages(caplog) == ["Failed to set active auth manager: no slot"] and len(world.inits) == 1
    with pytest.raises(RuntimeError, match=r"^TallowMere auth bootstrap failed after authentication\.$") as err:
        enrol._propagate_auth(world.am, strict=True)
    assert str(err.value.__cause__) == "no slot"


def test_a_search_module_that_cannot_be_imported(enrol, world, monkeypatch, caplog):
    world.loader.result = make_runtime()
    monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", None)
    assert enrol._propagate_auth(world.am) is world.loader.result and len(world.inits) == 1
    assert messages(caplog)[0].startswith("Failed to inject runtime into quest_blueprints: ")
    with pytest.raises(RuntimeError, match=r"^TallowMere search runtime injection failed\.$") as err:
        enrol._propagate_auth(world.am, strict=True)
    assert isinstance(err.value.__cause__, ImportError)


def test_optional_attributes_of_a_sparse_runtime_are_none(enrol, world):
    world.loader.result = make_runtime(full=False)
    enrol._propagate_auth(world.am, strict=True)
    (kw,) = world.inits
    assert [kw[k] for k in ("vocabulary", "useful_signal_metadata", "dag_inspector", "load_found_signal_pnl")] == \
        [None] * 4


def test_a_runtime_without_vocabulary_raw_fails_the_simulation_stage(enrol, world, caplog):
    rt = world.loader.result = make_runtime(vocabulary_raw=None)
    assert enrol._propagate_auth(world.am) is rt and world.inits == []
    assert world.search._library_runtime is rt
    with pytest.raises(RuntimeError) as err:
        enrol._propagate_auth(world.am, strict=True)
    assert str(err.value) == ("TallowMere rehearse_alpha bootstrap failed: AttributeError: "
                              "'types.SimpleNamespace' object has no attribute 'vocabulary_raw'")
    assert isinstance(err.value.__cause__, AttributeError)


def _without(attribute):
    """A full runtime whose read of `attribute` (a dotted path below the runtime) fails."""
    rt = make_runtime()
    owner_path, _, name = attribute.rpartition(".")
    owner = rt
    for part in filter(None, owner_path.split(".")):
        owner = getattr(owner, part)
    if isinstance(owner, Evaluator):
        def broken(*args):
            raise AttributeError(name)
        rt.evaluator = type("BrokenEvaluator", (Evaluator,), {name: property(broken)})()
    else:
        delattr(owner, name)
    return rt


@pytest.mark.parametrize("attribute", ["sync_manager", "vault", "evaluator", "search_tracker", "era_thread",
                                       "evaluator.compute_search_plan", "cycle_charter", "load_vocabulary",
                                       "data_dir", "evaluator.make_lot_conductor_cls",
                                       "evaluator.correlate_per_pool", "evaluator.compute_mi_per_pool",
                                       "vocabulary_raw"])
def test_a_failed_required_read_leaves_the_earlier_injection_whole(enrol, world, caplog, attribute):
    # A re-run whose runtime lacks one required part: the simulation module
    # keeps every value of the earlier injection (none of the new values is
    # handed over piecemeal), and the failure is a warning, not silence.
    earlier = world.loader.result = make_runtime()
    enrol._propagate_auth(world.am)
    (kept,) = world.inits
    assert kept["sync_manager"] is earlier.sync_manager
    rt = world.loader.result = _without(attribute)
    caplog.clear()
    assert enrol._propagate_auth(object()) is rt
    assert world.inits == [kept] and world.search._library_runtime is rt
    (warning,) = messages(caplog)
    assert warning.startswith("Failed to initialize rehearse_alpha: ") and attribute.rpartition(".")[2] in warning
    with pytest.raises(RuntimeError) as err:
        enrol._propagate_auth(world.am, strict=True)
    assert str(err.value).startswith("TallowMere rehearse_alpha bootstrap failed: AttributeError: ")
    assert isinstance(err.value.__cause__, AttributeError) and world.inits == [kept]


def _failing_optional(attribute, error):
    """A full runtime whose read of the optional `attribute` raises `error`."""
    rt = make_runtime()
    owner_path, _, name = attribute.rpartition(".")

    def broken(self):
        raise error

    if owner_path == "evaluator":
        rt.evaluator = type("BrokenEvaluator", (Evaluator,), {name: property(broken)})(full=False)
    elif owner_path == "sync_manager":
        rt.sync_manager = type("BrokenSyncManager", (), {name: property(broken)})()
    else:
        rt = type("BrokenRuntime", (types.SimpleNamespace,), {name: property(broken)})(**vars(rt))
    return rt


OPTIONAL = [("evaluator.dag_inspector", "dag_inspector"), ("sync_manager._vocabulary", "useful_signal_metadata"),
            ("evaluator.load_found_signal_pnl", "load_found_signal_pnl"), ("registry", "vocabulary")]


@pytest.mark.parametrize("attribute, keyword", OPTIONAL)
def test_an_optional_part_that_fails_to_load_is_no_missing_part(enrol, world, caplog, attribute, keyword):
    # Only an absent optional part is handed over as None. One whose read
    # fails otherwise (a registry that cannot be loaded) fails the stage:
    # the simulation module keeps the earlier injection whole, and the
    # failure is a warning (strict: the stage's error), never a silent None.
    earlier = world.loader.result = make_runtime()
    enrol._propagate_auth(world.am)
    (kept,) = world.inits
    assert kept["sync_manager"] is earlier.sync_manager
    rt = world.loader.result = _failing_optional(attribute, OSError("registry file unreadable"))
    caplog.clear()
    assert enrol._propagate_auth(world.am) is rt
    assert world.inits == [kept] and world.search._library_runtime is rt
    assert messages(caplog) == ["Failed to initialize rehearse_alpha: registry file unreadable"]
    with pytest.raises(RuntimeError) as err:
        enrol._propagate_auth(world.am, strict=True)
    assert str(err.value) == "TallowMere rehearse_alpha bootstrap failed: OSError: registry file unreadable"
    assert isinstance(err.value.__cause__, OSError) and world.inits == [kept]
    # An attribute error raised by the read counts as the part being absent.
    world.loader.result = _failing_optional(attribute, AttributeError(attribute))
    enrol._propagate_auth(world.am, strict=True)
    assert len(world.inits) == 2 and world.inits[1][keyword] is None


def test_a_failing_lot_conductor_factory_fails_the_simulation_stage(enrol, world, caplog):
    rt = world.loader.result = make_runtime()

    def refuse():
        raise ValueError("no batch runtime")

    rt.evaluator.make_lot_conductor_cls = refuse
    assert enrol._propagate_auth(world.am) is rt and world.inits == []
    assert messages(caplog) == ["Failed to initialize rehearse_alpha: no batch runtime"]
    with pytest.raises(RuntimeError, match=r"^TallowMere rehearse_alpha bootstrap failed: ValueError: no batch "
                                           r"runtime$"):
        enrol._propagate_auth(world.am, strict=True)


def test_a_failing_export_restore(enrol, world, monkeypatch, caplog):
    world.loader.result = make_runtime()
    monkeypatch.delattr(world.sim, "rehearse_alpha")
    with pytest.raises(RuntimeError) as err:
        enrol._propagate_auth(world.am, strict=True)
    assert str(err.value).startswith("TallowMere rehearse_alpha bootstrap failed: RuntimeError: TallowMere simulate "
                                     "exports bootstrap failed.; caused by AttributeError")
    middle = err.value.__cause__
    assert str(middle) == "TallowMere simulate exports bootstrap failed."
    assert isinstance(middle.__cause__, AttributeError)
    assert len(world.inits) == 1
    warnings = messages(caplog)
    assert warnings[0].startswith("Failed to restore top-level simulate exports: ")
    assert warnings[1] == "Failed to initialize rehearse_alpha: TallowMere simulate exports bootstrap failed."
    caplog.clear()
    assert enrol._propagate_auth(world.am) is world.loader.result  # non-strict: the stage counts as done
    assert len(messages(caplog)) == 1


def test_interruptions_are_not_caught(enrol, world):
    world.loader.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        enrol._propagate_auth(world.am)
    assert world.local == []


# ---------------------------------------------------------------- ensure_runtime_bootstrapped

def test_ensure_without_a_wallet(enrol, world, caplog):
    enrol._auth_manager = None
    with pytest.raises(auth.AuthError) as err:
        enrol.ensure_runtime_bootstrapped()
    assert str(err.value) == "No wallet initialized. Call register() or login() first."
    assert enrol.ensure_runtime_bootstrapped(strict=False) is None and caplog.records == []


def test_ensure_reuses_the_runtime_the_loader_holds(enrol, world, monkeypatch):
    enrol._auth_manager = world.am
    held = world.loader.existing = make_runtime()
    monkeypatch.setattr(enrol, "_resolve_active_valid_universe_id", lambda am: pytest.fail("no universe choice"))
    assert enrol.ensure_runtime_bootstrapped() is held
    assert world.search._library_runtime is held and world.inits == [] and world.loader.calls == []


def test_ensure_reinjection_failure(enrol, world, monkeypatch, caplog):
    enrol._auth_manager = world.am
    held = world.loader.existing = make_runtime()
    monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", None)
    assert enrol.ensure_runtime_bootstrapped(False) is held
    assert messages(caplog)[0].startswith("Failed to inject existing runtime into quest_blueprints: ")
    with pytest.raises(RuntimeError, match=r"^TallowMere search runtime injection failed\.$"):
        enrol.ensure_runtime_bootstrapped(True)


def test_ensure_chooses_the_universe_then_bootstraps(enrol, world, monkeypatch):
    enrol._auth_manager = world.am
    order = []
    monkeypatch.setattr(enrol, "_resolve_active_valid_universe_id", lambda am: order.append(("universe", am)))
    monkeypatch.setattr(enrol, "_propagate_auth", lambda am, strict=False: order.append(("propagate", am, strict))
                        or "runtime")
    assert enrol.ensure_runtime_bootstrapped(strict=0) == "runtime"
    assert order == [("universe", world.am), ("propagate", world.am, 0)]


def test_ensure_lets_a_universe_error_through_in_both_modes(enrol, world):
    enrol._auth_manager = types.SimpleNamespace(get_token=lambda: None)
    for strict in (True, False):
        with pytest.raises(RuntimeError, match="without an auth token"):
            enrol.ensure_runtime_bootstrapped(strict)


# ---------------------------------------------------------------- _exception_chain_detail

def chain(*errors):
    for outer, inner in zip(errors, errors[1:]):
        outer.__cause__ = inner
    return errors[0]


@pytest.mark.parametrize("exc, detail", [
    (None, ""),
    (ValueError("  "), "ValueError"),
    (chain(RuntimeError("outer"), KeyError("k")), "RuntimeError: outer; caused by KeyError: 'k'"),
    (chain(*[ValueError(f"e{i}") for i in range(6)]),
     "ValueError: e0; caused by ValueError: e1; caused by ValueError: e2; caused by ValueError: e3"),
    (chain(*[ValueError("same") for _ in range(5)]), "ValueError: same"),
    (chain(ValueError("a"), ValueError("a"), TypeError("b")), "ValueError: a; caused by TypeError: b"),
])
def test_exception_chain_detail(enrol, exc, detail):
    assert enrol._exception_chain_detail(exc) == detail


class _Caused:
    """Not an exception, but carries a cause as one does."""

    def __init__(self, cause):
        self.__cause__ = cause

    def __str__(self):
        return "wrapped"


@pytest.mark.parametrize("exc, detail", [
    (0, "int: 0"),
    ("text", "str: text"),
    (_Caused(KeyError("k")), "_Caused: wrapped; caused by KeyError: 'k'"),
])
def test_exception_chain_detail_of_what_is_no_exception(enrol, exc, detail):
    # Such a value once crashed the interpreter (its cause was read as an exception's).
    assert enrol._exception_chain_detail(exc) == detail


def test_exception_chain_detail_ignores_the_implicit_context_and_ends_on_a_loop(enrol):
    try:
        try:
            raise KeyError("first")
        except KeyError:
            raise ValueError("second")
    except ValueError as exc:
        assert enrol._exception_chain_detail(exc) == "ValueError: second"
    a, b = ValueError("a"), TypeError("b")
    a.__cause__, b.__cause__ = b, a
    assert enrol._exception_chain_detail(a) == "ValueError: a; caused by TypeError: b"
