"""Evaluations per second of `tallowmere local search`, as a user runs it.

Each run is the real command (stand-in child, registration, sync, search,
final poll, summary) in a fresh data directory, with the job pinned to the
first J cores of --cores and the platform stand-in re-pinned to a core of
its own (the signal service is not part of the search's work). The figure
of a run is the evaluated count of its last progress line over that line's
elapsed time (the summary's "searched" time also holds the stop, during
which submissions still queued are sent); the summary must show every
evaluation recorded in the ledger once.

Runs of every (tree, jobs) pair are interleaved, round by round; the
report gives medians, the scaling of each tree against its own one-worker
rate and, with two trees, the ratio of the second to the first; then the
same ratios taken within each round (medians over the rounds), which a
machine whose load drifts between rounds disturbs less.

    PYTHONPATH=python python bench/bench_search_throughput.py \
        [--trees /path/a/python,/path/b/python] [--jobs 1,2,4] [--cores 8-11] \
        [--standin-core 12] [--seconds 20] [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading

EVALUATED = re.compile(r"^\s+evaluated\s+(\d+) \((\d+) recorded in the ledger\)", re.M)
PROGRESS = re.compile(r"^\s+\[\s*([0-9.]+)s\] evaluated (\d+) ", re.M)
STANDIN_PID = re.compile(r"stand-in pid (\d+)")


def cpu_list(text: str) -> list:
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def run_once(tree: str, jobs: int, cores: list, standin_core: int, seconds: float) -> dict:
    data_dir = tempfile.mkdtemp(prefix="bench-search-")
    env = dict(os.environ, PYTHONPATH=tree, OPENBLAS_NUM_THREADS="1")
    env.pop("TALLOWMERE_DB_URL", None)
    cmd = ["taskset", "-c", ",".join(map(str, cores[:jobs])), sys.executable, "-m", "tallowmere.cli", "local",
           "search", "--seconds", str(seconds), "--jobs", str(jobs), "--data-dir", data_dir, "--seed", "1"]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []

    def read() -> None:
        for line in proc.stdout:
            lines.append(line)
            m = STANDIN_PID.search(line)
            if m:
                subprocess.run(["taskset", "-a", "-c", "-p", str(standin_core), m.group(1)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    reader = threading.Thread(target=read)
    reader.start()
    proc.wait()
    reader.join()
    text = "".join(lines)
    try:
        ev, progress = EVALUATED.search(text), PROGRESS.findall(text)
        if proc.returncode != 0 or not ev or not progress:
            raise RuntimeError(f"run failed (exit {proc.returncode}):\n{text[-3000:]}")
        evaluated, recorded = int(ev.group(1)), int(ev.group(2))
        elapsed, counted = float(progress[-1][0]), int(progress[-1][1])
        with sqlite3.connect(os.path.join(data_dir, "tracking.db")) as db:
            subs, distinct = db.execute("SELECT COUNT(*), COUNT(DISTINCT submission_id) FROM submission_status"
                                        ).fetchone()
        return {"rate": counted / elapsed, "evaluated": evaluated, "recorded": recorded,
                "duplicates": subs - distinct}
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python")
    ap.add_argument("--trees", default=os.path.abspath(here))
    ap.add_argument("--jobs", default="1,2,4")
    ap.add_argument("--cores", default="8-11")
    ap.add_argument("--standin-core", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    trees = args.trees.split(",")
    jobs = [int(j) for j in args.jobs.split(",")]
    cores = cpu_list(args.cores)
    if max(jobs) > len(cores):
        raise SystemExit(f"--cores {args.cores} has fewer than {max(jobs)} cores")
    rates = {(t, j): [] for t in trees for j in jobs}
    for r in range(args.rounds):
        for j in jobs:
            for t in trees:
                res = run_once(t, j, cores, args.standin_core, args.seconds)
                # A pass still in flight when the stop came is counted but, by
                # design, not recorded: at most one per worker.
                if not 0 <= res["evaluated"] - res["recorded"] <= j or res["duplicates"]:
                    raise SystemExit(f"lost or doubled records: {res}")
                rates[(t, j)].append(res["rate"])
                print(f"round {r + 1} tree {trees.index(t) + 1} jobs {j}: {res['rate']:.1f} evaluations/s "
                      f"({res['evaluated']} evaluated)", flush=True)
    print()
    med = {k: statistics.median(v) for k, v in rates.items()}
    for i, t in enumerate(trees, 1):
        for j in jobs:
            line = f"tree {i} jobs {j}: {med[(t, j)]:8.1f} evaluations/s  x{med[(t, j)] / med[(t, jobs[0])]:.2f} " \
                   f"of {jobs[0]} job(s)"
            if i > 1:
                line += f"  x{med[(t, j)] / med[(trees[0], j)]:.2f} of tree 1"
            print(line)
    # The machine's load drifts between rounds more than within one: the
    # ratios of runs of the same round, medians over the rounds.
    print()
    for i, t in enumerate(trees, 1):
        for j in jobs[1:]:
            per_round = [a / b for a, b in zip(rates[(t, j)], rates[(t, jobs[0])])]
            line = f"tree {i} jobs {j}: x{statistics.median(per_round):.2f} of {jobs[0]} job(s) within a round"
            if i > 1:
                vs = [a / b for a, b in zip(rates[(t, j)], rates[(trees[0], j)])]
                line += f", x{statistics.median(vs):.2f} of tree 1"
            print(line)
    for i, t in enumerate(trees, 1):
        print(f"tree {i}: {t}")


if __name__ == "__main__":
    main()
