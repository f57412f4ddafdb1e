"""The rolling input history and operator state that duo_gap_affinity and
best_n_affine_bundle share: appends, width fitting, the window, the valid
columns, get_state / set_state / resize and the refusal of crafted states."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.virtualization import base
from tallowmere.functions.rotations.virtualization import best_n_affine_bundle as bn
from tallowmere.functions.rotations.virtualization import duo_gap_affinity as dg

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import Ctx, hook_masks, panel, stream  # noqa: E402

KINDS = {
    "duo_gap_affinity": (dg, dg.DuoGapAffinity, "correlation_threshold"),
    "best_n_affine_bundle": (bn, bn.BestNAffineBundle, "K"),
}


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


def make(kind, corr_window=3, N=4, max_structures=6, expression="x", **kw):
    return KINDS[kind][1](max_structures=max_structures, transformation_expression=expression,
                          corr_window=corr_window, N_alloc=N, **kw)


def append(op, row, space_missing=(), values_missing=(), outside=()):
    row = np.asarray(row, dtype=np.float64)
    masks, comb = hook_masks(row.size, space_missing, values_missing, outside)
    op._append_history(row, masks, comb, row.size)


def test_fresh_instance_and_min_periods(kind):
    op = make(kind, corr_window=5, N=4)
    assert op._history_window().shape == (0, 4) and op.min_periods == 5
    assert (op._history_count, op._history_pos) == (0, 0) and np.isnan(op._corr_history).all()
    assert make(kind, N=None)._corr_history.shape == (3, 0)


def test_ring_order_and_window(kind):
    op = make(kind, corr_window=3, N=2)
    rows = [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0]]
    for r in rows[:2]:
        append(op, r)
    assert np.shares_memory(op._history_window(), op._corr_history)  # a view while filling
    append(op, rows[2])
    append(op, rows[3])
    np.testing.assert_array_equal(op._corr_history, [rows[3], rows[1], rows[2]])
    assert (op._history_pos, op._history_count) == (1, 3)
    window = op._history_window()
    np.testing.assert_array_equal(window, rows[1:])
    assert not np.shares_memory(window, op._corr_history)


def test_masks_blank_the_stored_row_and_the_valid_columns(kind):
    op = make(kind, N=4)
    append(op, [1.0, 2.0, 3.0, 4.0], space_missing=[1], values_missing=[2], outside=[3])
    np.testing.assert_array_equal(op._corr_history[0], [1.0, np.nan, 3.0, np.nan])
    assert op._current_valid_columns(*hook_masks(4, [1], [2], [3]), 4) == [0]
    row = np.array([1.0, 2.0, 3.0, 4.0])
    append(op, row, space_missing=[0])
    assert row[0] == 1.0  # the caller's vector is not written


@pytest.mark.parametrize("limit, N, want", [(3, 5, [0, 1, 2]), (None, 5, [0, 1, 2, 3, 4]), (0, 5, [])])
def test_valid_columns_under_the_structure_limit(kind, limit, N, want):
    op = make(kind, N=N)
    op._structure_N_limit = limit
    assert op._current_valid_columns(*hook_masks(N), N) == want


def test_width_follows_N_both_ways(kind):
    op = make(kind, corr_window=2, N=3)
    append(op, [1.0, 2.0, 3.0])
    same = op._corr_history
    append(op, [4.0, 5.0, 6.0])
    assert op._corr_history is same
    append(op, [7.0, 8.0])
    np.testing.assert_array_equal(op._corr_history, [[7.0, 8.0], [4.0, 5.0]])
    append(op, [9.0, 10.0, 11.0])
    np.testing.assert_array_equal(op._corr_history, [[7.0, 8.0, np.nan], [9.0, 10.0, 11.0]])


def test_append_of_a_short_row_changes_nothing(kind):
    op = make(kind, N=4)
    with pytest.raises(ValueError, match="could not broadcast"):
        op._append_history(np.ones(2), *hook_masks(4), 4)
    assert (op._history_pos, op._history_count) == (0, 0) and np.isnan(op._corr_history).all()


def test_allocation_limit(kind, monkeypatch):
    mod, cls, _ = KINDS[kind]
    message = f"^{kind} rolling history allocation exceeds the virtualization limit$"
    mod._validate_history_allocation_size(64, 4096)  # exactly the limit
    mod._validate_history_allocation_size(base.MAX_VIRTUAL_STRUCTURES, 0)  # no columns counts as one
    with pytest.raises(ValueError, match=message):
        mod._validate_history_allocation_size(64, 4097)
    with pytest.raises(ValueError, match=message):
        make(kind, corr_window=100, N=2622, max_structures=3000)
    monkeypatch.setattr(mod, "MAX_VIRTUAL_STRUCTURES", 12)
    op = make(kind, corr_window=3, N=4)
    op._validate_history_allocation(4)
    with pytest.raises(ValueError, match=message):
        append(op, np.ones(5))
    with pytest.raises(ValueError, match=message):
        op.resize(5)
    assert op._corr_history.shape == (3, 4) and op._n_alloc == 4


def test_state_entries_and_copies(kind):
    _, _, last = KINDS[kind]
    op = make(kind, corr_window=3, N=2)
    append(op, [1.0, 2.0])
    state = op.get_state()
    assert list(state)[-5:] == ["corr_history", "history_count", "history_pos", "corr_window", last]
    assert {"head", "slots", "children"} <= set(state)
    assert state["corr_window"] == 3 and state[last] == getattr(op, last)
    append(op, [3.0, 4.0])
    np.testing.assert_array_equal(state["corr_history"], [[1.0, 2.0], [np.nan] * 2, [np.nan] * 2])


def test_set_state_keeps_count_and_position_when_absent(kind):
    op = make(kind, corr_window=3, N=2)
    append(op, [1.0, 2.0])
    ring = np.arange(6.0).reshape(3, 2)
    op.set_state({"corr_history": ring})
    np.testing.assert_array_equal(op._corr_history, ring)
    assert (op._history_count, op._history_pos) == (1, 1)
    assert not np.shares_memory(op._corr_history, ring)


def test_set_state_accepts(kind):
    op = make(kind, corr_window=3, N=2)
    op.set_state({"corr_history": np.full((3, 2), np.nan), "history_count": 3, "history_pos": 2,
                  "corr_window": 99})
    assert (op._history_count, op._history_pos, op.corr_window) == (3, 2, 3)
    op.set_state({"corr_history": np.arange(6.0).reshape(3, 2), "history_count": 1, "history_pos": 2})
    np.testing.assert_array_equal(op._history_window(), [[0.0, 1.0]])
    append(op, [7.0, 8.0])
    np.testing.assert_array_equal(op._corr_history[2], [7.0, 8.0])
    op.set_state({"corr_history": np.zeros((3, 0)), "history_count": 0, "history_pos": 0})
    append(op, [1.0, 2.0])
    assert op._corr_history.shape == (3, 2)


@pytest.mark.parametrize("state, what", [
    ({}, "corr_history is required"),
    ({"corr_history": None}, "corr_history is required"),
    ({"corr_history": np.zeros((3, 2)), "history_count": 4}, "history_count must be between 0 and corr_window"),
    ({"corr_history": [[1.0]], "history_count": -1}, "history_count must be between 0 and corr_window"),
    ({"corr_history": np.zeros((3, 2)), "history_pos": 3}, "history_pos must be within corr_window"),
    ({"corr_history": np.zeros((3, 2)), "history_pos": -1}, "history_pos must be within corr_window"),
    ({"corr_history": [[1.0, 2.0]] * 3}, "corr_history must expose shape"),
    ({"corr_history": np.zeros((3, 2, 1))}, "corr_history must be 2D"),
    ({"corr_history": np.zeros((4, 2))}, "corr_history rows must equal corr_window"),
    ({"corr_history": np.zeros((3, 100000))}, "rolling history allocation exceeds the virtualization limit"),
    ({"corr_history": np.array([["a", "b"]] * 3, dtype=object)}, "corr_history must be numeric"),
    ({"corr_history": np.array([[1.0, np.inf]] * 3)}, "corr_history must not contain infinity"),
])
def test_set_state_refuses_and_changes_nothing(kind, state, what):
    op = make(kind, corr_window=3, N=2)
    append(op, [1.0, 2.0])
    before = op.get_state()
    with pytest.raises(ValueError, match=f"^{kind} {what}$") as e:
        op.set_state(state)
    if what.endswith("numeric"):
        assert isinstance(e.value.__cause__, ValueError)
    after = op.get_state()
    np.testing.assert_array_equal(after["corr_history"], before["corr_history"])
    assert (after["history_count"], after["history_pos"]) == (1, 1)


class ShapeLengthRaising:
    """A history whose shape's length raises `exc`."""

    def __init__(self, exc):
        class Shape:
            def __len__(self):
                raise exc()

        self.shape = Shape()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_measuring_the_history_is_no_refusal(kind, exc):
    # A shape whose length fails is a history that is not 2D; an interrupt or
    # exit raised there was turned into that ValueError.
    op = make(kind, corr_window=3, N=2)
    with pytest.raises(exc):
        op.set_state({"corr_history": ShapeLengthRaising(exc), "history_count": 1, "history_pos": 1})
    with pytest.raises(ValueError, match=f"^{kind} corr_history must be 2D$"):
        op.set_state({"corr_history": ShapeLengthRaising(LookupError), "history_count": 1, "history_pos": 1})


