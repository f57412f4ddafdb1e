"""Weighted-average rotations: streaming rows against the whole-matrix
references and against the definitions, effective windows of the bucketed
operators, ring bookkeeping, state, kernels and the family registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.longitudinal.scaled_average as refs
from tallowmere.functions.rotations.longitudinal import scaled_average as sa

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from row_kit import stream  # noqa: E402

REG = sa.SCALED_AVERAGE_ROTATIONS
LINEAR = ["longitudinal_linear_decay", "longitudinal_linear_scaled_average_raw"]
BUCKET = ["longitudinal_bucket_linear_scaled_average", "longitudinal_bucket_exp_scaled_average"]
CLASSES = dict(zip(LINEAR + BUCKET, ["LongitudinalLinearDecay", "LongitudinalLinearScaledAverageRaw",
                                     "LongitudinalBucketLinearScaledAverage",
                                     "LongitudinalBucketExpScaledAverage"]))
CORE = ("ring", "valid_ring", "per_inst_count", "nobs")


def random_panel(seed, T=80, N=9):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 2.0, size=(T, N)) * rng.choice([1.0, 1e6, 1e-6], size=(1, N))
    x[rng.random((T, N)) < 0.2] = np.nan
    x[rng.random((T, N)) < 0.04] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[:, 1] = np.nan            # an instrument that never trades
    x[30:50, 2] = np.nan        # a long gap
    b = rng.integers(1, N + 1, size=(T, N)).astype(np.float64)
    b[rng.random((T, N)) < 0.1] = np.nan
    b[rng.random((T, N)) < 0.1] += 0.5          # fractional buckets
    b[b > N] = N
    b[7, 4 % N] = 0.5           # unusable rows
    b[11, 0] = N + 1
    b[13] = np.nan
    b[17, 3 % N] = np.inf
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, b, universe


def make(name, window, n, **kw):
    return REG[name]["factory"](window, n, **kw)


def run(op, x, b, **kw):
    return stream(op, x, b, **kw) if op.arity == 2 else stream(op, x, **kw)


def reference(op, x, b, universe=None):
    f = getattr(refs, op._name + "_batch_reference")
    return f(op, x, b, universe) if op.arity == 2 else f(op, x, universe)


def series(values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


# ------------------------------------------------------------ streaming = reference

@pytest.mark.parametrize("name,kw", [(n, {}) for n in LINEAR + BUCKET] + [
    ("longitudinal_bucket_exp_scaled_average", {"scaling_factor": 0.5}),
    ("longitudinal_bucket_exp_scaled_average", {"scaling_factor": 1.0}),
    ("longitudinal_bucket_linear_scaled_average", {"window_min": 1}),
])
@pytest.mark.parametrize("window", [1, 2, 7, 40])
def test_streaming_equals_batch_reference_bit_for_bit(name, kw, window):
    x, b, universe = random_panel(window)
    if "window_min" not in kw and name in BUCKET:
        kw = {**kw, "window_min": min(2, window)}
    op = make(name, window, x.shape[1], **kw)
    got = run(op, x, b, universe=universe)
    np.testing.assert_array_equal(got, reference(op, x, b, universe))
    veil = np.isfinite(universe) & (universe != 0)
    mine = op.batch_reference(x, b) if op.arity == 2 else op.batch_reference(x)
    np.testing.assert_array_equal(got, np.where(veil, mine, np.nan))


def test_the_two_linear_operators_are_bit_identical():
    x, _, universe = random_panel(5)
    a, b = (make(n, 6, x.shape[1]) for n in LINEAR)
    np.testing.assert_array_equal(stream(a, x, universe=universe), stream(b, x, universe=universe))


def linear_definition(x, W):
    T, N = x.shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        for i in range(N):
            if np.isnan(x[t, i]):
                continue
            pairs = [(W - k, x[t - k, i]) for k in range(min(W, t + 1)) if not np.isnan(x[t - k, i])]
            out[t, i] = sum(w * v for w, v in pairs) / sum(w for w, _ in pairs)
    return out


def effective_window(b, K, W, wmin, s=None):
    """The mapping in closed form: W - (W - wmin) r, with r = b / K
    (linear) or (1 - s**(-b/K)) / (1 - 1/s) (exponential), rounded half away
    from zero and kept in [wmin, W]."""
    if s is not None and (s <= 0 or s == 1):
        return W
    r = b / K if s is None else (1 - s ** (-b / K)) / (1 - 1 / s)
    v = W - (W - wmin) * r
    o = math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)
    return int(min(max(o, wmin), W))


def bucket_definition(x, b, W, wmin, s=None):
    T, N = x.shape
    out = np.full((T, N), np.nan)
    for t in range(T):
        present = b[t][~np.isnan(b[t])]
        if not present.size or present.min() < 1 or present.max() > N:
            out[t] = np.where(np.isnan(b[t]), np.nan, x[t])    # unusable: the present values pass
            continue
        K = math.floor(present.max())
        for i in range(N):
            if np.isnan(x[t, i]) or np.isnan(b[t, i]):
                continue
            o = effective_window(b[t, i], K, W, wmin, s)
            pairs = [(o - k, x[t - k, i]) for k in range(min(o, t + 1))
                     if not (np.isnan(x[t - k, i]) or np.isnan(b[t - k, i]))]
            out[t, i] = sum(w * v for w, v in pairs) / sum(w for w, _ in pairs)
    return out


@pytest.mark.parametrize("window", [1, 3, 12])
def test_streaming_matches_the_definitions(window):
    rng = np.random.default_rng(window)
    x = rng.normal(5.0, 2.0, size=(50, 5))
    x[rng.random(x.shape) < 0.25] = np.nan
    b = rng.integers(1, 6, size=x.shape).astype(np.float64)
    b[rng.random(x.shape) < 0.1] = np.nan
    b[rng.random(x.shape) < 0.2] += 0.3
    b[b > 5] = 5.0
    b[4, 2] = 0.0
    want = linear_definition(x, window)
    for name in LINEAR:
        np.testing.assert_allclose(stream(make(name, window, 5), x), want, rtol=1e-10)
    wmin = min(2, window)
    np.testing.assert_allclose(stream(make(BUCKET[0], window, 5, window_min=wmin), x, b),
                               bucket_definition(x, b, window, wmin), rtol=1e-12)
    for s in (2.0, 0.5, 0.0):
        op = make(BUCKET[1], window, 5, window_min=wmin, scaling_factor=s)
        np.testing.assert_allclose(stream(op, x, b), bucket_definition(x, b, window, wmin, s), rtol=1e-12)


# ------------------------------------------------------------ linear operators

@pytest.mark.parametrize("name", LINEAR)
def test_linear_worked_example(name):
    op = make(name, 3, 1)
    got = stream(op, series([1.0, 2.0, 3.0, 4.0, np.nan]))[:, 0]
    np.testing.assert_array_equal(got, [1.0, 1.6, 14 / 6, 20 / 6, np.nan])
    assert (op._weighted_sum[0], op._running_sum_raw[0], op._weighted_valid_sum[0], op._nobs[0]) == (11, 7, 3, 2)
    assert stream(op, series([5.0]))[0, 0] == 4.75
    assert getattr(op, "_sum_weights", 6.0) == 6.0 and (name == LINEAR[1]) != hasattr(op, "_sum_weights")


@pytest.mark.parametrize("name", LINEAR)
def test_linear_window_one_and_first_values(name):
    x = series([2.5, -1.0, np.nan, 7.0, 0.0])
    np.testing.assert_array_equal(stream(make(name, 1, 1), x)[:, 0], x[:, 0])
    op = make(name, 50, 2)
    got = stream(op, np.array([[math.pi, np.nan]]))[0]
    assert got[0] == math.pi and np.isnan(got[1])
    assert op._weighted_sum[0] == 50 * math.pi and op._weighted_valid_sum[0] == 50


BIG = 1.7e308


@pytest.mark.parametrize("name", LINEAR)
@pytest.mark.parametrize("window, head, calm", [
    (3, [1.0, BIG, BIG], 5),                    # S overflows, then inf - inf
    (3, [1.0, BIG, np.nan, -BIG, 2.0], 4),      # both signs, a gap between
    (1, [BIG, -BIG], 3),                        # a window of one: the mean is the value again
    (100, [1e307], 110),                        # W * x overflows although x is far from the limit
    (40, [3.0, 1.5e305, 2.0], 45),              # S stays finite; the value's leaving cancels the rest
])
def test_values_at_the_edge_of_the_range_leave_the_means_as_they_were(name, window, head, calm):
    # Running sums that an extreme value took out of the range (or to its
    # edge) come back once it has left the window: the means are the
    # window's own again, not NaN or what the cancellation left, and the
    # reference replays the same rows to the bit.
    rng = np.random.default_rng(window)
    tail = rng.normal(4.0, 1.0, size=calm)
    tail[rng.random(calm) < 0.2] = np.nan
    x = series(list(head) + list(tail))
    op = make(name, window, 1)
    got = stream(op, x)
    np.testing.assert_array_equal(got, reference(make(name, window, 1), x, None))
    settled = len(head) + window - 1
    want = linear_definition(x[len(head):], window)[settled - len(head):]
    np.testing.assert_allclose(got[settled:], want, rtol=1e-12)
    assert np.isfinite(op._weighted_sum).all() and np.isfinite(op._running_sum_raw).all()


# ------------------------------------------------------------ bucketed operators

def ramp_windows(op, buckets, rows=None):
    """Effective windows read back from a ramp: over a history at least as
    long as o, the mean of t-o+1 .. t with weights 1 .. o is t - (o - 1) / 3."""
    N = len(buckets)
    rows = rows or op.window + 3
    x = np.tile(np.arange(rows, dtype=np.float64)[:, None], (1, N))
    out = stream(op, x, np.tile(np.asarray(buckets, dtype=np.float64), (rows, 1)))
    o = 3 * (x[-1] - out[-1]) + 1
    return [None if np.isnan(v) else int(round(v)) for v in o]


@pytest.mark.parametrize("kw,windows", [
    ({}, [8, 6, 4, 2]),
    ({"scaling_factor": 2.0}, [7, 5, 4, 2]),
    ({"scaling_factor": 0.5}, [8, 7, 5, 2]),
    ({"scaling_factor": 1.0}, [10, 10, 10, 10]),
    ({"scaling_factor": 0.0}, [10, 10, 10, 10]),
    ({"window_min": 10}, [10, 10, 10, 10]),
    ({"window_min": 10, "scaling_factor": 3.0}, [10, 10, 10, 10]),
])
def test_effective_windows_of_the_worked_example(kw, windows):
    name = BUCKET[1] if "scaling_factor" in kw else BUCKET[0]
    op = make(name, 10, 4, **{"window_min": 2, **kw})
    assert ramp_windows(op, [1, 2, 3, 4]) == windows


def test_largest_bucket_sets_the_span_and_fractional_buckets_map_unchanged():
    # K = 3 from 3.7; 3.7 itself maps below window_min
    assert ramp_windows(make(BUCKET[0], 10, 4), [1, 2, 3.7, 1.5]) == [7, 5, 2, 6]


def test_weighted_mean_examples():
    op = make(BUCKET[0], 10, 4)
    x = np.tile(np.array([[10.0], [20.0], [np.nan], [40.0]]), (1, 4))
    x = np.vstack([np.full((8, 4), 99.0), x])
    b = np.tile([1.0, 2.0, 3.0, 4.0], (12, 1))
    out = stream(op, x, b)
    assert out[-1, 2] == 30.0                       # window 4: (10 + 2*20 + 4*40) / 7
    short = stream(make(BUCKET[0], 10, 4), x[-4:-2], b[:2])
    assert short[-1, 2] == 110 / 7                  # top weights 3, 4 over two rows


def test_window_min_one_gives_the_current_value_for_the_largest_bucket():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(30, 3))
    b = np.tile([1.0, 2.0, 3.0], (30, 1))
    for op in (make(BUCKET[0], 6, 3, window_min=1), make(BUCKET[1], 6, 3, window_min=1)):
        np.testing.assert_array_equal(stream(op, x, b)[:, 2], x[:, 2])


@pytest.mark.parametrize("bad_row, passed", [
    ([0.5, 1.0, 2.0], [4.0, np.nan, 6.0]), ([1.0, 4.0, 2.0], [4.0, np.nan, 6.0]), ([np.nan] * 3, [np.nan] * 3),
    ([1.0, 2.0, 3.5], [4.0, np.nan, 6.0]), ([np.nan, 0.5, 2.0], [np.nan, np.nan, 6.0])])
@pytest.mark.parametrize("name", BUCKET)
def test_an_unusable_bucket_row_passes_present_values_and_still_advances(name, bad_row, passed):
    x = np.array([[1.0, 2.0, 3.0], [4.0, np.nan, 6.0], [7.0, 8.0, 9.0]])
    b = np.array([[1.0, 2.0, 3.0], bad_row, [1.0, 2.0, 3.0]])
    op = make(name, 3, 3)
    out = stream(op, x, b)
    np.testing.assert_array_equal(out[1], passed)
    assert np.isfinite(out[[0, 2]]).all()
    assert (op._head, op._count) == (3, 3) and op._per_inst_count.tolist() == [3, 3, 3]
    stored = ~np.isnan(x[1]) & ~np.isnan(np.array(bad_row))
    assert op._valid_ring[1].tolist() == stored.astype(int).tolist()
    assert op._ring[1].tolist() == np.where(stored, x[1], 0.0).tolist()


def test_one_missing_bucket_leaves_the_others_computed():
    x = np.tile(np.arange(8.0)[:, None], (1, 3))
    b = np.tile([1.0, 2.0, np.nan], (8, 1))
    out = stream(make(BUCKET[0], 4, 3), x, b)
    assert np.isnan(out[:, 2]).all() and np.isfinite(out[:, :2]).all()
    assert ramp_windows(make(BUCKET[0], 4, 3), [1.0, 2.0, np.nan])[:2] == [3, 2]    # K = 2


def test_eviction_starts_with_row_w_plus_one():
    op = make(BUCKET[0], 3, 2)
    x = np.array([[1.0, np.nan], [2.0, 1.0], [3.0, 1.0], [np.nan, 1.0]])
    b = np.ones((4, 2))
    counts = []
    for t in range(4):
        stream(op, x[t:t + 1], b[t:t + 1])
        counts.append(op._nobs.tolist())
    assert counts == [[1, 0], [2, 1], [3, 2], [2, 3]]   # only a present value leaves
    assert op._head == 4 and op._count == 3


def test_non_finite_buckets_and_values_reach_the_kernel_only_directly():
    # the call contract turns infinities into NaN; the kernel takes them as present
    N = 2
    args = dict(x=np.array([np.inf, 1.0]), buckets=np.array([1.0, 2.0]), ring=np.zeros((2, N)),
                valid_ring=np.zeros((2, N), np.uint8), pic=np.zeros(N, np.int64), nobs=np.zeros(N, np.int64),
                out=np.zeros(N), N=N, W=2, window_min=1, pos=0, count=0)
    assert sa._dispatch_bucket_linear(**args) == 0
    assert args["out"][0] == np.inf and args["valid_ring"][0].tolist() == [1, 1]


# ------------------------------------------------------------ base and bookkeeping

@pytest.mark.parametrize("window", [0, -1, 10081, 10 ** 30])
@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_window_out_of_range_refused_before_any_allocation(name, window):
    with pytest.raises(ValueError) as err:
        getattr(sa, CLASSES[name])(window, 10 ** 12, window_min=10 ** 40, scaling_factor=-1)
    assert str(err.value) == f"Window {window} out of valid range [1, 10080]"


@pytest.mark.parametrize("make_op,exc,msg", [
    (lambda: sa.LongitudinalBucketLinearScaledAverage(5, 2, 7), ValueError, "^window_min 7 must be in \\[1, 5\\]$"),
    (lambda: sa.LongitudinalBucketExpScaledAverage(5, 2, window_min=0), ValueError, "^window_min 0 must be in \\[1, 5\\]$"),
    (lambda: sa.LongitudinalBucketExpScaledAverage(5, 2, 0.9), ValueError, "^window_min 0 must be in \\[1, 5\\]$"),
    (lambda: sa.LongitudinalBucketLinearScaledAverage(5, 2, "x"), ValueError, "invalid literal"),
    (lambda: sa.LongitudinalBucketLinearScaledAverage(5, 2, None), TypeError, "int"),
    (lambda: sa.LongitudinalBucketExpScaledAverage(5, 2, 2, -0.5), ValueError, "^scaling_factor must be non-negative$"),
    (lambda: sa.LongitudinalBucketExpScaledAverage(5, 2, 2, math.nan), ValueError, "^scaling_factor must be non-negative$"),
    (lambda: sa.LongitudinalBucketExpScaledAverage(5, 2, 2, "abc"), ValueError, "could not convert"),
    (lambda: sa.LongitudinalLinearDecay(3, None), TypeError, ""),
    (lambda: sa.LongitudinalLinearDecay(2.5, 3), TypeError, ""),
    (lambda: sa.LongitudinalLinearDecay(3), TypeError, ""),
    (lambda: sa.LongitudinalLinearDecay(3, 4, 5), TypeError, ""),
])
def test_constructor_refusals(make_op, exc, msg):
    with pytest.raises(exc, match=msg or None):
        make_op()


def test_constructor_conversions_and_fields():
    op = sa.LongitudinalBucketExpScaledAverage(5, 2, window_min=3.9, scaling_factor="0.25", ignored=1)
    assert (op._window_min, op._scaling_factor) == (3, 0.25) and type(op._window_min) is int
    assert sa.LongitudinalBucketExpScaledAverage(5, 2, 2, 0)._scaling_factor == 0.0
    assert sa.LongitudinalBucketLinearScaledAverage(5, 2, window_min=5)._window_min == 5
    assert sa.LongitudinalLinearDecay(10080, 1)._sum_weights == 10080 * 10081 / 2
    op = sa.LongitudinalLinearDecay(3, 4, anything=2)
    assert (op._head, op._count, op.window, op._n_alloc) == (0, 0, 3, 4)
    for attr, dtype, shape in [("_ring", np.float64, (3, 4)), ("_valid_ring", np.uint8, (3, 4)),
                               ("_per_inst_count", np.int64, (4,)), ("_nobs", np.int64, (4,)),
                               ("_weighted_sum", np.float64, (4,)), ("_running_sum_raw", np.float64, (4,)),
                               ("_weighted_valid_sum", np.float64, (4,))]:
        a = getattr(op, attr)
        assert a.dtype == dtype and a.shape == shape and a.flags.c_contiguous and not a.any()


@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_classes(name):
    cls = getattr(sa, CLASSES[name])
    op = make(name, 4, 3)
    assert cls.__bases__ == (sa._ScaledAverageBase,) and type(op) is cls
    assert op._name == name and op.arity == (2 if name in BUCKET else 1) and op.stateful is True
    assert op.min_periods == 1 and sa.LongitudinalLinearDecay(10080, 1).min_periods == 1
    extra = {"longitudinal_bucket_linear_scaled_average": ("window_min",),
             "longitudinal_bucket_exp_scaled_average": ("window_min", "scaling_factor")}.get(
        name, ("weighted_sum", "running_sum_raw", "weighted_valid_sum"))
    assert cls._STATE_KEYS == CORE + ("head", "count") + extra
    assert cls._ARRAY_KEYS == CORE + (extra if name in LINEAR else ())
    assert cls._CORE_ARRAY_KEYS == CORE and not hasattr(cls, "_RESIZE_FILL_VALUES")
    assert sa._ScaledAverageBase.__bases__ == (sa.LongitudinalStateMixin, sa.RotationBase)
    assert sa._ScaledAverageBase._STATE_KEYS == () == sa._ScaledAverageBase._ARRAY_KEYS
    assert "undivided" in sa.LongitudinalLinearScaledAverageRaw.__doc__


@pytest.mark.parametrize("window", [1, 3])
def test_ring_positions_and_inst_ready(window):
    op = make(BUCKET[0], window, 2, window_min=1)
    assert not op._inst_ready().any()
    seen = []
    for t in range(window + 2):
        seen.append((op._head % window, op._count))
        assert op.compute([np.array([1.0, np.nan]), np.array([1.0, 1.0])], None, None, op._output_buf, 2) == 0
        assert op._inst_ready().tolist() == [t + 1 >= window] * 2
    assert seen == [(t % window, min(t, window)) for t in range(window + 2)]
    assert op._head == window + 2


@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_reset_keeps_arrays_and_parameters(name):
    op = make(name, 3, 2, **({"window_min": 3} if name in BUCKET else {}))
    x = np.array([[1.0, 2.0], [3.0, np.nan]])
    b = np.ones_like(x)
    first = run(op, x, b)
    arrays = [k for k in type(op)._ARRAY_KEYS]
    ids = [id(getattr(op, "_" + k)) for k in arrays]
    op._reset()
    assert [id(getattr(op, "_" + k)) for k in arrays] == ids
    assert (op._head, op._count) == (0, 0) and not any(getattr(op, "_" + k).any() for k in arrays)
    assert getattr(op, "_window_min", 3) == 3 and getattr(op, "_scaling_factor", 2.0) == 2.0
    np.testing.assert_array_equal(run(op, x, b), first)


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_state_round_trip_continues_exactly(name):
    x, b, _ = random_panel(7, T=40, N=5)
    a, c = make(name, 6, 5, window_min=3), make(name, 6, 5)
    run(a, x[:17], b[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS)
    assert type(state["head"]) is int and (state["head"], state["count"]) == (17, 6)
    state["ring"][:] = 99.0                       # a copy, not a view
    state = a.get_state()
    ids = id(c._ring)
    c.set_state(state)
    assert id(c._ring) == ids and getattr(c, "_window_min", 3) == 3
    np.testing.assert_array_equal(run(a, x, b, start=17), run(c, x, b, start=17))


@pytest.mark.parametrize("name", LINEAR)
@pytest.mark.parametrize("rows", [2, 9, 23])
def test_state_without_weighted_valid_sum_rebuilds_it(name, rows):
    x, _, _ = random_panel(3, T=40, N=6)
    a = make(name, 5, 6)
    stream(a, x[:rows])
    a.resize(8)                      # new instruments: fill count 0
    x8 = np.hstack([x, x[:, :2]])
    stream(a, x8[rows:rows + 2])
    state = a.get_state()
    del state["weighted_valid_sum"]
    c = make(name, 5, 8)
    c.set_state(state)
    np.testing.assert_array_equal(c._weighted_valid_sum, a._weighted_valid_sum)
    np.testing.assert_array_equal(stream(a, x8, start=rows + 2), stream(c, x8, start=rows + 2))


@pytest.mark.parametrize("name", LINEAR)
def test_weighted_valid_sum_is_rebuilt_under_the_step_lock(name):
    # The restore and the rebuild of V are one state operation: a step
    # between them would run on a V that is not the restored rings' own.
    x, _, _ = random_panel(3, T=20, N=3)
    a = make(name, 4, 3)
    stream(a, x)
    state = a.get_state()
    del state["weighted_valid_sum"]
    c = make(name, 4, 3)
    fields = {"_head", "_valid_ring", "_per_inst_count", "_weighted_valid_sum"}
    reads = []

    class Watched(type(c)):
        def __getattribute__(self, attr):
            if attr in fields:
                reads.append((attr, object.__getattribute__(self, "_step_lock").held()))
            return object.__getattribute__(self, attr)

    c.__class__ = Watched
    c.set_state(state)
    assert {"_valid_ring", "_per_inst_count", "_weighted_valid_sum"} <= {attr for attr, _ in reads}
    assert [attr for attr, held in reads if not held] == []
    np.testing.assert_array_equal(c._weighted_valid_sum, a._weighted_valid_sum)


@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_head_far_beyond_the_window_restores_at_its_slot(name):
    x, b, _ = random_panel(4, T=30, N=4)
    a = make(name, 4, 4)
    run(a, x[:10], b[:10])
    state = a.get_state()
    big = 10 + 4 * 10 ** 30             # same slot, far beyond 64 bits
    state["head"] = big
    c = make(name, 4, 4)
    c.set_state(state)
    np.testing.assert_array_equal(run(a, x, b, start=10), run(c, x, b, start=10))
    assert c._head == big + 20 and c._count == 4


def test_linear_set_state_needs_its_eight_keys():
    op = make(LINEAR[0], 3, 2)
    stream(op, np.ones((4, 2)))
    good = op.get_state()
    for key in CORE + ("head", "count", "weighted_sum", "running_sum_raw"):
        state = dict(good)
        del state[key]
        with pytest.raises(KeyError) as err:
            make(LINEAR[0], 3, 2).set_state(state)
        assert err.value.args == (key,)
    with pytest.raises(ValueError, match="missing key 'window_min'"):
        bucket = make(BUCKET[0], 3, 2)
        state = bucket.get_state()
        del state["window_min"]
        bucket.set_state(state)


def bad_states(name):
    op = make(name, 3, 2)
    x = np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 4.0], [7.0, 1.0]])
    run(op, x, np.ones_like(x))
    good = op.get_state()       # head 4: slots 1, 0, 2 newest first

    def edit(**kw):
        s = dict(good)
        s.update(kw)
        return s
    flags = good["valid_ring"].copy()
    flags[2, 1] = 2
    ring = good["ring"].copy()
    ring[2, 1] = np.nan
    holes = good["ring"].copy()
    holes[0, 1] = 0.0
    cases = [
        ("ring shape", edit(ring=np.zeros((2, 2))), ValueError, "shape"),
        ("ring columns", edit(ring=np.zeros((3, 3))), ValueError, "shape"),
        ("nobs dtype", edit(nobs=good["nobs"].astype(float)), ValueError, "dtype"),
        ("flag 2", edit(valid_ring=flags), ValueError, "flag other than 0 or 1"),
        ("negative head", edit(head=-1, count=0), ValueError, "non-negative"),
        ("count above window", edit(count=4), ValueError, r"\[0, 3\]"),
        ("count off head", edit(head=1, count=3), ValueError, "count"),
        ("float head", edit(head=2.0), TypeError, "integer"),
        ("nobs off flags", edit(nobs=np.array([3, 3])), ValueError, "nobs"),
        ("fill count past count", edit(per_inst_count=np.array([3, 4])), ValueError, "per_inst_count"),
        ("negative fill count", edit(per_inst_count=np.array([-1, 3])), ValueError, "per_inst_count"),
        ("flags older than fill count", edit(per_inst_count=np.array([2, 3])), ValueError, "older"),
        ("value in a missing slot", edit(ring=good["ring"] + 1.0), ValueError, "marks missing"),
        ("NaN in a valid slot", edit(ring=ring), ValueError, "not finite"),
        ("hole without flag change", edit(ring=holes, valid_ring=good["valid_ring"]), None, None),
        ("not a mapping", [1, 2], TypeError, "mapping"),
    ]
    if name == BUCKET[1]:
        cases += [("scaling factor text", edit(scaling_factor="x"), TypeError, "real number"),
                  ("scaling factor NaN", edit(scaling_factor=math.nan), ValueError, "non-negative"),
                  ("negative scaling factor", edit(scaling_factor=-1.0), ValueError, "non-negative"),
                  ("fractional window_min", edit(window_min=2.5), TypeError, "integer")]
    return good, cases


@pytest.mark.parametrize("name,case", [(n, i) for n in (LINEAR[0], BUCKET[1]) for i in range(20)
                                       if i < len(bad_states(n)[1])])
def test_set_state_refuses_bad_states_before_changing_anything(name, case):
    good, cases = bad_states(name)
    label, state, exc, msg = cases[case]
    op = make(name, 3, 2)
    op.set_state(good)
    if exc is None:             # a valid slot may hold 0.0
        op.set_state(state)
        return
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    after = op.get_state()
    for k in good:
        np.testing.assert_array_equal(after[k], good[k], err_msg=label)


from interrupt_kit import FloatRaising  # noqa: E402


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_converting_the_restored_scaling_factor_is_no_refusal(exc):
    # A factor that does not convert is refused as no real number; an
    # interrupt or exit raised by its conversion was turned into that TypeError.
    good, _ = bad_states(BUCKET[1])
    op = make(BUCKET[1], 3, 2)
    op.set_state(good)
    with pytest.raises(exc):
        op.set_state(dict(good, scaling_factor=FloatRaising(exc)))
    with pytest.raises(TypeError, match="^State key 'scaling_factor' must be a real number; got FloatRaising$"):
        op.set_state(dict(good, scaling_factor=FloatRaising(ArithmeticError)))
    after = op.get_state()
    for k in good:
        np.testing.assert_array_equal(after[k], good[k])


def test_a_restored_window_min_outside_the_window_makes_rows_unusable():
    op = make(BUCKET[0], 3, 2)
    state = op.get_state()
    for wmin in (0, 4, 10 ** 30):
        state["window_min"] = wmin
        op.set_state(state)
        np.testing.assert_array_equal(stream(op, np.array([[1.5, -2.0]]), np.ones((1, 2))), [[1.5, -2.0]])


@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_resize_adds_instruments_that_have_seen_only_missing_values(name):
    x, b, _ = random_panel(8, T=30, N=6)
    b = np.minimum(b, 3.0)
    grown = make(name, 4, 3)
    run(grown, x[:12, :3], b[:12, :3])
    grown.resize(6)
    assert grown._n_alloc == 6 and grown._ring.shape == (4, 6) and grown._output_buf.shape == (6,)
    assert not grown._per_inst_count[3:].any() and (grown._head, grown._count) == (12, 4)
    gaps = x.copy()
    gaps[:12, 3:] = np.nan
    wide = make(name, 4, 6)
    run(wide, gaps[:12], b[:12])
    np.testing.assert_array_equal(run(grown, x, b, start=12), run(wide, x, b, start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        grown.resize(5)


@pytest.mark.parametrize("name", LINEAR + BUCKET)
def test_hand_edited_fields_are_refused_by_the_row_not_read_out_of_bounds(name):
    rows = [np.ones(4), np.ones(4)]
    for attr, value, exc, msg in [
            ("_ring", np.zeros((3, 2)), ValueError, "ring"), ("_nobs", np.zeros(4, np.int32), ValueError, "nobs"),
            ("_valid_ring", np.zeros((3, 4), np.uint8)[:, ::-1], ValueError, "valid_ring"),
            ("_per_inst_count", np.zeros(2, np.int64), ValueError, "pic"),
            ("_head", -3, ValueError, "_head"), ("_head", 1.0, TypeError, "_head"),
            ("_count", 7, ValueError, "_count"), ("window", 0, ValueError, "window"),
            ("_n_alloc", 9, ValueError, "9"), ("_window_min", "2", TypeError, "window_min"),
            ("_weighted_valid_sum", None, TypeError, "numpy array")]:
        op = make(name, 3, 4)
        if not hasattr(op, attr):
            continue
        setattr(op, attr, value)
        with pytest.raises(exc, match=msg):
            op.compute(rows, None, None, op._output_buf, 4)
        assert op._head == (value if attr == "_head" else 0) and not op._nobs.any()
    op = make(name, 3, 4)
    with pytest.raises(ValueError, match="out"):
        op.compute(rows, None, None, np.empty(2), 4)
    assert op._head == 0 and not op._nobs.any()


# ------------------------------------------------------------ kernels

def linear_args(N=3, W=2, decay=True):
    a = dict(x=np.array([1.0, np.nan, 3.0])[:N], ring=np.zeros((W, N)), valid_ring=np.zeros((W, N), np.uint8),
             wsum=np.zeros(N), rsum_raw=np.zeros(N))
    a["wvalid" if decay else "wvalid_sum"] = np.zeros(N)
    a.update(pic=np.zeros(N, np.int64), nobs=np.zeros(N, np.int64), out=np.full(N + 1, 7.0),
             N=N, W=W, pos=0, count=0)
    if decay:
        a["sum_weights"] = 3.0
    return a


def test_kernels_by_keyword_write_n_outputs_only():
    a = linear_args()
    assert sa._dispatch_linear_decay(**a) == 0
    np.testing.assert_array_equal(a["out"], [1.0, np.nan, 3.0, 7.0])
    assert a["nobs"].tolist() == [1, 0, 1] and a["pic"].tolist() == [1, 1, 1] and a["wvalid"].tolist() == [2, 0, 2]
    b = linear_args(decay=False)
    assert sa._dispatch_linear_scaled_average_raw(*b.values()) == 0
    np.testing.assert_array_equal(b["out"], a["out"])
    for N in (0, -2):
        c = linear_args(N=0)
        c["N"] = N
        sa._dispatch_linear_decay(**c)
        assert c["out"].tolist() == [7.0]


def bucket_args(N=3, W=2):
    return dict(x=np.array([1.0, np.nan, 3.0])[:N], buckets=np.array([1.0, 2.0, 3.0])[:N],
                ring=np.zeros((W, N)), valid_ring=np.zeros((W, N), np.uint8), pic=np.zeros(N, np.int64),
                nobs=np.zeros(N, np.int64), out=np.full(N + 1, 7.0), N=N, W=W, window_min=1, pos=0, count=0,
                scaling_factor=2.0)


@pytest.mark.parametrize("change,exc,msg", [
    (lambda a: a.pop("count"), TypeError, "missing required argument: 'count'"),
    (lambda a: a.update(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda a: a.update(x=[1.0, 2.0, 3.0]), TypeError, "numpy array"),
    (lambda a: a.update(ring=np.zeros((2, 3), np.float32)), ValueError, "float64"),
    (lambda a: a.update(nobs=np.zeros((1, 3), np.int64)), ValueError, "dimension"),
    (lambda a: a["pic"].setflags(write=False), ValueError, "writeable"),
    (lambda a: a.update(N="3"), TypeError, "integer"),
    (lambda a: a.update(N=2 ** 70), OverflowError, "64-bit"),
    (lambda a: a.update(N=4), ValueError, "at least 4"),
    (lambda a: a.update(out=np.full(2, 7.0)), ValueError, "at least 3"),
    (lambda a: a.update(ring=np.zeros((3, 3))), ValueError, r"shape \(2, 3\)"),
    (lambda a: a.update(valid_ring=np.zeros((2, 4), np.uint8)), ValueError, r"shape \(2, 3\)"),
    (lambda a: a.update(pos=2), ValueError, r"pos 2 out of range \[0, 2\)"),
    (lambda a: a.update(pos=-1), ValueError, "pos -1"),
    (lambda a: a.update(W=0, ring=np.zeros((0, 3)), valid_ring=np.zeros((0, 3), np.uint8)), ValueError, "W must"),
])
@pytest.mark.parametrize("kernel", ["_dispatch_bucket_exp", "_dispatch_linear_decay"])
def test_kernel_refuses_bad_arguments_before_writing(kernel, change, exc, msg):
    a = bucket_args() if "bucket" in kernel else linear_args()
    change(a)
    with pytest.raises(exc, match=msg):
        getattr(sa, kernel)(**a)
    assert not a["nobs"].any() and not a["ring"].any() and (a["out"] == 7.0).all()


def test_bucket_kernels_share_the_mean_and_differ_in_the_mapping():
    a, b = bucket_args(), bucket_args()
    del a["scaling_factor"]
    assert sa._dispatch_bucket_linear(**a) == 0 and sa._dispatch_bucket_exp(**b) == 0
    np.testing.assert_array_equal(a["out"], b["out"])
    assert a["out"][:3].tolist()[::2] == [1.0, 3.0] and np.isnan(a["out"][1])


# ------------------------------------------------------------ registry and plumbing

def test_registry_and_schemas():
    assert list(REG) == LINEAR + BUCKET
    window = {"type": "int", "min": 1, "max": 10080}
    wmin = {"type": "int", "min": 1, "default": 2}
    assert sa._WINDOW_SCHEMA == {"window": window}
    assert sa._WINDOW_BUCKET_LINEAR_SCHEMA == {"window": window, "window_min": wmin}
    assert sa._WINDOW_BUCKET_EXP_SCHEMA == {"window": window, "window_min": wmin,
                                            "scaling_factor": {"type": "float", "min": 0.0, "default": 2.0}}
    assert type(sa._WINDOW_BUCKET_EXP_SCHEMA["scaling_factor"]["min"]) is float
    assert sa._WINDOW_BUCKET_EXP_SCHEMA["window_min"] is not sa._WINDOW_BUCKET_LINEAR_SCHEMA["window_min"]
    for name, schema in zip(LINEAR + BUCKET, [sa._WINDOW_SCHEMA, sa._WINDOW_SCHEMA,
                                              sa._WINDOW_BUCKET_LINEAR_SCHEMA, sa._WINDOW_BUCKET_EXP_SCHEMA]):
        assert list(REG[name]) == ["factory", "schema"] and REG[name]["schema"] is schema
        built = REG[name]["factory"](20, 5, unknown="dropped")
        assert type(built) is getattr(sa, CLASSES[name]) and (built.window, built._n_alloc) == (20, 5)
    lin, exp = REG[BUCKET[0]]["factory"], REG[BUCKET[1]]["factory"]
    assert lin(10, 3)._window_min == 2 and (exp(10, 3)._window_min, exp(10, 3)._scaling_factor) == (2, 2.0)
    assert exp(10, 3, 4, 0.5)._scaling_factor == 0.5 and exp(window=10, N_alloc=3, scaling_factor=3)._scaling_factor == 3.0
    for bad in [lambda: REG[LINEAR[0]]["factory"](3, 2, 1), lambda: REG[LINEAR[0]]["factory"](3),
                lambda: lin(3, 2, 2, window_min=2), lambda: exp(3, 2, 2, 1.0, 7), lambda: lin(3, 2, window=3)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(ValueError, match="window_min 9 must be in"):
        lin(3, 2, 9)
    assert sa.np is np


def test_batch_reference_plumbing(monkeypatch):
    lin, buck = make(LINEAR[1], 3, 2), make(BUCKET[0], 3, 2)
    seen = []
    monkeypatch.setattr(refs, LINEAR[1] + "_batch_reference", lambda *a: seen.append(a) or "r1")
    monkeypatch.setattr(refs, BUCKET[0] + "_batch_reference", lambda *a: seen.append(a) or "r2")
    data, buckets = object(), object()
    assert lin.batch_reference(data) == "r1" and buck.batch_reference(data) == "r2"
    assert buck.batch_reference(data, buckets=buckets) == "r2"
    assert seen == [(lin, data), (buck, data, None), (buck, data, buckets)]
    monkeypatch.delattr(refs, BUCKET[0] + "_batch_reference")
    with pytest.raises(ImportError, match="cannot import name"):
        buck.batch_reference(data)
    assert lin.compute([np.ones(2)], None, None, lin._output_buf, 99) == 0     # N is not read


def test_evaluated_row_by_row_with_saved_states_between_batches():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, lit, rot
    from tallowmere.simulator_engine import formula_runner as fr

    x, b, universe = random_panel(12, T=40, N=6)
    N = x.shape[1]
    reg = TestRegistry([Entry(name, "rotation", (lambda c: lambda **p: c(N_alloc=N, **p))(getattr(sa, cls)),
                              [{"name": "window", "type": "int"}], stateful=True)
                        for name, cls in CLASSES.items()])
    graph = lambda: rot("longitudinal_bucket_exp_scaled_average",  # noqa: E731
                        rot("longitudinal_linear_decay", feat("close"), lit("int", 3)), feat("bucket"),
                        lit("int", 5))

    def evaluate(rows, states=None):
        return fr.evaluate(graph(), fr.EvaluationContext((x[rows], b[rows]), {"close": 0, "bucket": 1},
                                                         universe=universe[rows], registry=reg), states)
    whole, _ = evaluate(slice(None))
    first, states = evaluate(slice(0, 17))
    as_lists = {k: {kk: (vv.tolist() if isinstance(vv, np.ndarray) else vv) for kk, vv in v.items()}
                for k, v in states.items()}
    second, _ = evaluate(slice(17, None), as_lists)
    # warm-up 4 + 2 rows, the largest restored "count" 5: one row blanked again
    from evaluator_kit import batched_weights
    warm = fr._compute_graph_warmup_rows(graph(), reg)
    np.testing.assert_array_equal(np.vstack([first, second]), batched_weights(whole, [0, 17, 40], warm, [None, states]))
    assert warm == 6 and np.isnan(second[0]).all() and np.isfinite(whole).any()


_values = st.one_of(st.floats(-1e6, 1e6, width=32), st.sampled_from([np.nan, np.inf, -np.inf, 0.0]))


@settings(max_examples=80, deadline=None)
@given(data=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=10),
                       elements=_values),
       seed=st.integers(0, 2 ** 32 - 1), window=st.integers(1, 6), which=st.sampled_from(LINEAR + BUCKET),
       scaling=st.sampled_from([0.0, 0.5, 1.0, 2.0, 7.5]))
def test_streaming_equals_batch_on_generated_series(data, seed, window, which, scaling):
    rng = np.random.default_rng(seed)
    T, N = data.shape
    b = rng.choice([np.nan, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 2.5], size=(T, N))
    kw = {"window_min": int(rng.integers(1, window + 1))} if which in BUCKET else {}
    if which == BUCKET[1]:
        kw["scaling_factor"] = scaling
    op = make(which, window, N, **kw)
    np.testing.assert_array_equal(run(op, data, b), reference(op, data, b))
