"""What onboarding and the signal-client factory rely on of the host's
authentication module: error classes with a `reason`, and a session that
reports "not_authenticated" once its token is gone for good."""

from __future__ import annotations

import gzip
import json
import re
import socket
import socketserver
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import pytest

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE
from sync.hostile import HostileServer, outcome_of

KEY = "0x" + "3c" * 32


def test_error_classes_carry_an_optional_reason():
    assert auth.AuthError("m").reason == "" and str(auth.AuthError("m")) == "m"
    assert auth.AuthError("m", reason="x").reason == "x"
    err = auth.InvalidKeyError("bad")
    assert isinstance(err, auth.AuthError) and isinstance(err, ValueError) and err.reason == "invalid_key"
    assert issubclass(auth.RegistrationError, auth.AuthError) and auth.RegistrationError("r").reason == ""


def test_refusals_name_their_reason(enrol, standin):
    with pytest.raises(auth.RegistrationError) as err:
        auth.AuthManager(KEY, standin.api_url).authenticate()
    assert err.value.reason == "unknown_wallet"
    with pytest.raises(auth.RegistrationError) as err:
        auth.AuthManager(KEY, standin.api_url, invite_code="NOT-AN-INVITE").authenticate()
    assert err.value.reason == "invalid_invite"


@pytest.fixture()
def expired(standin, state):
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    am._expires_at = time.time() - 1
    return am


def test_a_session_whose_renewal_is_refused_is_not_authenticated(expired, state):
    assert auth.AuthManager(KEY, "https://x.invalid").get_token() is None  # before any login: no token
    state.add_fault("/auth/token", status=401, body={"reason": "invalid_proof"})
    with pytest.raises(auth.AuthError) as err:
        expired.get_token()
    assert err.value.reason == "not_authenticated"
    assert isinstance(err.value.__cause__, auth.AuthError) and err.value.__cause__.reason == "invalid_proof"
    state.clear_faults()
    assert expired.get_token()  # the next renewal succeeds


def test_an_unreachable_platform_during_renewal_stays_a_connection_error(expired, state):
    state.add_fault("/auth/challenge", drop=True)
    with pytest.raises(ConnectionError):
        expired.get_token()


JSON = {"content-type": "application/json"}


@pytest.mark.parametrize("answer", [
    {"raw": b'{"token": "t", "expires_at": 1' + b"0" * 400 + b"}"},  # past the float range
    {"raw": b'{"token": "t", "expires_at": NaN}'},
    {"raw": b'{"token": "t", "expires_at": Infinity}'},
    {"body": {"token": "t", "expires_at": True}},
    {"body": {"token": "a\r\nX-Injected: 1", "expires_at": 4e9}},  # would split the bearer header
    {"body": {"token": "t\u00e9", "expires_at": 4e9}},
    {"raw": b"[" * 20000 + b"]" * 20000},  # nesting past the parser's recursion limit
    {"raw": b'{"token": "t", "expires_at": 4e9, "pad": "' + b"x" * (1 << 20) + b'"}'},  # oversized
    {"raw": b"not gzip", "headers": {"content-encoding": "gzip"}},  # a body its encoding does not decode
], ids=["huge-int", "nan", "inf", "bool", "crlf", "non-ascii", "deep", "oversized", "bad-gzip"])
def test_unusable_token_answers_are_auth_errors(standin, state, answer):
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    state.add_fault("/auth/token", status=200, **{"headers": JSON, **answer})
    with pytest.raises(auth.AuthError, match="unexpected /auth/token answer"):
        am.authenticate()
    assert am.get_token() is None  # nothing of the answer was kept


def test_an_answer_past_the_deadline_is_a_connection_error(standin, monkeypatch):
    ticks = iter(range(0, 10_000, 100))  # every reading 100 s after the last
    monkeypatch.setattr(auth, "_clock", lambda: next(ticks))
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    with pytest.raises(ConnectionError, match="took longer"):
        am.authenticate()


def test_a_nonce_without_a_utf8_form_is_an_auth_error(standin, state):
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    state.add_fault("/auth/challenge", status=200, headers=JSON, raw=b'{"nonce": "\\ud800", "expires_at": 4e9}')
    with pytest.raises(auth.AuthError, match="unexpected /auth/challenge answer"):
        am.authenticate()


