"""Refused calls of the onboarding functions do not quote the keys handed to them."""

from __future__ import annotations

import pytest

from refusal_kit import SECRET, assert_quiet_refusal

import tallowmere.bot_enrolment as enrolment

CASES = [
    ("login", lambda: enrolment.login(private_key=SECRET, extra=1), "kwargs: private_key=<str>, extra=<int>"),
    ("login", lambda: enrolment.login(SECRET, 2), "Invoked with: <str>, <int>"),
    ("_write_wallet_key", lambda: enrolment._write_wallet_key("/nowhere", SECRET, 3), "<str>, <str>, <int>"),
    ("_normalize_key", lambda: enrolment._normalize_key(raw_key=SECRET, key=SECRET), "raw_key=<str>, key=<str>"),
    ("register", lambda: enrolment.register(invite_code=SECRET, bogus=SECRET), "invite_code=<str>, bogus=<str>"),
]


@pytest.mark.parametrize("name, call, shown", CASES)
def test_refused_call_shows_types_not_values(name, call, shown):
    message = assert_quiet_refusal(call, name)
    assert shown in message


def test_signature_list_kept_and_valid_calls_work():
    message = assert_quiet_refusal(lambda: enrolment.login(SECRET, 2), "login")
    assert "    1. (private_key: object) -> object\n" in message
    assert enrolment._normalize_key(SECRET) == "0x" + SECRET
