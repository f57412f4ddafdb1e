"""Accumulator rotations: streaming steps, their whole-matrix references,
ring bookkeeping, state, kernels and the family registry."""

from __future__ import annotations

import decimal
import fractions
import math
import pathlib
import sys

import numpy as np
import pytest

import tallowmere.functions.rotations.batch_references.longitudinal.accumulators as refs
from tallowmere.functions.rotations.longitudinal import accumulators as acc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import evaluated, replaced_on_the_instance, steps_in_own_buffer  # noqa: E402

OPS = [
    ("longitudinal_sum", "LongitudinalSum"),
    ("longitudinal_mean", "LongitudinalMean"),
    ("longitudinal_std", "LongitudinalStd"),
    ("longitudinal_zscore", "LongitudinalZscore"),
    ("longitudinal_tstat", "LongitudinalTstat"),
    ("longitudinal_mean_over_var", "LongitudinalMeanOverVar"),
    ("longitudinal_inverse_std", "LongitudinalInverseStd"),
    ("longitudinal_sum_divide_scalar", "LongitudinalSumDivideScalar"),
]
VARIANCE = {"longitudinal_std", "longitudinal_zscore", "longitudinal_tstat",
            "longitudinal_mean_over_var", "longitudinal_inverse_std"}


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def make(name, window, n, scalar=2.5):
    cls = getattr(acc, dict(OPS)[name])
    if name == "longitudinal_sum_divide_scalar":
        return cls(window, n, scalar)
    return cls(window, n)


def stream(op, data, universe=None, start=0):
    T, N = data.shape
    veil = np.ones((T, N), np.uint8) if universe is None else \
        (np.isfinite(universe) & (universe != 0)).astype(np.uint8)
    ctx = Ctx(veil)
    rows = []
    for t in range(start, T):
        ctx.current_day_index = t
        rows.append(op(data[t], context=ctx))
    return np.array(rows).reshape(T - start, N)


def random_panel(seed, T=80, N=9):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 2.0, size=(T, N)) * rng.choice([1.0, 1e6, 1e-6], size=(1, N))
    x[rng.random((T, N)) < 0.2] = np.nan
    x[rng.random((T, N)) < 0.04] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[10:25, 0] = 4.25          # a constant run: zero variance
    x[:, 1] = np.nan            # an instrument that never trades
    x[30:50, 2] = np.nan        # a long gap that empties the window
    x[5:15, 3] = 0.0
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, universe


@pytest.mark.parametrize("name", [n for n, _ in OPS])
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference_bit_for_bit(name, window, seed):
    x, universe = random_panel(seed)
    op = make(name, window, x.shape[1])
    got = stream(op, x, universe)
    want = op.batch_reference(x) if seed == 0 else \
        getattr(refs, name + "_batch_reference")(op, x, universe)
    if seed == 0:
        veil = np.isfinite(universe) & (universe != 0)
        want = want.copy()
        want[~veil] = np.nan
    np.testing.assert_array_equal(got, want)
    assert got.dtype == np.float64


@pytest.mark.parametrize("name", [n for n, _ in OPS])
def test_rows_of_several_chunks_equal_the_reference(name):
    # The step works through a row in chunks of 64 slots: the special
    # columns are repeated on both sides of each edge and in a short last one.
    x, universe = random_panel(4, T=40, N=150)
    x[:, [63, 64, 127, 128, 149]] = x[:, [0, 2, 3, 1, 0]]
    op = make(name, 7, x.shape[1])
    got = stream(op, x, universe)
    np.testing.assert_array_equal(got, getattr(refs, name + "_batch_reference")(op, x, universe))


def test_references_recompute_from_a_fresh_state_and_never_loop_the_instance():
    x, _ = random_panel(3, T=20, N=4)
    op = make("longitudinal_zscore", 5, 4)
    stream(op, x)
    before = op.get_state()
    again = op.batch_reference(x)
    np.testing.assert_array_equal(again, refs.longitudinal_zscore_batch_reference(make("longitudinal_zscore", 5, 4), x))
    for k, v in op.get_state().items():
        np.testing.assert_array_equal(v, before[k])


