"""The evaluator's kernel lane: families that bind their kernel are stepped
with every lookup resolved once per evaluation; weights, node outputs,
states, warnings and errors are those of the ordinary lane, to the bit, and
anything the ordinary step treats specially takes the ordinary step."""

from __future__ import annotations

import threading

import numpy as np
import pytest

from evaluator_kit import Entry, TestRegistry, assert_same_result, feat, lane_evaluate, lane_panel, lit, rot
from tallowmere import _onsite_reshapers as xf
from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible
from tallowmere.functions.rotations.latitudinal import moments
from tallowmere.functions.rotations.longitudinal import accumulators as acc
from tallowmere.simulator_engine import formula_runner as fr

WINDOW = [{"name": "window", "type": "int"}]
ACCUMULATORS = ["LongitudinalSum", "LongitudinalMean", "LongitudinalStd", "LongitudinalZscore",
                "LongitudinalTstat", "LongitudinalMeanOverVar", "LongitudinalInverseStd",
                "LongitudinalSumDivideScalar"]
MOMENTS = ["LatitudinalMean", "LatitudinalStd", "LatitudinalSkewness", "LatitudinalKurtosis", "LatitudinalMax",
           "LatitudinalCountPosNeg", "LatitudinalNormL2"]
TRANSFORMS = {"rank": xf.LatitudinalRank, "clip": xf.LatitudinalClipTransform, "demean": xf.LatitudinalDemean,
              "resize": xf.LatitudinalResize}


class ReplacedDriver(acc.LongitudinalMean):
    def _compute_sum_rotation(self, args, output_buf, N, dispatch_func):
        return super()._compute_sum_rotation(args, output_buf, N, dispatch_func)


class ReplacedAdvance(acc.LongitudinalStd):
    def _advance_window(self):
        super()._advance_window()


def registry(N, made=None):
    def sized(cls, **fixed):
        def make(**p):
            op = cls(N_alloc=N, **fixed, **p)
            if made is not None:
                made.append(op)
            return op
        return make

    entries = [Entry(name, "rotation", sized(getattr(acc, name)), WINDOW, True) for name in ACCUMULATORS]
    entries[-1] = Entry("LongitudinalSumDivideScalar", "rotation",
                        sized(acc.LongitudinalSumDivideScalar, scalar=2.5), WINDOW, True)
    entries += [Entry(name, "rotation", sized(getattr(moments, name))) for name in MOMENTS]
    entries += [Entry("ReplacedDriver", "rotation", sized(ReplacedDriver), WINDOW, True)]
    entries += [Entry("rank", "rotation", lambda **p: xf.LatitudinalRank()),
                Entry("clip", "rotation", lambda **p: xf.LatitudinalClipTransform(max_limit=0.2)),
                Entry("demean", "rotation", lambda **p: xf.LatitudinalDemean()),
                Entry("resize", "rotation", lambda **p: xf.LatitudinalResize(scaledsize=2.0))]
    return TestRegistry(entries)


def panel(T=50, N=11, seed=5):
    return lane_panel(T, N, seed, loc=3.0)


def chain(*names, window=4):
    g = feat("close")
    for name in names:
        g = rot(name, g, lit("int", window)) if name in ACCUMULATORS or name == "ReplacedDriver" else rot(name, g)
    return g


def evaluate(graph, x, universe, lane, roster_veil=None, made=None, states=None):
    result, seen = lane_evaluate(graph, x, universe, lane, registry(x.shape[1], made), states, roster_veil)
    return result, [(w.category, str(w.message)) for w in seen]


GRAPHS = [
    pytest.param(chain(*ACCUMULATORS[:4]), id="sum-mean-std-zscore"),
    pytest.param(chain(*ACCUMULATORS[4:]), id="tstat-mean_over_var-inverse_std-scalar"),
    pytest.param(chain("LongitudinalMean", *MOMENTS[:4]), id="moments"),
    pytest.param(chain("LongitudinalZscore", *MOMENTS[4:], "rank"), id="extremes-counts-norms-rank"),
    pytest.param(chain("LongitudinalTstat", "clip", "demean", "resize"), id="transforms"),
    pytest.param(chain("LongitudinalMean", "resize"), id="mean-resize"),
    pytest.param(rot("demean", rot("LongitudinalStd", rot("ReplacedDriver", feat("close"), lit("int", 3)),
                                   lit("int", 5))), id="replaced-driver"),
]