def test_a_base_refusal_leaves_the_ring(kind):
    op = make(kind, corr_window=3, N=2)
    with pytest.raises(ValueError, match="state max_structures"):
        op.set_state({"corr_history": np.ones((3, 2)), "history_count": 3, "max_structures": 99})
    assert np.isnan(op._corr_history).all() and op._history_count == 0


def test_resize_narrows_and_widens(kind):
    op = make(kind, corr_window=2, N=3)
    append(op, [1.0, 2.0, 3.0])
    assert op.resize(2) is True
    np.testing.assert_array_equal(op._corr_history[0], [1.0, 2.0])
    assert op.resize(4) is True and op._corr_history.shape == (2, 4) and op._n_alloc == 4


def test_crafted_attributes_are_errors_not_out_of_bounds_writes(kind):
    for attr, value, what in [("_history_pos", 7, "history_pos must be within corr_window"),
                              ("_history_count", -2, "history_count must be between 0 and corr_window"),
                              ("_corr_history", np.zeros((2, 2)), "corr_history rows must equal corr_window"),
                              ("_corr_history", np.asfortranarray(np.zeros((3, 2))), "C-contiguous float64"),
                              ("corr_window", 20000, "corr_window 20000 is outside")]:
        op = make(kind, corr_window=3, N=2)
        setattr(op, attr, value)
        with pytest.raises(ValueError, match=what):
            append(op, [1.0, 2.0])
        with pytest.raises(ValueError, match=what):
            op._history_window()


