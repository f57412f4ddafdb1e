"""The report every operation of an installer gives on an OS this build does not support."""

from __future__ import annotations

UNSUPPORTED_MESSAGE = "unsupported here"


def report(os_name: str, tool: str, action: str) -> dict:
    return {"ok": False, "supported": False, "platform": os_name, "tool": tool, "action": action,
            "installed": False, "running": False, "message": UNSUPPORTED_MESSAGE}
