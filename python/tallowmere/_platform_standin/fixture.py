"""Fixture eras: a small, deterministic era data set laid out as the platform
publishes it, with its manifest.

A fixture directory is also a synced data directory: every manifest file lies
at its manifest path, beside `manifest.json`, `shuffle_seed.enc` and its era
marker. The layout (relative to the directory):

    features/<universe>/<feature>.arrow        kind "feature", (T, N) float64
    features/<universe>/vocabulary.json        kind "vocabulary"
    roster_veils/<universe>/roster_veil.arrow  kind "roster_veil", 1.0 in the universe, 0.0 outside
    found_signals/<signal_id>/is_pnl.arrow     kind "found_signal_is_pnl", one column per PnL column
    useful_signals/<signal_id>.arrow           kind "useful_signal_weights", the signal's (T, N) weights
    cycle_charter.json                         kind "cycle_charter", a `CycleCharter` mapping
    backtester-<platform>.so                   kind "backtester_module" (when given)
    era_data-<platform>.so                     kind "vault_module" (when given)
    shuffle_seed.enc (+ .meta.json)            60 opaque bytes, served by /data/shuffle, not listed

Arrow files use the local feature file format (one float64 column per
instrument slot, or per PnL column for the found-signal file). The features
and returns are those of `market`: returns driven by planted effects (none
in a null era), written in features the vocabulary can read. They depend on
the data seed and the feature name, not on the era, so two eras built with
the same settings share identical feature files unless a feature is named in
`changed_features`. The vocabulary offers every operator the default
operator store builds (read once per process) and the public filters.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import functools
import hashlib
import json
import math
import os
import pathlib
import platform as _platform
import shutil
from typing import Any, Iterable, Mapping, Optional, Union

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from tallowmere._runtime.feature_files import read_feature_file, write_feature_file

from . import market as _market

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
# The era's sector id, a feature besides the platform's market features.
GROUP_FEATURE_ID = _market.GROUP_FEATURE
DEFAULT_FEATURES = FEATURE_IDS + (GROUP_FEATURE_ID,)
# The size of the era the local search runs on (python -m tallowmere._platform_standin):
# enough rows that a planted expression's out-of-sample Sharpe ratio stands
# clear of the noise expressions' (docs/local-search.md).
SEARCH_ERA_T = 2000
SEARCH_ERA_N = 50
# Its data seed: the first whose four planted expressions all realise an
# out-of-sample Sharpe ratio of at least 2 (docs/local-search.md).
SEARCH_ERA_SEED = 4
PNL_COLUMNS = ("gross_returns", "net_returns")
SIGNAL_POOL = "core"
STRATEGY_POOL = "core_strategies"
UNIVERSE_RULE_ID = 10
MODULE_FILE_PREFIXES = {"backtester_module": "backtester-", "vault_module": "era_data-"}
USEFUL_SIGNAL_KIND = "useful_signal_weights"
# Found rule of the fixture era's signal pool. In sample, what the client
# evaluates and the search asks of an expression before it submits it: about
# one noise expression in twenty passes (its Sharpe ratio spreads by
# sqrt(365 / 1000) = 0.60 over the search era's 1000 in-sample rows). Out of
# sample, what the stand-in's signal service judges found on: 1.6 is 2.7
# spreads, so about one noise submission in 300 passes, while a planted
# expression (about 2.5) passes nine times in ten. docs/local-search.md.
SIGNAL_IS_THRESHOLDS = {"sharpe_min": 1.0, "turnover_max": 0.6, "delta_exposure_max": 0.2,
                        "max_weight_max": 0.25}
SIGNAL_OS_THRESHOLDS = dict(SIGNAL_IS_THRESHOLDS, sharpe_min=1.6)
# Window parameters of the vocabulary leave three quarters of the in-sample rows evaluated.
_WINDOW_SHARE = 4
# Required parameters without a default that a probe build gives (the
# virtualization operators' child expression: the identity).
_PROBE_VALUES = {"transformation_expression": "x"}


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
    planted: Optional[bool] = True
    useful_signals: dict = dataclasses.field(default_factory=dict)
    # Effect name -> PlantedEffect of the effects this era's returns carry
    # (none in a null era; only those whose features the era has).
    effects: dict = dataclasses.field(default_factory=dict)

    @property
    def release(self) -> str:
        """The object store's name for this version (a path segment of its base URL)."""
        return f"era{self.era_id}-v{self.version}"

    @property
    def returns_feature(self) -> str:
        return _returns_feature(self.feature_names)

    def manifest(self, base_url: Optional[str] = None) -> dict:
        data: dict[str, Any] = {"era_id": self.era_id, "version": self.version}
        if base_url is not None:
            data["base_url"] = base_url
        data["files"] = {rel: f.entry() for rel, f in self.files.items()}
        data["pnl_column_count"] = len(PNL_COLUMNS)
        data["found_signals"] = json.loads(json.dumps(self.found_signals))
        data["found_strategies"] = {}
        data["useful_signals"] = json.loads(json.dumps(self.useful_signals))
        return data

    def feature_path(self, name: str) -> str:
        return f"features/{self.universe}/{name}.arrow"

    @property
    def vocabulary_path(self) -> str:
        return f"features/{self.universe}/vocabulary.json"

    def read(self, relpath: str) -> bytes:
        return self.files[relpath].path.read_bytes()

    def matrix(self, relpath: str) -> np.ndarray:
        """A feature, roster veil or signal weight file of this version, as its matrix."""
        return read_feature_file(self.files[relpath].path)

    def write_manifest(self, base_url: Optional[str] = None) -> pathlib.Path:
        """Write `manifest.json` into this version's directory (as the sync writes it)."""
        path = self.root / "manifest.json"
        path.write_bytes(json.dumps(self.manifest(base_url)).encode("utf-8"))
        return path


