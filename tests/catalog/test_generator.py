"""tools/gen-operator-tables refuses data the generated table could not hold as written."""

from __future__ import annotations

import copy
import pathlib
import subprocess
import sys

import pytest


def _edit_param(name, index, fn):
    def apply(roster):
        fn(roster[name]["param_schema"][index])
    return apply


def _rebuild(param, **items):
    param.clear()
    param.update(items)


def _swap_first_keys(roster):
    e = roster["collection_rank"]
    roster["collection_rank"] = {"class_name": e["class_name"], **{k: v for k, v in e.items() if k != "class_name"}}


def _swap_first_entries(roster):
    items = list(roster.items())
    items[0], items[1] = items[1], items[0]
    roster.clear()
    roster.update(items)


BAD = [
    ("int default of a float parameter", _edit_param("collection_cdf_cauchy", 0, lambda p: p.update(default=6)),
     "is not of type 'float'"),
    ("default and required together",
     _edit_param("plain_duo_combos", 0, lambda p: _rebuild(p, name=p["name"], type=p["type"], default=1,
                                                            required=True, min=1)),
     "both 'default' and 'required'"),
    ("parameter keys out of order",
     _edit_param("duo_gap_affinity", 3, lambda p: p.update(min=p.pop("min"))), "out of order"),
    ("entry keys out of order", _swap_first_keys, "keys"),
    ("entries out of name order", _swap_first_entries, "ascending name order"),
    # The C++ table stores UTF-8 C strings and long longs: these would come back as other values.
    ("NUL in a class name", lambda r: r["collection_rank"].update(class_name="Rank\0Shadow"), "NUL character"),
    ("NUL in a parameter name", _edit_param("duo_gap_affinity", 0, lambda p: p.update(name="w\0")), "NUL character"),
    ("lone surrogate in a family", lambda r: r["collection_rank"].update(family="coll\udc80"), "not valid UTF-8"),
    ("integer past 64 bits", _edit_param("duo_gap_affinity", 0, lambda p: p.update(max=2**63)), "64-bit integer"),
]


@pytest.mark.parametrize("mutate, message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_rows_are_refused(generator, roster_file, mutate, message):
    roster = copy.deepcopy(roster_file)
    generator.check_roster(roster)
    mutate(roster)
    with pytest.raises(generator.RosterError, match=message):
        generator.check_roster(roster)


def test_bool_bound_is_not_an_int(generator, roster_file):
    roster = copy.deepcopy(roster_file)
    roster["duo_gap_affinity"]["param_schema"][0]["min"] = True
    with pytest.raises(generator.RosterError, match="not of type 'int'"):
        generator.check_roster(roster)


def test_constant_pool_keeps_int_float_and_bool_apart(generator):
    pool = generator.ConstantPool()
    assert len({pool(1), pool(1.0), pool(True), pool(0.0), pool(-0.0), pool(None)}) == 6
    assert pool(1) == pool(1) and pool("x") == pool("x")


# json keeps the last of two equal keys, so a row or a field written twice
# would drop the first without a word.
@pytest.mark.parametrize("edit", [
    lambda text: text.replace('\n  "collection_rank": ', '\n  "collection_rank": {},\n  "collection_rank": ', 1),
    lambda text: text.replace('"arity": 3, "class_name": "CollectionAmgmRankDelta"',
                              '"arity": 3, "arity": 2, "class_name": "CollectionAmgmRankDelta"', 1),
], ids=["operator twice", "field twice"])
def test_a_key_written_twice_is_refused(generator, tmp_path, edit):
    text = generator.ROSTER_JSON.read_text(encoding="utf-8")
    changed = edit(text)
    assert changed != text
    path = tmp_path / "roster.json"
    path.write_text(changed, encoding="utf-8")
    with pytest.raises(generator.RosterError, match="appears twice in one object"):
        generator.load_roster(path)



@pytest.mark.parametrize("flag", ["-O", "-OO"])
@pytest.mark.parametrize("args", [["--help"], ["--check"]])
def test_runs_with_docstrings_stripped(flag, args):
    """-OO drops the module docstring its help text is built from."""
    tool = pathlib.Path(__file__).resolve().parents[2] / "tools" / "gen-operator-tables"
    done = subprocess.run([sys.executable, flag, str(tool), *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


# The two names share the first six hex digits of their SHA-256 digest.
CLASHING = ("longitudinal_probe_4882", "longitudinal_probe_9701")


def test_aliases_that_coincide_or_equal_a_name_are_refused(generator):
    rotation = {"function_type": "rotation"}
    with pytest.raises(generator.RosterError, match=r"operator aliases coincide: \['rotation_8dcc7e'\]"):
        generator.alias_pairs({name: rotation for name in CLASHING})
    # the same digits under different types are two aliases
    assert generator.alias_pairs({CLASHING[0]: rotation, CLASHING[1]: {"function_type": "reduction"}}) == [
        ("reduction_8dcc7e", CLASHING[1]), ("rotation_8dcc7e", CLASHING[0])]
    alias = generator.alias_of("rotation", CLASHING[0])
    with pytest.raises(generator.RosterError, match="an operator alias equals an operator name"):
        generator.alias_pairs({CLASHING[0]: rotation, alias: rotation})
