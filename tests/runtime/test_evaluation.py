"""Evaluation and backtest on a synced fixture era, against references.

The weights of a ten-node graph equal the operators' whole-matrix references
followed by the era's weight transforms (demean, then rescale), bit for bit;
the statistics equal a backtest written here in plain Python loops.
"""

from __future__ import annotations

import math
import pathlib
import threading
import types

import numpy as np
import pytest

from child_kit import eventually

from tallowmere._runtime import NotReconstructedError
from tallowmere._runtime.feature_files import read_feature_file
from tallowmere.functions.rotations.batch_references.latitudinal import clip as clip_ref
from tallowmere.functions.rotations.batch_references.latitudinal import transforms as tref
from tallowmere.functions.rotations.batch_references.longitudinal import accumulators as acc_ref
from tallowmere.functions.rotations.latitudinal.clip import LatitudinalClipPercentileLinearBothSides
from tallowmere.functions.rotations.longitudinal import accumulators as acc

from .conftest import feat, lit, rot

FEATURE = "feature_volume_spot_2f93b6"
RETURNS = "feature_returns_perp_d31a72"
WARMUP = (5 - 1) + (20 - 1) + (10 - 1)


def ten_node_graph(feature=FEATURE):
    """clip_both_sides(tstat(rank(zscore(mean(f, 5), 20)), 10), 0.05)."""
    return rot("latitudinal_clip_percentile_linear_both_sides",
               rot("longitudinal_tstat",
                   rot("latitudinal_rank",
                       rot("longitudinal_zscore", rot("longitudinal_mean", feat(feature), lit("int", 5)),
                           lit("int", 20))),
                   lit("int", 10)),
               lit("float", 0.05))


def matrix(runtime, rel):
    return read_feature_file(pathlib.Path(runtime.data_dir, rel))


def reference_weights(runtime, rows, transforms=("demean", "resize")):
    veil = matrix(runtime, "roster_veils/hltop100/roster_veil.arrow")[:rows]
    values = matrix(runtime, f"features/hltop100/{FEATURE}.arrow")[:rows]
    n = veil.shape[1]
    veiled = np.where(veil == 0, np.nan, values)
    m = acc_ref.longitudinal_mean_batch_reference(acc.LongitudinalMean(window=5, N_alloc=n), veiled, veil)
    z = acc_ref.longitudinal_zscore_batch_reference(acc.LongitudinalZscore(window=20, N_alloc=n), m, veil)
    # In the evaluation store "latitudinal_rank" is the public weight transform.
    ranked = np.array([tref.rank(row) for row in z])
    s = acc_ref.longitudinal_tstat_batch_reference(acc.LongitudinalTstat(window=10, N_alloc=n), ranked, veil)
    w = clip_ref.batch_reference_clip_percentile_linear_both_sides(
        LatitudinalClipPercentileLinearBothSides(p=0.05, N_alloc=n), s, veil)
    w[:WARMUP] = np.nan
    for name in transforms:
        w = np.array([getattr(tref, name)(row) for row in w])
    w[veil == 0] = np.nan
    return w


