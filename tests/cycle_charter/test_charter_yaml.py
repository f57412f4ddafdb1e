"""Era YAML files: checking, loading by era id, printing as JSON."""

from __future__ import annotations

import json
import os
import pathlib
import threading

import pytest
import structlog.testing
import yaml

import tallowmere.cycle_charter as cc

REQUIRED = dict(
    era_id=12, frequency="1h", signal_is_start="2024-01-01", signal_os_start="2024-06-01",
    strategy_is_start="2024-09-01", strategy_os_start="2025-01-01", strategy_os_end="2025-03-01",
    base_rate=0.01, factor_model_version_ids=[1], pnl_engines=[], signal_pools=[], strategy_pools=[],
    quality_score_preset="q", max_depth=5, max_node_count=50, annualization_factor=8760,
    returns_feature_hash="ret", useful_multiplier=1.0, strategy_useful_multiplier=1.0, tallow_price=0.2,
    allowed_cost_engines=[],
)


@pytest.fixture()
def eras_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(cc, "_ERAS_DIR", tmp_path)
    return tmp_path


def write(directory: pathlib.Path, name: str, data) -> pathlib.Path:
    path = directory / name
    path.write_text(data if isinstance(data, str) else yaml.safe_dump(data))
    return path


def test_eras_directory_ships_inside_the_package():
    package = pathlib.Path(cc.__file__).resolve().parent
    assert cc._ERAS_DIR == package / "config" / "eras"
    assert (cc._ERAS_DIR / "era_1.yaml").is_file()


@pytest.mark.parametrize("text, type_name", [("", "NoneType"), ("- 1\n- 2\n", "list"), ("3", "int")])
def test_file_must_hold_a_mapping(tmp_path, text, type_name):
    path = write(tmp_path, "x.yaml", text)
    with pytest.raises(ValueError, match=f"^YAML file must contain a mapping, got {type_name}$"):
        cc._load_yaml_mapping(str(path))


def test_era_files_are_utf8(tmp_path):
    # Bytes that are no UTF-8 are the codec's error; a leading byte order mark is no key.
    bad = tmp_path / "bad.yaml"
    bad.write_bytes(b"name: caf\xe9\n")
    with pytest.raises(UnicodeDecodeError):
        cc._load_yaml_mapping(str(bad))
    marked = tmp_path / "marked.yaml"
    marked.write_bytes("\ufeffname: caf\u00e9\n".encode("utf-8"))
    assert cc._load_yaml_mapping(str(marked)) == {"name": "caf\u00e9"}


