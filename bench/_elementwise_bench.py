"""Per-row cost of the element-wise rotations (numerical and comparison
modules), whose work per row is so small that the cost of a call dominates.

For each operator and N, interleaved and warmed, medians of 7 rounds over T
rows (see _row_bench):

- contract: the operator called once per row through the rotation base;
- kernel: its `compute` called alone per row, on prepared inputs and masks;
- py compute: the same contract with a `compute` written in numpy on the
  native rotation base;
- py contract: base and `compute` both written in Python and numpy;
- ufunc: the numpy ufunc alone, once per row into a preallocated buffer;
- numpy / T, pandas / T: the same statistic over the whole matrix at once
  (missing values included), divided by the row count.

Ratios are of `contract` to the peers, and `kernel / ufunc`.
"""

from __future__ import annotations

import argparse

import numpy as np
import pandas as pd

from _row_bench import Ctx, medians, through_contract
from bench_rotation_base import PyRotationBase
from tallowmere.functions.rotations._boilerplate import RotationBase


class Case:
    """One operator: `make(N)` builds it; `rule(*rows, out)` is its numpy
    ufunc step into `out` (missing inputs giving NaN); `pandas(*frames)`
    its pandas statistic, where pandas has one."""

    def __init__(self, label, make, rule, arity=1, pandas=None):
        self.label, self.make, self.rule, self.arity, self.pandas = label, make, rule, arity, pandas


def _python_classes(case):
    rule = case.rule

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        rule(*args, output_buf)
        return 0
    ns = {"_name": "py_" + case.label, "arity": case.arity, "compute": compute}
    return type("PyCompute", (RotationBase,), ns), type("PyContract", (PyRotationBase,), ns)


def inputs(T, N, arity, seed=0):
    rng = np.random.default_rng(seed)
    mats = []
    for k in range(arity):
        m = rng.normal(0.5, 2.0, size=(T, N))
        m[rng.random((T, N)) < 0.1] = np.nan
        m[rng.random((T, N)) < 0.1] = 0.0
        mats.append(m)
    return mats


def candidates(case, T, N):
    mats = inputs(T, N, case.arity)
    rows = [[np.ascontiguousarray(m[t]) for m in mats] for t in range(T)]
    masks = [[np.isnan(r).astype(np.uint8) for r in rs] for rs in rows]
    py_compute, py_contract = _python_classes(case)
    out = np.empty(N)
    ex = np.zeros(N, np.uint8)

    def kernel():
        op = case.make(N)
        for t in range(T):
            op.compute(rows[t], masks[t], ex, out, N)

    def ufunc():
        for t in range(T):
            case.rule(*rows[t], out)

    def whole():
        case.rule(*mats, np.empty((T, N)))

    found = {
        "contract": through_contract(case.make, *mats),
        "kernel": kernel,
        "py compute": through_contract(lambda n: py_compute(N_alloc=n), *mats),
        "py contract": through_contract(lambda n: py_contract(N_alloc=n), *mats),
        "ufunc": ufunc,
        "numpy / T": whole,
    }
    if case.pandas:
        frames = [pd.DataFrame(m) for m in mats]
        found["pandas / T"] = lambda: case.pandas(*frames)
    return found


PEERS = ("ufunc", "py compute", "py contract", "numpy / T", "pandas / T")


def report(title, cases, Ns=(500, 5000), T=200):
    print(f"\n{title} (us per row, T={T}; ratios: contract / peer, last column kernel / ufunc)")
    head = f"{'operator':28s} {'N':>5s} {'contract':>9s} {'kernel':>8s} " + \
        " ".join(f"{'/ ' + p:>15s}" for p in PEERS) + f" {'kernel/ufunc':>13s}"
    print(head)
    for case in cases:
        for N in Ns:
            with np.errstate(all="ignore"):
                t = medians(candidates(case, T, N))
            per = {k: v / T for k, v in t.items()}
            ratios = " ".join(f"{per['contract'] / per[p]:15.2f}" if p in per else f"{'-':>15s}" for p in PEERS)
            print(f"{case.label:28s} {N:5d} {per['contract'] * 1e6:9.2f} {per['kernel'] * 1e6:8.2f} {ratios} "
                  f"{per['kernel'] / per['ufunc']:13.2f}")


def main(title, cases):
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200)
    args = parser.parse_args()
    report(title, cases, T=args.rows)


def masked(values, *inputs):
    """`values` with NaN where any input is NaN (numpy's NaN handling alone
    is not the operators' rule for every function)."""
    missing = np.isnan(inputs[0])
    for x in inputs[1:]:
        missing = missing | np.isnan(x)
    return np.where(missing, np.nan, values)


__all__ = ["Case", "Ctx", "main", "masked", "report"]
