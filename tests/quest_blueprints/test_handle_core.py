"""The search handle's construction, per-era set-up, failure accounting,
fatal errors and discovery-rate nudge."""

from __future__ import annotations

import json
import logging
import pathlib
import re
import socket
import sys
import threading
import weakref

import pytest

import tallowmere.callbacks as callbacks
import tallowmere.quest_blueprints as qb
from tallowmere._runtime import _SearchCycleCharter, sdk_cycle_charter_from_dict
from tallowmere.errors import SdkRuntimeNotReadyError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from handle_fixtures import *  # noqa: E402,F401,F403
from handle_fixtures import Auth, QuietHandle, record_eval  # noqa: E402

QB_LOG = "tallowmere.quest_blueprints"


# ------------------------------------------------------------------ construction


def test_state_after_construction(make_handle, sqlite_ledger):
    record_eval(sqlite_ledger)
    record_eval(sqlite_ledger)
    h = make_handle(sqlite_ledger)
    assert h._total_evaluated == 2
    assert h._running is True and h._stopped is False and h._fatal_error is None
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", h._submission_owner)
    assert h._submission_owner != make_handle(sqlite_ledger)._submission_owner
    assert h._tracker_uses_persistent_store is True
    assert (h._era, h._batch_tier, h._t_batch, h._sync_progress) == ("1", "full", 1000, 0.0)
    assert h._max_depth == 6  # the era allows 8
    assert h._submission_backoff_seconds == 5.0 and h._submission_backoff_until == 0.0
    assert h._worker_threads == [] and h._submission_thread is None
    assert h._thresholds is h._cycle_charter.thresholds
    assert not hasattr(h, "_obfuscation")
    assert isinstance(h._lock, type(__import__("threading").Lock()))
    h._tracker_write_lock.acquire()
    assert h._tracker_write_lock.acquire(blocking=False)  # re-entrant
    h._tracker_write_lock.release()
    h._tracker_write_lock.release()
    assert weakref.ref(h)() is h
    # one write lock per ledger object: handles over one connection never interleave transactions
    assert make_handle(sqlite_ledger)._tracker_write_lock is h._tracker_write_lock
    assert make_handle(NoCount())._tracker_write_lock is not h._tracker_write_lock
    # ... and the ledger's own for its write units: a simulation recording from
    # result() meanwhile takes its turn on the connection too
    assert h._tracker_write_lock is sqlite_ledger._conn._txn_lock
    assert qb.SearchHandle is qb._SearchHandleImpl
    assert qb._SearchHandleImpl.__doc__ == "Concrete SearchHandle returned by search()."
    assert [getattr(qb._SearchHandleImpl, n).__doc__ for n in ("stop", "_submission_loop", "_polling_loop")] == [
        "Stop all workers. Blocks until clean shutdown.",
        "Submission thread: drains submission queue, sends to server.",
        "Polling thread: polls submission statuses."]


def test_era_configuration_none_sets_nothing(make_handle, sqlite_ledger):
    h = QuietHandle.__new__(QuietHandle)
    with pytest.raises(SdkRuntimeNotReadyError):
        h.__init__(None, 1, sqlite_ledger, None, None, None, None, Auth())
    assert vars(h) == {}


@pytest.mark.parametrize("nargs", [7, 10])
def test_argument_count(sqlite_ledger, nargs):
    with pytest.raises(TypeError):
        QuietHandle(*([None] * nargs))


class NoCount:
    _conn = None


class TextCount(NoCount):
    def get_evaluation_count(self):
        return "12"


class FailingCount(NoCount):
    def get_evaluation_count(self):
        raise OSError("ledger closed")


@pytest.mark.parametrize("tracker, warned", [(NoCount(), False), (TextCount(), False), (FailingCount(), True)])
def test_evaluation_count_fallbacks(make_handle, tracker, warned, caplog, tmp_path):
    with caplog.at_level(logging.WARNING, QB_LOG):
        h = make_handle(tracker, data_dir=str(tmp_path))
    assert h._total_evaluated == 0
    assert h._tracker_uses_persistent_store is False
    hits = [r for r in caplog.records if r.getMessage().startswith("Failed to load persisted evaluation count: ")]
    assert len(hits) == int(warned)


@pytest.mark.parametrize("depth, expected", [(2.9, 2), (4, 4), (10, 6), ("3", 3), (True, 1)])
def test_max_depth(make_handle, handle_era, sqlite_ledger, depth, expected):
    raw = dict(handle_era.cycle_charter, max_depth=depth)
    charter = _SearchCycleCharter(sdk_cycle_charter_from_dict(raw))
    got = make_handle(sqlite_ledger, era_cfg=charter)._max_depth
    assert got == expected and type(got) is int  # a plain integer for the templates, never the era's bool


def test_data_dir_omitted_is_kept_none(handle_era, sqlite_ledger):
    import json

    from tallowmere.obfuscation import ObfuscationManager

    obf = ObfuscationManager(json.dumps(handle_era.vocabulary), 1, handle_era.universe)
    charter = _SearchCycleCharter(sdk_cycle_charter_from_dict(handle_era.cycle_charter))
    h = QuietHandle(lambda c: iter(()), 1, sqlite_ledger, None, None, obf, charter, Auth())
    assert h._data_dir is None
    # the journal falls back to the ledger's data directory
    assert h._receipt_journal_path().startswith(sqlite_ledger._data_dir)


# ------------------------------------------------------------------ per-era set-up


