"""The backtest engine on small hand-made books: PnL, costs, statistics,
structural failures, column rules, correlation and MI."""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest

from tallowmere._runtime import backtest as bt
from tallowmere._runtime.backtest import annualized_sharpe, pnl_correlation, pnl_mi, run_backtest_matrix
from tallowmere.cycle_charter import ColumnThresholdRule

from layout_kit import FLOAT_LAYOUTS, broadcast_rows

# The native backtest core runs these again under tools/sanitize.
pytestmark = pytest.mark.native

COLUMNS = ("gross_returns", "net_returns")
nan = float("nan")


def run(weights, returns, **kw):
    settings = dict(columns=COLUMNS, primary="gross_returns", cost_rate=0.001, annualization=4.0)
    settings.update(kw)
    return run_backtest_matrix(np.array(weights, dtype=float), np.array(returns, dtype=float), **settings)


def test_hand_computed_book():
    # row 0 flat (warm-up), then positions; the position of row t earns the returns of row t + 1
    weights = [[nan, nan], [0.5, -0.5], [0.5, -0.5], [-0.25, 0.75], [0.25, 0.25]]
    returns = [[9.0, 9.0], [0.01, 0.02], [0.02, -0.01], [0.03, nan], [-0.02, 0.04]]
    stats, per_col, series, booked = run(weights, returns)
    # row 3: 0.5 * 0.03 and -0.5 * nan, which counts 0.0
    gross = [0.0, 0.0, 0.5 * 0.02 - 0.5 * -0.01, 0.5 * 0.03, -0.25 * -0.02 + 0.75 * 0.04]
    trades = [0.0, 1.0, 0.0, 0.75 + 1.25, 0.5 + 0.5]
    np.testing.assert_allclose(series["gross_returns"], gross)
    np.testing.assert_allclose(series["net_returns"], np.array(gross) - 0.001 * np.array(trades))
    pnl = np.array(gross[2:])
    assert stats.live_rows == 4 and stats.rows == 5
    assert stats.turnover == pytest.approx((0.0 + 2.0 + 1.0) / 3 / 2)
    assert stats.sharpe == pytest.approx(pnl.mean() / pnl.std(ddof=1) * 2.0)
    assert stats.returns == pytest.approx(pnl.mean() * 4.0)
    assert stats.delta_exposure == pytest.approx((0 + 0 + 0.5 + 0.5) / 4)
    assert stats.max_weight == 0.75 and stats.abs_weight_sum_mean == (1.0 + 1.0 + 1.0 + 0.5) / 4
    assert (stats.long_count, stats.short_count) == (1.25, 0.75)
    assert stats.margin == pytest.approx(pnl.sum() / 3.0)
    assert stats.drawdown == per_col["gross_returns_drawdown"] == 0.0  # every PnL row gains
    assert stats.fitness == stats.quality_score == pytest.approx(
        stats.sharpe * math.sqrt(abs(stats.returns) / max(stats.turnover, 0.125)))
    np.testing.assert_array_equal(booked[0], [0.0, 0.0])
    for field in dataclasses.fields(stats):
        value = getattr(stats, field.name)
        assert type(value) in (int, float, bool, dict, type(None)), field.name
    assert all(type(v) is float for v in per_col.values())


def test_drawdown_is_the_deepest_fall_from_a_peak():
    stats, per_col, *_ = run([[1.0]] * 5, [[0.0], [0.02], [-0.03], [0.01], [-0.01]], columns=("gross_returns",))
    assert per_col["gross_returns_drawdown"] == pytest.approx(0.03)


@pytest.mark.parametrize("weights, detail", [
    ([[nan], [nan], [nan]], "no position was taken"),
    ([[nan], [nan], [1.0]], "fewer than two rows of profit and loss after the first position"),
    ([[1.0], [math.inf], [1.0]], "weights are not finite"),
    ([[1e308], [-1e308], [1e308]], "weights give statistics that are not finite"),
])
def test_structural_failures(weights, detail):
    stats, per_col, *_ = run(weights, [[0.01], [0.02], [0.03]], columns=("gross_returns",))
    assert (stats.passed, stats.failure_reason, stats.failure_detail) == (False, "invalid_weights", detail)
    assert type(stats.sharpe) is float


