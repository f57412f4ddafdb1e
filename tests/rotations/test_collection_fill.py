"""Group fill, resize and shift rotations (tallowmere.functions.rotations.collection.fill)."""

from __future__ import annotations

import math
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tallowmere.functions.rotations.collection import fill
from tallowmere.functions.rotations.collection._helpers import extract_groups

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, Ctx, assert_bits_equal, operators, panel, reference, row, stream  # noqa: E402

GROUPED = [(n, c, p) for n, c, p in operators("fill") if n != "collection_fill_input_matrix"]


def test_module_set_up():
    assert fill.RotationBase.__name__ == "RotationBase" and fill.np is np
    assert callable(fill.extract_groups) and callable(fill.extract_groups_with_nan_data)
    names = {n for n, _, _ in operators("fill")}
    assert len(names) == 8
    for name, cls, _ in operators("fill"):
        assert cls._name == name and cls.arity == 2 and cls.__module__ == fill.__name__
        assert getattr(cls, "nan_transparent", None) is (True if "fill" in name else None)
        op = cls(N_alloc=3)
        assert op.stateful is False and op.min_periods == 0 and op.get_state() == {}


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("name, cls, params", GROUPED, ids=[n for n, _, _ in GROUPED])
def test_streaming_equals_reference(name, cls, params, seed):
    x, _, g, universe = panel(seed)
    sizes = {"scaledsize": 2.5, "scaledsize_long": 1.5, "scaledsize_short": -0.75}
    op = cls(N_alloc=x.shape[1], **{k: sizes[k] for k in params})
    got = stream(op, x, g, universe=universe)
    assert np.isfinite(got).sum() > x.size // 4
    assert_bits_equal(got, reference(op, x, g, universe=universe))
    assert_bits_equal(op.batch_reference(x, g), reference(op, x, g))


K = fill._compute_inner_2


@pytest.mark.parametrize("which, values, ids, sizes, want", [
    (0, [1.0, NAN, 3.0], [4, 4, 4], (), [1.0, 2.0, 3.0]),
    (0, [NAN, NAN, 5.0], [1, 1, 2], (), [NAN, NAN, 5.0]),
    (0, [1.0, NAN, 5.0], [-1, -1, NAN], (), [1.0, 1.0, NAN]),      # negative id: a group; NaN id: none
    (0, [1.0, NAN, 3.0], [0.0, -0.0, 0.0], (), [1.0, 2.0, 3.0]),    # 0.0 and -0.0: one group
    (1, [2.0, -2.0, 1.0], [1, 1, -1], (1.0,), [0.5, -0.5, NAN]),    # negative id: no group
    (1, [0.0, 0.0], [1, 1], (1.0,), [NAN, NAN]),
    (1, [1.0, 3.0], [1, 1], (), [0.25, 0.75]),
    (2, [3.0, 1.0, -2.0, 0.0], [1, 1, 1, 1], (1.0,), [0.375, 0.125, -0.5, NAN]),
    (3, [3.0, 0.0, -1.0], [1, 1, 1], (2.0, 1.0), [2.0, 0.0, -1.0]),
    (3, [3.0, 0.0], [1, 1], (2.0, 1.0), [2.0, NAN]),
    (4, [1.0, 3.0, -2.0, 0.0], [1, 1, 1, 1], (), [0.25, 0.75, 0.0, 0.0]),
    (5, [1.0, 3.0, -2.0, 0.0], [1, 1, 1, 1], (), [0.0, 0.0, -1.0, 0.0]),
    (4, [-1.0, -2.0, NAN], [-1, -1, -1], (), [0.0, 0.0, NAN]),       # nothing on the kept side
    (3, [5.0, NAN, -1.0], [2.5, 2.5, 2.5], (0.0, 1.0), [0.0, NAN, -1.0]),
])
def test_kernel_modes(which, values, ids, sizes, want):
    x, g = np.array(values), np.array(ids, dtype=np.float64)
    out = np.full(x.size, 9.0)
    assert K([x, g], out, which, x.size, *sizes) == 0
    np.testing.assert_array_equal(out, want)


