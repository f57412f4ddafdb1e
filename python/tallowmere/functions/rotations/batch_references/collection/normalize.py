"""Whole-matrix references of the group normalisation rotations: the row
references run on each group's members (NaN and negative ids are no
group)."""

from __future__ import annotations

from tallowmere.functions.rotations.batch_references.collection._groups import grouped
from tallowmere.functions.rotations.batch_references.latitudinal import normalize as _row

_FORMS = {name.replace("latitudinal_", "collection_", 1): grouped(getattr(_row, name)) for name in _row.__all__}
__all__ = sorted(_FORMS)
globals().update(_FORMS)
