"""Fixture eras: files match their manifest, the vocabulary passes the checks
its readers make and offers what the operator store builds, the era
configuration builds a `CycleCharter`, the market's structure."""

from __future__ import annotations

import hashlib
import json
import sys
import types

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import tallowmere.cycle_charter as cc
from tallowmere._operator_roster import OPERATOR_ROSTER
from tallowmere._platform_standin import (FEATURE_IDS, build_fixture_era, changed_file_version, next_fixture_era,
                                          platform_tag)
from tallowmere._platform_standin import fixture as fx
from tallowmere._runtime.feature_files import read_feature_file
from tallowmere._sieve_roster import SIEVE_ROSTER
from tallowmere._trait_roster import TRAIT_ROSTER
from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.operator_vault import build_default_store

# What the sync requires of every vocabulary before anything uses it.
SYNC_REQUIRED_KEYS = {"era_id", "valid_universe_id", "rotations", "filtrations", "reductions", "features", "metadata"}
# What the vocabulary loader requires on top, in the metadata.
LOADER_META_KEYS = ("n_instruments", "t_signal_is", "t_strategy_is", "valid_universe_id")
# The template contract: required fields per entry kind.
CONTRACT = {
    "rotation": {"name", "function_type", "function_family", "function_subfamily", "param_schema"},
    "reduction": {"name", "function_type", "function_family", "function_subfamily", "param_schema"},
    "filtration": {"name", "function_type", "function_family", "param_schema"},
    "feature": {"name", "function_type", "feature_family", "feature_subfamily", "rotation_families",
                "feature_hash", "stats"},
}
STATS_KEYS = {"mean", "std", "pct_nan", "min", "max"}


def flatten(node):
    if isinstance(node, list):
        return [dict(e) for e in node if isinstance(e, dict)]
    if isinstance(node, dict):
        return [e for v in node.values() for e in flatten(v)]
    return []


def check_vocabulary(raw: bytes, era_id: int, universe: str) -> dict:
    doc = json.loads(raw.decode("utf-8"))  # strict UTF-8 JSON, no byte-order mark
    assert isinstance(doc, dict) and SYNC_REQUIRED_KEYS <= doc.keys()
    assert doc["era_id"] == era_id and not isinstance(doc["era_id"], bool)
    assert doc["valid_universe_id"] == universe
    meta = doc["metadata"]
    assert isinstance(meta, dict) and meta["valid_universe_id"] == universe
    for key in LOADER_META_KEYS[:3]:
        assert isinstance(meta[key], int) and meta[key] > 0
    for kind in ("rotation", "filtration", "reduction"):
        entries = flatten(doc[kind + "s"])
        assert entries, kind
        for entry in entries:
            assert CONTRACT[kind] <= entry.keys(), entry
            assert entry["function_type"] == kind
            if kind == "filtration":
                assert "function_subfamily" not in entry
    for entry in flatten(doc["features"]):
        assert CONTRACT["feature"] <= entry.keys() and entry["function_type"] == "feature"
        assert isinstance(entry["stats"], dict) and STATS_KEYS <= entry["stats"].keys()
    return doc


