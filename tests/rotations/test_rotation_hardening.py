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
@pytest.mark.parametrize("key, value, message", [
    ("running_sum", [np.nan, 5.0], "State key 'running_sum' holds a non-finite value"),
    ("running_sum", [np.inf, 5.0], "State key 'running_sum' holds a non-finite value"),
    ("ring", [[1.0, 0.0], [np.nan, 5.0], [0.0, 0.0]], "State key 'ring' holds a non-finite value in a flagged slot"),
])
def test_non_finite_values_where_the_flags_say_present_are_refused(cls, key, value, message):
    op = warm(cls)
    state = op.get_state()
    before = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in state.items()}
    state[key] = np.array(value)
    with pytest.raises(ValueError) as info:
        cls(3, 2).set_state(state)
    assert str(info.value) == message
    after = op.get_state()
    assert all(np.array_equal(after[k], before[k], equal_nan=True) for k in before)


def test_a_non_finite_sum_is_refused_even_before_any_observation():
    # the next step adds to it, so the instrument would never recover
    op = LongitudinalStd(3, 2)
    state = op.get_state()
    state["running_sum_sq"] = np.array([np.nan, 0.0])
    with pytest.raises(ValueError, match="^State key 'running_sum_sq' holds a non-finite value$"):
        op.set_state(state)


def test_running_variance_sum_of_squares_is_checked_too():
    op = warm(LongitudinalStd)
    state = op.get_state()
    state["running_sum_sq"] = np.array([1.0, -np.inf])
    with pytest.raises(ValueError, match="^State key 'running_sum_sq' holds a non-finite value$"):
        LongitudinalStd(3, 2).set_state(state)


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
