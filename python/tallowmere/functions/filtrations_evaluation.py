"""Evaluation of filter trees over the useful signals of a pool.

A filter tree is resolved as a whole: every node is evaluated from the leaves
up, comparison leaves and combinators through the native filter modules, rank
leaves here. Only the root's result decides whether the filtration is empty;
an inner node that passes nothing is an ordinary (empty) intermediate result.
The graph evaluator resolves every filtration node of a graph as a tree of its
own (leaves and combinators before their wrapper), so there an inner node that
passes nothing fails the evaluation, naming that node.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import importlib
import math
from typing import Any, Mapping, Optional

import numpy as np

__all__ = [
    "COMBINATOR_OPERATORS",
    "COMPARISON_OPERATORS",
    "EmptyFiltrationError",
    "EmptyPoolError",
    "FilterNode",
    "FiltrationFieldSchema",
    "FiltrationResult",
    "MAX_FILTER_DEPTH",
    "PreparedField",
    "RANK_OPERATORS",
    "prepare_field",
    "resolve_filtrations",
]

COMPARISON_OPERATORS = frozenset({"gt", "gte", "lt", "lte", "eq", "neq", "between", "in_"})
COMBINATOR_OPERATORS = frozenset({"and_", "or_", "not_", "filtration"})
RANK_OPERATORS = frozenset({"top_pct", "bottom_pct", "top_n", "bottom_n"})

# Filter trees come from user graphs; a cap keeps a pathological (or cyclic)
# tree from exhausting the interpreter stack.
MAX_FILTER_DEPTH = 200

_COMPARISON_MODULE = "tallowmere.functions.filtrations.comparison"
_COMBINATOR_MODULE = "tallowmere.functions.filtrations.combinators"
# Store entries may only point at filter implementations inside this package.
_STORE_MODULE_PREFIX = "tallowmere.functions.filtrations."


class _FiltrationErrorBase(ValueError):
    def __init__(self, message: str = "", filter_diagnostics: Optional[Mapping[str, Any]] = None):
        super().__init__(message)
        self.filter_diagnostics = filter_diagnostics


class EmptyFiltrationError(_FiltrationErrorBase):
    """The filter tree as a whole passes no signal of the pool."""


class EmptyPoolError(_FiltrationErrorBase):
    """There are no useful signals to filter."""


@dataclasses.dataclass
class FilterNode:
    """One node of a filter tree: operator name, parameter mapping, child nodes."""

    function_name: str
    params: dict = dataclasses.field(default_factory=dict)
    children: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class FiltrationResult:
    """A resolved filtration: the passing ids (ascending) and diagnostics."""

    passing_ids: list
    signal_count: int = 0
    total_pool_size: int = 0
    filter_diagnostics: Any = dataclasses.field(default_factory=list)


@dataclasses.dataclass(frozen=True)
class FiltrationFieldSchema:
    """What graph validation knows about one field a filter leaf may name."""

    field_name: str
    field_type: str
    epoch: Optional[str] = None
    column: Any = None
    stat: Optional[str] = None
    compatible_operators: list = dataclasses.field(default_factory=list)
    rankable: bool = False


@dataclasses.dataclass
class PreparedField:
    """A field of the pool's metadata: one (signal id, value) pair per signal."""

    field_name: str
    values: list


_ABSENT = object()


def _metadata_of(signal: Any) -> Any:
    if isinstance(signal, Mapping):
        return signal
    meta = getattr(signal, "metadata", None)
    return signal if meta is None and hasattr(signal, "get") else meta


def _lookup(meta: Any, field: str) -> Any:
    if meta is None:
        return _ABSENT
    if isinstance(meta, Mapping) or hasattr(meta, "get"):
        value = meta.get(field, _ABSENT)
    elif isinstance(field, str):
        value = getattr(meta, field, _ABSENT)
    else:
        # Attributes are named by strings only: no record carries the field.
        value = _ABSENT
    if isinstance(value, np.ndarray) and value.ndim == 0:
        # A zero-dimensional array is one value, not a list of them.
        value = value[()]
    return _ABSENT if value is None else value