class Runtime:
    """The per-era runtime's surface as the handle calls it; records the calls."""

    def __init__(self, vault_error=None, reconstruction=True):
        self.calls = []
        self.vault_error = vault_error
        if not reconstruction:
            self.init_reconstruction = None

    def initialize_era_vault(self, **kw):
        self.calls.append(("initialize_era_vault", kw))
        if self.vault_error:
            raise RuntimeError(self.vault_error)

    def initialize(self, *args):
        self.calls.append(("initialize", args))
        if self.vault_error:
            raise RuntimeError(self.vault_error)

    def init_reconstruction(self, **kw):
        self.calls.append(("init_reconstruction", kw))


SEED = bytes(range(60))
SECRET = b"k" * 32


@pytest.fixture()
def seeded(data_dir):
    import pathlib

    pathlib.Path(data_dir, "shuffle_seed.enc").write_bytes(SEED)
    return data_dir


def names(rt):
    return [c[0] for c in rt.calls]


def test_vault_then_reconstruction(make_handle, sqlite_ledger, seeded, monkeypatch):
    module, bt = Runtime(), Runtime()
    monkeypatch.setattr(qb, "era_data", module, raising=False)
    h = make_handle(sqlite_ledger, bt=bt, auth=Auth(SECRET))
    assert module.calls == [("initialize", (SEED, SECRET, 1))]
    assert bt.calls == [("init_reconstruction", {"shuffle_blob": SEED, "wallet_secret": SECRET, "era_id": 1})]
    assert h._era_data_mod is module and h._fatal_error is None


def test_a_path_object_data_dir_is_where_the_seed_is_read(make_handle, sqlite_ledger, seeded, monkeypatch, tmp_path):
    # Taken for no directory, it sent the seed look-up to ~/.tallowmere.
    import pathlib

    home = tmp_path / "home"
    (home / ".tallowmere").mkdir(parents=True)
    (home / ".tallowmere" / "shuffle_seed.enc").write_bytes(SEED[::-1])
    monkeypatch.setenv("HOME", str(home))
    bt = Runtime()
    h = make_handle(sqlite_ledger, data_dir=pathlib.Path(seeded), bt=bt, auth=Auth(SECRET))
    assert bt.calls == [("initialize_era_vault", {"shuffle_blob": SEED, "wallet_secret": SECRET, "era_id": 1}),
                        ("init_reconstruction", {"shuffle_blob": SEED, "wallet_secret": SECRET, "era_id": 1})]
    assert h._fatal_error is None


@pytest.mark.parametrize("seed, secret, check", [
    (None, SECRET, "Shuffle seed file not found: "),
    (SEED[:59], SECRET, "Shuffle seed must be 60 bytes, got 59"),
    (SEED + b"x", SECRET, "Shuffle seed must be 60 bytes, got 61"),
    (SEED, SECRET[:31], "wallet_secret must be 32 bytes, got <class 'bytes'>"),
    (SEED, SECRET + b"k", "wallet_secret must be 32 bytes, got <class 'bytes'>"),
    (SEED, "k" * 32, "wallet_secret must be 32 bytes, got <class 'str'>"),
])
def test_failed_checks_skip_the_runtime_with_a_warning(make_handle, sqlite_ledger, data_dir, seed, secret, check,
                                                        caplog):
    import pathlib

    if seed is not None:
        pathlib.Path(data_dir, "shuffle_seed.enc").write_bytes(seed)
    bt = Runtime()
    with caplog.at_level(logging.WARNING, QB_LOG):
        h = make_handle(sqlite_ledger, bt=bt, auth=Auth(secret))
    assert bt.calls == [] and h._running and h._fatal_error is None
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "Per-era initialisation skipped: " + check in text
    assert "kkkk" not in text and repr(SEED[:8])[2:-1] not in text  # never a value



