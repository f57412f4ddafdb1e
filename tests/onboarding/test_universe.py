"""The active universe: the configured id, else the one universe of the one
active era of GET /eras, asked of the stand-in over loopback HTTP."""

from __future__ import annotations

import http.client
import http.server
import json
import socket
import threading
import types
import urllib.error

import pytest

from tallowmere._platform_standin import DEFAULT_INVITE_CODE
from sync.hostile import HostileServer, endless, outcome_of, trickle


@pytest.fixture()
def am(enrol, standin):
    from tallowmere import auth

    manager = auth.AuthManager("0x" + "5a" * 32, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    manager.authenticate()
    return manager


def eras_requests(state):
    return [r for r in state.requests if r.path == "/eras"]


class NoToken:
    def __init__(self, token=None):
        self.token = token

    def get_token(self):
        if self.token == "boom":
            raise AssertionError("the manager must not be asked")
        return self.token


# ---------------------------------------------------------------- candidates

@pytest.mark.parametrize("value, result", [
    (None, None), ("", None), ("  ", None), (".", None), ("..", None), (" a/b", None), ("a\\b", None),
    ("a\0b", None), (" u1 ", "u1"), ("a..b", "a..b"), ("a b", "a b"), (12, "12"), (True, "True"),
])
def test_safe_universe_id(enrol, value, result):
    assert enrol._safe_valid_universe_id(value) == result


@pytest.mark.parametrize("era, candidates", [
    ({}, []),
    ({"valid_universe_id": "v", "universe_id": "u", "universes": ["u", {"id": "w", "universe_id": "v"}, None, 7]},
     ["v", "u", "w", "7"]),
    ({"universe_id": "a/b", "universe_rules": {"r1": {}}}, ["r1"]),
    ({"universes": {"b": ["x"], "a": ["y"]}, "universe_rules": ["ignored"]}, ["a", "b"]),
    ({"universes": "text", "universe_rules": {"z": 1, "y": 2}}, ["y", "z"]),
    ({"universes": [{"valid_universe_id": " k "}, {"id": None}]}, ["k"]),
])
def test_active_era_universe_candidates(enrol, era, candidates):
    assert enrol._active_era_universe_candidates(era) == candidates


def test_append_unique_universe_changes_the_list_in_place(enrol):
    got = ["a"]
    assert enrol._append_unique_universe(got, " a ") is None
    enrol._append_unique_universe(got, "b")
    enrol._append_unique_universe(got, "..")
    assert got == ["a", "b"]


# ---------------------------------------------------------------- the request

def test_the_listing_is_fetched_with_the_bearer_token(enrol, state, am):
    enrol._config["server_url"] = enrol._config["server_url"] + "///"
    payload = enrol._fetch_eras_payload(am)
    assert [e["era_id"] for e in payload["eras"]] == [1]
    (req,) = eras_requests(state)
    assert req.method == "GET" and req.headers["authorization"] == "Bearer " + am.get_token()


@pytest.mark.parametrize("token", [None, ""])
def test_no_token_no_request(enrol, state, standin, token):
    with pytest.raises(RuntimeError) as err:
        enrol._fetch_eras_payload(NoToken(token))
    assert str(err.value) == "Registration bootstrap could not fetch /eras without an auth token."
    assert eras_requests(state) == []


@pytest.mark.parametrize("fault, message, cause", [
    ({"status": 204, "raw": b""}, "Registration bootstrap failed to fetch /eras: HTTP 204.", None),
    ({"status": 401}, "Registration bootstrap failed to fetch /eras.", urllib.error.HTTPError),
    ({"status": 404}, "Registration bootstrap failed to fetch /eras.", urllib.error.HTTPError),
    ({"status": 500}, "Registration bootstrap failed to fetch /eras.", urllib.error.HTTPError),
    ({"drop": True}, "Registration bootstrap failed to fetch /eras.", OSError),
    ({"status": 200, "raw": b"\xff\xfe"}, "Registration bootstrap received invalid /eras JSON.", UnicodeDecodeError),
    ({"status": 200, "raw": b"{not json"}, "Registration bootstrap received invalid /eras JSON.", json.JSONDecodeError),
    ({"status": 200, "raw": b'\xef\xbb\xbf{"eras": []}'}, "Registration bootstrap received invalid /eras JSON.",
     json.JSONDecodeError),
    ({"status": 200, "raw": b"[" * 100000 + b"]" * 100000}, "Registration bootstrap received invalid /eras JSON.",
     RecursionError),  # nested past the reader's depth
    ({"status": 200, "raw": b'{"eras": [1' + b"0" * 5000 + b"]}"}, "Registration bootstrap received invalid /eras JSON.",
     ValueError),  # an integer longer than the reader converts
    ({"status": 200, "raw": b"[]"}, "Registration bootstrap received invalid /eras payload.", None),
    ({"status": 200, "raw": b" " * (16 * 1024 * 1024 + 1)}, "Registration bootstrap received invalid /eras payload.",
     None),  # past any listing's size: read no further
    ({"status": 200, "raw": b'"text"'}, "Registration bootstrap received invalid /eras payload.", None),
    ({"status": 200, "raw": b"5"}, "Registration bootstrap received invalid /eras payload.", None),
    ({"status": 200, "raw": b"{}"}, "Registration bootstrap /eras payload is missing eras list.", None),
    ({"status": 200, "raw": b'{"eras": null}'}, "Registration bootstrap /eras payload is missing eras list.", None),
    ({"status": 200, "raw": b'{"eras": {}}'}, "Registration bootstrap /eras payload is missing eras list.", None),
    ({"status": 200, "raw": b'{"eras": []}'},
     "Registration bootstrap expected exactly one active era from /eras, got 0.", None),
    ({"status": 200, "raw": b'{"eras": [{"state": "active"}, {"state": "ACTIVE"}, {"state": " active"}, "active"]}'},
     "Registration bootstrap expected exactly one active era from /eras, got 2.", None),
    ({"status": 200, "raw": b'{"eras": [{"state": "Active", "universe_rules": {"a": 1, "b": 2}}]}'},
     "Registration bootstrap expected exactly one active universe from /eras, got 2.", None),
    ({"status": 200, "raw": b'{"eras": [{"state": "active"}, {"state": null}]}'},
     "Registration bootstrap expected exactly one active universe from /eras, got 0.", None),
])
def test_failures_of_the_universe_choice(enrol, state, am, fault, message, cause):
    enrol._config["valid_universe_id"] = "a/b"  # unusable: counts as not configured
    state.add_fault("/eras", **fault)
    with pytest.raises(RuntimeError) as err:
        enrol._resolve_active_valid_universe_id(am)
    assert str(err.value) == message
    if cause is None:
        assert err.value.__cause__ is None
    else:
        assert isinstance(err.value.__cause__, cause)
    if isinstance(err.value.__cause__, urllib.error.HTTPError):
        assert err.value.__cause__.fp.closed  # its socket is not left to the collector
    assert enrol._config["valid_universe_id"] == "a/b"


@pytest.mark.parametrize("era, chosen", [
    ({"state": "active", "universes": [{"id": "other"}, "hltop100"]}, "hltop100"),
    ({"state": "active", "universe_id": "u7", "universes": [{"id": "u7"}]}, "u7"),
    ({"state": "active", "universe_id": "x/y", "universe_rules": {"r9": {}}}, "r9"),
    ({"state": "active", "universes": {"only": ["a", "b"]}}, "only"),
])
def test_the_one_universe_of_the_one_active_era(enrol, state, am, era, chosen):
    listing = {"eras": [{"state": "closed", "universe_id": "old"}, era, 3]}
    state.add_fault("/eras", status=200, raw=json.dumps(listing).encode())
    assert enrol._resolve_active_valid_universe_id(am) == chosen
    assert enrol._config["valid_universe_id"] == chosen


def test_the_stand_in_listing_gives_its_universe(enrol, state, am):
    assert enrol._resolve_active_valid_universe_id(am) == "hltop100"
    assert len(eras_requests(state)) == 1


def test_a_configured_id_needs_no_request(enrol, state, standin):
    enrol._config["valid_universe_id"] = "  mine  "
    assert enrol._resolve_active_valid_universe_id(NoToken("boom")) == "mine"
    assert enrol._config["valid_universe_id"] == "mine" and eras_requests(state) == []


@pytest.mark.parametrize("stored", ["..", "a/b", "   ", None])
def test_an_unusable_configured_id_is_replaced_by_the_listing(enrol, state, am, stored):
    if stored is None:
        del enrol._config["valid_universe_id"]
    else:
        enrol._config["valid_universe_id"] = stored
    assert enrol._resolve_active_valid_universe_id(am) == "hltop100"
    assert enrol._config["valid_universe_id"] == "hltop100"


# ---------------------------------------------------------------- transport

class Recorder(http.server.BaseHTTPRequestHandler):
    seen: list = []

    def do_GET(self):  # noqa: N802
        type(self).seen.append({"path": self.path, "authorization": self.headers.get("Authorization")})
        body = json.dumps({"eras": [{"state": "active", "universe_id": "elsewhere"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture()
def other_origin():
    """A plain HTTP server on 127.0.0.2 (another origin than the stand-in on 127.0.0.1)."""
    Recorder.seen = []
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Recorder)
    except OSError as exc:
        pytest.skip(f"127.0.0.2 is not usable here: {exc}")
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield types.SimpleNamespace(url=f"http://127.0.0.2:{server.server_address[1]}", seen=Recorder.seen)
    server.shutdown()
    server.server_close()
    thread.join(5)


def serve(handler, host="127.0.0.1"):
    server = http.server.ThreadingHTTPServer((host, 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_a_plain_loopback_listing_never_goes_through_a_proxy_of_the_environment(enrol, monkeypatch):
    # The proxy would receive the bearer token in the clear, off this machine.
    class Proxy(Recorder):
        seen = []

    Recorder.seen = []
    platform, proxy = serve(Recorder), serve(Proxy)
    try:
        for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{proxy.server_address[1]}")
        enrol._config["server_url"] = f"http://127.0.0.1:{platform.server_address[1]}"
        payload = enrol._fetch_eras_payload(NoToken("tok"))
    finally:
        for server in (platform, proxy):
            server.shutdown()
            server.server_close()
    assert payload == {"eras": [{"state": "active", "universe_id": "elsewhere"}]}
    assert Proxy.seen == [] and Recorder.seen == [{"path": "/eras", "authorization": "Bearer tok"}]


def test_a_redirect_to_another_origin_drops_the_token(enrol, state, am, other_origin):
    state.add_fault("/eras", redirect=other_origin.url + "/eras")
    assert enrol._resolve_active_valid_universe_id(am) == "elsewhere"
    assert eras_requests(state)[0].headers["authorization"].startswith("Bearer ")
    assert other_origin.seen == [{"path": "/eras", "authorization": None}]


def test_a_redirect_within_the_origin_keeps_the_token(enrol, state, am, standin):
    state.add_fault("/eras", redirect=standin.api_url + "/eras?moved=1", times=1)
    assert enrol._resolve_active_valid_universe_id(am) == "hltop100"
    first, second = eras_requests(state)
    assert second.query == "moved=1" and second.headers["authorization"] == "Bearer " + am.get_token()


def test_a_redirect_to_a_plain_remote_url_is_refused_before_it_is_followed(enrol, state, am):
    state.add_fault("/eras", redirect="http://example.com/eras")
    with pytest.raises(RuntimeError) as err:
        enrol._fetch_eras_payload(am)
    assert str(err.value) == "Registration bootstrap failed to fetch /eras."
    assert isinstance(err.value.__cause__, urllib.error.URLError)
    assert "redirect refused" in str(err.value.__cause__.reason)


def test_a_server_url_that_may_not_carry_the_token_is_refused_unsent(enrol, am, monkeypatch):
    sent = []
    monkeypatch.setattr(socket, "create_connection", lambda *a, **k: sent.append(a))
    enrol._config["server_url"] = "http://platform.example"  # stored directly, bypassing configure
    with pytest.raises(ValueError, match="^bearer tokens require HTTPS"):
        enrol._fetch_eras_payload(am)
    assert sent == []


# A token that cannot be a header value (read with its newline, say): the
# HTTP client refused it with the whole value in its ValueError, which
# reached the caller of register and its logs; a NUL it sent as it was.
@pytest.mark.parametrize("token", ["s3cret\n", "s3cret\r\nX-Evil: 1", "s3\x00cret", "s3cret\n more"])
def test_a_token_that_cannot_be_a_header_value_is_refused_unsent_and_unnamed(enrol, state, standin, token):
    with pytest.raises(ValueError) as err:
        enrol._fetch_eras_payload(NoToken(token))
    assert "s3" not in str(err.value) and "Authorization" in str(err.value)
    assert eras_requests(state) == []


def test_a_listing_without_end_is_read_no_further_than_its_cap(enrol):
    total = 64 * 1024 * 1024
    with HostileServer() as peer:
        peer.routes["/eras"] = endless(b" " * 65536, total)
        enrol._config["server_url"] = peer.url
        with pytest.raises(RuntimeError) as err:
            enrol._fetch_eras_payload(NoToken("tok"))
    assert str(err.value) == "Registration bootstrap received invalid /eras payload."
    assert peer.sent[0] < total // 2  # the rest was never received


def _declared_but_short(length):
    def run(conn, stop, sent):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n{}" % length)
    return run


@pytest.mark.parametrize("length", [10**12, 20 * 1024 * 1024, 100])
def test_a_listing_shorter_than_its_head_says_is_the_clients_incomplete_read(enrol, length):
    # The rest of the body is read in bounded pieces: read whole it took one
    # buffer of the declared size first (MemoryError for a terabyte).
    with HostileServer() as peer:
        peer.routes["/eras"] = _declared_but_short(length)
        enrol._config["server_url"] = peer.url
        err = outcome_of(lambda: enrol._fetch_eras_payload(NoToken("tok")), limit=20.0)
    assert isinstance(err, http.client.IncompleteRead), repr(err)
    assert err.expected == length - 2


def _dripping_close_delimited(conn, stop, sent):
    # A whole listing, then blanks a byte at a time, the end marked by the close alone.
    conn.sendall(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{"eras": []}')
    while not stop.wait(0.02):
        try:
            conn.sendall(b" ")
        except OSError:
            return


@pytest.mark.parametrize("behaviour", [trickle(head_too=True), trickle(), _dripping_close_delimited],
                         ids=["head", "body", "close-delimited"])
def test_a_trickling_listing_ends_at_the_whole_deadline(enrol, monkeypatch, behaviour):
    # Each byte comes well within the per-read time-out (15 s): only a
    # deadline of the whole exchange ends it.
    monkeypatch.setattr(enrol, "_ERAS_DEADLINE_SECONDS", 0.5)
    with HostileServer() as peer:
        peer.routes["/eras"] = behaviour
        enrol._config["server_url"] = peer.url
        err = outcome_of(lambda: enrol._fetch_eras_payload(NoToken("tok")), limit=20.0)
    assert isinstance(err, RuntimeError) and str(err) == "Registration bootstrap failed to fetch /eras.", repr(err)
    assert isinstance(err.__cause__, TimeoutError)
    assert str(err.__cause__) == "GET /eras exceeded its deadline of 0.5 s"


def test_an_https_loopback_listing_never_goes_through_a_proxy_of_the_environment(enrol, monkeypatch):
    # A proxy elsewhere would be asked for its own loopback: the listing is
    # asked of this machine (where the handshake fails: no TLS server).
    from web_kit import proxied_environment, recording_listener

    with recording_listener() as (proxy_port, proxied), recording_listener() as (port, reached):
        proxied_environment(monkeypatch, proxy_port)
        enrol._config["server_url"] = f"https://127.0.0.1:{port}"
        with pytest.raises(RuntimeError, match="failed to fetch /eras"):
            enrol._fetch_eras_payload(NoToken("tok"))
    assert proxied == [] and reached and reached[0][:1] == b"\x16"  # a TLS handshake, sent directly
