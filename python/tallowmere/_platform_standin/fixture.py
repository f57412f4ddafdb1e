"""Fixture eras: a small, deterministic era data set laid out as the platform
publishes it, with its manifest.

A fixture directory is also a synced data directory: every manifest file lies
at its manifest path, beside `manifest.json`, `shuffle_seed.enc` and its era
marker. The layout (relative to the directory):

    features/<universe>/<feature>.arrow        kind "feature", (T, N) float64
    features/<universe>/vocabulary.json        kind "vocabulary"
    roster_veils/<universe>/roster_veil.arrow  kind "roster_veil", 1.0 in the universe, 0.0 outside
    found_signals/<signal_id>/is_pnl.arrow     kind "found_signal_is_pnl", one column per PnL column
    cycle_charter.json                         kind "cycle_charter", a `CycleCharter` mapping
    backtester-<platform>.so                   kind "backtester_module" (when given)
    era_data-<platform>.so                     kind "vault_module" (when given)
    shuffle_seed.enc (+ .meta.json)            60 opaque bytes, served by /data/shuffle, not listed

Arrow files use the local feature file format (one float64 column per
instrument slot, or per PnL column for the found-signal file). Feature data
depend on the data seed and the feature name, not on the era, so two eras
built with the same settings share identical feature files unless a feature is
named in `changed_features`.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import hashlib
import json
import os
import pathlib
import platform as _platform
import shutil
from typing import Any, Iterable, Mapping, Optional, Union

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from tallowmere._runtime.feature_files import write_feature_file

# The platform's market feature identifiers (the era's features by default).
FEATURE_IDS = (
    "feature_returns_perp_d31a72", "feature_funding_perp_84e0c1", "feature_volume_spot_2f93b6",
    "feature_oi_change_perp_44a8e0", "feature_orderbook_spread_perp_c70d23",
    "feature_orderbook_depth_perp_91a4c8", "feature_orderbook_imbalance_perp_b62e09",
    "feature_returns_equity_b08f15", "feature_returns_fx_e2c317", "feature_returns_apac_perp_75bf42",
    "feature_volatility_realized_perp_5d92e1", "feature_volatility_implied_perp_6c47b3",
    "feature_basis_perp_3f08ad", "feature_funding_premium_perp_dc1e74",
    "feature_trade_count_perp_8a52f0", "feature_trade_size_skew_perp_e1b906",
    "feature_arrival_rate_perp_72cd84", "feature_quote_intensity_perp_a4b913",
    "feature_book_pressure_perp_56e2c0", "feature_aggressor_imbalance_perp_19df45",
)
PNL_COLUMNS = ("gross_returns", "net_returns")
SIGNAL_POOL = "core"
STRATEGY_POOL = "core_strategies"
UNIVERSE_RULE_ID = 10
MODULE_FILE_PREFIXES = {"backtester_module": "backtester-", "vault_module": "era_data-"}

# Vocabulary operators: (kind tree, family, subfamily, name, arity, param_schema),
# as the operator catalog lists them; all exist in this package.
_WINDOW = [{"name": "window", "type": "int"}]
_VOCABULARY_FUNCTIONS = (
    ("rotations", "longitudinal", "accumulators", "longitudinal_mean", 1, _WINDOW),
    ("rotations", "longitudinal", "accumulators", "longitudinal_std", 1, _WINDOW),
    ("rotations", "longitudinal", "accumulators", "longitudinal_sum", 1, _WINDOW),
    ("rotations", "longitudinal", "accumulators", "longitudinal_tstat", 1, _WINDOW),
    ("rotations", "longitudinal", "accumulators", "longitudinal_zscore", 1, _WINDOW),
    ("rotations", "latitudinal", "clip", "latitudinal_clip", 1,
     [{"name": "max_limit", "type": "float", "default": 0.01}]),
    ("rotations", "latitudinal", "moments", "latitudinal_mean", 1, []),
    ("filtrations", "comparison", None, "gt", 2, [{"name": "value", "type": "float"}]),
    ("filtrations", "comparison", None, "lt", 2, [{"name": "value", "type": "float"}]),
    ("filtrations", "rank", None, "top_pct", 2, [{"name": "pct", "type": "float"}]),
    ("filtrations", "boolean", None, "and_", 2, []),
    ("filtrations", "root", None, "filtration", 1, []),
    ("reductions", "weighting", "uniform", "flat_scaler", 0, []),
    ("reductions", "statistical", "quality", "merit_scaler", 0,
     [{"name": "window", "type": "int", "default": 20}]),
)


def platform_tag() -> str:
    """The running machine's platform tag, as per-era module entries carry it."""
    system = _platform.system().lower()
    machine = _platform.machine().lower()
    if system == "windows":
        return "windows_amd64"
    arch = {"x86_64": "x86_64", "amd64": "x86_64", "aarch64": "aarch64", "arm64": "arm64"}.get(machine)
    if system == "linux" and arch:
        return "linux_x86_64" if arch == "x86_64" else "linux_aarch64"
    if system == "darwin" and arch:
        return "macos_x86_64" if arch == "x86_64" else "macos_arm64"
    return f"{system}_{machine}"


