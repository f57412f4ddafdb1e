"""The vocabulary loader and the vocabulary document checks."""

from __future__ import annotations

import json
import os
import sys
import threading
import types

import pytest

from tallowmere.obfuscation import ObfuscationManager, _validate_valid_universe_id, load_vocabulary

SAFE = "valid_universe_id must be a single safe path segment, got "


def document(uid="100", **overrides):
    doc = {
        "era_id": 3,
        "valid_universe_id": uid,
        "rotations": ["rank"],
        "filtrations": [],
        "reductions": {},
        "features": ["close"],
        "metadata": {"n_instruments": 2500, "t_signal_is": 40, "t_strategy_is": 12,
                     "valid_universe_id": uid, "extra": True},
        "unknown": "kept",
    }
    doc.update(overrides)
    return doc


def write_vocabulary(data_dir, uid, content):
    folder = data_dir / "features" / uid
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "vocabulary.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return path


@pytest.fixture
def onboarding(monkeypatch):
    """Onboarding's module with its process configuration, as the loader finds it."""
    module = types.ModuleType("tallowmere.bot_enrolment")
    module._config = {"auto_heartbeat": True, "data_dir": "~/.tallowmere/",
                      "server_url": "https://api.example.invalid", "valid_universe_id": "999"}
    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", module)
    return module


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


# ------------------------------------------------------------------ universe ids

@pytest.mark.parametrize("given, expected", [
    ("100", "100"), ("  100 \n", "100"), (7, "7"), ("1.5", "1.5"), ("a..b", "a..b"),
    ("a\tb", "a\tb"), ("...", "..."),
])
def test_accepted_universe_ids(given, expected):
    assert _validate_valid_universe_id(given) == expected


@pytest.mark.parametrize("given, shown", [
    ("..", "'..'"), (" . ", "' . '"), ("a/b", "'a/b'"), ("a\\b", "'a\\\\b'"), ("a b", "'a b'"),
    ("it's/x", "\"it's/x\""), ("tab\t/x", "'tab\\t/x'"),
])
def test_unsafe_universe_ids_quote_the_given_value(given, shown):
    with pytest.raises(ValueError) as info:
        _validate_valid_universe_id(given)
    assert str(info.value) == SAFE + shown


def test_a_non_text_unsafe_id_shows_its_plain_form(tmp_path):
    import pathlib
    with pytest.raises(ValueError) as info:
        _validate_valid_universe_id(pathlib.PurePosixPath("a/b"))
    assert str(info.value) == SAFE + "a/b"


class _StripsTo(str):
    """Text whose strip() gives another value, as a subclass may."""

    result = None

    def strip(self, *chars):
        return self.result


def _id_stripping_to(result):
    text = type("Stripped", (_StripsTo,), {"result": result})("id")
    return type("Id", (), {"__str__": lambda self: text})()


@pytest.mark.parametrize("result, error, message", [
    (0, ValueError, "valid_universe_id is required"),
    (5, TypeError, "argument of type 'int' is not iterable"),
])
def test_a_strip_that_gives_no_text_is_tested_as_the_value_it_is(result, error, message):
    with pytest.raises(error) as info:
        _validate_valid_universe_id(_id_stripping_to(result))
    assert str(info.value) == message


@pytest.mark.parametrize("given", [None, "", "   "])
def test_missing_universe_id(given):
    with pytest.raises(ValueError, match="^valid_universe_id is required$"):
        _validate_valid_universe_id(given)


# ------------------------------------------------------------------ load_vocabulary

def test_loading_without_an_id_fails_before_configuration_or_files(monkeypatch):
    exploding = types.ModuleType("tallowmere.bot_enrolment")

    def __getattr__(name):
        raise AssertionError("configuration consulted")
    exploding.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", exploding)
    with pytest.raises(ValueError, match="^valid_universe_id is required$"):
        load_vocabulary()
    with pytest.raises(ValueError, match="^valid_universe_id is required$"):
        load_vocabulary(data_dir="/definitely/not/here")


def test_loads_the_file_of_the_stripped_id_from_the_given_directory(tmp_path):
    write_vocabulary(tmp_path, "100", document())
    assert load_vocabulary(data_dir=str(tmp_path), valid_universe_id=" 100 ") == document()
    assert load_vocabulary(str(tmp_path), "100")["unknown"] == "kept"


def test_without_a_directory_the_configured_one_is_read_at_call_time(onboarding, home, tmp_path):
    write_vocabulary(home / ".tallowmere", "100", document())
    assert load_vocabulary(valid_universe_id=" 100")["era_id"] == 3
    other = tmp_path / "elsewhere"
    write_vocabulary(other, "100", document(rotations=["configured"]))
    onboarding._config["data_dir"] = str(other)
    assert load_vocabulary(valid_universe_id="100")["rotations"] == ["configured"]
    del onboarding._config["data_dir"]  # a missing entry: the default
    assert load_vocabulary(valid_universe_id="100")["rotations"] == ["rank"]


