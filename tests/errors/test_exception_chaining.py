"""Errors raised natively "from" a caught error chain as Python's `raise ... from err` does."""

from __future__ import annotations

import pytest

from tallowmere.obfuscation import ObfuscationManager


def bad_vocabulary():
    ObfuscationManager("{not json", 1, "100")


@pytest.mark.parametrize("handling", [False, True], ids=["plain", "inside-except"])
def test_the_caught_error_is_cause_and_context(handling):
    # Setting the error used to chain its context to whatever the caller was
    # handling, so inside an except block the context was the caller's error.
    def call():
        with pytest.raises(ValueError, match="vocabulary_json is not valid JSON") as info:
            bad_vocabulary()
        return info.value

    if handling:
        try:
            raise KeyError("the caller's own")
        except KeyError:
            err = call()
    else:
        err = call()
    assert type(err.__cause__).__name__ == "JSONDecodeError"
    assert err.__context__ is err.__cause__ and err.__suppress_context__
