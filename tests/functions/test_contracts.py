"""Operator instance contracts and the abstract-method hook."""

from __future__ import annotations

import typing

import pytest

from tallowmere.functions import _specimen_contracts as sc
from tallowmere.functions._base_callouts import abstract_method_required
from tallowmere.functions.rotations._boilerplate import RotationBase

SUFFIX = " is a typing-only protocol method; concrete function instances must provide it"


def test_contracts_are_protocols_with_text_annotations():
    for cls in (sc.FunctionSpecimenContract, sc.RotationSpecimenContract, sc.ReductionSpecimenContract):
        assert typing.Protocol in cls.__mro__ and getattr(cls, "_is_protocol", False)
    assert sc.RotationSpecimenContract.__bases__ == (sc.FunctionSpecimenContract, typing.Protocol)
    assert sc.FunctionSpecimenContract.__annotations__ == {
        "stateful": "bool", "min_periods": "int", "warnings": "List[str]", "window": "int"}
    assert sc.RotationSpecimenContract.__annotations__ == {
        "arity": "int", "_name": "str", "batch_reference": "Optional[Callable[..., Any]]"}
    assert sc.ReductionSpecimenContract.__annotations__ == {"A": "int", "N_alloc": "int", "_weights": "Any"}
    with pytest.raises(TypeError):  # not runtime-checkable
        isinstance(object(), sc.FunctionSpecimenContract)


@pytest.mark.parametrize("contract, method, annotations", [
    (sc.FunctionSpecimenContract, "get_state", {"return": "Any"}),
    (sc.FunctionSpecimenContract, "set_state", {"state": "Any", "return": "None"}),
    (sc.FunctionSpecimenContract, "checkpoint", {"utility": "Any", "return": "None"}),
    (sc.FunctionSpecimenContract, "recover", {"utility": "Any", "return": "bool"}),
    (sc.FunctionSpecimenContract, "resize", {"new_N_alloc": "int", "return": "None"}),
    (sc.ReductionSpecimenContract, "reset_state", {"return": "None"}),
])
def test_operations_record_text_annotations(contract, method, annotations):
    import inspect

    member = contract.__dict__[method]
    assert member.__annotations__ == annotations
    params = list(inspect.signature(member).parameters)
    assert params == ["self", *[k for k in annotations if k != "return"]]


def test_hook_is_declared_never_returning():
    import inspect

    assert abstract_method_required.__annotations__ == {"method_name": str, "return": typing.NoReturn}
    assert typing.get_type_hints(abstract_method_required)["return"] is typing.NoReturn
    assert str(inspect.signature(abstract_method_required)) == "(method_name: str) -> NoReturn"


@pytest.mark.parametrize(
    "contract, method, args, owner",
    [
        (sc.RotationSpecimenContract, "get_state", (), "FunctionSpecimenContract"),
        (sc.RotationSpecimenContract, "set_state", ({},), "FunctionSpecimenContract"),
        (sc.RotationSpecimenContract, "checkpoint", (None,), "FunctionSpecimenContract"),
        (sc.RotationSpecimenContract, "recover", (None,), "FunctionSpecimenContract"),
        (sc.RotationSpecimenContract, "resize", (8,), "FunctionSpecimenContract"),
        (sc.ReductionSpecimenContract, "resize", (8,), "FunctionSpecimenContract"),
        (sc.ReductionSpecimenContract, "reset_state", (), "ReductionSpecimenContract"),
    ],
)
def test_reached_operations_name_the_declaring_contract(contract, method, args, owner):
    derived = type("Derived", (contract,), {})
    with pytest.raises(RuntimeError) as info:
        getattr(derived(), method)(*args)
    assert str(info.value) == f"{owner}.{method}{SUFFIX}"


def test_operation_keywords_and_wrong_calls():
    derived = type("Derived", (sc.FunctionSpecimenContract,), {})()
    with pytest.raises(RuntimeError):
        derived.resize(new_N_alloc=3)
    with pytest.raises(TypeError):
        derived.resize(capacity=3)
    with pytest.raises(TypeError):
        derived.get_state(1)


def test_protocol_method_error_builds_without_raising():
    err = sc._protocol_method_error("A", "b")
    assert type(err) is RuntimeError and str(err) == "A.b" + SUFFIX
    assert str(sc._protocol_method_error(1, 2.5)) == "1.2.5" + SUFFIX


def test_rotation_instances_satisfy_the_universal_contract():
    class Op(RotationBase):
        _name = "op"
        arity = 1

        def compute(self, *a):
            return 0

    op = Op(N_alloc=2)
    for name in ("stateful", "min_periods", "warnings", "window", "arity", "_name", "batch_reference"):
        assert hasattr(op, name)
    op.get_state(), op.set_state({}), op.checkpoint(None), op.recover(None), op.resize(4)


@pytest.mark.parametrize("value, message", [("", ""), (7, "7"), ("X.y", "X.y"), (1.5, "1.5")])
def test_abstract_method_required(value, message):
    with pytest.raises(RuntimeError) as info:
        abstract_method_required(value)
    assert str(info.value) == message + " must be implemented by a concrete function-domain class"
    with pytest.raises(RuntimeError) as info2:
        abstract_method_required(method_name=value)
    assert str(info2.value) == str(info.value)


@pytest.mark.parametrize("call", [lambda: abstract_method_required(), lambda: abstract_method_required("a", "b"),
                                  lambda: abstract_method_required(name="a")])
def test_abstract_method_required_wrong_calls(call):
    with pytest.raises(TypeError):
        call()


def test_abstract_method_required_propagates_formatting_errors():
    class Bad:
        def __format__(self, spec):
            raise LookupError("no text")

    with pytest.raises(LookupError):
        abstract_method_required(Bad())


@pytest.mark.parametrize("script, argv, expected", [
    ("rotation_demo.py", ["300", "12"], "demeaned prices"),
    ("evaluate_graph.py", ["--rows", "300", "--instruments", "12"], "warm-up: the first 23 rows have no weight"),
])
def test_examples_run(capsys, monkeypatch, script, argv, expected):
    import pathlib
    import runpy
    import sys

    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / script
    monkeypatch.setattr(sys, "argv", [str(example), *argv])
    runpy.run_path(str(example), run_name="__main__")
    assert expected in capsys.readouterr().out


@pytest.mark.parametrize("argv, message", [
    (["--rows", "23"], "--rows must exceed the graph's warm-up of 23 rows, got 23"),
    (["--instruments", "3"], "--instruments must be at least 6"),
    (["--rows", "x"], "invalid int value"),
])
def test_graph_example_refuses_sizes_without_a_result(capsys, argv, message):
    import pathlib
    import runpy
    import sys

    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "evaluate_graph.py"
    old = sys.argv
    sys.argv = [str(example), *argv]
    try:
        with pytest.raises(SystemExit) as info:
            runpy.run_path(str(example), run_name="__main__")
    finally:
        sys.argv = old
    assert info.value.code == 2
    assert message in capsys.readouterr().err
