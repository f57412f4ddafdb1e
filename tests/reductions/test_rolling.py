import numpy as np
import pytest

from tallowmere.functions.reductions.base import ReductionError
from tallowmere.functions.reductions.batch_references import scaled_by_churn, scaled_by_payoff, scaled_by_swing
from tallowmere.functions.reductions.moving_tally_root import MovingTallyRoot
from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
from tallowmere.functions.reductions.scaled_by_payoff import ScaledByPayoffReduction
from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

NAN, INF = np.nan, np.inf
CLASSES = {
    "scaled_by_swing": (ScaledBySwingReduction, scaled_by_swing.scaled_by_swing),
    "scaled_by_payoff": (ScaledByPayoffReduction, scaled_by_payoff.scaled_by_payoff),
    "scaled_by_churn": (ScaledByChurnReduction, scaled_by_churn.scaled_by_churn),
}


def stream(r, x, pnl):
    return np.array([r(x[t], signal_pnl=pnl[t]).copy() for t in range(len(x))])


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 6, 9))
    x[rng.random(x.shape) < 0.1] = np.nan
    return x, rng.normal(size=(60, 6))


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("window, invert", [(2, False), (5, True), (5, False), (13, True)])
def test_stream_equals_whole_matrix_reference(name, window, invert, data):
    cls, ref = CLASSES[name]
    x, pnl = data
    got = stream(cls(window, invert, 9, 6), x, pnl)
    np.testing.assert_allclose(got, ref(x, None, pnl, window=window, invert=invert),
                               rtol=1e-7, atol=1e-9, equal_nan=True)
    assert np.isnan(got[: window - 1]).all() and not np.isnan(got[window - 1 :]).all()


@pytest.mark.parametrize(
    "cls, sums, expected",
    [
        (ScaledBySwingReduction, (6, 14, 3), 1.0000000000000002),
        (ScaledBySwingReduction, (3, 5, 2), 0.7071067811865476),
        (ScaledBySwingReduction, (-3, 5, 2), 0.7071067811865476),
        (ScaledBySwingReduction, (5, 25, 1), 0.0),
        (ScaledBySwingReduction, (2, 2, 2), 0.0),
        (ScaledBySwingReduction, (NAN, 1, 2), NAN),
        (ScaledBySwingReduction, (1, INF, 2), NAN),
        (ScaledBySwingReduction, (1e200, 1e300, 2), NAN),
        (ScaledByPayoffReduction, (6, 14, 3), 1.9999999999999996),
        (ScaledByPayoffReduction, (3, 5, 2), 2.1213203435596424),
        (ScaledByPayoffReduction, (-3, 5, 2), -2.1213203435596424),
        (ScaledByPayoffReduction, (4, 16, 2), 0.7071067811865475),
        (ScaledByPayoffReduction, (2, 2, 2), 0.0),
        (ScaledByPayoffReduction, (5, 25, 1), 0.0),
        (ScaledByPayoffReduction, (NAN, 1, 2), 0.0),
        (ScaledByPayoffReduction, (1e200, 1e300, 2), 0.0),
        (ScaledByPayoffReduction, (0, 8, 2), 0.0),
    ],
)
def test_window_statistics(cls, sums, expected):
    s, q, filled = sums
    stats = np.full(2, 9.0)
    cls(2, False, 1, 1).compute_stat(stats, 1, filled, np.array([s], float), np.array([q], float),
                                     None, None, 5)
    np.testing.assert_array_equal(stats, [expected, 9.0])


@pytest.mark.parametrize(
    "prev, cur, row_count, expected",
    [
        ([[0.5, 0.5]], [[0.2, 0.8]], 2, [0.6000000000000001]),
        ([[0.5, 0.5, 0.0]], [[0.25, 0.75, -1.0]], 3, [1.5]),
        ([[NAN, 1.0]], [[5.0, 1.0]], 1, [0.0]),
        ([[NAN, 1.0], [1.0, 1.0]], [[5.0, 1.0], [1.0, 1.0]], 2, [NAN, 0.0]),
        (np.zeros((1, 0)), np.zeros((1, 0)), 4, [0.0]),
    ],
)
def test_turnover_statistic(prev, cur, row_count, expected):
    a = len(expected)
    stats = np.zeros(a)
    ScaledByChurnReduction(2, False, 2, a).compute_stat(
        stats, a, 2, None, None, np.array(prev, float), np.array(cur, float), row_count)
    np.testing.assert_array_equal(stats, expected)


