"""``tallowmere local search``: the whole job as a child process against the
loopback platform stand-in, its Ctrl-C path, and its start-up failures."""

from __future__ import annotations

import contextlib
import errno
import hashlib
import io
import json
import logging
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import warnings

import pytest

import host_probes
import tallowmere
from locale_kit import LATIN1_LOCALE, TURKISH_LOCALE, latin1_locale_dir, turkish_locale_dir
from pipe_kit import blocked_writing, end_child, fill_stdout_pipe
import tallowmere.quest_blueprints as qb
from tallowmere._platform_standin.report import SignalFigures
from tallowmere.cli import build_parser
from tallowmere.cli import local_search as ls

needs_search = pytest.mark.skipif(
    not (callable(getattr(qb, "search", None)) and callable(getattr(qb, "random_weighted", None))
         and hasattr(qb, "SearchContext")),
    reason="the search module of this build has no search/random_weighted yet")


def job_env(home: pathlib.Path) -> dict:
    env = dict(os.environ)
    env.pop("TALLOWMERE_DB_URL", None)
    env["HOME"] = str(home)  # nothing of the user's home is touched, whatever the job does
    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return host_probes.child_pythonpath(env)  # the job's search sees the same memory and cores


def scripted_job(script: str, signum: int, home: pathlib.Path) -> subprocess.CompletedProcess:
    """A two-minute local search run by `script` (a format string given the signal's number), which sends
    itself that signal at the moment it tests."""
    return subprocess.run([sys.executable, "-c", script.format(signum=int(signum)), "local", "search", "--seconds",
                           "120", "--data-dir", str(home / "job")],
                          capture_output=True, text=True, env=job_env(home), timeout=120)


def start_job(tmp_path, *args, tmpdir=None) -> subprocess.Popen:
    env = job_env(tmp_path)
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    return subprocess.Popen([sys.executable, "-m", "tallowmere.cli", "local", "search", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


NOTHING_EVALUATED = "error: no expression was evaluated in "


def ran_through(returncode: int, err: str) -> bool:
    """A run that went through every step, whether or not a short search on a
    busy machine evaluated anything (which it reports with exit 1): for runs
    whose subject is not the evaluations."""
    errors = [line for line in err.splitlines() if line.startswith("error: ")]
    return returncode == 0 or (returncode == 1 and bool(errors) and all(e.startswith(NOTHING_EVALUATED) for e in errors))


def standin_pid(stdout: str) -> int:
    return int(re.search(r"stand-in pid (\d+) at http://127\.0\.0\.1:\d+", stdout).group(1))


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie is gone for our purposes (the job reaped it unless it died first).
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z"
    except OSError:
        return True


def summary_value(stdout: str, name: str) -> str:
    return re.search(rf"^  {name}\s+(.*)$", stdout[stdout.index("\nSummary"):], re.M).group(1)


@needs_search
def test_a_short_run_searches_submits_and_leaves_its_ledger(tmp_path):
    data_dir = tmp_path / "job"
    proc = start_job(tmp_path, "--seconds", "6", "--data-dir", str(data_dir), "--seed", "7")
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 0, out + err
    # Start-up steps, the sync's line, then progress about every 2 s.
    for step in ("[1/5] starting the platform stand-in", "[2/5] registering", "[3/5] syncing era 1",
                 "[4/5] loading the era runtime", "[5/5] searching for 6 s"):
        assert step in out
    assert re.search(r"^  sync: the era lists (\d+) files, [\d.]+ MB\n(  sync: .*\n)*  sync: done in [\d.]+s  "
                     r"\(\1 files", out, re.M)
    ticks = re.findall(r"^  \[ *([\d.]+)s\] evaluated (\d+)  passed (\d+)  queued (\d+)  submitted (\d+)  "
                       r"accepted (\d+)  errors (\d+)$", out, re.M)
    assert 3 <= len(ticks) <= 5 and float(ticks[-1][0]) >= 6.0
    evaluated, recorded = map(int, re.fullmatch(r"(\d+) \((\d+) recorded in the ledger\)",
                                                summary_value(out, "evaluated")).groups())
    submitted = int(summary_value(out, "submitted"))
    assert evaluated >= int(ticks[-1][1]) >= 1
    assert summary_value(out, "era") == "1" and summary_value(out, "data dir") == str(data_dir)
    db = data_dir / "tracking.db"
    assert summary_value(out, "ledger") == str(db)
    assert f"--data-dir {data_dir}" in out and "Inspect ledger:" in out
    # Every found signal line names its submission, its in-sample and
    # out-of-sample Sharpe ratios, the planted effect it tracks and its expression.
    found = re.findall(r"^    (sub_\S+)  (found|useful)\s+IS +([\d.-]+)  OOS +([\d.-]+)  tracks (\S+) ([\d.-]+)  "
                       r"(\S.*?)(?:  \(submitted \d+ times\))?$", out, re.M)
    n_found, n_sub, n_distinct = map(int, re.fullmatch(
        r"(\d+) of (\d+) submissions \(\d+%; (\d+) distinct expressions, best out-of-sample sharpe first\)",
        summary_value(out, "signals found")).groups())
    assert n_found >= n_distinct >= 1 and n_sub == submitted and len(found) == min(n_distinct, ls.SUMMARY_SIGNALS)
    assert len({f[6] for f in found}) == len(found)
    assert [float(f[3]) for f in found] == sorted((float(f[3]) for f in found), reverse=True)
    assert all(float(f[3]) >= 1.6 for f in found)  # the verdict's out-of-sample bound
    assert re.search(r"^  planted effects tracked [1-4] of 4 \(daily PnL correlation >= 0\.5\): \S", out, re.M)
    with sqlite3.connect(db) as conn:
        n_eval = conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]
        subs = dict(conn.execute("SELECT submission_id, status FROM submission_status").fetchall())
    # A worker's last evaluation may be counted and not yet written when the search stops.
    assert n_eval == recorded and evaluated - 2 * 2 <= recorded <= evaluated and len(subs) == submitted >= 1
    for sid, status, *_, expr in found:
        assert subs[sid] == status and "(" in expr  # the last poll's verdict is recorded in the ledger
    assert gone(standin_pid(out)) and f"platform stand-in stopped (pid {standin_pid(out)}" in out
    assert not (tmp_path / ".tallowmere").exists()


@needs_search
def test_the_job_runs_on_a_thread_that_is_not_the_main_one(tmp_path):
    # main() called on a worker thread, as a thread pool or a notebook calls
    # it: only the main thread may set signal handlers.
    script = ("import sys, threading; from tallowmere.cli import main; status = []; "
              "t = threading.Thread(target=lambda: status.append(main(sys.argv[1:]))); t.start(); t.join(); "
              "sys.exit(status[0] if status else 99)")
    out = subprocess.run([sys.executable, "-c", script, "local", "search", "--seconds", "1", "--data-dir",
                          str(tmp_path / "job")], capture_output=True, text=True, env=job_env(tmp_path), timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    assert int(summary_value(out.stdout, "evaluated").split()[0]) >= 1 and gone(standin_pid(out.stdout))


@needs_search
def test_a_second_job_in_the_same_process_searches_with_its_own_standin(tmp_path):
    # main() called again (a notebook's cell run twice): the runtime the first
    # job bootstrapped, still held by the process, was taken up again with its
    # sync manager on the first stand-in, which had gone, and the second
    # job's search failed its start-up sync.
    script = ("import sys; from tallowmere.cli import main; "
              "sys.exit(max(main(sys.argv[1:]), main(sys.argv[1:])))")
    out = subprocess.run([sys.executable, "-c", script, "local", "search", "--seconds", "1", "--data-dir",
                          str(tmp_path / "job")], capture_output=True, text=True, env=job_env(tmp_path), timeout=240)
    assert ran_through(out.returncode, out.stderr), out.stdout + out.stderr
    runs = out.stdout.split("[1/5] starting the platform stand-in")
    # Each job searched to its summary; how much one second evaluates is the
    # machine's load (none at all was seen with every core busy).
    assert len(runs) == 3 and all(re.fullmatch(r"\d+ \(\d+ recorded in the ledger\)", summary_value(run, "evaluated"))
                                  for run in runs[1:])


# main() in a process that goes on (a notebook), with the user's own
# environment and logging: what the job changes in them for itself is given
# back when it ends, and the user's log lines reach their own handler.
IN_A_USERS_PROCESS = """
import json, logging, os, sys, warnings
import structlog
from tallowmere.cli import main
NAMES = ("SSL_CERT_FILE", "TALLOWMERE_DB_URL", "no_proxy", "NO_PROXY", "TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL")
class Kept(logging.Handler):
    lines = []
    def emit(self, record):
        self.lines.append(record.getMessage())
mine = Kept()
logging.getLogger().addHandler(mine)
logging.getLogger().setLevel(logging.DEBUG)
status = main(sys.argv[1:])
logging.getLogger("users.own").debug("after the job")
root = logging.getLogger()
print(json.dumps({"env": {n: os.environ.get(n) for n in NAMES}, "handlers": root.handlers == [mine],
                  "level": root.level, "after": Kept.lines[-1:], "warnings_captured": logging._warnings_showwarning
                  is not None, "structlog": structlog.is_configured(),
                  "logger_class": logging.getLoggerClass() is logging.Logger}))
sys.exit(status)
"""


@needs_search
def test_a_job_in_a_users_process_gives_back_what_it_changed_there(tmp_path):
    # The job's stand-in authority (removed with the stand-in) stayed the
    # process's trust store, the user's ledger URL, which the job sets aside,
    # was gone for good, every later log line went into the job's file, and
    # every later logger of the process was of structlog's class. The
    # user's server for the era's files got the stand-in's downloads, and the
    # job failed at its sync.
    env = job_env(tmp_path)
    users = {"SSL_CERT_FILE": str(tmp_path / "users-ca.pem"), "TALLOWMERE_DB_URL": "postgresql://u@db.invalid/x",
             "no_proxy": "intranet.invalid", "TALLOWMERE_SYNC_PUBLIC_DOWNLOAD_BASE_URL": "http://127.0.0.1:9"}
    env.update(users)
    env.pop("NO_PROXY", None)
    out = subprocess.run([sys.executable, "-c", IN_A_USERS_PROCESS, "local", "search", "--seconds", "1",
                          "--data-dir", str(tmp_path / "job")], capture_output=True, text=True, env=env, timeout=240)
    assert ran_through(out.returncode, out.stderr), out.stdout + out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == {
        "env": {**users, "NO_PROXY": None}, "handlers": True, "level": logging.DEBUG, "after": ["after the job"],
        "warnings_captured": False, "structlog": False, "logger_class": True}
    assert "after the job" not in (tmp_path / "job" / ls.LOG_FILE).read_text()


def read_until(proc, predicate, timeout=120) -> list:
    """The job's stdout lines up to the first one `predicate` accepts."""
    lines = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        assert line, "the job ended early: " + "".join(lines) + proc.stderr.read()
        lines.append(line)
        if predicate(line):
            return lines
    raise AssertionError("no such line: " + "".join(lines))


def is_progress(line: str) -> bool:
    return line.startswith("  [") and "evaluated" in line


@needs_search
@pytest.mark.parametrize("signum, said", [(signal.SIGINT, "Ctrl-C"), (signal.SIGTERM, "SIGTERM")])
def test_a_stop_signal_stops_the_search_prints_the_summary_and_ends_the_standin(tmp_path, signum, said):
    data_dir = tmp_path / "job"
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(data_dir))
    lines = read_until(proc, is_progress)
    proc.send_signal(signum)
    rest, err = proc.communicate(timeout=90)
    out = "".join(lines) + rest
    assert proc.returncode == 128 + signum, out + err
    assert "stopping the search ..." in out and f"Summary (stopped by {said})" in out
    assert f"stopping on {said}" in err
    assert re.search(r"^  search stopped: [1-9]\d* thread\(s\) ended, 0 left$", out, re.M)
    # Stopped by the signal, not by its --seconds: no bound on a loaded machine's clock.
    assert float(summary_value(out, "searched").split()[0]) < 120
    assert gone(standin_pid(out)) and "Traceback" not in err
    assert (data_dir / "tracking.db").exists()


@needs_search
def test_a_reader_of_stdout_that_goes_away_stops_the_search_like_a_stop_signal(tmp_path):
    """`tallowmere local search | head`: the broken pipe, raised out of a progress line, skipped the
    search's stop, and its threads ran on into the interpreter's exit (a traceback, then SIGSEGV)."""
    data_dir = tmp_path / "job"
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(data_dir))
    lines = read_until(proc, is_progress)
    proc.stdout.close()  # what `head` does once it has its lines
    err = proc.stderr.read()
    proc.wait(timeout=90)
    assert (proc.returncode, err) == (ls.EXIT_STDOUT_LOST, "")
    assert gone(standin_pid("".join(lines)))
    with sqlite3.connect(data_dir / "tracking.db") as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_a_reader_of_stdout_gone_before_the_search_ends_the_job_before_its_next_step(tmp_path):
    """`tallowmere local search | head -1`: the job went on to register, sync
    the era and search (evaluating and submitting for nobody) before it saw
    that its output had gone."""
    data_dir = tmp_path / "job"
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(data_dir))
    try:
        first = proc.stdout.readline()
        proc.stdout.close()  # what `head -1` does
        err = proc.stderr.read()
        proc.wait(timeout=90)
    finally:
        proc.kill()
        proc.wait()
    assert first.startswith("tallowmere local search: 120 s")
    assert (proc.returncode, err) == (ls.EXIT_STDOUT_LOST, "")
    assert not (data_dir / "tracking.db").exists() and not (data_dir / "manifest.json").exists()
    assert "local search started" in (data_dir / ls.LOG_FILE).read_text()


@needs_search
@pytest.mark.skipif(not os.path.exists("/proc/self/wchan"), reason="needs Linux's /proc/PID/wchan")
def test_a_second_stop_signal_ends_a_job_whose_stdout_pipe_is_full(tmp_path):
    """`tallowmere local search | reader` whose reader reads no more: the
    progress line waits on the full pipe, the first Ctrl-C can only ask for
    the stop, and the second one, which abandons the summary, hung on the
    next line (the third then skipped the search's stop)."""
    data_dir = tmp_path / "job"
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(data_dir))
    filler = None
    try:
        lines = read_until(proc, is_progress)
        # The pipe filled up to its last byte: the reader stopped reading.
        filler = fill_stdout_pipe(proc.pid)
        if not blocked_writing(proc.pid):
            pytest.skip("this kernel does not show where a process waits")
        proc.send_signal(signal.SIGINT)
        assert proc.stderr.readline() == "\n"
        assert proc.stderr.readline().startswith("stopping on Ctrl-C")
        assert blocked_writing(proc.pid)  # the stop waits for the reader
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        err = proc.stderr.read()
    finally:
        end_child(proc, filler)
    assert proc.returncode == 128 + signal.SIGINT, err
    assert err == "\ninterrupted by Ctrl-C\n"
    assert gone(standin_pid("".join(lines)))
    with sqlite3.connect(data_dir / "tracking.db") as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)


@needs_search
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
def test_a_stdout_that_cannot_be_written_stops_the_job_with_the_cause(tmp_path):
    """Its first line failed (no space left on device) and ended the job in a traceback; it ends before
    it started anything, so the fix names no ledger to look in."""
    data_dir = tmp_path / "job"
    with open("/dev/full", "w") as full:
        proc = subprocess.Popen([sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "120",
                                 "--data-dir", str(data_dir)], stdout=full, stderr=subprocess.PIPE, text=True,
                                env=job_env(tmp_path))
    err = proc.communicate(timeout=90)[1]
    assert (proc.returncode, err.splitlines()) == (1, [
        "error: the job's output could not be written ([Errno 28] No space left on device), so it stopped early",
        "  fix: free space where stdout goes, then run again"])
    assert not (data_dir / "tracking.db").exists() and not (data_dir / ls.STANDIN_LOG_FILE).exists()


def test_sigterm_during_start_up_ends_the_job_and_says_so(tmp_path):
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(tmp_path / "job"))
    out = "".join(read_until(proc, lambda line: "stand-in pid" in line))
    proc.send_signal(signal.SIGTERM)
    rest, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signal.SIGTERM, out + rest + err
    assert "Traceback" not in err
    if "[5/5]" in rest:  # a slow test process signalled after the search had started: a clean stop
        assert "Summary (stopped by SIGTERM)" in rest, rest
    else:
        assert "interrupted by SIGTERM" in err and "Summary" not in rest, rest + err
    assert gone(standin_pid(out))


