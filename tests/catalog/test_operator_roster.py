"""OPERATOR_ROSTER: its record, order, naming rules, counts and sample rows."""

from __future__ import annotations

import collections
import json
import pathlib
import subprocess
import sys

import pytest

import tallowmere._operator_roster as roster_module
from tallowmere._operator_roster import OPERATOR_ROSTER

GENERATOR = pathlib.Path(__file__).resolve().parents[2] / "tools" / "gen-operator-tables"

ENTRY_KEYS = [
    "arity", "class_name", "engine_only", "family", "function_type", "function_version",
    "module_path", "name", "param_schema", "stateful", "status", "subfamily",
]

HOST_MODULES = {
    "tallowmere.functions.rotations.collection.clip": 21,
    "tallowmere.functions.rotations.collection.moments": 14,
    "tallowmere.functions.rotations.collection.normalize": 7,
    "tallowmere.functions.rotations.collection.regression": 9,
    "tallowmere.functions.rotations.collection.utility": 2,
    "tallowmere.functions.rotations.comparison.utility": 1,
    "tallowmere.functions.rotations.latitudinal.fill": 7,
    "tallowmere.functions.rotations.latitudinal.normalize": 7,
    "tallowmere.functions.rotations.latitudinal.quantile": 3,
    "tallowmere.functions.rotations.latitudinal.rank": 3,
    "tallowmere.functions.rotations.latitudinal.ratio": 14,
    "tallowmere.functions.rotations.latitudinal.regression": 9,
    "tallowmere.functions.rotations.latitudinal.spread": 11,
    "tallowmere.functions.rotations.longitudinal.quantile": 8,
    "tallowmere.functions.rotations.numerical.clip": 20,
    "tallowmere.functions.rotations.numerical.combine": 10,
    "tallowmere.functions.rotations.numerical.utility": 3,
}

# (family, function type) -> {subfamily: entries}
FAMILIES = {
    ("collection", "rotation"): {
        "clip": 21, "fill": 8, "moments": 14, "normalize": 7, "quantile": 3, "rank": 3,
        "ratio": 14, "regression": 9, "spread": 11, "utility": 2},
    ("comparison", "rotation"): {
        "boolean": 3, "predicate": 5, "relational": 6, "utility": 1, "versus_constant": 6},
    ("event", "rotation"): {"conditional": 2, "trade": 5},
    ("latitudinal", "rotation"): {
        "clip": 21, "fill": 7, "moments": 14, "normalisation": 1, "normalize": 7, "quantile": 3,
        "rank": 3, "ratio": 14, "regression": 9, "spread": 11},
    ("longitudinal", "rotation"): {
        "accumulators": 8, "change_tallies": 5, "decay_blend": 9, "deep_cumulants": 5, "deltas": 9,
        "deques": 9, "dual_span": 14, "limits": 16, "logarithmic": 2, "quantile": 8,
        "regression": 17, "scaled_average": 4, "shifts": 4, "span_kernels": 22, "ticks": 17},
    ("numerical", "rotation"): {
        "clip": 20, "combine": 10, "elementary": 8, "scale": 9, "transcendental": 22, "utility": 3},
    ("statistical", "reduction"): {"quality": 1, "sharpe": 1, "turnover": 1, "volatility": 1},
    ("virtualization", "rotation"): {
        "best_n_affine_bundle": 1, "duo_gap_affinity": 1, "plain_duo_combos": 1},
    ("weighting", "reduction"): {"uniform": 1},
}

# family -> {arity: entries}
ARITY_BY_FAMILY = {
    "collection": {2: 58, 3: 10, 1: 2, 0: 22},
    "comparison": {1: 11, 2: 10},
    "event": {3: 4, 2: 3},
    "latitudinal": {1: 67, 2: 11, 0: 12},
    "longitudinal": {1: 123, 2: 26},
    "numerical": {1: 41, 2: 11, 0: 20},
    "virtualization": {2: 3},
    "statistical": {0: 4},
    "weighting": {0: 1},
}


def _p(name, type_, count, **extra):
    return {"name": name, "type": type_, **extra}, count


