"""The Linux installer of the supervisor service: a systemd user unit.

``install()`` writes ``tallowmere-local-runner.service`` into the user's unit
directory (``$XDG_CONFIG_HOME/systemd/user`` when absolute, else ``~/.config/systemd/user``),
reloads the user manager, restarts a running service whose unit changed, and
enables and starts the unit; the unit runs the
supervisor in the foreground (``python -m tallowmere.cli local start
--foreground`` with the interpreter this installer runs under). ``uninstall()``
disables and stops it and removes the file; ``status()`` asks ``systemctl`` and
``stop()`` stops the unit (nothing to do, and no error, when it is not
installed or already stopped).

``systemctl`` is looked up on ``PATH`` at every call. Reports are plain
mappings: "ok", "supported", "platform", "tool", "action", "unit",
"unit_path", "installed", "running", "commands" (argv, return code and output
of each ``systemctl`` call) and, on failure, "message": the command that
failed and what it said. "no_user_session" is true when ``systemctl`` could
not reach a systemd user manager (no user bus: a container, ``su``, ssh
without lingering), where no user service can run. An install that fails
puts the unit directory back as it was.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

OS_NAME = "linux"
TOOL = "systemctl"
UNIT_NAME = "tallowmere-local-runner.service"
COMMAND_TIMEOUT_SECONDS = 30.0
_TIMED_OUT = 124  # the return code a command that timed out is given (as timeout(1) does)
_NOT_STARTED = 126  # and one the OS could not start (no process to spare, gone from PATH), as a shell gives
_STOPPED_STATES = ("inactive", "failed")  # what is-active prints for a unit whose service does not run
# What systemctl says when there is no user manager to talk to.
_NO_USER_BUS = re.compile(r"connect to (user scope )?bus|DBUS_SESSION_BUS_ADDRESS|XDG_RUNTIME_DIR", re.I)

# KillMode=process: the simulation child runs in a session of its own and
# outlives the supervisor, which a later supervisor takes up through the pid
# file; by default systemd ends every process of the unit's control group
# when the supervisor stops or exits, the child with it.
_TEMPLATE = """[Unit]
Description=TallowMere local runner supervisor (loopback)
After=network.target

[Service]
Type=simple
{environment}ExecStart={exec_start}
Restart=on-failure
RestartSec=2
KillMode=process

