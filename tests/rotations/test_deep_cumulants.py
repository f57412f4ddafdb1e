"""Skewness, kurtosis and k-th moment rotations: streaming steps against their
whole-matrix references, the ring bookkeeping, state, kernels and the
family registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.longitudinal.deep_cumulants as refs
from tallowmere.functions.rotations.longitudinal import deep_cumulants as dc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from longitudinal_kit import Batches, blank_outside, stream  # noqa: E402
from window_kit import steps_in_own_buffer  # noqa: E402

NAN = math.nan
CLASSES = {
    "longitudinal_skewness": "LongitudinalSkewness",
    "longitudinal_kurtosis": "LongitudinalKurtosis",
    "longitudinal_moment": "LongitudinalMoment",
    "longitudinal_std_skewness": "LongitudinalStdSkewness",
    "longitudinal_std_kurtosis": "LongitudinalStdKurtosis",
}
# (operator, k) pairs the family is exercised with.
VARIANTS = [("longitudinal_skewness", None), ("longitudinal_std_skewness", None),
            ("longitudinal_kurtosis", None), ("longitudinal_std_kurtosis", None),
            ("longitudinal_moment", 1), ("longitudinal_moment", 2), ("longitudinal_moment", 3),
            ("longitudinal_moment", 4)]
MAX_K = 2 ** 31 - 2


def make(name, window, n, k=None):
    cls = getattr(dc, CLASSES[name])
    return cls(window, n) if k is None else cls(window, n, k=k)


def random_panel(seed, T=90, N=10):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 2.0, size=(T, N)) * rng.choice([1.0, 1e6, 1e-6], size=(1, N))
    x[rng.random((T, N)) < 0.2] = np.nan
    x[rng.random((T, N)) < 0.04] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[10:25, 0] = 4.25          # a constant run: zero spread
    x[:, 1] = np.nan            # an instrument that never trades
    x[30:55, 2] = np.nan        # a long gap that empties the window
    x[T // 2, 3], x[T // 2 + 1, 3] = 1e90, -1e90        # cubes and fourth powers overflow
    x[2 * T // 3, min(4, N - 1)] = 1e200                # even the square overflows
    x[5:15, min(5, N - 1)] = 0.0
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, universe


@pytest.mark.parametrize("name,k", VARIANTS)
@pytest.mark.parametrize("window", [1, 3, 8, 50])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference_bit_for_bit(name, k, window, seed):
    x, universe = random_panel(seed)
    op = make(name, window, x.shape[1], k)
    got = stream(op, x, universe)
    if seed == 0:
        want = blank_outside(op.batch_reference(x), universe)
    else:
        want = getattr(refs, name + "_batch_reference")(op, x, universe)
    np.testing.assert_array_equal(got, want)
    assert got.dtype == np.float64


def test_moment_scan_over_many_slots():
    # The scan walks the ring a block of slots at a time.
    x, _ = random_panel(5, T=12, N=600)
    op = dc.LongitudinalMoment(5, 600, k=3)
    np.testing.assert_array_equal(stream(op, x), op.batch_reference(x))


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12),
                       elements=st.one_of(st.floats(-1e6, 1e6, width=32),
                                          st.sampled_from([np.nan, np.inf, -np.inf, 0.0, 1e80, -1e160]))),
       window=st.integers(1, 6), variant=st.sampled_from(VARIANTS))
def test_streaming_equals_batch_on_generated_series(data, window, variant):
    name, k = variant
    op = make(name, window, data.shape[1], k)
    np.testing.assert_array_equal(stream(op, data), getattr(refs, name + "_batch_reference")(op, data))


# Zeros of both signs among values whose sums and powers underflow to a zero
# of either sign, with missing and infinite entries.
SIGNED = np.array([0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 1e-110, -1e-110, 1e-160, -1e-160, 5e-324, -5e-324,
                   NAN, math.inf])


def assert_same_bits(got, want):
    # assert_array_equal takes -0.0 for 0.0: the bits settle the sign.
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_array_equal(got[ok].view(np.uint64), want[ok].view(np.uint64))


@pytest.mark.parametrize("name,k", VARIANTS)
@pytest.mark.parametrize("window", [3, 5])
def test_streaming_and_reference_agree_on_the_sign_of_every_zero(name, k, window):
    rng = np.random.default_rng(window)
    x = rng.choice(SIGNED, size=(80, 10))
    universe = rng.choice([1.0, 1.0, 1.0, 0.0, NAN], size=x.shape)
    op = make(name, window, x.shape[1], k)
    got = stream(op, x, universe)
    assert_same_bits(got, getattr(refs, name + "_batch_reference")(op, x, universe))
    if (name, k, window) == ("longitudinal_moment", 1, 5):
        assert np.signbit(got[got == 0.0]).any()    # the panel does reach negative zeros


# operator, k, window, inputs, outputs with the sign of each zero
SIGNED_ZEROS = [
    # the mean rounds to -0.0 and the deviations sum to the smallest negative subnormal
    ("longitudinal_moment", 1, 3, [-5e-324, 0.0, 0.0], [NAN, -0.0, -0.0]),
    ("longitudinal_moment", 1, 3, [5e-324, 0.0, 0.0], [NAN, 0.0, 0.0]),
    # running sums start at +0.0, so zeros of either sign sum to +0.0
    ("longitudinal_moment", 1, 3, [-0.0, -0.0, -0.0], [NAN, 0.0, 0.0]),
    ("longitudinal_moment", 3, 4, [-1.0, 1.0, -1.0, 1.0], [NAN, NAN, NAN, 0.0]),
    ("longitudinal_skewness", None, 3, [-1.0, 0.0, 1.0, -1.0], [NAN, NAN, 0.0, 0.0]),
]


@pytest.mark.parametrize("name,k,window,inputs,expected", SIGNED_ZEROS)
def test_worked_zeros_keep_their_sign(name, k, window, inputs, expected):
    got = stream(make(name, window, 1, k), np.array(inputs).reshape(-1, 1))[:, 0]
    assert_same_bits(got, np.array(expected))


# Single-instrument sequences and their values.
EXPECTED = [
    ("longitudinal_skewness", None, 3, [1.0, 2.0, 6.0, 3.0], [NAN, NAN, 0.595170, 0.528005]),
    ("longitudinal_std_skewness", None, 3, [1.0, 2.0, 6.0, 3.0], [NAN, NAN, 0.420849, 0.373356]),
    ("longitudinal_skewness", None, 4, [1.0, 2.0, 6.0, NAN, 3.0, 5.0],
     [NAN, NAN, 0.595170, NAN, 0.528005, -0.381802]),
    ("longitudinal_skewness", None, 3, [2.0, 2.0, 2.0], [NAN] * 3),
    ("longitudinal_std_skewness", None, 3, [2.0, 2.0, 2.0], [NAN] * 3),
    ("longitudinal_skewness", None, 2, [1.0, 2.0, 6.0, 3.0], [NAN] * 4),
    ("longitudinal_kurtosis", None, 5, [1.0, 2.0, 3.0, NAN, 4.0, 5.0], [NAN, NAN, NAN, NAN, -1.36, -1.36]),
    ("longitudinal_std_kurtosis", None, 5, [1.0, 2.0, 3.0, NAN, 4.0, 5.0],
     [NAN, NAN, NAN, NAN, -0.555218, -0.555218]),
    ("longitudinal_kurtosis", None, 3, [1.0, 2.0, 3.0, 4.0, 5.0], [NAN] * 5),
    ("longitudinal_kurtosis", None, 4, [1.0, 1.0, 1.0, 1.0], [NAN] * 4),
    ("longitudinal_moment", 2, 4, [1.0, 2.0, 6.0, 3.0, 5.0], [NAN, NAN, 14 / 3, 3.5, 2.5]),
    ("longitudinal_moment", 3, 4, [1.0, 2.0, 6.0, 3.0, 5.0], [NAN, NAN, NAN, 4.5, 0.0]),
    ("longitudinal_moment", 2, 4, [1.0, 2.0, 6.0, NAN, 3.0, 5.0], [NAN, NAN, 14 / 3, NAN, 26 / 9, 14 / 9]),
    ("longitudinal_moment", 3, 3, [1.0, 2.0, 3.0, 4.0, 5.0], [NAN] * 5),
    ("longitudinal_moment", 2, 1, [1.0, 2.0, 3.0], [NAN] * 3),
    ("longitudinal_moment", 2, 3, [0.1, 0.1, 0.1], [NAN, NAN, 0.0]),
    ("longitudinal_moment", 1, 5, [2.0] * 5, [NAN, 0.0, 0.0, 0.0, 0.0]),
    ("longitudinal_moment", 4, 5, [2.0] * 5, [NAN, NAN, NAN, NAN, 0.0]),
    ("longitudinal_moment", 1, 3, [1.0, 2.0, 6.0], [NAN, 0.0, 0.0]),
    ("longitudinal_moment", 1, 3, [1.0, 2.0, 6.0, 3.0], [NAN, 0.0, 0.0, 0.0]),     # the last about 1e-16
    ("longitudinal_skewness", None, 1, [1.0, 4.0, 9.0], [NAN] * 3),
    ("longitudinal_std_kurtosis", None, 2, [1.0, 2.0, 6.0, 3.0, 5.0], [NAN] * 5),
    ("longitudinal_kurtosis", None, 4, [0.0] * 5, [NAN] * 5),
    ("longitudinal_std_kurtosis", None, 4, [0.0] * 5, [NAN] * 5),
    # m4 rounds below zero (-8.0 from the power sums) while m2 is positive: it counts as 0.0
    ("longitudinal_kurtosis", None, 5, [10000.2, 10000.1, 10000.3, 10000.0], [NAN, NAN, NAN, -3.0]),
    ("longitudinal_std_kurtosis", None, 5, [10000.2, 10000.1, 10000.3, 10000.0],
     [NAN, NAN, NAN, -3.0 / math.sqrt(6.0)]),
]


@pytest.mark.parametrize("name,k,window,inputs,expected", EXPECTED)
def test_known_values(name, k, window, inputs, expected):
    got = stream(make(name, window, 1, k), np.array(inputs).reshape(-1, 1))[:, 0]
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-15)


def test_standardised_forms_scale_by_the_valid_count():
    x = np.array([1.0, 2.0, 6.0, NAN, 3.0, 5.0, 4.0, 9.0, 1.0, 2.0]).reshape(-1, 1)
    skew, z = stream(make("longitudinal_skewness", 4, 1), x)[:, 0], stream(make("longitudinal_std_skewness", 4, 1), x)[:, 0]
    op = make("longitudinal_skewness", 4, 1)
    nobs = []
    for row in x:
        stream(op, row.reshape(1, 1))
        nobs.append(op._nobs[0])
    np.testing.assert_allclose(z, skew * np.sqrt(np.array(nobs) / 6.0), rtol=1e-13)
    six = np.array([1.0, 2.0, 6.0, 3.0, 5.0, 4.0]).reshape(-1, 1)
    assert stream(make("longitudinal_std_skewness", 6, 1), six)[-1, 0] == \
        stream(make("longitudinal_skewness", 6, 1), six)[-1, 0]
    kurt = np.arange(24.0).reshape(-1, 1) ** 1.5
    assert stream(make("longitudinal_std_kurtosis", 24, 1), kurt)[-1, 0] == \
        stream(make("longitudinal_kurtosis", 24, 1), kurt)[-1, 0]


@pytest.mark.parametrize("name,k", [("longitudinal_kurtosis", None), ("longitudinal_skewness", None),
                                    ("longitudinal_moment", 2), ("longitudinal_moment", 3)])
def test_an_overflowing_sample_rebuilds_the_sums_its_statistic_combines(name, k):
    # The square of 1e200 overflows: the sums of its powers turn infinite
    # and, once the sample has left, NaN. The plain sum stays finite but lost
    # the other samples' digits to 1e200, so the statistic's sums are rebuilt
    # from the ring together: from that step on the slot gives what a slot
    # that never saw the sample gives, not a rebuilt sum of squares against a
    # stale plain sum. The third moment reads only the plain sum, which keeps
    # the running arithmetic, digits lost included, as without any rebuild.
    W, T = 5, 30
    rng = np.random.default_rng(3)
    x = rng.normal(1.0, 1.0, size=(T, 2))
    x[8, 0] = 1e200
    op = make(name, W, 2, k)
    got = stream(op, x)
    assert np.isnan(got[8:8 + W, 0]).all()
    ref = getattr(refs, name + "_batch_reference")(make(name, W, 2, k), x)
    np.testing.assert_array_equal(got, ref)
    running = 0.0
    for t in range(T):
        running = (running - (x[t - W, 0] if t >= W else 0.0)) + x[t, 0]
    assert np.isfinite(getattr(op, "_sum_k" if k else "_sum_2")).all()
    if k == 3:
        assert op._sum_1[0] == running != x[T - W:, 0].sum()
        assert np.isfinite(got[8 + W:, 0]).all()
    else:
        # The sample leaves at step 8 + W; the window then holds steps 9 on.
        later = stream(make(name, W, 2, k), x[9:])
        np.testing.assert_array_equal(got[8 + W:, 0], later[W - 1:, 0])
        assert op._sum_1[0] != running


# ------------------------------------------------------------ base and bookkeeping

@pytest.mark.parametrize("window", [0, -1, 10081, 10 ** 30])
@pytest.mark.parametrize("name", list(CLASSES))
def test_window_out_of_range_refused_before_any_allocation(window, name):
    with pytest.raises(ValueError) as err:
        getattr(dc, CLASSES[name])(window, 10 ** 12)   # an allocation would fail loudly
    assert str(err.value) == f"Window {window} out of valid range [1, 10080]"


def test_window_edges_and_bad_arguments():
    assert dc.LongitudinalKurtosis(1, 2)._ring.shape == (1, 2)
    assert dc.LongitudinalSkewness(10080, 2)._ring.shape == (10080, 2)
    with pytest.raises(TypeError):
        dc.LongitudinalSkewness(2.5, 3)              # passes the range test, cannot size a ring
    with pytest.raises(TypeError):
        dc.LongitudinalSkewness("3", 3)
    for bad in [lambda: dc.LongitudinalSkewness(3), lambda: dc.LongitudinalKurtosis(3, 4, scalar=1.0),
                lambda: dc.LongitudinalMoment(3, 4, 2, 5), lambda: dc.LongitudinalMoment(3, 4, j=2),
                lambda: dc._DeepCumulantBase(3, 4, 5)]:
        with pytest.raises(TypeError):
            bad()
    base = dc._DeepCumulantBase(3, 4, anything=1)    # named options reach the rotation base
    assert base._n_alloc == 4 and base.min_periods == 1 and not hasattr(base, "_sum_1")


@pytest.mark.parametrize("k,msg", [
    (0, "Parameter k must be an integer >= 1, got 0"),
    (-3, "Parameter k must be an integer >= 1, got -3"),
    (2.0, "Parameter k must be an integer >= 1, got 2.0"),
    ("3", "Parameter k must be an integer >= 1, got 3"),
    (True, "Parameter k must be an integer >= 1, got True"),
    (MAX_K + 1, f"Parameter k must be an integer <= {MAX_K}, got {MAX_K + 1}"),
    (2 ** 70, f"Parameter k must be an integer <= {MAX_K}, got {2 ** 70}"),
])
def test_moment_order_refused_by_the_constructor(k, msg):
    with pytest.raises(ValueError) as err:
        dc.LongitudinalMoment(10, 10 ** 12, k=k)      # refused before the ring is allocated
    assert str(err.value) == msg


def test_moment_order_forms_and_window_first():
    with pytest.raises(ValueError, match=r"^Window 0 out of valid range"):
        dc.LongitudinalMoment(0, 4, k=0)
    assert dc.LongitudinalMoment(10, 4)._k == 2
    assert dc.LongitudinalMoment(10, 4, 3)._k == 3
    op = dc.LongitudinalMoment(3, 1, k=np.int64(3))
    assert type(op._k) is int and op._k == 3
    top = dc.LongitudinalMoment(3, 1, k=MAX_K)         # the largest order still steps
    assert np.isnan(stream(top, np.ones((4, 1)))).all() and top.min_periods == MAX_K + 1
    assert [dc.LongitudinalMoment(3, 1, k=k).min_periods for k in (1, 2, 4)] == [2, 3, 5]


def test_class_attributes_and_bases():
    assert dc._DeepCumulantBase.__bases__ == (dc.LongitudinalStateMixin, dc.RotationBase)
    assert dc._DeepCumulantBase._CORE_ARRAY_KEYS == ("ring", "valid_ring", "nobs")
    assert dc._DeepCumulantBase._STATE_KEYS == () == dc._DeepCumulantBase._ARRAY_KEYS
    assert dc._DeepCumulantBase._MIN_PERIODS == 1
    skew_keys = ("ring", "valid_ring", "sum_1", "sum_2", "sum_3", "nobs", "head", "count")
    kurt_keys = ("ring", "valid_ring", "sum_1", "sum_2", "sum_3", "sum_4", "nobs", "head", "count")
    for name, cls_name in CLASSES.items():
        cls = getattr(dc, cls_name)
        assert cls.__bases__ == (dc._DeepCumulantBase,) and cls._name == name and cls.arity == 1
        assert "batch_reference" in cls.__dict__ and cls.batch_reference is not None
        if "skewness" in name:
            assert cls._STATE_KEYS == skew_keys and cls._ARRAY_KEYS == ("ring", "sum_1", "sum_2", "sum_3")
            assert cls._MIN_PERIODS == 3 and cls(4, 2).min_periods == 3
        elif "kurtosis" in name:
            assert cls._STATE_KEYS == kurt_keys and cls._ARRAY_KEYS == ("ring", "sum_1", "sum_2", "sum_3", "sum_4")
            assert cls._MIN_PERIODS == 4 and cls(4, 2).min_periods == 4
    assert "_MIN_PERIODS" not in dc.LongitudinalMoment.__dict__
    assert dc.LongitudinalMoment._STATE_KEYS == ("ring", "valid_ring", "sum_1", "sum_k", "nobs", "head", "count", "k")
    assert dc.LongitudinalMoment._ARRAY_KEYS == ("ring", "sum_1", "sum_k")
    assert dc.LongitudinalSkewness.__doc__ == "Rolling population (biased) skewness over window W. O(1) per ticker."
    assert dc.LongitudinalMoment.__doc__.splitlines()[2] == \
        "moment(k) = mean((x - mean(x))**k) over valid samples in the window."
    assert dc.LongitudinalStdKurtosis.__doc__.startswith(
        "Standardized kurtosis: excess_kurtosis / sqrt(24/nobs). O(1) per ticker.")
    op = dc.LongitudinalStdKurtosis(3, 4)
    assert op.stateful is True and (op.window, op._head, op._count, op._n_alloc) == (3, 0, 0, 4)
    for attr, dtype, shape in [("_ring", np.float64, (3, 4)), ("_valid_ring", np.uint8, (3, 4)),
                               ("_nobs", np.int64, (4,)), ("_sum_4", np.float64, (4,))]:
        a = getattr(op, attr)
        assert a.dtype == dtype and a.shape == shape and a.flags.c_contiguous and not a.any()


def test_ring_positions_eviction_and_residue():
    op = dc.LongitudinalSkewness(10, 2)
    for _ in range(25):
        assert op.compute([np.array([1.0, NAN])], None, None, op._output_buf, 2) == 0
    assert (op._head, op._count, op._head % op.window) == (25, 10, 5)
    assert op._nobs.tolist() == [10, 0] and op._valid_ring[:, 1].sum() == 0
    one = dc.LongitudinalMoment(1, 1, k=1)
    nobs = []
    for v in [1.0, 2.0, NAN, 3.0]:
        one.compute([np.array([v])], None, None, one._output_buf, 1)
        nobs.append(int(one._nobs[0]))
    assert nobs == [1, 1, 0, 1]
    # W NaN steps empty the window; the sums keep their rounding residue.
    op = dc.LongitudinalKurtosis(3, 1)
    stream(op, np.array([[0.1], [0.7], [0.3], [NAN], [NAN], [NAN]]))
    assert op._nobs[0] == 0 and not op._valid_ring.any() and not op._ring.any()
    assert op._sum_1[0] != 0.0 and abs(op._sum_1[0]) < 1e-15


def test_reset_restores_the_built_state_in_place():
    op = dc.LongitudinalMoment(3, 2, k=3)
    x = np.array([[1.0, 2.0], [3.0, NAN], [4.0, 5.0], [6.0, 1.0]])
    first = stream(op, x)
    attrs = ("_ring", "_valid_ring", "_nobs", "_sum_1", "_sum_k")
    ids = [id(getattr(op, a)) for a in attrs]
    op._reset()
    assert [id(getattr(op, a)) for a in attrs] == ids and (op._head, op._count, op._k) == (0, 0, 3)
    assert not any(getattr(op, a).any() for a in attrs)
    np.testing.assert_array_equal(stream(op, x), first)


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name,k", VARIANTS)
def test_state_round_trip_continues_exactly(name, k):
    x, _ = random_panel(7, T=40, N=5)
    a = make(name, 6, 5, k)
    stream(a, x[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS)
    assert type(state["head"]) is int and state["count"] == 6
    state["ring"][:] = 99.0                       # a copy, not a view
    state = a.get_state()
    b = make(name, 6, 5, k)
    ring_id = id(b._ring)
    b.set_state(state)
    assert id(b._ring) == ring_id
    np.testing.assert_array_equal(stream(a, x, start=17), stream(b, x, start=17))


@pytest.mark.parametrize("k", [2, 3])
def test_moment_restores_a_state_without_sum_1(k):
    x, _ = random_panel(8, T=40, N=5)
    a = dc.LongitudinalMoment(6, 5, k=k)
    stream(a, x[:20])
    state = a.get_state()
    del state["sum_1"]
    b = dc.LongitudinalMoment(6, 5, k=k)
    b.set_state(state)
    np.testing.assert_allclose(b._sum_1, a._sum_1, rtol=1e-12)
    np.testing.assert_allclose(stream(b, x, start=20), stream(a, x, start=20), rtol=1e-9, atol=1e-12)
    c = dc.LongitudinalMoment(6, 5, k=k)
    bad = dict(state, ring=np.zeros((2, 5)))
    with pytest.raises(ValueError, match="shape"):
        c.set_state(bad)
    assert not c._sum_1.any()


def test_a_restored_order_changes_the_floor():
    a = dc.LongitudinalMoment(4, 1, k=3)
    stream(a, np.ones((2, 1)))
    b = dc.LongitudinalMoment(4, 1)
    b.set_state(a.get_state())
    assert b._k == 3 and b.min_periods == 4


def test_resize_keeps_old_slots_and_starts_new_ones_fresh():
    x, _ = random_panel(9, T=30, N=6)
    big = dc.LongitudinalKurtosis(4, 3)
    stream(big, x[:12, :3])
    big.resize(6)
    assert big._n_alloc == 6 and big._ring.shape == (4, 6) and big._sum_4.shape == (6,)
    old = dc.LongitudinalKurtosis(4, 3)
    stream(old, x[:12, :3])
    fresh = dc.LongitudinalKurtosis(4, 3)
    fresh._head, fresh._count = big._head, big._count
    got = stream(big, x, start=12)
    np.testing.assert_array_equal(got[:, :3], stream(old, x[:, :3], start=12))
    np.testing.assert_array_equal(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        big.resize(5)
    assert big._ring.shape == (4, 6)


def bad_states():
    op = dc.LongitudinalMoment(3, 2, k=3)
    stream(op, np.array([[1.0, 2.0], [3.0, NAN], [5.0, 4.0], [7.0, 1.0]]))
    good = op.get_state()

    def edit(**kw):
        return dict(good, **kw)
    missing = dict(good)
    del missing["nobs"]
    return good, [
        ("ring shape", edit(ring=np.zeros((2, 2))), ValueError, "shape"),
        ("sum columns", edit(sum_k=np.zeros(3)), ValueError, "shape"),
        ("nobs dtype", edit(nobs=good["nobs"].astype(float)), ValueError, "dtype"),
        ("flags range", edit(valid_ring=good["valid_ring"].astype(np.int64) * 300), ValueError, "range"),
        ("negative head", edit(head=-1, count=0), ValueError, "non-negative"),
        ("count above window", edit(count=4), ValueError, r"\[0, 3\]"),
        ("count off head", edit(head=1, count=3), ValueError, "count"),
        ("float head", edit(head=2.0), TypeError, "integer"),
        ("huge head", edit(head=2 ** 70, count=3), ValueError, r"'head' must lie in \[0, 9223372036854775806\]"),
        ("nobs off flags", edit(nobs=np.array([3, 3])), ValueError, "nobs"),
        ("flags past fill", edit(head=2, count=2, nobs=np.array([3, 2])), ValueError, "valid_ring"),
        ("order zero", edit(k=0), ValueError, "'k'"),
        ("order too large", edit(k=MAX_K + 1), ValueError, "'k'"),
        ("order as float", edit(k=3.0), TypeError, "integer"),
        ("missing key", missing, ValueError, "missing key 'nobs'"),
        ("not a mapping", [1, 2], TypeError, "mapping"),
    ]


@pytest.mark.parametrize("case", range(len(bad_states()[1])))
def test_set_state_refuses_bad_states_before_changing_anything(case):
    good, cases = bad_states()
    label, state, exc, msg = cases[case]
    op = dc.LongitudinalMoment(3, 2, k=3)
    op.set_state(good)
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    after = op.get_state()
    for key in good:
        np.testing.assert_array_equal(after[key], good[key], err_msg=label)


def test_hand_edited_fields_are_refused_by_the_step_not_read_out_of_bounds():
    x = [np.ones(4)]
    for attr, value, exc, msg in [
            ("_ring", np.zeros((3, 2)), ValueError, "ring"),
            ("_nobs", np.zeros(4, np.int32), ValueError, "nobs"),
            ("_valid_ring", np.zeros((3, 4), np.uint8)[:, ::-1], ValueError, "valid_ring"),
            ("_sum_k", np.zeros(3), ValueError, "sk"),
            ("_head", -3, ValueError, "_head"), ("_count", 7, ValueError, "_count"),
            ("window", 0, ValueError, "window"), ("_n_alloc", 5, ValueError, "shape"),
            ("_k", 2 ** 40, OverflowError, "_k")]:
        op = dc.LongitudinalMoment(3, 4)
        setattr(op, attr, value)
        with pytest.raises(exc, match=msg):
            op.compute(x, None, None, op._output_buf, 4)
        assert op._head == (value if attr == "_head" else 0) and not op._nobs.any()
    op = dc.LongitudinalSkewness(3, 4)
    with pytest.raises(ValueError, match="out"):
        op.compute(x, None, None, np.empty(2), 4)
    assert op._head == 0


# ------------------------------------------------------------ kernels

def kernel_args(kind, N=3, W=2):
    a = dict(x=np.array([1.0, NAN, 3.0])[:N], ring=np.zeros((W, N)), valid_ring=np.zeros((W, N), np.uint8),
             s1=np.zeros(N))
    if kind == "moment":
        a["sk"] = np.zeros(N)
    else:
        a.update(s2=np.zeros(N), s3=np.zeros(N))
        if kind == "kurtosis":
            a["s4"] = np.zeros(N)
    a.update(nobs=np.zeros(N, np.int64), out=np.full(N + 1, 7.0), N=N, W=W, pos=0, count=0)
    if kind == "moment":
        a["k"] = 3
    return a


@pytest.mark.parametrize("kernel,kind", [("_dispatch_skewness", "skewness"), ("_dispatch_std_skewness", "skewness"),
                                         ("_dispatch_kurtosis", "kurtosis"), ("_dispatch_std_kurtosis", "kurtosis"),
                                         ("_dispatch_moment", "moment")])
def test_kernels_by_keyword_and_by_position(kernel, kind):
    a = kernel_args(kind)
    assert getattr(dc, kernel)(**a) == 0
    np.testing.assert_array_equal(a["out"], [NAN, NAN, NAN, 7.0])
    assert a["nobs"].tolist() == [1, 0, 1] and a["valid_ring"][0].tolist() == [1, 0, 1]
    assert a["s1"].tolist() == [1.0, 0.0, 3.0] and a["ring"][0].tolist() == [1.0, 0.0, 3.0]
    b = kernel_args(kind, N=0)
    assert getattr(dc, kernel)(*b.values()) == 0 and b["out"].tolist() == [7.0]
    assert np.frombuffer(a["out"][1:2].tobytes(), np.uint64)[0] == 0x7FF8000000000000


@pytest.mark.parametrize("change,exc,msg", [
    (lambda a: a.pop("count"), TypeError, "missing required argument 'count'"),
    (lambda a: a.update(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda a: a.update(x=[1.0, 2.0, 3.0]), TypeError, "numpy array"),
    (lambda a: a.update(ring=np.zeros((2, 3), np.float32)), ValueError, "float64"),
    (lambda a: a.update(nobs=np.zeros((1, 3), np.int64)), ValueError, "dimension"),
    (lambda a: a["sk"].setflags(write=False), ValueError, "writeable"),
    (lambda a: a.update(N="3"), TypeError, "integer"),
    (lambda a: a.update(N=2.0), TypeError, "integer"),
    (lambda a: a.update(N=2 ** 70), OverflowError, "int"),
    (lambda a: a.update(k=2 ** 31), OverflowError, "int"),
    (lambda a: a.update(out=np.full(2, 7.0)), ValueError, "at least 3"),
    (lambda a: a.update(ring=np.zeros((3, 3))), ValueError, r"shape \(2, 3\)"),
    (lambda a: a.update(pos=2), ValueError, r"pos 2 out of range \[0, 2\)"),
    (lambda a: a.update(count=3), ValueError, r"count 3 out of range \[0, 2\]"),
    (lambda a: a.update(W=0), ValueError, "W must be at least 1"),
])
def test_kernel_refuses_bad_arguments_before_writing(change, exc, msg):
    a = kernel_args("moment")
    change(a)
    with pytest.raises(exc, match=msg):
        dc._dispatch_moment(**a)
    assert not a["nobs"].any() and (a["out"] == 7.0).all()


# ------------------------------------------------------------ registry and references

def test_registry_and_schemas():
    reg = dc.DEEP_CUMULANT_ROTATIONS
    assert list(reg) == ["longitudinal_skewness", "longitudinal_kurtosis", "longitudinal_moment",
                         "longitudinal_std_skewness", "longitudinal_std_kurtosis"]
    for name, row in reg.items():
        assert list(row) == ["factory", "schema"]
        built = row["factory"](20, 5)
        assert type(built) is getattr(dc, CLASSES[name]) and built._name == name
        assert row["schema"] is (dc._WINDOW_K_SCHEMA if name == "longitudinal_moment" else dc._WINDOW_SCHEMA)
    assert dc._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    assert dc._WINDOW_K_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080},
                                   "k": {"type": "int", "min": 1, "default": 2}}
    assert list(dc._WINDOW_K_SCHEMA) == ["window", "k"] and list(dc._WINDOW_K_SCHEMA["k"]) == ["type", "min", "default"]


def test_factories_bind_like_their_signatures():
    reg = dc.DEEP_CUMULANT_ROTATIONS
    moment = reg["longitudinal_moment"]["factory"]
    assert moment(20, 100)._k == 2 and moment(20, 100, 3)._k == 3 and moment(20, 100, k=3)._k == 3
    s = reg["longitudinal_skewness"]["factory"](window=20, N_alloc=4, scalar=1.0, k=5)
    assert type(s) is dc.LongitudinalSkewness and (s.window, s._n_alloc) == (20, 4) and not hasattr(s, "_k")
    for bad in [lambda: reg["longitudinal_kurtosis"]["factory"](20),
                lambda: reg["longitudinal_kurtosis"]["factory"](20, 4, 1),
                lambda: moment(20, 4, 3, 1),
                lambda: moment(20, 4, window=3),
                lambda: moment(20, 4, 3, k=3)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(ValueError, match="Window 10081"):
        reg["longitudinal_std_skewness"]["factory"](10081, 2)
    with pytest.raises(ValueError, match="Parameter k must be an integer >= 1, got 0"):
        moment(20, 4, k=0)


def test_batch_reference_hands_data_through_and_loads_late(monkeypatch):
    op = dc.LongitudinalStdKurtosis(3, 2)
    seen, result, data = [], object(), object()
    monkeypatch.setattr(refs, "longitudinal_std_kurtosis_batch_reference",
                        lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_std_kurtosis_batch_reference")
    with pytest.raises(ImportError, match="cannot import name 'longitudinal_std_kurtosis_batch_reference'"):
        op.batch_reference(data)
    # Without the reference module the operators still build and step.
    monkeypatch.setitem(sys.modules, refs.__name__, None)
    fresh = dc.LongitudinalSkewness(3, 2)
    assert stream(fresh, np.ones((3, 2))).shape == (3, 2)
    with pytest.raises(ImportError):
        fresh.batch_reference(data)


def test_references_leave_the_instance_untouched():
    x, _ = random_panel(3, T=20, N=4)
    op = dc.LongitudinalMoment(5, 4, k=3)
    stream(op, x)
    before = op.get_state()
    np.testing.assert_array_equal(op.batch_reference(x),
                                  refs.longitudinal_moment_batch_reference(dc.LongitudinalMoment(5, 4, k=3), x))
    for key, value in op.get_state().items():
        np.testing.assert_array_equal(value, before[key])


# ------------------------------------------------------------ through the evaluator

def test_evaluated_row_by_row_with_saved_states_between_batches():
    x, universe = random_panel(12, T=40, N=6)
    b = Batches(dc, CLASSES, "longitudinal_kurtosis", 6, x, universe, split=17)
    assert b.states["root"]["head"] == 17 and b.states["root"]["count"] == 6
    np.testing.assert_array_equal(np.vstack([b.first, b.second]), b.whole)  # "count" 6 covers the warm-up 5
    np.testing.assert_array_equal(b.second, b.expected_second)
    want = refs.longitudinal_kurtosis_batch_reference(dc.LongitudinalKurtosis(6, 6), np.where(b.inside, x, np.nan),
                                                      universe)
    np.testing.assert_array_equal(np.where(b.inside, b.whole, np.nan)[b.warm:], want[b.warm:])


@pytest.mark.parametrize("name,k", VARIANTS)
@pytest.mark.parametrize("window", [1, 4])
def test_a_row_stepped_in_its_own_output_buffer(name, k, window):
    x, _ = random_panel(5, T=40, N=7)
    x[3:9, 6] = [0.0, -0.0, 0.0, -0.0, 0.0, -0.0]
    steps_in_own_buffer(make(name, window, 7, k), make(name, window, 7, k), x)
