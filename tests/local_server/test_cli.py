"""The ``tallowmere`` command-line tool's ``db migrate``, run as a child process."""

from __future__ import annotations

import contextlib
import io
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import tomllib
import urllib.parse

import pytest

import tallowmere
from tallowmere import cli

from child_kit import reaped
from migration_kit import pg_counts, pg_exec, pg_rows, postgres_url, sqlite_counts

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(*args, env_url=None):
    return subprocess.run([sys.executable, "-m", "tallowmere.cli", *args], capture_output=True, text=True,
                          env=cli_env(env_url), timeout=120)


def cli_env(env_url=None):
    env = dict(os.environ)
    env.pop("TALLOWMERE_DB_URL", None)
    if env_url:
        env["TALLOWMERE_DB_URL"] = env_url
    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return env


def test_console_script_points_at_the_cli():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    assert scripts["tallowmere"] == "tallowmere.cli:main" and callable(cli.main)


def test_db_migrate_prints_the_report_with_the_password_masked(tracking_db, data_dir, pg_database):
    url = postgres_url(pg_database, password="hunter2")
    out = run("db", "migrate", "--data-dir", data_dir, "--to", url, "--archive")
    assert out.returncode == 0, out.stderr
    masked = url.replace("hunter2", "***")
    lines = out.stdout.splitlines()
    assert lines[0] == f"Migrating {tracking_db} -> {masked}"
    assert lines[1] == "Migration mode: default" and len([ln for ln in lines if ln.endswith("VERIFIED")]) == 14
    assert any(ln.startswith("  submission_queue: ") and ln.endswith("VERIFIED dropped=in_flight_owner,in_flight_at")
               for ln in lines)
    assert lines[-2].startswith(f"Archived source -> {tracking_db}.migrated-")
    assert lines[-1] == f"Done. Set TALLOWMERE_DB_URL to {masked} to use the migrated database."
    assert "hunter2" not in out.stdout + out.stderr and not os.path.exists(tracking_db)
    assert pg_counts(pg_database) == sqlite_counts(lines[-2].split(" -> ")[1])


@pytest.mark.parametrize("password", ["postgres", "s"])
def test_db_migrate_masks_the_password_only_where_it_stands(tracking_db, data_dir, pg_database, password):
    """Every occurrence of the password's text was masked: with the user name for a password the URL to copy
    read "***ql://***:***@...", and a one-letter one took that letter out of every path and report line."""
    url = postgres_url(pg_database, password=password)
    out = run("db", "migrate", "--data-dir", data_dir, "--to", url)
    assert out.returncode == 0, out.stderr
    user, rest = url.split("://", 1)[1].split("@", 1)
    masked = f"postgresql://{user.split(':')[0]}:***@{rest}"
    lines = out.stdout.splitlines()
    assert (lines[0], lines[-1]) == (f"Migrating {tracking_db} -> {masked}",
                                     f"Done. Set TALLOWMERE_DB_URL to {masked} to use the migrated database.")
    assert lines[1] == "Migration mode: default" and any(
        ln.startswith("  submission_queue: ") and ln.endswith("VERIFIED dropped=in_flight_owner,in_flight_at")
        for ln in lines)


@pytest.mark.parametrize("url, shown", [
    # redact_dsn's form drops the brackets: a URL libpq reads without a host.
    ("postgresql://u:s3cr3t@[::1]:1/Db", "postgresql://u:***@[::1]:1/Db"),
    ("POSTGRESQL://u:s3cr3t@127.0.0.1:01/Db?sslmode=disable", "POSTGRESQL://u:***@127.0.0.1:01/Db?sslmode=disable"),
])
def test_db_migrate_shows_the_url_as_given_with_the_password_masked(tracking_db, url, shown):
    out = run("db", "migrate", "--from", tracking_db, "--to", url)
    assert out.returncode == 1 and out.stdout.splitlines()[0] == f"Migrating {tracking_db} -> {shown}"