def reference_backtest(weights, returns, cost_rate, af, found):
    """The backtest of docs/local-runtime.md, one row and one slot at a time."""
    W = [[0.0 if math.isnan(x) else float(x) for x in row] for row in weights]
    R = [[0.0 if math.isnan(x) else float(x) for x in row] for row in returns]
    n, k = len(W), len(W[0])
    gross = [sum(abs(x) for x in row) for row in W]
    first = next(t for t in range(n) if gross[t] > 0)
    pnl = [0.0] + [sum(W[t - 1][i] * R[t][i] for i in range(k)) for t in range(1, n)]
    trade = [gross[0]] + [sum(abs(W[t][i] - W[t - 1][i]) for i in range(k)) for t in range(1, n)]
    net = [p - cost_rate * u for p, u in zip(pnl, trade)]
    rows = range(first + 1, n)

    def sharpe(xs):
        mean = sum(xs) / len(xs)
        sd = math.sqrt(sum((x - mean) ** 2 for x in xs) / (len(xs) - 1))
        return mean / sd * math.sqrt(af)

    def drawdown(xs):
        cum, peak, worst = 0.0, 0.0, 0.0
        for x in xs:
            cum += x
            peak = max(peak, cum)
            worst = max(worst, peak - cum)
        return worst

    turnover = sum(trade[t] for t in rows) / len(rows) / 2
    out = {"turnover": turnover,
           "delta_exposure": sum(abs(sum(W[t])) for t in range(first, n)) / (n - first),
           "max_weight": max(abs(x) for t in range(first, n) for x in W[t]),
           "long_count": sum(sum(x > 0 for x in W[t]) for t in range(first, n)) / (n - first),
           "short_count": sum(sum(x < 0 for x in W[t]) for t in range(first, n)) / (n - first),
           "abs_weight_sum_mean": sum(gross[first:]) / (n - first),
           "margin": sum(pnl[t] for t in rows) / sum(trade[t] for t in rows)}
    for col, series in (("gross_returns", pnl), ("net_returns", net)):
        xs = [series[t] for t in rows]
        sr, ret = sharpe(xs), sum(xs) / len(xs) * af
        out[f"{col}_sharpe"], out[f"{col}_returns"], out[f"{col}_drawdown"] = sr, ret, drawdown(xs)
        out[f"{col}_quality_score"] = sr * math.sqrt(abs(ret) / max(turnover, 0.125))
    a = [pnl[t] for t in rows]
    corr = 0.0
    for other in found:
        b = [other[t] for t in rows]
        ma, mb = sum(a) / len(a), sum(b) / len(b)
        cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
        corr = max(corr, abs(cov / math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b))))
    out["correlation"] = corr
    return out, pnl


def test_graph_evaluates_and_backtests_like_the_references(ready, era):
    ev = ready.evaluator
    rows = era.T // 2
    result = ev.evaluate_expression(ten_node_graph())
    np.testing.assert_array_equal(result.weights, reference_weights(ready, rows))
    bt = ev.run_backtest(ten_node_graph(), return_series=True, return_weights=True)
    returns = matrix(ready, f"features/hltop100/{RETURNS}.arrow")[:rows]
    found = [ev.load_found_signal_pnl(sid)["gross_returns"] for sid in sorted(era.found_signals)]
    ref, pnl = reference_backtest(result.weights, returns, 1.5e-4, 365.0, found)
    got = {name: getattr(bt.stats, name) for name in ("turnover", "delta_exposure", "max_weight", "long_count",
                                                      "short_count", "abs_weight_sum_mean", "margin",
                                                      "correlation")}
    got.update(bt.per_column_stats)
    assert got.keys() == ref.keys()
    for name, value in ref.items():
        assert got[name] == pytest.approx(value, rel=1e-10, abs=1e-15), name
    assert (bt.sharpe, bt.returns, bt.fitness) == (got["gross_returns_sharpe"], got["gross_returns_returns"],
                                                   got["gross_returns_quality_score"])
    np.testing.assert_allclose(bt.factor_pnl, pnl, rtol=1e-12, atol=1e-18)
    np.testing.assert_allclose(bt.portfolio_returns["gross_returns"], pnl, rtol=1e-12, atol=1e-18)
    np.testing.assert_array_equal(bt.processed_weights, np.nan_to_num(result.weights, nan=0.0))
    assert bt.structural_failed is False and bt.passed is True and (bt.row_start, bt.row_stop) == (0, rows)


