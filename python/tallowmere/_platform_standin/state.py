"""What the platform stand-in knows: eras and their manifest versions, wallets,
tokens, signal submissions, and the faults and scripted answers that tests
arrange. One lock guards it all; the server's worker threads and the test's
thread share one `PlatformState`."""

from __future__ import annotations

import dataclasses
import fnmatch
import hashlib
import hmac
import json
import secrets
import threading
import time
from typing import Any, Callable, Iterable, Optional

from tallowmere import auth as _auth

from .fixture import FixtureEra

DEFAULT_INVITE_CODE = "STANDIN-INVITE"
ERA_STATES = ("upcoming", "active", "closing", "closed")
SIGNAL_ROUTES = ("submit", "batch", "status")
SIGNAL_PREFIXES = ("", "/api")  # where the app serves the signal routes


@dataclasses.dataclass
class EraRecord:
    era_id: int
    versions: list
    state: str = "upcoming"
    next_closing_at: Optional[str] = None
    min_library_version: str = "0.0.0"

    @property
    def current(self) -> FixtureEra:
        return self.versions[-1]


@dataclasses.dataclass
class Fault:
    """A canned misbehaviour for requests whose path matches `path` (exact, or
    a shell-style pattern). `times` counts the requests it still applies to
    (None: all). Effects, applied in this order: `delay` seconds of silence;
    then one of `drop` (close the connection without an answer), `status`
    (answer it, with `body` as JSON or `raw` bytes and `headers`), `redirect`
    (302 to that URL), `expired_token` (401 as for an expired token); or a
    change of the real answer: `ignore_range` (the whole file with 200),
    `wrong_bytes` (same length, other bytes), `cut_at` (the real headers, then
    only that many body bytes and the connection closes), `body_delay` (the
    real headers, then that many seconds of silence before the body)."""

    path: str
    server: Optional[str] = None
    method: Optional[str] = None
    times: Optional[int] = None
    delay: float = 0.0
    drop: bool = False
    status: Optional[int] = None
    body: Any = None
    raw: Optional[bytes] = None
    headers: Optional[dict] = None
    redirect: Optional[str] = None
    expired_token: bool = False
    ignore_range: bool = False
    wrong_bytes: bool = False
    cut_at: Optional[int] = None
    body_delay: float = 0.0
    route: Optional[str] = None  # set for scripted signal answers: a route, or "signals" for any
    hits: int = 0

    def matches(self, server: str, method: str, path: str) -> bool:
        if self.times is not None and self.times <= 0:
            return False
        if self.server is not None and self.server != server:
            return False
        if self.method is not None and self.method.upper() != method:
            return False
        return path == self.path or fnmatch.fnmatchcase(path, self.path)


@dataclasses.dataclass
class RequestRecord:
    server: str
    method: str
    path: str
    query: str
    headers: dict
    body: bytes
    at: float


@dataclasses.dataclass
class Submission:
    submission_id: str
    key: Optional[str]
    body: dict
    address: str
    created_at: float
    polls: int = 0
    forced: Optional[dict] = None
    era: Optional[FixtureEra] = None  # the era version current when it was submitted
    # The service's own verdict once judged, and the data it was judged on
    # (`judged_data`): kept with the submission, so that a stand-in started
    # again over the kept file answers it again and pools a found signal as
    # the first did.
    verdict: Optional[dict] = None
    judged_data: Optional[str] = None


