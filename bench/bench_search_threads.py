"""Processor time of a one-job search's submission and polling threads, per
passing graph and per poll, and of the pieces each spends it on.

Each run is the real `tallowmere local search` (as bench_search_throughput.py
runs it: the job on one core, the platform stand-in re-pinned to another).
A probe put on the interpreter's path (a sitecustomize of a temporary
directory) wraps, once the two threads start, the module functions and
handle methods that the threads look up at each use, and adds up each
one's processor time (`time.thread_time`) on those two threads only; the
threads' own totals are taken when they end. Figures are inclusive (a
piece contains the pieces it calls) and include the stop, during which
submissions still queued are sent. A thread's time on a shared core is
what its own work costs there, so the machine's load disturbs it far less
than the end-to-end rate; the probe adds about a microsecond a call.

    python bench/bench_search_threads.py [--trees /path/a/python,/path/b/python] \\
        [--core 9] [--standin-core 10] [--seconds 15] [--rounds 2]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

PROBE = r'''
import atexit, collections, json, os, threading, time

_out = os.environ.get("BENCH_THREADS_OUT")
THREADS = ("submission_thread", "polling_thread")
MODULE = ("_build_signal_service_client", "_poll_status_internal", "_submit_signal_payload")
HANDLE = ("_submit_payload", "_handle_submission_success", "_append_receipt_journal",
          "_record_submission_and_delete_queue", "_rewrite_receipt_journal_without", "_finalize_persisted_receipt",
          "_record_submission_attempt_started", "_ensure_submission_idempotency_key", "_dequeue_submission_payload",
          "_dequeue_retry_payload", "_peek_submission_payload", "_peek_retry_payload",
          "_flush_pending_receipt_finalizations", "_update_submission_counts", "_apply_polled_status",
          "_pending_payloads")
CLIENT = ("submit_signal", "get_signal_status", "_canonical_request", "_transport_request")

if _out:
    spent = collections.defaultdict(float)
    calls = collections.Counter()
    totals = {}

    def timed(name, fn):
        def probe(*args, **kwargs):
            thread = threading.current_thread().name
            if thread not in THREADS:
                return fn(*args, **kwargs)
            started = time.thread_time()
            try:
                return fn(*args, **kwargs)
            finally:
                spent[(thread, name)] += time.thread_time() - started
                calls[(thread, name)] += 1
        return probe

    def as_method(name, fn):
        probe = timed(name, fn)
        return lambda self, *args, **kwargs: probe(self, *args, **kwargs)

    def install():
        import tallowmere.filing_state_alert as alerts
        import tallowmere.quest_blueprints as qb
        import tallowmere.submit as submit
        for name in MODULE:
            setattr(qb, name, timed(name, getattr(qb, name)))
        for name in HANDLE:
            setattr(qb._SearchHandleImpl, name, as_method(name, getattr(qb._SearchHandleImpl, name)))
        for name in CLIENT:
            setattr(submit.SignalServiceClient, name,
                    as_method("client." + name, getattr(submit.SignalServiceClient, name)))
        alerts.notify_submission_status = timed("notify_submission_status", alerts.notify_submission_status)
        build = qb._build_signal_service_client
        seen = []

        def build_and_probe(*args, **kwargs):
            client = build(*args, **kwargs)
            transport = getattr(client, "_client", None)
            if not seen and transport is not None and type(transport).__name__ == "_SharedSignalTransport":
                seen.append(True)
                for name in ("get", "post"):
                    setattr(type(transport), name, as_method("transport." + name, getattr(type(transport), name)))
            return client
        qb._build_signal_service_client = build_and_probe

    bootstrap = threading.Thread._bootstrap_inner
    installed = []

    def run(self):
        if not installed and self.name in THREADS:
            installed.append(True)
            install()
        try:
            bootstrap(self)
        finally:
            if self.name in THREADS:
                totals[self.name] = totals.get(self.name, 0.0) + time.thread_time()
    threading.Thread._bootstrap_inner = run

    def dump():
        with open(_out, "w") as f:
            json.dump({"totals": totals, "pieces": [[t, n, v, calls[(t, n)]] for (t, n), v in spent.items()]}, f)
    atexit.register(dump)
'''

STANDIN_PID = re.compile(r"stand-in pid (\d+)")


def run_once(tree: str, core: int, standin_core: int, seconds: float) -> dict:
    work = tempfile.mkdtemp(prefix="bench-threads-")
    probe_dir = os.path.join(work, "probe")
    os.mkdir(probe_dir)
    with open(os.path.join(probe_dir, "sitecustomize.py"), "w") as f:
        f.write(PROBE)
    out = os.path.join(work, "threads.json")
    env = dict(os.environ, PYTHONPATH=probe_dir + os.pathsep + tree, OPENBLAS_NUM_THREADS="1",
               BENCH_THREADS_OUT=out)
    env.pop("TALLOWMERE_DB_URL", None)
    cmd = ["taskset", "-c", str(core), sys.executable, "-m", "tallowmere.cli", "local", "search", "--seconds",
           str(seconds), "--jobs", "1", "--data-dir", os.path.join(work, "data"), "--seed", "1"]
    try:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        for line in proc.stdout:
            lines.append(line)
            m = STANDIN_PID.search(line)
            if m:
                subprocess.run(["taskset", "-a", "-c", "-p", str(standin_core), m.group(1)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.wait()
        if proc.returncode != 0 or not os.path.exists(out):
            raise RuntimeError(f"run failed (exit {proc.returncode}):\n{''.join(lines)[-3000:]}")
        with open(out) as f:
            raw = json.load(f)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    pieces = {(t, n): (v, c) for t, n, v, c in raw["pieces"]}
    passes = pieces.get(("submission_thread", "_submit_signal_payload"), (0, 0))[1]
    polls = pieces.get(("polling_thread", "_poll_status_internal"), (0, 0))[1]
    per = {"submission_thread": max(passes, 1), "polling_thread": max(polls, 1)}
    result = {"passes": passes, "polls": polls,
              "thread": {t: v / per[t] * 1e3 for t, v in raw["totals"].items()},
              "pieces": {(t, n): (v / per[t] * 1e3, c / per[t]) for (t, n), (v, c) in pieces.items()}}
    return result


def main() -> None:
    ap = argparse.ArgumentParser()
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python")
    ap.add_argument("--trees", default=os.path.abspath(here))
    ap.add_argument("--core", type=int, default=8)
    ap.add_argument("--standin-core", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    trees = args.trees.split(",")
    runs = {t: [] for t in trees}
    for r in range(args.rounds):
        for t in trees:
            res = run_once(t, args.core, args.standin_core, args.seconds)
            runs[t].append(res)
            print(f"round {r + 1} tree {trees.index(t) + 1}: {res['passes']} passes, {res['polls']} polls; "
                  + ", ".join(f"{k} {v:.3f} ms" for k, v in sorted(res["thread"].items())), flush=True)
    print()
    for i, t in enumerate(trees, 1):
        print(f"tree {i}: {t} (medians over {args.rounds} runs; ms per pass or poll, calls per pass or poll)")
        for thread, unit in (("submission_thread", "pass"), ("polling_thread", "poll")):
            total = statistics.median(r["thread"].get(thread, 0.0) for r in runs[t])
            print(f"  {thread}: {total:.3f} ms per {unit}")
            names = {n for r in runs[t] for (th, n) in r["pieces"] if th == thread}
            rows = []
            for n in names:
                vals = [r["pieces"].get((thread, n), (0.0, 0.0)) for r in runs[t]]
                rows.append((statistics.median(v[0] for v in vals), statistics.median(v[1] for v in vals), n))
            for ms, c, n in sorted(rows, reverse=True):
                print(f"    {n:42s} {ms:7.3f} ms  ({c:.1f} calls)")


if __name__ == "__main__":
    main()
