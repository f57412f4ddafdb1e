"""Every operator class per row on two builds of the package, interleaved:
the check that a change to compile flags or shared binding code leaves no
per-row path slower.

Each build runs in a child interpreter of its own (PYTHONPATH = that
build's package directory) holding one prepared run per operator class
that builds from `(window, N)` or `N_alloc=N`; the parent asks both
children for the same operator in alternating order, round by round, and
reports the geometric mean of after/before over the medians, with the
slowest and fastest operators.

    python bench/bench_operator_builds.py BEFORE AFTER [--rounds 5]
        [--only module.suffix,...] [--operators Name,...] [--json out.json]

BEFORE and AFTER are package directories (a `python/` of tools/devbuild,
or a site-packages). A rerun narrowed to the suspects with --operators
tells a real slowdown from the machine's noise.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import pkgutil
import statistics
import subprocess
import sys
import time

T, N, W = 600, 500, 20
HERE = os.path.dirname(os.path.abspath(__file__))


def operator_classes(only: set, operators: set) -> dict:
    import tallowmere.functions.rotations as rot
    from tallowmere.functions.rotations._boilerplate import RotationBase

    found = {}
    for info in pkgutil.walk_packages(rot.__path__, rot.__name__ + "."):
        try:
            mod = importlib.import_module(info.name)
        except Exception:
            continue  # a package without a built module in this tree
        for name, obj in vars(mod).items():
            if not (isinstance(obj, type) and issubclass(obj, RotationBase)) or obj is RotationBase:
                continue
            if name.startswith("_") or (operators and name not in operators):
                continue
            if only and not any(obj.__module__.endswith(o) for o in only):
                continue
            found.setdefault(f"{obj.__module__}.{name}", obj)
    return found


def prepared_runs(only: set, operators: set) -> dict:
    sys.path.insert(0, HERE)
    from _row_bench import panel, through_contract

    mats = [panel(T, N, seed=s) for s in range(4)]
    runs = {}
    for label, cls in sorted(operator_classes(only, operators).items()):
        for make in (lambda n, c=cls: c(W, n), lambda n, c=cls: c(N_alloc=n)):
            try:
                arity = int(getattr(make(N), "arity", 1) or 1)
                run = through_contract(make, *mats[:arity])
                run()
            except Exception:
                continue  # not built this way, or needs other inputs
            runs[label] = run
            break
    return runs


def child(only: set, operators: set) -> None:
    runs = prepared_runs(only, operators)
    print(json.dumps(sorted(runs)), flush=True)
    for line in sys.stdin:
        run = runs[line.strip()]
        best = math.inf
        for _ in range(3):
            t0 = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - t0)
        print(best, flush=True)


def split(text: str) -> set:
    return set(filter(None, (text or "").split(",")))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("before", nargs="?")
    ap.add_argument("after", nargs="?")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="")
    ap.add_argument("--operators", default="")
    ap.add_argument("--json")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(split(args.only), split(args.operators))
    if not (args.before and args.after):
        ap.error("BEFORE and AFTER package directories are required")
    builds = {"before": args.before, "after": args.after}
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--only", args.only, "--operators", args.operators]
    procs = {
        b: subprocess.Popen(cmd, text=True, cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=path, OPENBLAS_NUM_THREADS="1"))
        for b, path in builds.items()
    }
    labels = {b: json.loads(p.stdout.readline()) for b, p in procs.items()}
    common = [label for label in labels["before"] if label in set(labels["after"])]
    if not common:
        sys.exit("no operator builds in both trees")
    times = {b: {label: [] for label in common} for b in builds}
    for r in range(args.rounds):
        for i, label in enumerate(common):
            for b in (list(builds) if (r + i) % 2 == 0 else list(builds)[::-1]):
                procs[b].stdin.write(label + "\n")
                procs[b].stdin.flush()
                times[b][label].append(float(procs[b].stdout.readline()))
    for p in procs.values():
        p.stdin.close()
        p.wait()
    before = {label: statistics.median(times["before"][label]) for label in common}
    ratios = {label: statistics.median(times["after"][label]) / before[label] for label in common}
    gm = math.exp(sum(math.log(v) for v in ratios.values()) / len(ratios))
    print(f"{len(common)} operators, T={T} N={N}, {args.rounds} rounds: geometric mean after/before {gm:.3f}")
    for label, v in sorted(ratios.items(), key=lambda kv: -kv[1])[:20]:
        print(f"  {v:.3f} {label} ({before[label] / T * 1e6:.2f} us/row before)")
    fastest = sorted(ratios.items(), key=lambda kv: kv[1])[:5]
    print("fastest:", ", ".join(f"{v:.3f} {label.rsplit('.', 1)[1]}" for label, v in fastest))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"geometric_mean": gm, "ratios": ratios}, f, indent=1)


if __name__ == "__main__":
    main()
