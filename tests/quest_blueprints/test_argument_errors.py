"""The shared signal transport (made on first use) refuses a mismatched
request without quoting its bearer header."""

from __future__ import annotations

from refusal_kit import SECRET, assert_quiet_refusal

import tallowmere.quest_blueprints as blueprints


def test_shared_transport_refuses_without_headers(monkeypatch):
    monkeypatch.setattr(blueprints, "_resolve_signal_service_url", lambda: "http://127.0.0.1:9")
    monkeypatch.setattr(blueprints, "_get_submission_token", lambda: SECRET)
    client = blueprints._build_signal_service_client()
    transport = client._client
    assert type(transport).__name__ == "_SharedSignalTransport"
    headers = {"Authorization": f"Bearer {SECRET}"}
    for name, call in (
        ("post", lambda: transport.post("http://127.0.0.1:9/x", json={}, headers=headers, timeout=3)),
        ("get", lambda: transport.get("http://127.0.0.1:9/x", headers, 3)),
        ("request", lambda: transport.request("GET", "http://127.0.0.1:9/x", None, headers, 3)),
    ):
        assert_quiet_refusal(call, name)