def test_db_migrate_to_a_list_of_hosts(tracking_db, pg_database):
    """libpq takes a list of hosts with their ports ("h1:p1,h2:p2"); redact_dsn cannot read that port text,
    and db migrate refused the URL as unreadable. The first host here answers nowhere; libpq goes on to the
    second, the test server's socket."""
    parts = dict(p.split("=", 1) for p in pg_database.split())
    sock = urllib.parse.quote(parts["host"], safe="")
    url = f"postgresql://postgres:hunter2@%2Fnowhere:1,{sock}:{parts['port']}/{parts['dbname']}"
    out = run("db", "migrate", "--from", tracking_db, "--to", url)
    assert out.returncode == 0, out.stderr
    masked = url.replace("hunter2", "***")
    assert out.stdout.splitlines()[0] == f"Migrating {tracking_db} -> {masked}"
    assert out.stdout.splitlines()[-1] == f"Done. Set TALLOWMERE_DB_URL to {masked} to use the migrated database."
    assert "hunter2" not in out.stdout + out.stderr and pg_counts(pg_database) == sqlite_counts(tracking_db)


def test_db_migrate_with_libpq_keywords_does_not_advise_a_value_the_ledger_refuses(tracking_db, pg_database):
    """The driver takes "host=... dbname=..." but the ledger refuses TALLOWMERE_DB_URL in any form other than a
    postgresql:// or postgres:// URL: the last line told the user to set the variable to the keywords."""
    out = run("db", "migrate", "--from", tracking_db, "--to", pg_database)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == (
        f"Done. TALLOWMERE_DB_URL takes only a postgresql:// or postgres:// URL: set it to that form of "
        f"{pg_database} to use the migrated database.")


def test_db_migrate_modes_and_refusals(tracking_db, pg_database):
    first = run("db", "migrate", "--from", tracking_db, env_url=pg_database)
    assert first.returncode == 0, first.stderr
    again = run("db", "migrate", "--from", tracking_db, env_url=pg_database)
    assert again.returncode == 1 and again.stdout.startswith("Migrating ")
    assert again.stderr.strip() == ("error: Destination table 'instances' already contains 1 rows. Use --resume to "
                                    "skip existing rows or --replace to overwrite.")
    pg_exec(pg_database, "UPDATE sims SET status = 'tampered'", "TRUNCATE signal_function_usage, "
            "signal_feature_usage, strategy_function_usage, strategy_feature_usage")
    resumed = run("db", "migrate", "--from", tracking_db, "--resume", env_url=pg_database)
    assert resumed.returncode == 1
    assert "  sims: copied=0 skipped=2 src=2 dst=2 MISMATCH" in resumed.stdout.splitlines()
    assert resumed.stderr.strip() == "error: Migration verification failed for tables: sims"
    replaced = run("db", "migrate", "--from", tracking_db, "--replace", env_url=pg_database)
    assert replaced.returncode == 0 and "Migration mode: replace" in replaced.stdout
    assert "MISMATCH" not in replaced.stdout


# The archive's move refused by the directory, once the copy is committed.
REFUSED_ARCHIVE = textwrap.dedent("""\
    import errno, os, sys
    from tallowmere.cli import main
    link = os.link
    def refused(src, dst, *args, **kw):
        if ".migrated-" in os.fspath(dst):
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(dst))
        return link(src, dst, *args, **kw)
    os.link = refused
    sys.exit(main(sys.argv[1:]))
""")


def test_db_migrate_says_the_copy_is_committed_when_the_archive_fails(tracking_db, data_dir, pg_database):
    """The bare error of the archive read as a failed migration; migrating again was refused as the
    destination already held rows."""
    out = subprocess.run([sys.executable, "-c", REFUSED_ARCHIVE, "db", "migrate", "--data-dir", data_dir,
                          "--to", pg_database, "--archive"], capture_output=True, text=True, env=cli_env(),
                         timeout=120)
    assert out.returncode == 1
    assert len([ln for ln in out.stdout.splitlines() if ln.endswith("VERIFIED")]) == 14
    assert "Archived source" not in out.stdout and "Done." not in out.stdout
    assert re.fullmatch(re.escape(f"error: the migration is committed to {pg_database}, but {tracking_db} could "
                                  f"not be archived ([Errno 13] Permission denied: '{tracking_db}.migrated-")
                        + r"\d{8}T\d{6}Z'\); move it aside yourself rather than migrate again", out.stderr.strip())
    assert pg_counts(pg_database) == sqlite_counts(tracking_db)


