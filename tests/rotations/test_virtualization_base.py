"""The virtualization base stand-in: child rotations from their text form,
output slots, mapping back onto native instruments, and its state."""

from __future__ import annotations

import pathlib
import sys

import numpy as np
import pytest

from tallowmere.functions.rotations.virtualization import base
from tallowmere.functions.rotations.virtualization._expression import parse_transformation_expression
from tallowmere.functions.rotations.virtualization.base import VirtualizationBase, VirtualStructure
from tallowmere.operator_vault import build_default_store

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from virtualization_kit import Ctx  # noqa: E402


class Scripted(VirtualizationBase):
    """Pairs named per row by `plan[row]`, left minus right of the structure input."""

    _name = "scripted"

    def __init__(self, plan, **kw):
        super().__init__(**kw)
        self.plan = plan
        self.calls = 0

    def _refresh_active_structures(self, space_input, structure_inputs, nan_masks, combined_nan_mask, N):
        v = structure_inputs[0]
        pairs = self.plan[self.calls]
        self.calls += 1
        return [VirtualStructure(key=(a, b), legs=((a, 1.0), (b, -w)), value=float(v[a] - w * v[b]), metadata={})
                for a, b, w in ((p + (1.0,))[:3] for p in pairs)]


def run(op, values):
    T, N = values.shape
    ctx = Ctx(np.ones((T, N), np.uint8))
    rows = []
    for t in range(T):
        ctx.current_day_index = t
        rows.append(op(values[t], values[t], context=ctx))
    return np.array(rows)


def fresh_child(expression, series):
    name, args, kwargs = parse_transformation_expression(expression)[0]
    child = build_default_store("rotation").with_shape(N_alloc=1).create_instance(name, window=args[0])
    ctx = Ctx(np.ones((1, 1), np.uint8))
    return np.array([child(np.array([v]), context=ctx)[0] for v in series])


# ------------------------------------------------------------ the text form

@pytest.mark.parametrize("text, want", [
    ("x", []),
    (" longitudinal_mean( x ,5 ) ", [("longitudinal_mean", [5], {})]),
    ("b(a(x, 2.5, 'q'), n=-3, flag=true)", [("a", [2.5, "q"], {}), ("b", [], {"n": -3, "flag": True})]),
])
def test_expression_text(text, want):
    assert parse_transformation_expression(text) == want


@pytest.mark.parametrize("text, message", [
    ("y", "the innermost argument must be the placeholder 'x'"),
    ("f(x", r"expected '\)' at offset 3"),
    ("f(x, a=1, 2)", "positional parameter after a named one"),
    ("f(x, a=1, a=2)", "given twice"),
    ("f(x) g", "expected 'end'"),
    ("f(x; 1)", "unexpected character ';'"),
    ("f(" * 5000 + "x" + ")" * 5000, "longer than 4096 characters"),
    (7, "must be a string"),
])
def test_expression_text_errors(text, message):
    with pytest.raises(ValueError, match=message):
        parse_transformation_expression(text)


def test_deep_nesting_within_the_length_bound_parses_without_recursion():
    text = "f(" * 1300 + "x" + ")" * 1300
    assert len(parse_transformation_expression(text)) == 1300


# ------------------------------------------------------------ construction

def test_children_from_the_expression_run_innermost_first():
    op = Scripted([], max_structures=3, transformation_expression="longitudinal_zscore(longitudinal_mean(x, 2), 3)")
    assert [type(c).__name__ for c in op._children] == ["LongitudinalMean", "LongitudinalZscore"]
    assert [c.window for c in op._children] == [2, 3] and all(c._n_alloc == 3 for c in op._children)
    assert op.min_periods == 1 + (op._children[0].min_periods - 1) + (op._children[1].min_periods - 1)
    assert op.stateful is True and op._call_child_on_empty is True and op.slot_by_key == {}


