"""A small operator registry over operator classes, for local evaluations.

It offers the registry surface the evaluator calls (`has`, `get_entry`,
`get_function_version`, `has_factory`, `create_instance`,
`create_instance_from_state`) over entries that name each operator's class,
parameter schema and statefulness, and passes the instrument capacity to every
instance it creates.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Iterable, Optional


@dataclasses.dataclass
class LocalEntry:
    """What the evaluator reads of an operator's registry entry."""

    name: str
    function_type: str
    cls: Any
    param_schema: list = dataclasses.field(default_factory=list)
    stateful: bool = False
    function_version: int = 1


class LocalRegistry:
    """Known operators by name; instances get `N_alloc` from the registry."""

    def __init__(self, entries: Iterable[LocalEntry], n_alloc: Optional[int] = None) -> None:
        self.entries = {e.name: e for e in entries}
        self.n_alloc = n_alloc

    def has(self, name: str) -> bool:
        return name in self.entries

    def get_entry(self, name: str) -> LocalEntry:
        return self.entries[name]

    def get_function_version(self, name: str) -> int:
        return self.entries[name].function_version

    def has_factory(self, name: str) -> bool:
        return False

    def create_instance(self, name: str, **params: Any) -> Any:
        return self.entries[name].cls(N_alloc=self.n_alloc, **params)

    def create_instance_from_state(self, name: str, state: Any, **params: Any) -> Any:
        """Restore from the evaluator's restorable state (name, version, data)."""
        entry = self.entries[name]
        if getattr(state, "function_name", name) != name:
            raise ValueError(f"State of '{state.function_name}' cannot restore operator '{name}'")
        version = getattr(state, "function_version", None)
        if version is not None and version != entry.function_version:
            raise ValueError(f"State version {version!r} of '{name}' does not match {entry.function_version!r}")
        inst = self.create_instance(name, **params)
        inst.set_state(getattr(state, "data", state))
        return inst
