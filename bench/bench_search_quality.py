"""Search quality of the local search on the fixture era (not a timing).

Each trial is the local search job's own run (`tallowmere local search`'s
steps: the stand-in child, registration, sync, runtime, search, last poll),
in a process of its own, for --seconds on --jobs workers with a template
seed. Per trial: evaluations, submissions, found signals (distinct
expressions), the share of submissions found, the planted effects tracked
(daily PnL correlation >= 0.5 with one found signal) and the share of found
signals with a positive out-of-sample Sharpe ratio. Trials cover the planted
era and the null era (same features and noise, no effect), each with the
built-in template (random_weighted) and a baseline: the same uniformly
random graphs of the same depths, without the template's yield weighting
(its analytics snapshot is kept empty). Configurations are interleaved
seed by seed, so every one meets the same machine load.

With --warm every measured run starts from a ledger that holds one earlier
run of random_weighted (another seed): the template weighs its draws by the
yields its context reads from the ledger when a worker starts, so on a fresh
ledger it draws as the baseline does. The era figures (--era) are quicker: the planted expressions' in-sample and
out-of-sample Sharpe ratios on the search era, and the out-of-sample Sharpe
ratios of a few hundred random template graphs on the planted and the null
era (noise should centre on 0).

    PYTHONPATH=python python bench/bench_search_quality.py [--seconds 60] [--jobs 2] [--seeds 1 2 3]
    PYTHONPATH=python python bench/bench_search_quality.py --warm [--seeds 1 2 3]
    PYTHONPATH=python python bench/bench_search_quality.py --era
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import secrets
import statistics
import subprocess
import sys
import tempfile
import types

RESULT = "RESULT "
CONFIGS = (("planted", "random_weighted"), ("planted", "uniform"), ("null", "random_weighted"), ("null", "uniform"))


# ----------------------------------------------------------------------------- one trial (its own process)

class _NoHistory:
    """The template's context with an analytics snapshot that never changes
    and holds nothing: random_weighted then draws uniformly, at every depth."""

    _EMPTY = types.SimpleNamespace(rows=[])

    def __init__(self, ctx):
        object.__setattr__(self, "_ctx", ctx)

    @property
    def analytics(self):
        return self._EMPTY

    def __getattr__(self, name):
        return getattr(self._ctx, name)


def uniform_random(ctx):
    """Baseline template: random_weighted without its yield weighting."""
    import tallowmere.quest_blueprints as qb

    return qb.random_weighted(_NoHistory(ctx))


def trial(seconds: float, jobs: int, seed: int, null: bool, template_name: str,
          data_dir: str | None = None) -> dict:
    from tallowmere.cli import local_search as ls

    data_dir = pathlib.Path(data_dir or tempfile.mkdtemp(prefix="tallowmere-quality-"))
    ls.configure_logging(data_dir)
    invite = "LOCAL-" + secrets.token_hex(8).upper()
    standin = ls.StandinProcess(data_dir / ls.STANDIN_LOG_FILE, invite, null_era=null)
    try:
        info = standin.start()
        os.environ["SSL_CERT_FILE"] = info["ca_file"]
        _reg, am = ls.register_wallet(data_dir, info["api_url"], invite)
        ls.sync_era(data_dir, info["api_url"], am)
        rt = ls.bootstrap_runtime()
        import tallowmere.quest_blueprints as qb

        ledger = ls.LedgerView(data_dir / "tracking.db")
        random.seed(seed)
        template = uniform_random if template_name == "uniform" else qb.random_weighted
        out = ls.run_search_phase(qb, rt, ledger, seconds, jobs, template=template)
        figures, tracked = ls.measure_found(data_dir, out.submissions)
    finally:
        standin.stop()
    found = [s for s in out.submissions if s.get("status") in ls.FOUND_STATUSES]
    measured = [f for f in figures.values() if f is not None]
    return {"evaluated": out.progress.evaluated, "submitted": len(out.submissions), "found": len(found),
            "distinct": len(figures), "tracked": tracked[0] if tracked else [],
            "targets": len(tracked[1]) if tracked else 0,
            "positive_os": sum(f.os_sharpe > 0 for f in measured), "measured": len(measured),
            "os_sharpes": sorted(round(f.os_sharpe, 2) for f in measured)}


# ----------------------------------------------------------------------------- the driver

def run_trial(args, seed: int, era: str, template: str, data_dir: str | None = None) -> dict:
    cmd = [sys.executable, __file__, "--trial", "--seconds", str(args.seconds), "--jobs", str(args.jobs),
           "--seed", str(seed), "--template", template] + (["--null-era"] if era == "null" else []) + (
        ["--data-dir", data_dir] if data_dir else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 600)
    line = next((l for l in proc.stdout.splitlines() if l.startswith(RESULT)), None)
    if proc.returncode != 0 or line is None:
        raise SystemExit(f"trial {era}/{template}/{seed} failed ({proc.returncode}):\n{proc.stdout[-2000:]}\n"
                         f"{proc.stderr[-2000:]}")
    return json.loads(line[len(RESULT):])


def report(results: dict) -> None:
    print("| era | template | seed | evaluated | submitted | found (distinct) | found / submitted | "
          "planted effects tracked | found with OOS sharpe > 0 |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for (era, template, seed), r in results.items():
        share = f"{100.0 * r['found'] / r['submitted']:.0f}%" if r["submitted"] else "-"
        positive = f"{r['positive_os']}/{r['measured']}" if r["measured"] else "-"
        tracked = f"{len(r['tracked'])} of {r['targets']}" if era == "planted" else "-"
        print(f"| {era} | {template} | {seed} | {r['evaluated']} | {r['submitted']} | {r['found']} ({r['distinct']}) | "
              f"{share} | {tracked} | {positive} |")
    print()
    for era, template in CONFIGS:
        rows = [r for (e, t, _s), r in results.items() if (e, t) == (era, template)]
        if not rows:
            continue
        print(f"{era:8s} {template:16s} median evaluated {statistics.median(r['evaluated'] for r in rows):7.0f}  "
              f"distinct found {[r['distinct'] for r in rows]}  tracked {[len(r['tracked']) for r in rows]}  "
              f"OOS sharpes {[r['os_sharpes'] for r in rows]}")


def era_figures(samples: int) -> None:
    import numpy as np

    import tallowmere.quest_blueprints as qb
    from tallowmere._platform_standin import fixture as fx
    from tallowmere._platform_standin import market as mk
    from tallowmere._platform_standin.judge import EraJudge
    from tallowmere._platform_standin.report import EraReport

    root = pathlib.Path(tempfile.mkdtemp(prefix="tallowmere-quality-era-"))
    eras = {kind: fx.build_fixture_era(root / kind, T=fx.SEARCH_ERA_T, N=fx.SEARCH_ERA_N,
                                       data_seed=fx.SEARCH_ERA_SEED, n_found_signals=len(mk.KNOWN_EFFECTS),
                                       planted=(kind == "planted")) for kind in ("planted", "null")}
    judge = EraJudge(eras["planted"])
    print("| effect | role | expression | IS sharpe | OOS sharpe |")
    print("|---|---|---|---:|---:|")
    for effect in mk.PLANTED_EFFECTS:
        book = judge.book(effect.graph)
        from tallowmere.cli.local_search import graph_text

        print(f"| {effect.name} | {effect.role} | `{graph_text(effect.graph)}` | {book.is_sharpe:.2f} | "
              f"{book.os_sharpe:.2f} |")
    print()
    vocab = qb._normalize_template_vocabulary(eras["planted"].vocabulary)
    registry = judge._evaluator.registry
    limit, nodes = eras["planted"].cycle_charter["buffer_duration_minutes"] // 6, 64
    safe = qb._random_weighted_rotations_within_node_budget(
        qb._random_weighted_safe_rotations(vocab["functions"], limit, nodes, registry), nodes)
    depth = qb._random_weighted_max_depth_within_node_budget(safe, 6, nodes)
    names, specs = [s["name"] for s in safe], {s["name"]: s for s in safe}
    features = qb._random_weighted_feature_names(vocab["features"])
    fw, ftw = qb._random_weighted_cum_weights(names, {}), qb._random_weighted_cum_weights(features, {})
    random.seed(1)
    graphs = [qb._build_random_signal_expression(names, specs, fw, features, ftw, random.randint(2, depth))
              for _ in range(samples)]
    for kind, era in eras.items():
        rep = EraReport(era)
        figs = [f for f in (rep.figures(g) for g in graphs) if f is not None and np.isfinite(f.os_sharpe)
                and f.os_sharpe != 0.0]
        untracked = np.array([f.os_sharpe for f in figs if abs(f.correlation) < 0.3])
        every = np.array([f.os_sharpe for f in figs])
        print(f"{kind:8s} {len(figs)} of {samples} random graphs evaluated: OOS sharpe mean {every.mean():.2f} "
              f"sd {every.std():.2f}; not tracking an effect (|corr| < 0.3): {untracked.size}, mean "
              f"{untracked.mean():.2f} sd {untracked.std():.2f}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--era", action="store_true", help="the era figures only")
    parser.add_argument("--samples", type=int, default=400)
    parser.add_argument("--trial", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--seed", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--null-era", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--template", default="random_weighted", help=argparse.SUPPRESS)
    parser.add_argument("--data-dir", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--warm", action="store_true",
                        help="measure runs that start from a ledger holding one earlier run of random_weighted "
                             "(the template weighs by the history its context reads when a worker starts)")
    args = parser.parse_args(argv)
    if args.trial:
        result = trial(args.seconds, args.jobs, args.seed, args.null_era, args.template, args.data_dir)
        print(RESULT + json.dumps(result), flush=True)
        return 0
    if args.era:
        era_figures(args.samples)
        return 0
    results = {}
    configs = CONFIGS[:2] if args.warm else CONFIGS
    for seed in args.seeds:
        for era, template in configs:
            history = None
            if args.warm:
                history = tempfile.mkdtemp(prefix="tallowmere-quality-warm-")
                run_trial(args, seed + 100, era, "random_weighted", history)
            results[(era, template, seed)] = run_trial(args, seed, era, template, history)
            r = results[(era, template, seed)]
            print(f"# {era}/{template}/seed {seed}: {r}", file=sys.stderr, flush=True)
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
