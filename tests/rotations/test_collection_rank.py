"""Group rank rotations (tallowmere.functions.rotations.collection.rank)."""

from __future__ import annotations

import math
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tallowmere.functions.rotations.collection import rank
from tallowmere.functions.rotations.collection._helpers import extract_groups_with_nan_data

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import NAN, Ctx, assert_bits_equal, operators, panel, reference, row, stream  # noqa: E402

SCRATCH = ["_scratch_values", "_scratch_indices", "_scratch_values_2", "_scratch_indices_2", "_scratch_rank_x",
           "_scratch_rank_y", "_scratch_visited"]
OPS = operators("rank")


def test_classes():
    assert [n for n, _, _ in OPS] == ["collection_amgm_rank_delta", "collection_posneg_rank", "collection_rank"]
    assert not hasattr(rank._CollectionRankBase, "_name") and rank._CollectionRankBase.__doc__ is None
    for name, cls, _ in OPS:
        assert issubclass(cls, rank._CollectionRankBase) and cls._name == name
        assert cls.arity == (3 if "amgm" in name else 2)
    assert rank.CollectionRank.__doc__.startswith("Rank values within group (0, 1].")
    assert rank.CollectionPosnegRank.__doc__.startswith("Rank positives (0, 1], negatives/zero [-1, 0).")
    assert callable(rank.extract_groups) and callable(rank.extract_groups_with_nan_data)


# 41 slots are ordered by the comparison sort, 97 by the radix sort.
@pytest.mark.parametrize("seed, N", [(3, 41), (4, 41), (5, 97)])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_streaming_equals_reference(name, cls, params, seed, N):
    x, y, g, universe = panel(seed, N=N)
    op = cls(N_alloc=x.shape[1])
    mats = (x, y, g) if op.arity == 3 else (x, g)
    got = stream(op, *mats, universe=universe)
    assert np.isfinite(got).sum() > x.size // 4
    assert_bits_equal(got, reference(op, *mats, universe=universe))
    assert_bits_equal(op.batch_reference(*mats), reference(op, *mats))


@pytest.mark.parametrize("values, ids, want", [
    ([3, 1, 2], [5, 5, 5], [1.0, 1 / 3, 2 / 3]),
    ([2, 2], [1, 1], [0.5, 1.0]),
    ([7], [1], [1.0]),
    ([1, NAN, 3], [1, 1, 1], [0.5, NAN, 1.0]),
    ([1, 2, 3, 4], [NAN, -1.0, np.inf, 2], [NAN, NAN, NAN, 1.0]),
    ([1, 2], [-0.0, 0.0], [0.5, 1.0]),
    ([1, 2], [1.0, 1.0000001], [1.0, 1.0]),
    ([4, 3, 2, 1], [1, 2, 1, 2], [1.0, 1.0, 0.5, 0.5]),
    ([NAN, NAN], [1, 1], [NAN, NAN]),
])
def test_rank(values, ids, want):
    np.testing.assert_array_equal(row(rank.CollectionRank(len(values)), values, ids), want)


@pytest.mark.parametrize("values, want", [
    ([-3, 0, 2, -1, 5], [-1.0, -1 / 3, 0.5, -2 / 3, 1.0]),
    ([0, 0, 0], [-1 / 3, -2 / 3, -1.0]),
    ([4], [1.0]), ([-4], [-1.0]), ([0], [-1.0]),
    ([-0.0, 4], [-1.0, 1.0]),
    ([1, NAN, -2], [1.0, NAN, -1.0]),
])
def test_posneg_rank(values, want):
    np.testing.assert_array_equal(row(rank.CollectionPosnegRank(len(values)), values, [2] * len(values)), want)


@pytest.mark.parametrize("x, y, ids, want", [
    ([1, 2], [2, 1], [1, 1], [math.sqrt(0.5) - 0.75] * 2),
    ([1, 2, 3], [1, 2, 3], [1, 1, 1], [0.0, 0.0, 0.0]),
    ([1, 2, 3], [5, NAN, 4], [1, 1, 1], [-0.0893163974770409, NAN, -0.04289321881345243]),
    ([NAN, 1, 2], [NAN, 2, 1], [1, 1, 1], [NAN, math.sqrt(0.5) - 0.75, math.sqrt(0.5) - 0.75]),
    ([1, 2], [1, 2], [NAN, -1], [NAN, NAN]),
    ([5], [9], [0], [0.0]),
])
def test_amgm_rank_delta(x, y, ids, want):
    got = row(rank.CollectionAmgmRankDelta(len(x)), x, y, ids)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)


