"""Rows a restored instance has consumed: the evaluator reads each restored
state's "count" (and nothing else) and blanks the warm-up rows the largest
count does not cover, batch after batch."""

from __future__ import annotations

import numpy as np
import pytest

from evaluator_kit import Entry, TestRegistry, batched_weights, feat, lit, rot
from tallowmere.functions.rotations.longitudinal import accumulators as acc
from tallowmere.functions.rotations.longitudinal import decay_blend as db
from tallowmere.simulator_engine import formula_runner as fr

T, N = 40, 5


def registry():
    sized = lambda c: lambda **p: c(N_alloc=N, **p)  # noqa: E731
    win = [{"name": "window", "type": "int"}]
    return TestRegistry([
        Entry("ewm_std", "rotation", sized(db.LongitudinalEwmStdSpan), win, True),
        Entry("blend", "rotation", sized(db.LongitudinalDecayBlendHalflife), win, True),
        Entry("mean", "rotation", sized(acc.LongitudinalMean), win, True),
        Entry("std", "rotation", sized(acc.LongitudinalStd), win, True)])


def data(seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(T, N))
    x[rng.random((T, N)) < 0.1] = np.nan
    return x


def run(graph, x, rows, states=None):
    ctx = fr.EvaluationContext((x[rows],), {"close": 0}, registry=registry())
    return fr.evaluate(graph, ctx, states)


def as_lists(states):
    return {k: {kk: np.asarray(vv).tolist() for kk, vv in v.items()} for k, v in states.items()}


GRAPHS = {
    # the exponentially weighted states carry no "count": each later batch
    # blanks the whole warm-up of 7 rows again
    "no count": (lambda: rot("ewm_std", rot("blend", feat("close"), lit("int", 3)), lit("int", 6)), 7, 7),
    # ring states count at most their window ("count" 6 and 4, "head" the
    # rows fed): 8 + 3 = 11 warm-up rows less 6
    "ring chain": (lambda: rot("std", rot("mean", feat("close"), lit("int", 4)), lit("int", 9)), 11, 2),
}


@pytest.mark.parametrize("name", sorted(GRAPHS))
@pytest.mark.parametrize("cuts", [[17], [3], [2, 5, 9, 30]])
def test_later_batches_blank_what_the_counts_do_not_cover(name, cuts):
    make, warm, blank = GRAPHS[name]
    x = data()
    whole, _ = run(make(), x, slice(None))
    assert fr._compute_graph_warmup_rows(make(), registry()) == warm
    pieces, states, carried, edges = [], None, [], [0, *cuts, T]
    for a, b in zip(edges, edges[1:]):
        carried.append(states)
        out, states = run(make(), x, slice(a, b), None if states is None else as_lists(states))
        pieces.append(out)
    got = np.concatenate(pieces)
    np.testing.assert_array_equal(got, batched_weights(whole, edges, warm, carried))
    if name == "ring chain":
        assert all(s["head"] == T for s in states.values())  # the rows fed, which the evaluator does not read
    start = cuts[0]
    assert np.isnan(got[start:start + min(blank, edges[2] - start)]).all()


@pytest.mark.parametrize("counts, blanked", [((7,), 3), ((12,), 0), ((4, 9), 1), ((-3,), 10)])
def test_the_largest_reported_count_shortens_the_warm_up(counts, blanked):
    # A window of 11: warm-up 10. Each instance reports the "count" given
    # (its "head" says a million rows, which the evaluator does not read).
    class Counted(acc.LongitudinalSum):
        def get_state(self):
            st = super().get_state()
            st["count"], st["head"] = self.reported, 10 ** 6
            return st

    reported = iter(counts)

    def make(**p):
        op = Counted(N_alloc=N, **p)
        op.reported = next(reported)
        return op

    reg = TestRegistry([Entry("sum", "rotation", make, [{"name": "window", "type": "int"}], True)])
    graph = rot("sum", feat("close"), lit("int", 11))
    if len(counts) == 2:
        graph = rot("sum", rot("sum", feat("close"), lit("int", 1)), lit("int", 11))
    x = np.ones((20, N))
    ctx = fr.EvaluationContext((x,), {"close": 0}, registry=reg)
    w, _ = fr.evaluate(graph, ctx)
    assert np.isnan(w[:blanked]).all() and np.isfinite(w[blanked:]).all()


@pytest.mark.parametrize("window, count, blanked", [
    (2 ** 70, 2 ** 70 - 3, 2),       # both past the machine range: 2 ** 70 - 1 less the count
    (2 ** 64 + 5, 2 ** 64, 4),
    (2 ** 70, 2 ** 63, 20),          # what is left is past every row
    (2 ** 64, 2 ** 70, 0),
])
def test_warm_up_and_counts_past_the_machine_range_are_subtracted_exactly(window, count, blanked):
    # The window literal only sets the warm-up; the operator itself sums one row.
    class Counted(acc.LongitudinalSum):
        def get_state(self):
            st = super().get_state()
            st["count"] = count
            return st

    reg = TestRegistry([Entry("sum", "rotation", lambda **p: Counted(N_alloc=N, window=1),
                              [{"name": "window", "type": "int"}], True)])
    ctx = fr.EvaluationContext((np.ones((20, N)),), {"close": 0}, registry=reg)
    w, _ = fr.evaluate(rot("sum", feat("close"), lit("int", window)), ctx)
    assert np.isnan(w[:blanked]).all() and np.isfinite(w[blanked:]).all()
