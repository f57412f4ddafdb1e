"""The ``tallowmere`` command-line tool.

Each command lives in a module of its own here that offers
``register(subparsers)``: it adds its parser (and any subcommands) and sets
``handler`` on it, a callable taking the parsed arguments and returning the
exit status. ``COMMAND_MODULES`` lists them in the order ``--help`` shows them.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import threading

COMMAND_MODULES = ("tallowmere.cli.local", "tallowmere.cli.serve", "tallowmere.cli.db")

EPILOG = """Start here: `tallowmere local search` runs a whole search on this machine against the
platform stand-in and prints what it found (tallowmere local search --help)."""


def tcp_port(text: str) -> int:
    """argparse type of a --port option: a TCP port, 1 to 65535."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be a TCP port from 1 to 65535, got {text!r}")
    return value


def non_empty(text: str) -> str:
    """argparse type of a path or URL option. An empty one (`--data-dir "$DIR"`
    with DIR unset) was taken for the option's absence, and the command went
    on with its default."""
    if not text:
        raise argparse.ArgumentTypeError("must not be empty")
    return text


class HomeUnknown(ValueError):
    """A "~" path with no home directory to stand for."""


def expand_home(text: str) -> str:
    """`text` with a leading "~" expanded as os.path.expanduser does. With
    HOME unset and no entry for this user id in the user database (a
    container run under an arbitrary uid) expanduser leaves "~" or "~/..."
    as it is, a directory named "~" under the working directory, where the
    commands made a data directory; that is refused with HomeUnknown. A
    "~name" form is left to expanduser."""
    expanded = os.path.expanduser(text)
    if expanded == "~" or expanded.startswith("~" + os.sep):
        who = f"user id {os.getuid()}" if hasattr(os, "getuid") else "this user"
        raise HomeUnknown(f"{text}: your home directory is unknown (HOME is not set and {who} has no entry in "
                          "the user database)")
    return expanded


def printable(text: str) -> str:
    """`text` as every output stream can write it. A path whose bytes are no
    UTF-8 holds lone surrogates, which the strict stream of a UTF-8 locale
    refuses (the command ended in a traceback): they are shown as escapes ("\\xff")."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate that no file name decodes to
        raw = text.encode("utf-8", "backslashreplace")
    return raw.decode("utf-8", "backslashreplace")


# The server's log levels (uvicorn's names, any letter case).
LOG_LEVELS = ("critical", "error", "warning", "info", "debug", "trace")


def log_level(text: str) -> str:
    """argparse type of a --log-level option: one of LOG_LEVELS."""
    if text.lower() not in LOG_LEVELS:
        raise argparse.ArgumentTypeError(f"must be one of {', '.join(LOG_LEVELS)}, got {text!r}")
    return text.lower()


class CommandParser(argparse.ArgumentParser):
    """The tool's parser. An unknown option is reported by the command it was
    given to, with that command's usage: argparse reports it from the top
    ("tallowmere: error: unrecognized arguments"), whose usage names none of
    the command's options."""

    def parse_args(self, args=None, namespace=None):
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            (getattr(parsed, "command_parser", None) or self).error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed


