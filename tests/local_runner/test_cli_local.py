"""The command-line tool's serve and local commands."""

from __future__ import annotations

import json
import locale
import os
import sys

import pytest

from tallowmere.cli import build_parser, main


def test_commands_are_listed():
    text = build_parser().format_help()
    assert "serve" in text and "local" in text and "db" in text


@pytest.mark.parametrize("argv", [["serve", "--host", "0.0.0.0", "--port", "1"],
                                  ["local", "start", "--foreground", "--host", "192.168.0.2"]])
def test_non_loopback_hosts_are_refused(argv, capsys):
    assert main(argv) == 2
    assert "loopback" in capsys.readouterr().err


def test_the_foreground_supervisor_on_a_taken_port_fails_without_saying_it_listens(capsys):
    import socket

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        code = main(["local", "start", "--foreground", "--port", str(port), "--log-level", "critical"])
    out, err = capsys.readouterr()
    assert (code, out) == (3, "")
    assert err.splitlines()[-1] == (f"error: the local supervisor could not start on http://127.0.0.1:{port} "
                                    "(the server's log above says why)")


def test_a_refused_supervisor_host_leaves_no_state_directory(tmp_path):
    """Loading the supervisor made ~/.tallowmere/local_runner before run() refused the host."""
    import subprocess

    import tallowmere

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    child_env = {**os.environ, "HOME": str(tmp_path),
                 "PYTHONPATH": os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)}
    out = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "start", "--foreground", "--host",
                          "192.168.0.2"], capture_output=True, text=True, env=child_env, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (
        2, "", "error: the supervisor listens on a loopback address only, got host='192.168.0.2'\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("env, argv", [
    ({"TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT": "18123", "TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT": "18123"}, []),
    ({"TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT": "18123"}, ["--port", "18123"]),
], ids=["variables", "option"])
def test_a_supervisor_on_the_simulation_port_is_refused(tmp_path, env, argv):
    """There its own health route answered for the simulation server: reported
    running and healthy, which no start then started."""
    import subprocess

    import tallowmere

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("TALLOWMERE_LOCAL_RUNNER_")}
    child_env.update(env, HOME=str(tmp_path),
                     PYTHONPATH=os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p))
    out = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "start", "--foreground", *argv],
                         capture_output=True, text=True, env=child_env, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (
        2, "", "error: the supervisor cannot listen on port 18123: it is the local simulation server's port "
               "(TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT); pick another one\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("argv", [["local", "start"], ["local", "start", "--json"]])
def test_a_service_on_the_simulation_port_is_refused_before_it_is_installed(monkeypatch, capsys, tmp_path, argv):
    """The service runs `local start --foreground`, which refuses the clash: installed, it failed and
    restarted every few seconds under a report that said it was installed and listening."""
    from tallowmere.local_runner import paths

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setattr(paths, "SUPERVISOR_PORT", paths.SIMULATION_PORT)
    assert main(argv) == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"error: the supervisor service cannot listen on port {paths.SIMULATION_PORT}: "
                              "TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT and TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT "
                              "name the same port; move one of them. Nothing was installed.\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("blocker, said", [
    (".tallowmere", "[Errno 20] Not a directory: '{home}/.tallowmere/local_runner'"),
    (".tallowmere/local_runner", "[Errno 17] File exists: '{home}/.tallowmere/local_runner'"),
], ids=["data directory", "state directory"])
def test_a_supervisor_that_cannot_keep_its_state_is_refused_not_served_degraded(tmp_path, blocker, said):
    """The module's application fell back to the degraded one, which answers 404 to every route, /healthz
    included; the foreground supervisor served it under its listening line, as the OS service did."""
    import socket
    import subprocess

    import tallowmere

    with socket.socket() as probe:  # should it serve after all, it listens where nothing else does
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    (tmp_path / blocker).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / blocker).write_text("")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("TALLOWMERE_LOCAL_RUNNER_")}
    child_env.update(HOME=str(tmp_path), TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT=str(port),
                     PYTHONPATH=os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p))
    out = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "start", "--foreground"],
                         capture_output=True, text=True, env=child_env, timeout=30)
    assert (out.returncode, out.stdout, out.stderr) == (
        2, "", f"error: the supervisor cannot keep its state in {tmp_path / '.tallowmere'}: "
               f"{said.format(home=tmp_path)}\n")


