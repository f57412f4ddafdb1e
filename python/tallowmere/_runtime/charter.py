"""The era configuration in the two forms the runtime hands out.

`sdk_cycle_charter_from_dict` makes the plain mapping that the simulation
reads by key; `_SearchCycleCharter` is the object the search reads by
attribute, with the era's search thresholds. Both start from the synced
`cycle_charter.json`, which `CycleCharter.from_dict` must accept.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Mapping
from typing import Any, Optional

__all__ = ["sdk_cycle_charter_from_dict", "_SearchCycleCharter", "search_thresholds", "pool_universe_rule_id",
           "coerce_era_id", "DEFAULT_VALID_UNIVERSE_ID"]

DEFAULT_VALID_UNIVERSE_ID = "hltop100"
# A missing bound of a pool's threshold set is no constraint, as the era
# configuration's own threshold records default it.
_THRESHOLD_DEFAULTS = (("sharpe_min", -math.inf), ("turnover_max", math.inf), ("delta_exposure_max", math.inf),
                       ("max_weight_max", math.inf), ("abs_weight_sum_mean_min", -math.inf))
_BOUND_NAMES = frozenset(name for name, _ in _THRESHOLD_DEFAULTS)
# A pool's correlation and MI limits when it states none (the simulation's defaults).
DEFAULT_CORRELATION_MAX = 0.4
DEFAULT_MI_THRESHOLD = 0.0
_POOL_LISTS = ("signal_pools", "strategy_pools")


def _is_number(value: Any) -> bool:
    return type(value) in (int, float)


def _digits(text: str) -> bool:
    # str.isdigit() also takes superscripts and other digits that int() refuses.
    return text.isascii() and text.isdigit()


def coerce_era_id(value: Any) -> int:
    """An era id as the era configuration's integer: an int, or the text of one."""
    if isinstance(value, bool):
        raise ValueError(f"era_id must be an integer, got {value!r}")
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, str):
        text = value.strip()
        if _digits(text[1:] if text.startswith("+") else text):
            return int(text)
    raise ValueError(f"era_id must be an integer, got {value!r}")


def _rule_key(pool_name: Any, key: Any) -> int:
    # JSON object keys are texts; the simulation refuses text keys, even digits.
    if isinstance(key, int) and not isinstance(key, bool) and key > 0:
        return key
    if isinstance(key, str) and _digits(key.strip()) and int(key) > 0:
        return int(key)
    raise ValueError(f"Pool {pool_name!r}: universes key {key!r} is not a positive universe rule id")


def sdk_cycle_charter_from_dict(data: Mapping[str, Any], *, found_signals: Optional[Mapping[str, Any]] = None,
                                validate: bool = True) -> dict:
    """The era configuration as the simulation reads it: a new plain mapping.

    - checked first by `CycleCharter.from_dict` (its errors pass through);
    - "era_id" an int;
    - every pool's "universes" keyed by integer rule ids (digit texts converted);
    - signal pools without "found_signal_ids" get the ids of the manifest's
      `found_signals` that name the pool as their "signal_pool_id", sorted.

    Everything else is the mapping's own content, deep-copied.
    """
    if not isinstance(data, Mapping) and callable(getattr(data, "to_dict", None)):
        data = data.to_dict()  # a CycleCharter record, or the search form
    if not isinstance(data, Mapping):
        raise TypeError(f"cycle_charter must be a mapping, got {type(data).__name__}")
    if validate:
        charter_record(data)
        _check_era_settings(data)
    out = copy.deepcopy(dict(data))
    if "era_id" not in out:
        raise ValueError("cycle_charter missing required field: era_id")
    out["era_id"] = coerce_era_id(out["era_id"])
    for list_key in _POOL_LISTS:
        pools = out.get(list_key)
        if not isinstance(pools, list):
            continue
        for pool in pools:
            if not isinstance(pool, dict):
                continue
            universes = pool.get("universes")
            if isinstance(universes, Mapping):
                pool["universes"] = {_rule_key(pool.get("name"), k): v for k, v in universes.items()}
    pipeline = out.get("transform_pipeline")
    if isinstance(pipeline, list):
        out["transform_pipeline"] = [_stage_as_recorded(stage) for stage in pipeline]
    if isinstance(found_signals, Mapping):
        for pool in out.get("signal_pools") or ():
            if isinstance(pool, dict) and "found_signal_ids" not in pool:
                pool["found_signal_ids"] = sorted(
                    sid for sid, meta in found_signals.items()
                    if isinstance(meta, Mapping) and meta.get("signal_pool_id") == pool.get("name"))
    return out


def _stage_as_recorded(stage: Any) -> Any:
    """A transform stage mapping with the default and options its record gives
    it: "default" when present (None included), else the older "method"; the
    options, when none are listed, the default alone. Readers of the mapping
    (the search's resolution, the evaluation's combination) look for "default"
    and "options" only, and a stage naming its default by "method" was refused
    by the one and left untransformed by the other."""
    if not isinstance(stage, dict):
        return stage
    default = stage["default"] if "default" in stage else stage.get("method")
    options = stage.get("options")
    if "default" in stage and options and isinstance(options, list):
        return stage
    out = dict(stage)
    out["default"] = default
    out["options"] = list(options) if options else ([default] if default is not None else [])
    return out


