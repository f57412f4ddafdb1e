"""The text of a caught error, for the paths that report it and go on."""

from __future__ import annotations

# What the interpreter's own traceback prints for an error whose str() fails.
UNPRINTABLE = "<exception str() failed>"


def error_text(exc: BaseException) -> str:
    """str(exc); the traceback's placeholder when that str() raises (an
    __str__ that fails, or args it cannot show), so the handler that reports
    the error does not fail in its turn with another one. A request to end
    or interrupt raised by that str() still propagates."""
    try:
        return str(exc)
    except Exception:  # noqa: BLE001 - any failure of the text itself
        return UNPRINTABLE