@pytest.mark.parametrize("veil", ["evaluator", "float with NaN rows", "strided uint8"])
@pytest.mark.parametrize("graph", GRAPHS)
def test_the_kernel_lane_gives_what_the_ordinary_lane_gives(graph, veil):
    x, universe = panel()
    roster_veil = None
    if veil == "float with NaN rows":
        roster_veil = universe.copy()
        roster_veil[5::6, 3] = np.nan  # from row 5 numpy's cast decides these rows, with its warning
    elif veil == "strided uint8":
        wide = np.zeros((x.shape[0], 2 * x.shape[1]), np.uint8)
        wide[:, ::2] = universe != 0
        roster_veil = wide[:, ::2]
    kernel, kernel_warnings = evaluate(graph, x, universe, True, roster_veil)
    ordinary, ordinary_warnings = evaluate(graph, x, universe, False, roster_veil)
    assert_same_result(kernel, ordinary)
    assert kernel_warnings == ordinary_warnings
    assert any("invalid value" in w[1] for w in kernel_warnings) == (veil == "float with NaN rows")
    assert np.isfinite(kernel.weights).any()


@pytest.mark.parametrize("lane", [True, False], ids=["kernel", "ordinary"])
def test_a_bool_veil_over_other_bytes_reads_them_as_true(lane):
    x, universe = panel()
    inside = universe != 0
    canonical, _ = evaluate(chain("LongitudinalMean", "demean"), x, universe, lane, inside.astype(np.uint8))
    as_bool = (inside.astype(np.uint8) * 3).view(np.bool_)  # 3 where inside, a true bool to numpy
    got, _ = evaluate(chain("LongitudinalMean", "demean"), x, universe, lane, as_bool)
    assert_same_result(got, canonical)
    assert np.isfinite(got.weights).any()


def test_rows_of_several_chunks_take_the_kernel_lane_to_the_same_bits():
    # The accumulators' lane step converts infinities and blanks inside its
    # chunked loop (64 slots a chunk): rows of two full chunks and a part.
    x, universe = panel(T=60, N=150, seed=8)
    graph = chain(*ACCUMULATORS, window=5)
    kernel, _ = evaluate(graph, x, universe, True)
    ordinary, _ = evaluate(graph, x, universe, False)
    assert_same_result(kernel, ordinary)
    assert np.isfinite(kernel.weights).any()


@pytest.mark.parametrize("name", ACCUMULATORS)
def test_signed_zeros_leave_both_lanes_alike(name):
    # Zero sums over a negative scalar give -0.0; a sum of squares that has
    # just overflowed gives an infinite variance, over which a negative mean
    # or deviation from the mean is -0.0 (column 0); a restored running sum
    # of -0.0 carries its sign into the next -0.0 (column 1). The lane's
    # blanking must keep those bits.
    rng = np.random.default_rng(21)
    x = rng.choice([0.0, -0.0, 1e160, -1e160, -1.0, 2.0, np.nan, np.inf], size=(40, 9))
    universe = np.ones_like(x)
    universe[rng.random(x.shape) < 0.2] = 0.0
    universe[:, :2] = 1.0
    x[:3, 0] = [-1e160, 1e160, -1.0]
    x[17:21, 1] = [np.nan, np.nan, np.nan, -0.0]
    N = x.shape[1]
    scalar = {"scalar": -2.0} if name == "LongitudinalSumDivideScalar" else {}
    reg = lambda: TestRegistry([Entry(name, "rotation", lambda **p: getattr(acc, name)(N_alloc=N, **scalar, **p),  # noqa: E731
                                      WINDOW, True)])
    graph = rot(name, feat("close"), lit("int", 3))
    runs = []
    for lane in (True, False):
        first = lane_evaluate(graph, x[:20], universe[:20], lane, reg())[0]
        states = {path: dict(st, running_sum=np.where(st["nobs"] == 0, -0.0, st["running_sum"]))
                  for path, st in first.states.items()}
        runs.append((first, lane_evaluate(graph, x[20:], universe[20:], lane, reg(), states)[0]))
    for kernel, ordinary in zip(*runs):
        assert_same_result(kernel, ordinary)
    weights = np.concatenate([r.weights for r in runs[0]])
    negative_zero = (weights == 0) & np.signbit(weights)
    assert negative_zero.any() == (name not in ("LongitudinalStd", "LongitudinalInverseStd"))


