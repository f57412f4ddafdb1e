"""The fixture era's market: returns driven by a few planted effects, and the
features they are written in.

Every matrix is (T, N), rows are days, columns instrument slots; a value at
row t is known at the close of day t, and a position held from row t earns
the returns of row t + 1, so no feature looks ahead. The returns are

    r[t+1, i] = beta_i * m[t+1] + vol_i * regime[t+1] * (sum_k s_k * e_k[t, i] + eps[t+1, i])

with m a fat-tailed market factor, eps fat-tailed idiosyncratic noise of
unit variance, regime the volatility step of the one regime change, and e_k
the planted effect signals (each row demeaned and scaled to unit deviation
over the instruments in the universe). The sizes s_k are information
coefficients, set from N so that each planted expression's annualised
Sharpe ratio is about `PLANTED_SHARPE` whatever the era's size
(docs/local-search.md gives the reasoning and the measured figures). A null
era has the same features and the same noise, and no effect.

Everything is drawn from generators seeded by the data seed and a name, so
an era is the same bytes on every build, and a feature's matrix depends only
on the seed, its name and its salt (`changed_features` of the fixture).
"""

from __future__ import annotations

import dataclasses
import hashlib
import math
from typing import Any, Callable, Iterable, Mapping, Optional

import numpy as np

RETURNS = "feature_returns_perp_d31a72"
GROUP_FEATURE = "feature_sector_group_static_5e0a17"
SECTORS = 5
ANNUALIZATION = 365
PLANTED_SHARPE = 2.5       # target annualised Sharpe ratio of each planted expression
DECOY_SHARPE = 3.5         # of the decoy, while it lasts
REGIME_ROW_SHARE = 0.35    # the regime change, as a share of the era's rows
REGIME_VOL_STEP = 1.5      # idiosyncratic and market volatility after it
MISSING_SHARE = 0.01       # values missing at random in every feature but the group id
REVERSION_WINDOW = 20
# Breadth correction: the rescaled book weighs instruments by signal, not by
# their volatility, so its Sharpe ratio is below IC * sqrt(N * 365); measured
# on the search era (docs/local-search.md).
_BREADTH_EFFICIENCY = 0.93


def name_seed(*parts: Any) -> list[int]:
    digest = hashlib.sha256("\x1f".join(str(p) for p in parts).encode("utf-8")).digest()
    return [int.from_bytes(digest[i:i + 4], "little") for i in range(0, 16, 4)]


def rot(name: str, *children: dict) -> dict:
    return {"type": "rotation", "node": name, "children": list(children)}


def feat(name: str) -> dict:
    return {"type": "feature", "node": name}


def lit(kind: str, value: Any) -> dict:
    return {"type": kind, "node": value}


@dataclasses.dataclass(frozen=True)
class PlantedEffect:
    """One planted effect: the features it reads, the expression that writes
    it in the vocabulary, and its role: "target" (what a search should find),
    "decoy" (only before the regime change) or "known" (found and useful
    already: the era's found and useful signals are its books)."""

    name: str
    description: str
    features: tuple
    graph: dict
    role: str = "target"
    sharpe: float = PLANTED_SHARPE


PREMIUM_FEATURE = "feature_funding_premium_perp_dc1e74"
IMBALANCE_FEATURE = "feature_orderbook_imbalance_perp_b62e09"
BASIS_FEATURE = "feature_basis_perp_3f08ad"
PRESSURE_FEATURE = "feature_book_pressure_perp_56e2c0"
AGGRESSOR_FEATURE = "feature_aggressor_imbalance_perp_19df45"
DECOY_FEATURE = "feature_oi_change_perp_44a8e0"
SKEW_FEATURE = "feature_trade_size_skew_perp_e1b906"
APAC_FEATURE = "feature_returns_apac_perp_75bf42"
FUNDING_FEATURE = "feature_funding_perp_84e0c1"
FUNDING_CHANGE_WINDOW = 5

