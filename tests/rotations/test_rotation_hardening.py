"""Accumulator and latitudinal operators against threads, crafted states and
read-only or oddly sized inputs."""

from __future__ import annotations

import copy
import threading

import numpy as np
import pytest

from tallowmere.functions.rotations.latitudinal import clip, moments
from tallowmere.functions.rotations.longitudinal.accumulators import (LongitudinalMean, LongitudinalStd,
                                                                     LongitudinalSum)


class Ctx:
    def __init__(self, n):
        self.roster_veil = np.ones((1, n), dtype=np.uint8)
        self.current_day_index = 0


def hammer(step, threads=4):
    barrier = threading.Barrier(threads)

    def work(k):
        barrier.wait()
        step(k)

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not any(t.is_alive() for t in ts)


# Wide rows make the kernels run long with the interpreter lock released,
# which is when unserialised calls used to interleave.
N = 100_000


@pytest.mark.parametrize("cls", [LongitudinalSum, LongitudinalStd])
def test_one_accumulator_stepped_from_four_threads_loses_no_step(cls):
    op, ctx = cls(5, N), Ctx(N)
    rows = np.random.default_rng(1).standard_normal((4, N))
    hammer(lambda k: [op(rows[k], context=ctx) for _ in range(25)])
    state = op.get_state()
    assert state["head"] == 100 and state["count"] == 5
    cls(5, N).set_state(state)  # the ring, its flags and the sums still agree
    np.testing.assert_allclose(state["running_sum"], (state["ring"] * state["valid_ring"]).sum(axis=0),
                               atol=1e-9)


def test_a_latitudinal_operator_shared_by_threads_returns_each_caller_its_own_row():
    op, ctx = moments.LatitudinalMean(N_alloc=N), Ctx(N)
    wrong = []

    def step(k):
        x = np.full(N, float(k + 1))
        for _ in range(25):
            if not (op(x, context=ctx) == k + 1).all():
                wrong.append(k)

    hammer(step)
    assert wrong == []


@pytest.mark.parametrize("op", [moments.LatitudinalMean(N_alloc=4), clip.LatitudinalClipPercentileLinearBothSides(4, 0.25),
                                clip.LatitudinalLimitExtremeStd(4), LongitudinalMean(2, 4)])
def test_operators_take_a_read_only_row(op):
    x = np.array([1.0, 2.0, 3.0, 40.0])
    expected = type(op).__new__(type(op))
    expected.__dict__.update(copy.deepcopy(op.__dict__))
    x.flags.writeable = False
    np.testing.assert_array_equal(op(x, context=Ctx(4)), expected(x.copy(), context=Ctx(4)))
    assert x.tolist() == [1.0, 2.0, 3.0, 40.0]


def warm(cls=LongitudinalMean):
    op = cls(3, 2)
    for v in ([1.0, np.nan], [2.0, 5.0]):
        op(np.array(v), context=Ctx(2))
    return op


@pytest.mark.parametrize("cls", [LongitudinalMean, LongitudinalStd])
def test_a_non_finite_value_in_a_flagged_ring_slot_is_refused(cls):
    # rows reach the kernels with infinities made NaN, and NaN is stored unflagged
    op = warm(cls)
    state = op.get_state()
    before = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in state.items()}
    state["ring"] = np.array([[1.0, 0.0], [np.nan, 5.0], [0.0, 0.0]])
    with pytest.raises(ValueError, match="^State key 'ring' holds a non-finite value in a flagged slot$"):
        cls(3, 2).set_state(state)
    after = op.get_state()
    assert all(np.array_equal(after[k], before[k], equal_nan=True) for k in before)


OVERFLOW = np.array([[1e308, 1.0], [1e308, 2.0], [1.0, 3.0], [2.0, 4.0], [3.0, 5.0], [4.0, np.nan]])
# 1e200 squared overflows; when that row leaves the window the sum is inf - inf
SQUARE = np.array([[1e200, 1.0], [2.0, 2.0], [np.nan, 3.0], [3.0, 4.0], [4.0, 5.0]])


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the reference's sums
@pytest.mark.parametrize("cls, rows, split, key, made", [
    (LongitudinalSum, OVERFLOW, 2, "running_sum", np.isinf),
    (LongitudinalMean, OVERFLOW, 2, "running_sum", np.isinf),
    (LongitudinalStd, OVERFLOW, 2, "running_sum", np.isinf),
    (LongitudinalStd, SQUARE, 4, "running_sum_sq", np.isnan),
])
def test_a_running_sum_finite_rows_made_non_finite_restores_and_goes_on_as_the_live_one(cls, rows, split, key,
                                                                                         made):
    live, ctx = cls(3, 2), Ctx(2)
    for r in rows[:split]:
        live(r, context=ctx)
    state = live.get_state()
    assert made(state[key][0])
    twin = cls(3, 2)
    twin.set_state(state)
    got = [twin(r, context=ctx).copy() for r in rows[split:]]
    want = [live(r, context=ctx).copy() for r in rows[split:]]
    np.testing.assert_array_equal(got, want)
    # as the reference computes them: the sum never comes back
    np.testing.assert_array_equal(want, live.batch_reference(rows)[split:])
    assert np.isnan(np.array(want)[:, 0]).all()


@pytest.mark.parametrize("window", [None, np.arange(3), "5"])
def test_a_window_that_is_no_number_is_a_type_error(window):
    with pytest.raises(TypeError, match="^Window must be an integer; got "):
        LongitudinalMean(window, 4)


def test_resize_names_a_capacity_out_of_range():
    op = LongitudinalMean(3, 2)
    with pytest.raises(ValueError) as info:
        op.resize(2 ** 70)
    assert str(info.value) == "new_N_alloc 1180591620717411303424 is too large"
    op._n_alloc = 2 ** 70
    with pytest.raises(ValueError, match="^_n_alloc 1180591620717411303424 is too large$"):
        op.resize(4)
