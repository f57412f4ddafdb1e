"""Exponentially weighted rotations: streaming rows against the whole-matrix
references and against independent formulas, alpha from a window, state,
kernels and the family registry."""

from __future__ import annotations

import math
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import tallowmere.functions.rotations.batch_references.longitudinal.decay_blend as refs
from tallowmere.functions.rotations.longitudinal import decay_blend as db

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from row_kit import stream  # noqa: E402
from window_kit import steps_in_own_buffer  # noqa: E402

REG = db.DECAY_BLEND_ROTATIONS
NAMES = list(REG)
CLASSES = {
    "longitudinal_decay_blend_span": "LongitudinalDecayBlendSpan",
    "longitudinal_decay_blend_halflife": "LongitudinalDecayBlendHalflife",
    "longitudinal_decay_blend_alpha": "LongitudinalDecayBlendAlpha",
    "longitudinal_ewm_std_span": "LongitudinalEwmStdSpan",
    "longitudinal_ewm_std_halflife": "LongitudinalEwmStdHalflife",
    "longitudinal_ewm_std_alpha": "LongitudinalEwmStdAlpha",
    "longitudinal_ewm_var_span": "LongitudinalEwmVarSpan",
    "longitudinal_ewm_var_halflife": "LongitudinalEwmVarHalflife",
    "longitudinal_ewm_var_alpha": "LongitudinalEwmVarAlpha",
}
REFERENCE = {"decay_blend": refs._decay_blend_mean_batch, "ewm_std": refs._ewm_std_batch,
             "ewm_var": refs._ewm_var_batch}


def kind(name):
    return next(k for k in REFERENCE if f"_{k}_" in name)


def random_panel(seed, T=80, N=9):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 2.0, size=(T, N)) * rng.choice([1.0, 1e6, 1e-6], size=(1, N))
    x[rng.random((T, N)) < 0.2] = np.nan
    x[rng.random((T, N)) < 0.04] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    x[10:25, 0] = 4.25          # a constant run
    x[:, 1] = np.nan            # an instrument that never trades
    x[30:50, 2] = np.nan        # a long gap
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, universe


def series(values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


# ------------------------------------------------------------ streaming = reference

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("window", [1, 2, 9, 400])
def test_streaming_equals_batch_reference_bit_for_bit(name, window):
    x, universe = random_panel(window)
    op = REG[name]["factory"](window, x.shape[1], alpha=0.3)
    got = stream(op, x, universe=universe)
    np.testing.assert_array_equal(got, REFERENCE[kind(name)](op._alpha, x, universe))
    veil = np.isfinite(universe) & (universe != 0)
    np.testing.assert_array_equal(got, np.where(veil, op.batch_reference(x), np.nan))


def direct(alpha, x, what):
    """The definitions, from scratch: weights (1 - alpha) ** age over the
    valid values so far, the weighted mean and variance, and the deviation's
    correction 1 - sum over the n valid values of alpha**2 (1-alpha)**(2k)."""
    lam = 1.0 - alpha
    T, N = x.shape
    out = np.full((T, N), np.nan)
    for i in range(N):
        for t in range(T):
            if np.isnan(x[t, i]):
                continue
            past = [(lam ** (t - s), x[s, i]) for s in range(t + 1) if not np.isnan(x[s, i])]
            w = np.array([p[0] for p in past])
            v = np.array([p[1] for p in past])
            m = (w * v).sum() / w.sum()
            var = max((w * v * v).sum() / w.sum() - m * m, 0.0)
            if what == "decay_blend":
                out[t, i] = m
            elif what == "ewm_var":
                out[t, i] = var
            elif len(v) > 1:
                c = sum(alpha ** 2 * lam ** (2 * k) for k in range(len(v)))
                sd = math.sqrt(var / (1.0 - c)) if 1.0 - c > 0 else math.sqrt(var)
                out[t, i] = sd
    return out


@pytest.mark.parametrize("what", list(REFERENCE))
@pytest.mark.parametrize("alpha", [0.05, 0.5, 0.9])
def test_streaming_matches_the_definitions(what, alpha):
    rng = np.random.default_rng(3)
    x = rng.normal(5.0, 2.0, size=(40, 3))
    x[rng.random(x.shape) < 0.25] = np.nan
    op = REG[f"longitudinal_{what}_alpha"]["factory"](5, 3, alpha=alpha)
    got = stream(op, x)
    want = direct(alpha, x, what)
    ok = ~np.isnan(want)
    np.testing.assert_allclose(got[ok], want[ok], rtol=1e-9, atol=1e-12)
    # NaN where the definition has none only for a deviation of exactly 0
    assert np.isnan(got[~ok]).all()


def test_mean_and_variance_agree_with_pandas_ewm():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(60, 4))
    x[rng.random(x.shape) < 0.2] = np.nan
    frame = pd.DataFrame(x).ewm(alpha=0.2, adjust=True, ignore_na=False)
    valid = ~np.isnan(x)
    mean = stream(db.LongitudinalDecayBlendAlpha(5, 4, alpha=0.2), x)
    var = stream(db.LongitudinalEwmVarAlpha(5, 4, alpha=0.2), x)
    np.testing.assert_allclose(mean[valid], frame.mean().to_numpy()[valid], rtol=1e-12)
    np.testing.assert_allclose(var[valid], frame.var(bias=True).to_numpy()[valid], rtol=1e-8, atol=1e-14)
    assert np.isnan(mean[~valid]).all() and np.isnan(var[~valid]).all()


