"""The search's compute per expression against a hand-written numpy evaluation.

On the local search's fixture era (served by the platform stand-in on
loopback, a runtime bootstrapped from it), graphs drawn by the
random-weighted template from the operators the numpy evaluation writes
(the longitudinal accumulators and moments, latitudinal_mean and
latitudinal_clip) are run two ways:

- engine: the runtime's `evaluate_expression` then `run_backtest` (what a
  search worker does per graph: evaluation, the era's transform pipeline,
  the backtest, correlation and MI against the pool's found signals);
- numpy: the same graph evaluated whole-matrix with numpy, node by node
  (the accumulators' and moments' whole-matrix references, the row
  transforms vectorised over rows, the era's pipeline, the warm-up rows
  blanked), then the numpy backtest, correlation and MI of
  tallowmere._runtime.backtest (its reference formulation).

The weights of both must agree (to 1e-9 of the row's gross); the report is
the median time per graph of each over interleaved rounds and their ratio,
for the whole step and for the weights alone (evaluation and pipeline, no
backtest).

    PYTHONPATH=python python bench/bench_search_compute.py [graphs] [rounds]

With `profile`, graphs drawn from the era's whole vocabulary (as the local
search draws them) are split by operator family: a node's cost is the time
of its subgraph less its data children's subgraphs, plus the fixed cost of
an evaluation (a lone feature's) for every child beyond the first; the
report gives each family's share of the graphs' evaluation time and whether
its nodes took the evaluator's kernel lane.

    PYTHONPATH=python python bench/bench_search_compute.py profile [graphs] [rounds]

With `fixed`, the fixed cost of an evaluation: a lone feature's evaluation
and backtest, the written graphs' evaluation and backtest, and the whole
vocabulary's graphs' evaluation, as the thread's processor time per graph
(the least over rounds, so other work on a shared machine counts as little
as it can; an evaluation at N=50 never gives the interpreter lock up):

    PYTHONPATH=python python bench/bench_search_compute.py fixed [graphs] [rounds]

With `overhead`, what the runtime adds around the native work, per drawn
graph: `evaluate_expression` beyond the evaluator's `evaluate` (adapter and
batch conductor), `run_backtest` beyond the booking, correlation and MI:

    PYTHONPATH=python python bench/bench_search_compute.py overhead [graphs] [rounds]

With `context`, what the search context adds per drawn graph around the
runtime's two calls (vocabulary check, statistics, checks), and its ledger
row apart:

    PYTHONPATH=python python bench/bench_search_compute.py context [graphs] [rounds]

With `digest`, the SHA-256 of each drawn graph's weights and of them all,
then of all their backtests (statistics, series, correlation and MI), to
compare two builds:

    PYTHONPATH=python python bench/bench_search_compute.py digest [graphs]
"""

from __future__ import annotations

import os
import pathlib
import contextlib
import random
import shutil
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _fixture_runtime import fixture_runtime  # noqa: E402
from _interleave import medians  # noqa: E402

from tallowmere import quest_blueprints as qb  # noqa: E402
from tallowmere._runtime import backtest as bt  # noqa: E402
from tallowmere._runtime import charter  # noqa: E402
from tallowmere.functions.rotations.batch_references.latitudinal import moments as lat_ref  # noqa: E402
from tallowmere.functions.rotations.batch_references.longitudinal import accumulators as acc_ref  # noqa: E402
from tallowmere.quest_ledger import SearchTracker  # noqa: E402


class _Op:
    def __init__(self, window):
        self.window = window


@contextlib.contextmanager
def _scratch():
    """A scratch directory for the fixture era (tens of MB), removed after."""
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench-compute-"))
    try:
        yield tmp
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

def _demean(x):
    valid = ~np.isnan(x)
    n = valid.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(valid, x, 0.0).sum(axis=1) / n
    return np.where(valid, x - mean[:, None], np.nan)


