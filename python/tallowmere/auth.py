"""Wallet authentication with the platform's API.

The exchange keeps the private key on the client. Everything the platform
learns is derived from it one way, with HMAC-SHA256 under distinct labels:

- the verifier, ``HMAC(key, "tallowmere/auth-verifier/v1")``, sent once, when
  a new wallet signs up with an invite code;
- the wallet address, ``"0x"`` and the first 20 bytes (hex) of
  ``SHA-256("tallowmere/wallet-address/v1" + verifier)``, so the platform can
  check at sign-up that an address belongs to the verifier offered with it and
  nobody can claim another wallet's address;
- a proof per login, ``HMAC(verifier, nonce + "|" + address)``, answering a
  one-time challenge nonce of the platform.

The wallet secret that the per-era runtime needs is a fourth derivation,
``HMAC(key, "tallowmere/wallet-secret/v1")``, 32 bytes that never leave the
process. Neither the key, the verifier, the token nor the secret reaches a log
line, a message or a printed form.

Requests: ``POST /auth/challenge`` {"address"} -> {"nonce", "expires_at"}, or
404 {"reason": "unknown_wallet"}; the sign-up form adds "verifier" and
"invite_code" (403 {"reason": ...} refuses it); ``POST /auth/token``
{"address", "nonce", "proof"} -> {"token", "expires_at"} or 401.
"""

from __future__ import annotations

import hashlib
import hmac
import ipaddress
import json
import logging
import math
import os
import re
import socket
import threading
import time
import urllib.parse
from typing import Any, Optional

import httpx

logger = logging.getLogger("tallowmere.auth")

_VERIFIER_LABEL = b"tallowmere/auth-verifier/v1"
_ADDRESS_LABEL = b"tallowmere/wallet-address/v1"
_SECRET_LABEL = b"tallowmere/wallet-secret/v1"
_INVALID_KEY_MESSAGE = "Invalid private key format. Expected hex string (64 characters) or 32 bytes."
_HEX64 = re.compile(r"[0-9a-fA-F]{64}")
_INVITE_CODE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,127}")
_REQUEST_TIMEOUT_SECONDS = 15.0
# A token this close to its expiry is renewed before it is handed out.
_RENEW_MARGIN_SECONDS = 30.0
# Answers of the exchange are a few hundred bytes: a larger body, or one that
# trickles in past the deadline, is no answer (memory and time stay bounded).
_MAX_ANSWER_BYTES = 64 * 1024
# A bearer token travels in a header: visible ASCII only (no blank, CR or LF).
_TOKEN = re.compile(r"[\x21-\x7e]+")
_clock = time.monotonic
# After a failed renewal the still valid token is handed out for this long
# without another attempt: the threads queued behind a renewal against a
# platform that hangs would otherwise each wait out a full time-out in turn.
_RENEW_RETRY_SECONDS = 5.0


class AuthError(Exception):
    """Authentication with the platform failed.

    `reason` is a short machine-readable word ("" when none is known):
    "not_authenticated" when the session has no usable token (expired and
    not renewable), else the platform's own refusal reason where it gave one.
    """

    def __init__(self, message: str = "", reason: str = "") -> None:
        super().__init__(message)
        self.reason = reason or ""


class RegistrationError(AuthError):
    """A new wallet could not be signed up (no or a refused invite code)."""


class InvalidKeyError(AuthError, ValueError):
    """The private key is not 64 hexadecimal digits (with or without 0x) or 32 bytes."""

    def __init__(self, message: str = "", reason: str = "invalid_key") -> None:
        super().__init__(message, reason)


# Key-derived values. Module functions so the platform stand-in checks
# proofs with the very same arithmetic.