# The job with its registration step made to take a stop signal inside a
# finaliser, where the interpreter reports the handler's exception and drops it.
_SIGNAL_IN_A_FINALISER = """
import os, sys
from tallowmere.cli import local_search as ls, main

real = ls.register_wallet


class Finaliser:
    def __del__(self):
        os.kill(os.getpid(), {signum})
        sum(range(10))  # the handler runs here


def register(*args, **kwargs):
    Finaliser()
    print("the finaliser's exception was dropped", file=sys.stderr)
    return real(*args, **kwargs)


ls.register_wallet = register
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("signum, said", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "Ctrl-C")])
def test_a_stop_signal_the_interpreter_drops_during_start_up_still_ends_the_job(tmp_path, signum, said):
    proc = scripted_job(_SIGNAL_IN_A_FINALISER, signum, tmp_path)
    assert "the finaliser's exception was dropped" in proc.stderr  # the signal arrived where it is
    assert "Traceback" not in proc.stderr and "Exception ignored" not in proc.stderr
    assert proc.returncode == 128 + signum, proc.stdout + proc.stderr
    assert f"interrupted by {said}" in proc.stderr and "[3/5]" not in proc.stdout, proc.stdout + proc.stderr
    assert gone(standin_pid(proc.stdout))


def ledger_statuses(db: pathlib.Path) -> dict:
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return dict(conn.execute("SELECT submission_id, status || COALESCE('/' || rejection_reason, '') "
                                 "FROM submission_status").fetchall())


@needs_search
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal is Linux's")
def test_submissions_an_abandoned_run_left_pending_get_their_verdict_next_run(tmp_path):
    data_dir = tmp_path / "job"
    first = start_job(tmp_path, "--seconds", "120", "--data-dir", str(data_dir))
    # Killed while its first submissions wait for their verdicts: nothing is polled after.
    read_until(first, lambda line: is_progress(line) and int(line.split("submitted ")[1].split()[0]) > 0)
    first.kill()
    first.communicate(timeout=30)
    left = {sid: st for sid, st in ledger_statuses(data_dir / "tracking.db").items()
            if st in ("pending", "is_validating")}
    assert left, "the first run's submissions all had their verdicts before it was killed"
    second = start_job(tmp_path, "--seconds", "2", "--data-dir", str(data_dir))
    out, err = second.communicate(timeout=240)
    assert second.returncode == 0, out + err
    after = ledger_statuses(data_dir / "tracking.db")
    # The new stand-in knew them: each has the service's own verdict, none is unknown to it.
    assert {after[sid].split("/")[0] for sid in left} <= {"found", "useful", "is_rejected", "os_failed"}, after
    assert not [sid for sid in left if after[sid].endswith("/not_found")], after
    assert "not_found" not in " ".join(after.values()) and "  unknown " not in out
    assert all(line.endswith("errors 0") for line in out.splitlines() if is_progress(line))


def test_a_second_job_on_a_data_directory_is_refused_while_the_first_holds_it(tmp_path):
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    (data_dir / ls.LOG_FILE).write_text("the first job's log\n")
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, pathlib; from tallowmere.cli import local_search as ls; "
                               "h = ls.hold_data_dir(pathlib.Path(sys.argv[1])); print('held', flush=True); "
                               "sys.stdin.read()", str(data_dir)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=job_env(tmp_path))
    try:
        assert holder.stdout.readline() == "held\n"
        second = start_job(tmp_path, "--seconds", "1", "--data-dir", str(data_dir))
        out, err = second.communicate(timeout=60)
        assert second.returncode == 1 and "starting the platform stand-in" not in out
        assert err == (f"error: another local search (pid {holder.pid}) is running on the data directory {data_dir}\n"
                       "  fix: wait for it to end, or give this one another --data-dir\n")
        assert (data_dir / ls.LOG_FILE).read_text() == "the first job's log\n"  # nothing of it was touched
    finally:
        holder.communicate("", timeout=30)
    with ls.hold_data_dir(data_dir):  # free again once the first has ended
        pass


# A child forked by the job (the search's code, a multiprocessing "fork"
# worker) shared the lock's open file: the job ended, or was killed, and its
# directory stayed refused as "another local search" for the child's life.
@pytest.mark.parametrize("parent_closes", [True, False], ids=["job ended", "job still holds"])
def test_a_forked_child_of_the_job_holds_no_lock(tmp_path, parent_closes):
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    held = ls.hold_data_dir(data_dir)
    r, w = os.pipe()
    ready_r, ready_w = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork beside pytest's threads
        pid = os.fork()
    if pid == 0:  # the child lives until told to end, its copy of `held` left open
        try:
            os.close(w)
            os.write(ready_w, b"r")  # past the fork's own steps
            os.read(r, 1)
            held.close()  # its own close touches nothing of the parent's
        finally:
            os._exit(0)
    os.close(r)
    os.close(ready_w)
    try:
        assert os.read(ready_r, 1) == b"r"
        if parent_closes:
            held.close()
            ls.hold_data_dir(data_dir).close()
        else:
            with pytest.raises(ls.JobError, match=f"another local search \\(pid {os.getpid()}\\)"):
                ls.hold_data_dir(data_dir)
    finally:
        os.close(w)
        os.close(ready_r)
        os.waitpid(pid, 0)
    if not parent_closes:
        with pytest.raises(ls.JobError):  # the child's end left the parent's lock in place
            ls.hold_data_dir(data_dir)
        held.close()
    ls.hold_data_dir(data_dir).close()


def test_the_users_own_data_directory_is_refused(tmp_path):
    proc = start_job(tmp_path, "--data-dir", str(tmp_path / ".tallowmere"), "--seconds", "1")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and "starting the platform stand-in" not in out
    assert err.startswith(f"error: {tmp_path / '.tallowmere'} is the data directory of your real wallet")
    assert "fix: pass another --data-dir (the default is ~/.tallowmere-local/)" in err
    assert not (tmp_path / ".tallowmere").exists()


@needs_search
def test_a_proxy_of_the_environment_is_not_asked_for_the_loopback_standin(tmp_path):
    # The proxy cannot reach this machine's loopback stand-in (and would be
    # handed the bearer token): here it is a port that refuses every connection.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        proxy = f"http://127.0.0.1:{closed.getsockname()[1]}"
        env = job_env(tmp_path)
        for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        env.update(http_proxy=proxy, https_proxy=proxy, HTTP_PROXY=proxy, HTTPS_PROXY=proxy)
        proc = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "2",
                               "--data-dir", str(tmp_path / "job")], capture_output=True, text=True, env=env,
                              timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(r"^  sync: the era lists \d+ files", proc.stdout, re.M)
    ticks = re.findall(r"^  \[ *[\d.]+s\] evaluated \d+ .* errors (\d+)$", proc.stdout, re.M)
    assert ticks and ticks[-1] == "0" and "\nSummary" in proc.stdout  # its submissions and polls went direct too


@pytest.mark.parametrize("content", [b"not a database, whatever it once was" * 200, b"\0" * 4096])
def test_a_ledger_that_is_no_database_is_named_with_its_fix(tmp_path, content):
    """A tracking.db that SQLite cannot read names that file and says to move
    it aside, rather than sending the user to rebuild the package."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    (data_dir / "tracking.db").write_bytes(content)
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 1, out + err
    ledger = data_dir / "tracking.db"
    assert f"error: the ledger {ledger} cannot be opened: " in err
    assert f"  fix: move {ledger} aside (the next run starts a new ledger there), then run again" in err
    assert "pip install" not in err and ledger.read_bytes() == content  # named, never touched


@pytest.mark.parametrize("make", ["directory", "fifo", "link to a directory"])
def test_a_ledger_that_is_no_file_is_named_with_its_fix(tmp_path, make):
    """A directory said to rebuild the package, a FIFO to check the disk."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    ledger = data_dir / "tracking.db"
    if make == "directory":
        ledger.mkdir()
    elif make == "fifo":
        os.mkfifo(ledger)
    else:
        (tmp_path / "elsewhere").mkdir()
        ledger.symlink_to(tmp_path / "elsewhere")
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 1, out + err
    assert err.splitlines()[:2] == [
        f"error: the ledger {ledger} is not a regular file (a directory, a FIFO or a device)",
        f"  fix: move {ledger} aside (the next run starts a new ledger there), then run again"]
    assert "starting the platform stand-in" not in out


def test_a_ledger_kept_elsewhere_through_a_link_is_used(tmp_path):
    elsewhere = tmp_path / "kept.db"
    with contextlib.closing(sqlite3.connect(elsewhere)):
        pass
    (tmp_path / "tracking.db").symlink_to(elsewhere)
    ls.check_ledger_file(tmp_path / "tracking.db")
    ls.check_ledger_file(tmp_path / "missing" / "tracking.db")


def test_a_ledger_of_a_later_release_is_named_with_its_fix(tmp_path):
    # The ledger refuses a file a later release laid out; the fix line sent the user to rebuild the package.
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    ledger = data_dir / "tracking.db"
    with contextlib.closing(sqlite3.connect(ledger)) as conn:
        conn.execute("CREATE TABLE later (x)")
        conn.execute("PRAGMA user_version = 9")
        conn.commit()
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 1, out + err
    assert err.splitlines()[:2] == [
        f"error: the ledger {ledger} has schema version 9, newer than this release knows (2)",
        f"  fix: upgrade tallowmere, or move {ledger} aside (the next run starts a new ledger there), then run again"]
    with contextlib.closing(sqlite3.connect(ledger)) as conn:  # left as that release laid it out
        assert conn.execute("PRAGMA user_version").fetchone()[0] == 9
        assert [r[0] for r in conn.execute("SELECT name FROM sqlite_master")] == ["later"]


def test_more_workers_than_cores_are_shown_as_the_search_runs_them(tmp_path):
    # The note said the search runs one worker a core; the lines after it
    # still named the count asked for.
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    (data_dir / "tracking.db").write_bytes(b"not a database, whatever it once was" * 200)  # ends the job early
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1", "--jobs", "100000")
    out, err = proc.communicate(timeout=240)
    cores = os.cpu_count() or 1
    assert proc.returncode == 1, out + err
    assert out.splitlines()[:2] == [f"note: 100000 workers asked for on {cores} core(s); the search runs {cores}",
                                    f"tallowmere local search: 1 s on {cores} worker(s); data directory {data_dir}"]


SPACE_FIX = "free space on the file system of {}, then run again"
WRITE_FIX = "check that files in {} can be written (free space, a file size limit, the disk's health), then run again"


def _disk_full_error(kind, tmp_path):
    if kind in ("OSError", "EFBIG"):
        err = errno.ENOSPC if kind == "OSError" else errno.EFBIG
        return OSError(err, os.strerror(err), str(tmp_path / "tracking.db"))
    conn = sqlite3.connect(tmp_path / "full.db")  # a database that may not grow: SQLite's own full-disk error
    conn.execute("CREATE TABLE t (x)")
    conn.execute("PRAGMA max_page_count = 2")
    try:
        conn.execute("INSERT INTO t VALUES (zeroblob(100000))")
    except sqlite3.OperationalError as exc:
        return exc
    finally:
        conn.close()


@pytest.mark.parametrize("kind, fix", [("OSError", SPACE_FIX), ("sqlite", SPACE_FIX), ("EFBIG", WRITE_FIX)])
def test_a_runtime_load_that_failed_for_want_of_disk_space_says_to_free_some(tmp_path, monkeypatch, kind, fix):
    # The fix line sent the user to rebuild the package.
    from tallowmere import _runtime
    from tallowmere import bot_enrolment as enrol

    cause = _disk_full_error(kind, tmp_path)

    def bootstrap(strict):
        raise RuntimeError(f"runtime data bootstrap failed: {type(cause).__name__}: {cause}") from cause

    monkeypatch.setattr(enrol, "ensure_runtime_bootstrapped", bootstrap)
    monkeypatch.setattr(_runtime, "get_runtime", lambda: None)
    with pytest.raises(ls.JobError) as refused:
        ls.bootstrap_runtime(tmp_path / "tracking.db", tmp_path)
    assert refused.value.cause.startswith("the era runtime could not be loaded: runtime data bootstrap failed: ")
    assert refused.value.fix == fix.format(tmp_path)


class _Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def test_a_runtime_load_error_without_a_text_is_still_the_jobs_refusal(tmp_path, monkeypatch):
    # An era module's error whose str() fails: the job still ends with its
    # refusal and fix line, not with a ValueError from inside the handler.
    from tallowmere import _runtime
    from tallowmere import bot_enrolment as enrol

    def bootstrap(strict):
        raise _Unprintable()

    monkeypatch.setattr(enrol, "ensure_runtime_bootstrapped", bootstrap)
    monkeypatch.setattr(_runtime, "get_runtime", lambda: None)
    with pytest.raises(ls.JobError) as refused:
        ls.bootstrap_runtime(tmp_path / "tracking.db", tmp_path)
    assert refused.value.cause == "the era runtime could not be loaded: <exception str() failed>"
    assert isinstance(refused.value.__cause__, _Unprintable)


@pytest.mark.parametrize("kind, fix", [("DiskSpaceError", SPACE_FIX), ("OSError", SPACE_FIX), ("EFBIG", WRITE_FIX)])
def test_a_sync_that_failed_for_want_of_disk_space_says_to_free_some(tmp_path, monkeypatch, kind, fix):
    # The fix line said to run again (a sync refused for space is refused
    # again) or to read the log.
    from types import SimpleNamespace

    from tallowmere import sync

    cause = sync.DiskSpaceError("Insufficient disk space: need 9 bytes, have 1 bytes available") \
        if kind == "DiskSpaceError" else _disk_full_error(kind, tmp_path)

    def refuse():
        raise cause

    monkeypatch.setattr(sync.SyncManager, "get_or_create", lambda *a, **k: SimpleNamespace(sync=refuse))
    monkeypatch.setattr(ls, "_served_manifest", lambda *a: None)
    with pytest.raises(ls.JobError) as refused:
        ls.sync_era(tmp_path, "http://127.0.0.1:9", SimpleNamespace(get_token=lambda: "t"))
    assert refused.value.cause == f"the era sync failed: {type(cause).__name__}: {cause}"
    assert refused.value.fix == fix.format(tmp_path)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_exit_raised_in_the_sync_thread_ends_the_job_as_itself(tmp_path, monkeypatch, exc):
    # The sync runs in a thread of its own and its error is handed back; an
    # exit or interrupt was reported as a failed sync with a fix to run again.
    from types import SimpleNamespace

    from tallowmere import sync

    def stop():
        raise exc()

    monkeypatch.setattr(sync.SyncManager, "get_or_create", lambda *a, **k: SimpleNamespace(sync=stop))
    monkeypatch.setattr(ls, "_served_manifest", lambda *a: None)
    with pytest.raises(exc):
        ls.sync_era(tmp_path, "http://127.0.0.1:9", SimpleNamespace(get_token=lambda: "t"))


@pytest.fixture(scope="module")
def synced_job_dir(tmp_path_factory):
    """A data directory one job has synced and searched: the tests that damage
    a synced era start from a copy of it rather than from a run of their own."""
    home = tmp_path_factory.mktemp("synced-job")
    data_dir = home / "job"
    first = start_job(home, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = first.communicate(timeout=240)
    assert ran_through(first.returncode, err), out + err
    return data_dir


def synced_copy(synced_job_dir, tmp_path) -> pathlib.Path:
    data_dir = tmp_path / "job"
    shutil.copytree(synced_job_dir, data_dir, symlinks=True)
    return data_dir


@pytest.mark.parametrize("damage, said", [
    ("remove", "is missing"),
    ("truncate", "is damaged: "),
    ("array", "is damaged: it holds no JSON object"),
])
def test_a_damaged_era_configuration_is_named_with_its_fix(tmp_path, synced_job_dir, damage, said):
    """The sync fetches cycle_charter.json again only for a new era version, so
    a lost or damaged copy ended every later run with "pip install ."."""
    data_dir = synced_copy(synced_job_dir, tmp_path)
    charter = data_dir / "cycle_charter.json"
    if damage == "remove":
        charter.unlink()
    else:
        charter.write_bytes(charter.read_bytes()[:40] if damage == "truncate" else b"[]")
    again = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = again.communicate(timeout=240)
    assert again.returncode == 1, out + err
    lines = err.splitlines()
    assert lines[0].startswith(f"error: the era runtime could not be loaded: the era configuration {charter} {said}")
    manifest = data_dir / "manifest.json"
    assert lines[1] == f"  fix: remove {manifest} (the next run syncs the era again and fetches the file), then run again"
    assert "pip install" not in err
    if damage == "remove":  # the fix, followed, works
        manifest.unlink()
        fixed = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
        out, err = fixed.communicate(timeout=240)
        assert ran_through(fixed.returncode, err) and charter.is_file(), out + err


@pytest.mark.parametrize("target, damage, said", [
    ("vault_module", "remove", "is missing"),
    ("vault_module", "directory", "is a directory, not a regular file"),
    ("vault_module", "fifo", "is a FIFO, not a regular file"),
    ("feature", "dangling", "is a link to nothing, not a regular file"),
    ("feature", "directory", "is a directory, not a regular file"),
    ("feature", "empty", "is 0 bytes where the era lists {size}"),
])
def test_an_era_file_moved_after_the_sync_is_named_with_a_fix_that_works(tmp_path, synced_job_dir, target, damage,
                                                                         said):
    """The sync checks the era's files only for a new manifest. A lost or
    replaced per-era module ended every later run with "pip install .",
    which does not bring it back; a damaged feature file failed each
    expression that read it, and the job reported success."""
    data_dir = synced_copy(synced_job_dir, tmp_path)
    manifest = data_dir / "manifest.json"
    rel, entry = next((rel, e) for rel, e in json.loads(manifest.read_text())["files"].items() if e["kind"] == target)
    path = data_dir / rel
    path.unlink()
    if damage == "directory":
        path.mkdir()
    elif damage == "fifo":
        os.mkfifo(path)
    elif damage == "dangling":
        path.symlink_to(tmp_path / "nowhere")
    elif damage == "empty":
        path.write_bytes(b"")
    again = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = again.communicate(timeout=240)
    assert again.returncode == 1, out + err
    lines = err.splitlines()
    what = "per-era module" if target.endswith("_module") else "era file"
    assert lines[0] == f"error: the synced era is not whole: the {what} {path} " + said.format(size=entry["size_bytes"])
    first_step = f"remove {manifest}" if damage == "remove" else f"move {path} aside and remove {manifest}"
    assert lines[1] == (f"  fix: {first_step} (the next run syncs the era again and fetches the {what.split()[-1]}), "
                        "then run again")
    if damage != "remove":
        path.rename(tmp_path / "aside")
    manifest.unlink()  # the fix, followed, works
    fixed = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = fixed.communicate(timeout=240)
    assert ran_through(fixed.returncode, err) and path.stat().st_size == entry["size_bytes"], out + err


def test_the_era_file_check_passes_over_other_platforms_modules(tmp_path):
    """A manifest lists each per-era module once per platform and the sync
    fetches this machine's alone, keeping the whole list in manifest.json: the
    other platforms' modules were named missing, and every run was refused
    with a fix that the next sync undid."""
    from tallowmere.sync import CURRENT_PLATFORM

    other = "macos_arm64" if CURRENT_PLATFORM != "macos_arm64" else "linux_x86_64"
    files = {"features/u1/f.arrow": {"kind": "feature", "size_bytes": 3, "sha256": "0" * 64}}
    for kind, prefix in (("backtester_module", "backtester-"), ("vault_module", "era_data-")):
        for platform in (CURRENT_PLATFORM, other):
            files[f"{prefix}{platform}.so"] = {"kind": kind, "size_bytes": 4, "sha256": "0" * 64,
                                               "platform": platform}
    (tmp_path / "features" / "u1").mkdir(parents=True)
    (tmp_path / "features" / "u1" / "f.arrow").write_bytes(b"abc")
    for prefix in ("backtester-", "era_data-"):
        (tmp_path / f"{prefix}{CURRENT_PLATFORM}.so").write_bytes(b"\x7fELF")
    (tmp_path / "manifest.json").write_text(json.dumps({"era_id": 1, "version": 1, "files": files}))
    assert ls.era_file_problem(tmp_path) is None

    # This machine's module, and one whose entry names no platform, are still looked for.
    (tmp_path / f"era_data-{CURRENT_PLATFORM}.so").unlink()
    assert ls.era_file_problem(tmp_path) == (tmp_path / f"era_data-{CURRENT_PLATFORM}.so", "missing",
                                             "per-era module")
    (tmp_path / f"era_data-{CURRENT_PLATFORM}.so").write_bytes(b"\x7fELF")
    files["vault.so"] = {"kind": "vault_module", "size_bytes": 4, "sha256": "0" * 64}
    (tmp_path / "manifest.json").write_text(json.dumps({"era_id": 1, "version": 1, "files": files}))
    assert ls.era_file_problem(tmp_path) == (tmp_path / "vault.so", "missing", "per-era module")


@pytest.mark.parametrize("make", ["directory", "link"])
def test_a_wallet_key_that_is_refused_is_named_with_its_fix(tmp_path, make):
    """A wallet.key that onboarding refuses as unsafe (a directory, a link)
    ends the job with the cause and the fix, not a traceback."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    key = data_dir / "wallet.key"
    if make == "directory":
        key.mkdir()
    else:
        (tmp_path / "elsewhere.key").write_text("0x" + "1" * 64)
        key.symlink_to(tmp_path / "elsewhere.key")
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 1, out + err
    assert "Traceback" not in err and f"error: registration failed: Unsafe wallet key at {key}" in err
    assert f"  fix: {key} must be a regular file of yours: move whatever is there aside" in err


