"""Every integer field of the stateful reductions (counts, ring heads,
windows, capacities) hand-edited to an end of the int64 range: each
operation goes on or refuses with a clear error, and never overflows a
signed integer on the way (the sanitizer build ends the process on one)."""

from __future__ import annotations

import struct

import numpy as np
import pytest

from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
from tallowmere.functions.reductions.scaled_by_payoff import ScaledByPayoffReduction
from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

A, N = 2, 3
EDGES = [np.iinfo(np.int64).max, np.iinfo(np.int64).min]
# struct.error: a counter or capacity the checkpoint header cannot hold.
CLEAR = (ValueError, TypeError, KeyError, IndexError, OverflowError, struct.error)
MAKERS = {
    "merit_scaler": lambda: MeritScalerReduction(3, 2, N, A),
    "scaled_by_swing": lambda: ScaledBySwingReduction(3, True, N, A),
    "scaled_by_payoff": lambda: ScaledByPayoffReduction(3, False, N, A),
    "scaled_by_churn": lambda: ScaledByChurnReduction(2, True, N, A),
}


def rows(seed, count=4):
    rng = np.random.default_rng(seed)
    return [(rng.standard_normal((A, N)), rng.standard_normal(A)) for _ in range(count)]


def warmed(name):
    r = MAKERS[name]()
    for x, pnl in rows(1):
        r(x, None, signal_pnl=pnl)
    return r


def integer_fields():
    for name in MAKERS:
        for attr, value in sorted(vars(warmed(name)).items()):
            if type(value) is int:
                yield pytest.param(name, attr, id=f"{name}.{attr}")


def attempt(call):
    try:
        call()
    except CLEAR:
        pass


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name, attr", list(integer_fields()))
def test_an_integer_field_at_an_end_of_its_range_goes_on_or_is_refused(name, attr, tmp_path):
    for edge in EDGES:
        r = warmed(name)
        setattr(r, attr, int(edge))
        attempt(lambda: (r.window, r.min_periods))
        for x, pnl in rows(2):
            attempt(lambda: r(x, None, signal_pnl=pnl))
        attempt(lambda: r.compute_weights(rows(3, 1)[0][0], None))
        attempt(r.get_state)
        attempt(lambda: r.checkpoint(tmp_path / "state.bin"))
        attempt(lambda: r.recover(tmp_path / "state.bin"))
        attempt(lambda: r.resize(N + 1))
