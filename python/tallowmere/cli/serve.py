"""``tallowmere serve``: the local simulation server (the GUI routes) on 127.0.0.1."""

from __future__ import annotations

import argparse
import os
import stat
import sys

DEFAULT_HOST = "127.0.0.1"
# How long a stop waits for the requests in flight: a client that sent its
# headers and then stalled in its body kept the server from ever ending.
SHUTDOWN_GRACE_SECONDS = 5

ROUTES = """routes:
  GET    /healthz                   readiness ({"ok": true})
  POST   /backtest/run              start a backtest job of {"graph_dict", "era_id", ...}
  GET    /backtest/{job_id}/status  the job's state and progress
  GET    /backtest/{job_id}/result  the result of a completed job
  DELETE /backtest/{job_id}         cancel a job
  GET    /era/current               the synced era's configuration
  GET    /era/features              its feature names
  GET    /era/functions             its rotations, filtrations and reductions

The era routes answer 503 until the data directory holds a synced era. The
command does not log in, so its backtest jobs fail ("Pipeline dependencies not
initialized"): the simulation runtime comes from onboarding, which it does not run.
`tallowmere local search` keeps its era and ledger in ~/.tallowmere-local:
serve them with --data-dir ~/.tallowmere-local."""


def register(commands) -> None:
    from tallowmere.cli import log_level, non_empty, tcp_port
    from tallowmere.local_runner.paths import SIMULATION_PORT

    serve = commands.add_parser(
        "serve", help="run the local simulation server (the GUI's routes) in the foreground",
        description="Serve the local GUI routes on a loopback address until interrupted or sent SIGTERM. "
                    "The local supervisor starts it this way.",
        epilog=ROUTES, formatter_class=argparse.RawDescriptionHelpFormatter)
    serve.add_argument("--port", type=tcp_port, default=SIMULATION_PORT, help=f"TCP port (default: {SIMULATION_PORT})")
    serve.add_argument("--host", default=DEFAULT_HOST, help="loopback address to listen on (default: 127.0.0.1)")
    serve.add_argument("--data-dir", metavar="DIR", type=non_empty,
                       help="the data directory with the synced era (default: ~/.tallowmere)")
    serve.add_argument("--log-level", type=log_level, default="info",
                       help="server log level: critical, error, warning, info, debug or trace (default: info)")
    serve.set_defaults(handler=run_serve)


def run_serve(args: argparse.Namespace) -> int:
    from tallowmere.cli import HomeUnknown, expand_home, printable
    from tallowmere.local_server.app import is_loopback_host

    if not is_loopback_host(args.host):
        print(f"error: the local server listens on a loopback address only, got {args.host!r}", file=sys.stderr)
        return 2
    import uvicorn

    from tallowmere.local_runner.paths import default_data_dir
    from tallowmere.local_server.app import LOCAL_SEARCH_DATA_DIR, create_app, run_server

    try:
        # The default too: without a home to find ~/.tallowmere in, it was a
        # traceback from the path library.
        data_dir = expand_home(args.data_dir or "~/.tallowmere")
        if not args.data_dir:
            data_dir = str(default_data_dir())
    except HomeUnknown as exc:
        print(printable(f"error: cannot use the data directory {exc}; set HOME, or pass an absolute --data-dir"),
              file=sys.stderr)
        return 2
    try:
        os.path.abspath(data_dir)
    except OSError:
        # Relative to a working directory that was removed: the server's
        # runtime made it absolute and the command ended in a traceback.
        print(printable(f"error: the data directory {data_dir} is relative to a working directory that no longer "
                        "exists; pass an absolute --data-dir"), file=sys.stderr)
        return 2
    if not_a_directory(data_dir):
        # Served, it answered every era route "cycle_charter.json is missing"
        # as if the era were merely not synced yet.
        print(printable(f"error: the data directory {data_dir} is not a directory"), file=sys.stderr)
        return 2
    try:
        app = create_app(data_dir)
    except RuntimeError as exc:  # a fixture mode asked for where it may not run
        print(f"error: {exc}", file=sys.stderr)
        return 2
    # An IPv6 address goes between brackets in a URL ("http://[::1]:17320").
    shown = f"[{args.host}]" if ":" in args.host else args.host
    url = f"http://{shown}:{args.port}"
    banner = [f"tallowmere local server listening on {url} (data directory {data_dir})"]
    if not os.path.isfile(os.path.join(data_dir, "cycle_charter.json")):
        banner.append(f"note: no era is synced in {data_dir}, so the /era routes answer 503; the local search's "
                      f"data is served with --data-dir {LOCAL_SEARCH_DATA_DIR}")
    # uvicorn colours its log on any terminal: NO_COLOR (set and not empty)
    # and TERM=dumb ask for none.
    plain = bool(os.environ.get("NO_COLOR")) or os.environ.get("TERM") == "dumb"
    config = uvicorn.Config(app, host=args.host, port=args.port, log_level=args.log_level,
                            use_colors=False if plain else None, timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS)
    server = announcing_server(uvicorn)(config, banner)
    try:
        run_server(server)
    except KeyboardInterrupt:  # Ctrl-C, which uvicorn raises again once it has shut down
        if not server.started:  # before it served: an interruption, not the end of a served run
            raise
        return 0
    except SystemExit as exc:  # uvicorn's start-up failure, its cause logged
        if server.started:
            raise
        print(printable(f"error: the local server could not start on {url} (the server's log above says why)"),
              file=sys.stderr, flush=True)
        return exc.code if isinstance(exc.code, int) and exc.code else 1
    if server.stdout_error is not None:
        raise server.stdout_error  # the command-line tool's end for a stdout that failed
    return 0


def not_a_directory(path: str) -> bool:
    """Whether `path` is something other than a directory, or lies under a
    file (no directory can ever be made there). A missing one is not: its era
    may be synced there later."""
    try:
        return not stat.S_ISDIR(os.stat(path).st_mode)
    except NotADirectoryError:  # a file stands where one of its parents should
        return True
    except (OSError, ValueError):
        return False


def announcing_server(uvicorn):
    """A uvicorn server that says where it listens once its socket is bound:
    said before, the line stood even when the port was taken and nothing listened."""

    class AnnouncingServer(uvicorn.Server):
        def __init__(self, config, banner: list) -> None:
            super().__init__(config)
            self.banner = banner
            # A banner that could not be written ends the server: raised
            # inside its start-up, the error was logged as a traceback.
            # (An access-log line whose reader has gone ends it too: run_server raises that.)
            self.stdout_error: OSError | None = None

        async def startup(self, sockets=None) -> None:
            await super().startup(sockets=sockets)
            if self.started:
                self.announce()

        def announce(self) -> None:
            from tallowmere.cli import printable

            try:
                for line in self.banner:
                    print(printable(line), flush=True)
            except OSError as exc:
                self.lose_stdout(exc)

        def lose_stdout(self, exc: OSError) -> None:
            """Shut down as after SIGTERM; the command then ends for `exc`."""
            from tallowmere.cli import silence_stdout

            if self.stdout_error is None:
                self.stdout_error = exc
                silence_stdout()  # the lines of the requests still served go nowhere
            self.should_exit = True

    return AnnouncingServer
