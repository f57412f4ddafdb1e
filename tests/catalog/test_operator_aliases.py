"""OPERATOR_ALIASES: one opaque alias per catalog operator, generated with the catalog."""

from __future__ import annotations

import hashlib
import re

import tallowmere._operator_aliases as aliases_module
from tallowmere._operator_aliases import OPERATOR_ALIASES
from tallowmere._operator_roster import OPERATOR_ROSTER


def test_table_covers_the_catalog_once():
    assert type(OPERATOR_ALIASES) is dict
    assert len(OPERATOR_ALIASES) == 439
    assert sorted(OPERATOR_ALIASES.values()) == sorted(OPERATOR_ROSTER)
    assert not set(OPERATOR_ALIASES) & set(OPERATOR_ROSTER)
    assert sum(a.startswith("rotation_") for a in OPERATOR_ALIASES) == 434
    assert sum(a.startswith("reduction_") for a in OPERATOR_ALIASES) == 5
    public = {n for n in vars(aliases_module) if not n.startswith("__")}
    assert public == {"OPERATOR_ALIASES"}


def test_each_alias_is_type_and_digest_prefix_of_its_name():
    for alias, name in OPERATOR_ALIASES.items():
        assert re.fullmatch(r"(rotation|reduction)_[0-9a-f]{6}", alias)
        digest = hashlib.sha256(name.encode("utf-8")).hexdigest()[:6]
        assert alias == f"{OPERATOR_ROSTER[name]['function_type']}_{digest}"
    assert {OPERATOR_ALIASES[a] for a in ("rotation_0098ac", "rotation_ef492b", "rotation_7aa2fd")} == \
        {"longitudinal_std", "latitudinal_clip", "longitudinal_mean"}
    assert OPERATOR_ALIASES["rotation_0098ac"] == "longitudinal_std"


def test_order_is_ascending_alias():
    keys = list(OPERATOR_ALIASES)
    assert keys == sorted(keys)
    assert keys[0] == min(k for k in keys if k.startswith("reduction_"))
    assert keys[-1] == max(k for k in keys if k.startswith("rotation_"))
    assert all(k.startswith("reduction_") for k in keys[:5])
