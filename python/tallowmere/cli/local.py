"""``tallowmere local``: the local runner's supervisor. ``local start
--foreground`` serves it here; ``local start`` installs and starts it as a
background service of the OS; ``local stop`` stops that service; ``local
status`` reports it. ``local search`` (tallowmere.cli.local_search) runs a
search against the loopback platform stand-in."""

from __future__ import annotations

import argparse
import json
import sys


def register(commands) -> None:
    local = commands.add_parser("local", help="the local runner's supervisor service")
    local.set_defaults(group_parser=local)
    sub = local.add_subparsers(dest="local_command", metavar="SUBCOMMAND")
    start = sub.add_parser("start", help="start the supervisor (as an OS service, or --foreground here)")
    start.add_argument("--foreground", action="store_true", help="serve here until interrupted")
    start.add_argument("--host", default=None, help="loopback address (default: 127.0.0.1)")
    start.add_argument("--port", type=int, default=None, help="port (default: 17319)")
    start.add_argument("--log-level", default="info", help="server log level (default: info)")
    start.set_defaults(handler=run_start)
    stop = sub.add_parser("stop", help="stop the supervisor's OS service")
    stop.set_defaults(handler=run_stop)
    status = sub.add_parser("status", help="report the supervisor's OS service")
    status.set_defaults(handler=run_status)
    from tallowmere.cli.local_search import register_local

    register_local(sub)


def _show(report: dict) -> int:
    print(json.dumps(report, indent=2, sort_keys=True, default=str))
    return 0 if report.get("ok", True) else 1


def run_start(args: argparse.Namespace) -> int:
    if not args.foreground:
        from tallowmere.local_runner import daemon_keeper
        return _show(daemon_keeper.install())
    from tallowmere.local_runner import supervisor

    kwargs = {"log_level": args.log_level}
    if args.host is not None:
        kwargs["host"] = args.host
    if args.port is not None:
        kwargs["port"] = args.port
    try:
        return supervisor.run(**kwargs)
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2


def run_stop(args: argparse.Namespace) -> int:
    from tallowmere.local_runner import supervisor
    return _show(supervisor.stop_supervisor())


def run_status(args: argparse.Namespace) -> int:
    from tallowmere.local_runner import daemon_keeper
    return _show(daemon_keeper.status())
