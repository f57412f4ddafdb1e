"""A real browser against the supervisor: a page on an allowed origin starts
the simulation server through the CORS preflight (the guard header is not a
simple header); a page on a foreign origin is refused before anything starts.
Needs Debian's `chromium`."""

from __future__ import annotations

import http.server
import json
import os
import shutil
import signal
import subprocess
import threading

import httpx
import pytest

from child_kit import eventually
from runner_kit import SupervisorProcess, free_port

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium not found on PATH (Debian package 'chromium')")

BROWSER_TIMEOUT_SECONDS = 90

PAGE = """<!doctype html><html><body><script>
function report(o) { fetch("/report", {method: "POST", body: JSON.stringify(o)}); }
fetch("%(url)s/serve/start", {method: "POST", headers: {"X-TallowMere-Local-Runner": "1"}})
  .then(r => r.json().then(body => report({fetched: true, status: r.status, body: body})))
  .catch(e => report({fetched: false, error: String(e)}));
</script></body></html>"""


class PageServer:
    """Serves the page at / on `host`:`port` and takes the page's report."""

    def __init__(self, host: str, port: int, supervisor_url: str) -> None:
        page = (PAGE % {"url": supervisor_url}).encode()
        self.report = None
        self.reported = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                code, body = (200, page) if self.path == "/" else (404, b"")
                self.send_response(code)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.report = json.loads(data)
                self.send_response(204)
                self.end_headers()
                outer.reported.set()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        self.origin = f"http://{host}:{port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def allowed_page_server(supervisor_url: str) -> PageServer:
    """A page server on one of the supervisor's allowed loopback origins (fixed ports)."""
    for host in ("127.0.0.1", "localhost"):
        for port in (3101, 3001, 3000):
            try:
                return PageServer(host, port, supervisor_url)
            except OSError:
                continue
    pytest.fail("ports 3000, 3001 and 3101 of the loopback interface are all taken: no allowed origin to serve from")


def browse(url: str, pages: PageServer, profile) -> dict:
    argv = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-extensions", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={profile}", url]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")  # the sandbox refuses to run as root
    # The browser is no code of ours: under tools/sanitize it must not inherit
    # the sanitizer runtime preloaded for the tests.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    browser = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                               env=env)
    try:
        assert pages.reported.wait(BROWSER_TIMEOUT_SECONDS), "the page never reported back"
        return pages.report
    finally:
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait(timeout=30)


def test_allowed_origin_starts_and_foreign_origin_is_refused(tmp_path):
    sup = SupervisorProcess(tmp_path)
    try:
        allowed = allowed_page_server(sup.url)
        try:
            report = browse(allowed.origin + "/", allowed, tmp_path / "profile-a")
        finally:
            allowed.close()
        assert report["fetched"] is True, report
        # "starting": the server was not up within the supervisor's wait (a loaded machine, a sanitizer
        # build); it comes up all the same.
        assert report["status"] == 200 and report["body"]["action"] in ("started", "starting"), report
        with httpx.Client(base_url=sup.url, trust_env=False, timeout=30) as client:
            assert report["body"]["healthy"] is True or eventually(
                lambda: client.get("/status").json()["serve"]["healthy"] is True, 120.0), report
            assert client.post("/serve/stop", headers={"X-TallowMere-Local-Runner": "1"}).json()["action"] == "stopped"
            foreign = PageServer("127.0.0.1", free_port(), sup.url)
            try:
                report = browse(foreign.origin + "/", foreign, tmp_path / "profile-f")
            finally:
                foreign.close()
            assert report["fetched"] is False, report
            # The preflight was refused: the POST never reached the supervisor.
            assert client.get("/status").json()["serve"]["running"] is False
    finally:
        sup.close()
