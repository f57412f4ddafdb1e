"""The local server application: what ``tallowmere serve`` runs on 127.0.0.1.

It answers ``GET /healthz`` (the supervisor's readiness probe), mounts the GUI
routers (``/backtest/...`` and ``/era/...``) and keeps a ``GuiRuntime`` over
the data directory as ``app.state.runtime``. A data directory without a synced
era answers the era routes 503, with the cause and the fix as "detail".

It listens on loopback and carries no login, so a web page must not reach it
by other names: a request whose Host is not a loopback name is refused (421,
against DNS rebinding), a state-changing request from an Origin other than the
GUI's is refused (403, the origins the supervisor allows), a body over
``MAX_REQUEST_BODY_BYTES`` is refused while it is read (413), and a JSON body
that cannot be read at all (bytes that are no UTF-8, nesting or a number past
what the parser takes, a lone surrogate escape) is refused with the cause (400).
A body the routes' models refuse gets the framework's 422 answer, a
non-finite number in its echoed input written as text ("inf", "nan").

Fixture simulation mode: with ``TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION`` set to
"1", "true", "yes" or "on", every backtest is answered by
``tallowmere.local_server.trial_seeder.rehearse_alpha`` (one fixed, passing
result). The mode is refused unless the signal service is a loopback HTTP URL
(``TALLOWMERE_SIGNAL_SERVICE_URL``) and fixture bearer authentication is on
(``TALLOWMERE_LOCAL_SERVER_FIXTURE_AUTH`` = "1"): a fixture result must never
be mistaken for a real one by a real service.
"""

from __future__ import annotations

import contextlib
import ipaddress
import json
import os
import urllib.parse
from typing import Any, Optional

E2E_SIMULATION_ENV = "TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION"
SIGNAL_SERVICE_URL_ENV = "TALLOWMERE_SIGNAL_SERVICE_URL"
FIXTURE_AUTH_ENV = "TALLOWMERE_LOCAL_SERVER_FIXTURE_AUTH"
# The pool fixture jobs are judged against when the data directory holds no era.
FIXTURE_SIGNAL_POOL_ID = "fixture_signal_pool"
FIXTURE_STRATEGY_POOL_ID = "fixture_strategy_pool"
_TRUE = ("1", "true", "yes", "on")
# The GUI's origins: the ones the supervisor's state-changing routes accept.
ALLOWED_ORIGINS = ("http://localhost:3000", "http://localhost:3001", "http://localhost:3101",
                   "http://127.0.0.1:3000", "http://127.0.0.1:3001", "http://127.0.0.1:3101",
                   "https://tallowmere.com", "https://app.tallowmere.com")
STATE_CHANGING_METHODS = frozenset({"POST", "PUT", "PATCH", "DELETE"})
# Four times the graph limit: room for the other members, escapes and indentation.
MAX_REQUEST_BODY_BYTES = 1024 * 1024
# Where `tallowmere local search` keeps its era and ledger (its --data-dir default).
LOCAL_SEARCH_DATA_DIR = "~/.tallowmere-local"


def _enabled(name: str) -> bool:
    return os.environ.get(name, "").strip().lower() in _TRUE


