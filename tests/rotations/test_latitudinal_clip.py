import math

import numpy as np
import pytest

from tallowmere.functions.rotations.latitudinal import clip
from tallowmere.functions.rotations.batch_references.latitudinal import clip as ref

NAN = math.nan

TWO_SIDED = [
    clip.LatitudinalRemovePercentileLinearBothSides,
    clip.LatitudinalRemovePercentileNearestBothSides,
    clip.LatitudinalClipPercentileLinearBothSides,
    clip.LatitudinalClipPercentileNearestBothSides,
    clip.LatitudinalRetainPercentileLinearBothSides,
    clip.LatitudinalRetainPercentileNearestBothSides,
]
ONE_SIDED = [
    getattr(clip, f"Latitudinal{mode}Percentile{method}{side}")
    for mode in ("Remove", "Clip", "Retain")
    for method in ("Linear", "Nearest")
    for side in ("Greater", "Lesser")
]
PERCENTILE = TWO_SIDED + ONE_SIDED


class Ctx:
    def __init__(self, universe, day=0):
        self.roster_veil = universe
        self.current_day_index = day


def run(op, values):
    x = np.asarray(values, dtype=np.float64)
    return op(x, context=Ctx(np.ones((1, x.size), np.uint8)))


def stream(op, data, universe):
    return np.stack([op(row, context=Ctx(universe, t)) for t, row in enumerate(data)])


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float))


R, C, T = "Remove", "Clip", "Retain"


@pytest.mark.parametrize(
    "cls, kw, values, expected",
    [
        (clip.LatitudinalRemovePercentileLinearBothSides, {}, range(11), [NAN] + list(range(1, 10)) + [NAN]),
        (clip.LatitudinalClipPercentileLinearBothSides, {}, range(11), [0.5] + list(range(1, 10)) + [9.5]),
        (clip.LatitudinalRemovePercentileNearestBothSides, {}, range(11), range(11)),
        (clip.LatitudinalClipPercentileLinearBothSides, {}, [1, 2, 3, 4, 5], [1.2000000000000002, 2, 3, 4, 4.8]),
        (clip.LatitudinalRemovePercentileLinearBothSides, {}, [1, 2, 3, 4, 5], [NAN, 2, 3, 4, NAN]),
        (clip.LatitudinalClipPercentileLinearBothSides, {"p": 0.25}, [3, NAN, 1, 2, 5], [3, NAN, 1.75, 2, 3.5]),
        (clip.LatitudinalClipPercentileNearestBothSides, {"p": 0.25}, [3, NAN, 1, 2, 5], [3, NAN, 2, 2, 3]),
        (clip.LatitudinalRetainPercentileNearestBothSides, {"p": 0.25}, [3, NAN, 1, 2, 5], [3, NAN, NAN, 2, NAN]),
        (clip.LatitudinalClipPercentileLinearBothSides, {"p": 0.5}, [1, 2], [1.5, 1.5]),
        (clip.LatitudinalRetainPercentileLinearBothSides, {"p": 0.5}, [1, 2], [NAN, NAN]),
        (clip.LatitudinalClipPercentileNearestBothSides, {"p": 0.75}, [4, 1, 3, 2], [2, 3, 2, 3]),
        (clip.LatitudinalRemovePercentileLinearBothSides, {"p": 0.0}, [5, -1, NAN, 2], [5, -1, NAN, 2]),
        (clip.LatitudinalClipPercentileLinearBothSides, {}, [NAN, 7, NAN], [NAN, 7, NAN]),
        # "percentile" is no parameter of the two-sided operators
        (clip.LatitudinalClipPercentileLinearBothSides, {"percentile": 0.5}, [1, 2, 3, 4, 5],
         [1.2000000000000002, 2, 3, 4, 4.8]),
        (clip.LatitudinalRemovePercentileLinearGreater, {}, [1, 2, 3, 4, 5], [1, 2, 3, 4, NAN]),
        (clip.LatitudinalClipPercentileLinearGreater, {}, [1, 2, 3, 4, 5], [1, 2, 3, 4, 4.8]),
        (clip.LatitudinalRetainPercentileLinearGreater, {}, [1, 2, 3, 4, 5], [NAN, NAN, NAN, NAN, 5]),
        (clip.LatitudinalRemovePercentileLinearLesser, {}, [1, 2, 3, 4, 5], [NAN, 2, 3, 4, 5]),
        (clip.LatitudinalClipPercentileLinearLesser, {}, [1, 2, 3, 4, 5], [1.2000000000000002, 2, 3, 4, 5]),
        (clip.LatitudinalRetainPercentileLinearLesser, {}, [1, 2, 3, 4, 5], [1, NAN, NAN, NAN, NAN]),
        (clip.LatitudinalRemovePercentileNearestGreater, {}, range(11), range(11)),
        (clip.LatitudinalRemovePercentileNearestLesser, {}, range(11), range(11)),
        (clip.LatitudinalRetainPercentileNearestGreater, {"p": 0.5}, range(6), [NAN, NAN, 2, 3, 4, 5]),
        (clip.LatitudinalRemovePercentileLinearLesser, {"p": 0}, [3, 1, 1, 2], [3, 1, 1, 2]),
        (clip.LatitudinalLimitExtremeStd, {}, [0] * 39 + [100], [0] * 39 + [97.36832980505137]),
        (clip.LatitudinalLimitExtremeStd, {}, [NAN, 4, NAN], [NAN, 4, NAN]),
        (clip.LatitudinalLimitExtremeStd, {"k": 0.1}, [2, 2, 2], [2, 2, 2]),
        (clip.LatitudinalClip, {"max_limit": 0.5}, [3, 1, -2, -2, 0], [2, 1, -2, -2, 0]),
        (clip.LatitudinalClip, {}, [NAN, 5, NAN], [NAN, 0.05, NAN]),
        (clip.LatitudinalClipBySide, {"max_limit_long": 0.5, "max_limit_short": 0.25}, [3, 1, -2, -2, 0],
         [2, 1, -1, -1, 0]),
        (clip.LatitudinalClipBySide, {"max_limit_long": 0.5}, [1, 3, 4], [1, 3, 4]),
    ],
)
def test_examples(cls, kw, values, expected):
    values = list(values)
    same(run(cls(len(values), **kw), values), list(expected))