# ------------------------------------------------------------ known values

def test_worked_example():
    x = series([1.0, 3.0, np.nan, 2.0])
    var, std = db.LongitudinalEwmVarAlpha(4, 1), db.LongitudinalEwmStdAlpha(4, 1)
    v, s = stream(var, x)[:, 0], stream(std, x)[:, 0]
    np.testing.assert_allclose(v, [0.0, 0.888889, np.nan, 0.264463], atol=5e-7)
    np.testing.assert_allclose(s, [np.nan, 1.137070, np.nan, 0.627391], atol=5e-7)
    for op in (var, std):
        st_ = op.get_state()
        assert (st_["S"][0], st_["Q"][0], st_["Z"][0]) == (1.4375, 3.1875, 0.6875)
    assert std.get_state()["count"].tolist() == [3] and var.get_state()["count"].tolist() == [0]
    assert stream(db.LongitudinalDecayBlendAlpha(4, 1), x)[:, 0].tolist()[:2] == [1.0, 7.0 / 3.0]


@pytest.mark.parametrize("cls,window,v", [(db.LongitudinalDecayBlendSpan, 10, -0.42219041157635356),
                                           (db.LongitudinalDecayBlendHalflife, 7, 0.8386164475050616)])
def test_a_fresh_slot_returns_its_value_through_the_weights(cls, window, v):
    op = cls(window, 1)
    want = (v * op._alpha) / op._alpha
    assert want != v and stream(op, series([v]))[0, 0] == want


def test_missing_rows_age_the_history_and_output_nan():
    op = db.LongitudinalDecayBlendAlpha(3, 2, alpha=0.4)
    out = stream(op, np.array([[2.0, np.nan], [6.0, np.nan], [np.nan, np.nan]]))
    assert np.isnan(out[2]).all() and np.isnan(out[:, 1]).all()
    S, Z = op._S[0], op._Z[0]
    assert op._S[1] == 0.0 and op._Z[1] == 0.0       # only NaN: still fresh
    lam, u = 0.6, 5.0
    got = stream(op, np.array([[u, 1.5]]))[0]
    assert got[0] == (u * 0.4 + S * lam) / (Z * lam + 0.4)
    assert abs(got[1] - 1.5) < 1e-15
    st_ = db.LongitudinalEwmStdAlpha(3, 1)
    stream(st_, series([1.0, np.nan, np.nan]))
    assert st_._count.tolist() == [1]


@pytest.mark.parametrize("op", [db.LongitudinalEwmVarSpan(1, 1), db.LongitudinalEwmVarAlpha(5, 1, alpha=1.0),
                                db.LongitudinalEwmStdSpan(1, 1), db.LongitudinalDecayBlendSpan(1, 1)])
def test_alpha_one_keeps_only_the_newest_value(op):
    out = stream(op, series([1.0, 4.0, np.nan, -2.0]))[:, 0]
    if "std" in op._name:
        assert np.isnan(out).all()
    elif "var" in op._name:
        np.testing.assert_array_equal(out, [0.0, 0.0, np.nan, 0.0])
    else:
        np.testing.assert_array_equal(out, [1.0, 4.0, np.nan, -2.0])