def test_compute_stat_argument_rules():
    r = ScaledBySwingReduction(2, False, 1, 2)
    stats = np.full(2, 3.0)
    r.compute_stat(stats, 0, 1, None, None, None, None, 1)  # A <= 0: nothing read or written
    assert list(stats) == [3.0, 3.0]
    with pytest.raises(TypeError):
        r.compute_stat(stats, 1.5, 1, np.zeros(2), np.zeros(2), None, None, 1)
    with pytest.raises(TypeError):
        r.compute_stat(stats, 1, 1, np.zeros(2))
    with pytest.raises(ZeroDivisionError):
        r.compute_stat(stats, 2, 0, np.array([NAN, 1.0]), np.array([1.0, 1.0]), None, None, 0)
    assert np.isnan(stats[0])  # the non-finite signal came first and was written
    with pytest.raises(IndexError):
        r.compute_stat(np.zeros(1), 2, 1, np.zeros(2), np.zeros(2), None, None, 1)


class Given(MovingTallyRoot):
    _reduction_name = "given"

    def compute_stat(self, stats, A, filled, running_sum, running_sum_sq, prev, x, row_count):
        stats[:A] = self.given[:A]


@pytest.mark.parametrize(
    "given, invert, expected",
    [
        ([2.0, -1.0], False, [2.0, -1.0]),
        ([2.0, -1.0], True, [-1.0, 2.0]),
        ([1.0, -1.0], False, [0.5, 0.5]),
        ([0.0, NAN], True, [0.5, 0.5]),
        ([1e308, 1e308], False, [0.5, 0.5]),
        ([4.0, 0.0], True, [1.0, 0.0]),
    ],
)
def test_statistics_become_signed_normalised_weights(given, invert, expected):
    r = Given(1, invert, 2, 2)
    r.given = np.array(given)
    r.compute_weights(np.zeros((2, 2)), None)
    np.testing.assert_array_equal(r._weights, expected)


def test_construction_properties_and_abstract_hooks():
    with pytest.raises(ValueError, match="^Window must be >= 1, got 0$"):
        ScaledBySwingReduction(0, False, 3, 2)
    r = ScaledByChurnReduction(4, True, N_alloc=3, A=2, extra="x")
    assert (r.window, r.min_periods, r.stateful, r.updates_prev_combined_weight) == (4, 4, True, True)
    assert (r.A, r.N_alloc, r._extra_params) == (2, 3, {"extra": "x"})
    assert ScaledBySwingReduction(1, False, 1, 1).updates_prev_combined_weight is False
    assert np.isnan(r._prev_combined_weight).all() and r._pnl_buffer.shape == (2, 4)
    with pytest.raises(AttributeError, match="min_periods is read-only"):
        r.min_periods = 3
    root = MovingTallyRoot(2, False, 2, 2)
    with pytest.raises(RuntimeError, match="MovingTallyRoot._reduction_name must be implemented"):
        root._reduction_name
    with pytest.raises(RuntimeError, match="MovingTallyRoot.compute_stat must be implemented"):
        root.compute_stat(None, 0, 0, None, None, None, None, 0)


def test_warm_up_refused_row_and_eviction():
    r = ScaledByPayoffReduction(3, False, N_alloc=2, A=2)
    x = np.ones((2, 2))
    out = np.zeros(2)
    assert r(x, out, signal_pnl=np.array([1.0, 2.0])) is out and np.isnan(out).all()
    with pytest.raises(ReductionError, match="^Stateful reduction 'scaled_by_payoff' requires signal_pnl array$"):
        r(x)
    assert (r._row_count, r._head) == (1, 1)
    r(x, signal_pnl=np.array([3.0, 4.0]))
    assert not np.isnan(r(x, signal_pnl=np.array([5.0, 6.0]))).any()  # row 3 is warm
    r(x, signal_pnl=np.array([7.0, 8.0]))  # row 1 leaves the window
    np.testing.assert_array_equal(r._running_sum, [15.0, 18.0])
    np.testing.assert_array_equal(r._running_sum_sq, [83.0, 116.0])


def test_rows_with_fewer_signals_leave_the_others_alone():
    r = ScaledBySwingReduction(1, False, N_alloc=2, A=3)
    r(np.ones((3, 2)), signal_pnl=np.array([1.0, 2.0, 3.0]))
    w_before = r._weights.copy()
    r(np.ones((2, 2)), signal_pnl=np.array([4.0, 5.0]))
    assert r._running_sum[2] == 3.0 and r._pnl_buffer[2, 0] == 3.0
    assert r._weights[2] == w_before[2]
    r(np.ones((0, 2)), signal_pnl=np.zeros(0))
    assert (r._row_count, r._head) == (3, 3)


