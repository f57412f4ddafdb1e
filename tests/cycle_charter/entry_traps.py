"""Entries that their own key or value empties while a check or coercion reads them (run in a
child by test_records_coercion.py). The loops held the dict's pairs borrowed, so the pair in
use was freed under them."""

from __future__ import annotations

import types

import tallowmere.cycle_charter as cc


class Trap(str):
    """A key equal to its text that empties the armed dict when it is first compared with `when`."""

    victim = when = None

    @classmethod
    def arm(cls, victim, when):
        cls.victim, cls.when = victim, when
        return victim

    def __eq__(self, other):
        if Trap.victim is not None and str.__eq__(Trap.when, other):
            Trap.victim.clear()
            Trap.victim = None
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Option:
    """A value equal to the option "x" that empties the armed dict when it is hashed."""

    def __hash__(self):
        if Trap.victim is not None:
            Trap.victim.clear()
            Trap.victim = None
        return hash("x")

    def __eq__(self, other):
        return other == "x"


def fresh(text):
    """A value made at run time (a literal is held by the code object and never freed)."""
    return "".join([text[:1], text[1:]])


def _per_pool_default():
    stage = types.SimpleNamespace(name="n", options=["x"], per_pool_default=Trap.arm({"a": Option()}, None))
    era = types.SimpleNamespace(signal_pools=[types.SimpleNamespace(name="a")], transform_pipeline=[stage])
    return cc.CycleCharter._validate_transform_pipeline_per_pool_defaults(era)


_CASES = {
    # Each key is first compared with `when` inside the loop that copies its dict.
    "rule": lambda: cc._coerce_rule_item(cc.ColumnThresholdRule, 0, "column_threshold_rules", Trap.arm(
        {"stat": fresh("ssss"), Trap(fresh("column")): fresh("ccc")}, "column")),
    "signal pool": lambda: cc._coerce_signal_pool_config("p", Trap.arm(
        {"name": "a", Trap(fresh("annualization_factor")): int(fresh("525600")), "universes": {"1": {}}},
        "universes")),
    "strategy pool": lambda: cc._coerce_strategy_pool_config("s", Trap.arm(
        {"name": "b", "signal_pool_name": "a", Trap(fresh("annualization_factor")): int(fresh("525600")),
         "universes": {"1": {}}}, "universes")),
    "per-pool default": _per_pool_default,
}
CASES = sorted(_CASES)


def run(case, times=20):
    fired = 0
    for _ in range(times):
        try:
            repr(_CASES[case]())  # reads every value the record kept
        except Exception:  # noqa: BLE001 - an ordinary error is an answer; a crash is not
            pass
        fired += Trap.victim is None
    print("fired", fired)
