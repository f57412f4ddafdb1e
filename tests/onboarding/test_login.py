"""Registration and login against the platform stand-in over loopback HTTP."""

from __future__ import annotations

import inspect
import json
import logging
import os
import re
import socket
import threading

import pytest

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE

INVITE_MESSAGE = ("Invite code required. Pass --invite-code, set TALLOWMERE_INVITE_CODE, or call "
                  "register(invite_code=...).")
INVALID_KEY = "Invalid private key format. Expected hex string (64 characters) or 32 bytes."
NO_SERVER = "Cannot reach TallowMere server. Check your network connection and try again."


def data_dir(enrol):
    return enrol._config["data_dir"]


def key_file(enrol):
    return os.path.join(data_dir(enrol), "wallet.key")


@pytest.fixture()
def calls(enrol, monkeypatch):
    """Records the bootstrap and heartbeat calls register makes (module attributes are looked up per call)."""
    seen = []
    monkeypatch.setattr(enrol, "_resolve_active_valid_universe_id", lambda am: seen.append(("universe", am)))
    monkeypatch.setattr(enrol, "_propagate_auth", lambda am, strict=False: seen.append(("propagate", am, strict)))
    monkeypatch.setattr(enrol, "inject_heartbeat", lambda working_dir=None: seen.append(("heartbeat",)))
    return seen


@pytest.fixture()
def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def invite_codes_sent(state):
    bodies = [json.loads(r.body) for r in state.requests if r.path == "/auth/challenge"]
    return [b["invite_code"] for b in bodies if "verifier" in b]


def test_a_new_wallet_without_an_invite_code_writes_nothing(enrol, standin, tmp_path):
    before = enrol._auth_manager
    target = tmp_path / "new" / "dir"
    with pytest.raises(ValueError) as err:
        enrol.register(data_dir=str(target) + "/")
    assert str(err.value) == INVITE_MESSAGE
    assert enrol._config["data_dir"] == str(target) and target.is_dir()
    assert os.listdir(target) == [] and enrol._auth_manager is before


def test_first_registration_signs_up_and_activates_the_wallet(enrol, standin, state, calls, monkeypatch, mode):
    monkeypatch.setenv("TALLOWMERE_INVITE_CODE", " " + DEFAULT_INVITE_CODE.lower() + " ")
    reg = enrol.register()
    key = open(key_file(enrol)).read()
    assert re.fullmatch(r"[0-9a-f]{64}", key) and mode(key_file(enrol)) == 0o600
    am = enrol._auth_manager
    assert reg == enrol.WalletRegistration(address=am.get_wallet_address())
    assert auth.get_active_auth_manager() is am and am.get_token()
    assert invite_codes_sent(state) == [DEFAULT_INVITE_CODE]
    assert calls == [("heartbeat",)]
    assert repr(reg) == f"WalletRegistration(address={am.get_wallet_address()!r})"


def test_the_argument_wins_over_the_environment(enrol, standin, state, calls, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_INVITE_CODE", "not a code!")
    enrol.register(DEFAULT_INVITE_CODE)
    assert invite_codes_sent(state) == [DEFAULT_INVITE_CODE]
    enrol._config["data_dir"] = data_dir(enrol) + "2"
    with pytest.raises(ValueError, match="^Invite code required"):
        enrol.register("")  # the empty text is the argument: the variable is not read


def test_a_second_registration_reuses_the_stored_key(enrol, standin, state, calls, monkeypatch):
    first = enrol.register(DEFAULT_INVITE_CODE)
    stat = os.stat(key_file(enrol))
    monkeypatch.setenv("TALLOWMERE_INVITE_CODE", "not a code!")
    second = enrol.register()
    assert second == first and os.stat(key_file(enrol)).st_mtime_ns == stat.st_mtime_ns
    assert os.stat(key_file(enrol)).st_ino == stat.st_ino
    assert invite_codes_sent(state) == [DEFAULT_INVITE_CODE]


def test_first_registrations_racing_on_one_directory_share_one_wallet(enrol, calls, offline_auth, monkeypatch):
    # Both have found no key file before either writes one: each used to write
    # its own new key over the other's, and the key of one signed-up wallet was lost.
    managers = offline_auth
    both_looked = threading.Barrier(2, timeout=10)
    resolve = enrol._resolve_invite_code

    def resolve_after_both_looked(code):
        both_looked.wait()
        return resolve(code)

    monkeypatch.setattr(enrol, "_resolve_invite_code", resolve_after_both_looked)
    results, errors = [], []

    def register():
        try:
            results.append(enrol.register(DEFAULT_INVITE_CODE))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=register) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(results) == 2
    stored = "0x" + open(key_file(enrol)).read()
    assert [m.key for m in managers] == [stored, stored]
    assert results[0] == results[1] == enrol.WalletRegistration(address="addr-" + stored)
    assert os.listdir(data_dir(enrol)) == ["wallet.key"]


