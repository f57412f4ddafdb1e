"""Cost of the search ledger against the same statements run from plain Python.

Each case runs the ledger's call and a plain-driver peer issuing the same
statements, interleaved, after a warm-up; figures are medians.

    PYTHONPATH=python python bench/bench_quest_ledger.py [--no-postgres]

PostgreSQL cases use TALLOWMERE_TEST_PG_DSN, else a private cluster started
with tools/pg-test-cluster.

Processor time of one recorded row, builds compared (each round runs every
build in its own process, in turn; SQLite, and PostgreSQL when
TALLOWMERE_TEST_PG_DSN is set):

    python bench/bench_quest_ledger.py rows --trees BEFORE/python,AFTER/python [--rounds 7] [--n 2000] \
        [--cores 5,6]

With --cores, the builds of a round run at the same time, one a core (the
cores swapped round by round), and the report adds each build's time over
the first's within a round: a shared machine's drift then touches both.
"""

from __future__ import annotations

import json
import os
import pathlib
import queue
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "quest_ledger"))

from ledger_kit import postgres_url  # noqa: E402

from tallowmere import quest_ledger as ql  # noqa: E402
from tallowmere.quest_ledger import BacktestStats, SearchTracker, WriterThread  # noqa: E402


def graph12():
    """A 12-node signal graph: 7 rotations over 5 feature leaves."""
    leaf = lambda n: {"type": "feature", "node": n}  # noqa: E731
    rot = lambda n, *c: {"type": "rotation", "node": n, "children": list(c)}  # noqa: E731
    return rot("longitudinal_mean",
               rot("latitudinal_rank", rot("longitudinal_zscore", leaf("close"))),
               rot("numerical_sub", rot("longitudinal_std", leaf("volume")), rot("longitudinal_sum", leaf("open")),
                   rot("latitudinal_clip", leaf("high"), leaf("low"))))


FAMILIES = {n: (n.split("_")[0], n.split("_", 1)[1]) for n in (
    "longitudinal_mean", "latitudinal_rank", "longitudinal_zscore", "numerical_sub", "longitudinal_std",
    "longitudinal_sum", "latitudinal_clip")}


def interleaved(fns, rounds, warm=3):
    """Median seconds per call of each function, calls interleaved round by round."""
    for _ in range(warm):
        for f in fns:
            f()
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, f in enumerate(fns):
            t0 = time.perf_counter()
            f()
            times[i].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


# ---------------------------------------------------------------- recording

def bench_record(tmp):
    d = os.path.join(tmp, "rec")
    os.mkdir(d)
    t = SearchTracker(d)
    g = graph12()
    stats = BacktestStats(sharpe=1.2, returns=0.1, liquidity_metrics={"adv": 1.0})
    meta = {"window": 20, "universe": "top"}

    def ledger():
        t.record_signal_evaluation(g, stats, 1, True, "u1", meta, "p1", function_families=FAMILIES)

    peer_dir = os.path.join(tmp, "rec_peer")
    os.mkdir(peer_dir)
    peer_t = SearchTracker(peer_dir)
    peer_t.close()
    conn = sqlite3.connect(os.path.join(peer_dir, "tracking.db"), check_same_thread=False)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA foreign_keys=ON")
    conn.execute("PRAGMA synchronous=NORMAL")
    cols = ("timestamp, era_id, graph_json, tree_depth, rotation_families_json, passed_thresholds, sharpe, returns, "
            "turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, per_column_stats_json, "
            "rejection_reason, universe_id, metaparameters, submitted, liquidity_metrics_json, pool_id, source, "
            "expression_elapsed_seconds, is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi, failure_reason, "
            "failure_detail")
    sql = f"INSERT INTO signal_evaluations ({cols}) VALUES ({', '.join('?' * 29)})"
    fns = ["longitudinal_mean", "latitudinal_rank", "longitudinal_zscore", "numerical_sub", "longitudinal_std",
           "longitudinal_sum", "latitudinal_clip"]
    feats = ["close", "volume", "open", "high", "low"]

    def peer():
        vals = (time.time(), 1, json.dumps(g), 5, json.dumps(["longitudinal", "latitudinal", "numerical"]), 1, 1.2, 0.1,
                0.0, 0.0, 0.0, 0.0, 0.0, 0.0, None, None, "u1", json.dumps(meta), 0, json.dumps({"adv": 1.0}), "p1",
                "search", None, None, None, None, None, None, None)
        eid = conn.execute(sql, vals).lastrowid
        for f in fns:
            fam, sub = FAMILIES[f]
            conn.execute("INSERT INTO signal_function_usage (eval_id, function_name, rotation_family, function_family, "
                         "function_subfamily) VALUES (?, ?, ?, ?, ?)", (eid, f, fam, fam, sub))
        for f in feats:
            conn.execute("INSERT INTO signal_feature_usage (eval_id, feature_name, feature_family, feature_subfamily) "
                         "VALUES (?, ?, ?, ?)", (eid, f, None, None))
        conn.commit()

    a, b = interleaved([ledger, peer], 2000)
    t.close()
    conn.close()
    return [("record_signal_evaluation, 12-node graph (SQLite)", a * 1e6, b * 1e6, "us")]