def test_batches_carry_the_kernel_lanes_state():
    x, universe = panel(T=40)
    graph = chain(*ACCUMULATORS)
    runs = {}
    for lane in (True, False):
        (first, st), _ = evaluate(graph, x[:17], universe[:17], lane)
        (second, st2), _ = evaluate(graph, x[17:], universe[17:], lane, states=st)
        runs[lane] = (np.concatenate([first, second]), st2)
    assert runs[True][0].tobytes() == runs[False][0].tobytes()
    for key in runs[True][1]:
        for k, v in runs[True][1][key].items():
            assert np.asarray(v).tobytes() == np.asarray(runs[False][1][key][k]).tobytes()


def test_a_veil_shorter_than_the_rows_fails_at_the_same_row():
    x, universe = panel(T=6)
    messages = []
    for lane in (True, False):
        with pytest.raises(fr.FunctionExecutionError) as info:
            evaluate(chain("LongitudinalMean", "LatitudinalMean"), x, universe, lane,
                     roster_veil=np.ones((3, x.shape[1]), np.uint8))
        messages.append(str(info.value))
    assert messages[0] == messages[1] and "failed at row 3" in messages[0]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
def test_a_matrix_veil_is_refused_by_both_lanes_alike():
    x, universe = panel(T=4)
    messages = []
    for lane in (True, False):
        with pytest.raises(fr.FunctionExecutionError) as info:
            evaluate(chain("LongitudinalMean"), x, universe, lane, roster_veil=np.asmatrix(universe != 0))
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert f"expects universe row shape ({x.shape[1]},), got (1, {x.shape[1]})" in messages[0]


@pytest.mark.parametrize("name", ["LongitudinalMean", "LongitudinalZscore", "LatitudinalMean"])
def test_an_instance_a_registry_gives_two_nodes_is_stepped_as_the_ordinary_lane_steps_it(name):
    """Each node steps the one instance; a lane that kept its state in C for one
    node lost the other's steps when it wrote it back."""
    from evaluator_kit import AddOp

    x, universe = panel(T=20)
    N = x.shape[1]
    op = getattr(acc, name, None) or getattr(moments, name)
    runs = []
    for lane in (True, False):
        shared = op(3, N) if name in ACCUMULATORS else op(N_alloc=N)
        reg = TestRegistry([Entry(name, "rotation", lambda **p: shared, WINDOW, True),
                            Entry("add", "rotation", lambda **p: AddOp(N_alloc=N))])
        node = rot(name, feat("close"), lit("int", 3))
        runs.append(lane_evaluate(rot("add", node, node), x, universe, lane, reg)[0])
    assert_same_result(runs[0], runs[1])


def test_the_step_locks_are_given_up_after_the_rows_and_after_a_failure():
    x, universe = panel(T=8)
    made = []
    evaluate(chain("LongitudinalStd", "LongitudinalMean"), x, universe, True, made=made)
    with pytest.raises(fr.FunctionExecutionError):
        evaluate(chain("LongitudinalZscore"), x, universe, True, roster_veil=np.ones((2, x.shape[1]), np.uint8),
                 made=made)
    ctx = fr.EvaluationContext((x,), {"close": 0}, universe=universe)
    ctx.roster_veil = np.ones(x.shape, np.uint8)
    free = []
    # From another thread: a lock still held by this one would refuse the lane there.
    worker = threading.Thread(target=lambda: free.extend(_kernel_lane_eligible(op, ctx, 1, x.shape[1]) for op in made))
    worker.start()
    worker.join()
    assert free == [True, True, True]


