"""The whole-matrix references of the longitudinal window families over
values at the edge of the float64 range: they replay the streaming
operators' overflow (to infinity, then NaN through the call contract)
quietly, as the operators do, and give the operators' rows."""

from __future__ import annotations

import importlib
import warnings

import numpy as np
import pytest

FAMILIES = {
    "deques": "DEQUE_ROTATIONS",
    "deltas": "DELTA_ROTATIONS",
    "deep_cumulants": "DEEP_CUMULANT_ROTATIONS",
    "change_tallies": "CHANGE_TALLIES_ROTATIONS",
    "scaled_average": "SCALED_AVERAGE_ROTATIONS",
    "decay_blend": "DECAY_BLEND_ROTATIONS",
    "shifts": "SHIFT_ROTATIONS",
    "logarithmic": "LOGARITHMIC_ROTATIONS",
}
ROWS = [(module, name) for module, registry in FAMILIES.items()
        for name in getattr(importlib.import_module("tallowmere.functions.rotations.longitudinal." + module),
                            registry)]
# numpy's log and exp may differ from the C library's in the last place.
LOGS = {"longitudinal_log_return", "longitudinal_log1p_abs_diff", "longitudinal_signed_log1p_diff",
        "longitudinal_product", "longitudinal_geo_mean"}

# Squares, weighted sums, middle pairs and changes that leave the range,
# beside tiny and subnormal values and ordinary ones.
X = np.array([[1.7e308, -1.7e308, 1e-300, 5e-324],
              [1.7e308, 1.7e308, 1e300, -5e-324],
              [-1.7e308, 1e308, 1e-300, 0.0],
              [1.0, 2.0, 3.0, 4.0]] * 3)
B = np.tile([1.0, 2.0, 3.0, 4.0], (len(X), 1))


class Ctx:
    def __init__(self, n):
        self.roster_veil = np.ones((1, n), np.uint8)
        self.current_day_index = 0


def build(module, name, window):
    factory = getattr(importlib.import_module("tallowmere.functions.rotations.longitudinal." + module),
                      FAMILIES[module])[name]["factory"]
    return factory(window, X.shape[1], window_min=1) if "bucket" in name else factory(window, X.shape[1])


@pytest.mark.parametrize("window", [1, 3])
@pytest.mark.parametrize("module,name", ROWS)
def test_reference_replays_overflow_quietly_and_as_the_operator(module, name, window):
    op = build(module, name, window)
    rows = []
    for t in range(len(X)):
        rows.append(op(*([X[t], B[t]] if op.arity == 2 else [X[t]]), context=Ctx(X.shape[1])))
    ref_op = build(module, name, window)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ref = ref_op.batch_reference(X, B) if ref_op.arity == 2 else ref_op.batch_reference(X)
    ref = np.where(np.isfinite(ref), ref, np.nan)    # the call contract's last step
    got = np.array(rows)
    if name in LOGS:
        np.testing.assert_allclose(got, ref, rtol=1e-13, atol=0)
    else:
        np.testing.assert_array_equal(got, ref)