class PlatformState:
    """The platform's side of every exchange, with the controls tests use."""

    def __init__(self, *, invite_codes: Iterable[str] = (DEFAULT_INVITE_CODE,), token_ttl: float = 3600.0,
                 era_current_form: str = "flat", useful_mi_min: float = 0.05,
                 status_steps: Iterable[str] = ("pending", "is_validating"), store: Any = None,
                 record_requests: bool = True) -> None:
        """`store`: a `SubmissionStore` that keeps the signal service's
        submissions and idempotent answers across runs (none: memory only).
        `record_requests`: keep every request and idempotency key in
        `requests` and `key_log` for tests to look at; a stand-in that serves
        a long run keeps neither, as they grow with every request."""
        self.lock = threading.RLock()
        self.eras: dict[int, EraRecord] = {}
        self.current_era_id: Optional[int] = None
        self.invite_codes = {c for c in (_auth._normalize_invite_code(i) for i in invite_codes) if c}
        self.token_ttl = token_ttl
        self.era_current_form = era_current_form
        self.useful_mi_min = useful_mi_min
        # Tests of the signal client may give the verdict themselves
        # (submission -> verdict fields); by default the era judges.
        self.judge_with: Optional[Callable[[Submission], dict]] = None
        self._judges: dict = {}
        self.status_steps = tuple(status_steps)
        self.wallets: dict[str, str] = {}
        self.nonces: dict[str, tuple[str, float]] = {}
        self.tokens: dict[str, tuple[str, float]] = {}
        self.bans: dict[str, str] = {}
        self.store = store
        self.submissions: dict[str, Submission] = store.submissions(Submission) if store is not None else {}
        self.idempotent_answers: dict[str, tuple[str, int, dict]] = (
            store.idempotent_answers() if store is not None else {})
        self.record_requests = record_requests
        self.key_log: list[dict] = []
        self.requests: list[RequestRecord] = []
        self.faults: list[Fault] = []
        self.store_url: Optional[str] = None

    # -- eras -------------------------------------------------------------

    def publish_era(self, fixture: FixtureEra, *, activate: bool = True,
                    min_library_version: str = "0.0.0") -> EraRecord:
        """Make an era known; with `activate` it becomes the active era and the
        previous one is closed."""
        with self.lock:
            record = self.eras.get(fixture.era_id)
            if record is None:
                record = EraRecord(fixture.era_id, [fixture], min_library_version=min_library_version)
                self.eras[fixture.era_id] = record
            elif fixture is not record.current:
                self.publish_version(fixture)
            if activate:
                self._activate(record)
            return record

    def publish_version(self, fixture: FixtureEra) -> None:
        """A new manifest version of an era that is already known."""
        with self.lock:
            record = self.eras.get(fixture.era_id)
            if record is None:
                raise KeyError(f"era {fixture.era_id} is not published")
            if fixture.version <= record.current.version:
                raise ValueError(f"version {fixture.version} is not newer than {record.current.version}")
            record.versions.append(fixture)

    def announce_close(self, at: str) -> None:
        with self.lock:
            self._current_record().next_closing_at = at

    def close_era(self) -> None:
        """The active era enters its closing state (it stays the current era)."""
        with self.lock:
            record = self._current_record()
            if record.state != "active":
                raise ValueError(f"era {record.era_id} is {record.state}, not active")
            record.state = "closing"

    def call_off_close(self) -> None:
        with self.lock:
            record = self._current_record()
            if record.state != "closing":
                raise ValueError(f"era {record.era_id} is {record.state}, not closing")
            record.state = "active"
            record.next_closing_at = None

    def advance(self, fixture: Optional[FixtureEra] = None, *, min_library_version: Optional[str] = None) -> None:
        """Close the current era and make the next one active: `fixture`
        (published now), else the lowest era published without activation."""
        with self.lock:
            if fixture is not None:
                record = self.publish_era(fixture, activate=False)
            else:
                later = sorted(e for e, r in self.eras.items() if r.state == "upcoming")
                if not later:
                    raise ValueError("no later era is published")
                record = self.eras[later[0]]
            if min_library_version is not None:
                record.min_library_version = min_library_version
            self._activate(record)

    def between_eras(self) -> None:
        """Close the current era without opening another."""
        with self.lock:
            if self.current_era_id is not None:
                self.eras[self.current_era_id].state = "closed"
            self.current_era_id = None

    def set_min_library_version(self, version: str, era_id: Optional[int] = None) -> None:
        with self.lock:
            record = self.eras[era_id] if era_id is not None else self._current_record()
            record.min_library_version = version

    def current_fixture(self) -> Optional[FixtureEra]:
        with self.lock:
            if self.current_era_id is None:
                return None
            return self.eras[self.current_era_id].current

    def _current_record(self) -> EraRecord:
        if self.current_era_id is None:
            raise ValueError("there is no current era")
        return self.eras[self.current_era_id]

    def _activate(self, record: EraRecord) -> None:
        if self.current_era_id is not None and self.current_era_id != record.era_id:
            self.eras[self.current_era_id].state = "closed"
        record.state = "active"
        record.next_closing_at = None
        self.current_era_id = record.era_id

    def base_url_for(self, fixture: FixtureEra) -> Optional[str]:
        if self.store_url is None:
            return None
        return f"{self.store_url}/tallowmere/releases/{fixture.release}"

    def manifest_for(self, fixture: FixtureEra) -> dict:
        return fixture.manifest(self.base_url_for(fixture))

    def fixture_for_release(self, release: str) -> Optional[FixtureEra]:
        with self.lock:
            for record in self.eras.values():
                for version in record.versions:
                    if version.release == release:
                        return version
        return None

    # -- wallets and tokens -----------------------------------------------

    def challenge(self, address: str) -> dict:
        with self.lock:
            nonce = secrets.token_hex(16)
            expires_at = time.time() + 120.0
            self.nonces[nonce] = (address, expires_at)
            return {"nonce": nonce, "expires_at": expires_at}

    def sign_up(self, address: str, verifier: str, invite_code: Any) -> Optional[str]:
        """Register a new wallet; returns a refusal reason, or None."""
        with self.lock:
            if address in self.wallets:
                return None
            code = _auth._normalize_invite_code(invite_code)
            if code is None or code not in self.invite_codes:
                return "invalid_invite"
            if _auth._address_for_verifier(verifier) != address:
                return "address_does_not_match_verifier"
            self.wallets[address] = verifier
            return None

    def issue_token(self, address: str, nonce: str, proof: str) -> Optional[dict]:
        with self.lock:
            entry = self.nonces.pop(nonce, None)
            verifier = self.wallets.get(address)
            if entry is None or verifier is None or entry[0] != address or entry[1] < time.time():
                return None
            if not hmac.compare_digest(_auth._proof(verifier, nonce, address).encode(), proof.encode("utf-8")):
                return None
            token = secrets.token_urlsafe(32)
            expires_at = time.time() + self.token_ttl
            self.tokens[token] = (address, expires_at)
            return {"token": token, "expires_at": expires_at}

    def token_address(self, token: str) -> Optional[str]:
        with self.lock:
            entry = self.tokens.get(token)
            if entry is None or entry[1] <= time.time():
                return None
            return entry[0]

    def expire_tokens(self) -> None:
        """Every token issued so far expires now."""
        with self.lock:
            self.tokens = {t: (a, 0.0) for t, (a, _) in self.tokens.items()}

    def ban(self, address: str, until: str) -> None:
        with self.lock:
            self.bans[address] = until

    def unban(self, address: str) -> None:
        with self.lock:
            self.bans.pop(address, None)

    # -- faults and scripted answers --------------------------------------

    def add_fault(self, path: str, **kwargs: Any) -> Fault:
        fault = Fault(path, **kwargs)
        with self.lock:
            self.faults.append(fault)
        return fault

    def clear_faults(self) -> None:
        with self.lock:
            self.faults.clear()

    def script_signal_answers(self, *answers: dict, route: Optional[str] = None) -> None:
        """The next signal-service requests (of `route`: "submit", "batch",
        "status", or any) get these answers, one each, in order. An answer is a
        mapping of `Fault` fields: {"drop": True}, {"status": 503, "raw": b"..."},
        {"status": 403, "body": {...}} ..."""
        if route is not None and route not in SIGNAL_ROUTES:
            raise ValueError(f"route must be one of {SIGNAL_ROUTES}; got {route!r}")
        with self.lock:
            for answer in answers:
                self.faults.append(Fault("*", times=1, route=route or "signals", **answer))

    def take_fault(self, server: str, method: str, path: str) -> Optional[Fault]:
        route = _signal_route(path)
        with self.lock:
            for fault in self.faults:
                if fault.route is not None and (route is None or fault.route not in ("signals", route)):
                    continue
                if fault.matches(server, method, path):
                    fault.hits += 1
                    if fault.times is not None:
                        fault.times -= 1
                    return fault
        return None

    def record_request(self, record: RequestRecord) -> None:
        if not self.record_requests:
            return
        with self.lock:
            self.requests.append(record)

    def requests_to(self, path_pattern: str, server: Optional[str] = None) -> list[RequestRecord]:
        with self.lock:
            return [r for r in self.requests if fnmatch.fnmatchcase(r.path, path_pattern)
                    and (server is None or r.server == server)]

    # -- signal service ---------------------------------------------------

    @property
    def received_keys(self) -> list[str]:
        """The `Idempotency-Key` headers of every submit request, in order."""
        with self.lock:
            return [e["key"] for e in self.key_log if e["route"] == "submit"]

    def log_key(self, route: str, key: Optional[str], answered_by: str) -> None:
        if not self.record_requests:
            return
        with self.lock:
            self.key_log.append({"route": route, "key": key, "answered_by": answered_by})

    def set_submission_status(self, submission_id: str, status: str, **fields: Any) -> None:
        """From now on the submission answers with this status (and fields)."""
        with self.lock:
            self.submissions[submission_id].forced = {"status": status, **fields}

    def status_body(self, sub: Submission) -> dict:
        """The documented progression: the n-th status query answers
        `status_steps[n-1]`, and from then on the verdict of `_verdict`."""
        with self.lock:
            sub.polls += 1
            polls, forced = sub.polls, sub.forced
        body = sub.body
        out = {"submission_id": sub.submission_id, "status": None,
               "pool_id": body.get("signal_pool_id"), "signal_pool_id": body.get("signal_pool_id"),
               "strategy_pool_id": None, "is_stats": body.get("is_stats"), "payment": None,
               "rejection_reason": None, "is_correlation": None, "is_pnl_mi": body.get("is_pnl_mi"),
               "agent_is_pnl_mi": body.get("is_pnl_mi"), "is_weights_mi": None,
               "failure_reason": None, "failure_detail": None}
        if forced is not None:
            out.update(forced)
        elif polls <= len(self.status_steps):
            out["status"] = self.status_steps[polls - 1]
        else:
            out.update(self._verdict(sub))
        return out

    def judge_for(self, fixture: FixtureEra):
        """The signal service's judge of one era version (made on first use)."""
        from .judge import EraJudge

        with self.lock:
            judge = self._judges.get(id(fixture))
            if judge is None or judge.fixture is not fixture:
                judge = EraJudge(fixture)
                self._judges[id(fixture)] = judge
                # What an earlier stand-in over the kept file judged on this
                # era's data stands, and its found signals are pooled again:
                # without them the next run's repeat of one was found again.
                data = judged_data(fixture)
                for sub in list(self.submissions.values()):
                    if sub.era is None and sub.verdict is not None and sub.judged_data == data:
                        judge.remember(sub.submission_id, sub.body, sub.verdict)
            return judge

    def _verdict(self, sub: Submission) -> dict:
        """The service's own evaluation of the submitted graph (docs/platform-standin.md)."""
        if self.judge_with is not None:
            return dict(self.judge_with(sub))
        fixture = sub.era or self.current_fixture()
        if fixture is None:
            return {"status": "is_rejected", "rejection_reason": "no_era", "failure_reason": "no_era",
                    "failure_detail": "no era was open when the signal was submitted"}
        judge = self.judge_for(fixture)
        # Submissions are judged in the order they were made, whatever order
        # their statuses are asked in: of two that repeat one signal, the
        # first made is found and the later refused for its correlation.
        for earlier in self._unjudged_before(sub, fixture):
            self._judged(judge, earlier, fixture)
        return self._judged(judge, sub, fixture)

    def _unjudged_before(self, sub: Submission, fixture: FixtureEra) -> list:
        with self.lock:
            current = self.current_fixture()
            waiting = sorted((s for s in self.submissions.values()
                              if s.verdict is None and s.forced is None
                              and (s.era if s.era is not None else current) is fixture), key=lambda s: s.created_at)
        for k, other in enumerate(waiting):
            if other is sub:
                return waiting[:k]
        return [s for s in waiting if s.created_at < sub.created_at]

    def _judged(self, judge: Any, sub: Submission, fixture: FixtureEra) -> dict:
        verdict = judge.verdict(sub.submission_id, sub.body, useful_mi_min=self.useful_mi_min)
        with self.lock:
            if sub.verdict is None:
                sub.verdict, sub.judged_data = verdict, judged_data(fixture)
                self.submissions[sub.submission_id] = sub  # into the kept file, when there is one
        return verdict