def test_parser_defaults():
    args = build_parser().parse_args(["local", "search"])
    assert (args.seconds, args.jobs, args.data_dir, args.seed) == (60.0, 2, "~/.tallowmere-local/", None)
    assert args.handler is ls.run_local_search


@pytest.mark.parametrize("option, value, said", [
    ("--seconds", "0", "must be a positive number of seconds, got '0'"),
    ("--seconds", "inf", "must be a positive number of seconds, got 'inf'"),
    ("--seconds", "abc", "must be a positive number of seconds, got 'abc'"),
    ("--jobs", "0", "must be a whole number of at least 1, got '0'"),
    ("--jobs", "two", "must be a whole number of at least 1, got 'two'"),
])
def test_parser_refusals_say_what_the_option_takes(capsys, option, value, said):
    with pytest.raises(SystemExit) as exit_:
        build_parser().parse_args(["local", "search", option, value])
    assert exit_.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(f"error: argument {option}: {said}")


@pytest.mark.parametrize("command", [["local", "search"], ["serve"], ["db", "migrate"]])
def test_an_empty_data_directory_option_is_refused_not_taken_for_the_default(capsys, command):
    # `--data-dir "$DIR"` with DIR unset ran the command on its default directory.
    with pytest.raises(SystemExit) as exit_:
        build_parser().parse_args([*command, "--data-dir", ""])
    assert exit_.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith("error: argument --data-dir: must not be empty")


@pytest.mark.parametrize("make, cause, fix", [
    ("garbage", "the stand-in's submissions {path} is no SQLite database", "move {path} aside (the next run"),
    ("directory", "{path} is not a regular file", "move it aside: the job makes its own file there"),
])
def test_a_standin_submissions_file_that_is_no_database_is_named_with_its_fix(tmp_path, make, cause, fix):
    """The stand-in child failed on it before it started, and the job said to reinstall the package."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    path = data_dir / ls.STANDIN_SUBMISSIONS_FILE
    if make == "garbage":
        path.write_bytes(b"not a database, whatever it once was" * 200)
    else:
        path.mkdir()
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 1, out + err
    lines = err.splitlines()
    assert lines[0].startswith("error: " + cause.format(path=path)) and lines[1].startswith(
        "  fix: " + fix.format(path=path))
    assert "pip install" not in err and "starting the platform stand-in" not in out
    assert make == "directory" or path.read_bytes().startswith(b"not a database")  # named, never touched


def test_a_data_directory_on_a_full_disk_says_to_free_space_and_keeps_no_lock(tmp_path, capsys):
    """The fix line said to pick another directory, and the lock file's
    descriptor stayed open: a later job of the process was refused as
    "another local search" of its own pid."""
    from disk_kit import fill_disk, small_tmpfs

    with small_tmpfs(tmp_path / "fs", "1m") as fs:
        data_dir = fs / "job"
        data_dir.mkdir()
        fill_disk(fs)
        args = build_parser().parse_args(["local", "search", "--data-dir", str(data_dir)])
        assert ls.run_local_search(args) == 1
        assert capsys.readouterr().err.splitlines() == [
            f"error: cannot use the data directory {data_dir}: [Errno 28] No space left on device",
            f"  fix: free space on the file system of {data_dir}, then run again"]
        os.unlink(fs / "filler")
        ls.hold_data_dir(data_dir).close()


@contextlib.contextmanager
def unwritable_directory(path: pathlib.Path):
    """`path` takes no new entry and no rename for the block: by its mode for a
    user, immutable for root (whom modes do not stop); skipped where neither holds."""
    if os.geteuid() != 0:
        path.chmod(0o555)
        try:
            yield
        finally:
            path.chmod(0o755)
        return
    try:
        done = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
    except OSError:  # no chattr
        done = None
    if done is None or done.returncode != 0:
        pytest.skip("no directory can be made immutable here")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


@pytest.mark.parametrize("earlier_log", [True, False], ids=["an earlier run's log", "no log yet"])
def test_a_data_directory_that_takes_no_new_file_is_refused_without_a_traceback(tmp_path, capsys, earlier_log):
    """An earlier run made the lock file, which still opens for writing: the
    job got past its lock and ended in a traceback at its first new file, the
    log (or the log's rotation)."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    ls.hold_data_dir(data_dir).close()
    if earlier_log:
        (data_dir / ls.LOG_FILE).write_text("the earlier run's log\n")
    args = build_parser().parse_args(["local", "search", "--data-dir", str(data_dir)])
    with unwritable_directory(data_dir):
        assert ls.run_local_search(args) == 1
        ls.hold_data_dir(data_dir).close()  # the lock is let go
    out, err = capsys.readouterr()
    cause, fix = err.splitlines()
    assert cause.startswith(f"error: cannot use the data directory {data_dir}: [Errno ") and ls.LOG_FILE in cause
    assert (fix, out) == ("  fix: pass a --data-dir you can write to", "")
    assert sorted(p.name for p in data_dir.iterdir()) == sorted([ls.LOCK_FILE] + [ls.LOG_FILE] * earlier_log)


def test_a_file_in_place_of_the_data_directory_is_refused(tmp_path):
    (tmp_path / "data").write_text("")
    proc = start_job(tmp_path, "--data-dir", str(tmp_path / "data"), "--seconds", "1")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and "starting the platform stand-in" not in out
    assert err.splitlines() == [
        f"error: cannot use the data directory {tmp_path / 'data'}: a file stands in its place",
        "  fix: pass a --data-dir that is a directory, or one that does not exist yet"]


def long_directory(base: pathlib.Path, length: int) -> pathlib.Path:
    """A directory under `base` whose absolute path is `length` bytes."""
    path = base
    while len(os.fsencode(path)) < length:
        gap = length - len(os.fsencode(path))
        # Each part costs its separator too: a part that left a gap of one
        # byte left none to name the next, and the loop added empty parts for
        # ever (with a temporary directory of an unlucky length).
        size = min(200, gap - 1)
        if gap - 1 - size == 1:
            size -= 1
        path = path / ("d" * size)
    assert len(os.fsencode(path)) == length
    return path


@pytest.mark.parametrize("length", [481, 482, 500, 3481])
def test_a_long_directory_is_made_whatever_the_length_of_the_base(length):
    """The temporary directory's length is the machine's (its user, the run's
    number, the worker's): with some of them the helper never returned."""
    for size in range(40, 120):
        assert len(os.fsencode(long_directory(pathlib.Path("/" + "b" * (size - 1)), length))) == length


def test_the_sqlite_path_limit_is_the_one_sqlite_opens_a_ledger_at(tmp_path):
    """A database of exactly the limit's path length opens and journals; one byte more does not."""
    for extra, opens in ((0, True), (1, False)):
        db = long_directory(tmp_path / str(extra), ls.SQLITE_PATH_LIMIT + extra - 4) / "x.d"
        db.parent.mkdir(parents=True)
        try:
            with contextlib.closing(sqlite3.connect(db)) as conn, conn:
                conn.execute("CREATE TABLE t (x)")
            got = True
        except sqlite3.OperationalError as exc:
            assert "unable to open" in str(exc)
            got = False
        assert got is opens


def test_a_relative_data_directory_under_a_removed_working_directory_is_refused(tmp_path, monkeypatch):
    """Its error was the bare FileNotFoundError, with the fix to pass another directory (failing the same way)."""
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(ls.JobError) as info:
        ls.resolve_data_dir("job")
    assert (info.value.cause, info.value.fix) == (
        "cannot use the data directory job: it is relative to a working directory that no longer exists",
        "pass an absolute --data-dir, or start the job in a directory that exists")
    assert ls.resolve_data_dir(str(tmp_path / "job")) == tmp_path / "job"


@pytest.mark.parametrize("over, refused", [(0, False), (1, True), (3000, True)])
def test_a_data_directory_too_long_for_sqlite_is_refused_before_the_standin_starts(tmp_path, over, refused):
    """The stand-in could not open its submissions file there, and the job told the user to reinstall."""
    data_dir = long_directory(tmp_path, ls.SQLITE_PATH_LIMIT - len(ls.STANDIN_SUBMISSIONS_FILE) - 1 + over)
    if not refused:
        assert ls.resolve_data_dir(str(data_dir)) == data_dir
        return
    with pytest.raises(ls.JobError) as info:
        ls.resolve_data_dir(str(data_dir))
    length = ls.SQLITE_PATH_LIMIT + over
    assert (info.value.cause, info.value.fix) == (
        f"cannot use the data directory {data_dir}: its path is too long for SQLite "
        f"({length} bytes to {ls.STANDIN_SUBMISSIONS_FILE}, at most {ls.SQLITE_PATH_LIMIT})",
        "pass a --data-dir with a shorter path")


@pytest.mark.parametrize("script, cause", [
    ("import sys; sys.stderr.write('boom: no era\\n'); sys.exit(3)",
     "the platform stand-in exited before it started (exit code 3): boom: no era"),
    ("print('not json', flush=True); import time; time.sleep(30)",
     "the platform stand-in printed an unexpected first line: 'not json'"),
])
def test_a_standin_that_does_not_start_is_reported_and_ended(tmp_path, script, cause):
    child = ls.StandinProcess(tmp_path / "standin.log", "X",
                              command=[sys.executable, "-c", script])
    with pytest.raises(ls.JobError) as info:
        child.start(timeout=20)
    assert info.value.cause == cause and str(tmp_path / "standin.log") in info.value.fix
    assert not child.alive()


@pytest.mark.parametrize("full", ["submissions", "temporary directory"])
def test_a_standin_that_ran_out_of_disk_space_says_to_free_some(tmp_path, monkeypatch, full):
    # The fix line said to reinstall the package.
    import tempfile

    from disk_kit import fill_disk, small_tmpfs

    with small_tmpfs(tmp_path / "fs", "1m") as fs:
        fill_disk(fs)
        if full == "temporary directory":  # room for the probe that finds a usable one, not for an era
            os.truncate(fs / "filler", os.path.getsize(fs / "filler") - (64 << 10))
        submissions = (fs if full == "submissions" else tmp_path) / "standin-submissions.db"
        temp = fs if full == "temporary directory" else tmp_path
        monkeypatch.setenv("TMPDIR", str(temp))
        monkeypatch.setattr(tempfile, "tempdir", None)
        child = ls.StandinProcess(tmp_path / "standin.log", "X", submissions=submissions)
        with pytest.raises(ls.JobError) as info:
            child.start(timeout=60)
    assert info.value.cause.startswith("the platform stand-in exited before it started (exit code 1): ")
    assert info.value.fix == (f"free space on the file system of {submissions.parent} and on that of the temporary "
                              f"directory {temp} (where the stand-in builds its era), then run again")


def open_files_limit(soft: int, hard: int):
    """A preexec_fn that sets RLIMIT_NOFILE for the child it runs in."""
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_standin_out_of_file_descriptors_names_the_cause_and_the_limit(tmp_path):
    # Its server thread died making its event loop (EMFILE for the self-pipe):
    # the stand-in said only "did not start", and the fix line said to reinstall.
    script = ("import resource, runpy; resource.setrlimit(resource.RLIMIT_NOFILE, (9, 9)); "
              "runpy.run_module('tallowmere._platform_standin', run_name='__main__')")
    child = ls.StandinProcess(tmp_path / "standin.log", "X", command=[sys.executable, "-c", script])
    with pytest.raises(ls.JobError) as info:
        child.start(timeout=60)
    assert info.value.cause.startswith("the platform stand-in exited before it started (exit code 1): ")
    assert info.value.fix.startswith("raise the open-files limit")
    assert "Too many open files" in (tmp_path / "standin.log").read_text()
    assert not child.alive()


@pytest.mark.parametrize("soft, hard, said", [
    (11, 11, "raise the open-files limit (now 11, which is also this user's hard limit: an administrator can "
             "raise it), for instance to 1024, then run again"),
    (11, 4096, "raise the open-files limit (now 11), for instance with `ulimit -n 1024` in the shell that runs "
               "the job, then run again"),
])
def test_a_job_under_a_low_open_files_limit_ends_with_the_limit_as_its_fix(tmp_path, soft, hard, said):
    import resource

    if hard > resource.getrlimit(resource.RLIMIT_NOFILE)[1] != resource.RLIM_INFINITY:
        pytest.skip("this process may not raise its hard open-files limit that far")
    done = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "5",
                           "--data-dir", str(tmp_path / "job")], capture_output=True, text=True,
                          env=job_env(tmp_path), preexec_fn=open_files_limit(soft, hard), timeout=120)
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1] == f"  fix: {said}"
    pid = int(re.search(r"platform stand-in stopped \(pid (\d+)", done.stdout).group(1))
    assert gone(pid)


@needs_search
def test_a_ledger_past_the_file_size_limit_stops_the_search_with_a_fix_for_its_files(tmp_path):
    # The fix line was the library's "Run get_db_info() ...", a call the job's
    # user has no session for, and it did not say which files were refused.
    import resource

    limit = 2_000_000  # above every era file, below what a search's ledger reaches in seconds
    done = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "90",
                           "--jobs", "1", "--data-dir", str(tmp_path / "job")], capture_output=True, text=True,
                          env=job_env(tmp_path), timeout=240,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    ledger = tmp_path / "job" / "tracking.db"
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-2].startswith("error: the search stopped with a fatal error: DATABASE_ERROR: ")
    assert done.stderr.splitlines()[-1] == (
        f"  fix: check that {ledger} and the -wal and -shm files beside it can be written (free space, a file "
        "size limit, the disk's health), then run again (the ledger keeps what it wrote)")
    with contextlib.closing(sqlite3.connect(ledger)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        recorded = conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]
    assert recorded > 0 and summary_value(done.stdout, "evaluated").endswith(f"({recorded} recorded in the ledger)")


def sync_failure_fix(capsys, cause) -> str:
    """The fix line `fail` shows for a sync that failed with `cause`."""
    try:
        try:
            raise cause
        except Exception as exc:
            raise ls.JobError("the era sync failed: x", "see the log") from exc
    except ls.JobError as err:
        assert ls.fail(err) == 1
    return capsys.readouterr().err.splitlines()[1]


@pytest.mark.parametrize("cause, said", [
    (OSError(errno.EMFILE, "Too many open files"), "raise the open-files limit"),
    (OSError(errno.ENFILE, "Too many open files in system"), "the system has no file descriptor left"),
    # wrapped without a chain: only its text tells
    (ConnectionError("Connection failed to http://127.0.0.1:1/x: [Errno 24] Too many open files"),
     "raise the open-files limit"),
    (OSError(errno.EACCES, "Permission denied"), "see the log"),
])
def test_a_step_that_failed_for_want_of_file_descriptors_names_the_limit(capsys, cause, said):
    # Its own advice (see the log, run again) failed the same way again.
    assert sync_failure_fix(capsys, cause).startswith(f"  fix: {said}")


