"""The longitudinal family registries against the operators they build.

Three layers declare the same parameters: a registry row's schema, the
factory beside it and the class constructor behind that. Each family states
how they line up (which defaults the factory fills, which bounds the
constructor enforces, which defaults differ on purpose); a drift between them
changes what an expression built through the registry computes, so every row
is swept here against that table. The odd ones are kept on purpose:
the change-tally factories hand an omitted `window_agg` on as None, and the
forward regression's lag defaults to 10 through the registry but to 1 when
the class is built directly.
"""

from __future__ import annotations

import importlib
import inspect
import math

import pytest

from tallowmere._operator_roster import OPERATOR_ROSTER

FAMILIES = ("accumulators", "change_tallies", "decay_blend", "deep_cumulants", "deltas", "deques",
            "dual_span", "limits", "logarithmic", "regression", "scaled_average", "shifts",
            "span_kernels", "ticks")
PREFIX = "tallowmere.functions.rotations.longitudinal."


def _rows():
    rows = []
    for family in FAMILIES:
        module = importlib.import_module(PREFIX + family)
        for attr, registry in vars(module).items():
            if attr.endswith("_ROTATIONS") and isinstance(registry, dict):
                rows += [(family, name, row, getattr(module, OPERATOR_ROSTER[name]["class_name"]))
                         for name, row in registry.items()]
    return rows


ROWS = _rows()
IDS = [name for _, name, _, _ in ROWS]

# Schema defaults that the factory does not fill in: the factory passes the
# constructor's own default instead.
FACTORY_PASSES_NONE = {("change_tallies", "window_agg")}

# Schema defaults that differ from the constructor's keyword default.
CONSTRUCTOR_DEFAULTS = {
    **{(n, "window_agg"): None for n in ("longitudinal_pct_change_mean", "longitudinal_pct_change_std",
                                          "longitudinal_pct_change_min", "longitudinal_pct_change_max",
                                          "longitudinal_pct_change_median")},
    ("longitudinal_forward_regression_y_est", "window_fwd"): 1,
    ("longitudinal_forward_regression_y_est", "window_forward"): None,
}

# Bounded schema parameters whose range the constructor itself refuses to
# leave; every other bound is the operator store's to check.
ENFORCED = {
    "window": r"Window -?\d+ out of valid range \[1, 10080\]",
    ("decay_blend", "alpha"): r"Alpha .* out of valid range \(0, 1\]",
    ("deep_cumulants", "k"): r"Parameter k must be an integer >= 1, got 0",
    ("dual_span", "window2"): r"Window2 -?\d+ out of valid range \[1, 10080\]",
    ("dual_span", "fast_window"): r"fast_window -?\d+ out of valid range \[1, 10080\]",
    ("dual_span", "signal_window"): r"signal_window -?\d+ out of valid range \[1, 10080\]",
    ("dual_span", "window_hist"): r"window_hist -?\d+ out of valid range \[1, 10080\]",
    ("scaled_average", "window_min"): r"window_min 0 must be in \[1, 40\]",
    ("scaled_average", "scaling_factor"): r"scaling_factor must be non-negative",
}
# The forward regression checks the window left after its lag, not the one
# asked for: 10081 with the registry's lag 10 leaves 10071, and a window
# below 1 is taken as 1.
WINDOW_NOT_ENFORCED = {"longitudinal_forward_regression_y_est"}
# The bucket averages refuse a window below their `window_min` (default 2),
# so the shortest window is built with the shortest `window_min`.
AT_WINDOW_MIN = {n: {"window_min": 1} for n in ("longitudinal_bucket_linear_scaled_average",
                                                "longitudinal_bucket_exp_scaled_average")}


def _defaults(row):
    return {p: c["default"] for p, c in row["schema"].items() if "default" in c}


def _settings(op):
    """Scalar construction settings of an instance, arrays and locks left out."""
    return {k: v for k, v in vars(op).items()
            if isinstance(v, (int, float, str, type(None))) and not (isinstance(v, float) and math.isnan(v))}


def test_every_longitudinal_row_is_swept():
    assert len(ROWS) == 141
    assert all(row["schema"]["window"] == {"type": "int", "min": 1, "max": 10080} for _, _, row, _ in ROWS)


@pytest.mark.parametrize("family, name, row, cls", ROWS, ids=IDS)
def test_schema_defaults_are_what_the_factory_and_constructor_take(family, name, row, cls):
    factory = row["factory"]
    defaults = _defaults(row)
    omitted, given = factory(40, 3), factory(40, 3, **defaults)
    passed_none = {p for p in defaults if (family, p) in FACTORY_PASSES_NONE}
    assert {k: v for k, v in _settings(omitted).items() if k.lstrip("_") not in passed_none} == \
        {k: v for k, v in _settings(given).items() if k.lstrip("_") not in passed_none}
    for p in passed_none:
        assert getattr(omitted, "_" + p) is None and getattr(given, "_" + p) == defaults[p]

    signature = inspect.signature(cls)
    for p, default in defaults.items():
        if p not in signature.parameters:
            continue
        want = CONSTRUCTOR_DEFAULTS.get((name, p), default)
        got = signature.parameters[p].default
        assert got == want and type(got) is type(want), (p, got, want)