@pytest.mark.parametrize("command", [["serve"], ["local", "start", "--foreground"]])
@pytest.mark.parametrize("port", ["99999", "0", "http"])
def test_a_port_outside_the_tcp_range_is_refused_by_the_parser(capsys, command, port):
    with pytest.raises(SystemExit) as exit_:
        main([*command, "--port", port])
    assert exit_.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(
        f"error: argument --port: must be a TCP port from 1 to 65535, got {port!r}")


@pytest.mark.parametrize("env, value", [("TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT", "abc"),
                                        ("TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT", "70000")])
@pytest.mark.parametrize("argv", [["--version"], ["local", "status"]])
def test_a_port_variable_that_is_no_port_is_an_error_not_a_traceback(env, value, argv, tmp_path):
    """The ports are read when the parser is built, so a bad one failed every command with a traceback."""
    import subprocess

    import tallowmere

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    child_env = {**os.environ, env: value, "HOME": str(tmp_path),
                 "PYTHONPATH": os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)}
    out = subprocess.run([sys.executable, "-m", "tallowmere.cli", *argv], capture_output=True, text=True,
                         env=child_env, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (
        2, "", f"error: {env} must be a TCP port number, got {value!r}\n")


@pytest.mark.parametrize("host, shown", [("::1", "http://[::1]:5"), ("127.0.0.1", "http://127.0.0.1:5")])
def test_serve_names_the_address_it_listens_on_as_a_url(monkeypatch, capsys, tmp_path, host, shown):
    import uvicorn

    ran = []

    def bound(server, sockets=None):  # the server as it runs once its socket is bound
        ran.append({"host": server.config.host, "port": server.config.port, "log_level": server.config.log_level})
        server.announce()

    monkeypatch.setattr(uvicorn.Server, "run", bound)
    assert main(["serve", "--host", host, "--port", "5", "--data-dir", str(tmp_path)]) == 0
    assert ran == [{"host": host, "port": 5, "log_level": "info"}]
    assert capsys.readouterr().out.splitlines()[0] == (
        f"tallowmere local server listening on {shown} (data directory {tmp_path})")


@pytest.mark.parametrize("command", [["serve"], ["local", "start", "--foreground"]])
def test_a_log_level_the_server_does_not_know_is_refused_by_the_parser(capsys, command):
    with pytest.raises(SystemExit) as exit_:
        main([*command, "--log-level", "bogus"])
    assert exit_.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(
        "error: argument --log-level: must be one of critical, error, warning, info, debug, trace, got 'bogus'")
    assert build_parser().parse_args([*command, "--log-level", "DEBUG"]).log_level == "debug"


def test_serve_refuses_fixture_mode_outside_fixtures(monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION", "1")
    monkeypatch.delenv("TALLOWMERE_SIGNAL_SERVICE_URL", raising=False)
    assert main(["serve", "--port", "1", "--data-dir", str(tmp_path)]) == 2
    assert "TALLOWMERE_SIGNAL_SERVICE_URL" in capsys.readouterr().err


def test_local_group_without_subcommand_prints_help(capsys):
    assert main(["local"]) == 2
    assert "start" in capsys.readouterr().err


NO_BUS = "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n"
# A user manager that answers, whose unit does not start.
UNIT_FAILS = """echo "$@" >> "$LOG"
case "$2" in
  enable) echo 'Job for tallowmere-local-runner.service failed because the control process exited with error code.' >&2
          exit 1 ;;
  is-active) echo inactive; exit 3 ;;
esac
exit 0
"""
# A user manager that answers and runs the unit.
WORKS = """echo "$@" >> "$LOG"
case "$2" in
  enable) touch "$LOG.active" ;;
  stop) rm -f "$LOG.active" ;;
  is-active) if [ -f "$LOG.active" ]; then echo active; else echo inactive; exit 3; fi ;;
  is-enabled) echo enabled ;;
esac
exit 0
"""


@pytest.fixture()
def systemctl(tmp_path, monkeypatch):
    """systemctl(body): a fake systemctl on PATH running `body` (its calls logged to $LOG); returns the unit path."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("LOG", str(tmp_path / "systemctl.log"))
    monkeypatch.setattr(sys, "platform", "linux")

    def make(body):
        (bin_dir / "systemctl").write_text("#!/bin/sh\n" + body)
        (bin_dir / "systemctl").chmod(0o755)
        return tmp_path / "config" / "systemd" / "user" / "tallowmere-local-runner.service"
    return make


def test_without_a_user_session_each_command_says_why_and_what_to_do(systemctl, tmp_path, capsys):
    unit = systemctl(NO_BUS)
    assert main(["local", "start"]) == 1
    out, err = capsys.readouterr()
    assert out == "" and len(err.splitlines()) == 1
    assert err.startswith("Could not start the supervisor service: systemctl --user daemon-reload failed: "
                          "Failed to connect to bus: No medium found. There is no systemd user session here")
    assert "Nothing was left installed." in err and err.rstrip().endswith("tallowmere local start --foreground")
    assert not unit.exists() and not (tmp_path / "config").exists()  # nor the directories made for it
    assert main(["local", "status"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("Could not ask for the supervisor service: systemctl --user is-active") and "--foreground" in err
    assert main(["local", "stop"]) == 0
    assert capsys.readouterr().out == "The supervisor service is not installed: nothing to stop.\n"
    assert main(["local", "status", "--json"]) == 1
    out, err = capsys.readouterr()
    report = json.loads(out)  # stdout is the report alone
    assert report["ok"] is False and report["no_user_session"] is True and err.startswith("Could not ask")


@pytest.mark.parametrize("earlier", [None, b"[Unit]\nDescription=an earlier install\n",
                                     b"[Unit]\nDescription=not UTF-8 \xff\n"])  # put back byte for byte
def test_a_failed_start_puts_the_unit_directory_back(systemctl, tmp_path, capsys, earlier):
    unit = systemctl(UNIT_FAILS)
    if earlier is not None:
        unit.parent.mkdir(parents=True)
        unit.write_bytes(earlier)
    assert main(["local", "start", "--json"]) == 1
    out, err = capsys.readouterr()
    assert json.loads(out)["message"].startswith("systemctl --user enable --now tallowmere-local-runner.service "
                                                 "failed: Job for")
    assert ("Nothing was left installed." in err) is (earlier is None) and "no systemd user session" not in err
    assert (unit.read_bytes() if unit.exists() else None) == earlier
    calls = (tmp_path / "systemctl.log").read_text().splitlines()
    assert calls[-2:] == ["--user disable tallowmere-local-runner.service", "--user daemon-reload"]


def test_a_systemctl_message_the_locale_cannot_decode_is_reported_and_the_start_undone(systemctl, capsys):
    # A path in another encoding than the locale's (a home directory named in Latin-1).
    unit = systemctl("""echo "$@" >> "$LOG"
case "$2" in
  enable) printf 'Failed to enable unit: /home/J\\374rgen/.config: Invalid argument\\n' >&2; exit 1 ;;
  is-active) echo inactive; exit 3 ;;
