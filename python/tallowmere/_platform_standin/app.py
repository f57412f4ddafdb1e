"""The stand-in's HTTP surface: the platform API (authentication, eras, data
manifest, seed, `/data/files`, the signal service) and the public object
store, each wrapped in the fault layer that applies `PlatformState` faults."""

from __future__ import annotations

import asyncio
import contextlib
import json
import math
import pathlib
import re
import secrets
import time
from typing import Any, Optional

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, Response

from .fixture import FixtureEra, UNIVERSE_RULE_ID
from .state import SIGNAL_PREFIXES, PlatformState, RequestRecord, Submission, _signal_route, canonical_body

ROLES = ("api", "store")
_ADDRESS = re.compile(r"0x[0-9a-f]{40}")
_RANGE = re.compile(r"bytes=(\d*)-(\d*)")
# A non-None value returned by the ASGI callable makes the server close the
# connection without writing anything: the client sees a dropped connection.
_DROP_CONNECTION = "drop-connection"


def create_app(state: PlatformState, *, role: str = "api"):
    """The ASGI application of one server: "api" (the platform API over plain
    HTTP) or "store" (the object store, served over HTTPS)."""
    if role not in ROLES:
        raise ValueError(f"role must be one of {ROLES}; got {role!r}")
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)
    if role == "api":
        _api_routes(app, state)
    else:
        _store_routes(app, state)
    return _FaultLayer(app, state, role)


def _json(body: Any, status: int = 200, headers: Optional[dict] = None) -> JSONResponse:
    return JSONResponse(body, status_code=status, headers=headers)


def _refusal(status: int, reason: str, **details: Any) -> JSONResponse:
    return _json({"reason": reason, "details": details}, status)


def _reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


async def _json_body(request: Request) -> Any:
    try:
        body = json.loads(await request.body(), parse_constant=_reject_constant)
        # A lone surrogate escape ("\ud800") parses but is no Unicode text,
        # and a number past every float (1e999) parses as infinity: either
        # could be neither kept nor answered. UnicodeEncodeError is a ValueError.
        json.dumps(body, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, UnicodeDecodeError, RecursionError):  # nesting too deep to parse is no body either
        return _INVALID
    return body if _nesting(body) <= MAX_BODY_NESTING else _INVALID


_INVALID = object()
# A body is kept inside a record (the kept file's submission) and written
# again deeper in the server's stack than it was read: one nested nearly as
# deep as the parser goes parsed, then failed to be written (a 500).
MAX_BODY_NESTING = 1000


def _nesting(value: Any) -> int:
    """How many arrays and objects lie inside one another at the deepest
    (counted up to one past the limit). One iterator per open level: memory
    follows the depth, not the number of elements."""
    if not isinstance(value, (dict, list)):
        return 0
    deepest, stack = 1, [iter(value.values() if isinstance(value, dict) else value)]
    while stack and deepest <= MAX_BODY_NESTING:
        for child in stack[-1]:
            if isinstance(child, (dict, list)):
                stack.append(iter(child.values() if isinstance(child, dict) else child))
                deepest = max(deepest, len(stack))
                break
        else:
            stack.pop()
    return deepest


def _bearer(state: PlatformState, request: Request) -> Optional[str]:
    value = request.headers.get("authorization", "")
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "bearer" or not token:
        return None
    return state.token_address(token.strip())


def _position(digits: str) -> int:
    """A range's byte position; one of more digits than int() takes (4300)
    lies past any file."""
    digits = digits.lstrip("0") or "0"
    return int(digits) if len(digits) <= 20 else 1 << 70