def _seed_skip_text(make_handle, sqlite_ledger, caplog):
    import threading

    bt, built = Runtime(), []
    with caplog.at_level(logging.WARNING, QB_LOG):
        t = threading.Thread(target=lambda: built.append(make_handle(sqlite_ledger, bt=bt, auth=Auth(SECRET))),
                             daemon=True)
        t.start()
        t.join(60)
    return t, bt, "\n".join(r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("kind, got", [("sparse", 1 << 40), ("device", 61), ("pipe", 0)])
def test_a_seed_of_any_size_is_read_boundedly(make_handle, sqlite_ledger, data_dir, monkeypatch, caplog, kind, got):
    # Read whole: a sparse terabyte was read into memory, /dev/zero never
    # ended, and a pipe without a writer held the handle in its open.
    import os

    path = pathlib.Path(data_dir, "shuffle_seed.enc")
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import unbounded_seed_at

    unbounded_seed_at(path, kind, got, monkeypatch)
    t, bt, text = _seed_skip_text(make_handle, sqlite_ledger, caplog)
    if t.is_alive():  # waiting for a writer: be that writer so the thread ends
        os.close(os.open(path, os.O_WRONLY))
        t.join()
        pytest.fail("the seed read waited for a pipe's writer")
    assert bt.calls == []
    assert f"Per-era initialisation skipped: Shuffle seed must be 60 bytes, got {got}" in text


@pytest.mark.parametrize("error, fatal, reconstructed", [
    ("the vault already initialized for era 1", False, True),
    ("invalid credentials", True, False),
    ("era mismatch: 2 != 1", True, False),
    ("Invalid Credentials", False, False),
    ("disk full", False, False),
])
def test_vault_error_classification(make_handle, sqlite_ledger, seeded, error, fatal, reconstructed, monkeypatch):
    sent = []
    monkeypatch.setattr(callbacks, "emit_event", lambda **kw: sent.append(kw))
    bt = Runtime(vault_error=error)
    h = make_handle(sqlite_ledger, bt=bt, auth=Auth(SECRET))
    assert ("init_reconstruction" in names(bt)) is reconstructed
    assert (h._fatal_error is not None) is fatal
    assert h._running is (not fatal)
    if fatal:
        assert h._fatal_error.error_code == "INFRASTRUCTURE_FAILURE"
        assert h._fatal_error.recovery_advice == "register()"
        assert h._fatal_error.message == "Background infrastructure failed permanently: " + error
        assert sent[0]["payload"] == {"code": "INFRASTRUCTURE_FAILURE", "recovery": "register()",
                                      "message": "Background infrastructure failed permanently: " + error}


def test_missing_reconstruction_is_logged(make_handle, sqlite_ledger, seeded, caplog):
    bt = Runtime(reconstruction=False)
    with caplog.at_level(logging.WARNING, QB_LOG):
        h = make_handle(sqlite_ledger, bt=bt, auth=Auth(SECRET))
    assert names(bt) == ["initialize_era_vault"] and h._running
    assert [r for r in caplog.records if r.getMessage().startswith("Backtester init_reconstruction failed: ")]


def test_no_auth_fails_construction(make_handle, sqlite_ledger, seeded):
    with pytest.raises(SdkRuntimeNotReadyError):
        QuietHandle(lambda c: iter(()), 1, sqlite_ledger, None, None, None, None, None)
    h = make_handle(sqlite_ledger)
    h._auth = None
    with pytest.raises(SdkRuntimeNotReadyError):
        h._do_per_era_init()


class RecordingSync:
    """A sync manager that only records what the handle asks of it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *a, **kw: self.calls.append(name)


def test_a_fatal_per_era_set_up_starts_nothing(make_handle, ledger, seeded, monkeypatch):
    # The quiet handle skips the thread start; the real one must see the
    # fatal error and start no thread, take no sync registration and stay
    # out of the process's active searches.
    sent = []
    monkeypatch.setattr(callbacks, "emit_event", lambda **kw: sent.append(kw))
    sync, bt = RecordingSync(), Runtime(vault_error="era mismatch: 2 != 1")
    before = set(threading.enumerate())
    h = make_handle(ledger, cls=qb.SearchHandle, bt=bt, auth=Auth(SECRET), sync=sync)
    assert set(threading.enumerate()) == before
    assert (h._supervisor_thread, h._era_thread, h._submission_thread, h._polling_thread, h._worker_threads) == (
        None, None, None, None, [])
    assert sync.calls == [] and h not in qb._active_handles
    assert names(bt) == ["initialize_era_vault"] and len(sent) == 1
    with pytest.raises(qb.SearchError) as caught:
        h.status()
    assert caught.value.error_code == "INFRASTRUCTURE_FAILURE" and caught.value.status.running is False
    h.stop(join_timeout=0.1)
    assert set(threading.enumerate()) == before


def test_tilde_data_dir_is_the_home_directory(make_handle, sqlite_ledger, tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "x").mkdir(parents=True)
    (home / "x" / "shuffle_seed.enc").write_bytes(SEED)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    bt = Runtime()
    h = make_handle(sqlite_ledger, data_dir="~/x", bt=bt, auth=Auth(SECRET))
    assert names(bt) == ["initialize_era_vault", "init_reconstruction"]
    assert h._data_dir == "~/x"
    assert h._receipt_journal_path() == str(home / "x" / "submission_receipts_pending")


# ------------------------------------------------------------------ failure accounting


@pytest.fixture()
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(qb, "_monotonic_clock", lambda: now[0])
    return now


def fail(h, component="submission", backoff=True, op="dequeue_submission", exc=None):
    h._record_background_failure(component, op, exc or RuntimeError("boom %s"), backoff)


def test_first_failure_and_doubling(handle, clock, caplog):
    with caplog.at_level(logging.WARNING, QB_LOG):
        fail(handle)
    assert caplog.records[-1].getMessage() == "submission dequeue_submission failed (RuntimeError): boom %s"
    assert (handle._submission_failures, handle._crash_count) == (1, 1)
    assert handle._errors == ["submission dequeue_submission failed (RuntimeError): boom %s"]
    assert handle._submission_backoff is True
    assert (handle._submission_backoff_until, handle._submission_backoff_seconds) == (1005.0, 10.0)
    waits = []
    for _ in range(6):
        fail(handle)
        waits.append(handle._submission_backoff_until - 1000.0)
    assert waits == [10.0, 20.0, 40.0, 80.0, 160.0, 300.0]
    assert handle._submission_backoff_seconds == 300.0


def test_failure_without_backoff(handle, clock):
    fail(handle, backoff=False, exc=ValueError(""))
    assert handle._errors == ["submission dequeue_submission failed (ValueError): "]
    assert (handle._submission_backoff, handle._submission_backoff_until, handle._submission_backoff_seconds) == (
        False, 0.0, 5.0)


@pytest.mark.parametrize("component, degraded_attr, message", [
    ("submission", "_submission_degraded",
     "submission capability degraded after 10 consecutive failures; search continues without submissions"),
    ("polling", "_polling_degraded",
     "polling capability degraded after 10 consecutive failures; search continues without polling"),
])
def test_tenth_failure_degrades_once(handle, clock, component, degraded_attr, message):
    for _ in range(9):
        fail(handle, component, backoff=False)
    assert getattr(handle, degraded_attr) is False
    fail(handle, component, backoff=False)
    assert getattr(handle, degraded_attr) is True and handle._errors[-1] == message
    fail(handle, component, backoff=False)
    assert handle._errors.count(message) == 1 and handle._errors[-1] != message
    assert getattr(handle, f"_{component}_failures") == 11


def test_reset_keeps_the_delay(handle, clock):
    for _ in range(9):
        fail(handle)
    handle._reset_background_failures("submission")
    fail(handle)
    assert handle._submission_failures == 1 and not handle._submission_degraded
    assert handle._submission_backoff_seconds == 300.0


def test_polling_and_other_components(handle, clock):
    fail(handle, "polling")
    assert (handle._polling_backoff_until, handle._polling_backoff_seconds) == (1005.0, 10.0)
    assert handle._submission_backoff is False and handle._polling_failures == 1
    fail(handle, "era")
    handle._reset_background_failures("era")
    assert handle._crash_count == 2 and len(handle._errors) == 2
    assert (handle._submission_failures, handle._polling_failures) == (0, 1)


def test_counts_are_exact_under_threads(handle, clock):
    # Eight threads report at once, as the submission, polling and supervisor
    # threads and the workers do; every report is counted once and each
    # component degrades with one message.
    threads, per_thread = 8, 60
    barrier = threading.Barrier(threads)
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # interleave the reports as often as the interpreter can

    def report(i):
        barrier.wait()
        for j in range(per_thread):
            fail(handle, ("submission", "polling", "era")[j % 3], backoff=bool(j % 2))

    workers = [threading.Thread(target=report, args=(i,)) for i in range(threads)]
    try:
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    total = threads * per_thread
    assert handle._crash_count == total
    assert (handle._submission_failures, handle._polling_failures) == (total // 3, total // 3)
    assert len(handle._errors) == total + 2
    assert sorted(e for e in handle._errors if "capability degraded" in e) == [
        "polling capability degraded after 10 consecutive failures; search continues without polling",
        "submission capability degraded after 10 consecutive failures; search continues without submissions",
    ]
    assert handle._submission_backoff_seconds == 300.0 and handle._polling_backoff_seconds == 300.0


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


class Halt(BaseException):
    """A request to end, raised by an error's str()."""


class Halting(Exception):
    def __str__(self):
        raise Halt()


def _clock_fails():
    raise OSError("clock gone")


@pytest.mark.parametrize("exc, clock_fn, raised, counted", [
    (Halting(), None, Halt, 0),  # the message cannot be formed: nothing counted
    (RuntimeError("x"), _clock_fails, OSError, 1),  # the clock fails under the lock: counted, lock free
])
def test_a_failing_report_leaves_the_lock_free(handle, clock, monkeypatch, exc, clock_fn, raised, counted):
    if clock_fn:
        monkeypatch.setattr(qb, "_monotonic_clock", clock_fn)
    with pytest.raises(raised):
        fail(handle, exc=exc)
    assert not handle._lock.locked()
    assert (handle._crash_count, handle._submission_failures, len(handle._errors)) == (counted,) * 3
    assert handle._submission_backoff_until == 0.0
    monkeypatch.setattr(qb, "_monotonic_clock", lambda: clock[0])
    fail(handle)  # the next report goes through
    assert handle._crash_count == counted + 1


def test_a_failure_without_a_text_is_counted_with_the_placeholder(handle, clock, monkeypatch):
    monkeypatch.setattr(logging, "raiseExceptions", False)
    fail(handle, exc=Unprintable())
    assert (handle._crash_count, handle._submission_failures) == (1, 1) and not handle._lock.locked()
    assert handle._errors == ["submission dequeue_submission failed (Unprintable): <exception str() failed>"]
    assert handle._submission_backoff_until == 1005.0


class UnprintableCount(NoCount):
    def get_evaluation_count(self):
        raise Unprintable()


class UnprintableReconstruction(Runtime):
    def init_reconstruction(self, **kw):
        self.calls.append(("init_reconstruction", kw))
        raise Unprintable()


class UnprintableSecret:
    @property
    def wallet_secret(self):
        raise Unprintable()


def _unprintable_clock():
    raise Unprintable()


UNPRINTED = "<exception str() failed>"


@pytest.mark.parametrize("case, warning", [
    ("evaluation count", "Failed to load persisted evaluation count: " + UNPRINTED),
    ("reconstruction", "Backtester init_reconstruction failed: " + UNPRINTED),
    ("wallet secret", None),  # an unreadable secret ends the set-up silently
    ("fatal event", "callback dispatch failed during fatal-error: " + UNPRINTED),
    ("nudge", "discovery_rate_declining nudge evaluation failed: " + UNPRINTED),
])
def test_an_error_without_a_text_is_handled_where_it_is_caught(make_handle, sqlite_ledger, seeded, monkeypatch,
                                                               caplog, case, warning):
    # The guarded steps log the error they caught; an error whose str() fails
    # made that log line fail in turn and ended the construction (or the
    # operation) the guard was there to keep going.
    bt = UnprintableReconstruction() if case == "reconstruction" else Runtime()
    tracker = UnprintableCount() if case == "evaluation count" else sqlite_ledger
    auth = UnprintableSecret() if case == "wallet secret" else Auth(SECRET)
    with caplog.at_level(logging.WARNING, QB_LOG):
        h = make_handle(tracker, data_dir=seeded, bt=bt, auth=auth)
        if case == "fatal event":
            def refused(**kw):
                raise Unprintable()

            monkeypatch.setattr(callbacks, "emit_event", refused)
            h._set_fatal_error("X", "y", "z")
            assert h._fatal_error.error_code == "X" and not h._lock.locked()
        if case == "nudge":
            monkeypatch.setattr(qb, "_wall_clock", _unprintable_clock)
            h._maybe_fire_discovery_rate_declining_nudge()
    if case == "evaluation count":
        assert h._total_evaluated == 0
    assert h._running is (case != "fatal event")
    assert names(bt) == ([] if case == "wallet secret" else ["initialize_era_vault", "init_reconstruction"])
    text = [r.getMessage() for r in caplog.records]
    assert text == ([warning] if warning else [])


@pytest.mark.parametrize("threshold, degrades_at", [(1, 1), (3, 3)])
def test_degradation_follows_the_threshold_constant(handle, clock, monkeypatch, threshold, degrades_at):
    # The comparison reads the module's constant at each report; the message
    # keeps its fixed text.
    monkeypatch.setattr(qb, "_INFRASTRUCTURE_FAILURE_THRESHOLD", threshold)
    for component in ("submission", "polling"):
        for n in range(1, degrades_at + 2):
            fail(handle, component, backoff=False)
            assert getattr(handle, f"_{component}_degraded") is (n >= degrades_at)
    degraded = [e for e in handle._errors if "capability degraded after 10 consecutive failures" in e]
    assert [e.split()[0] for e in degraded] == ["submission", "polling"]
    assert handle._crash_count == 2 * (degrades_at + 1)


@pytest.mark.parametrize("component", ["submission", "polling"])
def test_counts_go_past_the_largest_c_count(handle, clock, component):
    # One past 2**63 - 1 is 2**63, as a Python count has it, not an overflow.
    handle._crash_count = 2**63 - 1
    setattr(handle, f"_{component}_failures", 2**63 - 1)
    fail(handle, component)
    assert (handle._crash_count, getattr(handle, f"_{component}_failures")) == (2**63, 2**63)
    assert getattr(handle, f"_{component}_degraded") is True


def test_error_list_keeps_the_latest_thousand(handle, clock):
    for i in range(1005):
        handle._append_error(f"e{i}")
    fail(handle, backoff=False)
    assert len(handle._errors) == 1000
    assert handle._errors[0] == "e6" and handle._errors[-1].startswith("submission ")


def test_fatal_errors_and_their_events(handle, monkeypatch, caplog):
    sent = []
    monkeypatch.setattr(callbacks, "emit_event", lambda **kw: sent.append(kw))
    handle._set_fatal_error("DATABASE_ERROR", "advice one", "first")
    handle._set_fatal_error("INFRASTRUCTURE_FAILURE", "register()", "second")
    assert handle._running is False
    err = handle._fatal_error
    assert isinstance(err, qb.SearchError) and str(err) == "second"
    assert (err.error_code, err.recovery_advice, err.status.running, err.status.error_code) == (
        "INFRASTRUCTURE_FAILURE", "register()", False, "INFRASTRUCTURE_FAILURE")
    assert [e["payload"]["code"] for e in sent] == ["DATABASE_ERROR", "INFRASTRUCTURE_FAILURE"]
    assert sent[0] == {"data_dir": handle._data_dir, "event_type": "failure", "severity": "fatal",
                       "payload": {"code": "DATABASE_ERROR", "recovery": "advice one", "message": "first"}}

    def broken(**kw):
        raise OSError("no registry")

    monkeypatch.setattr(callbacks, "emit_event", broken)
    with caplog.at_level(logging.WARNING, QB_LOG):
        handle._set_fatal_error("X", "y", "z")
    assert handle._fatal_error.error_code == "X"
    assert [r.getMessage() for r in caplog.records] == ["callback dispatch failed during fatal-error: no registry"]


def test_fatal_errors_from_several_threads_dispatch_outside_the_lock(handle, clock, monkeypatch):
    # Workers, the supervisor and the per-era set-up report fatal errors on
    # their own threads; each call sends its own event, and the user's
    # callback may read the status or report a failure itself (it runs with
    # the state lock released; under it, either would wait for ever).
    threads = 6
    sent, seen = [], []
    barrier = threading.Barrier(threads)

    def emit(**kw):
        sent.append(kw["payload"]["code"])
        with pytest.raises(qb.SearchError) as caught:
            handle.status()
        seen.append(caught.value.status.running)
        handle._record_background_failure("polling", "update_submission_status", RuntimeError("in callback"), True)

    monkeypatch.setattr(callbacks, "emit_event", emit)

    def report(i):
        barrier.wait()
        handle._set_fatal_error(f"CODE_{i}", "advice", f"message {i}")

    workers = [threading.Thread(target=report, args=(i,), daemon=True) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(30)
    assert not any(t.is_alive() for t in workers), "a fatal report waited on the state lock"
    assert sorted(sent) == sorted(f"CODE_{i}" for i in range(threads))
    assert seen == [False] * threads
    assert handle._running is False and handle._fatal_error.error_code in sent
    assert handle._fatal_error.message == "message " + handle._fatal_error.error_code[len("CODE_"):]
    assert (handle._crash_count, handle._polling_failures) == (threads, threads)
    assert not handle._lock.locked()


def test_fatal_event_reaches_a_real_registry(handle):
    """With no callback registered the real dispatch runs and raises nothing."""
    handle._set_fatal_error("DATABASE_ERROR", "a", "b")
    assert handle._fatal_error.message == "b"


def test_fatal_events_reach_registered_callbacks_until_one_fails(handle, caplog):
    """A file callback of the handle's data directory gets each fatal event as
    one line; a webhook behind it that cannot be reached ends that emission
    (no audit record) without touching the fatal state, which keeps the
    newer error."""
    data_dir = pathlib.Path(handle._data_dir).expanduser()
    events = data_dir / "fatal-events.jsonl"
    callbacks.register_callback(data_dir=data_dir, callback_type="file", path=str(events))
    handle._set_fatal_error("DATABASE_ERROR", "advice one", "first")
    lines = events.read_text().splitlines()
    assert [json.loads(line)["payload"] for line in lines] == [
        {"code": "DATABASE_ERROR", "recovery": "advice one", "message": "first"}]
    assert json.loads(lines[0])["event_type"] == "failure" and json.loads(lines[0])["severity"] == "fatal"

    with socket.socket() as s:  # a loopback port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    callbacks.register_callback(data_dir=data_dir, callback_type="webhook", url=f"http://127.0.0.1:{port}/hook")
    with caplog.at_level(logging.WARNING, QB_LOG):
        handle._set_fatal_error("INFRASTRUCTURE_FAILURE", "register()", "second")
    assert handle._running is False and handle._fatal_error.error_code == "INFRASTRUCTURE_FAILURE"
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "callback dispatch failed during fatal-error"]
    assert len(events.read_text().splitlines()) == 2  # the file ahead of the webhook had it
    audit = json.loads((data_dir / "callbacks.json").read_text())["audit_log"]
    assert [a["action"] for a in audit] == ["register_callback", "emit_event", "register_callback"]


@pytest.mark.parametrize("status", [500, 404])
def test_a_webhook_s_secret_stays_out_of_the_fatal_dispatch_warning(handle, caplog, status):
    """A hook that answers with an error is named in the warning by scheme, host and port only:
    its path and query hold its token."""
    from web_kit import failing_webhook

    with failing_webhook() as (port, _):
        data_dir = pathlib.Path(handle._data_dir).expanduser()
        callbacks.register_callback(data_dir=data_dir, callback_type="webhook",
                                    url=f"http://127.0.0.1:{port}/services/T0/B{status}/XXsecretXX?token=qt0k")
        with caplog.at_level(logging.WARNING, QB_LOG):
            handle._set_fatal_error("DATABASE_ERROR", "advice", "boom")
    assert handle._fatal_error.error_code == "DATABASE_ERROR"
    [message] = [r.getMessage() for r in caplog.records]
    assert message.startswith("callback dispatch failed during fatal-error: ")
    assert f"for url 'http://127.0.0.1:{port}/[secure]'" in message
    assert "XXsecretXX" not in message and "qt0k" not in message


# ------------------------------------------------------------------ status report


def test_status_of_a_running_then_stopped_handle(make_handle, sqlite_ledger, monkeypatch, caplog):
    now = [500.0]
    monkeypatch.setattr(qb, "_monotonic_clock", lambda: now[0])
    for _ in range(3):
        record_eval(sqlite_ledger)
    h = make_handle(sqlite_ledger)
    h._append_error("e1")
    st = h.status()  # the clock has not moved since construction
    assert (st.elapsed_seconds, st.signals_per_hour) == (0.0, 0.0)
    assert (st.running, st.n_jobs, st.total_evaluated, st.total_found, st.batch_tier, st.t_batch, st.era,
            st.sync_progress, st.error_code, st.recovery_advice, st.errors, st.last_poll_time) == (
        True, 1, 3, 0, "full", 1000, "1", 0.0, None, None, ["e1"], h._last_poll_time)
    st.errors.append("mine")  # the caller's own list
    assert h._errors == ["e1"] and h.status().errors == ["e1"]
    now[0] += 10.0
    st = h.status()
    assert (st.elapsed_seconds, st.signals_per_hour) == (10.0, 3 / 10.0 * 3600)
    now[0] -= 20.0
    assert (h.status().elapsed_seconds, h.status().signals_per_hour) == (-10.0, 0.0)

    def refused(who):
        raise OSError("no usage")

    monkeypatch.setattr(__import__("resource"), "getrusage", refused)
    caplog.clear()
    with caplog.at_level(logging.WARNING, QB_LOG):
        assert [h.status().memory_usage_mb for _ in range(2)] == [1.0, 1.0]
    assert [r.getMessage() for r in caplog.records] == ["Failed to get memory usage: no usage"] * 2
    monkeypatch.undo()
    h.stop()
    assert h.status().running is False


def test_status_after_a_fatal_error(handle):
    handle._append_error("e1")
    handle._total_found = 4
    handle._set_fatal_error("DATABASE_ERROR", "advice", "the message")
    for _ in range(2):  # the stored error stays
        with pytest.raises(qb.SearchError) as caught:
            handle.status()
        err = caught.value
        assert (err.error_code, err.recovery_advice, str(err)) == ("DATABASE_ERROR", "advice", "the message")
        st = err.status
        assert (st.running, st.n_jobs, st.total_evaluated, st.error_code, st.recovery_advice, st.errors,
                st.crash_count) == (False, 1, handle._total_evaluated, "DATABASE_ERROR", "advice", ["e1"], 0)
        assert (st.total_found, st.era, st.last_poll_time, st.batch_tier) == (0, "", None, "")
        st.errors.append("mine")
    assert handle._errors == ["e1"]


# ------------------------------------------------------------------ discovery-rate nudge

NOW = 2_000_000.0


@pytest.fixture()
def nudges(monkeypatch):
    calls = []
    monkeypatch.setattr(qb, "_safe_update_nudge", lambda trigger, **ctx: calls.append((trigger, ctx)))
    monkeypatch.setattr(qb, "_wall_clock", lambda: NOW)
    return calls


def stamp_status_rows(tracker, stamps):
    eval_id = record_eval(tracker)
    for i, at in enumerate(stamps):
        tracker.record_submission(eval_id, "signal", f"sub-{at}-{i}", 1, sim_id=f"sim-{i}", pool_id="core")
        tracker._conn.execute("UPDATE submission_status SET submitted_at=? WHERE submission_id=?",
                              (at, f"sub-{at}-{i}"))
    tracker._conn.commit()


def test_nudge_fires_once_per_decline(handle, ledger, nudges):
    prior = [NOW - 30000.0 - i for i in range(10)]
    stamp_status_rows(ledger, prior + [NOW - 100.0 - i for i in range(7)])
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert nudges == [] and handle._discovery_rate_declining_nudge_active is False  # 7/6 == 0.7 * 10/6
    ledger._conn.execute("DELETE FROM submission_status WHERE submitted_at = ?", (NOW - 100.0,))
    ledger._conn.commit()
    handle._maybe_fire_discovery_rate_declining_nudge()
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert nudges == [("discovery_rate_declining", {"current_window": 1.0, "prior_window": 10 / 6})]
    stamp_status_rows(ledger, [NOW - 21600.0] * 4)  # exactly at the window start: current window
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert handle._discovery_rate_declining_nudge_active is False and len(nudges) == 1
    ledger._conn.execute("DELETE FROM submission_status WHERE submitted_at = ?", (NOW - 21600.0,))
    ledger._conn.commit()
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert len(nudges) == 2


def test_nudge_without_a_prior_window_or_a_store(make_handle, sqlite_ledger, nudges, tmp_path):
    h = make_handle(sqlite_ledger)
    stamp_status_rows(sqlite_ledger, [NOW - 10.0])
    h._discovery_rate_declining_nudge_active = True
    h._maybe_fire_discovery_rate_declining_nudge()
    assert nudges == [] and h._discovery_rate_declining_nudge_active is False
    memory = make_handle(NoCount(), data_dir=str(tmp_path))
    memory._discovery_rate_declining_nudge_active = True
    memory._maybe_fire_discovery_rate_declining_nudge()
    assert memory._discovery_rate_declining_nudge_active is True


def test_nudge_under_a_clock_that_goes_back(handle, ledger, nudges, monkeypatch):
    # Rows stamped after now count in neither window: a clock set back past
    # them ends the decline, and the decline found again fires again.
    stamp_status_rows(ledger, [NOW - 30000.0])
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert nudges == [("discovery_rate_declining", {"current_window": 0.0, "prior_window": 1 / 6})]
    monkeypatch.setattr(qb, "_wall_clock", lambda: NOW - 40000.0)
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert handle._discovery_rate_declining_nudge_active is False and len(nudges) == 1
    monkeypatch.setattr(qb, "_wall_clock", lambda: NOW)
    handle._maybe_fire_discovery_rate_declining_nudge()
    assert len(nudges) == 2


def test_nudge_fires_once_across_threads_beside_ledger_writes(handle, ledger, nudges, monkeypatch, caplog):
    # status() on several threads and the submission thread's recordings
    # evaluate the same decline at once: one nudge. The counts are read on the
    # ledger's one connection while another thread records submissions on it;
    # neither side fails and every recording lands.
    import time

    stamp_status_rows(ledger, [NOW - 30000.0 - i for i in range(10)])
    slow = []

    def nudge(trigger, **ctx):
        time.sleep(0.01)  # hold the race open: a second evaluation finds the flag set
        slow.append(ctx)

    monkeypatch.setattr(qb, "_safe_update_nudge", nudge)
    readers, evaluations, recordings = 6, 15, 30
    eval_id = record_eval(ledger)
    barrier = threading.Barrier(readers + 1)
    errors = []

    def read():
        barrier.wait()
        for _ in range(evaluations):
            handle._maybe_fire_discovery_rate_declining_nudge()

    def write():
        barrier.wait()
        try:
            for i in range(recordings):
                with handle._tracker_write_lock:
                    ledger.record_submission(eval_id, "signal", f"live-{i}", 1, sim_id=f"live-sim-{i}",
                                             pool_id="core")
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=read) for _ in range(readers)] + [threading.Thread(target=write)]
    with caplog.at_level(logging.WARNING, QB_LOG):
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)
    # the live rows are stamped by the real clock, after the injected now: in neither window
    assert slow == [{"current_window": 0.0, "prior_window": 10 / 6}]
    assert handle._discovery_rate_declining_nudge_active is True
    assert [r.getMessage() for r in caplog.records] == []
    assert rows(ledger, "SELECT COUNT(*) FROM submission_status WHERE submission_id LIKE ?", ("live-%",)) == [
        (recordings,)]