@pytest.mark.parametrize("module", [None, types.ModuleType("tallowmere.bot_enrolment")],
                         ids=["not importable", "no _config"])
def test_without_onboarding_the_default_directory_is_used(monkeypatch, home, module):
    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", module)  # None: import fails
    write_vocabulary(home / ".tallowmere", "5", document("5"))
    assert load_vocabulary(valid_universe_id="5")["valid_universe_id"] == "5"


def test_other_onboarding_failures_propagate(monkeypatch):
    module = types.ModuleType("tallowmere.bot_enrolment")
    module._config = ["not", "a", "mapping"]
    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", module)
    with pytest.raises(AttributeError):
        load_vocabulary(valid_universe_id="1")


def test_onboarding_that_fails_to_load_otherwise_than_by_import_propagates(isolated):
    # Onboarding is there but its own load fails (its sync module is
    # broken): that is no absent onboarding, and the loader must not go on
    # quietly with the default directory.
    proc = isolated(
        """
import sys, types
class Broken(types.ModuleType):
    def __getattr__(self, name):
        raise RuntimeError("sync module broken")
sys.modules["tallowmere.sync"] = Broken("tallowmere.sync")
from tallowmere.obfuscation import load_vocabulary
try:
    load_vocabulary(valid_universe_id="1")
except Exception as exc:
    print(type(exc).__name__, exc)
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "RuntimeError sync module broken"


def test_directory_expansion_and_the_empty_directory(tmp_path, home, monkeypatch, onboarding):
    write_vocabulary(home / "data", "1", document("1"))
    assert load_vocabulary(data_dir="~/data", valid_universe_id="1")["era_id"] == 3
    monkeypatch.chdir(tmp_path)
    write_vocabulary(tmp_path, "2", document("2"))
    # "" is used as given (not replaced by the configured directory): relative to the cwd.
    assert load_vocabulary(data_dir="", valid_universe_id="2")["valid_universe_id"] == "2"


def test_missing_file_names_the_expanded_path(home):
    with pytest.raises(FileNotFoundError) as info:
        load_vocabulary(data_dir="~/nothing/", valid_universe_id="9")
    assert str(info.value) == "Vocabulary file not found: " + os.path.join(
        str(home), "nothing", "features", "9", "vocabulary.json")


@pytest.mark.parametrize("folder, uid", [("", "u\udc80"), ("d\udcff", "9")])
def test_names_of_undecodable_bytes_stay_the_path(tmp_path, folder, uid):
    """A name of undecodable bytes holds a lone surrogate; the missing file's message showed it escaped
    ("\\udc80"), not the path that was looked for."""
    data_dir = os.path.join(str(tmp_path), folder)
    with pytest.raises(FileNotFoundError) as info:
        load_vocabulary(data_dir, uid)
    assert str(info.value) == "Vocabulary file not found: " + os.path.join(data_dir, "features", uid, "vocabulary.json")
    write_vocabulary(tmp_path / folder, uid, {"k": uid})
    assert load_vocabulary(data_dir, uid) == {"k": uid}


def test_any_json_value_is_returned_and_read_errors_pass_through(tmp_path):
    write_vocabulary(tmp_path, "arr", "[1, 2, 3]")
    assert load_vocabulary(str(tmp_path), "arr") == [1, 2, 3]
    write_vocabulary(tmp_path, "bad", "{not json")
    with pytest.raises(json.JSONDecodeError):
        load_vocabulary(str(tmp_path), "bad")
    path = write_vocabulary(tmp_path, "latin", "")
    path.write_bytes(b'{"k": "\xe9"}')
    with pytest.raises(UnicodeDecodeError):
        load_vocabulary(str(tmp_path), "latin")
    (tmp_path / "features" / "dir" / "vocabulary.json").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        load_vocabulary(str(tmp_path), "dir")



@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_only_a_regular_file_is_read(tmp_path, kind):
    # A FIFO would hold the read until a writer comes, a device (a link to
    # /dev/zero) would be read without end: both are refused before reading.
    path = write_vocabulary(tmp_path, "odd", "")
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    else:
        path.symlink_to("/dev/null")
    outcome = []

    def load():
        try:
            outcome.append(load_vocabulary(str(tmp_path), "odd"))
        except Exception as e:  # noqa: BLE001 - handed back to the test thread
            outcome.append(e)

    worker = threading.Thread(target=load, daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():  # a writer that closes at once ends the blocked read
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        worker.join()
        pytest.fail("the loader waited for a writer of a FIFO")
    assert type(outcome[0]) is OSError
    assert str(outcome[0]) == f"Vocabulary file is not a regular file: {path}"


# ------------------------------------------------------------------ ObfuscationManager

def test_manager_exposes_the_document(tmp_path):
    doc = document()
    manager = ObfuscationManager(json.dumps(doc), 7, " 100 ")  # era ids are not compared
    assert manager.get_vocabulary() == doc
    assert manager.get_vocabulary() is manager.get_vocabulary() is manager._vocabulary
    assert manager.get_dimensions() == (2500, 40, 12)
    assert manager.get_valid_universe_id() == "100"
    assert ObfuscationManager._REQUIRED_TOP_KEYS == [
        "era_id", "valid_universe_id", "rotations", "filtrations", "reductions", "features", "metadata"]
    assert ObfuscationManager._REQUIRED_META_KEYS == [
        "n_instruments", "t_signal_is", "t_strategy_is", "valid_universe_id"]


@pytest.mark.parametrize("era_id", [0, -4])
def test_era_id_is_checked_first(era_id):
    with pytest.raises(ValueError, match=f"^era_id must be > 0, got {era_id}$"):
        ObfuscationManager("not json", era_id, "a/b")


def document_without(*keys, meta=()):
    doc = document()
    for k in keys:
        del doc[k]
    for k in meta:
        del doc["metadata"][k]
    return json.dumps(doc)


MISMATCH = "vocabulary_json valid_universe_id does not match requested valid_universe_id="
META_MISMATCH = "vocabulary_json metadata.valid_universe_id does not match requested valid_universe_id="


@pytest.mark.parametrize("text, uid, message", [
    ("[1, 2]", "100", "vocabulary_json missing required key: 'era_id'"),
    ('"text"', "100", "vocabulary_json missing required key: 'era_id'"),
    (document_without("rotations", "features", "era_id"), "100", "vocabulary_json missing required key: 'era_id'"),
    (document_without("features", "metadata"), "100", "vocabulary_json missing required key: 'features'"),
    (json.dumps(document(valid_universe_id=100)), "100", MISMATCH + "'100'"),
    (json.dumps(document(valid_universe_id=" 100")), "100", MISMATCH + "'100'"),
    (json.dumps(document("7", metadata=[1])), "100", MISMATCH + "'100'"),  # top level first
    (json.dumps(document(metadata=[1])), "100", "vocabulary_json missing required key: 'n_instruments'"),
    (document_without(meta=("t_strategy_is",)), "100", "vocabulary_json missing required key: 't_strategy_is'"),
    (json.dumps(document(metadata={**document()["metadata"], "valid_universe_id": "7"})), "100",
     META_MISMATCH + "'100'"),
    (json.dumps(document("it's")), "its", MISMATCH + "'its'"),
])
def test_document_checks_in_order(text, uid, message):
    with pytest.raises(ValueError) as info:
        ObfuscationManager(text, 1, uid)
    assert str(info.value) == message


@pytest.mark.parametrize("text", ["{not json", "", b'{"a": "\xff"}'])
def test_unparsable_text_keeps_the_parse_error_as_cause(text):
    with pytest.raises(ValueError) as info:
        ObfuscationManager(text, 1, "100")
    assert str(info.value).startswith("vocabulary_json is not valid JSON: ")
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value) == "vocabulary_json is not valid JSON: " + str(info.value.__cause__)


@pytest.mark.parametrize("text", ["[" * 100000, '{"metadata": ' * 50000, b"[" * 100000])
def test_text_nested_past_the_parser_is_not_valid_json(text):
    with pytest.raises(ValueError) as info:
        ObfuscationManager(text, 1, "100")
    assert str(info.value) == "vocabulary_json is not valid JSON: " + str(info.value.__cause__)
    assert isinstance(info.value.__cause__, RecursionError)


@pytest.mark.parametrize("value, expected", [
    (2500.9, 2500), ("2500", 2500), (" -3 ", -3), (2500, 2500), (True, 1), (0, 0), (-5, -5), (-2.7, -2),
])
def test_dimension_conversion(value, expected):
    meta = {**document()["metadata"], "n_instruments": value}
    manager = ObfuscationManager(json.dumps(document(metadata=meta)), 1, "100")
    assert manager.get_dimensions()[0] == expected and type(manager.get_dimensions()[0]) is int


@pytest.mark.parametrize("raw, error", [("null", TypeError), ('"2.5"', ValueError), ("NaN", ValueError),
                                        ("Infinity", OverflowError), ("[1]", TypeError)])
def test_unconvertible_dimensions_raise_the_conversions_error(raw, error):
    text = json.dumps(document()).replace('"t_signal_is": 40', f'"t_signal_is": {raw}')
    with pytest.raises(error):
        ObfuscationManager(text, 1, "100")


def test_a_failed_conversion_leaves_an_existing_manager_whole():
    manager = ObfuscationManager(json.dumps(document()), 1, "100")
    before = manager.get_vocabulary()
    meta = {**document("200")["metadata"], "t_strategy_is": None}
    with pytest.raises(TypeError):
        manager.__init__(json.dumps(document("200", metadata=meta)), 1, "200")
    assert manager.get_vocabulary() is before
    assert (manager.get_valid_universe_id(), manager.get_dimensions()) == ("100", (2500, 40, 12))