def test_outside_the_universe_still_counts():
    op = rank.CollectionRank(3)
    got = op(np.array([3.0, 1.0, 2.0]), np.ones(3), context=Ctx(np.array([[1, 0, 1]], np.uint8)))
    np.testing.assert_array_equal(got, [1.0, NAN, 2 / 3])


def test_scratch_and_contract():
    op = rank.CollectionPosnegRank()
    assert all(getattr(op, a).shape == (0,) for a in SCRATCH)
    out = np.full(11, 9.0)
    x = np.ones(10)
    assert op.compute([x, x], None, None, out, 10) == 0
    assert all(getattr(op, a).shape == (10,) for a in SCRATCH)
    assert op.compute(args=[x, x], nan_masks=None, combined_nan_mask=None, output_buf=out, N=5) == 0
    assert all(getattr(op, a).shape == (10,) for a in SCRATCH)
    assert [getattr(op, a).dtype for a in SCRATCH] == [np.float64, np.int64, np.float64, np.int64, np.float64,
                                                      np.float64, np.int8]
    assert op.compute([x, x], None, None, out, 0) == 0 and out[-1] == 9.0
    with pytest.raises(TypeError):
        op._ensure_scratch(3.0)
    with pytest.raises(TypeError):
        op.compute([x, x], None, None, out)
    with pytest.raises(ValueError, match="group ids must have at least 11"):
        op.compute([np.ones(11), x], None, None, out, 11)
    # rows refused for their N grow no scratch (an N past memory included)
    with pytest.raises(ValueError, match=f"values must have at least {2 ** 40} entries"):
        op.compute([x, x], None, None, out, 2 ** 40)
    assert all(getattr(op, a).shape == (10,) for a in SCRATCH)
    with pytest.raises(IndexError):
        rank.CollectionAmgmRankDelta(2).compute([x, x], None, None, out, 2)


def test_scratch_arrays_grow_together_or_not_at_all():
    # Under an address space capped a little higher at each try, growing the
    # scratch arrays fails at each array in turn (a MemoryError). None may
    # stay grown alone: only the first array's length is tested, so the
    # others would stay short from then on. A fixed mmap threshold makes
    # every array a mapping of its own, not memory the heap kept from the
    # last try.
    code = textwrap.dedent("""
        import resource
        from tallowmere.functions.rotations.collection import fill, quantile, rank, ratio
        N = 4_000_000
        limit = resource.getrlimit(resource.RLIMIT_AS)
        for cls in (rank.CollectionRank, quantile.CollectionMedian, fill.CollectionFillMedian,
                    ratio.CollectionMedianRatio):
            names = [a for a in vars(cls(1)) if a.startswith("_scratch_")]
            failed = 0
            for slack in range(0, 200 << 20, 4 << 20):
                op = cls(1)
                with open("/proc/self/status") as f:
                    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
                resource.setrlimit(resource.RLIMIT_AS, (vm + slack, limit[1]))
                try:
                    op._ensure_scratch(N)
                except MemoryError:
                    failed += 1
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, limit)
                lengths = {len(getattr(op, a)) for a in names}
                assert lengths in ({0}, {N}), (cls.__name__, slack, lengths)
            assert failed, cls.__name__
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1",
                                   MALLOC_MMAP_THRESHOLD_="65536"))
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (proc.returncode, proc.stderr[-2000:])


def test_batch_reference_delegates(monkeypatch):
    from tallowmere.functions.rotations.batch_references.collection import _helpers
    seen = []
    monkeypatch.setattr(_helpers, "_batch_ref_3", lambda op, mats: seen.append(("3", op, mats)))
    monkeypatch.setattr(_helpers, "_batch_ref_2", lambda op, mats: seen.append(("2", op, mats)))
    a = rank.CollectionAmgmRankDelta(2)
    b = rank.CollectionRank(2)
    a.batch_reference(1, 2, 3)
    b.batch_reference(1, 2)
    assert seen == [("3", a, (1, 2, 3)), ("2", b, (1, 2))]


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.one_of(st.just(math.nan), st.integers(-3, 3).map(float), st.just(-0.0)),
                          st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, 1e300, math.nan, 5e-324])),
                min_size=1, max_size=40))
def test_rank_against_groups(pairs):
    """Ranks of a row against the groups the host's extraction finds, ranked by a stable sort."""
    x = np.array([p[0] for p in pairs])
    g = np.array([p[1] for p in pairs])
    want = np.full(x.size, NAN)
    for _, _, present in extract_groups_with_nan_data(x, g, negative_is_group=False):
        order = present[np.argsort(x[present], kind="stable")]
        want[order] = np.arange(1, order.size + 1) / order.size
    assert_bits_equal(row(rank.CollectionRank(x.size), x, g), want)
