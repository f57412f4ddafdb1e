"""Store entries of the sixteen public filter operators, for graph validation.

Graph validation looks every filter node up in its registry, under the
function type "filtration", and reads its parameter list: a leaf declares
"field" (string) and then its value parameters, the combinators and the root
wrapper declare only filtration inputs. The parameter names are those of the
mapping the evaluator builds for each filter node. The operators themselves
run inside the filter-tree evaluation; the store never instantiates them.
"""

from __future__ import annotations

from typing import Any, Iterator

from tallowmere._sieve_roster import SIEVE_ROSTER
from tallowmere.operator_vault import FunctionEntry

__all__ = ["add_filter_entries", "filter_entries"]

_THRESHOLD = (("value", "float"),)
_VALUE_PARAMETERS = {
    "gt": _THRESHOLD, "gte": _THRESHOLD, "lt": _THRESHOLD, "lte": _THRESHOLD,
    "eq": _THRESHOLD, "neq": _THRESHOLD,
    "between": (("low", "float"), ("high", "float")),
    "in_": (("values", "string"),),
    "top_pct": (("pct", "float"),), "bottom_pct": (("pct", "float"),),
    "top_n": (("n", "int"),), "bottom_n": (("n", "int"),),
}
_MODULES = {
    "comparison": "tallowmere.functions.filtrations.comparison",
    "boolean": "tallowmere.functions.filtrations.combinators",
    "root": "tallowmere.functions.filtrations.combinators",
}


def filter_entries() -> Iterator[Any]:
    """One new FunctionEntry per public filter operator, in the public table's order."""
    for row in SIEVE_ROSTER:
        name = row["name"]
        if name in _VALUE_PARAMETERS:
            schema = [{"name": "field", "type": "string"}]
            schema += [{"name": n, "type": t} for n, t in _VALUE_PARAMETERS[name]]
        else:
            schema = [{"name": f"data_{i}", "type": "filtration"} for i in range(row["arity"])]
        module_path = _MODULES.get(row["family"], "")
        yield FunctionEntry(name=name, function_type="filtration", family=row["family"],
                            subfamily=row["subfamily"], param_schema=schema, arity=row["arity"],
                            module_path=module_path, class_name=("_builtin_" + name) if module_path else "")


def add_filter_entries(store: Any) -> Any:
    """Register the filter operators the store does not hold yet; returns the store."""
    for entry in filter_entries():
        if not store.has(entry.name):
            store.add(entry)
    return store
