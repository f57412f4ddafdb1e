import math

import numpy as np
import pytest

from tallowmere.functions.rotations.latitudinal.normalisation import LatitudinalLiquidityTiers
from tallowmere.functions.rotations.batch_references.latitudinal.normalisation import (
    batch_reference_liquidity_tiers,
)

NAN = math.nan


class Ctx:
    def __init__(self, universe, day=0):
        self.roster_veil = universe
        self.current_day_index = day


def run(op, w, r):
    w = np.asarray(w, dtype=np.float64)
    return op(w, np.asarray(r, dtype=np.float64), context=Ctx(np.ones((1, w.size), np.uint8)))


def tiers(*pairs):
    return [{"percent": p, "weight": w} for p, w in pairs]


def test_worked_example():
    op = LatitudinalLiquidityTiers(6, tiers(( 0.5, 0.75)))
    out = run(op, [2.0, -1.0, NAN, 3.0, 1.0, 1.0], [3.0, 1.0, 0.0, 2.0, NAN, 1.0])
    np.testing.assert_allclose(out, [0.1, -0.375, NAN, 0.15, NAN, 0.375], rtol=0, atol=1e-15)


W = [1.0, -2.0, 3.0, 4.0, -5.0]
RK = [5.0, 4.0, 3.0, 2.0, 1.0]


@pytest.mark.parametrize(
    "tier_list, expected",
    [
        (None, np.array(W) / 15),
        ([], np.array(W) / 15),
        (tiers((0.0, 0.5), (0.5, 0.75)), np.array(W) / 15),
        # tier weights beyond 1 leave a negative remainder: signs reverse
        (tiers((0.2, 0.7), (0.2, 0.5)), [1 / 6 * -0.2, -2 / 6 * -0.2, 3 / 6 * -0.2, 0.5, -0.7]),
        # percents covering everything: no remainder
        (tiers((0.4, 2.0), (0.6, 1.0)), [1 / 6, -2 / 6, 3 / 6, 4 / 9 * 2, -5 / 9 * 2]),
        (tiers((math.inf, 0.5)), np.array(W) / 15),
        (tiers((NAN, 0.5)), np.array(W) / 15),
        (tiers((5.0, 0.3)), np.array(W) / 15 * 0.3),
    ],
)
def test_tier_walk(tier_list, expected):
    op = LatitudinalLiquidityTiers(5, tier_list)
    np.testing.assert_allclose(run(op, W, RK), expected, rtol=1e-14, atol=1e-15)


# Over 4 slots the first tier's size is ceil(4 * percent). A size of 2**63 or
# more, or below -2**63, fits no 64-bit count and ends the walk as a percent of
# 0 does (every slot in the remainder with factor 1); the largest size below
# 2**63 is an ordinary huge size, capped by the slots left (the tier takes all).
REMAINDER_ONLY = np.array([1.0, -2.0, 3.0, 4.0]) / 10
FIRST_TIER_ALL = np.array([1.0, -2.0, 3.0, 4.0]) / 10 * 0.5


@pytest.mark.parametrize(
    "percent, expected",
    [
        (2.0**61, REMAINDER_ONLY),  # 4 * percent is 2**63 exactly
        (2.0**61 - 512, FIRST_TIER_ALL),  # 2**63 - 2048, the size fits
        (1e300, REMAINDER_ONLY),
        (-1e300, REMAINDER_ONLY),
        (-(2.0**61) - 1024, REMAINDER_ONLY),  # below -2**63
        (-(2.0**61), REMAINDER_ONLY),  # -2**63 fits, but takes nothing
        (1.0000001, FIRST_TIER_ALL),
    ],
)
def test_tier_sizes_at_the_limits_of_a_64_bit_count(percent, expected):
    op = LatitudinalLiquidityTiers(4, tiers((percent, 0.5), (0.5, 0.25)))
    w, r = [1.0, -2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]
    out = run(op, w, r)
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)
    assert out.tobytes() == batch_reference_liquidity_tiers(op, [w], [r])[0].tobytes()


