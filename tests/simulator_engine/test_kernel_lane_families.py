"""Kernel-lane binders of the window families: every operator of a family
that binds takes the kernel lane, and what it computes there is what its
ordinary step computes, to the bit: weights, node outputs and states, over
NaN and infinite inputs, masked slots and warm-up rows, across a restore of
state between batches, after a growth of capacity, and when an evaluation
is cut off part-way (the state the lane writes back is the state the
ordinary steps leave)."""

from __future__ import annotations

import numpy as np
import pytest

from evaluator_kit import Entry, TestRegistry, assert_same_result, assert_same_states, feat, lane_panel, rot
from tallowmere.functions.rotations._boilerplate import RotationBase, _kernel_lane_eligible, _kernel_nogil_entries
from tallowmere.functions.rotations.longitudinal import (change_tallies, deltas, deques, dual_span, limits, regression,
                                                         span_kernels, ticks)
from tallowmere.simulator_engine import formula_runner as fr

FAMILIES = {"span_kernels": span_kernels.OW_ROTATIONS, "regression": regression.REGRESSION_ROTATIONS,
            "dual_span": dual_span.DUAL_SPAN_ROTATIONS, "ticks": ticks.TICK_ROTATIONS,
            "deltas": deltas.DELTA_ROTATIONS, "deques": deques.DEQUE_ROTATIONS, "limits": limits.LIMITS_ROTATIONS,
            "change_tallies": change_tallies.CHANGE_TALLIES_ROTATIONS}
# Left on the ordinary lane: the forward estimate's delay ring.
ORDINARY = {"longitudinal_forward_regression_y_est"}
# Windows short enough to fill within a batch, and apart, so that a kernel
# reading the wrong one shows.
PARAMS = {"window": 4, "window2": 3, "fast_window": 2, "signal_window": 3, "window_hist": 3,
          "limit": 0.3, "bound": 1.7, "change": 0.4, "factor": 0.6, "factor_min": 0.2, "scaling_factor": 1.5,
          "bucket_count": 4}

OPS = [pytest.param(family, name, id=name) for family, registry in FAMILIES.items() for name in registry
       if name not in ORDINARY]


def make(family, name, N):
    entry = FAMILIES[family][name]
    return entry["factory"](N_alloc=N, **{k: v for k, v in PARAMS.items() if k in entry["schema"]})


class FailsAtRow(RotationBase):
    """Passes its input on, and raises at row 6: the evaluation stops after
    the node below it stepped that row."""

    _name = "fails_at_row"
    arity = 1

    rows = 0

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        if self.rows == 6:
            raise RuntimeError("stopped at row 6")
        self.rows += 1
        output_buf[:N] = args[0][:N]
        return 0


def registry(family, name, N, made=None):
    def build(**_):
        return make(family, name, N) if made is None else made.pop(0)
    return TestRegistry([Entry(name, "rotation", build, None, True),
                         Entry("fails_at_row", "rotation", lambda **_: FailsAtRow(N_alloc=N))])


def arity(family, name):
    return FAMILIES[family][name].get("arity", 1)


def graph(family, name, depth=2):
    """`depth` nodes of the operator, each over the one below and, for a
    second input, the other feature."""
    g = feat("close")
    for _ in range(depth):
        g = rot(name, g, *[feat("volume")] * (arity(family, name) - 1))
    return g


def evaluate(family, name, x, universe, lane, depth=2, made=None, states=None, volume=None):
    """The graph over x and a second feature (made from x unless given), every node's output kept."""
    T, N = x.shape
    if volume is None:
        volume = np.roll(x, 1, axis=1) * 0.5 + np.linspace(0.0, 1.0, T * N).reshape(T, N)
    ctx = fr.EvaluationContext((x, volume), {"close": 0, "volume": 1}, universe=universe,
                               registry=registry(family, name, N, made))
    ctx._native_rotation_lane = lane
    ctx._collect_node_outputs = True
    return fr.evaluate(graph(family, name, depth), ctx, states)


def context(N, T=3):
    ctx = fr.EvaluationContext((np.zeros((T, N)),), {"close": 0})
    ctx.roster_veil = np.ones((T, N), np.uint8)
    return ctx


states_equal = assert_same_states


def rows(x, t, k, N):
    """Row t of the k data inputs an operator takes, the first N slots."""
    return [np.ascontiguousarray(x[t, :N] + j) for j in range(k)]