@pytest.mark.parametrize("alpha", [0.05, 0.3, 2 / 3, 0.999, 1.0 - 1e-12, 1.0])
def test_deviation_correction_settles_without_changing_a_bit(alpha):
    # Past some valid count the deviation stops forming lambda**(2n); the
    # reference forms it on every row. Long series carry every slot across
    # that count, gaps included, so both must still agree to the bit.
    rng = np.random.default_rng(11)
    x = rng.normal(2.0, 3.0, size=(1200, 3))
    x[rng.random(x.shape) < 0.1] = np.nan
    x[:, 2] = np.where(np.isnan(x[:, 2]), np.nan, 0.25)     # constant: zero deviations
    op = db.LongitudinalEwmStdAlpha(5, 3, alpha=alpha)
    got = stream(op, x)
    assert op._count.min() > 500
    want = refs._ewm_std_batch(alpha, x)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("alpha,values,negative", [
    (1.0, [-0.0], False),                              # fresh sums: -0 * alpha + 0 is +0
    (1.0, [-3.0, -0.0], True),                         # -3 * 0 is -0, and -0 + -0 stays -0
    (1.0, [-3.0, np.nan, -0.0], True),                 # a missing row keeps the -0 sum
    (1.0, [-3.0, 0.0], False),
    (0.5, [-1e-300] + [np.nan] * 100 + [-0.0], True),  # the sum underflows to -0, not +0
    (0.5, [1e-300] + [np.nan] * 100 + [-0.0], False),
    (0.5, [-1e-300] + [np.nan] * 100 + [0.0], False),
])
def test_the_sign_of_a_zero_mean_follows_the_sums(alpha, values, negative):
    # The row, the kernel called directly and the reference all carry the
    # sign of zero through the same additions.
    x = series(values)
    got = stream(db.LongitudinalDecayBlendAlpha(3, 1, alpha=alpha), x)[-1, 0]
    S, Z, out = np.zeros(1), np.zeros(1), np.empty(1)
    for v in values:
        db._dispatch_decay_blend_mean(np.array([v]), S, Z, out, 1, alpha, 1.0 - alpha)
    ref = refs._decay_blend_mean_batch(alpha, x)[-1, 0]
    assert got == 0.0 == out[0] == ref
    assert np.signbit(got) == np.signbit(out[0]) == np.signbit(ref) == negative


def test_constant_series_never_gives_a_negative_variance():
    x = np.full((50, 3), 0.1) * np.array([1.0, 3.0, 1e8])
    var = stream(db.LongitudinalEwmVarHalflife(7, 3), x)
    std = stream(db.LongitudinalEwmStdHalflife(7, 3), x)
    assert (var >= 0.0).all() and (var <= 1e-14 * x * x).all()
    assert np.isnan(std[var == 0.0]).all()
    mean = stream(db.LongitudinalDecayBlendHalflife(7, 3), x)
    np.testing.assert_allclose(mean, x, rtol=1e-14)


@pytest.mark.parametrize("name", ["longitudinal_decay_blend_alpha", "longitudinal_ewm_var_alpha",
                                  "longitudinal_ewm_std_alpha"])
def test_a_gap_long_enough_to_underflow_the_weights_empties_the_sums(name):
    # 1100 halvings take every sum below the smallest subnormal: S, Q and Z
    # reach exactly 0, so the mean and variance start again as a fresh slot
    # does, while the deviation keeps counting the values seen before.
    x = series([3.0, -1.0, 2.0] + [np.nan] * 1100 + [5.0, 7.0])
    op = REG[name]["factory"](3, 1, alpha=0.5)
    got = stream(op, x[:-2])
    assert np.isnan(got[3:]).all()
    state = op.get_state()
    assert all(state[k].tolist() == [0.0] for k in ("S", "Q", "Z") if k in state)
    tail = stream(op, x[-2:])
    if "std" in name:
        assert op._count.tolist() == [5]
    else:
        np.testing.assert_array_equal(tail, stream(REG[name]["factory"](3, 1, alpha=0.5), x[-2:]))
    whole = np.concatenate([got, tail])
    want = REFERENCE[kind(name)](0.5, x)
    assert whole.tobytes() == np.asarray(want, dtype=np.float64).tobytes()


# ------------------------------------------------------------ alpha and constructors

