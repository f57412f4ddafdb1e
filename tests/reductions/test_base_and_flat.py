import numpy as np
import pytest

from tallowmere.functions.reductions.base import ReductionBase, ReductionError
from tallowmere.functions.reductions.batch_references.flat_scaler import flat_scaler_batch_reference as flat_ref
from tallowmere.functions.reductions.flat_scaler import FlatScalerReduction, flat_scaler_batch_reference

NAN = np.nan


class Fixed(ReductionBase):
    """A reduction whose weights are set by the test."""

    def __init__(self, weights, **kw):
        super().__init__(A=len(weights), N_alloc=3, **kw)
        self.fixed = np.asarray(weights, dtype=np.float64)

    def compute_weights(self, filtration_input, signal_pnl):
        self._weights[: len(self.fixed)] = self.fixed


def test_constructor_keeps_capacities_and_allocates_weights():
    r = ReductionBase(A=4, N_alloc=10, window=7)
    assert (r.A, r.N_alloc) == (4, 10)
    assert r._weights.dtype == np.float64 and r._weights.shape == (4,)
    assert r._extra_params == {"window": 7}
    assert (r.stateful, r.window, r.min_periods) == (False, 0, 0)
    assert r.get_state() == {} and r.recover(None) is True
    with pytest.raises(TypeError):
        ReductionBase(4, 10)
    with pytest.raises(ValueError):
        ReductionBase(A=-1, N_alloc=3)


@pytest.mark.parametrize(
    "weights, rows, expected",
    [
        ([0.25, 0.75], [[1.0, 2.0, NAN], [3.0, NAN, NAN]], [2.5, 0.5, NAN]),
        ([NAN, 1.0], [[1.0, 2.0, 4.0], [3.0, 0.0, 0.0]], [2.0, 1.0, 2.0]),  # NaN weight -> equal
        ([1.0, -1.0], [[1.0, 1.0, 1.0], [0.5, 2.0, NAN]], [0.5, -1.0, 1.0]),
    ],
)
def test_combination_of_rows(weights, rows, expected):
    r = Fixed(weights)
    x = np.array(rows)
    out = np.full(3, 9.0)
    got = r(x, out)
    assert got is out
    np.testing.assert_array_equal(got, expected)
    # Without an output vector a new one is returned.
    np.testing.assert_array_equal(r(x), expected)


def test_stateful_subclass_without_pnl_raises_reduction_error():
    class Needy(Fixed):
        stateful = True

    with pytest.raises(ReductionError, match="^Stateful reduction 'Needy' requires signal_pnl array$"):
        Needy([0.5, 0.5])(np.zeros((2, 3)))


def test_bad_output_and_short_weights_are_refused():
    r = Fixed([0.5, 0.5])
    with pytest.raises(TypeError):
        r(np.zeros((2, 3)), np.zeros(3, dtype=np.float32))
    with pytest.raises(ValueError):
        r(np.zeros((2, 3)), np.zeros(2))
    with pytest.raises(IndexError):
        r(np.zeros((3, 3)))


@pytest.mark.parametrize("rows, expected", [(4, 0.25), (3, 1.0 / 3.0)])
def test_flat_weights(rows, expected):
    r = FlatScalerReduction(A=6, N_alloc=2)
    r._weights[:] = 7.0
    r.compute_weights(np.full((rows, 2), np.nan), None)
    assert list(r._weights[:rows]) == [expected] * rows
    assert list(r._weights[rows:]) == [7.0] * (6 - rows)


def test_flat_zero_rows_and_short_weight_vector():
    r = FlatScalerReduction(A=2, N_alloc=2)
    r._weights[:] = 5.0
    r.compute_weights(np.zeros((0, 2)), None)
    assert list(r._weights) == [5.0, 5.0]
    r.compute_weights(np.zeros((3, 2)), None)
    assert list(r._weights) == [1.0 / 3.0] * 2



def test_flat_rows_and_weights_keep_no_reference():
    # The row call and compute_weights hold the row, its shape, the output
    # and the weights only for the call.
    import sys

    r = FlatScalerReduction(A=4, N_alloc=3)
    x, weights, out, bad = np.zeros((3, 3)), r._weights, np.zeros(3), np.zeros(3, np.float32)
    held = [x, x.shape, weights, out, bad]
    before = [sys.getrefcount(o) for o in held]
    for _ in range(50):
        assert r(x, out) is out
        r(x)
        with pytest.raises(TypeError):
            r(x, bad)
        r.compute_weights(x, None)
        with pytest.raises(AttributeError):
            r.compute_weights([[1.0]], None)
    r._weights = [1.0] * 4
    for _ in range(50):
        with pytest.raises(ValueError, match="state array _weights"):
            r.compute_weights(x, None)
    r._weights = weights
    assert [sys.getrefcount(o) for o in held] == before

def test_flat_stream_matches_reference_and_needs_no_pnl():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(20, 4, 6))
    x[rng.random(x.shape) < 0.2] = np.nan
    r = FlatScalerReduction(A=4, N_alloc=6)
    got = np.array([r(x[t]) for t in range(20)])
    np.testing.assert_allclose(got, flat_ref(x, None, None), rtol=1e-12, equal_nan=True)


def test_flat_batch_reference_entry_hands_over_its_arguments(monkeypatch):
    import tallowmere.functions.reductions.batch_references.flat_scaler as host

    seen = []
    sentinel = object()
    monkeypatch.setattr(host, "flat_scaler_batch_reference", lambda *a: seen.append(a) or sentinel)
    args = (object(), object(), object())
    assert flat_scaler_batch_reference(*args) is sentinel
    assert seen == [args]


def every_reduction():
    from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
    from tallowmere.functions.reductions.scaled_by_churn import ScaledByChurnReduction
    from tallowmere.functions.reductions.scaled_by_payoff import ScaledByPayoffReduction
    from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

    return [
        FlatScalerReduction(A=2, N_alloc=3),
        MeritScalerReduction(3, 2, 3, 2),
        ScaledBySwingReduction(3, True, 3, 2),
        ScaledByPayoffReduction(3, False, 3, 2),
        ScaledByChurnReduction(2, True, 3, 2),
        Fixed([0.5, 0.5]),
    ]


@pytest.mark.parametrize("make", range(len(every_reduction())))
def test_every_reduction_offers_the_operator_instance_surface(make):
    # Callers read these members of any operator instance, stateful or not;
    # the warnings list is each instance's own and starts empty.
    from tallowmere.functions._specimen_contracts import FunctionSpecimenContract, ReductionSpecimenContract

    first, second = every_reduction()[make], every_reduction()[make]
    for contract in (FunctionSpecimenContract, ReductionSpecimenContract):
        members = set(contract.__annotations__) | {
            k for k, v in vars(contract).items() if callable(v) and not k.startswith("__")}
        assert members and not [m for m in sorted(members) if not hasattr(first, m)]
    assert first.warnings == [] and first.warnings is not second.warnings