@pytest.mark.parametrize("rule, passed", [
    ({"column": "net_returns", "stat": "sharpe", "min": 100.0}, False),
    ({"column": "net_returns", "stat": "sharpe", "max": 100.0}, True),
    (ColumnThresholdRule(column="gross_returns", stat="returns", max=-1.0), False),
    ({"column": "gross_returns", "stat": "no_such_stat", "min": 0.0}, False),
])
def test_column_rules_decide_the_pass_flag(rule, passed):
    w = [[0.5, -0.5]] * 6
    r = [[0.01, -0.01], [0.02, 0.0], [0.0, -0.01], [0.01, 0.01], [0.03, -0.02], [0.0, 0.0]]
    stats, *_ = run(w, r, column_rules=[rule])
    assert stats.passed is passed and stats.failure_reason is None


def test_correlation_and_mi():
    rng = np.random.default_rng(3)
    x = rng.standard_normal(50) * 0.01 + 0.002
    f1, f2 = rng.standard_normal(50) * 0.01, rng.standard_normal(50) * 0.01
    assert pnl_correlation(x, []) == 0.0
    assert pnl_correlation(x, [x * 3.0]) == pytest.approx(1.0)
    assert pnl_correlation(x, [-x]) == pytest.approx(1.0)
    expected = max(abs(np.corrcoef(x[5:], f[5:])[0, 1]) for f in (f1, f2))
    assert pnl_correlation(x, [f1, f2], start=5) == pytest.approx(expected)
    assert pnl_correlation(x, [np.zeros(50)]) == 0.0  # no spread: nothing to correlate
    assert pnl_correlation(x, [f1[:30]]) == pytest.approx(abs(np.corrcoef(x[:30], f1[:30])[0, 1]))  # cut to the shorter

    def unit(s):
        return s / s.std(ddof=1)

    base = (unit(f1) + unit(f2)) / 2
    combined = (2 * base + unit(x)) / 3
    want = annualized_sharpe(combined, 365.0) - annualized_sharpe(base, 365.0)
    assert pnl_mi(x, [f1, f2], 365.0) == pytest.approx(want)
    assert pnl_mi(x, [], 365.0) == pytest.approx(annualized_sharpe(x, 365.0))
    with_gap = x.copy()
    with_gap[7] = nan
    keep = np.arange(50) != 7
    assert pnl_mi(with_gap, [f1], 365.0) == pytest.approx(pnl_mi(x[keep], [f1[keep]], 365.0))


# 0.05 repeated: no spread, although its rounded mean lies 7e-18 off and so
# leaves a deviation of that size.
FLAT = np.full(49, 0.05)


@pytest.mark.parametrize("native", [True, False])
def test_a_series_without_spread_counts_nothing(native, monkeypatch):
    if not native:
        monkeypatch.setattr(bt, "_core", None)
    assert float(np.std(FLAT, ddof=1)) > 0.0
    x = np.random.default_rng(3).standard_normal(49) * 0.01 + 0.002
    assert annualized_sharpe(FLAT, 365.0) == 0.0
    # 0.5 held through returns of 0.1: every PnL row earns 0.05
    stats, *_ = run([[0.5]] * 50, [[0.1]] * 50, columns=("gross_returns",))
    assert (stats.sharpe, stats.quality_score, stats.passed) == (0.0, 0.0, True)
    assert pnl_correlation(x, [FLAT]) == pnl_correlation(FLAT, [x]) == 0.0
    # a flat series' unit series is zeros: it adds nothing to a pool, and as a
    # pool it leaves the candidate its own Sharpe ratio
    assert pnl_mi(x, [FLAT], 365.0) == pytest.approx(annualized_sharpe(x, 365.0))
    assert pnl_mi(FLAT, [x], 365.0) == pytest.approx(0.0, abs=1e-12)


# A power of two scales every value exactly: the scale-free figures of the
# scaled PnL are those of the PnL itself, even where squares of the scaled
# values leave the float range (1e269 squared overflows, 1e-303 squared
# underflows). Subnormal values carry fewer digits, so they agree to those.
@pytest.mark.parametrize("scale, rel", [(2.0 ** 900, 0.0), (2.0 ** -1000, 0.0), (2.0 ** -1060, 1e-3)],
                         ids=["huge", "tiny", "subnormal"])
