"""Conditional event rotations: when/then/else and hold-if-true-else-zero
against their whole-matrix references, the truth table, the input order
and the stateless surface."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.event.conditional as refs
from tallowmere.functions.rotations.event import conditional as cd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import Ctx, assert_same, random_panel, veil_of  # noqa: E402

nan = math.nan


def stream_many(op, inputs, universe=None):
    T, N = inputs[0].shape
    ctx = Ctx(veil_of(universe, (T, N)))
    rows = []
    for t in range(T):
        ctx.current_day_index = t
        rows.append(op(*(m[t] for m in inputs), context=ctx))
    return np.array(rows).reshape(T, N)


def condition_panel(seed, T=80, N=9):
    rng = np.random.default_rng(seed)
    c = rng.choice([0.0, -0.0, 1.0, -2.5, 1e-300, nan, np.inf], size=(T, N))
    return c


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_streaming_equals_batch_reference(seed):
    (a, universe), (b, _) = random_panel(seed), random_panel(seed + 10)
    c = condition_panel(seed)
    assert_same(stream_many(cd.EventWhenThen(N_alloc=9), [c, a, b], universe),
                refs.event_when_then_batch_reference(None, c, a, b, universe))
    assert_same(stream_many(cd.EventHoldIfTrueElseZero(N_alloc=9), [a, c], universe),
                refs.event_hold_if_true_else_zero_batch_reference(None, a, c, universe))


values = hnp.arrays(np.float64, (5, 3), elements=st.one_of(st.floats(-1e6, 1e6, width=32),
                                                            st.sampled_from([nan, np.inf, 0.0, -0.0])))


@settings(max_examples=60, deadline=None)
@given(c=values, a=values, b=values)
def test_streaming_equals_batch_on_generated_rows(c, a, b):
    assert_same(stream_many(cd.EventWhenThen(), [c, a, b]), refs.event_when_then_batch_reference(None, c, a, b))
    assert_same(stream_many(cd.EventHoldIfTrueElseZero(), [a, c]),
                refs.event_hold_if_true_else_zero_batch_reference(None, a, c))


def row(op, *inputs):
    inputs = [np.array(v, dtype=float) for v in inputs]
    return stream_many(op, [v.reshape(1, -1) for v in inputs])[0]


@pytest.mark.parametrize("cond,then,else_,want", [
    ([2.5, -1.0, 0.0, -0.0], [10.0] * 4, [20.0] * 4, [10.0, 10.0, 20.0, 20.0]),
    ([1.0], [10.0], [nan], [nan]),
    ([0.0], [nan], [20.0], [nan]),
    ([nan], [10.0], [20.0], [nan]),
    ([1e-300], [1.0], [2.0], [1.0]),
    ([np.inf], [1.0], [2.0], [nan]),          # an infinite input arrives as NaN
])
def test_when_then_table(cond, then, else_, want):
    assert_same(row(cd.EventWhenThen(), cond, then, else_), np.array(want))


@pytest.mark.parametrize("value,cond,want", [
    ([7.0, 7.0, nan, 7.0], [0.0, 3.0, 0.0, -0.0], [0.0, 7.0, nan, 0.0]),
    ([7.0], [nan], [nan]),
    ([-4.0], [1e-300], [-4.0]),
])
def test_hold_if_true_else_zero_table(value, cond, want):
    assert_same(row(cd.EventHoldIfTrueElseZero(), value, cond), np.array(want))


def test_input_order_matters():
    assert row(cd.EventHoldIfTrueElseZero(), [5.0], [0.0]).tolist() == [0.0]
    assert row(cd.EventHoldIfTrueElseZero(), [0.0], [5.0]).tolist() == [0.0]
    assert row(cd.EventHoldIfTrueElseZero(), [3.0], [5.0]).tolist() == [3.0]
    assert row(cd.EventHoldIfTrueElseZero(), [5.0], [3.0]).tolist() == [5.0]


def test_compute_ignores_the_masks_and_writes_every_slot():
    op = cd.EventWhenThen(N_alloc=3)
    out = np.full(3, 9.0)
    args = [np.array([1.0, 0.0, nan]), np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0])]
    assert op.compute(args, [np.ones(3, np.uint8)] * 3, np.ones(3, np.uint8), out, 3) == 0
    assert_same(out, np.array([1.0, 5.0, nan]))
    assert op.compute(args=args, nan_masks=None, combined_nan_mask=None, output_buf=out, N=0) == 0
    for bad, exc in [([args[0], args[1]], ValueError), ([args[0].astype(np.float32)] + args[1:], ValueError),
                     ([list(args[0])] + args[1:], TypeError)]:
        with pytest.raises(exc):
            op.compute(bad, None, None, np.full(3, 9.0), 3)
    with pytest.raises(ValueError, match="at least 3 entries"):
        op.compute(args, None, None, np.empty(2), 3)


def test_stateless_surface():
    for cls, name, arity in [(cd.EventWhenThen, "event_when_then", 3),
                             (cd.EventHoldIfTrueElseZero, "event_hold_if_true_else_zero", 2)]:
        op = cls(N_alloc=4, anything=1)
        assert cls.__bases__ == (cd.RotationBase,) and op._name == name and op.arity == arity
        assert op.stateful is False and op.min_periods == 0 and op.get_state() == {} and op.recover(None) is True
        assert {"compute"} == set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "_name", "arity",
                                                "__dict__", "__weakref__"}
        assert op._output_buf.shape == (4,)
    assert cd.EventWhenThen.__doc__ == ("Conditional: output = then_val where condition truthy, else_val where "
                                        "falsy, NaN where NaN.")
    assert cd.EventHoldIfTrueElseZero.__doc__ == ("Conditional: output = value where condition truthy, 0.0 where "
                                                  "falsy, NaN where NaN.")
    unsized = cd.EventHoldIfTrueElseZero()
    assert row(unsized, [1.0, 2.0], [1.0, 1.0]).tolist() == [1.0, 2.0] and unsized._n_alloc == 2
