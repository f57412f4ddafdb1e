"""``tallowmere local``: work on this machine. ``local search``
(tallowmere.cli.local_search) runs a search against the loopback platform
stand-in. The others manage the local runner's supervisor: ``local start
--foreground`` serves it here; ``local start`` installs and starts it as a
background service of the OS; ``local stop`` stops that service; ``local
status`` reports it.

The service commands print one line saying what happened and what to do
(on stderr when it failed), and the installer's whole report as JSON with
``--json``; the exit status is 0 when the report is "ok", else 1."""

from __future__ import annotations

import argparse
import json
import sys

FOREGROUND_HINT = "Run the supervisor in this terminal instead: tallowmere local start --foreground"


def register(commands) -> None:
    local = commands.add_parser(
        "local", help="on this machine: a search against the platform stand-in (local search), and the local "
                      "runner's supervisor service (local start, stop, status)")
    local.set_defaults(group_parser=local)
    sub = local.add_subparsers(dest="local_command", metavar="SUBCOMMAND")
    from tallowmere.cli import log_level, tcp_port
    from tallowmere.cli.local_search import register_local
    from tallowmere.local_runner.paths import SUPERVISOR_HOST, SUPERVISOR_PORT

    register_local(sub)
    start = sub.add_parser("start", help="start the supervisor (as an OS service, or --foreground here)")
    start.add_argument("--foreground", action="store_true", help="serve here until interrupted")
    start.add_argument("--host", default=None,
                       help=f"with --foreground: loopback address (default: {SUPERVISOR_HOST})")
    # The supervisor's port may be moved by its environment variable: the
    # default shown is the one it will take.
    start.add_argument("--port", type=tcp_port, default=None,
                       help=f"with --foreground: port (default: {SUPERVISOR_PORT})")
    start.add_argument("--log-level", type=log_level, default=None,
                       help="with --foreground: server log level: critical, error, warning, info, debug or trace "
                            "(default: info)")
    start.set_defaults(handler=run_start, start_parser=start)
    stop = sub.add_parser("stop", help="stop the supervisor's OS service")
    stop.set_defaults(handler=run_stop)
    status = sub.add_parser("status", help="report the supervisor's OS service")
    status.set_defaults(handler=run_status)
    for p in (start, stop, status):
        p.add_argument("--json", action="store_true", help="also print the service installer's report as JSON")


def service_line(report: dict) -> str:
    """One line from an installer report: what happened, and what to do."""
    action, ok = report.get("action"), report.get("ok", True)
    message = report.get("message") or "no reason given"
    unit = report.get("unit") or "the service"
    if report.get("supported") is False:
        return f"The supervisor service is not supported on {report.get('platform')} in this build. {FOREGROUND_HINT}"
    if not ok:
        what = {"install": "start", "status": "ask for", "stop": "stop"}.get(action, action)
        text = f"Could not {what} the supervisor service: {message}."
        if report.get("no_user_session"):
            text += " There is no systemd user session here, so no user service can run."
        if action == "install" and not report.get("installed"):
            text += " Nothing was left installed."
        if action == "install" or report.get("no_user_session"):
            text += " " + FOREGROUND_HINT
        return text
    if action == "install":
        from tallowmere.local_runner.paths import SUPERVISOR_HOST, SUPERVISOR_PORT

        state = "running" if report.get("running") else "starting"
        return (f"The supervisor service is installed and {state} ({unit}); it listens on "
                f"http://{SUPERVISOR_HOST}:{SUPERVISOR_PORT}. Stop it with: tallowmere local stop")
    if action == "stop":
        if not report.get("installed"):
            return "The supervisor service is not installed: nothing to stop."
        return "The supervisor service is stopped." if not report.get("running") else \
            "The supervisor service was asked to stop and still runs; see: tallowmere local status --json"
    if report.get("running"):
        return f"The supervisor service is running ({unit})."
    if report.get("installed"):
        return "The supervisor service is installed and not running; start it with: tallowmere local start"
    return "The supervisor service is not installed; start it with: tallowmere local start"


def _show(report: dict, as_json: bool = False) -> int:
    ok = bool(report.get("ok", True))
    line = service_line(report)
    # With --json the line goes to stderr, so stdout is the report alone.
    print(line, file=sys.stderr if as_json or not ok else sys.stdout, flush=True)
    if as_json:
        print(json.dumps(report, indent=2, sort_keys=True, default=str), flush=True)
    return 0 if ok else 1


