import math

import numpy as np
import pytest

from tallowmere.functions.rotations.latitudinal import moments
from tallowmere.functions.rotations.batch_references.latitudinal import moments as ref

NAN = math.nan
NAMES = [
    "mean", "std", "skewness", "kurtosis", "sum", "max", "min", "count_non_nulls",
    "count_non_zeros_non_nulls", "count_pos_neg", "norm_l1", "norm_l2", "modulus_sum", "squared_sum",
]
CLASSES = {
    "mean": moments.LatitudinalMean, "std": moments.LatitudinalStd,
    "skewness": moments.LatitudinalSkewness, "kurtosis": moments.LatitudinalKurtosis,
    "sum": moments.LatitudinalSum, "max": moments.LatitudinalMax, "min": moments.LatitudinalMin,
    "count_non_nulls": moments.LatitudinalCountNonNulls,
    "count_non_zeros_non_nulls": moments.LatitudinalCountNonZerosNonNulls,
    "count_pos_neg": moments.LatitudinalCountPosNeg, "norm_l1": moments.LatitudinalNormL1,
    "norm_l2": moments.LatitudinalNormL2, "modulus_sum": moments.LatitudinalModulusSum,
    "squared_sum": moments.LatitudinalSquaredSum,
}


class Ctx:
    def __init__(self, universe, day=0):
        self.roster_veil = universe
        self.current_day_index = day


def run(name, values):
    x = np.asarray(values, dtype=np.float64)
    return CLASSES[name](x.size)(x, context=Ctx(np.ones((1, x.size), np.uint8)))


def test_classes_and_names():
    for name, cls in CLASSES.items():
        assert cls._name == "latitudinal_" + name and cls.arity == 1


@pytest.mark.parametrize(
    "values, name, stat",
    [
        ([1, 2, 3, 4], "mean", 2.5),
        ([1, 2, 3, 4], "std", 1.2909944487358056),
        ([1, 2, 3, 4], "skewness", 0.0),
        ([1, 2, 3, 4], "kurtosis", pytest.approx(-1.2)),
        ([0, 0, 3], "skewness", pytest.approx(math.sqrt(3))),
        ([0, 0, 3], "kurtosis", None),
        ([1, 2, 3, 10], "skewness", pytest.approx(1.7636326, abs=1e-7)),
        ([1, 2, 3, 10], "kurtosis", pytest.approx(3.228)),
        ([2, 2, 2], "std", 0.0),
        ([2, 2, 2], "skewness", None),
        ([2, 2, 2, 2], "kurtosis", None),
        ([-1, 0, 2, 3], "count_pos_neg", pytest.approx(1 / 3)),
        ([-1, 0, 2, 3], "count_non_zeros_non_nulls", 3.0),
        ([-1, 0, 2, 3], "count_non_nulls", 4.0),
        ([0.0, -0.0, 0.0], "count_pos_neg", None),
        ([0.0, -0.0, 0.0], "count_non_zeros_non_nulls", 0.0),
        ([3, -4], "norm_l2", 5.0),
        ([3, -4], "norm_l1", 7.0),
        ([3, -4], "squared_sum", 25.0),
        ([3, -4], "max", 3.0),
        ([3, -4], "min", -4.0),
    ],
)
def test_statistics(values, name, stat):
    out = run(name, list(values) + [NAN])
    assert np.isnan(out[-1])
    if stat is None:
        assert np.isnan(out).all()
    else:
        assert all(v == stat for v in out[:-1])


@pytest.mark.parametrize("name", NAMES)
def test_single_and_no_value(name):
    assert np.isnan(run(name, [NAN, NAN])).all()
    out = run(name, [NAN, 5.0, NAN])
    expected = {"std": NAN, "skewness": NAN, "kurtosis": NAN, "squared_sum": 25.0}.get(
        name, 1.0 if name.startswith("count") else 5.0)
    np.testing.assert_array_equal(out, [NAN, expected if not math.isnan(expected) else NAN, NAN])


