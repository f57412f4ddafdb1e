"""Fetches over real loopback HTTP (the API) and HTTPS (the object store):
headers, ranges, retries of late responses, error statuses, short bodies,
the transport rule, redirects, the public base-URL rebase and the era
header and payload helpers."""

from __future__ import annotations

import errno
import http.client
import logging
import socket
import time
import traceback
import urllib.error
import urllib.request

import httpx
import pytest

import tallowmere.sync as sync


def store_url(standin, era1, rel=None):
    rel = rel or era1.feature_path(era1.feature_names[0])
    return rel, f"{standin.state.base_url_for(era1)}/{rel}"


@pytest.mark.parametrize("start, end, header", [
    (0, -1, None), (0, 0, "bytes=0-0"), (100, -1, "bytes=100-"), (100, 199, "bytes=100-199"), (100, 50, "bytes=100-"),
])
def test_public_fetch_ranges_over_https(standin, state, era1, start, end, header):
    rel, url = store_url(standin, era1)
    data = era1.read(rel)
    status, headers, body = sync._http_get_public(url, start, end)
    sent = state.requests[-1].headers
    assert sent.get("range") == header and sent["user-agent"] == "tallowmere-sync/0.0.3"
    assert "authorization" not in sent
    if header is None:
        assert (status, body) == (200, data)
    else:
        last = end if end >= start else len(data) - 1
        assert (status, body) == (206, data[start:last + 1])
        assert sync._header_value(headers, "content-range") == f"bytes {start}-{last}/{len(data)}"


def test_bearer_fetch_sends_the_token_and_returns_error_statuses(standin, state, token):
    status, headers, body = sync._http_get(standin.api_url + "/data/manifest/version", token())
    assert status == 200 and body.startswith(b"{")
    assert state.requests[-1].headers["authorization"] == f"Bearer {token()}"
    assert sync._http_get(standin.api_url + "/data/manifest", "wrong")[0] == 401
    state.add_fault("/data/manifest", status=503, raw=b"<html>down</html>", headers={"X-Why": "maintenance"})
    mark = len(state.requests)
    status, headers, body = sync._http_get(standin.api_url + "/data/manifest", token())
    assert (status, body, sync._header_value(headers, "x-why")) == (503, b"<html>down</html>", "maintenance")
    assert len(state.requests) - mark == 1  # a 5xx is not asked again


@pytest.mark.parametrize("url", ["http://example.com/data/manifest", "http://testserver/x", "ftp://127.0.0.1/"])
def test_bearer_fetch_refuses_plain_http_off_loopback_before_connecting(url, monkeypatch):
    monkeypatch.setattr(socket, "create_connection", lambda *a, **k: pytest.fail("a connection was opened"))
    with pytest.raises(ValueError, match="^bearer tokens require HTTPS except explicit loopback transports"):
        sync._http_get(url, "secret-token")


@pytest.mark.parametrize("userinfo", ["reader:s3cret@", "reader@", "evil.example\\@"])
def test_bearer_fetch_never_sends_a_url_with_user_information(standin, state, monkeypatch, userinfo):
    # The client looked the whole location up as the host name, so a
    # resolver's answer for "reader:s3cret@127.0.0.1" (not the loopback host
    # the transport rule saw) got the token, and the password went to it.
    looked_up = []
    real = socket.getaddrinfo

    def resolver(host, *args, **kw):
        looked_up.append(host)
        return real("127.0.0.1" if "@" in str(host) else host, *args, **kw)
    monkeypatch.setattr(socket, "getaddrinfo", resolver)
    url = standin.api_url.replace("://", "://" + userinfo, 1) + "/data/manifest"
    mark = len(state.requests)
    with pytest.raises(ConnectionError) as info:
        sync._http_get(url, "secret-token")
    assert str(info.value).startswith("Connection failed to http://reader") or userinfo.startswith("evil")
    assert "s3cret" not in str(info.value) and isinstance(info.value.__cause__, urllib.error.URLError)
    assert looked_up == [] and len(state.requests) == mark


