"""The evaluator's native rotation lane: instances whose class keeps the
rotation base's call and a native compute are stepped by the evaluator
itself; the results, states, warnings and errors are those of the ordinary
call, which every other instance keeps."""

from __future__ import annotations


import numpy as np
import pytest

from evaluator_kit import (AddOp, Entry, NegOp, TestRegistry, assert_same_result, assert_same_states, feat, lane_evaluate,
                           lane_panel, lit, rot)
from tallowmere.functions.rotations._boilerplate import RotationBase, _native_lane_eligible
from tallowmere.functions.rotations.latitudinal import clip, moments
from tallowmere.functions.rotations.numerical import transcendental
from tallowmere.functions.rotations.longitudinal import (accumulators, change_tallies, decay_blend, deltas,
                                                         deques)
from tallowmere.simulator_engine import formula_runner as fr

WINDOW = [{"name": "window", "type": "int"}]


class EveryThirdRowFails(deques.LongitudinalMax):
    """A deque whose update reports a failure on every third row: its native
    compute turns that into the base's all-NaN output and warning."""

    def __init__(self, window, N_alloc):
        super().__init__(window, N_alloc)
        self.calls = 0

    def _do_update(self, x):
        super()._do_update(x)
        self.calls += 1
        return 1 if self.calls % 3 == 0 else 0


class PythonMean(accumulators.LongitudinalMean):
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)


class PythonCall(accumulators.LongitudinalMean):
    def __call__(self, *args, context=None):
        return super().__call__(*args, context=context)


class NoCompute(RotationBase):
    _name = "no_compute"
    arity = 1


def registry(N):
    def sized(cls):
        return lambda **p: cls(N_alloc=N, **p)

    entries = [
        Entry("longitudinal_mean", "rotation", sized(accumulators.LongitudinalMean), WINDOW, True),
        Entry("longitudinal_zscore", "rotation", sized(accumulators.LongitudinalZscore), WINDOW, True),
        Entry("longitudinal_pct_change", "rotation", sized(deltas.LongitudinalPctChange), WINDOW, True),
        Entry("longitudinal_median_delta", "rotation", sized(deltas.LongitudinalMedianDelta), WINDOW, True),
        Entry("longitudinal_ewm_std_span", "rotation", sized(decay_blend.LongitudinalEwmStdSpan), WINDOW, True),
        Entry("longitudinal_pct_change_median", "rotation",
              sized(change_tallies.LongitudinalPctChangeMedian), WINDOW, True),
        Entry("failing_max", "rotation", sized(EveryThirdRowFails), WINDOW, True),
        Entry("python_mean", "rotation", sized(PythonMean), WINDOW, True),
        Entry("clip_band", "rotation", lambda **p: clip.LatitudinalClipPercentileLinearBothSides(N_alloc=N, p=0.1)),
        Entry("latitudinal_mean", "rotation", lambda **p: moments.LatitudinalMean(N_alloc=N)),
        Entry("neg", "rotation", NegOp),
        Entry("add", "rotation", AddOp),
        Entry("no_compute", "rotation", lambda **p: NoCompute(N_alloc=N)),
    ]
    return TestRegistry(entries)


def panel(T=60, N=9, seed=3):
    return lane_panel(T, N, seed, loc=10.0)


def mixed_graph():
    w = lambda n: lit("int", n)  # noqa: E731
    close = feat("close")
    return rot("add", rot("latitudinal_mean", rot("neg", rot("clip_band", rot(
                   "longitudinal_zscore", rot("longitudinal_mean", close, w(3)), w(6))))),
               rot("add", rot("longitudinal_ewm_std_span", rot("longitudinal_pct_change", close, w(2)), w(4)),
                   rot("add", rot("longitudinal_median_delta", rot("failing_max", close, w(4)), w(5)),
                       rot("longitudinal_pct_change_median", rot("python_mean", close, w(3)), w(3)))))