_UNLIMITED = -1  # resource.RLIM_INFINITY


@pytest.mark.parametrize("cause, nproc, said", [
    (RuntimeError("can't start new thread"), (40, 40),
     "raise this user's processes limit (now 40, which is also its hard limit: an administrator can raise it; it "
     "counts every thread), for instance to 4096, then run again"),
    (RuntimeError("can't start new thread"), (40, 1000),
     "raise this user's processes limit (now 40; it counts every thread), for instance with `ulimit -u 1000` in "
     "the shell that runs the job, then run again"),
    (RuntimeError("can't start new thread"), (40, _UNLIMITED),
     "raise this user's processes limit (now 40; it counts every thread), for instance with `ulimit -u 4096` in "
     "the shell that runs the job, then run again"),
    # a lock held elsewhere, or a non-blocking call's "not now": no refused start
    (BlockingIOError(errno.EAGAIN, "Resource temporarily unavailable"), (40, 40), "see the log"),
    (RuntimeError("can't start new thread"), (_UNLIMITED, _UNLIMITED),
     "the system would not start another thread or process: end programs that run many, or check the memory and "
     "the system's thread limit, then run again"),
])
def test_a_step_refused_a_thread_or_process_names_the_processes_limit(capsys, monkeypatch, cause, nproc, said):
    # Its fix (see the log, reinstall the package) failed the same way again.
    import resource

    real = resource.getrlimit
    limits = {resource.RLIMIT_NPROC: nproc, resource.RLIMIT_AS: (_UNLIMITED, _UNLIMITED)}
    monkeypatch.setattr(resource, "getrlimit", lambda which: limits[which] if which in limits else real(which))
    assert sync_failure_fix(capsys, cause) == f"  fix: {said}"


@pytest.mark.parametrize("text, said", [
    # its modes or owners, not the disk: free space and the disk's health were no fix
    ("attempt to write a readonly database",
     "make {ledger} and the -wal and -shm files beside it writable by this user (their mode and owner), then run "
     "again (the ledger keeps what it wrote)"),
    ("disk I/O error",
     "check that {ledger} and the -wal and -shm files beside it can be written (free space, a file size limit, the "
     "disk's health), then run again (the ledger keeps what it wrote)"),
])
def test_a_ledger_the_file_system_refused_names_its_files(tmp_path, text, said):
    class Fatal(Exception):
        error_code = "DATABASE_ERROR"
        recovery_advice = "Run get_db_info() to check database state. Consider restarting the search."

    fatal = Fatal(f"Database write failed after retry: {text}")
    assert ls.fatal_fix(fatal, tmp_path, tmp_path / "x.log") == said.format(ledger=tmp_path / "tracking.db")


def test_a_standin_refused_a_thread_is_not_sent_to_reinstall(tmp_path):
    # The OS refuses the thread for real: its stack does not fit the address space left. The stack's size is
    # set, not the default taken from `ulimit -s` (2 MB when that is unlimited, which 4 MB would hold).
    script = ("import resource, threading\n"
              "threading.stack_size(64 << 20)\n"
              "vm = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize'))\n"
              "resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 20), resource.RLIM_INFINITY))\n"
              "threading.Thread(target=print).start()\n")
    child = ls.StandinProcess(tmp_path / "standin.log", "X", command=[sys.executable, "-c", script])
    with pytest.raises(ls.JobError) as info:
        child.start(timeout=60)
    assert info.value.cause.startswith("the platform stand-in exited before it started (exit code 1): ")
    assert info.value.cause.endswith(" | RuntimeError: can't start new thread")
    assert info.value.fix.startswith(("raise this user's processes limit", "the system would not start another"))
    assert not child.alive()


@pytest.mark.parametrize("soft, hard, said", [
    # At the common default of 1024 the advice was `ulimit -n 1024`: the same limit, failing the same way.
    (1024, 4096, "raise the open-files limit (now 1024), for instance with `ulimit -n 2048` in the shell that "
                 "runs the job, then run again"),
    (4096, 4096, "raise the open-files limit (now 4096, which is also this user's hard limit: an administrator "
                 "can raise it), for instance to 8192, then run again"),
    # past the hard limit ulimit -n is refused: the most this user may set
    (100, 512, "raise the open-files limit (now 100), for instance with `ulimit -n 512` (this user's hard limit) "
               "in the shell that runs the job, then run again"),
])
def test_the_open_files_fix_names_a_limit_above_the_one_that_ran_out(soft, hard, said):
    import resource

    if hard > resource.getrlimit(resource.RLIMIT_NOFILE)[1] != resource.RLIM_INFINITY:
        pytest.skip("this process may not raise its hard open-files limit that far")
    script = ("import errno; from tallowmere.cli import local_search as ls; "
              "print(ls.descriptor_limit_fix(OSError(errno.EMFILE, 'Too many open files')))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          preexec_fn=open_files_limit(soft, hard))
    assert done.returncode == 0, done.stderr
    assert done.stdout == said + "\n"


@pytest.mark.parametrize("text", [
    "sqlite3.OperationalError: Too many open files in system",
    "OSError: [Errno 23] Too many open files in system",
    "OSError: [Errno 23] Too many open files in system; later: [Errno 24] Too many open files",
])
def test_the_system_wide_descriptor_refusal_is_told_by_its_text_too(text):
    said = "the system has no file descriptor left: end programs that hold many files open, then run again"
    assert ls.descriptor_limit_fix(text=text) == said
    assert ls.descriptor_limit_fix(RuntimeError(text)) == said
    assert ls.descriptor_limit_fix(text="[Errno 24] Too many open files").startswith("raise the open-files limit")


@pytest.mark.parametrize("make", ["missing", "directory"])
def test_a_standin_that_cannot_be_executed_is_named_with_its_fix(tmp_path, make):
    program = tmp_path / "python"
    if make == "directory":
        program.mkdir()
    child = ls.StandinProcess(tmp_path / "standin.log", "X", command=[str(program), "-m", "x"])
    with pytest.raises(ls.JobError) as info:
        child.start(timeout=20)
    assert info.value.cause.startswith(f"the platform stand-in could not be started ({program}): [Errno ")
    assert info.value.fix.startswith(f"check that {program} can be run") and child.proc is None


@pytest.mark.parametrize("script", ["import time; time.sleep(60)",
                                    # its output closed, the child runs on: the job waited for its exit
                                    "import os, time; os.close(1); time.sleep(60)"],
                         ids=["silent", "output-closed"])
def test_a_standin_that_stays_silent_times_out_and_is_ended(tmp_path, script):
    child = ls.StandinProcess(tmp_path / "standin.log", "X", command=[sys.executable, "-c", script])
    t0 = time.monotonic()
    with pytest.raises(ls.JobError, match=r"did not start within 1 s"):
        child.start(timeout=1.0)
    assert time.monotonic() - t0 < 15 and not child.alive()


def test_the_real_standin_child_starts_on_loopback_and_stops_on_sigterm(tmp_path):
    child = ls.StandinProcess(tmp_path / "standin.log", "LOCAL-TEST")
    info = child.start()
    try:
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+", info["api_url"]) and info["invite_code"] == "LOCAL-TEST"
        assert os.getpgid(child.pid) != os.getpgid(0)  # its own session: the terminal's Ctrl-C reaches only the job
        assert (pathlib.Path(info["dir"]) / "manifest.json").exists()
    finally:
        assert child.stop() == 0
    assert not child.alive() and not pathlib.Path(info["dir"]).exists()  # the child removed its era


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the child's /proc entries")
def test_the_standin_child_gets_its_invite_code_in_its_environment_not_its_command_line(tmp_path):
    # Any user's `ps` shows a command line; a process's environment only its owner reads.
    child = ls.StandinProcess(tmp_path / "standin.log", "LOCAL-S3CR3T-INVITE")
    info = child.start()
    try:
        cmdline = pathlib.Path(f"/proc/{child.pid}/cmdline").read_bytes()
        environ = pathlib.Path(f"/proc/{child.pid}/environ").read_bytes().split(b"\0")
        assert b"S3CR3T" not in cmdline and b"--invite-code" not in cmdline
        assert f"{ls.STANDIN_INVITE_CODE_ENV}=LOCAL-S3CR3T-INVITE".encode() in environ
        assert info["invite_code"] == "LOCAL-S3CR3T-INVITE"
        assert ls.STANDIN_INVITE_CODE_ENV not in os.environ  # set for the child alone
    finally:
        assert child.stop() == 0


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal is Linux's")
def test_a_killed_job_takes_its_standin_along(tmp_path):
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(tmp_path / "job"))
    out = ""
    while "stand-in pid" not in out:
        line = proc.stdout.readline()
        assert line, out + proc.stderr.read()
        out += line
    pid = standin_pid(out)
    proc.kill()
    proc.wait(30)
    deadline = time.monotonic() + 30
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert gone(pid)


@pytest.fixture()
def onboarding_state():
    """Registration in this process changes onboarding's configuration and the
    active wallet; both are put back afterwards."""
    from tallowmere import auth
    from tallowmere import bot_enrolment as enrol

    config, saved = enrol._config, dict(enrol._config)
    am, active = enrol._auth_manager, auth.get_active_auth_manager()
    yield
    enrol._config = config
    config.clear()
    config.update(saved)
    enrol._auth_manager = am
    auth._set_active_auth_manager(active)


def test_a_failed_sync_names_the_cause_and_the_fix(tmp_path, monkeypatch, onboarding_state):
    from tallowmere._platform_standin import PlatformState, StandinServer, build_fixture_era

    era = build_fixture_era(tmp_path / "era", T=40, N=5)
    state = PlatformState(invite_codes=["LOCAL-TEST"])
    state.publish_era(era)
    state.add_fault("/tallowmere/releases/*", server="store", status=500)
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        data_dir = tmp_path / "job"
        data_dir.mkdir()
        _, am = ls.register_wallet(data_dir, server.api_url, "LOCAL-TEST")
        with pytest.raises(ls.JobError) as info:
            ls.sync_era(data_dir, server.api_url, am, interval=0.2)
    assert info.value.cause.startswith("the era sync failed: ")
    assert "run again" in info.value.fix and not (data_dir / "manifest.json").exists()


def test_a_data_directory_of_another_era_is_named_with_a_fix_that_works(tmp_path, monkeypatch, onboarding_state):
    """The sync never moves a data directory to another era, so the fix line's
    "run again" failed the same way every time."""
    from tallowmere._platform_standin import PlatformState, StandinServer, build_fixture_era
    from tallowmere.sync import SyncManager

    data_dir = tmp_path / "job"
    data_dir.mkdir()
    manifest = data_dir / "manifest.json"

    def sync_from(era_id: int) -> None:
        state = PlatformState(invite_codes=["LOCAL-TEST"])
        state.publish_era(build_fixture_era(tmp_path / f"era-{era_id}", era_id=era_id, T=40, N=5))
        with StandinServer(state) as server:
            monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
            _, am = ls.register_wallet(data_dir, server.api_url, "LOCAL-TEST")
            try:
                ls.sync_era(data_dir, server.api_url, am, interval=0.2)
            finally:
                SyncManager._evict(str(data_dir))  # each run is a process of its own

    sync_from(2)
    with pytest.raises(ls.JobError) as refused:
        sync_from(1)
    assert refused.value.cause == "the era sync failed: EraError: Era mismatch: local era_id=2, server era_id=1"
    assert refused.value.fix == (f"pass another --data-dir: {data_dir} holds the data of era 2; or remove {manifest} "
                                 "to sync era 1 into it (its ledger keeps the earlier rows), then run again")
    manifest.unlink()  # the fix, followed, works
    sync_from(1)
    assert json.loads(manifest.read_text())["era_id"] == 1


def test_the_null_era_after_the_planted_one_is_synced_over_it_and_back(tmp_path, monkeypatch, onboarding_state, capsys):
    """The two share the era id and the manifest version, which is all the sync
    compares before it keeps a data directory's copy: a run with --null-era
    over a directory synced with the planted era searched the planted files."""
    from tallowmere._platform_standin import PlatformState, StandinServer, build_fixture_era
    from tallowmere.sync import SyncManager

    data_dir = tmp_path / "job"
    data_dir.mkdir()
    seen = set()
    for planted in (True, False, True):
        era = build_fixture_era(tmp_path / f"era-{planted}", T=40, N=5, planted=planted)
        returns = era.feature_path(era.returns_feature)
        state = PlatformState(invite_codes=["LOCAL-TEST"])
        state.publish_era(era)
        with StandinServer(state) as server:
            monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
            _, am = ls.register_wallet(data_dir, server.api_url, "LOCAL-TEST")
            try:
                ls.sync_era(data_dir, server.api_url, am, interval=0.2)
            finally:
                SyncManager._evict(str(data_dir))  # each run is a process of its own
        held = json.loads((data_dir / "manifest.json").read_text())
        assert held["files"][returns]["sha256"] == era.files[returns].sha256
        assert hashlib.sha256((data_dir / returns).read_bytes()).hexdigest() == era.files[returns].sha256
        seen.add(era.files[returns].sha256)
    assert len(seen) == 2  # the planted returns are not the null era's
    assert capsys.readouterr().out.count("than the platform serves (the planted and the null era share both") == 2


def test_a_thread_that_ends_just_after_the_stop_is_not_counted_as_left():
    """The ledger's writer ends on its own a moment after the search stops."""
    ending, never = threading.Event(), threading.Event()
    threads = [threading.Thread(target=ending.wait, name="ends-soon"),
               threading.Thread(target=never.wait, name="runs-on", daemon=True)]
    for t in threads:
        t.start()
    timer = threading.Timer(0.05, ending.set)
    timer.start()
    try:
        left = ls._threads_left(ls.LEFT_THREAD_GRACE)
        assert "runs-on" in left and "ends-soon" not in left
    finally:
        never.set()
        for t in (*threads, timer):
            t.join()


def test_a_native_thread_that_logged_is_not_joined():
    """A thread started outside the threading module that logs a record (a
    warning the job's log captures) is listed as a dummy, which cannot be joined."""
    import _thread

    logged, release, ended = threading.Event(), threading.Event(), threading.Event()

    def native():
        logging.getLogger("tallowmere.test").warning("from a native thread")
        logged.set()
        release.wait()
        # Python 3.12 keeps a dummy entry after its thread ends: later tests count threads.
        with threading._active_limbo_lock:
            threading._active.pop(threading.get_ident(), None)
        ended.set()

    _thread.start_new_thread(native, ())
    try:
        assert logged.wait(30)
        dummy = [t.name for t in threading.enumerate() if isinstance(t, threading._DummyThread)]
        assert dummy and not set(dummy) & set(ls._threads_left(0.05))
    finally:
        release.set()
        ended.wait(30)


def test_progress_lines_count_this_run_only():
    status = qb.SearchStatus(running=True, total_evaluated=130, elapsed_seconds=4.04, submission_queued=2,
                             submission_retrying=1, submission_accepted=3, errors=["a"], crash_count=1)
    p = ls.progress_from(status, 100, {"recorded": 25, "passed": 6, "submitted": 4})
    assert p.line() == "  [   4.0s] evaluated 30  passed 6  queued 3  submitted 4  accepted 3  errors 2"


def test_the_final_poll_records_a_verdict_as_the_searchs_polling_does(tmp_path, monkeypatch):
    """The usefulness analysis reads the ledger's useful flag: a found or
    rejected submission is of unknown usefulness, whichever poll finalised it;
    the service's metrics reach the evaluation row."""
    from tallowmere.quest_ledger import BacktestStats, SearchTracker
    from tallowmere.submit import SubmissionStatus

    verdicts = {"s_found": ("found", None), "s_rej": ("is_rejected", "low_sharpe"), "s_use": ("useful", None),
                "s_not": ("not_useful", None)}
    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    tracker = SearchTracker(str(tmp_path))
    try:
        for sid in verdicts:
            eid = tracker.record_signal_evaluation({"type": "feature", "node": "close"}, BacktestStats(sharpe=1.5), 1,
                                                   True, "u1", {"window": 20}, "p1")
            tracker.record_submission(eid, "signal", sid, 1)

        def poll(sid):
            status, failure = verdicts[sid]
            return SubmissionStatus(sid, status, {"sharpe": 1.5}, None, failure, is_correlation=0.25, is_pnl_mi=0.5,
                                    failure_reason=failure)

        subs = [{"submission_id": sid} for sid in verdicts]
        assert ls.final_poll(subs, poll, tracker=tracker, pause=0.0) == 0
        got = {r[0]: r[1:] for r in tracker._conn.execute(
            "SELECT s.submission_id, s.status, s.useful_flag, s.finalized_at IS NOT NULL, e.is_correlation, "
            "e.failure_reason FROM submission_status s JOIN signal_evaluations e ON e.eval_id = s.eval_id")}
    finally:
        tracker.close()
    assert got == {"s_found": ("found", None, 1, 0.25, None), "s_rej": ("is_rejected", None, 1, 0.25, "low_sharpe"),
                   "s_use": ("useful", 1, 1, 0.25, None), "s_not": ("not_useful", 0, 1, 0.25, None)}