@pytest.mark.parametrize("secret", ["tok-secret\n", "tok-secret\r\nX-Extra: 1", "tok\rsecret"])
def test_a_token_with_a_line_break_is_refused_without_its_text(standin, state, data_dir, caplog, secret):
    # The client's refusal quoted the whole header value, and the sync logs
    # what its version check and poll raise: the token went into the log.
    caplog.set_level(logging.DEBUG, "tallowmere.sync")
    mark = len(state.requests)
    with pytest.raises(ValueError, match="^Sync bearer token holds a line break; nothing was sent$") as info:
        sync._http_get(standin.api_url + "/data/manifest", secret)
    with pytest.raises(ValueError) as run_info:
        sync.SyncManager(str(data_dir), standin.api_url, lambda: secret).sync()
    assert "secret" not in str(info.value) + str(run_info.value) + caplog.text
    assert len(state.requests) == mark


def test_a_token_with_a_nul_is_refused_unsent(standin, state):
    # The client sends a NUL in a header value as it is.
    mark = len(state.requests)
    with pytest.raises(ValueError, match="^Sync bearer token holds a NUL; nothing was sent$"):
        sync._http_get(standin.api_url + "/data/manifest", "tok\x00secret")
    assert len(state.requests) == mark


def test_bearer_fetch_never_follows_a_redirect(standin, state, token):
    state.add_fault("/data/manifest", redirect=standin.api_url + "/steal")
    mark = len(state.requests)
    status, headers, _ = sync._http_get(standin.api_url + "/data/manifest", token())
    assert status == 302 and sync._header_value(headers, "Location") == standin.api_url + "/steal"
    assert [r.path for r in state.requests[mark:]] == ["/data/manifest"]


def test_public_fetch_follows_a_redirect(standin, state, era1):
    rel, url = store_url(standin, era1)
    state.add_fault("/tallowmere/releases/*", server="store", times=1, redirect=f"{standin.api_url}/data/files/{rel}")
    status, _, body = sync._http_get_public(url)
    assert (status, body) == (200, era1.read(rel))


def test_a_time_out_setting_beyond_the_longest_wait_waits_the_longest(standin, state, era1, token, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "1e10")  # past threading.TIMEOUT_MAX
    rel, url = store_url(standin, era1)
    assert sync._http_get_public(url)[::2] == (200, era1.read(rel))
    assert sync._http_get(standin.api_url + "/data/manifest/version", token())[0] == 200


@pytest.mark.parametrize("retries, attempts", [("2", 3), ("0", 1)])
def test_late_responses_are_asked_again(standin, state, token, monkeypatch, caplog, retries, attempts):
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "0.2")
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_RETRIES", retries)
    state.add_fault("/data/manifest/version", delay=0.6)
    url = standin.api_url + "/data/manifest/version"
    caplog.set_level(logging.WARNING, "tallowmere.sync")
    sleeps = []
    real_sleep = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: (sleeps.append(s), real_sleep(s)))
    mark = len(state.requests)
    with pytest.raises(ConnectionError) as info:
        sync._http_get(url, token())
    assert str(info.value).startswith(f"Timed out fetching {url} after {attempts} attempt(s): ")
    assert isinstance(info.value.__cause__, TimeoutError)
    assert [r.getMessage() for r in caplog.records] == [
        f"Sync HTTP request timed out; retrying attempt {k}/{attempts} for {url}" for k in range(2, attempts + 1)]
    assert sleeps == [0.25, 0.5][:attempts - 1]
    assert [r.path for r in state.requests[mark:]] == ["/data/manifest/version"] * attempts


@pytest.mark.parametrize("retries", [str(2**63 - 2), str(2**63 - 1)])
def test_the_largest_retry_settings_still_send_the_request(standin, state, era1, token, monkeypatch, retries):
    # One more attempt than the largest 64-bit count wrapped round to a
    # negative count: nothing was sent and a time-out was reported.
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_RETRIES", retries)
    rel, url = store_url(standin, era1)
    mark = len(state.requests)
    assert sync._http_get_public(url)[::2] == (200, era1.read(rel))
    assert sync._http_get(standin.api_url + "/data/manifest/version", token())[0] == 200
    assert len(state.requests) - mark == 2


