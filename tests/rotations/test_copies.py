"""A stateful operator forked mid-era (copy, deep copy, pickle, a spawned
worker) goes on exactly as the uninterrupted instance would, and stepping the
fork never moves the original: no state array or list is shared between them."""

from __future__ import annotations

import copy
import multiprocessing
import pathlib
import pickle
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import STATEFUL, arity, continue_rows, make, one_per_module, same, step  # noqa: E402

WARM, AHEAD = 4, 5
FORKS = {
    "deepcopy": copy.deepcopy,
    "pickle": lambda op: pickle.loads(pickle.dumps(op)),
    "pickle-highest": lambda op: pickle.loads(pickle.dumps(op, pickle.HIGHEST_PROTOCOL)),
}


def panel(op, seed):
    rows = np.random.default_rng(seed).standard_normal((WARM + AHEAD, arity(op), 4))
    rows[1, 0, 0], rows[2, -1, -1] = np.nan, np.inf
    return rows


def run(op, rows):
    return [step(op, list(r)) for r in rows]


def alike(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


@pytest.mark.parametrize("fork", FORKS.values(), ids=FORKS)
@pytest.mark.parametrize("name", STATEFUL)
def test_a_forked_rotation_and_its_original_each_go_on_as_one_never_forked(name, fork):
    op = make(name)
    rows = panel(op, seed=len(name))
    want = run(make(name), rows)[WARM:]
    run(op, rows[:WARM])
    twin = fork(op)
    assert type(twin) is type(op)
    assert alike(run(twin, rows[WARM:]), want)  # the twin first: a shared buffer would move the original
    assert alike(run(op, rows[WARM:]), want)


@pytest.mark.parametrize("fork", FORKS.values(), ids=FORKS)
@pytest.mark.parametrize("name", one_per_module(STATEFUL))
def test_a_fork_of_an_instance_never_stepped_sizes_itself_alike(name, fork):
    op = make(name)
    rows = panel(op, seed=1)
    assert alike(run(fork(op), rows), run(op, rows))


def reductions():
    from tallowmere.functions.reductions.flat_scaler import FlatScalerReduction
    from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
    from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
    from tallowmere.functions.reductions.scaled_by_payoff import ScaledByPayoffReduction
    from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

    return {
        "flat": lambda: FlatScalerReduction(A=3, N_alloc=4),
        "merit": lambda: MeritScalerReduction(3, 2, 4, 3),
        "swing": lambda: ScaledBySwingReduction(3, True, 4, 3),
        "payoff": lambda: ScaledByPayoffReduction(3, False, 4, 3),
        "churn": lambda: ScaledByChurnReduction(2, True, 4, 3),
    }


@pytest.mark.parametrize("fork", FORKS.values(), ids=FORKS)
@pytest.mark.parametrize("kind", list(reductions()))
def test_a_forked_reduction_and_its_original_each_go_on_as_one_never_forked(kind, fork):
    made = reductions()[kind]
    rng = np.random.default_rng(5)
    signals = rng.standard_normal((WARM + AHEAD, 3, 4))
    signals[rng.random(signals.shape) < 0.2] = np.nan
    pnl = rng.standard_normal((WARM + AHEAD, 3))

    def feed(r, lo, hi):
        return [np.array(r(signals[i], signal_pnl=pnl[i])) for i in range(lo, hi)]

    want = feed(made(), 0, WARM + AHEAD)[WARM:]
    r = made()
    feed(r, 0, WARM)
    twin = fork(r)
    assert alike(feed(twin, WARM, WARM + AHEAD), want)
    assert alike(feed(r, WARM, WARM + AHEAD), want)


def family_feeds():
    """name -> (make, feed(op, seed, lo, hi) -> outputs of rows lo..hi-1 of
    the seed's panel): one rotation per stateful module, and each reduction."""
    def rotation(name):
        return (lambda: make(name)), lambda op, seed, lo, hi: run(op, panel(op, seed)[lo:hi])

    def reduction(made):
        def feed(r, seed, lo, hi):
            rng = np.random.default_rng(seed)
            signals = rng.standard_normal((WARM + AHEAD, 3, 4))
            signals[rng.random(signals.shape) < 0.2] = np.nan
            pnl = rng.standard_normal((WARM + AHEAD, 3))
            return [np.array(r(signals[i], signal_pnl=pnl[i])) for i in range(lo, hi)]
        return made, feed

    feeds = {name: rotation(name) for name in one_per_module(STATEFUL)}
    feeds.update({kind: reduction(made) for kind, made in reductions().items()})
    return feeds


FAMILIES = family_feeds()
APART = [(family, "copy") for family in FAMILIES] + [
    ("longitudinal_dual_span_delta_max", f"pickle-{p}") for p in (0, 1)]
SPLITS = {"copy": copy.copy,
          **{f"pickle-{p}": lambda op, p=p: pickle.loads(pickle.dumps(op, p)) for p in (0, 1)}}


@pytest.mark.parametrize(("family", "fork"), APART)
def test_a_copy_and_its_original_fed_different_rows_go_on_as_two_made_apart(family, fork):
    made, feed = FAMILIES[family]
    op, alone, twin_alone = made(), made(), made()
    for each in (op, alone, twin_alone):
        feed(each, 0, 0, WARM)
    twin = SPLITS[fork](op)
    for i in range(WARM, WARM + AHEAD):  # row by row, in turn: a shared ring would mix the two
        assert alike(feed(twin, 2, i, i + 1), feed(twin_alone, 2, i, i + 1)), i
        assert alike(feed(op, 1, i, i + 1), feed(alone, 1, i, i + 1)), i
    # Some outputs stay alike however the rings mix (all NaN below a window's
    # least count, a fill of gap-free rows); the states do not.
    assert same(twin.get_state(), twin_alone.get_state())
    assert same(op.get_state(), alone.get_state())


@pytest.mark.parametrize("family", ["longitudinal_dual_span_delta_max", "flat"])
def test_a_subclass_deep_copy_written_as_copy_copy_then_its_own_fields_forks(family):
    # The usual idiom: copy.copy(self), then the subclass's own fields. A
    # __copy__ that went through copy.deepcopy(self) came back to it without end.
    made, feed = FAMILIES[family]
    base = made()

    class Own(type(base)):
        def __deepcopy__(self, memo):
            twin = copy.copy(self)
            twin.tag = copy.deepcopy(self.tag, memo)
            return twin

    op, alone, twin_alone = made(), made(), made()
    op.__class__ = Own
    op.tag = [1]
    for each in (op, alone, twin_alone):
        feed(each, 0, 0, WARM)
    twin = copy.deepcopy(op)
    assert type(twin) is Own and twin.tag == [1] and twin.tag is not op.tag
    assert alike(feed(twin, 2, WARM, WARM + AHEAD), feed(twin_alone, 2, WARM, WARM + AHEAD))
    assert alike(feed(op, 1, WARM, WARM + AHEAD), feed(alone, 1, WARM, WARM + AHEAD))


def test_warmed_rotations_sent_to_spawned_workers_go_on_there_as_here():
    names = one_per_module(STATEFUL)
    jobs = []
    for name in names:
        op = make(name)
        rows = panel(op, seed=3)
        run(op, rows[:WARM])
        jobs.append((op, rows[WARM:]))
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        there = pool.map_async(continue_rows, jobs).get(timeout=120)  # a lost task fails, not hangs
    differ = [n for n, (op, rows), got in zip(names, jobs, there) if not alike(run(op, rows), got)]
    assert differ == []