def evaluate(graph, x, universe, lane, states=None, roster_veil=None):
    result, seen = lane_evaluate(graph, x, universe, lane, registry(x.shape[1]), states, roster_veil)
    return result, [(w.category, str(w.message), w.filename, w.lineno) for w in seen]


@pytest.mark.parametrize("veil", ["evaluator", "float universe", "float with NaN", "uint8 strided", "float fractions",
                                  "float beyond int32"])
def test_both_lanes_give_the_same_outputs_states_and_warnings(veil):
    x, universe = panel()
    roster_veil = None
    if veil == "float universe":
        roster_veil = universe.copy()
    elif veil == "float with NaN":
        roster_veil = universe.copy()
        roster_veil[::7, 2] = np.nan  # numpy's cast warns on these rows
    elif veil == "float fractions":
        # Differences that truncate, wrap in the byte or lie beyond a byte.
        roster_veil = universe.copy()
        roster_veil[:, 3] *= 0.5
        roster_veil[:, 5] *= 300.5
        roster_veil[:, 6] *= 1.9
        roster_veil[1::4, 3] = -0.0
    elif veil == "float beyond int32":
        roster_veil = universe.copy()
        roster_veil[::5, 1] = 3e9  # numpy's cast warns on these rows
    elif veil == "uint8 strided":
        wide = np.zeros((x.shape[0], 2 * x.shape[1] + 3), np.uint8)
        wide[:, ::2][:, :x.shape[1]] = (universe != 0)
        roster_veil = wide[:, ::2]
    native, native_warnings = evaluate(mixed_graph(), x, universe, True, roster_veil=roster_veil)
    python, python_warnings = evaluate(mixed_graph(), x, universe, False, roster_veil=roster_veil)
    assert_same_result(native, python)
    assert native_warnings == python_warnings
    assert any("internal error, outputting NaN" in w[1] for w in native_warnings)
    assert any("invalid value" in w[1] for w in native_warnings) == (veil in ("float with NaN", "float beyond int32"))
    assert np.isfinite(native.weights).any()


def test_both_lanes_agree_across_batches_with_saved_states():
    x, universe = panel(T=50)
    graph = mixed_graph()
    states = {}
    for lane in (True, False):
        (first, st), _ = evaluate(graph, x[:23], universe[:23], lane)
        (second, st2), _ = evaluate(graph, x[23:], universe[23:], lane, states=st)
        states[lane] = (np.concatenate([first, second]), st2)
    assert states[True][0].tobytes() == states[False][0].tobytes()
    assert_same_states(states[True][1], states[False][1])


def test_a_native_compute_that_raises_fails_the_same_way():
    x, universe = panel(T=5)
    graph = rot("no_compute", feat("close"))
    errors = []
    for lane in (True, False):
        with pytest.raises(fr.FunctionExecutionError) as info:
            evaluate(graph, x, universe, lane)
        errors.append((str(info.value), type(info.value.__cause__), str(info.value.__cause__)))
    assert errors[0] == errors[1]
    assert "failed at row 0" in errors[0][0] and errors[0][1] is RuntimeError


def test_a_context_without_a_usable_veil_fails_the_same_way():
    x, universe = panel(T=4)
    graph = rot("longitudinal_mean", feat("close"), lit("int", 2))
    messages = []
    for lane in (True, False):
        with pytest.raises(fr.FunctionExecutionError) as info:
            evaluate(graph, x, universe, lane, roster_veil=np.ones((2, x.shape[1])))
        messages.append(str(info.value))
    assert messages[0] == messages[1] and "out of bounds for roster_veil with 2 rows" in messages[0]