def test_state_round_trip_through_the_contract(kind):
    space, values, universe = panel(11, T=50, N=6)
    kw = {"corr_window": 7, "N": 6, "max_structures": 6, "expression": "longitudinal_mean(x, 3)"}
    whole = stream(make(kind, **kw), space, values, universe)
    op = make(kind, **kw)
    first = stream(op, space[:20], values[:20], universe[:20])
    state = op.get_state()
    twin = make(kind, **kw)
    twin.set_state(state)
    rest = stream(twin, space, values, universe, start=20)
    np.testing.assert_array_equal(np.vstack([first, rest]), whole)
    assert np.isfinite(whole[7:]).any()


def test_state_taken_at_any_row_continues_bit_for_bit(kind):
    # Every split: while the history fills, on the row that fills it, and
    # after, with columns that join and leave the universe.
    T, W = 16, 5
    space, values, universe = panel(21, T=T, N=5, gaps=0.1)
    universe[:7, 4] = 0.0
    universe[11:, 1] = 0.0
    kw = {"corr_window": W, "N": 5, "max_structures": 10, "expression": "longitudinal_mean(x, 2)"}
    whole = stream(make(kind, **kw), space, values, universe)
    assert np.isfinite(whole[W:]).any()
    for split in range(T + 1):
        op = make(kind, **kw)
        first = stream(op, space[:split], values[:split], universe[:split])
        twin = make(kind, **kw)
        twin.set_state(op.get_state())
        rest = stream(twin, space, values, universe, start=split)
        np.testing.assert_array_equal(np.vstack([first, rest]), whole, err_msg=f"split at {split}")


