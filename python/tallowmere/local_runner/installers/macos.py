"""The macos installer of the supervisor service (launchd, through ``launchctl``): not supported on this build.

Every operation answers a report saying "unsupported here" and changes nothing.
"""

from __future__ import annotations

from tallowmere.local_runner.installers._unsupported import operations

OS_NAME = "macos"
TOOL = "launchctl"

_ops = operations(OS_NAME, TOOL)
install, uninstall, status, stop = _ops.install, _ops.uninstall, _ops.status, _ops.stop
template_path, render_template = _ops.template_path, _ops.render_template