def test_single_member_groups():
    op_args = {"collection_resize": {"scaledsize": 3.0}, "collection_resize_by_side": {"scaledsize": 3.0},
               "collection_resize_long_short": {"scaledsize_long": 3.0, "scaledsize_short": 5.0}}
    want = {  # v > 0, v < 0, v = 0
        "collection_resize": (3.0, -3.0, NAN), "collection_resize_by_side": (1.5, -1.5, NAN),
        "collection_resize_long_short": (3.0, -5.0, NAN), "collection_shift_long_only": (1.0, 0.0, 0.0),
        "collection_shift_short_only": (0.0, -1.0, 0.0)}
    for name, cls, _ in GROUPED:
        if name not in want:
            continue
        op = cls(N_alloc=3, **op_args.get(name, {}))
        np.testing.assert_array_equal(row(op, [4.0, -4.0, 0.0], [1, 2, 3]), want[name])
        assert np.isnan(row(op, [NAN, NAN, NAN], [1, 1, 2])).all()


def test_kernel_contract():
    x, g = np.array([1.0, NAN, 3.0]), np.zeros(3)
    out = np.full(4, 9.0)
    for which in (6, -1):
        assert K([x, g], out, which, 3) == 0 and (out == 9.0).all()
    assert K(args=[x, g, "ignored"], output_buf=out, which=0, N=0) == 0 and (out == 9.0).all()
    assert K([x, g], out, 0, 2, scaledsize_short=7) == 0 and list(out[:3]) == [1.0, 1.0, 9.0]
    with pytest.raises(ValueError, match="N must not be negative"):
        K([x, g], out, 0, -1)
    # N is checked against every array instead of trusted
    with pytest.raises(ValueError, match="values must have at least 4 entries"):
        K([x, g], out, 0, 4)
    with pytest.raises(ValueError, match="output_buf must have at least 3 entries"):
        K([x, g], out[:2], 0, 3)
    with pytest.raises(ValueError, match="C-contiguous float64"):
        K([x.astype(np.float32), g], out, 0, 3)
    with pytest.raises(IndexError):
        K([x], out, 0, 3)
    with pytest.raises(TypeError):
        K([x, g], out, 0.0, 3)
    with pytest.raises(TypeError):
        K([x, g], out, 0)
    with pytest.raises(TypeError):
        K([x, g], out, 0, 3, 1.0, 1.0, 1.0)
    with pytest.raises(TypeError, match="unexpected keyword"):
        K([x, g], out, 0, 3, size=1.0)
    with pytest.raises(OverflowError):
        K([x, g], out, 2**31, 3)


def test_compute_uses_the_module_kernel(monkeypatch):
    calls = []
    monkeypatch.setattr(fill, "_compute_inner_2", lambda *a: calls.append(a) or 0)
    op = fill.CollectionResizeLongShort(N_alloc=2, scaledsize_long=2, scaledsize_short=3)
    out = np.zeros(2)
    assert op.compute([np.ones(2), np.ones(2)], None, None, out, 2) == 0
    (args, buf, which, n, lo, sh), = calls
    assert buf is out and (which, n, lo, sh) == (3, 2, 2.0, 3.0)
    calls.clear()
    fill.CollectionShiftShortOnly(N_alloc=2).compute([np.ones(2), np.ones(2)], None, None, out, 2)
    assert len(calls[0]) == 4 and calls[0][2] == 5


def test_constructors():
    op = fill.CollectionResize(3, 2)
    assert op._scaledsize == 2.0 and type(op._scaledsize) is float and op._n_alloc == 3
    ls = fill.CollectionResizeLongShort(scaledsize_short=-1, N_alloc=None, ignored="x")
    assert (ls._scaledsize_long, ls._scaledsize_short) == (1.0, -1.0)
    with pytest.raises(ValueError):
        fill.CollectionResizeBySide(scaledsize="big")
    with pytest.raises(TypeError):
        fill.CollectionResize(3, 1.0, 2.0)
    # a size of 0 makes every output 0, a negative size flips the signs
    np.testing.assert_array_equal(row(fill.CollectionResize(2, 0.0), [1.0, -3.0], [1, 1]), [0.0, -0.0])
    np.testing.assert_array_equal(row(fill.CollectionResize(2, -1.0), [1.0, -3.0], [1, 1]), [-0.25, 0.75])


