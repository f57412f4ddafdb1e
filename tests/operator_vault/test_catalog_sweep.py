"""The store's parameter checks and state restore over every operator of the
default store: what each declared parameter refuses, what it fills in, and
which saved states an instance takes back."""

from __future__ import annotations

import copy

import numpy as np
import pytest

from tallowmere.operator_vault import FunctionState, InvalidFunctionStateError, build_default_store

N = 3
STORE = build_default_store().with_shape(N_alloc=N, A=2)
NAMES = STORE.list_all()
# Values for the parameters that some rows declare without a default.
REQUIRED = {"window": 3, "max_structures": 6, "transformation_expression": "x"}

# (value, message tail) a parameter of each declared type refuses.
REFUSED = {
    "int": [(True, "must be int, got bool"), (2.0, "must be int, got float"), (2.5, "must be int, got float"),
            ("3", "must be int, got str"), (np.int64(3), "must be int, got int64")],
    "float": [(False, "must be float, got bool"), ("1.5", "must be float, got str"),
              (float("nan"), "cannot be NaN or infinity"), (float("-inf"), "cannot be NaN or infinity")],
    "string": [(3, "must be string, got int"), (b"x", "must be string, got bytes")],
}


ABSENT = object()


def declared(entry):
    return [p for p in entry.param_schema if p["type"] not in ("data", "filtration")]


def required(entry):
    return {p["name"]: REQUIRED[p["name"]] for p in declared(entry) if "default" not in p}


def refusal(call):
    try:
        call()
    except ValueError as e:
        return str(e)
    return None


def test_every_declared_parameter_refuses_what_its_type_does_not_take():
    wrong, checked = [], 0
    for name in NAMES:
        entry = STORE.get_entry(name)
        base = required(entry)
        for p in declared(entry):
            pname = p["name"]
            cases = list(REFUSED[p["type"]])
            if p.get("default", 0) is not None:  # None passes only where it is the default
                cases.append((None, f"must be {p['type']}, got NoneType"))
            if pname in base:
                cases.append((ABSENT, None))
            for value, tail in cases:
                kwargs = dict(base)
                if value is ABSENT:
                    del kwargs[pname]
                    want = f"Missing required parameter '{pname}'"
                else:
                    kwargs[pname] = value
                    want = f"Parameter '{pname}' {tail}"
                # Refused before any operator is built, entries without a class included.
                got = refusal(lambda: STORE.create_instance(name, **kwargs))
                checked += 1
                if got != want:
                    wrong.append((name, pname, value, got))
    assert checked > 1500 and wrong == []


def test_declared_bounds_hold_inclusively_and_defaults_fill_in_as_declared():
    bounded = []
    for name in NAMES:
        entry = STORE.get_entry(name)
        base = required(entry)
        filled = STORE._validate_and_apply_defaults(entry, dict(base, extra="kept"))
        defaults = {p["name"]: p["default"] for p in declared(entry) if "default" in p}
        assert filled == {**base, **defaults, "extra": "kept"}, name
        assert all(type(filled[k]) is type(v) for k, v in defaults.items()), name
        for p in declared(entry):
            step = 1 if p["type"] == "int" else 0.5
            for bound, past, word in (("min", -step, "below minimum"), ("max", step, "above maximum")):
                if bound not in p:
                    continue
                bounded.append((name, p["name"], bound))
                at = dict(base, **{p["name"]: p[bound]})
                assert STORE._validate_and_apply_defaults(entry, at)[p["name"]] == p[bound]
                value = p[bound] + past
                assert refusal(lambda: STORE._validate_and_apply_defaults(entry, dict(base, **{p["name"]: value}))) \
                    == f"Parameter '{p['name']}' value {value} {word} {p[bound]}", (name, p["name"])
    assert len(bounded) >= 8


# ------------------------------------------------------------ saved states

class Ctx:
    def __init__(self, n):
        self.roster_veil = np.ones((1, n), np.uint8)
        self.current_day_index = 0


def feed(entry, op, n, rows, seed):
    rng = np.random.default_rng(seed)
    out = []
    for t in range(rows):
        if entry.function_type == "reduction":
            out.append(np.array(op(rng.normal(size=(2, n)), signal_pnl=rng.normal(size=2)), dtype=float))
        else:
            inputs = [rng.normal(size=n) for _ in range(entry.arity)]
            inputs[0][t % n] = np.nan
            out.append(np.array(op(*inputs, context=Ctx(n)), dtype=float))
    return out


def stateful_operators():
    names = []
    for name in NAMES:
        entry = STORE.get_entry(name)
        if entry.factory is not None and getattr(STORE.create_instance(name, **required(entry)), "stateful", False):
            names.append(name)
    return names


STATEFUL = stateful_operators()
# Virtual instruments follow a change of capacity, and their children's
# states come and go with the pairs; the trade operators keep a field whose
# key a state lacks.
ADAPTS = {n for n in STATEFUL if STORE.get_entry(n).family == "virtualization"}
KEEPS_ABSENT = {n for n in STATEFUL if STORE.get_entry(n).family == "event"} | ADAPTS


@pytest.mark.parametrize("name", STATEFUL)
def test_a_saved_state_restores_through_the_store_into_its_own_shape_only(name):
    entry, kw = STORE.get_entry(name), required(STORE.get_entry(name))
    live = STORE.create_instance(name, **kw)
    feed(entry, live, N, 5, 0)
    saved = copy.deepcopy(live.get_state())
    twin = STORE.create_instance_from_state(name, FunctionState(name, 1, copy.deepcopy(saved)), **kw)
    np.testing.assert_array_equal(feed(entry, twin, N, 4, 1), feed(entry, live, N, 4, 1))

    refused = []
    if name not in ADAPTS:
        wider = STORE.with_shape(N_alloc=N + 2, A=2)
        refused.append((wider, saved))
    if name not in KEEPS_ABSENT:
        refused.append((STORE, {k: v for k, v in saved.items() if k != next(iter(saved))}))
    for store, payload in refused:
        with pytest.raises(InvalidFunctionStateError) as info:
            store.create_instance_from_state(name, FunctionState(name, 1, payload), **kw)
        cause = info.value.__cause__
        assert isinstance(cause, (ValueError, KeyError))
        assert str(info.value) == f"Failed to restore state for function '{name}': {cause}"