@pytest.mark.parametrize("instance, native", [
    (accumulators.LongitudinalMean(3, 4), True),
    (deltas.LongitudinalPctChange(2, 4), True),
    (decay_blend.LongitudinalEwmStdSpan(3, 4), True),
    (change_tallies.LongitudinalPctChangeMedian(3, 4), True),
    (moments.LatitudinalMean(N_alloc=4), True),
    (transcendental.NumericalSqrt(N_alloc=4), True),   # a function-like native compute
    (EveryThirdRowFails(3, 4), True),           # a Python hook inside a native compute
    (PythonMean(3, 4), False),                  # compute written in Python
    (PythonCall(3, 4), False),                  # __call__ written in Python
    (NegOp(N_alloc=4), False),
])
def test_which_instances_take_the_native_lane(instance, native):
    assert _native_lane_eligible(instance) is native


def test_an_instance_that_shadows_compute_takes_the_python_lane():
    op = accumulators.LongitudinalMean(3, 4)
    calls = []

    def compute(args, nan_masks, combined_nan_mask, output_buf, N):
        calls.append(args)
        return type(op).compute(op, args, nan_masks, combined_nan_mask, output_buf, N)

    op.compute = compute
    assert not _native_lane_eligible(op)


def test_a_python_compute_gets_fresh_lists_and_masks_every_row():
    x, universe = panel(T=6)
    seen = []

    class Keeper(accumulators.LongitudinalMean):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            seen.append((args, nan_masks))
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    reg = TestRegistry([Entry("keeper", "rotation", lambda **p: Keeper(N_alloc=x.shape[1], **p), WINDOW, True)])
    ctx = fr.EvaluationContext((x,), {"close": 0}, universe=universe, registry=reg)
    fr.evaluate(rot("keeper", feat("close"), lit("int", 2)), ctx)
    assert len({id(a) for a, _ in seen}) == len(seen) == 6
    assert len({id(m[0]) for _, m in seen}) == 6


FRESH = """
import sys, types
import numpy as np
from tallowmere.simulator_engine import formula_runner as fr

class Neg:
    _name = "neg"
    arity = 1
    stateful = False
    min_periods = 0

    def __call__(self, x, context=None):
        return -np.asarray(x)

class Registry:
    def has(self, name): return name == "neg"
    def get_entry(self, name):
        return types.SimpleNamespace(name=name, function_type="rotation", stateful=False, family="",
                                     param_schema=None, function_version=1)
    def get_function_version(self, name): return 1
    def has_state(self, name): return False
    def has_factory(self, name): return False
    def create_instance(self, name, **params): return Neg()

assert "tallowmere.functions.rotations" not in sys.modules
g = {"type": "rotation", "node": "neg", "children": [{"type": "feature", "node": "close"}]}
out = fr.evaluate(g, fr.EvaluationContext([np.arange(6.0).reshape(3, 2)], {"close": 0}, registry=Registry()))
print(np.asarray(out).tolist())
"""


def test_a_process_that_imported_only_the_evaluator_runs_its_own_operators(isolated):
    proc = isolated(FRESH)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "[[-0.0, -1.0], [-2.0, -3.0], [-4.0, -5.0]]"


def test_a_float_veil_excludes_as_its_byte_rule_says():
    # A float64 veil excludes where the low byte of 1 - v (truncated) is not
    # zero: the same rows as a uint8 veil u with 1 - u holding those bytes.
    x, universe = panel()
    rng = np.random.default_rng(5)
    veil = rng.choice([0.0, 1.0, 0.5, 1.9, -0.0, -254.5, -0.75, 1.0 - 2.0 ** -40], size=universe.shape)
    veil[:, 0] = 1.0
    excluded = (1.0 - veil).astype(np.int32).astype(np.uint8)
    as_bytes = (1 - excluded.astype(np.int64)).astype(np.uint8)
    for lane in (True, False):
        got, got_warnings = evaluate(mixed_graph(), x, universe, lane, roster_veil=veil)
        want, want_warnings = evaluate(mixed_graph(), x, universe, lane, roster_veil=as_bytes)
        assert_same_result(got, want)
        assert got_warnings == want_warnings
        assert np.isfinite(got.weights).any()
