"""Start-up guards, ledger management access on real ledgers, the disk check,
the management block, the back-off sleep and the nudges."""

from __future__ import annotations

import logging
import math
import os
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere import bot_enrolment
from tallowmere.quest_ledger import SearchTracker

GB = 1 << 30
MB = 1 << 20


@pytest.fixture()
def no_onboarding(monkeypatch):
    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", None)


def _records(caplog, level):
    return [r for r in caplog.records if r.name == "tallowmere.quest_blueprints" and r.levelno == level]


# ------------------------------------------------------------------ authentication probe


class Auth:
    def __init__(self, token=None, error=None):
        self.token, self.error, self.calls = token, error, 0

    def get_token(self):
        self.calls += 1
        if self.error is not None:
            raise self.error
        return self.token


@pytest.mark.parametrize("module, expected", [
    (types.SimpleNamespace(), False),
    (types.SimpleNamespace(_library_runtime=None), False),
    (types.SimpleNamespace(_library_runtime=types.SimpleNamespace()), False),
    (types.SimpleNamespace(_library_runtime=types.SimpleNamespace(auth_proxy=None)), False),
    (types.SimpleNamespace(_library_runtime=types.SimpleNamespace(auth_proxy=Auth(None))), True),
    (types.SimpleNamespace(_library_runtime=types.SimpleNamespace(auth_proxy=Auth(""))), True),
])
def test_is_authed(module, expected, caplog):
    caplog.set_level(logging.DEBUG, "tallowmere.quest_blueprints")
    assert qb._is_authed(module) is expected
    assert _records(caplog, logging.DEBUG) == []


@pytest.mark.parametrize("error", [ValueError("v"), AttributeError("a"), TypeError("t"), RuntimeError("r"),
                                   OSError("o")])
def test_is_authed_turns_the_five_errors_into_false(error, caplog):
    caplog.set_level(logging.DEBUG, "tallowmere.quest_blueprints")
    mod = types.SimpleNamespace(_library_runtime=types.SimpleNamespace(auth_proxy=Auth(error=error)))
    assert qb._is_authed(mod) is False
    (record,) = _records(caplog, logging.DEBUG)
    assert record.msg == "auth probe get_token() raised: %s" and record.args == (error,)


def test_is_authed_lets_other_errors_through():
    mod = types.SimpleNamespace(_library_runtime=types.SimpleNamespace(auth_proxy=Auth(error=KeyError("k"))))
    with pytest.raises(KeyError):
        qb._is_authed(mod)


def test_bootstrap_from_cached_auth(monkeypatch):
    calls = []

    def ensure(**kw):
        calls.append(kw)

    monkeypatch.setattr(bot_enrolment, "ensure_runtime_bootstrapped", ensure)
    monkeypatch.setattr(bot_enrolment, "_auth_manager", None)
    assert qb._bootstrap_runtime_from_cached_auth(qb) is None and calls == []
    monkeypatch.setattr(bot_enrolment, "_auth_manager", object())
    assert qb._bootstrap_runtime_from_cached_auth(qb) is None and calls == [{"strict": True}]
    failure = RuntimeError("sync failed")

    def failing(**kw):
        raise failure

    monkeypatch.setattr(bot_enrolment, "ensure_runtime_bootstrapped", failing)
    assert qb._bootstrap_runtime_from_cached_auth(qb) is failure
    monkeypatch.setattr(bot_enrolment, "ensure_runtime_bootstrapped", "not callable")
    assert qb._bootstrap_runtime_from_cached_auth(qb) is None


def test_bootstrap_without_onboarding_logs_and_returns_none(no_onboarding, caplog):
    caplog.set_level(logging.DEBUG, "tallowmere.quest_blueprints")
    assert qb._bootstrap_runtime_from_cached_auth(qb) is None
    (record,) = _records(caplog, logging.DEBUG)
    assert record.msg == "bot_enrolment import during auth bootstrap failed: %s"


# ------------------------------------------------------------------ memory and disk