# ---------------------------------------------------------------- big ledgers

def fill_sqlite(path, n, usage=8):
    SearchTracker(os.path.dirname(path)).close()
    conn = sqlite3.connect(path)
    g = json.dumps(graph12())
    rng = random.Random(1)
    conn.executemany(
        "INSERT INTO signal_evaluations (timestamp, era_id, pool_id, graph_json, tree_depth, rotation_families_json, "
        "passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, "
        "universe_id, metaparameters, rejection_reason) VALUES (?, 1, 'p1', ?, 5, '[\"longitudinal\"]', ?, ?, 0, 0, 0, 0, 0, 0, 0, "
        "'u1', '{\"window\": 20}', ?)",
        ((1e9 + i, g, i % 3 == 0, rng.random(), None if i % 3 == 0 else "low") for i in range(n)))
    names = [f"op_{k}" for k in range(40)]
    conn.executemany(
        "INSERT INTO signal_function_usage (eval_id, function_name, rotation_family, function_family, function_subfamily) "
        "VALUES (?, ?, 'fam', 'fam', 'sub')",
        ((i + 1, names[(i * 7 + k) % 40]) for i in range(n) for k in range(usage)))
    conn.executemany("INSERT INTO signal_feature_usage (eval_id, feature_name) VALUES (?, 'close')",
                     ((i + 1,) for i in range(n)))
    conn.commit()
    conn.close()


def bench_open(tmp):
    d = os.path.join(tmp, "open")
    os.mkdir(d)
    fill_sqlite(os.path.join(d, "tracking.db"), 100_000)
    (a,) = interleaved([lambda: SearchTracker(d).close()], 15)
    return [("open a ledger of 100,000 evaluations (SQLite)", a * 1e3, None, "ms")]


def bench_writer(tmp):
    d = os.path.join(tmp, "writer")
    os.mkdir(d)
    t = SearchTracker(d)
    g = graph12()
    items = [{"graph": g, "stats": BacktestStats(sharpe=float(i)), "era_id": 1, "universe_id": "u", "pool_id": "p1",
              "metaparameters": {"window": i}, "function_families": FAMILIES} for i in range(1000)]
    w = WriterThread(t, queue.Queue(), None, lambda: None)
    conn = sqlite3.connect(os.path.join(d, "tracking.db"), check_same_thread=False)
    cols = ("timestamp, era_id, graph_json, tree_depth, rotation_families_json, passed_thresholds, sharpe, returns, "
            "turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, per_column_stats_json, "
            "rejection_reason, universe_id, metaparameters, submitted, liquidity_metrics_json, source, "
            "expression_elapsed_seconds, pool_id")
    sql = f"INSERT INTO signal_evaluations ({cols}) VALUES ({', '.join('?' * 23)})"

    def peer():
        # The same rows through executemany; usage rows likewise, keyed on the new ids.
        conn.execute("BEGIN")
        start = conn.execute("SELECT COALESCE(MAX(eval_id), 0) FROM signal_evaluations").fetchone()[0]
        conn.executemany(sql, ((time.time(), 1, json.dumps(it["graph"]), 5, '["longitudinal"]', 1, it["stats"].sharpe,
                                0, 0, 0, 0, 0, 0, 0, None, None, "u", json.dumps(it["metaparameters"]), 0, "{}",
                                "search", None, "p1") for it in items))
        conn.executemany("INSERT INTO signal_function_usage (eval_id, function_name, rotation_family, function_family, "
                         "function_subfamily) VALUES (?, ?, ?, ?, ?)",
                         ((start + 1 + i, f, fam, fam, sub) for i in range(len(items))
                          for f, (fam, sub) in FAMILIES.items()))
        conn.executemany("INSERT INTO signal_feature_usage (eval_id, feature_name, feature_family, feature_subfamily) "
                         "VALUES (?, ?, NULL, NULL)",
                         ((start + 1 + i, f) for i in range(len(items)) for f in ("close", "volume", "open", "high", "low")))
        conn.execute("COMMIT")

    a, b = interleaved([lambda: w._do_write(items), peer], 7, warm=1)
    t.close()
    conn.close()
    return [("writer batch of 1,000 items vs executemany (SQLite)", a * 1e3, b * 1e3, "ms")]


