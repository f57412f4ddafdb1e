"""`tallowmere.auth` against the stand-in over loopback HTTP: sign-up, login,
refused proofs, token renewal, and that no secret leaves the client."""

from __future__ import annotations

import json
import logging
import socket
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer

from .conftest import KEY

OTHER_KEY = "0x" + "c3" * 32


def test_sign_up_then_login_and_nothing_secret_is_sent(standin, state, caplog):
    caplog.set_level(logging.DEBUG)
    first = auth.AuthManager(KEY, standin.api_url + "/", invite_code=" standin-invite ")
    first.authenticate()
    again = auth.AuthManager(KEY.upper().replace("0X", "0x"), standin.api_url)  # existing wallet, no invite
    again.authenticate()
    assert first.get_wallet_address() == again.get_wallet_address() == first.wallet_address
    assert first.get_wallet_address().startswith("0x") and len(first.get_wallet_address()) == 42
    token = again.get_token()
    assert token and token != first.get_token() and again.get_token_expiry() > 0
    assert httpx.get(standin.api_url + "/era/current", headers={"Authorization": f"Bearer {token}"}).status_code == 200
    secret = first.get_wallet_secret()
    assert isinstance(secret, bytes) and len(secret) == 32 and secret == again.wallet_secret
    assert auth.AuthManager(OTHER_KEY, standin.api_url).wallet_secret != secret
    assert auth.AuthManager(bytes.fromhex(KEY[2:]), standin.api_url).wallet_address == first.wallet_address

    verifier = state.wallets[first.wallet_address]
    sent = b"".join(r.body + repr(r.headers).encode() for r in state.requests)
    for forbidden in (KEY[2:], KEY[2:].upper(), secret.hex()):
        assert forbidden.encode() not in sent
    # The verifier travels once, with the sign-up; logins send only proofs.
    assert sum(verifier.encode() in r.body for r in state.requests) == 1
    text = caplog.text + repr(first) + repr(again)
    for forbidden in (KEY[2:], secret.hex(), token, verifier):
        assert forbidden not in text


@pytest.mark.parametrize("key, invite, error, message", [
    (OTHER_KEY, None, auth.RegistrationError, "no invite code"),
    (OTHER_KEY, "WRONG-CODE", auth.RegistrationError, "invalid_invite"),
])
def test_sign_up_refusals(standin, key, invite, error, message):
    am = auth.AuthManager(key, standin.api_url, invite_code=invite)
    with pytest.raises(error, match=message):
        am.authenticate()
    assert am.get_token() is None


@pytest.mark.parametrize("key", ["0x" + "5a" * 31, "5a" * 33, "0x" + "zz" * 32, b"short", None, 7])
def test_malformed_keys(key):
    with pytest.raises(auth.InvalidKeyError) as err:
        auth.AuthManager(key, "https://platform.example")
    assert isinstance(err.value, ValueError) and isinstance(err.value, auth.AuthError)
    assert "Expected hex string (64 characters) or 32 bytes." in str(err.value)


def test_forged_proofs_and_claimed_addresses_are_refused(standin, manager):
    address = manager.wallet_address
    with httpx.Client(base_url=standin.api_url) as client:
        for proof in ("00" * 32, "é" * 64):
            nonce = client.post("/auth/challenge", json={"address": address}).json()["nonce"]
            forged = client.post("/auth/token", json={"address": address, "nonce": nonce, "proof": proof})
            assert forged.status_code == 401 and forged.json()["reason"] == "invalid_proof"
        lone_surrogate = json.dumps({"address": address, "nonce": nonce, "proof": "\ud800" * 64})
        refused = client.post("/auth/token", content=lone_surrogate, headers={"Content-Type": "application/json"})
        assert refused.status_code == 400 and refused.json()["reason"] == "invalid_request"
        # A nonce is single-use, whatever the first answer was.
        good = auth._proof(manager._verifier, nonce, address)
        assert client.post("/auth/token", json={"address": address, "nonce": nonce, "proof": good}).status_code == 401
        # Nobody signs up an address that is not derived from the verifier offered with it.
        squat = client.post("/auth/challenge", json={"address": "0x" + "ab" * 20, "verifier": "cd" * 32,
                                                      "invite_code": DEFAULT_INVITE_CODE})
        assert squat.status_code == 403 and squat.json()["reason"] == "address_does_not_match_verifier"
        assert client.post("/auth/challenge", json={"address": "nope"}).status_code == 400