def test_a_late_body_is_not_asked_again(standin, state, era1, monkeypatch):
    monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS", "0.2")
    rel, url = store_url(standin, era1)
    state.add_fault("/tallowmere/releases/*", server="store", body_delay=0.8)
    mark = len(state.requests)
    with pytest.raises(TimeoutError):
        sync._http_get_public(url)
    assert len(state.requests) - mark == 1


def test_a_short_body_comes_back_as_received(standin, state, era1):
    rel, url = store_url(standin, era1)
    state.add_fault("/tallowmere/releases/*", server="store", cut_at=100)
    status, _, body = sync._http_get_public(url)
    assert (status, body) == (200, era1.read(rel)[:100])


def test_an_unreachable_server_is_a_connection_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}/data/manifest"
    with pytest.raises(ConnectionError, match=f"^Connection failed to {url}: ") as info:
        sync._http_get_public(url)
    assert isinstance(info.value.__cause__, urllib.request.URLError)


def test_a_dropped_connection_passes_unchanged(standin, state, era1):
    rel, url = store_url(standin, era1)
    state.add_fault("/tallowmere/releases/*", server="store", drop=True)
    with pytest.raises(ConnectionError) as info:
        sync._http_get_public(url)
    assert not str(info.value).startswith(("Connection failed", "Timed out"))


def test_public_base_url_override_rebases_onto_data_files(standin, state, era1, monkeypatch):
    rel, url = store_url(standin, era1)
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", f"  {standin.api_url}//  ")
    mark = len(state.requests)
    status, _, body = sync._http_get_public(url + "?sig=abc#frag", 10, 19)
    assert (status, body) == (206, era1.read(rel)[10:20])
    (request,) = state.requests[mark:]
    assert (request.server, request.path, request.query) == ("api", f"/data/files/{rel}", "")


@pytest.mark.parametrize("override, path", [
    ("   ", "/tallowmere/releases/era1-v1/{rel}"),                # blank: no override
    ("{api}", "/tallowmere/other/era1-v1/{rel}"),                 # no "releases" segment
    ("{api}", "/tallowmere/releases/era1-v1"),                    # nothing after the release name
])
def test_public_base_url_override_leaves_other_urls(standin, state, era1, monkeypatch, override, path):
    rel = era1.feature_path(era1.feature_names[0])
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", override.format(api=standin.api_url))
    url = standin.store_url + path.format(rel=rel)
    mark = len(state.requests)
    sync._http_get_public(url)
    assert state.requests[mark].server == "store" and state.requests[mark].path == path.format(rel=rel)


# ------------------------------------------------------------------ headers and era payloads

def test_header_lookup():
    assert sync._header_value({"x-era-id": "7", "X-Era-Id": "8"}, "X-ERA-ID") == "7"
    assert sync._header_value({"Other": "1"}, "X-Era-Id") is None
    assert sync._header_value([("X-Era-Id", "7")], "X-Era-Id") is None


@pytest.mark.parametrize("headers, expected, cls, message", [
    ({"x-era-id": " 7 "}, 7, None, None),
    ({"X-Era-Id": "7"}, "7", None, None),
    ({}, 7, "SyncError", "shuffle_seed.enc response is missing X-Era-Id"),
    ({"X-Era-Id": "7.0"}, 7, "EraError", "shuffle_seed.enc response has invalid X-Era-Id='7.0'"),
    ({"X-Era-Id": "4"}, 5, "EraError", "shuffle_seed.enc response era_id=4 does not match manifest era_id=5"),
])
def test_era_header(headers, expected, cls, message):
    if cls is None:
        assert sync._validate_response_era_header(headers, expected, "shuffle_seed.enc") is None
        return
    with pytest.raises(getattr(sync, cls)) as info:
        sync._validate_response_era_header(headers, expected, "shuffle_seed.enc")
    assert str(info.value) == message and type(info.value) is getattr(sync, cls)