def test_files_match_manifest_and_formats(era1):
    manifest = era1.manifest()
    on_disk = json.loads((era1.root / "manifest.json").read_text())
    assert on_disk == manifest and "base_url" not in manifest
    kinds = {}
    for rel, entry in manifest["files"].items():
        data = (era1.root / rel).read_bytes()
        assert entry["size_bytes"] == len(data) and entry["sha256"] == hashlib.sha256(data).hexdigest(), rel
        kinds.setdefault(entry["kind"], []).append(rel)
    tag = platform_tag()
    assert kinds["backtester_module"] == [f"backtester-{tag}.so"] and kinds["vault_module"] == [f"era_data-{tag}.so"]
    assert manifest["files"][f"backtester-{tag}.so"]["platform"] == tag
    assert sorted(kinds) == ["backtester_module", "cycle_charter", "feature", "found_signal_is_pnl",
                             "roster_veil", "useful_signal_weights", "vault_module", "vocabulary"]
    assert kinds["feature"] == [f"features/hltop100/{n}.arrow" for n in era1.feature_names]
    sids = ["sig001000", "sig001001"]
    assert manifest["pnl_column_count"] == 2 and list(manifest["found_signals"]) == sids
    # The found signals are the useful ones: their weights over every row, their in-sample statistics.
    assert list(manifest["useful_signals"]) == sids and kinds["useful_signal_weights"] == [
        f"useful_signals/{s}.arrow" for s in sids]
    meta = manifest["useful_signals"]["sig001000"]
    assert meta["signal_pool_id"] == "core" and meta["metadata"]["is_is_sharpe"] == meta["metadata"]["sharpe"]
    weights = read_feature_file(era1.root / "useful_signals/sig001000.arrow")
    assert weights.shape == (40, 6) and np.nansum(np.abs(weights), axis=1) == pytest.approx(1.0)
    assert len(era1.seed) == 60 and (era1.root / "shuffle_seed.enc").read_bytes() == era1.seed
    assert json.loads((era1.root / "shuffle_seed.enc.meta.json").read_text()) == {"era_id": 1}

    veil = read_feature_file(era1.root / "roster_veils/hltop100/roster_veil.arrow")
    assert veil.shape == (40, 6) and set(np.unique(veil)) == {0.0, 1.0}
    feature = read_feature_file(era1.root / kinds["feature"][0])
    assert feature.shape == (40, 6) and feature.flags.c_contiguous
    assert np.isnan(feature[veil == 0.0]).all() and np.isfinite(feature).mean() > 0.8
    with pa.memory_map(str(era1.root / kinds["found_signal_is_pnl"][0])) as source:
        pnl = ipc.open_file(source).read_all()
    assert pnl.column_names == ["gross_returns", "net_returns"] and pnl.num_rows == 20


def build_params(entry):
    """Parameters of a build from the vocabulary's own schema: the default, a
    window's lower bound, the identity child expression of a virtualization
    and its structure count."""
    params = {}
    for p in entry["param_schema"]:
        if "default" in p:
            continue
        if p["name"] == "transformation_expression":
            params[p["name"]] = "x"
        elif p["type"] == "int":  # a window's lower bound; 5 structures of a virtualization over 4 slots
            params[p["name"]] = p["min"] if "window" in p["name"] else 5
        elif p["type"] == "float":
            params[p["name"]] = 0.5
    return params


def test_vocabulary_passes_reader_checks_and_every_entry_builds(era1):
    doc = check_vocabulary(era1.read(era1.vocabulary_path), 1, "hltop100")
    assert doc["metadata"]["n_instruments"] == 6 and doc["metadata"]["t_signal_is"] == 20
    features = flatten(doc["features"])
    assert [f["name"] for f in features] == list(era1.feature_names)
    volume = read_feature_file(era1.root / era1.feature_path("feature_volume_spot_2f93b6"))
    stats = next(f["stats"] for f in features if f["name"] == "feature_volume_spot_2f93b6")
    assert stats["mean"] == pytest.approx(np.nanmean(volume)) and stats["pct_nan"] == pytest.approx(np.isnan(volume).mean())
    # Every operator offered is catalogued as the vocabulary describes it, in
    # its family's and subfamily's group, with windows that fit the era's
    # 20 in-sample rows, and builds in the default store.
    store = build_default_store().with_shape(N_alloc=4, A=2)
    for tree in ("rotations", "reductions"):
        for family, groups in doc[tree].items():
            for subfamily, entries in groups.items():
                for entry in entries:
                    row = OPERATOR_ROSTER[entry["name"]]
                    assert (row["function_type"], row["family"], row["subfamily"]) == (
                        entry["function_type"], family, subfamily) == (
                        entry["function_type"], entry["function_family"], entry["function_subfamily"])
                    assert entry["arity"] == store.get_arity(entry["name"])
                    for declared, offered in zip(row["param_schema"], entry["param_schema"], strict=True):
                        if offered.keys() - declared.keys():
                            assert offered["type"] == "int" and "window" in offered["name"]
                            assert 2 <= offered["min"] <= offered["max"] <= max(5, declared.get("default") or 0)
                        assert {k: offered[k] for k in declared} == declared
                    store.create_instance(entry["name"], **build_params(entry))
    sieve = {e["name"]: e for e in SIEVE_ROSTER}
    filtrations = flatten(doc["filtrations"])
    assert sorted(e["name"] for e in filtrations) == sorted(sieve)
    for entry in filtrations:
        assert sieve[entry["name"]]["family"] == entry["function_family"]
        assert sieve[entry["name"]]["arity"] == entry["arity"]


def offered(era):
    return {e["name"] for tree in ("rotations", "reductions") for e in flatten(era.vocabulary[tree])}