[Install]
WantedBy=default.target
"""


def _unit_dir() -> pathlib.Path:
    # A relative value is no configuration directory, and the user manager
    # ignores it: taken as given, the unit went under the working directory.
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return pathlib.Path(base) / "systemd" / "user"


def template_path() -> pathlib.Path:
    """Where the unit file is (or would be) installed."""
    return _unit_dir() / UNIT_NAME


def _quote(arg: str) -> str:
    # A line end would close ExecStart= and start a directive of its own; no
    # quoting keeps it, so such a path is refused rather than written.
    bad = next((c for c in arg if ord(c) < 0x20 or ord(c) == 0x7F), None)
    if bad is not None:
        raise ValueError(f"cannot write {arg!r} into a systemd unit: it holds the control character {bad!r}")
    # A unit file is UTF-8: a path of undecodable bytes (a lone surrogate here)
    # cannot be written into one, and would fail the write half-way.
    try:
        arg.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(f"cannot write {arg!r} into a systemd unit: it is not UTF-8 text "
                         f"({exc.object[exc.start:exc.end]!r})") from None
    # systemd splits ExecStart= like a shell but expands % and $ itself.
    escaped = arg.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%").replace("$", "$$")
    return f'"{escaped}"'


# systemd takes the program's path literally: "$$" is unescaped in the
# arguments only, so a "$" in the interpreter's path, written as "$$", named
# a file that does not exist and the service could never start; a quote or
# a backslash there makes it refuse the whole unit.
_PROGRAM_PATH_REFUSED = "$\"'\\"


def _quote_program(path: str) -> str:
    bad = next((c for c in path if c in _PROGRAM_PATH_REFUSED), None)
    if bad is not None:
        raise ValueError(f"cannot run {path!r} from a systemd unit: systemd does not take the character "
                         f"{bad!r} in the path of the program it runs")
    return _quote(path)


def exec_argv() -> list[str]:
    return [sys.executable, "-m", "tallowmere.cli", "local", "start", "--foreground"]


def service_environment() -> dict[str, str]:
    """The moved ports this process runs with: the user manager does not pass
    the caller's environment on, so the unit carries them, and the service
    listens where ``local start`` says it does."""
    from tallowmere.local_runner import paths

    env = {}
    for name, port, default in ((paths.SUPERVISOR_PORT_ENV, paths.SUPERVISOR_PORT, paths.DEFAULT_SUPERVISOR_PORT),
                                (paths.SIMULATION_PORT_ENV, paths.SIMULATION_PORT, paths.DEFAULT_SIMULATION_PORT)):
        if port != default:
            env[name] = str(port)
    return env


def render_template() -> str:
    environment = "".join(f"Environment={_quote(f'{k}={v}')}\n" for k, v in service_environment().items())
    return _TEMPLATE.format(environment=environment, exec_start=" ".join(
        _quote_program(a) if i == 0 else _quote(a) for i, a in enumerate(exec_argv())))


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
            # Its messages may quote a path of bytes the locale cannot decode
            # (a home directory named in another encoding): strictly decoded,
            # they raised out of the command, and an install's undo never ran.
            done = subprocess.run(argv, capture_output=True, text=True, errors="replace",
                                  timeout=COMMAND_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as exc:
            # What it printed before the time-out comes as bytes, text=True or not.
            said = exc.stdout.decode("utf-8", "replace") if isinstance(exc.stdout, bytes) else exc.stdout or ""
            if said and not said.endswith("\n"):  # cut off mid-line
                said += "\n"
            done = subprocess.CompletedProcess(argv, _TIMED_OUT, said, f"timed out after {exc.timeout} s\n")
        except OSError as exc:
            # A command that never ran failed like one that ran and failed:
            # raised, it left an install's unit written and its undo not run.
            done = subprocess.CompletedProcess(argv, _NOT_STARTED, "", f"could not start it: {exc}\n")
        self.commands.append({"argv": [TOOL, "--user", *args], "returncode": done.returncode,
                              "output": ((done.stdout or "") + (done.stderr or "")).strip()})
        return done

    def is_active(self) -> bool:
        return self("is-active", UNIT_NAME).stdout.strip() == "active"

    def no_user_session(self) -> bool:
        return any(_NO_USER_BUS.search(c["output"]) for c in self.commands)

    def failure(self, done: subprocess.CompletedProcess) -> dict:
        """The report fields of a command that failed: which one, and what it said."""
        said = next((line.strip() for line in ((done.stderr or "") + (done.stdout or "")).splitlines()
                     if line.strip()), f"exit status {done.returncode}")
        return {"ok": False, "message": f"{' '.join(self.commands[-1]['argv'])} failed: {said}",
                "no_user_session": self.no_user_session()}


def _missing_tool(action: str) -> dict:
    return _report(action, ok=False, message=f"{TOOL} not found on PATH")


def _write_unit(text: str | bytes) -> pathlib.Path:
    path = template_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    # A name of this writer's own: two installs at once (two `local start`)
    # shared one, so one's write went on into the file the other had renamed
    # into place, and one's rename or clean-up failed the other.
    tmp = path.with_name(f"{path.name}.{os.getpid()}.{threading.get_ident()}.tmp")
    try:
        tmp.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)  # no half-written unit left beside the real one
        raise
    return path


def install() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("install")
    try:
        text = render_template()
    except ValueError as exc:  # nothing written, nothing asked of systemctl
        return _report("install", ok=False, message=str(exc))
    path = template_path()
    # As bytes: an earlier unit is put back as it was, whatever its encoding.
    before = path.read_bytes() if path.is_file() else None
    made = [d for d in (path.parent, *path.parent.parents) if not d.exists()]
    try:
        _write_unit(text)
    except OSError as exc:  # a file where a directory goes, the unit path a directory, no room
        _remove_made(made)
        return _report("install", ok=False, installed=path.is_file(),
                       message=f"cannot write {path}: {exc.strerror or exc}")
    steps = [("daemon-reload",), ("enable", "--now", UNIT_NAME)]
    # A running service keeps the unit it was started with (enable --now
    # starts only a stopped one): a changed unit (moved ports, another
    # interpreter) restarts it, so it runs as the report says. An unchanged
    # one leaves it, and the serve child it may be running, alone.
    if before is not None and before != text.encode("utf-8"):
        steps.insert(1, ("try-restart", UNIT_NAME))
    for args in steps:
        done = ctl(*args)
        if done.returncode != 0:
            failed = ctl.failure(done)
            unrestored = _undo_install(ctl, before, made)
            if unrestored:
                failed["message"] += f"; {unrestored}"
            return _report("install", running=False, commands=ctl.commands, **failed)
    return _report("install", running=ctl.is_active(), commands=ctl.commands)


def _remove_made(made: list) -> None:
    for d in made:  # innermost first; one that holds something else stays
        try:
            d.rmdir()
        except OSError:
            break


def _undo_install(ctl: _Systemctl, before, made: list) -> str | None:
    """After a failed install: no unit of ours stays enabled, the unit file is
    the one there was before (none, or an earlier install's), and the
    directories made for it are gone again. Returns what could not be put
    back, or None."""
    unrestored = None
    if not ctl.no_user_session():
        ctl("disable", UNIT_NAME)
    if before is None:
        template_path().unlink(missing_ok=True)
        _remove_made(made)
    else:
        # No room for the earlier unit (a full disk, a quota) left the new one
        # in place and raised a bare OSError out of install() in place of its
        # report: the report says so instead.
        try:
            _write_unit(before)
        except OSError as exc:
            unrestored = f"the earlier unit could not be put back: cannot write {template_path()}: {exc.strerror or exc}"
    if not ctl.no_user_session():
        ctl("daemon-reload")
    return unrestored


def uninstall() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("uninstall")
    path = template_path()
    if path.exists():
        # Disabling a unit already stopped or disabled succeeds. One that
        # failed (a stop that outlasted the time-out, a refusal) may leave the
        # service running: its unit then stays, so the report does not say
        # "nothing runs" over a service left without its file, and a later
        # uninstall can finish the job. A unit the manager never loaded reads
        # inactive; without a user manager no service can run at all.
        done = ctl("disable", "--now", UNIT_NAME)
        if done.returncode != 0 and not ctl.no_user_session():
            failed = ctl.failure(done)
            state = ctl("is-active", UNIT_NAME).stdout.strip()
            if state not in _STOPPED_STATES:
                return _report("uninstall", running=bool(state), commands=ctl.commands, **failed)
        path.unlink(missing_ok=True)
    reload = ctl("daemon-reload")
    # A failed reload fails the report, and says which command and why, as every failed report does.
    failed = ctl.failure(reload) if reload.returncode != 0 else {}
    return _report("uninstall", installed=False, running=False, commands=ctl.commands, **failed)


def status() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("status")
    active = ctl("is-active", UNIT_NAME)
    # is-active prints a state whatever it is; nothing printed (or cut off by
    # the time-out): it could not ask.
    if not active.stdout.strip() or active.returncode == _TIMED_OUT:
        return _report("status", commands=ctl.commands, **ctl.failure(active))
    enabled = ctl("is-enabled", UNIT_NAME).stdout.strip() == "enabled"
    return _report("status", running=active.stdout.strip() == "active", enabled=enabled, commands=ctl.commands)


def stop() -> dict:
    ctl = _Systemctl()
    if ctl.exe is None:
        return _missing_tool("stop")
    if not template_path().exists():
        return _report("stop", running=False, commands=ctl.commands)
    done = ctl("stop", UNIT_NAME)
    if done.returncode != 0:
        return _report("stop", commands=ctl.commands, **ctl.failure(done))
    return _report("stop", running=ctl.is_active(), commands=ctl.commands)