@pytest.mark.parametrize("cls", PERCENTILE + [clip.LatitudinalLimitExtremeStd, clip.LatitudinalClip,
                                              clip.LatitudinalClipBySide])
def test_all_nan_and_universe(cls):
    same(run(cls(4), [NAN] * 4), [NAN] * 4)
    # an out-of-universe value moves the others' bounds but is blanked itself
    x = np.array([1.0, 2.0, 3.0, 4.0, 100.0])
    u = np.array([[1, 1, 1, 1, 0]], np.uint8)
    op = cls(5)
    out = op(x, context=Ctx(u))
    assert np.isnan(out[4])
    same(out[:4], ref_for(op)(op, x[None, :])[0, :4])


def ref_for(op):
    name = op._name.removeprefix("latitudinal_")
    if name.endswith(("_greater", "_lesser")):
        return ref.batch_reference_one_side_percentile
    return getattr(ref, "batch_reference_" + name)


def random_data(seed, T=40, N=23):
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((T, N))
    data[:, ::4] = np.round(data[:, ::4], 1)  # ties
    data[rng.random((T, N)) < 0.12] = np.nan
    data[rng.random((T, N)) < 0.03] = np.inf
    data[rng.random((T, N)) < 0.03] = -np.inf
    data[3] = np.nan
    data[5, 1:] = np.nan  # one valid value
    universe = (rng.random((T, N)) > 0.15).astype(np.uint8)
    return data, universe


