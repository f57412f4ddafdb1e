"""Every stateful operator the default store builds, rotations and
reductions alike, resumed from a saved state: at one instrument and at
seven, at windows of 1, 2 and 5, over rows of NaN, infinities, signed
zeros, ties and constant runs. A run split anywhere, the second half in a
new instance restored from the first half's state (as taken, and after a
JSON round trip of its arrays as lists), gives the uninterrupted run's
output to the bit, and the restored state is the saved one. Through the
evaluator the same, in both rotation lanes and across them."""

from __future__ import annotations

import copy
import functools
import json
import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import REQUIRED, STATEFUL, arity, same  # noqa: E402
from tallowmere._operator_roster import OPERATOR_ROSTER  # noqa: E402
from tallowmere.operator_vault import build_default_store  # noqa: E402
from tallowmere.simulator_engine import formula_runner as fr  # noqa: E402

VALUES = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, 1.0, 2.0, -3.0, 0.5, 7.25])
T, SPLITS = 14, (0, 3, 9)
SHAPES = [(n, w) for n in (1, 7) for w in (1, 2, 5)]
# Their correlation history must arrive as an array: a nested list is
# refused by design, so their states take no JSON round trip.
ARRAY_ONLY = {"duo_gap_affinity", "best_n_affine_bundle"}
REDUCTIONS = sorted(name for name, e in build_default_store()._entries.items()
                    if e.function_type == "reduction" and e.stateful)


@functools.cache
def store(n, a=2):
    return build_default_store().with_shape(N_alloc=n, A=a)


class Ctx:
    def __init__(self, n):
        self.roster_veil = np.ones((1, n), np.uint8)
        self.current_day_index = 0


def params(name, w):
    schema = OPERATOR_ROSTER[name]["param_schema"] if name in OPERATOR_ROSTER else []
    out = {p["name"]: REQUIRED[p["name"]] for p in schema if p["name"] in REQUIRED and "default" not in p}
    if any(p["name"] == "window" for p in schema):
        out["window"] = w
    return out


def bits(rows):
    return [np.asarray(r, np.float64).tobytes() for r in rows]


def as_json(state):
    def plain(v):
        if isinstance(v, dict):
            return {k: plain(x) for k, x in v.items()}
        if isinstance(v, np.ndarray):
            return v.tolist()
        if isinstance(v, (list, tuple)):
            return [plain(x) for x in v]
        return v.item() if isinstance(v, np.generic) else v
    return json.loads(json.dumps(plain(state)))


def check_resumes(make, run, n_rows, json_ok):
    whole = bits(run(make(), range(n_rows)))
    for t1 in SPLITS:
        first = make()
        head = run(first, range(t1))
        saved = first.get_state()
        kept = copy.deepcopy(saved)
        for form in (saved, as_json(saved)) if json_ok else (saved,):
            second = make()
            second.set_state(form)
            if form is saved:
                assert same(second.get_state(), kept), f"restored state after {t1} rows"
            assert bits(head) + bits(run(second, range(t1, n_rows))) == whole, f"split after {t1} rows"


@pytest.mark.parametrize("name", STATEFUL)
def test_a_rotation_split_anywhere_resumes_to_the_bit(name):
    for n, w in SHAPES:
        try:
            store(n).create_instance(name, **params(name, w))
        except ValueError:
            continue  # a window below another parameter's default
        rng = np.random.default_rng(10 * w + n)
        panel = rng.choice(VALUES, size=(T, arity(store(n).create_instance(name, **params(name, w))), n))
        panel[4:8] = panel[4]

        def run(op, rows, panel=panel, n=n):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return [np.array(op(*list(panel[t]), context=Ctx(n)), np.float64) for t in rows]

        check_resumes(lambda n=n, w=w: store(n).create_instance(name, **params(name, w)), run, T,
                      name not in ARRAY_ONLY)