@pytest.mark.parametrize("metaparameters, pipeline, transforms", [
    (None, None, ("demean", "resize")),                                   # the era's defaults
    ({"normalization": "latitudinal_rank"}, None, ("demean", "rank")),     # an option of the era's pipeline
    ({"neutralization": "none"}, None, ("resize",)),                      # "none" leaves a stage out
    (None, [], ()),                                                       # no pipeline: the raw weights
])
def test_transform_pipeline_and_metaparameters(ready, era, metaparameters, pipeline, transforms):
    got = ready.evaluator.evaluate_expression(ten_node_graph(), metaparameters=metaparameters,
                                              transform_pipeline=pipeline, universe_id="hltop100")
    np.testing.assert_array_equal(got.weights, reference_weights(ready, era.T // 2, transforms))


def test_both_graph_forms_give_one_result_and_the_graph_is_left_alone(ready):
    ev = ready.evaluator
    graph = ten_node_graph()
    snapshot = repr(graph)
    bare = ev.run_backtest(graph)
    wrapped = ev.run_backtest({"root": ten_node_graph()})
    assert bare.per_column_stats == wrapped.per_column_stats
    assert repr(graph) == snapshot  # no cache keys written into the caller's mapping
    with pytest.raises(ValueError, match="graph must be a mapping"):
        ev.evaluate_expression({"root": ten_node_graph(), "config": {}})
    with pytest.raises(ValueError, match="graph must be a mapping"):
        ev.evaluate_expression([ten_node_graph()])


def test_refusals(ready):
    ev = ready.evaluator
    with pytest.raises(ValueError, match="Unknown universe_id 'hltop500'"):
        ev.evaluate_expression(ten_node_graph(), universe_id="hltop500")
    strategy = {"type": "reduction", "node": "flat_scaler",
                "children": [{"type": "filtration", "node": "filtration",
                              "children": [{"type": "filtration", "node": "gt", "children": [
                                  lit("string", "is_sharpe"), lit("float", 1.0)]}]}]}
    # A strategy is evaluated over the era's useful signals and booked over
    # the strategy in-sample epoch; in another universe it has none.
    meta = ready.vocabulary_raw["metadata"]
    bt = ev.run_backtest(strategy)
    assert (bt.row_start, bt.row_stop) == (meta["t_signal_is"], meta["t_signal_is"] + meta["t_strategy_is"])
    assert bt.stats.live_rows > 0 and ev.useful_signals().keys() == ready.sync_manager.get_manifest().to_dict()[
        "useful_signals"].keys()
    with pytest.raises(ValueError, match="metaparameters must be a mapping"):
        ev.evaluate_expression(ten_node_graph(), metaparameters=[("normalization", "rescale")])


def test_structural_failures(ready):
    """A graph without any position, or with infinite weights, fails structurally."""
    ev = ready.evaluator
    flat = rot("longitudinal_mean", feat(FEATURE), lit("int", 10000))  # longer than the era: never a value
    bt = ev.run_backtest(flat, transform_pipeline=[])
    assert bt.structural_failed is True and bt.passed is False and bt.failure_reason == "invalid_weights"
    assert bt.failure_detail == "no position was taken" and bt.sharpe == 0.0 and bt.correlation is None
    assert type(bt.sharpe) is float and type(bt.turnover) is float


@pytest.mark.parametrize("processes", [0, 2])
def test_two_threads_each_pair_with_their_own_backtest(ready, era, processes):
    """Correlation and MI pair with the calling thread's latest run_backtest,
    in this process and in the evaluation process each thread leases."""
    ev = ready.evaluator
    sids = sorted(era.found_signals)
    graphs = {"a": ten_node_graph(), "b": rot("latitudinal_rank", rot("longitudinal_mean", feat(RETURNS),
                                                                       lit("int", 3)))}
    alone = {}
    for name, graph in graphs.items():
        bt = ev.run_backtest(graph)
        alone[name] = (bt.correlation, ev.correlate_per_pool(pool_name="core", pnl_arrays=[
            ev.load_found_signal_pnl(s) for s in sids], pnl_column="gross_returns", threshold=0.7),
            ev.compute_mi_per_pool("core", "gross_returns", sids, 0.0), bt.is_pnl_mi)
    assert alone["a"][0] != alone["b"][0]
    if processes:
        assert ev.start_worker_processes(processes)
        assert eventually(lambda: len(ev._workers._free) == processes, 60.0), "the processes did not load the era"
    barrier, seen, errors = threading.Barrier(2), {}, []

    def work(name):
        try:
            for _ in range(5):
                ev.run_backtest(graphs[name])
                barrier.wait()  # the other thread's backtest runs between ours and the calls below
                corr = ev.correlate_per_pool(pool_name="core", pnl_arrays=[ev.load_found_signal_pnl(s) for s in sids],
                                             pnl_column="gross_returns", threshold=0.7)
                seen.setdefault(name, set()).add((corr, ev.compute_mi_per_pool(
                    pool_name="core", pnl_column="gross_returns", pool_signals=sids, threshold=0.0)))
                barrier.wait()
        except Exception as exc:  # reported below
            errors.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=work, args=(n,)) for n in graphs]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        ev.stop_worker_processes()
    assert not errors
    for name in graphs:
        corr, corr_call, mi, bt_mi = alone[name]
        assert seen[name] == {(corr_call, mi)} and corr_call == corr and mi[0] == bt_mi


