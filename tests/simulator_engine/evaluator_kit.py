"""Operators, reductions and a registry for evaluator tests (importable as evaluator_kit)."""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any, Optional

import numpy as np

from tallowmere.functions.rotations._boilerplate import RotationBase


# ----------------------------------------------------------------- rotations

class NegOp(RotationBase):
    _name = "neg"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.negative(args[0][:N], out=output_buf[:N])
        return 0


class AddOp(RotationBase):
    _name = "add"
    arity = 2

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.add(args[0][:N], args[1][:N], out=output_buf[:N])
        return 0


class ScaleOp(RotationBase):
    """x * factor, the factor a float parameter."""

    _name = "scale"
    arity = 1

    def __init__(self, factor: float = 1.0, N_alloc=None, **kw):
        super().__init__(N_alloc=N_alloc)
        self.factor = float(factor)

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.multiply(args[0][:N], self.factor, out=output_buf[:N])
        return 0


class RollingSumOp(RotationBase):
    """Sum of the last `window` rows (NaN until the window is full)."""

    _name = "rolling_sum"
    arity = 1

    def __init__(self, window: int = 3, N_alloc=None, **kw):
        super().__init__(N_alloc=N_alloc)
        self.window = int(window)
        self._count = 0
        self._ring: Optional[np.ndarray] = None

    @property
    def stateful(self):
        return True

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        x = args[0][:N]
        if self._ring is None:
            self._ring = np.zeros((self.window, N))
        self._ring[self._count % self.window] = x
        self._count += 1
        if self._count < self.window:
            output_buf[:N] = np.nan
        else:
            output_buf[:N] = self._ring.sum(axis=0)
        return 0

    def get_state(self):
        return {
            "count": self._count,
            "window": self.window,
            "ring": None if self._ring is None else self._ring.tolist(),
        }

    def set_state(self, state):
        self._count = int(state["count"])
        self.window = int(state["window"])
        self._ring = None if state["ring"] is None else np.array(state["ring"], dtype=np.float64)


# ---------------------------------------------------------------- reductions

class MeanReduction:
    """Stateless: the evaluator takes the plain mean itself."""

    stateful = False

    def __init__(self, **kw):
        self.kw = kw


class PnlTiltReduction:
    """Stateful: tilts the signals' weights towards their P&L of the last `window` rows."""

    stateful = True

    def __init__(self, window: int = 3, **kw):
        self.window = int(window)
        self.count = 0
        self.history: list = []
        self.calls: list = []

    def __call__(self, filtration_input, output=None, signal_pnl=None):
        self.calls.append(None if signal_pnl is None else np.array(signal_pnl))
        pnl = np.zeros(filtration_input.shape[0]) if signal_pnl is None else np.asarray(signal_pnl)
        self.history.append(pnl.tolist())
        self.history = self.history[-self.window:]
        self.count += 1
        score = np.sum(np.array(self.history), axis=0) + 1.0
        row = (score[:, None] * filtration_input).sum(axis=0) / max(score.sum(), 1e-12)
        if output is None:
            return row
        output[:] = row
        return output

    def get_state(self):
        return {"count": self.count, "window": self.window, "history": list(self.history)}

    def set_state(self, state):
        self.count = int(state["count"])
        self.window = int(state["window"])
        self.history = [list(h) for h in state["history"]]


# ------------------------------------------------------------------ registry

@dataclasses.dataclass
class Entry:
    name: str
    function_type: str
    cls: Any
    param_schema: Any = None
    stateful: bool = False
    family: str = ""
    function_version: int = 1


class InvalidState(ValueError):
    pass


class TestRegistry:
    """A registry over operator classes; records every creation call."""

    __test__ = False

    def __init__(self, entries=(), factories: Optional[dict] = None):
        self.entries = {e.name: e for e in entries}
        self.factories = dict(factories or {})
        self.created: list = []
        self.restored: list = []

    def has(self, name):
        return name in self.entries

    def get_entry(self, name):
        return self.entries[name]

    def get_function_version(self, name):
        return self.entries[name].function_version

    def has_state(self, name):
        return self.entries[name].stateful

    def has_factory(self, name):
        return name in self.factories

    def create_instance(self, name, **params):
        self.created.append((name, params))
        return self.entries[name].cls(**params)

    def create_instance_from_state(self, name, state, **params):
        entry = self.entries[name]
        if not entry.stateful:
            raise InvalidState(f"Function '{name}' is stateless")
        if state.function_name != name:
            raise InvalidState(f"State function_name '{state.function_name}' does not match '{name}'")
        if state.function_version != entry.function_version:
            raise InvalidState("version mismatch")
        self.restored.append((name, params))
        inst = entry.cls(**params)
        inst.set_state(getattr(state, "data", state))
        return inst


