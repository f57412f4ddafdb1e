"""Catalog rows against the operator classes they name.

Every row whose module is one of ours must name a class that exists there,
with the arity the class declares (the row's arity stands where the class
declares none), constructor keywords named as the row's parameters, and the
statefulness the row records. The catalog is kept as published where it
differs from the classes; those rows are listed in KNOWN and the operator
store reconciles them. A module that is not built yet is skipped, not failed.
"""

from __future__ import annotations

import ast
import importlib
import inspect

import pytest

from tallowmere._operator_roster import OPERATOR_ROSTER

# Operator modules that the host provides, not this package.
HOST_MODULES = {
    "tallowmere.functions.rotations." + m for m in (
        "collection.clip", "collection.moments", "collection.normalize", "collection.regression",
        "collection.utility", "comparison.utility", "latitudinal.fill", "latitudinal.normalize",
        "latitudinal.quantile", "latitudinal.rank", "latitudinal.ratio", "latitudinal.regression",
        "latitudinal.spread", "longitudinal.quantile", "numerical.clip", "numerical.combine",
        "numerical.utility")
}
OUR_MODULES = sorted({e["module_path"] for e in OPERATOR_ROSTER.values()} - HOST_MODULES)

_ONE_SIDED = [f"latitudinal_{a}_percentile_{b}_{c}" for a in ("clip", "remove", "retain")
              for b in ("linear", "nearest") for c in ("greater", "lesser")]
_MEDIAN_RATIOS = ["collection_mean_median_ratio", "collection_median_max_ratio", "collection_median_ratio",
                  "collection_min_median_ratio"]
_TRADE = ["event_pnl", "event_trade_exit_null_or_hold", "event_trade_exit_zero_or_hold",
          "event_trade_on_trigger_hold_periods", "event_trade_on_trigger_periods"]

# name -> {what: the class's value}, for rows that differ from their class on purpose.
#   "arity": the class's arity; "stateful": what its instances report;
#   "missing": row parameters the constructor does not name;
#   "required": constructor keywords without default that no row parameter fills.
KNOWN: dict[str, dict] = {}
for _n in _ONE_SIDED:
    KNOWN[_n] = {"arity": 1}
for _n in _MEDIAN_RATIOS:
    KNOWN[_n] = {"arity": 2}
for _n in _TRADE:
    KNOWN[_n] = {"stateful": True}
KNOWN["merit_scaler"] = {"missing": ("window",), "required": ("sharpe_window", "turnover_window")}
for _n in ("scaled_by_churn", "scaled_by_payoff", "scaled_by_swing"):
    KNOWN[_n] = {"required": ("invert",)}
# The class's own default for K is None, which its constructor turns into the
# row's 2; plain_duo_combos takes max_structures and transformation_expression
# among its further keywords and hands them to the virtualization base.
KNOWN["best_n_affine_bundle"] = {"defaults": {"K": None}}
KNOWN["plain_duo_combos"] = {"missing": ("max_structures", "transformation_expression")}

# Keywords the operator store adds itself; never part of a row's schema.
SHAPE_KEYWORDS = {"N_alloc", "A"}
UNKNOWN = object()


def _constructor_keywords(cls):
    """[(name, default or inspect.Parameter.empty or UNKNOWN)] of the named
    keywords of cls(...), or None when the signature cannot be read."""
    init = cls.__init__
    try:
        params = list(inspect.signature(init).parameters.values())[1:]
        return [(p.name, p.default) for p in params
                if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    except (TypeError, ValueError):
        pass
    # Native methods: pybind11 writes "name(self: object, a: object = 1.0, **kwargs) -> None".
    first = (init.__doc__ or "").strip().splitlines()[:1]
    if not first or "(" not in first[0]:
        return None
    head = first[0].split("->")[0].strip()
    try:
        fn = ast.parse(f"def {head}: pass").body[0]
    except SyntaxError:
        return None
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + list(a.defaults)
    pairs = list(zip(positional, defaults))[1:] + list(zip(a.kwonlyargs, a.kw_defaults))

    def value(node):
        if node is None or node is inspect.Parameter.empty:
            return inspect.Parameter.empty
        try:
            return ast.literal_eval(node)
        except ValueError:
            return UNKNOWN
    return [(arg.arg, value(d)) for arg, d in pairs]


def _instance(cls, row):
    kwargs = {"N_alloc": 4}
    if row["function_type"] == "reduction":
        kwargs["A"] = 2
    for p in row["param_schema"]:
        if "required" in p:
            return None
        kwargs[p["name"]] = p.get("default", 5)
    try:
        return cls(**kwargs)
    except (TypeError, ValueError):
        return None


def _differences(cls, row) -> dict:
    """What of this row the class says otherwise, as KNOWN spells it."""
    found = {}
    arity = getattr(cls, "arity", None)
    if isinstance(arity, int) and not isinstance(arity, bool) and arity != row["arity"]:
        found["arity"] = arity
    keywords = _constructor_keywords(cls)
    if keywords is not None:
        named = dict(keywords)
        schema = {p["name"]: p for p in row["param_schema"]}
        missing = tuple(n for n in schema if n not in named)
        required = tuple(n for n, d in keywords
                         if d is inspect.Parameter.empty and n not in schema and n not in SHAPE_KEYWORDS)
        if missing:
            found["missing"] = missing
        if required:
            found["required"] = required
        defaults = {n: named[n] for n, p in schema.items()
                    if n in named and "default" in p and named[n] not in (inspect.Parameter.empty, UNKNOWN)
                    and named[n] != p["default"]}
        if defaults:
            found["defaults"] = defaults
    instance = _instance(cls, row)
    if instance is not None and bool(instance.stateful) != row["stateful"]:
        found["stateful"] = bool(instance.stateful)
    return found


def _import_or_skip(module_path):
    try:
        return importlib.import_module(module_path)
    except ModuleNotFoundError as exc:
        if exc.name and module_path.startswith(exc.name):
            pytest.skip(f"{module_path} is not built yet")
        raise


def test_our_modules_and_host_modules_split_the_catalog():
    assert len(OUR_MODULES) == 39
    assert sum(e["module_path"] in HOST_MODULES for e in OPERATOR_ROSTER.values()) == 149


@pytest.mark.parametrize("module_path", OUR_MODULES)
def test_rows_name_their_classes(module_path):
    module = _import_or_skip(module_path)
    rows = [e for e in OPERATOR_ROSTER.values() if e["module_path"] == module_path]
    absent = [r["class_name"] for r in rows if not isinstance(getattr(module, r["class_name"], None), type)]
    assert not absent, f"{module_path} lacks {absent}"
    for row in rows:
        declared = getattr(getattr(module, row["class_name"]), "_name", None)
        assert declared in (None, row["name"]), (row["name"], declared)
    got = {r["name"]: d for r in rows if (d := _differences(getattr(module, r["class_name"]), r))}
    want = {r["name"]: KNOWN[r["name"]] for r in rows if r["name"] in KNOWN}
    # A KNOWN row whose check could not run (no readable signature, no
    # instance without extra keywords) is not held against the class.
    for name, kinds in want.items():
        for kind in list(kinds):
            if kind not in got.get(name, {}) and not _checkable(module, name, kind):
                got.setdefault(name, {})[kind] = kinds[kind]
    assert got == want


def _checkable(module, name, kind):
    row = OPERATOR_ROSTER[name]
    cls = getattr(module, row["class_name"])
    if kind == "stateful":
        return _instance(cls, row) is not None
    if kind in ("missing", "required", "defaults"):
        return _constructor_keywords(cls) is not None
    return True