def test_the_vocabulary_offers_what_the_store_builds(era1, tmp_path, monkeypatch):
    # Every family the store builds is there, the virtualization operators
    # (given their child expression) among them.
    assert {"latitudinal_rank", "collection_rank", "event_hold_if_true_else_zero", "numerical_neg",
            "longitudinal_zscore", "plain_duo_combos", "flat_scaler", "merit_scaler"} <= offered(era1)
    # What the store offers is read when an era is built: an operator whose
    # module is missing is not offered, and it is once its module lands.
    name = "tallowmere.functions.rotations.numerical.combine"
    module = types.ModuleType(name)

    class NumericalMultiply(RotationBase):
        _name, arity = "numerical_multiply", 2

        def compute(self, a, b, **kwargs):
            return a * b

    module.NumericalMultiply = NumericalMultiply
    eras = []
    for k, present in enumerate((None, module)):
        monkeypatch.setitem(sys.modules, name, present)  # None: the import fails
        fx._store_operators.cache_clear()
        try:
            eras.append(offered(build_fixture_era(tmp_path / str(k), T=40, N=6, features=era1.feature_names)))
        finally:
            fx._store_operators.cache_clear()
    assert eras[1] - eras[0] >= {"numerical_multiply"} and "numerical_multiply" not in eras[0]


def test_cycle_charter_file_builds_a_charter(era1):
    raw = json.loads((era1.root / "cycle_charter.json").read_text())
    charter = cc.CycleCharter.from_dict(raw)
    assert charter.era_id == 1 and charter.state == "active" and charter.frequency == "1d"
    assert cc.universe_rule_id_for_valid_universe_id(charter, "hltop100") == 10
    assert cc.valid_universe_id_for_signal_pool(charter, "core") == "hltop100"
    assert charter.epoch_start_row == 10 and charter.trait_roster == list(era1.feature_names)
    universe = charter.signal_pools[0].universes[10]
    assert universe.signal_is_thresholds.sharpe_min == fx.SIGNAL_IS_THRESHOLDS["sharpe_min"]
    assert universe.signal_os_thresholds.sharpe_min == fx.SIGNAL_OS_THRESHOLDS["sharpe_min"]


def test_next_era_and_changed_version_share_unchanged_files(era1, tmp_path):
    era2 = next_fixture_era(era1, tmp_path / "era2", changed_features=1)
    assert era2.era_id == 2 and era2.version == 1 and era2.modules == era1.modules
    first, second = (era1.feature_path(n) for n in era1.feature_names)
    assert era2.files[first].sha256 != era1.files[first].sha256
    assert era2.files[second].sha256 == era1.files[second].sha256
    tag = platform_tag()
    assert era2.files[f"backtester-{tag}.so"].sha256 == era1.files[f"backtester-{tag}.so"].sha256
    check_vocabulary(era2.read(era2.vocabulary_path), 2, "hltop100")
    assert cc.CycleCharter.from_dict(era2.cycle_charter).era_id == 2 and era2.seed != era1.seed

    v2 = changed_file_version(era1, tmp_path / "v2", second)
    assert (v2.era_id, v2.version, v2.release) == (1, 2, "era1-v2")
    changed = [rel for rel in era1.files if v2.files[rel].sha256 != era1.files[rel].sha256]
    assert changed == [second] and v2.files[second].path == tmp_path / "v2" / second
    assert json.loads((tmp_path / "v2" / "manifest.json").read_text())["version"] == 2
    with pytest.raises(ValueError, match="not a feature file"):
        changed_file_version(era1, tmp_path / "v3", "cycle_charter.json")


@pytest.mark.parametrize("kwargs, message", [
    ({"universe": "a/b"}, "single safe path segment"),
    ({"universe": ".."}, "single safe path segment"),
    ({"T": 3}, "T >= 4"),
    ({"features": ("ok", "../up")}, "feature name"),
    ({"modules": {"vault_declaration": b"x"}}, "unknown module kind"),
])
def test_bad_settings_are_refused(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        build_fixture_era(tmp_path, **kwargs)


def test_default_era_has_every_market_feature(tmp_path):
    era = build_fixture_era(tmp_path, modules={"backtester_module": __file__})
    assert FEATURE_IDS == TRAIT_ROSTER and era.feature_names == FEATURE_IDS + (fx.GROUP_FEATURE_ID,)
    assert (era.T, era.N) == (400, 20)
    assert era.read(f"backtester-{platform_tag()}.so") == open(__file__, "rb").read()
    check_vocabulary(era.read(era.vocabulary_path), 1, "hltop100")