def test_progress_queued_counts_the_submissions_waiting_in_the_ledger(tmp_path, monkeypatch):
    """A submission the service put off stays in the ledger's queue, one due
    again in its retry table: the search's in-memory counters show neither."""
    from tallowmere.quest_ledger import BacktestStats, SearchTracker

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    tracker = SearchTracker(str(tmp_path))
    try:
        view = ls.LedgerView(tmp_path / "tracking.db")
        graph = {"type": "feature", "node": "close"}
        eid = tracker.record_signal_evaluation(graph, BacktestStats(sharpe=1.5), 1, True, "u1", {"window": 20}, "p1")
        tracker.enqueue_submission(eid, "signal", '{"signal_pool_id": "p1"}', 1)
        tracker.enqueue_retry(eid, "signal", '{"signal_pool_id": "p1"}', 1, "unauthorized")
        tracker._conn.commit()
        counts = view.counts()
    finally:
        tracker.close()
    assert counts == {"recorded": 1, "passed": 1, "submitted": 0, "accepted": 0, "queued": 2}
    status = qb.SearchStatus(running=True, total_evaluated=1, submission_queued=0, submission_retrying=0)
    assert ls.progress_from(status, 0, counts).queued == 2


def test_progress_figures_are_of_one_moment(tmp_path, monkeypatch):
    """A pass and its submission recorded while the view reads: its figures
    must not count the submission without the pass (submitted > passed)."""
    from tallowmere.quest_ledger import BacktestStats, SearchTracker

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    tracker = SearchTracker(str(tmp_path))
    try:
        view = ls.LedgerView(tmp_path / "tracking.db")
        connect = view._connect

        class Between:
            """The view's connection; the writer records once its first count is read."""

            def __init__(self):
                self.conn, self.reads = connect(), 0

            def execute(self, sql, *args):
                cur = self.conn.execute(sql, *args)
                if sql.lstrip().upper().startswith("SELECT"):
                    self.reads += 1
                    if self.reads == 1:
                        cur = iter([cur.fetchone()])
                        eid = tracker.record_signal_evaluation({"type": "feature", "node": "close"},
                                                               BacktestStats(sharpe=1.5), 1, True, "u1",
                                                               {"window": 20}, "p1")
                        tracker.record_submission(eid, "signal", "s1", 1)
                        return type("Cur", (), {"fetchone": lambda _self, c=cur: next(c)})()
                return cur

            def close(self):
                self.conn.close()

        monkeypatch.setattr(view, "_connect", Between)
        counts = view.counts()
    finally:
        tracker.close()
    assert (counts["passed"], counts["submitted"]) == (0, 0)


def test_a_ledger_view_keeps_no_connection_to_the_ledger_open(tmp_path, monkeypatch):
    """The view's first read was made in a `with` block, which commits but
    never closes: the connection held the ledger open until a collection."""
    import gc

    from tallowmere.quest_ledger import SearchTracker

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    SearchTracker(str(tmp_path)).close()
    ledger = str(tmp_path / "tracking.db")

    def held():
        return [fd for fd in os.listdir("/proc/self/fd")
                if os.path.exists(f"/proc/self/fd/{fd}") and os.path.realpath(f"/proc/self/fd/{fd}") == ledger]

    gc.disable()
    try:
        before = held()
        ls.LedgerView(tmp_path / "tracking.db")
        after = held()
    finally:
        gc.enable()
    assert after == before == []


def test_progress_accepted_counts_this_runs_submissions_only(tmp_path, monkeypatch):
    """The search counts every verdict it polls as accepted, also one of a
    submission an earlier run left pending; the line is about this run."""
    from tallowmere.quest_ledger import BacktestStats, SearchTracker

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    tracker = SearchTracker(str(tmp_path))
    try:
        def submit(sid):
            eid = tracker.record_signal_evaluation({"type": "feature", "node": "close"}, BacktestStats(sharpe=1.5), 1,
                                                   True, "u1", {"window": 20}, "p1")
            tracker.record_submission(eid, "signal", sid, 1)

        submit("earlier")
        view = ls.LedgerView(tmp_path / "tracking.db")
        for sid in ("mine_1", "mine_2", "mine_3"):
            submit(sid)
        for sid, status in (("earlier", "found"), ("mine_1", "useful"), ("mine_2", "is_rejected")):
            tracker.update_submission_status(sid, status)
        counts = view.counts()
    finally:
        tracker.close()
    assert (counts["submitted"], counts["accepted"]) == (3, 1)
    status = qb.SearchStatus(running=True, total_evaluated=4, submission_accepted=2)
    assert ls.progress_from(status, 1, counts).accepted == 1


@pytest.mark.parametrize("errors, crashes, counted", [
    # one background failure: its line and its place in the crash count are one error
    (["polling update_submission_status failed (ValueError): status must be one of [...], got 'bogus'"], 1, 1),
    (["submission payload_json decode failed (json.JSONDecodeError): Expecting value: line 1",
      "submission thread restart failed (RuntimeError): submission_thread exited"], 2, 2),
    # a template crash is in the crash count only; a rejection or failed poll in the lines only
    ([], 3, 3),
    (["submission 404: not_here", "poll failed: timed out", "submission failed: missing submission_id"], 0, 3),
    (["polling loop failed (OSError): boom", "poll 404: sub_1 not_found"], 2, 3),
])
def test_progress_errors_count_each_failure_once(errors, crashes, counted):
    status = qb.SearchStatus(running=True, errors=errors, crash_count=crashes)
    assert ls.progress_from(status, 0, {}).errors == counted


@pytest.mark.parametrize("outcome, code, stderr", [
    (ls.Outcome(ls.Progress(evaluated=3), []), 0, ""),
    (ls.Outcome(ls.Progress(evaluated=3), [], interrupted=True), ls.EXIT_INTERRUPTED, ""),
    (ls.Outcome(ls.Progress(evaluated=3), [], interrupted=True, stop_signal=signal.SIGTERM), 143, ""),
    # submissions the service would not take: the search backed off with them still queued
    (ls.Outcome(ls.Progress(evaluated=3, passed=2, queued=2), [], backoff=True), 1,
     "error: 2 submission(s) were not sent: the last attempt failed and the search backed off\n"),
    (ls.Outcome(ls.Progress(evaluated=3, passed=2, queued=2), []), 0, ""),  # the budget ended before they went
    (ls.Outcome(ls.Progress(evaluated=3), [], backoff=True), 0, ""),  # sent in the end
    (ls.Outcome(ls.Progress(elapsed=20.2), []), 1,
     "error: no expression was evaluated in 20 s; last error logged: AttributeError: no SearchContext\n"),
    (ls.Outcome(ls.Progress(evaluated=3), [],
                fatal=qb.SearchError("DATABASE_ERROR", "Run get_db_info() then retry.", "ledger write failed",
                                     qb.SearchStatus())), 1,
     "error: the search stopped with a fatal error: DATABASE_ERROR: ledger write failed\n"
     "  fix: Run get_db_info() then retry.\n"),
])
def test_exit_status_names_the_cause_and_the_fix(tmp_path, capsys, outcome, code, stderr):
    log_path = tmp_path / "local-search.log"
    log_path.write_text("x ERROR tallowmere.quest_blueprints: worker_loop_crashed\nTraceback (most recent call "
                        "last):\n  File \"w.py\"\nAttributeError: no SearchContext\n")
    assert ls.exit_status(outcome, log_path) == code
    err = capsys.readouterr().err
    assert err.startswith(stderr) if stderr else err == ""


def test_summary_lists_found_signals_with_their_expression(tmp_path, capsys):
    graph = {"type": "rotation", "node": "longitudinal_zscore",
             "children": [{"type": "feature", "node": "feature_basis_perp_3f08ad"}, {"type": "int", "node": 20}]}
    subs = [{"submission_id": "sub_1", "status": "useful", "graph": graph, "sharpe": 1.5},
            {"submission_id": "sub_2", "status": "is_rejected", "graph": graph, "sharpe": 0.2},
            {"submission_id": "sub_3", "status": "found", "graph": {"root": graph}, "sharpe": 2.25}]
    subs[2]["graph"] = ls._load_graph(json.dumps({"root": graph}))
    subs.append({"submission_id": "sub_4", "status": "useful", "sharpe": 0.9,
                 "graph": {"type": "rotation", "node": "x", "children": [{"type": "feature", "node": "y"}]}})
    out = ls.Outcome(ls.Progress(elapsed=20.0, evaluated=40, passed=5), subs)
    ls.print_summary(out, data_dir=tmp_path, era_id=1, db_path=str(tmp_path / "tracking.db"), db_info=None,
                     log_path=tmp_path / "l.log", argv_hint="tallowmere local search")
    text = capsys.readouterr().out
    expr = ls.graph_text(graph)
    assert expr == "longitudinal_zscore(feature_basis_perp_3f08ad, 20)"
    assert (f"    sub_3  found   IS  2.25  OOS     ?  {expr}  (submitted 2 times)\n"
            "    sub_4  useful  IS  0.90  OOS     ?  x(y)\n") in text
    assert "  signals found 3 of 4 submissions (75%; 2 distinct expressions, best in-sample sharpe first)\n" in text
    assert "  other submissions: 1 is_rejected\n" in text
    assert "  submitted     4\n" in text and f"  ledger        {tmp_path / 'tracking.db'}\n" in text
    assert f"serve --data-dir {tmp_path}   (the GUI's routes on 127.0.0.1)\n" in text
    # Measured on the era: out-of-sample figures, the effect tracked, ordered out of sample.
    figures = {expr: SignalFigures(2.25, 1.1, "sector_basis", 0.81), "x(y)": SignalFigures(0.9, 2.0, "decoy", 0.1)}
    ls.print_summary(out, data_dir=tmp_path, era_id=1, db_path="db", db_info=None, log_path=tmp_path / "l.log",
                     argv_hint="x", figures=figures, tracked=(["sector_basis"], ["sector_basis", "other"]))
    text = capsys.readouterr().out
    assert ("    sub_4  useful  IS  0.90  OOS  2.00  tracks decoy 0.10  x(y)\n"
            f"    sub_3  found   IS  2.25  OOS  1.10  tracks sector_basis 0.81  {expr}  (submitted 2 times)\n") in text
    assert "best out-of-sample sharpe first)" in text
    assert "  planted effects tracked 1 of 2 (daily PnL correlation >= 0.5): sector_basis\n" in text


def test_summary_of_a_graph_nested_past_the_json_depth():
    # A stored graph deeper than the parser or encoder goes raised RecursionError
    # (not a ValueError) out of the summary.
    assert ls._load_graph("[" * 100_000 + "]" * 100_000) is None
    graph = {"type": "feature", "node": "a"}
    for _ in range(100_000):
        graph = {"type": "rotation", "node": "f", "children": [graph]}
    assert ls.graph_text(graph) == "(graph not readable)"
    assert ls.graph_text({"type": "rotation", "node": "f", "children": [{1, 2}]}) == "(graph not readable)"


@pytest.mark.parametrize("backoff, line", [
    (True, "  not sent      3 submission(s) wait in the ledger's queue; the last attempt to send one failed and the "
           "search backed off (the next run sends them)\n"),
    (False, "  not sent      3 submission(s) wait in the ledger's queue (the next run sends them)\n"),
])
def test_summary_names_the_submissions_not_sent(tmp_path, capsys, backoff, line):
    out = ls.Outcome(ls.Progress(elapsed=5.0, evaluated=9, passed=3, queued=3), [], backoff=backoff)
    ls.print_summary(out, data_dir=tmp_path, era_id=1, db_path="t.db", db_info=None, log_path=tmp_path / "l.log",
                     argv_hint="x")
    assert line in capsys.readouterr().out


def test_summary_explains_unknown_submissions_and_other_errors(tmp_path, capsys):
    errors = ["poll 404: sub_a not_found", "poll 404: sub_b not_found", "submit failed: 503"]
    earlier = [{"submission_id": "sub_c", "status": "useful"}, {"submission_id": "sub_d", "status": "found"},
               {"submission_id": "sub_e", "status": "pending", "unknown": True}]
    out = ls.Outcome(ls.Progress(elapsed=5.0, evaluated=9, errors=3), [], errors=errors, earlier=earlier)
    ls.print_summary(out, data_dir=tmp_path, era_id=1, db_path="t.db", db_info=None, log_path=tmp_path / "l.log",
                     argv_hint="x")
    text = capsys.readouterr().out
    assert "  earlier runs  3 submission(s) they left pending, polled now: 1 found, 1 unknown, 1 useful\n" in text
    assert ("  unknown       3 submission(s) the signal service does not know (it answered 404 to their polls): "
            "sub_a, sub_b, sub_e; the search records those as is_rejected / not_found\n") in text
    assert f"  errors        1 other error(s) of the search, the last: submit failed: 503 (see {tmp_path / 'l.log'})\n" \
        in text


def test_summary_gives_the_ledgers_size_with_the_rows_still_in_its_write_ahead_log(tmp_path, capsys):
    """Until a checkpoint the run's rows are in tracking.db-wal: the file alone read 0.0 MB."""
    import types

    db = tmp_path / "tracking.db"
    conn = sqlite3.connect(db)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA wal_autocheckpoint=0")
    conn.execute("CREATE TABLE t (x BLOB)")
    with conn:
        conn.executemany("INSERT INTO t VALUES (?)", [(b"x" * 1000,)] * 400)
    try:
        size = conn.execute("PRAGMA page_count").fetchone()[0] * conn.execute("PRAGMA page_size").fetchone()[0]
        main_bytes = db.stat().st_size
        assert size > 400_000 > main_bytes and (tmp_path / "tracking.db-wal").stat().st_size > 400_000
        info = types.SimpleNamespace(signal_evaluation_count=400, signal_passed_count=3, file_size_bytes=main_bytes)
        ls.print_summary(ls.Outcome(ls.Progress(), []), data_dir=tmp_path, era_id=1, db_path=str(db), db_info=info,
                         log_path=tmp_path / "l.log", argv_hint="x")
    finally:
        conn.close()
    assert f"  400 signal evaluations in all, 3 passed, {size / 1e6:.1f} MB\n" in capsys.readouterr().out


@pytest.mark.parametrize("name", ["with space", "it's", 'say "hi" $HOME', "50% ?a#b&c", "é 日本", "emoji 😀",
                                  "back\\slash"])
def test_summary_commands_paste_into_a_shell(tmp_path, capsys, monkeypatch, name):
    """The printed commands keep a data directory (and interpreter) with spaces
    or quotes as one word, and the -c program names that very directory."""
    import ast
    import shlex

    data_dir = tmp_path / name
    exe = str(tmp_path / "my env" / "python")
    monkeypatch.setattr(sys, "executable", exe)
    monkeypatch.setattr(sys, "argv", ["-m"])
    args = build_parser().parse_args(["local", "search", "--seconds", "5", "--data-dir", str(data_dir)])
    hint = ls.rerun_hint(args, data_dir)
    db = data_dir / "tracking.db"
    ls.print_summary(ls.Outcome(ls.Progress(), []), data_dir=data_dir, era_id=1, db_path=str(db), db_info=None,
                     log_path=tmp_path / "l.log", argv_hint=hint)
    out = capsys.readouterr().out.splitlines()
    lines = {line.split(":", 1)[0]: line.split(":", 1)[1] for line in out if line.startswith(("Run ", "Serve ", "Inspect "))}
    lines[""] = out[out.index(next(line for line in out if line.startswith("Inspect "))) + 1]
    assert shlex.split(lines["Run again"]) == [exe, "-m", "tallowmere.cli", "local", "search", "--seconds", "5",
                                               "--jobs", "2", "--data-dir", str(data_dir)]
    assert shlex.split(lines["Serve its era"].split("   (")[0]) == [exe, "-m", "tallowmere.cli", "serve",
                                                                    "--data-dir", str(data_dir)]
    assert shlex.split(lines["Inspect ledger"])[:4] == [exe, "-m", "sqlite3", str(db)]
    py, flag, program = shlex.split(lines[""])
    assert (py, flag) == (exe, "-c")
    call = next(n for n in ast.walk(ast.parse(program)) if isinstance(n, ast.Call) and n.keywords)
    assert ast.literal_eval(call.keywords[0].value) == str(data_dir)


