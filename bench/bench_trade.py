"""Per-row cost of the event trade rotations through the call contract and
through `compute` alone. The position operators carry a state from row to
row and have no whole-matrix peer; the profit and loss stands beside numpy's
expression of lagged rows over the whole matrix divided by the row count.

    PYTHONPATH=python python bench/bench_trade.py
"""

from __future__ import annotations

import numpy as np

from _event_bench import report
from tallowmere.functions.rotations.event import trade as tr


def pnl_numpy(p, hr, r, lt=1, lh=2):
    held, traded = np.full_like(p, np.nan), np.full_like(p, np.nan)
    held[lh:], traded[lt:] = p[:-lh], p[:-lt]
    return held * hr + r * traded


def main():
    report("Event trade rotations", [
        ("EventTradeOnTriggerPeriods", ("value", "level"), lambda n: tr.EventTradeOnTriggerPeriods(3, N_alloc=n), {}),
        ("EventTradeOnTriggerHoldPeriods", ("value", "level"),
         lambda n: tr.EventTradeOnTriggerHoldPeriods(3, N_alloc=n), {}),
        ("EventTradeExitZeroOrHold", ("value", "level", "sparse"), lambda n: tr.EventTradeExitZeroOrHold(N_alloc=n),
         {}),
        ("EventPnl", ("value", "level", "sparse"), lambda n: tr.EventPnl(N_alloc=n),
         {"numpy": lambda m: lambda: pnl_numpy(*m)}),
    ])


if __name__ == "__main__":
    main()
