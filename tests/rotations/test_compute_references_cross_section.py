"""The compute hooks of the latitudinal moment and clip operators, the group
spreads, ranks, quantiles and ratios, the table-made host operators and the
transcendental functions hold their vectors only for the call (on success, on a refusal, through a
replaced module function), and read the one-sided percentile's text
attributes as str() gives them."""

from __future__ import annotations

import importlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.collection import quantile, rank, ratio, spread
from tallowmere.functions.rotations.latitudinal import clip, moments
from tallowmere.functions.rotations.numerical import transcendental


def classes(module):
    base = module.RotationBase if hasattr(module, "RotationBase") else None
    found = []
    for name, c in vars(module).items():
        if name.startswith("_") or not isinstance(c, type) or c.__module__ != module.__name__:
            continue
        if base is None or issubclass(c, base):
            found.append(c)
    return found


HOST = [
    importlib.import_module(f"tallowmere.functions.rotations.{name}")
    for name in (
        "collection.clip", "collection.moments", "collection.normalize", "collection.regression",
        "latitudinal.fill", "latitudinal.normalize", "latitudinal.quantile", "latitudinal.rank",
        "latitudinal.ratio", "latitudinal.regression", "latitudinal.spread",
    )
]
OPS = classes(moments) + classes(clip) + classes(spread) + classes(rank) + classes(quantile) + classes(ratio)
OPS += [c for module in HOST for c in classes(module)]


def data(arity, n=6):
    x = np.array([1.0, -2.0, 3.0, 0.5, 4.0, -1.5][:n])
    y = np.array([2.0, 0.5, -1.0, 3.0, 1.5, 2.5][:n])
    g = np.array([1.0, 1.0, 2.0, 2.0, 2.0, 1.0][:n])
    return {1: [x], 2: [x, g], 3: [x, y, g]}[arity]


def counts(objs):
    return [sys.getrefcount(o) for o in objs]


@pytest.mark.parametrize("make", [list, tuple], ids=["list", "tuple"])
@pytest.mark.parametrize("cls", OPS, ids=[c.__name__ for c in OPS])
def test_compute_keeps_no_reference(cls, make):
    op = cls()
    vectors = data(cls.arity)
    args = make(vectors)
    masks = [np.zeros(6, np.uint8) for _ in vectors]
    combined = np.zeros(6, np.uint8)
    out, bad = np.full(6, 7.0), np.full(6, 7.0, np.float32)
    held = [args, masks, combined, out, bad, *vectors]
    before = counts(held)
    for _ in range(50):
        assert op.compute(args, masks, combined, out, 6) == 0
        with pytest.raises(ValueError):
            op.compute(args, masks, combined, bad, 6)
        with pytest.raises(ValueError):
            op.compute(args, masks, combined, out, 7)
    assert counts(held) == before


def test_replaced_module_functions_keep_no_reference(monkeypatch):
    x, g = data(2)
    out = np.full(6, 7.0)
    masks = [np.zeros(6, np.uint8)]
    result = object()
    monkeypatch.setattr(spread, "_median_group_stat_py", lambda *a: result)
    monkeypatch.setattr(transcendental, "_compute_inner_1", lambda *a: result)
    held = [x, g, out, result, masks]
    before = counts(held)
    median, exp = spread.CollectionMedianDelta(), transcendental.NumericalExp()
    for _ in range(50):
        assert median.compute([x, g], None, None, out, 6) == 0
        assert exp.compute([x], masks, None, out, 6) is result
    assert counts(held) == before


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("attr,value,like", [
    ("_mode", "clip", clip.LatitudinalClipPercentileLinearGreater),
    ("_mode", Text("clip"), clip.LatitudinalRetainPercentileLinearGreater),  # equal only in str(): no selector
    ("_mode", "remove", clip.LatitudinalRemovePercentileLinearGreater),
    ("_mode", "\udcffclip", clip.LatitudinalRetainPercentileLinearGreater),
    ("_mode", "other", clip.LatitudinalRetainPercentileLinearGreater),
    ("_mode", b"clip", clip.LatitudinalRetainPercentileLinearGreater),
    ("_method", Text("linear"), clip.LatitudinalRetainPercentileNearestGreater),
    ("_method", b"linear", clip.LatitudinalRetainPercentileNearestGreater),
    ("_side", Text("greater"), clip.LatitudinalRetainPercentileLinearLesser),
    ("_side", b"greater", clip.LatitudinalRetainPercentileLinearLesser),
])
def test_one_sided_text_attributes(attr, value, like):
    x = np.array([1.0, -2.0, 3.0, 0.5, 4.0, -1.5, 9.0, 2.5])
    op = clip.LatitudinalRetainPercentileLinearGreater(p=0.7)
    setattr(op, attr, value)
    got, want = np.full(8, 7.0), np.full(8, 7.0)
    assert op.compute([x], None, None, got, 8) == 0
    assert like(p=0.7).compute([x], None, None, want, 8) == 0
    np.testing.assert_array_equal(got, want)
