"""The service-installer facade and the per-OS installers it forwards to;
systemctl is a stub on PATH that logs its calls."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import types

import pytest

from tallowmere.local_runner import daemon_keeper
from tallowmere.local_runner.installers import linux


@pytest.mark.parametrize("platform, module", [
    ("darwin", "macos"), ("Darwin", "macos"), ("LINUX", "linux"), ("linux2", "linux"), ("linux-gnu", "linux"),
    ("win32", "windows"), ("Windows", "windows"), ("win64", "windows"), ("cygwin", "windows"),
])
def test_platform_table(platform, module):
    chosen = daemon_keeper.installer_for_platform(platform)
    assert chosen.__name__ == f"tallowmere.local_runner.installers.{module}"
    assert daemon_keeper.installer_for_platform(platform=platform) is chosen


@pytest.mark.parametrize("platform, quoted", [
    ("darwin22", "'darwin22'"), ("macos", "'macos'"), ("cygwin_nt-10.0", "'cygwin_nt-10.0'"),
    ("FreeBSD14", "'freebsd14'"), ("sunos5", "'sunos5'"),
])
def test_unsupported_platforms(platform, quoted):
    with pytest.raises(daemon_keeper.UnsupportedPlatformError) as err:
        daemon_keeper.installer_for_platform(platform)
    assert str(err.value) == ("TallowMere local runner does not yet support platform=" + quoted +
                              "; supported: darwin, linux, win32, cygwin")
    assert isinstance(err.value, RuntimeError)
    assert daemon_keeper.UnsupportedPlatformError.__doc__ == \
        "Raised when no per-OS installer matches the current platform."


@pytest.mark.parametrize("op", ["install", "uninstall", "status", "stop"])
def test_operations_refuse_unsupported_running_platform(monkeypatch, op):
    monkeypatch.setattr(sys, "platform", "plan9")
    with pytest.raises(daemon_keeper.UnsupportedPlatformError, match="platform='plan9'"):
        getattr(daemon_keeper, op)()


@pytest.mark.parametrize("arg", [(), (None,), ("",)])
def test_running_platform_is_the_default(monkeypatch, arg):
    monkeypatch.setattr(sys, "platform", "darwin")
    assert daemon_keeper.installer_for_platform(*arg).__name__.endswith(".macos")


def test_stop_without_installer_stop_returns_status(monkeypatch):
    calls = []
    fake = types.ModuleType("tallowmere.local_runner.installers.linux")
    fake.status = lambda: calls.append("status") or {"running": False, "from": "status"}
    monkeypatch.setitem(sys.modules, "tallowmere.local_runner.installers.linux", fake)
    monkeypatch.setattr(sys, "platform", "linux")
    assert daemon_keeper.stop() == {"running": False, "from": "status"}
    assert calls == ["status"]


def test_unsupported_installers_say_so(monkeypatch):
    monkeypatch.setattr(sys, "platform", "darwin")
    for op in ("install", "uninstall", "status", "stop"):
        report = getattr(daemon_keeper, op)()
        assert report["supported"] is False and report["message"] == "unsupported here" and report["action"] == op


@pytest.fixture()
def systemd(tmp_path, monkeypatch):
    """A systemctl stub on PATH: logs each call, answers is-active from a state file."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "systemctl.log"
    state = tmp_path / "active"
    put_systemctl(tmp_path, monkeypatch, bin_dir, f"""echo "$@" >> {log}
case "$2" in
  enable) echo active > {state} ;;
  stop|disable) rm -f {state} ;;
  is-active) if [ -f {state} ]; then echo active; exit 0; else echo inactive; exit 3; fi ;;
  is-enabled) echo enabled ;;
esac
""")
    return log


def put_systemctl(tmp_path, monkeypatch, bin_dir, body):
    """A shell systemctl stub first on PATH, on a Linux host whose user units live under tmp_path."""
    stub = bin_dir / "systemctl"
    stub.write_text(f"#!/bin/sh\n{body}exit 0\n")
    stub.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setattr(sys, "platform", "linux")


