"""Every catalog rotation's state operations against threads that step the
same instance: each runs under the instance's step lock, so a snapshot is
never taken, nor a state restored, in the middle of a step."""

from __future__ import annotations

import pathlib
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import ROTATIONS, STATEFUL, Ctx, arity, make, one_per_module, same, warmed  # noqa: E402
from window_kit import Store  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from child_kit import forked  # noqa: E402


class PausingCtx(Ctx):
    """A context whose row index is read inside the step, with the step lock
    held: the step waits there until `go` is set."""

    def __init__(self):
        super().__init__()
        self.inside, self.go = threading.Event(), threading.Event()

    @property
    def current_day_index(self):
        self.inside.set()
        assert self.go.wait(20)
        return 0

    @current_day_index.setter
    def current_day_index(self, value):
        pass


def watched(op):
    """op, its class swapped for one that records, for every read of one of
    its own fields, whether the reading thread held the step lock."""
    fields = set(op.__dict__) - {"_step_lock"}
    reads = []

    class Watched(type(op)):
        def __getattribute__(self, attr):
            if attr in fields:
                reads.append((attr, object.__getattribute__(self, "_step_lock").held()))
            return object.__getattribute__(self, attr)

    op.__class__ = Watched
    return reads


# (name, arguments from the warmed instance and a checkpoint utility)
STATE_OPERATIONS = [
    ("get_state", lambda op, u: ()),
    ("set_state", lambda op, u: (op.get_state(),)),
    ("checkpoint", lambda op, u: (u,)),
    ("recover", lambda op, u: (u,)),
    ("resize", lambda op, u: (op._n_alloc + 2,)),
]


@pytest.mark.parametrize("name", ROTATIONS)
def test_every_state_operation_reads_the_state_under_the_step_lock(name):
    op = warmed(name)
    stateful = bool(op.stateful)
    reads = watched(op)
    utility = Store()
    unlocked = {}
    for what, arguments in STATE_OPERATIONS:
        args = arguments(op, utility)
        method = getattr(op, what)
        reads.clear()
        method(*args)
        fields = sorted({attr for attr, held in reads if not held})
        if fields:
            unlocked[what] = fields
        if what == "get_state" and stateful:
            assert reads, "the probe saw no read of the state"
    assert unlocked == {}
    assert not op._step_lock.held()


# The liquidity tiers sort in index arrays the instance owns.
OWN_SCRATCH = ["latitudinal_liquidity_tiers"]


@pytest.mark.parametrize("name", STATEFUL + OWN_SCRATCH)
def test_a_direct_compute_reads_the_instance_under_the_step_lock(name):
    """compute called without the base's call (as a caller stepping one
    instance from several threads may call it) holds the lock itself: racing
    steps of a sorted delta left a state its own set_state refused, and the
    liquidity tiers' shared index row crashed the process."""
    op = warmed(name)
    k = arity(op)
    rows = list(np.random.default_rng(3).standard_normal((k, Ctx().roster_veil.shape[1])))
    n = rows[0].size
    reads = watched(op)
    op.compute(rows, [np.zeros(n, np.uint8)] * k, np.zeros(n, np.uint8), np.empty(n), n)
    assert reads, "the probe saw no read of the instance"
    assert sorted({attr for attr, held in reads if not held}) == []
    assert not op._step_lock.held()


def paused_step(op):
    """Starts a step of op in a thread and returns (ctx, thread) once the step
    holds the lock; `ctx.go.set()` lets it finish."""
    ctx = PausingCtx()
    row = list(np.random.default_rng(7).standard_normal((arity(op), ctx.roster_veil.shape[1])))
    t = threading.Thread(target=op, args=row, kwargs={"context": ctx})
    t.start()
    assert ctx.inside.wait(20)
    return ctx, t


def in_thread(fn):
    out = {}

    def run():
        out["value"] = fn()

    t = threading.Thread(target=run)
    t.start()
    return t, out


@pytest.mark.parametrize("name", one_per_module(STATEFUL))
def test_a_snapshot_waits_for_the_step_in_progress(name):
    op = warmed(name)
    ctx, stepper = paused_step(op)
    reader, snap = in_thread(op.get_state)
    reader.join(0.05)  # time to finish, were it not made to wait
    ctx.go.set()
    stepper.join(20)
    reader.join(20)
    assert not stepper.is_alive() and not reader.is_alive()
    assert same(snap["value"], op.get_state())  # taken after the step, whole
    make(name).set_state(snap["value"])


@pytest.mark.parametrize("name", one_per_module(STATEFUL))
def test_a_restore_during_a_step_waits_and_leaves_a_restorable_state(name):
    op = warmed(name)
    saved = make(name).get_state()
    ctx, stepper = paused_step(op)
    writer, _ = in_thread(lambda: op.set_state(saved))
    writer.join(0.05)
    ctx.go.set()
    stepper.join(20)
    writer.join(20)
    assert not stepper.is_alive() and not writer.is_alive()
    assert same(op.get_state(), saved)  # restored after the step, not under it
    make(name).set_state(op.get_state())


# Every catalog rotation with a `_reset` hook (the recovery's cold start,
# which a subclass or a caller may also call itself).
RESETTABLE = [n for n in STATEFUL if hasattr(type(make(n)), "_reset")]