def judged_data(fixture: FixtureEra) -> str:
    """What a verdict was judged on: the era and the digests of its data files
    (not of the built modules). The null era shares the planted era's number,
    and a verdict of the one is no verdict of the other."""
    files = sorted((rel, f.sha256) for rel, f in fixture.files.items() if not f.kind.endswith("_module"))
    digest = hashlib.sha256(json.dumps(files).encode("utf-8")).hexdigest()
    return f"era{fixture.era_id}-{digest[:24]}"


def _signal_route(path: str) -> Optional[str]:
    # The first "/signals/": a status id may itself hold "/signals/submit".
    # Only below a prefix the routes are served at: a script meant for the
    # signal service was spent on a request to no route ("/api/api/..." or a
    # file path holding "/signals/"), which then got it instead of its 404.
    head, sep, tail = path.partition("/signals/")
    if not sep or head not in SIGNAL_PREFIXES:
        return None
    if tail in ("submit", "batch"):
        return tail
    if tail.startswith("status/") or tail == "status":
        return "status"
    return None


def canonical_body(body: dict) -> str:
    """The submission's content, for comparing two uses of one idempotency key."""
    return json.dumps({k: v for k, v in body.items() if k != "idempotency_key"}, sort_keys=True,
                      separators=(",", ":"), allow_nan=False, default=str)