def test_alpha_from_a_window():
    assert db._alpha_from_span(10) == 2 / 11 and db._alpha_from_span(3) == 0.5
    assert db._alpha_from_halflife(1) == 0.5
    assert db._alpha_from_halflife(2) == 0.2928932188134524
    assert db._alpha_from_span(-1) == math.inf and db._alpha_from_span(0) == 2.0
    assert db._alpha_from_halflife(0) == 1.0
    assert db._alpha_from_span(2.7) == db._alpha_from_span(2) and db._alpha_from_span(-0.5) == 2.0
    assert db._alpha_from_span(np.int64(10)) == 2 / 11 and db._alpha_from_span(True) == 1.0
    for bad, exc in [(None, TypeError), ("3", TypeError), (2 ** 31, OverflowError),
                     (-2 ** 31 - 1, OverflowError), (10 ** 30, OverflowError), (math.inf, OverflowError),
                     (math.nan, ValueError)]:
        with pytest.raises(exc):
            db._alpha_from_span(bad)
        with pytest.raises(exc):
            db._alpha_from_halflife(bad)
    assert db._alpha_from_span(2 ** 31 - 1) > 0.0


@pytest.mark.parametrize("name", NAMES)
def test_operator_fields_and_classes(name):
    op = REG[name]["factory"](20, 4)
    cls = getattr(db, CLASSES[name])
    assert type(op) is cls and op._name == name and op.arity == 1 and op.stateful is True
    variance = "ewm" in name
    assert cls.__bases__ == ((db._DecayBlendVarianceBase,) if variance else (db._DecayBlendBase,))
    keys = ("S", "Q", "Z", "count") if variance else ("S", "Z")
    assert cls._STATE_KEYS == keys == cls._ARRAY_KEYS
    assert op.min_periods == (2 if "std" in name else 1)
    with pytest.raises(AttributeError):
        op.min_periods = 3
    alpha = {"span": 2 / 21, "halflife": db._alpha_from_halflife(20), "alpha": 0.5}[name.rsplit("_", 1)[1]]
    assert op._alpha == alpha and op._lambda == 1.0 - alpha and op.window == 20
    for k in keys:
        a = getattr(op, "_" + k)
        assert a.shape == (4,) and a.flags.c_contiguous and not a.any()
        assert a.dtype == (np.int64 if k == "count" else np.float64)
    assert not hasattr(op, "_RESIZE_FILL_VALUES") and not hasattr(op, "_CORE_ARRAY_KEYS")


def test_family_bases():
    assert db._DecayBlendBase.__bases__ == (db.LongitudinalStateMixin, db.RotationBase)
    assert db._DecayBlendBase._STATE_KEYS == () == db._DecayBlendBase._ARRAY_KEYS
    assert db._DecayBlendVarianceBase.__bases__ == (db._DecayBlendBase,)
    base = db._DecayBlendBase(5, 3, 0.25, min_periods=4, ignored=1)
    assert (base._alpha, base._lambda, base.min_periods, base._n_alloc) == (0.25, 0.75, 4, 3)
    var = db._DecayBlendVarianceBase(5, 3, 0.25, 6)
    assert var.min_periods == 6 and var._Q.shape == (3,) and var._count.dtype == np.int64


@pytest.mark.parametrize("make,msg", [
    (lambda: db.LongitudinalDecayBlendSpan(0, 2), "Window 0 out of valid range [1, 10080]"),
    (lambda: db.LongitudinalEwmStdHalflife(10081, 2), "Window 10081 out of valid range [1, 10080]"),
    (lambda: db.LongitudinalDecayBlendAlpha(0, 2, alpha=0.0), "Window 0 out of valid range [1, 10080]"),
    (lambda: db.LongitudinalDecayBlendAlpha(5, 2, alpha=0.0), "Alpha 0.0 out of valid range (0, 1]"),
    (lambda: db.LongitudinalEwmVarAlpha(5, 2, 1.5), "Alpha 1.5 out of valid range (0, 1]"),
    (lambda: db.LongitudinalEwmStdAlpha(5, 2, alpha=-1), "Alpha -1 out of valid range (0, 1]"),
    (lambda: db.LongitudinalEwmStdAlpha(5, 2, alpha=math.nan), "Alpha nan out of valid range (0, 1]"),
])
def test_constructor_refusals(make, msg):
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == msg