OPS = (
    [(cls, {"p": p}) for cls in TWO_SIDED for p in (0.05, 0.25, 0.5, 0.8, 1.0)]
    + [(cls, {"percentile": p}) for cls in ONE_SIDED for p in (None, 0.0, 0.3, 0.5, 1.0)]
    + [(clip.LatitudinalLimitExtremeStd, {"k": k}) for k in (0.5, 6.0, -1.0)]
    + [(clip.LatitudinalClip, {"max_limit": v}) for v in (0.01, 0.3, 2.0)]
    + [(clip.LatitudinalClipBySide, {"max_limit_long": 0.2, "max_limit_short": 0.05}),
       (clip.LatitudinalClipBySide, {"max_limit_long": -0.1, "max_limit_short": 0.5})]
    # unchecked parameters that are not finite: NaN bounds hold nothing, an
    # infinite one meets zero sums (inf * 0 is NaN)
    + [(clip.LatitudinalLimitExtremeStd, {"k": k}) for k in (NAN, math.inf)]
    + [(clip.LatitudinalClip, {"max_limit": v}) for v in (NAN, -math.inf, -0.0)]
    + [(clip.LatitudinalClipBySide, {"max_limit_long": NAN, "max_limit_short": math.inf})]
)


@pytest.mark.parametrize("cls, kw", OPS)
@pytest.mark.parametrize("seed", [1, 2])
def test_streaming_equals_reference(cls, kw, seed):
    data, universe = random_data(seed)
    op = cls(data.shape[1], **kw)
    expected = ref_for(op)(op, data, universe=universe)
    got = stream(op, data, universe)
    same(got, expected)
    assert got.tobytes() == expected.tobytes()  # zeros of the same sign too
    # the operator's own entry hands back the reference's result
    same(op.batch_reference(data), ref_for(op)(op, data))


@pytest.mark.parametrize("cls", PERCENTILE)
@pytest.mark.parametrize("bad", [-0.01, 1.01, NAN, "2"])
def test_percentile_outside_unit_interval_is_refused(cls, bad):
    kw = {"percentile": bad} if cls in ONE_SIDED else {"p": bad}
    with pytest.raises(ValueError) as err:
        cls(4, **kw)
    assert str(err.value) == (
        f"Rotation '{cls._name}' percentile must be within [0, 1], got {float(bad)!r}"
    )
    op = cls(4)
    op._p = 1.5  # changed after construction: refused at the next step, never read outside the row
    with pytest.raises(ValueError, match="percentile must be within"):
        run(op, [1, 2, 3, 4])


def test_constructor_parameters():
    op = clip.LatitudinalRemovePercentileLinearGreater(None, 0.2, percentile=0.3)
    assert op._p == 0.3 and op._n_alloc is None
    assert clip.LatitudinalRemovePercentileLinearGreater(p=0)._p == 0.0
    assert clip.LatitudinalClipPercentileNearestLesser()._p == 0.05
    assert clip.LatitudinalClipPercentileNearestGreater()._p == 0.95
    assert clip.LatitudinalClipPercentileLinearBothSides(3, "0.1")._p == 0.1
    op = clip.LatitudinalClipBySide(3, 1, max_limit_short="0.5", extra="ignored")
    assert (op._max_limit_long, op._max_limit_short) == (1.0, 0.5)
    assert type(op._max_limit_long) is float
    with pytest.raises(TypeError):
        clip.LatitudinalClip(3, max_limit=None)
    assert issubclass(clip.LatitudinalClipPercentileLinearGreater, clip._LatitudinalOneSidePercentile)
    assert all(c.arity == 1 for c in PERCENTILE)


@pytest.mark.parametrize("cls", PERCENTILE + [clip.LatitudinalLimitExtremeStd, clip.LatitudinalClip,
                                              clip.LatitudinalClipBySide])
