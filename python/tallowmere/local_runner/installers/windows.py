"""The windows installer of the supervisor service (scheduled task, through ``schtasks``): not supported on this build.

Every operation answers a report saying "unsupported here" and changes nothing.
"""

from __future__ import annotations

from tallowmere.local_runner.installers._unsupported import operations

OS_NAME = "windows"
TOOL = "schtasks"

_ops = operations(OS_NAME, TOOL)
install, uninstall, status, stop = _ops.install, _ops.uninstall, _ops.status, _ops.stop
template_path, render_template = _ops.template_path, _ops.render_template
