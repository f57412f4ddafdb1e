"""Weight transforms of tallowmere._onsite_reshapers."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tallowmere
from tallowmere import _onsite_reshapers as rs
from tallowmere.functions.rotations.batch_references.latitudinal import transforms as ref

nan, inf = math.nan, math.inf

# The numpy oracle warns on the infinite and NaN cases, as numpy does.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def same(a, b):
    """Same shape and dtype, NaN where NaN, every other entry equal bit for bit."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return a[keep].tobytes() == b[keep].tobytes()


def row_cases(seed=7):
    rng = np.random.default_rng(seed)
    rows = []
    for n in (0, 1, 2, 7, 8, 9, 129, 500, 5000):
        x = rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3, n)
        x[rng.random(n) < 0.15] = nan
        x[rng.random(n) < 0.02] = 0.0
        rows.append(x)
    tied = np.round(rng.standard_normal(300), 1)
    tied[::17] = nan
    tied[5], tied[6], tied[7], tied[8] = inf, inf, -inf, -0.0
    rows.append(tied)
    # Short runs (sorted by insertion) and the first long one, with ties.
    for n in (64, 65):
        short = np.round(rng.standard_normal(n), 1)
        short[3::11], short[4], short[5], short[6] = nan, inf, -0.0, 0.0
        rows += [short, short[~np.isnan(short)]]
    # Rows without NaN, which the kernels sum where they lie.
    for n in (3, 50, 129, 1000):
        rows.append(rng.standard_normal(n) * 10.0 ** rng.uniform(-3, 3, n))
    with_inf = rng.standard_normal(40)
    with_inf[[3, 30]] = inf, -inf
    rows += [with_inf, np.zeros(9)]
    return rows


SINGLE = [
    ("rank", lambda: rs.LatitudinalRank(), ref.rank),
    ("clip", lambda: rs.LatitudinalClipTransform(), ref.clip),
    ("clip_wide", lambda: rs.LatitudinalClipTransform(max_limit=0.3), lambda w: ref.clip(w, 0.3)),
    # limits at the float64 edges: a subnormal bound, and -0.0, whose sides are both zero
    ("clip_subnormal", lambda: rs.LatitudinalClipTransform(max_limit=5e-324), lambda w: ref.clip(w, 5e-324)),
    ("clip_negative_zero", lambda: rs.LatitudinalClipTransform(max_limit=-0.0), lambda w: ref.clip(w, -0.0)),
    ("demean", lambda: rs.LatitudinalDemean(), ref.demean),
    ("resize", lambda: rs.LatitudinalResize(), ref.resize),
    ("resize_scaled", lambda: rs.LatitudinalResize(scaledsize=2.5), ref.resize),
]


@pytest.mark.parametrize("name,make,oracle", SINGLE, ids=[c[0] for c in SINGLE])
def test_single_row_transforms_match_the_numpy_steps_bit_for_bit(name, make, oracle):
    t = make()
    for row in row_cases():
        before = row.copy()
        got = t(row)
        assert got.dtype == np.float64 and got.shape == row.shape
        assert not np.shares_memory(got, row)
        assert same(got, oracle(row)), (name, row.size)
        assert same(row, before)  # the caller's array is never written


EXTREME_ROWS = {
    # numpy's reduction starts from 0.0, so a sum of negative zeros is +0.0:
    # the mean and the gross of these rows are +0.0, and the sign of every
    # zero in the result follows from that
    "negative zeros": [-0.0] * 9,
    "negative zeros and gaps": [-0.0, nan] * 70,
    # sums that overflow to infinity while every entry is finite
    "overflowing sides": [1e308, 1e308, -1e308, -1e308, 5.0, nan, -3.0],
    "overflowing long run": [1.7e308] * 130 + [-2.0, nan],
    "subnormals": [5e-324, -5e-324, 1e-320, nan, -2e-321, 0.0],
    "one instrument": [nan, nan, -4.0, nan],
    "one instrument, zero": [nan, -0.0],
}


@pytest.mark.parametrize("name,make,oracle", SINGLE, ids=[c[0] for c in SINGLE])
@pytest.mark.parametrize("label", list(EXTREME_ROWS))
def test_extreme_rows_match_the_numpy_steps_bit_for_bit(name, make, oracle, label):
    row = np.array(EXTREME_ROWS[label])
    assert same(make()(row), oracle(row)), (name, label)