def test_the_printed_ledger_command_reads_this_ledger_whatever_the_shell_names(tmp_path, capsys, monkeypatch):
    """The job ignores TALLOWMERE_DB_URL, but the get_db_info() command it prints read it: pasted into the shell
    that set it, the command opened that PostgreSQL database (here: nobody listens) instead of the job's ledger."""
    import shlex

    data_dir = tmp_path / "data"
    data_dir.mkdir()
    ls.print_summary(ls.Outcome(ls.Progress(), []), data_dir=data_dir, era_id=1, db_path=str(data_dir / "tracking.db"),
                     db_info=None, log_path=tmp_path / "l.log", argv_hint="")
    out = capsys.readouterr().out.splitlines()
    command = shlex.split(out[out.index(next(line for line in out if line.startswith("Inspect "))) + 1])
    env = dict(os.environ, TALLOWMERE_DB_URL="postgresql://nobody@127.0.0.1:1/none",
               PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("DatabaseInfo(file_size_bytes=") and (data_dir / "tracking.db").is_file()


def test_the_final_poll_ends_at_its_budget_while_a_poll_hangs():
    """A poll's own bound is the signal client's (a whole request of minutes against a service that trickles
    its answer): the last poll waited for every poll in flight, far past its 30 s. What has not answered by
    the budget keeps its last status, counted as not polled."""
    from tallowmere.submit import SubmissionStatus

    release, asked = threading.Event(), threading.Event()

    def poll(sid):
        if sid == "slow":
            asked.set()
            release.wait()
        return SubmissionStatus(sid, "found", {}, None, None)

    subs = [{"submission_id": "slow", "status": "pending"}] + [{"submission_id": f"s{i}"} for i in range(3)]
    got = []
    try:
        runner = threading.Thread(target=lambda: got.append(ls.final_poll(subs, poll, pause=0, budget=0.5)),
                                  daemon=True)
        runner.start()
        runner.join(60)
        assert not runner.is_alive(), "the final poll outlived its budget"
    finally:
        release.set()
    assert asked.is_set() and got == [1]
    assert subs[0]["status"] == "pending" and subs[0]["poll_error"] == "out of time"
    assert [s["status"] for s in subs[1:]] == ["found"] * 3


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
@pytest.mark.parametrize("when, slow_status, unpolled_line", [
    # said "stopping" and went on polling for up to its whole budget
    ("poll", "pending", "  1 submission(s) not polled before the stop keep their last status"),
    # a stop asked for during the search still has the poll wait for its verdicts
    ("search", "found", None),
])
def test_a_stop_signal_during_the_final_poll_ends_it_and_keeps_what_was_answered(capsys, when, slow_status,
                                                                                unpolled_line):
    from tallowmere.submit import SubmissionStatus

    release, asked = threading.Event(), threading.Event()

    answered = []

    def poll(sid):
        if sid == "slow":
            asked.set()
            release.wait(60)
        else:
            answered.append(sid)
        return SubmissionStatus(sid, "found", {}, None, None)

    def signal_once_asked():
        asked.wait(60)
        if when == "poll":
            # Once the three quick polls have answered and handed their answers
            # back (their poll threads ended): only the slow one is left waiting.
            bound = time.monotonic() + 60
            while time.monotonic() < bound and (len(answered) < 3 or sum(
                    t.name.startswith("local-search-poll_") for t in threading.enumerate()) > 1):
                time.sleep(0.005)
            os.kill(os.getpid(), signal.SIGTERM)
        else:
            time.sleep(0.5)
            release.set()

    class Handle:
        signalled = False

        def status(self):
            if when == "search" and not self.signalled:
                self.signalled = True
                os.kill(os.getpid(), signal.SIGTERM)
            return qb.SearchStatus(running=True, total_evaluated=4, elapsed_seconds=2.0)

        def stop(self, join_timeout=None):
            pass

    class Ledger:
        def counts(self):
            return {"recorded": 4, "passed": 4, "submitted": 4}

        def submissions(self, earlier_pending=False):
            return [] if earlier_pending else \
                [{"submission_id": "slow", "status": "pending"}] + [{"submission_id": f"s{i}"} for i in range(3)]

    fake_qb = type("qb", (), {"search": staticmethod(lambda template, jobs: Handle()), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": staticmethod(poll)})
    threading.Thread(target=signal_once_asked, daemon=True).start()
    try:
        out = ls.run_search_phase(fake_qb, object(), Ledger(), 1.0, 1, interval=0.0)
    finally:
        release.set()
    assert out.interrupted and out.stop_signal == signal.SIGTERM
    assert [s["status"] for s in out.submissions] == [slow_status] + ["found"] * 3
    lines = capsys.readouterr().out.splitlines()
    assert (unpolled_line in lines) if unpolled_line else not any("not polled" in line for line in lines)


def test_final_poll_marks_what_the_service_does_not_know():
    class Refused(Exception):
        status_code = 404

    def poll(sid):
        raise Refused("not_found")

    subs = [{"submission_id": "sub_x"}]
    assert ls.final_poll(subs, poll, pause=0) == 0
    assert subs[0]["unknown"] is True and subs[0]["poll_error"] == "Refused: not_found"


@pytest.fixture()
def root_logging():
    root = logging.getLogger()
    saved = root.handlers[:], root.level
    yield root
    for h in root.handlers[:]:
        root.removeHandler(h)
        h.close()
    root.handlers[:], root.level = saved[0], saved[1]


def test_a_later_run_in_the_process_closes_the_earlier_runs_log(tmp_path, root_logging):
    ls.configure_logging(tmp_path)
    (earlier,) = root_logging.handlers
    other = logging.NullHandler()  # a handler the job did not make is only taken off
    root_logging.addHandler(other)
    ls.configure_logging(tmp_path)
    assert earlier.stream is None
    assert earlier not in root_logging.handlers and other not in root_logging.handlers


def test_each_run_writes_its_own_log_without_http_request_lines(tmp_path, root_logging):
    for run in range(ls.LOG_KEEP + 2):
        path = ls.configure_logging(tmp_path)
        logging.getLogger("tallowmere.x").info("run %d", run)
        logging.getLogger("httpx").info('HTTP Request: GET http://127.0.0.1/x "HTTP/1.1 200 OK"')
        logging.getLogger("httpx").warning("a warning stays")
    root_logging.setLevel(logging.DEBUG)
    logging.getLogger("httpx").info("kept at debug level")
    for h in root_logging.handlers:
        h.flush()
    last = ls.LOG_KEEP + 1
    assert path.read_text().splitlines()[0].endswith(f"INFO tallowmere.x: run {last}")
    assert "HTTP Request" not in path.read_text() and "WARNING httpx: a warning stays" in path.read_text()
    assert "DEBUG httpx: kept at debug level" in path.read_text()
    kept = sorted(p.name for p in tmp_path.iterdir())
    assert kept == [ls.LOG_FILE] + [f"{ls.LOG_FILE}.{i}" for i in range(1, ls.LOG_KEEP + 1)]
    for i in range(1, ls.LOG_KEEP + 1):  # .1 is the run before the last
        assert f"run {last - i}" in (tmp_path / f"{ls.LOG_FILE}.{i}").read_text()


def _log_into_a_file_that_cannot_grow(data_dir):
    import io

    from disk_kit import limit_file_size

    path = ls.configure_logging(data_dir)
    limit_file_size(1)
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        for n in range(3):
            logging.getLogger("tallowmere.x").warning("line %d %s", n, "x" * 100)
    return str(path), err.getvalue()


def test_a_log_that_cannot_be_written_is_said_once_not_with_a_traceback_per_line(tmp_path):
    # On a full disk every log line printed the logging module's traceback
    # ("--- Logging error ---") on the job's terminal.
    from child_kit import run_in_child

    path, err = run_in_child(_log_into_a_file_that_cannot_grow, tmp_path, drop=False)
    assert "Traceback" not in err and "Logging error" not in err
    assert err.splitlines() == [f"note: the log {path} cannot be written ([Errno 27] File too large); "
                                "the job goes on without it"]


@pytest.mark.parametrize("make, said", [
    ("loop", "Symlink loop from "),
    ("not utf-8", "its path is not UTF-8 text"),
])
def test_a_data_directory_path_the_job_cannot_use_is_refused_before_it_starts(tmp_path, make, said):
    """A link loop, or a name whose bytes are no UTF-8 (the era runtime cannot
    load its modules from it, after a whole sync), is refused up front."""
    if make == "loop":
        (tmp_path / "loop").symlink_to(tmp_path / "loop")
        data_dir = str(tmp_path / "loop" / "job")
    else:
        data_dir = os.fsdecode(os.fsencode(str(tmp_path)) + b"/job\xff")
    proc = start_job(tmp_path, "--data-dir", data_dir, "--seconds", "1")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and "starting the platform stand-in" not in out, out + err
    assert "Traceback" not in err and err.startswith("error: cannot use the data directory ") and said in err
    assert sorted(p.name for p in tmp_path.iterdir()) == (["loop"] if make == "loop" else [])


@pytest.mark.parametrize("name, make", [(ls.LOCK_FILE, "link"), (ls.LOCK_FILE, "dangling link"), (ls.LOCK_FILE, "fifo"),
                                        (ls.STANDIN_LOG_FILE, "link"), (ls.STANDIN_LOG_FILE, "dangling link"),
                                        (ls.STANDIN_SUBMISSIONS_FILE, "link"),
                                        (ls.STANDIN_SUBMISSIONS_FILE, "dangling link")])
def test_a_job_file_planted_in_the_data_directory_is_refused_not_followed(tmp_path, name, make):
    """The lock, the stand-in's log and its submissions are made in a
    directory that may be shared: a link planted there would have the job (or
    the stand-in) write what it points at, a FIFO would block the job."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    victim = tmp_path / "victim.txt"
    if make == "fifo":
        os.mkfifo(data_dir / name)
    else:
        if make == "link":
            victim.write_text("precious\n")
        (data_dir / name).symlink_to(victim)
    with pytest.raises(ls.JobError) as info:
        if name == ls.LOCK_FILE:
            ls.hold_data_dir(data_dir)
        elif name == ls.STANDIN_SUBMISSIONS_FILE:
            ls.check_submissions_file(data_dir / name)
        else:
            ls.StandinProcess(data_dir / name, "X", command=[sys.executable, "-c", "print('{}')"]).start(timeout=20)
    assert info.value.cause == f"{data_dir / name} is not a regular file (a link, a directory, a FIFO or a device)"
    assert info.value.fix == "move it aside: the job makes its own file there"
    assert victim.read_text() == "precious\n" if make == "link" else not victim.exists()


@needs_search
def test_a_standin_that_dies_mid_search_ends_the_search_and_fails_the_job(tmp_path):
    """The signal service gone: the search stops at the next progress line, no
    poll is waited for, and the summary and the exit status say what happened."""
    data_dir = tmp_path / "job"
    (tmp_path / "tmp").mkdir()
    proc = start_job(tmp_path, "--seconds", "120", "--data-dir", str(data_dir), tmpdir=tmp_path / "tmp")
    lines = read_until(proc, is_progress)
    child = standin_pid("".join(lines))
    assert sorted(p.name[:-8] for p in (tmp_path / "tmp").iterdir()) == \
        sorted(f"{prefix}{child}-" for prefix in ls.STANDIN_TEMP_PREFIXES.values())
    os.kill(child, signal.SIGKILL)
    try:
        rest, err = proc.communicate(timeout=90)
    except subprocess.TimeoutExpired:  # a job that searches on leaves no process behind
        proc.kill()
        raise
    out = "".join(lines) + rest
    assert proc.returncode == 1, out + err
    assert float(summary_value(out, "searched").split()[0]) < 120  # ended by the loss, not by its --seconds
    assert re.search(r"^  the platform stand-in has exited \(exit code -9\): \d+ submission\(s\) not polled", out, re.M)
    assert summary_value(out, "stand-in") == \
        "exited during the search (exit code -9): the statuses above are the last it answered"
    assert err.splitlines() == [
        "error: the platform stand-in exited during the search (exit code -9); its submissions were not all answered",
        f"  fix: see {data_dir / ls.STANDIN_LOG_FILE}, then run again (the next run polls the submissions this one "
        "left pending)"]
    assert not list((tmp_path / "tmp").iterdir())  # the era the killed child could not remove


# The stand-in killed while it builds its era: the build writes a file into the
# era directory, then the child kills itself.
_STANDIN_KILLED_IN_ITS_BUILD = """
import os, signal, sys
import tallowmere._platform_standin.__main__ as standin

def build(root, **kwargs):
    with open(os.path.join(root, "half-built"), "wb") as fh:
        fh.write(bytes(1 << 20))
    os.kill(os.getpid(), signal.SIGKILL)

standin.build_fixture_era = build
sys.exit(standin.main(sys.argv[1:]))
"""


def test_a_standin_killed_before_it_started_leaves_no_era_in_the_temporary_directory(tmp_path, monkeypatch):
    """The job learns where the child's era lies from its first line; a child
    killed (or crashed) during its build never printed one, and its half-built
    era stayed in the temporary directory after every such start."""
    import tempfile

    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    other = tmp / f"{ls.STANDIN_TEMP_PREFIXES['dir']}1-kept"  # another child's: not this one's to remove
    other.mkdir()
    standin = ls.StandinProcess(tmp_path / ls.STANDIN_LOG_FILE, "X")
    standin.command = [sys.executable, "-c", _STANDIN_KILLED_IN_ITS_BUILD, *standin.command[3:]]
    with pytest.raises(ls.JobError) as info:
        standin.start(timeout=60)
    assert "exited before it started (exit code -9)" in info.value.cause
    assert standin.stop() == -signal.SIGKILL
    assert sorted(p.name for p in tmp.iterdir()) == [other.name]


def test_the_temporary_directories_of_standins_that_are_gone_are_removed_at_the_next_start(tmp_path, monkeypatch):
    """A job and its stand-in killed together left the child's era and
    authority with nobody to remove them; the next job removes those of
    processes that no longer exist, and keeps a running one's."""
    import tempfile

    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    dead = subprocess.Popen([sys.executable, "-c", ""])
    dead.wait()
    live = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        era, ca = ls.STANDIN_TEMP_PREFIXES["dir"], ls.STANDIN_TEMP_PREFIXES["ca_file"]
        for name in (f"{era}{dead.pid}-a1b2c3d4", f"{ca}{dead.pid}-e5f6g7h8", f"{era}{live.pid}-running",
                     f"{era}abcdefgh", f"{era}0-zero"):
            (tmp / name).mkdir()
            (tmp / name / "features.bin").write_bytes(b"x" * 100)
        (tmp / f"{ca}{dead.pid}-a-file").write_bytes(b"not a directory")
        standin = ls.StandinProcess(tmp_path / ls.STANDIN_LOG_FILE, "X")
        standin.command = [sys.executable, "-c", _STANDIN_KILLED_IN_ITS_BUILD, *standin.command[3:]]
        with pytest.raises(ls.JobError):
            standin.start(timeout=60)
        standin.stop()
        assert sorted(p.name for p in tmp.iterdir()) == sorted(
            [f"{era}{live.pid}-running", f"{era}abcdefgh", f"{era}0-zero", f"{ca}{dead.pid}-a-file"])
    finally:
        live.communicate(b"")


# The job with its search left out, and a stop signal sent to it just as it
# stops the stand-in.
_SIGNAL_WHILE_THE_STANDIN_STOPS = """
import os, sys
from tallowmere.cli import local_search as ls, main

real_stop = ls.StandinProcess.stop


def stop(self, *args, **kwargs):
    os.kill(os.getpid(), {signum})
    sum(range(10))  # the handler runs here
    return real_stop(self, *args, **kwargs)


def run(args, data_dir, log_path, standin):
    standin.start()
    print(f"stand-in pid {{standin.pid}} at {{standin.info['api_url']}}", flush=True)
    return 0


ls.StandinProcess.stop = stop
ls._run = run
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("signum, said", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "Ctrl-C")])
def test_a_stop_signal_while_the_standin_stops_lets_it_end_and_says_so(tmp_path, signum, said):
    proc = scripted_job(_SIGNAL_WHILE_THE_STANDIN_STOPS, signum, tmp_path)
    assert proc.returncode == 128 + signum, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr
    assert proc.stderr.endswith(f"interrupted by {said} while the platform stand-in stopped\n")
    pid = standin_pid(proc.stdout)
    # It had its SIGTERM and removed its era before the job ended.
    assert f"platform stand-in stopped (pid {pid}, exit code 0)" in proc.stdout and gone(pid)


# The job with its stand-in killed as soon as it has started.
_STANDIN_KILLED_AFTER_START = """
import sys
from tallowmere.cli import local_search as ls, main

real_start = ls.StandinProcess.start


def start(self, *args, **kwargs):
    info = real_start(self, *args, **kwargs)
    self.proc.kill()
    self.proc.wait()
    return info


ls.StandinProcess.start = start
sys.exit(main(sys.argv[1:]))
"""


def test_a_standin_that_dies_during_start_up_is_named_as_the_cause(tmp_path):
    data_dir = tmp_path / "job"
    (tmp_path / "tmp").mkdir()
    env = dict(job_env(tmp_path), TMPDIR=str(tmp_path / "tmp"))
    proc = subprocess.run([sys.executable, "-c", _STANDIN_KILLED_AFTER_START, "local", "search", "--seconds", "1",
                           "--data-dir", str(data_dir)], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 1 and "[3/5]" not in proc.stdout, proc.stdout + proc.stderr
    cause, fix = proc.stderr.splitlines()
    assert cause.startswith("error: registration could not reach the stand-in at http://127.0.0.1:")
    assert cause.endswith(" (the platform stand-in had exited: exit code -9)")
    assert fix == f"  fix: see {data_dir / ls.STANDIN_LOG_FILE}, then run again"
    assert not list((tmp_path / "tmp").iterdir())  # nor is its era left behind


@needs_search
def test_a_seed_repeats_the_draws_of_one_worker_and_its_negative_draws_others(tmp_path):
    """--jobs 1: the same seed records the same expressions in the same order,
    whatever the interpreter's hash seed; -7 is not 7 over again."""
    runs = {}
    for name, seed, hash_seed in (("a", "7", "0"), ("b", "7", "1"), ("neg", "-7", "0")):
        env = dict(job_env(tmp_path), PYTHONHASHSEED=hash_seed)
        runs[name] = (tmp_path / name, subprocess.Popen(
            [sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "1", "--jobs", "1",
             "--seed", seed, "--data-dir", str(tmp_path / name)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env))
    graphs = {}
    for name, (data_dir, proc) in runs.items():
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, out + err
        with sqlite3.connect(data_dir / "tracking.db") as conn:
            graphs[name] = [g for (g,) in conn.execute("SELECT graph_json FROM signal_evaluations ORDER BY eval_id")]
    n = min(map(len, graphs.values()))  # a second's search, however busy the host: one evaluation or more
    assert n >= 1
    assert graphs["a"][:n] == graphs["b"][:n]
    assert graphs["neg"][:n] != graphs["a"][:n]


def test_a_seed_repeats_its_draws_when_run_again_on_a_synced_directory(tmp_path):
    """The run-again line is the same job: its second run reuses the wallet
    and the synced era, and a set-up step that drew from the seeded
    generator on one path and not the other would shift the template's draws."""
    def run(data_dir):
        return subprocess.Popen(
            [sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "1", "--jobs", "1",
             "--seed", "11", "--data-dir", str(data_dir)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=job_env(tmp_path))

    def graphs(data_dir, after=0):
        with sqlite3.connect(data_dir / "tracking.db") as conn:
            return [g for (g,) in conn.execute(
                "SELECT graph_json FROM signal_evaluations WHERE eval_id > ? ORDER BY eval_id", (after,))]

    again, fresh = tmp_path / "again", tmp_path / "fresh"
    first = run(again)
    out, err = first.communicate(timeout=240)
    assert first.returncode == 0, out + err
    with sqlite3.connect(again / "tracking.db") as conn:
        (before,) = conn.execute("SELECT MAX(eval_id) FROM signal_evaluations").fetchone()
    procs = [run(again), run(fresh)]
    for proc in procs:
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, out + err
    assert "sync: done" in out
    second, other = graphs(again, after=before), graphs(fresh)
    n = min(len(second), len(other))
    assert n >= 1
    assert second[:n] == other[:n]


@pytest.mark.parametrize("options, again", [
    (["--seconds", "1234567.5"], ["--seconds", "1234567.5", "--jobs", "2"]),
    (["--seconds", "0.1", "--seed", "-7"], ["--seconds", "0.1", "--jobs", "2", "--seed", "-7"]),
    (["--seconds", "60", "--null-era", "--seed", "0"], ["--seconds", "60", "--jobs", "2", "--null-era", "--seed", "0"]),
])
def test_the_run_again_command_is_the_same_job(tmp_path, monkeypatch, options, again):
    """The budget as given, and the seed that makes the template's draws repeat."""
    import shlex

    monkeypatch.setattr(sys, "argv", ["-m"])
    data_dir = tmp_path / "job"
    args = build_parser().parse_args(["local", "search", *options, "--data-dir", str(data_dir)])
    words = shlex.split(ls.rerun_hint(args, data_dir))
    assert words[4:] == ["search", *again[:4], "--data-dir", str(data_dir), *again[4:]]
    assert build_parser().parse_args(words[3:]).seconds == args.seconds


def test_the_searched_time_ends_when_the_stop_is_asked_for(tmp_path, capsys):
    """A stop that takes long (threads waiting out request timeouts) is not
    search time, though the handle's clock runs on through it."""
    class Handle:
        stopped = False

        def status(self):
            return qb.SearchStatus(running=not self.stopped, total_evaluated=40,
                                   elapsed_seconds=139.3 if self.stopped else 2.0)

        def stop(self, join_timeout=None):
            self.stopped = True

    class Ledger:
        def counts(self):
            return {"recorded": 40, "passed": 0, "submitted": 0}

        def submissions(self, earlier_pending=False):
            return []

    fake_qb = type("qb", (), {"search": staticmethod(lambda template, jobs: Handle()), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    out = ls.run_search_phase(fake_qb, object(), Ledger(), 1.0, 1, interval=0.0)
    assert 2.0 <= out.progress.elapsed < 2.5 and out.progress.evaluated == 40
    assert ls.exit_status(out, tmp_path / "l.log") == 0


def test_a_stop_signal_that_breaks_into_the_stop_line_still_stops_the_search(monkeypatch):
    """A second Ctrl-C that lands in the line saying the search stops
    (written into a full pipe, it waits for the reader) skipped the stop:
    the search's threads ran on into the interpreter's exit."""
    class Handle:
        stopped = False

        def status(self):
            return qb.SearchStatus(running=True, total_evaluated=1, elapsed_seconds=5.0)

        def stop(self, join_timeout=None):
            self.stopped = True

    class Ledger:
        def counts(self):
            return {}

    class Output(io.StringIO):
        def write(self, text):
            if text.startswith("stopping the search"):
                raise ls.Abandoned(signal.SIGINT)
            return super().write(text)

    handle = Handle()
    fake_qb = type("qb", (), {"search": staticmethod(lambda template, jobs: handle), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    out = Output()
    monkeypatch.setattr(sys, "stdout", out)
    try:
        with pytest.raises(ls.Abandoned):
            ls.run_search_phase(fake_qb, object(), Ledger(), 1.0, 1, interval=0.0)
        ls.say("after the signal")  # the job's output has ended: no line waits on the pipe again
    finally:
        ls.stdout_lost.clear()
        if sys.stdout is not out:  # the null device that took the place of a stream without a descriptor
            sys.stdout.close()
    assert handle.stopped
    assert "after the signal" not in out.getvalue()


def test_a_fatal_error_keeps_the_searched_time_and_the_counts(tmp_path, monkeypatch, capsys):
    """A fatal error's status carries the evaluations and errors only (time 0,
    accepted 0); the workers go on evaluating until the stop."""
    clock = [100.0]

    class Event(threading.Event):
        def wait(self, timeout=None):
            clock[0] += timeout
            return self.is_set()

    class StopRequest(ls._StopRequest):
        def __init__(self):
            super().__init__()
            self.event = Event()

    class Handle:
        calls = 0

        def status(self):
            self.calls += 1
            if self.calls == 1:
                return qb.SearchStatus(running=True, total_evaluated=40, elapsed_seconds=clock[0] - 100.0,
                                       submission_accepted=3)
            evaluated = 50 if self.calls == 2 else 55
            raise qb.SearchError("DATABASE_ERROR", "Run get_db_info()", "write failed",
                                 qb.SearchStatus(running=False, total_evaluated=evaluated, errors=["e"]))

        def stop(self, join_timeout=None):
            clock[0] += 7.0  # a stop that waits out the threads is no search time

    class Ledger:
        def counts(self):
            return {"recorded": 30, "passed": 2, "submitted": 4, "queued": 0}

        def submissions(self, earlier_pending=False):
            return []

    monkeypatch.setattr(ls, "_StopRequest", StopRequest)
    monkeypatch.setattr(ls.time, "monotonic", lambda: clock[0])
    fake_qb = type("qb", (), {"search": staticmethod(lambda template, jobs: Handle()), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    out = ls.run_search_phase(fake_qb, object(), Ledger(), 60.0, 1, interval=2.0)
    assert "  [   4.0s] evaluated 50  passed 2  queued 0  submitted 4  accepted 3  errors 1\n" in capsys.readouterr().out
    p = out.progress
    assert (p.elapsed, p.evaluated, p.accepted, p.errors) == (4.0, 55, 3, 1) and out.fatal is not None


def test_a_back_off_the_stop_ends_still_fails_the_job(tmp_path):
    """The stop clears the search's back-off: the job reads it before."""
    class Handle:
        stopped = False

        def status(self):
            return qb.SearchStatus(running=not self.stopped, total_evaluated=40, elapsed_seconds=2.0,
                                   submission_backoff=not self.stopped)

        def stop(self, join_timeout=None):
            self.stopped = True

    class Ledger:
        def counts(self):
            return {"recorded": 40, "passed": 2, "submitted": 0, "queued": 2}

        def submissions(self, earlier_pending=False):
            return []

    fake_qb = type("qb", (), {"search": staticmethod(lambda template, jobs: Handle()), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    out = ls.run_search_phase(fake_qb, object(), Ledger(), 1.0, 1, interval=0.0)
    assert out.backoff and out.progress.queued == 2 and ls.exit_status(out, tmp_path / "l.log") == 1


@pytest.mark.parametrize("standin_ended, cause, fix", [
    # Its start-up sync retried for some 40 s, then ended the job in a traceback. A stand-in that had
    # exited is not tried (the job adds how it ended).
    (True, "the search did not start", "see {log}, then run again"),
    (False, "the search did not start: its start-up sync failed: Data sync failed after multiple retries. "
            "Check network and try again.", "check that nothing blocks loopback connections, then run again"),
])
def test_a_search_whose_start_up_sync_cannot_reach_the_standin_is_named(tmp_path, standin_ended, cause, fix):
    from tallowmere.sync import SyncError

    standin = ls.StandinProcess(tmp_path / "standin.log", "X", command=[sys.executable, "-c", "pass"])
    standin.proc = subprocess.Popen([sys.executable, "-c", "import sys; sys.exit(3)" if standin_ended else
                                     "import time; time.sleep(60)"])
    asked = []

    def search(template, jobs):
        asked.append(template)
        raise SyncError("Data sync failed after multiple retries. Check network and try again.")

    fake_qb = type("qb", (), {"search": staticmethod(search), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    try:
        if standin_ended:
            standin.proc.wait()
        with pytest.raises(ls.JobError) as refused:
            ls.run_search_phase(fake_qb, object(), None, 1.0, 1, standin=standin)
    finally:
        standin.stop()
    assert (refused.value.cause, refused.value.fix) == (cause, fix.format(log=standin.log_path))
    assert bool(asked) is not standin_ended


@pytest.mark.parametrize("refusal, named", [
    (RuntimeError("can't start new thread"), True),  # the job ended in its traceback
    (RuntimeError("a fault of the search's own"), False),  # not the OS's: left as it is
])
def test_a_search_whose_threads_the_os_refused_did_not_start(refusal, named):
    def search(template, jobs):
        raise refusal

    fake_qb = type("qb", (), {"search": staticmethod(search), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    with pytest.raises((ls.JobError, RuntimeError)) as refused:
        ls.run_search_phase(fake_qb, object(), None, 1.0, 1)
    if not named:
        assert refused.value is refusal
        return
    assert refused.value.cause == "the search did not start: RuntimeError: can't start new thread"
    assert refused.value.fix.startswith(("raise this user's processes limit", "the system would not start another"))
    assert refused.value.__cause__ is refusal


@pytest.mark.parametrize("probe, check, cause, fix", [
    ("disk", "_check_disk", "DISK_FULL: Disk space critically low: 12 MB remaining",
     "free space on the file system of your home directory ({home}): the search does not start with less than "
     "500 MB free there, then run again"),
    ("memory", "_check_memory", "OUT_OF_MEMORY: Not enough memory: requires 4.0 GB, available 1.0 GB",
     "free memory (end other programs): the search does not start with less than 4.0 GB available, then run again"),
])
def test_a_search_refused_for_want_of_memory_or_disk_says_what_to_free(monkeypatch, probe, check, cause, fix):
    # The fix line was the library's advice (delete_evaluations(), which frees no disk space).
    import shutil
    from types import SimpleNamespace

    psutil = pytest.importorskip("psutil")
    if probe == "disk":
        monkeypatch.setattr(shutil, "disk_usage", lambda path: SimpleNamespace(total=1 << 40, used=0, free=12 << 20))
    else:
        monkeypatch.setattr(psutil, "virtual_memory", lambda: SimpleNamespace(available=1 << 30))

    def search(template, jobs):
        getattr(qb, check)()  # the search's own check, on the injected probe

    fake_qb = type("qb", (), {"search": staticmethod(search), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    with pytest.raises(ls.JobError) as refused:
        ls.run_search_phase(fake_qb, object(), None, 1.0, 1)
    assert refused.value.cause == f"the search did not start: {cause}"
    assert refused.value.fix == fix.format(home=os.path.expanduser("~"))


@pytest.mark.parametrize("seconds, waits", [(3.0, [2.0, 1.0]), (0.5, [0.5]), (4.0, [2.0, 2.0])])
def test_the_search_ends_when_its_budget_is_spent(tmp_path, monkeypatch, seconds, waits):
    """The last wait is what is left of the budget: a 3 s search ran 4 s, a 0.5 s one 2 s."""
    clock = [100.0]
    waited = []

    class Event(threading.Event):
        def wait(self, timeout=None):
            waited.append(timeout)
            clock[0] += timeout
            return self.is_set()

    class StopRequest(ls._StopRequest):
        def __init__(self):
            super().__init__()
            self.event = Event()

    class Handle:
        def status(self):
            return qb.SearchStatus(running=True, total_evaluated=5, elapsed_seconds=clock[0] - 100.0)

        def stop(self, join_timeout=None):
            pass

    class Ledger:
        def counts(self):
            return {"recorded": 5, "passed": 0, "submitted": 0}

        def submissions(self, earlier_pending=False):
            return []

    monkeypatch.setattr(ls, "_StopRequest", StopRequest)
    monkeypatch.setattr(ls.time, "monotonic", lambda: clock[0])
    fake_qb = type("qb", (), {"search": staticmethod(lambda template, jobs: Handle()), "random_weighted": object(),
                              "SearchError": qb.SearchError, "poll_status": None})
    out = ls.run_search_phase(fake_qb, object(), Ledger(), seconds, 1, interval=2.0)
    assert waited == waits and out.progress.elapsed == seconds


# The job with a stop signal sent to it as it starts measuring the found signals.
_SIGNAL_WHILE_MEASURING = """
import os, sys
from tallowmere.cli import local_search as ls, main

real_measure = ls.measure_found


def measure(*args, **kwargs):
    os.kill(os.getpid(), {signum})
    sum(range(10))  # the handler runs here
    return real_measure(*args, **kwargs)


ls.measure_found = measure
sys.exit(main(sys.argv[1:]))
"""


@needs_search
def test_a_stop_signal_while_the_found_signals_are_measured_still_prints_the_summary(tmp_path):
    signum, said = signal.SIGTERM, "SIGTERM"
    proc = subprocess.run([sys.executable, "-c", _SIGNAL_WHILE_MEASURING.format(signum=int(signum)), "local",
                           "search", "--seconds", "2", "--data-dir", str(tmp_path / "job")],
                          capture_output=True, text=True, env=job_env(tmp_path), timeout=180)
    assert proc.returncode == 128 + signum, proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr and f"interrupted by {said}" not in proc.stderr
    assert f"\nSummary (stopped by {said})\n" in proc.stdout and "Run again:" in proc.stdout
    assert summary_value(proc.stdout, "evaluated")
    assert gone(standin_pid(proc.stdout))


@pytest.mark.parametrize("body", [
    b'{"files": {"features/a.arrow": {"size_bytes": [18]}}}',
    b'{"files": {"features/a.arrow": {"size_bytes": 1e400}}}',
    b'{"files": {"features/a\\u0000b.arrow": {"size_bytes": 18}}}',
    b'{"files": {"../../etc/passwd": {"size_bytes": 18}}}',
    b'{"files": ' + b"[" * 100000 + b"]" * 100000 + b"}",
], ids=["list-size", "infinite-size", "nul-path", "climbing-path", "deep"])
def test_a_manifest_the_sync_refuses_leaves_the_progress_line_without_totals(tmp_path, body):
    from sync.hostile import HostileServer, canned

    with HostileServer() as peer:
        peer.routes["/data/manifest"] = canned(200, body)
        totals = ls._manifest_totals(peer.url, "tok")
    assert totals is None


_SMALL_MANIFEST = b'{"files": {"features/a.arrow": {"size_bytes": 18}}}'


@pytest.mark.parametrize("pad, coding, expected", [
    (0, None, (1, 18, {"features/a.arrow": 18})),
    (0, "gzip", (1, 18, {"features/a.arrow": 18})),
    (0, "gzip, deflate", (1, 18, {"features/a.arrow": 18})),
    (1, None, None),
    (1, "gzip", None),
    (1, "gzip, deflate", None),
], ids=["plain-at-cap", "gzip-at-cap", "stacked-at-cap", "plain-past-cap", "gzip-past-cap", "stacked-past-cap"])
def test_a_manifest_answer_past_the_syncs_cap_gives_no_totals(monkeypatch, pad, coding, expected):
    """The answer was read whole and its coding undone whole, so one without end, or a small gzip of a
    huge one, took whatever memory the time-out brought. Decoded, it is read up to the size the sync takes
    a manifest (the cap's own size still passes); past it there are no totals, as the sync refuses it."""
    import gzip
    import zlib

    import tallowmere.sync as sync_module
    from sync.hostile import HostileServer, canned

    monkeypatch.setattr(sync_module, "_SYNC_MANIFEST_MAX_BYTES", 4096)
    body = _SMALL_MANIFEST + b" " * (4096 - len(_SMALL_MANIFEST) + pad)
    headers = ()
    if coding:
        # Applied in the order the header lists them.
        for name in coding.split(", "):
            body = gzip.compress(body) if name == "gzip" else zlib.compress(body)
        headers = (f"Content-Encoding: {coding}",)
    with HostileServer() as peer:
        peer.routes["/data/manifest"] = canned(200, body, headers)
        totals = ls._manifest_totals(peer.url, "tok")
    assert totals == expected


@pytest.mark.parametrize("head_too", [False, True], ids=["body", "head"])
def test_a_manifest_answer_that_trickles_ends_within_the_time_out(monkeypatch, head_too):
    """httpx's time-out bounds each read alone: a stand-in that sent its manifest a byte now and then held the
    job before its sync for good. The whole answer has the time-out; past it there are no totals."""
    from sync.hostile import HostileServer, trickle

    monkeypatch.setattr(ls, "MANIFEST_TOTALS_TIMEOUT", 0.5)
    got = []
    with HostileServer() as peer:
        peer.routes["/data/manifest"] = trickle(head_too=head_too)
        reader = threading.Thread(target=lambda: got.append(ls._manifest_totals(peer.url, "tok")), daemon=True)
        reader.start()
        reader.join(60)
        assert not reader.is_alive(), "the manifest request outlived its time-out"
    assert got == [None] and peer.sent[0] > 0


@pytest.mark.parametrize("name, value", [("HTTP_PROXY", "::notaurl"), ("http_proxy", "http://proxy:port"),
                                         ("ALL_PROXY", "garbage://")])
def test_a_proxy_variable_the_client_cannot_read_leaves_the_loopback_manifest_readable(monkeypatch, name, value):
    """The client read the environment's proxies for the loopback stand-in, and one it could not parse ended
    the job with a traceback."""
    from sync.hostile import HostileServer, canned

    for other in ("no_proxy", "NO_PROXY", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(other, raising=False)
    monkeypatch.setenv(name, value)
    with HostileServer() as peer:
        peer.routes["/data/manifest"] = canned(200, b'{"files": {"features/a.arrow": {"size_bytes": 18}}}')
        totals = ls._manifest_totals(peer.url, "tok")
    assert totals == (1, 18, {"features/a.arrow": 18})


# A local search under the user's locale: a Turkish one (the C library maps
# "i" and "I" to the dotted and dotless i, so ASCII case mapping through it
# broke the era runtime's load) and a Latin-1 one with a data directory named
# "café" (its files were opened by their UTF-8 bytes, another directory, and
# every evaluation failed on a missing file).
@needs_search
@pytest.mark.parametrize("locale_name, make_dir, extra, name", [
    (TURKISH_LOCALE, turkish_locale_dir, {}, b"job"),
    (LATIN1_LOCALE, latin1_locale_dir, {"PYTHONUTF8": "0"}, b"caf\xe9"),
], ids=["turkish", "latin1"])
def test_a_search_under_the_locale_evaluates_and_passes(tmp_path_factory, locale_name, make_dir, extra, name):
    home = tmp_path_factory.mktemp("home")
    env = {**job_env(home), "LOCPATH": str(make_dir(tmp_path_factory.mktemp("locale"))), "LC_ALL": locale_name,
           **extra}
    data_dir = os.fsencode(home) + b"/" + name
    done = subprocess.run([sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds", "2", "--seed", "7",
                           "--data-dir", data_dir], capture_output=True, env=env, timeout=180)
    out = done.stdout.decode("latin-1")  # bytes as they are; the summary's numbers are ASCII
    assert done.returncode == 0, done.stderr.decode("latin-1")
    evaluated, recorded = map(int, re.fullmatch(r"(\d+) \((\d+) recorded in the ledger\)",
                                                summary_value(out, "evaluated")).groups())
    assert evaluated >= recorded > 0 and 0 <= int(summary_value(out, "passed")) <= evaluated
    with open(data_dir + b"/local-search.log", "rb") as fh:
        assert b"evaluate_expression_failed" not in fh.read()
    # How many evaluations two seconds hold, and so whether one passed the
    # verdict, is the machine's load (two, neither passing, under busy cores).
    # That the era's files were read shows in the ledger instead: no evaluation
    # failed, and one computed a return; the seed's first draws, on whichever
    # worker, each do.
    with contextlib.closing(sqlite3.connect(data_dir + b"/tracking.db")) as conn:
        rows = conn.execute("SELECT rejection_reason, failure_reason, sharpe FROM signal_evaluations").fetchall()
    assert len(rows) == recorded
    assert not [r for r in rows if r[0] == "evaluate_expression_failed" or r[1] == "evaluate_exception"]
    assert any(sharpe for _, _, sharpe in rows)
    assert os.listdir(os.fsencode(home)) == [name]


@pytest.mark.parametrize("plant, moved", [
    ({"local-search.log.2": "file", "local-search.log.3": "directory"}, "local-search.log.3"),
    ({"local-search.log.2": "directory", "local-search.log.3": "directory"}, "local-search.log.3"),
    ({"local-search.log.2": "directory", "local-search.log.3": "file"}, "local-search.log.2"),
])
def test_a_directory_among_the_earlier_logs_is_named_with_a_fix_that_works(tmp_path, plant, moved):
    """Rotating the logs renames each over the next; a directory among them
    refused the rename, and the fix line said to pass a --data-dir one can
    write to."""
    data_dir = tmp_path / "job"
    data_dir.mkdir()
    for name, kind in plant.items():
        if kind == "directory":
            (data_dir / name).mkdir()
            (data_dir / name / "kept").write_text("x")
        else:
            (data_dir / name).write_text("an earlier log\n")
    proc = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 1, out + err
    assert err.splitlines()[-1] == (f"  fix: move {data_dir / moved} aside (a directory stands where the job keeps a "
                                    "file; it keeps earlier runs' logs there), then run again"), err
    assert (data_dir / moved / "kept").read_text() == "x"  # nothing of it is lost
    (data_dir / moved).rename(tmp_path / "aside")
    fixed = start_job(tmp_path, "--data-dir", str(data_dir), "--seconds", "1")
    out, err = fixed.communicate(timeout=240)
    assert ran_through(fixed.returncode, err), out + err


def _plant_directory(path: pathlib.Path) -> None:
    path.mkdir()
    (path / "kept").write_text("x")


def _plant_file(path: pathlib.Path) -> None:
    path.write_text("x")


@pytest.mark.parametrize("entry, plant, moved, said", [
    ("manifest.json", _plant_directory, "manifest.json", "a directory stands where the sync keeps a file"),
    ("shuffle_seed.enc", _plant_directory, "shuffle_seed.enc", "a directory stands where the sync keeps a file"),
    ("features", _plant_file, "features", "a file stands where the sync keeps a directory"),
    (".sync_flock", os.mkfifo, ".sync_flock", "a FIFO stands where the sync keeps a file"),
])
def test_an_entry_of_the_wrong_kind_in_the_data_directory_is_named_with_a_fix_that_works(
        tmp_path, monkeypatch, onboarding_state, entry, plant, moved, said):
    """A directory where the sync writes a file (or the reverse) failed the
    sync with "see the log, then run again", which failed the same way on
    every run; the fix line names the entry to move."""
    from tallowmere._platform_standin import PlatformState, StandinServer, build_fixture_era
    from tallowmere.sync import SyncManager

    data_dir = tmp_path / "job"
    data_dir.mkdir()
    state = PlatformState(invite_codes=["LOCAL-TEST"])
    state.publish_era(build_fixture_era(tmp_path / "era", T=40, N=5))
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        _, am = ls.register_wallet(data_dir, server.api_url, "LOCAL-TEST")

        def sync() -> None:
            try:
                ls.sync_era(data_dir, server.api_url, am, interval=0.2)
            finally:
                SyncManager._evict(str(data_dir))  # each run is a process of its own

        sync()
        path = data_dir / entry
        shutil.rmtree(path) if path.is_dir() else path.unlink()
        plant(path)
        with pytest.raises(ls.JobError) as refused:
            sync()
        target, manifest = data_dir / moved, data_dir / "manifest.json"
        if entry == "features":  # the era's data: fetched again only without the held manifest
            assert refused.value.fix == (f"move {target} aside and remove {manifest} ({said}; the next run syncs "
                                         "the era again and fetches it), then run again")
        else:
            assert refused.value.fix == f"move {target} aside ({said}; the sync writes it again), then run again"
        target.rename(tmp_path / "aside")  # the fix, followed, works
        if entry == "features":
            manifest.unlink()
        sync()
    assert (data_dir / "manifest.json").is_file() and (data_dir / "features").is_dir()


def test_a_standin_submissions_file_that_does_not_read_back_is_named_with_its_fix(tmp_path):
    """A copy cut short passes the header check; the stand-in then ends on
    it, and the fix line said to reinstall the package."""
    submissions = tmp_path / ls.STANDIN_SUBMISSIONS_FILE
    line = (f"error: the submissions file {submissions} cannot be read back "
            "(DatabaseError: database disk image is malformed)")
    script = f"import sys; sys.stderr.write({line!r} + '\\n'); sys.exit(2)"
    child = ls.StandinProcess(tmp_path / "standin.log", "X", submissions=submissions,
                              command=[sys.executable, "-c", script])
    with pytest.raises(ls.JobError) as info:
        child.start(timeout=20)
    assert info.value.cause == f"the platform stand-in exited before it started (exit code 2): {line}"
    assert info.value.fix.startswith(f"move {submissions} aside (the next run starts a new one there")


def _synced_tree(data_dir: pathlib.Path) -> dict:
    """A held manifest and its files: a feature, a found signal's file and a mask."""
    files = {}
    for rel in ("features/u1/f.arrow", "found_signals/sig1/is_pnl.arrow", "roster_veils/u1/roster_veil.arrow"):
        (data_dir / rel).parent.mkdir(parents=True, exist_ok=True)
        (data_dir / rel).write_bytes(b"abc")
        files[rel] = {"kind": "feature" if rel.startswith("features") else "other", "size_bytes": 3,
                      "sha256": "0" * 64}
    (data_dir / "manifest.json").write_text(json.dumps({"era_id": 1, "version": 1, "files": files}))
    return files


@pytest.mark.parametrize("folder, plant, said", [
    ("roster_veils", _plant_file, "a file"),
    ("found_signals/sig1", _plant_file, "a file"),
    ("found_signals", lambda p: p.symlink_to(p.parent / "nowhere"), "a link to nothing"),
    ("features/u1", os.mkfifo, "a FIFO"),
])
def test_an_era_folder_that_is_no_directory_is_named_with_its_fix(tmp_path, folder, plant, said):
    """A folder of the era's files replaced by a file or a dangling link hid
    its files from the check (the file's status failed with 'Not a
    directory', taken for unreadable), and the job reported success while
    every expression that read them failed; a link to nothing was named as
    the file missing, and the sync that removing manifest.json brought
    failed on the link as a manifest path of no data file."""
    _synced_tree(tmp_path)
    path = tmp_path / folder
    shutil.rmtree(path)
    plant(path)
    assert ls.era_file_problem(tmp_path) == (path, said, "era folder")
    refused = ls._era_file_refusal("the synced era is not whole", tmp_path, ls.era_file_problem(tmp_path))
    fix = (f"move {path} aside and remove {tmp_path / 'manifest.json'} (the next run syncs the era again and "
           "fetches its files), then run again")
    assert (refused.cause, refused.fix) == (f"the synced era is not whole: the era folder {path} is {said}, "
                                            "not a directory", fix)
    assert ls._era_folder_fix(tmp_path) == fix  # a failed sync's fix too


def test_era_folders_that_are_directories_or_links_to_one_pass(tmp_path):
    _synced_tree(tmp_path)
    (tmp_path / "kept").mkdir()
    (tmp_path / "roster_veils").rename(tmp_path / "kept" / "roster_veils")
    (tmp_path / "roster_veils").symlink_to(tmp_path / "kept" / "roster_veils")
    assert ls.era_file_problem(tmp_path) is None and ls._era_folder_fix(tmp_path) is None
    shutil.rmtree(tmp_path / "found_signals")  # missing: the file is what is named
    assert ls.era_file_problem(tmp_path) == (tmp_path / "found_signals/sig1/is_pnl.arrow", "missing", "era file")
    assert ls._era_folder_fix(tmp_path) is None


def test_an_era_folder_that_cannot_be_looked_at_gives_no_fix_and_raises_nothing(tmp_path):
    """A folder whose status fails with another error than a missing entry
    (no access, a name too long) is unreadable, not of the wrong kind: the
    fix of a failed sync raised that error out of the job's error path."""
    _synced_tree(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    manifest["files"]["features/" + "a" * 300 + "/f.arrow"] = {"kind": "feature", "size_bytes": 3, "sha256": "0" * 64}
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    assert ls._era_folder_fix(tmp_path) is None
    assert ls.era_file_problem(tmp_path) is None
    (tmp_path / "roster_veils" / "u1" / "roster_veil.arrow").unlink()
    shutil.rmtree(tmp_path / "roster_veils" / "u1")
    (tmp_path / "roster_veils" / "u1").write_text("x")  # a real fault beside it is still named
    fix = (f"move {tmp_path / 'roster_veils' / 'u1'} aside and remove {tmp_path / 'manifest.json'} (the next run "
           "syncs the era again and fetches its files), then run again")
    assert ls._era_folder_fix(tmp_path) == fix


def test_a_file_where_the_sync_makes_an_era_folder_is_named_with_its_fix(tmp_path):
    """A folder the sync makes with its parents, standing there as a file,
    failed it with 'File exists' and the fix to see the log and run again."""
    (tmp_path / "features").mkdir()
    (tmp_path / "features" / "u1").write_text("x")
    with pytest.raises(FileExistsError) as made:
        os.makedirs(tmp_path / "features" / "u1", exist_ok=True)
    assert ls.wrong_kind_sync_fix(made.value, tmp_path) == (
        f"move {tmp_path / 'features' / 'u1'} aside and remove {tmp_path / 'manifest.json'} (a file stands where "
        "the sync keeps a directory; the next run syncs the era again and fetches it), then run again")


@pytest.mark.parametrize("make, said", [
    ("file", "a file"), ("dangling link", "a link to nothing"), ("link to a file", "a link"), ("fifo", "a FIFO"),
    ("directory", None), ("link to a directory", None), ("missing", None),
])
def test_a_receipt_journal_that_is_no_directory_is_refused_before_the_job_starts(tmp_path, make, said):
    """Every journal write of the search failed on it (counted as a search
    error while the job reported success), so a crash lost the receipts
    the ledger did not hold yet."""
    path = tmp_path / ls.RECEIPT_JOURNAL_DIR
    if make == "file":
        path.write_text("x")
    elif make == "dangling link":
        path.symlink_to(tmp_path / "nowhere")
    elif make == "link to a file":
        (tmp_path / "a-file").write_text("x")
        path.symlink_to(tmp_path / "a-file")
    elif make == "fifo":
        os.mkfifo(path)
    elif make == "directory":
        path.mkdir()
    elif make == "link to a directory":
        (tmp_path / "elsewhere").mkdir()
        path.symlink_to(tmp_path / "elsewhere")
    if said is None:
        ls.check_receipt_journal(path)
        return
    with pytest.raises(ls.JobError) as refused:
        ls.check_receipt_journal(path)
    assert (refused.value.cause, refused.value.fix) == (
        f"the receipt journal {path} is {said}, not a directory",
        f"move {path} aside (the search makes its own directory there), then run again")
    assert os.path.lexists(path)  # named, never touched


@pytest.mark.parametrize("damage, said, fix", [
    (lambda d: shutil.rmtree(d), "(unable to open database file): the data directory {d} was removed or moved while "
     "the job ran", "keep the data directory in place while the job runs, then run again"),
    (lambda d: (d / "tracking.db").write_bytes(b"not a database" * 512), "(file is not a database)",
     "move {d}/tracking.db aside if it is damaged (the next run starts a new ledger there), then run again"),
], ids=["removed", "damaged"])
def test_a_ledger_that_can_no_longer_be_read_after_the_search_is_the_jobs_refusal(tmp_path, monkeypatch, damage, said,
                                                                                   fix):
    """The data directory removed while the search ran: reading the run's
    submissions for the last poll ended the job in a traceback, no summary."""
    from tallowmere.quest_ledger import SearchTracker

    monkeypatch.delenv("TALLOWMERE_DB_URL", raising=False)
    d = tmp_path / "job"
    d.mkdir()
    SearchTracker(str(d)).close()
    view = ls.LedgerView(d / "tracking.db")
    damage(d)
    for read in (view.submissions, lambda: ls.LedgerView(d / "tracking.db")):
        with pytest.raises(ls.JobError) as refused:
            read()
        assert (refused.value.cause, refused.value.fix) == (f"the ledger {d}/tracking.db could not be read "
                                                            + said.format(d=d), fix.format(d=d))


def _remove(d: pathlib.Path) -> None:
    shutil.rmtree(d)


def _replace(d: pathlib.Path) -> None:  # a step's own mkdir made an empty one at the path
    shutil.rmtree(d)
    d.mkdir()


def _move(d: pathlib.Path) -> None:
    d.rename(d.with_name("moved"))


GONE_FIX = "  fix: keep the data directory in place while the job runs, then run again"


@pytest.mark.parametrize("change", [_remove, _replace, _move])
@pytest.mark.parametrize("raised, cause", [
    (FileNotFoundError("data_dir does not exist: {d}"),
     "error: the data directory {d} was removed or moved while the job ran (FileNotFoundError: data_dir does not "
     "exist: {d})"),
    (ls.JobError("the era runtime could not be loaded: Per-era backtester runtime is required",
                 "rebuilding the package (pip install .) provides the per-era modules"),
     "error: the era runtime could not be loaded: Per-era backtester runtime is required (the data directory {d} "
     "was removed or moved while the job ran)"),
], ids=["traceback", "other-fix"])
def test_a_data_directory_removed_or_moved_while_the_job_runs_is_named_with_its_fix(tmp_path, monkeypatch, capsys,
                                                                                   change, raised, cause):
    """The sync's start ended in a traceback; the runtime's load sent the user to rebuild the package."""
    d = tmp_path / "job"

    def step(*args):
        change(d)
        if isinstance(raised, FileNotFoundError):
            raise FileNotFoundError(str(raised).format(d=d))
        raise raised

    monkeypatch.setattr(ls, "_run", step)
    assert ls.run_local_search(build_parser().parse_args(["local", "search", "--data-dir", str(d)])) == 1
    assert capsys.readouterr().err.splitlines()[-2:] == [cause.format(d=d), GONE_FIX]


def test_a_failure_in_a_data_directory_left_in_place_is_not_blamed_on_its_removal(tmp_path, monkeypatch):
    def step(*args):
        raise RuntimeError("a fault of the job's own")

    monkeypatch.setattr(ls, "_run", step)
    with pytest.raises(RuntimeError, match="a fault of the job's own"):
        ls.run_local_search(build_parser().parse_args(["local", "search", "--data-dir", str(tmp_path / "job")]))