def is_loopback_host(host: str) -> bool:
    """"localhost" or a loopback address (127.0.0.0/8, ::1)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def host_header_name(value: str) -> str:
    """The host name of a Host header ("[::1]:17320" -> "::1"), lower-cased;
    "" when what follows the name is no port ("localhost:1/x", "[::1]x"):
    such a header names no host this server can be sure of. Any port is
    taken: a proxy in front may pass on its own."""
    value = value.strip().lower()
    if value.startswith("["):
        close = value.find("]")
        if close < 0:
            return ""
        name, rest = value[1:close], value[close + 1:]
    elif value.count(":") == 1:
        name, colon, port = value.partition(":")
        rest = colon + port
    else:
        name, rest = value, ""  # a bare IPv6 address has no port to tell apart
    if rest:
        port = rest[1:]
        # ASCII digits only: str.isdigit() also takes "²". An empty port
        # ("localhost:") is a valid Host header, as it was before.
        if rest[0] != ":" or not (port == "" or (port.isascii() and port.isdigit())) or len(port) > 5:
            return ""
    return name


def _loopback_http_url(url: str) -> bool:
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:  # an unclosed "[": no URL, and no loopback one
        return False
    return parts.scheme == "http" and bool(parts.hostname) and is_loopback_host(parts.hostname)


def _without_credentials(url: str) -> str:
    """The URL as it may be shown: a user name and password (or a token in
    their place) before its last "@" become "***"; this message reaches the
    serve log."""
    scheme, sep, rest = url.partition("://")
    # A "://" after an "@" is not the scheme's: in "u:pw@host/?next=http://x"
    # it is in the query, and the user information before it was shown whole.
    if not sep or "@" in scheme:
        scheme, sep, rest = "", "", url
    if "@" not in rest:
        return url
    return f"{scheme}{sep}***@{rest.rpartition('@')[2]}"


def fixture_simulation_enabled() -> bool:
    """Whether the fixture mode is asked for; RuntimeError when asked for where it may not run."""
    if not _enabled(E2E_SIMULATION_ENV):
        return False
    url = os.environ.get(SIGNAL_SERVICE_URL_ENV, "")
    if not _loopback_http_url(url):
        raise RuntimeError(f"{E2E_SIMULATION_ENV} needs {SIGNAL_SERVICE_URL_ENV} to be a loopback http:// URL, "
                           f"got {_without_credentials(url)!r}")
    if not _enabled(FIXTURE_AUTH_ENV):
        raise RuntimeError(f"{E2E_SIMULATION_ENV} needs fixture bearer authentication ({FIXTURE_AUTH_ENV}=1)")
    return True


def _fixture_simulate(graph, universe_id, signal_pool_id=None, *, strategy_pool_id=None, **options):
    """The fixture entry for either kind of backtest: the runtime hands a
    strategy's pool over as `strategy_pool_id`, which the fixture (of the
    signal entry's calling form) takes in the signal pool's place."""
    from tallowmere.local_server import trial_seeder

    return trial_seeder.rehearse_alpha(graph, universe_id, signal_pool_id=signal_pool_id or strategy_pool_id, **options)


def create_app(data_dir: Optional[os.PathLike | str] = None, *, runtime: Any = None):
    """The local server application over `data_dir`; `runtime` replaces its GuiRuntime."""
    from fastapi import FastAPI

    from tallowmere.gui.routers import backtest, era
    from tallowmere.gui.runtime import GuiRuntime

    owned = runtime is None
    if runtime is None:
        if fixture_simulation_enabled():
            runtime = GuiRuntime(data_dir=data_dir, simulate=_fixture_simulate,
                                 signal_pool_id=FIXTURE_SIGNAL_POOL_ID, strategy_pool_id=FIXTURE_STRATEGY_POOL_ID)
        else:
            runtime = GuiRuntime(data_dir=data_dir)

    @contextlib.asynccontextmanager
    async def lifespan(_app):
        yield
        # The worker threads of running backtests would hold the process
        # after the server stopped (an interrupted `serve` would wait for
        # them): the runtime this app made is cancelled and closed with it.
        if owned:
            runtime.close(wait=False, cancel_jobs=True)

    app = FastAPI(title="tallowmere-local-server", lifespan=lifespan)
    app.state.runtime = runtime
    app.state.data_dir = None if data_dir is None else os.fspath(data_dir)
    _answer_missing_era(app)
    _answer_validation_errors(app)
    app.add_middleware(LoopbackGuard)

    def healthz() -> dict:
        """Local server health."""
        return {"ok": True}

    app.add_api_route("/healthz", healthz, methods=["GET"])
    app.include_router(backtest.router)
    app.include_router(era.router)
    return app


def run_server(server, **run_kw) -> None:
    """A uvicorn server's run(**run_kw), also where an event loop already runs
    on this thread (a notebook's cell, a coroutine that calls the command):
    asyncio.run() refuses to start there, so the server runs on a thread of
    its own while this one waits, and a Ctrl-C meanwhile shuts it down as it
    does a served run (a second one at once). What ended the server's run is
    raised here, a reader of its access log that went away included
    (watch_access_log)."""
    lost = watch_access_log(server)
    let_go_of_a_full_stdout_on_stop(server)
    _run_server(server, **run_kw)
    if lost:
        raise lost[0]


def let_go_of_a_full_stdout_on_stop(server) -> None:
    """A stop signal lets go of a stdout that takes nothing more (a pipe whose
    reader reads no more, `tallowmere serve | less` left unread): what is
    written there goes nowhere from then on. The server's loop writes each
    request's access-log line there and waited in that write for good, so
    neither Ctrl-C nor SIGTERM ever stopped it. A stdout that still takes
    lines is kept."""
    original = getattr(server, "handle_exit", None)
    if original is None:
        return

    def handle_exit(sig, frame) -> None:
        original(sig, frame)
        let_go_of_a_full_stdout()

    server.handle_exit = handle_exit


def let_go_of_a_full_stdout() -> None:
    import select
    import sys

    try:
        _, writable, _ = select.select([], [sys.stdout.fileno()], [], 0)
    except (AttributeError, ValueError, OSError):  # no stdout, or none with a descriptor
        return
    if not writable:
        from tallowmere.cli import silence_stdout

        silence_stdout()


def watch_access_log(server) -> list:
    """uvicorn writes a line per request on stdout, and a line it could not
    write was a traceback on stderr, one per request (`tallowmere serve |
    head -1`, `tallowmere local start --foreground > /dev/full`). A reader
    that has gone shuts the server down as SIGTERM does: the returned list
    then holds the error, and what is written to stdout goes nowhere. A
    stdout that takes no more (a full disk, a file size limit) is said once
    on stderr, and the server serves on without its access log."""
    import logging
    import sys

    lost: list = []
    failed = []

    def handle_error(handler, record) -> None:
        exc = sys.exc_info()[1]
        if isinstance(exc, BrokenPipeError):
            if not lost:
                from tallowmere.cli import silence_stdout

                lost.append(exc)
                silence_stdout()  # the lines of the requests still served go nowhere
            server.should_exit = True
        elif not isinstance(exc, OSError):
            logging.StreamHandler.handleError(handler, record)
        elif not failed:
            failed.append(exc)
            with contextlib.suppress(OSError, ValueError):
                print(f"note: the access log on stdout cannot be written ({exc.strerror or exc}); "
                      "serving on without it", file=sys.stderr, flush=True)

    for handler in logging.getLogger("uvicorn.access").handlers:
        if isinstance(handler, logging.StreamHandler) and handler.stream is sys.stdout:
            handler.handleError = lambda record, handler=handler: handle_error(handler, record)
    return lost


def _run_server(server, **run_kw) -> None:
    import asyncio
    import threading

    try:
        asyncio.get_running_loop()
        in_a_loop = True
    except RuntimeError:
        in_a_loop = False
    if not in_a_loop:
        # Outside the handler above: run in it, every error the server
        # raised or logged carried "no running event loop" as its context.
        server.run(**run_kw)
        return
    ended: list = []
    done = threading.Event()

    def serve() -> None:
        try:
            server.run(**run_kw)
        except BaseException as exc:  # uvicorn's SystemExit for a failed start-up, among others
            ended.append(exc)
        finally:
            done.set()

    # Waited for on an event: a join that an interrupt cut short marks the
    # thread ended while it still runs, and the next join returns at once.
    thread = threading.Thread(target=serve, name="tallowmere-serve")
    thread.start()
    try:
        done.wait()
    except KeyboardInterrupt:
        server.should_exit = True
        let_go_of_a_full_stdout()  # the server's thread may wait in a write there
        try:
            done.wait()
        except KeyboardInterrupt:
            server.force_exit = True
            done.wait()
        raise
    finally:
        if done.is_set():
            thread.join()
    if ended:
        raise ended[0]


def era_missing_detail(cause: str, data_dir: Optional[str]) -> str:
    where = f" in {data_dir}" if data_dir else ""
    text = (f"No era is synced{where}: {cause}. Sync one there, or serve the local search's data: "
            f"tallowmere serve --data-dir {LOCAL_SEARCH_DATA_DIR}")
    # A path of bytes that are no UTF-8 holds lone surrogates, which the JSON
    # answer cannot carry: they are shown as escapes ("\xff").
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate no file name decodes to
        raw = text.encode("utf-8", "backslashreplace")
    return raw.decode("utf-8", "backslashreplace")


def _answer_missing_era(app) -> None:
    """A data directory without an era is the server's state, not its fault: 503 with what to do."""
    from fastapi.responses import JSONResponse

    from tallowmere.errors import SdkRuntimeNotReadyError

    async def missing_era(request, exc):
        detail = era_missing_detail(str(exc).rstrip("."), request.app.state.data_dir)
        return JSONResponse({"detail": detail}, status_code=503)

    app.add_exception_handler(SdkRuntimeNotReadyError, missing_era)


def _answer_validation_errors(app) -> None:
    """The framework's 422 answer, also for a body whose refused member is no
    finite number (NaN, Infinity, 1e999), or a body of another content type
    whose bytes are no UTF-8: the answer echoes the input, which strict JSON
    (or the framework's bytes-to-text step) cannot hold, so the request ended
    in a bare 500. An input nested deeper than the encoder can walk (arrays a
    thousand deep, which the parser takes) is left out of the echo."""
    from fastapi.encoders import jsonable_encoder
    from fastapi.exception_handlers import request_validation_exception_handler
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import JSONResponse

    async def validation_error(request, exc):
        try:
            return await request_validation_exception_handler(request, exc)
        except (ValueError, RecursionError):
            pass
        try:
            detail = _finite(jsonable_encoder(_bytes_as_text(exc.errors())))
        except RecursionError:
            detail = jsonable_encoder([{k: v for k, v in e.items() if k != "input"} for e in exc.errors()])
        return JSONResponse({"detail": detail}, status_code=422)

    app.add_exception_handler(RequestValidationError, validation_error)


def _bytes_as_text(value):
    """`value` with the bytes in it as UTF-8 text, other bytes shown as escapes ("\\xff")."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "backslashreplace")
    if isinstance(value, dict):
        return {k: _bytes_as_text(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_bytes_as_text(v) for v in value]
    return value


def _finite(value):
    """`value` with each non-finite float in it written as its text ("inf", "nan")."""
    if isinstance(value, float):
        return value if value - value == 0 else repr(value)
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


class LoopbackGuard:
    """ASGI layer in front of the routes: Host, Origin and body checks (see the module text)."""

    def __init__(self, app) -> None:
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":  # lifespan; the server has no websocket routes
            return await self.app(scope, receive, send)
        headers = {}
        for name, value in scope.get("headers") or ():
            headers.setdefault(name.decode("latin-1").lower(), value.decode("latin-1"))
        host = headers.get("host")
        if host is None or not is_loopback_host(host_header_name(host)):
            return await _refuse(send, 421, f"host not allowed: {host!r} is not a loopback name")
        origin = headers.get("origin")
        if scope["method"] in STATE_CHANGING_METHODS and origin is not None and origin not in ALLOWED_ORIGINS:
            return await _refuse(send, 403, "origin not allowed")
        declared = headers.get("content-length", "").strip()
        # ASCII digits only: str.isdigit() also takes "²", which int() refuses.
        if declared.isascii() and declared.isdigit() and int(declared) > MAX_REQUEST_BODY_BYTES:
            return await _refuse(send, 413, _too_large())
        chunks, size = [], 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                return  # the client went away
            chunk = message.get("body", b"")
            size += len(chunk)
            if size > MAX_REQUEST_BODY_BYTES:
                return await _refuse(send, 413, _too_large())
            chunks.append(chunk)
            if not message.get("more_body"):
                break
        body = b"".join(chunks)
        problem = _text_problem(body, headers.get("content-type", ""))
        if problem is not None:
            return await _refuse(send, 400, problem)
        replayed = False

        async def replay():
            nonlocal replayed
            if replayed:
                return await receive()
            replayed = True
            return {"type": "http.request", "body": body, "more_body": False}

        return await self.app(scope, replay, send)


def _too_large() -> str:
    return f"request body too large: the limit is {MAX_REQUEST_BODY_BYTES} bytes"


def _text_problem(body: bytes, content_type: str) -> Optional[str]:
    """Why a JSON body cannot be read at all (bytes that are no UTF-8, nesting
    or a number past what the parser takes, a lone surrogate escape), or None;
    malformed JSON is left to the routes' own validation. The framework
    answered the first three with a bare "There was an error parsing the body"."""
    if not body or (content_type.strip() and "json" not in content_type.lower()):
        return None  # a body of another type is the models' to refuse; one without a type is checked here too
    try:
        value = json.loads(body)
    except RecursionError:
        return "the request body is nested too deeply to be read as JSON"
    except UnicodeDecodeError as exc:
        return f"the request body is not UTF-8 text: {exc}"
    except json.JSONDecodeError:
        return None
    except ValueError as exc:  # an integer of more digits than the interpreter converts
        return f"the request body cannot be read as JSON: {str(exc).split(';')[0]}"
    try:
        json.dumps(value, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError as exc:
        bad = exc.object[exc.start:exc.end].encode("unicode_escape", "backslashreplace").decode("ascii")
        return f"the request body is not valid Unicode text: it holds a lone surrogate ({bad})"
    except (ValueError, RecursionError):
        return None
    return None


async def _refuse(send, status: int, detail: str) -> None:
    body = json.dumps({"detail": detail}).encode("utf-8")
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                            (b"connection", b"close")]})
    await send({"type": "http.response.body", "body": body})