# Values of single-instrument sequences, window 3 unless stated.
EXPECTED = [
    ("longitudinal_sum", 3, [1.0, 3.0], [1.0, 4.0]),
    ("longitudinal_mean", 3, [1.0, 3.0], [1.0, 2.0]),
    ("longitudinal_std", 3, [1.0, 3.0], [math.nan, 1.4142135623730951]),
    ("longitudinal_zscore", 3, [1.0, 3.0], [math.nan, 0.7071067811865475]),
    ("longitudinal_tstat", 3, [1.0, 3.0], [math.nan, 1.414213562373095]),
    ("longitudinal_mean_over_var", 3, [1.0, 3.0], [math.nan, 1.0]),
    ("longitudinal_inverse_std", 3, [1.0, 3.0], [math.nan, 0.7071067811865475]),
    ("longitudinal_sum", 3, [1.0, math.nan, 4.0], [1.0, math.nan, 5.0]),
    ("longitudinal_mean", 3, [1.0, math.nan, 4.0], [1.0, math.nan, 2.5]),
    ("longitudinal_zscore", 3, [1.0, 3.0, 2.0, 6.0], [math.nan, 0.7071067811865475, 0.0, 1.1208970766356097]),
    ("longitudinal_std", 3, [1.0, 2.0, 4.0, math.nan, 8.0],
     [math.nan, 0.7071067811865476, 1.5275252316519463, math.nan, 2.8284271247461903]),
    ("longitudinal_std", 4, [2.0, 2.0, 2.0], [math.nan] * 3),
    ("longitudinal_zscore", 4, [2.0, 2.0, 2.0], [math.nan] * 3),
    ("longitudinal_mean_over_var", 4, [2.0, 2.0], [math.nan] * 2),
    ("longitudinal_tstat", 4, [2.0, 2.0, 2.0], [math.nan] * 3),
    ("longitudinal_inverse_std", 4, [2.0, 2.0, 2.0], [math.nan] * 3),
    ("longitudinal_sum", 1, [1.0, 2.0, math.nan, 5.0], [1.0, 2.0, math.nan, 5.0]),
    ("longitudinal_mean", 2, [1.0, math.inf, 3.0], [1.0, math.nan, 3.0]),
]


@pytest.mark.parametrize("name,window,inputs,expected", EXPECTED)
def test_known_values(name, window, inputs, expected):
    op = make(name, window, 1)
    got = stream(op, np.array(inputs).reshape(-1, 1))[:, 0]
    np.testing.assert_array_equal(got, np.array(expected))


def test_sum_divide_scalar_conversions_and_extremes():
    x = np.array([[1.0], [3.0]])
    assert acc.LongitudinalSumDivideScalar(5, 10)._scalar == 1.0
    assert acc.LongitudinalSumDivideScalar(5, 1, 4)._scalar == 4.0
    assert acc.LongitudinalSumDivideScalar(5, 1, scalar="0.5")._scalar == 0.5
    np.testing.assert_array_equal(stream(acc.LongitudinalSumDivideScalar(3, 1, 2.0), x)[:, 0], [0.5, 2.0])
    np.testing.assert_array_equal(stream(acc.LongitudinalSumDivideScalar(3, 1, 0), x)[:, 0], [np.nan, np.nan])
    np.testing.assert_array_equal(stream(acc.LongitudinalSumDivideScalar(3, 1, -2.0), x)[:, 0], [-0.5, -2.0])
    with pytest.raises(ValueError):
        acc.LongitudinalSumDivideScalar(3, 1, "abc")
    with pytest.raises(TypeError):
        acc.LongitudinalSumDivideScalar(3, 1, None)
    with pytest.raises(ValueError, match=r"^Window 0 out of valid range \[1, 10080\]$"):
        acc.LongitudinalSumDivideScalar(0, 1, None)   # window first
    assert acc.LongitudinalSumDivideScalar._STATE_KEYS == acc.LongitudinalSum._STATE_KEYS


def test_residue_of_cancelled_sum_stays():
    op = acc.LongitudinalSum(2, 1)
    stream(op, np.array([[0.1], [0.2], [np.nan], [np.nan]]))
    assert op._nobs[0] == 0 and op._running_sum[0] == 2.7755575615628914e-17