@pytest.mark.parametrize("label", list(EXTREME_ROWS))
def test_top_bucket_on_extreme_rows_matches_the_numpy_steps_bit_for_bit(label):
    row = np.array(EXTREME_ROWS[label])
    liq = np.arange(row.size, dtype=float)
    top = rs.PushWeightsTopBucket(bucket_count=3)
    assert same(top(row, liq), ref.push_weights_top_bucket(row, liq, top.target_bucket_gross)), label


@pytest.mark.parametrize("make", [c[1] for c in SINGLE], ids=[c[0] for c in SINGLE])
def test_shape_conversion_and_empty_rows(make):
    t = make()
    m = np.array([[1.0, -2.0, nan], [4.0, 0.5, -3.0]])
    out = t(m)
    assert out.shape == (2, 3) and np.isnan(out[0, 2])
    flat = t(m.ravel())
    assert same(out.ravel(), flat)  # two dimensions: one set of entries
    assert same(t([1, -2, 3]), t(np.array([1.0, -2.0, 3.0])))  # anything numpy converts
    assert same(t(np.array([1, -2, 3], dtype=np.int32)), t([1.0, -2.0, 3.0]))
    assert same(t(np.array([1.0, -2.0, 3.0])[::-1]), t([3.0, -2.0, 1.0]))
    assert t([]).dtype == np.float64 and t([]).shape == (0,)


@pytest.mark.parametrize(
    "make,weights,expected",
    [
        (rs.LatitudinalRank, [3.0, 1.0, 3.0, nan], [2.5 / 3, 1 / 3, 2.5 / 3, nan]),
        (rs.LatitudinalRank, [nan, 4.0, nan], [nan, 1.0, nan]),
        (rs.LatitudinalRank, [2.0, 2.0, 2.0, 2.0], [0.625] * 4),
        (rs.LatitudinalRank, [inf, 1.0, -inf, inf], [3.5 / 4, 2 / 4, 1 / 4, 3.5 / 4]),
        (rs.LatitudinalRank, [0.0, -0.0, 1.0], [1.5 / 3, 1.5 / 3, 1.0]),
        (rs.LatitudinalRank, [nan, nan], [nan, nan]),
        (lambda: rs.LatitudinalClipTransform(0.5), [0.5, 0.3, -0.2, nan], [0.4, 0.3, -0.1, nan]),
        (rs.LatitudinalClipTransform, [0.5, 0.3, -0.2, nan], [0.008, 0.008, -0.002, nan]),
        (lambda: rs.LatitudinalClipTransform(0.5), [3.0, 1.0, 0.0], [2.0, 1.0, 0.0]),
        (lambda: rs.LatitudinalClipTransform(0.5), [-3.0, -1.0, 0.0], [-2.0, -1.0, 0.0]),
        (lambda: rs.LatitudinalClipTransform(1.0), [0.5, 0.3, -0.2, nan], [0.5, 0.3, -0.2, nan]),
        (lambda: rs.LatitudinalClipTransform(-0.5), [0.5, 0.3, -0.2, nan], [-0.4, -0.4, -0.4, nan]),
        (lambda: rs.LatitudinalClipTransform(0.5), [inf, 5.0, -2.0], [inf, 5.0, -1.0]),
        (lambda: rs.LatitudinalClipTransform(0.0), [inf, 5.0, -2.0], [nan, nan, nan]),  # inf * 0 bound
        (rs.LatitudinalClipTransform, [nan, nan], [nan, nan]),
        # An entry equal to a bound is kept: -0.0 against the 0.0 of a side without entries.
        (rs.LatitudinalClipTransform, [1.0, -0.0, nan], [0.01, -0.0, nan]),
        (lambda: rs.LatitudinalClipTransform(0.5), [-3.0, -0.0, -1.0], [-2.0, -0.0, -1.0]),
        (lambda: rs.LatitudinalClipTransform(-0.5), [0.0, 0.0], [0.0, 0.0]),  # bounds -0.0
        (rs.LatitudinalDemean, [nan, 5.0], [nan, 0.0]),
        (rs.LatitudinalDemean, [1.0, 2.0, 6.0, nan], [-2.0, -1.0, 3.0, nan]),
        (rs.LatitudinalDemean, [inf, 1.0], [nan, -inf]),
        (rs.LatitudinalResize, [2.0, -2.0, nan], [0.5, -0.5, nan]),
        (rs.LatitudinalResize, [0.0, -0.0, nan], [0.0, -0.0, nan]),
        (rs.LatitudinalResize, [inf, 1.0], [nan, 0.0]),
        (rs.LatitudinalResize, [nan], [nan]),
    ],
)
def test_worked_examples(make, weights, expected):
    assert same(make()(np.array(weights)), np.array(expected))


