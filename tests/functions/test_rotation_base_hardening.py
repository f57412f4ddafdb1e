"""The rotation base against hostile inputs, hostile computes and threads."""

from __future__ import annotations

import copy
import pickle
import threading
import time
import warnings

import numpy as np
import pytest

from tallowmere.functions._pivot_faults import RotationArityError, RotationShapeError
from tallowmere.functions.rotations._boilerplate import RotationBase


class Ctx:
    def __init__(self, n, rows=1, index=0):
        self.roster_veil = np.ones((rows, n), dtype=np.uint8)
        self.current_day_index = index


class Copy(RotationBase):
    _name = "copy"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        assert len(args[0]) == N and len(nan_masks[0]) == N
        output_buf[:] = args[0]
        return 0


# An input whose __array__ answers with a shorter array the second time it is
# asked, and the computes that damage the base's own buffers.
SHIFTY = """
import numpy as np
from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalSum

class Shifty:
    calls = 0
    def __array__(self, dtype=None, copy=None):
        Shifty.calls += 1
        return np.arange(1.0, 6.0) if Shifty.calls == 1 else np.array([9.0])

class Ctx:
    roster_veil = np.ones((1, 5), dtype=np.uint8)
    current_day_index = 0

class Copy(RotationBase):
    _name = "copy"
    arity = 1
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        assert len(args[0]) == N == 5 and len(nan_masks[0]) == 5
        output_buf[:] = args[0]
        return 0
"""


def test_an_input_is_viewed_as_an_array_once(isolated):
    proc = isolated(SHIFTY + """
out = Copy(N_alloc=5)(Shifty(), context=Ctx())
assert out.tolist() == [1, 2, 3, 4, 5] and Shifty.calls == 1, (out, Shifty.calls)
Shifty.calls = 0
out = LongitudinalSum(2, 5)(Shifty(), context=Ctx())
assert out.tolist() == [1, 2, 3, 4, 5] and Shifty.calls == 1, (out, Shifty.calls)
print("ok")
""")
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


