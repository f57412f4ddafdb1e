"""What the 59 element-wise operators (numerical: scale, elementary,
transcendental; comparison: versus_constant, relational, predicate,
boolean) share: their class surface, the compute hook's arguments and
vectors, N, the rotation base around them, the released interpreter lock,
and evaluation through the operator store and the evaluator in batches."""

from __future__ import annotations

import array
import pathlib
import re
import sys
import threading

import numpy as np
import pytest

from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.functions._pivot_faults import RotationArityError

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from elementwise_kit import MASKED, MODULES, Ctx, Rising, assert_bits, module, operator_classes, row  # noqa: E402

OPS = operator_classes()
IDS = [cls.__name__ for _, cls in OPS]
OWN_INIT = {"NumericalRound", "NumericalSignedPower"}


def test_every_catalog_row_of_the_seven_modules_has_its_class():
    rows = {e["name"]: e for e in OPERATOR_ROSTER.values() if e["module_path"] in MODULES.values()}
    assert len(OPS) == len(rows) == 59
    assert {c._name: (c.__module__, c.__name__) for _, c in OPS} == {
        n: (e["module_path"], e["class_name"]) for n, e in rows.items()}


@pytest.mark.parametrize("short,cls", OPS, ids=IDS)
def test_class_surface(short, cls):
    m = module(short)
    assert cls.__bases__ == (m.RotationBase,) and cls.__doc__ is None and cls.__module__ == m.__name__
    assert cls.__name__ == "".join(p.title() for p in cls._name.split("_")).replace("1P", "1p")
    assert cls.arity == (2 if cls.__name__ in ("ComparisonPasteurize", "ComparisonAnd", "ComparisonOr")
                         or short == "relational" else 1)
    own = set(vars(cls)) - {"__module__", "__doc__", "__qualname__"}
    expected = {"_name", "arity", "compute"}
    if short in ("scale", "versus_constant") or cls.__name__ in OWN_INIT:
        expected.add("__init__")
    if cls.__name__ == "NumericalRound":
        expected.add("_param_schema")
    assert own == expected
    op = cls(N_alloc=4, anything="ignored")
    assert op._n_alloc == 4 and op.warnings == [] and op._output_buf.shape == (4,)
    assert op.stateful is False and op.min_periods == 0 and op.get_state() == {}
    assert op.set_state({"anything": 1}) is None and op.resize(9) is None and op.recover(None) is True
    assert op.checkpoint(None) is None and op.batch_reference is None


def test_module_documentation():
    assert module("versus_constant").__doc__ == "Scalar relational comparison rotations."
    assert module("relational").__doc__ == "Binary relational comparison rotations: lt, le, gt, ge, eq, ne."
    assert module("predicate").__doc__ == ("Predicate comparison rotations: is_null, is_not_null, is_finite, "
                                           "is_not_finite, pasteurize.")
    assert module("boolean").__doc__ == "Boolean comparison rotations: not, and, or."
    assert "precomputed NaN mask" in module("elementary").__doc__


def vectors(cls, n=3):
    args = [np.array([1.0, 2.0, 3.0][:n] + [0.5] * (n - 3)) for _ in range(cls.arity)]
    masks = [np.zeros(n, np.uint8) for _ in range(cls.arity)]
    return args, masks