@pytest.mark.parametrize("kwargs", [{"scaledsize": 2.0}, {"scaledsize": "wide"}, {"scaledsize": object()},
                                    {"scaledsize": None}, {"anything": [1], "scaledsize": 0.5}])
def test_resize_keeps_every_keyword_and_always_gives_unit_gross(kwargs):
    w = np.array([0.3, -0.1, nan, 0.6])
    t = rs.LatitudinalResize(**kwargs)
    assert t.kwargs == kwargs and t.kwargs is not kwargs
    assert same(t(w), rs.LatitudinalResize()(w))
    assert same(t(np.array([2.0, -2.0, nan])), np.array([0.5, -0.5, nan]))
    assert np.nansum(np.abs(t(w))) == pytest.approx(1.0)


def test_construction_and_state_contract():
    given = {"alpha": [1], "beta": 2}
    t = rs.LatitudinalRank(**given)
    given["gamma"] = 3
    assert t.kwargs == {"alpha": [1], "beta": 2}
    assert rs.LatitudinalDemean().kwargs == {}
    c = rs.LatitudinalClipTransform("0.25", unused=1)
    assert c.max_limit == 0.25 and type(c.max_limit) is float and not hasattr(c, "kwargs")
    assert rs.LatitudinalClipTransform().max_limit == 0.01
    with pytest.raises(ValueError):
        rs.LatitudinalClipTransform("tight")
    with pytest.raises(TypeError):
        rs.LatitudinalClipTransform(object())
    with pytest.raises(TypeError):
        rs.LatitudinalRank(0.5)
    for cls in (rs.LatitudinalRank, rs.LatitudinalClipTransform, rs.LatitudinalDemean,
                rs.LatitudinalResize, rs.PushWeightsTopBucket):
        assert cls.__mro__[1:] == (rs._StatelessTransform, object)
        assert cls.stateful is False and cls().get_state() is None
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls().get_state(1)
    assert not hasattr(rs._StatelessTransform, "set_state")
    names = [k for k in vars(rs) if not k.startswith("__")]
    assert names == ["_TAIL_SHAPES", "_as_row", "_valid", "_bucket_target_gross", "_liquidity_bucket_weights",
                     "_StatelessTransform", "LatitudinalRank", "LatitudinalClipTransform",
                     "LatitudinalDemean", "LatitudinalResize", "PushWeightsTopBucket"]


def test_call_binding():
    t = rs.LatitudinalDemean()
    w = [1.0, 3.0]
    assert same(t(weights=w, context=object()), t(w))
    assert same(t(w, "any context"), t(w))
    for args, kwargs in [((), {}), ((w, None, None), {}), ((w,), {"ctx": 1}), ((w,), {"weights": w})]:
        with pytest.raises(TypeError):
            t(*args, **kwargs)
    p = rs.PushWeightsTopBucket()
    assert same(p(weights=w, liquidity_feature=[1.0, 2.0], context=3), p(w, [1.0, 2.0]))
    with pytest.raises(TypeError):
        p(w)
    with pytest.raises(ValueError, match="could not be broadcast"):
        p([1.0, 2.0, 3.0], [1.0, 2.0])
    with pytest.raises(ValueError):
        t(["not a number"])


def test_helpers():
    a = np.array([1.0, nan])
    r = rs._as_row(a)
    assert same(r, a) and not np.shares_memory(r, a)
    assert rs._as_row(np.ones((2, 2), dtype=np.float32)).dtype == np.float64
    assert rs._valid(np.array([[1.0, nan]])).tolist() == [[True, False]]
    assert rs._TAIL_SHAPES == ("exponential", "linear", "equal")