@pytest.fixture(params=[False, True], ids=["lock held", "lock given up"])
def nogil(request):
    """Kernel steps with the interpreter lock held, or given up around every step."""
    before = _kernel_nogil_entries(0.0 if request.param else None)
    yield
    _kernel_nogil_entries(before)


@pytest.mark.parametrize("family, name", OPS)
def test_the_kernel_lane_steps_the_family_as_the_ordinary_lane_does(family, name, nogil):
    x, universe = lane_panel(40, 9, 11, loc=1.0)
    x[:, 2] = np.round(x[:, 2])  # repeated values: ties in sorted windows, unchanged levels
    k = arity(family, name)
    assert _kernel_lane_eligible(make(family, name, 9), context(9), k, 9)
    whole = {lane: evaluate(family, name, x, universe, lane) for lane in (True, False)}
    assert_same_result(whole[True], whole[False])
    assert np.isfinite(whole[True].node_outputs["root.c0"]).any()
    # The same rows in two batches, the state restored in between.
    split = {}
    for lane in (True, False):
        first = evaluate(family, name, x[:17], universe[:17], lane)
        second = evaluate(family, name, x[17:], universe[17:], lane, states=first.states)
        split[lane] = (np.concatenate([first.weights, second.weights]), second.states)
    assert split[True][0].tobytes() == split[False][0].tobytes()
    for key in split[True][1]:
        states_equal(split[True][1][key], split[False][1][key])


@pytest.mark.parametrize("family, name", OPS)
def test_zeros_of_both_signs_and_ties_step_alike_in_either_lane(family, name):
    # Both features drawn from a few levels: zero extremes, medians and
    # denominators, equal values in every window; a lane that took the other
    # zero, or the other of two equal values, shows in the bits.
    rng = np.random.default_rng(7)
    x, volume = rng.choice([0.0, -0.0, 1.0, -1.0, 2.0, np.nan], size=(2, 30, 6))
    universe = np.ones((30, 6))
    whole = {lane: evaluate(family, name, x, universe, lane, volume=volume) for lane in (True, False)}
    assert_same_result(whole[True], whole[False])


@pytest.mark.parametrize("family, name", OPS)
def test_a_grown_instance_and_a_cut_off_evaluation_leave_the_same_state(family, name):
    x, universe = lane_panel(12, 7, 3, loc=1.0)
    k = arity(family, name)
    twins = {}
    for lane in (True, False):
        op = make(family, name, 4)
        ctx = context(4, T=5)
        for t in range(5):
            ctx.current_day_index = t
            op(*rows(x, t, k, 4), context=ctx)
        op.resize(7)
        op(*rows(x, 5, k, 7), context=context(7, T=6))  # sizes the base's buffers to the growth
        twins[lane] = op
    assert _kernel_lane_eligible(twins[True], context(7), k, 7)
    before = twins[True].get_state()
    for lane, op in twins.items():
        failing = rot("fails_at_row", graph(family, name, 1))
        ctx = fr.EvaluationContext((x, x + 1.0), {"close": 0, "volume": 1}, universe=universe,
                                   registry=registry(family, name, 7, made=[op]))
        ctx._native_rotation_lane = lane
        with pytest.raises(fr.FunctionExecutionError, match="stopped at row 6"):
            fr.evaluate(failing, ctx)
    with pytest.raises(AssertionError):  # rows 0 to 6 were stepped, and written back
        states_equal(before, twins[True].get_state())
    states_equal(twins[True].get_state(), twins[False].get_state())
    outputs = {lane: evaluate(family, name, x, universe, lane, depth=1, made=[op]) for lane, op in twins.items()}
    assert_same_result(outputs[True], outputs[False])
    states_equal(twins[True].get_state(), twins[False].get_state())


@pytest.mark.parametrize("module, cls, kw", [
    ("quantile", "CollectionMedian", {"q": float("nan")}), ("quantile", "CollectionPercentileLinear", {"q": 0.3}),
    ("quantile", "CollectionPercentileNearest", {"q": 0.5}), ("quantile", "CollectionPercentileLinear", {"q": 1.5}),
    ("quantile", "CollectionPercentileNearest", {"q": -0.2}), ("ratio", "CollectionMedianRatio", {}),
    ("ratio", "CollectionMeanMedianRatio", {}), ("ratio", "CollectionMedianMaxRatio", {}),
    ("ratio", "CollectionMinMedianRatio", {})])