@pytest.mark.parametrize("native", [True, False])
def test_scale_free_figures_keep_at_any_magnitude(scale, rel, native, monkeypatch):
    if not native:
        monkeypatch.setattr(bt, "_core", None)
    rng = np.random.default_rng(5)
    x = rng.standard_normal(60) * 0.01 + 0.004
    f1, f2 = rng.standard_normal(60) * 0.01, x + rng.standard_normal(60) * 0.002

    def same(got, want):
        assert got == (want if rel == 0.0 else pytest.approx(want, rel=rel)) and want != 0.0

    same(annualized_sharpe(x * scale, 365.0), annualized_sharpe(x, 365.0))
    same(pnl_correlation(x * scale, [f1 * scale, f2 * scale]), pnl_correlation(x, [f1, f2]))
    same(pnl_correlation(x * scale, [f2]), pnl_correlation(x, [f2]))  # each series at its own scale
    assert pnl_correlation(x * scale, [x * scale]) == pytest.approx(1.0)  # a copy is no new signal
    same(pnl_mi(x * scale, [f1 * scale, f2 * scale], 365.0), pnl_mi(x, [f1, f2], 365.0))
    same(pnl_mi(x * scale, [], 365.0), pnl_mi(x, [], 365.0))
    w = rng.standard_normal((61, 4))
    r = rng.standard_normal((61, 4)) * 0.01
    w[:, 0] += 0.5
    r[:, 0] += 0.004
    want = run(w, r, annualization=365.0, cost_rate=0.0)[1]
    got = run(w, r * scale, annualization=365.0, cost_rate=0.0)[1]
    for col in COLUMNS:
        same(got[f"{col}_sharpe"], want[f"{col}_sharpe"])


@pytest.mark.parametrize("start", [50, 51, 2**63, 10**30])
def test_a_start_past_the_rows_leaves_none(start):
    """A start at or past the last row leaves no row to measure, of any size."""
    rng = np.random.default_rng(4)
    x, f = rng.standard_normal(50), rng.standard_normal(50)
    assert pnl_correlation(x, [f], start) == 0.0
    assert pnl_mi(x, [f], 365.0, start) == 0.0
    assert pnl_mi(x, [], 365.0, start) == 0.0


def test_shapes_are_checked():
    with pytest.raises(ValueError, match="do not match"):
        run([[1.0, 2.0]], [[1.0]])
    with pytest.raises(ValueError, match="matrix"):
        run([1.0, 2.0], [1.0, 2.0])


# --- the native arithmetic against the numpy formulation ------------------------------------------

