"""The default store built from the operator catalog."""

from __future__ import annotations

import sys
import types

import numpy as np
import pytest

from tallowmere import operator_vault as ov
from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere.operator_vault import build_default_store

UNAVAILABLE = ("SDK-local default OperatorVault is unavailable in this source build. Run the tallowmere_library "
               "setup materialization step (or install the wheel) so tallowmere._operator_roster is present.")


@pytest.fixture(scope="module")
def store():
    return build_default_store()


@pytest.fixture
def catalog(monkeypatch):
    """Install a catalog module holding the rows given."""
    def install(roster):
        mod = types.ModuleType("tallowmere._operator_roster")
        mod.OPERATOR_ROSTER = roster
        monkeypatch.setitem(sys.modules, "tallowmere._operator_roster", mod)
    return install


def row(**kw):
    base = {"function_type": "rotation", "family": "longitudinal", "subfamily": "demo", "arity": 1,
            "module_path": "", "class_name": "", "param_schema": [], "stateful": False, "status": "approved",
            "function_version": 1, "engine_only": False}
    base.update(kw)
    return base


def test_shipped_catalog(store):
    names = store.list_all()
    assert len(names) == 439 and names == sorted(OPERATOR_ROSTER)
    assert len(store.list_by_function_type("rotation")) == 434 and len(store.list_by_function_type("reduction")) == 5
    entries = [store.get_entry(n) for n in names]
    assert {(e.status, e.function_version, e.engine_only) for e in entries} == {("approved", 1, False)}
    assert sum(e.stateful for e in entries) == 156
    assert store.N_alloc is None and store.A is None
    e = store.get_entry("longitudinal_mean")
    assert e.param_schema == [{"name": "data_0", "type": "data"}, {"name": "window", "type": "int"}]
    assert (e.family, e.subfamily, e.arity) == ("longitudinal", OPERATOR_ROSTER["longitudinal_mean"]["subfamily"], 1)
    assert e.factory.__name__ == "LongitudinalMean" and store.get_window_range("longitudinal_mean") is None


@pytest.mark.parametrize("types_, count", [
    ("reduction", 5), ("rotation", 434), ("filtration", 0), ("aggregation", 0), ("feature", 0),
    (["rotation", 5], 434), (("reduction", "rotation"), 439),
])
def test_function_type_selection(types_, count):
    assert len(build_default_store(types_).list_all()) == count


def test_builds_are_independent(store):
    other = build_default_store()
    assert other is not store and other.get_entry("longitudinal_sum") is not store.get_entry("longitudinal_sum")
    other.get_entry("longitudinal_sum").param_schema[1]["type"] = "float"
    assert store.get_entry("longitudinal_sum").param_schema[1]["type"] == "int"
    assert OPERATOR_ROSTER["longitudinal_sum"]["param_schema"][0]["type"] == "int"


def test_class_arity_stands_where_the_catalog_records_none(store):
    name = "latitudinal_clip_percentile_linear_greater"
    assert OPERATOR_ROSTER[name]["arity"] == 0
    e = store.get_entry(name)
    assert e.arity == 1 and e.param_schema[0] == {"name": "data_0", "type": "data"}
    assert [p["name"] for p in e.param_schema] == ["data_0", "p", "percentile"]
    # A host class declares its own; an entry its module does not provide keeps the catalog's.
    assert store.get_entry("numerical_clip_above").arity == 1
    assert store.get_entry("numerical_keep_above").arity == 0


def test_reductions_take_their_filtration_input(store):
    for name in store.list_by_function_type("reduction"):
        e = store.get_entry(name)
        assert e.arity == 1 and e.param_schema[0] == {"name": "data_0", "type": "filtration"}, name
    assert store.get_entry("flat_scaler").param_schema == [{"name": "data_0", "type": "filtration"}]
    assert store.get_entry("merit_scaler").param_schema[1] == {"name": "window", "type": "int", "default": 20}