def _mark_command_parsers(parser: argparse.ArgumentParser) -> None:
    """Set `command_parser` on every (sub)command's parser; the innermost one
    chosen is the one left in the parsed arguments."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                sub.set_defaults(command_parser=sub)
                _mark_command_parsers(sub)


def build_parser() -> argparse.ArgumentParser:
    import tallowmere

    parser = CommandParser(prog="tallowmere", description="Tallowmere local tooling.", epilog=EPILOG,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"tallowmere {tallowmere.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name in COMMAND_MODULES:
        importlib.import_module(name).register(commands)
    _mark_command_parsers(parser)
    return parser


def main(argv: list[str] | None = None) -> int:
    given_err = sys.stderr
    if given_err is None:
        # Started with stderr closed (2>&-): print(file=None) writes to
        # stdout, so the error lines went into the command's output.
        sys.stderr = null_stream(2)
    try:
        return _main(argv)
    finally:
        if given_err is None:
            sys.stderr = given_err


def _main(argv: list[str] | None) -> int:
    try:
        parser = build_parser()
    except ValueError as exc:
        # The local runner's ports come from the environment, read when the
        # commands register: a bad one is the user's setting, not a crash.
        print(f"error: {exc}", file=sys.stderr)
        return 2
    given = sys.stdout
    watched = sys.stdout = WatchedStdout(given if given is not None else null_stream(1))
    try:
        return _run(parser, argv, watched)
    finally:
        if sys.stdout is watched:  # not replaced by the command (silence_stdout may have)
            sys.stdout = given


def null_stream(fd: int):
    """The stream of a command started with stdout (>&-) or stderr (2>&-)
    closed, where the interpreter has none: what it writes goes nowhere.
    Without a stdout the server commands failed to configure their log; and
    a file opened later took the descriptor, where anything written to the
    stream would land in it."""
    try:
        os.fstat(fd)
    except OSError:  # closed: the null device takes its place
        null = os.open(os.devnull, os.O_WRONLY)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
        return open(fd, "w", encoding="utf-8", closefd=False)
    return open(os.devnull, "w", encoding="utf-8")  # set to None by a caller of main(): its descriptor stays


def _run(parser: argparse.ArgumentParser, argv: list[str] | None, watched: "WatchedStdout") -> int:
    try:
        try:
            args = parser.parse_args(argv)
        except SystemExit as exc:
            if not exc.code:
                # --help or --version: argparse drops an error of its write,
                # and what stays buffered failed only in the interpreter's
                # last flush ("Exception ignored", exit status 120).
                sys.stdout.flush()
                if watched.failure is not None:
                    raise watched.failure from None
            raise
        handler = getattr(args, "handler", None)
        if handler is None:
            # A command group named without its subcommand prints that group's help.
            (getattr(args, "group_parser", None) or parser).print_help(sys.stderr)
            return 2
        status = int(handler(args) or 0)
        # Into a pipe stdout is block-buffered: a reader that has gone shows
        # here, else only in the interpreter's last flush (exit status 120).
        if sys.stdout is not None:
            sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        # Ctrl-C where a command has no stop of its own: a line, not a traceback.
        print("\ninterrupted by Ctrl-C", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except ImportError as exc:
        # Ctrl-C while an extension module initialises (the supervisor's, as
        # `local start --foreground` starts): its init reports the interrupt
        # as the cause of "ImportError: initialization failed", a traceback.
        if not isinstance(interrupt_behind(exc), KeyboardInterrupt):
            raise
        print("\ninterrupted by Ctrl-C", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of stdout went away (`| head`): the end of a program that
        # SIGPIPE stops, not a traceback (db migrate's came after its commit).
        silence_stdout()
        return EXIT_STDOUT_LOST
    except OSError as exc:
        # stdout that takes no more (`> /dev/full`, a full disk): what the
        # command did stands, so one line says why its output stopped,
        # not a traceback. Any other OSError is the command's own.
        if exc is not watched.failure and not stdout_failed():
            raise
        silence_stdout()
        print(f"error: the output could not be written ({exc.strerror or exc})", file=sys.stderr, flush=True)
        return 1


def error_chain(exc: BaseException | None):
    """`exc` and the errors behind it (cause, else context), each once: a
    chain set by hand may loop."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield exc
        exc = exc.__cause__ or exc.__context__


def interrupt_behind(exc: BaseException):
    """The KeyboardInterrupt that `exc` was raised from (among its causes or
    contexts), else None."""
    return next((e for e in error_chain(exc.__cause__ or exc.__context__) if isinstance(e, KeyboardInterrupt)), None)


class WatchedStdout:
    """sys.stdout while a command runs, keeping the error its last failed
    write or flush raised. An unbuffered stdout (python -u, PYTHONUNBUFFERED)
    drops what it could not write, so flushing again cannot tell that error
    from one of the command's own."""

    def __init__(self, stream) -> None:
        self.stream = stream
        self.failure: OSError | None = None

    def write(self, text):
        try:
            try:
                return self.stream.write(text)
            except UnicodeEncodeError:
                # A stream whose encoding lacks a character of the line
                # (PYTHONIOENCODING=ascii, a Latin-1 locale) refused it whole:
                # a path or name holding it ended the command in a traceback.
                # The character is shown as an escape ("\xe9"), as printable() shows undecodable bytes.
                encoding = getattr(self.stream, "encoding", None) or "utf-8"
                return self.stream.write(text.encode(encoding, "backslashreplace").decode(encoding, "replace"))
        except OSError as exc:
            self.failure = exc
            raise

    def flush(self) -> None:
        try:
            self.stream.flush()
        except OSError as exc:
            self.failure = exc
            raise

    def __getattr__(self, name):
        # Reached for `stream` itself only on an instance not yet set up (one
        # a copy makes before it fills in the fields): forwarding that to
        # self.stream again recursed without end.
        if name == "stream":
            raise AttributeError(name)
        return getattr(self.stream, name)


EXIT_STDOUT_LOST = 141  # 128 + SIGPIPE
EXIT_INTERRUPTED = 130  # 128 + SIGINT


def set_signal_handlers(signals, handler) -> dict:
    """Set `handler` for each of `signals`; returns the handlers it replaced,
    for `restore_signal_handlers`. Only the main thread may set them, and
    only it receives signals: a command run on another thread (a thread
    pool's, a notebook's) failed with ValueError before it began; there it
    runs without handlers of its own, and the process's Ctrl-C stays the
    main thread's."""
    if threading.current_thread() is not threading.main_thread():
        return {}
    return {sig: signal.signal(sig, handler) for sig in signals}


def restore_signal_handlers(saved: dict) -> None:
    for sig, handler in saved.items():
        signal.signal(sig, handler)


def stdout_failed() -> bool:
    """Whether stdout refuses what its buffer holds: a failed write stays
    buffered, so flushing again fails again."""
    try:
        sys.stdout.flush()
    except OSError:
        return True
    return False


def silence_stdout() -> None:
    """Point stdout at the null device, so what its buffer holds, and the
    interpreter's last flush, go nowhere instead of failing again."""
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, ValueError, OSError):  # a stream without a descriptor
        sys.stdout = open(os.devnull, "w", encoding="utf-8")
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)
