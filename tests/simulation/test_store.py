"""The aliased operator store and the local weight transforms in it."""

from __future__ import annotations

import logging
import sys

import pytest

from tallowmere import _onsite_reshapers as reshapers
from tallowmere import operator_vault
from tallowmere import rehearse_alpha as ra
from tallowmere._operator_aliases import OPERATOR_ALIASES

TRANSFORM_NAMES = ["latitudinal_rank", "latitudinal_clip", "push_weights_top_bucket", "market", "market_demean",
                   "latitudinal_demean", "rescale", "latitudinal_resize"]


@pytest.fixture(scope="module")
def store():
    return ra._build_obfuscated_store(None)


def alias_of(name):
    return next(a for a, n in OPERATOR_ALIASES.items() if n == name)


def test_every_alias_and_operator_name_is_in_the_store(store):
    assert ra._load_embedded_operator_aliases() is OPERATOR_ALIASES
    for alias, name in OPERATOR_ALIASES.items():
        assert store.has(alias) and store.has(name)
        entry = store.get_entry(alias)
        assert entry.name == alias and entry.engine_only is False
    assert ra._is_operator_vault_registry(store)
    assert not ra._is_operator_vault_registry({}) and not ra._is_operator_vault_registry(None)


def test_the_public_transform_names(store):
    expect = {"market": "LatitudinalDemean", "market_demean": "LatitudinalDemean",
              "latitudinal_demean": "LatitudinalDemean", "rescale": "LatitudinalResize",
              "latitudinal_resize": "LatitudinalResize", "latitudinal_rank": "LatitudinalRank",
              "latitudinal_clip": "LatitudinalClipTransform", "push_weights_top_bucket": "PushWeightsTopBucket"}
    for name, cls in expect.items():
        entry = store.get_entry(name)
        assert entry.factory is getattr(reshapers, cls) and entry.module_path == "tallowmere._onsite_reshapers"
    push = store.get_entry("push_weights_top_bucket")
    assert (push.arity, push.family, push.subfamily) == (2, "latitudinal", "transform")
    assert [p["name"] for p in push.param_schema] == ["data_0", "data_1", "top_bucket_weight", "bucket_count",
                                                      "tail_shape", "tail_decay"]
    market, demean = store.get_entry("market"), store.get_entry("market_demean")
    assert market is not demean and market.param_schema is demean.param_schema
    market.family = "changed"
    assert demean.family != "changed" and store.get_entry("latitudinal_demean").family != "changed"
    # The opaque alias of latitudinal_rank keeps the catalog's implementation.
    assert store.get_entry(alias_of("latitudinal_rank")).factory is not reshapers.LatitudinalRank


def test_an_explicit_alias_table_replaces_the_shipped_one(caplog):
    with caplog.at_level(logging.WARNING, logger="tallowmere.rehearse_alpha"):
        store = ra._build_obfuscated_store(None, {"rotation_000001": "latitudinal_rank",
                                            "rotation_000002": "latitudinal_rank",
                                            "longitudinal_mean": "latitudinal_rank"})
    assert store.has("rotation_000001") and store.has("rotation_000002")
    assert not store.has(alias_of("latitudinal_rank"))
    assert store.get_entry("rotation_000001") is not store.get_entry("rotation_000002")
    assert caplog.records == []
    with caplog.at_level(logging.WARNING, logger="tallowmere.rehearse_alpha"):
        ra._build_obfuscated_store(None, {"rotation_000001": "latitudinal_rank",
                                          "latitudinal_rank": "longitudinal_mean"})
    (msg,) = [r.getMessage() for r in caplog.records]
    assert msg.startswith("Failed to register obfuscated entry 'latitudinal_rank' \u2192 'longitudinal_mean': "
                          "Function 'latitudinal_rank' is approved and cannot be resubmitted")
    with pytest.raises(operator_vault.UnknownFunctionError):
        ra._build_obfuscated_store(None, {"rotation_000001": "no_such_operator"})


def test_an_empty_alias_table_still_registers_the_transforms(monkeypatch):
    monkeypatch.setattr(ra, "_load_embedded_operator_aliases", lambda: {})
    store = ra._build_obfuscated_store({}, {})
    assert all(store.has(n) for n in TRANSFORM_NAMES)
    assert store.get_entry("latitudinal_demean").factory is reshapers.LatitudinalDemean


def test_without_the_transform_module(monkeypatch):
    monkeypatch.setattr(ra, "_SDK_ONSITE_RESHAPER_MODULE", "tallowmere._no_such_module")
    store = ra._build_obfuscated_store(None)
    assert not store.has("push_weights_top_bucket")
    entry = store.get_entry("latitudinal_rank")
    assert entry.module_path != "tallowmere._no_such_module" and entry.factory is not reshapers.LatitudinalRank