@dataclasses.dataclass(frozen=True)
class FixtureFile:
    """One manifest file: where its bytes are and what the manifest says of them."""

    path: pathlib.Path
    kind: str
    size_bytes: int
    sha256: str
    platform: str = ""

    def entry(self) -> dict:
        entry = {"kind": self.kind, "size_bytes": self.size_bytes, "sha256": self.sha256}
        if self.platform:
            entry["platform"] = self.platform
        return entry


@dataclasses.dataclass
class FixtureEra:
    """One version of one era's data set."""

    root: pathlib.Path
    era_id: int
    version: int
    universe: str
    T: int
    N: int
    feature_names: tuple
    files: dict
    seed: bytes
    found_signals: dict
    cycle_charter: dict
    vocabulary: dict
    data_seed: int = 0
    platform: str = ""
    modules: dict = dataclasses.field(default_factory=dict)

    @property
    def release(self) -> str:
        """The object store's name for this version (a path segment of its base URL)."""
        return f"era{self.era_id}-v{self.version}"

    def manifest(self, base_url: Optional[str] = None) -> dict:
        data: dict[str, Any] = {"era_id": self.era_id, "version": self.version}
        if base_url is not None:
            data["base_url"] = base_url
        data["files"] = {rel: f.entry() for rel, f in self.files.items()}
        data["pnl_column_count"] = len(PNL_COLUMNS)
        data["found_signals"] = json.loads(json.dumps(self.found_signals))
        data["found_strategies"] = {}
        data["useful_signals"] = {}
        return data

    def feature_path(self, name: str) -> str:
        return f"features/{self.universe}/{name}.arrow"

    @property
    def vocabulary_path(self) -> str:
        return f"features/{self.universe}/vocabulary.json"

    def read(self, relpath: str) -> bytes:
        return self.files[relpath].path.read_bytes()

    def write_manifest(self, base_url: Optional[str] = None) -> pathlib.Path:
        """Write `manifest.json` into this version's directory (as the sync writes it)."""
        path = self.root / "manifest.json"
        path.write_bytes(json.dumps(self.manifest(base_url)).encode("utf-8"))
        return path


def _describe(path: pathlib.Path, kind: str, platform: str = "") -> FixtureFile:
    data = path.read_bytes()
    return FixtureFile(path, kind, len(data), hashlib.sha256(data).hexdigest(), platform)


def _name_seed(*parts: Any) -> list[int]:
    digest = hashlib.sha256("\x1f".join(str(p) for p in parts).encode("utf-8")).digest()
    return [int.from_bytes(digest[i:i + 4], "little") for i in range(0, 16, 4)]