def test_scan_limit_refuses_before_the_append(kind, monkeypatch):
    mod, _, _ = KINDS[kind]
    ordered = kind == "best_n_affine_bundle"
    limit = 30 if ordered else 15           # six valid columns fit exactly
    monkeypatch.setattr(mod, "MAX_CORRELATION_CANDIDATE_SCANS", limit)
    mod._validate_candidate_scan_size(6)
    with pytest.raises(ValueError) as e:
        mod._validate_candidate_scan_size(7)
    count = 42 if ordered else 21
    assert str(e.value) == f"{kind} candidate correlation scan count {count} exceeds virtualization limit {limit}"
    op = make(kind, corr_window=3, N=7, max_structures=7)
    rows = np.random.default_rng(0).normal(size=(3, 7))
    masks, comb = hook_masks(7)
    op._refresh_active_structures(rows[0], [rows[0]], masks, comb, 7)  # filling: not tested
    op._refresh_active_structures(rows[1], [rows[1]], masks, comb, 7)
    op._call_child_on_empty = "before"
    before = op._corr_history.copy()
    with pytest.raises(ValueError, match="candidate correlation scan count"):
        op._refresh_active_structures(rows[2], [rows[2]], masks, comb, 7)
    np.testing.assert_array_equal(op._corr_history, before)
    assert (op._history_count, op._history_pos, op._call_child_on_empty) == (2, 2, "before")
    one_out = hook_masks(7, outside=[6])
    assert isinstance(op._refresh_active_structures(rows[2], [rows[2]], *one_out, 7), list)
    assert op._history_count == 3


def test_filling_then_full(kind):
    op = make(kind, corr_window=4, N=3, max_structures=3, **({"correlation_threshold": 1.0}
                                                             if kind == "duo_gap_affinity" else {"K": 2}))
    rows = np.random.default_rng(2).normal(size=(5, 3))
    for t in range(3):
        assert op._refresh_active_structures(rows[t], [rows[t]], *hook_masks(3), 3) == []
        assert op._call_child_on_empty is False
    got = op._refresh_active_structures(rows[3], [rows[3]], *hook_masks(3), 3)
    assert op._call_child_on_empty is True
    assert (got == []) == (kind == "duo_gap_affinity")  # no pair reaches a threshold of 1.0


def test_head_counts_the_rows_seen(kind):
    # The evaluator counts the rows a restored instance has seen from its state's "head".
    op = make(kind, corr_window=3, N=2)
    ctx = Ctx(np.ones((4, 2), np.uint8))
    for t in range(4):
        ctx.current_day_index = t
        op(np.ones(2), np.ones(2), context=ctx)
    assert op.get_state()["head"] == 4


def test_a_snapshot_taken_while_another_thread_steps_is_whole(kind):
    # The scan runs without the interpreter lock; a state taken from another
    # thread waits for the step (history, base slots and children) to end.
    # The watcher snapshots without a pause while the rows are stepped, and
    # after each row the stepper waits for a snapshot begun after it, so
    # every row's state is seen whatever the threads' scheduling.
    import threading
    T, N = 40, 300
    space, values, universe = panel(3, T=T, N=N, factors=3)
    kw = {"corr_window": 30, "N": N, "max_structures": N, "expression": "longitudinal_mean(x, 3)"}
    op = make(kind, **kw)
    steps = []
    ctx = Ctx(np.ones((T, N), np.uint8))
    for t in range(T):
        ctx.current_day_index = t
        op(space[t], values[t], context=ctx)
        steps.append(op.get_state())
    op = make(kind, **kw)
    seen, broken, done = set(), [], threading.Event()
    turn = threading.Condition()
    asked, answered = [0], [0]

    def whole(snap):
        if snap["head"] == 0:
            return True
        want = steps[snap["head"] - 1]
        return (snap["slots"] == want["slots"] and snap["history_pos"] == want["history_pos"]
                and np.array_equal(snap["corr_history"], want["corr_history"], equal_nan=True)
                and np.array_equal(snap["children"][0]["ring"], want["children"][0]["ring"], equal_nan=True))

    def watch():
        while not done.is_set():
            with turn:
                ask = asked[0]
            snap = op.get_state()
            if snap["head"] not in seen:
                seen.add(snap["head"])
                if not whole(snap):
                    broken.append(snap["head"])
            with turn:
                answered[0] = max(answered[0], ask)
                turn.notify_all()
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for t in range(T):
            ctx.current_day_index = t
            op(space[t], values[t], context=ctx)
            with turn:
                asked[0] = t + 1
                assert turn.wait_for(lambda: answered[0] >= t + 1, timeout=60)
    finally:
        done.set()
        watcher.join()
    assert set(range(1, T + 1)) <= seen and broken == []