def test_one_instance_serves_threads():
    rows = row_cases(11)
    for make, oracle in [(rs.LatitudinalRank, ref.rank), (rs.LatitudinalResize, ref.resize)]:
        t = make()
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(t, rows * 8))
        assert all(same(got, oracle(row)) for got, row in zip(results, rows * 8))


# ---------------------------------------------------------------- liquidity top bucket


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        ({}, [0.6, 16 / 75, 8 / 75, 4 / 75, 2 / 75]),
        ({"tail_shape": "linear"}, [0.6, 2 / 15, 1 / 9, 4 / 45, 1 / 15]),
        ({"tail_shape": "linear", "tail_decay": 0.0}, [0.6, 1 / 5, 2 / 15, 1 / 15, 0.0]),
        ({"tail_shape": "equal"}, [0.6, 0.1, 0.1, 0.1, 0.1]),
        ({"tail_shape": "equal", "tail_decay": 7}, [0.6, 0.1, 0.1, 0.1, 0.1]),
        ({"tail_shape": "equal", "tail_decay": nan}, [0.6, 0.1, 0.1, 0.1, 0.1]),
        ({"tail_decay": 1.0}, [0.6, 0.1, 0.1, 0.1, 0.1]),
        ({"top_bucket_weight": 0.8}, [0.8, 8 / 75, 4 / 75, 2 / 75, 1 / 75]),
        ({"top_bucket_weight": 1}, [1.0, 0.0, 0.0, 0.0, 0.0]),
        ({"bucket_count": 1}, [0.6]),
        ({"bucket_count": 2}, [0.6, 0.4]),
        ({"bucket_count": 2, "tail_shape": "linear"}, [0.6, 0.4]),
        ({"bucket_count": 2, "tail_shape": "equal"}, [0.6, 0.4]),
        ({"bucket_count": 5.9}, [0.6, 16 / 75, 8 / 75, 4 / 75, 2 / 75]),
        ({"bucket_count": "3", "top_bucket_weight": "0.5", "tail_shape": "linear", "tail_decay": "1"},
         [0.5, 0.25, 0.25]),
    ],
)
def test_bucket_targets(kwargs, expected):
    t = rs.PushWeightsTopBucket(**kwargs).target_bucket_gross
    assert t.dtype == np.float64 and t.tolist() == pytest.approx(expected, rel=1e-15, abs=1e-17)
    args = {"top_bucket_weight": 0.6, **kwargs}
    assert same(t, ref.bucket_target_gross(**args))
    assert same(t, rs._bucket_target_gross(args.pop("top_bucket_weight"), **args))
    if len(expected) > 1:
        assert sum(t) == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"top_bucket_weight": 0}, ValueError, r"^top_bucket_weight must lie in \(0, 1\]$"),
        ({"top_bucket_weight": 0, "bucket_count": 0}, ValueError, "^top_bucket_weight must lie"),
        ({"top_bucket_weight": 1.5}, ValueError, "^top_bucket_weight must lie"),
        ({"top_bucket_weight": nan}, ValueError, "^top_bucket_weight must lie"),
        ({"bucket_count": 0}, ValueError, "^bucket_count must be >= 1$"),
        ({"bucket_count": -3}, ValueError, "^bucket_count must be >= 1$"),
        ({"tail_shape": "Linear"}, ValueError,
         r"^tail_shape must be one of \('exponential', 'linear', 'equal'\)$"),
        ({"tail_decay": 0.0}, ValueError, r"^tail_decay must lie in \(0, 1\] for exponential tails$"),
        ({"tail_decay": 1.5}, ValueError, "for exponential tails$"),
        ({"tail_shape": "linear", "tail_decay": -0.1}, ValueError,
         r"^tail_decay must lie in \[0, 1\] for linear tails$"),
        ({"tail_shape": "linear", "tail_decay": nan}, ValueError, "for linear tails$"),
        ({"tail_shape": "equal", "tail_decay": "steep"}, ValueError, "could not convert"),
        ({"top_bucket_weight": 5, "tail_decay": "steep"}, ValueError, "could not convert"),
        ({"tail_decay": object()}, TypeError, "must be a string or a real number"),
        ({"bucket_count": "5.5"}, ValueError, "invalid literal"),
        ({"top_bucket_weight": None}, TypeError, "must be a string or a real number"),
        # more buckets than an array can hold: numpy's refusal of that size, not a C conversion's
        ({"bucket_count": 10**30}, ValueError, "^Maximum allowed dimension exceeded$"),
        ({"bucket_count": 2**63}, ValueError, "^Maximum allowed dimension exceeded$"),
    ],
)
def test_bucket_parameter_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        rs.PushWeightsTopBucket(**kwargs)


