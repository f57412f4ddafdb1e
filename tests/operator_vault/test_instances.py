"""Instance creation, shape keywords and restore from saved states."""

from __future__ import annotations

from collections.abc import Mapping
from types import MappingProxyType

import numpy as np
import pytest

from tallowmere.operator_vault import (
    FunctionEntry, FunctionState, InvalidFunctionStateError, OperatorVault, UnknownFunctionError,
    build_default_store)
from tallowmere.simulator_engine import formula_runner


class Recorder:
    """Keeps the keywords it was built with; restores whatever it is given."""

    stateful = True

    def __init__(self, **kw):
        self.kw = kw
        self.restored = None

    def set_state(self, state):
        if state == "bad":
            raise ValueError("bad payload")
        self.restored = state


WINDOW = [{"name": "data_0", "type": "data"}, {"name": "window", "type": "int", "default": 3}]


def store(n_alloc=None, a=None, **entries):
    s = OperatorVault(N_alloc=n_alloc, A=a)
    for name, (ftype, kw) in entries.items():
        s.add(FunctionEntry(name, ftype, factory=kw.pop("factory", Recorder), **kw))
    return s


def test_filtration_entries_are_never_instantiated():
    s = store(f=("filtration", {"param_schema": [{"name": "k", "type": "int"}]}))
    with pytest.raises(TypeError) as info:
        s.create_instance("f", k="not an int")
    assert str(info.value) == "Cannot create instance for filtration function 'f' -- use FiltrationOperator dispatch instead"
    with pytest.raises(UnknownFunctionError):
        s.create_instance("missing")


@pytest.mark.parametrize("n_alloc, a, given, rotation_kw, reduction_kw", [
    (None, None, {}, {"window": 3}, {"window": 3}),
    (500, None, {}, {"window": 3, "N_alloc": 500}, {"window": 3, "N_alloc": 500}),
    (500, 20, {"N_alloc": 7}, {"window": 3, "N_alloc": 7}, {"window": 3, "N_alloc": 7, "A": 20}),
    (None, 4, {"A": "caller's"}, {"window": 3, "A": "caller's"}, {"window": 3, "A": "caller's"}),
])
def test_shape_keywords(n_alloc, a, given, rotation_kw, reduction_kw):
    s = store(n_alloc, a, rot=("rotation", {"param_schema": WINDOW}), red=("reduction", {"param_schema": WINDOW}),
              agg=("aggregation", {"param_schema": WINDOW}))
    assert s.create_instance("rot", **given).kw == rotation_kw
    assert s.create_instance("red", **given).kw == reduction_kw
    assert s.create_instance("agg").kw == {"window": 3}


def test_shape_injection_copies_only_when_it_adds():
    s, kw = OperatorVault(), {"window": 1}
    e = FunctionEntry("r", "rotation")
    assert s._inject_shape_kwargs(e, Recorder, kw) is kw
    shaped = OperatorVault(N_alloc=3)._inject_shape_kwargs(e, Recorder, kw)
    assert shaped == {"window": 1, "N_alloc": 3} and kw == {"window": 1}


