"""Whole-matrix references of the group clip rotations: the cross-sectional
clip references run on each group's members (NaN and negative ids are no
group)."""

from __future__ import annotations

from tallowmere.functions.rotations.batch_references.collection._groups import grouped
from tallowmere.functions.rotations.batch_references.latitudinal import clip as _row

_ROW = {
    "collection_clip": _row.batch_reference_clip,
    "collection_clip_by_side": _row.batch_reference_clip_by_side,
    "collection_limit_extreme_std": _row.batch_reference_limit_extreme_std,
}
for _mode in ("clip", "remove", "retain"):
    for _method in ("linear", "nearest"):
        _ROW[f"collection_{_mode}_percentile_{_method}_both_sides"] = getattr(
            _row, f"batch_reference_{_mode}_percentile_{_method}_both_sides")
        for _side in ("greater", "lesser"):
            _ROW[f"collection_{_mode}_percentile_{_method}_{_side}"] = _row.batch_reference_one_side_percentile

_FORMS = {f"{name}_batch_reference": grouped(fn) for name, fn in _ROW.items()}
__all__ = sorted(_FORMS)
globals().update(_FORMS)