@pytest.mark.parametrize("kw, message", [
    ({"max_structures": 0}, "scripted max_structures must be an integer between 1 and 262144"),
    ({"max_structures": True}, "max_structures must be an integer"),
    ({"max_structures": 2.0}, "max_structures must be an integer"),
    ({"max_structures": 262145}, "between 1 and 262144"),
    ({"unmap_policy": "equal"}, "^scripted unmap_policy must be proportional$"),
    ({"transformation_expression": None}, "scripted requires a transformation_expression"),
    ({"transformation_expression": "no_such_op(x)"}, "unknown operator 'no_such_op'"),
    ({"transformation_expression": "longitudinal_covariance(x, 5)"}, "takes 2 inputs, not one"),
    ({"transformation_expression": "longitudinal_mean(x, 5, 6)"}, "takes 1 parameters, 2 given"),
    ({"transformation_expression": "longitudinal_mean(x, 5, window=6)"}, "given twice"),
    ({"transformation_expression": "longitudinal_mean(x, 0)"}, "transformation_expression"),
    ({"transformation_expression": "longitudinal_mean(x)"}, "Missing required parameter 'window'"),
    ({"N_alloc": -1}, "N_alloc must be a non-negative integer"),
])
def test_constructor_errors(kw, message):
    args = {"max_structures": 3, "transformation_expression": "x", **kw}
    with pytest.raises(ValueError, match=message):
        Scripted([], **args)


def test_children_given_as_factories_or_instances():
    store = build_default_store("rotation")
    op = Scripted([], max_structures=4, child_factories=[
        lambda n: store.with_shape(N_alloc=n).create_instance("longitudinal_max", window=3)])
    assert op._children[0]._n_alloc == 4
    given = store.with_shape(N_alloc=4).create_instance("longitudinal_min", window=2)
    op = Scripted([], max_structures=4, transformation_expression="longitudinal_mean(x, 5)", child_rotations=[given])
    assert op._children == [given]
    with pytest.raises(ValueError, match="sized for 5 instruments, not max_structures=4"):
        Scripted([], max_structures=4, child_rotations=[store.with_shape(N_alloc=5).create_instance(
            "longitudinal_min", window=2)])


# ------------------------------------------------------------ slots and mapping back

@pytest.mark.parametrize("expression", ["longitudinal_mean(x, 3)", "longitudinal_max(x, 3)",
                                        "longitudinal_zscore(x, 3)",
                                        # one state per window, nested in the child's state
                                        "longitudinal_dual_span_delta_min(x, 3)"])
def test_a_new_key_in_a_used_slot_starts_fresh(expression):
    plan = [[(0, 1)]] * 3 + [[(2, 3)], [(2, 3), (0, 1)], [(1, 2), (2, 3)], [(1, 2), (2, 3)], [(1, 2)]]
    v = np.random.default_rng(0).normal(size=(8, 4))
    op = Scripted(plan, max_structures=2, transformation_expression=expression, N_alloc=4)
    out = run(op, v)
    # (1, 2) enters slot 1 at row 5, where (0, 1) was at row 4.
    assert op.slot_by_key == {(1, 2): 1}
    np.testing.assert_array_equal(out[5:, 1], fresh_child(expression, v[5:, 1] - v[5:, 2]))
    # (0, 1) kept its slot for three rows, then came back into another.
    np.testing.assert_array_equal(out[:3, 0], fresh_child(expression, v[:3, 0] - v[:3, 1]))
    np.testing.assert_array_equal(out[4, 0], fresh_child(expression, v[4:5, 0] - v[4:5, 1])[0])


def test_mapping_back_is_the_mean_of_weighted_results():
    # Instrument 1 is the right leg of (0, 1) with weight -1 and the left
    # leg of (1, 2); instrument 3 is in no structure.
    plan = [[(0, 1, 0.5), (1, 2), (0, 1)]]
    v = np.array([[4.0, 1.0, 0.25, 9.0]])
    op = Scripted(plan, max_structures=2, transformation_expression="x", N_alloc=4)
    out = run(op, v)[0]
    d01, d12 = 4.0 - 0.5 * 1.0, 1.0 - 0.25
    np.testing.assert_array_equal(out, [d01, (-0.5 * d01 + d12) / 2, -d12, np.nan])
    assert op.slot_by_key == {(0, 1): 0, (1, 2): 1}  # the repeated key is dropped


def test_a_row_with_more_structures_than_slots_changes_nothing():
    op = Scripted([[(0, 1)], [(0, 1), (1, 2), (2, 3)]], max_structures=2, transformation_expression="x", N_alloc=4)
    run(op, np.ones((1, 4)))
    with pytest.raises(ValueError, match="returned 3 structures for max_structures=2"):
        op(np.ones(4), np.ones(4), context=Ctx(np.ones((1, 4), np.uint8)))
    assert op.slot_by_key == {(0, 1): 0} and op._head == 1