def test_collection_sorting_classes_take_the_kernel_lane(module, cls, kw):
    from tallowmere.functions.rotations.collection import quantile, ratio

    op_cls = getattr({"quantile": quantile, "ratio": ratio}[module], cls)
    x, universe = lane_panel(30, 10, 7, loc=1.0)
    groups = np.tile(np.arange(x.shape[1]) % 3, (x.shape[0], 1)).astype(np.float64)
    groups[::4, 2] = np.nan
    assert _kernel_lane_eligible(op_cls(N_alloc=10, **kw), context(10), 2, 10)
    out = []
    for lane in (True, False):
        reg = TestRegistry([Entry("op", "rotation", lambda **_: op_cls(N_alloc=10, **kw))])
        ctx = fr.EvaluationContext((x, groups), {"close": 0, "group": 1}, universe=universe, registry=reg)
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        out.append(fr.evaluate(rot("op", feat("close"), feat("group")), ctx))
    assert_same_result(out[0], out[1])
    assert np.isfinite(out[0].weights).any()


def test_a_replaced_transcendental_kernel_keeps_the_ordinary_lane(monkeypatch):
    from tallowmere.functions.rotations.numerical import transcendental

    op = transcendental.NumericalLog(N_alloc=6)
    assert _kernel_lane_eligible(op, context(6), 1, 6)
    monkeypatch.setattr(transcendental, "_compute_inner_1", lambda *a: 0)
    assert not _kernel_lane_eligible(op, context(6), 1, 6)

    from tallowmere.functions.rotations.collection import fill

    op = fill.CollectionFillMean(N_alloc=6)
    assert _kernel_lane_eligible(op, context(6), 2, 6)
    monkeypatch.setattr(fill, "_compute_inner_2", lambda *a: 0)
    assert not _kernel_lane_eligible(op, context(6), 2, 6)


def test_a_refused_fraction_or_a_replaced_scratch_hook_keeps_the_ordinary_lane():
    from tallowmere.functions.rotations.collection import quantile, ratio

    class OwnScratch(quantile.CollectionPercentileLinear):
        def _ensure_scratch(self, N):
            return super()._ensure_scratch(N)

    class OwnMedianScratch(ratio.CollectionMedianRatio):
        def _ensure_scratch(self, N):
            return super()._ensure_scratch(N)

    assert not _kernel_lane_eligible(quantile.CollectionPercentileLinear(N_alloc=6, q=float("nan")), context(6), 2, 6)
    assert not _kernel_lane_eligible(OwnScratch(N_alloc=6, q=0.5), context(6), 2, 6)
    assert not _kernel_lane_eligible(OwnMedianScratch(N_alloc=6), context(6), 2, 6)


class Rising:
    """A parameter whose float conversion gives a larger value at each read."""

    def __init__(self, start, step):
        self.value, self.step = start, step

    def __float__(self):
        self.value += self.step
        return self.value


# The limit operators' parameters and one rising value for each (starting
# where the operator's rule bites on the lane panel); the tick variant code.
LIMIT_PARAMS = [("longitudinal_limit", "_limit", 0.0, 0.1), ("longitudinal_limit_change_target", "_limit", 0.0, 0.1),
                ("longitudinal_rate_limited", "_bound", 0.0, 0.05), ("longitudinal_rate_limited_target", "_change", 0.0, 0.1),
                ("longitudinal_lag_blend", "_factor", 0.0, 0.1),
                ("longitudinal_bucket_linear_lag_blend", "_factor_min", 0.0, 0.1),
                ("longitudinal_bucket_exp_lag_blend", "_scaling_factor", 1.0, 0.5),
                ("longitudinal_limit_dependent", "_limit", 0.0, 0.1),
                ("longitudinal_rate_limited_dependent_target", "_bound", 0.0, 0.05)]


