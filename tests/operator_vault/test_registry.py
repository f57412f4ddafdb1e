"""Operator store: entry and state records, errors, registration and lookup."""

from __future__ import annotations

import dataclasses
import subprocess
import sys

import pytest

from tallowmere import operator_vault as ov
from tallowmere.operator_vault import (
    DuplicateFunctionError, FrozenPluginViolation, FunctionEntry, FunctionState, InvalidFunctionStateError,
    OperatorVault, UnknownFunctionError)


def entry(name, function_type="rotation", **kw):
    return FunctionEntry(name=name, function_type=function_type, **kw)


# ------------------------------------------------------------------ records

def test_entry_defaults_and_own_schema():
    a, b = entry("a"), FunctionEntry("b", "rotation")
    assert (a.family, a.subfamily, a.module_path, a.class_name, a.creator_wallet) == ("", "", "", "", "")
    assert a.param_schema == {} and a.stateful is False and a.arity == 0 and a.status == "approved"
    assert a.function_version == 1 and a.engine_only is False and a.factory is None and a._template is None
    a.param_schema["window"] = {"type": "int"}
    assert b.param_schema == {}
    assert [f.name for f in dataclasses.fields(FunctionEntry)][-2:] == ["factory", "_template"]


def test_entry_equality_counts_factory_but_print_does_not():
    a, b = entry("x", factory=int), entry("x", factory=float)
    assert a != b and repr(a) == repr(b)
    assert "factory" not in repr(a) and "_template" not in repr(a) and "creator_wallet=''" in repr(a)
    assert entry("x", factory=int) == a


def test_state_record_needs_all_three_fields():
    s = FunctionState("op", 2, {"count": 3})
    assert s == FunctionState(function_name="op", function_version=2, data={"count": 3})
    assert "function_version=2" in repr(s)
    with pytest.raises(TypeError):
        FunctionState("op", 2)
    with pytest.raises(TypeError):
        FunctionEntry(name="x")


def test_error_classes():
    err = FrozenPluginViolation("mine")
    assert err.plugin_name == "mine" and err.args == (str(err),)
    assert str(err) == ("FrozenPluginViolation: plugin 'mine' source has changed since approval. "
                        "Re-submit through evaluation before running it again.")
    assert issubclass(UnknownFunctionError, KeyError)
    assert not issubclass(DuplicateFunctionError, KeyError) and issubclass(InvalidFunctionStateError, Exception)
    assert DuplicateFunctionError.__doc__ == "Raised when attempting to register a duplicate function name."
    assert UnknownFunctionError.__doc__ == "Raised when a function name is not found in the store."
    assert InvalidFunctionStateError.__doc__ == "Raised on state restoration precondition violations."
    assert FrozenPluginViolation.__doc__ == "Raised when an approved plugin's source has changed since approval."


def test_constants_and_namespace_order():
    assert ov.VALID_FUNCTION_TYPES == {"rotation", "filtration", "reduction", "aggregation"}
    assert ov._VALID_FUNCTION_TYPES_FILTER == ("rotation", "filtration", "reduction", "aggregation")
    assert ov.VALID_STATUSES == {"reserved", "submitted", "evaluating", "passed", "failed", "approved"}
    names = [n for n in vars(ov) if not n.startswith("__")]
    order = ["DuplicateFunctionError", "UnknownFunctionError", "InvalidFunctionStateError", "FrozenPluginViolation",
             "FunctionState", "FunctionEntry", "VALID_FUNCTION_TYPES", "VALID_STATUSES", "_coerce_shape_int",
             "OperatorVault", "_VALID_FUNCTION_TYPES_FILTER", "build_default_store"]
    assert [n for n in names if n in order] == order