def _describe(path: pathlib.Path, kind: str, platform: str = "") -> FixtureFile:
    data = path.read_bytes()
    return FixtureFile(path, kind, len(data), hashlib.sha256(data).hexdigest(), platform)


def _returns_feature(names: Iterable[str]) -> str:
    names = list(names)
    return next((n for n in names if "returns" in n), names[0] if names else "")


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


# ----------------------------------------------------------------------------- vocabulary

def _probe_params(schema: Iterable[Mapping[str, Any]]) -> dict:
    """Values for the parameters a build cannot leave out (no default given)."""
    params: dict[str, Any] = {}
    for p in schema:
        kind, name = p.get("type"), p.get("name")
        if kind in ("data", "filtration") or "default" in p:
            continue
        low, high = p.get("min"), p.get("max")
        if name in _PROBE_VALUES:
            params[name] = _PROBE_VALUES[name]
        elif kind == "int":
            value = 5 if low is None else max(5, int(math.ceil(low)))
            params[name] = value if high is None else min(value, int(high))
        elif kind == "float":
            params[name] = (low + high) / 2 if low is not None and high is not None else (
                low if low is not None else (high if high is not None else 0.5))
        elif kind == "bool":
            params[name] = False
    return params


@functools.lru_cache(maxsize=1)
def _store_operators() -> tuple:
    """(name, function type, family, subfamily, arity, stateful) of every
    rotation and reduction the default store builds, in name order: what an
    era offers. Read once per process; operators added to the store later
    (new host modules) appear in the eras built after they land."""
    from tallowmere.operator_vault import build_default_store

    # A small shape: the probe values (a window of 5, a structure count of 5)
    # must suit operators that ask for at least as many as there are slots.
    store = build_default_store().with_shape(N_alloc=4, A=2)
    offered = []
    for name in sorted(store.list_all()):
        entry = store.get_entry(name)
        if entry.function_type not in ("rotation", "reduction"):
            continue
        try:
            store.create_instance(name, **_probe_params(entry.param_schema))
        except Exception:  # noqa: BLE001 - a module missing, a class missing, a refused build: not offered
            continue
        offered.append((name, entry.function_type, entry.family, entry.subfamily, int(store.get_arity(name)),
                        bool(entry.stateful)))
    return tuple(offered)


def _is_window(param: Mapping[str, Any]) -> bool:
    name = str(param.get("name", ""))
    return param.get("type") == "int" and (name == "window" or name.startswith("window_")
                                           or name.endswith("_window"))


def _fitted_schema(schema: Iterable[Mapping[str, Any]], window_max: int) -> list:
    """The catalog's parameter list with window ranges that fit the era's rows."""
    out = []
    for p in schema:
        p = dict(p)
        if _is_window(p):
            default = p.get("default")
            high = window_max if not isinstance(default, int) else max(window_max, default)
            # Two rows at least: a one-row window is no window for most of them.
            p["min"] = max(2, int(p["min"])) if p.get("min") is not None else 2
            p["max"] = min(int(p["max"]), high) if p.get("max") is not None else high
        out.append(p)
    return out


