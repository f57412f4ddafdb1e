"""Errors shared by the search, the simulation and the per-era runtime loader."""

from __future__ import annotations

__all__ = ["RuntimeEraChangedError", "SdkRuntimeNotReadyError"]


class SdkRuntimeNotReadyError(RuntimeError):
    """The per-era evaluation runtime, or an era setting it needs, is not ready.

    Raised without a message where the caller has nothing to add (the era of
    the synced data or of the era configuration cannot be told yet); its text
    then names the usual remedy.
    """

    _DEFAULT = "The per-era evaluation runtime is not ready; sync the era's data and call register() or login()."

    def __init__(self, *args: object) -> None:
        super().__init__(*(args or (self._DEFAULT,)))


class RuntimeEraChangedError(RuntimeError):
    """The synced data has moved to another era than the one the per-era
    runtime was prepared for: it refuses to evaluate until it is prepared
    again. Callers tell it from other evaluation failures by this class; a
    search cannot go on with its runtime and ends."""
