"""Whole-matrix references of the group moment statistics: the
cross-sectional moment references run on each group's members (NaN and
negative ids are no group)."""

from __future__ import annotations

from tallowmere.functions.rotations.batch_references.collection._groups import grouped
from tallowmere.functions.rotations.batch_references.latitudinal import moments as _row

_FORMS = {name.replace("batch_reference_", "collection_") + "_batch_reference": grouped(getattr(_row, name))
          for name in _row.__all__}
__all__ = sorted(_FORMS)
globals().update(_FORMS)
