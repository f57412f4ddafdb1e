"""Serving the stand-in on loopback: the platform API over plain HTTP and the
object store over HTTPS with a test certificate authority, each a real
uvicorn server on its own daemon thread."""

from __future__ import annotations

import atexit
import gc
import os
import pathlib
import socket
import tempfile
import threading
import time
import traceback
from typing import Optional

import uvicorn

from .app import create_app
from .state import PlatformState

_START_TIMEOUT_SECONDS = 10.0


class _ServerThread:
    def __init__(self, app, host: str, ssl_files: Optional[tuple[str, str]] = None) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Accepted connections inherit it: without it a TLS answer waits on
        # the client's delayed acknowledgement (about 40 ms per request).
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        kwargs = {}
        if ssl_files is not None:
            kwargs = {"ssl_certfile": ssl_files[0], "ssl_keyfile": ssl_files[1]}
        config = uvicorn.Config(app, log_config=None, log_level="warning", access_log=False,
                                proxy_headers=False, lifespan="off", timeout_graceful_shutdown=1,
                                timeout_keep_alive=5, **kwargs)
        self.server = uvicorn.Server(config)
        self.failure: Optional[BaseException] = None
        self.thread = threading.Thread(target=self._serve, name=f"standin-{self.port}", daemon=True)

    def _serve(self) -> None:
        # Kept for wait_started: a server that could not make its event loop
        # (no file descriptor left for its self-pipe, say) ended its thread,
        # and the start failed as "did not start" without the cause.
        try:
            self.server.run(sockets=[self.sock])
        except BaseException as exc:  # noqa: BLE001 - reported by the starting thread
            self.failure = exc
            if self.server.started:
                # No start waits on it any more: threading's hook reports it
                # (a server that failed while it served was silent otherwise).
                raise
            # The failure's frames held the event loop its constructor left
            # half made and the serve coroutine never awaited: both were
            # collected at interpreter exit, and their noise (an
            # AttributeError from the loop's __del__, a RuntimeWarning) came
            # after the start's error, the last lines the job shows as the cause.
            chained, seen = exc, set()
            while chained is not None and id(chained) not in seen:  # a chain set by hand may loop
                seen.add(id(chained))
                traceback.clear_frames(chained.__traceback__)
                chained = chained.__cause__ or chained.__context__
            gc.collect()

    def begin(self) -> None:
        self.thread.start()

    def wait_started(self) -> None:
        deadline = time.monotonic() + _START_TIMEOUT_SECONDS
        while not self.server.started:
            if not self.thread.is_alive() or time.monotonic() > deadline:
                failure = self.failure
                cause = "" if failure is None else f": {type(failure).__name__}: {failure}"
                raise RuntimeError(f"stand-in server on port {self.port} did not start{cause}") from failure
            time.sleep(0.01)

    def signal_exit(self) -> None:
        self.server.should_exit = True

    def join(self) -> None:
        if self.thread.ident is not None:
            self.thread.join(timeout=_START_TIMEOUT_SECONDS)
        self.sock.close()


_authority_lock = threading.Lock()
_authorities: dict[str, tuple[str, str, str]] = {}
_authority_dirs: list[tempfile.TemporaryDirectory] = []


def _test_authority(host: str) -> tuple[str, str, str]:
    """(CA file, certificate chain file, key file) for `host`, made once per
    process: HTTPS clients cache the trust store they first load (urllib's
    default opener keeps its context), so every server of a process shares one
    authority and one CA file."""
    import trustme

    with _authority_lock:
        if host not in _authorities:
            tmp = tempfile.TemporaryDirectory(prefix=f"tallowmere-standin-ca-{os.getpid()}-")  # found by pid, as the era
            if not _authority_dirs:
                # After the directory's own finalizer registered: the exit
                # handlers run last-registered first.
                atexit.register(_remove_authorities, os.getpid())
            _authority_dirs.append(tmp)
            root = pathlib.Path(tmp.name)
            ca = trustme.CA()
            cert = ca.issue_cert(host, "localhost", "127.0.0.1")
            ca.cert_pem.write_to_path(str(root / "ca.pem"))
            cert.private_key_pem.write_to_path(str(root / "store.key"))
            for k, pem in enumerate(cert.cert_chain_pems):
                pem.write_to_path(str(root / "store.pem"), append=k > 0)
            _authorities[host] = (str(root / "ca.pem"), str(root / "store.pem"), str(root / "store.key"))
        return _authorities[host]


def _remove_authorities(pid: int) -> None:
    """Remove the authorities' directories when the process that made them
    exits. Their finalizers removed them too, but each with a ResourceWarning
    ("Implicitly cleaning up"): under -X dev a warning at every exit, under
    -W error a traceback. A forked child leaves its parent's in place."""
    if os.getpid() != pid:
        return
    with _authority_lock:
        while _authority_dirs:
            _authority_dirs.pop().cleanup()
        _authorities.clear()


class StandinServer:
    """The platform stand-in on 127.0.0.1: `api_url` (HTTP) serves the
    platform API, `store_url` (HTTPS) the object store; `ca_file` is the PEM
    of the authority that signed the store's certificate (point
    `SSL_CERT_FILE` at it so clients verify the store). With `api_tls` the
    same API is also served over HTTPS at `api_https_url`, with a certificate
    of that authority, for clients whose base URL must be HTTPS."""

    def __init__(self, state: Optional[PlatformState] = None, *, host: str = "127.0.0.1",
                 api_tls: bool = False) -> None:
        self.state = state if state is not None else PlatformState()
        self.host = host
        self.api_tls = api_tls
        self._api: Optional[_ServerThread] = None
        self._api_https: Optional[_ServerThread] = None
        self._store: Optional[_ServerThread] = None
        self.ca_file: Optional[str] = None

    @property
    def api_url(self) -> str:
        if self._api is None:
            raise RuntimeError("the stand-in is not running")
        return f"http://{self.host}:{self._api.port}"

    @property
    def api_https_url(self) -> str:
        if self._api_https is None:
            raise RuntimeError("the stand-in is not serving its API over HTTPS (api_tls=False)")
        return f"https://{self.host}:{self._api_https.port}"

    @property
    def store_url(self) -> str:
        if self._store is None:
            raise RuntimeError("the stand-in is not running")
        return f"https://{self.host}:{self._store.port}"

    def start(self) -> "StandinServer":
        if self._api is not None:
            raise RuntimeError("the stand-in is already running")
        self.ca_file, cert_file, key_file = _test_authority(self.host)
        try:
            self._store = _ServerThread(create_app(self.state, role="store"), self.host, (cert_file, key_file))
            self._api = _ServerThread(create_app(self.state, role="api"), self.host)
            if self.api_tls:
                self._api_https = _ServerThread(create_app(self.state, role="api"), self.host,
                                                (cert_file, key_file))
            self.state.store_url = self.store_url
            servers = [s for s in (self._store, self._api, self._api_https) if s is not None]
            for server in servers:
                server.begin()
            for server in servers:
                server.wait_started()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        servers = [s for s in (self._api, self._api_https, self._store) if s is not None]
        for server in servers:
            server.signal_exit()
        for server in servers:
            server.join()
        self._api = self._api_https = self._store = None

    def __enter__(self) -> "StandinServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