@pytest.mark.parametrize("call, steps", [(True, 3), (False, 1)])
def test_empty_rows_step_the_children_only_when_asked(call, steps):
    class Quiet(Scripted):
        def _refresh_active_structures(self, *args):
            out = super()._refresh_active_structures(*args)
            self._call_child_on_empty = call
            return out

    op = Quiet([[], [], [(0, 1)]], max_structures=1, transformation_expression="longitudinal_mean(x, 5)", N_alloc=2)
    out = run(op, np.ones((3, 2)))
    assert np.isnan(out[:2]).all() and op._children[0].get_state()["head"] == steps


# ------------------------------------------------------------ state

def test_state_round_trip_and_refusals():
    plan = [[(0, 1)], [(0, 1), (2, 3)], [(2, 3)]] * 3
    v = np.random.default_rng(1).normal(size=(9, 4))
    op = Scripted(plan, max_structures=2, transformation_expression="longitudinal_mean(x, 4)", N_alloc=4)
    run(op, v[:5])
    state = op.get_state()
    assert set(state) == {"head", "max_structures", "slots", "used_slots", "children"}
    assert state["head"] == 5 and state["slots"] == [[[0, 1], 0], [[2, 3], 1]] and state["used_slots"] == [0, 1]
    twin = Scripted(plan[5:], max_structures=2, transformation_expression="longitudinal_mean(x, 4)", N_alloc=4)
    twin.set_state(state)
    whole = run(Scripted(plan, max_structures=2, transformation_expression="longitudinal_mean(x, 4)", N_alloc=4), v)
    ctx = Ctx(np.ones((9, 4), np.uint8))
    for t in range(5, 9):
        ctx.current_day_index = t
        np.testing.assert_array_equal(twin(v[t], v[t], context=ctx), whole[t])

    target = Scripted([], max_structures=2, transformation_expression="longitudinal_mean(x, 4)", N_alloc=4)
    before = target.get_state()
    bad = [
        ({"max_structures": 3}, "state max_structures 3 does not match the instance's 2"),
        ({"head": -1}, "head must be a non-negative integer"),
        ({"slots": [[[0, 1], 2]]}, "slot 2 of key \\[0, 1\\] is out of range"),
        ({"slots": [[[0, 1], 0], [[0, 1], 1]]}, "repeat key"),
        ({"slots": [["ab", 0]]}, "pairs of integers"),
        ({"used_slots": [5]}, "used_slots must lie in"),
        ({"children": []}, "children must hold 1 child states"),
        ({"children": [{"ring": np.zeros((4, 3))}]}, "ring|shape|State"),
    ]
    for change, message in bad:
        with pytest.raises((ValueError, KeyError, TypeError), match=message):
            target.set_state({**state, **change})
        after = target.get_state()
        assert after["slots"] == before["slots"] and after["head"] == before["head"]
        np.testing.assert_array_equal(after["children"][0]["ring"], before["children"][0]["ring"])


def test_resize_frees_the_slots_of_instruments_that_leave():
    op = Scripted([[(0, 1), (2, 5)]], max_structures=2, transformation_expression="x", N_alloc=6)
    run(op, np.ones((1, 6)))
    assert op.resize(4) is True
    assert op.slot_by_key == {(0, 1): 0} and op._n_alloc == 4 and op._output_buf.shape == (4,)


# The capacity was stored before its buffers were made: a refused one left
# the instance claiming it, and every later step failed on it.
def test_a_capacity_no_buffer_can_have_leaves_the_instance_as_it_was():
    values = np.arange(12.0).reshape(2, 6)
    op = Scripted([[(0, 1), (2, 5)]] * 2, max_structures=2, transformation_expression="x", N_alloc=6)
    twin = Scripted([[(0, 1), (2, 5)]] * 2, max_structures=2, transformation_expression="x", N_alloc=6)
    run(op, values[:1])
    run(twin, values[:1])
    with pytest.raises(ValueError):
        op.resize(2 ** 70)
    assert op._n_alloc == 6 and op._output_buf.shape == (6,) and op.slot_by_key == twin.slot_by_key
    np.testing.assert_array_equal(run(op, values[1:]), run(twin, values[1:]))