def _file_response(path: pathlib.Path, range_header: Optional[str]) -> Response:
    """The file, or the byte range asked for (RFC 9110: one range; a suffix
    range; 416 when the range starts past the end; anything else, the whole
    file)."""
    size = path.stat().st_size
    headers = {"accept-ranges": "bytes"}
    m = _RANGE.fullmatch(range_header.strip()) if range_header else None
    if m is None or (not m.group(1) and not m.group(2)):
        return Response(path.read_bytes(), 200, headers=headers, media_type="application/octet-stream")
    first, last = m.group(1), m.group(2)
    if first:
        start = _position(first)
        end = min(_position(last), size - 1) if last else size - 1
        if last and _position(last) < start:
            return Response(path.read_bytes(), 200, headers=headers, media_type="application/octet-stream")
    else:
        start, end = max(size - _position(last), 0), size - 1
    if start >= size or size == 0:
        headers["content-range"] = f"bytes */{size}"
        return Response(b"", 416, headers=headers)
    with open(path, "rb") as fh:
        fh.seek(start)
        data = fh.read(end - start + 1)
    headers["content-range"] = f"bytes {start}-{end}/{size}"
    return Response(data, 206, headers=headers, media_type="application/octet-stream")


def _era_view(state: PlatformState, era_id: int) -> dict:
    record = state.eras[era_id]
    fixture = record.current
    return {"era_id": era_id, "state": record.state, "next_closing_at": record.next_closing_at,
            "min_library_version": record.min_library_version, "valid_universe_id": fixture.universe,
            "universes": [{"id": fixture.universe, "universe_rule_id": UNIVERSE_RULE_ID}]}


def _api_routes(app: FastAPI, state: PlatformState) -> None:
    @app.post("/auth/challenge")
    async def auth_challenge(request: Request):
        body = await _json_body(request)
        address = body.get("address") if isinstance(body, dict) else None
        if not isinstance(address, str) or not _ADDRESS.fullmatch(address):
            return _refusal(400, "invalid_address")
        if address not in state.wallets:
            verifier = body.get("verifier")
            if not isinstance(verifier, str) or not re.fullmatch(r"[0-9a-f]{64}", verifier):
                return _refusal(404, "unknown_wallet")
            reason = state.sign_up(address, verifier, body.get("invite_code"))
            if reason is not None:
                return _refusal(403, reason)
        return _json(state.challenge(address))

    @app.post("/auth/token")
    async def auth_token(request: Request):
        body = await _json_body(request)
        fields = [body.get(k) if isinstance(body, dict) else None for k in ("address", "nonce", "proof")]
        if not all(isinstance(f, str) for f in fields):
            return _refusal(400, "invalid_request")
        issued = state.issue_token(*fields)
        if issued is None:
            return _refusal(401, "invalid_proof")
        return _json(issued)

    @app.get("/eras")
    def eras(request: Request):
        if _bearer(state, request) is None:
            return _refusal(401, "unauthorized")
        with state.lock:
            return _json({"eras": [_era_view(state, e) for e in sorted(state.eras)]})

    @app.get("/era/current")
    def era_current(request: Request):
        if _bearer(state, request) is None:
            return _refusal(401, "unauthorized")
        with state.lock:
            if state.current_era_id is None:
                return _json({"era": None, "state": "between_eras"})
            view = _era_view(state, state.current_era_id)
            del view["universes"]
            if state.era_current_form == "nested":
                era_state = view.pop("state")
                return _json({"state": era_state, "era": view})
            return _json(view)

    def current_or_refusal(request: Request):
        if _bearer(state, request) is None:
            return None, _refusal(401, "unauthorized")
        fixture = state.current_fixture()
        if fixture is None:
            return None, _refusal(503, "between_eras")
        return fixture, None

    @app.get("/data/manifest/version")
    def manifest_version(request: Request):
        fixture, refusal = current_or_refusal(request)
        return refusal or _json({"version": fixture.version, "era_id": fixture.era_id})

    @app.get("/data/manifest")
    def manifest(request: Request):
        fixture, refusal = current_or_refusal(request)
        return refusal or _json(state.manifest_for(fixture))

    @app.get("/data/shuffle")
    def shuffle(request: Request):
        fixture, refusal = current_or_refusal(request)
        return refusal or Response(fixture.seed, 200, headers={"X-Era-Id": str(fixture.era_id)},
                                   media_type="application/octet-stream")

    @app.get("/data/files/{relpath:path}")
    def data_files(relpath: str, request: Request):
        fixture = state.current_fixture()
        entry = fixture.files.get(relpath) if fixture is not None else None
        if entry is None:
            return _refusal(404, "not_found", path=relpath)
        return _file_response(entry.path, request.headers.get("range"))

    for prefix in SIGNAL_PREFIXES:
        _signal_routes(app, state, prefix)