# ------------------------------------------------------------ base and bookkeeping

@pytest.mark.parametrize("window", [0, -1, 10081, 10 ** 30, 0.5,
                                    # numbers of other kinds are compared like any
                                    decimal.Decimal(0), fractions.Fraction(20000)])
def test_window_out_of_range_refused_before_any_allocation(window):
    with pytest.raises(ValueError) as err:
        acc.LongitudinalMean(window, 10 ** 12)    # an allocation would fail loudly
    assert str(err.value) == f"Window {window} out of valid range [1, 10080]"


def test_window_edges_and_bad_types():
    assert acc.LongitudinalStd(1, 2)._ring.shape == (1, 2)
    assert acc.LongitudinalStd(10080, 2)._ring.shape == (10080, 2)
    with pytest.raises(TypeError):
        acc.LongitudinalSum(2.5, 3)
    with pytest.raises(TypeError):
        acc.LongitudinalSum(3, None)
    with pytest.raises(TypeError):
        acc.LongitudinalSum(3, 4, extra=1)
    with pytest.raises(TypeError):
        acc.LongitudinalSum(3)


def test_fresh_instance_fields_and_classes():
    op = acc.LongitudinalZscore(3, 4)
    assert (op._head, op._count, op.window, op._n_alloc) == (0, 0, 3, 4)
    for attr, dtype, shape in [("_ring", np.float64, (3, 4)), ("_valid_ring", np.uint8, (3, 4)),
                               ("_nobs", np.int64, (4,)), ("_running_sum", np.float64, (4,)),
                               ("_running_sum_sq", np.float64, (4,))]:
        a = getattr(op, attr)
        assert a.dtype == dtype and a.shape == shape and a.flags.c_contiguous and not a.any()
    assert not op._inst_ready().any()
    assert op.min_periods == 2 and acc.LongitudinalSum(3, 1).min_periods == 1
    assert op.stateful is True and op.arity == 1 and op._name == "longitudinal_zscore"
    assert acc._AccumulatorBase.__bases__ == (acc.LongitudinalStateMixin, acc.RotationBase)
    assert acc._AccumulatorBase.__doc__ == "Base for Pattern 5 rotations with ring buffer + accumulators."
    assert acc._AccumulatorBase._CORE_ARRAY_KEYS == ("ring", "valid_ring", "nobs")
    assert acc._AccumulatorBase._STATE_KEYS == () == acc._AccumulatorBase._ARRAY_KEYS
    assert acc._RunningVarianceAccumulatorBase._STATE_KEYS == (
        "ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "head", "count")
    assert acc.LongitudinalStd.__doc__ == "Rolling population std."
    empty = acc.LongitudinalSum(3, 0)
    assert empty._ring.shape == (3, 0)


def test_ring_positions_and_inst_ready():
    op = acc.LongitudinalStd(3, 2)
    seen = []
    for _ in range(5):
        seen.append((op._head % op.window, op._count))
        assert op.compute([np.array([1.0, np.nan])], None, None, op._output_buf, 2) == 0
    assert seen == [(0, 0), (1, 1), (2, 2), (0, 3), (1, 3)]
    assert (op._head, op._count) == (5, 3)
    assert op._inst_ready().tolist() == [True, False]
    one = acc.LongitudinalStd(3, 1)
    one.compute([np.array([1.0])], None, None, one._output_buf, 1)
    assert op._nobs.tolist() == [3, 0] and not one._inst_ready()[0]


def test_advance_window_and_reset_keep_arrays():
    op = acc.LongitudinalMean(3, 2)
    heads = []
    for _ in range(5):
        op._advance_window()
        heads.append((op._head, op._count))
    assert heads == [(1, 1), (2, 2), (3, 3), (4, 3), (5, 3)]
    op._head = op._count = 0
    stream(op, np.array([[1.0, 2.0], [3.0, np.nan]]))
    ids = [id(getattr(op, a)) for a in ("_ring", "_valid_ring", "_nobs", "_running_sum")]
    op._reset()
    assert [id(getattr(op, a)) for a in ("_ring", "_valid_ring", "_nobs", "_running_sum")] == ids
    assert (op._head, op._count) == (0, 0)
    assert not (op._ring.any() or op._valid_ring.any() or op._nobs.any() or op._running_sum.any())


def test_drivers_reachable_by_name_and_all_nan_rows_still_advance():
    op = acc.LongitudinalTstat(2, 3)
    out = np.empty(3)
    assert op._compute_variance_rotation([np.full(3, np.nan)], out, 3, acc._dispatch_tstat) == 0
    assert (op._head, op._count) == (1, 1) and np.isnan(out).all()
    calls = []
    op._compute_variance_rotation([np.ones(3)], out, 3, lambda *a: calls.append(a))
    assert len(calls) == 1 and calls[0][7:] == (3, 2, 1, 1) and (op._head, op._count) == (2, 2)


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", [n for n, _ in OPS])
def test_state_round_trip_continues_exactly(name):
    x, _ = random_panel(7, T=40, N=5)
    a = make(name, 6, 5)
    stream(a, x[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS)
    assert type(state["head"]) is int and state["count"] == 6
    state["ring"][:] = 99.0                       # a copy, not a view
    state = a.get_state()
    b = make(name, 6, 5)
    ring_id = id(b._ring)
    b.set_state(state)
    assert id(b._ring) == ring_id
    np.testing.assert_array_equal(stream(a, x, start=17), stream(b, x, start=17))


def test_resize_keeps_old_slots_and_starts_new_ones_fresh():
    x, _ = random_panel(8, T=30, N=6)
    big = acc.LongitudinalZscore(4, 3)
    stream(big, x[:12, :3])
    big.resize(6)
    assert big._n_alloc == 6 and big._output_buf.shape == (6,) and big._ring.shape == (4, 6)
    old = acc.LongitudinalZscore(4, 3)
    stream(old, x[:12, :3])
    fresh = acc.LongitudinalZscore(4, 3)
    fresh._head, fresh._count = big._head, big._count
    got = stream(big, x, start=12)
    np.testing.assert_array_equal(got[:, :3], stream(old, x[:, :3], start=12))
    np.testing.assert_array_equal(got[:, 3:], stream(fresh, x[:, 3:], start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        big.resize(5)
    assert big._ring.shape == (4, 6)


def bad_states():
    op = acc.LongitudinalStd(3, 2)
    stream(op, np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 4.0], [7.0, 1.0]]))
    good = op.get_state()

    def edit(**kw):
        s = dict(good)
        s.update(kw)
        return s
    missing = dict(good)
    del missing["nobs"]
    return good, [
        ("ring shape", edit(ring=np.zeros((2, 2))), ValueError, "shape"),
        ("ring columns", edit(ring=np.zeros((3, 3))), ValueError, "shape"),
        ("nobs dtype", edit(nobs=good["nobs"].astype(float)), ValueError, "dtype"),
        ("valid_ring range", edit(valid_ring=good["valid_ring"].astype(np.int64) * 300), ValueError, "range"),
        ("ring as strings", edit(ring=np.full((3, 2), "a")), ValueError, "dtype"),
        ("negative head", edit(head=-1, count=0), ValueError, "non-negative"),
        ("count above window", edit(count=4), ValueError, r"\[0, 3\]"),
        ("count off head", edit(head=1, count=3), ValueError, "count"),
        ("float head", edit(head=2.0), TypeError, "integer"),
        ("nobs off flags", edit(nobs=np.array([3, 3])), ValueError, "nobs"),
        ("flags past fill", edit(head=2, count=2, nobs=np.array([3, 2])), ValueError, "valid_ring"),
        ("missing key", missing, ValueError, "missing key 'nobs'"),
        ("not a mapping", [1, 2], TypeError, "mapping"),
    ]


@pytest.mark.parametrize("case", range(13))
def test_set_state_refuses_bad_states_before_changing_anything(case):
    good, cases = bad_states()
    label, state, exc, msg = cases[case]
    op = acc.LongitudinalStd(3, 2)
    op.set_state(good)
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    after = op.get_state()
    for k in good:
        np.testing.assert_array_equal(after[k], good[k], err_msg=label)


@pytest.mark.parametrize("window", [3, np.int64(3)], ids=["int", "numpy int"])
def test_a_fill_count_off_the_step_count_is_refused_for_any_integer_window(window):
    # A count below the step count makes a full ring look as if it were
    # filling: its counted slots are overwritten without being retired, and
    # their values stay in the running sums for good.
    op = acc.LongitudinalSum(window, 1)
    stream(op, np.array([[1.0], [2.0], [4.0], [8.0]]))
    good = op.get_state()
    bad = dict(good, count=2, valid_ring=np.array([[1], [1], [0]], np.uint8), nobs=np.array([2]))
    restored = acc.LongitudinalSum(window, 1)
    restored.set_state(good)
    with pytest.raises(ValueError, match="State key 'count' is 2; expected 3 for head 4 and window 3"):
        restored.set_state(bad)
    assert restored._count == 3 and restored._valid_ring.ravel().tolist() == [1, 1, 1]
    for count in (-1, 4):
        restored._count = count
        with pytest.raises(ValueError, match=rf"_count {count} out of range \[0, 3\]"):
            restored.compute([np.ones(1)], None, None, restored._output_buf, 1)
        assert restored._head == 4 and restored._running_sum[0] == 14.0


def test_hand_edited_fields_are_refused_by_the_step_not_read_out_of_bounds():
    op = acc.LongitudinalSum(3, 4)
    x = [np.ones(4)]
    for attr, value, msg in [("_ring", np.zeros((3, 2)), "ring"), ("_nobs", np.zeros(4, np.int32), "nobs"),
                             ("_valid_ring", np.zeros((3, 4), np.uint8)[:, ::-1], "valid_ring"),
                             ("_head", -3, "_head"), ("_count", 7, "_count"), ("window", 0, "window")]:
        fresh = acc.LongitudinalSum(3, 4)
        setattr(fresh, attr, value)
        with pytest.raises(ValueError, match=msg):
            fresh.compute(x, None, None, fresh._output_buf, 4)
        assert fresh._head == (value if attr == "_head" else 0)
    with pytest.raises(ValueError, match="out"):
        op.compute(x, None, None, np.empty(2), 4)
    assert op._head == 0 and not op._nobs.any()


# ------------------------------------------------------------ kernels

def kernel_args(var, N=3, W=2):
    a = dict(x=np.array([1.0, np.nan, 3.0])[:N], ring=np.zeros((W, N)), valid_ring=np.zeros((W, N), np.uint8),
             rsum=np.zeros(N))
    if var:
        a["rsumsq"] = np.zeros(N)
    a.update(nobs=np.zeros(N, np.int64), out=np.full(N + 1, 7.0), N=N, W=W, pos=0, count=0)
    return a


@pytest.mark.parametrize("name", [n for n, _ in OPS])
def test_a_row_stepped_in_its_own_output_buffer(name):
    # Through the call, and a kernel given one buffer as x and out. N spans
    # two of the kernels' chunks.
    steps_in_own_buffer(make(name, 4, 70), make(name, 4, 70), random_panel(3, T=30, N=70)[0])
    kernel = getattr(acc, "_dispatch_" + name[len("longitudinal_"):])
    extra = {"scalar": 2.5} if name == "longitudinal_sum_divide_scalar" else {}
    k1, k2 = kernel_args(name in VARIANCE, N=3, W=2), kernel_args(name in VARIANCE, N=3, W=2)
    for t, row in enumerate(np.array([[1.0, 2.0, np.nan], [3.0, np.nan, 1.0], [2.0, 5.0, 4.0], [7.0, 1.0, 2.0]])):
        for k in (k1, k2):
            k.update(pos=t % 2, count=min(t, 2))
        k1["x"] = row.copy()
        kernel(**k1, **extra)
        k2["x"] = k2["out"] = row.copy()
        kernel(**k2, **extra)
        np.testing.assert_array_equal(k2["out"], k1["out"][:3], err_msg=f"kernel row {t}")
    for key in ("valid_ring", "rsum", "nobs"):
        np.testing.assert_array_equal(k2[key], k1[key], err_msg=key)


def test_kernels_by_keyword_write_n_outputs_only():
    a = kernel_args(False)
    assert acc._dispatch_sum(**a) is None
    np.testing.assert_array_equal(a["out"], [1.0, np.nan, 3.0, 7.0])
    assert a["nobs"].tolist() == [1, 0, 1] and a["valid_ring"][0].tolist() == [1, 0, 1]
    b = kernel_args(False)
    acc._dispatch_sum_divide_scalar(*b.values(), 2.0)
    np.testing.assert_array_equal(b["out"], [0.5, np.nan, 1.5, 7.0])
    c = kernel_args(False, N=0)
    acc._dispatch_mean(**c)
    assert c["out"].tolist() == [7.0]
    nan = np.frombuffer(a["out"][1:2].tobytes(), np.uint64)[0]
    assert nan == 0x7FF8000000000000


@pytest.mark.parametrize("change,exc,msg", [
    (lambda a: a.pop("count"), TypeError, r"takes exactly 11 positional arguments \(10 given\)"),
    (lambda a: a.update(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda a: a.update(x=[1.0, 2.0, 3.0]), TypeError, "numpy array"),
    (lambda a: a.update(ring=np.zeros((2, 3), np.float32)), ValueError, "float64"),
    (lambda a: a.update(nobs=np.zeros((1, 3), np.int64)), ValueError, "dimension"),
    (lambda a: a["rsumsq"].setflags(write=False), ValueError, "writeable"),
    (lambda a: a.update(N="3"), TypeError, "integer"),
    (lambda a: a.update(N=2 ** 70), OverflowError, "int"),
    (lambda a: a.update(out=np.full(2, 7.0)), ValueError, "at least 3"),
    (lambda a: a.update(ring=np.zeros((3, 3))), ValueError, r"shape \(2, 3\)"),
    (lambda a: a.update(pos=2), ValueError, r"pos 2 out of range \[0, 2\)"),
])
def test_kernel_refuses_bad_arguments_before_writing(change, exc, msg):
    a = kernel_args(True)
    change(a)
    with pytest.raises(exc, match=msg):
        acc._dispatch_std(**a)
    assert not a["nobs"].any() and (a["out"] == 7.0).all()


# ------------------------------------------------------------ operators and registry

def test_compute_contract_and_batch_reference_plumbing(monkeypatch):
    op = acc.LongitudinalMean(3, 2)
    assert op.compute(args=[np.array([1.0, 2.0])], nan_masks=None, combined_nan_mask=None,
                      output_buf=op._output_buf, N=2) == 0
    with pytest.raises(TypeError):
        op.compute([np.ones(2)], None, None, op._output_buf)
    seen = []
    monkeypatch.setattr(refs, "longitudinal_mean_batch_reference", lambda o, d: seen.append((o, d)))
    data = object()
    assert op.batch_reference(data) is None and seen == [(op, data)]
    monkeypatch.delattr(refs, "longitudinal_mean_batch_reference")
    with pytest.raises(ImportError, match="cannot import name 'longitudinal_mean_batch_reference'"):
        op.batch_reference(data)


def test_overridden_driver_is_honoured():
    class Traced(acc.LongitudinalSum):
        def _compute_sum_rotation(self, args, output_buf, N, dispatch_func):
            self.kernel = dispatch_func
            return super()._compute_sum_rotation(args, output_buf, N, dispatch_func)
    op = Traced(2, 1)
    np.testing.assert_array_equal(stream(op, np.array([[1.0], [2.0]]))[:, 0], [1.0, 3.0])
    assert op.kernel is acc._dispatch_sum


@pytest.mark.parametrize("name", [n for n, _ in OPS])
def test_overridden_advance_window_ends_every_step(name):
    # The drivers end each step with the instance's _advance_window: a
    # subclass's own was skipped, by compute and by the named drivers alike.
    class Traced(getattr(acc, dict(OPS)[name])):
        def _advance_window(self):
            self.ends = getattr(self, "ends", 0) + 1
            super()._advance_window()
    op = Traced(2, 1, 2.5) if name == "longitudinal_sum_divide_scalar" else Traced(2, 1)
    data = np.array([[1.0], [3.0], [np.nan]])
    got = stream(op, data)
    np.testing.assert_array_equal(got, stream(make(name, 2, 1), data))
    assert (op.ends, op._head, op._count) == (3, 3, 2)
    driver = "_compute_variance_rotation" if name in VARIANCE else \
        "_compute_sum_scalar_rotation" if name == "longitudinal_sum_divide_scalar" else "_compute_sum_rotation"
    kernel = getattr(acc, "_dispatch_" + name.removeprefix("longitudinal_"))
    extra = (op._scalar,) if name == "longitudinal_sum_divide_scalar" else ()
    getattr(op, driver)([np.array([2.0])], op._output_buf, 1, kernel, *extra)
    assert (op.ends, op._head, op._count) == (4, 4, 2)


@pytest.mark.parametrize("name", [n for n, _ in OPS])
@pytest.mark.parametrize("hook", ["driver", "_advance_window"])
def test_a_hook_replaced_on_the_instance_is_called(name, hook):
    # Attribute lookup finds the instance's own driver or _advance_window
    # before the class's: the row and the evaluator's lane must call it.
    if hook == "driver":
        hook = "_compute_variance_rotation" if name in VARIANCE else \
            "_compute_sum_scalar_rotation" if name == "longitudinal_sum_divide_scalar" else "_compute_sum_rotation"
    x, universe = random_panel(6, T=12, N=4)
    calls = []
    params = {"window": 3, **({"scalar": ("float", 2.5)} if name == "longitudinal_sum_divide_scalar" else {})}

    def build(N_alloc, window, scalar=2.5):
        return replaced_on_the_instance(make(name, window, N_alloc, scalar), [hook], calls)
    np.testing.assert_array_equal(stream(build(4, 3), x, universe), stream(make(name, 3, 4), x, universe))
    assert len(calls) == 12
    calls.clear()
    plain = evaluated(name, lambda N_alloc, window, scalar=2.5: make(name, window, N_alloc, scalar), x, universe,
                      params)
    np.testing.assert_array_equal(evaluated(name, build, x, universe, params), plain)
    assert len(calls) == 12


def test_registry_and_schemas():
    reg = acc.ACCUMULATOR_ROTATIONS
    assert list(reg) == [n for n, _ in OPS]
    for name, cls in OPS:
        assert list(reg[name]) == ["factory", "schema"]
        built = reg[name]["factory"](20, 5)
        assert type(built) is getattr(acc, cls) and built._name == name
    assert all(reg[n]["schema"] is acc._WINDOW_SCHEMA for n, _ in OPS[:7])
    assert reg["longitudinal_sum_divide_scalar"]["schema"] is acc._WINDOW_SCALAR_SCHEMA
    assert acc._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    assert acc._WINDOW_SCALAR_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080},
                                         "scalar": {"type": "float", "default": 1.0}}
    assert acc._WINDOW_SCALAR_SCHEMA["window"] is not acc._WINDOW_SCHEMA["window"]
    s = reg["longitudinal_sum"]["factory"](20, 5, scalar=3.0)
    assert (s.window, s._n_alloc) == (20, 5) and not hasattr(s, "_scalar")
    f = reg["longitudinal_sum_divide_scalar"]["factory"]
    assert f(3, 2)._scalar == 1.0 and f(3, 2, 2.5)._scalar == 2.5 and f(window=3, N_alloc=2, scalar=2.5)._scalar == 2.5
    for bad in [lambda: reg["longitudinal_mean"]["factory"](3, 2, 1), lambda: reg["longitudinal_mean"]["factory"](3),
                lambda: f(3, 2, 1.0, 4)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(ValueError, match="Window 10081"):
        reg["longitudinal_std"]["factory"](10081, 2)


# ------------------------------------------------------------ through the evaluator

def test_evaluated_row_by_row_with_saved_states_between_batches():
    import pathlib
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, lit, rot
    from tallowmere.simulator_engine import formula_runner as fr

    x, universe = random_panel(12, T=40, N=6)
    N = x.shape[1]
    reg = TestRegistry([Entry(name, "rotation", (lambda c: lambda **p: c(N_alloc=N, **p))(getattr(acc, cls)),
                              [{"name": "window", "type": "int"}], stateful=True)
                        for name, cls in OPS[:7]])
    chain = lambda: rot("longitudinal_zscore", rot("longitudinal_mean", feat("close"), lit("int", 3)),  # noqa: E731
                        lit("int", 6))
    single = lambda: rot("longitudinal_std", feat("close"), lit("int", 4))  # noqa: E731

    def run(graph, rows, states=None):
        return fr.evaluate(graph(), fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows],
                                                         registry=reg), states)
    whole, _ = run(single, slice(None))
    first, states = run(single, slice(0, 17))
    assert states["root"]["head"] == 17 and states["root"]["count"] == 4
    # states as plain lists, the way a text checkpoint returns them
    as_lists = {k: {kk: (vv.tolist() if isinstance(vv, np.ndarray) else vv) for kk, vv in v.items()}
                for k, v in states.items()}
    second, _ = run(single, slice(17, None), as_lists)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    # The evaluator blanks leaves outside the universe before the operators
    # see them, and blanks its warm-up rows.
    whole, _ = run(chain, slice(None))
    warm = fr._compute_graph_warmup_rows(chain(), reg)
    assert warm > 0 and np.isnan(whole[:warm]).all()
    inside = np.isfinite(universe) & (universe != 0)
    blanked = np.where((universe == 0) | np.isnan(universe), np.nan, x)
    inner = refs.longitudinal_mean_batch_reference(acc.LongitudinalMean(3, N), blanked, universe)
    want = refs.longitudinal_zscore_batch_reference(acc.LongitudinalZscore(6, N), inner, universe)
    np.testing.assert_array_equal(np.where(inside, whole, np.nan)[warm:], want[warm:])