def bench_dequeue(tmp):
    d = os.path.join(tmp, "queue")
    os.mkdir(d)
    t = SearchTracker(d)
    t.close()
    path = os.path.join(d, "tracking.db")
    conn = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
    n = 100_000
    now = time.time()
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO submission_queue (eval_id, eval_type, pool_id, payload_json, era_id, priority, "
                     "created_at) VALUES (?, 'signal', 'p1', '{}', 1, ?, ?)", ((i, i % 2, now) for i in range(3 * n)))
    conn.executemany("INSERT INTO submission_retry (eval_id, eval_type, pool_id, payload_json, era_id, retry_count, "
                     "last_rejection_reason, retry_after, created_at) VALUES (?, 'signal', 'p1', '{}', 1, ?, 'r', ?, ?)",
                     ((i, i % 6, None if i % 2 else now - 1, now + i) for i in range(3 * n)))
    conn.execute("COMMIT")
    conn.close()
    t = SearchTracker(d)
    raw = sqlite3.connect(path, check_same_thread=False)
    raw.execute("PRAGMA foreign_keys=ON")
    raw.execute("PRAGMA synchronous=NORMAL")

    def peer_queue():
        raw.execute("BEGIN IMMEDIATE")
        row = raw.execute("SELECT queue_id, eval_id, eval_type, pool_id, payload_json, era_id, priority, created_at "
                          "FROM submission_queue ORDER BY priority DESC, queue_id ASC LIMIT 1").fetchone()
        raw.execute("DELETE FROM submission_queue WHERE queue_id=?", (row[0],))
        raw.commit()

    def peer_retry():
        raw.execute("BEGIN IMMEDIATE")
        row = raw.execute("SELECT retry_id, eval_id, eval_type, pool_id, payload_json, era_id, retry_count, "
                          "last_rejection_reason, retry_after, created_at FROM submission_retry WHERE +retry_count < 5 "
                          "AND (+retry_after IS NULL OR +retry_after <= ?) ORDER BY created_at ASC LIMIT 1",
                          (time.time(),)).fetchone()
        raw.execute("DELETE FROM submission_retry WHERE retry_id=?", (row[0],))
        raw.commit()

    def peer_counts():
        for sql in ("SELECT COUNT(*) FROM submission_queue", "SELECT COUNT(*) FROM submission_status WHERE finalized_at IS NULL",
                    "SELECT COUNT(*) FROM submission_status WHERE status IN ('found', 'useful')",
                    "SELECT COUNT(*) FROM submission_status WHERE status IN ('is_rejected', 'not_useful', 'os_failed')",
                    "SELECT COUNT(*) FROM submission_retry"):
            raw.execute(sql).fetchone()

    q = interleaved([t.dequeue_submission, peer_queue], 3000)
    r = interleaved([t.dequeue_retryable, peer_retry], 3000)
    c = interleaved([t.get_submission_counts, peer_counts], 50)
    t.close()
    raw.close()
    return [("dequeue_submission, 100,000+ rows (SQLite)", q[0] * 1e6, q[1] * 1e6, "us"),
            ("dequeue_retryable, 100,000+ rows (SQLite)", r[0] * 1e6, r[1] * 1e6, "us"),
            ("get_submission_counts, same tables (SQLite)", c[0] * 1e3, c[1] * 1e3, "ms")]


HISTORY_SQL = ("SELECT eval_id, timestamp, era_id, graph_json, tree_depth, rotation_families_json, passed_thresholds, "
               "sharpe, returns, turnover, drawdown, delta_exposure, max_weight, quality_score, correlation, "
               "per_column_stats_json, rejection_reason, universe_id, metaparameters, submitted, liquidity_metrics_json, "
               "source, expression_elapsed_seconds, is_correlation, is_pnl_mi, agent_is_pnl_mi, is_weights_mi, "
               "failure_reason, failure_detail, pool_id FROM {t} ORDER BY timestamp DESC LIMIT {ph}")