def _migrate_as_is(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = cli.main(argv)
    return code, out.getvalue(), err.getvalue()


@pytest.mark.parametrize("mode, why", [
    (0o644, "this user may not write it"),
    (0o666, "this user may not create files in {dir}"),
])
def test_db_migrate_says_why_a_source_this_user_may_not_write_cannot_be_opened(tracking_db, pg_database, mode, why):
    """The migration reserves the source for writing; SQLite's bare 'unable to open database file' named
    neither the file nor the reason."""
    import importlib
    import pkgutil

    from child_kit import run_in_child
    import psycopg2  # noqa: F401 - the child may not read the interpreter's library
    import tallowmere.local_server.store_upgrader  # noqa: F401

    # The child may not read the installed package either (CI's is in a private
    # directory): every module the tool may import on its way is loaded here.
    for info in pkgutil.walk_packages(cli.__path__, cli.__name__ + "."):
        if not info.name.endswith(".__main__"):  # that one runs the tool
            importlib.import_module(info.name)
    for name in ("psycopg2.extras", "tallowmere._wire_shield", "tallowmere.local_runner.paths"):
        importlib.import_module(name)

    shared = pathlib.Path(tempfile.mkdtemp(prefix="tallowmere-migrate-", dir="/tmp"))
    try:
        shared.chmod(0o755)  # root's: others may read, not create
        source = shared / "tracking.db"
        shutil.copyfile(tracking_db, source)
        source.chmod(mode)
        code, out, err = run_in_child(_migrate_as_is, ["db", "migrate", "--from", str(source), "--to", pg_database])
    finally:
        shutil.rmtree(shared)
    assert code == 1 and out == f"Migrating {source} -> {pg_database}\n"
    assert re.fullmatch(re.escape("error: ") + r"(unable to open database file|attempt to write a readonly database)"
                        + re.escape(f": the migration reserves the source {source} for writing while it copies, and "
                                    f"{why.format(dir=shared)}; copy it with its -wal and -shm files to a directory "
                                    "you can write and pass --from the copy\n"), err)


# The tool's main() called on a worker thread, as a thread pool or a notebook calls it.
ON_A_THREAD = ("import sys, threading; from tallowmere.cli import main; status = []; "
               "t = threading.Thread(target=lambda: status.append(main(sys.argv[1:]))); t.start(); t.join(); "
               "sys.exit(status[0] if status else 99)")


def test_db_migrate_runs_on_a_thread_that_is_not_the_main_one(tracking_db, pg_database):
    out = subprocess.run([sys.executable, "-c", ON_A_THREAD, "db", "migrate", "--from", tracking_db, "--to",
                          pg_database], capture_output=True, text=True, env=cli_env(), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1].startswith("Done.") and pg_counts(pg_database) == sqlite_counts(tracking_db)


@pytest.mark.parametrize("args, code, message", [
    (("db", "migrate", "--resume", "--replace", "--to", "x"), 2, "not allowed with argument"),
    (("db", "migrate", "--from", "/nonexistent/tracking.db"), 2, "no destination"),
    (("db", "migrate", "--from", "/nonexistent/tracking.db", "--to", "postgresql://u:p@h:x/d"), 2, "cannot be read"),
    (("db", "migrate", "--from", "/nonexistent/tracking.db", "--to", "dbname=x"), 1,
     "error: Source sqlite database not found: /nonexistent/tracking.db"),
    (("db", "migrate", "--from", "/dev/null", "--to", "dbname=x"), 1,
     "error: Source is not a tracking database (it holds none of the tracking tables): /dev/null"),
    (("db",), 2, "migrate"),
])
def test_db_migrate_usage_errors(args, code, message):
    out = run(*args)
    assert out.returncode == code and message in out.stderr


def _make_socket(path: pathlib.Path) -> None:
    import socket

    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


@pytest.mark.parametrize("make, kind", [
    (lambda p: p.mkdir(), "a directory"),
    (lambda p: os.mkfifo(p), "a FIFO"),
    (_make_socket, "a socket"),
])
@pytest.mark.parametrize("given", ["--from", "--data-dir"])
def test_db_migrate_names_a_source_that_is_no_file(tmp_path, monkeypatch, capsys, make, kind, given):
    """SQLite opened none of them: "unable to open database file" or "disk I/O
    error", after the destination's schema had been set up."""
    monkeypatch.chdir(tmp_path)  # a socket's path must be short
    make(pathlib.Path("tracking.db"))
    args = ("--from", "tracking.db") if given == "--from" else ("--data-dir", ".")
    source = "tracking.db" if given == "--from" else os.path.join(".", "tracking.db")
    assert cli.main(["db", "migrate", "--archive", *args, "--to", "postgresql://u:pw@127.0.0.1:1/db"]) == 1
    assert capsys.readouterr() == (f"Migrating {source} -> postgresql://u:***@127.0.0.1:1/db\n",
                                   f"error: the source {source} is {kind}, not a SQLite file: pass --from the "
                                   "SQLite file to migrate\n")
    assert sorted(os.listdir(tmp_path)) == ["tracking.db"]


@pytest.mark.parametrize("option", ["--from", "--sqlite-path", "--data-dir", "--to", "--postgres-url"])
def test_db_migrate_refuses_an_empty_option_rather_than_take_the_default(tmp_path, monkeypatch, option):
    """`--from "$DB"` with DB unset migrated (and with --archive moved aside) the default tracking.db."""
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".tallowmere").mkdir()
    (tmp_path / ".tallowmere" / "tracking.db").write_bytes(b"")
    given = {"--to": "dbname=x", "--from": str(tmp_path / "other.db")}
    given[{"--sqlite-path": "--from", "--postgres-url": "--to"}.get(option, option)] = ""
    out = subprocess.run([sys.executable, "-m", "tallowmere.cli", "db", "migrate", "--archive",
                          *(a for item in given.items() for a in item)], capture_output=True, text=True,
                         env=cli_env("dbname=from_the_environment"), timeout=120)
    name = {"--from": "--sqlite-path/--from", "--sqlite-path": "--sqlite-path/--from", "--data-dir": "--data-dir",
            "--to": "--postgres-url/--to", "--postgres-url": "--postgres-url/--to"}[option]
    assert (out.returncode, out.stdout, out.stderr.splitlines()[-1]) == (
        2, "", f"tallowmere db migrate: error: argument {name}: must not be empty")
    assert [p.name for p in (tmp_path / ".tallowmere").iterdir()] == ["tracking.db"]


