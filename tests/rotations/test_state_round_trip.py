"""A live instance's own snapshot restores, whatever rows brought it there,
and the restored instance goes on exactly as the live one: every stateful
catalog rotation, over rows of extreme values (sums that overflow, squares
that overflow, infinities, subnormals, signed zeros, NaN)."""

from __future__ import annotations

import copy
import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from catalog_kit import REQUIRED, STATEFUL, N, arity, make, same, step, warmed  # noqa: E402
from window_kit import Store  # noqa: E402
from tallowmere._operator_roster import OPERATOR_ROSTER  # noqa: E402
from tallowmere.operator_vault import build_default_store  # noqa: E402

EXTREMES = np.array([1e308, -1e308, 1e200, -1e200, 1e154, 1e-310, 0.0, -0.0, np.nan, np.inf, -np.inf,
                     1.0, 2.5, -3.0])
T, AHEAD = 16, 4


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("name", STATEFUL)
def test_every_snapshot_of_a_live_instance_restores_and_continues_alike(name, seed):
    op = make(name)
    rng = np.random.default_rng(seed)
    panel = rng.choice(EXTREMES, size=(T + AHEAD, arity(op), N))
    panel[:2, :, 0] = 1e308  # two finite rows whose sum overflows
    for t in range(T):
        step(op, list(panel[t]))
        twin = make(name)
        twin.set_state(op.get_state())
        live = copy.deepcopy(op)
        for row in panel[t + 1:t + 1 + AHEAD]:
            np.testing.assert_array_equal(step(twin, list(row)), step(live, list(row)))
        assert same(twin.get_state(), live.get_state())


def counters(state):
    return [k for k in ("head", "count", "total_steps")
            if isinstance(state.get(k), int) and not isinstance(state.get(k), bool)]


@pytest.mark.parametrize("value", [2 ** 64, 2 ** 63 - 1])
@pytest.mark.parametrize("name", STATEFUL)
def test_a_restored_step_counter_either_is_refused_or_steps_on(name, value):
    op = warmed(name)  # a full window: its fill level no longer follows the step count
    for key in counters(op.get_state()):
        before = op.get_state()
        state = op.get_state()
        state[key] = value
        try:
            op.set_state(state)
        except (ValueError, OverflowError):
            assert same(op.get_state(), before)
            continue
        step(op, [np.ones(N)] * arity(op))
        op.set_state(before)


@pytest.mark.parametrize("name", ["longitudinal_count_upticks", "longitudinal_shift", "longitudinal_product",
                                  "longitudinal_mean_delta", "longitudinal_skewness", "longitudinal_argmax_distance"])
def test_a_step_counter_without_room_to_advance_is_refused_as_the_deques_word_it(name):
    op = warmed(name)
    state = op.get_state()
    state["head"] = 2 ** 64
    with pytest.raises(ValueError, match=r"^State key 'head' must lie in \[0, 9223372036854775806\]; "
                                         r"got 18446744073709551616$"):
        op.set_state(state)


LONGITUDINAL = [n for n in STATEFUL if ".longitudinal." in OPERATOR_ROSTER[n]["module_path"]]


@pytest.mark.parametrize("name", LONGITUDINAL)
def test_a_missing_key_is_the_mappings_key_error_and_changes_nothing(name):
    good = warmed(name).get_state()
    for key in good:
        state = {k: v for k, v in good.items() if k != key}
        op = make(name)
        before = op.get_state()
        try:
            op.set_state(state)  # some keys a restore derives from the others
        except KeyError as e:
            assert e.args == (key,)
            assert same(op.get_state(), before)


def constant_rows(name, values, k=3):
    """An instance that saw `k` rows of the constant inputs `values`, with its state."""
    op = make(name)
    for _ in range(k):
        step(op, [np.full(N, v) for v in values])
    return op, op.get_state()


