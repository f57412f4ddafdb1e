"""Commands whose paths lie in the home directory, where there is none to
find: HOME unset and no entry for this user id in the user database (a
container run under an arbitrary uid). os.path.expanduser then leaves "~"
as it is; the commands made their data directory under a directory named "~"
in the working directory, or ended in the path library's traceback."""

from __future__ import annotations

import os
import pwd

import pytest

from tallowmere import cli

UNKNOWN = "your home directory is unknown (HOME is not set and user id {uid} has no entry in the user database)"


@pytest.fixture()
def homeless(tmp_path, monkeypatch):
    def no_entry(uid):
        raise KeyError(f"getpwuid(): uid not found: {uid}")

    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    monkeypatch.setattr(pwd, "getpwuid", no_entry)
    monkeypatch.chdir(tmp_path)
    assert os.path.expanduser("~/x") == "~/x"
    return tmp_path


@pytest.mark.parametrize("argv, code, message", [
    (["serve", "--port", "1"], 2,
     "error: cannot use the data directory ~/.tallowmere: {unknown}; set HOME, or pass an absolute --data-dir"),
    (["serve", "--port", "1", "--data-dir", "~/x"], 2,
     "error: cannot use the data directory ~/x: {unknown}; set HOME, or pass an absolute --data-dir"),
    (["db", "migrate", "--to", "postgresql://u@127.0.0.1:1/x"], 2,
     "error: cannot use ~/.tallowmere: {unknown}; set HOME, or pass --from the SQLite file"),
    (["db", "migrate", "--to", "postgresql://u@127.0.0.1:1/x", "--from", "~/t.db"], 2,
     "error: cannot use ~/t.db: {unknown}; set HOME, or pass --from the SQLite file"),
    (["local", "start", "--foreground", "--port", "1"], 2,
     "error: the supervisor cannot keep its state in ~/.tallowmere: {unknown}; set HOME"),
    (["local", "start"], 2,
     "error: the supervisor service cannot keep its state in ~/.tallowmere: {unknown}; set HOME. Nothing was "
     "installed."),
    (["local", "search", "--seconds", "1"], 1,
     "error: cannot use the data directory ~/.tallowmere-local/: {unknown}\n"
     "  fix: set HOME, or pass an absolute --data-dir"),
    (["local", "search", "--seconds", "1", "--data-dir", "~/y"], 1,
     "error: cannot use the data directory ~/y: {unknown}\n  fix: set HOME, or pass an absolute --data-dir"),
], ids=["serve", "serve-tilde", "migrate", "migrate-tilde", "supervisor", "service", "search", "search-tilde"])
def test_a_home_path_without_a_home_is_refused_and_nothing_is_made(homeless, capsys, argv, code, message):
    assert cli.main(argv) == code
    out, err = capsys.readouterr()
    assert err.strip() == message.format(unknown=UNKNOWN.format(uid=os.getuid()))
    assert "Traceback" not in out and list(homeless.iterdir()) == []


def test_an_absolute_data_directory_needs_no_home(homeless, capsys):
    # Refused only where the home is needed: an absolute path goes on to the
    # command's own checks (here: the source is missing).
    source = homeless / "data" / "tracking.db"
    assert cli.main(["db", "migrate", "--to", "postgresql://u@127.0.0.1:1/x", "--from", str(source)]) == 1
    assert capsys.readouterr().err == f"error: Source sqlite database not found: {source}\n"