def _universe_mask(T: int, N: int) -> np.ndarray:
    """1.0 where an instrument is in the universe; a few enter late or leave early."""
    mask = np.ones((T, N), dtype=np.float64)
    if N >= 4:
        mask[: T // 4, N - 1] = 0.0
        mask[: T // 8, N - 2] = 0.0
        mask[3 * T // 4:, 0] = 0.0
    return mask


def _feature_matrix(name: str, T: int, N: int, seed: list[int], mask: np.ndarray) -> np.ndarray:
    rng = np.random.default_rng(seed)
    scale = 0.01 if "returns" in name else 1.0
    m = rng.standard_normal((T, N)) * scale
    if "returns" not in name:
        m = np.cumsum(m, axis=0) / np.sqrt(np.arange(1, T + 1))[:, None]
    m[rng.random((T, N)) < 0.01] = np.nan
    m[mask == 0.0] = np.nan
    return m


def _stats(m: np.ndarray) -> dict:
    finite = m[np.isfinite(m)]
    if finite.size == 0:
        return {"mean": 0.0, "std": 0.0, "pct_nan": 1.0 if m.size else 0.0, "min": 0.0, "max": 0.0}
    return {"mean": float(finite.mean()), "std": float(finite.std()),
            "pct_nan": float(1.0 - finite.size / m.size), "min": float(finite.min()), "max": float(finite.max())}


def _feature_entry(name: str, m: np.ndarray) -> tuple[str, str, dict]:
    parts = name.split("_")
    family = parts[1] if len(parts) > 2 and parts[0] == "feature" else parts[0]
    subfamily = parts[-2] if len(parts) > 3 else "generic"
    suffix = parts[-1]
    if not (len(suffix) == 6 and all(c in "0123456789abcdef" for c in suffix)):
        suffix = hashlib.sha256(name.encode("utf-8")).hexdigest()[:6]
    return family, subfamily, {
        "name": name, "function_type": "feature", "feature_family": family, "feature_subfamily": subfamily,
        "rotation_families": ["longitudinal", "latitudinal"], "feature_hash": suffix, "stats": _stats(m),
    }


def _vocabulary(era_id: int, universe: str, N: int, T: int, features: Mapping[str, np.ndarray]) -> dict:
    trees: dict[str, dict] = {"rotations": {}, "filtrations": {}, "reductions": {}}
    for tree, family, subfamily, name, arity, schema in _VOCABULARY_FUNCTIONS:
        entry = {"name": name, "function_type": tree[:-1], "function_family": family}
        if subfamily is not None:
            entry["function_subfamily"] = subfamily
        entry["param_schema"] = [dict(p) for p in schema]
        entry["arity"] = arity
        trees[tree].setdefault(family, {}).setdefault(subfamily or family, []).append(entry)
    feature_tree: dict[str, dict] = {}
    for name, m in features.items():
        family, subfamily, entry = _feature_entry(name, m)
        feature_tree.setdefault(family, {}).setdefault(subfamily, []).append(entry)
    t_signal_is, t_strategy_is = _is_rows(T)
    return {
        "era_id": era_id, "valid_universe_id": universe,
        "rotations": trees["rotations"], "filtrations": trees["filtrations"], "reductions": trees["reductions"],
        "features": feature_tree,
        "metadata": {"valid_universe_id": universe, "era_id": era_id, "n_instruments": N,
                     "t_signal_is": t_signal_is, "t_strategy_is": t_strategy_is, "t_rows": T,
                     "n_features": len(features), "pnl_columns": list(PNL_COLUMNS)},
    }


def _is_rows(T: int) -> tuple[int, int]:
    """In-sample rows of signals (the first half) and of strategies (the third quarter)."""
    return T // 2, T // 4


def fixture_cycle_charter(era_id: int, universe: str, T: int, N: int,
                          feature_names: Iterable[str] = FEATURE_IDS) -> dict:
    """The era configuration of a fixture era: daily rows from 2024-01-01; the
    signal in-sample epoch is the first half, the strategy in-sample epoch the
    third quarter, the strategy out-of-sample epoch the last quarter."""
    t_signal_is, t_strategy_is = _is_rows(T)
    day0 = _dt.date(2024, 1, 1)

    def day(rows: int) -> str:
        return (day0 + _dt.timedelta(days=rows)).isoformat()

    names = list(feature_names)
    returns = next((n for n in names if "returns" in n), names[0] if names else "")
    # Found/useful rule of the local search job (docs/local-search.md): the
    # stand-in's signal service rejects a submission whose is_stats sharpe is
    # below 1.0 (PlatformState.found_sharpe_min), calls it "useful" from
    # is_pnl_mi 0.05 (useful_mi_min) and "found" otherwise. With 200 in-sample
    # daily rows annualised by 365 an unrelated signal's sharpe spreads by
    # about 1.35, so roughly one random expression in seven passes these
    # thresholds, and what the search submits (sharpe >= 1.0) is found: a 60 s
    # run on 2 cores, at hundreds of evaluations a second, finds signals.
    thresholds = {"sharpe_min": 1.0, "turnover_max": 0.6, "delta_exposure_max": 0.2, "max_weight_max": 0.25}
    return {
        "era_id": era_id, "state": "active", "frequency": "1d", "market_id": 1,
        "signal_is_start": day(0), "signal_os_start": day(t_signal_is),
        "strategy_is_start": day(t_signal_is), "strategy_os_start": day(t_signal_is + t_strategy_is),
        "strategy_os_end": day(T),
        "base_rate": 0.0, "factor_model_version_ids": [1], "quality_score_preset": "balanced",
        "max_depth": 8, "max_node_count": 64, "annualization_factor": 365,
        "returns_feature_hash": returns.rsplit("_", 1)[-1],
        "useful_multiplier": 1.0, "strategy_useful_multiplier": 1.5, "tallow_price": 0.25,
        "buffer_duration_minutes": 10 * 1440, "max_expression_generation_seconds": 10.0,
        "pnl_engines": [{"name": "close", "registered_name": "close_to_close", "params": {"fee_bps": 1.0},
                         "columns": list(PNL_COLUMNS)}],
        "cost_engines": [{"name": "fees", "registered_name": "linear_fees", "params": {"bps": 0.5}}],
        "allowed_pnl_engines": [{"name": "close_to_close"}],
        "allowed_cost_engines": ["linear_fees"],
        "pnl_column_count": len(PNL_COLUMNS),
        "evaluation_pnl_columns": list(PNL_COLUMNS),
        "universe_rules": {universe: {"rule_id": UNIVERSE_RULE_ID, "market_id": 1}},
        "era_universes": [{"era_id": era_id, "universe_rule_id": UNIVERSE_RULE_ID, "name": universe,
                           "useful_multiplier": 1.0, "strategy_useful_multiplier": 1.5}],
        "era_universe_mapping": {str(UNIVERSE_RULE_ID): {"instrument_ids": list(range(1, N + 1))}},
        "allowed_universes": [UNIVERSE_RULE_ID],
        "signal_pools": [{"name": SIGNAL_POOL,
                          "universes": {str(UNIVERSE_RULE_ID): {"signal_is_thresholds": thresholds}},
                          "is_correlation_threshold": 0.7, "is_pnl_mi_threshold": 0.0}],
        "strategy_pools": [{"name": STRATEGY_POOL, "signal_pool_name": SIGNAL_POOL,
                            "universes": {str(UNIVERSE_RULE_ID): {}}}],
        # Options are operators of the evaluation store (the public weight transforms).
        "transform_pipeline": [
            {"name": "neutralization", "options": ["market_demean"], "default": "market_demean"},
            {"name": "normalization", "options": ["rescale", "latitudinal_rank"], "default": "rescale"},
        ],
        "allowed_neutralization": ["market_demean"],
        "allowed_normalization": ["rescale", "latitudinal_rank"],
        "trait_roster": names,
    }


def _write_pnl_file(path: pathlib.Path, rows: int, seed: list[int]) -> None:
    rng = np.random.default_rng(seed)
    gross = rng.standard_normal(rows) * 0.01 + 0.001
    table = pa.table({"gross_returns": gross, "net_returns": gross - 0.0002})
    path.parent.mkdir(parents=True, exist_ok=True)
    with pa.OSFile(str(path), "wb") as sink, ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)


def _write_json(path: pathlib.Path, value: Any) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(json.dumps(value).encode("utf-8"))


def _seed_bytes(era_id: int, data_seed: int) -> bytes:
    # Opaque to the client: 12 bytes of nonce, 32 of payload and 16 of tag in the real thing.
    return (hashlib.sha256(f"seed\x1f{era_id}\x1f{data_seed}".encode()).digest()
            + hashlib.sha256(f"seed2\x1f{era_id}\x1f{data_seed}".encode()).digest())[:60]


def build_fixture_era(out_dir: Union[str, os.PathLike], era_id: int = 1, universe: str = "hltop100",
                      T: int = 400, N: int = 20, modules: Optional[Mapping[str, Any]] = None, *,
                      features: Optional[Iterable[str]] = None, n_found_signals: int = 1,
                      data_seed: int = 0, changed_features: Iterable[str] = (), version: int = 1,
                      platform: Optional[str] = None) -> FixtureEra:
    """Write a fixture era into `out_dir` (created) and describe it.

    `modules` maps a module kind ("backtester_module", "vault_module") to the
    module file's bytes or path; each is stored under the name onboarding loads
    ("backtester-" / "era_data-", the platform tag, ".so"). `changed_features`
    names features whose data differ from another era built with the same
    `data_seed`.
    """
    if not universe or "/" in universe or "\\" in universe or universe in (".", ".."):
        raise ValueError(f"universe must be a single safe path segment: {universe!r}")
    if T < 4 or N < 1:
        raise ValueError(f"a fixture era needs T >= 4 and N >= 1; got T={T}, N={N}")
    root = pathlib.Path(out_dir)
    root.mkdir(parents=True, exist_ok=True)
    names = tuple(FEATURE_IDS if features is None else features)
    changed = set(changed_features)
    tag = platform or platform_tag()
    mask = _universe_mask(T, N)
    files: dict[str, FixtureFile] = {}
    matrices: dict[str, np.ndarray] = {}
    for name in names:
        if not name or "/" in name or "\\" in name or name in (".", ".."):
            raise ValueError(f"feature name must be a single safe path segment: {name!r}")
        m = _feature_matrix(name, T, N, _name_seed(data_seed, name, era_id if name in changed else ""), mask)
        matrices[name] = m
        rel = f"features/{universe}/{name}.arrow"
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        write_feature_file(root / rel, m)
        files[rel] = _describe(root / rel, "feature")
    vocabulary = _vocabulary(era_id, universe, N, T, matrices)
    rel = f"features/{universe}/vocabulary.json"
    _write_json(root / rel, vocabulary)
    files[rel] = _describe(root / rel, "vocabulary")
    rel = f"roster_veils/{universe}/roster_veil.arrow"
    (root / rel).parent.mkdir(parents=True, exist_ok=True)
    write_feature_file(root / rel, mask)
    files[rel] = _describe(root / rel, "roster_veil")
    t_signal_is, _ = _is_rows(T)
    found: dict[str, dict] = {}
    for k in range(n_found_signals):
        sid = f"sig{era_id:03d}{k:03d}"
        rel = f"found_signals/{sid}/is_pnl.arrow"
        _write_pnl_file(root / rel, t_signal_is, _name_seed(data_seed, "found", era_id, k))
        files[rel] = _describe(root / rel, "found_signal_is_pnl")
        found[sid] = {"signal_pool_id": SIGNAL_POOL, "universe_id": universe, "rows": t_signal_is,
                      "pnl_columns": list(PNL_COLUMNS)}
    charter = fixture_cycle_charter(era_id, universe, T, N, names)
    _write_json(root / "cycle_charter.json", charter)
    files["cycle_charter.json"] = _describe(root / "cycle_charter.json", "cycle_charter")
    stored_modules: dict[str, Any] = {}
    for kind, source in (modules or {}).items():
        prefix = MODULE_FILE_PREFIXES.get(kind)
        if prefix is None:
            raise ValueError(f"unknown module kind {kind!r}; expected one of {sorted(MODULE_FILE_PREFIXES)}")
        rel = f"{prefix}{tag}.so"
        if isinstance(source, (bytes, bytearray)):
            (root / rel).write_bytes(bytes(source))
        elif pathlib.Path(source).resolve() != (root / rel).resolve():
            shutil.copyfile(source, root / rel)
        files[rel] = _describe(root / rel, kind, tag)
        stored_modules[kind] = source
    seed = _seed_bytes(era_id, data_seed)
    (root / "shuffle_seed.enc").write_bytes(seed)
    (root / "shuffle_seed.enc.meta.json").write_bytes(json.dumps({"era_id": era_id}).encode())
    era = FixtureEra(root=root, era_id=era_id, version=version, universe=universe, T=T, N=N,
                     feature_names=names, files=files, seed=seed, found_signals=found,
                     cycle_charter=charter, vocabulary=vocabulary, data_seed=data_seed,
                     platform=tag, modules=stored_modules)
    era.write_manifest()
    return era


def next_fixture_era(fixture: FixtureEra, out_dir: Union[str, os.PathLike], *,
                     changed_features: Union[int, Iterable[str]] = 1, **overrides: Any) -> FixtureEra:
    """The following era: same settings and module files; all feature files
    identical to `fixture`'s except the first `changed_features` (a count, or names)."""
    if isinstance(changed_features, int):
        changed = fixture.feature_names[:changed_features]
    else:
        changed = tuple(changed_features)
    settings: dict[str, Any] = dict(era_id=fixture.era_id + 1, universe=fixture.universe, T=fixture.T,
                                    N=fixture.N, modules=fixture.modules or None,
                                    features=fixture.feature_names, n_found_signals=len(fixture.found_signals),
                                    data_seed=fixture.data_seed, platform=fixture.platform)
    settings.update(overrides)
    return build_fixture_era(out_dir, changed_features=changed, **settings)


def changed_file_version(fixture: FixtureEra, out_dir: Union[str, os.PathLike],
                         relpath: Optional[str] = None) -> FixtureEra:
    """The next manifest version of the same era, in which one feature file
    (`relpath`, by default the first) has new content. Only that file is
    written to `out_dir`; the others stay where `fixture` has them."""
    rel = relpath or fixture.feature_path(fixture.feature_names[0])
    old = fixture.files.get(rel)
    if old is None or old.kind != "feature":
        raise ValueError(f"not a feature file of the fixture: {rel!r}")
    root = pathlib.Path(out_dir)
    target = root / rel
    target.parent.mkdir(parents=True, exist_ok=True)
    name = pathlib.PurePosixPath(rel).stem
    mask = _universe_mask(fixture.T, fixture.N)
    seed = _name_seed(fixture.data_seed, name, "version", fixture.version + 1)
    write_feature_file(target, _feature_matrix(name, fixture.T, fixture.N, seed, mask))
    files = dict(fixture.files)
    files[rel] = _describe(target, "feature")
    era = dataclasses.replace(fixture, root=root, version=fixture.version + 1, files=files)
    era.write_manifest()
    return era