def test_oversized_rows_are_refused_before_the_window_changes():
    r = ScaledBySwingReduction(2, False, N_alloc=2, A=2)
    before = r.get_state()
    for x, pnl in [(np.ones((3, 2)), np.ones(3)), (np.ones((2, 2)), np.ones(1))]:
        with pytest.raises(IndexError):
            r(x, signal_pnl=pnl)
    after = r.get_state()
    assert after["count"] == before["count"] == 0
    np.testing.assert_array_equal(after["pnl_buffer"], before["pnl_buffer"])


def test_non_finite_pnl_stays_in_the_sums_until_reset():
    r = ScaledBySwingReduction(2, True, N_alloc=1, A=2)
    x = np.ones((2, 1))
    r(x, signal_pnl=np.array([NAN, 1.0]))
    for p in range(5):
        r(x, signal_pnl=np.array([p, 2.0 * p]))
    assert np.isnan(r._running_sum[0]) and r._weights[0] == 0.0 and r._weights[1] == 1.0
    r.reset_state()
    assert r._running_sum[0] == 0.0


def test_reset_state_fills_in_place():
    r = ScaledByChurnReduction(2, False, N_alloc=2, A=2)
    for t in range(4):
        r(np.full((2, 2), float(t)), signal_pnl=np.array([t, -t], float))
    arrays = [r._pnl_buffer, r._running_sum, r._running_sum_sq, r._prev_combined_weight]
    r.reset_state()
    now = [r._pnl_buffer, r._running_sum, r._running_sum_sq, r._prev_combined_weight]
    assert all(a is b for a, b in zip(arrays, now))
    assert (r._row_count, r._head) == (0, 0)
    assert not r._pnl_buffer.any() and np.isnan(r._prev_combined_weight).all()


def test_state_mapping_round_trip_and_independence():
    r = ScaledBySwingReduction(3, True, N_alloc=2, A=2)
    for t in range(4):
        r(np.ones((2, 2)), signal_pnl=np.array([t, t * t], float))
    s = r.get_state()
    assert list(s) == ["A", "head", "count", "window", "invert", "pnl_buffer", "running_sum",
                       "running_sum_sq", "prev_combined_weight"]
    s["pnl_buffer"][:] = 99.0
    assert r._pnl_buffer.max() < 99.0
    s = r.get_state()
    s2 = ScaledBySwingReduction(3, True, N_alloc=2, A=2)
    s2.set_state(dict(s, window=8, invert=False))
    assert s2.window == 3 and s2._invert is True
    s["running_sum"][:] = -1.0
    assert (s2._running_sum != -1.0).all()
    x = np.array([[1.0, 2.0], [3.0, NAN]])
    for pnl in ([1.0, 2.0], [0.5, -3.0]):
        np.testing.assert_array_equal(r(x, signal_pnl=np.array(pnl)), s2(x, signal_pnl=np.array(pnl)))


def test_set_state_refuses_another_signal_count():
    r = ScaledBySwingReduction(2, False, N_alloc=2, A=4)
    s = r.get_state()
    with pytest.raises(ValueError, match="^State A=3 does not match current A=4$"):
        r.set_state(dict(s, A=3))


@pytest.mark.parametrize(
    "key, value",
    [
        ("pnl_buffer", np.zeros((2, 5))),  # another window
        ("pnl_buffer", np.zeros((2, 3), dtype=np.float32)),
        ("running_sum", np.zeros(1)),
        ("prev_combined_weight", np.zeros((2, 1))),
        ("prev_combined_weight", "not an array"),
        ("count", -1),
        ("head", 1.5),
    ],
)
def test_set_state_refuses_arrays_that_do_not_fit(key, value):
    r = ScaledBySwingReduction(3, False, N_alloc=2, A=2)
    r(np.ones((2, 2)), signal_pnl=np.ones(2))
    before = r.get_state()
    with pytest.raises(ValueError, match=key):
        r.set_state(dict(before, **{key: value}))
    after = r.get_state()
    assert after["count"] == 1
    for k in ("pnl_buffer", "running_sum", "prev_combined_weight"):
        np.testing.assert_array_equal(after[k], before[k])
    with pytest.raises(KeyError):
        r.set_state({"A": 2, "count": 0})
    assert r._row_count == 1