@pytest.mark.parametrize("available, message", [
    (4 * GB, None),
    (8 * GB, None),
    (4 * GB - 1, "Not enough memory: requires 4.0 GB, available 4.0 GB"),
    (GB + GB // 4, "Not enough memory: requires 4.0 GB, available 1.2 GB"),
])
def test_check_memory(monkeypatch, available, message):
    import psutil

    monkeypatch.setattr(psutil, "virtual_memory", lambda: types.SimpleNamespace(available=available))
    if message is None:
        assert qb._check_memory() is None
        return
    with pytest.raises(qb.SearchError) as info:
        qb._check_memory()
    err = info.value
    assert (err.error_code, str(err)) == ("OUT_OF_MEMORY", message)
    assert err.recovery_advice == "Run get_db_info() then delete_evaluations(). Reduce n_jobs if needed."
    assert err.status == qb.SearchStatus(running=False) and err.status.error_code is None


def test_the_guards_see_a_fixed_host_here_and_in_a_child():
    """Memory and cores are the pinned ones (host_probes), not the machine's: a
    busy machine with under 4 GB free fails no search test."""
    import host_probes
    import psutil

    assert (psutil.virtual_memory().available, os.cpu_count()) == (host_probes.MEMORY_AVAILABLE, host_probes.CPU_COUNT)
    assert qb._check_memory() is None
    env = host_probes.child_pythonpath(dict(os.environ))
    child = subprocess.run([sys.executable, "-c", "import os, psutil; print(psutil.virtual_memory().available, "
                            "os.cpu_count())"], env=env, capture_output=True, text=True, timeout=60)
    assert child.stdout.split() == [str(host_probes.MEMORY_AVAILABLE), str(host_probes.CPU_COUNT)], child.stderr


def test_check_memory_without_psutil(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "psutil", None)
    assert qb._check_memory() is None
    (record,) = _records(caplog, logging.WARNING)
    assert record.getMessage() == "psutil not installed \u2014 memory check skipped"


def test_check_memory_probe_error_propagates(monkeypatch):
    import psutil

    def broken():
        raise OSError("no /proc")

    monkeypatch.setattr(psutil, "virtual_memory", broken)
    with pytest.raises(OSError, match="no /proc"):
        qb._check_memory()


@pytest.mark.parametrize("free, message", [
    (500 * MB, None),
    (10 ** 12, None),
    (400 * MB, "Disk space critically low: 400 MB remaining"),
    (int(499.6 * MB), "Disk space critically low: 500 MB remaining"),
    (int(2.5 * MB), "Disk space critically low: 2 MB remaining"),
])
def test_check_disk(monkeypatch, free, message):
    seen = []

    def usage(path):
        seen.append(path)
        return types.SimpleNamespace(total=0, used=0, free=free)

    monkeypatch.setattr(shutil, "disk_usage", usage)
    if message is None:
        assert qb._check_disk() is None
    else:
        with pytest.raises(qb.SearchError) as info:
            qb._check_disk()
        err = info.value
        assert (err.error_code, err.message) == ("DISK_FULL", message)
        assert err.recovery_advice == "Run get_db_info() then delete_evaluations() or delete_failed_evaluations()."
        assert err.status == qb.SearchStatus(running=False)
    assert seen == [os.path.expanduser("~")]


def test_check_disk_probe_failure_passes_with_a_warning(monkeypatch, caplog):
    error = PermissionError("denied")

    def usage(path):
        raise error

    monkeypatch.setattr(shutil, "disk_usage", usage)
    assert qb._check_disk() is None
    (record,) = _records(caplog, logging.WARNING)
    assert record.msg == "Disk check failed: %s" and record.args == (error,)
    assert record.getMessage() == "Disk check failed: denied"


@pytest.mark.parametrize("free, text", [
    (math.nan, "disk usage reported nan free bytes"),
    (-1, "disk usage reported -1 free bytes"),
    (-600 * MB, f"disk usage reported {-600 * MB} free bytes"),
    (None, "unsupported operand type(s) for /: 'NoneType' and 'int'"),
])
def test_check_disk_nonsense_figure_is_a_failed_probe(monkeypatch, caplog, free, text):
    # A figure that is no amount of space must not refuse the search as a full disk.
    monkeypatch.setattr(shutil, "disk_usage", lambda path: types.SimpleNamespace(total=0, used=0, free=free))
    assert qb._check_disk() is None
    (record,) = _records(caplog, logging.WARNING)
    assert record.getMessage() == f"Disk check failed: {text}"


# ------------------------------------------------------------------ data directory


def test_bot_enrolment_data_dir(monkeypatch):
    monkeypatch.setitem(bot_enrolment._config, "data_dir", "~/.tallowmere/")
    assert qb._bot_enrolment_data_dir() == "~/.tallowmere/"
    monkeypatch.delitem(bot_enrolment._config, "data_dir")
    assert qb._bot_enrolment_data_dir() is None and qb._bot_enrolment_data_dir("d") == "d"


def test_bot_enrolment_data_dir_without_onboarding(no_onboarding):
    assert qb._bot_enrolment_data_dir() is None and qb._bot_enrolment_data_dir(default=5) == 5


def test_bot_enrolment_data_dir_other_missing_module_propagates(monkeypatch):
    monkeypatch.delitem(sys.modules, "tallowmere.bot_enrolment")
    monkeypatch.setattr(sys, "meta_path", [_Refuse("tallowmere.bot_enrolment")] + sys.meta_path)
    with pytest.raises(ModuleNotFoundError) as info:
        qb._bot_enrolment_data_dir()
    assert info.value.name == "inner"


class _Refuse:
    """A finder whose module raises a not-found error for one of its own imports."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise ModuleNotFoundError("No module named 'inner'", name="inner")
        return None


# ------------------------------------------------------------------ management


def test_management_block(monkeypatch):
    assert qb._raise_if_management_blocked() is None
    monkeypatch.setattr(qb, "_search_active", True)
    with pytest.raises(RuntimeError) as info:
        qb._raise_if_management_blocked()
    assert str(info.value) == "Cannot delete evaluations while a search is running. Call handle.stop() first."
    assert qb._search_active_lock.acquire(blocking=False)
    qb._search_active_lock.release()


class Recording(SearchTracker):
    made: list = []

    def __init__(self, data_dir):
        super().__init__(data_dir)
        Recording.made.append(self)


@pytest.fixture()
def recording(monkeypatch):
    Recording.made = []
    monkeypatch.setattr(qb, "SearchTracker", Recording, raising=False)
    return Recording.made


def test_management_calls_on_a_real_ledger(ledger_backend, onboarding_data_dir, recording):
    seed = SearchTracker(str(onboarding_data_dir))
    from tallowmere.quest_ledger import BacktestStats

    for i in range(3):
        seed.record_signal_evaluation({"type": "feature", "node": "close"}, BacktestStats(sharpe=float(i)), 1,
                                      i != 1, "u1", {"w": str(i)}, "p1")
    seed.close()
    info = qb._call_management_tracker("get_db_info")
    assert type(info).__name__ == "DatabaseInfo"
    deleted = qb._call_management_tracker("delete_failed_evaluations", eval_type="signal")
    assert type(deleted).__name__ == "DeleteResult"
    kept = qb._call_management_tracker("delete_evaluations", eval_type=None, keep_last=1)
    assert type(kept).__name__ == "DeleteResult"
    with pytest.raises(ValueError):
        qb._call_management_tracker("delete_evaluations", eval_type="bogus", keep_last=1)
    with pytest.raises(AttributeError):
        qb._call_management_tracker("no_such_method")
    assert len(recording) == 5 and len({id(t) for t in recording}) == 5
    assert all(t._closed for t in recording)


def test_management_tracker_class_and_data_dir(monkeypatch, tmp_path):
    home = tmp_path / "home"
    (home / "ledger-dir").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    monkeypatch.setitem(bot_enrolment._config, "data_dir", "~/ledger-dir")
    assert qb._configured_tracking_data_dir() == str(home / "ledger-dir")
    made = []

    class Fake:
        def __init__(self, *args, **kw):
            made.append((args, kw))

        def probe(self, *a, **k):
            return a, k

    monkeypatch.setattr(qb, "SearchTracker", Fake, raising=False)
    assert qb._call_management_tracker("probe", 1, x=2) == ((1,), {"x": 2})  # no close: left alone
    assert made == [((str(home / "ledger-dir"),), {})]
    Fake.close = 3  # not callable: left alone
    qb._call_management_tracker("probe")
    monkeypatch.setattr(qb, "SearchTracker", None)
    tracker = qb._new_management_tracker()
    assert type(tracker) is SearchTracker
    tracker.close()


def test_close_error_replaces_the_method_outcome(monkeypatch, tmp_path):
    monkeypatch.setitem(bot_enrolment._config, "data_dir", str(tmp_path))

    class Fails:
        def __init__(self, d):
            pass

        def boom(self):
            raise ValueError("method")

        def ok(self):
            return 1

        def close(self):
            raise OSError("close")

    monkeypatch.setattr(qb, "SearchTracker", Fails, raising=False)
    with pytest.raises(OSError, match="close"):
        qb._call_management_tracker("ok")
    with pytest.raises(OSError, match="close") as info:
        qb._call_management_tracker("boom")
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize("setup", ["absent", "none", "no_onboarding"])
def test_management_without_data_dir(monkeypatch, setup):
    if setup == "no_onboarding":
        monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", None)
    elif setup == "none":
        monkeypatch.setitem(bot_enrolment._config, "data_dir", None)
    else:
        monkeypatch.delitem(bot_enrolment._config, "data_dir", raising=False)
    with pytest.raises(OSError) as info:
        qb._call_management_tracker("get_db_info")
    assert str(info.value) == "data_dir is required for search tracking database management."


def test_management_empty_and_missing_directory(monkeypatch, tmp_path):
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    monkeypatch.setitem(bot_enrolment._config, "data_dir", "")
    with pytest.raises(ValueError, match="data_dir must not be empty"):
        qb._new_management_tracker()
    monkeypatch.setitem(bot_enrolment._config, "data_dir", str(tmp_path / "missing"))
    with pytest.raises(OSError, match="Directory does not exist"):
        qb._new_management_tracker()


# ------------------------------------------------------------------ back-off and nudges


@pytest.mark.parametrize("seconds, slept", [
    (300, 0.5), (0.2, 0.2), (0, 0.0), ("0.1", 0.1), (0.5, 0.5), (math.inf, 0.5),
])
def test_submission_backoff_sleep(monkeypatch, seconds, slept):
    # One plain sleep of the calling thread, capped at the submission poll interval.
    calls = []
    monkeypatch.setattr(time, "sleep", lambda s: calls.append((s, threading.get_ident())))
    assert qb._submission_backoff_sleep(seconds) is None
    assert calls == [(slept, threading.get_ident())]
    assert type(calls[0][0]) is float


@pytest.mark.parametrize("seconds, error", [(None, TypeError), ("x", ValueError), (-1, ValueError),
                                            (math.nan, ValueError)])
def test_submission_backoff_sleep_refusals(seconds, error):
    # Not a number: the conversion's error; negative or NaN: the interpreter's sleep's own.
    with pytest.raises(error):
        qb._submission_backoff_sleep(seconds)


def test_safe_update_nudge(monkeypatch, caplog):
    calls = []
    monkeypatch.setattr(bot_enrolment, "update_nudge", lambda trigger, **ctx: calls.append((trigger, ctx)))
    assert qb._safe_update_nudge("first_signal", count=1, rate=0.5) is None
    assert calls == [("first_signal", {"count": 1, "rate": 0.5})]
    error = RuntimeError("disk full")

    def failing(trigger, **ctx):
        raise error

    monkeypatch.setattr(bot_enrolment, "update_nudge", failing)
    qb._safe_update_nudge("10_signals")
    (record,) = _records(caplog, logging.WARNING)
    assert record.msg == "update_nudge call failed: %s" and record.args == (error,)


def test_safe_update_nudge_without_onboarding(no_onboarding, caplog):
    qb._safe_update_nudge("first_signal")
    (record,) = _records(caplog, logging.WARNING)
    assert record.msg == "update_nudge call failed: %s" and isinstance(record.args[0], ImportError)
    with pytest.raises(TypeError):
        qb._safe_update_nudge("a", "b")
