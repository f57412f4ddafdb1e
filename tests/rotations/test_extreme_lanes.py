"""Every catalog rotation over values at the edges of float64: sums and
squares that overflow (1e308, -1e308, a constant 1e300), subnormals,
squares that underflow, zeros of both signs, integers past 2**53 and rows
mixing NaN with infinities, laid out once as series (one kind per slot) and
once as cross-sections (one kind per row). The row-by-row call, the same
rows across a state round trip, the evaluator's kernel lane and its
ordinary lane, and the whole-matrix reference where the operator has one
give the same bits, the sign of every zero included."""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import differential_kit as dk  # noqa: E402
from catalog_kit import REQUIRED, ROTATIONS, arity  # noqa: E402
from tallowmere._operator_roster import OPERATOR_ROSTER  # noqa: E402
from tallowmere.operator_vault import build_default_store  # noqa: E402

TINY = 5e-324
KINDS = {
    "overflowing run": [1e308, 1e308, -1e308, 1e308, 1e308, 1e308, -1e308, -1e308, 1e308, 2.0, 3.0, 1e308],
    "alternating extremes": [1e308, -1e308] * 6,
    "subnormals": [TINY, -TINY, 1e-310, 3 * TINY, 0.0, 2.2e-308, TINY, TINY, -1e-320, TINY, 4e-323, 1e-315],
    "squares underflow": [1e-170, 2e-170, -3e-170, 1e-170, 1e-200, 1e-170, 1e-170, 5e-171, 1e-170, -1e-170,
                          1e-160, 2e-170],
    "signed zeros": [0.0, -0.0, -0.0, 0.0, -0.0, -0.0, -0.0, 0.0, 0.0, -0.0, -0.0, -0.0],
    "past 2**53": [2.0**53 + 2, 2.0**53, 2.0**53 + 4, -(2.0**53), 2.0**53, 2.0**53 + 2, 1.0, 2.0**53, 2.0**53,
                   2.0**53, 2.0**54, 2.0**53],
    "constant 1e300": [1e300] * 12,
    "NaN and infinities": [np.nan, np.inf, -np.inf, 1.0, 2.0, 3.0, np.inf, 4.0, 5.0, 6.0, 7.0, np.nan],
    "ordinary with zeros": [1.5, -0.0, 2.0, -3.0, 0.0, 4.0, -0.0, 5.0, 1.0, -0.0, 2.0, 0.0],
}
SERIES = np.array(list(KINDS.values())).T          # (12, 9): one kind per slot
SECTIONS = np.vstack([SERIES.T, SERIES.T[:, ::-1]])  # (18, 12): one kind per row

# References whose values are their own by definition: the input-matrix
# fill takes its offset over the whole matrix and keeps infinities; the mean
# deviation from the median sums |v - median| directly where the operator
# takes the difference of two running sums.
OWN_REFERENCE = {"collection_fill_input_matrix", "longitudinal_mean_ad_median"}
NAMES = [n for n in ROTATIONS if ".virtualization." not in OPERATOR_ROSTER[n]["module_path"]]


def inputs(base, k):
    """Input k of an operator: the base panel, later inputs with the kinds
    moved to other slots and every third row negated."""
    if k == 0:
        return base.copy()
    flip = np.where(np.arange(base.shape[0]) % 3 == 0, -1.0, 1.0)[:, None]
    return np.roll(base, k, axis=1) * flip


def differs(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    both_nan = np.isnan(got) & np.isnan(want)
    return ~both_nan & ((got != want) | (np.signbit(got) != np.signbit(want)))


@pytest.mark.parametrize("layout", ["series", "cross-sections"])
@pytest.mark.parametrize("name", NAMES)
def test_every_path_gives_the_row_calls_bits_at_the_float_edges(name, layout):
    base = SERIES if layout == "series" else SECTIONS
    T, N = base.shape
    store = build_default_store().with_shape(N_alloc=N, A=2)
    params = {p["name"]: REQUIRED[p["name"]] for p in OPERATOR_ROSTER[name]["param_schema"]
              if p["name"] in REQUIRED and p["type"] == "int"}

    def make(n, **p):
        return store.create_instance(name, **(p or params))

    mats = [inputs(base, k) for k in range(arity(make(N)))]
    universe = np.ones((T, N))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows = dk.stream(make, mats, universe)
        paths = {"state round trip": dk.stream(make, mats, universe, cut=T // 2)}
        paths["kernel lane"], paths["ordinary lane"] = dk.lanes(make, params, mats, universe)
        reference = make(N).batch_reference
        if reference is not None and name not in OWN_REFERENCE:
            paths["reference"] = reference(*mats)
    for path, got in paths.items():
        bad = differs(got, rows)
        assert not bad.any(), (f"{path}: differs from the row calls at {np.argwhere(bad)[:4].tolist()}: "
                               f"{np.asarray(got)[bad][:4]} for {rows[bad][:4]}")