def _key_bytes(key: Any) -> bytes:
    if isinstance(key, (bytes, bytearray)):
        if len(key) != 32:
            raise InvalidKeyError(_INVALID_KEY_MESSAGE)
        return bytes(key)
    if not isinstance(key, str):
        raise InvalidKeyError(_INVALID_KEY_MESSAGE)
    text = key.strip()
    if text[:2] in ("0x", "0X"):
        text = text[2:]
    if not _HEX64.fullmatch(text):
        raise InvalidKeyError(_INVALID_KEY_MESSAGE)
    return bytes.fromhex(text)


def _derive_verifier(key_bytes: bytes) -> str:
    return hmac.new(key_bytes, _VERIFIER_LABEL, hashlib.sha256).hexdigest()


def _address_for_verifier(verifier: str) -> str:
    return "0x" + hashlib.sha256(_ADDRESS_LABEL + verifier.encode("ascii")).hexdigest()[:40]


def _derive_wallet_secret(key_bytes: bytes) -> bytes:
    return hmac.new(key_bytes, _SECRET_LABEL, hashlib.sha256).digest()


def _proof(verifier: str, nonce: str, address: str) -> str:
    return hmac.new(bytes.fromhex(verifier), f"{nonce}|{address}".encode("utf-8"), hashlib.sha256).hexdigest()


def _is_loopback_host(host: Optional[str]) -> bool:
    if not host:
        return False
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _has_user_info(text: str) -> bool:
    """Whether the URL's location (after "//", up to the first "/", "?" or
    "#", as the split reads it: tabs and line breaks dropped) holds an "@"."""
    cleaned = text.replace("\t", "").replace("\r", "").replace("\n", "")
    _, slashes, rest = cleaned.partition("//")
    return bool(slashes) and "@" in re.split(r"[/?#]", rest, maxsplit=1)[0]


def _validate_server_url(url: Any) -> str:
    """The platform API URL to use: absolute HTTPS, or plain HTTP to a loopback
    host (a bearer token travels to it), without credentials, query or fragment.
    Returns it trimmed, without trailing slashes; raises `ValueError` otherwise."""
    if not isinstance(url, str) or not url.strip():
        raise ValueError("server_url must be a non-empty URL")
    text = url.strip()
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError:
        # The split's own errors quote the whole location, or the first
        # "[...]" of it, which may be the password or a piece of it: the
        # refusal is raised outside this block, so it holds no such context.
        if not _has_user_info(text):
            raise
        parts = None
    if parts is None:
        raise ValueError("server_url must not carry credentials")
    # Before any refusal that quotes the URL: it would quote the password.
    if parts.username is not None or parts.password is not None:
        raise ValueError("server_url must not carry credentials")
    scheme = parts.scheme.lower()
    try:
        host = parts.hostname
        parts.port  # a malformed port raises here
    except ValueError:
        host = None
    if not host or scheme not in ("https", "http"):
        raise ValueError(f"server_url must be an absolute http(s) URL: {text!r}")
    if scheme == "http" and not _is_loopback_host(host):
        raise ValueError(f"server_url must use https unless it names a loopback host: {text!r}")
    if parts.query or parts.fragment:
        raise ValueError(f"server_url must not carry a query or fragment: {text!r}")
    return urllib.parse.urlunsplit((scheme, parts.netloc, parts.path.rstrip("/"), "", ""))


def _trust_store_problem(exc: OSError) -> str:
    """What failed when the HTTPS trust store could not be loaded."""
    named = os.environ.get("SSL_CERT_FILE")
    reason = exc.strerror or str(exc) or type(exc).__name__
    if named:
        return f"the trust store that SSL_CERT_FILE names ({named!r}) cannot be loaded: {reason}"
    return f"the trust store cannot be loaded: {reason}"


def _normalize_invite_code(code: Any) -> Optional[str]:
    """Canonical invite code (trimmed, upper case), or None when there is no usable one."""
    if not isinstance(code, str):
        return None
    text = code.strip()
    if not _INVITE_CODE.fullmatch(text):
        return None
    return text.upper()