# The catalog entries whose meaning no part of the package fixes. Their
# modules do not provide them, so their entries keep no factory.
ABSENT = (
    "collection_cdf_cauchy", "collection_cdf_gaussian", "collection_cdf_uniform",
    "collection_create", "collection_densify",
    "collection_idempotent_map", "collection_minmax_resize_bounded", "collection_orthogonal_idempotent_map",
    "comparison_mask_universe",
    "latitudinal_cdf_cauchy", "latitudinal_cdf_gaussian", "latitudinal_cdf_uniform",
    "latitudinal_idempotent_map", "latitudinal_minmax_resize_bounded", "latitudinal_orthogonal_idempotent_map",
    "longitudinal_reciprocal_cdf_cauchy", "longitudinal_reciprocal_cdf_gaussian",
    "longitudinal_reciprocal_cdf_uniform", "longitudinal_signed_rank",
    "numerical_clip_to_range", "numerical_clip_to_signed_ones", "numerical_keep_above", "numerical_keep_below",
    "numerical_logit_amplify", "numerical_normalized_diff", "numerical_null_where_negative_or_nan",
)

# The catalog modules that are host modules, with the number of entries
# each provides.
HOST_MODULES = {
    "collection.clip": 21, "collection.moments": 14, "collection.normalize": 3, "collection.regression": 7,
    "collection.utility": 0, "comparison.utility": 0,
    "latitudinal.fill": 7, "latitudinal.normalize": 3, "latitudinal.quantile": 3, "latitudinal.rank": 3,
    "latitudinal.ratio": 14, "latitudinal.regression": 7, "latitudinal.spread": 11,
    "longitudinal.quantile": 4, "numerical.clip": 16, "numerical.combine": 9, "numerical.utility": 1,
}


def host_entries():
    prefix = "tallowmere.functions.rotations."
    out = {}
    for name, r in OPERATOR_ROSTER.items():
        module = r["module_path"].removeprefix(prefix)
        if module in HOST_MODULES:
            out.setdefault(module, []).append(name)
    return out


def test_every_catalog_entry_has_a_factory_but_the_absent_ones(store):
    assert sum(HOST_MODULES.values()) == 123 and len(ABSENT) == 26
    unbuilt = sorted(n for n in store.list_all() if store.get_entry(n).factory is None)
    assert unbuilt == sorted(ABSENT)
    entries = host_entries()
    assert sum(map(len, entries.values())) == 149
    for module, names in entries.items():
        built = [n for n in names if store.get_entry(n).factory is not None]
        assert len(built) == HOST_MODULES[module], module
        for n in built:
            e = store.get_entry(n)
            assert e.factory.__name__ == OPERATOR_ROSTER[n]["class_name"] and e.factory._name == n
            assert e.arity == e.factory.arity >= 1 and e.stateful == OPERATOR_ROSTER[n]["stateful"]


def test_every_host_operator_is_made_by_the_store_and_steps():
    store = build_default_store("rotation").with_shape(N_alloc=4)
    rng = np.random.default_rng(3)

    class Context:
        roster_veil = np.ones((1, 4), np.uint8)
        current_day_index = 0

    for names in host_entries().values():
        for name in names:
            if name in ABSENT:
                continue
            e = store.get_entry(name)
            params = {"window": 3} if any(p["name"] == "window" for p in e.param_schema) else {}
            op = store.create_instance(name, **params)
            rows = [rng.normal(size=4) for _ in range(e.arity - 1)] + [np.array([0.0, 1.0, 0.0, np.nan])]
            out = op(*rows, context=Context())
            assert out.shape == (4,) and out.dtype == np.float64, name


@pytest.mark.parametrize("name, error", [("numerical_keep_above", AttributeError),
                                         ("collection_minmax_resize_bounded", AttributeError),
                                         ("collection_create", ModuleNotFoundError)])
def test_absent_entries_keep_their_metadata_and_fail_at_creation(store, name, error):
    e = store.get_entry(name)
    assert e.factory is None and e.module_path and e.class_name and e.param_schema is not None
    with pytest.raises(error):
        store.create_instance(name)