# The 68 distinct parameter entries and how many catalog entries carry each.
NONE = None
DISTINCT_PARAMS = [
    _p("a", "float", 1, default=1.0),
    _p("alpha", "float", 3, default=0.5),
    _p("b", "float", 1, default=0.0),
    _p("bound", "float", 6, default=10.0),
    _p("bucket_count", "int", 2, default=10),
    _p("change", "float", 4, default=1.0),
    _p("corr_window", "int", 2, default=60, min=2),
    _p("correlation_threshold", "float", 1, default=0.7, min=0.0, max=1.0),
    _p("decimal_places", "int", 1, default=0),
    _p("factor", "float", 3, default=0.5),
    _p("factor_min", "float", 2, default=0.1),
    _p("fast_window", "int", 4, default=12),
    _p("fill_value", "float", 1, default=0.0),
    _p("holding_timesteps", "int", 1, default=2),
    _p("K", "int", 1, default=2, min=1),
    _p("k", "float", 2, default=6.0),
    _p("k", "int", 1, default=2),
    _p("k", "float", 1, default=1.0),
    _p("limit", "float", 9, default=1.0),
    _p("limit", "float", 2, default=NONE),
    _p("limit_neg", "float", 1, default=NONE),
    _p("limit_pos", "float", 1, default=NONE),
    _p("lower", "float", 9, default=-1.0),
    _p("lower_bound", "float", 1, default=0.2),
    _p("max_group", "float", 1, default=NONE),
    _p("max_limit", "float", 1, default=0.01),
    _p("max_limit_long", "float", 2, default=0.01),
    _p("max_limit_short", "float", 2, default=0.01),
    _p("max_percent", "float", 1, default=NONE),
    _p("max_structures", "int", 3, required=True, min=1),
    _p("maxPercent", "float", 1, default=0.01),
    _p("p", "float", 30, default=NONE),
    _p("p", "float", 6, default=0.05),
    _p("percentile", "float", 30, default=NONE),
    _p("percentile", "float", 2, default=0.5),
    _p("period", "int", 2, default=1),
    _p("power", "float", 1, default=2.0),
    _p("q", "float", 3, default=0.5),
    _p("quantile", "float", 2, default=0.5),
    _p("replacement", "float", 5, default=0.0),
    _p("scalar", "float", 1, default=1.0),
    _p("scalar", "float", 9, default=0.0),
    _p("scaledsize", "float", 4, default=1.0),
    _p("scaledsize_long", "float", 2, default=1.0),
    _p("scaledsize_short", "float", 2, default=1.0),
    _p("scaling_factor", "float", 2, default=2.0),
    _p("sigma", "float", 5, default=6.0),
    _p("signal_window", "int", 3, default=9),
    _p("target", "float", 2, default=0.0),
    _p("threshold", "float", 2, default=NONE),
    _p("threshold", "float", 6, default=0.0),
    _p("tiers", "float", 1, default=NONE),
    _p("trading_timesteps", "int", 1, default=1),
    _p("transformation_expression", "string", 3, required=True),
    _p("unmap_policy", "string", 3, default="proportional"),
    _p("upper", "float", 9, default=1.0),
    _p("upper_bound", "float", 1, default=0.8),
    _p("value", "float", 6, default=0.0),
    _p("window", "int", 149),
    _p("window", "int", 4, default=20),
    _p("window2", "int", 10, default=5),
    _p("window_agg", "int", 5, default=NONE),
    _p("window_fast", "int", 4, default=NONE),
    _p("window_forward", "int", 1, default=NONE),
    _p("window_fwd", "int", 1, default=1),
    _p("window_hist", "int", 1, default=5),
    _p("window_min", "int", 2, default=2),
    _p("window_signal", "int", 3, default=NONE),
]


def _entry(name, module, family, subfamily, arity, stateful, params, class_name=None,
           function_type="rotation"):
    return {
        "arity": arity, "class_name": class_name or "".join(w[:1].upper() + w[1:] for w in name.split("_")),
        "engine_only": False, "family": family, "function_type": function_type,
        "function_version": 1, "module_path": module, "name": name, "param_schema": params,
        "stateful": stateful, "status": "approved", "subfamily": subfamily,
    }