def test_linux_install_status_stop_uninstall(systemd, tmp_path):
    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    installed = daemon_keeper.install()
    assert installed["ok"] and installed["installed"] and installed["running"]
    text = unit.read_text()
    assert "ExecStart=" in text and '"-m" "tallowmere.cli" "local" "start" "--foreground"' in text
    assert daemon_keeper.status()["running"] is True
    first, second = daemon_keeper.stop(), daemon_keeper.stop()  # idempotent
    assert first["ok"] and second["ok"] and not second["running"]
    removed = daemon_keeper.uninstall()
    assert removed["ok"] and not unit.exists()
    assert daemon_keeper.stop()["ok"]  # nothing installed: nothing to stop, no error
    calls = systemd.read_text().split("\n")
    assert "--user daemon-reload" in calls and f"--user enable --now {linux.UNIT_NAME}" in calls
    assert f"--user stop {linux.UNIT_NAME}" in calls


def test_linux_without_systemctl(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(sys, "platform", "linux")
    report = daemon_keeper.status()
    assert report["ok"] is False and "systemctl not found" in report["message"]


def test_unit_quotes_what_systemd_would_expand(monkeypatch):
    monkeypatch.setattr(sys, "executable", "/opt/my env/100%/py;thon")
    line = next(l for l in linux.render_template().splitlines() if l.startswith("ExecStart="))
    assert line.startswith('ExecStart="/opt/my env/100%%/py;thon" "-m"')
    assert linux._quote('a$b"c\\d%e') == '"a$$b\\"c\\\\d%%e"'  # an argument's escapes


@pytest.mark.parametrize("exe, bad", [
    ("/opt/$HOME/bin/python", "$"), ('/opt/py"thon/bin/python', '"'), ("/opt/it's/bin/python", "'"),
    ("/opt/a\\b/bin/python", "\\"),
])
def test_unit_refuses_a_program_path_systemd_does_not_take_literally(systemd, tmp_path, monkeypatch, exe, bad):
    """systemd unescapes "$$" in a command's arguments but not in the path of
    the program it runs: the unit named a file that does not exist, so the
    service never started. A quote or a backslash there makes systemd refuse
    the unit. The install fails up front, naming the character, and writes nothing."""
    monkeypatch.setattr(sys, "executable", exe)
    with pytest.raises(ValueError) as err:
        linux.render_template()
    assert f"does not take the character {bad!r}" in str(err.value)
    report = daemon_keeper.install()
    assert report["ok"] is False and report["message"] == str(err.value)
    assert not (tmp_path / "config").exists() and not systemd.exists()


@pytest.mark.parametrize("exe, why", [
    ("/opt/a\nExecStartPre=/bin/true\n/python", "control character"), ("/opt/a\r/python", "control character"),
    ("/opt/a\x00/py", "control character"),
    ("/opt/py\udcff/bin/python", "not UTF-8 text"),  # undecodable bytes in the path (surrogateescape)
])
def test_unit_refuses_a_path_that_would_end_its_line(systemd, tmp_path, monkeypatch, exe, why):
    """A control character in the interpreter's path would start a directive of
    its own in the unit, and a path that is not UTF-8 cannot be written into
    one: the install fails and writes nothing."""
    monkeypatch.setattr(sys, "executable", exe)
    with pytest.raises(ValueError, match=why):
        linux.render_template()
    report = daemon_keeper.install()
    assert report["ok"] is False and why in report["message"]
    assert not (tmp_path / "config").exists() and not systemd.exists()


def test_a_unit_write_that_fails_leaves_no_file_aside(systemd, tmp_path):
    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    (unit / "taken").mkdir(parents=True)  # the rename onto the unit's name fails
    report = daemon_keeper.install()
    assert report["ok"] is False and report["message"].startswith(f"cannot write {unit}: ")
    assert sorted(p.name for p in unit.parent.iterdir()) == [linux.UNIT_NAME]


def test_two_installs_at_once_do_not_write_into_each_others_unit(systemd, tmp_path):
    """Two `local start` at once wrote their units through one temporary
    name: the other's write, still going into that file after this install had
    renamed it into place, ended up in the installed unit (and its rename, or
    clean-up, failed the other install)."""
    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    unit.parent.mkdir(parents=True)
    other = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        with open(sys.argv[1], "wb") as f:  # the other install, between its open and its write
            print("open", flush=True)
            sys.stdin.readline()
            f.write(b"[Unit]\\nDescription=the other install's half-written unit\\n")
    """), str(unit.parent / (linux.UNIT_NAME + ".tmp"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True)
    try:
        assert other.stdout.readline().strip() == "open"
        report = daemon_keeper.install()
    finally:
        other.communicate("go\n", timeout=30)
    assert report["ok"], report
    assert unit.read_text() == linux.render_template()




def test_an_earlier_unit_that_cannot_be_put_back_is_reported_not_raised(tmp_path, monkeypatch):
    """A failed enable puts the earlier unit back; with no room for it (a
    full disk, a quota) install() raised a bare OSError instead of its report."""
    from child_kit import run_in_child
    from disk_kit import limit_file_size

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    put_systemctl(tmp_path, monkeypatch, bin_dir, 'if [ "$2" = enable ]; then echo "unit masked" >&2; exit 1; fi\n')
    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    unit.parent.mkdir(parents=True)
    new = linux.render_template().encode()
    earlier = new + b"# kept by hand\n" * 64
    unit.write_bytes(earlier)

    def install_with_room_for_the_new_unit_only():
        limit_file_size(len(new) + 16)
        return daemon_keeper.install()

    report = run_in_child(install_with_room_for_the_new_unit_only, drop=False)
    assert report["ok"] is False
    assert report["message"] == (f"systemctl --user enable --now {linux.UNIT_NAME} failed: unit masked; the earlier "
                                 f"unit could not be put back: cannot write {unit}: File too large")
    assert [c["argv"][2] for c in report["commands"]][-2:] == ["disable", "daemon-reload"]
    assert sorted(p.name for p in unit.parent.iterdir()) == [linux.UNIT_NAME]  # no sibling left
    assert unit.read_bytes() == new  # whole: the new unit, as the message says
    unit.write_bytes(earlier)  # with room again, the undo puts it back
    assert daemon_keeper.install()["message"] == f"systemctl --user enable --now {linux.UNIT_NAME} failed: unit masked"
    assert unit.read_bytes() == earlier
@pytest.mark.parametrize("op", ["install", "status", "stop"])
def test_a_systemctl_that_times_out_after_printing_is_reported(systemd, tmp_path, monkeypatch, op):
    """subprocess hands over the output read before a time-out as bytes even
    with text=True: the report says it timed out, and nothing is left installed."""
    (tmp_path / "config" / "systemd" / "user").mkdir(parents=True)
    if op == "stop":
        (tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME).write_text("[Unit]\n")

    def hung(argv, **kwargs):
        assert kwargs["text"] is True
        raise subprocess.TimeoutExpired(argv, kwargs["timeout"], output=b"Waiting for \xe2\x80\xa6", stderr=b"x")

    monkeypatch.setattr(linux.subprocess, "run", hung)
    report = getattr(daemon_keeper, op)()
    assert report["ok"] is False
    assert report["message"].endswith(f"failed: timed out after {linux.COMMAND_TIMEOUT_SECONDS} s")
    assert report["commands"][0]["returncode"] == 124
    assert report["commands"][0]["output"].startswith("Waiting for \u2026")
    if op == "install":
        assert not (tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME).exists()


@pytest.mark.parametrize("op", ["install", "status", "stop"])
def test_a_systemctl_the_os_cannot_start_is_reported(systemd, tmp_path, monkeypatch, op):
    """No process for systemctl (fork refused): the operation raised, and an
    install left its unit written, its undo never run."""
    import errno

    (tmp_path / "config" / "systemd" / "user").mkdir(parents=True)
    if op == "stop":
        (tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME).write_text("[Unit]\n")
    real = subprocess.Popen._execute_child

    def refuse(self, args, *rest, **kw):
        if os.path.basename(args[0]) == "systemctl":
            raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
        return real(self, args, *rest, **kw)

    monkeypatch.setattr(subprocess.Popen, "_execute_child", refuse)
    report = getattr(daemon_keeper, op)()
    assert report["ok"] is False
    assert report["message"].endswith(f"failed: could not start it: [Errno {errno.EAGAIN}] {os.strerror(errno.EAGAIN)}")
    assert report["commands"][0]["returncode"] == 126
    if op == "install":
        assert not (tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME).exists()


def test_unit_carries_the_moved_ports(systemd, tmp_path, monkeypatch):
    """The user manager does not inherit the caller's environment: a port moved
    by its variable is written into the unit, so the service listens where
    `local start` says it does; the default ports add nothing."""
    from tallowmere.cli.local import service_line
    from tallowmere.local_runner import paths

    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    assert daemon_keeper.install()["ok"] and "Environment=" not in unit.read_text()
    monkeypatch.setattr(paths, "SUPERVISOR_PORT", 18000)
    monkeypatch.setattr(paths, "SIMULATION_PORT", 18001)
    report = daemon_keeper.install()
    lines = unit.read_text().splitlines()
    service = lines.index("[Service]")
    assert lines[service + 2:service + 4] == ['Environment="TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT=18000"',
                                              'Environment="TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT=18001"']
    assert lines[service + 4].startswith("ExecStart=")
    assert "http://127.0.0.1:18000" in service_line(report)


def test_unit_leaves_the_simulation_child_running_when_the_supervisor_ends():
    # The child outlives the supervisor (a new one takes it up by its pid
    # file); systemd's default stop would end the whole control group.
    service = linux.render_template().split("[Service]\n", 1)[1].split("\n[", 1)[0].splitlines()
    assert [line for line in service if line.startswith("KillMode=")] == ["KillMode=process"]


@pytest.mark.parametrize("move_ports, restarted", [(True, True), (False, False)])
def test_a_reinstall_that_changes_the_unit_applies_it_to_the_running_service(tmp_path, monkeypatch, move_ports,
                                                                              restarted):
    """A running service keeps the unit it was started with (a start of a
    running unit does nothing): a new install whose unit differs restarts it,
    so it listens where the report says; an unchanged one leaves it (and its
    serve child) running."""
    from tallowmere.cli.local import service_line
    from tallowmere.local_runner import paths

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log, running = tmp_path / "systemctl.log", tmp_path / "running-unit"
    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    # As systemd: start (enable --now) copies the unit into the running
    # service only when it is not running; restart always, try-restart when running.
    stub = bin_dir / "systemctl"
    stub.write_text(f"""#!/bin/sh
echo "$@" >> {log}
case "$2" in
  enable) if [ "$3" = "--now" ] && [ ! -f {running} ]; then cp {unit} {running}; fi ;;
  restart) cp {unit} {running} ;;
  try-restart) if [ -f {running} ]; then cp {unit} {running}; fi ;;
  stop|disable) rm -f {running} ;;
  is-active) if [ -f {running} ]; then echo active; exit 0; else echo inactive; exit 3; fi ;;
