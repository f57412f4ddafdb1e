"""The local server application's fixture-mode guard."""

from __future__ import annotations

import pytest

from tallowmere.local_server import app


@pytest.mark.parametrize("url, shown", [
    ("https://user:S3cretPw@platform.example/api", "'https://***@platform.example/api'"),
    ("http://S3cretPw@10.0.0.1:8000/api", "'http://***@10.0.0.1:8000/api'"),
    ("https://u:S3cret@Pw@platform.example/api", "'https://***@platform.example/api'"),
    ("u:S3cretPw@10.0.0.1/?next=http://x", "'***@10.0.0.1/?next=http://x'"),
    ("https://platform.example/api", "'https://platform.example/api'"),
    ("http://[::1/api", "'http://[::1/api'"),
])
def test_a_refused_signal_service_url_shows_no_credentials(monkeypatch, url, shown):
    monkeypatch.setenv(app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(app.SIGNAL_SERVICE_URL_ENV, url)
    with pytest.raises(RuntimeError) as err:
        app.fixture_simulation_enabled()
    assert str(err.value).endswith("got " + shown) and "S3cret" not in str(err.value)


LOOPBACK = "http://127.0.0.1:9/api"


@pytest.mark.parametrize("mode, url, auth, enabled", [
    (None, LOOPBACK, "1", False), ("", LOOPBACK, "1", False), ("0", LOOPBACK, "1", False),
    ("off", LOOPBACK, "1", False), ("2", LOOPBACK, "1", False),
    ("1", LOOPBACK, "1", True), (" TRUE ", LOOPBACK, "1", True), ("Yes", LOOPBACK, "1", True),
    ("on", LOOPBACK, "1", True),
    ("1", "http://localhost:1", "1", True), ("1", "http://[::1]:9", "1", True), ("1", "http://127.5.5.5", "1", True),
    # A switch that is off asks nothing of the other two.
    ("0", "https://platform.example", None, False),
])
def test_fixture_mode_switch(monkeypatch, mode, url, auth, enabled):
    for name, value in ((app.E2E_SIMULATION_ENV, mode), (app.SIGNAL_SERVICE_URL_ENV, url), (app.FIXTURE_AUTH_ENV, auth)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert app.fixture_simulation_enabled() is enabled


@pytest.mark.parametrize("url", [
    None, "", "https://127.0.0.1", "ftp://127.0.0.1", "127.0.0.1:9", "http:///127.0.0.1", "http://0.0.0.0",
    # Names and forms that only look like loopback: the host is another one.
    "http://127.0.0.1@platform.example", "http://platform.example#@127.0.0.1", "http://localhost.platform.example",
    "http://127.0.0.1.nip.io", "http://127.0.0.1\\@platform.example",
])
@pytest.mark.parametrize("auth", ["1", None])
def test_fixture_mode_refused_where_a_real_service_may_be_reached(monkeypatch, url, auth):
    monkeypatch.setenv(app.E2E_SIMULATION_ENV, "1")
    if url is None:
        monkeypatch.delenv(app.SIGNAL_SERVICE_URL_ENV, raising=False)
    else:
        monkeypatch.setenv(app.SIGNAL_SERVICE_URL_ENV, url)
    if auth is None:
        monkeypatch.delenv(app.FIXTURE_AUTH_ENV, raising=False)
    else:
        monkeypatch.setenv(app.FIXTURE_AUTH_ENV, auth)
    with pytest.raises(RuntimeError, match="loopback http:// URL"):
        app.fixture_simulation_enabled()


@pytest.mark.parametrize("auth", [None, "", "0", "off"])
def test_fixture_mode_refused_without_fixture_authentication(monkeypatch, auth):
    monkeypatch.setenv(app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(app.SIGNAL_SERVICE_URL_ENV, LOOPBACK)
    if auth is None:
        monkeypatch.delenv(app.FIXTURE_AUTH_ENV, raising=False)
    else:
        monkeypatch.setenv(app.FIXTURE_AUTH_ENV, auth)
    with pytest.raises(RuntimeError, match="fixture bearer authentication"):
        app.fixture_simulation_enabled()