@pytest.mark.parametrize("raw, function_type, arity, want", [
    ([{"name": "window", "type": "int"}], "rotation", 2,
     [{"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}, {"name": "window", "type": "int"}]),
    ([{"name": "window", "type": "int", "default": 20}], "reduction", 0,
     [{"name": "window", "type": "int", "default": 20}]),
    ([], "reduction", 0, []),
    (None, "rotation", 3, [{"name": f"data_{i}", "type": "data"} for i in range(3)]),
    ([{"name": "w", "type": "int"}], "filtration", 1, [{"name": "data_0", "type": "filtration"}, {"name": "w", "type": "int"}]),
    ([{"name": "x", "type": "data"}, {"name": "k", "type": "int"}], "rotation", 2,
     [{"name": "x", "type": "data"}, {"name": "data_1", "type": "data"}, {"name": "k", "type": "int"}]),
    ({"window": {"type": "int", "default": 5}, "alpha": "float", "junk": 3}, "rotation", 1,
     [{"name": "data_0", "type": "data"}, {"type": "int", "default": 5, "name": "window"},
      {"type": "float", "name": "alpha"}]),
    ({"data_1": {}}, "rotation", 1, [{"name": "data_1", "type": "data"}]),
    ([{}, 7, {"name": "", "type": 3}, {"name": "d", "type": "float", "default": None}], "rotation", 0,
     [{"name": "param_0", "type": "string"}, {"name": "param_2", "type": "string"},
      {"name": "d", "type": "float", "default": None}]),
    ("bogus", "rotation", "2", [{"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}]),
    ([{"name": "w", "type": "int"}], "rotation", -2 ** 70, [{"name": "w", "type": "int"}]),  # beyond a C long
])
def test_catalog_param_schema(raw, function_type, arity, want):
    got = ov._catalog_param_schema(raw, function_type=function_type, arity=arity)
    assert got == want
    assert [list(p) for p in got] == [list(p) for p in want]  # key order too


ARITY_REFUSED = "arity {} exceeds the 100000 data inputs a graph can give an operator"


@pytest.mark.parametrize("arity", [100_001, "100001", 10 ** 12, 2 ** 70])
def test_an_arity_no_graph_can_feed_is_refused_before_its_inputs_are_built(arity):
    # Building one data input per unit of such an arity ran until memory did.
    with pytest.raises(ValueError) as info:
        ov._catalog_param_schema([{"name": "w", "type": "int"}], function_type="rotation", arity=arity)
    assert str(info.value) == ARITY_REFUSED.format(int(arity))
    at_bound = ov._catalog_param_schema(None, function_type="rotation", arity=100_000)
    assert len(at_bound) == 100_000 and at_bound[-1] == {"name": "data_99999", "type": "data"}


def test_a_row_whose_arity_no_graph_can_feed_is_skipped(catalog):
    catalog({"a_op": row(arity=10 ** 12), "b_op": row(arity="100001"), "c_op": row()})
    assert build_default_store().list_all() == ["c_op"]


def test_catalog_param_dict_copies():
    item = {"name": "w", "type": "int"}
    out = ov._catalog_param_dict(item, "param_0")
    assert out == item and out is not item
    assert ov._catalog_param_dict("float", "data_3") == {"type": "float", "name": "data_3"}
    assert ov._catalog_param_dict({}, "data_3") == {"name": "data_3", "type": "data"}
    assert ov._catalog_param_dict(3.5, "param_0") is None
    with pytest.raises(TypeError):
        ov._catalog_param_schema([], function_type="rotation")


def test_rows_are_read_leniently(catalog):
    catalog({
        "b_op": row(subfamily="", status="", function_version=0, arity="2"),
        "a_op": row(module_path="tallowmere.functions.rotations.longitudinal.accumulators",
                    class_name="LongitudinalMean", param_schema=[{"name": "window", "type": "int"}]),
        "c_op": row(arity="two"),
        "d_op": "not a row",
        "e_op": row(function_type="feature"),
        "f_op": row(module_path="tallowmere.functions.rotations.not_a_module", class_name="Nope"),
        "g_op": row(module_path="tallowmere.functions.rotations.longitudinal.accumulators", class_name="Nope"),
    })
    s = build_default_store()
    assert s.list_all() == ["a_op", "b_op", "f_op", "g_op"]
    b = s.get_entry("b_op")
    assert (b.subfamily, b.status, b.function_version, b.arity) == ("b_op", "approved", 1, 2)
    from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalMean
    assert s.get_entry("a_op").factory is LongitudinalMean
    f = s.get_entry("f_op")
    assert f.factory is None and f.family == "longitudinal" and f.param_schema == [{"name": "data_0", "type": "data"}]
    assert s.get_entry("g_op").factory is None


@pytest.mark.parametrize("function_type", [["rotation"], {"rotation": 1}, {"rotation"}])
def test_a_row_whose_function_type_cannot_be_hashed_is_skipped(catalog, function_type):
    catalog({"a_op": row(function_type=function_type), "b_op": row()})
    assert build_default_store().list_all() == ["b_op"]
    assert build_default_store(["rotation", "reduction"]).list_all() == ["b_op"]


def test_a_row_the_store_refuses_fails_the_build(catalog):
    catalog({"a": row(status="found")})
    with pytest.raises(ValueError, match="^status must be one of "):
        build_default_store()


@pytest.mark.parametrize("roster", [{}, [("a", row())], None])
def test_unusable_catalog(catalog, roster):
    catalog(roster)
    assert ov._import_operator_roster() is None
    with pytest.raises(RuntimeError) as info:
        build_default_store("rotation")
    assert str(info.value) == UNAVAILABLE


def test_missing_catalog_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "tallowmere._operator_roster", None)  # import fails with ImportError
    assert ov._import_operator_roster() is None
    with pytest.raises(RuntimeError):
        build_default_store()


def test_no_fallback_import_from_a_source_tree(tmp_path, monkeypatch, catalog):
    """A module path that cannot be imported is never retried under another package."""
    pkg = tmp_path / "src" / "functions"
    pkg.mkdir(parents=True)
    for d in (tmp_path / "src", pkg):
        (d / "__init__.py").write_text("")
    (pkg / "planted.py").write_text("RAN = True\nclass Planted:\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    catalog({"x": row(module_path="tallowmere.functions.planted", class_name="Planted")})
    s = build_default_store()
    assert s.get_entry("x").factory is None
    with pytest.raises(ModuleNotFoundError) as info:
        ov._import_catalog_module("tallowmere.functions.planted")
    assert info.value.name == "tallowmere.functions.planted"
    assert "src.functions.planted" not in sys.modules
    assert not hasattr(ov, "_source_tree_module_path")


def test_a_trade_state_the_operator_could_not_restore_fails_the_stores_restore(store):
    import numpy as np

    shaped = store.with_shape(N_alloc=2)
    good = shaped.create_instance("event_trade_exit_zero_or_hold")
    good.set_state({"held_value": [1.5, 2.5], "in_position": [1, 0]})
    saved = ov.FunctionState("event_trade_exit_zero_or_hold", 1, good.get_state())
    restored = shaped.create_instance_from_state("event_trade_exit_zero_or_hold", saved)
    np.testing.assert_array_equal(restored._held_value, [1.5, 2.5])
    corrupt = ov.FunctionState("event_trade_exit_zero_or_hold", 1, {"held_value": "garbage"})
    with pytest.raises(ov.InvalidFunctionStateError) as info:
        shaped.create_instance_from_state("event_trade_exit_zero_or_hold", corrupt)
    assert str(info.value).startswith("Failed to restore state for function 'event_trade_exit_zero_or_hold': "
                                      "State key 'held_value' does not convert to float64")
    assert isinstance(info.value.__cause__, ValueError)