@pytest.mark.parametrize("env_url, args, given", [
    ("  ", (), "TALLOWMERE_DB_URL"),
    ("\t\n", (), "TALLOWMERE_DB_URL"),
    ("dbname=x", ("--to", " "), "--postgres-url"),
])
def test_db_migrate_refuses_a_blank_destination(tmp_path, monkeypatch, capsys, env_url, args, given):
    """libpq reads blanks as no keywords at all, its defaults for each: the
    ledger was migrated into the database those name (the local server's own)."""
    monkeypatch.setenv("TALLOWMERE_DB_URL", env_url)
    source = tmp_path / "tracking.db"
    source.write_bytes(b"")
    assert cli.main(["db", "migrate", "--archive", "--from", str(source), *args]) == 2
    assert capsys.readouterr() == ("", f"error: {given} is blank: pass --postgres-url or set TALLOWMERE_DB_URL "
                                       "to the destination's URL\n")
    assert [p.name for p in tmp_path.iterdir()] == ["tracking.db"]


@pytest.mark.parametrize("args", [("--data-dir", "data"), ("--from", "data/tracking.db")])
def test_db_migrate_of_a_relative_ledger_under_a_removed_working_directory(tmp_path, monkeypatch, capsys, args):
    """Looking for the local search's lock beside it failed first, and the error named no file."""
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    assert cli.main(["db", "migrate", *args, "--to", "postgresql://u:pw@127.0.0.1:1/db"]) == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("Migrating data/tracking.db -> postgresql://u:***@127.0.0.1:1/db\n",
                          "error: Source sqlite database not found: data/tracking.db\n")


