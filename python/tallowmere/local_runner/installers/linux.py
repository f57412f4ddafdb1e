"""The Linux installer of the supervisor service: a systemd user unit.

``install()`` writes ``tallowmere-local-runner.service`` into the user's unit
directory (``$XDG_CONFIG_HOME/systemd/user``, else ``~/.config/systemd/user``),
reloads the user manager and enables and starts the unit; the unit runs the
supervisor in the foreground (``python -m tallowmere.cli local start
--foreground`` with the interpreter this installer runs under). ``uninstall()``
disables and stops it and removes the file; ``status()`` asks ``systemctl`` and
``stop()`` stops the unit (nothing to do, and no error, when it is not
installed or already stopped).

``systemctl`` is looked up on ``PATH`` at every call. Reports are plain
mappings: "ok", "supported", "platform", "tool", "action", "unit",
"unit_path", "installed", "running", "commands" (argv, return code and output
of each ``systemctl`` call) and, on failure, "message".
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

OS_NAME = "linux"
TOOL = "systemctl"
UNIT_NAME = "tallowmere-local-runner.service"
COMMAND_TIMEOUT_SECONDS = 30.0

_TEMPLATE = """[Unit]
Description=TallowMere local runner supervisor (loopback)
After=network.target

[Service]
Type=simple
ExecStart={exec_start}
Restart=on-failure
RestartSec=2

[Install]
WantedBy=default.target
"""


def _unit_dir() -> pathlib.Path:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return pathlib.Path(base) / "systemd" / "user"


def template_path() -> pathlib.Path:
    """Where the unit file is (or would be) installed."""
    return _unit_dir() / UNIT_NAME


def _quote(arg: str) -> str:
    # systemd splits ExecStart= like a shell but expands % and $ itself.
    escaped = arg.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%").replace("$", "$$")
    return f'"{escaped}"'


def exec_argv() -> list[str]:
    return [sys.executable, "-m", "tallowmere.cli", "local", "start", "--foreground"]


def render_template() -> str:
    return _TEMPLATE.format(exec_start=" ".join(_quote(a) for a in exec_argv()))


def _report(action: str, **fields) -> dict:
    path = template_path()
    out = {"ok": True, "supported": True, "platform": OS_NAME, "tool": TOOL, "action": action,
           "unit": UNIT_NAME, "unit_path": str(path), "installed": path.exists(), "running": False,
           "commands": []}
    out.update(fields)
    return out


class _Systemctl:
    """Runs ``systemctl --user`` commands and keeps what each one answered."""

    def __init__(self) -> None:
        self.exe = shutil.which(TOOL)
        self.commands: list[dict] = []

    def __call__(self, *args: str) -> subprocess.CompletedProcess:
        argv = [self.exe, "--user", *args]
        try:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=COMMAND_TIMEOUT_SECONDS,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as exc:
            done = subprocess.CompletedProcess(argv, 124, exc.stdout or "", f"timed out after {exc.timeout} s")
        self.commands.append({"argv": [TOOL, "--user", *args], "returncode": done.returncode,
                              "output": ((done.stdout or "") + (done.stderr or "")).strip()})
        return done

    def is_active(self) -> bool:
        return self("is-active", UNIT_NAME).stdout.strip() == "active"


def _missing_tool(action: str) -> dict:
    return _report(action, ok=False, message=f"{TOOL} not found on PATH")


def _write_unit(text: str) -> pathlib.Path:
    path = template_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)
    return path


def install() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("install")
    _write_unit(render_template())
    ok = ctl("daemon-reload").returncode == 0 and ctl("enable", "--now", UNIT_NAME).returncode == 0
    running = ctl.is_active()
    report = _report("install", ok=ok, running=running, commands=ctl.commands)
    if not ok:
        report["message"] = f"{TOOL} could not enable {UNIT_NAME}"
    return report


def uninstall() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("uninstall")
    path = template_path()
    if path.exists():
        ctl("disable", "--now", UNIT_NAME)  # an already stopped or disabled unit is fine
        path.unlink(missing_ok=True)
    ok = ctl("daemon-reload").returncode == 0
    return _report("uninstall", ok=ok, installed=False, running=False, commands=ctl.commands)


def status() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("status")
    running = ctl.is_active()
    enabled = ctl("is-enabled", UNIT_NAME).stdout.strip() == "enabled"
    return _report("status", running=running, enabled=enabled, commands=ctl.commands)


def stop() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("stop")
    if not template_path().exists():
        return _report("stop", running=False, commands=ctl.commands)
    ok = ctl("stop", UNIT_NAME).returncode == 0
    report = _report("stop", ok=ok, running=ctl.is_active(), commands=ctl.commands)
    if not ok:
        report["message"] = f"{TOOL} could not stop {UNIT_NAME}"
    return report
