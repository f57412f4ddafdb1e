"""The virtualization base (host module stand-in).

A virtualization rotation takes two data inputs, a space input and a
structure input. Once per row its hook `_refresh_active_structures` turns
them into virtual instruments (`VirtualStructure`: a key, weighted legs on
native columns and a value). The base gives every virtual instrument an
output slot, runs the child rotations over the slot vector and maps their
results back onto the native instruments through the legs.

Slots. The child rotations are real operators over `max_structures` columns,
one per slot. A key returned again keeps its slot; a new key takes the lowest
free slot; a key not returned gives its slot up. A slot taken over by a new
key first has its child columns made fresh (through each child's own
`resize`, which adds columns the way a new instrument joins), so a virtual
instrument never inherits the history of the one before it. Two structures
of one row with the same key share nothing: the first holds the slot and the
others are dropped.

Mapping back. A native instrument receives the mean, over the structures
with a finite child result whose legs name it, of leg weight times child
result: a pair's left leg gets the result, its right leg the result times
its weight. An instrument in no such structure gets NaN.

Bounds. `max_structures` may not exceed `MAX_VIRTUAL_STRUCTURES`, which also
bounds the correlation rotations' history cells and pair correlations per
row, so that the number of all pairs of N instruments (N squared over two)
is refused with an error before it is built.
"""

from __future__ import annotations

import copy
import functools
import heapq
import operator
import threading
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np

from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.functions.rotations.virtualization._expression import parse_transformation_expression

__all__ = ["MAX_VIRTUAL_STRUCTURES", "VirtualStructure", "VirtualizationBase"]

# 2**18: the pairs of 724 instruments, 512 instruments' ordered pairs, a
# 60-row history of 4369 instruments. At the bound one row's structures take
# over 100 MB while they exist.
MAX_VIRTUAL_STRUCTURES = 262_144


def _under_step_lock(method):
    """`method` runs holding the instance's step lock, so that it never sees
    (or leaves) a state between the halves of a step in another thread."""

    @functools.wraps(method)
    def locked(self, *args, **kwargs):
        with self._step_lock:
            return method(self, *args, **kwargs)
    return locked


@dataclass(kw_only=True, slots=True, eq=False)
class VirtualStructure:
    """One virtual instrument of one row: `key` (native columns, stable from
    row to row), `legs` ((native column, weight) pairs), `value` (the legs'
    weighted sum of the structure input) and `metadata`."""

    key: tuple
    legs: Sequence
    value: float
    metadata: Mapping


class _SlotContext:
    """The call context of the child rotations: which slots are occupied."""

    def __init__(self, slots):
        self.roster_veil = np.zeros((1, slots), np.uint8)
        self.current_day_index = 0


_STORE = None
_STORE_LOCK = threading.Lock()


def _rotation_store():
    global _STORE
    with _STORE_LOCK:
        if _STORE is None:
            from tallowmere.operator_vault import build_default_store
            _STORE = build_default_store("rotation")
        return _STORE


def _is_int(v):
    return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))