def _beyond(constraint, side):
    bound = constraint[side]
    if constraint["type"] == "int":
        return bound - 1 if side == "min" else bound + 1
    return bound - max(abs(bound), 1e-3) if side == "min" else bound + max(abs(bound), 1e-3)


@pytest.mark.parametrize("family, name, row, cls", ROWS, ids=IDS)
def test_schema_bounds_are_those_the_constructor_enforces(family, name, row, cls):
    factory = row["factory"]
    for p, constraint in row["schema"].items():
        for side in ("min", "max"):
            if side not in constraint:
                continue
            at, beyond = constraint[side], _beyond(constraint, side)
            if p == "window":
                factory(at, 3, **(AT_WINDOW_MIN.get(name, {}) if side == "min" else {}))
                key, build = "window", (lambda v: factory(v, 3))
                if name in WINDOW_NOT_ENFORCED:
                    key = None
            else:
                factory(40, 3, **{p: at})
                key, build = (family, p), (lambda v, p=p: factory(40, 3, **{p: v}))
            if key in ENFORCED:
                with pytest.raises(ValueError, match=ENFORCED[key]):
                    build(beyond)
            else:
                build(beyond)


def test_the_forward_lag_defaults_differently_through_the_registry_and_directly():
    from tallowmere.functions.rotations.longitudinal import regression as rg
    name = "longitudinal_forward_regression_y_est"
    through = rg.REGRESSION_ROTATIONS[name]["factory"](30, 2)
    direct = rg.LongitudinalForwardRegressionYEst(30, 2)
    assert (through._window_fwd, through.window) == (10, 20)
    assert (direct._window_fwd, direct.window) == (1, 29)


@pytest.mark.parametrize("name, kwargs, expected", [
    # Lags below the minimum are raised to it, the defaults included.
    ("event_pnl", {}, {"_trading_ts": 3, "_holding_ts": 4, "_max_lag": 4}),
    ("event_pnl", {"trading_timesteps": 2, "holding_timesteps": 3}, {"_trading_ts": 3, "_holding_ts": 4}),
    ("event_pnl", {"trading_timesteps": 5, "holding_timesteps": 7}, {"_trading_ts": 5, "_holding_ts": 7,
                                                                     "_max_lag": 7}),
    ("event_trade_on_trigger_periods", {}, {"_period": 1}),
    # A percentile left out falls back to the class's side default.
    ("latitudinal_clip_percentile_linear_greater", {}, {"_p": 0.95}),
    ("latitudinal_remove_percentile_nearest_lesser", {}, {"_p": 0.05}),
    ("latitudinal_retain_percentile_linear_greater", {"p": 0.2, "percentile": 0.0}, {"_p": 0.0}),
    ("latitudinal_limit_extreme_std", {}, {"_k": 6.0}),
    ("latitudinal_clip_by_side", {}, {"_max_limit_long": 0.01, "_max_limit_short": 0.01}),
    # Given side limits are accepted and ignored.
    ("longitudinal_limit_change_sign_absolute", {"window": 5, "limit": 2, "limit_pos": 9, "limit_neg": 8},
     {"_limit": 2.0, "_limit_pos": 2.0, "_limit_neg": 2.0}),
    ("longitudinal_moment", {"window": 10}, {"min_periods": 3}),
    ("longitudinal_bucket_exp_lag_blend", {"window": 5, "bucket_count": 3.7},
     {"_bucket_count": 3, "_factor": 0.5, "_factor_min": 0.1, "_scaling_factor": 2.0}),
])
def test_effective_construction_values(name, kwargs, expected):
    row = OPERATOR_ROSTER[name]
    cls = getattr(importlib.import_module(row["module_path"]), row["class_name"])
    op = cls(N_alloc=3, **kwargs)
    got = {k: getattr(op, k) for k in expected}
    assert got == expected
    assert all(type(got[k]) is type(v) for k, v in expected.items())


def test_best_n_bundle_takes_two_peers_when_none_are_given():
    row = OPERATOR_ROSTER["best_n_affine_bundle"]
    cls = getattr(importlib.import_module(row["module_path"]), row["class_name"])
    assert inspect.signature(cls).parameters["K"].default is None
    op = cls(max_structures=3, transformation_expression="x", N_alloc=3)
    assert op.K == 2 and type(op.K) is int

