"""What ``--help`` says of the commands' defaults."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import tallowmere


@pytest.mark.parametrize("env, command, said", [
    ("TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT", ["local", "start"], "port (default: 18111)"),
    ("TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT", ["serve"], "TCP port (default: 18111)"),
])
def test_a_port_moved_by_its_variable_is_the_default_help_names(tmp_path, env, command, said):
    """`local start --help` named 17319 while the supervisor listened on the port the variable gave."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))
    child_env = {**os.environ, env: "18111", "HOME": str(tmp_path), "COLUMNS": "200",
                 "PYTHONPATH": os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)}
    out = subprocess.run([sys.executable, "-m", "tallowmere.cli", *command, "--help"], capture_output=True,
                         text=True, env=child_env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert said in " ".join(out.stdout.split())



@pytest.mark.parametrize("argv, prog", [
    (["local", "search", "--bogus"], "tallowmere local search"),
    (["local", "search", "--seconds", "3", "x", "y"], "tallowmere local search"),
    (["local", "start", "--foreground", "--bogus"], "tallowmere local start"),
    (["serve", "--bogus"], "tallowmere serve"),
    (["db", "migrate", "--bogus"], "tallowmere db migrate"),
    (["local", "--bogus"], "tallowmere local"),
    (["--bogus"], "tallowmere"),
])
def test_an_unknown_argument_is_reported_by_its_command_with_that_commands_usage(capsys, argv, prog):
    """`tallowmere local search --bogus` printed the tool's usage and "tallowmere: error", naming no option of the search."""
    from tallowmere.cli import main

    extra = [word for word in argv if word in ("--bogus", "x", "y")]
    with pytest.raises(SystemExit) as exit_:
        main(argv)
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(f"usage: {prog} ")
    assert err.splitlines()[-1] == f"{prog}: error: unrecognized arguments: {' '.join(extra)}"