def test_nudge_failure_is_logged(handle, ledger, nudges, caplog):
    handle._discovery_rate_declining_nudge_active = True
    ledger._conn.execute("DROP TABLE submission_status")
    ledger._conn.commit()
    with caplog.at_level(logging.WARNING, QB_LOG):
        handle._maybe_fire_discovery_rate_declining_nudge()
    assert [r for r in caplog.records
            if r.getMessage().startswith("discovery_rate_declining nudge evaluation failed: ")]
    assert handle._discovery_rate_declining_nudge_active is True and nudges == []
    assert ledger._conn.execute("SELECT COUNT(*) FROM submission_queue").fetchone()[0] == 0  # still usable


@pytest.mark.parametrize("read", [
    lambda h: h._maybe_fire_discovery_rate_declining_nudge(),
    lambda h: h._submission_status_exists("sub-1"),
    lambda h: h._journal_source_still_matches({"_queue_id": 1}),
], ids=["nudge", "status lookup", "source lookup"])
def test_the_handles_reads_leave_no_transaction_holding_locks(handle, ledger, ledger_backend, request, read):
    # On PostgreSQL a read begins a transaction; left open, its table locks
    # hold up another process's schema set-up (an ALTER TABLE) indefinitely.
    if ledger_backend != "postgres":
        pytest.skip("PostgreSQL transactions")
    import psycopg2

    read(handle)
    other = psycopg2.connect(request.getfixturevalue("pg_database"))
    try:
        with other.cursor() as cur:
            cur.execute("SET lock_timeout = '50ms'")
            cur.execute("ALTER TABLE submission_status ADD COLUMN IF NOT EXISTS instance_id INTEGER")
            cur.execute("ALTER TABLE submission_queue ADD COLUMN IF NOT EXISTS instance_id INTEGER")
        other.commit()
    finally:
        other.close()
    assert not ledger._conn.in_transaction


