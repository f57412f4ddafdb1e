"""Saved states of every stateful operator the default store builds, rotations
and reductions alike, as a caller keeps them between time batches:

- written to the evaluator's checkpoint bytes and read back, a state restores
  through the store into a new instance that goes on to the bit;
- a restored instance never writes into the payload it was given, and a
  snapshot never follows the instance that took it;
- a damaged state (a key missing, an entry cut short, grown, of another rank,
  of another kind) is refused by an instance already in use with the
  instance and the payload exactly as they were."""

from __future__ import annotations

import copy
import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "rotations"))
from catalog_kit import REQUIRED, STATEFUL, arity, same  # noqa: E402
from tallowmere._operator_roster import OPERATOR_ROSTER  # noqa: E402
from tallowmere.operator_vault import FunctionState, InvalidFunctionStateError, build_default_store  # noqa: E402
from tallowmere.simulator_engine import formula_runner as fr  # noqa: E402

N, A = 4, 3
STORE = build_default_store().with_shape(N_alloc=N, A=A)
REDUCTIONS = sorted(n for n in STORE.list_by_function_type("reduction") if STORE.get_entry(n).stateful)
OPERATORS = STATEFUL + REDUCTIONS
# Their correlation history is taken back as an array only, never as lists.
ARRAY_ONLY = {"duo_gap_affinity", "best_n_affine_bundle"}
VALUES = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, 1.0, 1.0, -3.0, 0.5, 1e300])


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


class Ctx:
    roster_veil = np.ones((1, N), np.uint8)
    current_day_index = 0


def params(name):
    if name in REDUCTIONS:
        return {"window": 3}
    return {p["name"]: REQUIRED[p["name"]] for p in OPERATOR_ROSTER[name]["param_schema"]
            if p["name"] in REQUIRED and "default" not in p}


def make(name):
    return STORE.create_instance(name, **params(name))


def rows(name, seed, k):
    """k input rows for the operator: a reduction's (weights, pnl), a rotation's inputs."""
    rng = np.random.default_rng(seed)
    if name in REDUCTIONS:
        return [(rng.choice(VALUES, size=(A, N)), rng.choice(VALUES, size=A)) for _ in range(k)]
    width = arity(make(name))
    return [list(rng.choice(VALUES, size=(width, N))) for _ in range(k)]


def run(op, name, inputs):
    if name in REDUCTIONS:
        return [np.array(op(x, signal_pnl=pnl), np.float64).tobytes() for x, pnl in inputs]
    return [np.array(op(*row, context=Ctx()), np.float64).tobytes() for row in inputs]


def used(name, seed=0):
    op = make(name)
    run(op, name, rows(name, seed, 5))
    return op


def plain(v):
    """A state as JSON carries it: arrays as lists, numpy scalars as numbers."""
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, np.ndarray):
        return v.tolist()
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v.item() if isinstance(v, np.generic) else v


@pytest.mark.parametrize("name", [n for n in OPERATORS if n not in ARRAY_ONLY])
def test_a_state_through_checkpoint_bytes_restores_through_the_store_to_the_bit(name):
    live = used(name)
    blob = fr.FunctionState(name, plain(live.get_state())).to_bytes()
    assert blob.isascii()
    restored = STORE.create_instance_from_state(name, fr.FunctionState.from_bytes(blob), **params(name))
    ahead = rows(name, 1, 6)
    assert run(restored, name, ahead) == run(live, name, ahead)
    assert same(restored.get_state(), live.get_state())


@pytest.mark.parametrize("name", OPERATORS)
def test_a_restored_instance_and_its_snapshots_share_nothing_with_the_caller(name):
    payload = used(name).get_state()
    kept = copy.deepcopy(payload)
    op = make(name)
    op.set_state(payload)
    snapshot = op.get_state()
    taken = copy.deepcopy(snapshot)
    run(op, name, rows(name, 2, 4))
    assert same(payload, kept), "the restored instance wrote into its payload"
    assert same(snapshot, taken), "the snapshot followed the instance"


def damaged(value):
    """(label, replacement) for one entry of a state."""
    out = [("none", None), ("text", "abc"), ("mapping", {})]
    if isinstance(value, np.ndarray) and value.ndim and value.size:
        out += [("cut short", value[..., :-1].copy()),
                ("grown", np.concatenate([value, value[..., :1]], axis=-1)),
                ("rank", value[None].copy())]
    elif isinstance(value, (list, tuple)) and value:
        out += [("cut short", list(value)[:-1])]
    return out


@pytest.mark.parametrize("name", OPERATORS)
def test_a_refused_restore_leaves_a_used_instance_and_the_payload_as_they_were(name):
    good = used(name, seed=3).get_state()
    ahead = rows(name, 4, 3)
    want = run(used(name), name, ahead)
    cases = [(key, "missing", None) for key in good] + \
            [(key, label, v) for key, value in good.items() for label, v in damaged(value)]
    refused = 0
    for key, label, value in cases:
        state = copy.deepcopy(good)
        if label == "missing":
            del state[key]
        else:
            state[key] = value
        given = copy.deepcopy(state)
        op = used(name)
        before = op.get_state()
        # The trade operators' set_state logs and drops what it cannot take;
        # their raising form is the one the store restores through.
        restore = getattr(op, "_restore_or_raise", op.set_state)
        try:
            restore(state)
        except (ValueError, TypeError, KeyError, OverflowError) as e:
            refused += 1
            where = (key, label, type(e).__name__)
            assert same(op.get_state(), before), where
            assert run(op, name, ahead) == want, where
        assert same(state, given), (key, label)
    assert refused


@pytest.mark.parametrize("name", ["longitudinal_mean", "merit_scaler", "scaled_by_swing"])
def test_a_refused_restore_through_the_store_names_the_operator_and_keeps_the_payload(name):
    state = used(name).get_state()
    first = next(k for k, v in state.items() if isinstance(v, np.ndarray) and v.ndim)
    state[first] = state[first][..., :-1].copy()
    given = copy.deepcopy(state)
    with pytest.raises(InvalidFunctionStateError) as info:
        STORE.create_instance_from_state(name, FunctionState(name, 1, state), **params(name))
    cause = info.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(info.value) == f"Failed to restore state for function '{name}': {cause}"
    assert same(state, given)