def _malformed_auth_bodies(address, verifier):
    """(route, body, status, reason): bodies of the wrong shape or types, each
    refused with its own 4xx reason rather than a 500."""
    raw = lambda value: json.dumps(value).encode()  # noqa: E731
    return [
        ("/auth/challenge", b"", 400, "invalid_address"),
        ("/auth/challenge", b"{", 400, "invalid_address"),
        ("/auth/challenge", raw([address]), 400, "invalid_address"),
        ("/auth/challenge", raw(address), 400, "invalid_address"),
        ("/auth/challenge", raw({"address": 5}), 400, "invalid_address"),
        ("/auth/challenge", raw({"address": address.upper().replace("0X", "0x")}), 400, "invalid_address"),
        ("/auth/challenge", raw({"address": address + "\n"}), 400, "invalid_address"),
        ("/auth/challenge", raw({"address": address}), 404, "unknown_wallet"),
        ("/auth/challenge", raw({"address": address, "verifier": 5}), 404, "unknown_wallet"),
        ("/auth/challenge", raw({"address": address, "verifier": verifier.upper()}), 404, "unknown_wallet"),
        ("/auth/challenge", raw({"address": address, "verifier": verifier[:-2]}), 404, "unknown_wallet"),
        *[("/auth/challenge", raw({"address": address, "verifier": verifier, "invite_code": code}), 403,
           "invalid_invite") for code in (None, 5, True, [DEFAULT_INVITE_CODE], {"code": DEFAULT_INVITE_CODE}, "")],
        ("/auth/token", b"", 400, "invalid_request"),
        ("/auth/token", raw([address, "n", "p"]), 400, "invalid_request"),
        ("/auth/token", raw({"address": address, "nonce": "n"}), 400, "invalid_request"),
        ("/auth/token", raw({"address": address, "nonce": 1, "proof": "p"}), 400, "invalid_request"),
        ("/auth/token", raw({"address": address, "nonce": "n", "proof": None}), 400, "invalid_request"),
        ("/auth/token", raw({"address": address, "nonce": "n", "proof": "p"}), 401, "invalid_proof"),
    ]


def test_malformed_auth_bodies_are_refused_and_register_nothing(standin, state):
    newcomer = auth.AuthManager(OTHER_KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    address, verifier = newcomer.wallet_address, newcomer._verifier
    with httpx.Client(base_url=standin.api_url) as client:
        for route, body, status, reason in _malformed_auth_bodies(address, verifier):
            answer = client.post(route, content=body, headers={"Content-Type": "application/json"})
            assert (answer.status_code, answer.json()["reason"]) == (status, reason), (route, body)
    assert not state.wallets and not state.nonces and not state.tokens
    newcomer.authenticate()  # the refusals left nothing in the way of a proper sign-up
    assert list(state.wallets) == [address] and len(state.tokens) == 1


def test_unreachable_platform_is_a_connection_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    am = auth.AuthManager(KEY, f"http://127.0.0.1:{port}", invite_code=DEFAULT_INVITE_CODE)
    with pytest.raises(ConnectionError, match="Cannot reach"):
        am.authenticate()


def test_tokens_are_renewed_near_expiry_and_on_era_change(era1, monkeypatch, caplog):
    state = PlatformState(token_ttl=5.0)
    state.publish_era(era1)
    with StandinServer(state) as server:
        am = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        assert am.get_token() is None  # not authenticated yet: nothing to renew
        am.authenticate()
        first = am._token
        renewed = am.get_token()  # within the renewal margin of a 5 s token
        assert renewed != first and state.token_address(renewed) == am.wallet_address

        state.token_ttl = 3600.0
        am.authenticate()
        steady = am.get_token()
        assert am.get_token() == steady
        auth._set_active_auth_manager(am)
        try:
            auth.notify_era_change(2)
            assert am.era_id == 2
            logins = len(state.requests_to("/auth/token"))
            with ThreadPoolExecutor(8) as pool:  # the sync's download workers ask at once
                tokens = set(pool.map(lambda _: am.get_token(), range(16)))
            assert len(tokens) == 1 and len(state.requests_to("/auth/token")) == logins + 1
            after = tokens.pop()
            assert after != steady and am.get_token() == after
            # A renewal that fails falls back to the token that is still valid.
            auth.notify_era_change(3)
            server.stop()
            caplog.set_level(logging.WARNING, logger="tallowmere.auth")
            assert am.get_token() == after
            assert "Token renewal failed" in caplog.text and after not in caplog.text
        finally:
            auth._set_active_auth_manager(None)
    auth.notify_era_change(4)  # no active manager: nothing to tell


@pytest.mark.parametrize("url, expected", [
    ("https://platform.example", "https://platform.example"),
    ("  HTTPS://platform.example/api/  ", "https://platform.example/api"),
    ("http://127.0.0.1:8080/", "http://127.0.0.1:8080"),
    ("http://localhost", "http://localhost"),
    ("http://[::1]:9000", "http://[::1]:9000"),
    ("http://platform.example", ValueError),
    ("ftp://platform.example", ValueError),
    ("https://user:pw@platform.example", ValueError),
    ("https://platform.example/?token=1", ValueError),
    ("platform.example", ValueError),
    ("", ValueError),
    (None, ValueError),
])
def test_validate_server_url(url, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            auth._validate_server_url(url)
    else:
        assert auth._validate_server_url(url) == expected


@pytest.mark.parametrize("code, expected", [
    ("standin-invite", "STANDIN-INVITE"), ("  Ab_12 ", "AB_12"), ("", None), ("   ", None),
    (None, None), (12, None), ("has space", None), ("-leading", None), ("x" * 129, None),
])
def test_normalize_invite_code(code, expected):
    assert auth._normalize_invite_code(code) == expected