PLANTED_EFFECTS = (
    PlantedEffect(
        "premium_reversion", "time-series mean reversion: the premium feature is the index's premium over the "
                             "perpetual, so a perpetual that has cheapened against its own "
                             f"{REVERSION_WINDOW}-day history reverts up; returns follow the premium's "
                             f"{REVERSION_WINDOW}-day z-score",
        (PREMIUM_FEATURE,),
        rot("longitudinal_zscore", feat(PREMIUM_FEATURE), lit("int", REVERSION_WINDOW))),
    PlantedEffect(
        "imbalance_rank", "cross-sectional rank of the order-book imbalance",
        (IMBALANCE_FEATURE,),
        rot("latitudinal_rank", feat(IMBALANCE_FEATURE))),
    PlantedEffect(
        "sector_basis", "group effect: the basis ranked within its sector (the sector's common level carries "
                        "nothing)",
        (BASIS_FEATURE, GROUP_FEATURE),
        rot("collection_rank", feat(BASIS_FEATURE), feat(GROUP_FEATURE))),
    PlantedEffect(
        "pressure_when_aggressive", "product of two features: book pressure times the indicator of a positive "
                                    "aggressor imbalance (about seven days in ten)",
        (PRESSURE_FEATURE, AGGRESSOR_FEATURE),
        rot("event_hold_if_true_else_zero", feat(PRESSURE_FEATURE),
            rot("comparison_gt_scalar", feat(AGGRESSOR_FEATURE), lit("float", 0.0)))),
    PlantedEffect(
        "decoy", "cross-sectional rank of the open-interest change, only before the regime change: it passes in "
                 "sample and is gone out of sample",
        (DECOY_FEATURE,),
        rot("latitudinal_rank", feat(DECOY_FEATURE)), role="decoy", sharpe=DECOY_SHARPE),
    PlantedEffect(
        "known_skew", "cross-sectional rank of the trade-size skew (found and useful already)",
        (SKEW_FEATURE,),
        rot("latitudinal_rank", feat(SKEW_FEATURE)), role="known"),
    PlantedEffect(
        "known_apac_lead", "cross-sectional rank of the APAC session's returns (found and useful already)",
        (APAC_FEATURE,),
        rot("latitudinal_rank", feat(APAC_FEATURE)), role="known"),
    PlantedEffect(
        "known_funding_change", f"cross-sectional rank of the funding rate's {FUNDING_CHANGE_WINDOW}-day change "
                                "(found and useful already)",
        (FUNDING_FEATURE,),
        rot("latitudinal_rank", rot("longitudinal_difference", feat(FUNDING_FEATURE),
                                    lit("int", FUNDING_CHANGE_WINDOW))), role="known"),
)
TARGET_EFFECTS = tuple(e for e in PLANTED_EFFECTS if e.role == "target")
KNOWN_EFFECTS = tuple(e for e in PLANTED_EFFECTS if e.role == "known")


def effect_size(sharpe: float, n_instruments: int) -> float:
    """The information coefficient that gives `sharpe` with `n_instruments`."""
    return sharpe / (math.sqrt(ANNUALIZATION * max(n_instruments, 1)) * _BREADTH_EFFICIENCY)


# ----------------------------------------------------------------------------- building blocks

def _ar1(rng: np.random.Generator, T: int, N: int, phi: float, scale: float = 1.0) -> np.ndarray:
    """Stationary AR(1) columns of unit (times `scale`) variance."""
    shocks = rng.standard_normal((T, N)) * math.sqrt(1.0 - phi * phi)
    out = np.empty((T, N))
    out[0] = rng.standard_normal(N)
    for t in range(1, T):
        out[t] = phi * out[t - 1] + shocks[t]
    return out * scale


def _student(rng: np.random.Generator, shape: Any, dof: float = 4.0) -> np.ndarray:
    """Student-t draws scaled to unit variance (fat tails)."""
    return rng.standard_t(dof, shape) * math.sqrt((dof - 2.0) / dof)


