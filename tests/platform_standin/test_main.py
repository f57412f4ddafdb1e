"""`python -m tallowmere._platform_standin` serves a fixture era from another process."""

from __future__ import annotations

import json
import os
import re
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

import httpx
import pytest

from tallowmere import auth

from .conftest import KEY


def test_serves_a_fixture_era_until_terminated(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-m", "tallowmere._platform_standin", "--dir", str(tmp_path),
                             "--era-id", "3", "--T", "16", "--N", "4", "--invite-code", "other-code"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        info = json.loads(proc.stdout.readline())
        assert info["era_id"] == 3 and info["dir"] == str(tmp_path) and info["invite_code"] == "other-code"
        am = auth.AuthManager(KEY, info["api_url"], invite_code="OTHER-CODE")
        am.authenticate()
        headers = {"Authorization": f"Bearer {am.get_token()}"}
        manifest = httpx.get(info["api_url"] + "/data/manifest", headers=headers).json()
        assert manifest["era_id"] == 3 and manifest["base_url"].startswith(info["store_url"])
        rel = next(iter(manifest["files"]))
        trust = ssl.create_default_context(cafile=info["ca_file"])
        with urllib.request.urlopen(f"{manifest['base_url']}/{rel}", context=trust) as answer:
            assert answer.read() == (tmp_path / rel).read_bytes()
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err


@pytest.mark.parametrize("argument, environment, accepted", [
    (None, "env-code", "env-code"),          # a parent's code, kept off the command line
    ("arg-code", "env-code", "arg-code"),    # the argument wins
    (None, "", "STANDIN-INVITE"),            # an empty variable counts as unset
    (None, None, "STANDIN-INVITE"),
])
def test_the_invite_code_comes_from_the_argument_else_the_environment(tmp_path, argument, environment, accepted):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("TALLOWMERE_STANDIN_INVITE_CODE", None)
    if environment is not None:
        env["TALLOWMERE_STANDIN_INVITE_CODE"] = environment
    proc = subprocess.Popen([sys.executable, "-m", "tallowmere._platform_standin", "--dir", str(tmp_path),
                             "--T", "16", "--N", "4", "--no-modules",
                             *(["--invite-code", argument] if argument else [])],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        info = json.loads(proc.stdout.readline())
        assert info["invite_code"] == accepted
        am = auth.AuthManager(KEY, info["api_url"], invite_code=accepted)
        am.authenticate()  # signs the wallet up with that code
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err


def test_a_burst_of_stop_signals_still_stops_it(tmp_path):
    """The parent-death signal and the job's own SIGTERM can come together;
    a stop handler interrupted by the next signal used to hang the server."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-m", "tallowmere._platform_standin", "--dir", str(tmp_path),
                             "--T", "16", "--N", "4", "--no-modules"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        json.loads(proc.stdout.readline())
        for sig in [signal.SIGTERM, signal.SIGINT] * 20:
            proc.send_signal(sig)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err


def test_the_served_state_keeps_no_request_log(tmp_path, monkeypatch):
    """A served stand-in backs a search for days: a log of every request and
    idempotency key (kept for tests) grew with each one."""
    import tallowmere._platform_standin.__main__ as entry
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE, StandinServer

    built = []

    class Captured(Exception):
        pass

    class Capture:
        def __init__(self, state):
            built.append(state)

        def __enter__(self):
            raise Captured

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(entry, "StandinServer", Capture)
    handlers = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        entry.main(["--dir", str(tmp_path), "--T", "16", "--N", "4", "--no-modules"])
    except Captured:
        pass
    finally:
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
    (state,) = built
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        am = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
        headers = {"Authorization": f"Bearer {am.get_token()}", "Idempotency-Key": "k1"}
        for _ in range(5):
            assert httpx.get(server.api_url + "/data/manifest", headers=headers).status_code == 200
        httpx.post(server.api_url + "/signals/submit", headers=headers, json={})
    assert state.requests == [] and state.key_log == []


# The stand-in with its era build held until a signal: the build writes a
# marker, then waits (a stop signal's handler runs inside the sleep).
_HELD_BUILD = """
import os, pathlib, sys, time
import tallowmere._platform_standin.__main__ as entry

def build(root, **kwargs):
    # Written whole, then named: the test reads it as soon as it exists.
    pathlib.Path(sys.argv[1] + ".part").write_text(root)
    os.replace(sys.argv[1] + ".part", sys.argv[1])
    time.sleep(120)

entry.build_fixture_era = build
sys.exit(entry.main(["--no-modules"]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_stop_while_the_era_is_built_removes_the_temporary_era(tmp_path, signum):
    """The job stops its stand-in with SIGTERM when it is stopped itself during start-up: the default
    action ended the build and left the half-built era in the temporary directory."""
    temp, marker = tmp_path / "temp", tmp_path / "building"
    temp.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(temp))
    proc = subprocess.Popen([sys.executable, "-c", _HELD_BUILD, str(marker)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 60
        while not marker.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert marker.exists(), proc.communicate(timeout=20)
        assert os.path.isdir(marker.read_text())
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert os.listdir(temp) == []
    assert (proc.returncode, out, err) == (128 + signum, "", "")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_stop_signal_while_serving_removes_the_temporary_era_and_authority(tmp_path, signum):
    """SIGHUP (the terminal it was started in closed) ended it by the default action, leaving both."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, "-m", "tallowmere._platform_standin", "--T", "16", "--N", "4",
                             "--no-modules"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        info = json.loads(proc.stdout.readline())
        assert os.path.isdir(info["dir"]) and os.path.isfile(info["ca_file"])
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert os.listdir(tmp_path) == []
    assert (proc.returncode, err) == (0, "")


@pytest.mark.parametrize("flags", [["-X", "dev"], ["-X", "dev", "-W", "error"]])
def test_a_stop_under_strict_warnings_ends_quietly(tmp_path, flags):
    """The authority's directory went by its finalizer at exit: a ResourceWarning
    under -X dev, a traceback under -W error."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, *flags, "-m", "tallowmere._platform_standin", "--T", "16", "--N", "4",
                             "--no-modules"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        json.loads(proc.stdout.readline())
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    # asyncio's debug mode (on under -X dev) notes any step slower than 0.1 s,
    # which a loaded machine makes: that line says nothing of the exit.
    err = "".join(line for line in err.splitlines(keepends=True)
                  if not re.fullmatch(r"Executing <.*> took [0-9.]+ seconds\n?", line))
    assert (proc.returncode, err) == (0, "")
    assert os.listdir(tmp_path) == []
