"""Every catalog rotation of the event-trade, window-kernel, regression,
paired-window, MACD, tick, limit, collection, numerical, comparison,
virtualization, accumulator, deque, delta, deep-cumulant, change-tally,
weighted-average, decay-blend, shift, logarithmic and conditional modules, fed the same rows in other forms: strided float32
views, plain lists, infinities where NaN would stand, and a universe that
moves instruments in and out. The rows the operator computes must not
depend on the form of its inputs, and a slot outside the day's universe
still advances its state, so every slot inside the universe reads as under
a full universe."""

from __future__ import annotations

import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import N, ROTATIONS, arity, make  # noqa: E402
from tallowmere._operator_roster import OPERATOR_ROSTER  # noqa: E402

PACKAGE = "tallowmere.functions.rotations."
MODULES = ("event.trade", "longitudinal.span_kernels", "longitudinal.regression", "longitudinal.dual_span",
           "longitudinal.ticks", "longitudinal.limits", "collection.", "numerical.", "comparison.",
           "virtualization.", "longitudinal.accumulators", "longitudinal.deques", "longitudinal.deltas",
           "longitudinal.deep_cumulants", "longitudinal.change_tallies", "longitudinal.scaled_average",
           "longitudinal.decay_blend", "longitudinal.shifts", "longitudinal.logarithmic", "event.conditional")
NAMES = [n for n in ROTATIONS if OPERATOR_ROSTER[n]["module_path"].startswith(tuple(PACKAGE + m for m in MODULES))]
# Their valid columns are the instruments inside the universe, by design.
UNIVERSE_PICKS = ("virtualization.",)
T = 9


class Veil:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def panel(k):
    """k inputs of T rows: float32-exact values, a few repeats (ticks, groups
    and triggers), NaN and a constant run."""
    rng = np.random.default_rng(17 + k)
    x = np.round(rng.normal(0.0, 2.0, size=(k, T, N)) * 4) / 4
    x[rng.random(x.shape) < 0.15] = np.nan
    x[:, 3:6, 0] = 1.5
    return x


def run(name, rows, veil=None, form=lambda r: r):
    op = make(name)
    veil = np.ones((T, N), np.uint8) if veil is None else veil
    ctx, out = Veil(veil), []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for t in range(T):
            ctx.current_day_index = t
            out.append(np.array(op(*[form(r[t]) for r in rows], context=ctx), np.float64))
    return np.array(out)


def strided_float32(r):
    held = np.zeros(2 * r.size, np.float32)
    held[::2] = r
    return held[::2]


@pytest.mark.parametrize("name", NAMES)
def test_the_rows_computed_do_not_depend_on_the_form_of_the_inputs(name):
    rows = panel(arity(make(name)))
    want = run(name, rows)
    for form in (strided_float32, list):
        np.testing.assert_array_equal(run(name, rows, form=form), want, err_msg=getattr(form, "__name__", ""))
    with_inf = rows.copy()
    with_inf[np.isnan(rows)] = np.where(np.arange(np.isnan(rows).sum()) % 2, np.inf, -np.inf)
    np.testing.assert_array_equal(run(name, with_inf), want, err_msg="infinities")

    veil = (np.random.default_rng(3).random((T, N)) > 0.35).astype(np.uint8)
    got = run(name, rows, veil)
    assert np.isnan(got[veil == 0]).all()
    if not OPERATOR_ROSTER[name]["module_path"].startswith(tuple(PACKAGE + m for m in UNIVERSE_PICKS)):
        np.testing.assert_array_equal(got[veil == 1], want[veil == 1], err_msg="universe")


def test_the_sweep_covers_the_families():
    paths = {OPERATOR_ROSTER[n]["module_path"] for n in NAMES}
    for m in MODULES:
        assert any(p.startswith(PACKAGE + m) for p in paths), m
    assert len(NAMES) > 200