class VirtualizationBase(RotationBase):
    """Base of the virtualization rotations: slots, child rotations and the
    mapping back onto native instruments."""

    _name = "virtualization"
    arity = 2

    def __init__(self, max_structures=None, transformation_expression=None, N_alloc=None, *,
                 unmap_policy="proportional", child_factories=None, child_rotations=None, **kwargs):
        name = self._name
        if unmap_policy != "proportional":
            raise ValueError(f"{name} unmap_policy must be proportional")
        if not _is_int(max_structures) or not 1 <= max_structures <= MAX_VIRTUAL_STRUCTURES:
            raise ValueError(f"{name} max_structures must be an integer between 1 and {MAX_VIRTUAL_STRUCTURES}")
        if N_alloc is not None and (not _is_int(N_alloc) or N_alloc < 0):
            raise ValueError(f"{name} N_alloc must be a non-negative integer or None")
        slots = int(max_structures)
        children = self._build_children(slots, transformation_expression, child_factories, child_rotations)
        super().__init__(N_alloc=None if N_alloc is None else int(N_alloc), **kwargs)
        self.max_structures = slots
        self.unmap_policy = unmap_policy
        self.transformation_expression = transformation_expression
        self.slot_by_key = {}
        self._structure_N_limit = None
        self._call_child_on_empty = True
        self._children = children
        self._head = 0
        self._free_slots = list(range(slots))  # a heap: the lowest free slot first
        self._used = np.zeros(slots, dtype=bool)  # slots a child has seen occupied
        self._slot_values = np.empty(slots)
        self._slot_context = _SlotContext(slots)
        self._forget_row()

    def _forget_row(self):
        """Drop what the last row's slot assignment keeps for the next one."""
        self._row_slot_by_key, self._row_keys, self._row_first = None, None, []
        self._row_slots = np.zeros(0, dtype=np.intp)

    # ------------------------------------------------------------ children

    def _build_children(self, slots, expression, factories, rotations):
        name = self._name
        if rotations is not None:
            children = list(rotations)
        elif factories is not None:
            children = [f(slots) for f in factories]
        elif expression is not None:
            children = self._children_from_expression(slots, expression)
        else:
            raise ValueError(f"{name} requires a transformation_expression")
        for child in children:
            if getattr(child, "arity", None) != 1:
                raise ValueError(f"{name} child rotations take one input; "
                                 f"{type(child).__name__} takes {getattr(child, 'arity', None)!r}")
            n = getattr(child, "_n_alloc", None)
            if n is not None and n != slots:
                raise ValueError(f"{name} child rotation {type(child).__name__} is sized for {n} "
                                 f"instruments, not max_structures={slots}")
        return children

    def _children_from_expression(self, slots, expression):
        name = self._name
        try:
            calls = parse_transformation_expression(expression)
        except ValueError as exc:
            raise ValueError(f"{name} transformation_expression {expression!r}: {exc}") from None
        if not calls:
            return []
        store = _rotation_store().with_shape(N_alloc=slots)
        children = []
        for op, args, kwargs in calls:
            try:
                if not store.has(op):
                    raise ValueError(f"unknown operator {op!r}")
                if store.get_arity(op) != 1:
                    raise ValueError(f"{op} takes {store.get_arity(op)} inputs, not one")
                params = [p["name"] for p in store.get_entry(op).param_schema if p.get("type") != "data"]
                if len(args) > len(params):
                    raise ValueError(f"{op} takes {len(params)} parameters, {len(args)} given")
                given = dict(zip(params, args))
                for k, v in kwargs.items():
                    if k in given:
                        raise ValueError(f"{op} parameter {k!r} is given twice")
                    given[k] = v
                children.append(store.create_instance(op, **given))
            except Exception as exc:
                if not isinstance(exc, (ValueError, TypeError, KeyError, ImportError)):
                    raise
                raise ValueError(f"{name} transformation_expression {expression!r}: {exc}") from exc
        return children

    @_under_step_lock
    def _fresh_child_slots(self, slots):
        """Make the child columns of `slots` as new. A copy of each stateful
        child grows by as many columns (its resize adds fresh ones, the way a
        new instrument joins), and those columns replace the child's own at
        `slots`; entries that do not grow with the columns stay as they are."""
        S = self.max_structures
        k = len(slots)
        where = np.asarray(slots, dtype=np.intp)
        for child in self._children:
            before = child.get_state()
            if not before:
                continue
            probe = copy.deepcopy(child)
            probe.resize(S + k)
            child.set_state(self._renewed(child, before, probe.get_state(), where, S, k))

    def _renewed(self, child, before, grown, where, S, k):
        """`before` with its slot columns at `where` taken from the columns
        `grown` added; a nested mapping (a child of several windows keeps one
        state per window) is renewed entry by entry, so none of its history
        stays behind."""
        merged = dict(before)
        for key, old in before.items():
            new = grown.get(key)
            if isinstance(old, dict):
                if isinstance(new, dict):
                    merged[key] = self._renewed(child, old, new, where, S, k)
                continue
            a_old, a_new = np.asarray(old), np.asarray(new)
            if a_old.ndim != a_new.ndim or a_old.ndim == 0:
                continue
            axes = [ax for ax in range(a_old.ndim) if a_old.shape[ax] != a_new.shape[ax]]
            if not axes:
                continue
            if len(axes) != 1 or a_old.shape[axes[0]] != S or a_new.shape[axes[0]] != S + k:
                raise ValueError(f"{self._name} cannot renew the slots of child "
                                 f"{type(child).__name__}: its state {key!r} does not grow by slot")
            ax = axes[0]
            renewed = np.array(a_old, copy=True)
            index = [slice(None)] * a_old.ndim
            index[ax] = where
            renewed[tuple(index)] = np.take(a_new, np.arange(S, S + k), axis=ax)
            merged[key] = renewed
        return merged

    # ------------------------------------------------------------ one row

    def _refresh_active_structures(self, space_input, structure_inputs, nan_masks, combined_nan_mask, N):
        from tallowmere.functions._base_callouts import abstract_method_required
        abstract_method_required(f"{type(self).__name__}._refresh_active_structures")
        return []

    @_under_step_lock
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        structures = self._refresh_active_structures(args[0], args[1:], nan_masks, combined_nan_mask, N)
        chosen, slots, renew = self._assign_slots(structures)
        self._head += 1
        out = output_buf[:N]
        out.fill(np.nan)
        if not chosen and not self._call_child_on_empty:
            return 0
        if renew:
            self._fresh_child_slots(renew)
        values = self._slot_values
        values.fill(np.nan)
        values[slots] = np.fromiter((s.value for s in chosen), dtype=np.float64, count=len(chosen))
        veil = self._slot_context.roster_veil[0]
        veil.fill(0)
        veil[slots] = 1
        y = values
        for child in self._children:
            y = child(y, context=self._slot_context)
        self._used[slots] = True
        self._unmap(chosen, slots, np.asarray(y, dtype=np.float64), out, N)
        return 0

    def _assign_slots(self, structures):
        """The row's structures that hold a slot (the first of each key), their
        slots and the slots to renew; `slot_by_key` and the free slots change
        only when the row fits."""
        keys = [s.key for s in structures]
        if self.slot_by_key is self._row_slot_by_key and keys == self._row_keys:
            # The same structures as the last row: the same slots.
            return [structures[i] for i in self._row_first], self._row_slots, []
        previous = self.slot_by_key
        first = {}
        for i, key in enumerate(keys):
            first.setdefault(tuple(key), i)
        new = [key for key in first if key not in previous]
        released = [slot for key, slot in previous.items() if key not in first]
        if len(new) > len(self._free_slots) + len(released):
            raise ValueError(f"{self._name} returned {len(first)} structures for "
                             f"max_structures={self.max_structures}")
        for slot in released:
            heapq.heappush(self._free_slots, slot)
        slot_by_key = {key: previous[key] for key in first if key in previous}
        renew = []
        for key in new:
            slot = heapq.heappop(self._free_slots)
            slot_by_key[key] = slot
            if self._used[slot]:
                renew.append(slot)
        self.slot_by_key = slot_by_key
        self._row_slot_by_key, self._row_keys = slot_by_key, keys
        self._row_first = list(first.values())
        self._row_slots = np.fromiter((slot_by_key[key] for key in first), dtype=np.intp, count=len(first))
        return [structures[i] for i in self._row_first], self._row_slots, renew

    def _unmap(self, chosen, slots, y, out, N):
        counts = np.fromiter((len(s.legs) for s in chosen), dtype=np.intp, count=len(chosen))
        if not counts.sum():
            return
        legs = np.array([leg for s in chosen for leg in s.legs], dtype=np.float64)
        if legs.ndim != 2 or legs.shape[1] != 2:
            raise ValueError(f"{self._name} structure legs must be (native column, weight) pairs")
        cols = legs[:, 0]
        if not ((cols >= 0) & (cols < N) & (cols == np.floor(cols))).all():
            raise ValueError(f"{self._name} structure legs must name native columns in [0, {N})")
        weights = legs[:, 1]
        result = y[np.repeat(slots, counts)]
        ok = np.isfinite(result) & np.isfinite(weights)
        cols = cols[ok].astype(np.intp)
        total = np.bincount(cols, weights=weights[ok] * result[ok], minlength=N)
        count = np.bincount(cols, minlength=N)
        np.divide(total[:N], count[:N], out=out, where=count[:N] > 0)

    # ------------------------------------------------------------ state

    @property
    def stateful(self):
        return True

    @property
    def min_periods(self):
        return 1 + sum(max(int(c.min_periods) - 1, 0) for c in self._children)

    @_under_step_lock
    def get_state(self):
        return {
            "head": self._head,
            "max_structures": self.max_structures,
            "slots": [[list(key), slot] for key, slot in sorted(self.slot_by_key.items(), key=lambda kv: kv[1])],
            "used_slots": np.flatnonzero(self._used).tolist(),
            "children": [child.get_state() for child in self._children],
        }

    @_under_step_lock
    def set_state(self, state):
        name = self._name
        S = self.max_structures
        if not isinstance(state, Mapping):
            raise TypeError(f"{name} state must be a mapping; got {type(state).__name__}")
        if "max_structures" in state and state["max_structures"] != S:
            raise ValueError(f"{name} state max_structures {state['max_structures']!r} does not match "
                             f"the instance's {S}")
        head = state.get("head", self._head)
        if not _is_int(head) or head < 0:
            raise ValueError(f"{name} state head must be a non-negative integer")
        slot_by_key = self.slot_by_key
        if "slots" in state:
            slot_by_key = {}
            for entry in state["slots"]:
                try:
                    key, slot = entry
                    key = tuple(operator.index(c) for c in key)
                    slot = operator.index(slot)
                except (TypeError, ValueError):
                    raise ValueError(f"{name} state slots must be [key, slot] pairs of integers") from None
                if not key or min(key) < 0 or not 0 <= slot < S:
                    raise ValueError(f"{name} state slot {slot} of key {list(key)} is out of range")
                if key in slot_by_key or slot in slot_by_key.values():
                    raise ValueError(f"{name} state slots repeat key {list(key)} or slot {slot}")
                slot_by_key[key] = slot
        used = self._used
        if "used_slots" in state:
            try:
                idx = np.asarray([operator.index(s) for s in state["used_slots"]], dtype=np.intp)
            except TypeError:
                raise ValueError(f"{name} state used_slots must be slot numbers") from None
            if idx.size and (idx.min() < 0 or idx.max() >= S):
                raise ValueError(f"{name} state used_slots must lie in [0, {S})")
            used = np.zeros(S, dtype=bool)
            used[idx] = True
        used = used | np.isin(np.arange(S), list(slot_by_key.values()))
        if "children" in state:
            saved = state["children"]
            if isinstance(saved, (str, bytes, Mapping)) or not isinstance(saved, Sequence) \
                    or len(saved) != len(self._children):
                raise ValueError(f"{name} state children must hold {len(self._children)} child states")
            snapshots = [copy.deepcopy(c.get_state()) for c in self._children]
            done = 0
            try:
                for child, child_state in zip(self._children, saved):
                    child.set_state(child_state)
                    done += 1
            except BaseException:
                for child, snap in zip(self._children[:done], snapshots):
                    child.set_state(snap)
                raise
        taken = set(slot_by_key.values())
        self.slot_by_key = slot_by_key
        self._free_slots = [s for s in range(S) if s not in taken]
        self._used = used
        self._head = int(head)
        self._forget_row()

    @_under_step_lock
    def resize(self, new_N_alloc):
        n = operator.index(new_N_alloc)
        if n < 0:
            raise ValueError(f"{self._name} N_alloc must be a non-negative integer; got {n}")
        # The buffers first: a capacity no array can have is refused with the
        # instance as it was, not left claiming it over its old buffers.
        output_buf, combined_nan_buf = np.empty(n), np.zeros(n, np.uint8)
        self._n_alloc = n
        self._output_buf = output_buf
        self._combined_nan_buf = combined_nan_buf
        gone = [key for key in self.slot_by_key if max(key) >= n]
        for key in gone:
            heapq.heappush(self._free_slots, self.slot_by_key.pop(key))
        self._forget_row()
        return True
