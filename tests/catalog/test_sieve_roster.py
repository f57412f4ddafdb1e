"""SIEVE_ROSTER: the public filtration operators, derived from and checked against the catalog."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tallowmere._sieve_roster as sieve
from tallowmere._operator_roster import OPERATOR_ROSTER

RANKS = ("collection_amgm_rank_delta", "collection_posneg_rank", "collection_rank",
         "latitudinal_amgm_rank_delta", "latitudinal_posneg_rank", "latitudinal_rank")
FF = ["feature", "float"]
EXPECTED = [
    ("gt", "comparison", "comparison", 2, FF, ["comparison_gt_scalar"],
     "Keeps rows where the feature is greater than a threshold."),
    ("gte", "comparison", "comparison", 2, FF, ["comparison_ge_scalar"],
     "Keeps rows where the feature is greater than or equal to a threshold."),
    ("lt", "comparison", "comparison", 2, FF, ["comparison_lt_scalar"],
     "Keeps rows where the feature is less than a threshold."),
    ("lte", "comparison", "comparison", 2, FF, ["comparison_le_scalar"],
     "Keeps rows where the feature is less than or equal to a threshold."),
    ("eq", "comparison", "comparison", 2, FF, ["comparison_eq_scalar"],
     "Keeps rows where the feature equals a threshold."),
    ("neq", "comparison", "comparison", 2, FF, ["comparison_ne_scalar"],
     "Keeps rows where the feature does not equal a threshold."),
    ("between", "comparison", "range", 3, ["feature", "float", "float"],
     ["comparison_ge_scalar", "comparison_le_scalar"], "Keeps rows where the feature lies between two thresholds."),
    ("in_", "comparison", "set", 2, ["feature", "feature"], ["comparison_eq"],
     "Keeps rows where the feature belongs to a supplied comparison set."),
    ("top_pct", "rank", "rank", 2, FF, list(RANKS), "Keeps the top percentage of rows by rank."),
    ("bottom_pct", "rank", "rank", 2, FF, list(RANKS), "Keeps the bottom percentage of rows by rank."),
    ("top_n", "rank", "rank", 2, ["feature", "int"], list(RANKS), "Keeps the top N rows by rank."),
    ("bottom_n", "rank", "rank", 2, ["feature", "int"], list(RANKS), "Keeps the bottom N rows by rank."),
    ("and_", "boolean", "boolean", 2, ["bool", "bool"], ["comparison_and"], "Combines two filters with boolean AND."),
    ("or_", "boolean", "boolean", 2, ["bool", "bool"], ["comparison_or"], "Combines two filters with boolean OR."),
    ("not_", "boolean", "boolean", 1, ["bool"], ["comparison_not"], "Inverts a filter mask."),
    ("filtration", "root", "root", 1, ["feature"], [],
     "Root filtration node that applies a filter mask to a signal."),
]
KEYS = ["name", "type", "family", "subfamily", "arity", "params", "source_names", "stateful", "description"]


def test_table_at_import():
    assert type(sieve.SIEVE_ROSTER) is tuple
    assert [list(e) for e in sieve.SIEVE_ROSTER] == [KEYS] * 16
    got = [tuple(e[k] for k in KEYS if k not in ("type", "stateful")) for e in sieve.SIEVE_ROSTER]
    assert got == EXPECTED
    for e in sieve.SIEVE_ROSTER:
        assert e["type"] == "filtration" and e["stateful"] is False
        assert type(e["params"]) is list and type(e["source_names"]) is list
        assert e["arity"] == len(e["params"])
    assert sieve.OPERATOR_ROSTER is OPERATOR_ROSTER


def test_source_sets():
    names = sieve.filtration_source_names()
    assert type(names) is tuple and len(names) == 27 and list(names) == sorted(names)
    assert set(names) == {n for n, e in OPERATOR_ROSTER.items()
                          if e["family"] == "comparison" or e["subfamily"] == "rank"}
    assert sieve._FILTRATION_SOURCE_NAMES == set(names)
    assert sieve.rank_source_names() == RANKS
    assert sieve._FILTRATION_SOURCE_FAMILIES == {"comparison", "rank", "boolean"}
    assert sieve._FILTRATION_SOURCE_SUBFAMILIES == {"rank", "boolean"}
    assert [t[:2] for t in sieve._COMPARISON_SOURCE_TO_PUBLIC] == [
        ("comparison_gt_scalar", "gt"), ("comparison_ge_scalar", "gte"), ("comparison_lt_scalar", "lt"),
        ("comparison_le_scalar", "lte"), ("comparison_eq_scalar", "eq"), ("comparison_ne_scalar", "neq")]
    assert [t[:4] for t in sieve._BOOLEAN_SOURCE_TO_PUBLIC] == [
        ("comparison_and", "and_", 2, ("bool", "bool")), ("comparison_or", "or_", 2, ("bool", "bool")),
        ("comparison_not", "not_", 1, ("bool",))]


def test_require_function():
    assert sieve._require_function("comparison_and") is OPERATOR_ROSTER["comparison_and"]
    assert sieve._require_function(name="collection_rank") is OPERATOR_ROSTER["collection_rank"]
    with pytest.raises(RuntimeError, match="^latitudinal_demean is not part of the filtration source set$"):
        sieve._require_function("latitudinal_demean")


def test_entry_builder():
    e = sieve._entry(name="x", family="f", subfamily="s", arity=7, params=(p for p in ("a", "b")),
                     description="d", source_names=("q",))
    assert list(e) == KEYS
    assert e == {"name": "x", "type": "filtration", "family": "f", "subfamily": "s", "arity": 7,
                 "params": ["a", "b"], "source_names": ["q"], "stateful": False, "description": "d"}
    # lists given in are copied: the caller changing its own later leaves the entry as made
    params, sources = ["feature"], ["comparison_eq"]
    made = sieve._entry(name="x", family="f", subfamily="s", arity=1, params=params, description="d",
                        source_names=sources)
    params.append("float")
    sources.clear()
    assert made["params"] == ["feature"] and made["source_names"] == ["comparison_eq"]
    with pytest.raises(TypeError):
        sieve._entry("x", "f", "s", 1, [], "d", [])
    with pytest.raises(TypeError):
        sieve._entry(name="x", family="f", subfamily="s", arity=1, params=[], description="d")


def test_build_makes_a_fresh_equal_table():
    again = sieve._build_catalog()
    assert again == sieve.SIEVE_ROSTER
    assert again[0] is not sieve.SIEVE_ROSTER[0]
    assert again[8]["source_names"] is not sieve.SIEVE_ROSTER[8]["source_names"]


# ---------------------------------------------------------------- against another catalog

def _drop(*names):
    return lambda r: [r.pop(n) for n in names]


def _set(name, **fields):
    return lambda r: r.__setitem__(name, {**r[name], **fields})


def _unrank(r):
    for n in RANKS:
        r[n] = {**r[n], "subfamily": "ranked"}


@pytest.fixture()
def rebuilt(monkeypatch):
    """Point the module at an edited copy of the catalog, re-take the snapshot
    as the import does, and return what _build_catalog then gives (or raises)."""
    def build(edit):
        catalog = dict(OPERATOR_ROSTER)
        edit(catalog)
        monkeypatch.setattr(sieve, "OPERATOR_ROSTER", catalog)
        monkeypatch.setattr(sieve, "_FILTRATION_SOURCE_NAMES", frozenset(sieve.filtration_source_names()))
        return sieve._build_catalog()
    return build


@pytest.mark.parametrize("edit, message", [
    (_drop("comparison_gt_scalar"), "comparison_gt_scalar is not part of the filtration source set"),
    (_set("comparison_gt_scalar", subfamily="relational"), "comparison_gt_scalar is not a scalar comparison function"),
    (_set("comparison_le_scalar", family="numerical", subfamily="boolean"),
     "comparison_le_scalar is not a scalar comparison function"),
    (_unrank, "missing required rank source functions"),
    (_drop("comparison_eq"), "comparison_eq is not part of the filtration source set"),
    (_set("comparison_not", subfamily="predicate"), "comparison_not is not a boolean comparison function"),
    (_set("comparison_or", family="boolean"), "comparison_or is not a boolean comparison function"),
], ids=["no-gt", "gt-relational", "le-other-family", "no-rank", "no-eq", "not-predicate", "or-family"])
def test_drift_fails_naming_the_operator(rebuilt, edit, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        rebuilt(edit)


def test_checks_run_in_table_order(rebuilt):
    # Both the first comparison and comparison_eq are gone: the first check to fail names gt.
    with pytest.raises(RuntimeError, match="^comparison_gt_scalar "):
        rebuilt(_drop("comparison_eq", "comparison_gt_scalar"))
    # A missing eq is found only after the rank checks passed.
    with pytest.raises(RuntimeError, match="^missing required rank"):
        rebuilt(lambda r: (_unrank(r), r.pop("comparison_eq")))


def test_source_set_membership_by_family_or_subfamily(rebuilt):
    def edit(r):
        r["comparison_eq"] = {**r["comparison_eq"], "family": "boolean", "subfamily": "anything"}
        r["zz_ranked"] = {"family": "numerical", "subfamily": "rank"}
        r["zz_rank_family"] = {"family": "rank", "subfamily": "other"}
        r["zz_bare"] = {"name": "zz_bare"}               # no family, no subfamily: no match
    table = rebuilt(edit)
    names = sieve.filtration_source_names()
    assert {"comparison_eq", "zz_ranked", "zz_rank_family"} <= set(names) and "zz_bare" not in names
    assert sieve.rank_source_names() == tuple(sorted(RANKS + ("zz_ranked",)))
    assert table[8]["source_names"] == sorted(RANKS + ("zz_ranked",))
    assert table[7]["source_names"] == ["comparison_eq"]


def test_operator_removed_after_import(monkeypatch):
    catalog = dict(OPERATOR_ROSTER)
    del catalog["collection_rank"]
    monkeypatch.setattr(sieve, "OPERATOR_ROSTER", catalog)
    assert "collection_rank" not in sieve.filtration_source_names()
    with pytest.raises(RuntimeError, match="^missing required filtration source function collection_rank$") as info:
        sieve._require_function("collection_rank")
    assert isinstance(info.value.__cause__, KeyError)
    with pytest.raises(KeyError):
        sieve.rank_source_names()


# ---------------------------------------------------------------- the import itself

def _run(code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    python_dir = pathlib.Path(sieve.__file__).resolve().parents[1]
    env["PYTHONPATH"] = os.pathsep.join([str(python_dir), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=60)


def test_drifted_catalog_fails_the_import_and_a_later_import_starts_again():
    proc = _run("""
        import sys
        from tallowmere._operator_roster import OPERATOR_ROSTER
        saved = OPERATOR_ROSTER["comparison_not"]
        OPERATOR_ROSTER["comparison_not"] = {**saved, "subfamily": "predicate"}
        try:
            import tallowmere._sieve_roster
        except RuntimeError as exc:
            print("failed:", exc)
        assert "tallowmere._sieve_roster" not in sys.modules
        OPERATOR_ROSTER["comparison_not"] = saved
        import tallowmere._sieve_roster as s
        print(len(s.SIEVE_ROSTER))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["failed: comparison_not is not a boolean comparison function", "16"]


def test_catalog_without_the_table_is_an_import_error():
    proc = _run("""
        import tallowmere._operator_roster as r
        del r.OPERATOR_ROSTER
        try:
            import tallowmere._sieve_roster
        except ImportError as exc:
            print(type(exc).__name__, exc)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == \
        "ImportError cannot import name 'OPERATOR_ROSTER' from 'tallowmere._operator_roster'"