def _operator_trees(T: int) -> dict:
    from tallowmere._operator_roster import OPERATOR_ROSTER
    from tallowmere._runtime.filter_entries import filter_entries

    window_max = max(2, _is_rows(T)[0] // _WINDOW_SHARE)
    trees: dict[str, dict] = {"rotations": {}, "filtrations": {}, "reductions": {}}
    for name, kind, family, subfamily, arity, stateful in _store_operators():
        entry = {"name": name, "function_type": kind, "function_family": family, "function_subfamily": subfamily,
                 "param_schema": _fitted_schema(OPERATOR_ROSTER[name]["param_schema"], window_max),
                 "arity": arity, "stateful": stateful}
        trees[kind + "s"].setdefault(family, {}).setdefault(subfamily, []).append(entry)
    for f in filter_entries():
        entry = {"name": f.name, "function_type": "filtration", "function_family": f.family,
                 "param_schema": [dict(p) for p in f.param_schema], "arity": f.arity}
        trees["filtrations"].setdefault(f.family, {}).setdefault(f.family, []).append(entry)
    return trees


def _vocabulary(era_id: int, universe: str, N: int, T: int, features: Mapping[str, np.ndarray]) -> dict:
    trees = _operator_trees(T)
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
                          feature_names: Iterable[str] = DEFAULT_FEATURES) -> dict:
    """The era configuration of a fixture era: daily rows from 2024-01-01; the
    signal in-sample epoch is the first half, the strategy in-sample epoch the
    third quarter, the strategy out-of-sample epoch the last quarter; a
    signal's out-of-sample epoch is the second half."""
    t_signal_is, t_strategy_is = _is_rows(T)
    day0 = _dt.date(2024, 1, 1)

    def day(rows: int) -> str:
        return (day0 + _dt.timedelta(days=rows)).isoformat()

    names = list(feature_names)
    returns = _returns_feature(names)
    return {
        "era_id": era_id, "state": "active", "frequency": "1d", "market_id": 1,
        "signal_is_start": day(0), "signal_os_start": day(t_signal_is),
        "strategy_is_start": day(t_signal_is), "strategy_os_start": day(t_signal_is + t_strategy_is),
        "strategy_os_end": day(T),
        "base_rate": 0.0, "factor_model_version_ids": [1], "quality_score_preset": "balanced",
        "max_depth": 8, "max_node_count": 64, "annualization_factor": _market.ANNUALIZATION,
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
                          "universes": {str(UNIVERSE_RULE_ID): {"signal_is_thresholds": dict(SIGNAL_IS_THRESHOLDS),
                                                                "signal_os_thresholds": dict(SIGNAL_OS_THRESHOLDS)}},
                          "is_correlation_threshold": 0.7, "os_correlation_threshold": 0.7,
                          "is_pnl_mi_threshold": 0.0, "os_mi_threshold": 0.05}],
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


# ----------------------------------------------------------------------------- found and useful signals