def _resize(x):
    l1 = np.nansum(np.abs(x), axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where((l1 > 0.0)[:, None], x / l1[:, None], x)


def _clip(x, limit):
    pos = np.where(x > 0.0, x, 0.0).sum(axis=1) * limit
    neg = np.where(x < 0.0, x, 0.0).sum(axis=1) * limit
    return np.where(np.isnan(x), np.nan, np.clip(x, neg[:, None], pos[:, None]))


def constant_rows(x):
    """Rows whose valid values are all equal, to rounding: their demeaned weights are rounding noise.

    A cross-sectional mean broadcast over the row and then windowed per
    instrument leaves values equal only to the last few bits (each column
    rounds on its own), so equality is relative, not exact."""
    with np.errstate(invalid="ignore"), __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("ignore", RuntimeWarning)
        hi, lo = np.nanmax(x, axis=1), np.nanmin(x, axis=1)
        return (hi - lo) <= 1e-9 * np.maximum(np.abs(hi), np.abs(lo))


def _written(entry):
    name = entry["name"]
    if name.startswith("longitudinal_"):  # a window its only parameter
        params = entry.get("param_schema") or []
        return hasattr(acc_ref, f"{name}_batch_reference") and [p["type"] for p in params] == ["int"]
    return name in ("latitudinal_mean", "latitudinal_clip")


def written_vocabulary(raw):
    """The era's vocabulary cut to the rotations numpy_weights writes."""
    out = dict(raw)
    out["rotations"] = {family: kept for family, sub in raw["rotations"].items()
                        if (kept := {name: [e for e in entries if _written(e)]
                                     for name, entries in sub.items()}) and any(kept.values())}
    out["rotations"] = {f: {k: v for k, v in sub.items() if v} for f, sub in out["rotations"].items()}
    return out


def numpy_weights(graph, features, universe, root=None):
    """The graph's weights over the rows of `universe`, whole-matrix (with
    `root` a list, the signal before the pipeline is appended to it)."""
    rows = universe.shape[0]

    def node(n):
        kind, name = n["type"], n["node"]
        if kind == "feature":
            x = features[name][:rows].copy()
            x[~(np.isfinite(universe) & (universe != 0.0))] = np.nan
            return x, 0
        data = [c for c in n["children"] if c["type"] not in ("int", "float")]
        (x, warm), = [node(c) for c in data]
        if name.startswith("longitudinal_"):
            w = next(c["node"] for c in n["children"] if c["type"] == "int")
            return getattr(acc_ref, f"{name}_batch_reference")(_Op(w), x, universe), warm + w - 1
        if name == "latitudinal_mean":
            return lat_ref.batch_reference_mean(None, x, universe), warm
        if name == "latitudinal_clip":
            return _clip(x, next(c["node"] for c in n["children"] if c["type"] == "float")), warm
        raise KeyError(name)

    x, warm = node(graph)
    if root is not None:
        root.append(x)
    x = _resize(_demean(x))
    x[:warm] = np.nan
    return x


def _subgraphs(graph):
    """(node, data children) of every rotation node, each node once."""
    out = []

    def walk(n):
        if n["type"] != "rotation":
            return
        data = [c for c in n["children"] if c["type"] in ("rotation", "feature")]
        out.append((n, data))
        for c in data:
            walk(c)
    walk(graph)
    return out


class _Drawn:
    """Graphs drawn by the random-weighted template from the era's whole
    vocabulary, as the local search draws them, and what evaluates them."""

    def __init__(self, rt, tmp, n_graphs):
        self.ev = rt.evaluator
        cc = rt.search_cycle_charter
        pool_id = qb._first_signal_pool_id_from_cycle_charter(cc)
        self.meta = qb._resolve_search_metaparameters_from_cycle_charter(cc, pool_id)
        (tmp / "ledger").mkdir()
        raw = rt.vocabulary_raw
        self.family = {e["name"]: f"{fam} {sub}" for fam, subs in raw["rotations"].items()
                       for sub, entries in subs.items() for e in entries}
        ctx = qb.SearchContext(qb._normalize_template_vocabulary(raw), rt.valid_universe_id, self.meta,
                               6, SearchTracker(str(tmp / "ledger")), None, self.ev, None, cc)
        random.seed(7)
        gen = qb.random_weighted(ctx)
        self.graphs = [next(gen) for _ in range(n_graphs)]
        self.uid = rt.valid_universe_id

    def weights(self, g):
        """The graph's weights, or the name of the error that refused it."""
        self.ev._local.evaluation = None  # every graph of a search is a new one
        try:
            return self.ev.evaluate_expression(g, metaparameters=self.meta, transform_pipeline=None,
                                               universe_id=self.uid).weights
        except Exception as exc:  # a graph the evaluation refuses costs what it cost
            return type(exc).__name__


def profile(n_graphs, rounds):
    import json
    import time

    with _scratch() as tmp, fixture_runtime(tmp) as rt:
        d = _Drawn(rt, tmp, n_graphs)
        keyed = {}
        for g in d.graphs:
            keyed[json.dumps(g, sort_keys=True)] = g
            for node, data in _subgraphs(g):
                keyed[json.dumps(node, sort_keys=True)] = node
                for c in data:
                    keyed[json.dumps(c, sort_keys=True)] = c
        times = {k: [] for k in keyed}
        for _ in range(rounds + 1):
            for k, g in keyed.items():
                t0 = time.perf_counter()
                d.weights(g)
                times[k].append(time.perf_counter() - t0)
        med = {k: float(np.median(v[1:])) for k, v in times.items()}
        fixed = float(np.median([med[k] for k, g in keyed.items() if g["type"] == "feature"]))
        total = sum(med[json.dumps(g, sort_keys=True)] for g in d.graphs)
        share, nodes = {}, {}
        for g in d.graphs:
            for node, data in _subgraphs(g):
                cost = med[json.dumps(node, sort_keys=True)] - sum(med[json.dumps(c, sort_keys=True)] for c in data)
                cost += fixed * (len(data) - 1)
                fam = d.family.get(node["node"], "?")
                share[fam] = share.get(fam, 0.0) + cost
                nodes[fam] = nodes.get(fam, 0) + 1
        print(f"{n_graphs} graphs, {rounds} rounds: {total / n_graphs * 1e3:.3f} ms of evaluation per graph, "
              f"{fixed * 1e3:.3f} ms of it fixed (a lone feature)")
        print(f"{'family':36s} {'nodes':>6s} {'ms/graph':>9s} {'share':>7s}")
        for fam, cost in sorted(share.items(), key=lambda kv: -kv[1]):
            print(f"{fam:36s} {nodes[fam]:6d} {cost / n_graphs * 1e3:9.3f} {cost / total:7.1%}")
        rt.close()


def fixed(n_graphs, rounds):
    import time

    with _scratch() as tmp, fixture_runtime(tmp) as rt:
        d = _Drawn(rt, tmp, n_graphs)
        ev, meta, uid = d.ev, d.meta, d.uid
        (tmp / "written").mkdir()
        ctx = qb.SearchContext(qb._normalize_template_vocabulary(written_vocabulary(rt.vocabulary_raw)), uid, meta,
                               6, SearchTracker(str(tmp / "written")), None, ev, None, rt.search_cycle_charter)
        random.seed(7)
        gen = qb.random_weighted(ctx)
        written = [next(gen) for _ in range(48)]
        lone = {"type": "feature", "node": min(rt.evaluator._universe_data(uid).features)}

        def backtest(g, fresh=True):
            if fresh:
                ev._local.evaluation = None
            try:
                ev.run_backtest(g, metaparameters=meta, transform_pipeline=None, universe_id=uid)
            except Exception:  # a graph the evaluation refuses costs what it cost
                pass

        d.weights(lone)
        cases = {"lone feature: evaluate_expression": (lambda: [d.weights(lone) for _ in range(50)], 50),
                 "lone feature: run_backtest": (lambda: [backtest(lone, False) for _ in range(50)], 50),
                 "written graphs: both": (lambda: [backtest(g) for g in written], len(written)),
                 "drawn graphs: evaluate_expression": (lambda: [d.weights(g) for g in d.graphs], n_graphs)}
        best = {k: float("inf") for k in cases}
        for r in range(rounds + 1):
            for k, (run, n) in cases.items():
                t0 = time.thread_time()
                run()
                if r:  # the first round warms
                    best[k] = min(best[k], (time.thread_time() - t0) / n)
        print(f"processor time per graph, least of {rounds} rounds")
        for k, v in best.items():
            print(f"{k:36s} {v * 1e3:8.3f} ms")
        rt.close()


def _timed(fn, spent):
    """`fn`, adding the thread's processor time of each call to spent[0]."""
    import time

    def call(*args, **kwargs):
        t0 = time.thread_time()
        try:
            return fn(*args, **kwargs)
        finally:
            spent[0] += time.thread_time() - t0
    return call


def overhead(n_graphs, rounds):
    """Per drawn graph, the thread's processor time of `evaluate_expression`
    beyond the evaluator's own `evaluate` (the runtime adapter and the batch
    conductor) and of `run_backtest` (its evaluation reused) beyond the
    native booking, correlation and MI; the least over rounds."""
    import time
    import types

    clock, inner = time.thread_time, [0.0]

    def timed(fn):
        return _timed(fn, inner)

    with _scratch() as tmp, fixture_runtime(tmp) as rt:
        d = _Drawn(rt, tmp, n_graphs)
        ev, kw = d.ev, {"metaparameters": d.meta, "transform_pipeline": None, "universe_id": d.uid}
        runner = ev._formula_runner
        proxy = types.SimpleNamespace(**{k: getattr(runner, k) for k in dir(runner) if not k.startswith("__")})
        proxy.evaluate = timed(runner.evaluate)
        ev._formula_runner = proxy
        core = bt._core
        bt._core = types.SimpleNamespace(book=timed(core.book), correlation=timed(core.correlation),
                                         mi=timed(core.mi))
        graphs = []
        for g in d.graphs:  # the graphs the evaluation and backtest take
            ev._local.evaluation = None
            try:
                ev.evaluate_expression(g, **kw)
                ev.run_backtest(g, **kw)
                graphs.append(g)
            except Exception:  # a refused graph has no backtest to measure
                pass
        best = [float("inf"), float("inf")]
        for r in range(rounds + 1):
            spent = [0.0, 0.0]
            for g in graphs:
                ev._local.evaluation = None
                for i, call in enumerate((ev.evaluate_expression, ev.run_backtest)):
                    inner[0] = 0.0
                    t0 = clock()
                    call(g, **kw)
                    spent[i] += clock() - t0 - inner[0]
            if r:  # the first round warms
                best = [min(b, s / len(graphs)) for b, s in zip(best, spent)]
        bt._core = core
        print(f"{len(graphs)} drawn graphs, processor time per graph, least of {rounds} rounds")
        print(f"evaluate_expression beyond the evaluator          {best[0] * 1e6:8.1f} us")
        print(f"run_backtest beyond booking, correlation and MI   {best[1] * 1e6:8.1f} us")
        rt.close()


def context(n_graphs, rounds):
    """Per drawn graph, the thread's processor time of the search context's
    `evaluate` (the vocabulary check, statistics, checks and any queueing)
    beyond the runtime's `evaluate_expression` and `run_backtest`, and apart
    its ledger row; the least over rounds. The context is a new one each
    round, as a worker makes one per template run."""
    import time

    clock, inner = time.thread_time, [0.0]

    class Timed:
        """The runtime, its two calls timed (the same signatures)."""

        def __init__(self, ev):
            self._ev = ev

        def _call(self, op, graph, **kw):
            return _timed(getattr(self._ev, op), inner)(graph, **kw)

        # Keyword-only, as the runtime's: the context passes what the signature accepts.
        def evaluate_expression(self, graph, *, metaparameters=None, transform_pipeline=None, universe_id=None):
            return self._call("evaluate_expression", graph, metaparameters=metaparameters,
                              transform_pipeline=transform_pipeline, universe_id=universe_id)

        def run_backtest(self, graph, *, metaparameters=None, transform_pipeline=None, universe_id=None):
            return self._call("run_backtest", graph, metaparameters=metaparameters,
                              transform_pipeline=transform_pipeline, universe_id=universe_id)

        def __getattr__(self, name):
            return getattr(self._ev, name)

    with _scratch() as tmp, fixture_runtime(tmp) as rt:
        d = _Drawn(rt, tmp, n_graphs)
        cc, vocab = rt.search_cycle_charter, qb._normalize_template_vocabulary(rt.vocabulary_raw)
        bt_proxy = Timed(d.ev)
        best = best_rows = float("inf")
        for r in range(rounds + 1):
            (tmp / f"context{r}").mkdir()
            ctx = qb.SearchContext(vocab, d.uid, d.meta, 6, SearchTracker(str(tmp / f"context{r}")), None, bt_proxy,
                                   None, cc)
            rows = [0.0]
            ctx._safe_record = _timed(ctx._safe_record, rows)
            spent = 0.0
            for g in d.graphs:
                d.ev._local.evaluation = None
                inner[0] = 0.0
                t0 = clock()
                ctx.evaluate(g)
                spent += clock() - t0 - inner[0]
            if r:  # the first round warms
                best = min(best, (spent - rows[0]) / len(d.graphs))
                best_rows = min(best_rows, rows[0] / len(d.graphs))
        print(f"{len(d.graphs)} drawn graphs, processor time per graph, least of {rounds} rounds")
        print(f"the search context's evaluate beyond the runtime's calls and the row   {best * 1e6:8.1f} us")
        print(f"the ledger row (_safe_record)                                          {best_rows * 1e6:8.1f} us")
        rt.close()


def digest(n_graphs):
    """The SHA-256 of every drawn graph's weights (bytes, or the refusing
    error's name), one line a graph, and of all of them: two builds that
    print the same lines compute the same weights."""
    import hashlib

    with _scratch() as tmp, fixture_runtime(tmp) as rt:
        d = _Drawn(rt, tmp, n_graphs)
        whole = hashlib.sha256()
        for i, g in enumerate(d.graphs):
            w = d.weights(g)
            data = w.encode() if isinstance(w, str) else np.ascontiguousarray(w, dtype=np.float64).tobytes()
            h = hashlib.sha256(data).hexdigest()
            whole.update(h.encode())
            print(f"{i} {h}")
        print(f"all {n_graphs} {whole.hexdigest()}")
        print(f"backtests {n_graphs} {backtest_digest(d)}")
        rt.close()


def backtest_digest(d):
    """The SHA-256 of every drawn graph's backtest (its statistics, per-column
    statistics and series, correlation and MI among them, or the refusing
    error's name), each graph evaluated afresh."""
    import dataclasses
    import hashlib

    whole = hashlib.sha256()
    for g in d.graphs:
        d.ev._local.evaluation = None
        try:
            r = d.ev.run_backtest(g, metaparameters=d.meta, transform_pipeline=None, universe_id=d.uid,
                                  return_series=True, return_weights=True)
        except Exception as exc:  # a refusal is part of the result
            whole.update(type(exc).__name__.encode())
            continue
        whole.update(repr(sorted(dataclasses.asdict(r.stats).items())).encode())
        whole.update(repr(sorted(r.per_column_stats.items())).encode())
        whole.update(repr((r.structural_failed, r.universe_id, r.era_id, r.row_start, r.row_stop)).encode())
        for arr in [r.factor_pnl, r.processed_weights] + [r.portfolio_returns[c] for c in sorted(r.portfolio_returns)]:
            whole.update(np.ascontiguousarray(arr, dtype=np.float64).tobytes())
    return whole.hexdigest()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "profile":
        return profile(int(sys.argv[2]) if len(sys.argv) > 2 else 400,
                       int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    if len(sys.argv) > 1 and sys.argv[1] == "fixed":
        return fixed(int(sys.argv[2]) if len(sys.argv) > 2 else 100,
                     int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    if len(sys.argv) > 1 and sys.argv[1] == "overhead":
        return overhead(int(sys.argv[2]) if len(sys.argv) > 2 else 100,
                        int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    if len(sys.argv) > 1 and sys.argv[1] == "context":
        return context(int(sys.argv[2]) if len(sys.argv) > 2 else 100,
                       int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    if len(sys.argv) > 1 and sys.argv[1] == "digest":
        return digest(int(sys.argv[2]) if len(sys.argv) > 2 else 400)
    n_graphs = int(sys.argv[1]) if len(sys.argv) > 1 else 48
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    with _scratch() as tmp, fixture_runtime(tmp) as rt:
        ev = rt.evaluator
        cc = rt.search_cycle_charter
        pool_id = qb._first_signal_pool_id_from_cycle_charter(cc)
        meta = qb._resolve_search_metaparameters_from_cycle_charter(cc, pool_id)
        (tmp / "ledger").mkdir()
        ctx = qb.SearchContext(qb._normalize_template_vocabulary(written_vocabulary(rt.vocabulary_raw)),
                               rt.valid_universe_id, meta,
                               6, SearchTracker(str(tmp / "ledger")), None, ev, None, cc)
        random.seed(7)
        gen = qb.random_weighted(ctx)
        graphs = [next(gen) for _ in range(n_graphs)]
        uid = rt.valid_universe_id

        data = ev._universe_data(uid)
        start, stop = ev._window(data.veil.shape[0])
        universe = np.asarray(data.veil[:stop], dtype=np.float64)
        features = {name: ev.reconstruct_feature(os.path.join(data.feature_dir, f"{name}.arrow"), uid)
                    for name in data.features}
        returns = data.returns[start:stop]
        pool = charter.signal_pool(ev.cycle_charter)
        found = [ev.load_found_signal_pnl(s) for s in ev.found_signal_ids(pool)]
        found = [d["gross_returns"] for d in found if d]
        columns = ev.pnl_columns

        def engine_step(g):
            ev._local.evaluation = None  # every graph of a search is a new one
            ev.evaluate_expression(g, metaparameters=meta, transform_pipeline=None, universe_id=uid)
            return ev.run_backtest(g, metaparameters=meta, transform_pipeline=None, universe_id=uid)

        def numpy_step(g, root=None):
            w = numpy_weights(g, features, universe, root)
            core, bt._core = getattr(bt, "_core", None), None
            try:
                stats, _per, series, booked = bt.run_backtest_matrix(
                    w, returns, columns=columns, primary=ev.primary_pnl_column, cost_rate=ev.cost_rate,
                    annualization=ev.annualization)
                if stats.failure_reason is None:
                    live = np.flatnonzero(np.abs(booked).sum(axis=1) > 0.0)
                    first = int(live[0]) + 1
                    bt.pnl_correlation(series["gross_returns"], found, first)
                    bt.pnl_mi(series["gross_returns"], found, ev.annualization, first)
            finally:
                bt._core = core
            return w

        worst, noisy = 0.0, 0
        for g in graphs:
            ev._local.evaluation = None
            got = np.asarray(ev.evaluate_expression(g, metaparameters=meta, transform_pipeline=None,
                                                    universe_id=uid).weights)
            root = []
            want = numpy_step(g, root)
            assert np.array_equal(np.isnan(got), np.isnan(want)), "the two disagree on which weights exist"
            keep = ~constant_rows(root[0])
            noisy += int(keep.size - keep.sum() > 0)
            scale = np.nansum(np.abs(want), axis=1, keepdims=True) + 1e-300
            err = float(np.nanmax((np.abs(got - want) / scale)[keep], initial=0.0))
            worst = max(worst, err)
        assert worst < 1e-9, worst

        def engine_weights(g):
            ev._local.evaluation = None
            return ev.evaluate_expression(g, metaparameters=meta, transform_pipeline=None, universe_id=uid)

        m = medians({"engine": lambda: [engine_step(g) for g in graphs],
                     "numpy": lambda: [numpy_step(g) for g in graphs],
                     "engine weights": lambda: [engine_weights(g) for g in graphs],
                     "numpy weights": lambda: [numpy_weights(g, features, universe) for g in graphs]},
                    rounds=rounds)
        e, p = m["engine"] / n_graphs, m["numpy"] / n_graphs
        ew, pw = m["engine weights"] / n_graphs, m["numpy weights"] / n_graphs
        print(f"{n_graphs} graphs, weights agree to {worst:.1e} of each row's gross "
              f"(rows of a constant signal left out, in {noisy} graphs: there both are rounding noise)")
        print(f"engine (evaluate_expression + run_backtest) {e * 1e3:.3f} ms per graph")
        print(f"numpy evaluation + numpy backtest           {p * 1e3:.3f} ms per graph")
        print(f"engine / numpy {e / p:.2f}")
        print(f"the weights alone: engine (evaluate_expression) {ew * 1e3:.3f} ms, numpy {pw * 1e3:.3f} ms, "
              f"engine / numpy {ew / pw:.2f}")
        rt.close()


if __name__ == "__main__":
    main()