# The record stores these as given; the runtime reads them as limits and
# factors, where a NaN compares as no bound (any graph depth passed, no
# evaluation too slow) and an infinity as an infinite Sharpe ratio. Other
# values are their readers' to take (a search truncates a depth of 2.9 to 2).
_FINITE_FIELDS = ("max_depth", "max_node_count", "base_rate", "tallow_price", "annualization_factor",
                  "useful_multiplier", "strategy_useful_multiplier", "max_expression_generation_seconds")


def _check_era_settings(data: Mapping[str, Any]) -> None:
    for name in _FINITE_FIELDS:
        value = data.get(name)
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"cycle_charter field {name!r} must be a finite number, got {value!r}")
    # The evaluation takes any other factor (0, a text, null) for none and
    # annualises by the bar frequency's table instead, 365 for a frequency it
    # does not list ("5m" among them): every statistic on the wrong scale.
    factor = data.get("annualization_factor")
    try:
        usable = _is_number(factor) and factor > 0 and math.isfinite(factor)
    except OverflowError:  # an int past a float's range, which it reads as none too
        usable = False
    if not usable:
        raise ValueError(f"cycle_charter field 'annualization_factor' must be a positive number, got {factor!r}")
    # Read as a list of column names by all: a text was no columns to the
    # evaluation and the search (gross_returns first) while the simulation
    # took its first letter for the primary column (a Sharpe ratio of 0).
    columns = data.get("evaluation_pnl_columns")
    if columns is not None and not (isinstance(columns, (list, tuple))
                                    and all(isinstance(c, str) and c for c in columns)):
        raise ValueError("cycle_charter field 'evaluation_pnl_columns' must be a list of column names, "
                         f"got {columns!r}")


# Keys the runtime adds to the era configuration that its record does not know.
_RUNTIME_POOL_KEYS = ("found_signal_ids",)


def charter_record(data: Mapping[str, Any]) -> Any:
    """The `CycleCharter` record of an era configuration mapping (runtime-added keys left out)."""
    from tallowmere.cycle_charter import CycleCharter

    plain = dict(data)
    for list_key in _POOL_LISTS:
        pools = plain.get(list_key)
        if isinstance(pools, list):
            plain[list_key] = [{k: v for k, v in p.items() if k not in _RUNTIME_POOL_KEYS}
                               if isinstance(p, Mapping) else p for p in pools]
    return CycleCharter.from_dict(plain)


def pnl_engines_with_overrides(cycle_charter: Mapping[str, Any]) -> list:
    """The era's PnL engines as its record holds them: each allowlist entry's
    "overrides" merged into the "params" of the first engine whose
    "registered_name" or "name" is the entry's name, or appended as an engine
    of that name when none is. The engines' parameters reach evaluations only
    this way, so reading the bare "pnl_engines" would drop the overrides."""
    engines = [dict(e) if isinstance(e, Mapping) else e for e in cycle_charter.get("pnl_engines") or ()]
    for entry in cycle_charter.get("allowed_pnl_engines") or ():
        if isinstance(entry, Mapping):
            name, overrides = entry.get("name"), entry.get("overrides")
        else:
            name, overrides = getattr(entry, "name", None), getattr(entry, "overrides", None)
        if not isinstance(overrides, Mapping) or not overrides:
            continue
        for engine in engines:
            if isinstance(engine, Mapping) and name in (engine.get("registered_name"), engine.get("name")):
                params = engine.get("params")
                engine["params"] = {**(params if isinstance(params, Mapping) else {}), **overrides}
                break
        else:
            engines.append({"name": name, "registered_name": name, "params": dict(overrides), "columns": []})
    return engines


def universe_rule_ids(cycle_charter: Mapping[str, Any]) -> dict:
    """Universe name -> rule id from "universe_rules": entries whose "rule_id"
    is a positive int or the digits of one (blanks around them allowed), as
    the simulation reads the universe's rule id."""
    rules = cycle_charter.get("universe_rules")
    out = {}
    if isinstance(rules, Mapping):
        for name, entry in rules.items():
            rid = entry.get("rule_id") if isinstance(entry, Mapping) else None
            if isinstance(rid, str) and _digits(rid.strip()):
                rid = int(rid)
            if isinstance(rid, int) and not isinstance(rid, bool) and rid > 0:
                out[str(name)] = rid
    return out


def signal_pool(cycle_charter: Mapping[str, Any], name: Optional[str] = None) -> Optional[dict]:
    """The signal pool named `name`, else the era's "signal_pool_id" pool, else the first one."""
    pools = [p for p in cycle_charter.get("signal_pools") or () if isinstance(p, Mapping)]
    wanted = name if name else cycle_charter.get("signal_pool_id")
    for pool in pools:
        if wanted and pool.get("name") == wanted:
            return pool
    return pools[0] if pools else None