# A failed run_backtest left the thread paired with the backtest before it:
# the correlation and MI asked for next were those of another graph.
@pytest.mark.parametrize("processes", [0, 2])
def test_a_failed_backtest_leaves_nothing_to_pair_with(ready, era, processes):
    ev = ready.evaluator
    sids = sorted(era.found_signals)
    if processes:
        assert ev.start_worker_processes(processes)
        assert eventually(lambda: len(ev._workers._free) == processes, 60.0), "the processes did not load the era"
    try:
        ev.run_backtest(ten_node_graph())
        ev.correlate_per_pool(pool_name="core", pnl_arrays=[], pnl_column=None, threshold=0.4)
        with pytest.raises(ValueError, match="out of valid range"):
            ev.run_backtest(rot("longitudinal_mean", feat(FEATURE), lit("int", -3)))
        with pytest.raises(RuntimeError, match="call run_backtest first"):
            ev.correlate_per_pool(pool_name="core", pnl_arrays=[], pnl_column=None, threshold=0.4)
        with pytest.raises(RuntimeError, match="call run_backtest first"):
            ev.compute_mi_per_pool("core", "gross_returns", sids, 0.0)
    finally:
        ev.stop_worker_processes()


def test_a_thread_without_a_backtest_is_refused(ready):
    out = []
    t = threading.Thread(target=lambda: out.append(pytest.raises(
        RuntimeError, ready.evaluator.correlate_per_pool, pool_name="core", pnl_arrays=[], pnl_column=None,
        threshold=0.4)))
    t.start()
    t.join()
    assert "call run_backtest first" in str(out[0].value)


@pytest.mark.parametrize("threshold", [0, 0.0, np.float64(0.0), np.int64(0), np.float32(0.0)],
                         ids=["int", "float", "np.float64", "np.int64", "np.float32"])
def test_an_mi_threshold_is_any_real_number(ready, era, threshold):
    """A threshold taken from numpy was refused as not a number, and the
    search took that refusal for a missing MI."""
    ev = ready.evaluator
    sids = sorted(era.found_signals)
    ev.run_backtest(ten_node_graph())
    score, _ = ev.compute_mi_per_pool("core", "gross_returns", sids, None)
    assert ev.compute_mi_per_pool("core", "gross_returns", sids, threshold) == (score, score >= 0.0)
    for bad in (True, np.True_, "0.0"):
        with pytest.raises(ValueError, match="threshold must be a number"):
            ev.compute_mi_per_pool("core", "gross_returns", sids, bad)


def test_evaluation_before_reconstruction_is_a_runtime_error(runtime):
    with pytest.raises(RuntimeError, match="not reconstructed: call init_reconstruction") as info:
        runtime.evaluator.evaluate_expression(ten_node_graph())
    assert isinstance(info.value, NotReconstructedError)
    with pytest.raises(RuntimeError, match="not reconstructed"):
        runtime.evaluator.run_backtest(ten_node_graph())


