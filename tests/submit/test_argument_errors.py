"""Refused calls of the submission client and the bearer-URL check do not
quote the token, URLs or headers handed to them."""

from __future__ import annotations

import pytest

from refusal_kit import SECRET, assert_quiet_refusal

import tallowmere._wire_shield as wire_shield
import tallowmere.submit as submit

BEARER = {"Authorization": f"Bearer {SECRET}"}


@pytest.fixture
def client():
    made = submit.SignalServiceClient("http://127.0.0.1:9", SECRET)
    yield made
    made.close()


def test_module_functions_refuse_without_values():
    cases = [
        ("_request_json", lambda: submit._request_json("GET", "/e", SECRET, f"https://{SECRET}.invalid", None, None, 7)),
        ("_join_url", lambda: submit._join_url(f"https://{SECRET}.invalid", "/e", token=SECRET)),
        ("validate_bearer_transport_url", lambda: wire_shield.validate_bearer_transport_url(f"https://u:{SECRET}@h/", 1)),
    ]
    for name, call in cases:
        assert_quiet_refusal(call, name)


def test_client_methods_refuse_without_headers(client):
    message = assert_quiet_refusal(
        lambda: client._transport_request("POST", "http://127.0.0.1:9/x", BEARER, b"{}", 5), "_transport_request"
    )
    assert message.endswith("Invoked with: <SignalServiceClient>, <str>, <str>, <dict>, <bytes>, <int>")
    assert_quiet_refusal(lambda: client._canonical_request("GET", "/e", headers=BEARER), "_canonical_request")


def test_valid_calls_unchanged():
    assert submit._join_url("http://h/", "/e") == "http://h/e"
    assert wire_shield.validate_bearer_transport_url("https://h/") == "https://h/"
