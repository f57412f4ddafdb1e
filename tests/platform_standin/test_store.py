"""Era files over real loopback HTTPS (object store) and HTTP (`/data/files`),
with ranges and the faults tests arrange."""

from __future__ import annotations

import hashlib
import http.client
import socket
from concurrent.futures import ThreadPoolExecutor
import ssl
import urllib.error
import urllib.parse
import urllib.request

import certifi
import httpx
import pytest


def fetch(url: str, range_header: str | None = None, timeout: float = 10.0):
    headers = {"User-Agent": "tallowmere-sync/0.0.3"}
    if range_header:
        headers["Range"] = range_header
    try:
        # A context of its own: the module's shared opener keeps the one it
        # made at its first use, before this test's authority was trusted.
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=timeout,
                                    context=ssl.create_default_context()) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as err:
        return err.code, dict(err.headers), err.read()


@pytest.fixture()
def manifest(api):
    return api.get("/data/manifest").json()


def feature_url(manifest, era1):
    rel = era1.feature_path(era1.feature_names[0])
    return rel, f"{manifest['base_url']}/{rel}"


def test_store_serves_ranges_over_verified_https(standin, manifest, era1):
    rel, url = feature_url(manifest, era1)
    data = era1.read(rel)
    size = len(data)
    base = urllib.parse.urlsplit(manifest["base_url"])
    assert base.scheme == "https" and base.netloc != urllib.parse.urlsplit(standin.api_url).netloc
    status, _, whole = fetch(url)
    assert status == 200 and hashlib.sha256(whole).hexdigest() == manifest["files"][rel]["sha256"]
    for header, start, end in [("bytes=0-9", 0, 9), ("bytes=100-", 100, size - 1),
                               ("bytes=-16", size - 16, size - 1), (f"bytes=10-{size + 50}", 10, size - 1)]:
        status, headers, body = fetch(url, header)
        assert status == 206 and body == data[start:end + 1], header
        assert headers["content-range"] == f"bytes {start}-{end}/{size}"
    # Parallel ranged downloads, as the sync's worker pool makes them.
    urls = [(f"{manifest['base_url']}/{r}", e["sha256"], e["size_bytes"]) for r, e in manifest["files"].items()]
    jobs = [(u, f"bytes={k}-{min(k + 4095, n - 1)}") for u, _, n in urls for k in range(0, n, 4096)]
    with ThreadPoolExecutor(8) as pool:
        parts = list(pool.map(lambda job: fetch(*job), jobs))
    assert all(p[0] == 206 for p in parts)
    for u, sha, _ in urls:
        joined = b"".join(p[2] for job, p in zip(jobs, parts) if job[0] == u)
        assert hashlib.sha256(joined).hexdigest() == sha, u
    status, headers, _ = fetch(url, f"bytes={size}-")
    assert status == 416 and headers["content-range"] == f"bytes */{size}"
    huge = "9" * 5000  # more digits than int() converts
    status, headers, _ = fetch(url, f"bytes={huge}-")
    assert status == 416 and headers["content-range"] == f"bytes */{size}"
    assert fetch(url, f"bytes=0{'0' * 5000}-{huge}")[2] == data and fetch(url, f"bytes=-{huge}")[2] == data
    assert fetch(f"{manifest['base_url']}/features/hltop100/missing.arrow")[0] == 404
    # Verification stays on: a client that does not trust the test authority is refused.
    with pytest.raises(urllib.error.URLError) as err:
        urllib.request.urlopen(url, context=ssl.create_default_context(cafile=certifi.where()), timeout=5)
    assert isinstance(err.value.reason, ssl.SSLCertVerificationError)


def test_data_files_endpoint_serves_the_current_era_without_token(standin, manifest, era1):
    rel, url = feature_url(manifest, era1)
    # The public-download override keeps the path after the release name.
    segments = urllib.parse.urlsplit(url).path.split("/")
    k = segments.index("releases")
    rebased = standin.api_url + "/data/files/" + "/".join(segments[k + 2:])
    status, _, body = fetch(rebased)
    assert status == 200 and body == era1.read(rel)
    status, _, body = fetch(rebased, "bytes=5-14")
    assert status == 206 and body == era1.read(rel)[5:15]
    assert fetch(standin.api_url + "/data/files/features/hltop100/nope.arrow")[0] == 404
    assert all("authorization" not in r.headers for r in standin.state.requests_to("/data/files/*"))