WINDOW_SCHEMA = [{"name": "window", "type": "int"}]


def default_entries():
    return [
        Entry("neg", "rotation", NegOp),
        Entry("add", "rotation", AddOp),
        Entry("scale", "rotation", ScaleOp, [{"name": "factor", "type": "float"}]),
        Entry("rolling_sum", "rotation", RollingSumOp, WINDOW_SCHEMA, stateful=True),
        Entry("mean_reduce", "reduction", MeanReduction),
        Entry("pnl_tilt", "reduction", PnlTiltReduction, WINDOW_SCHEMA, stateful=True),
    ]




# -------------------------------------------------------------- graph helpers

def feat(name):
    return {"type": "feature", "node": name}


def lit(kind, value):
    return {"type": kind, "node": value}


def rot(name, *children, **extra):
    node = {"type": "rotation", "node": name, "children": list(children)}
    node.update(extra)
    return node


def red(name, *children):
    return {"type": "reduction", "node": name, "children": list(children)}


def filt(name, *children):
    return {"type": "filtration", "node": name, "children": list(children)}




# ----------------------------------------------------------------- warm-up rows

def rows_seen(states):
    """The largest "count" among saved states, as the evaluator reads the
    rows restored instances have consumed (0 without one)."""
    seen = 0
    for st in (states or {}).values():
        data = getattr(st, "state_data", st)
        if data:
            try:
                seen = max(seen, int(data.get("count", 0)))
            except (TypeError, ValueError):
                pass
    return seen


def batched_weights(whole, edges, warm, carried):
    """What an evaluation split at `edges` gives: the whole run's weights,
    with each later batch blanking its first `warm` rows less what its
    restored states report (`carried[k]` are the states batch k starts from)."""
    want = np.array(whole, dtype=float, copy=True)
    for k, (a, b) in enumerate(zip(edges, edges[1:])):
        if k == 0:
            continue
        blank = max(0, warm - rows_seen(carried[k]))
        want[a:a + min(blank, b - a)] = np.nan
    return want


def lane_panel(T, N, seed, loc):
    """(x, universe): a (T, N) panel with 15 % NaN and 3 % each of +inf and
    -inf, and a universe that leaves out about a fifth of the slots."""
    rng = np.random.default_rng(seed)
    x = rng.normal(loc, 2.0, size=(T, N))
    x[rng.random((T, N)) < 0.15] = np.nan
    x[rng.random((T, N)) < 0.03] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    universe = np.ones((T, N))
    universe[rng.random((T, N)) < 0.2] = 0.0
    return x, universe


def lane_evaluate(graph, x, universe, lane, reg, states=None, roster_veil=None):
    """(result, warnings): `evaluate` over the one-feature panel x with the
    evaluator's native lanes on or off, every node's output kept."""
    from tallowmere.simulator_engine import formula_runner as fr

    ctx = fr.EvaluationContext((x,), {"close": 0}, universe=universe, registry=reg)
    ctx._native_rotation_lane = lane
    ctx._collect_node_outputs = True
    if roster_veil is not None:
        ctx.roster_veil = roster_veil
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = fr.evaluate(graph, ctx, states)
    return result, list(seen)


def assert_same_states(a, b, where=()):
    """Two states (mappings of arrays, values or nested mappings) alike to the bit."""
    assert list(a) == list(b), where
    for key in a:
        if isinstance(a[key], dict):
            assert isinstance(b[key], dict), where + (key,)
            assert_same_states(a[key], b[key], where + (key,))
            continue
        va, vb = np.asarray(a[key]), np.asarray(b[key])
        assert va.dtype == vb.dtype and va.shape == vb.shape, where + (key,)
        assert va.tobytes() == vb.tobytes(), where + (key,)


def assert_same_result(a, b):
    """Two results of lane_evaluate alike to the bit: weights, states, NaN sources, node outputs."""
    (wa, sa), (wb, sb) = a, b
    assert np.asarray(wa).tobytes() == np.asarray(wb).tobytes()
    assert_same_states(sa, sb)
    assert a.nan_source == b.nan_source
    assert list(a.node_outputs) == list(b.node_outputs)
    for path in a.node_outputs:
        assert a.node_outputs[path].tobytes() == b.node_outputs[path].tobytes(), path
