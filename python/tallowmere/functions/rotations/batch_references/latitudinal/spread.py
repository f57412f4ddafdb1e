"""Whole-matrix references of the row spread rotations: the group
references with the whole row as one group."""

from __future__ import annotations

from tallowmere.functions.rotations.batch_references.collection import spread as _group
from tallowmere.functions.rotations.batch_references.latitudinal._whole_row import row_forms

_FORMS = row_forms(_group)
__all__ = sorted(_FORMS)
globals().update(_FORMS)
