"""Every operator class of the default store shows its constructor's
signature to inspect and help(), native constructors included."""

from __future__ import annotations

import importlib
import inspect
import pydoc

import pytest

from tallowmere.operator_vault import build_default_store


def store_classes():
    store = build_default_store()
    classes = {}
    for name in store.list_all():
        entry = store.get_entry(name)
        try:
            cls = getattr(importlib.import_module(entry.module_path), entry.class_name)
        except (ModuleNotFoundError, AttributeError):
            continue  # an operator this build does not provide
        classes.setdefault(cls, name)
    return classes


CLASSES = store_classes()


def test_the_store_has_classes_to_check():
    assert len(CLASSES) > 200


@pytest.mark.parametrize("cls", list(CLASSES), ids=list(CLASSES.values()))
def test_signature_of_every_class(cls):
    sig = inspect.signature(cls)
    init = inspect.signature(cls.__init__)
    assert list(init.parameters)[0] == "self"
    assert list(sig.parameters.values()) == list(init.parameters.values())[1:]
    assert f"{cls.__name__}{sig}" in pydoc.render_doc(cls, renderer=pydoc.plaintext)


def by_name(name):
    return next(cls for cls, n in CLASSES.items() if n == name)


@pytest.mark.parametrize("name, text", [
    ("longitudinal_limit", "(window, N_alloc, limit=1.0)"),
    ("longitudinal_bucket_exp_lag_blend",
     "(window, N_alloc, factor=0.5, factor_min=0.1, scaling_factor=2.0, bucket_count=10)"),
    ("event_pnl", "(trading_timesteps=1, holding_timesteps=2, N_alloc=None, **kwargs)"),
    ("numerical_signed_power", "(power=2.0, N_alloc=None, **kwargs)"),
    ("plain_duo_combos", "(*args, unmap_policy='proportional', **kwargs)"),
])
def test_known_signatures(name, text):
    cls = by_name(name)
    assert str(inspect.signature(cls)) == text


def test_the_native_constructor_still_binds_and_runs():
    cls = by_name("longitudinal_limit")
    op = cls(5, 3, limit=0.25)
    assert op._limit == 0.25 and op.window == 5
    assert str(inspect.signature(op.__init__)) == "(window, N_alloc, limit=1.0)"
    assert cls.__init__.__name__ == "__init__" and cls.__init__ is cls.__dict__["__init__"]
    with pytest.raises(TypeError):
        cls(5, 3, bogus=1)


def required_parameters(cls):
    return [p.name for p in inspect.signature(cls).parameters.values()
            if p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


@pytest.mark.parametrize("cls", [c for c in CLASSES if required_parameters(c)],
                         ids=[n for c, n in CLASSES.items() if required_parameters(c)])
def test_a_constructor_without_its_arguments_names_the_missing_one(cls):
    with pytest.raises(TypeError) as err:
        cls()
    text = str(err.value)
    assert text.startswith(f"{cls.__qualname__}.__init__() missing a required")
    assert text.endswith(f"argument: '{required_parameters(cls)[0]}'")


@pytest.mark.parametrize("name, args, kwargs, text", [
    ("longitudinal_mean", (5,), {}, "LongitudinalMean.__init__() missing a required argument: 'N_alloc'"),
    ("longitudinal_mean", (5, 4), {"min_periods": 2},
     "LongitudinalMean.__init__() got an unexpected keyword argument 'min_periods'"),
    ("longitudinal_mean", (5, 4, 3), {}, "LongitudinalMean.__init__() too many positional arguments"),
    ("longitudinal_mean", (5,), {"window": 6, "N_alloc": 4},
     "LongitudinalMean.__init__() multiple values for argument 'window'"),
    ("flat_scaler", (), {"N_alloc": 4}, "FlatScalerReduction.__init__() missing a required keyword-only argument: 'A'"),
])
def test_constructor_argument_errors_read_as_python_ones(name, args, kwargs, text):
    with pytest.raises(TypeError) as err:
        by_name(name)(*args, **kwargs)
    assert str(err.value) == text
    assert err.value.__cause__ is None and err.value.__suppress_context__ is False


def test_the_store_passes_a_missing_shape_on_as_the_constructor_names_it():
    store = build_default_store("reduction").with_shape(N_alloc=4)   # no A
    with pytest.raises(TypeError, match=r"^FlatScalerReduction\.__init__\(\) missing a required keyword-only "
                                        r"argument: 'A'$"):
        store.create_instance("flat_scaler")
    assert store.with_shape(A=2).create_instance("flat_scaler").A == 2


def fresh(text):
    return "".join(list(text))  # an equal str that is not the interned one


@pytest.mark.parametrize("kwargs", [
    {"window": 5, "N_alloc": 3, "limit": 0.25},
    {"limit": 0.25, "N_alloc": 3, "window": 5},
    {fresh("limit"): 0.25, fresh("N_alloc"): 3, fresh("window"): 5},
])
def test_keywords_bind_as_their_positions(kwargs):
    cls = by_name("longitudinal_limit")
    op = cls(**kwargs)
    assert (op.window, op._limit) == (5, 0.25)
    assert cls(5, N_alloc=3)._limit == cls(5, 3)._limit == 1.0



@pytest.mark.parametrize("make", [lambda t: t(), lambda t: t.__new__(t), lambda t: object.__new__(t)],
                         ids=["call", "new", "object_new"])
def test_a_constructor_object_is_made_only_for_its_class(make):
    # An empty one would read a function it does not hold.
    kinds = {type(cls.__dict__["__init__"]) for cls in CLASSES if "__init__" in cls.__dict__}
    kinds = [t for t in kinds if t.__name__ == "native_init"]
    assert kinds
    for t in kinds:
        with pytest.raises(TypeError, match="native_init"):
            make(t)
