"""Limit rotations: streaming steps against their whole-matrix references,
known values, the missing-input rule, state, growth and recovery, the
module-level step functions, schemas and registry, and the evaluator."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.limits as refs
from tallowmere.functions._pivot_faults import RotationArityError
from tallowmere.functions.rotations.longitudinal import limits as lm

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (Ctx, Store, assert_same, catalog_vault, evaluator_kit, generated_panels,  # noqa: E402
                        random_panel, same_state)

REG = lm.LIMITS_ROTATIONS
NAMES = list(REG)
TWO = [n for n in NAMES if REG[n]["arity"] == 2]
nan, inf = math.nan, math.inf
PARAMS = [{}, {"limit": 0.1, "bound": 0.1, "change": 0.05, "factor": 0.3, "factor_min": 0.8,
               "scaling_factor": 0.5, "bucket_count": 4}]


def make(name, n=1, window=5, **params):
    return REG[name]["factory"](window, n, **{k: v for k, v in params.items() if k in REG[name]["schema"]})


def run(op, x, b=None, universe=None):
    """Rows of x (and b) through the call contract."""
    x = np.asarray(x, dtype=float)
    x = x.reshape(len(x), -1)
    ctx = Ctx(np.ones(x.shape, np.uint8) if universe is None else
              (np.isfinite(universe) & (universe != 0)).astype(np.uint8))
    rows = []
    for t in range(x.shape[0]):
        ctx.current_day_index = t
        args = [x[t]] if b is None else [x[t], np.asarray(b, dtype=float).reshape(x.shape)[t]]
        rows.append(op(*args, context=ctx))
    return np.array(rows)


def second_input(name, x, seed):
    rng = np.random.default_rng(seed)
    if "bucket" in name:
        b = rng.integers(-1, 14, size=x.shape) + rng.random(x.shape) * (seed % 2)
    else:
        b = rng.normal(1.0, 0.3, size=x.shape)
        b[rng.random(x.shape) < 0.05] = 0.0
    b = b.astype(float)
    b[rng.random(x.shape) < 0.1] = nan
    return b


def reference(op, x, b=None, universe=None):
    f = getattr(refs, op._name + "_batch_reference")
    return f(op, x, universe=universe) if b is None else f(op, x, b, universe=universe)


def series(name, values, b=None, **params):
    return run(make(name, **params), values, b)[:, 0]


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("params", PARAMS, ids=["defaults", "tight"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_streaming_equals_reference_bit_for_bit(name, params, seed):
    x, universe = random_panel(seed)
    x[np.random.default_rng(seed).random(x.shape) < 0.05] = 0.0
    op = make(name, x.shape[1], **params)
    b = second_input(name, x, seed) if name in TWO else None
    got = run(op, x, b, universe)
    assert_same(got, reference(op, x, b, universe))
    assert np.isfinite(got).any()


@settings(max_examples=120, deadline=None)
@given(data=generated_panels, other=generated_panels, name=st.sampled_from(NAMES), tight=st.booleans())
def test_streaming_equals_reference_on_generated_series(data, other, name, tight):
    op = make(name, data.shape[1], **PARAMS[tight])
    b = None
    if name in TWO:
        b = np.resize(other, data.shape)
    assert_same(run(op, data, b), reference(op, data, b))


# ------------------------------------------------------------ known values

KNOWN = [
    # band limits, limit 0.1, reference 100 (or -100)
    ("longitudinal_limit", [100, 105], {"limit": 0.1}, [100, 100]),
    ("longitudinal_limit", [100, 120], {"limit": 0.1}, [100, 120]),
    ("longitudinal_limit_change", [100, 120], {"limit": 0.1}, [100, 100 * 1.1]),
    ("longitudinal_limit_change", [100, 80], {"limit": 0.1}, [100, 90]),
    ("longitudinal_limit_change", [100, -50], {"limit": 0.1}, [100, 90]),
    ("longitudinal_limit_change", [-100, -130], {"limit": 0.1}, [-100, -100 * 1.1]),
    ("longitudinal_limit_change", [-100, -50], {"limit": 0.1}, [-100, -90]),
    ("longitudinal_limit_target", [100, 105, 106], {"limit": 0.1}, [100, 100, 105]),
    ("longitudinal_limit_change_target", [100, 105, 120], {"limit": 0.1}, [100, 100, 105 * 1.1]),
    ("longitudinal_limit", [5, 7, 3], {"limit": 0.0}, [5, 7, 3]),
    ("longitudinal_limit_change", [5, 7, 3], {"limit": 0.0}, [5, 5, 5]),
    ("longitudinal_limit", [5, 100, -3], {"limit": inf}, [5, 5, 5]),
    ("longitudinal_limit_change", [0, 0, 4], {"limit": inf}, [0, nan, 0]),
    ("longitudinal_limit_change", [0, 0], {"limit": 0.1}, [0, 0]),
    ("longitudinal_limit_change_sign_absolute", [10, 10.5, 11, 11.2, 9.9, nan, 12], {"limit": 1.0},
     [10, 10, 10, 11.2, 9.9, nan, 12]),
    ("longitudinal_limit_change_sign_absolute", [3, 3.5, -1], {"limit": 0.0}, [3, 3.5, -1]),
    # rate limits
    ("longitudinal_rate_limited", [100, 105, 120, 90, 50], {"bound": 0.1, "change": 0.05},
     [100, 105, 110.25, 104.7375, 99.500625]),
    ("longitudinal_rate_limited_target", [100, 105, 120, 90, 50], {"bound": 0.1, "change": 0.05},
     [100, 105, 110.25, 114, 85.5]),
    ("longitudinal_rate_limited", [1, 12, 30, -400, 5], {}, [1, 2, 4, 0, 0]),
    ("longitudinal_rate_limited_target", [1, 12, 30, -400, 5], {}, [1, 2, 30, 0, 5]),
    ("longitudinal_rate_limited", [100, 110], {"bound": 0.1}, [100, 110]),
    ("longitudinal_rate_limited", [100, 100, 100], {"bound": -1.0, "change": 0.5}, [100, 50, 75]),
    ("longitudinal_rate_limited_target", [100, 100, 100], {"bound": -1.0, "change": 0.5}, [100, 50, 50]),
    ("longitudinal_rate_limited", [100, 10], {"bound": 0.1, "change": 1.5}, [100, -50]),
    # lag blends
    ("longitudinal_lag_blend", [10, 20, 30], {}, [nan, 15, 25]),
    ("longitudinal_lag_blend", [10, 20, 30], {"factor": 1.0}, [nan, 20, 30]),
    ("longitudinal_lag_blend", [10, 20, 30], {"factor": 0.0}, [nan, 10, 20]),
]


@pytest.mark.parametrize("name,values,params,expected", KNOWN)
def test_known_values(name, values, params, expected):
    assert_same(series(name, values, **params), np.array(expected, dtype=float))


# The dead band holds only while the move is within the limit. A NaN limit
# bounds no move, so every input passes (it once held the first value for
# good, the NaN comparison read as "within"); an infinite one holds for good.
@pytest.mark.parametrize("limit, values, expected", [
    (nan, [10, 10.5, 30, -4], [10, 10.5, 30, -4]),
    (nan, [0.0, -0.0, 0.0], [0.0, -0.0, 0.0]),
    (inf, [10, 10.5, 30, -4], [10, 10, 10, 10]),
    (-1.0, [10, 10, 10.5], [10, 10, 10.5]),
])
def test_dead_band_at_a_non_finite_or_negative_limit(limit, values, expected):
    name = "longitudinal_limit_change_sign_absolute"
    got = series(name, values, limit=limit)
    assert_same(got, np.array(expected, dtype=float))
    op = make(name, limit=limit)
    assert_same(run(op, values)[:, 0], reference(op, np.array(values, dtype=float).reshape(-1, 1))[:, 0])


@pytest.mark.parametrize("bucket, linear, exponential", [
    (0, 20, 20), (0.5, 20, 20), (-1, 20, 20), (1, 14.555556, 14.406998), (3, 13.666667, 13.349604), (9, 11, 11),
    (12, 9.666667, 10.174802)])
def test_bucket_blends(bucket, linear, exponential):
    for name, want in (("longitudinal_bucket_linear_lag_blend", linear), ("longitudinal_bucket_exp_lag_blend",
                                                                           exponential)):
        got = series(name, [10, 20], [bucket, bucket])
        assert math.isnan(got[0]) and got[1] == pytest.approx(want, abs=5e-7)


# Weights of the bucket schedules (factor 0.5, factor_min 0.1, 10 buckets) read
# back from the blend of 2 then 4: fractional buckets fall between the points,
# buckets past the last one carry the curve on, below factor_min and below 0.
@pytest.mark.parametrize("name, bucket, params, weight, tol", [
    ("longitudinal_bucket_linear_lag_blend", 1, {}, 0.5 - 0.4 / 9, 1e-15),
    ("longitudinal_bucket_linear_lag_blend", 4.5, {}, 0.3, 1e-15),
    ("longitudinal_bucket_linear_lag_blend", 9, {}, 0.1, 1e-15),
    ("longitudinal_bucket_linear_lag_blend", 20, {}, 0.5 - 0.8 / 0.9, 1e-15),
    ("longitudinal_bucket_exp_lag_blend", 1, {}, 0.44070, 5e-6),
    ("longitudinal_bucket_exp_lag_blend", 2, {}, 0.38580, 5e-6),
    ("longitudinal_bucket_exp_lag_blend", 4.5, {}, 0.26569, 5e-6),
    ("longitudinal_bucket_exp_lag_blend", 9, {}, 0.1, 1e-15),
    ("longitudinal_bucket_exp_lag_blend", 12, {}, 0.01748, 5e-6),
    ("longitudinal_bucket_exp_lag_blend", 1, {"scaling_factor": 10.0}, 0.39967, 5e-6),
])
def test_bucket_schedule_weights(name, bucket, params, weight, tol):
    got = series(name, [2, 4], [bucket, bucket], **params)
    assert math.isnan(got[0]) and (got[1] - 2) / 2 == pytest.approx(weight, abs=tol)


def test_bucket_blend_schedules_at_their_ends():
    lin, exp = "longitudinal_bucket_linear_lag_blend", "longitudinal_bucket_exp_lag_blend"
    assert series(exp, [10, 20], [3, 3], scaling_factor=0.5)[1] == pytest.approx(13.960316, abs=5e-7)
    assert series(lin, [10, 20], [5, 5], bucket_count=1)[1] == 15
    assert series(lin, [10, 20], [1, 1], bucket_count=2)[1] == 11
    for c in (1.0, 0.0, -2.0):
        assert series(exp, [10, 20], [4, 4], scaling_factor=c)[1] == 15
    # a missing bucket still remembers the data value
    got = series(lin, [10, 20, 30], [3, nan, 3])
    assert np.isnan(got[:2]).all() and got[2] == pytest.approx(23.666667, abs=5e-7)


DEPENDENT = ["longitudinal_limit_dependent", "longitudinal_limit_dependent_change",
             "longitudinal_limit_dependent_target", "longitudinal_limit_dependent_change_target"]


@pytest.mark.parametrize("rows, limit, expected", [
    ([(5, 1.0), (6, 1.05), (7, 1.2), (8, 1.2), (9, 1.2)], 0.1,
     [[5, 5, 7, 7, 7], [5, 5, 5.5, 5.5, 5.5], [5, 5, 7, 7, 8], [5, 5, 6 * 1.1, 7, 8]]),
    ([(0, 1), (3, 5), (4, 0), (5, 0)], 1.0, [[0, 3, 3, 5], [0, 0, 0, 0], [0, 3, 3, 5], [0, 0, 3, 0]]),
    # L = 0: any move is beyond, an unchanged reference holds; the change variants scale by 1
    ([(5, 1), (6, 2), (7, 2), (8, 3)], 0.0, [[5, 6, 6, 8], [5, 5, 5, 5], [5, 6, 6, 8], [5, 5, 6, 7]]),
    # a missing value stands as 0 in the step and in the state (a first one starts the slot)
    ([(nan, 2), (4, 2), (4, 2.5), (nan, 2.5), (6, 2.5), (7, nan), (8, 3)], 0.1,
     [[nan, 0, 4, nan, 4, nan, 8], [nan, 0, 0, nan, 0, nan, 0],
      [nan, 0, 4, nan, 0, nan, 8], [nan, 0, 4 * 1.1, nan, 0, nan, 7 * 1.1]]),
])
def test_dependent_limits(rows, limit, expected):
    a, b = [r[0] for r in rows], [r[1] for r in rows]
    for name, want in zip(DEPENDENT, expected):
        assert_same(series(name, a, b, limit=limit), np.array(want, dtype=float))


def test_rate_limited_dependents():
    a, b = [5, 6, 7, 8], [1.0, 1.05, 2.0, nan]
    assert_same(series("longitudinal_rate_limited_dependent", a, b, bound=0.1, change=0.5), np.array([5, 6, 9, nan]))
    assert_same(series("longitudinal_rate_limited_dependent_target", a, b, bound=0.1, change=0.5),
                np.array([5, 6, 9, nan]))
    assert_same(series("longitudinal_rate_limited_dependent", [1, 2, 3], [1, 0, 0], bound=inf), np.array([1, 2, 3]))
    # a reference move of exactly the bound passes the value
    assert series("longitudinal_rate_limited_dependent", [1, 2], [1.0, 1.5], bound=0.5)[1] == 2


# The driver's relative move from a zero previous value is +-inf (beyond any
# finite threshold) or, for a zero again, NaN (always beyond); a gap in `a`
# while `b` is calm leaves 0 as the base of the next scaled step.
@pytest.mark.parametrize("name, a, b, params, expected", [
    ("longitudinal_limit_dependent", [5, 6], [0, 2], {"limit": 0.1}, [5, 6]),
    ("longitudinal_limit_dependent_change", [5, 6], [0, 2], {"limit": 0.1}, [5, 5 * 1.1]),
    ("longitudinal_limit_dependent", [5, 6], [0, 2], {"limit": inf}, [5, 5]),
    ("longitudinal_limit_dependent_change", [5, 6], [0, 2], {"limit": inf}, [5, 5]),
    ("longitudinal_limit_dependent", [5, 6], [0, 0], {"limit": 0.1}, [5, 6]),
    ("longitudinal_limit_dependent_change", [5, 6], [0, 0], {"limit": 0.1}, [5, 5 * 0.9]),
    ("longitudinal_rate_limited_dependent", [5, 6], [0, 0], {"bound": 0.1}, [5, 6]),
    ("longitudinal_rate_limited_dependent", [5, nan, 7], [1, 1, 3], {"bound": 0.1, "change": 0.5}, [5, nan, 0]),
    ("longitudinal_rate_limited_dependent", [5, nan, 7, 8], [1, 1, 3, 0], {"bound": inf}, [5, nan, 7, 8]),
    ("longitudinal_rate_limited_dependent_target", [5, 6, 7], [1, 1, 3], {"bound": 0.1, "change": 0.5},
     [5, 6, 9]),
    ("longitudinal_limit_dependent", [5, 6], [1, 1.1], {"limit": 0.1}, [5, 6]),  # (1.1 - 1) / 1 > 0.1 in float64
    # a scaled step follows the sign of the relative move, not of b - p: from -2 to -3 the move is +0.5
    ("longitudinal_limit_dependent_change", [5, 6], [-2, -3], {"limit": 0.1}, [5, 5 * 1.1]),
    ("longitudinal_rate_limited_dependent", [5, 6], [-2, -3], {"bound": 0.1, "change": 0.5}, [5, 7.5]),
    # a NaN limit is never calm, an unchanged driver included
    ("longitudinal_limit_dependent", [5, 6], [1, 1], {"limit": nan}, [5, 6]),
])
def test_dependent_limits_at_a_zero_driver(name, a, b, params, expected):
    assert_same(series(name, a, b, **params), np.array(expected, dtype=float))


# ------------------------------------------------------------ the missing-input rule

@pytest.mark.parametrize("name, values, b, params, expected", [
    ("longitudinal_rate_limited", [nan, 10, 12, 20], None, {"bound": 0.1, "change": 0.05}, [nan, 0, 0, 0]),
    ("longitudinal_rate_limited_target", [nan, 10, 12, 20], None, {"bound": 0.1, "change": 0.05},
     [nan, 0, 10.5, 12 * 1.05]),
    # with the default bound a gap is q = -1, within: the output becomes 0 and stays 0
    ("longitudinal_rate_limited", [5, nan, 7, 8], None, {}, [5, nan, 0, 0]),
    ("longitudinal_rate_limited_target", [5, nan, 7, 8], None, {}, [5, nan, 0, 8]),
    ("longitudinal_lag_blend", [nan, 10, 20], None, {}, [nan, 5, 15]),
    ("longitudinal_lag_blend", [2, 4, nan, 6], None, {}, [nan, 3, nan, 3]),
    # band limits: a missing first step starts at 0; a gap on a reference of 100
    ("longitudinal_limit", [nan, 5, 6], None, {"limit": 0.1}, [nan, 5, 6]),
    ("longitudinal_limit_change", [nan, 5, 6], None, {"limit": 0.1}, [nan, 0, 0]),
    ("longitudinal_limit_target", [nan, 5], None, {"limit": 0.1}, [nan, 5]),
    ("longitudinal_limit_change_target", [nan, 5], None, {"limit": 0.1}, [nan, 0]),
    ("longitudinal_limit", [100, nan, 101], None, {"limit": 0.1}, [100, nan, 101]),
    ("longitudinal_limit_change", [100, nan, 80], None, {"limit": 0.1}, [100, nan, 90 * 0.9]),
    ("longitudinal_limit", [100, nan, 101], None, {"limit": 1.0}, [100, nan, 100]),
    ("longitudinal_limit_dependent_change", [nan, 4, 5], [1, 1, 2], {"limit": 0.1}, [nan, 0, 0]),
    ("longitudinal_rate_limited_dependent", [3, nan, 5], [1, 1, 1.5], {"bound": 0.1}, [3, nan, 0]),
    ("longitudinal_rate_limited_dependent_target", [3, 4, 5], [1, nan, 1], {"bound": 0.1}, [3, nan, 4 * 2]),
    # the dead band leaves the slot as it was
    ("longitudinal_limit_change_sign_absolute", [10, nan, 10.5, 12], None, {"limit": 1.0}, [10, nan, 10, 12]),
])
def test_a_missing_input_stands_as_zero(name, values, b, params, expected):
    assert_same(series(name, values, b, **params), np.array(expected, dtype=float))


@pytest.mark.parametrize("name, first, gap, b, state", [
    # the lag blend remembers 2, 4, 0, 6 after each step
    ("longitudinal_lag_blend", [2, 4], [nan], None, {"prev_input": [0.0], "initialized": [1]}),
    ("longitudinal_lag_blend", [], [nan], None, {"prev_input": [0.0], "initialized": [1]}),
    ("longitudinal_limit", [100], [nan], None, {"prev_input": [0.0], "prev_output": [0.0]}),
    ("longitudinal_limit_change", [100], [nan], None, {"prev_input": [0.0], "prev_output": [90.0]}),
    ("longitudinal_rate_limited", [], [nan], None, {"prev_input": [0.0], "prev_output": [0.0], "initialized": [1]}),
    ("longitudinal_limit_dependent_target", [4], [6], ([2], [nan]),
     {"prev_input": [6.0], "prev_aux_input": [0.0], "prev_output": [6.0]}),
    ("longitudinal_bucket_linear_lag_blend", [10], [nan], ([3], [3]), {"prev_input": [0.0]}),
    ("longitudinal_bucket_linear_lag_blend", [10], [20], ([3], [nan]), {"prev_input": [20.0]}),
    ("longitudinal_limit_change_sign_absolute", [10], [nan], None,
     {"prev_output": [10.0], "prev_input": [nan], "initialized": [1]}),
])
def test_the_state_after_a_missing_input(name, first, gap, b, state):
    op = make(name, limit=0.1)
    if first:
        run(op, first, None if b is None else b[0])
    assert np.isnan(run(op, gap, None if b is None else b[1])).all()
    got = op.get_state()
    for key, want in state.items():
        assert_same(np.asarray(got[key], dtype=float), np.array(want, dtype=float))


# ------------------------------------------------------------ state

def test_fresh_state():
    op = make("longitudinal_limit", n=3)
    state = op.get_state()
    assert list(state) == ["prev_output", "prev_input", "prev_aux_input", "initialized"]
    assert all(np.isnan(state[k]).all() and state[k].dtype == np.float64 for k in list(state)[:3])
    assert state["initialized"].dtype == np.uint8 and not state["initialized"].any()
    assert op.stateful and op.min_periods == 1
    assert {make(n).min_periods for n in NAMES if "lag_blend" in n} == {2}


@pytest.mark.parametrize("name", NAMES)
def test_restored_state_continues_exactly(name):
    x, _ = random_panel(3, T=12, N=4)
    b = second_input(name, x, 3) if name in TWO else None
    op = make(name, n=4, limit=0.1)
    run(op, x[:6], None if b is None else b[:6])
    state = op.get_state()
    twin = make(name, n=4, limit=0.1)
    twin.set_state({k: v.tolist() for k, v in state.items()})
    same_state(twin.get_state(), state)
    tail = None if b is None else b[6:]
    assert_same(run(twin, x[6:], tail), run(op, x[6:], tail))
    assert not np.shares_memory(state["prev_input"], op._prev_input)


def test_set_state_fills_in_missing_entries_and_spreads_scalars():
    op = make("longitudinal_limit_dependent", n=3)
    op.set_state({"prev_output": [1.0, 2.0, 3.0], "initialized": 1})
    state = op.get_state()
    assert state["prev_input"].tolist() == [1.0, 2.0, 3.0] and np.isnan(state["prev_aux_input"]).all()
    assert state["initialized"].tolist() == [1, 1, 1]


@pytest.mark.parametrize("state, error, message", [
    ({"prev_output": [1.0, 2.0, 3.0]}, KeyError, "initialized"),
    ({"initialized": [1, 1, 1]}, KeyError, "prev_output"),
    ({"prev_output": [1.0, 2.0], "initialized": 1}, ValueError, r"'prev_output' has shape \(2,\); expected \(3,\)"),
    ({"prev_output": 1.0, "initialized": [1, 2, 0]}, ValueError, "'initialized' must hold only 0 and 1"),
    ({"prev_output": 1.0, "initialized": 1.5}, ValueError, "'initialized' has dtype float64; expected uint8"),
    ({"prev_output": "x", "initialized": 1}, ValueError, "'prev_output' has dtype"),
    ([1, 2], TypeError, "State must be a mapping"),
])
def test_refused_states_change_nothing(state, error, message):
    op = make("longitudinal_rate_limited", n=3)
    run(op, np.ones((2, 3)))
    before = op.get_state()
    with pytest.raises(error, match=message):
        op.set_state(state)
    same_state(op.get_state(), before)


class Failing(Store):
    def read(self, name):
        raise OSError("disk gone")


@pytest.mark.parametrize("utility, restored", [
    (Store(), False), (Failing(), False), (Store({"longitudinal_lag_blend": {"prev_output": [1.0, 2.0]}}), False),
    (Store({"longitudinal_lag_blend": {"prev_output": [1.0, 2.0], "prev_input": [3.0, 4.0], "initialized": 1}}),
     True)])
def test_recover(utility, restored):
    op = make("longitudinal_lag_blend", n=2)
    run(op, np.ones((3, 2)))
    arrays = [op._prev_output, op._prev_input, op._prev_aux_input, op._initialized]
    assert op.recover(utility) is restored
    state = op.get_state()
    if restored:
        assert state["prev_input"].tolist() == [3.0, 4.0] and state["initialized"].tolist() == [1, 1]
    else:
        same_state(state, make("longitudinal_lag_blend", n=2).get_state())
    assert all(a is b for a, b in zip([op._prev_output, op._prev_input, op._prev_aux_input, op._initialized],
                                      arrays))  # in place


class OwnReset(lm.LongitudinalLimitDependent):
    def _reset(self):
        raise AssertionError("recover ran the subclass's _reset")


@pytest.mark.parametrize("utility", [Store(), Failing(), Store({"longitudinal_limit_dependent": {"prev_output": 1.0}})],
                         ids=["nothing stored", "failing read", "refused state"])
@pytest.mark.parametrize("how", ["subclass", "instance"])
def test_a_failed_recover_clears_in_place_without_the_reset_hook(utility, how):
    # recover clears the state itself: an overridden _reset is not what a
    # failed recovery runs, and the arrays are cleared where they are.
    op = OwnReset(3, 2) if how == "subclass" else make("longitudinal_limit_dependent", n=2)
    if how == "instance":
        op._reset = OwnReset._reset.__get__(op)
    run(op, np.ones((3, 2)), np.full((3, 2), 2.0))
    arrays = [op._prev_output, op._prev_input, op._prev_aux_input, op._initialized]
    assert op.recover(utility) is False
    same_state(op.get_state(), make("longitudinal_limit_dependent", n=2).get_state())
    assert all(a is b for a, b in zip([op._prev_output, op._prev_input, op._prev_aux_input, op._initialized],
                                      arrays))


def test_checkpoint_writes_one_entry_under_the_name():
    op = make("longitudinal_limit_target", n=2)
    run(op, [[1.0, 2.0]])
    store = Store()
    op.checkpoint(store)
    assert store.writes == ["longitudinal_limit_target"]
    same_state(store.stored["longitudinal_limit_target"], op.get_state())


def test_growth_keeps_old_slots_and_starts_new_ones_fresh():
    x, _ = random_panel(6, T=10, N=5)
    b = np.abs(x) + 1.0
    op, whole = make("longitudinal_limit_dependent_change", n=3, limit=0.2), make(
        "longitudinal_limit_dependent_change", n=5, limit=0.2)
    run(op, x[:4, :3], b[:4, :3])
    run(whole, x[:4], b[:4])
    before = op.get_state()
    for bad in (3, 2):
        with pytest.raises(ValueError, match=rf"^resize\(\) only supports growth. Current N_alloc=3, requested={bad}\.$"):
            op.resize(bad)
    same_state(op.get_state(), before)
    op.resize(5)
    assert op._n_alloc == 5 and op._output_buf.shape == (5,) and op._initialized[3:].tolist() == [0, 0]
    tail = run(op, x[4:], b[4:])
    assert_same(tail[:, :3], run(whole, x[4:], b[4:])[:, :3])
    assert_same(tail[:, 3:], run(make("longitudinal_limit_dependent_change", n=2, limit=0.2), x[4:, 3:], b[4:, 3:]))


@pytest.mark.parametrize("name", ["longitudinal_rate_limited", "longitudinal_bucket_linear_lag_blend"])
def test_a_growth_whose_allocation_fails_leaves_the_instance_as_it_was(name, monkeypatch):
    # The k-th array growth asks numpy for fails, for every k until the
    # growth goes through: each failure leaves the arrays and the capacity
    # as they were, so the instance steps on and a later growth succeeds.
    x, _ = random_panel(8, T=10, N=4)
    b = np.abs(x) + 1.0
    twin = make(name, n=4)
    run(twin, x[:5], b[:5] if name in TWO else None)
    real = {f: getattr(np, f) for f in ("full", "empty", "zeros", "concatenate")}
    for k in range(1, 50):
        op = make(name, n=4)
        run(op, x[:5], b[:5] if name in TWO else None)
        calls = [0]

        def failing(f):
            def allocate(*args, **kwargs):
                calls[0] += 1
                if calls[0] == k:
                    raise MemoryError("no room")
                return real[f](*args, **kwargs)
            return allocate
        for f in real:
            monkeypatch.setattr(np, f, failing(f))
        try:
            op.resize(7)
        except MemoryError:
            pass
        else:
            break
        finally:
            for f in real:
                monkeypatch.setattr(np, f, real[f])
        assert op._n_alloc == 4, k
        assert {a: v.shape for a, v in vars(op).items() if isinstance(v, np.ndarray)} == {
            a: v.shape for a, v in vars(twin).items() if isinstance(v, np.ndarray)}, k
        same_state(op.get_state(), twin.get_state())
    assert op._n_alloc == 7 and k > 1
    assert op._initialized[4:].tolist() == [0, 0, 0]


def test_reset_clears_in_place():
    op = make("longitudinal_bucket_exp_lag_blend", n=2)
    run(op, np.ones((2, 2)), np.full((2, 2), 3.0))
    arrays = [op._prev_input, op._initialized]
    op._reset()
    same_state(op.get_state(), make("longitudinal_bucket_exp_lag_blend", n=2).get_state())
    assert op._prev_input is arrays[0] and op._initialized is arrays[1]


# ------------------------------------------------------------ classes, schemas, registry

def test_constructors():
    op = lm.LongitudinalBucketExpLagBlend(3, 2, factor=1, factor_min="0.25", scaling_factor=3, bucket_count=7.9)
    assert (op._factor, op._factor_min, op._scaling_factor, op._bucket_count) == (1.0, 0.25, 3.0, 7)
    assert type(op._factor) is float and type(op._bucket_count) is int
    op = lm.LongitudinalLimitChangeSignAbsolute(3, 2, limit=1, limit_pos=5, limit_neg=0.1)
    assert (op._limit, op._limit_pos, op._limit_neg) == (1.0, 1.0, 1.0)
    assert lm.LongitudinalLimitChangeTarget(3, 2, bound=0.5)._bound == 0.5
    assert lm.LongitudinalLimit(1.5, 2).window == 1.5
    for window in (0, 10081, 0.5):
        with pytest.raises(ValueError, match=rf"^Window {window} out of valid range \[1, 10080\]$"):
            lm.LongitudinalLimit(window, 2)
    with pytest.raises(TypeError):
        lm.LongitudinalLimit(3, 2, bound=1.0)
    with pytest.raises(ValueError):
        lm.LongitudinalBucketLinearLagBlend(3, 2, bucket_count="many")


def test_unused_parameters_change_nothing():
    x = np.array([3.0, 20.0, 19.0, -20.0, 4.0])
    a = series("longitudinal_limit_change_target", x, limit=0.1, bound=0.5)
    assert_same(a, series("longitudinal_limit_change_target", x, limit=0.1, bound=10.0))
    assert_same(series("longitudinal_limit_change_sign_absolute", x, limit=1.0),
                run(lm.LongitudinalLimitChangeSignAbsolute(5, 1, limit=1.0, limit_pos=5, limit_neg=0.1), x)[:, 0])
    assert_same(series("longitudinal_limit", x, window=1), series("longitudinal_limit", x, window=10080))


def test_schemas_and_registry():
    w = {"window": {"type": "int", "min": 1, "max": 10080}}
    limit = {"type": "float", "min": 0.0, "default": 1.0}
    factor = {"type": "float", "min": 0.0, "max": 1.0, "default": 0.5}
    factor_min = {"type": "float", "min": 0.0, "max": 1.0, "default": 0.1}
    buckets = {"type": "int", "min": 1, "default": 10}
    assert lm._WINDOW_SCHEMA == w
    assert lm._WINDOW_LIMIT_SCHEMA == {**w, "limit": limit}
    assert lm._WINDOW_LIMIT_BOUND_SCHEMA == {**w, "limit": limit, "bound": {"type": "float", "min": 0.0,
                                                                             "default": 10.0}}
    assert lm._WINDOW_BOUND_CHANGE_SCHEMA == {**w, "bound": {"type": "float", "min": 0.0, "default": 10.0},
                                              "change": {"type": "float", "min": 0.0, "default": 1.0}}
    assert lm._WINDOW_FACTOR_SCHEMA == {**w, "factor": factor}
    assert lm._WINDOW_BUCKET_LINEAR_LAG_SCHEMA == {**w, "factor": factor, "factor_min": factor_min,
                                                   "bucket_count": buckets}
    assert list(lm._WINDOW_BUCKET_EXP_LAG_SCHEMA) == ["window", "factor", "factor_min", "scaling_factor",
                                                      "bucket_count"]
    assert type(buckets["default"]) is type(lm._WINDOW_BUCKET_EXP_LAG_SCHEMA["bucket_count"]["default"]) is int
    assert len(NAMES) == 16 and NAMES[0] == "longitudinal_limit" and NAMES[-1] == "longitudinal_rate_limited_dependent_target"
    for k, name in enumerate(NAMES):
        row = REG[name]
        cls = type(row["factory"](5, 3))
        assert list(row) == ["factory", "schema", "arity"] and row["arity"] == cls.arity == (1 if k < 8 else 2)
        assert cls._name == name and row["schema"] is not lm._WINDOW_SCHEMA
    assert {id(REG[n]["schema"]) for n in NAMES[:3] + NAMES[6:7] + NAMES[10:13]} == {id(lm._WINDOW_LIMIT_SCHEMA)}
    assert REG["longitudinal_limit_dependent_change_target"]["schema"] is lm._WINDOW_LIMIT_BOUND_SCHEMA


def test_each_schema_has_parameter_mappings_of_its_own():
    schemas = [getattr(lm, n) for n in ("_WINDOW_SCHEMA", "_WINDOW_LIMIT_SCHEMA", "_WINDOW_LIMIT_BOUND_SCHEMA",
                                        "_WINDOW_BOUND_CHANGE_SCHEMA", "_WINDOW_FACTOR_SCHEMA",
                                        "_WINDOW_BUCKET_LINEAR_LAG_SCHEMA", "_WINDOW_BUCKET_EXP_LAG_SCHEMA")]
    entries = [id(facts) for s in schemas for facts in s.values()]
    assert len(entries) == len(set(entries))
    lm._WINDOW_LIMIT_BOUND_SCHEMA["limit"]["default"] = 5.0
    try:
        assert lm._WINDOW_LIMIT_SCHEMA["limit"]["default"] == 1.0
        assert REG["longitudinal_limit"]["factory"](5, 1)._limit == 1.0
    finally:
        lm._WINDOW_LIMIT_BOUND_SCHEMA["limit"]["default"] = 1.0


def test_factories():
    f = REG["longitudinal_limit"]["factory"]
    assert f(5, 3)._limit == 1.0 and f(window=5, N_alloc=3, limit=2)._limit == 2.0
    assert REG["longitudinal_lag_blend"]["factory"](5, 3, limit=2.0)._factor == 0.5
    op = REG["longitudinal_limit_change_sign_absolute"]["factory"](5, 3, 0.5, limit_pos=9, limit_neg=8)
    assert (op._limit_pos, op._limit_neg) == (0.5, 0.5)
    assert REG["longitudinal_bucket_exp_lag_blend"]["factory"](5, 3, 0.2, 0.3, 4.0, 6)._bucket_count == 6
    with pytest.raises(TypeError, match="multiple values for argument 'window'"):
        f(5, 3, window=5)
    with pytest.raises(TypeError):
        f(5, 3, 1.0, 2.0)
    with pytest.raises(TypeError, match="missing required argument"):
        f(5)
    with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
        f(0, 3)
    with pytest.raises(RotationArityError):
        REG["longitudinal_bucket_linear_lag_blend"]["factory"](5, 1)(np.ones(1), context=Ctx(np.ones((1, 1))))


def test_batch_reference_plumbing(monkeypatch):
    seen = []
    for name in ("longitudinal_limit", "longitudinal_bucket_linear_lag_blend", "longitudinal_rate_limited_dependent"):
        monkeypatch.setattr(refs, name + "_batch_reference", lambda *a: seen.append(a) or "ok")
    data = np.ones((2, 2))
    one, bucket, dep = (make(n, 2) for n in ("longitudinal_limit", "longitudinal_bucket_linear_lag_blend",
                                             "longitudinal_rate_limited_dependent"))
    assert one.batch_reference(data) == bucket.batch_reference(data) == dep.batch_reference(data, data_b=data) == "ok"
    assert seen == [(one, data), (bucket, data, None), (dep, data, data)]
    monkeypatch.delattr(refs, "longitudinal_limit_batch_reference")
    with pytest.raises(ImportError, match="cannot import name 'longitudinal_limit_batch_reference'"):
        one.batch_reference(data)
    with pytest.raises(ValueError, match="second input"):
        refs.longitudinal_limit_dependent_batch_reference(dep, data)


def test_compute_checks_its_arrays_before_any_slot_changes():
    op = make("longitudinal_limit_dependent", n=3)
    run(op, np.ones((1, 3)), np.ones((1, 3)))
    before = op.get_state()
    for args, out in (([np.ones(3)], op._output_buf), ([np.ones(3), np.ones(2)], op._output_buf),
                      ([np.ones(3), np.ones(3, np.float32)], op._output_buf), ([np.ones(3), np.ones(3)], np.empty(2))):
        with pytest.raises((IndexError, ValueError)):
            op.compute(args, None, None, out, 3)
        same_state(op.get_state(), before)
    op._limit = "wide"
    with pytest.raises(TypeError):
        op.compute([np.full(3, 2.0), np.full(3, 9.0)], None, None, op._output_buf, 3)
    same_state(op.get_state(), before)


# ------------------------------------------------------------ step functions

def step_fn(name, rows, *params, n=1, two=False):
    prev, init, out = np.full(n, nan), np.zeros(n, np.uint8), np.empty(n)
    got = []
    for r in rows:
        inputs = [np.array([v], float) for v in (r if two else (r,))]
        assert getattr(lm, name)(*inputs, prev, init, out, n, *params) == 0
        got.append(out[0])
    return np.array(got), prev, init


@pytest.mark.parametrize("name, rows, params, expected", [
    ("_dispatch_limit", [-3, 0.5, 3, inf, -inf, nan], (2.0,), [-2, 0.5, 2, 2, -2, nan]),
    ("_dispatch_limit", [5, nan], (nan,), [5, nan]),
    ("_dispatch_limit_change", [5, 8, 8, 8], (1.0,), [5, 6, 7, 8]),
    ("_dispatch_limit_target", [5, nan, 8], (1.0,), [5, nan, 6]),
    ("_dispatch_limit_change", [1e16, 1.0], (inf,), [1e16, 0.0]),
    ("_dispatch_limit_change_target", [3, 20, nan, -20], (1.0, 10.0), [3, 4, nan, 3]),
    ("_dispatch_limit_change_target", [50], (1.0, 10.0), [10]),
    ("_dispatch_rate_limited", [5, 5, -5, -5, nan, -5, 0.3], (2.0, 0.5), [2, 2, 1.5, 1, nan, 0.5, 0.3]),
    ("_dispatch_rate_limited_target", [5, 9], (inf, 0.0), [5, 5]),
    ("_dispatch_limit_change_sign_absolute", [10, 13, 9, nan, 8], (1.0, 0.5), [10, 11, 10.5, nan, 10]),
    ("_dispatch_limit_change_sign_absolute", [10, 13, 9], (0.0, 0.0), [10, 10, 10]),
    ("_dispatch_lag_blend", [2, 4, nan, 6], (0.5,), [2, 3, nan, 4.5]),
])
def test_one_input_step_functions(name, rows, params, expected):
    got, prev, init = step_fn(name, rows, *params)
    assert_same(got, np.array(expected, dtype=float))
    assert init[0] == 1 and prev[0] == [v for v in got if not math.isnan(v)][-1]


@pytest.mark.parametrize("name, rows, params, expected", [
    ("_dispatch_rate_limited_dependent", [(10, -2), (10, 4), (10, 4), (-10, 0), (-10, 1), (nan, 1), (3, nan), (3, 10)],
     (1.0, 0.25), [2, 3, 4, 4, 3.75, nan, nan, 3]),
    ("_dispatch_rate_limited_dependent_target", [(-3, 0), (2, 0)], (inf, 1.0), [-3, -3]),
    ("_dispatch_limit_dependent_change", [(10, 2), (20, 2), (20, -1), (5, 0), (5, nan), (5, 4)], (0.5,),
     [10, 11, 11.5, 11.5, nan, 9.5]),
    ("_dispatch_limit_dependent_target", [(10, 2), (20, 2)], (0.5,), [10, 11]),
    ("_dispatch_limit_dependent", [(7, 0), (-7, 2), (1, 2)], (1.0,), [0, -2, 1]),
    ("_dispatch_limit_dependent_change_target", [(50, 1), (0, 0), (-50, 100)], (1.0, 10.0), [10, 10, -10]),
])
def test_two_input_step_functions(name, rows, params, expected):
    got, _, _ = step_fn(name, rows, *params, two=True)
    assert_same(got, np.array(expected, dtype=float))


@pytest.mark.parametrize("name, params", [("_dispatch_limit", (1.0,)), ("_dispatch_limit_change", (1.0,)),
                                          ("_dispatch_rate_limited", (2.0, 0.5)),
                                          ("_dispatch_limit_change_sign_absolute", (1.0, 0.5)),
                                          ("_dispatch_lag_blend", (0.5,))])
def test_a_missing_input_leaves_a_step_function_slot_as_it_was(name, params):
    # Flags other than 0 and 1 included: a NaN row writes neither prev nor init.
    prev, init, out = np.array([3.0, -0.0]), np.array([2, 0], np.uint8), np.zeros(2)
    assert getattr(lm, name)(np.full(2, nan), prev, init, out, 2, *params) == 0
    assert np.isnan(out).all() and init.tolist() == [2, 0]
    assert prev.tobytes() == np.array([3.0, -0.0]).tobytes()


@pytest.mark.parametrize("name, rows, params, expected", [
    ("_dispatch_limit", [-3.0, 3.0, -0.0], (0.0,), [-0.0, 0.0, -0.0]),
    ("_dispatch_rate_limited_dependent", [(-5, 0)], (1.0, 1.0), [-0.0]),
    ("_dispatch_rate_limited_dependent", [(3, 1), (-5, 0)], (1.0, 1.0), [1.0, 1.0]),
    ("_dispatch_rate_limited_dependent", [(7, 0), (9, 0)], (inf, 1.0), [7.0, 7.0]),
    ("_dispatch_limit_dependent", [(-7, 0), (7, 0)], (1.0,), [-0.0, 0.0]),
])
def test_step_functions_at_a_zero_width_keep_the_sign_of_zero(name, rows, params, expected):
    got, _, _ = step_fn(name, rows, *params, two=isinstance(rows[0], tuple))
    assert_same(got, np.array(expected, dtype=float), signs=True)


def test_step_function_twins_agree():
    rng = np.random.default_rng(4)
    rows = [(a, b) for a, b in zip(rng.normal(size=12) * 5, rng.normal(size=12))]
    for a, b, params in (("_dispatch_limit_change", "_dispatch_limit_target", (0.7,)),
                         ("_dispatch_rate_limited", "_dispatch_rate_limited_target", (2.0, 0.3))):
        assert_same(step_fn(a, [r[0] for r in rows], *params)[0], step_fn(b, [r[0] for r in rows], *params)[0])
    for a, b, params in (("_dispatch_limit_dependent_change", "_dispatch_limit_dependent_target", (0.4,)),
                         ("_dispatch_rate_limited_dependent", "_dispatch_rate_limited_dependent_target", (1.5, 0.2))):
        assert_same(step_fn(a, rows, *params, two=True)[0], step_fn(b, rows, *params, two=True)[0])


def arrays(n=2):
    return dict(x=np.ones(n), prev=np.full(n, 7.0), init=np.zeros(n, np.uint8), out=np.full(n, 7.0), N=n,
                limit_val=1.0)


@pytest.mark.parametrize("change, error, message", [
    (dict(N=3), ValueError, "must have at least 3 entries"),
    (dict(N=2.0), TypeError, "N must be an integer"),
    (dict(limit_val="one"), TypeError, "real number"),
    (dict(prev=np.full(2, 7.0)[::1].astype(">f8")), ValueError, "C-contiguous float64"),
    (dict(init=np.zeros(2, np.int64)), ValueError, "C-contiguous uint8"),
    (dict(x=None), TypeError, "must be a numpy array"),
    (dict(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
])
def test_step_functions_refuse_bad_arguments_before_writing(change, error, message):
    a = arrays()
    a.update(change)
    with pytest.raises(error, match=message):
        lm._dispatch_limit(**a)
    assert (a["out"] == 7.0).all() and not a["init"].any()


def test_step_functions_read_only_and_empty_calls():
    a = arrays()
    a["out"].flags.writeable = False
    with pytest.raises(ValueError, match="must be writeable"):
        lm._dispatch_limit(**a)
    with pytest.raises(TypeError, match=r"takes 6 positional arguments but 7 were given"):
        lm._dispatch_limit(*arrays().values(), 9)
    for n in (0, -3):
        a = arrays()
        a["N"] = n
        assert lm._dispatch_limit(**a) == 0 and (a["out"] == 7.0).all() and not a["init"].any()


# ------------------------------------------------------------ the evaluator

def test_evaluated_through_the_store_in_two_batches_with_states_carried():
    from tallowmere.simulator_engine import formula_runner as fr

    kit = evaluator_kit()
    x, universe = random_panel(23, T=40, N=5)
    y = np.abs(random_panel(24, T=40, N=5)[0]) + 1.0
    store = catalog_vault(5)
    graph = lambda: kit.rot("longitudinal_lag_blend",  # noqa: E731
                            kit.rot("longitudinal_limit_dependent_change_target", kit.feat("close"),
                                    kit.feat("volume"), kit.lit("int", 3), kit.lit("float", 0.2)),
                            kit.lit("int", 2), kit.lit("float", 0.25))

    def evaluate(rows, states=None):
        ctx = fr.EvaluationContext((x[rows], y[rows]), {"close": 0, "volume": 1}, universe=universe[rows],
                                   registry=store)
        return fr.evaluate(graph(), ctx, states)

    whole, _ = evaluate(slice(None))
    first, states = evaluate(slice(0, 17))
    second, _ = evaluate(slice(17, None), states)
    np.testing.assert_array_equal(first, whole[:17])
    # The limit states carry no row count, so the evaluator blanks the later
    # batch's warm-up rows; from there on the batches agree.
    warm = fr._compute_graph_warmup_rows(graph(), store)
    np.testing.assert_array_equal(second[warm:], whole[17 + warm:])
    assert np.isfinite(whole[17 + warm:]).any() and set(states) == {"root", "root.c0"}