def query_peers(execute, ph, fn_usage_sql):
    def history():
        rows = [tuple(r) for r in execute(HISTORY_SQL.format(t="signal_evaluations", ph=ph), (10000,))]
        rows += [tuple(r) for r in execute(HISTORY_SQL.format(t="strategy_evaluations", ph=ph), (10000,))]
        ids = [r[0] for r in rows]
        for i in range(0, len(ids), 500):
            chunk = ids[i:i + 500]
            marks = ",".join([ph] * len(chunk))
            [tuple(r) for r in execute("SELECT eval_id, function_name, rotation_family, function_family, "
                                       f"function_subfamily FROM signal_function_usage WHERE eval_id IN ({marks})", chunk)]
            [tuple(r) for r in execute("SELECT eval_id, feature_name, feature_family, feature_subfamily FROM "
                                       f"signal_feature_usage WHERE eval_id IN ({marks})", chunk)]

    def fn_stats():
        [tuple(r) for r in execute(fn_usage_sql, ())]

    return history, fn_stats


FN_STATS_SQL = ("SELECT function_name, rotation_family, SUM(total) as total, SUM(passed) as passed FROM ("
                "SELECT fu.function_name, fu.rotation_family, COUNT(*) as total, SUM(e.passed_thresholds) as passed "
                "FROM signal_function_usage fu JOIN signal_evaluations e ON fu.eval_id = e.eval_id WHERE 1=1 "
                "GROUP BY fu.function_name, fu.rotation_family UNION ALL "
                "SELECT fu.function_name, fu.rotation_family, COUNT(*) as total, SUM(e.passed_thresholds) as passed "
                "FROM strategy_function_usage fu JOIN strategy_evaluations e ON fu.eval_id = e.eval_id WHERE 1=1 "
                "GROUP BY fu.function_name, fu.rotation_family) AS per_table GROUP BY function_name, rotation_family")


def bench_queries_sqlite(tmp):
    d = os.path.join(tmp, "queries")
    os.mkdir(d)
    path = os.path.join(d, "tracking.db")
    fill_sqlite(path, 100_000)
    t = SearchTracker(d)
    raw = sqlite3.connect(path)
    history, fn_stats = query_peers(lambda s, p: raw.execute(s, p).fetchall(), "?", FN_STATS_SQL)
    h = interleaved([lambda: t.get_evaluation_history(limit=10000), history], 9, warm=1)
    f = interleaved([t.get_function_stats, fn_stats], 9, warm=1)
    t.close()
    raw.close()
    return [("get_evaluation_history(limit=10000), 100,000 x 8 usage (SQLite)", h[0] * 1e3, h[1] * 1e3, "ms"),
            ("get_function_stats(), same ledger (SQLite)", f[0] * 1e3, f[1] * 1e3, "ms")]