esac
exit 0
""")
    assert main(["local", "start", "--json"]) == 1
    out, err = capsys.readouterr()
    shown = b"/home/J\xfcrgen".decode(locale.getpreferredencoding(False), "replace")  # "J\ufffdrgen" in UTF-8
    assert json.loads(out)["message"] == ("systemctl --user enable --now tallowmere-local-runner.service failed: "
                                          f"Failed to enable unit: {shown}/.config: Invalid argument")
    assert "Nothing was left installed." in err and not unit.exists()


@pytest.mark.parametrize("blocker", ["config is a file", "unit is a directory"])
def test_a_unit_that_cannot_be_written_is_a_report_not_a_traceback(systemctl, tmp_path, capsys, blocker):
    unit = systemctl(WORKS)
    if blocker == "config is a file":
        (tmp_path / "config").write_text("")
    else:
        unit.mkdir(parents=True)
    assert main(["local", "start"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"Could not start the supervisor service: cannot write {unit}: ")
    assert "Nothing was left installed." in err and err.rstrip().endswith("tallowmere local start --foreground")
    assert not (tmp_path / "systemctl.log").exists()  # systemctl was never asked
    if blocker == "config is a file":
        assert (tmp_path / "config").is_file()
    else:
        assert unit.is_dir() and not any(unit.parent.glob("*.tmp"))


def test_start_status_stop_with_a_working_user_manager(systemctl, capsys):
    unit = systemctl(WORKS)
    assert main(["local", "start"]) == 0
    assert capsys.readouterr().out.startswith("The supervisor service is installed and running "
                                              "(tallowmere-local-runner.service); it listens on http://127.0.0.1:")
    assert unit.exists()
    assert main(["local", "status"]) == 0
    assert capsys.readouterr().out == "The supervisor service is running (tallowmere-local-runner.service).\n"
    assert main(["local", "stop"]) == 0
    assert capsys.readouterr().out == "The supervisor service is stopped.\n"
    assert main(["local", "status"]) == 0
    assert "installed and not running" in capsys.readouterr().out


def test_local_stop_and_status_report(systemctl, monkeypatch, capsys):
    systemctl("echo inactive\nexit 3\n")
    assert main(["local", "stop", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["action"] == "stop"
    assert main(["local", "status", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["running"] is False
    monkeypatch.setattr(sys, "platform", "darwin")
    assert main(["local", "stop", "--json"]) == 1  # not supported here: the report says so, the exit status too
    out, err = capsys.readouterr()
    assert json.loads(out)["message"] == "unsupported here"
    assert err.startswith("The supervisor service is not supported on macos in this build. Run the supervisor")


def test_help_leads_with_the_local_search_and_names_the_version(capsys):
    import tallowmere

    text = " ".join(build_parser().format_help().split())
    # The README's first command is the first one listed, and the help ends by pointing at it.
    assert text.index("local on this machine: a search against the platform stand-in (local search)") < \
        text.index("serve run the local simulation server")
    assert "Start here: `tallowmere local search`" in text
    with pytest.raises(SystemExit) as done:
        main(["--version"])
    assert done.value.code == 0 and capsys.readouterr().out == f"tallowmere {tallowmere.__version__}\n"


def test_serve_help_names_its_routes():
    serve = build_parser()._subparsers._group_actions[0].choices["serve"]
    text = serve.format_help()
    for route in ("GET    /healthz", "POST   /backtest/run", "GET    /backtest/{job_id}/status",
                  "GET    /backtest/{job_id}/result", "DELETE /backtest/{job_id}", "GET    /era/current",
                  "GET    /era/features", "GET    /era/functions", "--data-dir ~/.tallowmere-local"):
        assert route in text


# A server command sent Ctrl-C as its server is about to run (after the supervisor's banner).
_CTRL_C_AS_THE_SERVER_RUNS = """
import os, signal, sys
import uvicorn
from tallowmere.cli import main