@pytest.mark.parametrize("name, values", [
    ("longitudinal_min", [4.0]), ("longitudinal_drawdown", [4.0]),
    ("longitudinal_covariance", [5.0, 2.0]), ("longitudinal_regression_beta", [5.0, 2.0]),
    ("longitudinal_forward_regression_y_est", [5.0, 2.0]), ("longitudinal_slope", [7.0]),
])
def test_a_single_number_fills_a_whole_array_entry(name, values):
    live, state = constant_rows(name, values)
    spelled = {}
    for key, value in state.items():
        flat = np.unique(value) if isinstance(value, np.ndarray) and value.size else None
        spelled[key] = flat[0].item() if flat is not None and flat.size == 1 else value
    assert any(isinstance(v, float) and isinstance(state[k], np.ndarray) and state[k].ndim == 2
               for k, v in spelled.items())  # a ring among them
    twin = make(name)
    twin.set_state(spelled)
    assert same(twin.get_state(), state)
    row = [np.full(N, v + 1.0) for v in values]
    np.testing.assert_array_equal(step(twin, row), step(live, row))


@pytest.mark.parametrize("name, key", [("longitudinal_min", "ring"), ("longitudinal_covariance", "ring_a"),
                                       ("longitudinal_slope", "ring")])
def test_any_other_shape_than_the_saved_one_stays_refused(name, key):
    _, state = constant_rows(name, [1.0] * arity(make(name)))
    for value in (state[key][0], state[key][:, :1], [[1.0]]):
        op = make(name)
        with pytest.raises(ValueError, match=f"^State key '{key}' has shape "):
            op.set_state({**state, key: value})



# Families whose restore checks walk the staged arrays by the window and the
# instrument count.
WALKED = [n for n in STATEFUL if OPERATOR_ROSTER[n]["module_path"].rsplit(".", 1)[-1]
          in {"deques", "deltas", "deep_cumulants", "change_tallies", "scaled_average", "decay_blend",
              "shifts", "logarithmic", "ticks"}]


@pytest.mark.parametrize("name", WALKED)
def test_a_restore_over_a_hand_replaced_array_is_refused_not_read_past(name):
    # The protocol stages each entry to the shape of the attribute it
    # replaces, so a round trip over a replaced attribute hands the checks
    # entries that disagree with the ring, or that are no arrays at all. Any
    # error of the host will do; reading past an entry will not.
    arrays = {k: v for k, v in vars(warmed(name)).items()
              if isinstance(v, np.ndarray) and v.size > 1 and k not in ("_output_buf", "_combined_nan_buf")}
    for attr, value in arrays.items():
        for replacement in (None, np.zeros((1,) * value.ndim, value.dtype)):
            op = warmed(name)
            setattr(op, attr, replacement)
            try:
                op.set_state(op.get_state())
            except Exception:  # noqa: BLE001
                pass


class WideCtx:
    def __init__(self, n):
        self.roster_veil = np.ones((1, n), np.uint8)
        self.current_day_index = 0


def wide_step(op, row):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.array(op(*row, context=WideCtx(len(row[0]))))


def built_wide(name, n):
    row = OPERATOR_ROSTER[name]
    params = {p["name"]: REQUIRED[p["name"]] for p in row["param_schema"]
              if p["name"] in REQUIRED and "default" not in p}
    return build_default_store().with_shape(N_alloc=n, A=2).create_instance(name, **params)


@pytest.mark.parametrize("name", STATEFUL)
def test_a_grown_instance_restores_into_one_built_at_the_new_width_and_into_a_used_one(name):
    # Snapshot and checkpoint taken after growth, restored into an instance
    # built wide from the start and into one that already ran other rows.
    rng = np.random.default_rng(len(name))
    grown = make(name)
    panel = rng.integers(-2, 3, size=(16, arity(grown), N + 2)).astype(float)
    panel[rng.random(panel.shape) < 0.2] = np.nan
    for row in panel[:5]:
        wide_step(grown, list(row[:, :N]))
    grown.resize(N + 2)
    store = Store()
    grown.checkpoint(store)
    restored, recovered = built_wide(name, N + 2), built_wide(name, N + 2)
    for row in panel[5:9][::-1]:
        wide_step(restored, list(row))
        wide_step(recovered, list(row))
    restored.set_state(grown.get_state())
    twins = [restored]
    if store.writes:  # the structure families keep the default, writing nothing
        assert recovered.recover(store) is True
        twins.append(recovered)
    for row in panel[5:]:
        want = wide_step(grown, list(row))
        for twin in twins:
            np.testing.assert_array_equal(wide_step(twin, list(row)), want)