def random_data(seed, T=40, N=29):
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((T, N)) * rng.choice([1e-3, 1.0, 1e3], size=(T, 1))
    data[:, ::5] = 0.0
    data[rng.random((T, N)) < 0.15] = np.nan
    data[rng.random((T, N)) < 0.03] = np.inf
    data[rng.random((T, N)) < 0.03] = -np.inf
    data[2] = np.nan
    data[4, 3:] = np.nan
    data[6] = 7.0
    universe = (rng.random((T, N)) > 0.15).astype(np.uint8)
    return data, universe


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("seed", [11, 12])
def test_streaming_equals_reference(name, seed):
    data, universe = random_data(seed)
    op = CLASSES[name](data.shape[1])
    fn = getattr(ref, "batch_reference_" + name)
    got = np.stack([op(row, context=Ctx(universe, t)) for t, row in enumerate(data)])
    expected = fn(op, data, universe=universe)
    np.testing.assert_array_equal(got, expected)
    assert got.tobytes() == expected.tobytes()  # zeros of the same sign too
    np.testing.assert_array_equal(op.batch_reference(data), fn(op, data))


@pytest.mark.parametrize("name", NAMES)
def test_compute_contract(name):
    op = CLASSES[name](4)
    x = np.array([1.0, NAN, 3.0, np.inf])
    out = np.full(5, -7.0)
    assert op.compute([x], None, None, out, -1) == 0 and (out == -7.0).all()
    assert op.compute(args=[x], nan_masks=None, combined_nan_mask=None, output_buf=out, N=3) == 0
    assert (out[3:] == -7.0).all() and np.isnan(out[1])
    # an infinity handed straight to compute counts as a valid value
    op.compute([x], None, None, out, 4)
    if name in ("sum", "mean", "max", "norm_l1", "norm_l2", "modulus_sum", "squared_sum"):
        assert out[0] == np.inf
    for bad in (x.astype(np.float32), x[::2], np.zeros((2, 2))):
        with pytest.raises(ValueError):
            op.compute([bad], None, None, out, 2)
    with pytest.raises(ValueError):
        op.compute([x], None, None, out, 5)
    with pytest.raises(TypeError):
        op.compute([x], None, None, out, "3")
    with pytest.raises(IndexError):
        op.compute([], None, None, out, 1)
    with pytest.raises(TypeError):
        op.compute([x], None, None, out, 3, 4)


def test_instances_compute_in_parallel():
    from concurrent.futures import ThreadPoolExecutor

    from tallowmere.functions.rotations.latitudinal import clip

    data, universe = random_data(5, T=20, N=3000)
    makers = [lambda: moments.LatitudinalKurtosis(3000),
              lambda: clip.LatitudinalClipPercentileLinearBothSides(3000, p=0.1)]

    def job(k):
        op = makers[k % 2]()
        return np.stack([op(row, context=Ctx(universe, t)) for t, row in enumerate(data)])

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(job, range(16)))
    for k, res in enumerate(results):
        np.testing.assert_array_equal(res, results[k % 2])


@pytest.mark.parametrize(
    "name, row, zero",
    [
        # sums start at 0.0: a row of -0.0 adds up to 0.0
        ("sum", [-0.0, NAN, -0.0], 0.0),
        ("mean", [-0.0], 0.0),
        ("norm_l1", [-0.0, -0.0], 0.0),
        # of equal zeros the extreme met first in slot order stays
        ("max", [-0.0, 0.0, NAN], -0.0),
        ("max", [NAN, 0.0, -0.0, -1.0], 0.0),
        ("min", [-0.0, 0.0, 1.0], -0.0),
        ("min", [0.0, NAN, -0.0], 0.0),
    ],
)
def test_signed_zero_statistics_row_and_reference(name, row, zero):
    data = np.array([row])
    op = CLASSES[name](data.shape[1])
    for out in (run(name, row), op.batch_reference(data)[0]):
        got = out[~np.isnan(data[0])]
        assert (got == 0.0).all() and (np.signbit(got) == np.signbit(zero)).all(), (name, row, out)


@pytest.mark.parametrize("name", NAMES)
def test_overflowing_rows_give_the_row_result_without_warnings(name):
    # the row call turns an overflow into NaN silently; so does the reference,
    # also where warnings are errors
    import warnings

    data = np.array([[1e308, 1e308, -1e308, 0.0, NAN], [1e200, -1e200, 3.0, 1e-310, NAN]])
    op = CLASSES[name](data.shape[1])
    universe = np.ones(data.shape, np.uint8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = op.batch_reference(data)
    np.testing.assert_array_equal(got, np.stack([op(r, context=Ctx(universe, t)) for t, r in enumerate(data)]))