def test_compute_contract(cls):
    op = cls(6)
    x = np.array([5.0, 1.0, 3.0, NAN, 2.0, 4.0])
    out = np.full(8, -7.0)
    assert op.compute([x], None, None, out, 0) == 0
    assert (out == -7.0).all()
    assert op.compute(args=[x], nan_masks=None, combined_nan_mask=None, output_buf=out, N=4) == 0
    assert (out[4:] == -7.0).all() and np.isnan(out[3])
    with pytest.raises(ValueError, match="exceeds"):
        op.compute([x], None, None, out, 7)
    ro = x.copy()
    ro.flags.writeable = False
    if cls in ONE_SIDED or cls is clip.LatitudinalClipBySide:
        # these only read their row: a read-only one computes like its copy
        got, want = np.full(8, -7.0), np.full(8, -7.0)
        assert op.compute([ro], None, None, got, 6) == 0
        op.compute([x], None, None, want, 6)
        assert got.tobytes() == want.tobytes()
    else:
        with pytest.raises(ValueError):
            op.compute([ro], None, None, out, 3)
    with pytest.raises(ValueError):
        op.compute([x.astype(np.float32)], None, None, out, 3)
    with pytest.raises(TypeError):
        op.compute([x], None, None, out, 2.0)
    with pytest.raises(IndexError):
        op.compute([], None, None, out, 2)
    with pytest.raises(TypeError):
        op.compute([x], None, None, out)

    class Fresh:
        """A sequence that hands out a new array on every access."""

        def __getitem__(self, i):
            if i:
                raise IndexError(i)
            return x.copy()

    expected = np.empty(6)
    op.compute([x], None, None, expected, 6)
    op.compute(Fresh(), None, None, out, 6)
    same(out[:6], expected)


def test_nearest_ties_go_to_even():
    # 0.5 * (6 - 1) = 2.5 -> index 2; with 4 values, 0.5 * 3 = 1.5 -> index 2
    same(run(clip.LatitudinalRetainPercentileNearestGreater(6, p=0.5), [6, 1, 5, 2, 4, 3]),
         [6, NAN, 5, NAN, 4, 3])
    same(run(clip.LatitudinalRetainPercentileNearestGreater(4, p=0.5), [1, 2, 3, 4]), [NAN, NAN, 3, 4])


def test_large_rows_sort_correctly():
    # long rows exercise the partitioning and heap fallback of the sort
    rng = np.random.default_rng(7)
    for x in (rng.standard_normal(5001), np.repeat(np.arange(50.0), 40), np.arange(3000.0)[::-1].copy()):
        op = clip.LatitudinalClipPercentileLinearBothSides(x.size, p=0.1)
        same(run(op, x), ref.batch_reference_clip_percentile_linear_both_sides(op, x[None, :])[0])


@pytest.mark.parametrize("cls", PERCENTILE)
@pytest.mark.parametrize("row", ["few levels", "all equal", "negative zeros", "sorted", "one outlier"])
def test_selected_ranks_on_long_rows_match_the_reference(cls, row):
    # the ranks are selected, not sorted: long rows of many equal values, one
    # value only, presorted runs and lone outliers exercise its partitions
    rng = np.random.default_rng(11)
    n = 4099
    x = {"few levels": rng.integers(-3, 4, n).astype(float),
         "all equal": np.full(n, 2.5),
         "negative zeros": np.where(rng.random(n) < 0.5, -0.0, -1.0),
         "sorted": np.arange(float(n)),
         "one outlier": np.r_[np.full(n - 1, 1.0), 1e9]}[row]
    x[rng.random(n) < 0.05] = NAN
    for q in (0.1, 0.5, 0.9):
        op = cls(n, p=q) if cls in TWO_SIDED else cls(n, percentile=q)
        got = run(op, x)
        same(got, ref_for(op)(op, x[None, :])[0])
        if row == "negative zeros":  # a zero bound keeps its sign
            assert np.signbit(got[got == 0]).all()


