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


def build_parser() -> argparse.ArgumentParser:
    import tallowmere

    parser = argparse.ArgumentParser(prog="tallowmere", description="Tallowmere local tooling.", epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"tallowmere {tallowmere.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name in COMMAND_MODULES:
        importlib.import_module(name).register(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    try:
        parser = build_parser()
    except ValueError as exc:
        # The local runner's ports come from the environment, read when the
        # commands register: a bad one is the user's setting, not a crash.
        print(f"error: {exc}", file=sys.stderr)
        return 2
    try:
        args = parser.parse_args(argv)
        handler = getattr(args, "handler", None)
        if handler is None:
            # A command group named without its subcommand prints that group's help.
            (getattr(args, "group_parser", None) or parser).print_help(sys.stderr)
            return 2
        status = int(handler(args) or 0)
        # Into a pipe stdout is block-buffered: a reader that has gone shows
        # here, else only in the interpreter's last flush (exit status 120).
        sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        # Ctrl-C where a command has no stop of its own: a line, not a traceback.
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
        if not stdout_failed():
            raise
        silence_stdout()
        print(f"error: the output could not be written ({exc.strerror or exc})", file=sys.stderr, flush=True)
        return 1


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