@pytest.mark.parametrize("make, eligible", [
    *[pytest.param(lambda c=name: getattr(acc, c)(4, 6), True, id=name) for name in ACCUMULATORS],
    *[pytest.param(lambda c=name: getattr(moments, c)(N_alloc=6), True, id=name) for name in MOMENTS],
    *[pytest.param(lambda c=cls: c(), True, id=name) for name, cls in TRANSFORMS.items()],
    pytest.param(lambda: ReplacedDriver(4, 6), False, id="replaced driver"),
    pytest.param(lambda: ReplacedAdvance(4, 6), False, id="replaced window advance"),
    pytest.param(lambda: acc.LongitudinalMean(np.int64(4), 6), False, id="numpy window"),
    pytest.param(lambda: acc.LongitudinalMean(4, 5), False, id="other width"),
    pytest.param(lambda: xf.PushWeightsTopBucket(), False, id="two-input transform"),
])
def test_which_instances_take_the_kernel_lane(make, eligible):
    ctx = fr.EvaluationContext((np.zeros((3, 6)),), {"close": 0})
    ctx.roster_veil = np.ones((3, 6), np.uint8)
    assert _kernel_lane_eligible(make(), ctx, 1, 6) is eligible


class _Alternating:
    """A scalar of its own kind: its conversion gives 1.0 or 2.0 by turns."""

    def __init__(self):
        self.calls = 0

    def __float__(self):
        self.calls += 1
        return 1.0 + self.calls % 2


# compute reads the scalar (and the window) at every row; the kernel lane
# read them once when it bound the instance, so a value read otherwise at a
# later row gave the lane other rows than the ordinary step.
READ_EACH_ROW = [
    pytest.param("LongitudinalSumDivideScalar", {"_scalar": property(lambda self: 1.0 + self._head % 2,
                                                                     lambda self, v: None)}, id="scalar property"),
    pytest.param("LongitudinalSum", {"window": property(lambda self: 4, lambda self, v: None)}, id="window property"),
]


@pytest.mark.parametrize("name, members", READ_EACH_ROW)
def test_a_parameter_read_otherwise_at_a_later_row_keeps_the_ordinary_step(name, members):
    cls = type("Own" + name, (getattr(acc, name),), members)
    ctx = fr.EvaluationContext((np.zeros((3, 6)),), {"close": 0})
    ctx.roster_veil = np.ones((3, 6), np.uint8)
    assert not _kernel_lane_eligible(cls(4, 6), ctx, 1, 6)
    x, universe = panel(T=16, N=6)
    reg = lambda: TestRegistry([Entry(name, "rotation", lambda **p: cls(N_alloc=6, **p), WINDOW, True)])  # noqa: E731
    out = [lane_evaluate(rot(name, feat("close"), lit("int", 4)), x, universe, lane, reg(), None, None)[0]
           for lane in (True, False)]
    assert_same_result(out[0], out[1])
    assert np.isfinite(out[0].weights).any()


def test_a_scalar_with_a_conversion_of_its_own_keeps_the_ordinary_step():
    ctx = fr.EvaluationContext((np.zeros((3, 6)),), {"close": 0})
    ctx.roster_veil = np.ones((3, 6), np.uint8)
    op = acc.LongitudinalSumDivideScalar(4, 6)
    op._scalar = _Alternating()
    assert not _kernel_lane_eligible(op, ctx, 1, 6)
    x, universe = panel(T=16, N=6)

    def build(**p):
        made = acc.LongitudinalSumDivideScalar(N_alloc=6, **p)
        made._scalar = _Alternating()
        return made
    name = "LongitudinalSumDivideScalar"
    out = [lane_evaluate(rot(name, feat("close"), lit("int", 4)), x, universe, lane,
                         TestRegistry([Entry(name, "rotation", build, WINDOW, True)]), None, None)[0]
           for lane in (True, False)]
    assert_same_result(out[0], out[1])
    assert np.isfinite(out[0].weights).any()


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
@pytest.mark.parametrize("n", [2**61, 2**63 - 1])
def test_a_row_width_no_buffer_can_hold_is_a_memory_error(name, n):
    # The scratch row of such a width is longer than any vector: the
    # library's length error escaped as a RuntimeError naming its routine.
    with pytest.raises(MemoryError):
        _kernel_lane_eligible(TRANSFORMS[name](), None, 1, n)


def test_a_head_near_the_integer_limit_takes_the_ordinary_step():
    op = acc.LongitudinalMean(3, 4)
    op._head = 2 ** 62
    ctx = fr.EvaluationContext((np.zeros((3, 4)),), {"close": 0})
    ctx.roster_veil = np.ones((3, 4), np.uint8)
    assert not _kernel_lane_eligible(op, ctx, 1, 4)