from hypothesis import given, settings, strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12),
                       elements=st.one_of(st.floats(-1e6, 1e6, width=32), st.sampled_from([np.nan, np.inf, -np.inf, 0.0]))),
       window=st.integers(1, 6), which=st.sampled_from([n for n, _ in OPS]))
def test_streaming_equals_batch_on_generated_series(data, window, which):
    op = make(which, window, data.shape[1])
    np.testing.assert_array_equal(stream(op, data), getattr(refs, which + "_batch_reference")(op, data))


# Kernels that release the interpreter lock, running on daemon threads when the program ends.
_KERNELS_AT_EXIT = """
import threading
import numpy as np
from tallowmere.functions.rotations.longitudinal import accumulators as acc

N = 100000
running = threading.Barrier(3)

def work():
    op = acc.LongitudinalMean(10, N)
    x = [np.random.rand(N)]
    op.compute(x, None, None, op._output_buf, N)
    running.wait()
    while True:
        op.compute(x, None, None, op._output_buf, N)

for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
running.wait()
"""


def test_a_program_that_ends_while_daemon_threads_run_a_kernel_exits_cleanly():
    """A thread taking the lock back while the interpreter exits is ended by a forced unwind, which from
    the lock's release scope ended the process: "terminate called without an active exception"."""
    import os
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for _ in range(3):  # the end lands in a kernel most times; each run must end cleanly
        out = subprocess.run([sys.executable, "-c", _KERNELS_AT_EXIT], capture_output=True, text=True, env=env,
                             timeout=120)
        assert (out.returncode, out.stderr) == (0, "")


# The load fails as `from module import name` would: that statement's ImportError
# for a missing module or name, and a host module's own error when it is there
# but fails to load.
LOAD_FAILURES = [
    ("missing name", "import tallowmere.functions.rotations.longitudinal._state as s; del s.LongitudinalStateMixin",
     "ImportError cannot import name 'LongitudinalStateMixin' from "
     "'tallowmere.functions.rotations.longitudinal._state'"),
    ("missing module", "sys.modules['tallowmere.functions.rotations._boilerplate'] = None",
     "ModuleNotFoundError import of tallowmere.functions.rotations._boilerplate halted; None in sys.modules"),
    ("broken module", "sys.meta_path.insert(0, Broken('tallowmere.functions.rotations.longitudinal._state'))",
     "RuntimeError host module broken"),
]


@pytest.mark.parametrize("prepare, expected", [c[1:] for c in LOAD_FAILURES], ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_hosts_own_error(load_outcome, prepare, expected):
    assert load_outcome("tallowmere.functions.rotations.longitudinal.accumulators", prepare,
                        broken="host module broken") == expected