@pytest.mark.parametrize("name", RESETTABLE)
def test_a_reset_called_directly_reads_the_instance_under_the_step_lock(name):
    """_reset fills the rings and counters in place; called from a thread
    while another stepped the instance, it zeroed them under the step's
    kernel, which went on writing into them."""
    op = warmed(name)
    reads = watched(op)
    op._reset()
    assert reads, "the probe saw no read of the instance"
    assert sorted({attr for attr, held in reads if not held}) == []
    assert not op._step_lock.held()


@pytest.mark.parametrize("name", one_per_module(RESETTABLE))
def test_a_reset_during_a_step_waits_and_leaves_the_fresh_state(name):
    op = warmed(name)
    fresh = make(name).get_state()
    ctx, stepper = paused_step(op)
    resetter, _ = in_thread(op._reset)
    resetter.join(0.05)  # time to finish, were it not made to wait
    ctx.go.set()
    stepper.join(20)
    resetter.join(20)
    assert not stepper.is_alive() and not resetter.is_alive()
    assert same(op.get_state(), fresh)  # reset after the step, not under it


def test_the_lock_is_a_re_entrant_context_manager_of_its_holder():
    op = make("longitudinal_mean")
    lock = op._step_lock
    with lock:
        with lock:
            assert lock.held()
        assert lock.held()
        other = []
        t = threading.Thread(target=lambda: other.append(lock.held()))
        t.start()
        t.join(20)
        assert other == [False]
    assert not lock.held()
    with pytest.raises(RuntimeError, match="^step lock released by a thread that does not hold it$"):
        lock.__exit__(None, None, None)


# Per-row hooks a subclass may call or replace, called directly: each moves
# the instance's rings and counters as a step does.
HOOKS = {
    "pct change": ("longitudinal_pct_change_mean", lambda op, x: op._compute_pct_change(x)),
    "insert pct": ("longitudinal_pct_change_mean", lambda op, x: op._insert_pct(x)),
    "running stat": ("longitudinal_pct_change_std", lambda op, x: op._compute_stat(x, 0, None)),
    "sorted stat": ("longitudinal_pct_change_median", lambda op, x: op._compute_stat(x, 0, None)),
    "rebuild sorted": ("longitudinal_pct_change_median", lambda op, x: op._rebuild_sorted()),
    "reset running": ("longitudinal_pct_change_mean", lambda op, x: op._reset()),
    "reset sorted": ("longitudinal_pct_change_median", lambda op, x: op._reset()),
    "deque update": ("longitudinal_min", lambda op, x: op._do_update(x)),
    "advance window": ("longitudinal_mean", lambda op, x: op._advance_window()),
    "lookback insert": ("longitudinal_difference", lambda op, x: op._insert(x)),
    "log update": ("longitudinal_geo_mean", lambda op, x: op._do_update(x)),
    "rebuild sorted window": ("longitudinal_median_delta", lambda op, x: op._rebuild_sorted()),
    "fresh child slots": ("duo_gap_affinity", lambda op, x: op._fresh_child_slots([0])),
}


@pytest.mark.parametrize("hook", HOOKS)
def test_a_hook_called_directly_reads_the_instance_under_the_step_lock(hook):
    """Called from a thread while another stepped the instance, these hooks
    interleaved with the step and left counts past the window, a state its own
    set_state refused."""
    name, call = HOOKS[hook]
    op = warmed(name)
    x = np.random.default_rng(5).standard_normal(op._n_alloc) + 3.0
    reads = watched(op)
    call(op, x)
    assert reads, "the probe saw no read of the instance"
    assert sorted({attr for attr, held in reads if not held}) == []
    assert not op._step_lock.held()


def _step_in_child(op):
    """A step of op in a forked child, and whether the child's thread holds
    the lock afterwards."""
    row = [np.ones(Ctx().roster_veil.shape[1])] * arity(op)
    out = np.array(op(*row, context=Ctx()))
    return out.shape, op._step_lock.held()


def test_a_child_forked_during_another_threads_step_steps_the_instance():
    """A step holds the instance's lock while its kernel runs without the
    interpreter lock, so another thread may fork meanwhile: the child had no
    thread to give that lock back, and its first step of the instance waited
    for ever."""
    op = warmed("longitudinal_mean")
    ctx, stepper = paused_step(op)
    try:
        got = forked(lambda: _step_in_child(op), 20)
    finally:
        ctx.go.set()
        stepper.join(20)
    assert got == ("ok", ((Ctx().roster_veil.shape[1],), False))
    assert not stepper.is_alive() and not op._step_lock.held()
    op(*[np.ones(Ctx().roster_veil.shape[1])], context=Ctx())  # the parent's lock was given back


def test_a_child_forked_by_the_locks_holder_still_holds_it():
    op = warmed("longitudinal_mean")
    lock = op._step_lock

    def child():
        held = lock.held()
        lock.__exit__(None, None, None)
        return held, lock.held(), _step_in_child(op)

    with lock:
        got = forked(child, 20)
        assert lock.held()
    assert got == ("ok", (True, False, ((Ctx().roster_veil.shape[1],), False)))