def test_constructor_conversions_and_keywords():
    assert db.LongitudinalDecayBlendAlpha(5, 2, alpha=1)._lambda == 0.0
    assert db.LongitudinalDecayBlendAlpha(1, 2, alpha=1.0)._alpha == 1.0
    assert db.LongitudinalEwmStdSpan(1, 2)._alpha == 1.0
    assert db.LongitudinalEwmStdSpan(10080, 2)._alpha == 2 / 10081
    span = db.LongitudinalDecayBlendSpan(5, 2, alpha=0.9, min_periods=7, anything="x")
    assert span._alpha == 2 / 6 and span.min_periods == 1
    with pytest.raises(TypeError):
        db.LongitudinalDecayBlendSpan(None, 2)       # the alpha formula refuses it, not the range
    with pytest.raises(OverflowError):
        db.LongitudinalEwmVarHalflife(2 ** 40, 2)
    with pytest.raises(TypeError):
        db.LongitudinalDecayBlendSpan(5, 2, 0.3)
    with pytest.raises(TypeError):
        db.LongitudinalEwmStdAlpha(5, 2, "0.5")
    with pytest.raises(TypeError):
        db.LongitudinalDecayBlendSpan(5, None)
    # the alpha classes' window is checked and kept but changes nothing
    x, _ = random_panel(5, T=30, N=3)
    np.testing.assert_array_equal(stream(db.LongitudinalEwmStdAlpha(1, 3, 0.3), x),
                                  stream(db.LongitudinalEwmStdAlpha(10080, 3, 0.3), x))


# ------------------------------------------------------------ state

@pytest.mark.parametrize("name", NAMES)
def test_state_round_trip_continues_exactly(name):
    x, _ = random_panel(7, T=40, N=5)
    a, b = REG[name]["factory"](6, 5), REG[name]["factory"](6, 5)
    stream(a, x[:17])
    state = a.get_state()
    assert list(state) == list(type(a)._STATE_KEYS)
    state["S"][:] = 99.0                            # a copy, not a view
    state = a.get_state()
    ids = {k: id(getattr(b, "_" + k)) for k in state}
    b.set_state(state)
    assert {k: id(getattr(b, "_" + k)) for k in state} == ids
    np.testing.assert_array_equal(stream(a, x, start=17), stream(b, x, start=17))


def test_reset_returns_every_slot_to_fresh_in_place():
    op = db.LongitudinalEwmStdAlpha(3, 2, 0.3)
    stream(op, np.array([[1.0, 2.0], [3.0, 5.0]]))
    ids = [id(getattr(op, a)) for a in ("_S", "_Q", "_Z", "_count")]
    op._reset()
    assert [id(getattr(op, a)) for a in ("_S", "_Q", "_Z", "_count")] == ids
    assert not (op._S.any() or op._Q.any() or op._Z.any() or op._count.any())
    np.testing.assert_array_equal(stream(op, np.array([[1.0, 2.0], [3.0, 5.0]])),
                                  stream(db.LongitudinalEwmStdAlpha(3, 2, 0.3), np.array([[1.0, 2.0], [3.0, 5.0]])))
    mean = db.LongitudinalDecayBlendSpan(3, 1)
    stream(mean, series([4.0]))
    mean._reset()
    assert mean._S[0] == 0.0 and mean._Z[0] == 0.0


@pytest.mark.parametrize("name", ["longitudinal_ewm_std_alpha", "longitudinal_decay_blend_span"])
def test_resize_keeps_old_slots_and_starts_new_ones_fresh(name):
    x, _ = random_panel(8, T=30, N=6)
    big = REG[name]["factory"](4, 3)
    stream(big, x[:12, :3])
    big.resize(6)
    assert big._n_alloc == 6 and big._output_buf.shape == (6,) and big._S.shape == (6,)
    old = REG[name]["factory"](4, 3)
    stream(old, x[:12, :3])
    got = stream(big, x, start=12)
    np.testing.assert_array_equal(got[:, :3], stream(old, x[:, :3], start=12))
    np.testing.assert_array_equal(got[:, 3:], stream(REG[name]["factory"](4, 3), x[:, 3:], start=12))
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 6 to 5"):
        big.resize(5)


def test_variance_resize_grows_q_and_count_left_out_of_the_array_keys():
    class Narrow(db.LongitudinalEwmStdAlpha):
        _ARRAY_KEYS = ("S", "Z")
    op = Narrow(4, 2, 0.5)
    stream(op, series([1.0, 3.0, 4.0, 2.0, 7.0, 5.0]).reshape(3, 2))
    q, c = op._Q.copy(), op._count.copy()
    op.resize(4)
    assert op._Q.tolist() == q.tolist() + [0.0, 0.0] and op._count.tolist() == c.tolist() + [0, 0]
    assert op._Q.dtype == np.float64 and op._count.dtype == np.int64 and op._S.shape == (4,)


