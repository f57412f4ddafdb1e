"""``tallowmere serve``: the local simulation server (the GUI routes) on 127.0.0.1."""

from __future__ import annotations

import argparse
import sys

DEFAULT_HOST = "127.0.0.1"


def register(commands) -> None:
    from tallowmere.local_runner.paths import SIMULATION_PORT

    serve = commands.add_parser(
        "serve", help="run the local simulation server in the foreground",
        description="Serve the local GUI routes (/healthz, /backtest, /era) on a loopback address until "
                    "interrupted or sent SIGTERM. The local supervisor starts it this way.")
    serve.add_argument("--port", type=int, default=SIMULATION_PORT, help=f"TCP port (default: {SIMULATION_PORT})")
    serve.add_argument("--host", default=DEFAULT_HOST, help="loopback address to listen on (default: 127.0.0.1)")
    serve.add_argument("--data-dir", metavar="DIR", help="the data directory (default: ~/.tallowmere)")
    serve.add_argument("--log-level", default="info", help="server log level (default: info)")
    serve.set_defaults(handler=run_serve)


def run_serve(args: argparse.Namespace) -> int:
    from tallowmere.local_server.app import is_loopback_host

    if not is_loopback_host(args.host):
        print(f"error: the local server listens on a loopback address only, got {args.host!r}", file=sys.stderr)
        return 2
    import uvicorn

    from tallowmere.local_runner.paths import default_data_dir
    from tallowmere.local_server.app import create_app

    try:
        app = create_app(args.data_dir if args.data_dir else default_data_dir())
    except RuntimeError as exc:  # a fixture mode asked for where it may not run
        print(f"error: {exc}", file=sys.stderr)
        return 2
    print(f"tallowmere local server listening on http://{args.host}:{args.port}", flush=True)
    uvicorn.run(app, host=args.host, port=args.port, log_level=args.log_level)
    return 0