class Keywords(Mapping):
    """A mapping that is not a dict, as a store's own hook may return."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize("hook, n_alloc, want", [
    ("_validate_and_apply_defaults", None, {"window": 2}),  # unshaped: handed on as it is
    ("_inject_shape_kwargs", 4, {"window": 2, "N_alloc": 4}),
])
@pytest.mark.parametrize("wrap", [Keywords, MappingProxyType, lambda d: type("Sub", (dict,), {})(d), lambda d: None])
def test_hooks_may_return_any_mapping(hook, n_alloc, want, wrap):
    class Shaped(OperatorVault):
        pass

    base = getattr(OperatorVault, hook)
    setattr(Shaped, hook, lambda self, *args: wrap(base(self, *args)))
    s = Shaped(N_alloc=n_alloc)
    s.add(FunctionEntry("rot", "rotation", param_schema=WINDOW, factory=Recorder))
    if wrap({}) is None:
        with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
            s.create_instance("rot")
    else:
        assert s.create_instance("rot", window=2).kw == want


def test_factory_resolution():
    s = OperatorVault(N_alloc=4)
    s.add(FunctionEntry("bare", "rotation"))
    s.add(FunctionEntry("mean", "rotation", param_schema=WINDOW,
                        module_path="tallowmere.functions.rotations.longitudinal.accumulators",
                        class_name="LongitudinalMean"))
    s.add(FunctionEntry("gone", "rotation", module_path="tallowmere.functions.rotations.longitudinal.accumulators",
                        class_name="NoSuchClass"))
    with pytest.raises(RuntimeError, match=r"^Function 'bare' has no SDK-local factory metadata$"):
        s.create_instance("bare")
    inst = s.create_instance("mean", window=5)
    from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalMean
    assert type(inst) is LongitudinalMean and s.get_entry("mean").factory is LongitudinalMean
    with pytest.raises(AttributeError):
        s.create_instance("gone")
    assert s.get_entry("gone").factory is None


def test_validation_errors_pass_unchanged():
    s = store(r=("rotation", {"param_schema": [{"name": "window", "type": "int", "min": 1}], "stateful": True}))
    for call in (lambda: s.create_instance("r", window=0),
                 lambda: s.create_instance_from_state("r", FunctionState("r", 1, {}), window=0)):
        with pytest.raises(ValueError, match=r"^Parameter 'window' value 0 below minimum 1$"):
            call()


# ------------------------------------------------------------ reductions

@pytest.fixture(scope="module")
def catalog_store():
    return build_default_store().with_shape(N_alloc=6, A=3)


@pytest.mark.parametrize("name, kwargs, want", [
    ("scaled_by_swing", {}, {"window": 20, "_invert": True}),
    ("scaled_by_payoff", {"window": 4}, {"window": 4, "_invert": False}),
    ("scaled_by_churn", {}, {"window": 20, "_invert": True}),
    ("scaled_by_swing", {"invert": False}, {"_invert": False}),
    ("merit_scaler", {}, {"_W_s": 20, "_W_t": 20}),
    ("merit_scaler", {"window": 7}, {"_W_s": 7, "_W_t": 7}),
    ("merit_scaler", {"sharpe_window": 30}, {"_W_s": 30, "_W_t": 20}),
])
def test_catalog_reductions_get_their_constructor_parameters(catalog_store, name, kwargs, want):
    inst = catalog_store.create_instance(name, **kwargs)
    assert {k: getattr(inst, k) for k in want} == want
    assert (inst.A, inst.N_alloc) == (3, 6)


def test_reductions_need_the_store_shape():
    bare = build_default_store("reduction")
    with pytest.raises(TypeError):
        bare.create_instance("scaled_by_swing")
    assert bare.with_shape(N_alloc=4, A=2).create_instance("flat_scaler").A == 2


# ------------------------------------------------------------ saved states

def stateful_store():
    return store(op=("rotation", {"stateful": True, "function_version": 2}), plain=("rotation", {"factory": Plain}),
                 bare=("rotation", {"factory": None}), picky=("rotation", {"factory": Picky}))


class Plain:
    stateful = False

    def __init__(self, **kw):
        pass

    def set_state(self, state):
        raise AssertionError("never restored")


class Picky:
    def __init__(self, **kw):
        raise TypeError("unexpected keyword")


class Carrier(Recorder):
    """Marked stateless in its entry, stateful by its instances."""


def test_restore_checks():
    s = stateful_store()
    cases = [
        ("plain", FunctionState("plain", 1, {"a": 1}), "Function 'plain' is stateless"),
        ("bare", FunctionState("bare", 1, {"a": 1}), "Function 'bare' is stateless"),
        ("picky", FunctionState("picky", 1, {"a": 1}), "Function 'picky' is stateless"),
        ("op", FunctionState("other", 2, {"a": 1}), "State function_name 'other' does not match 'op'"),
        ("op", FunctionState("op", 1, {"a": 1}), "State function_version 1 does not match entry function_version 2 "
                                                 "for 'op'"),
    ]
    for name, state, message in cases:
        with pytest.raises(InvalidFunctionStateError) as info:
            s.create_instance_from_state(name, state)
        assert str(info.value) == message
    with pytest.raises(AttributeError):
        s.create_instance_from_state("op", {"a": 1})


def test_restore_payloads():
    s = stateful_store()
    assert s.create_instance_from_state("op", FunctionState("op", 2, {"a": 1})).restored == {"a": 1}

    class NoData:
        function_name, function_version = "op", 2

    whole = NoData()
    assert s.create_instance_from_state("op", whole).restored is whole
    with pytest.raises(InvalidFunctionStateError) as info:
        s.create_instance_from_state("op", FunctionState("op", 2, "bad"))
    assert str(info.value) == "Failed to restore state for function 'op': bad payload"
    assert isinstance(info.value.__cause__, ValueError)

    class Failing:
        function_name, function_version = "op", 2

        @property
        def data(self):
            raise LookupError("unreadable")

    with pytest.raises(InvalidFunctionStateError, match="unreadable") as info:
        s.create_instance_from_state("op", Failing())
    assert isinstance(info.value.__cause__, LookupError)


def test_the_evaluators_state_forms_restore():
    s = stateful_store()
    restorable = formula_runner.RestorableState("op", 2, {"count": 4})
    assert s.create_instance_from_state("op", restorable, window=1).restored == {"count": 4}
    checkpoint = formula_runner.FunctionState("op", {"count": 5})
    assert s.create_instance_from_state("op", checkpoint).restored == {"count": 5}
    with pytest.raises(InvalidFunctionStateError, match="State function_name 'x' does not match 'op'"):
        s.create_instance_from_state("op", formula_runner.FunctionState("x", {"count": 5}))


def test_instances_that_report_state_restore_whatever_their_entry_says():
    s = store(carrier=("rotation", {"factory": Carrier}))
    inst = s.create_instance_from_state("carrier", FunctionState("carrier", 1, {"pos": [1.0]}))
    assert isinstance(inst, Carrier) and inst.restored == {"pos": [1.0]}


def test_a_real_operator_continues_from_its_saved_state():
    s = build_default_store("rotation").with_shape(N_alloc=3)
    rng = np.random.default_rng(4)
    rows = rng.normal(size=(9, 3))

    class Ctx:
        roster_veil = np.ones((9, 3), dtype=np.uint8)
        current_day_index = 0

    def run(inst, part):
        out = []
        for t in part:
            Ctx.current_day_index = t
            out.append(np.array(inst(rows[t], context=Ctx)))
        return out

    whole = run(s.create_instance("longitudinal_zscore", window=4), range(9))
    first = s.create_instance("longitudinal_zscore", window=4)
    head = run(first, range(5))
    saved = FunctionState("longitudinal_zscore", 1, first.get_state())
    tail = run(s.create_instance_from_state("longitudinal_zscore", saved, window=4), range(5, 9))
    np.testing.assert_array_equal(np.array(head + tail), np.array(whole))