def bad_states():
    op = db.LongitudinalEwmStdAlpha(3, 2, 0.4)
    stream(op, np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 4.0]]))
    good = op.get_state()

    def edit(**kw):
        s = dict(good)
        s.update(kw)
        return s
    missing = dict(good)
    del missing["Q"]
    return good, [
        ("short S", edit(S=np.zeros(1)), ValueError, "shape"),
        ("2-D Z", edit(Z=np.zeros((1, 2))), ValueError, "shape"),
        ("count as floats", edit(count=np.array([1.5, 2.0])), ValueError, "dtype"),
        ("S as strings", edit(S=np.array(["a", "b"])), ValueError, "dtype"),
        ("negative count", edit(count=np.array([-1, 2])), ValueError, "negative"),
        # weights are sums of alpha * lambda**k: within [0, 1] whatever the values
        ("NaN weight", edit(Z=np.array([np.nan, 0.5])), ValueError, "'Z'"),
        ("negative weight", edit(Z=np.array([0.5, -0.25])), ValueError, "'Z'"),
        ("weight above one", edit(Z=np.array([1.5, 0.5])), ValueError, "'Z'"),
        ("infinite weight", edit(Z=np.array([np.inf, 0.5])), ValueError, "'Z'"),
        ("missing key", missing, ValueError, "missing key 'Q'"),
        ("not a mapping", [1, 2], TypeError, "mapping"),
    ]


@pytest.mark.parametrize("case", range(len(bad_states()[1])))
def test_set_state_refuses_bad_states_before_changing_anything(case):
    good, cases = bad_states()
    label, state, exc, msg = cases[case]
    op = db.LongitudinalEwmStdAlpha(3, 2, 0.4)
    op.set_state(good)
    with pytest.raises(exc, match=msg):
        op.set_state(state)
    after = op.get_state()
    for k in good:
        np.testing.assert_array_equal(after[k], good[k], err_msg=label)


@pytest.mark.parametrize("name", NAMES)
def test_a_restored_weight_outside_zero_to_one_is_refused(name):
    # A NaN weight would leave the slot NaN for good (NaN * lambda stays NaN).
    op = REG[name]["factory"](4, 2)
    stream(op, np.array([[1.0, 2.0], [3.0, 5.0]]))
    good = op.get_state()
    with pytest.raises(ValueError, match="'Z'"):
        op.set_state(dict(good, Z=np.array([0.5, np.nan])))
    np.testing.assert_array_equal(op.get_state()["Z"], good["Z"])
    op.set_state(dict(good, Z=np.array([0.0, 1.0])))  # the bounds themselves


@pytest.mark.parametrize("name", ["longitudinal_ewm_std_alpha", "longitudinal_ewm_var_alpha"])
def test_sums_an_overflow_left_nan_still_restore(name):
    # With alpha 1 (lambda 0) the infinite square sum times 0 is NaN at the next row.
    op = REG[name]["factory"](3, 1, alpha=1.0)
    stream(op, series([1e200, 1.0]))
    state = op.get_state()
    assert np.isnan(state["Q"]).all()
    twin = REG[name]["factory"](3, 1, alpha=1.0)
    twin.set_state(state)
    np.testing.assert_array_equal(stream(twin, series([2.0, 3.0])), stream(op, series([2.0, 3.0])))


@pytest.mark.parametrize("alpha", [np.float32(0.01), np.float32(0.2), np.float16(0.3), np.float64(0.07)])
@pytest.mark.parametrize("name", ["longitudinal_decay_blend_alpha", "longitudinal_ewm_std_alpha"])
def test_a_numpy_scalar_alpha_decays_in_doubles_and_its_states_restore(name, alpha):
    # lambda is 1 - alpha in doubles: a float32 lambda would not add up to 1
    # with alpha, and the weights of a long run would settle above 1.
    op = REG[name]["factory"](5, 2, alpha=alpha)
    assert type(op._lambda) is float and op._lambda == 1.0 - float(alpha)
    x = np.ones((3000, 2))
    x[::7, 1] = np.nan
    got = stream(op, x)
    assert op._Z.max() <= 1.0
    np.testing.assert_array_equal(got, REFERENCE[kind(name)](op._alpha, x))
    twin = REG[name]["factory"](5, 2, alpha=alpha)
    twin.set_state(op.get_state())
    np.testing.assert_array_equal(stream(twin, x[:50]), stream(op, x[:50]))