@pytest.mark.parametrize("data, expected", [
    ({"state": "active", "era": {"era_id": 3}}, {"era_id": 3, "state": "active"}),
    ({"state": "active", "era": {"era_id": 3, "state": "closing"}}, {"era_id": 3, "state": "closing"}),
    ({"state": None, "era": {"era_id": 3}}, {"era_id": 3}),
    ({"era": None}, {"era_id": None, "state": "between_eras"}),
    ({"era": None, "state": None}, {"era_id": None, "state": None}),
    ({"era": "x", "state": "paused"}, {"era_id": None, "state": "paused"}),
    ([1, 2], {}), ("text", {}), (None, {}),
])
def test_era_current_payloads(data, expected):
    assert sync._normalize_era_current_response(data) == expected


def test_flat_era_payload_is_returned_itself():
    flat = {"era_id": 3, "state": "active"}
    assert sync._normalize_era_current_response(flat) is flat
    inner = {"era_id": 4}
    wrapped = {"era": inner, "state": "active"}
    out = sync._normalize_era_current_response(wrapped)
    assert out is not inner and inner == {"era_id": 4}


def test_plain_http_bearer_fetch_never_goes_through_an_environment_proxy(standin, state, token):
    # The token would travel to the proxy in the clear; a loopback platform is
    # reached directly. The proxies are read when the module loads, hence a
    # process of its own; the proxy is a port nobody serves.
    import os
    import subprocess
    import sys

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "http_proxy", "all_proxy")}
    env.update(http_proxy=dead, HTTP_PROXY=dead, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = ("import sys, tallowmere.sync as s; "
            "print(s._http_get(sys.argv[1] + '/data/manifest/version', sys.argv[2])[0])")
    done = subprocess.run([sys.executable, "-c", code, standin.api_url, token()], env=env,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "200"), done.stderr[-2000:]
    assert state.requests[-1].headers["authorization"] == f"Bearer {token()}"


def test_loopback_fetches_go_direct_whatever_the_scheme_and_others_through_the_proxy(standin, state, era1, token):
    # A proxy elsewhere would reach its own loopback, not this machine's: every
    # loopback fetch (the token's over HTTPS too, and the public ones) goes
    # direct, while a host that is not loopback still goes through the proxy
    # the environment names. A process of its own keeps that environment out
    # of the other tests'.
    import os
    import subprocess
    import sys

    from web_kit import recording_listener

    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied"
    with recording_listener(answer) as (port, seen):
        proxy = f"http://127.0.0.1:{port}"
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        for name in ("http_proxy", "https_proxy", "all_proxy"):
            env[name] = env[name.upper()] = proxy
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        _, public = store_url(standin, era1)
        code = ("import sys, tallowmere.sync as s; api, store, tok = sys.argv[1:]; "
                "print(s._http_get(api + '/data/manifest/version', tok)[0], s._http_get(store, tok)[0], "
                "s._http_get_public(store)[0], s._http_get_public(api + '/data/manifest/version')[0], "
                "s._http_get_public('http://platform.example.invalid/f')[2].decode())")
        done = subprocess.run([sys.executable, "-c", code, standin.api_url, public, token()], env=env,
                              capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    # The API's version document needs the token: the public fetch of it is refused by the API itself.
    assert done.stdout.split() == ["200", "200", "200", "401", "proxied"]
    assert seen == [b"GET http://platform.example.invalid/f HTTP/1.1"]


def test_the_environments_proxy_is_read_at_each_request(monkeypatch):
    # Read once when the module loaded, a proxy set afterwards (a notebook's
    # os.environ) was never used, and one removed afterwards still was.
    from web_kit import recording_listener

    for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied"
    with recording_listener(answer) as (port, seen):
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{port}")
        assert sync._http_get_public("http://platform.example.invalid/f")[2] == b"proxied"
        with pytest.raises(ConnectionError):  # the token's fetch goes through the tunnel, which this proxy is not
            sync._http_get("https://platform.example.invalid/t", "tok")
        for name in ("https_proxy", "HTTPS_PROXY"):
            monkeypatch.delenv(name)
        monkeypatch.setenv("no_proxy", "platform.example.invalid")
        with pytest.raises(ConnectionError, match="Connection failed to http://platform.example.invalid/f"):
            sync._http_get_public("http://platform.example.invalid/f")
        for name in ("no_proxy", "http_proxy", "HTTP_PROXY"):
            monkeypatch.delenv(name)
        with pytest.raises(ConnectionError, match="Connection failed to http://platform.example.invalid/g"):
            sync._http_get_public("http://platform.example.invalid/g")
    assert seen == [b"GET http://platform.example.invalid/f HTTP/1.1", b"CONNECT platform.example.invalid:443 HTTP/1.1"]


def test_loading_the_module_reads_no_trust_store_and_https_still_verifies(standin, state, era1, monkeypatch):
    """The openers' HTTPS handler builds no context of its own (each connection
    builds the default one of its moment), so the import loads no certificate
    store; the trust settings are read at the request, which still verifies."""
    import subprocess
    import sys

    probe = ("import ssl\n"
             "loads = []\n"
             "real = ssl.SSLContext.load_default_certs\n"
             "ssl.SSLContext.load_default_certs = lambda self, *a, **k: (loads.append(1), real(self, *a, **k))[1]\n"
             "import tallowmere.sync\n"
             "print(len(loads))\n")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.split() == ["0"]
    rel, url = store_url(standin, era1)
    assert sync._http_get_public(url, 0, -1)[2] == era1.read(rel)
    monkeypatch.delenv("SSL_CERT_FILE")  # the stand-in's authority is no longer trusted
    with pytest.raises(Exception, match="CERTIFICATE_VERIFY_FAILED"):
        sync._http_get_public(url, 0, -1)


# ------------------------------------------------------------------ credentials in URLs

_PROXY_NAMES = ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY")


def _through_proxy(monkeypatch, port):
    # The fetch goes to a loopback proxy: the host name holding the user
    # information is never looked up.
    for name in _PROXY_NAMES:
        monkeypatch.delenv(name, raising=False)
    for name in ("http_proxy", "HTTP_PROXY"):
        monkeypatch.setenv(name, f"http://127.0.0.1:{port}")


@pytest.mark.parametrize("settings", [
    {"TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS": "0.2"},                                           # per-read time-out
    {"TALLOWMERE_SYNC_HTTP_TIMEOUT_SECONDS": "20", "TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS": "0.2"},  # deadline
])
def test_a_url_password_is_masked_in_time_out_messages_and_the_log(monkeypatch, caplog, settings):
    # A proxy that takes the connection and never answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        _through_proxy(monkeypatch, silent.getsockname()[1])
        monkeypatch.setenv("TALLOWMERE_SYNC_HTTP_RETRIES", "1")
        for name, value in settings.items():
            monkeypatch.setenv(name, value)
        monkeypatch.setattr(time, "sleep", lambda s: None)
        caplog.set_level(logging.WARNING, "tallowmere.sync")
        with pytest.raises(ConnectionError) as info:
            sync._http_get_public("http://reader:s3cret@platform.example.invalid/f.bin")
    shown = "http://reader:***@platform.example.invalid/f.bin"
    assert str(info.value).startswith(f"Timed out fetching {shown} after 2 attempt(s): ")
    assert [r.getMessage() for r in caplog.records] == [
        f"Sync HTTP request timed out; retrying attempt 2/2 for {shown}"]
    if "TALLOWMERE_SYNC_HTTP_DEADLINE_SECONDS" in settings:
        assert str(info.value.__cause__) == f"Sync HTTP request for {shown} exceeded its deadline of 0.2 s"
    texts = [str(info.value), str(info.value.__cause__)] + [r.getMessage() for r in caplog.records]
    assert not any("s3cret" in t for t in texts)


@pytest.mark.parametrize("override, message", [
    ("http://reader:[s3cret]@127.0.0.1:9/", "'***' does not appear to be an IPv4 or IPv6 address"),
    ("http://reader:s3cret\uff20@127.0.0.1:9/", "netloc '***@127.0.0.1:9' contains invalid characters under "
                                                 "NFKC normalization"),
])
def test_a_base_url_the_split_refuses_is_refused_without_its_password(monkeypatch, override, message):
    # The request's URL split quoted the first [...] of the location, or all of it.
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", override)
    with pytest.raises(ValueError) as info:
        sync._http_get_public("https://store.example/tallowmere/releases/r1/features/u1/part.bin")
    assert str(info.value) == message and info.value.__context__ is None


@pytest.mark.parametrize("override, shown", [
    ("http://reader:s3cret@mirror.example.invalid/", "http://reader:***@mirror.example.invalid"),
    ("http://reader:s3:cr@t@mirror.example.invalid", "http://reader:***@mirror.example.invalid"),  # last "@" ends it
    ("http://reader@mirror.example.invalid", "http://reader@mirror.example.invalid"),      # no password to hide
    ("http://mirror.example.invalid/a@b", "http://mirror.example.invalid/a@b"),            # "@" in the path
])
def test_a_base_url_password_is_masked_in_the_connection_error(monkeypatch, override, shown):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    _through_proxy(monkeypatch, dead)
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", override)
    with pytest.raises(ConnectionError) as info:
        sync._http_get_public("https://store.example/tallowmere/releases/r1/features/u1/part.bin")
    assert str(info.value).startswith(f"Connection failed to {shown}/data/files/features/u1/part.bin: ")
    assert "s3" not in str(info.value)


@pytest.mark.parametrize("override", ["http://reader:s3cret@mirror.example.invalid",
                                      "https://reader:s3cr%65t@mirror.example.invalid/"])
def test_a_base_url_password_is_masked_in_the_clients_own_error(monkeypatch, override):
    # Without a port the client takes "s3cret@mirror..." for the port and
    # quotes it in its InvalidURL, raised before any connection is made.
    for name in _PROXY_NAMES + ("https_proxy", "HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", override)
    with pytest.raises(http.client.InvalidURL) as info:
        sync._http_get_public("https://store.example/tallowmere/releases/r1/features/u1/part.bin")
    assert str(info.value) == "nonnumeric port: '***@mirror.example.invalid'"
    assert "s3cr" not in "".join(traceback.format_exception(info.value))


class _QuotingOSError(OSError):
    pass


_CLEAN_CAUSE = RuntimeError("no secret here")


def _oserror(url):
    return _QuotingOSError(errno.EACCES, f"refused {url}", "/keys/s3cret.pem"), ValueError(f"from {url}")


def _httpx_error(url):
    # Keyword-only arguments: the class cannot be built again from its args.
    err = httpx.HTTPStatusError(f"bad {url}", request=httpx.Request("GET", "https://127.0.0.1:9/"),
                                response=httpx.Response(502))
    err.add_note(f"while fetching {url}")
    return err, _CLEAN_CAUSE


@pytest.mark.parametrize("make", [_oserror, _httpx_error])
def test_an_error_quoting_the_password_keeps_its_class_errno_attributes_and_cause(monkeypatch, make):
    # It was built again from its class and the masked text alone: errno,
    # filename, attributes and the chained cause were lost.
    monkeypatch.setenv("TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL", "http://reader:s3cr%65t@127.0.0.1:9")
    raised = []

    def http_open(self, req):
        err, cause = make(req.full_url)
        raised.append(err)
        raise err from cause
    monkeypatch.setattr(sync._DeadlineHTTPHandler, "http_open", http_open)
    with pytest.raises(Exception) as info:
        sync._http_get_public("https://store.example/tallowmere/releases/r1/features/u1/part.bin")
    got, original = info.value, raised[0]
    shown = "http://reader:***@127.0.0.1:9/data/files/features/u1/part.bin"
    assert type(got) is type(original) and got is not original
    everything = "".join(traceback.format_exception(got)) + repr(got) + repr(got.args) + repr(vars(got))
    assert "s3cr" not in everything and shown in str(got)
    if isinstance(original, OSError):
        assert (got.errno, got.strerror, got.filename) == (errno.EACCES, f"refused {shown}", "/keys/***.pem")
        assert type(got.__cause__) is ValueError and str(got.__cause__) == f"from {shown}"
    else:
        assert got.request is original.request and got.response is original.response
        assert got.__notes__ == [f"while fetching {shown}"] and got.__cause__ is _CLEAN_CAUSE
