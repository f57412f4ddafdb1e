"""Errors of the transform-pipeline metaparameters (host module).

`tallowmere.rehearse_atoms.metaparameters` raises `MetaparameterError` from
here. `tallowmere._rehearse_atoms`, the fallback taken when this module cannot
be imported, defines a class of the same name of its own; a handler written
for one of the two does not catch the other.
"""

from __future__ import annotations

__all__ = ["MetaparameterError"]


class MetaparameterError(ValueError):
    """An agent's metaparameters refused against a transform pipeline.

    The message is the exception's only argument and its string form; `code`
    (one of the class codes, or None) and `pool_id` (the pool being resolved,
    or None) are kept as attributes for callers that tell refusals apart.
    """

    UNKNOWN_STAGE = "unknown_stage"
    INVALID_OPTION = "invalid_option"

    def __init__(self, message, code=None, pool_id=None):
        super().__init__(message)
        self.code = code
        self.pool_id = pool_id