# ------------------------------------------------------------------ per-era set-up on the local runtime


def test_per_era_set_up_on_the_local_runtime(wallet, standin, tmp_path, monkeypatch):
    """The real era data module and evaluator: the vault opens and the data
    reconstructs; a handle with other credentials on the open vault fails
    permanently, with the runtime's own text."""
    import json

    from tallowmere._runtime import bootstrap_runtime
    from tallowmere.obfuscation import ObfuscationManager

    rt = bootstrap_runtime(wallet, {"data_dir": str(tmp_path / "data"), "server_url": standin.api_url}, None)
    try:
        monkeypatch.setattr(qb, "era_data", rt.era_data, raising=False)
        monkeypatch.setattr(callbacks, "emit_event", lambda **kw: None)

        def build(auth):
            obf = ObfuscationManager(json.dumps(rt.vocabulary_raw), rt.era_id, rt.valid_universe_id)
            return QuietHandle(lambda c: iter(()), 1, rt.search_tracker, rt.sync_manager, rt.evaluator, obf,
                               rt.search_cycle_charter, auth, rt.data_dir)

        h = build(wallet)
        assert h._fatal_error is None and h._running
        assert rt.era_data.is_initialized(rt.era_id)
        again = build(wallet)  # "vault already initialized": not a failure
        assert again._fatal_error is None
        other = build(Auth(b"\x01" * 32))
        assert other._running is False
        assert other._fatal_error.error_code == "INFRASTRUCTURE_FAILURE"
        assert other._fatal_error.message.startswith(
            "Background infrastructure failed permanently: invalid credentials")
    finally:
        rt.close()