def raw_get(base_url: str, target: str) -> tuple[int, bytes]:
    """GET with the request target sent exactly as written (no dot-segment
    removal or re-encoding by a client library)."""
    parts = urllib.parse.urlsplit(base_url)
    conn = (http.client.HTTPSConnection(parts.hostname, parts.port, context=ssl.create_default_context(), timeout=10)
            if parts.scheme == "https" else http.client.HTTPConnection(parts.hostname, parts.port, timeout=10))
    try:
        conn.request("GET", parts.path + target)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("target", [
    "shuffle_seed.enc",  # in the era directory, but only for a token at /data/shuffle
    "manifest.json",
    "features/hltop100/../../shuffle_seed.enc",
    "features/hltop100/%2e%2e/%2e%2e/shuffle_seed.enc",
    "features%2Fhltop100%2F..%2F..%2Fshuffle_seed.enc",
    "../outside-secret.txt",
    "%2e%2e/outside-secret.txt",
    "..%2Foutside-secret.txt",
    "/%2e%2e/outside-secret.txt",
    "%2Fetc%2Fpasswd",
    "features/hltop100/feature_returns_perp_d31a72.arrow%00",
])
def test_only_the_manifests_files_are_served(standin, manifest, era1, target):
    """Neither the store nor `/data/files` serves anything but the era's
    listed files: no path reaches another file of the era directory or any
    file beside or above it."""
    import pathlib

    secret = pathlib.Path(era1.root).parent / "outside-secret.txt"
    secret.write_bytes(b"not for download")
    root = pathlib.Path(era1.root)
    guarded = (secret.read_bytes(), (root / "shuffle_seed.enc").read_bytes(), (root / "manifest.json").read_bytes())
    store_prefix = manifest["base_url"] + "/"
    for base in (store_prefix, standin.api_url + "/data/files/"):
        status, body = raw_get(base, target)
        assert status in (400, 404) and body not in guarded, (base, target)


def test_faults_change_the_answers(standin, state, manifest, era1):
    rel, url = feature_url(manifest, era1)
    data = era1.read(rel)
    path = urllib.parse.urlsplit(url).path

    state.add_fault(path, server="store", status=503, raw=b"busy", times=1)
    assert fetch(url)[0::2] == (503, b"busy")
    assert fetch(url)[0] == 200  # consumed

    state.add_fault(path, ignore_range=True, times=1)
    status, _, body = fetch(url, "bytes=0-9")
    assert status == 200 and body == data

    state.add_fault(path, wrong_bytes=True, times=1)
    status, _, body = fetch(url)
    assert status == 200 and len(body) == len(data) and body != data

    state.add_fault(path, cut_at=100, times=1)
    with pytest.raises(http.client.IncompleteRead) as cut:
        fetch(url)
    assert cut.value.partial == data[:100]

    state.add_fault(path, drop=True, times=1)
    with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError, ConnectionError)):
        fetch(url)

    state.add_fault(path, delay=1.0, times=1)
    with pytest.raises((TimeoutError, socket.timeout, urllib.error.URLError)):
        fetch(url, timeout=0.2)

    elsewhere = f"https://localhost:{urllib.parse.urlsplit(url).port}{path}"
    state.add_fault(path, redirect=elsewhere, times=1)
    response = httpx.get(url, verify=ssl.create_default_context(cafile=standin.ca_file))
    assert response.status_code == 302 and response.headers["location"] == elsewhere
    assert fetch(url, "bytes=0-3")[2] == data[:4]


@pytest.mark.parametrize("endpoint", ["/eras", "/era/current", "/data/manifest/version", "/data/manifest",
                                      "/data/shuffle"])
def test_api_needs_a_live_token(standin, state, api, endpoint):
    assert api.get(endpoint).status_code == 200
    assert httpx.get(standin.api_url + endpoint).status_code == 401
    state.add_fault(endpoint, expired_token=True, times=1)
    answer = api.get(endpoint)
    assert answer.status_code == 401 and answer.json()["reason"] == "token_expired"
    state.expire_tokens()
    assert api.get(endpoint).status_code == 401
