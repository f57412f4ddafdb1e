"""How the reduction modules fail to load, and how their whole-matrix entries fail to find their references.

A load fails as `from module import name` would: that statement's ImportError for a missing module or
name, and a host module's own error when it is there but fails to load (the operator store takes an
ImportError for an operator that is not installed, so a broken dependency must not look like one)."""

import sys

import pytest

from tallowmere.functions.reductions.flat_scaler import flat_scaler_batch_reference
from tallowmere.functions.reductions.merit_scaler import merit_scaler_batch_reference

R = "tallowmere.functions.reductions"

LOAD_FAILURES = [
    ("merit, missing base name", "merit_scaler", f"import {R}.base as b; del b.ReductionError",
     f"ImportError cannot import name 'ReductionError' from '{R}.base'"),
    ("merit, missing constants module", "merit_scaler", f"sys.modules['{R}._savepoint_values'] = None",
     f"ModuleNotFoundError import of {R}._savepoint_values halted; None in sys.modules"),
    ("merit, missing checksum name", "merit_scaler", f"import {R}._ringsum as r; del r._ringsum",
     f"ImportError cannot import name '_ringsum' from '{R}._ringsum'"),
    ("merit, broken base", "merit_scaler", f"sys.meta_path.insert(0, Broken('{R}.base'))",
     "RuntimeError host module broken"),
    ("root, missing abstract hook", "moving_tally_root",
     "import tallowmere.functions._base_callouts as c; del c.abstract_method_required",
     "ImportError cannot import name 'abstract_method_required' from 'tallowmere.functions._base_callouts'"),
    ("root, missing constant", "moving_tally_root",
     f"import {R}._savepoint_values as v; del v.REDUCTION_CHECKPOINT_VERSION",
     f"ImportError cannot import name 'REDUCTION_CHECKPOINT_VERSION' from '{R}._savepoint_values'"),
    ("swing, broken root", "scaled_by_swing", f"sys.meta_path.insert(0, Broken('{R}.moving_tally_root'))",
     "RuntimeError host module broken"),
    ("churn, missing root name", "scaled_by_churn", f"import {R}.moving_tally_root as t; del t.MovingTallyRoot",
     f"ImportError cannot import name 'MovingTallyRoot' from '{R}.moving_tally_root'"),
    ("flat, missing base module", "flat_scaler", f"sys.modules['{R}.base'] = None",
     f"ModuleNotFoundError import of {R}.base halted; None in sys.modules"),
]


@pytest.mark.parametrize("module, prepare, expected", [c[1:] for c in LOAD_FAILURES],
                         ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_hosts_own_error(load_outcome, module, prepare, expected):
    assert load_outcome(f"{R}.{module}", prepare, broken="host module broken") == expected


ENTRIES = [(merit_scaler_batch_reference, "merit_scaler"), (flat_scaler_batch_reference, "flat_scaler")]


@pytest.mark.parametrize("entry, name", ENTRIES, ids=[e[1] for e in ENTRIES])
def test_a_missing_reference_is_an_import_error(monkeypatch, entry, name):
    module = f"{R}.batch_references.{name}"
    __import__(module)
    monkeypatch.delattr(sys.modules[module], f"{name}_batch_reference")
    with pytest.raises(ImportError, match=f"^cannot import name '{name}_batch_reference' from '{module}'$"):
        entry(1, 2, 3)
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ModuleNotFoundError):
        entry(1, 2, 3)