ROT = "tallowmere.functions.rotations."
RED = "tallowmere.functions.reductions."
PNULL = [{"name": "p", "type": "float", "default": None},
         {"name": "percentile", "type": "float", "default": None}]
SAMPLE_ROWS = [
    _entry("collection_rank", ROT + "collection.rank", "collection", "rank", 2, False, []),
    _entry("collection_clip", ROT + "collection.clip", "collection", "clip", 2, False,
           [{"name": "maxPercent", "type": "float", "default": 0.01},
            {"name": "max_percent", "type": "float", "default": None}]),
    _entry("collection_clip_percentile_linear_both_sides", ROT + "collection.clip", "collection", "clip",
           0, False, PNULL),
    _entry("collection_median_ratio", ROT + "collection.ratio", "collection", "ratio", 0, False, []),
    _entry("collection_median", ROT + "collection.quantile", "collection", "quantile", 2, False,
           [{"name": "q", "type": "float", "default": 0.5}]),
    _entry("comparison_not", ROT + "comparison.boolean", "comparison", "boolean", 1, False, []),
    _entry("comparison_pasteurize", ROT + "comparison.predicate", "comparison", "predicate", 2, False, []),
    _entry("comparison_ge_scalar", ROT + "comparison.versus_constant", "comparison", "versus_constant",
           1, False, [{"name": "value", "type": "float", "default": 0.0}]),
    _entry("event_pnl", ROT + "event.trade", "event", "trade", 3, False,
           [{"name": "trading_timesteps", "type": "int", "default": 1},
            {"name": "holding_timesteps", "type": "int", "default": 2}]),
    _entry("latitudinal_clip_percentile_nearest_both_sides", ROT + "latitudinal.clip", "latitudinal",
           "clip", 1, False, [{"name": "p", "type": "float", "default": 0.05}]),
    _entry("latitudinal_retain_percentile_linear_lesser", ROT + "latitudinal.clip", "latitudinal",
           "clip", 0, False, PNULL),
    _entry("latitudinal_liquidity_tiers", ROT + "latitudinal.normalisation", "latitudinal",
           "normalisation", 2, False, [{"name": "tiers", "type": "float", "default": None}]),
    _entry("latitudinal_cdf_gaussian", ROT + "latitudinal.normalize", "latitudinal", "normalize", 1,
           False, [{"name": "sigma", "type": "float", "default": 6.0}]),
    _entry("latitudinal_regression_r_squared", ROT + "latitudinal.regression", "latitudinal",
           "regression", 2, False, []),
    _entry("longitudinal_log1p_abs_diff", ROT + "longitudinal.deltas", "longitudinal", "deltas", 1, True,
           [{"name": "window", "type": "int"}]),
    _entry("longitudinal_moment", ROT + "longitudinal.deep_cumulants", "longitudinal", "deep_cumulants",
           1, True, [{"name": "window", "type": "int"}, {"name": "k", "type": "int", "default": 2}]),
    _entry("longitudinal_macd_signal_line_delta_count", ROT + "longitudinal.dual_span", "longitudinal",
           "dual_span", 1, True,
           [{"name": "window", "type": "int"},
            {"name": "fast_window", "type": "int", "default": 12},
            {"name": "signal_window", "type": "int", "default": 9},
            {"name": "window_hist", "type": "int", "default": 5},
            {"name": "window_fast", "type": "int", "default": None},
            {"name": "window_signal", "type": "int", "default": None}]),
    _entry("longitudinal_bucket_exp_lag_blend", ROT + "longitudinal.limits", "longitudinal", "limits", 2,
           True, [{"name": "window", "type": "int"},
                  {"name": "factor", "type": "float", "default": 0.5},
                  {"name": "factor_min", "type": "float", "default": 0.1},
                  {"name": "scaling_factor", "type": "float", "default": 2.0},
                  {"name": "bucket_count", "type": "int", "default": 10}]),
    _entry("longitudinal_limit_change_sign_absolute", ROT + "longitudinal.limits", "longitudinal",
           "limits", 1, True, [{"name": "window", "type": "int"},
                               {"name": "limit", "type": "float", "default": 1.0},
                               {"name": "limit_pos", "type": "float", "default": None},
                               {"name": "limit_neg", "type": "float", "default": None}]),
    _entry("longitudinal_forward_regression_y_est", ROT + "longitudinal.regression", "longitudinal",
           "regression", 2, True, [{"name": "window", "type": "int"},
                                   {"name": "window_fwd", "type": "int", "default": 1},
                                   {"name": "window_forward", "type": "int", "default": None}]),
    _entry("longitudinal_slope", ROT + "longitudinal.regression", "longitudinal", "regression", 1, True,
           [{"name": "window", "type": "int"}]),
    _entry("numerical_clip", ROT + "numerical.clip", "numerical", "clip", 0, False,
           [{"name": "lower", "type": "float", "default": -1.0},
            {"name": "upper", "type": "float", "default": 1.0},
            {"name": "limit", "type": "float", "default": None}]),
    _entry("numerical_round", ROT + "numerical.elementary", "numerical", "elementary", 1, False,
           [{"name": "decimal_places", "type": "int", "default": 0}]),
    _entry("numerical_mod_scalar", ROT + "numerical.scale", "numerical", "scale", 1, False,
           [{"name": "scalar", "type": "float", "default": 0.0}]),
    _entry("numerical_null_where_negative_or_nan", ROT + "numerical.utility", "numerical", "utility", 2,
           False, []),
    _entry("best_n_affine_bundle", ROT + "virtualization.best_n_affine_bundle", "virtualization",
           "best_n_affine_bundle", 2, True,
           [{"name": "max_structures", "type": "int", "required": True, "min": 1},
            {"name": "transformation_expression", "type": "string", "required": True},
            {"name": "K", "type": "int", "default": 2, "min": 1},
            {"name": "corr_window", "type": "int", "default": 60, "min": 2},
            {"name": "unmap_policy", "type": "string", "default": "proportional"}]),
    _entry("duo_gap_affinity", ROT + "virtualization.duo_gap_affinity", "virtualization",
           "duo_gap_affinity", 2, True,
           [{"name": "max_structures", "type": "int", "required": True, "min": 1},
            {"name": "transformation_expression", "type": "string", "required": True},
            {"name": "corr_window", "type": "int", "default": 60, "min": 2},
            {"name": "correlation_threshold", "type": "float", "default": 0.7, "min": 0.0, "max": 1.0},
            {"name": "unmap_policy", "type": "string", "default": "proportional"}]),
    _entry("plain_duo_combos", ROT + "virtualization.plain_duo_combos", "virtualization",
           "plain_duo_combos", 2, True,
           [{"name": "max_structures", "type": "int", "required": True, "min": 1},
            {"name": "transformation_expression", "type": "string", "required": True},
            {"name": "unmap_policy", "type": "string", "default": "proportional"}]),
    _entry("flat_scaler", RED + "flat_scaler", "weighting", "uniform", 0, False, [],
           class_name="FlatScalerReduction", function_type="reduction"),
    _entry("merit_scaler", RED + "merit_scaler", "statistical", "quality", 0, True,
           [{"name": "window", "type": "int", "default": 20}],
           class_name="MeritScalerReduction", function_type="reduction"),
    _entry("scaled_by_churn", RED + "scaled_by_churn", "statistical", "turnover", 0, True,
           [{"name": "window", "type": "int", "default": 20}],
           class_name="ScaledByChurnReduction", function_type="reduction"),
]