def book_weights(signal: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """The era's pipeline on a signal matrix: demeaned over the row's valid
    values in the universe, then scaled to a gross of one; NaN elsewhere."""
    x = np.where((mask > 0) & np.isfinite(signal), signal, np.nan)
    empty = np.isnan(x).all(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        centred = x - np.nanmean(np.where(empty, 0.0, x), axis=1, keepdims=True)
        gross = np.nansum(np.abs(centred), axis=1, keepdims=True)
        return np.where(gross > 0, centred / np.where(gross > 0, gross, 1.0), np.nan)


def _found_signal_books(market: "_market.Market", names: tuple, count: int) -> list:
    """(effect name or feature name, weights) of the era's found and useful
    signals: the books of the known effects the era carries, then, for any
    further signal, of the rank of a feature (noise)."""
    lat = market.latent
    books = []
    for effect in _market.KNOWN_EFFECTS:
        if len(books) == count:
            return books
        if all(f in market.features for f in effect.features):
            source = _market.EFFECT_RAW[effect.name](market.features, lat)
            books.append((effect.name, book_weights(source, lat.mask)))
    others = [n for n in names if n != _returns_feature(names)] or list(names)
    k = 0
    while len(books) < count:
        # The k-th extra signal: a feature's rank, smoothed over more rows each round.
        name, rounds = others[k % len(others)], k // len(others)
        source = _market.trailing_mean(market.features[name], rounds + 1)
        books.append((name, book_weights(_market.row_rank(source, lat.mask), lat.mask)))
        k += 1
    return books


def _write_pnl_file(path: pathlib.Path, series: Mapping[str, np.ndarray]) -> None:
    table = pa.table({c: np.asarray(series[c], dtype=np.float64) for c in PNL_COLUMNS})
    path.parent.mkdir(parents=True, exist_ok=True)
    # Its file-system bytes: Arrow would encode a text path as UTF-8.
    with pa.OSFile(os.fsencode(path), "wb") as sink, ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)


def _write_json(path: pathlib.Path, value: Any) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(json.dumps(value).encode("utf-8"))


def _seed_bytes(era_id: int, data_seed: int) -> bytes:
    # Opaque to the client: 12 bytes of nonce, 32 of payload and 16 of tag in the real thing.
    return (hashlib.sha256(f"seed\x1f{era_id}\x1f{data_seed}".encode()).digest()
            + hashlib.sha256(f"seed2\x1f{era_id}\x1f{data_seed}".encode()).digest())[:60]


def _signal_metadata(stats: Any, per_column: Mapping[str, float], sid: str) -> dict:
    """What filtrations read of a useful signal: its in-sample statistics, by
    the names graph validation knows (the epoch, then the statistic)."""
    meta: dict[str, Any] = {"signal_id": sid, "signal_pool_id": SIGNAL_POOL}
    values = {"sharpe": stats.sharpe, "returns": stats.returns, "turnover": stats.turnover,
              "drawdown": stats.drawdown, "correlation": 0.0, "pnl_mi": stats.sharpe}
    for stat, value in values.items():
        meta[f"is_{stat}"] = meta[f"is_is_{stat}"] = float(value)
    for col in PNL_COLUMNS:
        for stat in ("sharpe", "returns", "drawdown"):
            meta[f"is_{col}_is_{stat}"] = float(per_column[f"{col}_{stat}"])
    meta.update(sharpe=float(stats.sharpe), returns=float(stats.returns), turnover=float(stats.turnover),
                drawdown=float(stats.drawdown), delta_exposure=float(stats.delta_exposure),
                max_weight=float(stats.max_weight))
    return meta


def build_fixture_era(out_dir: Union[str, os.PathLike], era_id: int = 1, universe: str = "hltop100",
                      T: int = 400, N: int = 20, modules: Optional[Mapping[str, Any]] = None, *,
                      features: Optional[Iterable[str]] = None, n_found_signals: int = 1,
                      data_seed: int = 0, changed_features: Iterable[str] = (), version: int = 1,
                      platform: Optional[str] = None, planted: bool = True) -> FixtureEra:
    """Write a fixture era into `out_dir` (created) and describe it.

    The returns carry the planted effects of `_platform_standin.market`
    (those whose features the era has); with `planted=False` it is the null
    era: the same features and noise, no effect. The era's found signals,
    also its useful signals, are the books of the known effects.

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
    names = tuple(DEFAULT_FEATURES if features is None else features)
    for name in names:
        if not name or "/" in name or "\\" in name or name in (".", ".."):
            raise ValueError(f"feature name must be a single safe path segment: {name!r}")
    root = pathlib.Path(out_dir)
    root.mkdir(parents=True, exist_ok=True)
    tag = platform or platform_tag()
    market = _market.build_market(names, T, N, data_seed, planted=planted, returns_name=_returns_feature(names),
                                  salts={n: era_id for n in changed_features if n in names})
    mask = market.latent.mask
    files: dict[str, FixtureFile] = {}
    for name in names:
        rel = f"features/{universe}/{name}.arrow"
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        write_feature_file(root / rel, market.features[name])
        files[rel] = _describe(root / rel, "feature")
    vocabulary = _vocabulary(era_id, universe, N, T, market.features)
    rel = f"features/{universe}/vocabulary.json"
    _write_json(root / rel, vocabulary)
    files[rel] = _describe(root / rel, "vocabulary")
    rel = f"roster_veils/{universe}/roster_veil.arrow"
    (root / rel).parent.mkdir(parents=True, exist_ok=True)
    write_feature_file(root / rel, mask)
    files[rel] = _describe(root / rel, "roster_veil")
    charter = fixture_cycle_charter(era_id, universe, T, N, names)
    found, useful = _write_found_signals(root, files, market, names, n_found_signals, era_id, universe, charter)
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
    effects = {e.name: e for e in _market.PLANTED_EFFECTS if e.name in market.signals} if planted else {}
    era = FixtureEra(root=root, era_id=era_id, version=version, universe=universe, T=T, N=N,
                     feature_names=names, files=files, seed=seed, found_signals=found,
                     cycle_charter=charter, vocabulary=vocabulary, data_seed=data_seed,
                     platform=tag, modules=stored_modules, planted=planted, useful_signals=useful, effects=effects)
    era.write_manifest()
    return era


def _write_found_signals(root: pathlib.Path, files: dict, market: "_market.Market", names: tuple, count: int,
                         era_id: int, universe: str, charter: Mapping[str, Any]) -> tuple[dict, dict]:
    """The found signals' in-sample PnL files and, as useful signals, their
    weight files; returns the manifest's two mappings."""
    from tallowmere._runtime import backtest as _backtest

    t_signal_is, _ = _is_rows(market.latent.T)
    returns = market.features[_returns_feature(names)]
    cost = sum(float(e["params"].get(k, 0.0)) for key, k in (("pnl_engines", "fee_bps"), ("cost_engines", "bps"))
               for e in charter[key]) / 10000.0
    found: dict[str, dict] = {}
    useful: dict[str, dict] = {}
    for k, (source, weights) in enumerate(_found_signal_books(market, names, count)):
        sid = f"sig{era_id:03d}{k:03d}"
        stats, per_column, series, _ = _backtest.run_backtest_matrix(
            weights[:t_signal_is], returns[:t_signal_is], columns=PNL_COLUMNS, primary=PNL_COLUMNS[0],
            cost_rate=cost, annualization=_market.ANNUALIZATION)
        rel = f"found_signals/{sid}/is_pnl.arrow"
        _write_pnl_file(root / rel, series)
        files[rel] = _describe(root / rel, "found_signal_is_pnl")
        found[sid] = {"signal_pool_id": SIGNAL_POOL, "universe_id": universe, "rows": t_signal_is,
                      "pnl_columns": list(PNL_COLUMNS)}
        rel = f"useful_signals/{sid}.arrow"
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        write_feature_file(root / rel, weights)
        files[rel] = _describe(root / rel, USEFUL_SIGNAL_KIND)
        useful[sid] = {"signal_pool_id": SIGNAL_POOL, "universe_id": universe, "source": source,
                       "metadata": _signal_metadata(stats, per_column, sid)}
    return found, useful


def read_fixture_era(root: Union[str, os.PathLike]) -> FixtureEra:
    """The era a synced data directory (or a fixture directory) holds, read
    back from its `manifest.json`, `cycle_charter.json` and vocabulary. Its
    `planted` and `effects` are unknown to the data (None and {})."""
    root = pathlib.Path(root)
    manifest = json.loads((root / "manifest.json").read_text("utf-8"))
    charter = json.loads((root / "cycle_charter.json").read_text("utf-8"))
    files = {rel: FixtureFile(root / rel, e.get("kind", ""), int(e.get("size_bytes") or 0), e.get("sha256", ""),
                              e.get("platform", "")) for rel, e in manifest["files"].items()}
    vocab_rel = next(rel for rel, f in files.items() if f.kind == "vocabulary")
    universe = vocab_rel.split("/")[1]
    vocabulary = json.loads((root / vocab_rel).read_text("utf-8"))
    meta = vocabulary["metadata"]
    names = tuple(pathlib.PurePosixPath(rel).stem for rel, f in files.items()
                  if f.kind == "feature" and rel.startswith(f"features/{universe}/"))
    seed_path = root / "shuffle_seed.enc"
    return FixtureEra(root=root, era_id=int(manifest["era_id"]), version=int(manifest.get("version", 1)),
                      universe=universe, T=int(meta.get("t_rows") or 0), N=int(meta["n_instruments"]),
                      feature_names=names, files=files, seed=seed_path.read_bytes() if seed_path.exists() else b"",
                      found_signals=manifest.get("found_signals") or {}, cycle_charter=charter,
                      vocabulary=vocabulary, planted=None, useful_signals=manifest.get("useful_signals") or {})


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
                                    data_seed=fixture.data_seed, platform=fixture.platform,
                                    planted=fixture.planted)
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
    market = _market.build_market(fixture.feature_names, fixture.T, fixture.N, fixture.data_seed,
                                  planted=fixture.planted, returns_name=fixture.returns_feature,
                                  salts={name: ("version", fixture.version + 1)})
    write_feature_file(target, market.features[name])
    files = dict(fixture.files)
    files[rel] = _describe(target, "feature")
    era = dataclasses.replace(fixture, root=root, version=fixture.version + 1, files=files)
    era.write_manifest()
    return era