@pytest.mark.parametrize("name", REDUCTIONS)
@pytest.mark.parametrize("a", [1, 3])
def test_a_reduction_split_anywhere_resumes_to_the_bit(name, a):
    for n, w in SHAPES:
        rng = np.random.default_rng(w + n + a)
        x, pnl = rng.choice(VALUES, size=(T, a, n)), rng.choice(VALUES, size=(T, a))
        x[4:8], pnl[4:8] = x[4], pnl[4]

        def run(r, rows, x=x, pnl=pnl):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return [np.array(r(x[t], signal_pnl=pnl[t]), np.float64).copy() for t in rows]

        check_resumes(lambda n=n, w=w: store(n, a).create_instance(name, window=w), run, T, True)


LEAVES = ("a", "b", "c")


@pytest.mark.parametrize("name", STATEFUL)
def test_an_evaluation_in_two_batches_is_the_whole_one_in_either_lane(name):
    for n in (1, 7):
        rng = np.random.default_rng(n)
        x = rng.choice([np.nan, np.inf, 0.0, 1.0, 1.0, 2.0, -3.0, 0.5], size=(3, T, n))
        x[:, 4:8] = x[:, 4:5]
        universe = np.ones((T, n))
        universe[3:7, n - 1] = 0.0
        config = params(name, 4)  # in the config, so no warm-up rows are blanked in either run
        graph = {"type": "rotation", "node": name, "config": config,
                 "children": [{"type": "feature", "node": leaf}
                              for leaf in LEAVES[:arity(store(n).create_instance(name, **config))]]}

        def evaluate(rows, states, lane):
            ctx = fr.EvaluationContext(tuple(f[rows] for f in x), {leaf: i for i, leaf in enumerate(LEAVES)},
                                       universe=universe[rows], registry=store(n))
            ctx._native_rotation_lane = lane
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                weights, saved = fr.evaluate(graph, ctx, states)
            return np.asarray(weights, np.float64), saved

        whole, final = evaluate(slice(0, T), None, True)
        other, other_final = evaluate(slice(0, T), None, False)
        assert whole.tobytes() == other.tobytes() and same(final, other_final)
        for k in (1, 3, 7, 13):
            for first_lane, second_lane in ((True, True), (False, True), (True, False)):
                _, saved = evaluate(slice(0, k), None, first_lane)
                rest, _ = evaluate(slice(k, T), saved, second_lane)
                assert rest.tobytes() == whole[k:].tobytes(), f"split after {k} rows, lanes {first_lane}, {second_lane}"


@pytest.mark.parametrize("name", REDUCTIONS)
@pytest.mark.parametrize("signals", [1, 3])
def test_a_reduction_evaluated_in_two_batches_is_the_whole_one(name, signals):
    from tallowmere.simulator_engine._types import SignalStats, UsefulSignal

    n = 5
    rng = np.random.default_rng(signals)
    ids = ["s1", "s2", "s3"][:signals]
    weights = {s: rng.normal(size=(T, n)) for s in ids}
    pnl = {s: rng.choice([np.nan, 0.0, 1.0, -2.0, 0.5, 0.5], size=(T, 2)) for s in ids}
    close = rng.normal(size=(T, n))
    graph = {"type": "reduction", "node": name, "children": [], "config": {"window": 3, "data_0": "net"}}

    def evaluate(rows, states):
        pool = {s: UsefulSignal(weights=weights[s][rows], pnl=pnl[s][rows], metadata=SignalStats(sharpe=1.0))
                for s in ids}
        ctx = fr.EvaluationContext((close[rows],), {"close": 0}, registry=store(n, signals), useful_signals=pool,
                                   column_labels=["gross_returns", "net"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            w, saved = fr.evaluate(graph, ctx, states)
        return np.asarray(w, np.float64), saved

    whole, _ = evaluate(slice(0, T), None)
    assert np.isfinite(whole).any()
    for k in (1, 3, 7, 12):
        _, saved = evaluate(slice(0, k), None)
        rest, _ = evaluate(slice(k, T), saved)
        assert rest.tobytes() == whole[k:].tobytes(), f"split after {k} rows"