@pytest.mark.parametrize("how", ["property", "float conversion"])
@pytest.mark.parametrize("name, attr, start, step", LIMIT_PARAMS)
def test_a_limit_parameter_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane(name, attr, start, step, how):
    # compute reads its parameters at every row; the kernel lane read them
    # once for the whole evaluation.
    x, universe = lane_panel(20, 6, 4, loc=1.0)
    cls = type(make("limits", name, 6))
    made = []
    for _ in range(4):  # two nodes, for each lane
        rising = Rising(start, step)
        if how == "property":
            made.append(type("Rising" + cls.__name__, (cls,), {
                attr: property(lambda self, r=rising: float(r), lambda self, v: None)})(window=4, N_alloc=6))
        else:
            made.append(make("limits", name, 6))
            setattr(made[-1], attr, rising)
    assert not _kernel_lane_eligible(made[0], context(6), arity("limits", name), 6)
    out = [evaluate("limits", name, x, universe, lane, made=made) for lane in (True, False)]
    assert_same_result(out[0], out[1])
    assert np.isfinite(out[0].weights).any()


def test_a_tick_variant_code_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane():
    codes = iter(range(10 ** 6))
    cls = ticks.LongitudinalCountUpticksPct
    alternating = type("Alternating", (cls,), {"_kind_code": property(lambda self: (0, 6)[next(codes) % 2])})
    x, universe = lane_panel(20, 6, 4, loc=1.0)
    assert not _kernel_lane_eligible(alternating(4, 6), context(6), 1, 6)
    out = [evaluate("ticks", "longitudinal_count_upticks_pct", x, universe, lane,
                    made=[alternating(4, 6), alternating(4, 6)]) for lane in (True, False)]
    assert_same_result(out[0], out[1])
    assert np.isfinite(out[0].weights).any()
    # The window likewise; one kept as a numpy integer converts alike at every row.
    own_window = type("OwnWindow", (cls,), {"window": property(lambda self: 4, lambda self, v: None)})
    assert not _kernel_lane_eligible(own_window(4, 6), context(6), 1, 6)
    assert _kernel_lane_eligible(cls(np.int64(4), 6), context(6), 1, 6)


def own_hook(cls, hook):
    return type("Own" + cls.__name__, (cls,), {hook: lambda self, *a: getattr(super(type(self), self), hook)(*a)})


@pytest.mark.parametrize("cls, hook", [
    (deques.LongitudinalMin, "_do_update"), (change_tallies.LongitudinalPctChangeMean, "_compute_pct_change"),
    (change_tallies.LongitudinalPctChangeStd, "_insert_pct"), (change_tallies.LongitudinalPctChangeMedian, "_compute_stat"),
    (span_kernels.LongitudinalMinRatio, "_finalize"), (span_kernels.LongitudinalMedianRatio, "_finalize"),
    (span_kernels.LongitudinalMeanRatio, "_finalize"), (span_kernels.LongitudinalMaxMinRange, "_finalize"),
    (span_kernels.LongitudinalMeanDeltaMaxMinRange, "_finalize"),
    (span_kernels.LongitudinalPrevChangeDelta, "_finalize")])
def test_a_class_with_its_own_step_hook_keeps_the_ordinary_lane(cls, hook):
    assert _kernel_lane_eligible(cls(4, 6), context(6), 1, 6)
    assert not _kernel_lane_eligible(own_hook(cls, hook)(4, 6), context(6), 1, 6)


def elementwise_cases():
    from tallowmere.functions.rotations.comparison import boolean, predicate, relational, versus_constant
    from tallowmere.functions.rotations.numerical import clip, combine, elementary, scale, transcendental, utility

    cases = []
    for module, param, values in [(scale, "scalar", (2.5, 0.0, -0.0, float("nan"))),
                                  (versus_constant, "value", (0.5, float("nan"))),
                                  (elementary, None, (None,)), (relational, None, (None,)),
                                  (boolean, None, (None,)), (predicate, None, (None,)), (clip, None, (None,)),
                                  (combine, None, (None,))]:
        for cls in sorted(name for name in dir(module) if isinstance(getattr(module, name), type)
                          and hasattr(getattr(module, name), "_name") and name != "RotationBase"):
            for v in values:
                kw = {} if v is None else {param: v}
                cases.append(pytest.param(getattr(module, cls), kw, id=f"{cls}-{v}"))
    cases.append(pytest.param(elementary.NumericalRound, {"decimal_places": 2}, id="NumericalRound-2"))
    cases.append(pytest.param(clip.NumericalClip, {"limit": 0.5}, id="NumericalClip-limit"))
    cases.append(pytest.param(clip.NumericalClipAbove, {"threshold": 0.1}, id="NumericalClipAbove-threshold"))
    cases.append(pytest.param(clip.NumericalFillNull, {"fill_value": -2.0}, id="NumericalFillNull-2"))
    cases.append(pytest.param(utility.NumericalAffine, {"a": 2.5, "b": -1.0}, id="NumericalAffine"))
    cases.append(pytest.param(transcendental.NumericalSignedPower, {"power": 0.5}, id="NumericalSignedPower"))
    cases += [pytest.param(getattr(transcendental, cls), {}, id=cls)
              for cls in ("NumericalExp", "NumericalLog", "NumericalSqrt", "NumericalArctanh", "NumericalSigmoid")]
    return cases


