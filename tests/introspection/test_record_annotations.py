"""Record classes keep their field annotations as text, as a module written
with postponed evaluation does; typing.get_type_hints resolves that text in
the defining module, which must therefore hold every name the text uses.
Dataclass tooling, config coercion and the records callers derive from them
all go through get_type_hints."""

from __future__ import annotations

import dataclasses
import importlib
import pkgutil
import typing

import pytest

import tallowmere


def _text_annotated_classes():
    seen = set()
    for info in pkgutil.walk_packages(tallowmere.__path__, "tallowmere.", onerror=lambda name: None):
        if info.name.endswith(".__main__"):  # runs a command when imported
            continue
        try:
            module = importlib.import_module(info.name)
        except Exception:  # noqa: BLE001 - a module that needs what this host lacks
            continue
        for obj in vars(module).values():
            if not isinstance(obj, type) or id(obj) in seen:
                continue
            seen.add(id(obj))
            annotations = obj.__dict__.get("__annotations__") or {}
            if any(isinstance(v, str) for v in annotations.values()):
                yield obj


def test_every_text_annotation_resolves():
    classes = list(_text_annotated_classes())
    assert len(classes) > 20  # the walk found the records at all
    failures = []
    for cls in classes:
        try:
            typing.get_type_hints(cls)
        except Exception as exc:  # noqa: BLE001 - collected to report every class at once
            failures.append(f"{cls.__module__}.{cls.__qualname__}: {type(exc).__name__}: {exc}")
    assert failures == []


@pytest.mark.parametrize("module, name", [
    ("tallowmere.functions._kinded_forms", "StateArray"),
    ("tallowmere.quest_ledger", "FunctionStats"),
    ("tallowmere.cycle_charter", "CycleCharter"),
])
def test_a_derived_record_resolves_its_inherited_fields(module, name):
    base = getattr(importlib.import_module(module), name)
    if not dataclasses.is_dataclass(base):
        pytest.skip(f"{name} is not a dataclass here")
    derived = dataclasses.make_dataclass("Derived", [("extra", "int", dataclasses.field(default=0))], bases=(base,),
                                         frozen=base.__dataclass_params__.frozen)
    hints = typing.get_type_hints(derived)
    assert hints["extra"] is int
    assert set(f.name for f in dataclasses.fields(base)) <= set(hints)