def _store_routes(app: FastAPI, state: PlatformState) -> None:
    @app.get("/tallowmere/releases/{release}/{relpath:path}")
    def store_object(release: str, relpath: str, request: Request):
        fixture = state.fixture_for_release(release)
        entry = fixture.files.get(relpath) if fixture is not None else None
        if entry is None:
            return _refusal(404, "not_found", path=relpath)
        return _file_response(entry.path, request.headers.get("range"))


# -- signal service ----------------------------------------------------------

def _is_number(value: Any) -> bool:
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond every float is no finite number
        return False


def _signal_pools(fixture: Optional[FixtureEra]) -> Optional[set]:
    if fixture is None:
        return None
    return {p.get("name") for p in fixture.cycle_charter.get("signal_pools", []) if isinstance(p, dict)}


def _submission_problem(body: dict, pools: Optional[set]) -> Optional[dict]:
    graph = body.get("graph")
    if not isinstance(graph, dict) or not graph:
        return {"field": "graph", "error": "graph must be a non-empty object"}
    if not isinstance(body.get("universe_id"), str) or not body["universe_id"]:
        return {"field": "universe_id", "error": "universe_id must be a non-empty string"}
    pool = body.get("signal_pool_id")
    if not isinstance(pool, str) or not pool:
        return {"field": "signal_pool_id", "error": "signal_pool_id must be a non-empty string"}
    if pools is not None and pool not in pools:
        return {"field": "signal_pool_id", "error": f"unknown signal pool {pool!r}"}
    if not isinstance(body.get("is_stats"), dict):
        return {"field": "is_stats", "error": "is_stats must be an object"}
    if not _is_number(body.get("is_pnl_mi")):
        return {"field": "is_pnl_mi", "error": "is_pnl_mi must be a finite number"}
    elapsed = body.get("expression_elapsed_seconds")
    if not _is_number(elapsed) or elapsed <= 0:
        return {"field": "expression_elapsed_seconds", "error": "expression_elapsed_seconds must be positive"}
    return None


def _answer_name(state: PlatformState, address: str, key: str) -> str:
    """Where a wallet's answer under `key` is remembered. A key is a digest of
    the submission's content alone, so two wallets that find the same signal
    send the same key: an accepted submission remembered under the bare key
    belongs to its wallet, and another wallet's use of that key is remembered
    under the key and that wallet. Handed the first wallet's answer, the
    second got a submission it could not poll (404) and none of its own.
    A refusal (422) names no submission, so it shows no wallet
    to own: it is remembered under the key and its wallet only. Under the bare
    key, another wallet's use of the key for other content was refused as a
    reuse (409)."""
    own = f"{key}\n{address}"
    if own in state.idempotent_answers:
        return own
    seen = state.idempotent_answers.get(key)
    if seen is None:
        return key
    _, status, answer = seen
    sid = answer.get("submission_id") if status == 202 and isinstance(answer, dict) else None
    if not isinstance(sid, str):
        return own
    owner = state.submissions.get(sid)
    return key if owner is None or owner.address == address else own