def bench_queries_postgres(tmp):
    import psycopg2
    from psycopg2.extras import execute_values

    dsn = os.environ.get("TALLOWMERE_TEST_PG_DSN")
    cluster = None
    if not dsn:
        cluster = tempfile.mkdtemp(prefix="tm-bench-pg-")
        dsn = subprocess.run([str(ROOT / "tools" / "pg-test-cluster"), "start", cluster], check=True,
                             capture_output=True, text=True).stdout.strip()
    name = "bench_" + uuid.uuid4().hex[:8]
    admin = psycopg2.connect(dsn)
    admin.autocommit = True
    admin.cursor().execute(f'CREATE DATABASE "{name}"')
    base = " ".join(p for p in dsn.split() if not p.startswith("dbname="))
    db_dsn = f"{base} dbname={name}"
    os.environ["TALLOWMERE_DB_URL"] = postgres_url(db_dsn)
    try:
        d = os.path.join(tmp, "pg")
        os.mkdir(d)
        SearchTracker(d).close()
        conn = psycopg2.connect(db_dsn)
        cur = conn.cursor()
        g = json.dumps(graph12())
        n = 100_000
        execute_values(cur, "INSERT INTO signal_evaluations (timestamp, era_id, pool_id, graph_json, tree_depth, "
                            "rotation_families_json, passed_thresholds, sharpe, returns, turnover, drawdown, delta_exposure, "
                            "max_weight, quality_score, correlation, universe_id, metaparameters, rejection_reason) VALUES %s",
                       [(1e9 + i, 1, "p1", g, 5, '["longitudinal"]', int(i % 3 == 0), 0.5, 0, 0, 0, 0, 0, 0, 0, "u1",
                         '{"window": 20}', None if i % 3 == 0 else "low") for i in range(n)], page_size=5000)
        names = [f"op_{k}" for k in range(40)]
        execute_values(cur, "INSERT INTO signal_function_usage (eval_id, function_name, rotation_family, function_family, "
                            "function_subfamily) VALUES %s",
                       [(i + 1, names[(i * 7 + k) % 40], "fam", "fam", "sub") for i in range(n) for k in range(8)],
                       page_size=10000)
        execute_values(cur, "INSERT INTO signal_feature_usage (eval_id, feature_name) VALUES %s",
                       [(i + 1, "close") for i in range(n)], page_size=10000)
        conn.commit()
        cur.execute("ANALYZE")
        conn.commit()
        t = SearchTracker(d)

        def run(sql, params):
            c = conn.cursor()
            c.execute(sql, tuple(params))
            return c.fetchall()

        history, fn_stats = query_peers(run, "%s", FN_STATS_SQL)
        h = interleaved([lambda: t.get_evaluation_history(limit=10000), history], 7, warm=1)
        f = interleaved([t.get_function_stats, fn_stats], 7, warm=1)
        # Small reads: the ledger ends the transaction each one began; `held`
        # reads inside a transaction kept open (as every read did before), and
        # the peer's connection, too, stays in one.
        conn.commit()  # the peer's reads hold locks the new ledger's schema set-up waits for
        held = SearchTracker(d)
        held._conn.execute("SELECT 1")

        def peer_meta():
            run("SELECT tree_depth, timestamp, rotation_families_json FROM signal_evaluations WHERE eval_id=%s", (50000,))

        m = interleaved([lambda: t.get_auto_metadata(50000), lambda: held.get_auto_metadata(50000), peer_meta], 3000)
        c = interleaved([t.get_submission_counts, held.get_submission_counts], 3000)
        held.close()
        t.close()
        conn.close()
        return [("get_evaluation_history(limit=10000), 100,000 x 8 usage (PostgreSQL)", h[0] * 1e3, h[1] * 1e3, "ms"),
                ("get_function_stats(), same ledger (PostgreSQL)", f[0] * 1e3, f[1] * 1e3, "ms"),
                ("get_auto_metadata(eval_id) (PostgreSQL)", m[0] * 1e6, m[2] * 1e6, "us"),
                ("get_auto_metadata, peer: same call in an open transaction (PostgreSQL)", m[0] * 1e6, m[1] * 1e6, "us"),
                ("get_submission_counts, peer: same call in an open transaction (PostgreSQL)", c[0] * 1e6,
                 c[1] * 1e6, "us")]
    finally:
        del os.environ["TALLOWMERE_DB_URL"]
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()
        if cluster:
            subprocess.run([str(ROOT / "tools" / "pg-test-cluster"), "stop", cluster], check=False)


# ---------------------------------------------------------------- one row, builds compared

def rows_child(n, backend):
    """Print processor microseconds per row and sqlite3 statements per row."""
    dsn = os.environ.get("TALLOWMERE_TEST_PG_DSN")
    with tempfile.TemporaryDirectory() as tmp:
        if backend == "postgres":
            import psycopg2
            name = "bench_rows_" + uuid.uuid4().hex[:8]
            admin = psycopg2.connect(dsn)
            admin.autocommit = True
            admin.cursor().execute(f'CREATE DATABASE "{name}"')
            base = " ".join(p for p in dsn.split() if not p.startswith("dbname="))
            os.environ["TALLOWMERE_DB_URL"] = postgres_url(f"{base} dbname={name}")
        else:
            os.environ.pop("TALLOWMERE_DB_URL", None)
        t = SearchTracker(tmp)
        g = graph12()
        stats = BacktestStats(sharpe=1.2, returns=0.1, liquidity_metrics={"adv": 1.0})
        meta = {"window": 20, "universe": "top"}
        for _ in range(200):
            t.record_signal_evaluation(g, stats, 1, True, "u1", meta, "p1", function_families=FAMILIES)
        r0 = resource.getrusage(resource.RUSAGE_THREAD)
        for _ in range(n):
            t.record_signal_evaluation(g, stats, 1, True, "u1", meta, "p1", function_families=FAMILIES)
        r1 = resource.getrusage(resource.RUSAGE_THREAD)
        statements = [0]
        if backend == "sqlite":  # counted apart: the trace callback costs time of its own
            t._conn._real_conn.set_trace_callback(lambda _s: statements.__setitem__(0, statements[0] + 1))
            for _ in range(100):
                t.record_signal_evaluation(g, stats, 1, True, "u1", meta, "p1", function_families=FAMILIES)
        t.close()
        if backend == "postgres":
            admin.cursor().execute(f'DROP DATABASE "{name}"')
            admin.close()
    print(json.dumps({"user": (r1.ru_utime - r0.ru_utime) / n * 1e6, "sys": (r1.ru_stime - r0.ru_stime) / n * 1e6,
                      "statements": statements[0] / 100}))


