"""Era YAML files against alias bombs and values of the wrong type."""

from __future__ import annotations

import datetime
import os
import time

import pytest
import yaml

import tallowmere.cycle_charter as cc

from .test_charter_yaml import REQUIRED, write


@pytest.fixture()
def eras_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(cc, "_ERAS_DIR", tmp_path)
    return tmp_path


def bomb(levels, fan=10):
    lines = ["a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    for i in range(1, levels + 1):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * fan) + "]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("read", [cc.cli_load, cc.CycleCharter.from_yaml, cc._load_yaml_mapping])
def test_nested_aliases_past_the_budget_are_refused_before_anything_reads_them(tmp_path, capsys, read):
    path = write(tmp_path, "bomb.yaml", bomb(7))
    start = time.monotonic()
    with pytest.raises(ValueError) as info:
        read(str(path))
    assert time.monotonic() - start < 2
    assert str(info.value) == "YAML aliases expand the document by 123456770 nodes; at most 10000 are allowed"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("read", [cc.cli_load, cc.CycleCharter.from_yaml, cc._load_yaml_mapping])
def test_a_recursive_alias_does_not_let_a_bomb_beside_it_through(tmp_path, capsys, read):
    path = write(tmp_path, "bomb.yaml", "loop: &loop [1, *loop]\n" + bomb(7))
    with pytest.raises(ValueError) as info:
        read(str(path))
    # measured before any reader walks it: the whole bomb, the cycle's repetitions left out
    assert str(info.value) == "YAML aliases expand the document by 123456770 nodes; at most 10000 are allowed"
    assert capsys.readouterr().out == ""


def test_a_recursive_alias_alone_is_left_to_the_readers(tmp_path):
    path = write(tmp_path, "loop.yaml", yaml.safe_dump(REQUIRED) + "loop: &loop [1, *loop]\n")
    data = cc._load_yaml_mapping(str(path))
    assert data["loop"][1] is data["loop"]
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        cc.cli_load(str(path))


def test_the_budget_applies_to_era_files_too(eras_dir):
    write(eras_dir, "era_12.yaml", bomb(6))
    with pytest.raises(ValueError, match="^YAML aliases expand the document by "):
        cc._load_era_from_yaml(12)


def test_ordinary_aliases_are_fine(tmp_path):
    text = yaml.safe_dump(REQUIRED) + "shared: &s {fee_bps: 2.0}\nagain: [*s, *s, *s]\n" + bomb(2)
    data = cc._load_yaml_mapping(str(write(tmp_path, "ok.yaml", text)))
    assert data["again"] == [{"fee_bps": 2.0}] * 3


def era_file(eras_dir, name="era_12.yaml", **changes):
    data = {**REQUIRED, **changes}
    write(eras_dir, name, data)
    return eras_dir / name


@pytest.mark.parametrize("field, value, want", [
    ("max_depth", float("nan"), "a positive integer"),
    ("max_depth", "5", "a positive integer"),
    ("max_depth", [5], "a positive integer"),
    ("max_depth", -1, "a positive integer"),
    ("max_depth", 0, "a positive integer"),
    ("max_node_count", True, "a positive integer"),
    ("max_node_count", 2.0, "a positive integer"),
    ("base_rate", "0.01", "a finite number"),
    ("base_rate", float("nan"), "a finite number"),
    ("tallow_price", float("inf"), "a finite number"),
    ("tallow_price", None, "a finite number"),
    ("tallow_price", False, "a finite number"),
    ("tallow_price", 10 ** 400, "a finite number"),
    ("base_rate", -(10 ** 309), "a finite number"),
    ("signal_is_start", "soon", "a date"),
    ("strategy_os_end", 20250301, "a date"),
    ("era_id", "12", "an integer"),
])
def test_fields_of_the_wrong_type_are_refused(eras_dir, field, value, want):
    path = era_file(eras_dir, **{field: value})
    with pytest.raises(ValueError) as info:
        cc._load_era_from_yaml(12)
    assert str(info.value) == f"Era YAML {path} field '{field}' must be {want}, got {value!r}"


def test_dates_written_as_text_become_dates(eras_dir):
    era_file(eras_dir, signal_is_start="2024-01-01", strategy_os_end="2025-03-01T09:30:00")
    record = cc._load_era_from_yaml(12)
    assert record.signal_is_start == datetime.date(2024, 1, 1)
    assert record.strategy_os_end == datetime.datetime(2025, 3, 1, 9, 30)
    assert isinstance(cc._load_era_from_yaml(12).base_rate, float)


@pytest.mark.parametrize("requested", [12, "12"])
def test_a_file_must_declare_the_era_it_is_found_for(eras_dir, requested):
    path = era_file(eras_dir, era_id=99)
    with pytest.raises(ValueError) as info:
        cc._load_era_from_yaml(requested)
    assert str(info.value) == f"Era YAML {path} declares era_id 99; expected 12"