def test_yaml_is_read_safely(tmp_path):
    path = write(tmp_path, "x.yaml", "a: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        cc._load_yaml_mapping(str(path))


@pytest.mark.parametrize("era_id", ["../era_1", "a/b", "a\\b", "..", ".", "", " 1", 1.5, None, True])
def test_era_id_must_be_a_safe_file_name_part(eras_dir, era_id):
    with pytest.raises(ValueError, match="^era_id must be an integer or a single safe path segment, got "):
        cc.load_cycle_charter_from_yaml(era_id)


def test_missing_era_file(eras_dir):
    with pytest.raises(FileNotFoundError) as info:
        cc._load_era_from_yaml(12)
    assert str(info.value) == f"Era YAML not found: {eras_dir / 'era_12.yaml'}"


@pytest.mark.parametrize("era_id", ["x" * 300, 10**300], ids=["text", "integer"])
def test_an_era_id_too_long_for_a_file_name_is_a_missing_file(eras_dir, era_id):
    with pytest.raises(FileNotFoundError) as info:
        cc.load_cycle_charter_from_yaml(era_id)
    assert str(info.value) == f"Era YAML not found: {eras_dir / f'era_{era_id}.yaml'}"


def test_an_era_id_of_bytes_that_are_no_utf8_names_its_file(eras_dir):
    # the name the system gives a file whose name holds the byte 0xff
    with pytest.raises(FileNotFoundError) as info:
        cc.load_cycle_charter_from_yaml("x\udcff")
    assert str(info.value) == f"Era YAML not found: {eras_dir}/era_x\\udcff.yaml"
    (eras_dir / "era_x\udcff.yaml").write_text(yaml.safe_dump(REQUIRED))
    assert (eras_dir / b"era_x\xff.yaml".decode("utf-8", "surrogateescape")).is_file()
    assert cc.load_cycle_charter_from_yaml("x\udcff").era_id == 12



def _make_directory(path, elsewhere):
    path.mkdir()


def _make_fifo(path, elsewhere):
    os.mkfifo(path)  # no writer: opening it to read would block for good


def _make_dangling_link(path, elsewhere):
    path.symlink_to(elsewhere / "gone.yaml")


def _make_link_to_directory(path, elsewhere):
    path.symlink_to(elsewhere, target_is_directory=True)


@pytest.mark.parametrize("make", [_make_directory, _make_fifo, _make_dangling_link, _make_link_to_directory],
                         ids=["directory", "fifo", "dangling link", "link to a directory"])
def test_an_era_file_that_is_no_regular_file_is_a_missing_file(eras_dir, tmp_path_factory, make):
    path = eras_dir / "era_12.yaml"
    make(path, tmp_path_factory.mktemp("elsewhere"))
    outcome = []

    def load():
        try:
            cc.load_cycle_charter_from_yaml(12)
        except BaseException as exc:  # noqa: BLE001 - checked below
            outcome.append(exc)

    worker = threading.Thread(target=load, daemon=True)
    worker.start()
    worker.join(timeout=30)
    if worker.is_alive():  # blocked opening the FIFO: give it a writer so the thread ends
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        worker.join()
        pytest.fail("the loader opened a FIFO instead of refusing it")
    (error,) = outcome
    assert type(error) is FileNotFoundError and str(error) == f"Era YAML not found: {path}"


def test_an_era_file_reached_through_a_link_loads(eras_dir, tmp_path_factory):
    target = write(tmp_path_factory.mktemp("elsewhere"), "real.yaml", REQUIRED)
    (eras_dir / "era_12.yaml").symlink_to(target)
    assert cc.load_cycle_charter_from_yaml(12).era_id == 12

def test_from_yaml_checks_in_order(tmp_path):
    path = write(tmp_path, "e.yaml", {**REQUIRED, "extra_key": 1})
    data = cc.CycleCharter.from_yaml(str(path))
    assert data["extra_key"] == 1 and "state" not in data
    state = write(tmp_path, "s.yaml", {"state": "active", "pools": []})
    with pytest.raises(ValueError) as info:
        cc.CycleCharter.from_yaml(str(state))
    assert str(info.value) == (
        f"YAML {state} contains 'state' field; lifecycle state is API-managed (POST /era/{{id}}/transition), "
        "not YAML-authored. Remove 'state' from the YAML and use the lifecycle endpoints.")
    pools = write(tmp_path, "p.yaml", {"pools": []})
    with pytest.raises(ValueError) as info:
        cc.CycleCharter.from_yaml(str(pools))
    assert str(info.value) == f"YAML {pools} uses removed top-level 'pools'; use 'signal_pools' and 'strategy_pools'"
    lacking = {k: v for k, v in REQUIRED.items() if k not in ("tallow_price", "base_rate")}
    with pytest.raises(ValueError) as info:
        cc.CycleCharter.from_yaml(str(write(tmp_path, "m.yaml", lacking)))
    assert str(info.value) == "Missing required fields in YAML: ['base_rate', 'tallow_price']"
    no_frequency = {k: v for k, v in REQUIRED.items() if k != "frequency"}
    with pytest.raises(ValueError, match=r"^Missing required fields in YAML: \['frequency'\]$"):
        cc.CycleCharter.from_yaml(str(write(tmp_path, "f.yaml", no_frequency)))
    assert cc._missing_required_yaml_fields({**REQUIRED, "base_rate": None}) == set()


def test_load_era_from_yaml_checks_in_its_own_order(eras_dir):
    lacking = {k: v for k, v in REQUIRED.items() if k != "base_rate"}
    write(eras_dir, "era_12.yaml", {**lacking, "pools": []})
    with pytest.raises(ValueError, match=r"^Missing required fields in YAML: \['base_rate'\]$"):
        cc._load_era_from_yaml(12)
    write(eras_dir, "era_12.yaml", {**REQUIRED, "pools": []})
    with pytest.raises(ValueError, match="uses removed top-level 'pools'"):
        cc._load_era_from_yaml(12)
    write(eras_dir, "era_12.yaml", {**REQUIRED, "state": "active"})
    with pytest.raises(ValueError, match="contains 'state' field"):
        cc._load_era_from_yaml(12)
    write(eras_dir, "era_12.yaml", {**REQUIRED, "not_a_field": 1})
    with pytest.raises(TypeError):
        cc._load_era_from_yaml(12)
    write(eras_dir, "era_night.yaml", REQUIRED)
    record = cc._load_era_from_yaml("night")
    assert record.state == "draft" and record.epoch_start_row == 336


def test_example_era_loads_and_logs():
    with structlog.testing.capture_logs() as logs:
        record = cc.load_cycle_charter_from_yaml(1)
    assert [(e["event"], e["era_id"], e["source"], e["cache_hit"]) for e in logs] == [
        ("cycle_charter.load", 1, "yaml", False)]
    assert record.state == "draft" and record.frequency == "5m" and record.epoch_start_row == 4032
    (pool,) = record.signal_pools
    assert pool.valid_universe_rule_id == 20
    assert cc.valid_universe_id_for_signal_pool(record, "core") == "top200"
    assert [e.params for e in record.pnl_engines] == [{"fee_bps": 2.0}]
    assert [s.default for s in record.transform_pipeline] == ["zscore", "clip3"]
    assert record.feature_evaluation_config.quantile.n_buckets == 5
    assert cc.load_cycle_charter_from_yaml(1) is not record  # no cache on this road


def test_cli_load_prints_json_with_dates_as_text(capsys):
    cc.cli_load(str(cc._ERAS_DIR / "era_1.yaml"))
    out = capsys.readouterr().out
    assert out.endswith("}\n") and '\n  "era_id": 1,' in out
    data = json.loads(out)
    assert data["signal_is_start"] == "2024-01-01" and list(data)[:2] == ["era_id", "frequency"]


# The load fails with the ImportError of `from module import name` for a missing
# logging library, constants module or name, and with a dependency's own error
# when it is there but fails to load; a missing YAML reader does not stop it.
LOAD_FAILURES = [
    ("no logging library", "sys.modules['structlog'] = None",
     "ModuleNotFoundError import of structlog halted; None in sys.modules"),
    ("constants lack a name", "import tallowmere.utils.constants as c; del c.MINUTES_PER_YEAR",
     "ImportError cannot import name 'MINUTES_PER_YEAR' from 'tallowmere.utils.constants'"),
    ("broken constants module", "sys.meta_path.insert(0, Broken('tallowmere.utils.constants'))",
     "RuntimeError dependency broken"),
    ("no YAML reader", "sys.modules['yaml'] = None", "loaded"),
]


@pytest.mark.parametrize("prepare, expected", [c[1:] for c in LOAD_FAILURES], ids=[c[0] for c in LOAD_FAILURES])
def test_load_fails_with_the_dependencys_own_error(load_outcome, prepare, expected):
    assert load_outcome("tallowmere.cycle_charter", prepare, broken="dependency broken") == expected