def test_counts_ties_and_zero_groups():
    # 100 * 0.07 is 7.000000000000001 in float64: the tier takes 8 slots
    op = LatitudinalLiquidityTiers(100, tiers((0.07, 0.5)))
    out = run(op, np.ones(100), np.arange(100.0))
    assert (out[:8] == 0.5 / 8).all() and (out[8:] == 0.5 / 92).all()
    # equal ranks (and -0.0 against 0.0) go in slot order
    op = LatitudinalLiquidityTiers(5, tiers((0.5, 0.8)))
    out = run(op, [1.0, 1.0, NAN, 1.0, 1.0], [0.0, -0.0, 0.0, 0.0, 0.0])
    np.testing.assert_allclose(out, [0.4, 0.4, NAN, 0.1, 0.1])
    # a tier of zero weights gives zeros, and its weight still counts as used
    op = LatitudinalLiquidityTiers(4, tiers((0.5, 0.6)))
    np.testing.assert_allclose(run(op, [0.0, 0.0, 2.0, -2.0], [1, 2, 3, 4]), [0, 0, 0.2, -0.2])
    op = LatitudinalLiquidityTiers(3, tiers((0.5, 0.6)))
    np.testing.assert_array_equal(run(op, [NAN, -3.0, 1.0], [1, 2, NAN]), [NAN, -0.6, NAN])
    assert np.isnan(run(op, [NAN, 1.0, NAN], [1, NAN, 2])).all()


def test_construction():
    t = tiers((0.5, 1), ("0.25", " 0.5 "))
    op = LatitudinalLiquidityTiers(None, t, unused=1)
    assert op._tiers is t and op._n_alloc is None
    np.testing.assert_array_equal(op._tier_percent, [0.5, 0.25])
    np.testing.assert_array_equal(op._tier_weight, [1.0, 0.5])
    assert op._rank_scratch.size == 0 and op._idx_scratch.dtype == np.intp
    # a one-shot iterable still gives one weight per percent
    op = LatitudinalLiquidityTiers(3, iter(tiers((0.5, 0.4))))
    assert op._tier_percent.size == op._tier_weight.size == 1
    assert LatitudinalLiquidityTiers._name == "latitudinal_liquidity_tiers"
    assert LatitudinalLiquidityTiers.arity == 2
    with pytest.raises(KeyError):
        LatitudinalLiquidityTiers(3, [{"percent": 0.5}])
    with pytest.raises(TypeError):
        LatitudinalLiquidityTiers(3, 0.5)
    with pytest.raises(ValueError):
        LatitudinalLiquidityTiers(3, tiers(("x", 1.0)))


def test_scratch_grows_and_compute_checks():
    op = LatitudinalLiquidityTiers()
    w = np.array([1.0, 2.0, 3.0])
    out = np.full(4, -7.0)
    assert op.compute([w, w], None, None, out, 0) == 0 and (out == -7.0).all()
    op.compute([w, w], None, None, out, 3)
    assert op._rank_scratch.size == 3 and out[3] == -7.0
    op._idx_scratch = np.zeros(1, np.intp)  # tampered: must be refused, not overrun
    with pytest.raises(ValueError):
        op.compute([w, w], None, None, out, 3)
    op = LatitudinalLiquidityTiers()
    with pytest.raises(ValueError):
        op.compute([w, w[:2]], None, None, out, 3)
    op._tier_weight = np.zeros(3)
    with pytest.raises(ValueError):
        op.compute([w, w], None, None, out, 2)
    with pytest.raises(IndexError):
        op.compute([w], None, None, out, 2)


TIER_SETS = [None, [], tiers((0.1, 0.2), (0.3, 0.5)), tiers((0.25, 0.9), (0.25, 0.3), (0.9, 0.1)),
             tiers((0.5, -0.2)), tiers((0.33, 1.0), (0.0, 1.0)),
             # a NaN percent ends the walk; NaN and infinite weights
             tiers((0.2, 0.5), (np.nan, 0.3)), tiers((0.3, np.nan)), tiers((0.3, np.inf), (0.3, 0.5))]


@pytest.mark.parametrize("tier_list", TIER_SETS)
@pytest.mark.parametrize("seed", [21, 22])
def test_streaming_equals_reference(tier_list, seed):
    rng = np.random.default_rng(seed)
    T, N = 30, 90  # beyond the insertion-sort length
    w = rng.standard_normal((T, N))
    r = np.round(rng.random((T, N)) * 10)  # many tied ranks
    w[:, ::7] = 0.0
    w[rng.random((T, N)) < 0.1] = np.nan
    r[rng.random((T, N)) < 0.1] = np.nan
    w[rng.random((T, N)) < 0.02] = np.inf
    r[rng.random((T, N)) < 0.02] = -np.inf
    w[1] = np.nan
    r[3, 1:] = np.nan
    r[5] = np.arange(N)  # already ordered
    universe = (rng.random((T, N)) > 0.15).astype(np.uint8)
    op = LatitudinalLiquidityTiers(N, tier_list)
    got = np.stack([op(w[t], r[t], context=Ctx(universe, t)) for t in range(T)])
    expected = batch_reference_liquidity_tiers(op, w, r, universe=universe)
    np.testing.assert_array_equal(got, expected)
    assert got.tobytes() == expected.tobytes()  # zeros of the same sign too
    np.testing.assert_array_equal(op.batch_reference(w, r), batch_reference_liquidity_tiers(op, w, r))