@pytest.mark.parametrize(
    "kwargs,weights,liquidity,expected",
    [
        ({"bucket_count": 2}, [0.5, -0.25, 0.1, nan, 0.2, -0.3], [10, 50, 30, 40, nan, 20],
         [0.25, -3 / 7, 6 / 35, 0.0, 0.0, -0.15]),
        ({"bucket_count": 3, "tail_shape": "equal"}, [0.2, 0.3, 0.5], [5, 1, nan], [0.75, 0.25, 0.0]),
        # equal liquidity: the lower slot ranks as more liquid
        ({"bucket_count": 2}, [1.0, 1.0], [7.0, 7.0], [0.6, 0.4]),
        # a bucket of zero weights counts as empty; its share goes to the others
        ({"bucket_count": 2}, [0.0, 2.0], [9.0, 1.0], [0.0, 1.0]),
        # all gross in the most liquid bucket, which holds only zeros: all zero
        ({"top_bucket_weight": 1, "bucket_count": 2}, [0.0, 2.0], [9.0, 1.0], [0.0, 0.0]),
        # infinite liquidity is never bucketed
        ({"bucket_count": 2}, [1.0, 1.0, 3.0], [inf, 2.0, 1.0], [0.0, 0.6, 0.4]),
        # an infinite weight: NaN in its slot, 0 beside it in its bucket
        ({"bucket_count": 2}, [inf, 1.0, 3.0, 1.0], [4.0, 3.0, 2.0, 1.0], [nan, 0.0, 0.3, 0.1]),
        # one bucket: gross top_bucket_weight, not 1
        ({"bucket_count": 1}, [1.0, -3.0], [1.0, 2.0], [0.15, -0.45]),
        ({}, [nan, nan], [1.0, 2.0], [0.0, 0.0]),
        ({}, [], [], []),
    ],
)
def test_top_bucket_worked_examples(kwargs, weights, liquidity, expected):
    t = rs.PushWeightsTopBucket(**kwargs)
    w, liq = np.array(weights, dtype=float), np.array(liquidity, dtype=float)
    w0, l0 = w.copy(), liq.copy()
    got = t(w, liq)
    assert got.dtype == np.float64 and got.shape == w.shape
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    assert same(got, ref.push_weights_top_bucket(w, liq, t.target_bucket_gross))
    assert same(w, w0) and same(liq, l0)


def test_top_bucket_matches_the_numpy_steps_bit_for_bit():
    rng = np.random.default_rng(3)
    for n in (1, 4, 9, 64, 65, 500, 5000):
        for kwargs in ({}, {"bucket_count": 7, "tail_shape": "linear", "tail_decay": 0.3},
                       {"bucket_count": 2 * n + 1, "tail_shape": "equal"}):
            t = rs.PushWeightsTopBucket(**kwargs)
            w = rng.standard_normal(n)
            w[rng.random(n) < 0.1] = nan
            w[rng.random(n) < 0.05] = 0.0
            liq = np.floor(rng.random(n) * 20)  # many ties
            liq[rng.random(n) < 0.1] = nan
            liq[rng.random(n) < 0.02] = inf
            got = t(w, liq)
            assert same(got, ref.push_weights_top_bucket(w, liq, t.target_bucket_gross)), (n, kwargs)
            kept = ~np.isnan(w) & np.isfinite(liq)
            assert np.all(got[~kept] == 0.0)
            if np.any(w[kept] != 0):
                assert np.abs(got).sum() == pytest.approx(1.0)


