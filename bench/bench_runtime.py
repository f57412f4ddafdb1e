"""The local per-era runtime against its parts called directly.

On a fixture era (a synced data directory with the built per-era modules),
one search or simulation step of the runtime, `evaluate_expression` then
`run_backtest` of a 10-node graph with the era's transform pipeline, beside
the peer: `LotConductor.evaluate` of the same graph and pipeline on the same
store, plus a vectorised numpy backtest (PnL of both columns, the statistics,
correlation and MI against the pool's found signals). Two era sizes;
interleaved rounds after a warm-up, medians.

    PYTHONPATH=python python bench/bench_runtime.py
"""

from __future__ import annotations

import json
import math
import pathlib
import sys
import tempfile
import types

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _interleave import medians  # noqa: E402

from tallowmere._platform_standin import build_fixture_era  # noqa: E402
from tallowmere._runtime import RuntimeEvaluationAdapter, _wrap_synced_vault, load_per_era_backtester  # noqa: E402
from tallowmere._runtime import runtime_module_sources  # noqa: E402
from tallowmere._runtime.feature_files import read_feature_file  # noqa: E402
from tallowmere.simulator_engine import formula_runner  # noqa: E402
from tallowmere.simulator_engine import lot_conductor as lc  # noqa: E402
from tallowmere.simulator_engine._types import ExpressionType, Manifest  # noqa: E402

FEATURE, RETURNS = "feature_volume_spot_2f93b6", "feature_returns_perp_d31a72"


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def lit(kind, value):
    return {"type": kind, "node": value}


GRAPH = rot("latitudinal_clip_percentile_linear_both_sides",
            rot("longitudinal_tstat",
                rot("latitudinal_rank",
                    rot("longitudinal_zscore", rot("longitudinal_mean", {"type": "feature", "node": FEATURE},
                                                   lit("int", 5)), lit("int", 20))),
                lit("int", 10)),
            lit("float", 0.05))


def runtime_for(root: pathlib.Path, era) -> RuntimeEvaluationAdapter:
    manifest = types.SimpleNamespace(era_id=era.era_id, files=json.loads((root / "manifest.json").read_text())["files"])
    backtester = load_per_era_backtester(str(root))
    vault = _wrap_synced_vault(sys.modules["era_data"], manifest=manifest, cycle_charter=era.cycle_charter)
    ev = RuntimeEvaluationAdapter(data_dir=root, cycle_charter=era.cycle_charter, raw_backtester=backtester,
                                  vault=vault, manifest=manifest, raw_vocabulary=era.vocabulary,
                                  valid_universe_id=era.universe)
    ev.init_reconstruction(shuffle_blob=era.seed, wallet_secret=b"b" * 32, era_id=era.era_id)
    return ev


def numpy_backtest(w, r, found, cost, af):
    W = np.nan_to_num(w, nan=0.0)
    R = np.nan_to_num(r, nan=0.0)
    gross = np.abs(W).sum(1)
    first = int(np.argmax(gross > 0))
    trades = np.concatenate([[gross[0]], np.abs(np.diff(W, axis=0)).sum(1)])
    pnl = np.concatenate([[0.0], (W[:-1] * R[1:]).sum(1)])
    out = {}
    for name, s in (("gross_returns", pnl), ("net_returns", pnl - cost * trades)):
        x = s[first + 1:]
        sharpe = x.mean() / x.std(ddof=1) * math.sqrt(af)
        cum = np.cumsum(x)
        out[name] = (sharpe, x.mean() * af, np.max(np.maximum.accumulate(np.maximum(cum, 0)) - cum))
    book = W[first:]
    out["weights"] = (trades[first + 1:].mean() / 2, np.abs(book.sum(1)).mean(), np.abs(book).max(),
                      (book > 0).sum(1).mean(), (book < 0).sum(1).mean(), gross[first:].mean())
    x = pnl[first + 1:]
    units = [f[first + 1:] / f[first + 1:].std(ddof=1) for f in found]
    out["correlation"] = max(abs(np.corrcoef(x, f[first + 1:])[0, 1]) for f in found)
    base = np.mean(units, axis=0)
    comb = (len(units) * base + x / x.std(ddof=1)) / (len(units) + 1)
    out["mi"] = (comb.mean() / comb.std(ddof=1) - base.mean() / base.std(ddof=1)) * math.sqrt(af)
    return out


def peer_for(root: pathlib.Path, era, ev: RuntimeEvaluationAdapter):
    uid = era.universe
    files = json.loads((root / "manifest.json").read_text())["files"]
    checks = Manifest({n: files[f"features/{uid}/{n}.arrow"] for n in era.feature_names})
    veil = read_feature_file(root / f"roster_veils/{uid}/roster_veil.arrow")
    rows = era.T // 2
    plan = lc.compute_search_plan(ExpressionType.SIGNAL, types.SimpleNamespace(
        T=rows, N_alloc=era.N, P=2, max_features_per_signal=10, max_signals_per_strategy=1), 1)
    conductor = lc.LotConductor(plan, str(root / "features" / uid), manifest=checks,
                                backtester=sys.modules["backtester"], formula_runner=formula_runner,
                                valid_universe_id=uid)
    returns = read_feature_file(root / f"features/{uid}/{RETURNS}.arrow")[:rows]
    found = [ev.load_found_signal_pnl(s)["gross_returns"] for s in sorted(era.found_signals)]
    pipeline = era.cycle_charter["transform_pipeline"]

    def run():
        result = conductor.evaluate(GRAPH, ExpressionType.SIGNAL, registry=ev.registry, universe=veil[:rows],
                                    metaparameters={}, transform_pipeline=pipeline,
                                    column_labels=["gross_returns", "net_returns"])
        return numpy_backtest(result.weights, returns, found, ev.cost_rate, ev.annualization)
    return run


def main() -> None:
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for T, N, features in ((400, 20, None), (2000, 500, (FEATURE, RETURNS))):
            root = pathlib.Path(tmp) / f"era_{T}x{N}"
            era = build_fixture_era(root, T=T, N=N, features=features, modules=runtime_module_sources())
            ev = runtime_for(root, era)

            def runtime_step(ev=ev):
                ev._local.evaluation = None  # every step of a search brings a new graph
                ev.evaluate_expression(GRAPH)
                return ev.run_backtest(GRAPH)

            peer = peer_for(root, era, ev)
            got, want = runtime_step(), peer()
            assert abs(got.sharpe - want["gross_returns"][0]) < 1e-9 and abs(got.is_pnl_mi - want["mi"]) < 1e-9
            assert abs(got.correlation - want["correlation"]) < 1e-9
            m = medians({"runtime": runtime_step, "peer": peer}, rounds=15)
            rows.append((f"T={T}, N={N} (evaluated rows {T // 2})", m["runtime"] * 1e3, m["peer"] * 1e3))
    print("| era | runtime ms | LotConductor + numpy ms | ratio |")
    print("|---|---:|---:|---:|")
    for label, a, b in rows:
        print(f"| {label} | {a:.2f} | {b:.2f} | {a / b:.2f} |")


if __name__ == "__main__":
    main()