def _shape(value):
    """The value with every mapping's key order and every number's type made visible."""
    if isinstance(value, dict):
        return [(k, _shape(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [_shape(v) for v in value]
    return (type(value).__name__, value)


def _camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


# ---------------------------------------------------------------- the module and its data file

def test_module_offers_the_table_and_an_empty_test_mapping_only():
    public = {n for n in vars(roster_module) if not (n.startswith("__") and n.endswith("__"))}
    assert public == {"OPERATOR_ROSTER"}
    assert type(OPERATOR_ROSTER) is dict
    assert roster_module.__test__ == {}
    assert not any(callable(v) for n, v in vars(roster_module).items() if n in ("OPERATOR_ROSTER", "__test__"))


def test_table_is_the_data_file_to_the_key_order_and_number_type(roster_file):
    assert _shape(OPERATOR_ROSTER) == _shape(roster_file)
    assert json.dumps(OPERATOR_ROSTER) == json.dumps(roster_file)


def test_generated_headers_match_the_data_file():
    # The build compiles the committed headers; a data edit without a rerun of
    # the generator would otherwise go unnoticed.
    proc = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("row", SAMPLE_ROWS, ids=lambda r: r["name"])
def test_sample_rows(row):
    assert _shape(OPERATOR_ROSTER[row["name"]]) == _shape(row)


# ---------------------------------------------------------------- record and order

def test_order_keys_and_names():
    names = list(OPERATOR_ROSTER)
    assert len(names) == 439
    assert names == sorted(names)            # code-point order
    assert names.index("collection_min_ratio") < names.index("collection_minmax_resize")
    assert names.index("collection_norm_l1") < names.index("collection_norm_l2")
    for name, entry in OPERATOR_ROSTER.items():
        assert list(entry) == ENTRY_KEYS, name
        assert entry["name"] == name
    assert len({e["class_name"] for e in OPERATOR_ROSTER.values()}) == 439
    assert OPERATOR_ROSTER.get("collection_nothing") is None
    with pytest.raises(KeyError):
        OPERATOR_ROSTER["longitudinal_nothing"]


def test_constant_fields():
    for name, e in OPERATOR_ROSTER.items():
        assert e["engine_only"] is False and e["status"] == "approved", name
        assert type(e["function_version"]) is int and e["function_version"] == 1, name
        assert type(e["arity"]) is int and type(e["stateful"]) is bool, name
        assert type(e["param_schema"]) is list, name


def test_naming_rules():
    for name, e in OPERATOR_ROSTER.items():
        if e["function_type"] == "reduction":
            assert e["module_path"] == RED + name
            assert e["class_name"] == _camel(name) + "Reduction"
        else:
            assert e["module_path"] == f"{ROT}{e['family']}.{e['subfamily']}"
            assert e["class_name"] == _camel(name)
        if e["family"] in ("collection", "comparison", "event", "latitudinal", "longitudinal", "numerical"):
            assert name.startswith(e["family"] + "_")
        else:
            assert not name.startswith(e["family"] + "_")
    spot = {"collection_norm_l1": "CollectionNormL1", "numerical_log1p_abs": "NumericalLog1pAbs",
            "longitudinal_log1p_abs_diff": "LongitudinalLog1pAbsDiff",
            "latitudinal_minmax_resize": "LatitudinalMinmaxResize",
            "numerical_clip_then_signed_log1p": "NumericalClipThenSignedLog1p",
            "scaled_by_swing": "ScaledBySwingReduction", "best_n_affine_bundle": "BestNAffineBundle"}
    assert {n: OPERATOR_ROSTER[n]["class_name"] for n in spot} == spot


# ---------------------------------------------------------------- counts

def test_family_subfamily_and_module_counts():
    got = collections.defaultdict(collections.Counter)
    for e in OPERATOR_ROSTER.values():
        got[(e["family"], e["function_type"])][e["subfamily"]] += 1
    assert {k: dict(v) for k, v in got.items()} == FAMILIES
    modules = collections.Counter(e["module_path"] for e in OPERATOR_ROSTER.values())
    assert len(modules) == 56
    assert sum(1 for m in modules if m.startswith(RED)) == 5
    assert {m: modules[m] for m in HOST_MODULES} == HOST_MODULES
    assert sum(HOST_MODULES.values()) == 149


def test_arity_and_stateful_counts():
    by_family = collections.defaultdict(collections.Counter)
    for e in OPERATOR_ROSTER.values():
        by_family[e["family"]][e["arity"]] += 1
    assert {k: dict(v) for k, v in by_family.items()} == ARITY_BY_FAMILY
    assert collections.Counter(e["arity"] for e in OPERATOR_ROSTER.values()) == {1: 244, 2: 122, 3: 14, 0: 59}
    stateful = {n for n, e in OPERATOR_ROSTER.items() if e["stateful"]}
    assert len(stateful) == 156
    assert stateful == {n for n, e in OPERATOR_ROSTER.items()
                        if e["family"] in ("longitudinal", "virtualization", "statistical")}
    # The trade rows are stored stateless, whatever their classes report.
    assert not any(OPERATOR_ROSTER[n]["stateful"] for n in OPERATOR_ROSTER if n.startswith("event_"))


def test_arity_zero_rows_are_exactly_the_listed_groups():
    clip = {f"collection_{a}_percentile_{b}_{c}" for a in ("clip", "remove", "retain")
            for b in ("linear", "nearest") for c in ("both_sides", "greater", "lesser")}
    clip |= {f"latitudinal_{a}_percentile_{b}_{c}" for a in ("clip", "remove", "retain")
             for b in ("linear", "nearest") for c in ("greater", "lesser")}
    medians = {"collection_mean_median_ratio", "collection_median_max_ratio", "collection_median_ratio",
               "collection_min_median_ratio"}
    numerical_clip = {n for n, e in OPERATOR_ROSTER.items() if e["module_path"] == ROT + "numerical.clip"}
    reductions = {n for n, e in OPERATOR_ROSTER.items() if e["function_type"] == "reduction"}
    assert len(numerical_clip) == 20 and len(reductions) == 5
    zero = {n for n, e in OPERATOR_ROSTER.items() if e["arity"] == 0}
    assert zero == clip | medians | numerical_clip | reductions
    assert len(zero) == 59


def test_parameter_entries():
    params = [p for e in OPERATOR_ROSTER.values() for p in e["param_schema"]]
    assert len(params) == 394
    assert collections.Counter(p["type"] for p in params) == {"int": 201, "float": 187, "string": 6}
    assert collections.Counter(tuple(p) for p in params) == {
        ("name", "type", "default"): 235,
        ("name", "type"): 149,
        ("name", "type", "required"): 3,
        ("name", "type", "required", "min"): 3,
        ("name", "type", "default", "min"): 3,
        ("name", "type", "default", "min", "max"): 1,
    }
    assert collections.Counter(len(e["param_schema"]) for e in OPERATOR_ROSTER.values()) == {
        0: 182, 1: 157, 2: 78, 3: 14, 4: 2, 5: 5, 6: 1}
    # json.dumps keeps key order, null against absent and 6.0 against 6 apart.
    got = collections.Counter(json.dumps(p) for p in params)
    want = {json.dumps(p): n for p, n in DISTINCT_PARAMS}
    assert len(want) == 68
    assert got == want


def test_values_keep_their_declared_type():
    for name, e in OPERATOR_ROSTER.items():
        for p in e["param_schema"]:
            want = {"int": int, "float": float, "string": str}[p["type"]]
            for key in ("default", "min", "max"):
                if key in p and p[key] is not None:
                    assert type(p[key]) is want, (name, p)
            assert p.get("required", True) is True
            assert not ("default" in p and "required" in p)
    for e in OPERATOR_ROSTER.values():
        if e["family"] == "longitudinal":
            assert e["param_schema"][0] == {"name": "window", "type": "int"}
    text = json.dumps(OPERATOR_ROSTER["collection_cdf_uniform"])
    assert '"default": 6.0' in text
    assert json.dumps(OPERATOR_ROSTER["collection_clip"]["param_schema"][1]) == \
        '{"name": "max_percent", "type": "float", "default": null}'


def test_distinct_values_are_shared_objects():
    a, b = OPERATOR_ROSTER["collection_cdf_cauchy"], OPERATOR_ROSTER["longitudinal_reciprocal_cdf_gaussian"]
    assert a["status"] is b["status"] and a["function_type"] is b["function_type"]
    assert a["param_schema"][0]["default"] is b["param_schema"][1]["default"]   # 6.0
    assert a["param_schema"][0]["name"] is b["param_schema"][1]["name"]         # "sigma"
    assert a["param_schema"] is not OPERATOR_ROSTER["collection_cdf_gaussian"]["param_schema"]