@pytest.mark.parametrize("cls, kw", elementwise_cases())
def test_element_wise_families_take_the_kernel_lane(cls, kw):
    x, universe = lane_panel(20, 8, 13, loc=0.2)
    x[3, :] = 0.0  # zeros: signs, reciprocals, divisions
    k = cls.arity
    assert _kernel_lane_eligible(cls(N_alloc=8, **kw), context(8), k, 8)
    out = []
    for lane in (True, False):
        reg = TestRegistry([Entry("op", "rotation", lambda **_: cls(N_alloc=8, **kw))])
        ctx = fr.EvaluationContext((x, np.roll(x, 1, axis=0)), {"close": 0, "volume": 1}, universe=universe,
                                   registry=reg)
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        out.append(fr.evaluate(rot("op", *[feat("close"), feat("volume")][:k]), ctx))
    assert_same_result(out[0], out[1])


# The host stand-ins made from operator tables, and the group fills:
# (package, module), and parameters that move the kernels off their defaults.
HOST_TABLES = [("collection", m) for m in ("clip", "fill", "moments", "normalize", "regression")] + [
    ("latitudinal", m) for m in ("fill", "normalize", "quantile", "rank", "ratio", "regression", "spread")]
HOST_PARAMS = {"CollectionClip": {"max_percent": 0.3}, "CollectionClipBySide": {"max_limit_long": 0.4},
               "CollectionLimitExtremeStd": {"k": 0.7}, "LatitudinalResize": {"scaledsize": 2.5},
               "LatitudinalResizeLongShort": {"scaledsize_long": 2.0, "scaledsize_short": 0.5},
               "LatitudinalPercentileLinear": {"percentile": 0.3}, "LatitudinalPercentileNearest": {"percentile": 0.7},
               "CollectionResize": {"scaledsize": 2.5}, "CollectionResizeBySide": {"scaledsize": 0.5},
               "CollectionResizeLongShort": {"scaledsize_long": 2.0, "scaledsize_short": 0.5}}


def host_table_classes():
    import importlib

    cases = []
    for package, module in HOST_TABLES:
        mod = importlib.import_module(f"tallowmere.functions.rotations.{package}.{module}")
        for name in sorted(dir(mod)):
            cls = getattr(mod, name)
            if isinstance(cls, type) and issubclass(cls, RotationBase) and "_name" in vars(cls):
                cases.append(pytest.param(cls, HOST_PARAMS.get(name, {}), id=f"{module}-{name}"))
    from tallowmere.functions.rotations.collection import fill

    cases.append(pytest.param(fill.CollectionFillInputMatrix, {"max_group": 3.0}, id="fill-offset-given"))
    return cases


def host_inputs(x):
    """Second values and group ids for a panel: ids 0 and 1, with NaN and
    negative ids (no group) among them."""
    T, N = x.shape
    second = np.roll(x, 1, axis=1) * 0.5 + np.linspace(0.0, 1.0, T * N).reshape(T, N)
    groups = np.tile(np.arange(N) % 2, (T, 1)).astype(np.float64)
    groups[::4, 1] = np.nan
    groups[1::5, 2] = -1.0
    return second, groups


def host_evaluate(cls, kw, x, universe, lane, made=None):
    second, groups = host_inputs(x)
    k = cls.arity
    names = ["close", "volume"][:k] if cls.__name__.startswith("Latitudinal") else ["close", "volume"][:k - 1] + ["group"]
    build = (lambda **_: cls(N_alloc=x.shape[1], **kw)) if made is None else (lambda **_: made.pop(0))
    ctx = fr.EvaluationContext((x, second, groups), {"close": 0, "volume": 1, "group": 2}, universe=universe,
                               registry=TestRegistry([Entry("op", "rotation", build)]))
    ctx._native_rotation_lane = lane
    ctx._collect_node_outputs = True
    return fr.evaluate(rot("op", *[feat(n) for n in names]), ctx)