def test_a_registration_that_loses_the_race_signs_up_with_its_invite_code(enrol, standin, state, calls, monkeypatch):
    # Both found no key file; A stores its key first and B adopts it. B then
    # reaches the platform before A has signed the wallet up: B must offer the
    # invite code it resolved (here from the environment), not come as a
    # returning wallet the platform does not know yet.
    import secrets

    monkeypatch.setenv("TALLOWMERE_INVITE_CODE", DEFAULT_INVITE_CODE)
    both_looked = threading.Barrier(2, timeout=10)
    a_stored, b_done = threading.Event(), threading.Event()
    resolve, token_hex, authenticate = enrol._resolve_invite_code, secrets.token_hex, auth.AuthManager.authenticate

    def resolve_after_both_looked(code):
        both_looked.wait()
        return resolve(code)

    def key_once_a_stored(n):
        if threading.current_thread().name == "B":
            assert a_stored.wait(10)
        return token_hex(n)

    def authenticate_b_first(self):
        if threading.current_thread().name == "A":
            a_stored.set()
            assert b_done.wait(10)
            return authenticate(self)
        try:
            return authenticate(self)
        finally:
            b_done.set()

    monkeypatch.setattr(enrol, "_resolve_invite_code", resolve_after_both_looked)
    monkeypatch.setattr(secrets, "token_hex", key_once_a_stored)
    monkeypatch.setattr(auth.AuthManager, "authenticate", authenticate_b_first)
    results = {}

    def register():
        try:
            results[threading.current_thread().name] = enrol.register()
        except BaseException as exc:  # noqa: BLE001 - reported below
            results[threading.current_thread().name] = exc

    threads = [threading.Thread(target=register, name=name) for name in ("A", "B")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    key = open(key_file(enrol)).read()
    address = auth.AuthManager(key, standin.api_url).get_wallet_address()
    assert results == {"A": enrol.WalletRegistration(address=address), "B": enrol.WalletRegistration(address=address)}
    assert invite_codes_sent(state) == [DEFAULT_INVITE_CODE]


def test_a_refused_invite_keeps_the_generated_key_for_the_next_registration(enrol, standin, calls):
    with pytest.raises(auth.RegistrationError) as err:
        enrol.register("WRONG-CODE")
    assert str(err.value) == ("Registration failed: the platform refused the invite code (invalid_invite). "
                              "Contact support if this persists.")
    assert err.value.__cause__ is None
    key = open(key_file(enrol)).read()
    with pytest.raises(auth.RegistrationError, match="^Registration failed: wallet is not registered"):
        enrol.register()  # existing-wallet road: no invite code is required or read
    assert open(key_file(enrol)).read() == key
    enrol.register(DEFAULT_INVITE_CODE)
    assert open(key_file(enrol)).read() == key


def test_a_key_file_of_white_space_is_an_existing_wallet(enrol, standin, calls):
    os.makedirs(data_dir(enrol))
    with open(key_file(enrol), "w") as f:
        f.write(" \n")
    os.chmod(key_file(enrol), 0o600)
    with pytest.raises(ValueError) as err:
        enrol.register(DEFAULT_INVITE_CODE)
    assert str(err.value) == INVALID_KEY and open(key_file(enrol)).read() == " \n"


def test_an_unreachable_platform(enrol, standin, calls, closed_port):
    enrol.configure(server_url=f"http://127.0.0.1:{closed_port}")
    with pytest.raises(ConnectionError) as err:
        enrol.register(DEFAULT_INVITE_CODE)
    assert str(err.value) == NO_SERVER
    with pytest.raises(ConnectionError) as err:
        enrol.login(open(key_file(enrol)).read())
    assert str(err.value) == NO_SERVER


@pytest.mark.parametrize("flag, bootstraps", [(True, True), (1, True), (0, False), ("", False)])
def test_bootstrap_runtime_by_truth_value(enrol, standin, calls, monkeypatch, flag, bootstraps):
    activated = []
    monkeypatch.setattr(auth, "_set_active_auth_manager", activated.append)
    enrol.register(DEFAULT_INVITE_CODE, None, flag)
    am = enrol._auth_manager
    if bootstraps:
        assert calls == [("universe", am), ("propagate", am, True), ("heartbeat",)] and activated == []
    else:
        assert calls == [("heartbeat",)] and activated == [am]


def test_a_failing_activation_is_only_a_warning(enrol, standin, calls, monkeypatch, caplog):
    def refuse(am):
        raise RuntimeError("no slot")

    monkeypatch.setattr(auth, "_set_active_auth_manager", refuse)
    caplog.set_level(logging.WARNING, "tallowmere.bot_enrolment")
    reg = enrol.register(DEFAULT_INVITE_CODE)
    assert reg.address == enrol._auth_manager.get_wallet_address()
    assert [r.getMessage() for r in caplog.records] == ["Failed to set active auth manager: no slot"]


@pytest.mark.parametrize("setting, injected", [(False, False), ("missing", True)])
def test_auto_heartbeat_decides_the_workspace_notes(enrol, standin, calls, setting, injected):
    if setting == "missing":
        del enrol._config["auto_heartbeat"]
    else:
        enrol._config["auto_heartbeat"] = setting
    enrol.register(DEFAULT_INVITE_CODE)
    assert (("heartbeat",) in calls) is injected


# ---------------------------------------------------------------- login

@pytest.fixture()
def signed_up(enrol, standin, calls):
    """The key (without prefix) of a wallet the platform knows."""
    enrol.register(DEFAULT_INVITE_CODE)
    key = open(key_file(enrol)).read()
    os.remove(key_file(enrol))
    calls.clear()
    return key


def test_login_stores_the_key_as_given_and_returns_the_token(enrol, signed_up, calls):
    token = enrol.login(signed_up)
    am = enrol._auth_manager
    assert token == enrol.AuthToken(token=am.get_token(), expires_at=am.get_token_expiry())
    assert repr(token) == f"AuthToken(token='<redacted>', expires_at={am.get_token_expiry()!r})"
    assert open(key_file(enrol)).read() == signed_up
    assert calls == [("propagate", am, False)]


def test_login_hands_the_manager_a_normalised_key(enrol, signed_up, monkeypatch):
    seen = []
    real = auth.AuthManager

    def manager(*args, **kwargs):
        seen.append((args[0], kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(auth, "AuthManager", manager)
    enrol.login(signed_up)
    enrol.login("0X" + signed_up)
    assert seen == [("0x" + signed_up, {}), ("0X" + signed_up, {})]
    assert open(key_file(enrol)).read() == "0X" + signed_up


def test_a_refused_login_never_replaces_the_stored_key(enrol, signed_up, calls):
    enrol.login(signed_up)
    before = enrol._auth_manager
    stranger = "cd" * 32  # a well-formed key the platform does not know
    with pytest.raises(auth.AuthError) as err:
        enrol.login(stranger)
    assert str(err.value) == "Authentication failed. Verify your private key is correct."
    assert err.value.__cause__ is None
    with pytest.raises(ValueError) as err:
        enrol.login("zz")  # InvalidKeyError, though it is also an AuthError
    assert str(err.value) == INVALID_KEY and not isinstance(err.value, auth.AuthError)
    assert open(key_file(enrol)).read() == signed_up and enrol._auth_manager is before


@pytest.mark.parametrize("key", [None, b"\x01" * 32, bytearray(b"ab" * 32), 12345, ["ab" * 32]])
def test_login_without_a_text_key_changes_nothing(enrol, calls, tmp_path, key):
    # Anything but text (the 32 bytes too) crashed in the prefixing after the
    # data directory was made.
    before = dict(enrol._config)
    with pytest.raises(ValueError) as err:
        enrol.login(key)
    assert str(err.value) == INVALID_KEY
    assert enrol._config == before and not os.path.exists(data_dir(enrol)) and calls == []


def test_tokens_and_keys_never_reach_a_log(enrol, standin, caplog):
    caplog.set_level(logging.DEBUG)
    enrol.register(DEFAULT_INVITE_CODE, bootstrap_runtime=False)
    key = open(key_file(enrol)).read()
    token = enrol.login(key)
    enrol._fetch_eras_payload(enrol._auth_manager)
    texts = caplog.text + "".join(repr(r.args) for r in caplog.records)
    assert caplog.records  # the non-strict bootstrap logged its warnings
    assert key not in texts and token.token not in texts
    assert token.token not in repr(token) and token.token not in str(token)


def test_the_records(enrol):
    import dataclasses
    import pickle

    assert enrol.WalletRegistration.__doc__ == "Returned by register() on successful wallet creation/re-auth."
    assert enrol.AuthToken.__doc__ == "Returned by login() on successful authentication."
    assert [f.name for f in dataclasses.fields(enrol.AuthToken)] == ["token", "expires_at"]
    assert enrol.AuthToken.__module__ == enrol.WalletRegistration.__module__ == "tallowmere.bot_enrolment"
    assert repr(enrol.AuthToken(token="secret", expires_at=None)) == "AuthToken(token='<redacted>', expires_at=None)"
    assert enrol.AuthToken("a", 1.0) == enrol.AuthToken(token="a", expires_at=1.0) != enrol.AuthToken("b", 1.0)
    reg = enrol.WalletRegistration("0xab")
    reg.address = "0xcd"  # plain, mutable records
    assert pickle.loads(pickle.dumps(reg)) == reg
    assert enrol.register.__doc__ == "First-run or idempotent wallet registration."
    assert enrol.login.__doc__ == "Login for returning agents with existing private key."


@pytest.mark.parametrize("name, text", [
    ("register", "(invite_code=None, data_dir=None, bootstrap_runtime=False)"),
    ("login", "(private_key)"),
    ("configure", "(**options)"),
    ("ensure_runtime_bootstrapped", "(strict=True)"),
    ("inject_heartbeat", "(working_dir=None)"),
    ("update_nudge", "(trigger)"),
    ("get_agents_md_fragment", "()"),
])
def test_public_calls_show_their_parameters(enrol, name, text):
    assert str(inspect.signature(getattr(enrol, name))) == text