def test_a_feature_leaf_is_a_graph_too(ready, era):
    """The search checks only the root's vocabulary; any node type may be the root."""
    rows = era.T // 2
    got = ready.evaluator.evaluate_expression(feat(FEATURE), transform_pipeline=[])
    veil = matrix(ready, "roster_veils/hltop100/roster_veil.arrow")[:rows]
    want = np.where(veil == 0, np.nan, matrix(ready, f"features/hltop100/{FEATURE}.arrow")[:rows])
    np.testing.assert_array_equal(got.weights, want)


def test_a_changed_evaluation_result_does_not_reach_the_backtest(ready):
    ev = ready.evaluator
    want = ev.run_backtest(ten_node_graph()).per_column_stats
    result = ev.evaluate_expression(ten_node_graph())
    result.weights[:] = 0.0  # the caller owns what it was given
    assert ev.run_backtest(ten_node_graph()).per_column_stats == want


def test_found_signal_pnl_handed_out_is_the_callers_and_a_vanished_file_counts_as_none(ready, era):
    ev = ready.evaluator
    sid = sorted(era.found_signals)[0]
    want = ev.run_backtest(ten_node_graph()).stats.correlation
    given = ev.load_found_signal_pnl(sid)
    given["gross_returns"][:] = 1.0  # the caller's copy; the next backtest reads the file's values
    assert ev.load_found_signal_pnl(sid)["gross_returns"][0] != 1.0
    assert ev.run_backtest(ten_node_graph()).stats.correlation == want
    path = pathlib.Path(ready.data_dir, "found_signals", sid, "is_pnl.arrow")
    kept = path.read_bytes()
    path.unlink()
    try:
        assert ev.load_found_signal_pnl(sid) is None  # listed in the manifest, not on disk
    finally:
        path.write_bytes(kept)
    assert ev.run_backtest(ten_node_graph()).stats.correlation == want


def test_an_infinite_instrument_count_reads_as_absent(ready):
    """The vocabulary's n_instruments is a hint; an infinite one failed the
    evaluator's construction with an int conversion error."""
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    vocabulary = dict(ready.vocabulary_raw)
    vocabulary["metadata"] = {**vocabulary["metadata"], "n_instruments": math.inf}
    ev = RuntimeEvaluationAdapter(data_dir=ready.data_dir, cycle_charter=ready.cycle_charter,
                                  manifest=ready.sync_manager.get_manifest(), raw_vocabulary=vocabulary,
                                  valid_universe_id=ready.valid_universe_id)
    assert ev._n_alloc() == ready.evaluator._n_alloc()


STRATEGY = {"type": "reduction", "node": "flat_scaler",
            "children": [{"type": "filtration", "node": "filtration",
                          "children": [{"type": "filtration", "node": "gt", "children": [
                              lit("string", "is_sharpe"), lit("float", -100.0)]}]}]}


def _split_evaluator(ready, wallet, **metadata):
    """The runtime's evaluator over a vocabulary whose metadata splits the
    era as given (None: the key absent)."""
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    vocabulary = dict(ready.vocabulary_raw)
    meta = {**vocabulary["metadata"], **metadata}
    vocabulary["metadata"] = {k: v for k, v in meta.items() if v is not None}
    ev = RuntimeEvaluationAdapter(data_dir=ready.data_dir, cycle_charter=ready.cycle_charter, vault=ready.vault,
                                  manifest=ready.sync_manager.get_manifest(), raw_vocabulary=vocabulary,
                                  valid_universe_id=ready.valid_universe_id)
    seed = pathlib.Path(ready.data_dir, "shuffle_seed.enc").read_bytes()
    ev.init_reconstruction(shuffle_blob=seed, wallet_secret=wallet.wallet_secret, era_id=ready.era_id)
    return ev