def test_after_a_failed_renewal_the_valid_token_is_handed_out_without_retrying_at_once(standin, state, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(auth, "_clock", lambda: now[0])
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    token = am._token
    am._expires_at = time.time() + 20  # inside the renewal margin, still valid
    state.add_fault("/auth/challenge", drop=True)
    asked = len(state.requests_to("/auth/challenge"))
    # Threads queued behind a renewal against a platform that hangs each waited out its time-out.
    with ThreadPoolExecutor(4) as pool:
        assert set(pool.map(lambda _: am.get_token(), range(8))) == {token}
    assert len(state.requests_to("/auth/challenge")) == asked + 1
    now[0] += auth._RENEW_RETRY_SECONDS
    state.clear_faults()
    renewed = am.get_token()  # the next attempt, once the pause is over, succeeds
    assert renewed != token and len(state.requests_to("/auth/challenge")) == asked + 2


def test_an_era_change_does_not_wait_for_a_renewal_the_platform_holds(monkeypatch):
    """The era transition tells the session of the new era while it holds the sync's locks: it waited out
    the whole exchange of a renewal in flight against a platform that did not answer. The era change keeps
    the renewal due, since the token being fetched predates it."""
    monkeypatch.setattr(auth, "_REQUEST_TIMEOUT_SECONDS", 600.0)
    asked = threading.Event()

    def silent(conn, stop, sent):
        asked.set()
        stop.wait()

    with HostileServer() as platform:
        platform.routes["/auth/challenge"] = silent
        am = auth.AuthManager(KEY, platform.url)
        am._token, am._expires_at, am._renew_due = "held-token", time.time() + 3600, True
        renewal = threading.Thread(target=am.get_token, daemon=True)
        renewal.start()
        assert asked.wait(60)
        told = threading.Thread(target=am._on_era_change, args=(7,), daemon=True)
        told.start()
        told.join(60)
        assert not told.is_alive(), "the era change waited for the renewal's exchange"
        assert am.era_id == 7
    renewal.join(60)  # the platform gone, the renewal fails and keeps the valid token
    assert not renewal.is_alive() and am._renew_due and am.get_token_expiry() is not None


def test_a_loopback_platform_is_reached_without_the_environments_proxy(standin, monkeypatch):
    seen = []
    with socket.socket() as proxy:
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(4)
        proxy.settimeout(0.2)

        def record():
            while True:
                try:
                    conn, _ = proxy.accept()
                except OSError:
                    return
                with conn:
                    seen.append(conn.recv(4096))

        recorder = threading.Thread(target=record, daemon=True)
        recorder.start()
        for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{proxy.getsockname()[1]}")
        for name in ("NO_PROXY", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()  # the proof goes out and the token comes back past no proxy
    recorder.join()
    assert am.get_token() and seen == []


def _trickled_head():
    def run(conn, stop, sent):
        # A head that never ends, a byte well within each read's time-out.
        if _send_all(conn, b"HTTP/1.1 200 OK\r\nX-Pad: "):
            while not stop.wait(0.02) and _send_all(conn, b"a"):
                pass
    return run


def _send_all(conn, data):
    try:
        conn.sendall(data)
        return True
    except OSError:
        return False


def test_a_trickling_head_ends_at_the_whole_deadline(monkeypatch):
    # httpx's time-out bounds each read alone: only a deadline of the whole
    # exchange ends a head that comes a byte at a time.
    monkeypatch.setattr(auth, "_REQUEST_TIMEOUT_SECONDS", 0.5)
    with HostileServer() as srv:
        srv.routes["/auth/challenge"] = _trickled_head()
        am = auth.AuthManager(KEY, srv.url)
        err = outcome_of(am.authenticate, limit=20.0)
    assert isinstance(err, ConnectionError), repr(err)
    assert str(err) == f"Cannot reach {srv.url}/auth/challenge: the answer took longer than 0.5 s"
    assert am.get_token() is None


def _zstd(data):
    import zstandard

    return zstandard.ZstdCompressor().compress(data)


def _gzip2(data):
    return gzip.compress(gzip.compress(data, mtime=0), mtime=0)


CODINGS = [("zstd", _zstd), ("gzip, gzip", _gzip2), ("gzip", lambda b: gzip.compress(b, mtime=0))]


@pytest.mark.parametrize("coding, encode", CODINGS, ids=[c[0] for c in CODINGS])
def test_compressed_answers_are_decoded_within_the_answer_cap(standin, state, coding, encode):
    # A few kilobytes that stand for 256 MiB were decoded in one step, before
    # the cap was looked at; a sound compressed answer still reads as sent.
    pytest.importorskip("zstandard")
    bomb = encode(bytes(256 << 20))
    assert len(bomb) < 1 << 20
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    state.add_fault("/auth/token", status=200, headers={**JSON, "content-encoding": coding}, raw=bomb, times=1)
    tracemalloc.start()
    try:
        with pytest.raises(auth.AuthError, match="unexpected /auth/token answer"):
            am.authenticate()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 32 << 20
    sound = encode(json.dumps({"token": "t0k", "expires_at": 4e9}).encode())
    state.add_fault("/auth/token", status=200, headers={**JSON, "content-encoding": coding}, raw=sound, times=1)
    am.authenticate()
    assert am.get_token() == "t0k"


class _KeepAlivePlatform(socketserver.ThreadingTCPServer):
    """Answers the challenge on a connection it keeps open, then sends the
    token answer's head a byte at a time, on whatever connection asks."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.stop = threading.Event()
        platform = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                pending = b""
                while not platform.stop.is_set():
                    while b"\r\n\r\n" not in pending:
                        piece = self.request.recv(4096)
                        if not piece:
                            return
                        pending += piece
                    head, pending = pending.split(b"\r\n\r\n", 1)
                    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                    while len(pending) < length:
                        pending += self.request.recv(4096)
                    pending = pending[length:]
                    if b" /auth/challenge " in head.split(b"\r\n", 1)[0]:
                        body = b'{"nonce": "n1", "expires_at": 4000000000}'
                        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                        continue
                    if _send_all(self.request, b"HTTP/1.1 200 OK\r\nX-Pad: "):
                        while not platform.stop.wait(0.02) and _send_all(self.request, b"a"):
                            pass
                    return

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"

    def __enter__(self):
        threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.shutdown()
        self.server_close()


def test_the_second_request_of_a_login_ends_at_its_deadline_too(monkeypatch):
    # A connection kept from the challenge was never watched: the token
    # answer's trickling head held the login for good.
    monkeypatch.setattr(auth, "_REQUEST_TIMEOUT_SECONDS", 0.5)
    with _KeepAlivePlatform() as platform:
        err = outcome_of(auth.AuthManager(KEY, platform.url).authenticate, limit=20.0)
    assert isinstance(err, ConnectionError), repr(err)
    assert str(err) == f"Cannot reach {platform.url}/auth/token: the answer took longer than 0.5 s"


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_an_https_loopback_platform_is_reached_without_the_environments_proxy(host, monkeypatch):
    # A proxy elsewhere would be asked for its own loopback: the manager
    # connects to this machine's (a bare listener's handshake fails), and the
    # trust store of the environment still applies (the stand-in's HTTPS API).
    from tallowmere._platform_standin.server import StandinServer
    from web_kit import proxied_environment, recording_listener

    with StandinServer(api_tls=True) as standin, recording_listener() as (proxy_port, proxied), \
            recording_listener() as (port, reached):
        monkeypatch.setenv("SSL_CERT_FILE", standin.ca_file)
        proxied_environment(monkeypatch, proxy_port)
        with pytest.raises(ConnectionError):
            auth.AuthManager(KEY, f"https://{host}:{port}", invite_code=DEFAULT_INVITE_CODE).authenticate()
        am = auth.AuthManager(KEY, standin.api_https_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
    assert am.get_token()
    assert proxied == [] and reached and reached[0][:1] == b"\x16"  # a TLS handshake, sent directly


@pytest.mark.parametrize("store", ["missing.pem", ".", "not-pem.txt"])
@pytest.mark.parametrize("url", ["https://platform.example.invalid", "https://127.0.0.1:9"])
def test_an_unloadable_trust_store_is_a_connection_error_that_names_it(tmp_path, monkeypatch, store, url):
    # A bare "[Errno 2] No such file or directory" left the user to guess which file.
    (tmp_path / "not-pem.txt").write_text("no certificate here\n")
    named = str(tmp_path / store)
    monkeypatch.setenv("SSL_CERT_FILE", named)
    with pytest.raises(ConnectionError) as info:
        auth.AuthManager(KEY, url, invite_code=DEFAULT_INVITE_CODE).authenticate()
    assert f"SSL_CERT_FILE names ({named!r})" in str(info.value) and str(info.value).startswith(f"Cannot reach {url}")