@pytest.mark.parametrize("buffer, what", [("output_buf", "output_buf"), ("combined_nan_mask", "combined_nan_mask")])
def test_a_compute_that_shrinks_a_buffer_is_refused(isolated, buffer, what):
    proc = isolated(SHIFTY + f"""
class Shrink(RotationBase):
    _name = "shrink"
    arity = 1
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        output_buf[:] = 1.0
        {buffer}.resize(1, refcheck=False)
        return 0
try:
    Shrink(N_alloc=5)(np.zeros(5), context=Ctx())
except RuntimeError as e:
    print(e)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (f"Rotation 'shrink' compute left {what} no longer a writeable C-contiguous vector "
                           "of N=5 entries; got shape (1,)\n")


def test_a_read_only_output_buffer_left_by_compute_is_refused():
    class Freeze(Copy):
        _name = "freeze"

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            super().compute(args, nan_masks, combined_nan_mask, output_buf, N)
            output_buf.flags.writeable = False
            return 0

    with pytest.raises(RuntimeError, match="^Rotation 'freeze' compute left output_buf no longer"):
        Freeze(N_alloc=3)(np.zeros(3), context=Ctx(3))


def test_a_big_endian_input_reaches_compute_in_native_order():
    from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalSum

    x = np.arange(4.0).astype(">f8")
    np.testing.assert_array_equal(LongitudinalSum(2, 4)(x, context=Ctx(4)), [0, 1, 2, 3])


@pytest.mark.parametrize("n_alloc, exc, message", [
    (2 ** 70, ValueError, "Rotation 'copy' N_alloc must lie in [0, 1152921504606846975]; "
                          "got 1180591620717411303424"),
    (-1, ValueError, "Rotation 'copy' N_alloc must lie in [0, 1152921504606846975]; got -1"),
    ("5", TypeError, "Rotation 'copy' N_alloc must be an integer; got str"),
])
def test_a_capacity_that_is_no_machine_integer_is_named(n_alloc, exc, message):
    r = Copy(N_alloc=3)
    r._n_alloc = n_alloc
    with pytest.raises(exc) as info:
        r(np.zeros(3), context=Ctx(3))
    assert str(info.value) == message


def test_a_day_index_that_is_no_integer_is_named():
    ctx = Ctx(3)
    ctx.current_day_index = None
    with pytest.raises(TypeError) as info:
        Copy(N_alloc=3)(np.zeros(3), context=ctx)
    assert str(info.value) == "Rotation 'copy': current_day_index must be an integer; got NoneType"


def test_a_shape_error_still_names_the_array_checked():
    with pytest.raises(RotationShapeError, match=r"expects input shape \(3,\), got \(2,\)"):
        Copy(N_alloc=3)([1.0, 2.0], context=Ctx(3))


# ---------------------------------------------------------------- threads


class Overlap(RotationBase):
    """Notes whether two steps of this instance ever ran at once."""

    _name = "overlap"
    arity = 1

    def __init__(self, **kw):
        super().__init__(**kw)
        self.inside = 0
        self.overlapped = False
        self.steps = 0

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        self.inside += 1
        self.overlapped |= self.inside > 1
        time.sleep(0.0005)  # lets the other threads run
        output_buf[:] = args[0]
        self.steps += 1
        self.inside -= 1
        return 0


def run_threads(target, n=4):
    ts = [threading.Thread(target=target, args=(k,)) for k in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(30)
    assert not any(t.is_alive() for t in ts)


def test_steps_of_one_instance_never_overlap_and_each_caller_gets_its_own_row():
    op, ctx = Overlap(N_alloc=8), Ctx(8)
    wrong = []

    def work(k):
        x = np.full(8, float(k))
        for _ in range(40):
            if not (op(x, context=ctx) == k).all():
                wrong.append(k)

    run_threads(work)
    assert not op.overlapped and op.steps == 160 and wrong == []


def test_separate_instances_do_not_wait_for_each_other():
    started = threading.Event()

    class Meet(Copy):
        _name = "meet"

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            if self.first:
                started.set()
                assert self.other_done.wait(10), "the other instance was kept waiting"
            else:
                assert started.wait(10)
                self.other_done.set()
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    a, b = Meet(N_alloc=2), Meet(N_alloc=2)
    a.first, b.first = True, False
    a.other_done = b.other_done = threading.Event()
    errors = []

    def step(op):
        try:
            op(np.zeros(2), context=Ctx(2))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=step, args=(op,)) for op in (a, b)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(20)
    assert errors == [] and not any(t.is_alive() for t in ts)


class FailsOnce(Copy):
    """Raises from compute, or returns a failure code, on its first step only."""

    _name = "fails_once"

    def __init__(self, how, **kw):
        super().__init__(**kw)
        self.how = how

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        how, self.how = self.how, None
        if how == "raise":
            raise KeyError("inner")
        super().compute(args, nan_masks, combined_nan_mask, output_buf, N)
        return 1 if how == "code" else 0


# Each way a step can fail once its lock is taken: a check, compute's own
# exception, and the failure-code warning turned into an error.
FAILED_STEPS = [
    ("arity", lambda op: op(np.zeros(2), np.zeros(2), context=Ctx(2)), None, RotationArityError),
    ("shape", lambda op: op(np.zeros(3), context=Ctx(2)), None, RotationShapeError),
    ("context", lambda op: op(np.zeros(2)), None, ValueError),
    ("day index", lambda op: op(np.zeros(2), context=Ctx(2, index=1)), None, IndexError),
    ("compute raises", lambda op: op(np.zeros(2), context=Ctx(2)), "raise", KeyError),
    ("warning as error", lambda op: op(np.zeros(2), context=Ctx(2)), "code", UserWarning),
]


@pytest.mark.parametrize("case", FAILED_STEPS, ids=[c[0] for c in FAILED_STEPS])
def test_a_failed_step_gives_the_lock_back(case):
    _, fail, how, exc = case
    op = FailsOnce(how, N_alloc=2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(exc):
            fail(op)
    assert not op._step_lock.held()
    results = []
    # A lock left held by this thread would keep the worker waiting for ever.
    worker = threading.Thread(target=lambda: results.append(op(np.ones(2), context=Ctx(2)).tolist()),
                              daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive() and results == [[1.0, 1.0]]


def test_a_step_may_call_its_own_instance_again():
    class Nested(Copy):
        _name = "nested"

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            if N == 2 and not getattr(self, "deep", False):
                self.deep = True
                self.inner = self(args[0] * 2, context=Ctx(2)).tolist()  # same thread: no deadlock
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    op = Nested(N_alloc=2)
    assert op(np.ones(2), context=Ctx(2)).tolist() == [1, 1] and op.inner == [2, 2]


def test_copies_and_pickles_carry_a_lock_of_their_own():
    from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalMean

    op = LongitudinalMean(3, 4)
    op(np.arange(4.0), context=Ctx(4))
    # every copy forks the arrays, and with them the lock that guards them
    for twin in (copy.copy(op), copy.deepcopy(op), pickle.loads(pickle.dumps(op))):
        assert twin._step_lock is not op._step_lock
        twin(np.arange(4.0), context=Ctx(4))
        assert twin._head == 2
    assert op._head == 1


class OwnFields(Overlap):
    """Sets the base's fields itself instead of running the base constructor,
    so its step lock only comes into being on its first step."""

    def __init__(self, n):
        self._n_alloc, self._output_buf, self._combined_nan_buf, self.warnings = n, None, None, []
        self.inside, self.overlapped, self.steps = 0, False, 0


def test_an_instance_built_without_the_base_constructor_still_steps_one_call_at_a_time():
    op, ctx = OwnFields(8), Ctx(8)
    assert "_step_lock" not in vars(op)
    wrong = []

    def work(k):
        x = np.full(8, float(k))
        for _ in range(40):
            if not (op(x, context=ctx) == k).all():
                wrong.append(k)

    run_threads(work)
    assert not op.overlapped and op.steps == 160 and wrong == []
    lock = vars(op)["_step_lock"]  # made once, then kept
    op(np.zeros(8), context=ctx)
    assert vars(op)["_step_lock"] is lock and not lock.held()


def test_a_step_lock_replaced_by_another_object_is_refused():
    op = Copy(N_alloc=2)
    op._step_lock = threading.RLock()
    with pytest.raises(TypeError, match=r"^operator attribute '_step_lock' must hold the instance's step lock; got RLock$"):
        op(np.zeros(2), context=Ctx(2))
