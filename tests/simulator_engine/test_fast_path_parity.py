"""The whole-matrix shortcuts against the row loop, bit for bit.

Each graph is evaluated twice through `evaluate`: once as dispatched, and
once with every shortcut test answering false (the dispatch looks them up
on the module at call time), so that the row loop computes it. The rolling
statistics have values of their own, unlike the row-by-row operators of the
same names, so the longitudinal shortcut is held to its long double prefix
sum formula instead."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.simulator_engine import formula_runner as fr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from test_fast_paths import rolling_oracle  # noqa: E402

SHORTCUT_TESTS = ["_can_use_leaf_fast_path", "_can_use_simple_rank_fast_path", "_can_use_longitudinal_fast_path"]


@pytest.fixture(scope="module")
def store():
    from tallowmere.operator_vault import build_default_store

    return build_default_store()


def bits(a):
    """Sign of zero and NaN payload aware: equal bits or both NaN."""
    a = np.asarray(a, dtype=np.float64)
    return np.where(np.isnan(a), np.uint64(0x7FF8000000000000), a.view(np.uint64))


def assert_same_bits(got, want):
    assert got.shape == want.shape
    np.testing.assert_array_equal(bits(got), bits(want))


def weights(graph, context, **kw):
    return np.array(fr.evaluate(graph, context, **kw)[0], dtype=np.float64)


def row_loop_weights(monkeypatch, graph, context, **kw):
    with monkeypatch.context() as m:
        for name in SHORTCUT_TESTS:
            m.setattr(fr, name, lambda *a, **k: False)
        return weights(graph, context, **kw)


def unaligned(a):
    """A copy of `a` at an odd address: C-contiguous float64, not aligned."""
    a = np.asarray(a, dtype=np.float64)
    buf = np.zeros(a.nbytes + 1, np.uint8)
    out = buf[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


def read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def family(kind, T, N, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(T, N))
    if kind == "nan_runs" and T * N:
        x[: T // 3 + 1, 0] = np.nan
        x[T // 3: 2 * T // 3 + 1, N // 2] = np.nan
        x[2 * T // 3:, N - 1] = np.nan
    elif kind == "signed_zeros" and T * N:
        x.flat[::3] = -0.0
        x.flat[1::7] = 0.0
    elif kind == "infinities" and T * N:
        x.flat[::4] = np.inf
        x.flat[2::5] = -np.inf
    elif kind == "constant":
        x = np.full((T, N), 3.0)
    elif kind == "ties":
        x = np.round(2 * x)
    elif kind == "float32":
        x = x.astype(np.float32)
    elif kind == "int32":
        x = (10 * x).astype(np.int32)
    elif kind == "int64_past_2_53":    # neighbours that float64 reads as one value: ties for the rank
        x = 2**53 + (4 * x).astype(np.int64)
    elif kind == "bool":    # 0 and 1 only: ties for the rank in every row of two or more
        x = x > 0
    elif kind == "float16":
        x = x.astype(np.float16)
    elif kind == "uint64_around_2_63":    # both sides of 2**63: read through int64 they would reorder
        steps = (2**12 * x).astype(np.int64) * 2**11
        x = np.array([2**63 + int(s) for s in steps.flat], dtype=np.uint64).reshape(steps.shape)
    elif kind == "longdouble":    # read as float64, as the row loop reads its rows
        x = x.astype(np.longdouble) * (1 + np.longdouble(2) ** -60)
    elif kind == "fortran":
        x = np.asfortranarray(x)
    elif kind == "strided":
        x = np.repeat(x, 2, axis=1)[:, ::2]
    elif kind == "big_endian":
        x = x.astype(">f8")
    elif kind == "unaligned":
        x = unaligned(x)
    elif kind == "read_only":
        x = read_only(x)
    return x


def universe(kind, shape, seed):
    if kind is None:
        return None
    rng = np.random.default_rng(seed + 100)
    u = rng.choice([1.0, 0.5, -1.0, 0.0, -0.0, np.nan], size=shape)
    if kind == "drop_rows_and_columns" and u.size:
        u[:] = 1.0
        u[shape[0] // 2] = 0.0
        u[:, 0] = np.nan
    elif kind == "fortran":
        u = np.asfortranarray(u)
    elif kind == "big_endian":    # C-contiguous float64 too, but not in native byte order
        u = u.astype(">f8")
    elif kind == "unaligned":
        u = unaligned(u)
    return u


KINDS = ["plain", "nan_runs", "signed_zeros", "infinities", "constant", "ties", "float32", "int32", "int64_past_2_53",
         "bool", "float16", "uint64_around_2_63", "longdouble", "fortran", "strided", "big_endian", "unaligned", "read_only"]
SHAPES = [(1, 1), (1, 6), (9, 1), (0, 4), (25, 9)]
UNIVERSES = [None, "mixed", "drop_rows_and_columns", "fortran", "big_endian", "unaligned"]


@pytest.mark.parametrize("graph", [{"type": "feature", "node": "close"}, {"type": "aggregation", "node": "close"},
                                   {"type": "rotation", "node": "latitudinal_rank",
                                    "children": [{"type": "feature", "node": "close"}]}],
                         ids=["feature", "aggregation", "rank"])
@pytest.mark.parametrize("uni", UNIVERSES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_leaf_and_rank_shortcuts_give_the_row_loops_weights(monkeypatch, store, graph, uni, shape):
    # Universe values are finite or NaN here; infinite ones, and masks given
    # apart from the universe, are compared below.
    for seed, kind in enumerate(KINDS):
        x = family(kind, *shape, seed)
        u = universe(uni, shape, seed)

        def ctx():
            return fr.EvaluationContext([x, np.zeros(shape)], {"close": 0, "other": 1}, universe=u,
                                        registry=store)

        fast = weights(graph, ctx(), data_nan_features={"other"} if kind == "plain" else None)
        assert_same_bits(fast, row_loop_weights(monkeypatch, graph, ctx()))


def test_the_shortcuts_answer_for_these_graphs(store):
    """The comparison above is between two paths: each graph does take its shortcut."""
    x = family("plain", 6, 4, 0)
    ctx = fr.EvaluationContext([x], {"close": 0}, registry=store)
    assert fr._can_use_leaf_fast_path({"type": "aggregation", "node": "close"}, ctx, None)
    rank = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "close"}]}
    assert fr._can_use_simple_rank_fast_path(rank, ctx, {}) and fr._evaluate_simple_rank_fast(rank, ctx) is not None


COLUMNS = {
    "signed_zeros": [-0.0, -0.0, -0.0, -0.0, 1.0, -0.0, -0.0, 2.0],
    "signed_zeros_after_nan": [np.nan, -0.0, -0.0, -0.0, 2.0, 3.0, -0.0, -0.0],
    "nan_at_start": [np.nan, np.nan, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
    "nan_in_middle": [1.0, 2.0, 3.0, np.nan, np.nan, 4.0, 5.0, 6.0],
    "nan_at_end": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, np.nan, np.nan],
    "constant": [4.0] * 8,
    "infinities": [1.0, -np.inf, 2.0, np.inf, 4.0, 5.0, 6.0, 7.0],
    "huge_then_small": [1e300, 1e300, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
    "subnormal": [5e-324] * 8,
    "all_nan": [np.nan] * 8,
}


@pytest.mark.parametrize("column", sorted(COLUMNS))
def test_rolling_kernel_matches_the_prefix_sum_formula_bit_for_bit(column):
    x = np.array(COLUMNS[column])[:, None]
    for T in [1, 2, 8]:
        for window in sorted({1, 2, 3, T, T + 1}):
            for name in ["longitudinal_mean", "longitudinal_std", "longitudinal_zscore"]:
                with np.errstate(all="ignore"):
                    want = rolling_oracle(x[:T], window, name)
                assert_same_bits(fr._rolling_longitudinal_fast(x[:T], window, name), want)


RANK = {"type": "rotation", "node": "latitudinal_rank", "children": [{"type": "feature", "node": "close"}]}


def _mask(kind, shape, seed):
    rng = np.random.default_rng(seed + 200)
    zero_one = (rng.random(shape) < 0.7).astype(np.uint8)
    if kind == "uint8":
        return zero_one
    if kind == "bool":
        return zero_one.astype(bool)
    if kind == "weights":  # 0 outside, anything in (0, 1] inside, as the operator casts 1 - value
        return zero_one * rng.choice([1.0, 0.5, 0.25, 1e-9], size=shape)
    if kind == "longer_and_wider":
        return np.pad(zero_one, ((0, 3), (0, 2)), constant_values=1)
    if kind == "above_one":  # 2 is outside for the operator, -1 too: the shortcut declines
        return rng.choice([0.0, 1.0, 2.0], size=shape)
    if kind == "negative":
        return rng.choice([0.0, 1.0, -1.0], size=shape)
    if kind == "nan":
        return np.where(zero_one == 1, 1.0, np.nan)
    return None


ANSWERING = [None, "uint8", "bool", "weights", "longer_and_wider"]
DECLINING = ["above_one", "negative", "nan"]


@pytest.mark.filterwarnings("ignore:invalid value encountered")  # the operator's own 1 - NaN
@pytest.mark.parametrize("mask", ANSWERING + DECLINING)
@pytest.mark.parametrize("seed", range(4))
def test_rank_shortcut_leaves_out_what_the_operators_mask_leaves_out(monkeypatch, store, mask, seed):
    """The rank operator of the row loop ranks only the instruments inside the
    context's roster_veil: a mask given apart from the universe can put any of
    them outside, and an infinite universe value is outside for the mask the
    evaluation fills in."""
    shape = (12, 7)
    rng = np.random.default_rng(seed)
    x = rng.permutation(4 * shape[0] * shape[1])[: shape[0] * shape[1]].reshape(shape) - 50.0
    x[rng.random(shape) < 0.1] = np.nan
    u = rng.choice([1.0, 1.0, 1.0, 0.5, 0.0, np.nan, np.inf, -np.inf], size=shape)
    veil = _mask(mask, shape, seed)

    def ctx():
        return fr.EvaluationContext([x], {"close": 0}, universe=u, registry=store, roster_veil=veil)

    assert_same_bits(weights(RANK, ctx()), row_loop_weights(monkeypatch, RANK, ctx()))
    if veil is not None:  # the shortcut itself answered, or declined
        assert (fr._evaluate_simple_rank_fast(RANK, ctx()) is None) is (mask in DECLINING)


def test_rank_shortcut_leaves_a_short_mask_to_the_row_loop(store):
    x = np.arange(12.0).reshape(4, 3)
    short = np.ones((2, 3), np.uint8)
    ctx = fr.EvaluationContext([x], {"close": 0}, registry=store, roster_veil=short)
    assert fr._evaluate_simple_rank_fast(RANK, ctx) is None
    with pytest.raises(Exception, match="current_day_index 2 is out of bounds for roster_veil with 2 rows"):
        fr.evaluate(RANK, fr.EvaluationContext([x], {"close": 0}, registry=store, roster_veil=short))


def test_rank_shortcut_without_a_registry_follows_the_universe_alone():
    # No operator to follow: the shortcut is the only lane, and its blanking
    # rule (0.0 and NaN outside, infinities inside) decides.
    x = np.array([[1.0, 2.0, 3.0]])
    ctx = fr.EvaluationContext([x], {"close": 0}, universe=np.array([[np.inf, 1.0, 1.0]]),
                               roster_veil=np.array([[1, 0, 1]], np.uint8))
    np.testing.assert_array_equal(fr.evaluate(RANK, ctx)[0], [[0.0, 0.5, 1.0]])


LEAF_C = {"type": "feature", "node": "close", "canonical_id": "c"}
RANK_R = {"type": "rotation", "node": "latitudinal_rank", "canonical_id": "r", "children": [dict(LEAF_C)]}


@pytest.mark.parametrize("graph", [LEAF_C, RANK_R], ids=["leaf", "rank"])
@pytest.mark.parametrize("outputs,tags", [
    ({"c": np.full(3, 7.0)}, None),
    (None, {"c": "data_nan"}),
    ({"r": np.array([0.25, 0.5, 0.75])}, None),
    (None, {"r": "data_nan"}),
    ({"elsewhere": np.zeros(3)}, {"elsewhere": "data_nan"}),
], ids=["output_leaf", "tag_leaf", "output_rank", "tag_rank", "other_ids"])
def test_shortcuts_leave_precomputed_nodes_to_the_row_loop(monkeypatch, store, graph, outputs, tags):
    """A node whose output or data-NaN tag the caller supplies by canonical id
    is computed by the row loop; the shortcuts read only the features."""
    x = np.array([[3.0, 1.0, 2.0], [1.0, 2.0, 3.0], [2.0, np.nan, 1.0]])

    def ctx():
        c = fr.EvaluationContext([x], {"close": 0}, registry=store)
        c._precomputed_node_outputs = outputs
        c._precomputed_node_nan_source = tags
        return c

    taken = []
    with monkeypatch.context() as m:
        for name in ["_evaluate_leaf_fast", "_evaluate_simple_rank_fast"]:
            m.setattr(fr, name, lambda *a, _f=getattr(fr, name), **k: taken.append(1) or _f(*a, **k))
        got = fr.evaluate(graph, ctx())
    with monkeypatch.context() as m:
        for name in SHORTCUT_TESTS:
            m.setattr(fr, name, lambda *a, **k: False)
        want = fr.evaluate(graph, ctx())
    assert_same_bits(np.asarray(got[0]), np.asarray(want[0]))
    assert got.nan_source == want.nan_source
    # Ids that no node of the graph carries keep the shortcut.
    ids = {"c", "r"} if graph is RANK_R else {"c"}
    assert bool(taken) is not (ids & set(outputs or tags))


@pytest.mark.parametrize("graph", [{"type": "feature", "node": "close"}, RANK], ids=["leaf", "rank"])
@pytest.mark.parametrize("ushape", [(1, 3), (2, 1), (1, 1), (4, 3)], ids=str)
def test_shortcuts_leave_a_universe_of_another_shape_to_the_row_loop(monkeypatch, store, graph, ushape):
    """Without shape validation a universe of one row or one column would be
    broadcast over the whole matrix by the blanking; the row loop reads it row
    by row and refuses it, or, when it is longer, reads its first T rows."""
    x = np.array([[3.0, 1.0, 2.0], [1.0, 2.0, 3.0]])
    u = np.ones(ushape)
    u.flat[1::2] = 0.0

    def run():
        c = fr.EvaluationContext([x], {"close": 0}, registry=store, universe=u, validate_inputs=False)
        try:
            return np.asarray(fr.evaluate(graph, c)[0])
        except Exception as e:  # noqa: BLE001 - compared below
            return type(e), str(e)

    got = run()
    with monkeypatch.context() as m:
        for name in SHORTCUT_TESTS:
            m.setattr(fr, name, lambda *a, **k: False)
        want = run()
    if isinstance(want, tuple):
        assert got == want and "Universe has shape" in want[1]
    else:
        assert_same_bits(got, want)


@pytest.mark.parametrize("build, answers", [
    ("tallowmere.operator_vault:build_default_store", True),
    # latitudinal_rank is the weight transform there: ranks into (0, 1]
    ("tallowmere.rehearse_alpha:_build_obfuscated_store", False),
], ids=["catalog", "simulation"])
def test_rank_shortcut_answers_only_for_the_rank_rotation(monkeypatch, build, answers):
    """The shortcut ranks as the catalog's rank rotation does; a registry
    that runs another implementation of the operator has the row loop run
    it, whether or not some row holds a tie."""
    import importlib

    module, name = build.split(":")
    built = getattr(importlib.import_module(module), name)
    registry = built(None) if name.startswith("_build") else built()
    rng = np.random.default_rng(3)
    x = rng.permutation(40)[:36].reshape(6, 6) - 20.0
    x[1, 2] = np.nan

    def ctx():
        return fr.EvaluationContext([x], {"close": 0}, registry=registry)

    assert (fr._evaluate_simple_rank_fast(RANK, ctx()) is not None) is answers
    assert_same_bits(weights(RANK, ctx()), row_loop_weights(monkeypatch, RANK, ctx()))


UNIVERSE_DTYPES = {
    "int8": lambda u: np.nan_to_num(u, nan=0.0, posinf=3.0, neginf=-3.0).astype(np.int8),
    "bool": lambda u: np.nan_to_num(u).astype(bool),
    "float32": lambda u: u.astype(np.float32),
    "subnormal": lambda u: np.where(u == 1.0, 5e-324, u),    # non-zero: keeps the data
}


@pytest.mark.filterwarnings("ignore:invalid value encountered")
@pytest.mark.parametrize("graph", [{"type": "feature", "node": "close"}, RANK], ids=["leaf", "rank"])
@pytest.mark.parametrize("dtype", sorted(UNIVERSE_DTYPES))
def test_shortcuts_blank_a_universe_of_any_numeric_type_as_the_row_loop(monkeypatch, store, graph, dtype):
    """A universe that is no float64 matrix takes the shortcuts' general
    blanking, and the row loop its own: both keep the same cells."""
    for seed in range(6):
        rng = np.random.default_rng(seed)
        shape = (int(rng.integers(1, 6)), int(rng.integers(1, 6)))
        x = rng.permutation(40)[: shape[0] * shape[1]].reshape(shape) - 20.0
        x[rng.random(shape) < 0.15] = np.nan
        u = UNIVERSE_DTYPES[dtype](rng.choice([1.0, 1.0, 0.5, 0.0, -0.0, np.nan, np.inf, -2.0], size=shape))

        def ctx():
            return fr.EvaluationContext([x], {"close": 0}, universe=u, registry=store, validate_inputs=False)

        assert_same_bits(weights(graph, ctx()), row_loop_weights(monkeypatch, graph, ctx()))
        if graph is RANK:    # distinct values: the shortcut answered
            assert fr._evaluate_simple_rank_fast(RANK, ctx()) is not None