def test_db_migrate_expands_a_tilde_in_the_source_path(tmp_path, monkeypatch):
    """`--from=~/...` reaches the program unexpanded by the shell: it names the
    file under the home directory, as --data-dir does."""
    monkeypatch.setenv("HOME", str(tmp_path))
    out = run("db", "migrate", "--from=~/missing.db", "--to", "dbname=x")
    assert out.returncode == 1 and out.stdout.startswith(f"Migrating {tmp_path / 'missing.db'} -> ")
    assert f"error: Source sqlite database not found: {tmp_path / 'missing.db'}" in out.stderr


def test_db_migrate_finds_the_worker_pid_file_under_a_tilde_data_dir(tracking_db, data_dir, pg_database,
                                                                    monkeypatch):
    """`--data-dir=~/...` names the same directory for the worker's pid file as for
    the source: the check looked under a directory named ~ and migrated beside a
    running worker."""
    monkeypatch.setenv("HOME", os.path.dirname(data_dir))
    pid = os.path.join(data_dir, "background.pid")
    pathlib.Path(pid).write_text("4242")
    out = run("db", "migrate", "--data-dir=~/data", "--to", pg_database)
    assert out.returncode == 1, out.stdout
    assert out.stderr.strip() == ("error: Refusing to migrate while background worker is running. Stop it first. "
                                  f"PID file present: {pid}")
    assert pg_rows(pg_database, "SELECT COUNT(*) FROM information_schema.tables "
                                "WHERE table_schema = current_schema()") == [(0,)]


