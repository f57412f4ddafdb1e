"""Grouping at the sizes where a row's few members are ordered by counted
places (or an insertion sort) and where the radix sort takes over: every
group operator against its batch reference, bit for bit."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from collection_kit import assert_bits_equal, operators, panel, reference, stream  # noqa: E402

OPS = [op for module in ("fill", "quantile", "rank", "ratio", "spread") for op in operators(module)
       if op[0] != "collection_fill_input_matrix"]  # no groups


def sized_panel(seed, N):
    x, y, g, universe = panel(seed, T=16, N=N)
    rng = np.random.default_rng(seed + 100)
    g[9] = np.round(rng.normal(size=N), 1)  # continuous ids with ties
    g[10] = rng.normal(size=N)
    g[10, ::3] = 0.0
    g[10, 1::3] = -0.0  # signed zeros: one group
    g[11] = np.where(rng.random(N) < 0.5, 5.5, -5.5)  # two groups, a negative one
    g[12] = rng.normal(size=N)
    g[12, rng.random(N) < 0.3] = np.nan
    return x, y, g, universe


# 63 and 64 members take the short path whenever no id is missing; 65 and
# 130 the radix sort on such rows.
@pytest.mark.parametrize("N", [1, 2, 63, 64, 65, 130])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_group_operators_equal_the_reference_across_sizes(name, cls, params, N):
    x, y, g, universe = sized_panel(N, N)
    op = cls(N_alloc=N)
    mats = (x, y, g) if op.arity == 3 else (x, g)
    assert_bits_equal(stream(op, *mats, universe=universe), reference(op, *mats, universe=universe))
    assert_bits_equal(op.batch_reference(*mats), reference(op, *mats))


def test_a_workspace_growth_that_runs_out_of_memory_part_way_is_tried_again_in_full():
    # A row's working vectors grow together. Under an address space capped a
    # little higher at each try, the growth fails at each vector in turn (a
    # MemoryError) while the vectors before it stay grown: every next row
    # raises again or computes, and once memory is back the result is the
    # ordinary one (a retry used to skip the growth and write past the
    # vectors that had not grown).
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from tallowmere.functions.rotations.collection import spread
        N = 1_000_000
        x = np.arange(N, dtype=np.float64)
        g = (np.arange(N) % 3).astype(np.float64) + 0.5
        out = np.empty(N)
        limit = resource.getrlimit(resource.RLIMIT_AS)
        failed = 0
        for slack in range(0, 120 << 20, 2 << 20):
            with open("/proc/self/status") as f:
                vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
            resource.setrlimit(resource.RLIMIT_AS, (vm + slack, limit[1]))
            try:
                spread._compute_inner_2((x, g), out, 0, N)
            except MemoryError:
                failed += 1
            finally:
                resource.setrlimit(resource.RLIMIT_AS, limit)
        spread._compute_inner_2((x, g), out, 0, N)
        third = x[np.arange(N) % 3 == 0]
        assert failed and out[0] == 0.0 - np.median(third), (failed, out[0])
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1"))
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", (proc.returncode, proc.stderr[-2000:])


def sector_ids(seed, T, N):
    """Whole-number ids such as sector or bucket numbers: a few groups or
    many, -0.0 for some zeros, NaN for some slots, and rows whose ids reach
    the top of the range ordered by counting (2N + 63) or pass it."""
    rng = np.random.default_rng(seed)
    top = 2 * N + 63
    g = np.empty((T, N))
    for t in range(T):
        groups = [1, 2, 5, max(1, N // 3), N, top + 1][t % 6]
        g[t] = rng.integers(0, groups, size=N)
    g[5::6, 0] = top
    g[11::12, -1] = top + 1  # just past the counting range
    g[(g == 0.0) & (rng.random((T, N)) < 0.5)] = -0.0
    g[rng.random((T, N)) < 0.1] = np.nan
    return g


def relabelled(g, label):
    """g with every id k that is not NaN replaced by label(k)."""
    out = g.copy()
    has = ~np.isnan(g)
    out[has] = label(g[has])
    return out


# Outputs depend on which slots share an id, never on the ids' values, so
# whole-number ids (ordered by counting), the same groups under fractional
# ids (counted places or an insertion sort for a few members, a radix sort
# for more) and under whole ids far past the counting range (radix sort)
# must give the same rows, bit for bit.
@pytest.mark.parametrize("N", [1, 5, 63, 64, 65, 130, 300])
@pytest.mark.parametrize("name, cls, params", OPS, ids=[n for n, _, _ in OPS])
def test_groups_of_whole_number_ids_equal_the_same_groups_under_other_ids(name, cls, params, N):
    x, y, _, universe = panel(N + 7, T=24, N=N)
    g = sector_ids(N, 24, N)
    top = 2 * N + 63
    labels = (
        lambda k: k + 0.5,  # fractional
        lambda k: (top + 1) - k,  # whole, reversed: within the counting range or just past it
        lambda k: k * 2.0**40 + 2.0**41,  # whole, far past it
    )
    arity = cls(N_alloc=N).arity

    def run(ids):
        mats = (x, y, ids) if arity == 3 else (x, ids)
        return stream(cls(N_alloc=N), *mats, universe=universe), mats

    want, mats = run(g)
    assert_bits_equal(want, reference(cls(N_alloc=N), *mats, universe=universe))
    for label in labels:
        assert_bits_equal(run(relabelled(g, label))[0], want)
