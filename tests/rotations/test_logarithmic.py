"""Logarithmic rotations: the rolling product and geometric mean against
their whole-matrix references, the window of log magnitudes and its
counts, state, the kernels reachable from Python and the registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tallowmere.functions.rotations.batch_references.longitudinal.logarithmic as refs
from tallowmere.functions.rotations.longitudinal import logarithmic as lg

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from window_kit import (assert_same, check_streaming, evaluate_in_batches, evaluator_kit,  # noqa: E402
                        generated_panels, random_panel, same_state, Store, stream)

OPS = [("longitudinal_product", "LongitudinalProduct"), ("longitudinal_geo_mean", "LongitudinalGeoMean")]
NAMES = [n for n, _ in OPS]
# numpy's log and exp against the C library's: a few units in the last place.
ULPS = 4
nan = math.nan


def make(name, window, n):
    return getattr(lg, dict(OPS)[name])(window, n)


def series(name, window, values):
    return stream(make(name, window, 1), np.array(values, dtype=float).reshape(-1, 1))[:, 0]


def positive_panel(seed, T=80, N=9):
    """Mostly positive values (the operators output only for those) with
    zeros, negative values, NaN, infinities and a universe with gaps."""
    x, universe = random_panel(seed, T, N)
    rng = np.random.default_rng(seed + 100)
    x = np.where(rng.random(x.shape) < 0.85, np.abs(x), x)
    return x, universe


# ------------------------------------------------------------ streaming equals reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 7, 100])
@pytest.mark.parametrize("seed", [0, 1])
def test_streaming_equals_batch_reference(name, window, seed):
    check_streaming(make(name, window, 9), refs, name, seed, ULPS)


@pytest.mark.parametrize("name", NAMES)
def test_positive_panels_equal_the_reference(name):
    x, universe = positive_panel(3)
    for window in (1, 5, 30):
        op = make(name, window, 9)
        got = stream(op, x, universe)
        assert np.isfinite(got).sum() > 100
        assert_same(got, getattr(refs, name + "_batch_reference")(op, x, universe), ULPS)


@settings(max_examples=80, deadline=None)
@given(data=generated_panels, window=st.integers(1, 6), which=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, window, which):
    op = make(which, window, data.shape[1])
    assert_same(stream(op, np.abs(data)), getattr(refs, which + "_batch_reference")(op, np.abs(data)), ULPS)


# ------------------------------------------------------------ known values

EXPECTED = [
    ("longitudinal_product", 3, [2, 3, 4], [2, 6, 24]),
    ("longitudinal_geo_mean", 3, [2, 3, 4], [2, math.sqrt(6.0), 24.0 ** (1 / 3)]),
    ("longitudinal_product", 3, [5, 0, 3, 2, 4], [5, nan, 0.0, 0.0, 24]),
    ("longitudinal_geo_mean", 3, [5, 0, 3, 2, 4], [5, nan, 0.0, 0.0, 24.0 ** (1 / 3)]),
    ("longitudinal_product", 2, [-2, 3], [nan, -6]),
    ("longitudinal_geo_mean", 2, [-2, 3], [nan, -math.sqrt(6.0)]),
    ("longitudinal_product", 3, [-2, -3, 4], [nan, nan, 24]),
    ("longitudinal_product", 3, [4, nan, 9], [4, nan, 36]),
    ("longitudinal_geo_mean", 3, [4, nan, 9], [4, nan, 6]),
    ("longitudinal_product", 1, [3, -0.0, 2], [3, nan, 2]),
    ("longitudinal_product", 2, [math.inf, 5], [nan, 5]),
]


@pytest.mark.parametrize("name,window,inputs,expected", EXPECTED)
def test_known_values(name, window, inputs, expected):
    got = series(name, window, inputs)
    want = np.array(expected, dtype=float)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got[~np.isnan(want)], want[~np.isnan(want)], rtol=1e-14)


def test_product_is_exp_of_the_log_sum():
    assert series("longitudinal_product", 3, [2, 3, 4])[-1] == 23.999999999999993


def test_overflow_and_underflow():
    prod = series("longitudinal_product", 10, [1e40] * 10)
    assert np.isfinite(prod[:7]).all() and np.isnan(prod[7:]).all()      # infinity is returned as NaN
    np.testing.assert_allclose(series("longitudinal_geo_mean", 10, [1e40] * 10), 1e40, rtol=1e-12)
    tiny = series("longitudinal_product", 10, [1e-40] * 10)
    assert 0.0 < tiny[7] < 1e-300 and (tiny[8:] == 0.0).all()


def test_window_counts_and_flags():
    op = lg.LongitudinalProduct(3, 2)
    rows = np.array([[0.0, -2.0], [-0.0, nan], [4.0, 3.0]])
    stream(op, rows)
    assert op._nobs.tolist() == [3, 2] and op._zero_count.tolist() == [2.0, 0.0] and op._neg_count.tolist() == [0.0, 1.0]
    assert op._zero_ring[:, 0].tolist() == [1, 1, 0] and op._sign_ring[:, 1].tolist() == [-1, 0, 1]
    assert op._valid_ring[:, 1].tolist() == [1, 0, 1] and op._ring[1, 1] == 0.0
    assert op._running_sum_log[1] == math.log(2.0) + math.log(3.0)
    assert op._inst_ready().tolist() == [True, True]
    stream(op, np.full((3, 2), nan))                         # three NaN rows empty the window
    assert not op._nobs.any() and not op._zero_count.any() and not op._neg_count.any()
    assert op._inst_ready().tolist() == [False, False] and (op._head, op._count) == (6, 3)
    ring = op._ring
    op._reset()
    assert op._ring is ring and (op._head, op._count) == (0, 0) and not op._running_sum_log.any()


def test_window_one_evicts_every_row():
    op = lg.LongitudinalGeoMean(1, 1)
    for v in (2.0, -3.0, 0.0, nan):
        stream(op, np.array([[v]]))
        assert op._nobs[0] <= 1 and op._neg_count[0] in (0.0, 1.0) and op._zero_count[0] in (0.0, 1.0)
    assert op._nobs[0] == 0


def test_do_update_and_hooks():
    op = lg.LongitudinalProduct(2, 2)
    assert op._do_update(np.array([2.0, 3.0])) == 0 and (op._head, op._count) == (1, 1)

    class Counting(lg.LongitudinalProduct):
        calls = 0

        def _do_update(self, x):
            Counting.calls += 1
            return super()._do_update(x)

    c = Counting(2, 1)
    assert stream(c, np.array([[2.0], [3.0]]))[:, 0].tolist() == [2.0, 6.0] and Counting.calls == 2

    class Failing(lg.LongitudinalProduct):
        def _do_update(self, x):
            return 3

    with pytest.warns(UserWarning, match="internal error"):
        assert np.isnan(stream(Failing(2, 1), np.array([[2.0]]))).all()


@pytest.mark.parametrize("name", NAMES)
def test_an_update_hook_replaced_on_the_instance_is_called(name):
    # Attribute lookup finds the instance's own hook before the class's, so
    # the row must go through it: its result and its return code count.
    op = make(name, 2, 1)
    calls = []
    original = op._do_update
    op._do_update = lambda x: calls.append(1) or original(x)
    assert_same(stream(op, np.array([[2.0], [3.0]])), stream(make(name, 2, 1), np.array([[2.0], [3.0]])))
    assert len(calls) == 2
    failing = make(name, 2, 1)
    failing._do_update = lambda x: 3
    with pytest.warns(UserWarning, match="internal error"):
        assert np.isnan(stream(failing, np.array([[2.0]]))).all()
    assert (failing._head, failing._nobs[0]) == (0, 0)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("x, out, msg", [
    (np.ones(2), np.empty(3), "x must have at least 3 entries"),
    (np.ones(3), np.empty(2), "out must have at least 3 entries"),       # refused before the row enters
    (np.ones(3), np.empty(3, np.float32), "out must be a C-contiguous float64"),
    (np.ones(3), np.empty(6)[::2], "out must be a C-contiguous float64"),
])
def test_rows_refused_for_their_buffers_leave_the_window_as_it_was(name, x, out, msg):
    op = make(name, 2, 3)
    op.compute([np.full(3, 2.0)], [], np.zeros(3, np.uint8), np.empty(3), 3)
    before = op.get_state()
    with pytest.raises(ValueError, match=msg):
        op.compute([x], [], np.zeros(3, np.uint8), out, 3)
    after = op.get_state()
    assert all(np.array_equal(after[k], before[k]) for k in before) and (op._head, op._count) == (1, 1)


# ------------------------------------------------------------ construction and registry

def test_registry_classes_and_documentation():
    reg = lg.LOGARITHMIC_ROTATIONS
    assert list(reg) == NAMES
    assert lg._WINDOW_SCHEMA == {"window": {"type": "int", "min": 1, "max": 10080}}
    for name, cls_name in OPS:
        cls = getattr(lg, cls_name)
        assert list(reg[name]) == ["factory", "schema"] and reg[name]["schema"] is lg._WINDOW_SCHEMA
        op = reg[name]["factory"](window=4, N_alloc=3, extra=1)
        assert type(op) is cls and op._name == name and op.arity == 1 and op.min_periods == 1 and op.stateful
        assert type(reg[name]["factory"](4, 3)) is cls
        with pytest.raises(TypeError):
            reg[name]["factory"](4, 3, 2)
        with pytest.raises(TypeError):
            cls(4, 3, extra=1)
        assert cls.__bases__ == (lg._LogarithmicBase,)
    assert lg._LogarithmicBase.__bases__ == (lg.LongitudinalStateMixin, lg.RotationBase)
    assert lg._LogarithmicBase._STATE_KEYS == ("ring", "valid_ring", "zero_ring", "sign_ring", "running_sum_log",
                                               "zero_count", "neg_count", "nobs", "head", "count")
    assert lg._LogarithmicBase._ARRAY_KEYS == ("ring", "running_sum_log")
    assert lg.LongitudinalProduct.__doc__ == "Rolling product over window W. O(1) per ticker via exp(sum(log(|x|)))."
    base = lg._LogarithmicBase(3, 2, extra=1)                   # the base passes further keywords on
    assert base._sign_ring.dtype == np.int8 and base._nobs.dtype == np.int64 and base._ring.shape == (3, 2)


def test_factory_looks_its_class_up_when_called(monkeypatch):
    class Other(lg.LongitudinalProduct):
        pass

    monkeypatch.setattr(lg, "LongitudinalProduct", Other)
    assert type(lg.LOGARITHMIC_ROTATIONS["longitudinal_product"]["factory"](2, 1)) is Other


@pytest.mark.parametrize("cls", [lg.LongitudinalProduct, lg.LongitudinalGeoMean, lg._LogarithmicBase])
def test_windows_refused_with_the_constructor_message(cls):
    for window in (0, 10081):
        with pytest.raises(ValueError) as err:
            cls(window, 10 ** 12)
        assert str(err.value) == f"Window {window} out of valid range [1, 10080]"
    assert cls(1, 2).window == 1 and cls(10080, 1).window == 10080


def test_batch_reference_plumbing(monkeypatch):
    op = lg.LongitudinalGeoMean(3, 2)
    data, result = object(), object()
    monkeypatch.setattr(refs, "longitudinal_geo_mean_batch_reference", lambda o, d: result if o is op else None)
    assert op.batch_reference(data) is result
    monkeypatch.delattr(refs, "longitudinal_geo_mean_batch_reference")
    with pytest.raises(ImportError):
        op.batch_reference(data)


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, universe = positive_panel(7, T=40, N=5)
    a = make(name, 6, 5)
    stream(a, x[:17], universe[:17])
    state = a.get_state()
    assert list(state) == list(lg._LogarithmicBase._STATE_KEYS) and (state["head"], state["count"]) == (17, 6)
    b = make(name, 6, 5)
    ring = b._ring
    b.set_state({k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in state.items()})
    assert b._ring is ring
    same_state(b.get_state(), state)
    assert_same(stream(a, x, universe, start=17), stream(b, x, universe, start=17))


def crafted_states():
    op = lg.LongitudinalProduct(3, 2)
    stream(op, np.array([[2.0, -1.0], [0.0, nan]]))
    good = op.get_state()

    def edit(key, index, value):
        s = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in good.items()}
        s[key][index] = value
        return s

    return good, [
        (edit("nobs", 0, 5), "nobs"),
        (edit("zero_count", 0, 0.0), "zero_count"),
        (edit("neg_count", 1, 0.0), "neg_count"),
        (edit("sign_ring", (0, 0), 0), "slot 0"),
        (edit("zero_ring", (1, 1), 1), "slot 1"),
        (edit("valid_ring", (0, 0), 2), "slot 0"),
        (edit("ring", (1, 1), 0.5), "slot 1"),
        (edit("ring", (0, 0), math.inf), "slot 0"),
        (edit("running_sum_log", 0, nan), "running_sum_log"),
        (dict(good, count=3), "count"),
        (dict(good, sign_ring=good["sign_ring"].astype(np.float64)), "dtype"),
        (dict(good, sign_ring=good["sign_ring"].astype(np.int64) * 200), "range"),
    ]


@pytest.mark.parametrize("case", range(12))
def test_set_state_refuses_crafted_states_before_changing_anything(case):
    good, cases = crafted_states()
    state, msg = cases[case]
    op = lg.LongitudinalProduct(3, 2)
    stream(op, np.full((4, 2), 3.0))
    before = op.get_state()
    with pytest.raises(ValueError, match=msg):
        op.set_state(state)
    same_state(op.get_state(), before)
    op.set_state(good)
    same_state(op.get_state(), good)


def test_slots_not_reached_must_be_empty():
    op = lg.LongitudinalProduct(3, 1)
    stream(op, np.array([[2.0]]))
    s = op.get_state()
    s["valid_ring"][2, 0], s["sign_ring"][2, 0], s["ring"][2, 0] = 1, 1, 0.5
    s["nobs"][0], s["running_sum_log"][0] = 2, s["running_sum_log"][0] + 0.5
    with pytest.raises(ValueError, match="not reached"):
        lg.LongitudinalProduct(3, 1).set_state(s)


def test_checkpoint_recover_and_resize():
    op = lg.LongitudinalGeoMean(3, 2)
    x = np.array([[2.0, 5.0], [4.0, -1.0], [8.0, 2.0]])
    stream(op, x)
    store = Store()
    op.checkpoint(store)
    other = lg.LongitudinalGeoMean(3, 2)
    assert other.recover(store) is True
    same_state(other.get_state(), op.get_state())
    op.resize(4)
    assert op._ring.shape == (3, 4) and op._sign_ring.dtype == np.int8 and op._nobs.shape == (4,)
    got = stream(op, np.array([[16.0, 3.0, 2.0, 9.0]]))[0]
    np.testing.assert_allclose(got, [8.0, -(6.0 ** (1 / 3)), 2.0, 9.0], rtol=1e-14)
    np.testing.assert_allclose(stream(other, np.array([[16.0, 3.0]]))[0], got[:2], rtol=0)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window,join", [(1, 5), (4, 2), (4, 20), (50, 12)])
def test_instruments_that_join_start_with_an_empty_window(name, window, join):
    # Growth in the middle of a run, whether the window is still filling or
    # already evicting: the old instruments go on as if nothing happened and
    # the new ones as on an instance started at the joining row.
    x, _ = positive_panel(12, T=40, N=6)
    big = make(name, window, 3)
    stream(big, x[:join, :3])
    big.resize(6)
    got = stream(big, x, start=join)
    assert_same(got[:, :3], stream(make(name, window, 3), x[:, :3])[join:])
    assert_same(got[:, 3:], stream(make(name, window, 3), x[join:, 3:]))


# ------------------------------------------------------------ kernels

def kernel_arrays(W=3, N=2):
    return dict(ring=np.zeros((W, N)), valid_ring=np.zeros((W, N), np.uint8), zero_ring=np.zeros((W, N), np.uint8),
                sign_ring=np.zeros((W, N), np.int8), zero_count=np.zeros(N), neg_count=np.zeros(N),
                nobs=np.zeros(N, np.int64), running_sum_log=np.zeros(N))


def test_kernels_by_keyword():
    a = kernel_arrays()
    for t, row in enumerate([[2.0, -4.0], [3.0, 0.0]]):
        assert lg._dispatch_update(x=np.array(row), N=2, W=3, pos=t, count=t, **a) == 0
    out = np.empty(2)
    args = dict(x=np.array([3.0, 1.0]), zero_count=a["zero_count"], neg_count=a["neg_count"], nobs=a["nobs"],
                running_sum_log=a["running_sum_log"], out=out, N=2, W=3)
    assert lg._dispatch_product_output(**args) == 0
    assert out[0] == pytest.approx(6.0) and out[1] == 0.0
    lg._dispatch_geo_mean_output(*args.values())
    assert out[0] == pytest.approx(math.sqrt(6.0))


@pytest.mark.parametrize("edit,msg", [
    (dict(pos=3), r"pos 3 out of range \[0, 3\)"),
    (dict(W=2), r"shape \(2, 2\)"),
    (dict(sign_ring=np.zeros((3, 2), np.uint8)), "int8"),
    (dict(nobs=np.zeros(1, np.int64)), "nobs must have at least 2"),
    (dict(ring=np.zeros((3, 2))[:, ::-1]), "C-contiguous"),
])
def test_update_kernel_refuses_before_writing(edit, msg):
    a = dict(kernel_arrays(), x=np.array([2.0, 3.0]), N=2, W=3, pos=0, count=0)
    a.update(edit)
    with pytest.raises(ValueError, match=msg):
        lg._dispatch_update(**a)
    assert not a["valid_ring"].any() and not np.asarray(a["nobs"]).any()


def test_output_kernels_refuse_short_vectors():
    out = np.full(3, 7.0)
    with pytest.raises(ValueError, match="zero_count must have at least 3"):
        lg._dispatch_product_output(np.ones(3), np.zeros(2), np.zeros(3), np.ones(3, np.int64), np.zeros(3), out, 3, 1)
    assert (out == 7.0).all()
    with pytest.raises(TypeError):
        lg._dispatch_product_output(np.ones(3), np.zeros(3), np.zeros(3), np.ones(3, np.int64), np.zeros(3), out, 3)


# ------------------------------------------------------------ through the evaluator

def test_evaluated_in_batches_with_saved_states():
    kit = evaluator_kit()
    x, universe = positive_panel(31, T=45, N=6)
    ops = {n: getattr(lg, c) for n, c in OPS}
    graph = lambda: kit.rot("longitudinal_geo_mean",  # noqa: E731
                            kit.rot("longitudinal_product", kit.feat("close"), kit.lit("int", 3)), kit.lit("int", 5))
    whole, batched, states, expected = evaluate_in_batches(ops, graph, x, universe, [11, 29])
    np.testing.assert_array_equal(batched, expected)
    assert np.isfinite(whole).any() and {s["count"] for s in states.values()} == {3, 5}
