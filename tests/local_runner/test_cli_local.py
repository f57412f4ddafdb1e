"""The command-line tool's serve and local commands."""

from __future__ import annotations

import json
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


def test_serve_refuses_fixture_mode_outside_fixtures(monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("TALLOWMERE_LOCAL_SERVER_E2E_SIMULATION", "1")
    monkeypatch.delenv("TALLOWMERE_SIGNAL_SERVICE_URL", raising=False)
    assert main(["serve", "--port", "1", "--data-dir", str(tmp_path)]) == 2
    assert "TALLOWMERE_SIGNAL_SERVICE_URL" in capsys.readouterr().err


def test_local_group_without_subcommand_prints_help(capsys):
    assert main(["local"]) == 2
    assert "start" in capsys.readouterr().err


def test_local_stop_and_status_report(tmp_path, monkeypatch, capsys):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "systemctl").write_text("#!/bin/sh\necho inactive\nexit 3\n")
    (bin_dir / "systemctl").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setattr(sys, "platform", "linux")
    assert main(["local", "stop"]) == 0
    assert json.loads(capsys.readouterr().out)["action"] == "stop"
    assert main(["local", "status"]) == 0
    assert json.loads(capsys.readouterr().out)["running"] is False
    monkeypatch.setattr(sys, "platform", "darwin")
    assert main(["local", "stop"]) == 1  # not supported here: the report says so, the exit status too
    assert json.loads(capsys.readouterr().out)["message"] == "unsupported here"
