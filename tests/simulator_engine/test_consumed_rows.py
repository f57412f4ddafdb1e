"""Rows a restored instance has consumed, for states without a row counter:
the evaluator remembers what it fed each instance under the content of the
state it handed out, so batched evaluation equals one batch."""

from __future__ import annotations

import numpy as np
import pytest

from evaluator_kit import Entry, TestRegistry, feat, lit, rot
from tallowmere.functions.rotations.longitudinal import decay_blend as db
from tallowmere.simulator_engine import formula_runner as fr

T, N = 40, 5


def registry():
    sized = lambda c: lambda **p: c(N_alloc=N, **p)  # noqa: E731
    return TestRegistry([
        Entry("ewm_std", "rotation", sized(db.LongitudinalEwmStdSpan), [{"name": "window", "type": "int"}], True),
        Entry("blend", "rotation", sized(db.LongitudinalDecayBlendHalflife), [{"name": "window", "type": "int"}],
              True)])


def graph():
    return rot("ewm_std", rot("blend", feat("close"), lit("int", 3)), lit("int", 6))


def data(seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(T, N))
    x[rng.random((T, N)) < 0.1] = np.nan
    return x


def run(x, rows, states=None):
    ctx = fr.EvaluationContext((x[rows],), {"close": 0}, registry=registry())
    return fr.evaluate(graph(), ctx, states)


def as_lists(states):
    return {k: {kk: np.asarray(vv).tolist() for kk, vv in v.items()} for k, v in states.items()}


@pytest.mark.parametrize("cuts", [[17], [3], [2, 5, 9], [1, 2, 3, 4, 30]])
def test_batches_equal_one_batch(cuts):
    x = data()
    whole, _ = run(x, slice(None))
    warm = fr._compute_graph_warmup_rows(graph(), registry())
    assert warm == 7
    pieces, states, start = [], None, 0
    for end in cuts + [T]:
        out, states = run(x, slice(start, end), None if states is None else as_lists(states))
        pieces.append(out)
        start = end
    np.testing.assert_array_equal(np.concatenate(pieces), whole)


def test_a_state_never_handed_out_blanks_the_warm_up_again():
    x = data(5)
    whole, _ = run(x, slice(None))
    _, states = run(x, slice(0, 20))
    changed = as_lists(states)
    for st in changed.values():
        st["S"] = (np.asarray(st["S"]) * 1.5).tolist()  # content the evaluator has not seen
    second, _ = run(x, slice(20, None), changed)
    assert np.isnan(second[:7]).all()
    assert np.isfinite(second[7:]).any()