def _evaluator_over(ready, wallet, **changes):
    """The runtime's evaluator over its era configuration with `changes`, reconstructed."""
    from tallowmere._runtime.adapter import RuntimeEvaluationAdapter

    ev = RuntimeEvaluationAdapter(data_dir=ready.data_dir, cycle_charter={**ready.cycle_charter, **changes},
                                  vault=ready.vault, manifest=ready.sync_manager.get_manifest(),
                                  raw_vocabulary=ready.vocabulary_raw, valid_universe_id=ready.valid_universe_id)
    seed = pathlib.Path(ready.data_dir, "shuffle_seed.enc").read_bytes()
    ev.init_reconstruction(shuffle_blob=seed, wallet_secret=wallet.wallet_secret, era_id=ready.era_id)
    return ev


@pytest.mark.parametrize("columns, corr_column", [
    (["net_returns", "gross_returns"], "gross_returns"),
    (["net_returns"], "net_returns"),  # no gross_returns booked: the primary column
])
def test_a_pool_without_columns_measures_mi_on_the_primary_column(ready, wallet, era, columns, corr_column):
    """The backtest's MI is the one the search asks for when the pool names
    no MI column (the primary column's); it was gross_returns', and an era
    without gross_returns failed every backtest."""
    ev = _evaluator_over(ready, wallet, evaluation_pnl_columns=columns)
    assert all("mi_pnl_column" not in p and "correlation_pnl_column" not in p
               for p in ev.cycle_charter["signal_pools"])
    sids = sorted(era.found_signals)
    bt = ev.run_backtest(ten_node_graph())
    assert bt.is_pnl_mi == ev.compute_mi_per_pool("core", columns[0], sids, None)[0]
    assert bt.correlation == ev.correlate_per_pool(pool_name="core", pnl_arrays=[
        ev.load_found_signal_pnl(s) for s in sids], pnl_column=corr_column)