def test_liquidity_bucket_weights_function():
    w = np.array([1.0, nan, 2.0])
    liq = np.array([3.0, 2.0, 1.0])
    # without a mask every slot is active: a NaN weight spoils its bucket
    got = rs._liquidity_bucket_weights(w, liq, [0.5, 0.5])
    assert same(got, ref.liquidity_bucket_weights(w, liq, [0.5, 0.5]))
    assert np.isnan(got[1])
    masked = rs._liquidity_bucket_weights(w, liq, [0.5, 0.5], active_mask=[1, 0, 1])
    assert masked.tolist() == [0.5, 0.0, 0.5]
    assert rs._liquidity_bucket_weights(w, liq, []).tolist() == [0.0, 0.0, 0.0]
    assert rs._liquidity_bucket_weights(w, liq, [0.0, 0.0]).tolist() == [0.0, 0.0, 0.0]
    with pytest.raises(ValueError):
        rs._liquidity_bucket_weights(w, liq[:2], [1.0])
    with pytest.raises(ValueError):
        rs._liquidity_bucket_weights(w, liq, [1.0], active_mask=[True])
    with pytest.raises(ValueError):
        rs._liquidity_bucket_weights(w.reshape(3, 1), liq, [1.0])


@pytest.mark.parametrize("call", [
    lambda w, liq: rs.PushWeightsTopBucket()(w, liq),
    lambda w, liq: rs._liquidity_bucket_weights(w, liq, [1.0]),
], ids=["call", "module function"])
def test_rows_of_unequal_length_give_numpys_own_shape_error(call):
    with pytest.raises(ValueError) as numpy_error:
        np.logical_and(np.ones(3, bool), np.ones(2, bool))
    with pytest.raises(ValueError) as info:
        call(np.ones(3), np.ones(2))
    assert str(info.value) == str(numpy_error.value)


def test_rebinding_the_tail_shapes_name_leaves_the_module_its_table():
    # In a child: before the fix the dropped tuple was read after it was freed
    # (a segmentation fault, or another object in its place).
    code = textwrap.dedent(
        """
        import gc, json
        from tallowmere import _onsite_reshapers as rs
        before = rs.PushWeightsTopBucket(tail_shape="linear").target_bucket_gross.tolist()
        rs._TAIL_SHAPES = None
        gc.collect()
        churn = [("x", "y", str(i)) for i in range(5000)]
        after = rs.PushWeightsTopBucket(tail_shape="linear").target_bucket_gross.tolist()
        try:
            rs.PushWeightsTopBucket(tail_shape="x")
        except ValueError as exc:
            refusal = str(exc)
        print(json.dumps([before, after, refusal]))
        """
    )
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": package_root})
    assert done.returncode == 0, done.stderr
    before, after, refusal = json.loads(done.stdout)
    assert after == before
    assert refusal == "tail_shape must be one of ('exponential', 'linear', 'equal')"


def test_a_kernel_lane_step_that_runs_out_of_memory_fails_the_evaluation():
    # In a child, under an address space capped a little higher at each try:
    # the rank's sort buffers fail to allocate while the lane has given the
    # interpreter lock up (a row this wide always does). The failure used to
    # leave the thread without the lock (a segmentation fault); it is the
    # evaluation's error, as on the ordinary lane, and once memory is back
    # the lane gives the ordinary result.
    code = textwrap.dedent(
        """
        import resource, sys
        import numpy as np
        sys.path.insert(0, sys.argv[1])
        from evaluator_kit import Entry, TestRegistry, feat, rot
        from tallowmere import _onsite_reshapers as rs
        from tallowmere.simulator_engine import formula_runner as fr

        N = 1_000_000
        x = np.tile(np.arange(N, dtype=np.float64)[::-1], (2, 1))
        reg = TestRegistry([Entry("rank", "rotation", lambda **_: rs.LatitudinalRank())])

        def evaluate(lane):
            ctx = fr.EvaluationContext((x,), {"close": 0}, universe=np.ones_like(x), registry=reg)
            ctx._native_rotation_lane = lane
            return fr.evaluate(rot("rank", feat("close")), ctx).weights

        limit = resource.getrlimit(resource.RLIMIT_AS)
        in_step = 0
        for slack in range(0, 160 << 20, 4 << 20):
            with open("/proc/self/status") as f:
                vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
            resource.setrlimit(resource.RLIMIT_AS, (vm + slack, limit[1]))
            try:
                evaluate(True)
            except fr.FunctionExecutionError as exc:
                in_step += isinstance(exc.__cause__, MemoryError)
            except MemoryError:
                pass
            finally:
                resource.setrlimit(resource.RLIMIT_AS, limit)
        assert in_step, "no try failed inside the rank's step"
        assert evaluate(True).tobytes() == evaluate(False).tobytes()
        print("ok")
        """
    )
    import host_probes

    kit = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "simulator_engine")
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    env = host_probes.child_pythonpath({**os.environ, "PYTHONPATH": package_root, "OPENBLAS_NUM_THREADS": "1"})
    done = subprocess.run([sys.executable, "-c", code, kit], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])