esac
exit 0
""")
    stub.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setattr(sys, "platform", "linux")
    assert daemon_keeper.install()["ok"] and running.read_text() == unit.read_text()
    if move_ports:
        monkeypatch.setattr(paths, "SUPERVISOR_PORT", 18000)
    log.unlink()
    report = daemon_keeper.install()
    assert report["ok"] and report["running"]
    assert running.read_text() == unit.read_text()
    assert any(line.split()[1:2] == ["try-restart"] for line in log.read_text().splitlines()) is restarted
    if move_ports:
        assert "http://127.0.0.1:18000" in service_line(report)


@pytest.mark.parametrize("disable_says, state, kept", [
    # The stop outlasted systemctl's wait, or was refused: the service runs on.
    ("Job for tallowmere-local-runner.service canceled.", "deactivating", True),
    ("Failed to disable unit: Access denied", "active", True),
    # Never loaded by the manager: nothing runs, the file goes.
    ("Failed to stop tallowmere-local-runner.service: Unit not loaded.", "inactive", False),
    # No user manager at all: no service can run, the file goes.
    ("Failed to connect to bus: No medium found", None, False),
])
def test_an_uninstall_whose_disable_fails_keeps_a_running_service_unit(tmp_path, monkeypatch, disable_says,
                                                                          state, kept):
    """A failed ``disable --now`` was ignored: the unit file was removed and the
    report said ok with nothing running, over a service still running without
    its file."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    unit = tmp_path / "config" / "systemd" / "user" / linux.UNIT_NAME
    unit.parent.mkdir(parents=True)
    unit.write_text("[Unit]\n")
    no_bus = state is None
    put_systemctl(tmp_path, monkeypatch, bin_dir, f"""case "$2" in
  disable) echo "{disable_says}" >&2; exit 1 ;;
  is-active) echo {state}; exit 3 ;;
  daemon-reload) if [ {int(no_bus)} = 1 ]; then echo "{disable_says}" >&2; exit 1; fi ;;
esac
""")
    report = daemon_keeper.uninstall()
    assert unit.exists() is kept
    assert report["installed"] is kept
    if kept:
        assert report["ok"] is False and report["running"] is True
        assert report["message"] == f"systemctl --user disable --now {linux.UNIT_NAME} failed: {disable_says}"
    else:
        # Without a user manager the reload fails as well, and the report says so.
        assert report["ok"] is not no_bus and report["running"] is False
        if no_bus:  # a failed report says which command failed and why, as the others do
            assert report["message"] == f"systemctl --user daemon-reload failed: {disable_says}"
            assert report["no_user_session"] is True
