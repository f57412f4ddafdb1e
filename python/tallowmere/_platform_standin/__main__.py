"""Serve a fixture era on loopback until interrupted.

    python -m tallowmere._platform_standin [--dir DIR] [--era-id 1] [--universe hltop100] [--T 2000] [--N 50]
                                           [--data-seed 4] [--null-era] [--invite-code STANDIN-INVITE]
                                           [--no-modules] [--submissions FILE]

Without --invite-code the code it accepts is $TALLOWMERE_STANDIN_INVITE_CODE,
else STANDIN-INVITE: a parent hands its code over in the environment, which
other users cannot read, where an argument shows in every `ps` listing.

The era is the local search's era (fixture.SEARCH_ERA_*): its returns carry
the planted effects of `_platform_standin.market`, or none with --null-era.

The era ships the local runtime's per-era modules (backtester and era data,
tallowmere._runtime.runtime_module_sources()) unless --no-modules is given.

With --submissions the signal service keeps its submissions in that SQLite
file, so a stand-in started again over it answers for the earlier ones.

Prints one JSON line with "api_url", "store_url", "ca_file", "invite_code",
"era_id" and "dir", then serves until SIGINT, SIGTERM or SIGHUP.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import tempfile
import time

from . import DEFAULT_INVITE_CODE, PlatformState, StandinServer, SubmissionStore, build_fixture_era
from .store import SubmissionStoreError
from .fixture import SEARCH_ERA_N, SEARCH_ERA_SEED, SEARCH_ERA_T
from .market import KNOWN_EFFECTS

INVITE_CODE_ENV = "TALLOWMERE_STANDIN_INVITE_CODE"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tallowmere._platform_standin",
                                     description="Serve a fixture era of the platform stand-in on loopback.")
    parser.add_argument("--dir", help="where to build the fixture era (default: a temporary directory)")
    parser.add_argument("--era-id", type=int, default=1, help="the era's id (default: %(default)s)")
    parser.add_argument("--universe", default="hltop100", help="its universe (default: %(default)s)")
    parser.add_argument("--T", type=int, default=SEARCH_ERA_T, help="time rows (default: %(default)s)")
    parser.add_argument("--N", type=int, default=SEARCH_ERA_N, help="instruments (default: %(default)s)")
    parser.add_argument("--data-seed", type=int, default=SEARCH_ERA_SEED,
                        help="seed of the era's data (default: %(default)s)")
    parser.add_argument("--null-era", action="store_true", help="the same features and noise, no planted effect")
    parser.add_argument("--invite-code",
                        help=f"the invite code it accepts (default: ${INVITE_CODE_ENV}, else {DEFAULT_INVITE_CODE})")
    parser.add_argument("--no-modules", action="store_true",
                        help="publish the era without the per-era runtime modules")
    parser.add_argument("--submissions", metavar="FILE",
                        help="keep the signal service's submissions in this SQLite file across runs")
    args = parser.parse_args(argv)
    if args.invite_code is None:
        args.invite_code = os.environ.get(INVITE_CODE_ENV) or DEFAULT_INVITE_CODE
    modules = None
    if not args.no_modules:
        from tallowmere._runtime import runtime_module_sources

        modules = runtime_module_sources()
    # A stop while the era is built ends the build at once and removes the
    # temporary era (under the default SIGTERM action the half-built era was
    # left behind: the job stops its stand-in so when it is itself stopped
    # during start-up). Once serving, the handler only raises a flag: one
    # that set an Event deadlocked when a second signal (the parent-death
    # signal, then the job's SIGTERM) landed while the first one's set held
    # the Event's lock, and the server then never stopped. The sleep is cut
    # short by each signal and its handler runs at once.
    stopping: list = []
    building = [True]

    def stop(signum, frame):
        first = not stopping
        stopping.append(signum)
        if first and building:
            raise _Stopped(signum)

    tmp = store = None
    try:
        # Held while the temporary directory is made and kept in `tmp`, so
        # that no stop falls between the two.
        _mask(True)
        for sig in STOP_SIGNALS:
            signal.signal(sig, stop)
        root = args.dir
        if root is None:
            # Named with this process's id: a parent that sees it end before it
            # said where its era is (killed or crashed during the build) can
            # still find and remove what it left.
            tmp = tempfile.TemporaryDirectory(prefix=f"tallowmere-standin-era-{os.getpid()}-")
            root = tmp.name
        _mask(False)
        # Opened before the era is built: a file that does not read back
        # ends the start in a moment, not after the build.
        store = SubmissionStore(args.submissions) if args.submissions else None
        fixture = build_fixture_era(root, era_id=args.era_id, universe=args.universe, T=args.T, N=args.N,
                                    modules=modules, data_seed=args.data_seed, planted=not args.null_era,
                                    n_found_signals=len(KNOWN_EFFECTS))
        # Nobody reads the request log of a served stand-in; kept, it would grow
        # with every request of a search that runs for days.
        state = PlatformState(invite_codes=[args.invite_code], store=store, record_requests=False)
        state.publish_era(fixture)
        building.clear()
        with StandinServer(state) as server:
            print(json.dumps({"api_url": server.api_url, "store_url": server.store_url, "ca_file": server.ca_file,
                              "invite_code": args.invite_code, "era_id": fixture.era_id, "dir": str(root)}),
                  flush=True)
            while not stopping:
                time.sleep(0.2)
    except _Stopped as stopped:  # it never served
        return 128 + stopped.signum
    except SubmissionStoreError as exc:
        # Said in one line, the file left as it is: the job that started us
        # shows this line and names the file with its fix.
        print(f"error: {exc}", file=sys.stderr, flush=True)
        return 2
    finally:
        building.clear()  # a stop during the clean-up interrupts none of it
        _mask(False)
        if store is not None:
            store.close()
        if tmp is not None:
            tmp.cleanup()
    return 0


# SIGHUP too: a stand-in started in a terminal that closes ends as if stopped,
# removing its temporary era and authority (some 20 MB each time).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM) + ((signal.SIGHUP,) if hasattr(signal, "SIGHUP") else ())


def _mask(block: bool) -> None:
    if hasattr(signal, "pthread_sigmask"):  # POSIX only
        signal.pthread_sigmask(signal.SIG_BLOCK if block else signal.SIG_UNBLOCK, STOP_SIGNALS)


class _Stopped(BaseException):
    """A stop signal that came before the stand-in served."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


if __name__ == "__main__":
    sys.exit(main())