def find_pool(cycle_charter: Mapping[str, Any], name: Any) -> Optional[Mapping[str, Any]]:
    """The signal or strategy pool of that name, or None."""
    for list_key in _POOL_LISTS:
        for pool in cycle_charter.get(list_key) or ():
            if isinstance(pool, Mapping) and pool.get("name") == name:
                return pool
    return None


def pool_universe_rule_id(cycle_charter: Mapping[str, Any], pool: Mapping[str, Any],
                          valid_universe_id: Optional[str]) -> Optional[int]:
    """The rule id under which `pool` keeps the thresholds of the universe.

    The universe's rule id when the pool lists it, else the pool's only
    universe entry; None when neither decides.
    """
    universes = pool.get("universes")
    keys = list(universes) if isinstance(universes, Mapping) else []
    rid = universe_rule_ids(cycle_charter).get(valid_universe_id or "")
    if rid is not None and rid in keys:
        return rid
    return keys[0] if len(keys) == 1 else None


def search_thresholds(cycle_charter: Mapping[str, Any], valid_universe_id: Optional[str]) -> dict:
    """The search thresholds of the era: one mapping for the whole era.

    The era configuration's own "thresholds" when it carries a mapping there;
    otherwise the signal in-sample set of the search's signal pool for the
    universe (bounds it leaves out are no constraint: minus or plus infinity),
    plus "correlation_max" (the pool's "is_correlation_threshold", 0.4 when
    absent) and "mi_threshold" (its "is_pnl_mi_threshold", 0.0 when absent).
    A bound or limit the era states is taken as stated, also when it is no
    number, for the search to refuse.
    """
    own = cycle_charter.get("thresholds")
    if isinstance(own, Mapping):
        return dict(own)
    out: dict = dict(_THRESHOLD_DEFAULTS)
    pool = signal_pool(cycle_charter)
    if pool is None:
        out["correlation_max"] = DEFAULT_CORRELATION_MAX
        out["mi_threshold"] = DEFAULT_MI_THRESHOLD
        return out
    rid = pool_universe_rule_id(cycle_charter, pool, valid_universe_id)
    entry = pool["universes"][rid] if rid is not None else None
    bounds = entry.get("signal_is_thresholds") if isinstance(entry, Mapping) else None
    if isinstance(bounds, Mapping):
        # A bound the set states is kept as stated, a number or not: the
        # search refuses a text or a null one ("must be numeric"), as the
        # simulation cannot compare with it; dropped, it was no constraint.
        out.update({k: v for k, v in bounds.items() if k in _BOUND_NAMES or _is_number(v)})
    out["correlation_max"] = pool.get("is_correlation_threshold", DEFAULT_CORRELATION_MAX)
    out["mi_threshold"] = pool.get("is_pnl_mi_threshold", DEFAULT_MI_THRESHOLD)
    return out


class _SearchCycleCharter:
    """The era configuration of a search: every field by attribute.

    A field is the mapping's own value when it has the key, else the value of
    the `CycleCharter` record built from it (the record's defaults), else an
    attribute error. Besides: `thresholds` (`search_thresholds`), `_data` (the
    plain mapping), `era_id` (an int) and `column_threshold_rules` (the
    mapping's list, else an empty list).
    """

    def __init__(self, cycle_charter: Any, *, valid_universe_id: Optional[str] = None) -> None:
        if isinstance(cycle_charter, _SearchCycleCharter):
            data = cycle_charter._data
        elif isinstance(cycle_charter, Mapping):
            data = cycle_charter
        elif hasattr(cycle_charter, "to_dict"):
            data = cycle_charter.to_dict()
        else:
            raise TypeError(f"cycle_charter must be a mapping, got {type(cycle_charter).__name__}")
        data = sdk_cycle_charter_from_dict(data, validate=False)
        self.__dict__["_data"] = data
        self.__dict__["_record"] = charter_record(data)
        # The search's limits and factors as the loader checks them: onboarding
        # builds this form straight from cycle_charter.json.
        _check_era_settings(data)
        uid = valid_universe_id or data.get("valid_universe_id") or None
        self.__dict__["_threshold_universe"] = uid  # the universe whose bounds `thresholds` holds
        self.__dict__["thresholds"] = search_thresholds(data, uid)
        self.__dict__["column_threshold_rules"] = list(data.get("column_threshold_rules") or [])

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        data = self.__dict__["_data"]
        if name in data:
            return data[name]
        return getattr(self.__dict__["_record"], name)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("the search era configuration is read-only")

    def get(self, name: str, default: Any = None) -> Any:
        try:
            return getattr(self, name)
        except AttributeError:
            return default

    def to_dict(self) -> dict:
        return copy.deepcopy(self._data)

    def __repr__(self) -> str:
        return f"_SearchCycleCharter(era_id={self._data.get('era_id')!r})"