def test_overflowing_gross_gives_the_row_result_without_warnings():
    import warnings

    w = np.array([[1e308, 1e308, -1e308, 2.0], [1e308, NAN, 1.0, -1.0]])
    r = np.array([[1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]])
    op = LatitudinalLiquidityTiers(4, tiers((0.5, 0.6)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = op.batch_reference(w, r)
    rows = [op(w[t], r[t], context=Ctx(np.ones((2, 4), np.uint8), t)) for t in range(2)]
    np.testing.assert_array_equal(got, np.stack(rows))


@pytest.mark.parametrize(
    "tier_list, w, r, expected",
    [
        # a -0.0 weight keeps its sign beside a non-zero gross
        (None, [-0.0, 1.0, 0.0], [0.0, 1.0, 2.0], [-0.0, 1.0, 0.0]),
        # a group whose gross is 0 gives 0.0, whatever the zeros' signs
        (None, [-0.0, -0.0, NAN], [0.0, 1.0, 2.0], [0.0, 0.0, NAN]),
        # a negative remainder factor turns a 0.0 weight into -0.0
        (tiers((0.2, 0.7), (0.2, 0.5)), [1.0, 2.0, 0.0, 3.0, 1.0], [1.0, 2.0, 3.0, 4.0, 5.0],
         [0.7, 0.5, -0.0, 3.0 / 4.0 * (1.0 - 1.2), 1.0 / 4.0 * (1.0 - 1.2)]),
    ],
)
def test_signed_zero_weights_row_and_reference(tier_list, w, r, expected):
    op = LatitudinalLiquidityTiers(len(w), tier_list)
    want = np.array(expected)
    wm, rm = np.array([w]), np.array([r])
    for got in (run(op, w, r), op.batch_reference(wm, rm)[0]):
        assert np.array_equal(got, want, equal_nan=True) and (np.signbit(got) == np.signbit(want)).all(), got


@pytest.mark.parametrize("pattern", ["descending", "few levels", "sawtooth", "organ pipe", "one out of place"])
def test_long_rank_rows_order_like_the_reference(pattern):
    # long rows take the partitioning sort (and its heap fallback on adversarial orders)
    n = 5003
    i = np.arange(n, dtype=float)
    r = {"descending": i[::-1].copy(),
         "few levels": np.where(i % 11 == 0, -0.0, i % 3 - 1.0),  # -0.0 ties 0.0
         "sawtooth": i % 97,
         "organ pipe": np.minimum(i, n - 1 - i),
         "one out of place": np.r_[i[1:], -1.0]}[pattern]
    w = np.cos(i)
    w[::13] = NAN
    op = LatitudinalLiquidityTiers(n, tiers((0.1, 0.3), (0.25, 0.5), (0.2, 0.1)))
    got = run(op, w, r)
    want = batch_reference_liquidity_tiers(op, w[None, :], r[None, :])[0]
    assert got.tobytes() == want.tobytes()


def test_ranks_rewritten_by_another_thread_do_not_crash_the_sort(isolated):
    # The kernel runs without the interpreter lock on the caller's own rank
    # row; a thread rewriting that row meanwhile may change the result of the
    # step but must never carry the sort outside its arrays.
    proc = isolated("""
        import threading
        import numpy as np
        from tallowmere.functions.rotations.latitudinal.normalisation import LatitudinalLiquidityTiers

        class Ctx:
            roster_veil = None
            current_day_index = 0

        n = 20000
        rng = np.random.default_rng(1)
        w, r = rng.standard_normal(n), rng.standard_normal(n)
        ctx = Ctx()
        ctx.roster_veil = np.ones((1, n), np.uint8)
        op = LatitudinalLiquidityTiers(n, [{"percent": 0.3, "weight": 0.5}])
        stop = threading.Event()
        ramp = np.linspace(-1e9, 1e9, 1000)

        def rewrite():
            k = 0
            while not stop.is_set():
                at = (k * 7919) % (n - 1000)
                r[at:at + 1000] = ramp[::-1] if k % 2 else ramp
                r[0] = -1e300 if k % 2 else 1e300
                k += 1

        t = threading.Thread(target=rewrite)
        t.start()
        try:
            for _ in range(300):
                out = op(w, r, context=ctx)
                assert out.shape == (n,)
        finally:
            stop.set()
            t.join()
        print("survived")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "survived", proc.stderr[-2000:]