@pytest.mark.parametrize("cls", ["ratio.CollectionMeanRatio", "ratio.CollectionMinMaxRatio",
                                 "spread.CollectionMinDelta", "spread.CollectionMedianDelta"])
def test_factory_made_collection_classes_take_the_kernel_lane(cls):
    from tallowmere.functions.rotations.collection import ratio, spread  # noqa: F401

    module, name = cls.split(".")
    op_cls = getattr({"ratio": ratio, "spread": spread}[module], name)
    x, universe = panel(T=30)
    groups = np.tile(np.arange(x.shape[1]) % 3, (x.shape[0], 1)).astype(np.float64)
    groups[::5, 2] = np.nan
    reg = TestRegistry([Entry("op", "rotation", lambda **p: op_cls(N_alloc=x.shape[1]))])
    graph = rot("op", feat("close"), feat("group"))
    out = []
    for lane in (True, False):
        ctx = fr.EvaluationContext((x, groups), {"close": 0, "group": 1}, universe=universe, registry=reg)
        ctx._native_rotation_lane = lane
        out.append(np.asarray(fr.evaluate(graph, ctx).weights).tobytes())
    assert out[0] == out[1]
    ctx = fr.EvaluationContext((x,), {"close": 0})
    ctx.roster_veil = np.ones(x.shape, np.uint8)
    assert _kernel_lane_eligible(op_cls(N_alloc=x.shape[1]), ctx, 2, x.shape[1])


SHARED_INSTANCES_ACROSS_THREADS = """
import os, threading
import numpy as np
from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.functions.rotations.longitudinal import accumulators as acc
from tallowmere.simulator_engine import formula_runner as fr

T, N = 6, 5
x = np.arange(T * N, dtype=float).reshape(T, N)
rows_started = threading.Event()

class Signal(RotationBase):
    _name = "signal"
    arity = 1
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        rows_started.set()
        output_buf[:N] = 0.0
        return 0

class Sum3(RotationBase):
    _name = "sum3"
    arity = 3
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        output_buf[:N] = args[0][:N] + args[1][:N] + args[2][:N]
        return 0

class Registry:
    def __init__(self, made):
        self.made = made
    def has(self, name):
        return name in self.made
    def get_entry(self, name):
        return type("Entry", (), {"param_schema": [{"name": "window", "type": "int"}], "family": ""})()
    def get_function_version(self, name):
        return 1
    def has_state(self, name):
        return False
    def has_factory(self, name):
        return False
    def create_instance(self, name, **params):
        return self.made[name]()

# Window 1: no warm-up rows, so nothing waits for a step lock before the lanes open.
mean, std = acc.LongitudinalMean(1, N), acc.LongitudinalStd(1, N)
reg = Registry({"mean": lambda: mean, "std": lambda: std, "signal": lambda: Signal(N_alloc=N),
                "sum3": lambda: Sum3(N_alloc=N)})
leaf = {"type": "feature", "node": "close"}
def node(name):
    return {"type": "rotation", "node": name, "children": [leaf, {"type": "int", "node": 1}]}
graph = {"type": "rotation", "node": "sum3",
         "children": [{"type": "rotation", "node": "signal", "children": [leaf]}, node("mean"), node("std")]}
veiled = fr.EvaluationContext((x,), {"close": 0})
veiled.roster_veil = np.ones((T, N), np.uint8)
veiled.current_day_index = 0
holding, done = threading.Event(), []

def other():
    # Holds std's step lock and then steps mean, as a second evaluation whose
    # lane holds std does when it reaches its mean node.
    with std._step_lock:
        holding.set()
        rows_started.wait(60)
        mean(x[0].copy(), context=veiled)
    done.append("other")

def evaluation():
    holding.wait(60)
    fr.evaluate(graph, fr.EvaluationContext((x,), {"close": 0}, registry=reg))
    done.append("evaluation")

threads = [threading.Thread(target=f, daemon=True) for f in (other, evaluation)]
for t in threads:
    t.start()
for t in threads:
    t.join(20)
print(sorted(done), flush=True)
os._exit(0)
"""


