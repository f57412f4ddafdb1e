"""The local server application's fixture-mode guard."""

from __future__ import annotations

import pytest

from tallowmere.local_server import app


@pytest.mark.parametrize("url, shown", [
    ("https://user:S3cretPw@platform.example/api", "'https://***@platform.example/api'"),
    ("http://S3cretPw@10.0.0.1:8000/api", "'http://***@10.0.0.1:8000/api'"),
    ("https://u:S3cret@Pw@platform.example/api", "'https://***@platform.example/api'"),
    ("https://platform.example/api", "'https://platform.example/api'"),
    ("http://[::1/api", "'http://[::1/api'"),
])
def test_a_refused_signal_service_url_shows_no_credentials(monkeypatch, url, shown):
    monkeypatch.setenv(app.E2E_SIMULATION_ENV, "1")
    monkeypatch.setenv(app.SIGNAL_SERVICE_URL_ENV, url)
    with pytest.raises(RuntimeError) as err:
        app.fixture_simulation_enabled()
    assert str(err.value).endswith("got " + shown) and "S3cret" not in str(err.value)
