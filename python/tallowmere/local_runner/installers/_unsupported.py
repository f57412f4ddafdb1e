"""The installer operations of an OS this build does not support: every one
answers a report saying "unsupported here" and changes nothing."""

from __future__ import annotations

from types import SimpleNamespace

UNSUPPORTED_MESSAGE = "unsupported here"


def report(os_name: str, tool: str, action: str) -> dict:
    return {"ok": False, "supported": False, "platform": os_name, "tool": tool, "action": action,
            "installed": False, "running": False, "message": UNSUPPORTED_MESSAGE}


def operations(os_name: str, tool: str) -> SimpleNamespace:
    """install, uninstall, status, stop, template_path and render_template for `os_name`."""

    def answer(action):
        def op() -> dict:
            return report(os_name, tool, action)
        op.__name__ = action
        return op

    def template_path():
        """No service definition exists for this OS here."""
        return None

    def render_template() -> str:
        raise NotImplementedError(f"{os_name} service definitions are {UNSUPPORTED_MESSAGE}")

    return SimpleNamespace(install=answer("install"), uninstall=answer("uninstall"), status=answer("status"),
                           stop=answer("stop"), template_path=template_path, render_template=render_template)
