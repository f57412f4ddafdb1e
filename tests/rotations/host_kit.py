"""The host operator modules (the row forms of the group operators and the
group forms of the cross-sectional ones): their catalog rows and classes,
the parameters the tests build them with, and the tolerance of their
whole-matrix references."""

from __future__ import annotations

import importlib
import inspect

import numpy as np

from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.functions.rotations import _boilerplate

PACKAGE = "tallowmere.functions.rotations."
LATITUDINAL = ["latitudinal.fill", "latitudinal.quantile", "latitudinal.ratio", "latitudinal.spread",
               "latitudinal.rank", "latitudinal.normalize", "latitudinal.regression"]
COLLECTION = ["collection.clip", "collection.moments", "collection.normalize", "collection.regression"]

# Catalog rows of these modules that are left out, with what is unclear about them.
ABSENT = {
    "latitudinal_cdf_cauchy", "latitudinal_cdf_gaussian", "latitudinal_cdf_uniform",
    "latitudinal_minmax_resize_bounded", "latitudinal_idempotent_map", "latitudinal_orthogonal_idempotent_map",
    "collection_cdf_cauchy", "collection_cdf_gaussian", "collection_cdf_uniform",
    "collection_minmax_resize_bounded", "collection_idempotent_map", "collection_orthogonal_idempotent_map",
}

# Parameters away from the defaults, so that the tests see them used.
PARAMS = {
    "latitudinal_resize": {"scaledsize": 2.0},
    "latitudinal_resize_by_side": {"scaledsize": 3.0},
    "latitudinal_resize_long_short": {"scaledsize_long": 1.5, "scaledsize_short": 0.5},
    "latitudinal_percentile_linear": {"percentile": 0.3},
    "latitudinal_percentile_nearest": {"percentile": 0.7},
    "collection_clip": {"maxPercent": 0.9, "max_percent": 0.2},
    "collection_clip_by_side": {"max_limit_long": 0.3, "max_limit_short": 0.2},
    "collection_limit_extreme_std": {"k": 1.0},
}
for _mode in ("clip", "remove", "retain"):
    for _method in ("linear", "nearest"):
        PARAMS[f"collection_{_mode}_percentile_{_method}_both_sides"] = {"p": 0.4, "percentile": 0.2}
        PARAMS[f"collection_{_mode}_percentile_{_method}_greater"] = {"p": 0.8}
        PARAMS[f"collection_{_mode}_percentile_{_method}_lesser"] = {"percentile": 0.25}


def row_panel(seed, T=48, N=41):
    """Values and second values with NaN, infinities, a few zeros and ties,
    rows scaled apart, a row without values and one with a single value;
    a universe with gaps."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(T, N)) * rng.choice([1e-3, 1.0, 1e3], size=(T, 1)) + rng.choice([0.0, 2.0], size=(T, 1))
    x[:, 3] = 0.0
    x[:, 5::13] = np.round(x[:, 5::13])  # ties
    y = 0.5 * x + rng.normal(size=(T, N))
    for m in (x, y):
        m[rng.random((T, N)) < 0.15] = np.nan
        m[rng.random((T, N)) < 0.03] = np.inf
        m[rng.random((T, N)) < 0.03] = -np.inf
    x[4] = np.nan
    x[5, 1:] = np.nan
    universe = (rng.random((T, N)) > 0.12).astype(np.uint8)
    return x, y, universe


def rows_of(module):
    return sorted((e for e in OPERATOR_ROSTER.values() if e["module_path"] == PACKAGE + module),
                  key=lambda e: e["name"])


def operators(modules):
    """[(operator name, class)] of the built operators of `modules`."""
    out = []
    for module in modules:
        mod = importlib.import_module(PACKAGE + module)
        out += [(e["name"], getattr(mod, e["class_name"])) for e in rows_of(module) if e["name"] not in ABSENT]
    return out


def check_classes(module, arity_of_zero_rows=None):
    """Every built row's class: its name, catalog arity (rows that record 0
    take `arity_of_zero_rows`), module, base, the base's call (so the
    evaluator's native lane), a docstring and keyword-only parameters named
    and defaulted as the row's; the rows left out have no class."""
    mod = importlib.import_module(PACKAGE + module)
    for e in rows_of(module):
        cls = getattr(mod, e["class_name"], None)
        if e["name"] in ABSENT:
            assert cls is None, e["name"]
            continue
        assert cls._name == e["name"] and cls.arity == (e["arity"] or arity_of_zero_rows), e["name"]
        assert cls.__module__ == mod.__name__ and cls.__qualname__ == e["class_name"] and cls.__doc__
        assert issubclass(cls, _boilerplate.RotationBase) and cls.__call__ is _boilerplate.RotationBase.__call__
        op = cls(N_alloc=4)
        assert _boilerplate._native_lane_eligible(op) and not op.stateful
        if e["param_schema"]:
            sig = inspect.signature(cls.__init__).parameters
            assert {p["name"]: p["default"] for p in e["param_schema"]} == {
                n: sig[n].default for n in sig if sig[n].kind is inspect.Parameter.KEYWORD_ONLY}


def build(cls, name, n):
    return cls(N_alloc=n, **PARAMS.get(name, {}))


def assert_close(got, want):
    """Equal to 1e-12 relative, NaN where the reference has NaN."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0.0)
