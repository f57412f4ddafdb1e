"""Every catalog rotation this package builds, made through the default
operator store, and the plain helpers the tests over all of them share."""

from __future__ import annotations

import functools
import importlib
import warnings

import numpy as np

from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.operator_vault import build_default_store

N = 4
# Values for the parameters some rows leave without a default.
REQUIRED = {"window": 3, "max_structures": 64, "transformation_expression": "x"}


def _provided(row):
    """Whether the row's module is built and holds the row's class (a host
    module may provide part of its rows)."""
    try:
        return hasattr(importlib.import_module(row["module_path"]), row["class_name"])
    except ImportError:
        return False


ROTATIONS = sorted(name for name, row in OPERATOR_ROSTER.items()
                   if row["function_type"] == "rotation" and _provided(row))


def one_per_module(names):
    seen = {}
    for name in names:
        seen.setdefault(OPERATOR_ROSTER[name]["module_path"], name)
    return sorted(seen.values())


# The catalog marks the trade operators stateless; their instances keep state.
STATEFUL = [n for n in ROTATIONS if OPERATOR_ROSTER[n]["stateful"]
            or OPERATOR_ROSTER[n]["module_path"].endswith(".event.trade")]


class Ctx:
    def __init__(self):
        self.roster_veil = np.ones((1, N), np.uint8)
        self.current_day_index = 0


@functools.cache
def _store():
    return build_default_store().with_shape(N_alloc=N, A=2)


def make(name):
    row = OPERATOR_ROSTER[name]
    params = {p["name"]: REQUIRED[p["name"]] for p in row["param_schema"]
              if p["name"] in REQUIRED and "default" not in p}
    return _store().create_instance(name, **params)


def arity(op):
    return op.arity if isinstance(op.arity, int) else 1


def step(op, row):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.array(op(*row, context=Ctx()))


def warmed(name, k=3, seed=0):
    op = make(name)
    for row in np.random.default_rng(seed).standard_normal((k, arity(op), N)):
        step(op, list(row))
    return op


def same(a, b):
    """Equal states: mappings, sequences, arrays (NaN equal to NaN) and scalars."""
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)
    return a == b or (a != a and b != b)


def continue_rows(job):
    """(op, rows) -> op's outputs over rows; importable by name, so a spawned
    worker can run it."""
    op, rows = job
    return [step(op, list(r)) for r in rows]