def test_db_migrate_refuses_a_ledger_a_local_search_is_running_on(tracking_db, data_dir, pg_database):
    """A `local search` job holds its data directory's lock while it records
    into tracking.db there: migrated meanwhile, the copy held the ledger's write
    lock (the job's recordings failed as "database is locked") and --archive
    moved the file from under it, so what the job found after that went into
    the archive. Once the job has ended, the migration runs."""
    job = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import pathlib, sys
        from tallowmere.cli.local_search import hold_data_dir
        held = hold_data_dir(pathlib.Path(sys.argv[1]))
        print("holding", flush=True)
        sys.stdin.read()
    """), data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        assert job.stdout.readline().strip() == "holding"
        out = run("db", "migrate", "--data-dir", data_dir, "--to", pg_database, "--archive")
    finally:
        job.stdin.close()
        job.wait(30)
    assert out.returncode == 1, out.stdout
    assert out.stderr.strip() == (f"error: a local search (pid {job.pid}) is running on {data_dir}, whose "
                                  f"tracking.db is the file to migrate: wait for it to end, then run db migrate again")
    assert os.path.exists(tracking_db) and pg_rows(pg_database, "SELECT COUNT(*) FROM information_schema.tables "
                                                                "WHERE table_schema = current_schema()") == [(0,)]
    after = run("db", "migrate", "--data-dir", data_dir, "--to", pg_database)
    assert after.returncode == 0, after.stderr


@pytest.mark.parametrize("url, code", [
    ("postgresql+psycopg2://user:s3cr3t-pw@127.0.0.1/db", 1),   # the driver quotes what it cannot parse
    ("postgresql:/user:s3cr3t-pw@127.0.0.1/db", 1),             # one slash: redact_dsn leaves it as written
    ("postgresql://user:s3cr3t%2Dpw@127.0.0.1:1/db", 1),        # percent-encoded, nobody listening
    ("postgresql://user@127.0.0.1:1/db?password=s3cr3t-pw", 1),
    ("host=127.0.0.1 port=1 password='s3cr3t-pw' dbname=x y", 1),
    ("postgresql://user:s3cr3t-pw@h:notaport/db", 2),
    ("postgresql://user:s3cr3t?pw@127.0.0.1:1/db", 1),          # libpq's password holds the "?"
    ("postgresql+psycopg2://user:s3cr3t#pw@127.0.0.1/db", 1),
    ("postgresql://user:pw@s3cr3t@127.0.0.1:1/db", 1),          # libpq ends it at the first "@", the rest is host
    ("postgresql://user@127.0.0.1:1/db?password=pw#s3cr3t", 1),  # libpq's value runs past the "#"
    ("postgresql://user@127.0.0.1:1/db?pass%77ord=s3cr3t%zz", 1),  # an encoded keyword; the driver quotes the value
    ("host:127.0.0.1 port=1 password=s3cr3t-pw", 1),           # a mistyped first keyword reads as a scheme
    ("host=127.0.0.1 port=1 PASSWORD=s3cr3t-pw", 1),           # a keyword libpq refuses in capitals
    ("postgresql://user:s3cr3t-pw/db", 1),                      # no "@host": libpq reads the password as a port
])
def test_db_migrate_never_prints_the_password(tracking_db, url, code):
    for out in (run("db", "migrate", "--from", tracking_db, "--to", url),
                run("db", "migrate", "--from", tracking_db, env_url=url)):
        assert out.returncode == code and out.stderr.startswith("error: ")
        assert "s3cr3t" not in out.stdout + out.stderr



def test_db_migrate_names_the_server_it_could_not_reach(tracking_db, pg_dsn):
    """Made through the command's interruptible wait, libpq's connect error lost the server it tried: a
    refused connection said only "error: Connection refused", with no host or port, and every driver error
    was followed by a blank line."""
    missing = postgres_url(" ".join(p for p in pg_dsn.split() if not p.startswith("dbname=")) + " dbname=t_missing_db",
                           password="s3cr3t-pw")
    parts = dict(p.split("=", 1) for p in pg_dsn.split())
    socket = f'"{parts["host"].rstrip("/")}/.s.PGSQL.{parts.get("port", "5432")}"' if parts.get("host", "").startswith("/") \
        else None
    refused = 'failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?'
    cases = [
        ("postgresql://u:s3cr3t-pw@127.0.0.1:1/db", [f'connection to server at "127.0.0.1", port 1 {refused}']),
        # libpq's list of hosts: the first attempt's server was the one left out
        ("postgresql://u:s3cr3t-pw@localhost:1,127.0.0.1:2/db",
         [f'connection to server at "localhost", port 1 {refused}', f'connection to server at "127.0.0.1", port 2 {refused}']),
        ("host=127.0.0.1 port=1 password=s3cr3t-pw dbname=db", [f'connection to server at "127.0.0.1", port 1 {refused}']),
    ]
    if socket:
        cases.append((missing, [f'connection to server on socket {socket} failed: FATAL:  database "t_missing_db" '
                                'does not exist']))
    for url, said in cases:
        out = run("db", "migrate", "--from", tracking_db, env_url=url)
        assert out.returncode == 1, (url, out.stderr)
        assert out.stderr == "error: " + "\n".join(said) + "\n", url
        assert "s3cr3t" not in out.stdout + out.stderr and "Traceback" not in out.stderr


@pytest.mark.parametrize("signum, said", [(signal.SIGINT, "Ctrl-C"), (signal.SIGTERM, "SIGTERM"),
                                         (signal.SIGHUP, "SIGHUP")])
def test_a_stop_signal_ends_a_migration_that_waits_on_postgresql(tracking_db, dest, signum, said):
    """The driver waited for a statement's answer inside libpq, where Ctrl-C is only noted: a migration
    waiting on a lock that another session held went on waiting until that session let go, then ended in a
    traceback. SIGTERM and SIGHUP ended the process and left its server session waiting, holding the
    migration's locks."""
    import psycopg2

    before = pg_counts(dest)
    holder = psycopg2.connect(dest)
    try:
        holder.cursor().execute("LOCK TABLE signal_evaluations IN ACCESS EXCLUSIVE MODE")
        with reaped(subprocess.Popen([sys.executable, "-m", "tallowmere.cli", "db", "migrate", "--from", tracking_db],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=cli_env(dest))) as proc:
            deadline = time.monotonic() + 60
            while not pg_rows(dest, "SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                                    "AND wait_event_type = 'Lock'"):
                assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
                time.sleep(0.05)
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=30)
        # Only the holder's session is left (and the query's own).
        deadline = time.monotonic() + 15
        while pg_rows(dest, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database()") != [(2,)]:
            assert time.monotonic() < deadline, "the migration's server session stayed"
            time.sleep(0.05)
    finally:
        holder.close()
    assert (proc.returncode, err) == (128 + signum, f"error: interrupted by {said} before the migration "
                                                    "finished; what it had not committed is discarded\n")
    assert out.startswith("Migrating ") and "Done." not in out
    assert pg_counts(dest) == before and os.path.exists(tracking_db)


def test_a_local_search_starting_during_a_migration_is_refused_until_it_ends(tracking_db, data_dir, dest):
    """The migration's test for a running job was a moment's: a job started
    just after it recorded into the file under copy (its writes failing as
    "database is locked") and, with --archive, into the archive. The job is
    refused for the migration's whole life, naming the migration rather than
    the earlier job whose pid the lock file still holds."""
    import psycopg2

    from tallowmere.cli import local_search as ls

    ls.hold_data_dir(pathlib.Path(data_dir)).close()  # an earlier job's lock file, its pid left in it
    holder = psycopg2.connect(dest)
    holder.cursor().execute("LOCK TABLE metadata IN ACCESS EXCLUSIVE MODE")  # the migration waits here
    watch = psycopg2.connect(dest)
    watch.autocommit = True
    migration = subprocess.Popen([sys.executable, "-m", "tallowmere.cli", "db", "migrate", "--data-dir", data_dir,
                                  "--to", dest, "--archive"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=cli_env())
    try:
        deadline = time.monotonic() + 60
        while True:
            with watch.cursor() as cur:
                cur.execute("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'")
                if cur.fetchone()[0]:
                    break
            assert migration.poll() is None, migration.communicate()
            assert time.monotonic() < deadline, "the migration never reached the destination"
            time.sleep(0.01)
        with pytest.raises(ls.JobError) as refused:
            ls.hold_data_dir(pathlib.Path(data_dir))
        assert (refused.value.cause, refused.value.fix) == (
            f"db migrate is copying the ledger of the data directory {data_dir}",
            "wait for it to end, or give this job another --data-dir")
    finally:
        holder.rollback()
        holder.close()
        watch.close()
        out, err = migration.communicate(timeout=120)
    assert migration.returncode == 0, out + err
    assert not os.path.exists(tracking_db) and pg_counts(dest) == sqlite_counts(
        [ln for ln in out.splitlines() if ln.startswith("Archived source -> ")][0].split(" -> ")[1])
    ls.hold_data_dir(pathlib.Path(data_dir)).close()  # free again once the migration has ended


@pytest.mark.parametrize("signum, said", [(signal.SIGINT, "Ctrl-C"), (signal.SIGTERM, "SIGTERM")])
def test_a_stop_signal_while_connecting_ends_the_migration_as_interrupted(tracking_db, signum, said):
    """A server that takes the connection and never answers: the cancel the
    interrupt asks for was refused ("asynchronous connection attempt
    underway"), and the migration ended as failed with that text."""
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.settimeout(60)
        url = f"postgresql://u:secret@127.0.0.1:{listener.getsockname()[1]}/db"
        with reaped(subprocess.Popen([sys.executable, "-m", "tallowmere.cli", "db", "migrate", "--from", tracking_db,
                                      "--to", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=cli_env())) as proc:
            conn, _ = listener.accept()  # the migration waits for the server's first answer
            with conn:
                proc.send_signal(signum)
                out, err = proc.communicate(timeout=30)
    assert (proc.returncode, err) == (128 + signum, f"error: interrupted by {said} before the migration finished; "
                                                    "what it had not committed is discarded\n")
    assert out.startswith("Migrating ") and os.path.exists(tracking_db)