served = uvicorn.Server.run

def run(self, *args, **kwargs):
    os.kill(os.getpid(), signal.SIGINT)
    return served(self, *args, **kwargs)

uvicorn.Server.run = run
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("command, shown", [
    (["local", "start", "--foreground"], "tallowmere local supervisor listening on http://127.0.0.1:"),
    (["serve"], ""),  # it says where it listens once it has started
])
def test_ctrl_c_before_the_server_serves_is_an_interruption(tmp_path, command, shown):
    """Taken for the end of a served run that had never started: the supervisor said "could not start"
    (exit 3), the local server ended as if served (exit 0)."""
    import subprocess

    import tallowmere
    from runner_kit import free_port

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    child_env = {**os.environ, "HOME": str(tmp_path),
                 "PYTHONPATH": os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)}
    out = subprocess.run([sys.executable, "-c", _CTRL_C_AS_THE_SERVER_RUNS, *command, "--port", str(free_port()),
                          "--log-level", "critical"], capture_output=True, text=True, env=child_env, timeout=60)
    assert out.stdout.startswith(shown) and (not shown or out.stdout.count("\n") == 1), out.stdout
    assert (out.returncode, out.stderr) == (130, "\ninterrupted by Ctrl-C\n")


@pytest.mark.parametrize("options, named", [
    (["--port", "18000"], "--port applies"),
    (["--host", "::1"], "--host applies"),
    (["--log-level", "debug"], "--log-level applies"),
    (["--host", "127.0.0.1", "--port", "17319", "--json"], "--host, --port apply"),
])
def test_a_foreground_option_without_foreground_is_refused_not_ignored(systemctl, tmp_path, capsys, options, named):
    """The service was installed on its own port, the line saying so, as if --port had been taken."""
    unit = systemctl(WORKS)
    with pytest.raises(SystemExit) as exit_:
        main(["local", "start", *options])
    assert exit_.value.code == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("usage: tallowmere local start ")
    assert err.splitlines()[-1] == (f"tallowmere local start: error: {named} to --foreground only; the service "
                                    "listens on the default address, its port set by "
                                    "TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT")
    assert not unit.exists() and not (tmp_path / "systemctl.log").exists()


@pytest.mark.parametrize("value", ["", "relative/config", "./config"])
def test_a_config_home_that_is_no_absolute_path_is_ignored_as_systemd_ignores_it(systemctl, tmp_path, monkeypatch,
                                                                                 capsys, value):
    """Taken as given, a relative one put the unit under the working directory, where the user manager never
    looks, and `local stop` or `status` then found no service while one ran."""
    systemctl("echo inactive\nexit 3\n")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_CONFIG_HOME", value)
    monkeypatch.chdir(tmp_path)
    assert main(["local", "status", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["unit_path"] == str(
        tmp_path / "home" / ".config" / "systemd" / "user" / "tallowmere-local-runner.service")