def test_an_evaluation_never_waits_for_a_lock_while_its_lanes_hold_others(isolated):
    """A kernel lane held its instance's lock for all the rows while the
    evaluation waited for an instance another thread held: when that thread
    then stepped the first instance, each waited for the other for ever."""
    proc = isolated(SHARED_INSTANCES_ACROSS_THREADS, timeout=240)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "['evaluation', 'other']"


# The same graph, but the other thread takes sum3's lock only once the rows
# run (the lanes open and checked): rows_started is set by the first row's
# signal step, which then waits until the other thread holds the lock.
LOCK_TAKEN_DURING_THE_ROWS = SHARED_INSTANCES_ACROSS_THREADS.replace(
    """        rows_started.set()
        output_buf[:N] = 0.0""",
    """        if not rows_started.is_set():
            rows_started.set()
            holding.wait(60)
        output_buf[:N] = 0.0""").replace(
    """    with std._step_lock:
        holding.set()
        rows_started.wait(60)
        mean(x[0].copy(), context=veiled)""",
    """    rows_started.wait(60)
    with reg.made_sum3._step_lock:
        holding.set()
        mean(x[0].copy(), context=veiled)""").replace(
    """def evaluation():
    holding.wait(60)
""",
    """def evaluation():
""").replace(
    '"sum3": lambda: Sum3(N_alloc=N)})',
    '"sum3": lambda: reg.made_sum3})\nreg.made_sum3 = Sum3(N_alloc=N)')


def test_an_evaluation_gives_its_lanes_up_before_it_waits_for_a_lock_taken_during_the_rows(isolated):
    """The lanes were checked once, when they opened: a thread that took the
    lock of an instance the evaluation steps on the ordinary lane after that,
    and then stepped an instance a kernel lane held, waited for the
    evaluation while the evaluation waited for it, for ever."""
    assert LOCK_TAKEN_DURING_THE_ROWS.count("reg.made_sum3") == 3
    proc = isolated(LOCK_TAKEN_DURING_THE_ROWS, timeout=240)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "['evaluation', 'other']"


INTERRUPTS = [KeyboardInterrupt, SystemExit, GeneratorExit]


class Converting:
    """An integer whose conversion raises `exc` (only the first time when
    `once`: a Ctrl-C arrives once, so a path that drops it and tries again
    never sees it)."""

    def __init__(self, value, exc=None, once=False):
        self.value, self.exc, self.once = value, exc, once

    def __index__(self):
        exc = self.exc
        if exc is not None:
            if self.once:
                self.exc = None
            raise exc()
        return self.value


@pytest.mark.parametrize("exc", INTERRUPTS)
def test_an_interrupt_while_an_instance_binds_is_no_refusal(exc):
    """A failed read while the kernel lane binds leaves the instance to the
    ordinary step; an interrupt or exit raised there ends the evaluation."""
    from tallowmere.functions.rotations.longitudinal import deltas as dl

    ctx = fr.EvaluationContext((np.zeros((3, 6)),), {"close": 0})
    ctx.roster_veil = np.ones((3, 6), np.uint8)
    # The width the contract's checks read; the step count a lookback binder reads.
    for op, attr, value in [(acc.LongitudinalMean(4, 6), "_n_alloc", 6),
                            (dl.LongitudinalPctChange(4, 6), "_total_steps", 0)]:
        setattr(op, attr, Converting(value, exc))
        with pytest.raises(exc):
            _kernel_lane_eligible(op, ctx, 1, 6)
        setattr(op, attr, Converting(value, ValueError))
        assert _kernel_lane_eligible(op, ctx, 1, 6) is False
        setattr(op, attr, value)
        assert _kernel_lane_eligible(op, ctx, 1, 6) is True  # the step lock was given up


@pytest.mark.parametrize("exc", INTERRUPTS)
def test_an_interrupt_raised_once_while_binding_reaches_the_caller_of_evaluate(exc):
    x, universe = panel(T=12, N=5)
    made = []

    def width_interrupting_once(**p):
        op = acc.LongitudinalMean(N_alloc=5, **p)
        op._n_alloc = Converting(5, exc, once=True)
        made.append(op)
        return op

    reg = TestRegistry([Entry("LongitudinalMean", "rotation", width_interrupting_once, WINDOW, True)])
    with pytest.raises(exc):
        lane_evaluate(chain("LongitudinalMean"), x, universe, True, reg)
    assert made and made[0]._n_alloc.exc is None
