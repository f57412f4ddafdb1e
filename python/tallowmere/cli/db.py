"""``tallowmere db``: the tracking database. ``db migrate`` moves it from SQLite into PostgreSQL."""

from __future__ import annotations

import argparse
import contextlib
import errno
import fcntl
import os
import re
import signal
import sqlite3
import stat
import sys
import urllib.parse

from tallowmere.cli import non_empty  # an empty --from was the default file, migrated and with --archive moved aside

DB_URL_ENV = "TALLOWMERE_DB_URL"


def register(commands) -> None:
    db = commands.add_parser("db", help="the local tracking database")
    db.set_defaults(group_parser=db)
    sub = db.add_subparsers(dest="db_command", metavar="SUBCOMMAND")
    migrate = sub.add_parser(
        "migrate",
        help="copy the SQLite tracking database into PostgreSQL",
        description=(
            "Copy the SQLite tracking database (the ledger's tables and the local server's own) into "
            "PostgreSQL in one transaction, verify every table, and commit. Afterwards set "
            f"{DB_URL_ENV} to the PostgreSQL URL so the ledger uses it."
        ),
    )
    migrate.add_argument(
        "--postgres-url", "--to", dest="postgres_url", metavar="URL", type=non_empty,
        help=f"the destination PostgreSQL connection string (default: ${DB_URL_ENV}; keeping the password "
             "out of the command line keeps it out of the process list)")
    migrate.add_argument("--data-dir", metavar="DIR", type=non_empty,
                         help="the data directory (default: ~/.tallowmere, or the source file's directory)")
    migrate.add_argument("--sqlite-path", "--from", dest="sqlite_path", metavar="PATH", type=non_empty,
                         help="the SQLite file to migrate (default: tracking.db of the data directory)")
    modes = migrate.add_mutually_exclusive_group()
    modes.add_argument("--resume", action="store_true",
                       help="skip rows the destination already holds (after an interrupted migration)")
    modes.add_argument("--replace", action="store_true",
                       help="empty the destination tables first and copy everything")
    migrate.add_argument("--archive", dest="archive_source", action="store_true",
                         help="after success, move the SQLite file aside as <file>.migrated-<UTC time>")
    migrate.set_defaults(handler=run_migrate)