class AuthManager:
    """One wallet's session with the platform: authenticates, holds the bearer
    token and renews it when it nears its expiry. Thread-safe: the sync and the
    search call `get_token` from many threads."""

    def __init__(self, key: Any, server_url: str, invite_code: Optional[str] = None) -> None:
        key_bytes = _key_bytes(key)
        self._server_url = _validate_server_url(server_url)
        self._invite_code = _normalize_invite_code(invite_code)
        self._verifier = _derive_verifier(key_bytes)
        self._address = _address_for_verifier(self._verifier)
        self._wallet_secret = _derive_wallet_secret(key_bytes)
        # One exchange with the platform at a time: callers of get_token queue
        # behind a renewal in flight. The era fields have a lock of their own,
        # never held across an exchange: the era transition tells the session
        # of the new era while it holds the sync's locks.
        self._lock = threading.RLock()
        self._era_lock = threading.Lock()
        self._era_changes = 0
        self._token: Optional[str] = None
        self._expires_at: Optional[float] = None
        self._renew_due = False
        self._renew_failed_at: Optional[float] = None
        self._era_id: Optional[int] = None

    def __repr__(self) -> str:
        return f"AuthManager(address={self._address!r}, server_url={self._server_url!r})"

    @property
    def server_url(self) -> str:
        return self._server_url

    @property
    def wallet_address(self) -> str:
        return self._address

    @property
    def wallet_secret(self) -> bytes:
        return self._wallet_secret

    @property
    def era_id(self) -> Optional[int]:
        """The era the platform last moved this session to (`notify_era_change`)."""
        return self._era_id

    def get_wallet_address(self) -> str:
        return self._address

    def get_wallet_secret(self) -> bytes:
        return self._wallet_secret

    def get_token_expiry(self) -> Optional[float]:
        return self._expires_at

    def authenticate(self) -> None:
        """Log in (signing a new wallet up when an invite code was given)."""
        with self._lock:
            with self._era_lock:
                changes = self._era_changes
            # Plain HTTP (loopback only, by the URL rule) goes without the
            # environment's proxies: a proxy would read the proof and the
            # token in the clear. HTTPS through a proxy is a tunnel, but not
            # to a loopback host: a proxy elsewhere would reach its own.
            # The trust store the environment names (SSL_CERT_FILE) still applies.
            parts = urllib.parse.urlsplit(self._server_url)
            settings: dict = {}
            # No connection outlives its request, so each request's deadline
            # sees the socket it runs on (a kept one was never watched).
            limits = httpx.Limits(max_keepalive_connections=0)
            try:
                if parts.scheme == "http":
                    settings["trust_env"] = False
                elif _is_loopback_host(parts.hostname):
                    settings.update(trust_env=False, verify=httpx.create_ssl_context())
                client = httpx.Client(timeout=_REQUEST_TIMEOUT_SECONDS, limits=limits, **settings)
            except OSError as exc:
                # The trust store is loaded here: a missing or unreadable
                # SSL_CERT_FILE was a bare "No such file or directory".
                raise ConnectionError(f"Cannot reach {self._server_url}: {_trust_store_problem(exc)}") from exc
            with client:
                nonce = self._challenge(client)
                status, data = self._post(client, "/auth/token", {
                    "address": self._address, "nonce": nonce,
                    "proof": _proof(self._verifier, nonce, self._address)})
            if status == 401:
                raise AuthError("Authentication failed: HTTP 401", reason=str(data.get("reason") or "unauthorized"))
            token = data.get("token") if status == 200 else None
            expires_at = _finite_seconds(data.get("expires_at")) if status == 200 else None
            if not isinstance(token, str) or not _TOKEN.fullmatch(token) or expires_at is None:
                raise AuthError(f"Authentication failed: unexpected /auth/token answer (HTTP {status})")
            self._token = token
            self._expires_at = expires_at
            with self._era_lock:
                # An era change during the exchange still wants a token fetched after it.
                self._renew_due = self._era_changes != changes
            self._renew_failed_at = None

    def get_token(self) -> Optional[str]:
        """The current bearer token, renewed first when it is due; None before
        the first `authenticate`. A failed renewal falls back to a token that
        has not expired yet; with none left, a refused renewal is an
        `AuthError` with reason "not_authenticated" (caused by the refusal),
        and an unreachable platform raises its `ConnectionError`."""
        with self._lock:
            if self._token is None:
                return None
            if self._renew_due or time.time() >= (self._expires_at or 0.0) - _RENEW_MARGIN_SECONDS:
                failed_at = self._renew_failed_at
                if (failed_at is not None and _clock() - failed_at < _RENEW_RETRY_SECONDS
                        and time.time() < (self._expires_at or 0.0)):
                    return self._token
                try:
                    self.authenticate()
                except (AuthError, ConnectionError) as exc:
                    if time.time() >= (self._expires_at or 0.0):
                        if isinstance(exc, AuthError):
                            raise AuthError("Not authenticated: the session expired and could not be renewed",
                                            reason="not_authenticated") from exc
                        raise
                    self._renew_failed_at = _clock()
                    logger.warning("Token renewal failed; using the current token: %s", exc)
            return self._token

    def _on_era_change(self, era_id: int) -> None:
        with self._era_lock:
            self._era_id = era_id
            self._era_changes += 1
            self._renew_due = True

    def _challenge(self, client: httpx.Client) -> str:
        status, data = self._post(client, "/auth/challenge", {"address": self._address})
        if status == 404 and data.get("reason") == "unknown_wallet":
            if self._invite_code is None:
                raise RegistrationError("wallet is not registered and no invite code was given",
                                        reason="unknown_wallet")
            status, data = self._post(client, "/auth/challenge", {
                "address": self._address, "verifier": self._verifier, "invite_code": self._invite_code})
            if status == 403:
                reason = str(data.get("reason") or "refused")
                raise RegistrationError(f"the platform refused the invite code ({reason})", reason=reason)
        nonce = data.get("nonce") if status == 200 else None
        # The proof signs the nonce's UTF-8 form: one that has none (a lone
        # surrogate) is no usable answer.
        if not isinstance(nonce, str) or not nonce or not _encodes(nonce):
            raise AuthError(f"Authentication failed: unexpected /auth/challenge answer (HTTP {status})")
        return nonce

    def _post(self, client: httpx.Client, path: str, body: dict) -> tuple[int, dict]:
        url = self._server_url + path
        deadline = _clock() + _REQUEST_TIMEOUT_SECONDS
        content: Optional[bytes] = b""
        late = f"Cannot reach {url}: the answer took longer than {_REQUEST_TIMEOUT_SECONDS:g} s"
        # httpx's time-out bounds each read alone: a head or a body sent a
        # byte now and then held the exchange, and the session lock, for
        # hours. The socket is shut down when the whole time is up.
        watch = _SocketDeadline(_REQUEST_TIMEOUT_SECONDS)
        try:
            with watch, client.stream("POST", url, json=body, extensions={"trace": watch.trace}) as response:
                status = response.status_code
                chunks, size = [], 0
                try:
                    decoding = _BoundedDecoding(response.headers)
                    for raw in response.iter_raw():
                        for chunk in decoding.feed(raw):
                            size += len(chunk)
                            if size > _MAX_ANSWER_BYTES:
                                content = None
                                break
                            chunks.append(chunk)
                        if content is None:
                            break
                        if _clock() > deadline:
                            raise ConnectionError(late)
                    if content is not None and not watch.expired:
                        for chunk in decoding.finish():
                            size += len(chunk)
                            if size > _MAX_ANSWER_BYTES:
                                content = None
                                break
                            chunks.append(chunk)
                except httpx.DecodingError:
                    content = None  # a body its own encoding does not decode
                if content is not None:
                    content = b"".join(chunks)
        except httpx.TransportError as exc:
            if watch.expired:
                raise ConnectionError(late) from exc
            raise ConnectionError(f"Cannot reach {url}: {exc}") from exc
        # A body that ended because its socket was shut down is not whole.
        if watch.expired:
            raise ConnectionError(late)
        try:
            data = json.loads(content) if content else None
        except (ValueError, RecursionError):
            data = None
        return status, data if isinstance(data, dict) else {}


