"""The rotation base: its per-step call contract, checks and default hooks."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from tallowmere.functions._pivot_faults import RotationArityError, RotationShapeError
from tallowmere.functions.rotations._boilerplate import RotationBase


class Ctx:
    def __init__(self, roster_veil, current_day_index=0):
        self.roster_veil = roster_veil
        self.current_day_index = current_day_index


class Recorder(RotationBase):
    """Copies its first input and records what compute received."""

    _name = "recorder"
    arity = 1

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        self.seen = (args, [m.copy() for m in nan_masks], combined_nan_mask.copy(), N)
        output_buf[:] = args[0]
        return 0


class Pair(RotationBase):
    _name = "pair"
    arity = 2

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        np.add(args[0], args[1], out=output_buf)
        return 0


def ones(T, N):
    return np.ones((T, N), dtype=np.uint8)


def test_class_is_plain_python_class():
    assert RotationBase.__mro__ == (RotationBase, object)
    r = Recorder(N_alloc=3)
    r.extra = 1  # instances keep a __dict__
    assert vars(r)["extra"] == 1
    assert RotationBase.window == 0 and RotationBase.batch_reference is None
    assert not hasattr(RotationBase, "_name") and not hasattr(RotationBase, "arity")


def test_construction_sizes_buffers_or_defers():
    r = Recorder(N_alloc=4, window=9, anything="ignored")
    assert r._n_alloc == 4 and r.warnings == []
    assert r._output_buf.dtype == np.float64 and r._output_buf.shape == (4,)
    assert r._combined_nan_buf.dtype == np.uint8 and not r._combined_nan_buf.any()
    lazy = Recorder()
    assert lazy._n_alloc is None and lazy._output_buf is None and lazy._combined_nan_buf is None
    with pytest.raises(ValueError):  # numpy's own error for a negative size
        Recorder(N_alloc=-1)


def test_step_converts_blanks_and_returns_a_fresh_copy():
    x = np.array([1.0, np.inf, -np.inf, np.nan, 5.0])
    veil = ones(3, 7)  # extra columns are ignored
    veil[1, 4] = 0
    r = Recorder(N_alloc=5)
    out = r(x, context=Ctx(veil, 1))
    args, masks, excl, n = r.seen
    assert n == 5
    np.testing.assert_array_equal(args[0], [1.0, np.nan, np.nan, np.nan, 5.0])
    assert args[0] is not x and np.isinf(x[1]) and np.isinf(x[2])  # caller's array untouched
    np.testing.assert_array_equal(masks[0], [0, 1, 1, 1, 0])
    np.testing.assert_array_equal(excl, [0, 0, 0, 0, 1])
    np.testing.assert_array_equal(out, [1.0, np.nan, np.nan, np.nan, np.nan])
    assert out is not r._output_buf and not np.shares_memory(out, r._output_buf)
    out[0] = 99.0
    assert r._output_buf[0] == 1.0


def test_clean_float64_input_is_passed_through_uncopied():
    x = np.arange(4.0)
    r = Recorder(N_alloc=4)
    r(x, context=Ctx(ones(1, 4)))
    assert r.seen[0][0] is x


@pytest.mark.parametrize(
    "x",
    [np.arange(4, dtype=np.int64), np.array([True, False, True, False]), np.arange(8.0)[::2], [0, 1, 2, 3]],
    ids=["int", "bool", "strided", "list"],
)
def test_other_inputs_become_contiguous_float64_copies(x):
    before = np.array(x, copy=True)
    r = Recorder(N_alloc=4)
    out = r(x, context=Ctx(ones(1, 4)))
    got = r.seen[0][0]
    assert got.dtype == np.float64 and got.flags.c_contiguous and got is not x
    np.testing.assert_array_equal(out, np.asarray(before, dtype=np.float64))
    np.testing.assert_array_equal(np.asarray(x), before)


def test_lazy_sizing_from_first_input():
    r = Recorder()
    r(np.zeros(5), context=Ctx(ones(1, 5)))
    assert r._n_alloc == 5
    with pytest.raises(RotationShapeError, match=r"^Rotation 'recorder' expects input shape \(5,\), got \(6,\)$"):
        r(np.zeros(6), context=Ctx(ones(1, 6)))
    lazy = Recorder()
    with pytest.raises(RotationShapeError, match=r"^Rotation 'recorder' expects input shape \(N,\), got \(2, 2\)$"):
        lazy(np.zeros((2, 2)), context=Ctx(ones(1, 4)))
    assert lazy._n_alloc is None


BAD_CALLS = [
    ("arity low", lambda r: r(np.zeros(3), context=Ctx(ones(1, 3))), RotationArityError,
     "Rotation 'pair' expects 2 data args, got 1"),
    ("arity high", lambda r: r(np.zeros(3), np.zeros(3), np.zeros(3), context=Ctx(ones(1, 3))),
     RotationArityError, "Rotation 'pair' expects 2 data args, got 3"),
    ("shape", lambda r: r(np.zeros(3), np.zeros(4), context=Ctx(ones(1, 3))), RotationShapeError,
     "Rotation 'pair' expects input shape (3,), got (4,)"),
    ("2-d input", lambda r: r(np.zeros(3), np.zeros((3, 1)), context=Ctx(ones(1, 3))), RotationShapeError,
     "Rotation 'pair' expects input shape (3,), got (3, 1)"),
    ("no context", lambda r: r(np.zeros(3), np.zeros(3)), ValueError,
     "Rotation 'pair' requires context with roster_veil, got None"),
    ("veil None", lambda r: r(np.zeros(3), np.zeros(3), context=Ctx(None)), ValueError,
     "Rotation 'pair' requires context with roster_veil, got None"),
    ("veil 1-d", lambda r: r(np.zeros(3), np.zeros(3), context=Ctx(np.ones(3, np.uint8))), RotationShapeError,
     "Rotation 'pair' expects roster_veil shape (T, N), got (3,)"),
    ("veil narrow", lambda r: r(np.zeros(3), np.zeros(3), context=Ctx(ones(2, 2))), RotationShapeError,
     "Rotation 'pair' roster_veil columns 2 are smaller than N=3"),
    ("index -1", lambda r: r(np.zeros(3), np.zeros(3), context=Ctx(ones(2, 3), -1)), IndexError,
     "Rotation 'pair': current_day_index -1 is out of bounds for roster_veil with 2 rows"),
    ("index T", lambda r: r(np.zeros(3), np.zeros(3), context=Ctx(ones(2, 3), 2)), IndexError,
     "Rotation 'pair': current_day_index 2 is out of bounds for roster_veil with 2 rows"),
    ("keyword", lambda r: r(np.zeros(3), np.zeros(3), context=Ctx(ones(1, 3)), foo=1), TypeError, None),
]


@pytest.mark.parametrize("case", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_checks_and_messages(case):
    _, call, exc, message = case
    r = Pair(N_alloc=3)
    with pytest.raises(exc) as info:
        call(r)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_arity_error_wins_over_shape_and_context():
    with pytest.raises(RotationArityError):
        Pair(N_alloc=3)(np.zeros(9))
    with pytest.raises(RotationShapeError):  # every input check precedes the context check
        Pair(N_alloc=3)(np.zeros(3), np.zeros(4), context=None)


# Every input is shape-checked before any is converted, and converted before
# the context is read: which error a bad call gets follows that order.
TEXT = np.array(["a", "b", "c"])
ORDERED_FAILURES = [
    ("shape beats conversion", lambda: Pair(N_alloc=3)(TEXT, np.zeros(4), context=Ctx(ones(1, 3))),
     RotationShapeError, "Rotation 'pair' expects input shape (3,), got (4,)"),
    # numpy's own error, not the missing context's
    ("conversion beats context", lambda: Pair(N_alloc=3)(TEXT, np.zeros(3)), ValueError, None),
    ("shape beats veil", lambda: Pair(N_alloc=3)(np.zeros(3), np.zeros(2), context=Ctx(ones(1, 1))),
     RotationShapeError, "Rotation 'pair' expects input shape (3,), got (2,)"),
]


@pytest.mark.parametrize("case", ORDERED_FAILURES, ids=[c[0] for c in ORDERED_FAILURES])
def test_checks_run_in_step_order(case):
    _, call, exc, message = case
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is None:
        assert "roster_veil" not in str(info.value)
    else:
        assert str(info.value) == message


def test_a_width_taken_from_the_first_input_stays_after_a_later_failure():
    lazy = Pair()
    with pytest.raises(RotationShapeError, match=r"^Rotation 'pair' expects input shape \(5,\), got \(4,\)$"):
        lazy(np.zeros(5), np.zeros(4), context=Ctx(ones(1, 5)))
    assert lazy._n_alloc == 5 and lazy._output_buf.shape == (5,) and lazy._combined_nan_buf is None
    np.testing.assert_array_equal(lazy(np.ones(5), np.ones(5), context=Ctx(ones(1, 5))), np.full(5, 2.0))


def test_error_classes_are_not_value_errors():
    for cls in (RotationArityError, RotationShapeError):
        assert cls.__bases__ == (Exception,)
        assert cls.__module__ == "tallowmere.functions._pivot_faults"
    with pytest.raises(RotationArityError):
        try:
            Pair(N_alloc=3)(np.zeros(3), context=Ctx(ones(1, 3)))
        except ValueError:  # must not catch it
            pytest.fail("caught as ValueError")


def test_index_bounds_inclusive():
    r = Pair(N_alloc=2)
    veil = ones(3, 2)
    for i in (0, 2, np.int64(1)):
        r(np.zeros(2), np.zeros(2), context=Ctx(veil, i))


def test_universe_and_finiteness_blanking():
    class Writes(RotationBase):
        _name = "writes"
        arity = 1

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            output_buf[:] = [1.0, np.inf, -np.inf, 4.0]
            combined_nan_mask[3] = 1  # slots compute marks are blanked too
            return 0

    r = Writes(N_alloc=4)
    np.testing.assert_array_equal(r(np.zeros(4), context=Ctx(ones(1, 4))), [1.0, np.nan, np.nan, np.nan])
    veil = np.zeros((1, 4), np.uint8)
    assert np.isnan(r(np.zeros(4), context=Ctx(veil))).all()


@pytest.mark.parametrize("code", [1, -1, 7])
def test_failure_code_gives_nan_and_a_warning(code):
    class Fails(RotationBase):
        _name = "fails"
        arity = 1

        def compute(self, *a):
            a[3][:] = 1.0
            return code

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = Fails(N_alloc=3)(np.zeros(3), context=Ctx(ones(1, 3)))
    assert np.isnan(out).all()
    assert [str(w.message) for w in caught] == ["Rotation 'fails' internal error, outputting NaN"]
    assert caught[0].category is UserWarning


@pytest.mark.parametrize("ret, exc", [(None, TypeError), (0.0, TypeError), ("0", TypeError), (2**31, OverflowError)])
def test_bad_return_codes_raise(ret, exc):
    class Odd(RotationBase):
        _name = "odd"
        arity = 1

        def compute(self, *a):
            return ret

    with pytest.raises(exc):
        Odd(N_alloc=2)(np.zeros(2), context=Ctx(ones(1, 2)))


def test_compute_exceptions_propagate_and_missing_compute_fails():
    class Boom(RotationBase):
        _name = "boom"
        arity = 1

        def compute(self, *a):
            raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        Boom(N_alloc=2)(np.zeros(2), context=Ctx(ones(1, 2)))

    class Lazy(RotationBase):
        _name = "lazy"
        arity = 1

    with pytest.raises(RuntimeError, match="^RotationBase.compute must be implemented by a concrete function-domain class$"):
        Lazy(N_alloc=2)(np.zeros(2), context=Ctx(ones(1, 2)))


def test_buffers_are_renewed_when_they_no_longer_fit():
    r = Recorder(N_alloc=3)
    r._output_buf = np.zeros(3, dtype=np.float32)
    r._combined_nan_buf = None
    r(np.zeros(3), context=Ctx(ones(1, 3)))
    assert r._output_buf.dtype == np.float64 and r._combined_nan_buf.dtype == np.uint8
    r._n_alloc = 5  # a subclass growing its capacity
    r(np.zeros(5), context=Ctx(ones(1, 5)))
    assert r._output_buf.shape == (5,) and r._combined_nan_buf.shape == (5,)


def test_non_uint8_veils_follow_the_same_rule():
    r = Recorder(N_alloc=3)
    veil_bool = np.array([[True, False, True]])
    np.testing.assert_array_equal(r(np.ones(3), context=Ctx(veil_bool)), [1.0, np.nan, 1.0])
    veil_f = np.array([[1.0, 0.0, 1.0]])
    np.testing.assert_array_equal(r(np.ones(3), context=Ctx(veil_f)), [1.0, np.nan, 1.0])
    veil_strided = np.ones((2, 6), np.uint8)[:, ::2].copy(order="F")
    veil_strided[0, 2] = 0
    np.testing.assert_array_equal(r(np.ones(3), context=Ctx(veil_strided)), [1.0, 1.0, np.nan])


class Tagged(np.ndarray):
    """An array subclass that indexes as a plain array does."""


# An array subclass is taken by the row it indexes to: a matrix's row is
# 1 x N, so it is refused; one whose rows are vectors gives the plain result.
SUBCLASS_VEILS = [
    ("matrix", lambda v: np.asmatrix(v), None,
     "Rotation 'recorder' expects universe row shape (3,), got (1, 4)"),
    ("vector rows", lambda v: v.view(Tagged), [1.0, np.nan, 1.0], None),
]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize("case", SUBCLASS_VEILS, ids=[c[0] for c in SUBCLASS_VEILS])
def test_array_subclass_veils_are_taken_by_their_rows(case):
    _, wrap, expected, message = case
    veil = wrap(np.array([[1, 0, 1, 1]], np.uint8))
    r = Recorder(N_alloc=3)
    if message is None:
        np.testing.assert_array_equal(r(np.ones(3), context=Ctx(veil)), expected)
        return
    with pytest.raises(RotationShapeError) as info:
        r(np.ones(3), context=Ctx(veil))
    assert str(info.value) == message


def test_default_state_hooks():
    r = Recorder(N_alloc=2)
    s1, s2 = r.get_state(), r.get_state()
    assert s1 == {} and s1 is not s2
    assert r.set_state({"x": 1}) is None and r.checkpoint(object()) is None
    assert r.recover(object()) is True
    assert r.resize(10) is None and r._n_alloc == 2
    assert r.stateful is False and r.min_periods == 0


def test_python_subclass_overrides_hooks_and_properties():
    class Stateful(Recorder):
        @property
        def stateful(self):
            return True

        def get_state(self):
            return {"n": self._n_alloc}

    s = Stateful(N_alloc=3)
    assert s.stateful is True and s.get_state() == {"n": 3}
    s(np.ones(3), context=Ctx(ones(1, 3)))
