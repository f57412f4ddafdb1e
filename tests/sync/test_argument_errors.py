"""A refused call of the sync requests does not quote the bearer token."""

from __future__ import annotations

from refusal_kit import SECRET, assert_quiet_refusal

import tallowmere.sync as sync


def test_http_get_refuses_without_token():
    for call in (
        lambda: sync._http_get("http://127.0.0.1:9/m", SECRET, timeout=3),
        lambda: sync._http_get("http://127.0.0.1:9/m", SECRET, 0, -1, 5),
    ):
        assert_quiet_refusal(call, "_http_get")
