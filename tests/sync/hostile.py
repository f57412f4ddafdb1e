"""A loopback HTTP server that misbehaves on purpose, path by path: answers
that trickle out a byte at a time, bodies without end, canned answers. Every
behaviour ends when the client goes away or the server stops."""

from __future__ import annotations

import socket
import socketserver
import threading


def _send(conn, data) -> bool:
    try:
        conn.sendall(data)
        return True
    except OSError:  # the client went away
        return False


def canned(status=200, body=b"", headers=()):
    def run(conn, stop, sent):
        head = [f"HTTP/1.1 {status} X", f"Content-Length: {len(body)}", "Connection: close", *headers]
        _send(conn, ("\r\n".join(head) + "\r\n\r\n").encode() + body)
    return run


def trickle(head_too=False, interval=0.02):
    """One byte every `interval` seconds, for good: of the head itself, or of
    a body that the head declares a gigabyte long."""
    def run(conn, stop, sent):
        data = b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"
        if not head_too and not _send(conn, data):
            return
        while not stop.wait(interval):
            if not _send(conn, data[:1] if head_too else b"x"):
                return
            sent[0] += 1
    return run


def endless(piece, total):
    """A 200 without a length, then `piece` again and again up to `total` bytes
    (bounded, so a client that does not stop costs memory, not the machine)."""
    def run(conn, stop, sent):
        if not _send(conn, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"):
            return
        while sent[0] < total and not stop.is_set():
            if not _send(conn, piece):
                return
            sent[0] += len(piece)
    return run


class HostileServer:
    def __init__(self):
        self.routes = {}
        self.paths = []
        self.heads = []  # each request's head, as received
        self.sent = [0]  # body bytes the behaviours got out
        self._stop = threading.Event()
        server = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = self.request.recv(4096)
                    if not piece:
                        return
                    head += piece
                path = head.split(b" ", 2)[1].decode().split("?")[0]
                server.paths.append(path)
                server.heads.append(head)
                server.routes.get(path, canned(404))(self.request, server._stop, server.sent)
                try:
                    self.request.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class TrickleServer:
    """A loopback server below HTTP: to every connection it sends `head`, then
    `piece` every `interval` seconds until it stops. `address` is its
    "host:port"; `accepted` counts the connections it was given."""

    def __init__(self, head=b"", piece=b"x", interval=0.02):
        self.accepted = 0
        self._head, self._piece, self._interval = head, piece, interval
        self._stop = threading.Event()
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(0.05)
        self.address = f"127.0.0.1:{self._sock.getsockname()[1]}"
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            self.accepted += 1
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        with conn:
            if not _send(conn, self._head):
                return
            while not self._stop.wait(self._interval) and _send(conn, self._piece):
                pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sock.close()


def ftp_greeting():
    """An FTP server that never finishes its greeting."""
    return TrickleServer(piece=b"220-welcome\r\n")


def tls_handshake():
    """A TLS server whose first handshake record (16 KiB) comes a byte at a time."""
    return TrickleServer(head=b"\x16\x03\x03\x40\x00", piece=b"\x00")


def outcome_of(fn, limit=30.0):
    """fn() on a thread: its result or its exception, or a failure when it is
    still blocked after `limit` seconds (far beyond any deadline the tests set)."""
    box = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            box["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    assert not t.is_alive(), f"still blocked after {limit} s"
    if "error" in box:
        return box["error"]
    return box["result"]