def test_transform_helpers():
    assert ra._sdk_onsite_reshaper_arity("other") == 1 and ra._sdk_onsite_reshaper_arity("push_weights_top_bucket") == 2
    assert ra._sdk_onsite_reshaper_param_schema("other", "X") == [{"name": "data_0", "type": "data"}]
    a = ra._sdk_onsite_reshaper_param_schema("push_weights_top_bucket", "X")
    b = ra._sdk_onsite_reshaper_param_schema("push_weights_top_bucket", "X")
    assert a == b and a is not b
    assert a[2] == {"name": "top_bucket_weight", "type": "float", "default": 0.6, "min": 0.0, "max": 1.0}
    assert a[4]["values"] == ["exponential", "linear", "equal"]
    assert ra._sdk_onsite_reshaper_factory("Nope") is None
    assert ra._sdk_onsite_reshaper_entry(operator_vault.FunctionEntry, "x", "Nope") is None
    entry = operator_vault.build_default_store().get_entry("latitudinal_rank")
    before = repr(entry)
    ra._populate_function_entry_from_source(entry, entry)
    assert repr(entry) == before
    copy = ra._copy_function_entry(operator_vault.FunctionEntry, "copy", entry)
    assert copy.name == "copy" and copy.param_schema is entry.param_schema and copy.factory is entry.factory


def test_the_registry_test_takes_the_store_class_afresh(monkeypatch):
    class Store:
        pass

    monkeypatch.setattr(operator_vault, "OperatorVault", Store)
    assert ra._is_operator_vault_registry(Store())
    assert not ra._is_operator_vault_registry(object())


def test_a_store_module_without_the_store_class_fails_the_registry_test_as_an_import(monkeypatch):
    monkeypatch.delattr(operator_vault, "OperatorVault")
    with pytest.raises(ImportError, match="cannot import name 'OperatorVault'"):
        ra._is_operator_vault_registry(object())


def test_alias_entries_share_the_catalog_records_values_but_not_engine_only(monkeypatch):
    catalog = operator_vault.build_default_store()
    record = catalog.get_entry("longitudinal_mean")
    record.engine_only = True
    monkeypatch.setattr(operator_vault, "build_default_store", lambda: catalog)
    store = ra._build_obfuscated_store(None, {"rotation_abc123": "longitudinal_mean"})
    alias = store.get_entry("rotation_abc123")
    assert store.get_entry("longitudinal_mean") is record and record.engine_only is True
    assert alias is not record and alias.engine_only is False and alias._template is None
    assert alias.param_schema is record.param_schema and alias.factory is record.factory
    assert (alias.function_type, alias.arity, alias.class_name) == (record.function_type, record.arity,
                                                                    record.class_name)


@pytest.mark.parametrize("table", [[("rotation_abc123", "longitudinal_mean")], None, "rotation_abc123", 7],
                         ids=["list", "none", "text", "int"])
def test_an_alias_table_that_is_no_mapping_reads_as_empty(monkeypatch, table):
    import types

    module = types.ModuleType("tallowmere._operator_aliases")
    module.OPERATOR_ALIASES = table
    monkeypatch.setitem(sys.modules, "tallowmere._operator_aliases", module)
    assert ra._load_embedded_operator_aliases() == {}
    monkeypatch.setitem(sys.modules, "tallowmere._operator_aliases", None)  # the import fails
    assert ra._load_embedded_operator_aliases() == {}


def test_a_copied_entry_without_a_creator_wallet_gets_an_empty_one():
    import types

    entry = operator_vault.build_default_store().get_entry("latitudinal_clip")
    fields = ["function_type", "family", "subfamily", "param_schema", "stateful", "arity", "module_path",
              "class_name", "status", "function_version", "engine_only", "factory"]
    source = types.SimpleNamespace(**{f: getattr(entry, f) for f in fields})
    copy = ra._copy_function_entry(operator_vault.FunctionEntry, "copy", source)
    assert copy.creator_wallet == "" and copy.param_schema is entry.param_schema
    del source.arity
    with pytest.raises(AttributeError):
        ra._copy_function_entry(operator_vault.FunctionEntry, "copy", source)


@pytest.mark.parametrize("params, refusal", [
    ({}, None), ({"top_bucket_weight": 1.0, "tail_decay": 1.0, "bucket_count": 1}, None),
    ({"tail_shape": "linear", "tail_decay": 0.0}, None),
    # The schema's bounds hold their ends; the class's own checks refuse these.
    ({"top_bucket_weight": 0.0}, "top_bucket_weight must lie in (0, 1]"),
    ({"tail_decay": 0.0}, "tail_decay must lie in (0, 1] for exponential tails"),
    ({"top_bucket_weight": 1.5}, "above maximum"), ({"bucket_count": 0}, "below minimum"),
    ({"tail_shape": "cubic"}, "not in allowed values"),
])
def test_the_top_bucket_transform_through_the_store(store, params, refusal):
    if refusal is None:
        assert isinstance(store.create_instance("push_weights_top_bucket", **params), reshapers.PushWeightsTopBucket)
    else:
        with pytest.raises(ValueError) as err:
            store.create_instance("push_weights_top_bucket", **params)
        assert refusal in str(err.value)