class _BoundedDecoding:
    """The answer's content codings undone in small steps: a few kilobytes of
    zstd or stacked gzip stand for gigabytes, which httpx's decoders produce
    in one call before any size is looked at. A slice of 256 bytes yields at
    most about 8 MiB (a 4-byte zstd block stands for 128 KiB), so the answer
    cap ends a bomb near its own size."""

    _SLICE = 256

    def __init__(self, headers) -> None:
        from httpx._decoders import SUPPORTED_DECODERS

        self._stages = []
        for value in headers.get_list("content-encoding", split_commas=True):
            name = value.strip().lower()
            # As httpx does: identity and codings it does not know pass the bytes on.
            if name != "identity" and name in SUPPORTED_DECODERS:
                self._stages.insert(0, SUPPORTED_DECODERS[name]())

    def feed(self, data: bytes):
        return self._pass(0, data)

    def finish(self):
        # Each stage's remainder goes through the stages after it, as httpx flushes.
        for i, stage in enumerate(self._stages):
            yield from self._pass(i + 1, stage.flush())

    def _pass(self, stage: int, data: bytes):
        if not data:
            return
        if stage == len(self._stages):
            yield data
            return
        for at in range(0, len(data), self._SLICE):
            yield from self._pass(stage + 1, self._stages[stage].decode(data[at:at + self._SLICE]))