def test_import_loads_nothing_else_of_the_package():
    code = ("import sys, tallowmere.operator_vault; "
            "print(sorted(m for m in sys.modules if m.startswith('tallowmere')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['tallowmere', 'tallowmere.operator_vault']"


# ------------------------------------------------------------------ registry

def test_new_store_is_empty():
    s = OperatorVault()
    assert s.list_all() == [] and s.list_by_function_type("rotation") == [] and not s.has("x")
    assert s.list_by_function_type("feature") == []
    assert s.N_alloc is None and s.A is None
    with pytest.raises(UnknownFunctionError) as info:
        s.get_entry("x")
    assert info.value.args == ("Unknown function: 'x'",)
    assert bool(s) is True  # graph validation refuses a registry that tests false
    with pytest.raises(TypeError):
        OperatorVault(5)


def test_registration_order_and_type_lists():
    s = OperatorVault()
    for e in (entry("b"), entry("r", "reduction"), entry("a")):
        s.add(e)
    assert s.list_all() == ["b", "r", "a"]
    assert s.list_by_function_type("rotation") == ["b", "a"] and s.list_by_function_type("reduction") == ["r"]
    names = s.list_all()
    names.append("zzz")
    assert s.list_all() == ["b", "r", "a"]
    e = s.get_entry("b")
    assert e is s.get_entry("b")
    assert (s.get_arity("b"), s.is_stateful("b"), s.get_function_version("b"), s.get_family("b"),
            s.get_function_type("r")) == (0, False, 1, "", "reduction")
    with pytest.raises(UnknownFunctionError):
        s.get_family("nope")


@pytest.mark.parametrize("bad, message", [
    (entry("", "feature"), r"^name must be non-empty$"),
    (entry(None), r"^name must be non-empty$"),
    (entry("x", "feature"), r"^function_type must be one of \{('\w+'(, )?){4}\}, got 'feature'$"),
    (entry("x", status="found"), r"^status must be one of \{('\w+'(, )?){6}\}, got 'found'$"),
    (entry("x", ["rotation"]), r"^function_type must be one of \{('\w+'(, )?){4}\}, got '\['rotation'\]'$"),
    (entry("x", status={"approved": 1}), r"^status must be one of \{('\w+'(, )?){6}\}, got '\{'approved': 1\}'$"),
])
def test_add_refuses_bad_entries(bad, message):
    s = OperatorVault()
    with pytest.raises(ValueError, match=message):
        s.add(bad)
    assert s.list_all() == []


@pytest.mark.parametrize("status, error, message", [
    ("submitted", DuplicateFunctionError, "Function 'x' is already registered"),
    ("approved", InvalidFunctionStateError, "Function 'x' is approved and cannot be resubmitted"),
])
def test_a_name_is_registered_once(status, error, message):
    s = OperatorVault()
    first = entry("x", status=status)
    s.add(first)
    with pytest.raises(error) as info:
        s.add(entry("x", status="submitted"))
    assert str(info.value) == message
    assert s.get_entry("x") is first and s.list_all() == ["x"]


def test_subclassed_lookup_is_honoured_by_readers():
    class Aliased(OperatorVault):
        def get_entry(self, name):
            return super().get_entry(name.lower())

    s = Aliased()
    s.add(entry("op", arity=2))
    assert s.get_arity("OP") == 2


@pytest.mark.parametrize("value, want", [
    (None, None), (True, None), (False, None), (0, None), (-3, None), (0.5, None), ("1.5", None), ("abc", None),
    ([1], None), (float("nan"), None), (5, 5), (5.9, 5), ("12", 12),
])
def test_coerce_shape_int(value, want):
    assert ov._coerce_shape_int(value) == want


def test_shape_of_a_store():
    assert (OperatorVault(N_alloc=500, A=3).N_alloc, OperatorVault(N_alloc=500, A=3).A) == (500, 3)
    assert OperatorVault(N_alloc=0).N_alloc is None and OperatorVault(N_alloc=True).N_alloc is None
    with pytest.raises(OverflowError):
        OperatorVault(N_alloc=float("inf"))
    with pytest.raises(OverflowError):
        ov._coerce_shape_int(float("inf"))


def test_with_shape_shares_the_registries():
    base = OperatorVault(N_alloc=10, A=2)
    same = base.with_shape()
    assert (same.N_alloc, same.A) == (10, 2) and same._entries is base._entries
    assert base.with_shape(A=3).N_alloc == 10 and base.with_shape(N_alloc=0).N_alloc is None
    same.add(entry("a"))
    base.add(entry("b"))
    assert same.get_entry("b") is base.get_entry("b") and base.has("a")
    assert same.list_by_function_type("rotation") == ["a", "b"]

    class Mine(OperatorVault):
        pass

    assert type(Mine().with_shape(N_alloc=4)) is Mine


@pytest.mark.parametrize("method", ["get_entry", "_validate_and_apply_defaults", "_inject_shape_kwargs"])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_instance_creation_goes_through_a_replaced_step(method, where):
    seen = []
    store = ov.build_default_store("rotation").with_shape(N_alloc=3)
    own = getattr(type(store), method)

    def step(self, *args):
        seen.append(args[0])
        return own(self, *args)

    if where == "subclass":
        store.__class__ = type("Specialised", (type(store),), {method: step})
    else:
        setattr(store, method, step.__get__(store))
    op = store.create_instance("longitudinal_limit", window=5)
    assert op.window == 5 and len(seen) == 1