# The whole seconds of the datetime64[ns] range.
_NS_FIRST = np.datetime64(-(2**63 // 10**9), "s")
_NS_LAST = np.datetime64(2**63 // 10**9, "s")
# Units whose values always fit nanoseconds (and whose own range cannot hold
# the bounds above).
_NS_OR_FINER = frozenset({"ns", "ps", "fs", "as"})


def _as_number(value: Any) -> Any:
    """Dates travel as numbers (POSIX seconds); numpy scalars as Python scalars."""
    if isinstance(value, _dt.datetime):
        if value != value:
            # A missing date that poses as a datetime (pandas' NaT) has no
            # timestamp; it is a gap, as numpy's NaT is.
            return math.nan
        if value.tzinfo is None:
            value = value.replace(tzinfo=_dt.timezone.utc)
        return value.timestamp()
    if isinstance(value, _dt.date):
        return _dt.datetime(value.year, value.month, value.day, tzinfo=_dt.timezone.utc).timestamp()
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            return math.nan
        if np.datetime_data(value.dtype)[0] in _NS_OR_FINER or _NS_FIRST <= value <= _NS_LAST:
            return float(value.astype("datetime64[ns]").astype(np.int64)) / 1e9
        # Nanoseconds reach only 1678-2262 (and a conversion from years or
        # months wraps silently past them): dates beyond are counted in
        # seconds from the epoch, in a unit that holds them.
        return (value - np.datetime64(0, "s")) / np.timedelta64(1, "s")
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (tuple, np.ndarray)):
        return [_as_number(v) for v in value]
    return value


def _require_hashable_field(field: Any) -> None:
    """A field name that no mapping can hold (a list, a mapping) names a field
    that no signal carries: the KeyError of every unknown field, not the
    TypeError of an unhashable lookup key."""
    try:
        hash(field)
    except TypeError:
        raise KeyError(field) from None


def prepare_field(useful_signals: Mapping[Any, Any], field: str) -> PreparedField:
    """Gather one metadata field over the pool, filling the gaps by the field's kind.

    A signal without a value gets the empty list when the field holds lists,
    the empty string when it holds strings, and NaN otherwise. A field that no
    signal carries is a KeyError.
    """
    _require_hashable_field(field)
    raw = [(sid, _lookup(_metadata_of(sig), field)) for sid, sig in useful_signals.items()]
    present = [v for _, v in raw if v is not _ABSENT]
    if not present:
        raise KeyError(field)
    if any(isinstance(v, (list, tuple, np.ndarray)) for v in present):
        missing: Any = None
        fill = list
    elif any(isinstance(v, str) for v in present):
        missing, fill = "", None
    else:
        missing, fill = math.nan, None
    values = []
    for sid, v in raw:
        if v is _ABSENT:
            v = fill() if fill is not None else missing
        else:
            v = _as_number(v)
        values.append((sid, v))
    return PreparedField(field, values)


def _rank_value(v: Any) -> Optional[float]:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return None
    try:
        f = float(v)
    except OverflowError:
        # An integer past the float range ranks at the matching end.
        return math.inf if v > 0 else -math.inf
    return None if math.isnan(f) else f


def _rank(prepared: PreparedField, params: Mapping[str, Any], op: str) -> set:
    """Top or bottom signals by a numeric field; NaN and non-numbers never rank.

    Ties are broken by signal id so the selection is deterministic.
    """
    ranked = []
    for sid, v in prepared.values:
        f = _rank_value(v)
        if f is not None:
            ranked.append((f, sid))
    if op in ("top_pct", "bottom_pct"):
        pct = params["pct"]
        if isinstance(pct, bool) or not isinstance(pct, (int, float)):
            raise TypeError(f"{op} pct must be a number, got {type(pct).__name__}")
        if not (0.0 < pct <= 1.0):
            raise ValueError(f"{op} pct must be in (0.0, 1.0], got {pct}")
        count = math.ceil(pct * len(ranked) - 1e-9)
    else:
        n = params["n"]
        if isinstance(n, bool) or not isinstance(n, int):
            raise TypeError(f"{op} n must be an int, got {type(n).__name__}")
        if n < 0:
            raise ValueError(f"{op} n must be >= 0, got {n}")
        count = n
    top = op.startswith("top")
    ranked.sort(key=lambda p: ((-p[0] if top else p[0]), str(p[1])))
    return {sid for _, sid in ranked[:count]}


def _store_function(store: Any, name: str) -> Any:
    """A filter operator registered in the store (never instantiated, only
    looked up), as a call of (walker, params, children results)."""
    if store is None or not hasattr(store, "get_entry"):
        return None
    has = getattr(store, "has", None)
    if has is not None and not has(name):
        return None
    entry = store.get_entry(name)
    if getattr(entry, "function_type", None) != "filtration":
        return None
    module_path = getattr(entry, "module_path", "") or ""
    if not module_path.startswith(_STORE_MODULE_PREFIX):
        return None
    class_name = getattr(entry, "class_name", "") or ("_builtin_" + name)
    fn = getattr(importlib.import_module(module_path), class_name, None)
    if fn is None:
        return None
    if module_path == _COMPARISON_MODULE:
        # A comparison leaf registered under a name of its own tests a field;
        # called as a combinator it would be handed the pool instead.
        return lambda walker, params, children: fn(walker.field(params), params)
    return lambda walker, params, children: fn(walker.pool_keys, params, children)


def _shared_nodes(root: Any) -> set:
    """Ids of the nodes reached from more than one place below `root`
    (through children held in lists or tuples), found without recursion."""
    seen = {id(root)}
    shared = set()
    stack = [root]
    while stack:
        children = getattr(stack.pop(), "children", None)
        if not isinstance(children, (list, tuple)):
            continue
        for child in children:
            if id(child) in seen:
                shared.add(id(child))
            else:
                seen.add(id(child))
                stack.append(child)
    return shared


class _Walker:
    def __init__(self, useful_signals: Mapping[Any, Any], store: Any):
        self.signals = useful_signals
        self.store = store
        self.pool_keys = list(useful_signals.keys())
        self._fields: dict = {}
        # A node that several parents share (a tree built in memory) is
        # evaluated once per walk, not once per path to it, which cost the
        # exponential size of the expansion: id -> (node, result, levels
        # below it), kept for shared nodes only (every result kept would
        # hold a set per node of a large tree at once).
        self._shared: Optional[set] = None
        self._done: dict = {}
        self._cmp = None
        self._comb = None

    def field(self, params: Mapping[str, Any]) -> PreparedField:
        if "field" not in params:
            raise KeyError("field")
        name = params["field"]
        _require_hashable_field(name)
        if name not in self._fields:
            self._fields[name] = prepare_field(self.signals, name)
        return self._fields[name]

    def evaluate(self, node: Any, depth: int = 0) -> set:
        if self._shared is None:
            self._shared = _shared_nodes(node)
        return self._evaluate(node, depth)[0]

    def _evaluate(self, node: Any, depth: int) -> tuple:
        """(result, levels below the node)."""
        if depth > MAX_FILTER_DEPTH:
            raise ValueError(f"Filter tree is deeper than {MAX_FILTER_DEPTH} levels")
        done = self._done.get(id(node))
        if done is not None and done[0] is node:
            # Reached again, perhaps deeper: its deepest node must still be
            # within the limit, as a walk of it from here would find.
            if depth + done[2] > MAX_FILTER_DEPTH:
                raise ValueError(f"Filter tree is deeper than {MAX_FILTER_DEPTH} levels")
            return done[1], done[2]
        result, below = self._evaluate_node(node, depth)
        if id(node) in self._shared:
            self._done[id(node)] = (node, result, below)  # the node kept: its id is not reused meanwhile
        return result, below

    def _evaluate_node(self, node: Any, depth: int) -> tuple:
        op = node.function_name
        if not isinstance(op, str):
            # Not a name at all (None, a number, a list): no table holds it,
            # and an unhashable one would fail the lookups with TypeError.
            raise ValueError(f"Unknown filtration operator: {op!r}")
        params = node.params if node.params is not None else {}
        if op in COMPARISON_OPERATORS:
            if self._cmp is None:
                self._cmp = importlib.import_module(_COMPARISON_MODULE)
            return getattr(self._cmp, "_builtin_" + op)(self.field(params), params), 0
        if op in RANK_OPERATORS:
            return _rank(self.field(params), params, op), 0
        children, below = [], 0
        for child in node.children or []:
            result, levels = self._evaluate(child, depth + 1)
            children.append(result)
            below = max(below, levels + 1)
        if op in COMBINATOR_OPERATORS:
            if self._comb is None:
                self._comb = importlib.import_module(_COMBINATOR_MODULE)
            return getattr(self._comb, "_builtin_" + op)(self.pool_keys, params, children), below
        fn = _store_function(self.store, op)
        if fn is None:
            raise ValueError(f"Unknown filtration operator: {op!r}")
        return fn(self, params, children), below


def _sort_key(sid: Any):
    return (type(sid).__name__, sid)


def _ascending(ids: list) -> list:
    """The ids in ascending order. Ids of kinds that do not order against
    each other (None beside strings, say) are grouped by kind first; keying
    every id by its kind would put a str subclass's ids (numpy.str_) after
    all plain strings, out of order."""
    try:
        return sorted(ids)
    except TypeError:
        return sorted(ids, key=_sort_key)


def resolve_filtrations(useful_signals: Mapping[Any, Any], filter_tree: Any, store: Any = None) -> FiltrationResult:
    """Run a filter tree over the useful signals; the passing ids come back ascending.

    Raises EmptyPoolError when there are no useful signals and
    EmptyFiltrationError when the tree as a whole passes no signal.
    """
    pool_size = len(useful_signals) if useful_signals is not None else 0
    name = getattr(filter_tree, "function_name", None)
    if pool_size == 0:
        raise EmptyPoolError(
            "No useful signals to filter",
            {"passing_count": 0, "total_pool_size": 0, "filter": name},
        )
    walker = _Walker(useful_signals, store)
    passing = walker.evaluate(filter_tree)
    pool = set(walker.pool_keys)
    passing_ids = _ascending([sid for sid in passing if sid in pool])
    if not passing_ids:
        raise EmptyFiltrationError(
            f"Filtration passed 0 of {pool_size} signals",
            {"passing_count": 0, "total_pool_size": pool_size, "filter": name},
        )
    return FiltrationResult(
        passing_ids=passing_ids,
        signal_count=len(passing_ids),
        total_pool_size=pool_size,
        filter_diagnostics=[],
    )
