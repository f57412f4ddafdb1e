"""How the rotation modules fail to load when a module they bind from is missing or broken.

A load fails as `from module import name` would: that statement's ImportError for a missing module or
name, and the dependency's own error when it is there but fails to load. The operator store takes an
ImportError for an operator that is not installed, so a broken dependency must not look like one; the
rotation base sits under every family, so its own dependencies count for all of them."""

import pytest

F = "tallowmere.functions"
R = f"{F}.rotations"
BASE = f"{R}._boilerplate"
STATE = f"{R}.longitudinal._state"
HELPERS = f"{R}.collection._helpers"
VIRT = f"{R}.virtualization.base"


def missing(module, name):
    return f"import {module} as t; del t.{name}", f"ImportError cannot import name '{name}' from '{module}'"


def absent(module):
    return f"sys.modules['{module}'] = None", f"ModuleNotFoundError import of {module} halted; None in sys.modules"


def broken(module):
    return f"sys.meta_path.insert(0, Broken('{module}'))", "RuntimeError dependency broken"


LOAD_FAILURES = [
    ("base, missing error class", "_boilerplate", *missing(f"{F}._pivot_faults", "RotationShapeError")),
    ("base, broken callouts", "_boilerplate", *broken(f"{F}._base_callouts")),
    ("elementary, broken callouts under the base", "numerical.elementary", *broken(f"{F}._base_callouts")),
    ("transcendental, missing base name", "numerical.transcendental", *missing(BASE, "RotationBase")),
    ("relational, broken base", "comparison.relational", *broken(BASE)),
    ("boolean, missing base module", "comparison.boolean", *absent(BASE)),
    ("trade, broken base", "event.trade", *broken(BASE)),
    ("conditional, missing base name", "event.conditional", *missing(BASE, "RotationBase")),
    ("change tallies, missing abstract hook", "longitudinal.change_tallies",
     *missing(f"{F}._base_callouts", "abstract_method_required")),
    ("scaled average, broken state mixin", "longitudinal.scaled_average", *broken(STATE)),
    ("decay blend, missing mixin", "longitudinal.decay_blend", *missing(STATE, "LongitudinalStateMixin")),
    ("ticks, broken accumulators", "longitudinal.ticks", *broken(f"{R}.longitudinal.accumulators")),
    ("span kernels, broken base", "longitudinal.span_kernels", *broken(BASE)),
    ("regression, missing base name", "longitudinal.regression", *missing(BASE, "RotationBase")),
    ("fill, missing group name", "collection.fill", *missing(HELPERS, "extract_groups_with_nan_data")),
    ("rank, broken group module", "collection.rank", *broken(HELPERS)),
    ("ratio, missing factory name", "collection.ratio",
     *missing(f"{R}.collection._factory", "make_collection_rotation")),
    ("quantile, broken base", "collection.quantile", *broken(BASE)),
    ("pairs, missing virtual base name", "virtualization.plain_duo_combos", *missing(VIRT, "VirtualizationBase")),
    ("affine bundle, broken virtual base", "virtualization.best_n_affine_bundle", *broken(VIRT)),
    ("gap affinity, missing limit", "virtualization.duo_gap_affinity", *missing(VIRT, "MAX_VIRTUAL_STRUCTURES")),
]


@pytest.mark.parametrize("module, prepare, expected", [c[1:] for c in LOAD_FAILURES],
                         ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_dependencys_own_error(load_outcome, module, prepare, expected):
    assert load_outcome(f"{R}.{module}", prepare, broken="dependency broken") == expected
