"""A web application served by a real uvicorn server on 127.0.0.1, on a
thread of the test process, for tests that talk to it over HTTP."""

from __future__ import annotations

import contextlib
import random
import socket
import threading
import time

import uvicorn


def free_port(host: str = "127.0.0.1") -> int:
    """A port of `host` that nothing holds now, for a server a child binds
    later. Drawn below the kernel's ephemeral range: a port from there (a bind
    to port 0) may meanwhile become the local port of any outgoing connection
    of the busy suite, and the server's bind then fails."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    draw = random.SystemRandom()
    for _ in range(200 if low > 10_000 else 0):
        port = draw.randrange(10_000, low)
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def raw_head(host: str, port: int, request: bytes) -> bytes:
    """The head of the answer to `request`, sent as it is over a connection of its own."""
    with socket.create_connection((host, port), timeout=10) as sock:
        sock.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer


@contextlib.contextmanager
def serving(app, host: str = "127.0.0.1"):
    """Yields the base URL of `app` served on a free port of `host`."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    port = sock.getsockname()[1]
    config = uvicorn.Config(app, log_config=None, log_level="warning", access_log=False, lifespan="off",
                            timeout_graceful_shutdown=1)
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("test server did not start")
        time.sleep(0.01)
    try:
        yield f"http://{host}:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout=10)
        sock.close()


@contextlib.contextmanager
def recording_listener(answer: bytes = b"", host: str = "127.0.0.1"):
    """A TCP listener on `host` that keeps the first bytes of each connection
    (up to its first line) and sends `answer` back: a stand-in for a proxy or
    a server a test only needs to see reached. Yields (port, seen)."""
    seen: list[bytes] = []
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(16)

    def serve() -> None:
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    seen.append(conn.recv(65536).split(b"\r\n", 1)[0])
                    if answer:
                        conn.sendall(answer)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1], seen
    finally:
        with contextlib.suppress(OSError):
            listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join(timeout=10)


@contextlib.contextmanager
def failing_webhook():
    """A plain http.server on 127.0.0.1 that answers every POST with an error: 404 when the path
    holds "404", a 302 back to the same URL over https when it holds "moved" ("movedbad": to a
    location with no valid port, which httpx cannot parse), else 500. Yields (port, seen): the
    target of each request line."""
    import http.server

    seen: list[str] = []

    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", 0)))
            seen.append(self.path)
            moved = "moved" in self.path
            self.send_response(404 if "404" in self.path else 302 if moved else 500)
            if moved:
                host = "127.0.0.1:xx" if "movedbad" in self.path else self.headers["host"]
                self.send_header("location", f"https://{host}{self.path}")
            self.send_header("content-length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hook)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1], seen
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


def proxied_environment(monkeypatch, proxy_port: int, schemes: tuple = ("https", "all")) -> None:
    """The environment of a user behind a proxy at 127.0.0.1:`proxy_port` for `schemes` (both spellings
    of each variable), with no NO_PROXY exceptions."""
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    for scheme in schemes:
        for name in (f"{scheme}_proxy", f"{scheme.upper()}_PROXY"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{proxy_port}")