_KEYWORD_PASSWORD = re.compile(r"password\s*=\s*('(?:[^'\\]|\\.)*'|\S+)")
# A URL's parameter as libpq reads it: the value runs to the next "&" (a "#"
# is part of it), and the keyword may be percent-encoded ("pass%77ord").
_QUERY_PARAM = re.compile(r"(?<=[?&])([^=?&]*)=([^&]*)")
_SECRET_PARAMS = ("password", "sslpassword")
_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:/*")
# libpq's keywords after a mistyped first one ("host:h password=pw"), which
# reads as a URL of the scheme "host": a secret keyword after a blank.
_BLANK_KEYWORD_SECRET = re.compile(r"(?<!\S)((?:ssl)?password\s*=\s*)('(?:[^'\\]|\\.)*'|\S+)", re.IGNORECASE)


def query_passwords(url: str) -> list[re.Match]:
    """The parameters of `url` that hold a non-empty password."""
    return [m for m in _QUERY_PARAM.finditer(url)
            if m.group(2) and urllib.parse.unquote(m.group(1)) in _SECRET_PARAMS]


def userinfo_passwords(url: str) -> list[str]:
    """The password of a URL's user information, as a URL split reads it and
    as libpq does: up to the first "@" before any "/", a "?" or "#" being
    part of it."""
    scheme = _SCHEME.match(url)
    if not scheme:
        return []
    rest = url[scheme.end():]
    userinfos = [re.split(r"[?#]", rest, maxsplit=1)[0].rpartition("@")[0]]
    head = rest.split("/", 1)[0]
    if "@" in head:
        userinfos.append(head.partition("@")[0])
    return [info.split(":", 1)[1] for info in userinfos if ":" in info]


def lists_hosts(url: str) -> bool:
    """Whether a connection URL names several hosts, as libpq allows
    ("postgresql://u:pw@h1:5432,h2:5433/db")."""
    scheme = _SCHEME.match(url)
    if not scheme or not url[scheme.end() - 2:scheme.end()] == "//":
        return False
    authority = re.split(r"[/?]", url[scheme.end():], maxsplit=1)[0]
    return "," in authority.rpartition("@")[2]


def masked_userinfo(url: str, start: int) -> str:
    """`url` with the password of the user information that begins at
    `start` masked where it stands: up to the first "@" before any "/", as
    libpq reads it, or the last "@" before any "/", "?" or "#", as a URL split
    reads it, whichever ends later."""
    ends = []
    head = url[start:].split("/", 1)[0]
    if "@" in head:
        ends.append(start + head.index("@"))
    authority = re.split(r"[/?#]", url[start:], maxsplit=1)[0]
    if "@" in authority:
        ends.append(start + authority.rindex("@"))
    if not ends:
        return url
    at = max(ends)
    colon = url.find(":", start, at)
    if colon < 0 or colon + 1 == at:
        return url
    return url[:colon + 1] + "***" + url[at:]


def non_numeric_ports(url: str) -> list[tuple[int, int]]:
    """(start, end) of each port that is not all digits in a URL's host list
    when it holds no "@": "user:password" written without its "@host" reads
    to libpq as a host and a port, and libpq quotes that port in its error.
    A real port is digits only; a bracketed IPv6 address's colons are no
    ports."""
    scheme = _SCHEME.match(url)
    if not scheme:
        return []
    start = scheme.end()
    authority = re.split(r"[/?]", url[start:], maxsplit=1)[0]
    if "@" in authority:
        return []
    spans, offset = [], start
    for host in authority.split(","):
        colon = host.rfind(":")
        if colon >= 0 and host.rfind("]") < colon:
            port = host[colon + 1:]
            if port and not (port.isascii() and port.isdigit()):
                spans.append((offset + colon + 1, offset + len(host)))
        offset += len(host) + 1
    return spans


def shown_url(url: str, redacted: str, secrets: list[str]) -> str:
    """The connection string as db migrate shows it: as given, with each
    password masked where it stands. redact_dsn's form of a URL is not one to
    copy: it drops an IPv6 host's brackets (postgresql://u:***@::1:5432/db,
    which libpq reads without a host) and rewrites host and port. Masking
    every occurrence of the password's text garbled the line the user is told
    to copy when that text is also the user name or a part of the scheme
    (postgres:postgres@ showed ***ql://***:***@); a string whose password
    still shows after that (a typo) is masked that way still."""
    scheme = _SCHEME.match(url)
    if scheme:
        shown = masked_userinfo(url, scheme.end())
        for begin, end in reversed(non_numeric_ports(shown)):
            shown = shown[:begin] + "***" + shown[end:]
        for m in reversed(query_passwords(shown)):
            shown = shown[:m.start(2)] + "***" + shown[m.end(2):]
        shown = _BLANK_KEYWORD_SECRET.sub(r"\1***", shown)
    else:  # libpq's keywords ("host=h password=pw"), which redact_dsn masks as written
        shown = _KEYWORD_PASSWORD.sub("password=***", redacted)
    if any(p != "***" for p in userinfo_passwords(shown)):
        for secret in secrets:
            shown = shown.replace(secret, "***")
    return shown


def password_texts(url: str) -> list[str]:
    """Every text of a connection string that may be its password, found
    leniently: redact_dsn masks well-formed strings only, and the driver quotes
    a string it cannot parse whole in its error ("invalid dsn: ..."), so a typo
    (one slash, a "+driver" scheme) would otherwise show the password."""
    found = userinfo_passwords(url)
    # A password with an unencoded "@" ("pw@rest"): libpq ends it at the
    # first "@" and takes the rest as part of the host name, which its
    # error quotes ("could not translate host name \"rest@host\"").
    found += [part for text in list(found) if "@" in text for part in text.split("@")]
    found += [m.group(2) for m in query_passwords(url)]
    found += [url[begin:end] for begin, end in non_numeric_ports(url)]
    for value in _KEYWORD_PASSWORD.findall(url):
        found.append(value)
        if value.startswith("'") and value.endswith("'") and len(value) >= 2:
            found.append(re.sub(r"\\(.)", r"\1", value[1:-1]))
    found += [urllib.parse.unquote(t) for t in found]
    return sorted({t for t in found if t}, key=len, reverse=True)


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP during the migration, ended as Ctrl-C ends it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame) -> None:
    raise Stopped(signum)


@contextlib.contextmanager
def stop_signals_interrupt():
    """SIGTERM (a service manager, timeout(1)) and SIGHUP (the terminal or
    ssh session closed) end the migration as Ctrl-C does: the statement the
    server runs for it is cancelled and both connections are closed. Ended
    by their default action, the process left its server session behind when
    that session waited on a lock: it went on waiting, holding the locks the
    migration had taken, and a migration started again waited for it."""
    from tallowmere.cli import restore_signal_handlers, set_signal_handlers

    names = [name for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name)]
    before = set_signal_handlers([getattr(signal, n) for n in names], _stop)
    try:
        yield
    finally:
        restore_signal_handlers(before)


@contextlib.contextmanager
def interruptible_statements():
    """While the migration runs, Ctrl-C cancels the statement PostgreSQL is
    running for it. The driver waits for a statement's answer inside libpq,
    where the interrupt is only noted: a migration waiting on a lock that
    another session holds ignored Ctrl-C until that session let go. Waited
    for here instead, the interrupt sends the server a cancel, takes its
    answer and ends the migration with the KeyboardInterrupt; a second one
    leaves at once (a server that does not answer the cancel). The waits are
    the process's own, so only this command sets them."""
    try:
        import psycopg2.extensions as extensions
    except ImportError:  # the migration says what is missing
        yield
        return
    before = extensions.get_wait_callback()
    extensions.set_wait_callback(_wait_interruptibly)
    try:
        yield
    finally:
        extensions.set_wait_callback(before)


def _wait_interruptibly(conn) -> None:
    import select

    from psycopg2.extensions import POLL_OK, POLL_READ, POLL_WRITE

    interrupted = None
    while True:
        try:
            state = conn.poll()
            if state == POLL_OK:
                break
            if state == POLL_READ:
                select.select([conn.fileno()], [], [])
            elif state == POLL_WRITE:
                select.select([], [conn.fileno()], [])
            else:
                raise conn.OperationalError(f"bad state from poll: {state}")
        except KeyboardInterrupt as exc:
            if interrupted is not None:
                raise
            interrupted = exc
            try:
                conn.cancel()
            except Exception:  # noqa: BLE001 - nothing to cancel: the interrupt is the answer
                # Still connecting (a server that takes the connection and
                # never answers): no statement runs there, and the driver
                # refuses a cancel ("asynchronous connection attempt
                # underway"), which ended the migration as a failure, not
                # as interrupted. The attempt ends with the connection.
                raise exc from None
        except Exception as exc:
            if interrupted is not None:  # the cancelled statement's error
                raise interrupted from None
            located = connect_error_with_server(conn, exc)
            if located is not None:
                raise located from None
            raise
    if interrupted is not None:  # the answer came before the cancel took effect
        raise interrupted


def connect_error_with_server(conn, exc: Exception):
    """The error of a connection that failed while it was being made, naming
    the server it tried, as libpq's blocking connect words it; None for any
    other error. Made through the wait callback, libpq's error lacks that
    part: a refused connection said only "Connection refused", with no word
    of which host and port refused it."""
    import psycopg2
    import psycopg2.extensions as extensions

    if not isinstance(exc, psycopg2.OperationalError) or conn.status in (
            extensions.STATUS_READY, extensions.STATUS_BEGIN, extensions.STATUS_PREPARED):
        return None
    text = str(exc)
    if text.startswith(("connection to server", "could not ")):
        return None
    try:
        host, port = first_server(conn)
    except Exception:  # noqa: BLE001 - no server to name: the error as it came
        return None
    if not host:
        return None
    if host.startswith(("/", "@")):  # a Unix-domain socket's directory (or abstract name)
        where = f'on socket "{host.rstrip("/")}/.s.PGSQL.{port}"'
    else:
        where = f'at "{host}", port {port}'
    return type(exc)(f"connection to server {where} failed: {text}")


def first_server(conn) -> tuple:
    """The host and port libpq tried first: the error that lacks its server
    is the first attempt's (the later hosts of a list keep theirs), while the
    connection's info names the last host it tried."""
    from psycopg2.extensions import parse_dsn

    params = parse_dsn(conn.dsn)
    hosts = (params.get("host") or "").split(",")
    if len(hosts) > 1 and "hostaddr" not in params:
        ports = (params.get("port") or "").split(",")
        return hosts[0], ports[0] if ports[0] else conn.info.port
    return conn.info.host, conn.info.port


def non_file_source(path: str):
    """What stands at `path` when it is a directory, a FIFO or a socket, else
    None. SQLite opens none of them as a database: the migration failed with
    "unable to open database file" or "disk I/O error" (which sends the user to
    check the disk), after it had set up the destination's schema. A device
    (/dev/null) reads as an empty file, which the migration names itself; a
    link is followed, as the migration follows it."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):  # missing (the migration's own message) or unreadable
        return None
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return None


def unwritable_source(path: str):
    """Why this user cannot write the SQLite file at `path` or the directory
    it keeps its -wal and -shm files in, else None. The migration reserves
    the source for writing while it copies, so SQLite's bare "unable to open
    database file" or "attempt to write a readonly database" is all a user
    saw of a ledger on a read-only mount or owned by another user."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        if os.statvfs(directory).f_flag & os.ST_RDONLY:
            return f"the file system of {directory} is mounted read-only"
        if not os.access(path, os.W_OK):
            return "this user may not write it"
        if not os.access(directory, os.W_OK | os.X_OK):
            return f"this user may not create files in {directory}"
    except (OSError, ValueError):
        return None
    return None


class LocalSearchRunning(Exception):
    """A ``local search`` job holds the directory: its pid (text, empty when unknown)."""

    def __init__(self, pid: str) -> None:
        super().__init__(pid)
        self.pid = pid


@contextlib.contextmanager
def kept_from_local_search(sqlite_path: str):
    """For the migration's life, a shared lock on the lock file of the
    ``local search`` job of the directory of ``sqlite_path`` (whose ledger is
    that directory's tracking.db). A job that runs there holds the file's
    exclusive lock: LocalSearchRunning is raised at once. One that starts
    meanwhile is refused by the shared lock: tested once and let go, a job
    started just after the test recorded into the file under copy (its writes
    failing as "database is locked") and, with --archive, into the archive.
    A directory where no job ever ran has no lock file; none is made."""
    from tallowmere.cli.local_search import LOCK_FILE

    try:
        directory = os.path.dirname(os.path.abspath(sqlite_path))
    except OSError:  # relative to a removed working directory: no file is there, as the migration then says
        directory = None
    if directory is None or os.path.basename(sqlite_path) != "tracking.db":
        yield
        return
    path = os.path.join(directory, LOCK_FILE)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:  # no job ever ran here (or nothing a job could hold)
        yield
        return
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except OSError as exc:
                if exc.errno in (errno.EWOULDBLOCK, errno.EACCES):
                    holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
                    raise LocalSearchRunning(holder if holder.isdigit() else "") from None
        yield
    finally:
        os.close(fd)  # the shared lock goes with it


def run_migrate(args: argparse.Namespace) -> int:
    from tallowmere.cli import printable
    from tallowmere.local_server import store_upgrader as upgrader

    url = args.postgres_url or os.environ.get(DB_URL_ENV)
    if not url:
        print(f"error: no destination: pass --postgres-url or set {DB_URL_ENV}", file=sys.stderr)
        return 2
    if not url.strip():
        # The driver reads blanks as a connection string of no keywords, every
        # setting libpq's default: the ledger was copied into whatever database
        # those name (the local server's, as this user), which no one chose.
        given = "--postgres-url" if args.postgres_url else DB_URL_ENV
        print(f"error: {given} is blank: pass --postgres-url or set {DB_URL_ENV} to the destination's URL",
              file=sys.stderr)
        return 2
    secrets = password_texts(url)

    def say(line: str, err: bool = False) -> None:
        # Every line goes through here. An error may quote what the driver
        # read of the connection string, whole or in pieces: each text that
        # may be the password is masked in it. The other lines are built of
        # the shown form and the report, which hold no password.
        if err:
            for secret in secrets:
                line = line.replace(secret, "***")
        print(printable(line), file=sys.stderr if err else sys.stdout)

    # A "~" the shell left (--from=~/..., --data-dir=~/...) is the home
    # directory: the migration takes both as written, and would look for the
    # worker's pid file under a directory named ~.
    from tallowmere.cli import HomeUnknown, expand_home

    try:
        data_dir = expand_home(args.data_dir) if args.data_dir else args.data_dir
        sqlite_path = expand_home(args.sqlite_path) if args.sqlite_path else None
        if sqlite_path is None and data_dir is None:
            # The default, ~/.tallowmere: without a home it was looked for
            # under a directory named ~ in the working directory.
            expand_home("~/.tallowmere")
    except HomeUnknown as exc:
        say(f"error: cannot use {exc}; set HOME, or pass --from the SQLite file", err=True)
        return 2
    if sqlite_path is None:
        sqlite_path = upgrader.default_sqlite_path(data_dir)
    mode = "resume" if args.resume else "replace" if args.replace else "default"
    try:
        shown = shown_url(url, upgrader.redact_dsn(url), secrets)
    except ValueError as exc:
        if not lists_hosts(url):
            say(f"error: the PostgreSQL URL cannot be read: {exc}", err=True)
            return 2
        # libpq's list of hosts with their ports ("h1:5432,h2:5433"), whose
        # port text redact_dsn cannot read.
        shown = shown_url(url, url, secrets)
    def committed(exc: BaseException) -> bool:
        # Only the archive's error carries a verified report: the copy is
        # committed, and a second run would find the destination full.
        report = getattr(exc, "report", None)
        return report is not None and bool(report.verified())

    def show_committed(report, why: str) -> None:
        for line in upgrader.format_report_lines(report):
            say(line)
        say(f"error: the migration is committed to {shown}, but {sqlite_path} could not be archived ({why}); "
            "move it aside yourself rather than migrate again", err=True)

    say(f"Migrating {sqlite_path} -> {shown}")
    kind = non_file_source(sqlite_path)
    if kind is not None:
        say(f"error: the source {sqlite_path} is {kind}, not a SQLite file: pass --from the SQLite file to migrate",
            err=True)
        return 1
    try:
        with kept_from_local_search(sqlite_path), interruptible_statements(), stop_signals_interrupt():
            report = upgrader.migrate_sqlite_to_postgres(
                sqlite_path=sqlite_path, postgres_url=url, mode=mode,
                archive_source=args.archive_source, data_dir=data_dir)
    except LocalSearchRunning as job:
        who = f" (pid {job.pid})" if job.pid else ""
        say(f"error: a local search{who} is running on {os.path.dirname(os.path.abspath(sqlite_path))}, whose "
            f"tracking.db is the file to migrate: wait for it to end, then run db migrate again", err=True)
        return 1
    except KeyboardInterrupt as exc:
        signum = getattr(exc, "signum", signal.SIGINT)
        said = "Ctrl-C" if signum == signal.SIGINT else signal.Signals(signum).name
        if committed(exc):
            show_committed(exc.report, f"interrupted by {said}")
        else:
            say(f"error: interrupted by {said} before the migration finished; what it had not committed is "
                "discarded", err=True)
        return 128 + signum
    except Exception as exc:  # the migration's own messages say what to do
        failed = getattr(exc, "report", None)
        if committed(exc):
            show_committed(failed, str(exc))
            return 1
        if failed is not None:  # verification failed: show what differs
            for line in upgrader.format_report_lines(failed):
                say(line)
        why = unwritable_source(sqlite_path) if isinstance(exc, sqlite3.Error) else None
        if why is not None:
            say(f"error: {str(exc).rstrip()}: the migration reserves the source {sqlite_path} for writing while it "
                f"copies, and {why}; copy it with its -wal and -shm files to a directory you can write and pass "
                "--from the copy", err=True)
            return 1
        # The driver's errors end in a line feed: printed as they are, a blank line followed.
        say(f"error: {str(exc).rstrip()}", err=True)
        return 1
    for line in upgrader.format_report_lines(report):
        say(line)
    from tallowmere.quest_ledger import _POSTGRES_URL_PREFIXES
    if url.startswith(_POSTGRES_URL_PREFIXES):
        say(f"Done. Set {DB_URL_ENV} to {shown} to use the migrated database.")
    else:
        # The driver took libpq's keywords; the ledger reads the variable only
        # as a URL and refuses anything else when it opens.
        say(f"Done. {DB_URL_ENV} takes only a postgresql:// or postgres:// URL: set it to that form of "
            f"{shown} to use the migrated database.")
    return 0