def _submit_one(state: PlatformState, address: str, body: Any, key: Optional[str]) -> tuple[int, dict]:
    """One submission under its idempotency key: a key seen before from the
    same wallet gives the first answer again and creates nothing; a key reused
    for other content is refused. Only the service's own answers are
    remembered, never a scripted one."""
    if not isinstance(body, dict):
        return 422, {"reason": "invalid_submission", "details": {"error": "a submission must be an object"}}
    with state.lock:
        name = _answer_name(state, address, key) if key else None
        if key:
            seen = state.idempotent_answers.get(name)
            if seen is not None:
                content, status, answer = seen
                if content != canonical_body(body):
                    return 409, {"reason": "idempotency_key_reused", "details": {"idempotency_key": key}}
                return status, answer
        problem = _submission_problem(body, _signal_pools(state.current_fixture()))
        sid = sub = None
        if problem is not None:
            status, answer = 422, {"reason": "invalid_submission", "details": problem}
            name = f"{key}\n{address}" if key else None
        else:
            sid = "sub_" + secrets.token_hex(12)
            sub = Submission(sid, key, body, address, time.time(), era=state.current_fixture())
            pool = body["signal_pool_id"]
            status, answer = 202, {"submission_id": sid, "pool_id": pool, "signal_pool_id": pool,
                                   "status": "pending"}
        _keep_together(state, sid, sub, name, (canonical_body(body), status, answer) if key else None)
        return status, answer


def _keep_together(state: PlatformState, sid: Optional[str], sub: Optional[Submission], key: Optional[str],
                   entry: Optional[tuple]) -> None:
    """Set the new submission and its key's answer as one: a stand-in killed
    or failing between the two would keep a submission that a retry of its
    key creates again."""
    together = getattr(state.store, "together", None)
    try:
        with together() if together is not None else contextlib.nullcontext():
            if sub is not None:
                state.submissions[sid] = sub
            if key:
                state.idempotent_answers[key] = entry
    except BaseException:
        if sub is not None:
            state.submissions.pop(sid, None)
        if key:
            state.idempotent_answers.pop(key, None)
        raise


def _signal_gate(state: PlatformState, request: Request, *, submitting: bool = True
                 ) -> tuple[Optional[str], Optional[JSONResponse]]:
    """The token's wallet, or the refusal. A ban stops submitting until its
    expiry, not the wallet's view of what it submitted: a client that settles
    a submission whose status query is refused as rejected for good would turn
    its found signals into rejected ones."""
    address = _bearer(state, request)
    if address is None:
        return None, _refusal(401, "unauthorized")
    until = state.bans.get(address) if submitting else None
    if until is not None:
        return None, _json({"reason": "banned", "details": {"ban_expiry": until}, "ban_expiry": until}, 403)
    return address, None


def _signal_routes(app: FastAPI, state: PlatformState, prefix: str) -> None:
    @app.post(prefix + "/signals/submit")
    async def submit(request: Request):
        address, refusal = _signal_gate(state, request)
        if refusal is not None:
            return refusal
        body = await _json_body(request)
        if body is _INVALID or not isinstance(body, dict):
            return _refusal(400, "invalid_json")
        header_key = request.headers.get("idempotency-key")
        body_key = body.get("idempotency_key")
        if header_key and body_key is not None and str(body_key) != header_key:
            return _refusal(400, "idempotency_key_mismatch")
        key = header_key or (str(body_key) if body_key else None)
        status, answer = _submit_one(state, address, body, key)
        return _json(answer, status)

    @app.post(prefix + "/signals/batch")
    async def batch(request: Request):
        address, refusal = _signal_gate(state, request)
        if refusal is not None:
            return refusal
        body = await _json_body(request)
        items = body.get("signals") if isinstance(body, dict) else None
        if not isinstance(items, list):
            return _refusal(400, "invalid_batch")
        results = []
        for index, item in enumerate(items):
            key = item.get("idempotency_key") if isinstance(item, dict) else None
            key = str(key) if key else None
            state.log_key("batch", key, "service")
            status, answer = _submit_one(state, address, item, key)
            results.append({"index": index, "status_code": status, "body": answer})
        accepted = sum(1 for r in results if r["status_code"] == 202)
        return _json({"results": results, "accepted": accepted, "failed": len(results) - accepted})

    @app.get(prefix + "/signals/status/{submission_id:path}")
    def status(submission_id: str, request: Request):
        address, refusal = _signal_gate(state, request, submitting=False)
        if refusal is not None:
            return refusal
        sub = state.submissions.get(submission_id)
        if sub is None or sub.address != address:
            return _refusal(404, "not_found", submission_id=submission_id)
        return _json(state.status_body(sub))