def test_per_era_set_up_on_the_local_runtime_again_and_for_another_era(wallet, standin, tmp_path, monkeypatch,
                                                                        caplog):
    """On the real era data module: a second set-up of an open era is no
    failure and reconstructs again; a handle for another era than the synced
    one fails permanently with the runtime's text and reconstructs nothing. No
    log line, error, fatal message or event names the seed or the secret."""
    import base64
    import json

    from tallowmere._runtime import bootstrap_runtime
    from tallowmere.obfuscation import ObfuscationManager

    rt = bootstrap_runtime(wallet, {"data_dir": str(tmp_path / "data"), "server_url": standin.api_url}, None)
    try:
        monkeypatch.setattr(qb, "era_data", rt.era_data, raising=False)
        sent = []
        monkeypatch.setattr(callbacks, "emit_event", lambda **kw: sent.append(kw))

        class Evaluator:
            """The runtime's evaluator, its reconstructions counted."""

            def __init__(self):
                self.reconstructions = 0

            def __getattr__(self, name):
                return getattr(rt.evaluator, name)

            def init_reconstruction(self, **kw):
                self.reconstructions += 1
                return rt.evaluator.init_reconstruction(**kw)

        class OtherEra:
            def __getattr__(self, name):
                return 2 if name == "era_id" else getattr(rt.search_cycle_charter, name)

        def build(bt, charter):
            obf = ObfuscationManager(json.dumps(rt.vocabulary_raw), rt.era_id, rt.valid_universe_id)
            return QuietHandle(lambda c: iter(()), 1, rt.search_tracker, rt.sync_manager, bt, obf, charter, wallet,
                               rt.data_dir)

        with caplog.at_level(logging.DEBUG):
            bt = Evaluator()
            h = build(bt, rt.search_cycle_charter)
            h._do_per_era_init()
            assert h._fatal_error is None and h._running and bt.reconstructions == 2
            other_bt = Evaluator()
            other = build(other_bt, OtherEra())
        assert other._running is False and other_bt.reconstructions == 0
        assert other._fatal_error.error_code == "INFRASTRUCTURE_FAILURE"
        assert other._fatal_error.message.startswith("Background infrastructure failed permanently: era mismatch")
        assert [e["payload"]["message"] for e in sent] == [other._fatal_error.message]
        seed = pathlib.Path(rt.data_dir, "shuffle_seed.enc").read_bytes()
        shown = "\n".join([r.getMessage() for r in caplog.records] + h._errors + other._errors
                          + [json.dumps(e["payload"]) for e in sent])
        for value in (seed, wallet.wallet_secret):
            for form in (value.hex(), repr(value)[2:-1], base64.b64encode(value).decode(), value.hex()[:16]):
                assert form not in shown
    finally:
        rt.close()