@pytest.mark.parametrize("values, ids, want", [
    ([1.0, NAN, 3.0, 10.0], [1, 1, 1, 1], [1.0, 3.0, 3.0, 10.0]),
    ([4.0, 1.0, NAN, 3.0, 2.0], [1, 1, 1, 1, 1], [4.0, 1.0, 2.5, 3.0, 2.0]),
    ([NAN, 7.0, NAN], [1, 1, 1], [7.0, 7.0, 7.0]),
    ([NAN, NAN], [1, 1], [NAN, NAN]),
    ([2.0, 2.0, 2.0, NAN], [1, 1, 1, 1], [2.0, 2.0, 2.0, 2.0]),
    ([5.0, 5.0, NAN], [NAN, -1.0, -1.0], [NAN, NAN, NAN]),
    ([1.0, NAN, 3.0], [0.0, -0.0, 0.0], [1.0, 2.0, 3.0]),
    ([1.0, NAN, 3.0], [2.0, 2.5, 2.5], [1.0, 3.0, 3.0]),
    ([1.0, 10.0, NAN, NAN], [1, 2, 1, 2], [1.0, 10.0, 1.0, 10.0]),
])
def test_median_fill(values, ids, want):
    np.testing.assert_array_equal(row(fill.CollectionFillMedian(len(values)), values, ids), want)


def test_median_fill_scratch():
    op = fill.CollectionFillMedian()
    assert op._scratch_values.shape == (0,) and op._scratch_visited.dtype == np.int8
    out = np.zeros(8)
    for n, want in ((5, 5), (3, 5), (8, 8)):
        assert op.compute([np.ones(n), np.ones(n)], None, None, out, n) == 0
        assert op._scratch_values.shape == op._scratch_visited.shape == (want,)
    assert op.compute([np.ones(2), np.ones(2)], None, None, out, -1) == 0
    with pytest.raises(TypeError):
        op._ensure_scratch(2.0)
    with pytest.raises(ValueError, match="output_buf must have at least 9"):
        op.compute([np.ones(9), np.ones(9)], None, None, out, 9)


@pytest.mark.parametrize("x, b, max_group, want", [
    ([1.0, NAN, 3.0], [5.0, 2.0, NAN], None, [1.0, 5.0, 3.0]),
    ([NAN, NAN], [1.0, 2.0], None, [1.0, 2.0]),
    ([-3.0, NAN], [1.0, 1.0], None, [-3.0, -2.0]),
    ([NAN, 4.0], [1.0, 1.0], 10, [11.0, 4.0]),
    ([NAN, 4.0], [NAN, NAN], 10, [NAN, 4.0]),
    ([np.inf, NAN], [4.0, 1.0], None, [4.0, 1.0]),  # the infinity arrives as NaN: no offset
])
def test_input_matrix_rows(x, b, max_group, want):
    op = fill.CollectionFillInputMatrix(len(x), max_group)
    np.testing.assert_array_equal(row(op, x, b), want)


def test_input_matrix_whole():
    op = fill.CollectionFillInputMatrix(2)
    x, b = np.array([[1.0, NAN], [5.0, NAN]]), np.array([[0.0, 1.0], [0.0, 1.0]])
    np.testing.assert_array_equal(op.batch_reference(x, b), [[1.0, 6.0], [5.0, 6.0]])
    np.testing.assert_array_equal(stream(op, x, b), [[1.0, 2.0], [5.0, 6.0]])  # offset per row
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(op.batch_reference(np.full((2, 2), NAN), b), b)
    np.testing.assert_array_equal(op.batch_reference(np.array([[np.inf, NAN]]), b[:1]), [[np.inf, np.inf]])
    np.testing.assert_array_equal(fill.CollectionFillInputMatrix(2, "2").batch_reference(x, b), [[1.0, 3.0], [5.0, 3.0]])
    with pytest.raises(ValueError):
        op.batch_reference(np.ones(2), np.ones(2))
    with pytest.raises(TypeError):
        op.batch_reference(x)
    with pytest.raises(ValueError):
        op.batch_reference(x, np.ones((3, 3)))
    with pytest.raises(ValueError):
        fill.CollectionFillInputMatrix(2, "many")(np.array([NAN, 1.0]), np.ones(2),
                                                   context=Ctx(np.ones((1, 2), np.uint8)))


