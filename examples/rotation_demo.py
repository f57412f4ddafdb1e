"""Build a rotation on the rotation base and run it over a small matrix.

    python examples/rotation_demo.py
"""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations._boilerplate import RotationBase


class Context:
    """The call context a rotation reads: the universe mask and the current row."""

    def __init__(self, roster_veil: np.ndarray) -> None:
        self.roster_veil = roster_veil
        self.current_day_index = 0


class CrossSectionalDemean(RotationBase):
    """Each instrument's value minus the row mean of the instruments present."""

    _name = "example_demean"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        x = args[0]
        present = (nan_masks[0] == 0) & (combined_nan_mask == 0)
        mean = x[present].mean() if present.any() else np.nan
        np.subtract(x, mean, out=output_buf)
        return 0


def main() -> None:
    rng = np.random.default_rng(7)
    T, N = 5, 6
    prices = rng.normal(100.0, 5.0, size=(T, N))
    prices[2, 3] = np.inf          # becomes NaN on entry
    universe = np.ones((T, N), dtype=np.uint8)
    universe[:, 5] = 0             # instrument 5 is never in the universe
    ctx = Context(universe)
    op = CrossSectionalDemean(N_alloc=N)
    rows = []
    for t in range(T):
        ctx.current_day_index = t
        rows.append(op(prices[t], context=ctx))
    out = np.vstack(rows)
    np.set_printoptions(precision=3, suppress=True)
    print("demeaned prices (NaN outside the universe or where the input was infinite):")
    print(out)


if __name__ == "__main__":
    main()
