"""Change-statistic rotations: percentage changes against the value a window
earlier and the mean, deviation, minimum, maximum and median of the last
window of them; references, bookkeeping, state, kernels and registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.longitudinal.change_tallies as refs
from tallowmere.functions.rotations.longitudinal import change_tallies as ct

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from longitudinal_kit import Batches, blank_outside, evaluator_kit, stream  # noqa: E402
from window_kit import steps_in_own_buffer  # noqa: E402

NAN = math.nan
OPS = {
    "longitudinal_pct_change_mean": "LongitudinalPctChangeMean",
    "longitudinal_pct_change_std": "LongitudinalPctChangeStd",
    "longitudinal_pct_change_min": "LongitudinalPctChangeMin",
    "longitudinal_pct_change_max": "LongitudinalPctChangeMax",
    "longitudinal_pct_change_median": "LongitudinalPctChangeMedian",
}
SORTED = ["longitudinal_pct_change_min", "longitudinal_pct_change_max", "longitudinal_pct_change_median"]
BASE_KEYS = ("raw_ring", "pct_ring", "raw_head", "raw_count", "pct_head", "pct_count", "nobs_in_pct")


def make(name, window, n, **kw):
    return getattr(ct, OPS[name])(window, n, **kw)


def random_panel(seed, T=90, N=10):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 2.0, size=(T, N)) * rng.choice([1.0, 1e6, 1e-6], size=(1, N))
    x[rng.random((T, N)) < 0.15] = np.nan
    x[rng.random((T, N)) < 0.04] = np.inf
    x[rng.random((T, N)) < 0.05] = 0.0          # zero bases
    x[rng.random((T, N)) < 0.03] = -0.0
    x[:, 1] = np.nan                            # an instrument that never trades
    x[20:40, 2] = 5.0                           # changes of exactly 0.0
    x[T // 3, min(3, N - 1)] = 1e-310           # the change over it is infinite
    x[T // 2, min(4, N - 1)] = -1e-300
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, universe


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("window", [1, 2, 5, 30])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference_bit_for_bit(name, window, seed):
    x, universe = random_panel(seed)
    op = make(name, window, x.shape[1])
    got = stream(op, x, universe)
    if seed == 0:
        want = blank_outside(op.batch_reference(x), universe)
    else:
        want = getattr(refs, name + "_batch_reference")(op, x, universe)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name", SORTED)
def test_long_windows_search_their_sorted_rows(name):
    # Rows of more than 64 changes are searched by bisection, shorter ones by counting.
    x, universe = random_panel(2, T=260, N=4)
    x[:, 0] = np.random.default_rng(2).normal(10.0, 1.0, size=260)
    op = make(name, 90, 4)
    np.testing.assert_array_equal(stream(op, x, universe), refs.__dict__[name + "_batch_reference"](op, x, universe))
    assert op._sorted_lens.max() > 64


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=14),
                       elements=st.one_of(st.floats(-1e6, 1e6, width=32),
                                          st.sampled_from([np.nan, np.inf, 0.0, -0.0, 1e-310, 2.0]))),
       window=st.integers(1, 5), name=st.sampled_from(list(OPS)))
def test_streaming_equals_batch_on_generated_series(data, window, name):
    op = make(name, window, data.shape[1])
    np.testing.assert_array_equal(stream(op, data), getattr(refs, name + "_batch_reference")(op, data))


# Values equal to the one a window earlier give zero changes, of negative sign
# over a negative base; zero and missing bases, infinities and tiny values.
SIGNED = np.array([0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 3.0, -3.0, 1e-300, -1e-300, NAN, math.inf])


def assert_same_bits(got, want):
    # assert_array_equal takes -0.0 for 0.0: the bits settle the sign.
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_array_equal(got[ok].view(np.uint64), want[ok].view(np.uint64))


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("window", [1, 2, 4])
def test_streaming_and_reference_agree_on_the_sign_of_every_zero(name, window):
    rng = np.random.default_rng(window)
    x = rng.choice(SIGNED, size=(80, 10), p=[.1, .1, .15, .15, .1, .1, .05, .05, .05, .05, .05, .05])
    universe = rng.choice([1.0, 1.0, 1.0, 0.0, NAN], size=x.shape)
    op = make(name, window, x.shape[1])
    got = stream(op, x, universe)
    assert_same_bits(got, getattr(refs, name + "_batch_reference")(op, x, universe))
    if name in SORTED:
        assert np.signbit(got[got == 0.0]).any()    # the panel does reach negative zeros


# operator, window, inputs, outputs with the sign of each zero
SIGNED_ZEROS = [
    # (-2 - -2) / -2 is -0.0; the running sum starts at +0.0 and -0.0 + 0.0 is +0.0
    ("longitudinal_pct_change_mean", 1, [-2.0, -2.0, -2.0], [NAN, 0.0, 0.0]),
    ("longitudinal_pct_change_min", 1, [-2.0, -2.0, -2.0], [NAN, -0.0, -0.0]),
    ("longitudinal_pct_change_median", 1, [-2.0, -2.0, -2.0], [NAN, -0.0, -0.0]),
    # changes -0.0, +0.0, -0.0, +0.0: a new zero goes in front of the zeros of its
    # sorted row and the first zero goes when any zero leaves the window
    ("longitudinal_pct_change_min", 2, [-2.0, 3.0, -2.0, 3.0, -2.0, 3.0], [NAN, NAN, -0.0, 0.0, -0.0, 0.0]),
    ("longitudinal_pct_change_max", 2, [-2.0, 3.0, -2.0, 3.0, -2.0, 3.0], [NAN, NAN, -0.0, -0.0, -0.0, -0.0]),
    ("longitudinal_pct_change_median", 2, [-2.0, 3.0, -2.0, 3.0, -2.0, 3.0], [NAN, NAN, -0.0, 0.0, -0.0, 0.0]),
]


@pytest.mark.parametrize("name,window,inputs,expected", SIGNED_ZEROS)
def test_worked_zeros_keep_their_sign(name, window, inputs, expected):
    got = stream(make(name, window, 1), np.array(inputs).reshape(-1, 1))[:, 0]
    assert_same_bits(got, np.array(expected))


# x with window 3 gives the changes 0.10, -0.05, NaN (zero base), 0.20, 0.20, 0.05.
SERIES = [1.0, 2.0, 0.0, 1.1, 1.9, 3.0, 1.32, 2.28, 3.15]
EXPECTED = [
    ("longitudinal_pct_change_min", [0.10, -0.05, NAN, -0.05, 0.20, 0.05]),
    ("longitudinal_pct_change_max", [0.10, 0.10, NAN, 0.20, 0.20, 0.20]),
    ("longitudinal_pct_change_median", [0.10, 0.025, NAN, 0.075, 0.20, 0.20]),
    ("longitudinal_pct_change_mean", [0.10, 0.025, NAN, 0.075, 0.20, 0.15]),
    ("longitudinal_pct_change_std", [NAN, 0.15 / math.sqrt(2), NAN, 0.25 / math.sqrt(2), NAN, 0.0866025]),
]


@pytest.mark.parametrize("name,expected", EXPECTED)
def test_known_values(name, expected):
    got = stream(make(name, 3, 1), np.array(SERIES).reshape(-1, 1))[:, 0]
    assert np.isnan(got[:3]).all()
    np.testing.assert_allclose(got[3:], expected, rtol=1e-6, atol=1e-12)


def test_degenerate_windows():
    flat = np.full((10, 1), 4.0)                 # every change exactly 0.0
    assert (stream(make("longitudinal_pct_change_mean", 2, 1), flat)[2:, 0] == 0.0).all()
    assert np.isnan(stream(make("longitudinal_pct_change_std", 2, 1), flat)).all()
    halves = np.array([1.0, 1.5, 2.25, 3.375, 5.0625, 7.59375]).reshape(-1, 1)   # changes of 0.5
    np.testing.assert_array_equal(stream(make("longitudinal_pct_change_mean", 1, 1), halves)[1:, 0], 0.5)
    assert np.isnan(stream(make("longitudinal_pct_change_std", 3, 1), np.repeat(halves, 1, 0))).all()
    x = np.array([1.0, 2.0, 5.0, 3.0, NAN, 6.0]).reshape(-1, 1)
    mean = stream(make("longitudinal_pct_change_mean", 1, 1), x)[:, 0]
    np.testing.assert_array_equal(mean[1:], [1.0, 1.5, -0.4, NAN, NAN])
    assert np.isnan(stream(make("longitudinal_pct_change_std", 1, 1), x)).all()


def test_infinite_change_leaves_the_window_and_the_slot_recovers():
    W = 4
    rng = np.random.default_rng(5)
    x = rng.normal(10.0, 1.0, size=(40, 2))
    x[6, 0] = 1e-310                       # the change at row 10 is infinite
    for name in ("longitudinal_pct_change_mean", "longitudinal_pct_change_std"):
        op = make(name, W, 2)
        got = stream(op, x)
        assert np.isnan(got[10:10 + W, 0]).all()
        # The infinite change (index 6) is evicted by change 10, on row 14;
        # from there the sums are those of an instance whose first change is
        # the oldest one still in the window (change 7, fed from row 7 on).
        later = make(name, W, 2)
        np.testing.assert_array_equal(got[14:, 0], stream(later, x[7:])[7:, 0])
        assert np.isfinite(op._running_sum).all()
    mx = stream(make("longitudinal_pct_change_max", W, 1), x[:, :1])[:, 0]
    assert np.isnan(mx[10:14]).all() and np.isfinite(mx[14:]).all()


def test_a_change_whose_square_overflows_leaves_both_sums_rebuilt():
    # x[9] = 1e200 over a base near 10: the change at row 9 is finite, its
    # square is not. The sum of squares turns NaN once that change leaves
    # (row 9 + W); the plain sum stays finite but lost the other changes'
    # digits to it, so both are rebuilt from the change ring: from then on
    # the deviation is that of an instance whose first change is the oldest
    # still in the window (row 10, fed from row 10 - W on).
    W = 3
    rng = np.random.default_rng(8)
    x = rng.normal(10.0, 1.0, size=(30, 2))
    x[9, 0] = 1e200
    op = make("longitudinal_pct_change_std", W, 2)
    got = stream(op, x)
    later = stream(make("longitudinal_pct_change_std", W, 2), x[10 - W:])
    np.testing.assert_array_equal(got[9 + W:, 0], later[2 * W - 1:, 0])
    assert np.isfinite(got[9 + 2 * W:, 0]).all()
    np.testing.assert_array_equal(got, refs.longitudinal_pct_change_std_batch_reference(
        make("longitudinal_pct_change_std", W, 2), x))


# ------------------------------------------------------------ base and bookkeeping

class Recording(ct.LongitudinalPctChangeMean):
    """Replaces the statistic hook; compute then goes through every hook."""

    def _compute_stat(self, pct, pos, evicted):
        self.calls.append((pos, None if evicted is None else evicted.copy(), self._pct_count))
        super()._compute_stat(pct, pos, evicted)


@pytest.mark.parametrize("window", [1, 3])
def test_rows_of_the_base(window):
    op = Recording(window, 2)
    op.calls = []
    x = np.arange(1.0, 2 * (3 * window + 2) + 1).reshape(-1, 2)
    x[window + 1, 1] = np.nan
    rows = stream(op, x)
    assert np.isnan(rows[:window]).all()
    assert len(op.calls) == x.shape[0] - window
    assert [c[1] is None for c in op.calls] == [True] * window + [False] * (x.shape[0] - 2 * window)
    assert [c[0] for c in op.calls][:2 * window] == list(range(window)) * 2
    assert op._raw_count == window and op._pct_count == window
    np.testing.assert_array_equal(rows, stream(make("longitudinal_pct_change_mean", window, 2), x))


def test_warm_up_rows_touch_only_the_raw_ring():
    op = make("longitudinal_pct_change_max", 3, 2)
    out = stream(op, np.array([[1.0, 2.0], [3.0, NAN], [5.0, 6.0]]))
    assert np.isnan(out).all() and op._raw_count == 3 and op._raw_head == 3
    assert (op._pct_head, op._pct_count) == (0, 0) and not op._nobs_in_pct.any()
    assert np.isnan(op._pct_ring).all() and not op._sorted_lens.any()


def test_change_formula_and_hooks_called_directly():
    op = make("longitudinal_pct_change_mean", 2, 5)
    for row in ([1.0, 0.0, -0.0, NAN, 1e-310], [1.0, 1.0, 1.0, 1.0, 1.0]):
        assert op._compute_pct_change(np.array(row)) is None
    pct = op._compute_pct_change(np.array([3.0, 1.0, 1.0, 1.0, 4.0]))
    assert pct[0] == 2.0 and np.isnan(pct[1:4]).all() and pct[4] == np.inf
    assert op._raw_ring[0].tolist() == [3.0, 1.0, 1.0, 1.0, 4.0]
    pos, evicted = op._insert_pct(pct)
    assert (pos, evicted) == (0, None) and op._nobs_in_pct.tolist() == [1, 0, 0, 0, 1]
    op._insert_pct(np.zeros(5))
    pos, evicted = op._insert_pct(np.full(5, NAN))
    assert pos == 0 and evicted[0] == 2.0 and op._nobs_in_pct.tolist() == [1, 1, 1, 1, 1]


def test_abstract_statistic_of_the_base():
    base = ct._ChangeTalliesBase(1, 2, anything=1)
    assert base.compute([np.ones(2)], None, None, base._output_buf, 2) == 0
    assert np.isnan(base._output_buf).all()
    with pytest.raises(RuntimeError) as err:
        base.compute([np.ones(2)], None, None, base._output_buf, 2)
    assert str(err.value) == "_ChangeTalliesBase._compute_stat must be implemented by a concrete function-domain class"


@pytest.mark.parametrize("window", [0, -1, 10081, 10 ** 30])
@pytest.mark.parametrize("name", list(OPS))
def test_window_out_of_range_refused_before_any_allocation(window, name):
    with pytest.raises(ValueError) as err:
        make(name, window, 10 ** 12)
    assert str(err.value) == f"Window {window} out of valid range [1, 10080]"


def test_constructors_and_class_attributes():
    assert make("longitudinal_pct_change_median", 10080, 1)._sorted_data.shape == (1, 10080)
    op = make("longitudinal_pct_change_std", 20, 8, window_agg=5, unknown="dropped")
    assert (op.window, op._n_alloc, op._window_agg, op.min_periods) == (20, 8, 5, 22)
    assert make("longitudinal_pct_change_min", 4, 2).min_periods == 5 and op.stateful is True
    assert ct._ChangeTalliesBase.__bases__ == (ct.LongitudinalStateMixin, ct.RotationBase)
    assert ct._ChangeTalliesBase._STATE_KEYS == BASE_KEYS
    assert ct._ChangeTalliesBase._ARRAY_KEYS == ("raw_ring", "pct_ring", "nobs_in_pct")
    fills = ct._ChangeTalliesBase._RESIZE_FILL_VALUES
    assert list(fills) == ["pct_ring"] and math.isnan(fills["pct_ring"])
    assert ct.LongitudinalPctChangeMean._STATE_KEYS == BASE_KEYS + ("running_sum",)
    assert ct.LongitudinalPctChangeStd._ARRAY_KEYS == ("raw_ring", "pct_ring", "nobs_in_pct", "running_sum",
                                                       "running_sum_sq")
    assert ct._SortedPctChangeStatBase._STATE_KEYS == BASE_KEYS + ("sorted_data", "sorted_lens")
    assert ct._SortedPctChangeStatBase._ARRAY_KEYS == ct._ChangeTalliesBase._ARRAY_KEYS
    assert [getattr(ct, OPS[n])._stat_code for n in SORTED] == [0, 1, 2] and ct._SortedPctChangeStatBase._stat_code == 2
    assert not any(hasattr(getattr(ct, c), "_CORE_ARRAY_KEYS") for c in OPS.values())
    assert ct.LongitudinalPctChangeMin.__doc__ == "Rolling min of pct_change values over window W."
    assert ct._fast_median_axis0.__doc__.strip().endswith("Median along axis 0 for a dense (W, N) active pct window.")
    fresh = make("longitudinal_pct_change_median", 3, 2)
    assert np.isnan(fresh._pct_ring).all() and fresh._sorted_data.shape == (2, 3) and fresh._window_agg is None
    for bad in [lambda: make("longitudinal_pct_change_mean", 2.5, 2), lambda: ct.LongitudinalPctChangeMean(3)]:
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("name", list(OPS))
def test_reset_restores_the_built_state_in_place(name):
    x, _ = random_panel(4, T=30, N=4)
    op = make(name, 3, 4)
    first = stream(op, x)
    arrays = {k: id(v) for k, v in vars(op).items() if isinstance(v, np.ndarray)}
    op._reset()
    assert {k: id(v) for k, v in vars(op).items() if isinstance(v, np.ndarray)} == arrays
    fresh = make(name, 3, 4)
    for key, value in fresh.get_state().items():
        np.testing.assert_array_equal(op.get_state()[key], value)
    np.testing.assert_array_equal(stream(op, x), first)


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", list(OPS))
def test_state_round_trip_continues_exactly(name):
    x, _ = random_panel(7, T=40, N=6)
    a = make(name, 5, 6)
    stream(a, x[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS) and "count" not in state
    b = make(name, 5, 6)
    ring_id = id(b._pct_ring)
    b.set_state(state)
    assert id(b._pct_ring) == ring_id
    np.testing.assert_array_equal(stream(a, x, start=17), stream(b, x, start=17))


@pytest.mark.parametrize("name", list(OPS))
def test_states_saved_at_every_phase_continue_bit_for_bit(name):
    # Saved during the raw warm-up, while the change ring fills and in the
    # steady state, handed back as arrays or as plain lists (a text
    # checkpoint), into a fresh instance or one that has run on other rows.
    W = 3
    x, universe = random_panel(16, T=3 * W + 4, N=5)
    whole = stream(make(name, W, 5), x, universe)
    for split in range(2 * W + 3):
        saved = make(name, W, 5)
        stream(saved, x[:split], universe[:split])
        state = saved.get_state()
        lists = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in state.items()}
        for given, used in ((state, False), (lists, True)):
            op = make(name, W, 5)
            if used:
                stream(op, x[::-1], universe[::-1])
            op.set_state(given)
            assert_same_bits(stream(op, x, universe, start=split), whole[split:])


@pytest.mark.parametrize("drop", [("sorted_data", "sorted_lens"), ("sorted_lens",)])
def test_sorted_state_without_sorted_rows_is_rebuilt_from_the_ring(drop):
    x, _ = random_panel(8, T=40, N=6)
    a = make("longitudinal_pct_change_median", 4, 6)
    stream(a, x[:19])
    state = a.get_state()
    for key in drop:
        del state[key]
    b = make("longitudinal_pct_change_median", 4, 6)
    b.set_state(state)
    np.testing.assert_array_equal(b._sorted_lens, a._sorted_lens)
    np.testing.assert_array_equal(stream(a, x, start=19), stream(b, x, start=19))


def test_rebuild_sorted_from_the_ring():
    x, _ = random_panel(9, T=30, N=5)
    op = make("longitudinal_pct_change_min", 4, 5)
    stream(op, x)
    data, lens = op._sorted_data.copy(), op._sorted_lens.copy()
    op._sorted_data[:] = 7.0
    op._sorted_lens[:] = 0
    op._rebuild_sorted()
    np.testing.assert_array_equal(op._sorted_lens, lens)
    for i in range(5):
        np.testing.assert_array_equal(op._sorted_data[i, :lens[i]], data[i, :lens[i]])
        assert not op._sorted_data[i, lens[i]:].any()


@pytest.mark.parametrize("name", ["longitudinal_pct_change_std", "longitudinal_pct_change_median"])
def test_resize_keeps_old_slots_and_starts_new_ones_fresh(name):
    x, _ = random_panel(10, T=30, N=4)
    big = make(name, 3, 2)
    stream(big, x[:11, :2])
    sorted_rows = big.get_state().get("sorted_data")
    big.resize(4)
    assert big._n_alloc == 4 and big._pct_ring.shape == (3, 4) and np.isnan(big._pct_ring[:, 2:]).all()
    assert not big._raw_ring[:, 2:].any() and not big._nobs_in_pct[2:].any()
    if sorted_rows is not None:
        assert big._sorted_data.shape == (4, 3) and not big._sorted_data[2:].any() and not big._sorted_lens[2:].any()
        np.testing.assert_array_equal(big._sorted_data[:2], sorted_rows)
    old = make(name, 3, 2)
    stream(old, x[:11, :2])
    got = stream(big, x, start=11)
    np.testing.assert_array_equal(got[:, :2], stream(old, x[:, :2], start=11))
    # The new instruments' changes are NaN until their own values fill the raw ring.
    assert np.isnan(got[:3, 2:]).all()
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 4 to 3"):
        big.resize(3)
    assert big._sorted_data.shape[0] == 4 if sorted_rows is not None else True


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("window,join", [(1, 0), (1, 1), (1, 5), (3, 2), (3, 4), (3, 9)])
def test_instruments_that_join_give_what_a_new_instance_gives_them(name, window, join):
    # Joining while the raw ring fills, while the change ring fills or in
    # the steady state: the old instruments go on as if nothing happened,
    # the new ones as in an instance started on the row they joined.
    x, universe = random_panel(14, T=30, N=5)
    op = make(name, window, 2)
    stream(op, x[:join, :2], universe[:join, :2])
    op.resize(5)
    got = stream(op, x, universe, start=join)
    np.testing.assert_array_equal(got[:, :2], stream(make(name, window, 2), x[:, :2], universe[:, :2])[join:])
    np.testing.assert_array_equal(got[:, 2:], stream(make(name, window, 3), x[join:, 2:], universe[join:, 2:]))


@pytest.mark.parametrize("name", SORTED)
def test_a_resize_whose_sorted_rows_cannot_grow_leaves_the_instance_as_it_was(name):
    # The sorted rows grow beside the base's rings: when they cannot (here
    # rows edited to another length; a failed allocation alike) nothing is
    # grown, rather than rings of the new width beside rows of the old one,
    # which every later step would refuse.
    x, _ = random_panel(11, T=12, N=4)
    op = make(name, 3, 2)
    stream(op, x[:8, :2])
    op._sorted_lens = np.zeros(5, np.int64)
    before = {k: np.copy(v) for k, v in op.get_state().items()}
    with pytest.raises(ValueError):
        op.resize(4)
    assert op._n_alloc == 2 and op._output_buf.shape == (2,)
    for k, v in op.get_state().items():
        np.testing.assert_array_equal(v, before[k])


def bad_states():
    op = make("longitudinal_pct_change_median", 3, 2)
    stream(op, np.array([[1.0, 2.0], [3.0, 1.0], [5.0, 4.0], [2.0, 1.0], [4.0, NAN], [6.0, 2.0], [3.0, 3.0]]))
    good = op.get_state()
    ring = good["pct_ring"]

    def edit(**kw):
        return dict(good, **kw)
    shuffled = good["sorted_data"].copy()
    shuffled[0, :2] = shuffled[0, 1::-1]
    filling = edit(raw_head=4, raw_count=3, pct_head=1, pct_count=1)
    return good, [
        ("ring shape", edit(pct_ring=np.zeros((2, 2))), ValueError, "shape"),
        ("lens dtype", edit(sorted_lens=good["sorted_lens"].astype(float)), ValueError, "dtype"),
        ("negative raw head", edit(raw_head=-1), ValueError, "raw_head"),
        ("raw count off head", edit(raw_count=2), ValueError, "raw_count"),
        ("pct head off raw head", edit(pct_head=3, pct_count=3), ValueError, "pct_head"),
        ("pct count off head", edit(pct_count=2), ValueError, "pct_count"),
        ("float head", edit(raw_head=7.0), TypeError, "integer"),
        ("huge head", edit(raw_head=2 ** 70), OverflowError, "raw_head"),
        # consistent with the rest, but no step could advance it
        ("head at the int64 top", edit(raw_head=2 ** 63 - 1, pct_head=2 ** 63 - 4), ValueError,
         r"'raw_head' must lie in \[0, 9223372036854775806\]"),
        ("nobs off ring", edit(nobs_in_pct=good["nobs_in_pct"] + 1), ValueError, "nobs_in_pct"),
        ("changes past fill", filling, ValueError, "beyond the filled count"),
        ("lens off nobs", edit(sorted_lens=np.array([3, 3])), ValueError, "sorted_lens"),
        ("lens out of range", edit(sorted_lens=np.array([-5, 9])), ValueError, "sorted_lens"),
        ("rows off ring", edit(sorted_data=shuffled), ValueError, "sorted_data"),
        ("rows with other values", edit(sorted_data=good["sorted_data"] + 1.0), ValueError, "sorted_data"),
        ("ring without rows", {k: v for k, v in edit(pct_ring=np.where(np.isnan(ring), 0.5, ring)).items()
                               if k != "sorted_data"}, ValueError, "nobs_in_pct"),
        ("missing key", {k: v for k, v in good.items() if k != "pct_head"}, ValueError, "missing key 'pct_head'"),
        ("not a mapping", [1, 2], TypeError, "mapping"),
    ]


@pytest.mark.parametrize("case", range(len(bad_states()[1])))
def test_set_state_refuses_bad_states_before_changing_anything(case):
    good, cases = bad_states()
    label, state, exc, msg = cases[case]
    op = make("longitudinal_pct_change_median", 3, 2)
    op.set_state(good)
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    after = op.get_state()
    for key in good:
        np.testing.assert_array_equal(after[key], good[key], err_msg=label)


def test_a_sorted_row_without_room_is_rebuilt_never_overrun():
    x, _ = random_panel(11, T=30, N=3)
    x[:, 0] = np.arange(1.0, 31.0)
    good = make("longitudinal_pct_change_max", 3, 3)
    bad = make("longitudinal_pct_change_max", 3, 3)
    stream(good, x[:12])
    stream(bad, x[:12])
    bad._sorted_data[0] = [-9.0, -8.0, -7.0]   # full, and below every change of the ring
    bad._sorted_lens[0] = 3
    guard = bad._sorted_data.copy()
    np.testing.assert_array_equal(stream(bad, x, start=12), stream(good, x, start=12))
    assert bad._sorted_data.shape == guard.shape
    np.testing.assert_array_equal(bad._sorted_lens, good._sorted_lens)


def test_hand_edited_fields_are_refused_by_the_step():
    x = [np.ones(3)]
    for name, attr, value, msg in [
            ("longitudinal_pct_change_mean", "_raw_ring", np.zeros((3, 2)), "raw_ring"),
            ("longitudinal_pct_change_mean", "_nobs_in_pct", np.zeros(3, np.int32), "nobs_in_pct"),
            ("longitudinal_pct_change_mean", "_running_sum", np.zeros(2), "running_sum"),
            ("longitudinal_pct_change_std", "_pct_head", -1, "heads"),
            ("longitudinal_pct_change_std", "_raw_count", 9, "fill levels"),
            ("longitudinal_pct_change_std", "window", 0, "window"),
            ("longitudinal_pct_change_max", "_sorted_lens", np.array([0, 4, 0]), r"sorted_lens\[1\] = 4"),
            ("longitudinal_pct_change_max", "_sorted_data", np.zeros((3, 2)), "sorted_data")]:
        op = make(name, 3, 3)
        stream(op, np.ones((3, 3)))
        setattr(op, attr, value)
        with pytest.raises(ValueError, match=msg):
            op.compute(x, None, None, op._output_buf, 3)
        assert op._raw_head == 3 and op._pct_head == (value if attr == "_pct_head" else 0)


# ------------------------------------------------------------ kernels

def running_args(deviation, N=3):
    a = dict(pct=np.array([0.5, NAN, 2.0])[:N], evicted=np.array([0.25, 1.0, NAN])[:N], has_evicted=1,
             running_sum=np.array([1.0, 1.0, 1.0])[:N])
    if deviation:
        a["running_sum_sq"] = np.array([1.0, 1.0, 1.0])[:N]
    a.update(nobs_in_pct=np.array([2, 2, 1], np.int64)[:N], out=np.full(N + 1, 7.0), pct_count=3, W=3, N=N)
    return a


def test_running_kernels():
    a = running_args(False)
    assert ct._dispatch_pct_change_mean(**a) is None
    assert a["running_sum"].tolist() == [1.25, 0.0, 3.0]
    np.testing.assert_array_equal(a["out"], [0.625, NAN, 3.0, 7.0])
    b = running_args(False)
    b["has_evicted"] = []
    ct._dispatch_pct_change_mean(*b.values())
    assert b["running_sum"].tolist() == [1.5, 1.0, 3.0]
    c = running_args(True)
    ct._dispatch_pct_change_std(**c)
    assert c["running_sum_sq"].tolist() == [1.1875, 0.0, 5.0] and np.isnan(c["out"][1:3]).all()
    d = running_args(True)
    d["pct_count"] = 0
    ct._dispatch_pct_change_std(**d)
    assert np.isnan(d["out"][:3]).all() and d["out"][3] == 7.0


def sorted_args(N=2, W=3):
    return dict(pct=np.array([0.2, NAN])[:N], evicted=np.array([0.1, 0.3])[:N], has_evicted=True,
                sorted_data=np.array([[0.1, 0.3, 0.5], [0.3, 0.4, 0.0]])[:N], sorted_lens=np.array([3, 2], np.int64)[:N],
                out=np.full(N + 1, 7.0), W=W, N=N, stat_code=2)


def test_sorted_kernel():
    a = sorted_args()
    assert ct._dispatch_pct_change_sorted(**a) is None
    assert a["sorted_data"][0].tolist() == [0.2, 0.3, 0.5] and a["sorted_lens"].tolist() == [3, 1]
    assert a["sorted_data"][1, 0] == 0.4
    np.testing.assert_array_equal(a["out"], [0.3, NAN, 7.0])
    b = sorted_args()
    b.update(has_evicted=False, stat_code=1)
    ct._dispatch_pct_change_sorted(**b)                 # no room in row 0: left as it was
    assert b["sorted_data"][0].tolist() == [0.1, 0.3, 0.5] and b["sorted_lens"].tolist() == [3, 2]
    assert np.isnan(b["out"][:2]).all()
    c = sorted_args()
    c.update(evicted=np.array([9.0, 9.0]), stat_code=0)   # above every entry: nothing taken out
    ct._dispatch_pct_change_sorted(**c)
    assert np.isnan(c["out"][0]) and c["sorted_lens"].tolist() == [3, 2]


def lower_bound(row, v):
    lo, hi = 0, len(row)
    while lo < hi:
        mid = (lo + hi) // 2
        lo, hi = (mid + 1, hi) if v > row[mid] else (lo, mid)
    return lo


def sorted_model_step(rows, pct, evicted, code):
    """One step of the documented sorted rows, as two separate block moves:
    the displaced change leaves from its lower bound (the first of equal
    entries, whatever its sign of zero), the new one enters in front of the
    entries equal to it."""
    out = []
    for row, p, e in zip(rows, pct, evicted):
        if e is not None and not math.isnan(e):
            lo = lower_bound(row, e)
            if lo < len(row):
                del row[lo]
        if math.isnan(p):
            out.append(NAN)
            continue
        row.insert(lower_bound(row, p), p)
        n, h = len(row), len(row) // 2
        out.append(row[0] if code == 0 else row[-1] if code == 1 else
                   row[h] if n % 2 else (row[h] + row[h - 1]) * 0.5)
    return out


@pytest.mark.parametrize("W", [1, 2, 3, 63, 64, 65, 66, 130])
@pytest.mark.parametrize("code", [0, 1, 2])
def test_sorted_kernel_follows_the_two_block_moves_bit_for_bit(W, code):
    # Taking out and putting in run as one shift, and rows longer than 64
    # entries are bisected: rows, counts and outputs must still be those of
    # the plain moves, to the sign of every zero, through ties and infinities.
    rng = np.random.default_rng(W * 3 + code)
    N, T = 3, 3 * W + 60
    ring = np.full((W, N), NAN)
    sorted_data, sorted_lens = np.zeros((N, W)), np.zeros(N, np.int64)
    rows = [[] for _ in range(N)]
    for t in range(T):
        pct = rng.choice([0.0, -0.0, 1.0, -1.0, 0.5, np.inf, -np.inf, NAN], size=N)
        pct = np.where(rng.random(N) < 0.4, np.round(rng.normal(0.0, 1.0, N), 1), pct)
        evicted = ring[t % W].copy() if t >= W else None
        ring[t % W] = pct
        out = np.full(N, 7.0)
        ct._dispatch_pct_change_sorted(pct, np.zeros(N) if evicted is None else evicted, evicted is not None,
                                       sorted_data, sorted_lens, out, W, N, code)
        with np.errstate(invalid="ignore"):
            want = sorted_model_step(rows, pct, [None] * N if evicted is None else evicted, code)
        assert_same_bits(out, np.array(want))
        assert sorted_lens.tolist() == [len(r) for r in rows]
        for i, row in enumerate(rows):
            assert sorted_data[i, :len(row)].view(np.uint64).tolist() == np.array(row).view(np.uint64).tolist()


@pytest.mark.parametrize("kernel,change,exc,msg", [
    ("_dispatch_pct_change_sorted", lambda a: a.update(sorted_lens=np.array([4, 0])), ValueError, "out of range"),
    ("_dispatch_pct_change_sorted", lambda a: a.update(sorted_data=np.zeros((2, 2))), ValueError, "shape"),
    ("_dispatch_pct_change_sorted", lambda a: a.update(stat_code=2 ** 31), OverflowError, "int"),
    ("_dispatch_pct_change_sorted", lambda a: a.update(W=0), ValueError, "W must be at least 1"),
    ("_dispatch_pct_change_sorted", lambda a: a.update(out=np.zeros(1)), ValueError, "at least 2"),
    ("_dispatch_pct_change_sorted", lambda a: a.update(pct=[0.1, 0.2]), TypeError, "numpy array"),
    ("_dispatch_pct_change_sorted", lambda a: a.pop("stat_code"), TypeError, "missing required argument"),
    ("_dispatch_pct_change_mean", lambda a: a.update(W=3.0), TypeError, "integer"),
    ("_dispatch_pct_change_mean", lambda a: a.update(running_sum=np.zeros(3, np.float32)), ValueError, "float64"),
    ("_dispatch_pct_change_mean", lambda a: a.update(extra=1), TypeError, "unexpected keyword"),
    ("_dispatch_pct_change_max", lambda a: a.update(pct_ring=np.zeros((2, 2))), ValueError, "shape"),
])
def test_kernels_refuse_bad_arguments_before_writing(kernel, change, exc, msg):
    if kernel == "_dispatch_pct_change_sorted":
        a = sorted_args()
    elif kernel == "_dispatch_pct_change_mean":
        a = running_args(False)
    else:
        a = dict(pct=np.ones(2), pct_ring=np.ones((3, 2)), nobs_in_pct=np.ones(2, np.int64),
                 out=np.full(3, 7.0), pct_count=3, W=3, N=2)
    before = [(v, v.copy()) for v in a.values() if isinstance(v, np.ndarray)]
    change(a)
    with pytest.raises(exc, match=msg):
        getattr(ct, kernel)(**a)
    for array, copy in before:
        np.testing.assert_array_equal(array, copy)


def test_full_scan_kernels_agree_with_the_sorted_rows():
    x, _ = random_panel(12, T=40, N=6)
    W = 5
    for name, kernel in [("longitudinal_pct_change_min", "_dispatch_pct_change_min"),
                         ("longitudinal_pct_change_max", "_dispatch_pct_change_max"),
                         ("longitudinal_pct_change_median", "_dispatch_pct_change_median")]:
        op = make(name, W, 6)
        for t in range(x.shape[0]):
            row = stream(op, x[t:t + 1])[0]
            if t < W:
                continue
            pct = op._pct_ring[(op._pct_head - 1) % W]
            out = np.empty(6)
            getattr(ct, kernel)(pct, op._pct_ring, op._nobs_in_pct, out, op._pct_count, W, 6)
            out[~np.isfinite(out)] = np.nan
            np.testing.assert_array_equal(out, row)
    out = np.full(2, 7.0)
    ct._dispatch_pct_change_median(np.ones(2), np.ones((3, 2)), np.ones(2, np.int64), out, 0, 3, 2)
    assert np.isnan(out).all()
    out = np.full(2, 7.0)
    ct._dispatch_pct_change_max(np.ones(2), np.ones((1, 2)), np.ones(2, np.int64), out, 1, 0, 2)
    assert np.isnan(out).all()
    # No slot to scan: nothing to allocate for, whatever W says.
    empty = np.zeros(0)
    for W in (2 ** 40, 2 ** 62, 2 ** 63 - 1):
        assert ct._dispatch_pct_change_median(empty, np.zeros((0, 0)), np.zeros(0, np.int64), empty, 1, W, 0) is None


def test_fast_median_axis0():
    arr = np.array([[3.0, 1.0], [1.0, 4.0], [2.0, 9.0], [8.0, 0.0]])
    np.testing.assert_array_equal(ct._fast_median_axis0(arr, 4), [2.5, 2.5])
    np.testing.assert_array_equal(ct._fast_median_axis0(arr[:3], 3), [2.0, 4.0])
    assert arr[0, 0] == 3.0
    for bad in (0, 5):
        with pytest.raises(ValueError, match="out of range"):
            ct._fast_median_axis0(arr, bad)
    with pytest.raises(ValueError, match="two-dimensional"):
        ct._fast_median_axis0(np.ones(3), 1)


# ------------------------------------------------------------ operators, registry, references

@pytest.mark.parametrize("name", list(OPS))
def test_replaced_hooks_give_the_same_rows(name):
    calls = []

    class Hooked(getattr(ct, OPS[name])):
        def _insert_pct(self, pct):
            calls.append(1)
            return super()._insert_pct(pct)
    x, universe = random_panel(13, T=30, N=5)
    np.testing.assert_array_equal(stream(Hooked(4, 5), x, universe), stream(make(name, 4, 5), x, universe))
    assert len(calls) == 26


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("hook", ["_compute_pct_change", "_insert_pct", "_compute_stat"])
def test_a_hook_replaced_on_the_instance_is_called(name, hook):
    # Attribute lookup finds an instance's own hook before its class's; the
    # row and the evaluator's lane must call it too, not the class's.
    from tallowmere.simulator_engine import formula_runner as fr
    ek = evaluator_kit()
    x, universe = random_panel(15, T=12, N=3)
    calls = []

    def build(**params):
        op = make(name, params.pop("window"), 3, **params)
        original = getattr(op, hook)
        setattr(op, hook, lambda *a: calls.append(1) or original(*a))
        return op
    direct = build(window=2)
    np.testing.assert_array_equal(stream(direct, x, universe), stream(make(name, 2, 3), x, universe))
    assert len(calls) == (12 if hook == "_compute_pct_change" else 10)
    calls.clear()
    reg = ek.TestRegistry([ek.Entry(name, "rotation", build, [{"name": "window", "type": "int"}], stateful=True)])
    ctx = fr.EvaluationContext((x,), {"close": 0}, universe=universe, registry=reg)
    fr.evaluate(ek.rot(name, ek.feat("close"), ek.lit("int", 2)), ctx, None)
    assert calls


def test_registry_and_schema():
    reg = ct.CHANGE_TALLIES_ROTATIONS
    assert list(reg) == list(OPS)
    for name, row in reg.items():
        assert list(row) == ["factory", "schema"] and row["schema"] is ct._WINDOW_SCHEMA
        built = row["factory"](20, 8)
        assert type(built) is getattr(ct, OPS[name]) and built._name == name and built._window_agg is None
    assert ct._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080},
                                 "window_agg": {"type": "int", "min": 1, "max": 10080, "default": 1}}
    assert list(ct._WINDOW_SCHEMA["window_agg"]) == ["type", "min", "max", "default"]
    f = reg["longitudinal_pct_change_std"]["factory"]
    op = f(window=20, N_alloc=8, window_agg=3, nobody="knows")
    assert (op.window, op._n_alloc, op._window_agg) == (20, 8, 3)
    assert f(20, 8, 4)._window_agg == 4
    for bad in [lambda: f(20), lambda: f(20, 8, 1, 2), lambda: f(20, 8, window=3)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(ValueError, match="Window 0"):
        f(0, 8)


def test_batch_reference_hands_data_through_and_loads_late(monkeypatch):
    op = make("longitudinal_pct_change_median", 3, 2)
    seen, result, data = [], object(), object()
    monkeypatch.setattr(refs, "longitudinal_pct_change_median_batch_reference",
                        lambda o, d: seen.append((o, d)) or result)
    assert op.batch_reference(data) is result and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_pct_change_median_batch_reference")
    with pytest.raises(ImportError, match="cannot import name 'longitudinal_pct_change_median_batch_reference'"):
        op.batch_reference(data)
    monkeypatch.setitem(sys.modules, refs.__name__, None)
    assert stream(make("longitudinal_pct_change_mean", 2, 2), np.ones((4, 2))).shape == (4, 2)
    with pytest.raises(ImportError):
        make("longitudinal_pct_change_mean", 2, 2).batch_reference(data)


def test_evaluated_row_by_row_with_saved_states_between_batches():
    x, universe = random_panel(14, T=40, N=6)
    b = Batches(ct, OPS, "longitudinal_pct_change_median", 4, x, universe, split=17)
    assert b.states["root"]["raw_head"] == 17 and b.states["root"]["pct_count"] == 4
    np.testing.assert_array_equal(b.first, b.whole[:17])
    # The state has no "count" (the fill levels are "raw_count" and
    # "pct_count"), so the evaluator counts no consumed rows and the later
    # batch blanks its warm-up rows again.
    assert b.warm == 3
    np.testing.assert_array_equal(b.second, b.expected_second)
    assert np.isnan(b.second[:3]).all()
    np.testing.assert_array_equal(b.second[3:], b.whole[20:])
    want = refs.longitudinal_pct_change_median_batch_reference(
        ct.LongitudinalPctChangeMedian(4, 6), np.where(b.inside, x, np.nan), universe)
    np.testing.assert_array_equal(np.where(b.inside, b.whole, np.nan)[b.warm:], want[b.warm:])


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("window", [1, 3])
def test_a_row_stepped_in_its_own_output_buffer(name, window):
    x, _ = random_panel(5, T=40, N=7)
    x[3:15, 6] = [1.0, -1.0, 0.0, -0.0, 2.0, -2.0] * 2
    steps_in_own_buffer(make(name, window, 7), make(name, window, 7), x)
