"""How the cross-sectional modules fail to load, and how their whole-matrix entries fail to find their references.

A load fails as `from module import name` would: that statement's ImportError for a missing module or
name, and a host module's own error when it is there but fails to load (the operator store takes an
ImportError for an operator that is not installed, so a broken rotation base must not look like one)."""

import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.latitudinal import clip, moments, normalisation

LAT = "tallowmere.functions.rotations.latitudinal"
BASE = "tallowmere.functions.rotations._boilerplate"
REF = "tallowmere.functions.rotations.batch_references.latitudinal"

LOAD_FAILURES = [
    ("clip, missing base name", "clip", f"import {BASE} as b; del b.RotationBase",
     f"ImportError cannot import name 'RotationBase' from '{BASE}'"),
    ("clip, broken base", "clip", f"sys.meta_path.insert(0, Broken('{BASE}'))", "RuntimeError host module broken"),
    ("moments, missing base module", "moments", f"sys.modules['{BASE}'] = None",
     f"ModuleNotFoundError import of {BASE} halted; None in sys.modules"),
    ("moments, broken base", "moments", f"sys.meta_path.insert(0, Broken('{BASE}'))",
     "RuntimeError host module broken"),
    ("normalisation, missing base name", "normalisation", f"import {BASE} as b; del b.RotationBase",
     f"ImportError cannot import name 'RotationBase' from '{BASE}'"),
    ("normalisation, broken base", "normalisation", f"sys.meta_path.insert(0, Broken('{BASE}'))",
     "RuntimeError host module broken"),
    ("clip, references not needed", "clip", f"sys.modules['{REF}.clip'] = None", "loaded"),
]


@pytest.mark.parametrize("module, prepare, expected", [c[1:] for c in LOAD_FAILURES],
                         ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_hosts_own_error(load_outcome, module, prepare, expected):
    assert load_outcome(f"{LAT}.{module}", prepare, broken="host module broken") == expected


ROW = np.array([[1.0, 2.0, 3.0]])
ENTRIES = [
    ("two-sided", lambda: clip.LatitudinalClipPercentileLinearBothSides(N_alloc=3), (ROW,), "clip",
     "batch_reference_clip_percentile_linear_both_sides"),
    ("one-sided", lambda: clip.LatitudinalRetainPercentileNearestLesser(N_alloc=3), (ROW,), "clip",
     "batch_reference_one_side_percentile"),
    ("sign sums", lambda: clip.LatitudinalClipBySide(N_alloc=3), (ROW,), "clip", "batch_reference_clip_by_side"),
    ("moment", lambda: moments.LatitudinalKurtosis(N_alloc=3), (ROW,), "moments", "batch_reference_kurtosis"),
    ("tiers", lambda: normalisation.LatitudinalLiquidityTiers(N_alloc=3), (ROW, ROW), "normalisation",
     "batch_reference_liquidity_tiers"),
]


@pytest.mark.parametrize("make, data, family, name", [e[1:] for e in ENTRIES], ids=[e[0] for e in ENTRIES])
def test_a_missing_reference_is_an_import_error(monkeypatch, make, data, family, name):
    op = make()
    module = f"{REF}.{family}"
    __import__(module)
    monkeypatch.delattr(sys.modules[module], name)
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{module}'$") as caught:
        op.batch_reference(*data)
    assert caught.type is ImportError and caught.value.name == module
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ModuleNotFoundError):
        op.batch_reference(*data)