@pytest.mark.parametrize("short,cls", OPS, ids=IDS)
def test_compute_arguments_and_vectors(short, cls):
    op = cls()
    args, masks = vectors(cls)
    out = np.full(4, 7.0)
    result = op.compute(args, masks, np.zeros(3, np.uint8), out, 3)
    assert result == 0 and type(result) is int and out[3] == 7.0
    first = out[:3].copy()
    out[:] = 7.0
    assert op.compute(output_buf=out, N=np.int64(3), combined_nan_mask=None, nan_masks=masks, args=args) == 0
    assert_bits(out[:3], first)
    for n in (0, -5):                                       # nothing to compute
        assert op.compute(args, masks, None, out := np.full(3, 7.0), n) == 0 and out.tolist() == [7.0] * 3
    assert op.compute(args, masks, None, out, 2) == 0 and out[2] == 7.0   # slots from N on untouched

    # Read-only inputs and other buffers than numpy arrays are accepted.
    ro = [a.copy() for a in args]
    for a in ro:
        a.flags.writeable = False
    assert op.compute(ro, masks, None, out := np.full(3, 7.0), 3) == 0
    assert_bits(out, first)
    assert op.compute([memoryview(array.array("d", a.tolist())) for a in args],
                      [m.astype(bool) for m in masks], None, out := np.full(3, 7.0), 3) == 0
    assert_bits(out, first)

    def refused(exc, args=args, masks=masks, out=None, n=3, match=None):
        target = np.full(3, 7.0) if out is None else out
        with pytest.raises(exc, match=match):
            op.compute(args, masks, None, target, n)
        if isinstance(target, np.ndarray):
            assert (target == 7.0).all()                     # nothing written before the error

    refused(TypeError, n=3.0)
    refused(OverflowError, n=2 ** 70)
    refused(ValueError, n=4, match=r"N=4 exceeds the 3 entries of")
    refused(ValueError, out=np.full(3, 7.0, np.float32))
    refused(ValueError, out=np.full((3, 1), 7.0))
    refused(ValueError, out=np.full(6, 7.0)[::2])
    refused(TypeError, out=[7.0] * 3)
    refused(ValueError, out=memoryview(b"abcdefgh" * 3))   # a buffer of bytes, not of doubles
    read_only = np.full(3, 7.0)
    read_only.flags.writeable = False
    refused(ValueError, out=read_only, match="read-only")
    scale_free = short == "scale" and cls.__name__ in ("NumericalDivideScalar", "NumericalModScalar",
                                                       "NumericalFloorDivideScalar")
    if not scale_free or op._scalar != 0.0:
        refused(ValueError, args=[a.astype(np.float32) for a in args])
        refused(ValueError, args=[np.tile(a, (2, 1)) for a in args])
        refused(ValueError, args=[np.repeat(a, 2)[::2] for a in args])
        refused(ValueError, args=[a.byteswap().view(a.dtype.newbyteorder()) for a in args])
        refused(TypeError, args=[a.tolist() for a in args])
        refused(TypeError, args=[None] * cls.arity)
        refused(IndexError, args=[])
        refused(ValueError, args=[np.zeros(2)] * cls.arity, match="N=3 exceeds the 2 entries of args")
    if short in MASKED and not scale_free:
        refused(ValueError, masks=[m.astype(np.float64) for m in masks])
        refused(IndexError, masks=[])
        refused(ValueError, masks=[np.zeros(2, np.uint8)], match=r"nan_masks\[0\]")
    elif not scale_free:
        assert op.compute(args, None, None, np.full(3, 7.0), 3) == 0      # the masks are not read
    for call in (lambda: op.compute(args, masks, None, out),
                 lambda: op.compute(args, masks, None, out, 3, 0, 0),
                 lambda: op.compute(args, masks, None, out, 3, nonsense=1)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("short,cls", OPS, ids=IDS)
def test_compute_keeps_no_reference(short, cls):
    # The hook holds its vectors only for the call, on success and on a refusal.
    op = cls()
    args, masks = vectors(cls)
    out, bad = np.full(3, 7.0), np.full(3, 7.0, np.float32)
    held = [args, masks, out, bad, *args, *masks]
    before = [sys.getrefcount(o) for o in held]
    for _ in range(50):
        op.compute(args, masks, None, out, 3)
        with pytest.raises(ValueError):
            op.compute(args, masks, None, bad, 3)
        with pytest.raises(ValueError):
            op.compute(args, masks, None, out, 4)
    assert [sys.getrefcount(o) for o in held] == before


@pytest.mark.parametrize("short,cls", OPS, ids=IDS)
def test_through_the_rotation_base(short, cls):
    op = cls()
    inputs = [[1.0, np.inf, -np.inf, 2.0, 3.0] for _ in range(cls.arity)]
    got = row(op, *inputs, veil=[1, 1, 1, 0, 1])
    assert np.isnan(got[1:4]).all()                       # infinities arrive as missing; slot 3 is outside
    assert got.view(np.uint64)[1] == 0x7FF8000000000000
    assert not np.isinf(got).any()
    with pytest.raises(RotationArityError, match=re.escape(f"'{cls._name}' expects {cls.arity} data args")):
        row(op, *([[1.0]] * (3 - cls.arity)))


def test_the_interpreter_lock_is_released_during_the_pass():
    from tallowmere.functions.rotations.numerical.transcendental import NumericalSin
    n = 4_000_000
    x, masks, out = [np.linspace(0.0, 1e6, n)], [np.zeros(n, np.uint8)], np.empty(n)
    ticks, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1
    t = threading.Thread(target=spin)
    t.start()
    try:
        before = ticks[0]
        NumericalSin().compute(x, masks, None, out, n)
        during = ticks[0] - before
    finally:
        stop.set()
        t.join()
    assert during > 0, "another thread ran no Python while the kernel looped"
    assert out[1] == np.sin(x[0][1])


def test_evaluated_through_the_store_in_two_batches():
    from tallowmere.operator_vault import build_default_store
    from tallowmere.simulator_engine import formula_runner as fr

    T, N = 40, 7
    rng = np.random.default_rng(27)
    close = 100.0 + np.cumsum(rng.normal(size=(T, N)), axis=0)
    close[rng.random((T, N)) < 0.1] = np.nan
    volume = rng.normal(size=(T, N))
    volume[rng.random((T, N)) < 0.2] = 0.0
    universe = np.ones((T, N))
    universe[: T // 2, -1] = 0.0
    store = build_default_store("rotation").with_shape(N_alloc=N)

    def feat(name):
        return {"type": "feature", "node": name}

    def lit(kind, v):
        return {"type": kind, "node": v}

    def rot(name, *children):
        return {"type": "rotation", "node": name, "children": list(children)}

    level = rot("numerical_round", rot("numerical_log", rot("numerical_divide_scalar", feat("close"),
                                                            lit("float", 50.0))), lit("int", 3))
    gate = rot("comparison_and", rot("comparison_gt_scalar", feat("volume"), lit("float", -0.5)),
               rot("comparison_not", rot("comparison_is_null", feat("close"))))
    graph = rot("comparison_pasteurize",
                rot("numerical_signed_power", rot("numerical_subtract_scalar", level, lit("float", 0.7)),
                    lit("float", 0.5)),
                rot("comparison_or", gate, rot("comparison_lt", feat("volume"), rot("numerical_abs", feat("volume")))))

    def run(rows, states=None):
        ctx = fr.EvaluationContext((close[rows], volume[rows]), {"close": 0, "volume": 1},
                                   universe=universe[rows], registry=store)
        return fr.evaluate(graph, ctx, states)

    whole, whole_states = run(slice(None))
    first, states = run(slice(0, 17))
    second, _ = run(slice(17, None), states)
    np.testing.assert_array_equal(np.vstack([first, second]), whole)
    assert states == whole_states == {}                     # nothing to carry: every operator is stateless
    with np.errstate(invalid="ignore", divide="ignore"):
        level_ref = np.round(np.log(close / 50.0) * 1000) / 1000     # no halfway cases here
        x = level_ref - 0.7
        value = np.where(x == 0, 0.0, np.copysign(np.abs(x) ** 0.5, x))
        g = ((volume > -0.5) & ~np.isnan(close)) | (volume < np.abs(volume))
    want = np.where(np.isnan(value) | ~np.isfinite(value) | ~g | (universe == 0), np.nan, value)
    np.testing.assert_allclose(whole, want, rtol=1e-15, atol=0)
    assert np.isfinite(whole).sum() > T * N // 3


def _varying(cls, attr, how):
    if how == "property":   # a subclass that works its parameter out at each read
        rising = Rising()
        return type("Rising" + cls.__name__, (cls,), {attr: property(lambda self: float(rising),
                                                                     lambda self, v: None)})(N_alloc=4)
    op = cls(N_alloc=4)
    setattr(op, attr, Rising())
    return op


@pytest.mark.parametrize("how", ["property", "float conversion"])
@pytest.mark.parametrize("short, name, attr", [("scale", "NumericalAddScalar", "_scalar"),
                                               ("elementary", "NumericalRound", "_factor"),
                                               ("versus_constant", "ComparisonGtScalar", "_value"),
                                               ("transcendental", "NumericalSignedPower", "_power")])
def test_a_parameter_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane(short, name, attr, how):
    # The hook reads its parameter at every row; the kernel lane read it
    # once for the whole evaluation.
    from tallowmere.simulator_engine import formula_runner as fr

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, rot

    x = np.linspace(-2.0, 2.0, 24).reshape(6, 4)
    rows = []
    for lane in (True, False):
        reg = TestRegistry([Entry("op", "rotation", lambda **_: _varying(getattr(module(short), name), attr, how))])
        ctx = fr.EvaluationContext((x,), {"close": 0}, universe=np.ones_like(x), registry=reg)
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        rows.append(fr.evaluate(rot("op", feat("close")), ctx).node_outputs["root"].tobytes())
    assert rows[0] == rows[1]


def test_a_function_code_read_otherwise_at_each_row_gives_the_same_rows_in_either_lane():
    from tallowmere.simulator_engine import formula_runner as fr

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from evaluator_kit import Entry, TestRegistry, feat, rot

    tr = module("transcendental")
    x = np.linspace(0.5, 3.0, 24).reshape(6, 4)
    rows = []
    for lane in (True, False):
        cls = tr._make_numerical_unary_rotation("Alternating", "alternating", Rising())   # sqrt, exp, sqrt, ...
        reg = TestRegistry([Entry("op", "rotation", lambda **_: cls(N_alloc=4))])
        ctx = fr.EvaluationContext((x,), {"close": 0}, universe=np.ones_like(x), registry=reg)
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        rows.append(fr.evaluate(rot("op", feat("close")), ctx).node_outputs["root"].tobytes())
    assert rows[0] == rows[1]


def _edge_cases():
    """Every operator of the seven modules, with parameters at their edges."""
    nan, inf = float("nan"), float("inf")
    params = {"scale": [{"scalar": s} for s in (2.5, 0.0, -0.0, nan, inf, -inf, 1 / 3, -3.0, 1e-10)],
              "versus_constant": [{"value": v} for v in (0.0, -0.0, nan, inf, 0.1)],
              "NumericalRound": [{"decimal_places": p} for p in (0, 2, -1, 300, 400, -400, -323)],
              "NumericalSignedPower": [{"power": p} for p in (2.0, 0.5, -1.0, 0.0, nan, inf, 1 / 3)]}
    cases = []
    for short, cls in OPS:
        for kw in params.get(cls.__name__, params.get(short, [{}])):
            cases.append(pytest.param(cls, kw, id=f"{cls.__name__}-{next(iter(kw.values()), '')}"))
    return cases


@pytest.mark.parametrize("cls, kw", _edge_cases())
def test_the_kernel_lane_computes_the_plain_calls_rows_to_the_bit_at_the_edges(cls, kw):
    # Signed zeros, halfway cases, domain edges, subnormals, NaN of several
    # bit patterns and infinities: the kernel lane, the ordinary lane and
    # plain calls of the operator give the same rows, bit for bit.
    from tallowmere.functions.rotations._boilerplate import _kernel_lane_eligible
    from tallowmere.simulator_engine import formula_runner as fr

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine"))
    from elementwise_kit import ODD_NANS, SPECIAL, stream
    from evaluator_kit import Entry, TestRegistry, feat, rot

    values = np.concatenate([SPECIAL, ODD_NANS, [np.inf, -np.inf, 1e-310, -1e-310, 2.0 ** 53 + 2, 1 / 3]])
    rng = np.random.default_rng(33)
    T, N = 6, values.size
    x = np.stack([rng.permutation(values) for _ in range(T)])
    y = np.stack([rng.permutation(values) for _ in range(T)])
    universe = (rng.random((T, N)) > 0.1).astype(np.float64)
    k = cls.arity
    probe = fr.EvaluationContext((x,), {"close": 0})
    probe.roster_veil = np.ones((T, N), np.uint8)
    assert _kernel_lane_eligible(cls(N_alloc=N, **kw), probe, k, N)
    rows = []
    for lane in (True, False):
        reg = TestRegistry([Entry("op", "rotation", lambda **_: cls(N_alloc=N, **kw))])
        ctx = fr.EvaluationContext((x, y), {"close": 0, "volume": 1}, universe=universe, registry=reg)
        ctx._native_rotation_lane = lane
        ctx._collect_node_outputs = True
        rows.append(fr.evaluate(rot("op", *[feat("close"), feat("volume")][:k]), ctx).node_outputs["root"])
    plain = stream(cls(N_alloc=N, **kw), *[x, y][:k], universe=universe)
    assert_bits(rows[0], plain)
    assert_bits(rows[1], plain)