def _cases():
    rng = np.random.default_rng(11)
    out = []
    for rows, n in [(1, 4), (2, 3), (3, 1), (40, 7), (200, 20), (150, 130), (300, 2)]:
        w = rng.normal(size=(rows, n)) * 10.0 ** rng.integers(-6, 3, size=(rows, n))
        r = rng.normal(0.0, 0.02, size=(rows, n))
        w[rng.random((rows, n)) < 0.1] = np.nan
        r[rng.random((rows, n)) < 0.05] = np.nan
        w[: rows // 3] = 0.0  # a late first position
        out.append(pytest.param(w, r, id=f"{rows}x{n}"))
    w, r = (rng.normal(size=(30, 5)) for _ in range(2))
    cases = {"no position": (np.zeros((30, 5)), r), "infinite weight": (np.where(w > 2.0, np.inf, w), r),
             "signed zeros": (np.where(w > 0.0, -0.0, w), np.where(r > 0.5, -0.0, r)),
             "overflow": (w * 1e300, r * 1e10), "integers": (np.rint(w * 3), np.rint(r * 3)),
             "one live row": (np.vstack([np.zeros((29, 5)), w[:1]]), r),
             "huge returns": (w, r * 2.0 ** 900), "tiny returns": (w, r * 2.0 ** -1000)}
    out += [pytest.param(a, b, id=k) for k, (a, b) in cases.items()]
    return out


def _bits(x):
    """The bits of the values, every NaN as one (their payloads carry no meaning)."""
    a = np.array(x, dtype=np.float64)
    a[np.isnan(a)] = np.nan
    return a.tobytes()


@pytest.mark.parametrize("weights, returns", _cases())
def test_native_book_gives_the_numpy_bits(weights, returns, monkeypatch):

    args = dict(columns=("gross_returns", "net_returns"), primary="net_returns", cost_rate=1.5e-4,
                annualization=365.0, column_rules=[{"column": "net_returns", "stat": "sharpe", "min": 0.1}])
    native = bt.run_backtest_matrix(weights, returns, **args)
    monkeypatch.setattr(bt, "_core", None)
    reference = bt.run_backtest_matrix(weights, returns, **args)
    (ns, npc, nser, nw), (rs, rpc, rser, rw) = native, reference
    for f in dataclasses.fields(ns):
        a, b = getattr(ns, f.name), getattr(rs, f.name)
        assert type(a) is type(b) and (_bits(a) == _bits(b) if type(a) is float else a == b), f.name
    assert list(npc) == list(rpc) and all(_bits(npc[k]) == _bits(rpc[k]) for k in npc)
    assert list(nser) == list(rser) and all(_bits(nser[k]) == _bits(rser[k]) for k in nser)
    assert _bits(nw) == _bits(rw)


def test_native_correlation_and_mi_give_the_numpy_bits(monkeypatch):
    rng = np.random.default_rng(4)
    cand = rng.normal(size=120)
    cand[rng.random(120) < 0.1] = np.nan
    pools = [[], [rng.normal(size=120)], [rng.normal(size=90), rng.normal(size=150) * 1e-3],
             [np.full(120, 2.0)], [rng.normal(size=1)], [np.where(rng.random(120) < 0.3, np.nan, cand * 0.5)],
             [cand * 2.0 ** 900, rng.normal(size=120) * 1e-300], [np.full(120, 1e300), rng.normal(size=120) * 5e-320]]
    got = [(bt.pnl_correlation(cand, p, s), bt.pnl_mi(cand, p, 365.0, s)) for p in pools for s in (0, 7, 200)]
    monkeypatch.setattr(bt, "_core", None)
    want = [(bt.pnl_correlation(cand, p, s), bt.pnl_mi(cand, p, 365.0, s)) for p in pools for s in (0, 7, 200)]
    assert [tuple(map(_bits, g)) for g in got] == [tuple(map(_bits, w)) for w in want]


def _rows(*rows, n=3):
    return np.array([list(r) for r in rows], dtype=np.float64).reshape(len(rows), n)


@pytest.mark.parametrize("weights", [
    _rows((0, 0, 0), (0, 0.5, 0), (1, 1, 1)),
    _rows((0, 0, 0), (0, 0, 0)),  # never a position
    _rows((-0.0, 0, 0), (0, 0, -2.0)),  # a negative zero holds nothing
    _rows((0, 0, 5e-324), (1, 0, 0)),  # the least subnormal is a position
    _rows((1e308, 1e308, 0), (0, 0, 0)),  # its absolute sum overflows, still positive
    _rows((0, np.nan, 0), (0, 0, 1)),  # cleaned by the booking
    _rows((np.inf, 0, 0), (0, 0, 0)),
    np.zeros((4, 0)),
    np.zeros((0, 3)),
])
@pytest.mark.parametrize("native", [True, False])
def test_the_first_row_of_a_structural_failure_is_the_first_with_a_position(weights, native, monkeypatch):
    """After a structural failure the latest backtest pairs from the row after
    the first holding a position: the row whose absolute sum is positive, as
    the booking reports it with its results (booked in place or into a
    buffer, the caller's weights left alone)."""
    if not native:
        monkeypatch.setattr(bt, "_core", None)
    kw = dict(columns=["gross_returns"], primary="gross_returns", cost_rate=0.0, annualization=365.0)
    given = weights.copy()
    for out in (None, np.full(weights.shape, 3.0)):
        *results, first = bt._book_window(given, np.zeros(weights.shape), kw["columns"], kw["primary"],
                                          kw["cost_rate"], kw["annualization"], (), out)
        booked = results[3]
        with np.errstate(over="ignore"):
            live = np.flatnonzero(np.abs(booked).sum(axis=1) > 0.0)
        assert first == (int(live[0]) if live.size else -1)
        want = run_backtest_matrix(weights.copy(), np.zeros(weights.shape), **kw)
        assert results[0] == want[0] and booked.tobytes() == want[3].tobytes()
        assert given.tobytes() == weights.tobytes()


@pytest.mark.parametrize("make_out, used", [
    (lambda w: np.empty_like(w), True),
    (lambda w: np.full(w.shape, 7.0), True),  # whatever it held
    (lambda w: np.empty((w.shape[0] + 1, w.shape[1])), False),
    (lambda w: np.empty(w.shape, dtype=np.float32), False),
    (lambda w: np.empty(w.shape[::-1]).T, False),  # not C-contiguous
    (lambda w: w, False),  # the weights themselves
    (lambda w: np.frombuffer(bytearray(w.nbytes + 1), np.uint8)[1:].view(np.float64).reshape(w.shape), False),  # misaligned
])
@pytest.mark.parametrize("native", [True, False])
def test_weights_booked_into_a_given_array_give_the_same_bits(make_out, used, native, monkeypatch):
    if not native:
        monkeypatch.setattr(bt, "_core", None)
    rng = np.random.default_rng(3)
    weights = rng.normal(size=(40, 6))
    weights[5, 2] = np.nan
    returns = rng.normal(scale=0.01, size=(40, 6))
    kw = dict(columns=["gross_returns", "net_returns"], primary="gross_returns", cost_rate=0.001,
              annualization=365.0)
    given = weights.copy()
    want = run_backtest_matrix(weights.copy(), returns, **kw)
    out = make_out(given)
    got = run_backtest_matrix(given, returns, out=out, **kw)
    assert (got[3] is out) is used
    assert got[0] == want[0] and got[1] == want[1]
    for col in kw["columns"]:
        assert got[2][col].tobytes() == want[2][col].tobytes()
    assert got[3].tobytes() == want[3].tobytes()
    np.testing.assert_array_equal(given, weights)  # the caller's weights are left alone


@pytest.mark.skipif(bt._core is None, reason="a build without the native booking")
def test_the_native_booking_refuses_a_source_that_overlaps_or_misfits_its_weights():
    """The booking copies a source row by row as it cleans it: a source that
    shares the weights' memory would be read after its rows were written."""
    buf = np.zeros((11, 4))
    args = (np.zeros((10, 4)), [False], 0.0, 365.0, 0)
    with pytest.raises(ValueError, match="overlaps"):
        bt._core.book(buf[1:], *args, source=buf[:10])
    with pytest.raises(ValueError, match="match"):
        bt._core.book(buf[:10], *args, source=np.zeros((10, 3)))
    assert not buf.any()


@pytest.mark.parametrize("layout", sorted(FLOAT_LAYOUTS) + ["broadcast"])
@pytest.mark.parametrize("target", ["weights", "returns"])
def test_every_input_layout_gives_the_contiguous_copys_bits(layout, target, tmp_path):
    rng = np.random.default_rng(8)
    data = {"weights": rng.normal(size=(30, 5)), "returns": rng.normal(scale=0.01, size=(30, 5))}
    data["weights"][4, 1] = data["returns"][6, 3] = np.nan
    given = broadcast_rows(data[target]) if layout == "broadcast" else FLOAT_LAYOUTS[layout](data[target], tmp_path)
    before = np.array(given, copy=True)
    kw = dict(columns=["gross_returns", "net_returns"], primary="gross_returns", cost_rate=0.001, annualization=365.0)
    want = run_backtest_matrix(**dict(data, **{target: np.array(given, dtype=np.float64, order="C")}), **kw)
    got = run_backtest_matrix(**dict(data, **{target: given}), **kw)
    assert got[0] == want[0] and got[1] == want[1]
    assert all(got[2][c].tobytes() == want[2][c].tobytes() for c in kw["columns"])
    assert got[3].tobytes() == want[3].tobytes()
    assert np.asarray(given).tobytes() == before.tobytes()


@pytest.mark.parametrize("layout", sorted(FLOAT_LAYOUTS))
def test_correlation_and_mi_take_every_layout(layout, tmp_path):
    rng = np.random.default_rng(9)
    cand, pool = rng.normal(size=60), [rng.normal(size=60), rng.normal(size=45)]
    cand[3] = np.nan
    odd = lambda x: FLOAT_LAYOUTS[layout](x, tmp_path)  # noqa: E731
    for c, p in [(odd(cand), pool), (cand, [odd(x) for x in pool])]:
        for start in (0, 7):
            got = (pnl_correlation(c, p, start), pnl_mi(c, p, 365.0, start))
            want = (pnl_correlation(np.array(c, dtype=float), [np.array(x, dtype=float) for x in p], start),
                    pnl_mi(np.array(c, dtype=float), [np.array(x, dtype=float) for x in p], 365.0, start))
            assert list(map(_bits, got)) == list(map(_bits, want))
