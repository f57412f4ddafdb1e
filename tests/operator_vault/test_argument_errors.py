"""A refused call of the operator store does not quote the values handed to it."""

from __future__ import annotations

from refusal_kit import SECRET, assert_quiet_refusal

import tallowmere.operator_vault as vault


def test_refused_call_shows_types_only():
    message = assert_quiet_refusal(lambda: vault._coerce_shape_int(SECRET, 1), "_coerce_shape_int")
    assert message.endswith("Invoked with: <str>, <int>")
    assert vault._coerce_shape_int("3") == 3
