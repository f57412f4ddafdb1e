"""Process configuration: what the import binds, and `configure`."""

from __future__ import annotations

import pytest

import tallowmere.skills
import tallowmere.sync
from tallowmere import auth

OPTIONS = "auto_heartbeat, data_dir, server_url, valid_universe_id"


def test_import_binds_the_host_modules_and_the_defaults(enrol):
    assert enrol.auth is auth
    assert enrol.list_skills is tallowmere.skills.list_skills
    assert enrol.CURRENT_PLATFORM == tallowmere.sync.CURRENT_PLATFORM
    assert enrol.DEFAULT_VALID_UNIVERSE_ID == "hltop100"
    assert enrol._VALID_OPTIONS == {"auto_heartbeat": bool, "data_dir": str, "server_url": str,
                                    "valid_universe_id": str}
    assert enrol.logger.name == "tallowmere.bot_enrolment"
    default_url = enrol.DEFAULT_SERVER_URL
    assert default_url.startswith("https://") and auth._validate_server_url(default_url) == default_url


@pytest.mark.parametrize(
    "prepare, expect",
    [
        ('sys.modules["tallowmere.skills"] = types.ModuleType("tallowmere.skills")',
         "ImportError cannot import name 'list_skills' from 'tallowmere.skills'"),
        ("""
class Broken(types.ModuleType):
    def __getattr__(self, name):
        raise RuntimeError("sync module broken")
sys.modules["tallowmere.sync"] = Broken("tallowmere.sync")
""", "RuntimeError sync module broken"),
    ],
    ids=["skill module without list_skills", "sync module failing"],
)
def test_a_failed_host_import_fails_the_import_with_that_error(isolated, prepare, expect):
    proc = isolated(
        "import sys, types\n" + prepare + """
try:
    import tallowmere.bot_enrolment
except Exception as exc:
    print(type(exc).__name__, exc)
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expect


def test_fresh_import_state(isolated):
    out = isolated("import tallowmere.bot_enrolment as b, threading; "
                   "print(b._config, b._auth_manager, threading.active_count())")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ("{'auto_heartbeat': True, 'data_dir': '~/.tallowmere/', "
                                  "'server_url': 'https://api.tallowmere.invalid', 'valid_universe_id': ''} None 1")


@pytest.mark.parametrize("kwargs, message", [
    ({"bogus": 1}, f"Unknown configuration option: 'bogus'. Valid options: {OPTIONS}"),
    ({"auto_heartbeat": 1}, "Option 'auto_heartbeat' expects bool, got int."),
    ({"data_dir": None}, "Option 'data_dir' expects str, got NoneType."),
    ({"server_url": None}, "Option 'server_url' expects str, got NoneType."),
    ({"valid_universe_id": None}, "Option 'valid_universe_id' expects str, got NoneType."),
    ({"auto_heartbeat": None}, "Option 'auto_heartbeat' expects bool, got NoneType."),
    ({"data_dir": ""}, "data_dir cannot be empty."),
    ({"valid_universe_id": "   "}, "valid_universe_id cannot be empty."),
    ({"valid_universe_id": "."}, "valid_universe_id must be a single safe path segment."),
    ({"valid_universe_id": " .. "}, "valid_universe_id must be a single safe path segment."),
    ({"valid_universe_id": "a/b"}, "valid_universe_id must be a single safe path segment."),
    ({"valid_universe_id": "a\\b"}, "valid_universe_id must be a single safe path segment."),
    ({"valid_universe_id": "a\0b"}, "valid_universe_id must be a single safe path segment."),
])
def test_refused_options_leave_the_value_in_place(enrol, kwargs, message):
    before = dict(enrol._config)
    with pytest.raises(ValueError) as err:
        enrol.configure(**kwargs)
    assert str(err.value) == message
    assert enrol._config == before


class Text(str):
    pass


@pytest.mark.parametrize("name, value, stored", [
    ("data_dir", "   ", "   "),
    ("data_dir", "~/rel/../x", "~/rel/../x"),
    ("valid_universe_id", "  u..v  ", "u..v"),
    ("valid_universe_id", "a b", "a b"),
    ("auto_heartbeat", False, False),
    ("server_url", "http://127.0.0.1:8080/api//", "http://127.0.0.1:8080/api"),
    ("data_dir", Text("sub"), "sub"),
])
def test_accepted_options_are_stored_in_the_shared_mapping(enrol, name, value, stored):
    held = enrol._config
    assert enrol.configure(**{name: value}) is None
    assert enrol._config is held and held[name] == stored


def test_options_are_taken_in_order_and_a_failure_keeps_the_earlier_ones(enrol):
    enrol.configure()
    with pytest.raises(ValueError, match="^Unknown configuration option: 'nope'"):
        enrol.configure(data_dir="/first", nope=1, valid_universe_id="never")
    assert enrol._config["data_dir"] == "/first" and enrol._config["valid_universe_id"] == ""


@pytest.mark.parametrize("url, message", [
    ("http://example.com", "must use https unless it names a loopback host"),
    # A refusal never quotes a password, whatever else is wrong with the URL.
    ("http://admin:hunter2@example.com", "^server_url must not carry credentials$"),
    ("ftp://admin:hunter2@example.com", "^server_url must not carry credentials$"),
    ("https://:hunter2@example.com:99999", "^server_url must not carry credentials$"),
    # The URL split's own errors quoted the location or the first [...] of it.
    ("https://admin:[hunter2]@example.com", "^server_url must not carry credentials$"),
    ("https://admin:hunter2\uff20x@example.com", "^server_url must not carry credentials$"),
])
def test_the_server_url_validation_decides_and_its_error_passes_unchanged(enrol, url, message):
    before = enrol._config["server_url"]
    with pytest.raises(ValueError, match=message):
        enrol.configure(server_url=url)
    assert enrol._config["server_url"] == before


def test_positional_arguments_are_refused(enrol):
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        enrol.configure("data_dir")