def same_bits(a, b):
    """Equal, NaN where the other is NaN, and zeros of the same sign."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    same(a, b)
    keep = ~np.isnan(a)
    np.testing.assert_array_equal(np.signbit(a[keep]), np.signbit(b[keep]))


def mixed_zero_rows():
    # zeros of both signs around the bounds: which of two equal zeros a bound
    # takes follows the row sort, short rows (insertion) and long ones
    # (partitions) alike
    rng = np.random.default_rng(21)
    rows = [[0.0, -0.0, 1.0, -1.0], [-0.0, 0.0, 0.0, -0.0, 5.0, -5.0, NAN]]
    for n in (7, 40, 61):
        r = rng.choice([0.0, -0.0, 1.0, -1.0, 2.0, -2.0, NAN], n)
        r[:2] = (0.0, -0.0)
        rows.append(list(r))
    width = max(map(len, rows))
    return np.array([r + [NAN] * (width - len(r)) for r in rows])


@pytest.mark.parametrize("cls", PERCENTILE)
@pytest.mark.parametrize("p", [0.25, 0.5, 0.75])
def test_zero_bounds_keep_the_row_calls_sign_in_the_reference(cls, p):
    data = mixed_zero_rows()
    universe = np.ones(data.shape, np.uint8)
    op = cls(data.shape[1], p=p) if cls in TWO_SIDED else cls(data.shape[1], percentile=p)
    same_bits(op.batch_reference(data), stream(op, data, universe))


def test_reference_refuses_the_fractions_the_row_call_refuses():
    for cls in (clip.LatitudinalClipPercentileNearestBothSides, clip.LatitudinalClipPercentileLinearLesser):
        op = cls(3)
        for bad in (1.5, -0.5, NAN):
            op._p = bad
            with pytest.raises(ValueError) as err:
                op.batch_reference(np.ones((2, 3)))
            assert str(err.value) == (
                f"Rotation '{cls._name}' percentile must be within [0, 1], got {float(bad)!r}")


@pytest.mark.parametrize("cls", PERCENTILE + [clip.LatitudinalLimitExtremeStd, clip.LatitudinalClip,
                                              clip.LatitudinalClipBySide])
def test_overflowing_rows_give_the_row_result_without_warnings(cls):
    import warnings

    data = np.array([[1e308, 1e308, -1e308, 0.0, NAN], [1.7976931348623157e308, -1e308, -1e308, 5e-324, 2.0]])
    op = cls(data.shape[1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = op.batch_reference(data)
    same(got, stream(op, data, np.ones(data.shape, np.uint8)))


@pytest.mark.parametrize(
    "cls, kw, row, expected",
    [
        # a bound of zero takes its sign from its product or sum
        (clip.LatitudinalClip, {"max_limit": 0.0}, [-3.0, 2.0, -0.0, NAN], [-0.0, 0.0, -0.0, NAN]),
        (clip.LatitudinalClipBySide, {"max_limit_long": 0.5, "max_limit_short": 0.0}, [-3.0, 2.0, 0.0],
         [-0.0, 1.0, 0.0]),
        (clip.LatitudinalLimitExtremeStd, {"k": 0.0}, [-1.0, 1.0, NAN], [0.0, 0.0, NAN]),
        (clip.LatitudinalLimitExtremeStd, {}, [-0.0, -0.0, 0.0], [-0.0, -0.0, 0.0]),
        (clip.LatitudinalLimitExtremeStd, {}, [NAN, -0.0], [NAN, -0.0]),
        # the one-sided linear bound always mixes its two ranks: -0.0 * 1 + 2 * 0 is 0.0
        (clip.LatitudinalClipPercentileLinearLesser, {"p": 0.5}, [-1.0, -0.0, 2.0], [0.0, -0.0, 2.0]),
        # the two-sided one reads a whole position straight from the sorted values
        (clip.LatitudinalClipPercentileLinearBothSides, {"p": 0.5}, [-1.0, -0.0, 2.0], [-0.0, -0.0, -0.0]),
        (clip.LatitudinalClipPercentileNearestLesser, {"p": 0.5}, [-1.0, -0.0, 2.0], [-0.0, -0.0, 2.0]),
    ],
)
def test_signed_zero_results_row_and_reference(cls, kw, row, expected):
    data = np.array([row])
    op = cls(data.shape[1], **kw)
    want = np.array(expected)
    for got in (run(op, row), op.batch_reference(data)[0], ref_for(op)(op, data, universe=np.ones(data.shape))[0]):
        assert np.array_equal(got, want, equal_nan=True) and (np.signbit(got) == np.signbit(want)).all(), got


class Selector(str, __import__("enum").Enum):
    """str-valued members: equal to their value, while str() gives 'Selector.LINEAR'."""

    LINEAR = "linear"
    NEAREST = "nearest"
    REMOVE = "remove"
    CLIP = "clip"
    RETAIN = "retain"
    GREATER = "greater"
    LESSER = "lesser"


@pytest.mark.parametrize(
    "attr, value, plain",
    [
        ("_method", Selector.LINEAR, "linear"),
        ("_method", np.str_("linear"), "linear"),
        ("_method", b"linear", "nearest"),  # bytes never equal the text
        ("_mode", Selector.CLIP, "clip"),
        ("_mode", Selector.REMOVE, "remove"),
        ("_mode", np.str_("clip"), "clip"),
        ("_mode", None, "retain"),
        ("_side", Selector.GREATER, "greater"),
        ("_side", Selector.LESSER, "lesser"),
        ("_side", 1, "lesser"),
    ],
)
def test_one_sided_selectors_compare_by_equality(attr, value, plain):
    # a subclass may name its method, mode and side by str-valued enum
    # members: they select what their value selects, in the row call and the
    # reference alike (the row call once went by str(), so Selector.LINEAR
    # ran the nearest method)
    data = np.array([[1.0, 2.0, 3.0, 4.0, 5.0], [NAN, 7.0, -1.0, 0.5, 2.5]])
    universe = np.ones(data.shape, np.uint8)
    for base in (clip.LatitudinalClipPercentileLinearLesser, clip.LatitudinalRemovePercentileNearestGreater):
        sub = type("Sub", (base,), {attr: value})
        twin = type("Twin", (base,), {attr: plain})
        op, want = sub(5, percentile=0.3), twin(5, percentile=0.3)
        expected = stream(want, data, universe)
        assert stream(op, data, universe).tobytes() == expected.tobytes()
        assert op.batch_reference(data).tobytes() == expected.tobytes()


LO2 = 1.0 * (1.0 - 0.05) + 3.0 * 0.05  # 0.95 a + 0.05 b, the two products summed
HI2 = 1.0 * (1.0 - 0.95) + 3.0 * 0.95


@pytest.mark.parametrize(
    "mode, method, p, values, expected",
    [
        # two distinct values: linear bounds inside them, nearest bounds on them
        (R, "Linear", 0.05, [3, NAN, 1], [NAN, NAN, NAN]),
        (T, "Linear", 0.05, [3, NAN, 1], [NAN, NAN, NAN]),
        (C, "Linear", 0.05, [3, NAN, 1], [HI2, NAN, LO2]),
        (R, "Nearest", 0.05, [3, NAN, 1], [3, NAN, 1]),
        (C, "Nearest", 0.05, [3, NAN, 1], [3, NAN, 1]),
        # three values, p 0.25: nearest positions 0.5 and 1.5 round to 0 and 2
        (R, "Nearest", 0.25, [5, 1, 3], [5, 1, 3]),
        (C, "Nearest", 0.25, [5, 1, 3], [5, 1, 3]),
        # p 0.5 over an odd count: both bounds the median
        (R, "Linear", 0.5, [5, 1, 3, 3], [NAN, NAN, 3, 3]),
        (T, "Nearest", 0.5, [5, 1, 3], [NAN, NAN, 3]),
        (C, "Linear", 0.5, [5, 1, 3], [3, 3, 3]),
        # p above 0.5 puts lower (about 3.8) above upper (about 1.6): all
        # blank, or the lower bound below it and the upper one for the rest
        (R, "Linear", 0.8, [5, 1, 3, 2], [NAN] * 4),
        (T, "Linear", 0.8, [5, 1, 3, 2], [NAN] * 4),
        (C, "Linear", 0.8, [5, 1, 3, 2], [1.5999999999999999, 3.8000000000000007, 3.8000000000000007,
                                            3.8000000000000007]),
        # one value, and none
        (C, "Linear", 0.3, [NAN, -2.0], [NAN, -2.0]),
        (R, "Nearest", 1.0, [NAN, -2.0], [NAN, -2.0]),
        (C, "Nearest", 0.3, [NAN], [NAN]),
    ],
)
def test_short_rows_both_sides(mode, method, p, values, expected):
    cls = getattr(clip, f"Latitudinal{mode}Percentile{method}BothSides")
    op = cls(len(values), p=p)
    got = run(op, values)
    assert np.array_equal(got, expected, equal_nan=True), got
    assert ref_for(op)(op, np.array([values], dtype=float))[0].tobytes() == got.tobytes()