def test_a_named_era_file_has_no_number_to_compare(eras_dir):
    era_file(eras_dir, name="era_night.yaml", era_id=99)
    assert cc._load_era_from_yaml("night").era_id == 99


def test_from_yaml_still_returns_the_file_as_written(tmp_path):
    path = write(tmp_path, "e.yaml", {**REQUIRED, "max_depth": "5", "signal_is_start": "2024-01-01"})
    data = cc.CycleCharter.from_yaml(str(path))
    assert data["max_depth"] == "5" and data["signal_is_start"] == "2024-01-01"


@pytest.mark.parametrize("read", [cc.cli_load, cc.CycleCharter.from_yaml, cc._load_yaml_mapping])
def test_a_descriptor_number_is_no_path(read):
    # open() takes an int as a descriptor: the readers parsed and closed a
    # descriptor the process holds (here a pipe) instead of refusing it.
    import os

    r, w = os.pipe()
    os.write(w, yaml.safe_dump(REQUIRED).encode())
    os.close(w)
    try:
        with pytest.raises(TypeError, match="^expected str, bytes or os.PathLike object, not int$"):
            read(r)
        os.fstat(r)  # still open
    finally:
        os.close(r)


@pytest.mark.parametrize("extra, key, prefix", [
    ("max_depth: 99\n", "max_depth", "max_depth:"),  # the field again, after the dumped ones
    ("extra:\n  a: 1\n  b: 2\n  a: 3\n", "a", "  a:"),
], ids=["field", "nested"])
@pytest.mark.parametrize("read", [cc.cli_load, cc.CycleCharter.from_yaml, cc._load_yaml_mapping])
def test_a_key_repeated_in_one_mapping_is_refused(tmp_path, capsys, read, extra, key, prefix):
    """The loader kept the last of two equal keys: a file listing max_depth
    twice was read with the second, the first dropped without a word."""
    text = yaml.safe_dump(REQUIRED) + extra
    lines = text.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith(prefix)) + 1
    path = write(tmp_path, "dup.yaml", text)
    with pytest.raises(yaml.constructor.ConstructorError) as info:
        read(str(path))
    assert info.value.problem == f"found duplicate key {key!r} (first on line {first})"
    assert info.value.problem_mark.line + 1 == len(lines) and capsys.readouterr().out == ""


def test_a_key_repeated_in_an_era_file_is_refused_and_merges_may_override(eras_dir):
    write(eras_dir, "era_12.yaml", yaml.safe_dump(REQUIRED) + "max_depth: 6\n")
    with pytest.raises(yaml.constructor.ConstructorError, match="found duplicate key 'max_depth'"):
        cc.load_cycle_charter_from_yaml(12)
    # a merge's keys are the ones a mapping may state again
    text = yaml.safe_dump({k: v for k, v in REQUIRED.items() if k != "max_depth"})
    write(eras_dir, "era_12.yaml", "base: &base {max_depth: 3, x: 1}\n" + text.replace(
        "max_node_count:", "limits:\n  <<: *base\n  max_depth: 7\nmax_node_count:"))
    data = cc._load_yaml_mapping(str(eras_dir / "era_12.yaml"))
    assert data["limits"] == {"max_depth": 7, "x": 1}


@pytest.mark.parametrize("make, error", [
    (os.mkfifo, "Not a regular file"),  # nobody writes it: the read waited for good
    (lambda p: os.symlink("/dev/zero", p), "Not a regular file"),
    (os.mkdir, "Is a directory"),
])
@pytest.mark.parametrize("read", [cc.cli_load, cc.CycleCharter.from_yaml, cc._load_yaml_mapping])
def test_a_yaml_path_that_is_no_regular_file_is_refused_at_once(tmp_path, capsys, make, error, read):
    path = tmp_path / "era.yaml"
    make(str(path))
    with pytest.raises(OSError) as info:
        read(str(path))
    assert info.value.strerror == error and info.value.filename == str(path)
    assert capsys.readouterr().out == ""


def test_a_parse_error_still_names_the_file(tmp_path):
    path = write(tmp_path, "broken.yaml", "a: [1\n")
    with pytest.raises(yaml.YAMLError, match=f'in "{path}", line 1'):
        cc._load_yaml_mapping(str(path))


@pytest.mark.parametrize("read", [cc.cli_load, cc.CycleCharter.from_yaml, cc._load_yaml_mapping,
                                  lambda path: cc.load_cycle_charter_from_yaml(12)])
def test_a_file_nested_deeper_than_the_reader_follows_is_refused_naming_it(eras_dir, capsys, read):
    # The reader recurses per level: such a file ended in a bare RecursionError.
    path = write(eras_dir, "era_12.yaml", yaml.safe_dump(REQUIRED) + "deep:\n" + "- " * 1500 + "1\n")
    with pytest.raises(ValueError) as info:
        read(str(path))
    assert str(info.value) == f"YAML file {path} nests too deeply to be read"
    assert isinstance(info.value.__cause__, RecursionError) and capsys.readouterr().out == ""