def test_resize_grows_only_and_widens_previous_weights():
    r = ScaledByChurnReduction(1, False, N_alloc=3, A=2)
    for t in range(3):
        r(np.full((2, 3), float(t)) + np.arange(2)[:, None], signal_pnl=np.ones(2))
    for n in (3, 2):
        with pytest.raises(ValueError, match=rf"^resize\(\) only supports growth\. Current N_alloc=3, requested={n}\.$"):
            r.resize(n)
    old = r._prev_combined_weight.copy()
    r.resize(5)
    assert r.N_alloc == 5 and r._prev_combined_weight.shape == (2, 5)
    np.testing.assert_array_equal(r._prev_combined_weight[:, :3], old)
    assert np.isnan(r._prev_combined_weight[:, 3:]).all()
    # The new slots make this row's turnover NaN: equal weights, still warm.
    r(np.ones((2, 5)), signal_pnl=np.ones(2))
    np.testing.assert_array_equal(r._weights, [0.5, 0.5])
    assert r._row_count == 4


def test_turnover_sums_each_signal_in_column_order():
    rng = np.random.default_rng(11)
    prev, cur = rng.normal(size=(7, 33)) * 1e3, rng.normal(size=(7, 33))
    stats = np.zeros(7)
    ScaledByChurnReduction(2, False, 33, 7).compute_stat(stats, 7, 2, None, None, prev, cur, 2)
    expected = []
    for k in range(7):
        t = 0.0
        for j in range(33):
            t += abs(float(cur[k, j]) - float(prev[k, j]))
        expected.append(t)
    assert stats.tolist() == expected


@pytest.mark.parametrize(
    "tamper",
    [
        lambda r: setattr(r, "_pnl_buffer", np.zeros((2, 1))),
        lambda r: setattr(r, "_pnl_buffer", np.zeros((2, 3), dtype=np.float32)),
        lambda r: setattr(r, "_pnl_buffer", np.zeros((3, 2)).T),
        lambda r: setattr(r, "_running_sum", np.zeros(1)),
        lambda r: setattr(r, "_running_sum_sq", [0.0, 0.0]),
        lambda r: setattr(r, "_stats", np.zeros(1)),
        lambda r: setattr(r, "_weights", np.zeros(1)),
        lambda r: setattr(r, "window", 7),
        lambda r: setattr(r, "window", 0),
        lambda r: setattr(r, "_prev_combined_weight", np.zeros((1, 2))),
    ],
)
def test_tampered_state_gives_errors_not_stray_memory_access(tamper):
    r = ScaledByChurnReduction(3, False, N_alloc=2, A=2)
    for _ in range(3):
        r(np.ones((2, 2)), signal_pnl=np.ones(2))
    tamper(r)
    with pytest.raises((ValueError, IndexError, TypeError)):
        for _ in range(3):
            r(np.ones((2, 2)), signal_pnl=np.ones(2))


def test_negative_ring_head_wraps_into_the_ring():
    r = ScaledBySwingReduction(3, False, N_alloc=1, A=1)
    r._head = -1
    r(np.ones((1, 1)), signal_pnl=np.array([5.0]))
    assert r._pnl_buffer[0].tolist() == [0.0, 0.0, 5.0]


def test_reset_state_documents_itself_without_a_signature_line():
    doc = "Reset all rolling-stat state to fresh-instance defaults."
    assert MovingTallyRoot.reset_state.__doc__ == doc
    assert ScaledBySwingReduction.reset_state.__doc__ == doc


@pytest.mark.parametrize("name", CLASSES)
def test_rows_and_statistics_keep_no_reference(name, data):
    # The row call, compute_weights and compute_stat hold their arrays only
    # for the call, on success and on a refusal.
    import sys

    cls, _ = CLASSES[name]
    x, pnl = data
    r = cls(3, False, 9, 6)
    for t in range(4):
        r(x[t], signal_pnl=pnl[t])
    stats, short = np.zeros(6), np.zeros(2)
    sums, sq, prev = r._running_sum, r._running_sum_sq, r._prev_combined_weight
    held = [x[5], pnl[5], stats, short, sums, sq, prev]
    before = [sys.getrefcount(o) for o in held]
    for _ in range(50):
        r(held[0], signal_pnl=held[1])
        with pytest.raises(IndexError):
            r(held[0], signal_pnl=short)
        r.compute_weights(held[0], held[1])
        r.compute_stat(stats, 6, 3, sums, sq, prev, held[0], 5)
        with pytest.raises(IndexError):
            r.compute_stat(short, 6, 3, sums, sq, prev, held[0], 5)
    assert [sys.getrefcount(o) for o in held] == before