@pytest.mark.parametrize("cls, kw", host_table_classes())
def test_host_table_operators_take_the_kernel_lane(cls, kw, nogil):
    for N, seed in ((12, 5), (33, 6)):  # the second, wider, grows the thread's working rows
        x, universe = lane_panel(24, N, seed, loc=0.5)
        x[:, 3] = np.round(x[:, 3])  # ties in sorted rows
        x[5, :] = 0.0  # a row of zeros: empty sides, zero sums and spreads
        assert _kernel_lane_eligible(cls(N_alloc=N, **kw), context(N), cls.arity, N)
        out = [host_evaluate(cls, kw, x, universe, lane) for lane in (True, False)]
        assert_same_result(out[0], out[1])
        assert np.isfinite(out[0].weights).any()


@pytest.mark.parametrize("module, cls, attr, value, error", [
    ("collection.clip", "CollectionClipPercentileLinearBothSides", "_p", 1.5, ValueError),
    ("latitudinal.quantile", "LatitudinalPercentileLinear", "_q", "half", TypeError),
    ("latitudinal.fill", "LatitudinalResize", "_scaledsize", None, TypeError),
    ("collection.fill", "CollectionResizeLongShort", "_scaledsize_short", "big", TypeError),
    ("collection.fill", "CollectionFillInputMatrix", "_max_group", "top", ValueError),
    ("collection.moments", "CollectionMean", "_which", 99, ValueError),
    ("numerical.clip", "NumericalClip", "_lower", "low", TypeError)])
def test_a_host_table_instance_its_compute_refuses_keeps_the_ordinary_lane(module, cls, attr, value, error):
    import importlib

    op_cls = getattr(importlib.import_module(f"tallowmere.functions.rotations.{module}"), cls)
    x, universe = lane_panel(6, 5, 2, loc=0.5)
    op = op_cls(N_alloc=5)
    setattr(op, attr, value)
    assert not _kernel_lane_eligible(op, context(5), op_cls.arity, 5)
    for lane in (True, False):
        with pytest.raises(fr.FunctionExecutionError) as caught:
            host_evaluate(op_cls, {}, x, universe, lane, made=[op])
        assert isinstance(caught.value.__cause__ or caught.value, error) or error.__name__ in str(caught.value)


# A window that a subclass gives through a property, one per family that
# binds, and the extreme ratios' selector; each reads a different value at
# a later row, as the ordinary step would see it.
OWN_WINDOW = [("deques", "longitudinal_max"), ("regression", "longitudinal_covariance"),
              ("regression", "longitudinal_composite_min_ratio"), ("regression", "longitudinal_amgm_order_delta"),
              ("regression", "longitudinal_slope")]


@pytest.mark.parametrize("family, name", OWN_WINDOW)
def test_a_window_read_otherwise_at_a_later_row_keeps_the_ordinary_lane(family, name):
    cls = type(make(family, name, 6))
    own = type("OwnWindow" + cls.__name__, (cls,), {"window": property(lambda self: 4, lambda self, v: None)})
    assert not _kernel_lane_eligible(own(4, 6), context(6), arity(family, name), 6)
    assert _kernel_lane_eligible(cls(np.int64(4), 6), context(6), arity(family, name), 6)


def test_an_extreme_selector_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane():
    # compute reads _stat_code at every row; the kernel lane read it once.
    cls = regression.LongitudinalCompositeMinRatio
    alternating = type("Alternating", (cls,), {"_stat_code": property(lambda self: self._head % 2)})
    x, universe = lane_panel(20, 6, 4, loc=1.0)
    assert not _kernel_lane_eligible(alternating(4, 6), context(6), 2, 6)
    out = [evaluate("regression", "longitudinal_composite_min_ratio", x, universe, lane,
                    made=[alternating(4, 6), alternating(4, 6)]) for lane in (True, False)]
    assert_same_result(out[0], out[1])
    plain = evaluate("regression", "longitudinal_composite_min_ratio", x, universe, False)
    assert np.isfinite(out[0].weights).any() and not np.array_equal(out[0].weights, plain.weights, equal_nan=True)