def run_start(args: argparse.Namespace) -> int:
    if not args.foreground:
        # The service is installed as it is (its port from the variable):
        # taken without --foreground, these options were ignored and the
        # service listened elsewhere than asked.
        given = [name for name, value in (("--host", args.host), ("--port", args.port),
                                          ("--log-level", args.log_level)) if value is not None]
        if given:
            verb = "applies" if len(given) == 1 else "apply"
            args.start_parser.error(f"{', '.join(given)} {verb} to --foreground only; the service listens on "
                                    "the default address, its port set by TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT")
        # The service runs `local start --foreground`, which refuses a port
        # clash: installed anyway, it failed and restarted every few seconds
        # while this command reported it installed and running.
        from tallowmere.local_runner.paths import SIMULATION_PORT, SUPERVISOR_PORT
        if SUPERVISOR_PORT == SIMULATION_PORT:
            print(f"error: the supervisor service cannot listen on port {SUPERVISOR_PORT}: "
                  "TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT and TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT name the "
                  "same port; move one of them. Nothing was installed.", file=sys.stderr)
            return 2
        from tallowmere.cli import HomeUnknown, expand_home

        try:
            # The service runs the supervisor, whose state lies in
            # ~/.tallowmere; its unit went under a directory named ~ here.
            expand_home("~/.tallowmere")
        except HomeUnknown as exc:
            print(f"error: the supervisor service cannot keep its state in {exc}; set HOME. Nothing was installed.",
                  file=sys.stderr)
            return 2
        from tallowmere.local_runner import daemon_keeper
        return _show(daemon_keeper.install(), args.json)
    from tallowmere.local_server.app import is_loopback_host
    from tallowmere.local_runner.paths import SIMULATION_PORT, SUPERVISOR_HOST, SUPERVISOR_PORT

    host = SUPERVISOR_HOST if args.host is None else args.host
    port = SUPERVISOR_PORT if args.port is None else args.port
    # Refused before the supervisor loads: loading it makes its state
    # directory in the data directory.
    if not is_loopback_host(host):
        print(f"error: the supervisor listens on a loopback address only, got host={host!r}", file=sys.stderr)
        return 2
    if port == SIMULATION_PORT:
        # Its own health route would answer for the simulation server, which
        # it would then report running and never start.
        print(f"error: the supervisor cannot listen on port {port}: it is the local simulation server's port "
              f"(TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT); pick another one", file=sys.stderr)
        return 2
    from tallowmere.cli import HomeUnknown, expand_home

    try:
        # Its state lies in ~/.tallowmere: without a home to find it in, the
        # load and the error line ended in a traceback from the path library.
        expand_home("~/.tallowmere")
    except HomeUnknown as exc:
        print(f"error: the supervisor cannot keep its state in {exc}; set HOME", file=sys.stderr)
        return 2
    from tallowmere.local_runner import supervisor

    refusal = degraded_supervisor_reason(supervisor)
    if refusal is not None:
        # Served, the degraded application answered 404 to every route,
        # /healthz included, under a banner that said it listened.
        from tallowmere.cli import printable

        print(printable(f"error: the supervisor cannot keep its state in {supervisor.default_data_dir()}: {refusal}"),
              file=sys.stderr)
        return 2
    kwargs = {"log_level": args.log_level or "info"}
    if args.host is not None:
        kwargs["host"] = args.host
    if args.port is not None:
        kwargs["port"] = args.port
    try:
        return supervisor.run(**kwargs)
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    except SystemExit as exc:  # the server's start-up failure (a taken port), its cause logged
        from tallowmere.cli import printable

        shown = f"[{host}]" if ":" in host else host
        print(printable(f"error: the local supervisor could not start on http://{shown}:{port} (the server's log "
                        "above says why)"), file=sys.stderr, flush=True)
        return exc.code if isinstance(exc.code, int) and exc.code else 1


def degraded_supervisor_reason(supervisor):
    """Why the supervisor module's application is its degraded one (its
    state could not be made when it loaded: the data directory is a file, or
    not writable), or None when it has its routes. The load drops the error;
    building the application again raises it."""
    if getattr(getattr(supervisor.app, "state", None), "runner", None) is not None:
        return None
    try:
        supervisor.create_app()
    except Exception as exc:  # noqa: BLE001 - the reason is all that is wanted
        return str(exc) or type(exc).__name__
    return "its state could not be made when it loaded"


def run_stop(args: argparse.Namespace) -> int:
    from tallowmere.local_runner import supervisor
    return _show(supervisor.stop_supervisor(), args.json)


def run_status(args: argparse.Namespace) -> int:
    from tallowmere.local_runner import daemon_keeper
    return _show(daemon_keeper.status(), args.json)