def test_set_state_converts_lists_and_kinds_to_the_kernels_layout():
    op = db.LongitudinalEwmStdAlpha(3, 2, 0.4)
    op.set_state({"S": [1, 2], "Q": [3.0, 4.0], "Z": np.array([0.5, 0.25], np.float32), "count": [2, 1]})
    assert op._S.dtype == np.float64 and op._count.dtype == np.int64 and op._Z.flags.c_contiguous
    assert stream(op, series([1.0, 2.0]).reshape(1, 2)).shape == (1, 2)


def test_hand_edited_fields_are_refused_by_the_row_not_read_out_of_bounds():
    for attr, value, msg in [("_S", np.zeros(2), "S"), ("_Z", np.zeros(4, np.float32), "Z"),
                             ("_count", np.zeros(4), "count"), ("_Q", np.zeros((4, 1)), "Q"),
                             ("_n_alloc", 9, "at least 9"), ("_alpha", "x", "real number")]:
        op = db.LongitudinalEwmStdAlpha(3, 4)
        setattr(op, attr, value)
        with pytest.raises((ValueError, TypeError), match=msg):
            op.compute([np.ones(4)], None, None, op._output_buf, 4)


# ------------------------------------------------------------ kernels

def kernel_args(kind_, N=3):
    a = dict(x=np.array([1.0, np.nan, 3.0])[:N], S=np.zeros(N))
    if kind_ != "mean":
        a["Q"] = np.zeros(N)
    a["Z"] = np.zeros(N)
    if kind_ == "std":
        a["count"] = np.zeros(N, np.int64)
    a.update(out=np.full(N + 1, 7.0), N=N, alpha=0.5, lambda_=0.5)
    return a


def test_kernels_by_keyword_write_n_outputs_only():
    a = kernel_args("mean")
    assert db._dispatch_decay_blend_mean(**a) is None
    np.testing.assert_array_equal(a["out"], [1.0, np.nan, 3.0, 7.0])
    assert a["Z"].tolist() == [0.5, 0.0, 0.5]
    b = kernel_args("std")
    db._dispatch_ewm_std(*b.values())
    assert b["count"].tolist() == [1, 0, 1] and np.isnan(b["out"][:3]).all()
    c = kernel_args("var")
    db._dispatch_ewm_var(**c)
    np.testing.assert_array_equal(c["out"], [0.0, np.nan, 0.0, 7.0])
    for n in (0, -4):
        d = kernel_args("std")
        d["N"] = n
        db._dispatch_ewm_std(**d)
        assert not d["S"].any() and (d["out"] == 7.0).all()