@pytest.mark.parametrize("metadata, graph, rows", [
    ({"t_signal_is": None}, ten_node_graph(), lambda T: (0, T)),  # no split: every row
    ({"t_signal_is": 100}, ten_node_graph(), lambda T: (0, 100)),
    ({"t_strategy_is": 50}, STRATEGY, lambda T: (T // 2, T // 2 + 50)),
    ({"t_strategy_is": None}, STRATEGY, lambda T: (0, T)),
    # 0 is the era's counts' "absent" (the sync reports an absent one so).
    ({"t_signal_is": 0}, ten_node_graph(), lambda T: (0, T)),
    ({"t_strategy_is": 0}, STRATEGY, lambda T: (0, T)),
    # A signal epoch of every row leaves the strategy no epoch of its own: every row.
    ({"t_signal_is": 400}, STRATEGY, lambda T: (0, T)),
    ({"t_signal_is": 10 ** 6}, STRATEGY, lambda T: (0, T)),
    ({"t_signal_is": None, "t_strategy_is": 50}, STRATEGY, lambda T: (0, T)),
])
def test_the_eras_split_sets_the_rows_an_expression_is_judged_on(ready, wallet, era, metadata, graph, rows):
    ev = _split_evaluator(ready, wallet, **metadata)
    bt = ev.run_backtest(graph)
    assert (bt.row_start, bt.row_stop) == rows(era.T) and bt.stats.rows == bt.row_stop - bt.row_start
    assert bt.structural_failed is (bt.row_start == bt.row_stop)


def _set_window(value):
    def change(graph):
        graph["children"][0]["children"][1]["node"] = value  # longitudinal_tstat's window
    return change


def _tuple_children(graph):
    graph["children"] = tuple(graph["children"])


def _cache_key(graph):
    graph["children"][0]["_cache"] = 7


def _other_feature(graph):
    graph["children"][0]["children"][0]["children"][0]["children"][0]["children"][0]["node"] = RETURNS


@pytest.mark.parametrize("change, evaluated_again", [
    (_set_window(11), True),
    (_set_window(10.0), True),  # equal to 10 in Python, another literal in the graph
    (_set_window(True), True),
    (_other_feature, True),
    (_set_window(10), False),  # the same literal, another object
    (_tuple_children, False),  # the same graph, as its copy is made
    (_cache_key, False),  # a cache key the copy leaves out
])
@pytest.mark.parametrize("wrapped", [False, True])
def test_a_graph_changed_between_the_two_calls_is_evaluated_again(ready, monkeypatch, change, evaluated_again,
                                                                  wrapped):
    """run_backtest reuses the thread's latest evaluation only for the same
    call: the caller's graph object, changed in place after evaluate_expression,
    is evaluated again unless the change leaves the graph as it was keyed."""
    import copy

    ev = ready.evaluator
    graph = ten_node_graph()
    changed = ten_node_graph()
    change(changed)
    try:
        want = ev.run_backtest(copy.deepcopy(changed)).per_column_stats
    except Exception as exc:  # noqa: BLE001 - a change the evaluator refuses must be refused again
        want = type(exc)
    ev._local.evaluation = None  # a new graph for this thread
    runs = []
    real = ev._conductor

    def counted(*args):
        conductor = real(*args)

        def evaluate(*a, **kw):
            runs.append(1)
            return conductor.evaluate(*a, **kw)
        return types.SimpleNamespace(evaluate=evaluate)

    monkeypatch.setattr(ev, "_conductor", counted)
    given = {"root": graph} if wrapped else graph
    ev.evaluate_expression(given)
    change(graph)
    try:
        got = ev.run_backtest(given).per_column_stats
    except Exception as exc:  # noqa: BLE001
        got = type(exc)
    assert got == want
    assert len(runs) == (2 if evaluated_again else 1)


def _stage(pipeline, **changes):
    pipeline[1].update(changes)


@pytest.mark.parametrize("change, evaluated_again", [
    (lambda mp, pl: mp.update(normalization="latitudinal_rank"), True),
    (lambda mp, pl: mp.update(_note=1), True),  # a metaparameter's "_" key is part of the call
    (lambda mp, pl: mp.update(neutralization=["market_demean"]), True),
    (lambda mp, pl: pl[1]["options"].reverse(), True),  # a list inside the pipeline, changed in place
    (lambda mp, pl: _stage(pl, default="latitudinal_rank"), True),
    (lambda mp, pl: _stage(pl, weight=1), True),
    (lambda mp, pl: (_stage(pl, weight=1), _stage(pl, weight=1.0)), True),  # equal in Python, another text
    (lambda mp, pl: pl.__setitem__(1, dict(pl[1])), False),  # an equal stage, another object
    (lambda mp, pl: mp.update(normalization="rescale"), False),  # the same value again
])
def test_metaparameters_or_pipeline_changed_between_calls_are_evaluated_again(ready, monkeypatch, change,
                                                                               evaluated_again):
    """The thread keeps the key text of the metaparameters and pipeline
    between calls: a change to either in place, however small, keys
    differently, and the same values (other objects) reuse."""
    def parts():
        return ({"neutralization": "market_demean", "normalization": "rescale"},
                [{"name": "neutralization", "options": ["market_demean"], "default": "market_demean"},
                 {"name": "normalization", "options": ["rescale", "latitudinal_rank"], "default": "rescale"}])

    def backtest(mp, pipeline):
        try:
            return ev.run_backtest(graph, metaparameters=mp, transform_pipeline=pipeline).per_column_stats
        except Exception as exc:  # noqa: BLE001 - a change the evaluator refuses must be refused again
            return type(exc)

    ev, graph = ready.evaluator, ten_node_graph()
    want_mp, want_pipeline = parts()
    change(want_mp, want_pipeline)
    ev._local.evaluation = None
    want = backtest(want_mp, want_pipeline)
    mp, pipeline = parts()
    ev.evaluate_expression(graph, metaparameters=mp, transform_pipeline=pipeline)  # the text kept
    ev._local.evaluation = None
    runs = []
    real = ev._conductor

    def counted(*args):
        conductor = real(*args)

        def evaluate(*a, **kw):
            runs.append(1)
            return conductor.evaluate(*a, **kw)
        return types.SimpleNamespace(evaluate=evaluate)

    monkeypatch.setattr(ev, "_conductor", counted)
    ev.evaluate_expression(graph, metaparameters=mp, transform_pipeline=pipeline)
    change(mp, pipeline)
    assert backtest(mp, pipeline) == want
    assert len(runs) == (2 if evaluated_again else 1)


@pytest.mark.parametrize("aliasing", [False, True])
def test_booked_weights_handed_out_outlive_the_next_evaluation(ready, monkeypatch, aliasing):
    """The weights a backtest hands out are the caller's, whatever the thread
    evaluates next, also from an era booking that hands back what it was given."""
    from tallowmere._runtime import backtest as bt

    ev = ready.evaluator
    if aliasing:
        def book(weights, returns, **kw):
            return bt.run_backtest_matrix(weights, returns, **kw)[:3] + (weights,)
        monkeypatch.setattr(ev, "raw_backtester", types.SimpleNamespace(run_backtest_matrix=book))
    ev._local.evaluation = None
    first = ev.run_backtest(ten_node_graph(), return_weights=True).processed_weights
    kept = first.copy()
    ev.run_backtest(ten_node_graph(RETURNS))  # weights booked and not handed out
    ev.run_backtest(ten_node_graph(RETURNS), transform_pipeline=[], return_weights=True)
    np.testing.assert_array_equal(first, kept)


def test_a_replaced_module_booking_is_called_as_it_is(ready, monkeypatch):
    """A caller's replacement of the module's booking function is what books
    the weights (handed the thread's buffer, as the module's own is), and the
    statistics are those of the module's own booking."""
    from tallowmere._runtime import backtest as bt

    ev = ready.evaluator
    ev._local.evaluation = None
    want = ev.run_backtest(ten_node_graph(RETURNS)).stats
    calls = []
    own = bt.run_backtest_matrix

    def book(weights, returns, **kw):
        calls.append(sorted(kw))
        return own(weights, returns, **kw)

    monkeypatch.setattr(bt, "run_backtest_matrix", book)
    monkeypatch.setattr(ev, "raw_backtester", types.SimpleNamespace(run_backtest_matrix=book))
    ev._local.evaluation = None
    got = ev.run_backtest(ten_node_graph(RETURNS)).stats
    assert len(calls) == 1 and "out" in calls[0]
    assert got == want


@pytest.mark.parametrize("bad, error", [
    ({**feat(FEATURE), 1: "x"}, TypeError),  # keys of two kinds do not sort for the key text
    (rot("longitudinal_mean", feat(FEATURE), lit("int", 10 ** 5000)), ValueError),  # past the digit limit
])
@pytest.mark.parametrize("evaluated_before", [False, True])
def test_a_graph_without_a_key_text_is_refused_with_its_error(ready, bad, error, evaluated_before):
    ev = ready.evaluator
    ev._local.evaluation = None
    if evaluated_before:
        ev.evaluate_expression(ten_node_graph())
    with pytest.raises(error):
        ev.evaluate_expression(bad)


def test_stages_naming_their_default_by_method_transform_as_the_era_record_says(ready, wallet, era):
    """A stage with "method" and no "default" was combined without an option:
    the weights came back untransformed, where the era's record takes the
    method for the default (and for the options when none are listed)."""
    from tallowmere._runtime.charter import charter_record

    pipeline = [{"name": "neutralization", "method": "market_demean"},
                {"name": "normalization", "options": ["rescale", "latitudinal_rank"], "method": "rescale"}]
    assert [(s.default, s.options) for s in charter_record({**ready.cycle_charter,
                                                           "transform_pipeline": pipeline}).transform_pipeline] == [
        ("market_demean", ["market_demean"]), ("rescale", ["rescale", "latitudinal_rank"])]
    ev = _evaluator_over(ready, wallet, transform_pipeline=pipeline)
    got = ev.evaluate_expression(ten_node_graph(), universe_id="hltop100")
    np.testing.assert_array_equal(got.weights, reference_weights(ready, era.T // 2, ("demean", "resize")))