class _SocketDeadline:
    """Shuts the sockets a request opens down once `seconds` have passed,
    which wakes the read they block in. Disarmed on leaving the block, after
    which no socket is touched (the client may reuse the connection)."""

    def __init__(self, seconds: float) -> None:
        self.expired = False
        self._lock = threading.Lock()
        self._armed = True
        self._socks: list = []
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True

    def __enter__(self) -> "_SocketDeadline":
        self._timer.start()
        return self

    def __exit__(self, *exc) -> None:
        with self._lock:
            self._armed = False
        self._timer.cancel()

    def trace(self, name: str, info: dict) -> None:
        if name != "connection.connect_tcp.complete":
            return
        sock = info["return_value"].get_extra_info("socket")
        if sock is None:
            return
        with self._lock:
            if not self._armed:
                return
            self._socks.append(sock)
            if not self.expired:
                return
        self._shutdown(sock)

    def _expire(self) -> None:
        with self._lock:
            if not self._armed:
                return
            self.expired = True
            socks = list(self._socks)
        for sock in socks:
            self._shutdown(sock)

    @staticmethod
    def _shutdown(sock) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:  # closed already
            pass


def _encodes(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _finite_seconds(value: Any) -> Optional[float]:
    """An expiry in epoch seconds as a float, or None for anything else (a
    truth value, NaN, an infinity, a number past the float range)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        seconds = float(value)
    except OverflowError:
        return None
    return seconds if math.isfinite(seconds) else None


_active_auth_manager: Optional[AuthManager] = None
_active_lock = threading.Lock()


def _set_active_auth_manager(am: Optional[AuthManager]) -> None:
    global _active_auth_manager
    with _active_lock:
        _active_auth_manager = am


def get_active_auth_manager() -> Optional[AuthManager]:
    return _active_auth_manager


def notify_era_change(era_id: int) -> None:
    """The data directory moved to `era_id`: the active session records it and
    renews its token at the next `get_token`."""
    am = _active_auth_manager
    if am is not None:
        am._on_era_change(int(era_id))
