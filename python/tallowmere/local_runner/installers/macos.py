"""The macos installer of the supervisor service (launchd, through ``launchctl``): not supported on this build.

Every operation answers a report saying "unsupported here" and changes nothing.
"""

from __future__ import annotations

from tallowmere.local_runner.installers._unsupported import UNSUPPORTED_MESSAGE, report

OS_NAME = "macos"
TOOL = "launchctl"


def install() -> dict:
    return report(OS_NAME, TOOL, "install")


def uninstall() -> dict:
    return report(OS_NAME, TOOL, "uninstall")


def status() -> dict:
    return report(OS_NAME, TOOL, "status")


def stop() -> dict:
    return report(OS_NAME, TOOL, "stop")


def template_path():
    """No service definition exists for this OS here."""
    return None


def render_template() -> str:
    raise NotImplementedError(f"{OS_NAME} service definitions are {UNSUPPORTED_MESSAGE}")
