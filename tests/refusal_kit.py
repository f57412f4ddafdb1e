"""Calls that fit none of a native function's signatures: the TypeError
(message and formatted traceback) must not quote the arguments' values."""

from __future__ import annotations

import traceback

import pytest

SECRET = "sk-live-7f3a9c1e-DO-NOT-LOG"
DB_URL = f"postgresql://ledger:{SECRET}@db.invalid:5432/tracking"


def assert_quiet_refusal(call, name: str, secret: str = SECRET) -> str:
    """Run `call`, which must be refused by the dispatcher of `name`; return the message."""
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    shown = "".join(traceback.format_exception(info.value))
    assert message.startswith(f"{name}(): incompatible function arguments. The following argument types are supported:\n")
    assert "\n\nInvoked with: " in message
    assert secret not in message and secret not in shown
    assert secret not in repr(info.value.args)
    return message