def row_standardize(m: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """Each row demeaned and scaled to unit deviation over its finite values in
    the universe; 0.0 elsewhere and in rows without spread."""
    x = np.where((mask > 0) & np.isfinite(m), m, np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.nanmean(np.where(np.isnan(x).all(axis=1, keepdims=True), 0.0, x), axis=1, keepdims=True)
        sd = np.nanstd(np.where(np.isnan(x).all(axis=1, keepdims=True), 0.0, x), axis=1, keepdims=True)
        z = np.where(sd > 0, (x - mean) / np.where(sd > 0, sd, 1.0), 0.0)
    return np.nan_to_num(z, nan=0.0)


def _rank_valid(x: np.ndarray) -> np.ndarray:
    """Rank of each finite value within its row onto [0, 1] (0.5 for a lone
    value, ties in slot order); NaN elsewhere."""
    T, N = x.shape
    order = np.argsort(x, axis=1, kind="stable")  # NaN last
    ranks = np.empty((T, N))
    np.put_along_axis(ranks, order, np.broadcast_to(np.arange(N, dtype=np.float64), (T, N)), axis=1)
    count = np.isfinite(x).sum(axis=1, keepdims=True)
    out = np.where(count > 1, ranks / np.maximum(count - 1, 1), 0.5)
    return np.where(np.isfinite(x), out, np.nan)


def row_rank(m: np.ndarray, mask: np.ndarray, groups: Optional[np.ndarray] = None) -> np.ndarray:
    """Rank of each valid value within its row (and group), onto [0, 1]; NaN elsewhere."""
    x = np.where((mask > 0) & np.isfinite(m), m, np.nan)
    if groups is None:
        return _rank_valid(x)
    out = np.full(m.shape, np.nan)
    for g in np.unique(groups[np.isfinite(groups)]):
        member = groups == g
        out = np.where(member, _rank_valid(np.where(member, x, np.nan)), out)
    return out


def rolling_zscore(m: np.ndarray, window: int) -> np.ndarray:
    """(x - mean) / sample std of the finite values over the trailing `window`
    rows (NaN until two are there, and where x is missing)."""
    x = np.where(np.isfinite(m), m, 0.0)
    n = np.isfinite(m).astype(np.float64)
    s1, s2, cn = (np.cumsum(a, axis=0) for a in (x, x * x, n))
    for c in (s1, s2, cn):
        c[window:] = c[window:] - c[:-window].copy()
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = s1 / cn
        var = (s2 - cn * mean * mean) / (cn - 1.0)
        sd = np.sqrt(np.where(var > 0, var, np.nan))
        z = (m - mean) / sd
    return np.where((cn >= 2) & np.isfinite(z), z, np.nan)


def difference(m: np.ndarray, window: int) -> np.ndarray:
    """x[t] - x[t - window] (NaN for the first rows)."""
    out = np.full(m.shape, np.nan)
    out[window:] = m[window:] - m[:-window]
    return out


def trailing_mean(m: np.ndarray, window: int) -> np.ndarray:
    """Mean of the finite values over the trailing `window` rows (the row itself for 1)."""
    if window <= 1:
        return np.array(m, dtype=np.float64)
    x = np.where(np.isfinite(m), m, 0.0)
    n = np.isfinite(m).astype(np.float64)
    cx, cn = np.cumsum(x, axis=0), np.cumsum(n, axis=0)
    cx[window:] = cx[window:] - cx[:-window]
    cn[window:] = cn[window:] - cn[:-window]
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(cn > 0, cx / np.where(cn > 0, cn, 1.0), np.nan)


def rolling_std(m: np.ndarray, window: int) -> np.ndarray:
    out = np.full(m.shape, np.nan)
    x = np.nan_to_num(m, nan=0.0)
    for t in range(1, m.shape[0]):
        lo = max(0, t - window + 1)
        out[t] = np.std(x[lo:t + 1], axis=0, ddof=1)
    return out


# ----------------------------------------------------------------------------- the latent market

@dataclasses.dataclass
class Latent:
    """What every feature of one era may depend on: the universe, the sectors,
    the volatility regime and the market factor."""

    T: int
    N: int
    mask: np.ndarray
    groups: np.ndarray          # (N,) sector of each slot, 0 .. SECTORS-1
    vol: np.ndarray             # (N,) daily idiosyncratic volatility
    beta: np.ndarray            # (N,) market beta
    market: np.ndarray          # (T,) market factor returns
    regime: np.ndarray          # (T,) volatility multiplier
    regime_row: int


def universe_mask(T: int, N: int, rng: Optional[np.random.Generator] = None) -> np.ndarray:
    """1.0 where an instrument is in the universe: a tenth of the slots enter
    late, another tenth leave early (at least one of each from N >= 4)."""
    mask = np.ones((T, N), dtype=np.float64)
    if N < 4:
        return mask
    k = max(1, N // 10)
    if rng is None:
        # The fixed layout of small eras: the last slots enter late, the first leaves early.
        mask[: T // 4, N - 1] = 0.0
        mask[: T // 8, N - 2] = 0.0
        mask[3 * T // 4:, 0] = 0.0
        return mask
    slots = rng.permutation(N)
    for j in slots[:k]:
        mask[: int(rng.uniform(0.05, 0.45) * T), j] = 0.0
    for j in slots[k:2 * k]:
        mask[int(rng.uniform(0.55, 0.95) * T):, j] = 0.0
    return mask


def latent(T: int, N: int, data_seed: int) -> Latent:
    rng = np.random.default_rng(name_seed(data_seed, "latent"))
    mask = universe_mask(T, N, rng if N >= 10 else None)
    groups = np.arange(N) % SECTORS
    rng.shuffle(groups)
    vol = rng.uniform(0.015, 0.04, N)
    beta = rng.uniform(0.6, 1.4, N)
    regime_row = max(1, int(REGIME_ROW_SHARE * T))
    regime = np.where(np.arange(T) >= regime_row, REGIME_VOL_STEP, 1.0)
    market = _student(rng, T) * 0.025 * regime
    return Latent(T, N, mask, groups.astype(np.float64), vol, beta, market, regime, regime_row)


# ----------------------------------------------------------------------------- features

def _positive(rng, lat, level_mean: float, level_sd: float, phi: float, scale: float) -> np.ndarray:
    level = rng.normal(level_mean, level_sd, lat.N)
    return np.exp(level[None, :] + _ar1(rng, lat.T, lat.N, phi, scale))


def _recipes() -> dict[str, Callable]:
    """Feature name -> recipe(rng, latent, booked returns or None)."""

    def funding(rng, lat, _r):
        return 1e-4 * (rng.normal(1.0, 0.5, lat.N)[None, :] + _ar1(rng, lat.T, lat.N, 0.97))

    def premium(rng, lat, _r):
        # A small level of its own per instrument, a slow drift and fast
        # deviations; the effect reads the deviations through the z-score.
        level = rng.normal(0.0, 0.3, lat.N)[None, :] + np.cumsum(rng.standard_normal((lat.T, lat.N)) * 0.02, axis=0)
        return 1e-3 * (level + _ar1(rng, lat.T, lat.N, 0.85))

    def sector_basis(rng, lat, _r):
        sector = _ar1(rng, lat.T, SECTORS, 0.95, 0.6)[:, lat.groups.astype(int)]
        return 1e-3 * (sector + _ar1(rng, lat.T, lat.N, 0.9))

    def bounded(phi):
        return lambda rng, lat, _r: np.tanh(0.8 * _ar1(rng, lat.T, lat.N, phi))

    def centred(phi, scale=1.0):
        return lambda rng, lat, _r: _ar1(rng, lat.T, lat.N, phi, scale)

    def other_returns(scale):
        def make(rng, lat, _r):
            load = rng.uniform(0.0, 0.6, lat.N)
            return load[None, :] * lat.market[:, None] + _student(rng, (lat.T, lat.N)) * scale
        return make

    def realized_vol(rng, lat, r):
        base = r if r is not None else _student(rng, (lat.T, lat.N)) * lat.vol[None, :]
        return rolling_std(base, 20) * math.sqrt(ANNUALIZATION)

    def implied_vol(rng, lat, _r):
        return (lat.vol[None, :] * lat.regime[:, None] * math.sqrt(ANNUALIZATION)
                * np.exp(_ar1(rng, lat.T, lat.N, 0.95, 0.15)))

    def spread(rng, lat, _r):
        return 2e-4 * (lat.vol[None, :] / 0.025) * lat.regime[:, None] * np.exp(_ar1(rng, lat.T, lat.N, 0.9, 0.3))

    def groups(rng, lat, _r):
        return np.repeat(lat.groups[None, :] + 1.0, lat.T, axis=0)

    return {
        RETURNS: None,  # the booked returns: `returns`
        FUNDING_FEATURE: funding,
        "feature_volume_spot_2f93b6": lambda rng, lat, _r: _positive(rng, lat, 16.0, 1.0, 0.9, 0.3),
        DECOY_FEATURE: centred(0.8, 0.02),
        "feature_orderbook_spread_perp_c70d23": spread,
        "feature_orderbook_depth_perp_91a4c8": lambda rng, lat, _r: _positive(rng, lat, 12.0, 1.0, 0.9, 0.25),
        IMBALANCE_FEATURE: bounded(0.9),
        "feature_returns_equity_b08f15": other_returns(0.012),
        "feature_returns_fx_e2c317": other_returns(0.005),
        "feature_returns_apac_perp_75bf42": other_returns(0.02),
        "feature_volatility_realized_perp_5d92e1": realized_vol,
        "feature_volatility_implied_perp_6c47b3": implied_vol,
        BASIS_FEATURE: sector_basis,
        PREMIUM_FEATURE: premium,
        "feature_trade_count_perp_8a52f0": lambda rng, lat, _r: np.round(_positive(rng, lat, 9.0, 0.8, 0.9, 0.3)),
        "feature_trade_size_skew_perp_e1b906": centred(0.7),
        "feature_arrival_rate_perp_72cd84": lambda rng, lat, _r: _positive(rng, lat, 2.0, 0.5, 0.85, 0.3),
        "feature_quote_intensity_perp_a4b913": lambda rng, lat, _r: _positive(rng, lat, 4.0, 0.5, 0.85, 0.3),
        PRESSURE_FEATURE: centred(0.8),
        AGGRESSOR_FEATURE: lambda rng, lat, _r: 0.5 + _ar1(rng, lat.T, lat.N, 0.8),
        GROUP_FEATURE: groups,
    }


_RECIPES = _recipes()
_DERIVED = ("feature_volatility_realized_perp_5d92e1",)  # computed from the booked returns


def _finish(name: str, m: np.ndarray, mask: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    out = np.array(m, dtype=np.float64)
    if name != GROUP_FEATURE:
        out[rng.random(out.shape) < MISSING_SHARE] = np.nan
    out[mask == 0.0] = np.nan
    return out


def feature_matrix(name: str, lat: Latent, data_seed: int, salt: Any = "",
                   returns: Optional[np.ndarray] = None) -> np.ndarray:
    """One feature's matrix (before the returns, which `returns_matrix` makes)."""
    rng = np.random.default_rng(name_seed(data_seed, name, salt))
    recipe = _RECIPES.get(name) or (lambda rng, lat, _r: _ar1(rng, lat.T, lat.N, 0.95))
    return _finish(name, recipe(rng, lat, returns), lat.mask, rng)


# ----------------------------------------------------------------------------- effects and returns

def _conditional(drivers, lat):
    aggressor = drivers[AGGRESSOR_FEATURE]
    return np.where(np.isnan(aggressor), np.nan, drivers[PRESSURE_FEATURE] * (aggressor > 0.0))


def _decoy(drivers, lat):
    raw = row_rank(drivers[DECOY_FEATURE], lat.mask)
    raw[lat.regime_row - 1:] = np.nan  # positions from here on earn after the change
    return raw


# Effect name -> its raw signal (before the row standardisation), from the
# era's matrices by feature name.
EFFECT_RAW: dict[str, Callable] = {
    "premium_reversion": lambda d, lat: rolling_zscore(d[PREMIUM_FEATURE], REVERSION_WINDOW),
    "imbalance_rank": lambda d, lat: row_rank(d[IMBALANCE_FEATURE], lat.mask),
    "sector_basis": lambda d, lat: row_rank(d[BASIS_FEATURE], lat.mask, d[GROUP_FEATURE]),
    "pressure_when_aggressive": _conditional,
    "decoy": _decoy,
    "known_skew": lambda d, lat: row_rank(d[SKEW_FEATURE], lat.mask),
    "known_apac_lead": lambda d, lat: row_rank(d[APAC_FEATURE], lat.mask),
    "known_funding_change": lambda d, lat: row_rank(difference(d[FUNDING_FEATURE], FUNDING_CHANGE_WINDOW), lat.mask),
}


def effect_signals(lat: Latent, drivers: Mapping[str, np.ndarray],
                   effects: Iterable[PlantedEffect] = PLANTED_EFFECTS) -> dict[str, np.ndarray]:
    """Each effect's standardised signal at row t (what row t's position earns
    at row t + 1), from the base matrices of its features."""
    mask = lat.mask
    out = {}
    for effect in effects:
        if not all(f in drivers for f in effect.features):
            continue  # an era without the effect's features has no such effect
        raw = EFFECT_RAW[effect.name](drivers, lat)
        out[effect.name] = row_standardize(raw, mask)
    return out


def returns_matrix(lat: Latent, data_seed: int, signals: Mapping[str, np.ndarray], *, planted: bool = True,
                   name: str = RETURNS, salt: Any = "") -> np.ndarray:
    """The booked returns: market, idiosyncratic noise and (unless a null era)
    the planted effects of the previous row."""
    rng = np.random.default_rng(name_seed(data_seed, name, salt))
    T, N = lat.T, lat.N
    eps = _student(rng, (T, N))
    alpha = np.zeros((T, N))
    if planted:
        by_name = {e.name: e for e in PLANTED_EFFECTS}
        for effect, e in signals.items():
            alpha[1:] += effect_size(by_name[effect].sharpe, N) * e[:-1]
    r = lat.beta[None, :] * lat.market[:, None] + lat.vol[None, :] * lat.regime[:, None] * (alpha + eps)
    return _finish(name, r, lat.mask, rng)


@dataclasses.dataclass
class Market:
    latent: Latent
    features: dict          # name -> (T, N) matrix, as published
    signals: dict           # effect name -> standardised effect signal (whether planted or not)
    planted: bool
    returns_name: str


def build_market(names: Iterable[str], T: int, N: int, data_seed: int, *, planted: bool = True,
                 returns_name: str = RETURNS, salts: Optional[Mapping[str, Any]] = None) -> Market:
    """Every named feature of one era; `returns_name` is the booked returns.
    `salts` maps a feature to the salt of its published matrix (a changed
    feature); the returns and the derived features are made from the
    unsalted matrices, so one changed file leaves every other file as it was."""
    names = tuple(names)
    salts = dict(salts or {})
    lat = latent(T, N, data_seed)
    has_returns = returns_name in names
    base = {n: feature_matrix(n, lat, data_seed) for n in names if n != returns_name and n not in _DERIVED}
    drivers = dict(base)
    drivers.setdefault(GROUP_FEATURE, np.repeat(lat.groups[None, :] + 1.0, T, axis=0))
    signals = effect_signals(lat, drivers) if has_returns else {}
    returns = returns_matrix(lat, data_seed, signals, planted=planted, name=returns_name) if has_returns else None
    published = {}
    for n in names:
        if n == returns_name:
            published[n] = returns if n not in salts else returns_matrix(
                lat, data_seed, signals, planted=planted, name=n, salt=salts[n])
        elif n in _DERIVED or n in salts:
            published[n] = feature_matrix(n, lat, data_seed, salts.get(n, ""), returns)
        else:
            published[n] = base[n]
    return Market(lat, published, signals, planted, returns_name)