class _RisingLimit:
    """A limit whose float conversion gives a larger value at each read."""

    def __init__(self):
        self.value = 0.0

    def __float__(self):
        self.value += 0.2
        return self.value


@pytest.mark.parametrize("how", ["property", "float conversion"])
def test_a_clip_limit_read_otherwise_at_each_call_gives_the_same_rows_in_either_lane(how):
    # The call reads max_limit at every row; the kernel lane read it once
    # for the whole evaluation.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, lane_evaluate, rot

    def make(**_):
        if how == "property":
            rising = _RisingLimit()
            cls = type("RisingClip", (rs.LatitudinalClipTransform,),
                       {"max_limit": property(lambda self: float(rising), lambda self, v: None)})
            return cls()
        op = rs.LatitudinalClipTransform()
        op.max_limit = _RisingLimit()
        return op

    x = np.linspace(-2.0, 2.0, 24).reshape(6, 4)
    rows = [lane_evaluate(rot("clip", feat("close")), x, np.ones_like(x), lane,
                          TestRegistry([Entry("clip", "rotation", make)]))[0].node_outputs["root"].tobytes()
            for lane in (True, False)]
    assert rows[0] == rows[1]


@pytest.mark.parametrize("name,make,oracle", [c for c in SINGLE if c[0] != "rank"],
                         ids=[c[0] for c in SINGLE if c[0] != "rank"])
def test_the_kernel_lane_rows_match_the_numpy_steps_bit_for_bit(name, make, oracle):
    # The evaluator steps these transforms in its kernel lane, built for the
    # processor's wider lanes; each row must still be the numpy steps' bits.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, lane_evaluate, rot

    # The rows at the float64 edges too: the lane's gathers and pairwise sums
    # over runs of -0.0, sums that overflow and subnormals.
    for row in row_cases() + [np.array(r) for r in EXTREME_ROWS.values()]:
        if row.size == 0:
            continue
        gappy = np.where(np.arange(row.size) % 3 == 1, nan, row)
        x = np.stack([row, row[::-1], np.where(np.isnan(row), 1.5, row), gappy, np.full(row.size, nan)])
        reg = TestRegistry([Entry(name, "rotation", lambda **_: make())])
        result, _ = lane_evaluate(rot(name, feat("close")), x, np.ones_like(x), True, reg)
        got = result.node_outputs["root"]
        for t in range(x.shape[0]):
            assert same(got[t], oracle(x[t])), (name, row.size, t)


@pytest.mark.parametrize("name,make,oracle", SINGLE, ids=[c[0] for c in SINGLE])
def test_every_memory_layout_is_read_in_slot_order(name, make, oracle):
    # The sums run over the C-ordered copy; an input laid out otherwise must
    # be read in that same order, not in memory order, or the bits change.
    rng = np.random.default_rng(11)
    m = rng.standard_normal((40, 37)) * 10.0 ** rng.uniform(-3, 3, (40, 37))
    m[rng.random(m.shape) < 0.1] = nan
    layouts = {
        "fortran": np.asfortranarray(m),
        "transposed": m.T,
        "strided": m[:, ::3],
        "big-endian": m.astype(">f8"),
        "big-endian fortran": np.asfortranarray(m.astype(">f8")),
        "float32 fortran": np.asfortranarray(m.astype(np.float32)),
    }
    t = make()
    for label, x in layouts.items():
        before = x.copy()
        got = t(x)
        assert got.dtype == np.float64 and got.flags.c_contiguous, label
        assert same(got, oracle(x)), label
        assert same(x, before), label