# -- fault layer -------------------------------------------------------------

class _FaultLayer:
    """Outermost ASGI layer: records every request, logs submit keys and
    applies the first matching fault or scripted answer."""

    def __init__(self, app, state: PlatformState, role: str) -> None:
        self.app = app
        self.state = state
        self.role = role

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        # Past the limit the rest is read and dropped: a refusal before the
        # client has sent it all would reach the client as a broken pipe.
        chunks, size = [], 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                break
            chunk = message.get("body", b"")
            size += len(chunk)
            if size <= MAX_REQUEST_BYTES:
                chunks.append(chunk)
            if not message.get("more_body"):
                break
        body = b"".join(chunks)
        app = self.app if size <= MAX_REQUEST_BYTES else _too_large
        replayed = False

        async def replay():
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        method, path = scope["method"], scope["path"]
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        self.state.record_request(RequestRecord(self.role, method, path, scope.get("query_string", b"").decode(
            "latin-1"), headers, body, time.time()))
        fault = self.state.take_fault(self.role, method, path)
        answers = fault is not None and (fault.drop or fault.status is not None or fault.redirect is not None
                                         or fault.expired_token)
        if self.role == "api" and _signal_route(path) == "submit":
            self.state.log_key("submit", headers.get("idempotency-key"), "script" if answers else "service")
        if fault is None:
            return await app(scope, replay, send)
        if fault.delay:
            await asyncio.sleep(fault.delay)
        if fault.drop:
            return _DROP_CONNECTION
        if fault.status is not None:
            if fault.raw is not None:
                content, media = fault.raw, "text/plain; charset=utf-8"
            else:
                content, media = json.dumps(fault.body if fault.body is not None else {}).encode(), "application/json"
            return await _send(send, fault.status, content, {"content-type": media, **(fault.headers or {})})
        if fault.redirect is not None:
            return await _send(send, 302, b"", {"location": fault.redirect})
        if fault.expired_token:
            return await _send(send, 401, b'{"reason": "token_expired", "details": {}}',
                               {"content-type": "application/json"})
        if fault.ignore_range:
            scope = dict(scope, headers=[(k, v) for k, v in scope["headers"] if k.lower() != b"range"])
        if not fault.wrong_bytes and fault.cut_at is None and not fault.body_delay:
            return await app(scope, replay, send)
        messages = []

        async def capture(message):
            messages.append(message)

        await app(scope, replay, capture)
        content = b"".join(m.get("body", b"") for m in messages[1:])
        if fault.wrong_bytes:
            content = bytes(b ^ 0x5A for b in content)
        await send(messages[0])
        if fault.body_delay:
            await asyncio.sleep(fault.body_delay)
        if fault.cut_at is not None and fault.cut_at < len(content):
            # The declared length stays; the server closes after these bytes.
            await send({"type": "http.response.body", "body": content[:fault.cut_at], "more_body": True})
            return None
        await send({"type": "http.response.body", "body": content, "more_body": False})


# A request body is held whole in memory (and parsed); one this large is
# refused with 413 "body_too_large", far above any submission or batch.
MAX_REQUEST_BYTES = 32 * 1024 * 1024


async def _too_large(scope, receive, send) -> None:
    content = json.dumps({"reason": "body_too_large", "details": {"limit_bytes": MAX_REQUEST_BYTES}}).encode()
    await _send(send, 413, content, {"content-type": "application/json"})


async def _send(send, status: int, content: bytes, headers: dict) -> None:
    raw = [(k.lower().encode("latin-1"), str(v).encode("latin-1")) for k, v in headers.items()]
    raw.append((b"content-length", str(len(content)).encode()))
    await send({"type": "http.response.start", "status": status, "headers": raw})
    await send({"type": "http.response.body", "body": content, "more_body": False})
