"""Cost of the analytics engine against the same analyses written as plain
Python loops over the same records.

A ledger of 10,000 signal evaluations (four usage patterns, 2,000 with a
submission status row) is filled through the ledger's own record and
submission operations. Each analysis runs twice per round:

- "in memory": the engine over a ledger stand-in that hands back the records
  already read, against the plain loop over the same list: the grouping alone;
- "from the ledger": the engine's full call, against the ledger's history read
  followed by the plain loop (the yield peer runs the same per-row statement).

Calls are interleaved, after a warm-up; figures are medians.

    PYTHONPATH=python python bench/bench_quest_insights.py [--postgres]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "quest_ledger"))
sys.path.insert(0, str(ROOT / "bench"))

from _interleave import medians  # noqa: E402
from ledger_kit import postgres_url  # noqa: E402

import tallowmere.quest_insights as qi  # noqa: E402
from tallowmere.quest_ledger import BacktestStats, SearchTracker  # noqa: E402

N_EVALS = 10_000
FAMILIES = {"ts_mean": ("longitudinal", "mean"), "ts_std": ("longitudinal", "dispersion"),
            "cs_rank": ("latitudinal", "rank"), "cs_zscore": ("latitudinal", "normalise"),
            "ts_sum": ("longitudinal", "sum")}
FEATS = {"close": ("price", "close"), "open": ("price", "open"), "volume": ("flow", "volume")}
SHAPES = [(["ts_mean", "cs_rank"], ["close"]), (["ts_std", "cs_zscore", "ts_sum"], ["open", "volume"]),
          (["cs_rank", "ts_sum"], ["volume"]), (["ts_mean", "ts_std", "cs_rank", "cs_zscore"], ["close", "open"])]
POOLS = [qi.SimpleNamespace(name="core", is_correlation_threshold=0.5),
         qi.SimpleNamespace(name="wide", is_correlation_threshold=0.8)]
STATUS_SQL = ("SELECT status, useful_flag, rejection_reason, signal_pool_id\n"
              "                       FROM submission_status\n"
              "                       WHERE eval_id=? AND eval_type=?\n"
              "                       ORDER BY status_id DESC\n"
              "                       LIMIT 1")


def graph(fns, feats):
    node = [{"type": "feature", "node": f} for f in feats]
    for name in reversed(fns):
        node = [{"type": "rotation", "node": name, "children": node}]
    return node[0]


def fill(tracker):
    for i in range(N_EVALS):
        fns, feats = SHAPES[i % len(SHAPES)]
        stats = BacktestStats(sharpe=(i % 17) / 7.0, returns=(i % 5) / 50.0, turnover=0.1 + (i % 9) / 10.0,
                              drawdown=(i % 11) / 20.0, correlation=(i % 13) / 13.0)
        eid = tracker.record_signal_evaluation(
            graph(fns, feats), stats, 1 + i % 2, i % 3 == 0, "u1", {"window": 20}, "core",
            function_families=FAMILIES, feature_families=FEATS,
            per_column_stats={"gross_returns_sharpe": stats.sharpe * 1.1} if i % 4 == 0 else None,
            agent_is_pnl_mi=0.5, is_pnl_mi=0.5 + (i % 7) * 1e-3)
        if i % 5 == 0:
            tracker.record_submission(eid, "signal", f"s{i}", 1, sim_id=f"s{i}")
            if i % 10 == 0:
                tracker.update_submission_status(f"s{i}", "useful", useful_flag=i % 20 == 0)


# ---------------------------------------------------------------- plain-Python peers

def _items(rec, meta_attr, names_attr, key):
    meta = getattr(rec, meta_attr, None)
    if meta:
        return meta
    names = getattr(rec, names_attr, None)
    if not names:
        return []
    if any(isinstance(n, dict) for n in names):
        return names
    return [{key: n} for n in names]


def _value(item, key, name_key):
    if isinstance(item, dict):
        v = item.get(key)
        if v is None:
            v = item.get(name_key)
        return v if v else ""
    return str(item) if key == name_key else ""


def peer_stats(evals, now, pools=POOLS, fn_key="function_subfamily", feat_key="feature_subfamily"):
    names = [p.name for p in pools]
    thresholds = [p.is_correlation_threshold for p in pools]
    cut_week, cut_day = now - 604800, now - 86400
    groups = {}
    for ev in evals:
        pcs = ev.per_column_stats
        if pcs:
            sharpe = pcs.get("gross_returns_sharpe", ev.sharpe)
            returns = pcs.get("gross_returns_returns", ev.returns)
            drawdown = pcs.get("gross_returns_drawdown", ev.drawdown)
        else:
            sharpe, returns, drawdown = ev.sharpe, ev.returns, ev.drawdown
        turnover, corr = ev.turnover, ev.correlation
        passed = 1 if ev.passed_thresholds else 0
        sub = [1 if passed and corr < t else 0 for t in thresholds]
        key = (frozenset(_value(i, fn_key, "function_name") for i in _items(ev, "function_metadata", "functions",
                                                                             "function_name")),
               frozenset(_value(i, feat_key, "feature_name") for i in _items(ev, "feature_metadata", "features",
                                                                              "feature_name")))
        g = groups.get(key)
        if g is None:
            g = groups[key] = [0, [[0.0, 0.0, 0.0, 0.0, 0.0, 0, 0] for _ in range(4)], [[0] * len(pools) for _ in range(4)]]
        g[0] += 1
        inside = (True, True, ev.timestamp >= cut_week, ev.timestamp >= cut_day)
        for w in range(4):
            if inside[w]:
                a = g[1][w]
                a[0] += sharpe
                a[1] += returns
                a[2] += turnover
                a[3] += drawdown
                a[4] += corr
                a[5] += passed
                a[6] += 1
                c = g[2][w]
                for p in range(len(pools)):
                    c[p] += sub[p]
    rows = []
    for key, (count, accs, counters) in groups.items():
        windows = []
        for a, c in zip(accs, counters):
            n = a[6]
            if n == 0:
                windows.append(qi.WindowStats(submittable_yield={k: 0.0 for k in names}))
                continue
            ms, mc, mt = a[0] / n, a[4] / n, a[2] / n
            windows.append(qi.WindowStats(sharpe=ms, returns=a[1] / n, turnover=mt, drawdown=a[3] / n,
                                          correlation=mc, yield_rate=a[5] / n,
                                          submittable_yield={k: v / n for k, v in zip(names, c)},
                                          composite_score=ms * (1.0 - mc) * (1.0 / max(mt, 0.01)),
                                          evaluation_count=n))
        rows.append(qi.StatsRow(group_key=key, windows=windows, evaluation_count=count))
    rows.sort(key=lambda r: (-r.windows[0].composite_score, -r.evaluation_count))
    return rows


def peer_pairs(evals):
    counts = {}
    for ev in evals:
        names = sorted({n for n in (_value(i, "function_name", "function_name")
                                    for i in _items(ev, "function_metadata", "functions", "function_name")) if n})
        for i in range(len(names)):
            for j in range(i + 1, len(names)):
                t, p = counts.get((names[i], names[j]), (0, 0))
                counts[(names[i], names[j])] = (t + 1, p + 1 if ev.passed_thresholds else p)
    base = sum(1 for ev in evals if ev.passed_thresholds) / len(evals)
    pairs = [qi.FunctionPairPattern(a, b, t, p, (p / t) / base if base > 0 else 0.0) for (a, b), (t, p) in counts.items()]
    pairs.sort(key=lambda x: (-x.passed_cooccurrences, x.function_a, x.function_b))
    return pairs[:20]


def peer_yield(evals, conn):
    out = []
    for ev in evals:
        row = conn.execute(STATUS_SQL, (ev.eval_id, ev.eval_type)).fetchone()
        status, flag, reason = (row[0], row[1], row[2]) if row else (None, None, None)
        useful = None if flag is None else bool(flag)
        if useful is None:
            useful = True if status == "useful" else False if status == "not_useful" else None
        reasons = []
        if ev.agent_is_pnl_mi is not None and ev.is_pnl_mi is not None and \
                abs(float(ev.agent_is_pnl_mi) - float(ev.is_pnl_mi)) > 1e-9:
            reasons.append("agent_server_is_pnl_mi_mismatch")
        text = " ".join(str(x).lower() for x in (ev.failure_reason, ev.failure_detail, reason) if x)
        if "tamper" in text:
            reasons.append("failure_marked_tampering")
        out.append((useful, reasons))
    return out


# ---------------------------------------------------------------- timing

class Cached:
    def __init__(self, rows):
        self.rows = rows

    def get_evaluation_history(self, **kw):
        return self.rows


def fmt(s):
    return f"{s * 1e3:.1f} ms" if s >= 1e-3 else f"{s * 1e6:.0f} us"


def run(label, tracker, rounds):
    rows = tracker.get_evaluation_history(limit=10000)
    now = time.time()
    engine = qi.QuestInsights(tracker, POOLS)
    cached = qi.QuestInsights(Cached(rows), POOLS)
    hist = lambda: tracker.get_evaluation_history(limit=10000)  # noqa: E731
    # The grouping must agree before it is timed.
    assert [r.group_key for r in cached.get_search_stats(min_sample_size=0).rows] == [
        r.group_key for r in peer_stats(rows, now)]
    assert [(p.function_a, p.function_b, p.lift) for p in cached.get_correlation_patterns().pairs] == [
        (p.function_a, p.function_b, p.lift) for p in peer_pairs(rows)]
    cases = [
        ("get_search_stats, in memory", lambda: cached.get_search_stats(min_sample_size=0),
         lambda: peer_stats(rows, time.time())),
        ("get_search_stats, from the ledger", lambda: engine.get_search_stats(min_sample_size=0),
         lambda: peer_stats(hist(), time.time())),
        ("get_correlation_patterns, in memory", cached.get_correlation_patterns, lambda: peer_pairs(rows)),
        ("get_correlation_patterns, from the ledger", engine.get_correlation_patterns, lambda: peer_pairs(hist())),
        ("get_yield_analysis, from the ledger", engine.get_yield_analysis,
         lambda: peer_yield(hist(), tracker._conn)),
    ]
    print(f"\n{label}: {len(rows)} evaluations")
    print("| case | engine | plain Python | ratio |")
    print("|---|---:|---:|---:|")
    for name, ours, peer in cases:
        m = medians({"engine": ours, "peer": peer}, rounds)
        a, b = m["engine"], m["peer"]
        print(f"| {name} | {fmt(a)} | {fmt(b)} | {b / a:.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--postgres", action="store_true", help="also run on a PostgreSQL ledger")
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        os.environ.pop("TALLOWMERE_DB_URL", None)
        d = os.path.join(tmp, "sqlite")
        os.mkdir(d)
        t = SearchTracker(d)
        fill(t)
        run("SQLite", t, args.rounds)
        t.close()
        if args.postgres:
            run_postgres(tmp, args.rounds)


def run_postgres(tmp, rounds):
    import psycopg2

    dsn = os.environ.get("TALLOWMERE_TEST_PG_DSN")
    cluster = None
    if not dsn:
        # Its own directory under /tmp: the server's user must be able to enter it.
        cluster = tempfile.mkdtemp(prefix="tallowmere-bench-pg-")
        dsn = subprocess.run([str(ROOT / "tools" / "pg-test-cluster"), "start", cluster], check=True,
                             capture_output=True, text=True).stdout.strip()
    name = "bench_" + uuid.uuid4().hex[:12]
    admin = psycopg2.connect(dsn)
    admin.autocommit = True
    admin.cursor().execute(f'CREATE DATABASE "{name}"')
    base = " ".join(p for p in dsn.split() if not p.startswith("dbname="))
    try:
        os.environ["TALLOWMERE_DB_URL"] = postgres_url(f"{base} dbname={name}")
        d = os.path.join(tmp, "postgres")
        os.mkdir(d)
        t = SearchTracker(d)
        fill(t)
        run("PostgreSQL", t, rounds)
        t.close()
    finally:
        os.environ.pop("TALLOWMERE_DB_URL", None)
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()
        if cluster:
            subprocess.run([str(ROOT / "tools" / "pg-test-cluster"), "stop", cluster], check=False)
            shutil.rmtree(cluster, ignore_errors=True)


if __name__ == "__main__":
    main()