def test_batch_reference_delegates(monkeypatch):
    from tallowmere.functions.rotations.batch_references.collection import _helpers
    seen = []
    monkeypatch.setattr(_helpers, "_batch_ref_2", lambda op, mats: seen.append((op, mats)) or "r")
    op = fill.CollectionResize(2)
    a, b = np.ones((1, 2)), np.zeros((1, 2))
    assert op.batch_reference(a, b) == "r"
    assert seen[0][0] is op and isinstance(seen[0][1], tuple) and seen[0][1][0] is a and seen[0][1][1] is b
    monkeypatch.delattr(_helpers, "_batch_ref_2")
    with pytest.raises(ImportError, match="_batch_ref_2"):
        op.batch_reference(a, b)


def test_group_extraction_names_are_required():
    """Without both group-extraction names the fill and rank modules do not
    load; the ratio, quantile and spread modules do not need them."""
    code = """
import sys, types
fake = types.ModuleType("tallowmere.functions.rotations.collection._helpers")
fake.extract_groups = lambda *a: None
import tallowmere.functions.rotations.collection as pkg
sys.modules[fake.__name__] = fake
pkg._helpers = fake
failed = []
for m in ("fill", "rank", "ratio", "quantile", "spread"):
    try:
        __import__("tallowmere.functions.rotations.collection." + m)
    except ImportError as e:
        assert str(e) == f"cannot import name 'extract_groups_with_nan_data' from '{fake.__name__}'", e
        failed.append(m)
print(",".join(failed))
"""
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert res.stdout.strip() == "fill,rank"


ids = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e-310, -1e-310, 2.0**52, 2.0**53 + 2, 1e308, math.nan,
                       np.nextafter(1.0, 2.0), 3.0])


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.one_of(st.just(math.nan), st.floats(-1e6, 1e6)), ids), min_size=1, max_size=40))
def test_fill_mean_against_groups(pairs):
    """Mean fill of a row against the groups the host's extraction finds."""
    x = np.array([p[0] for p in pairs])
    g = np.array([p[1] for p in pairs])
    want = np.full(x.size, NAN)
    for _, members in extract_groups(g):
        v = x[members]
        present = v[~np.isnan(v)]
        s = 0.0
        for val in present:
            s += val
        fill_value = s / present.size if present.size else NAN
        want[members] = np.where(np.isnan(v), fill_value, v)
    got = row(fill.CollectionFillMean(x.size), x, g)
    assert_bits_equal(got, np.where(np.isfinite(want), want, NAN))


def test_each_row_groups_by_its_own_ids():
    """A row's grouping is reused only for bit-identical ids under the same
    rule: ids changed in place, -0.0 for 0.0, a shorter row, and operators
    with another rule for negative ids in between all regroup."""
    from tallowmere.functions.rotations.collection import ratio
    x = np.array([1.0, 2.0, 4.0, NAN, 8.0])
    g = np.array([0.0, 0.0, -1.0, -1.0, 1.0])
    out = np.empty(5)
    mean_fill, resize = fill.CollectionFillMean(5), fill.CollectionResize(5)
    np.testing.assert_array_equal(row(mean_fill, x, g), [1.0, 2.0, 4.0, 4.0, 8.0])
    np.testing.assert_array_equal(row(resize, x, g), [1 / 3, 2 / 3, NAN, NAN, 1.0])
    np.testing.assert_array_equal(row(mean_fill, x, g), [1.0, 2.0, 4.0, 4.0, 8.0])
    g[2] = 1.0  # in place
    fill._compute_inner_2([x, g], out, 0, 5)
    np.testing.assert_array_equal(out, [1.0, 2.0, 4.0, NAN, 8.0])
    g[1] = -0.0
    ratio._compute_inner_2([x, g], out, 1, 5)
    np.testing.assert_array_equal(out, [1 / 3, 2 / 3, 4 / 12, NAN, 8 / 12])
    ratio._compute_inner_2([x, g], out, 1, 3)
    np.testing.assert_array_equal(out[:3], [1 / 3, 2 / 3, 1.0])


def test_threads_step_their_own_instances():
    """Instances stepped on several threads at once give what one thread gives."""
    import threading
    x, _, g, universe = panel(21, T=30, N=64)
    classes = [c for _, c, _ in GROUPED]
    want = [stream(c(N_alloc=64), x, g, universe=universe) for c in classes]
    got = [None] * len(classes)
    barrier = threading.Barrier(len(classes))

    def work(k):
        op = classes[k](N_alloc=64)
        barrier.wait()
        got[k] = stream(op, x, g, universe=universe)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(classes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(got, want):
        assert_bits_equal(a, b)