def rows_compare(argv):
    opts = dict(zip(argv[::2], argv[1::2]))
    trees = opts["--trees"].split(",")
    rounds, n = int(opts.get("--rounds", 7)), int(opts.get("--n", 2000))
    backends = ["sqlite"] + (["postgres"] if os.environ.get("TALLOWMERE_TEST_PG_DSN") else [])
    cores = opts["--cores"].split(",") if "--cores" in opts else None
    got = {(b, tr): [] for b in backends for tr in trees}
    counts = {}

    def start(tr, b, core):
        cmd = [sys.executable, __file__, "_rows", str(n), b]
        if core is not None:
            cmd = ["taskset", "-c", core] + cmd
        return subprocess.Popen(cmd, env=dict(os.environ, PYTHONPATH=tr), stdout=subprocess.PIPE, text=True)

    def finish(proc, b, tr):
        out, _ = proc.communicate()
        if proc.returncode:
            raise RuntimeError(f"{tr} {b}: exit {proc.returncode}")
        v = json.loads(out.strip().splitlines()[-1])
        got[(b, tr)].append((v["user"], v["sys"]))
        counts[(b, tr)] = v["statements"]

    for r in range(rounds):
        for b in backends:
            if cores:
                procs = [(start(tr, b, cores[(i + r) % len(cores)]), tr) for i, tr in enumerate(trees)]
                for proc, tr in procs:
                    finish(proc, b, tr)
                continue
            for tr in (trees if r % 2 == 0 else trees[::-1]):
                finish(start(tr, b, None), b, tr)
    print("| backend | build | user + system us a row | user (medians) | system | user, each round | "
          "sqlite3 statements a row |")
    print("|---|---|---:|---:|---:|---|---:|")
    for (b, tr), us in got.items():
        user, system = statistics.median(u for u, _ in us), statistics.median(s for _, s in us)
        print(f"| {b} | {tr} | {statistics.median(u + s for u, s in us):.1f} | {user:.1f} | {system:.1f} | "
              f"{' / '.join(f'{u:.0f}' for u, _ in us)} | {counts[(b, tr)]:.0f} |")
    if cores:
        print()
        print("| backend | build | user + system / the first build's, within a round (median) | each round |")
        print("|---|---|---:|---|")
        for b in backends:
            first = [u + s for u, s in got[(b, trees[0])]]
            for tr in trees[1:]:
                ratios = [(u + s) / f for (u, s), f in zip(got[(b, tr)], first)]
                print(f"| {b} | {tr} | {statistics.median(ratios):.3f} | {' / '.join(f'{x:.2f}' for x in ratios)} |")


def main():
    if sys.argv[1:2] == ["_rows"]:
        return rows_child(int(sys.argv[2]), sys.argv[3])
    if sys.argv[1:2] == ["rows"]:
        return rows_compare(sys.argv[2:])
    os.environ.pop("TALLOWMERE_DB_URL", None)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in (bench_record, bench_open, bench_writer, bench_dequeue, bench_queries_sqlite):
            results += case(tmp)
        if "--no-postgres" not in sys.argv:
            results += bench_queries_postgres(tmp)
    print("| case | ledger | plain driver | ratio |")
    print("|---|---:|---:|---:|")
    for name, a, b, unit in results:
        peer = f"{b:.3g} {unit}" if b is not None else "-"
        ratio = f"{a / b:.2f}" if b else "-"
        print(f"| {name} | {a:.3g} {unit} | {peer} | {ratio} |")


if __name__ == "__main__":
    main()