@pytest.mark.parametrize("change,exc,msg", [
    (lambda a: a.pop("count"), TypeError, "missing required argument: 'count'"),
    (lambda a: a.update(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda a: a.update(x=[1.0, 2.0, 3.0]), TypeError, "numpy array"),
    (lambda a: a.update(S=np.zeros(3, np.float32)), ValueError, "float64"),
    (lambda a: a.update(count=np.zeros(3, np.int32)), ValueError, "int64"),
    (lambda a: a.update(Q=np.zeros((6,))[::2]), ValueError, "C-contiguous"),
    (lambda a: a["Z"].setflags(write=False), ValueError, "writeable"),
    (lambda a: a.update(N=4), ValueError, "at least 4"),
    (lambda a: a.update(N=2.0), TypeError, "integer"),
    (lambda a: a.update(N=2 ** 70), OverflowError, "64-bit"),
    (lambda a: a.update(alpha="x"), TypeError, "real number"),
])
def test_kernel_refuses_bad_arguments_before_writing(change, exc, msg):
    a = kernel_args("std")
    change(a)
    with pytest.raises(exc, match=msg):
        db._dispatch_ewm_std(**a)
    assert not a.get("count", np.zeros(1)).any() and (a["out"] == 7.0).all()


# ------------------------------------------------------------ registry and plumbing

def test_registry_and_schemas():
    assert NAMES == list(CLASSES)
    window = {"window": {"type": "int", "min": 1, "max": 10080}}
    assert db._WINDOW_SCHEMA == window
    assert db._WINDOW_ALPHA_SCHEMA == {**window, "alpha": {"type": "float", "min": 1e-15, "max": 1.0, "default": 0.5}}
    assert list(db._WINDOW_ALPHA_SCHEMA["alpha"]) == ["type", "min", "max", "default"]
    for name, entry in REG.items():
        assert list(entry) == ["factory", "schema"]
        schema = db._WINDOW_ALPHA_SCHEMA if name.endswith("_alpha") else db._WINDOW_SCHEMA
        assert entry["schema"] is schema
    f = REG["longitudinal_decay_blend_alpha"]["factory"]
    assert f(20, 8)._alpha == 0.5 and f(20, 8, alpha=0.2)._alpha == 0.2 and f(20, 8, 0.3)._alpha == 0.3
    assert f(window=20, N_alloc=8, scaling_factor=9.0)._alpha == 0.5
    assert f(20, N_alloc=8)._n_alloc == 8
    span = REG["longitudinal_decay_blend_span"]["factory"]
    for bad in [lambda: span(20, 8, 0.3), lambda: span(20), lambda: f(20, 8, 0.3, 4),
                lambda: f(20, 8, 0.3, alpha=0.4), lambda: span(20, 8, window=3)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(ValueError, match=r"^Alpha 2 out of valid range \(0, 1\]$"):
        f(20, 8, alpha=2)
    assert [k for k in dir(db) if k.startswith("_dispatch_")] == [
        "_dispatch_decay_blend_mean", "_dispatch_ewm_std", "_dispatch_ewm_var"]
    assert db.np is np


def test_batch_reference_plumbing(monkeypatch):
    op = db.LongitudinalEwmVarHalflife(4, 2)
    seen = []
    monkeypatch.setattr(refs, "_ewm_var_batch", lambda a, d: seen.append((a, d)) or "result")
    data = object()
    assert op.batch_reference(data) == "result" and seen == [(op._alpha, data)]
    monkeypatch.delattr(refs, "_ewm_var_batch")
    with pytest.raises(ImportError, match="cannot import name '_ewm_var_batch'"):
        op.batch_reference(data)
    assert op.compute([np.ones(2)], None, None, op._output_buf, 99) == 0   # N is not read


def test_evaluated_with_saved_states_between_batches():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, lit, rot
    from tallowmere.simulator_engine import formula_runner as fr

    x, universe = random_panel(12, T=40, N=6)
    N = x.shape[1]
    reg = TestRegistry([Entry(name, "rotation", (lambda c: lambda **p: c(N_alloc=N, **p))(getattr(db, cls)),
                              [{"name": "window", "type": "int"}], stateful=True)
                        for name, cls in CLASSES.items()])
    graph = lambda: rot("longitudinal_ewm_std_span", rot("longitudinal_decay_blend_halflife",  # noqa: E731
                                                         feat("close"), lit("int", 3)), lit("int", 6))

    def run(rows, states=None):
        return fr.evaluate(graph(), fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows],
                                                         registry=reg), states)
    whole, _ = run(slice(None))
    first, states = run(slice(0, 17))
    as_lists = {k: {kk: vv.tolist() for kk, vv in v.items()} for k, v in states.items()}
    second, _ = run(slice(17, None), as_lists)
    np.testing.assert_array_equal(first, whole[:17])
    # These states carry no "count": the evaluator counts no consumed rows,
    # so the later batch blanks its warm-up rows again; the rest continues
    # the whole run exactly (the sums survive the round trip through lists).
    warm = fr._compute_graph_warmup_rows(graph(), reg)
    assert 0 < warm < 17 and np.isnan(second[:warm]).all()
    np.testing.assert_array_equal(second[warm:], whole[17 + warm:])


@settings(max_examples=60, deadline=None)
@given(data=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12),
                       elements=st.one_of(st.floats(-1e6, 1e6, width=32),
                                          st.sampled_from([np.nan, np.inf, -np.inf, 0.0]))),
       alpha=st.floats(1e-3, 1.0), which=st.sampled_from(NAMES))
def test_streaming_equals_batch_on_generated_series(data, alpha, which):
    op = REG[which]["factory"](5, data.shape[1], alpha=alpha)
    np.testing.assert_array_equal(stream(op, data), op.batch_reference(data))


@pytest.mark.parametrize("name", NAMES)
def test_a_row_stepped_in_its_own_output_buffer(name):
    x, _ = random_panel(5, T=40, N=7)
    x[3:9, 6] = [0.0, -0.0, 0.0, -0.0, 0.0, -0.0]
    steps_in_own_buffer(REG[name]["factory"](4, 7), REG[name]["factory"](4, 7), x)
