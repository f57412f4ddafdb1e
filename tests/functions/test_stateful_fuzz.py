"""Crafted states and arrays for every stateful operator.

Each example takes a real state of the operator, damages it (wrong element
types, byte orders, shapes and layouts, special values, counters at the ends
of their range, missing or foreign entries), restores it and steps the
operator with crafted rows. Whatever happens must be an accepted state or a
clear refusal: never a crash, a generic binding error, or a state the
operator itself would then refuse. The rotation families are found through
their registry tables (`*_ROTATIONS`), so a new family is covered once its
table exists. The example counts keep the whole module to a few seconds.
"""

from __future__ import annotations

import importlib
import pkgutil
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tallowmere.functions.rotations as rotations
from tallowmere.functions._pivot_faults import RotationArityError, RotationShapeError
from tallowmere.functions.reductions._ringsum import _ringsum
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
from tallowmere.functions.reductions.scaled_by_payoff import ScaledByPayoffReduction
from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

N, A = 4, 2
CLEAR = (ValueError, TypeError, KeyError, IndexError, OverflowError, RotationShapeError, RotationArityError)
EXAMPLES = settings(max_examples=40, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Ctx:
    roster_veil = np.ones((1, N), dtype=np.uint8)
    current_day_index = 0


def rotation_factories():
    """(name, factory(window)) for every stateful rotation in a registry table."""
    found = []
    for info in pkgutil.walk_packages(rotations.__path__, rotations.__name__ + "."):
        if ".batch_references" in info.name:
            continue
        module = importlib.import_module(info.name)
        for table_name in dir(module):
            table = getattr(module, table_name)
            if not (table_name.endswith("_ROTATIONS") and isinstance(table, dict)):
                continue
            for name, entry in sorted(table.items()):
                if not (isinstance(entry, dict) and callable(entry.get("factory"))):
                    continue
                schema = entry.get("schema") or {}
                params = {k: v["default"] for k, v in schema.items()
                          if isinstance(v, dict) and "default" in v and k != "window"}

                def make(window, factory=entry["factory"], params=params):
                    return factory(window, N, **params)

                try:
                    if not make(3).stateful:
                        continue
                except Exception:  # an entry this module cannot build on its own
                    continue
                found.append((name, make))
    return found


ROTATIONS = rotation_factories()
REDUCTIONS = [
    ("merit_scaler", lambda w: MeritScalerReduction(w, w + 1, N, A)),
    ("scaled_by_swing", lambda w: ScaledBySwingReduction(w, False, N, A)),
    ("scaled_by_payoff", lambda w: ScaledByPayoffReduction(w, True, N, A)),
    ("scaled_by_churn", lambda w: ScaledByChurnReduction(w, False, N, A)),
]


def test_the_accumulators_are_among_the_operators_found():
    names = {name for name, _ in ROTATIONS}
    assert {"longitudinal_sum", "longitudinal_std", "longitudinal_sum_divide_scalar"} <= names


# ------------------------------------------------------------ crafted values

SCALARS = st.sampled_from([None, -1, 0, 1, 2 ** 31, 2 ** 63 - 1, 2 ** 63, 2 ** 64, -2 ** 63, 1.5, np.nan,
                           np.inf, "3", b"3", True, np.int64(2), np.float32(1.0), [1], {}, object()])
# Large values stay below the range whose squares overflow: running sums of
# those are no longer finite, which a restored state may not be.
SPECIALS = st.sampled_from([np.nan, np.inf, -np.inf, 1e150, -0.0, 5e-324, 2.0 ** 62])
DTYPES = st.sampled_from([np.float32, np.int64, np.uint8, np.bool_, ">f8", ">i8", object, np.complex128])


@st.composite
def damaged(draw, value):
    """One way of damaging a state entry."""
    if not isinstance(value, np.ndarray) or draw(st.integers(0, 5)) == 0:
        return draw(SCALARS)
    kind = draw(st.sampled_from(["dtype", "shape", "special", "layout", "readonly", "empty"]))
    a = value.copy()
    if kind == "dtype":
        try:
            with np.errstate(invalid="ignore", over="ignore"):
                return a.astype(draw(DTYPES))
        except (TypeError, ValueError):
            return a
    if kind == "shape":
        shapes = [a.reshape(-1), a[..., None], np.zeros(tuple(s + 1 for s in a.shape), a.dtype)]
        if a.ndim == 2:
            shapes.append(a.T.copy())
        return draw(st.sampled_from(shapes))
    if kind == "special" and a.size:
        flat = a.reshape(-1)
        i = draw(st.integers(0, flat.size - 1))
        v = draw(SPECIALS)
        if a.dtype.kind == "f":
            flat[i] = v
        elif a.dtype.kind in "iu":
            flat[i] = draw(st.sampled_from([np.iinfo(a.dtype).max, np.iinfo(a.dtype).min, 1, 2]))
        return a
    if kind == "layout":
        wide = np.repeat(a, 2, axis=-1) if a.ndim else a
        return wide[..., ::2] if a.ndim else wide
    if kind == "readonly":
        a.flags.writeable = False
        return a
    return np.empty((0,) * max(a.ndim, 1), a.dtype)


@st.composite
def crafted_state(draw, state):
    state = dict(state)
    for _ in range(draw(st.integers(1, 3))):
        action = draw(st.sampled_from(["damage", "damage", "damage", "drop", "extra"]))
        key = draw(st.sampled_from(sorted(state)))
        if action == "drop":
            state.pop(key)
            if not state:
                break
        elif action == "extra":
            state["unexpected_" + key] = draw(SCALARS)
        else:
            state[key] = draw(damaged(state[key]))
    return state


@st.composite
def crafted_row(draw, shape):
    """An input row: mostly well formed, sometimes of another type or shape."""
    values = st.one_of(st.floats(-1e100, 1e100, allow_nan=False), st.sampled_from([np.nan, np.inf, -np.inf]))
    a = np.array(draw(st.lists(values, min_size=int(np.prod(shape)), max_size=int(np.prod(shape)))),
                 dtype=np.float64).reshape(shape)
    twist = draw(st.sampled_from(["plain"] * 6 + ["int", "f32", "be", "strided", "readonly", "list", "short"]))
    if twist == "int":
        return np.clip(np.nan_to_num(a, nan=0, posinf=1, neginf=-1), -2 ** 40, 2 ** 40).astype(np.int64)
    if twist == "f32":
        with np.errstate(over="ignore"):
            return a.astype(np.float32)
    if twist == "be":
        return a.astype(">f8")
    if twist == "strided":
        return np.repeat(a, 2, axis=-1)[..., ::2]
    if twist == "readonly":
        a.flags.writeable = False
        return a
    if twist == "list":
        return a.tolist()
    return a[..., :-1]


def restore(make, window, state):
    """A fresh instance with `state`, or None when the state was refused clearly."""
    op = make(window)
    try:
        op.set_state(state)
    except CLEAR:
        return None
    return op


def settle(make, window, op):
    """The state the operator reports now is one a new instance accepts."""
    make(window).set_state(op.get_state())


# ------------------------------------------------------------ rotations


@pytest.mark.parametrize("name, make", ROTATIONS, ids=[n for n, _ in ROTATIONS])
@EXAMPLES
@given(data=st.data(), window=st.integers(1, 4))
def test_rotations_take_crafted_states_and_rows(name, make, data, window):
    try:
        op = make(window)
    except ValueError:  # a window this operator's other parameters do not allow
        return
    arity = max(1, int(getattr(op, "arity", 1) or 1))
    for _ in range(data.draw(st.integers(0, window + 1))):
        op(*[np.random.default_rng(0).normal(size=N)] * arity, context=Ctx())
    op = restore(make, window, data.draw(crafted_state(op.get_state())))
    if op is None:
        return
    for _ in range(3):
        try:
            out = op(*[data.draw(crafted_row((N,))) for _ in range(arity)], context=Ctx())
        except CLEAR:
            continue
        assert isinstance(out, np.ndarray) and out.shape == (N,) and out.dtype == np.float64
        assert not np.isinf(out).any()
    settle(make, window, op)


# ------------------------------------------------------------ reductions


@pytest.mark.parametrize("name, make", REDUCTIONS, ids=[n for n, _ in REDUCTIONS])
@EXAMPLES
@given(data=st.data(), window=st.integers(1, 4))
def test_reductions_take_crafted_states_and_rows(name, make, data, window):
    op = make(window)
    rng = np.random.default_rng(1)
    for _ in range(data.draw(st.integers(0, window + 2))):
        op(rng.normal(size=(A, N)), signal_pnl=rng.normal(size=A))
    op = restore(make, window, data.draw(crafted_state(op.get_state())))
    if op is None:
        return
    for _ in range(3):
        row = data.draw(crafted_row((A, N)))
        try:
            out = op(row, signal_pnl=data.draw(crafted_row((A,))))
        except CLEAR:
            continue
        # one weight per column of the row, which may be narrower than N_alloc
        assert isinstance(out, np.ndarray) and out.shape == (np.shape(row)[1],)
    settle(make, window, op)


@pytest.mark.parametrize("name, make", REDUCTIONS, ids=[n for n, _ in REDUCTIONS])
@EXAMPLES
@given(data=st.data())
def test_reductions_recover_crafted_checkpoint_bytes(name, make, data, tmp_path_factory):
    op = make(2)
    rng = np.random.default_rng(2)
    for _ in range(3):
        op(rng.normal(size=(A, N)), signal_pnl=rng.normal(size=A))
    path = tmp_path_factory.mktemp("ckpt") / "state.bin"
    op.checkpoint(path)
    raw = bytearray(path.read_bytes())
    for _ in range(data.draw(st.integers(1, 4))):
        i = data.draw(st.integers(0, len(raw) - 1))
        raw[i] = data.draw(st.integers(0, 255))
    if data.draw(st.booleans()):
        raw = raw[:data.draw(st.integers(0, len(raw)))]
    if len(raw) >= 28 and data.draw(st.booleans()):  # damage that the checksum does not catch
        raw[20:28] = struct.pack("<Q", _ringsum(bytes(raw[28:])))
    path.write_bytes(bytes(raw))
    fresh = make(2)
    fresh.recover(path)  # True or False, never an error for damaged bytes
    fresh(rng.normal(size=(A, N)), signal_pnl=rng.normal(size=A))
    settle(make, 2, fresh)
