import os
import types

import numpy as np
import pytest

from tallowmere.roster_veil import build_mask, project_returns, project_weights

NAN = np.nan


def cfg(mapping):
    return types.SimpleNamespace(era_universe_mapping=mapping)


GAP_MASK = {"input_width": 2, "output_width": 4, "pairs": ((0, 2), (1, 0))}


# ------------------------------------------------------------------ build_mask

def test_mask_with_gaps_and_record_layout():
    era = cfg({1: {"instrument_ids": [10, 20, 30, 40]}, 2: {"instrument_ids": ["30", 10]}})
    rec = build_mask("2", 1, era)
    assert list(rec) == ["native_rule_id", "valid_rule_id", "native_ids", "valid_ids",
                         "input_width", "output_width", "pairs"]
    assert rec == {"native_rule_id": 2, "valid_rule_id": 1, "native_ids": (30, 10),
                   "valid_ids": (10, 20, 30, 40), "input_width": 2, "output_width": 4,
                   "pairs": ((0, 2), (1, 0))}
    again = build_mask(2, 1, era)
    assert again == rec and again is not rec


def test_mask_identity_and_duplicates():
    era = cfg({1: {"instrument_ids": [5, 6, 7]}, 2: {"instrument_ids": [5, 6, 5, 7]},
               3: {"instrument_ids": [6, 6]}})
    assert build_mask(1, 1, era)["pairs"] == ((0, 0), (1, 1), (2, 2))
    # a repeated valid id maps to its last position
    assert build_mask(1, 2, era)["pairs"] == ((0, 2), (1, 1), (2, 3))
    # a repeated native id gives one pair per occurrence
    assert build_mask(3, 1, era)["pairs"] == ((0, 1), (1, 1))


def test_entry_lookup_forms():
    # int key wins over its text; text key found when int is absent
    era = cfg({7: {"instrument_ids": [1]}, "7": {"instrument_ids": [2]}, "8": {"instruments": [3]}})
    assert build_mask(7, 7, era)["native_ids"] == (1,)
    assert build_mask(8, 8, era)["native_ids"] == (3,)
    # iterable of entries: rule_id fallback, entries without ids skipped, first match wins
    entries = [{"other": 1}, types.SimpleNamespace(rule_id="4", instrument_ids=None, instruments=(9, 8)),
               {"universe_rule_id": 4, "instrument_ids": [0]}]
    assert build_mask(4, 4, cfg(entries))["native_ids"] == (9, 8)
    # empty native universe passes whatever the valid one holds
    rec = build_mask(1, 2, cfg({1: {"instrument_ids": []}, 2: {"instrument_ids": []}}))
    assert rec["input_width"] == 0 and rec["pairs"] == ()


@pytest.mark.parametrize("era, args, exc, msg", [
    ({"era_universe_mapping": {}}, (1, 1), KeyError, "cycle_charter.era_universe_mapping is required"),
    (cfg(None), (1, 1), KeyError, "cycle_charter.era_universe_mapping is required"),
    (cfg({}), (1, 1), KeyError, "universe_rule_id 1 missing from era_universe_mapping"),
    (cfg({1: [1, 2]}), (1, 1), KeyError, "universe_rule_id 1 mapping is missing instrument_ids"),
    (cfg({1: {"instrument_ids": [1, 9]}, 2: {"instrument_ids": [1, 2]}}), ("1", 2.0), ValueError,
     "universe_rule_id 1 is not a subset of universe_rule_id 2.0"),
    (cfg({1: {"instrument_ids": [1]}, 2: {"instrument_ids": []}}), (1, 2), ValueError,
     "universe_rule_id 1 is not a subset of universe_rule_id 2"),
    # native universe is resolved first, so a shared fault names the native id
    (cfg({}), (3, 4), KeyError, "universe_rule_id 3 missing from era_universe_mapping"),
])
def test_mask_errors(era, args, exc, msg):
    with pytest.raises(exc) as info:
        build_mask(*args, era)
    assert info.value.args == (msg,)


# ------------------------------------------------------------------ project_weights

def test_weights_native_and_valid_basis():
    a, b = 1.5, -2.0
    np.testing.assert_array_equal(project_weights([a, b], GAP_MASK), [b, NAN, a, NAN])
    np.testing.assert_array_equal(project_weights([1.0, 2.0, 3.0, 4.0], GAP_MASK), [1.0, NAN, 3.0, NAN])
    w = np.arange(6.0).reshape(3, 2)
    out = project_weights(w, GAP_MASK)
    assert out.shape == (3, 4)
    np.testing.assert_array_equal(out[:, 0], w[:, 1])
    np.testing.assert_array_equal(out[:, 2], w[:, 0])
    assert np.isnan(out[:, [1, 3]]).all()


def test_weights_strided_and_nd_input_untouched():
    base = np.arange(24.0).reshape(2, 3, 4)
    w = base[:, :, ::2]  # non-contiguous, width 2
    before = base.copy()
    out = project_weights(w, GAP_MASK)
    assert out.shape == (2, 3, 4)
    np.testing.assert_array_equal(out[..., 2], w[..., 0])
    np.testing.assert_array_equal(base, before)
    ident = {"input_width": 2, "output_width": 2, "pairs": [(0, 1), (1, 0)]}
    # equal widths take the native path: pairs are applied, not merely selected
    np.testing.assert_array_equal(project_weights(np.array([1.0, 2.0]), ident), [2.0, 1.0])
    x = np.array([1.0, 2.0])
    assert not np.shares_memory(project_weights(x, [0, 1]), x)


def test_weights_index_lists_and_edge_masks():
    w = [1.0, 2.0, 3.0, 4.0]
    np.testing.assert_array_equal(project_weights(w, [0, 2]), [1.0, NAN, 3.0, NAN])
    np.testing.assert_array_equal(project_weights(w, np.array([True, False])), [1.0, 2.0, NAN, NAN])
    assert np.isnan(project_weights([1.0, 2.0], {"input_width": 2, "output_width": 3, "pairs": ()})).all()
    assert project_weights([[1.0], [2.0]], {"input_width": 1, "output_width": 0, "pairs": ()}).shape == (2, 0)
    np.testing.assert_array_equal(project_weights([NAN, 1.0], GAP_MASK), [1.0, NAN, NAN, NAN])



def test_weights_repeated_targets_follow_pair_order():
    era = cfg({1: {"instrument_ids": [5, 6, 7]}, 3: {"instrument_ids": [6, 6]}})
    mask = build_mask(3, 1, era)
    assert mask["pairs"] == ((0, 1), (1, 1))
    # native basis: each pair copies in turn, so the later one holds the target
    np.testing.assert_array_equal(project_weights([2.0, 3.0], mask), [NAN, 3.0, NAN])
    np.testing.assert_array_equal(project_weights([[2.0, 3.0], [4.0, NAN]], mask),
                                  [[NAN, 3.0, NAN], [NAN, NAN, NAN]])
    np.testing.assert_array_equal(project_weights([3.0, 2.0], {**mask, "pairs": ((1, 1), (0, 1))}),
                                  [NAN, 3.0, NAN])
    # valid basis: a column targeted twice is kept once
    np.testing.assert_array_equal(project_weights([1.0, 2.0, 3.0], mask), [NAN, 2.0, NAN])


@pytest.mark.parametrize("weights, mask, exc, msg", [
    (3.0, GAP_MASK, ValueError, "weights_native must be at least 1D"),
    (3.0, None, ValueError, "weights_native must be at least 1D"),  # before the mask is read
    ([1.0, 2.0, 3.0], GAP_MASK, ValueError, "weights width 3 does not match mask input width 2 or output width 4"),
    ([1.0, 2.0], {"input_width": 2, "output_width": 4, "pairs": [(-1, 0)]}, IndexError,
     "mask source index -1 outside width 2"),
    ([1.0, 2.0], {"input_width": 2, "output_width": 4, "pairs": [(0, 1), (2, 0)]}, IndexError,
     "mask source index 2 outside width 2"),
    ([1.0, 2.0], {"input_width": 2, "output_width": 4, "pairs": [(0, 4)]}, IndexError,
     "mask target index 4 outside width 4"),
    ([1.0] * 4, {"input_width": 2, "output_width": 4, "pairs": [(5, 0)]}, IndexError,
     "mask source index 5 outside width 2"),
    # a width no memory holds: the bad pair is found before the output is made
    ([1.0, 2.0], {"input_width": 2, "output_width": 2 ** 40, "pairs": [(0, 1), (2, 0)]}, IndexError,
     "mask source index 2 outside width 2"),
    ([[1.0, 2.0]] * 3, {"input_width": 2, "output_width": 2 ** 40, "pairs": [(0, 1, 2)]}, ValueError,
     "too many values to unpack (expected 2)"),
    ([1.0] * 4, [0, 4], IndexError, "mask source index 4 outside width 4"),
    ([1.0] * 4, [-1], IndexError, "mask source index -1 outside width 4"),
    ([1.0] * 4, [2 ** 70], IndexError, f"mask source index {2 ** 70} outside width 4"),
    ([1.0, 2.0], {"input_width": 2, "output_width": 4}, KeyError, "pairs"),
    ([1.0, 2.0], {"input_width": 2, "output_width": 4, "pairs": [(0, 1, 2)]}, ValueError,
     "too many values to unpack (expected 2)"),
])
def test_weights_errors(weights, mask, exc, msg):
    with pytest.raises(exc) as info:
        project_weights(weights, mask)
    assert info.value.args == (msg,)


BIG = 10 ** 30


@pytest.mark.parametrize("call, expected", [
    # an index beyond int64 but below a wider width is inside it
    (lambda: project_weights([1.0, 2.0, 3.0, 4.0], {"input_width": BIG, "output_width": 4, "pairs": [(2 ** 63, 1)]}),
     [NAN, 2.0, NAN, NAN]),
    (lambda: project_returns([1.0, 2.0, 3.0, 4.0], [1.0, 10.0, 0.0, 0.0],
                             {"input_width": BIG, "output_width": 4, "pairs": [(BIG - 1, 1)]}), 20.0),
    # so the call goes on to the shape test
    (lambda: project_returns([1.0, 2.0], np.zeros(3), {"input_width": 2, "output_width": BIG, "pairs": [(0, BIG - 1)]}),
     (ValueError, f"R_valid shape (3,) does not match projected weights shape ({BIG},)")),
    (lambda: project_weights([1.0, 2.0], {"input_width": 2, "output_width": BIG, "pairs": [(0, BIG // 2)]}),
     (ValueError, "Maximum allowed dimension exceeded")),
    (lambda: project_weights([1.0, 2.0], {"input_width": 2, "output_width": -BIG, "pairs": []}),
     (ValueError, "Maximum allowed dimension exceeded")),
    # and an index at or past such a width is still outside
    (lambda: project_weights([1.0] * 4, {"input_width": BIG, "output_width": 4, "pairs": [(BIG, 0)]}),
     (IndexError, f"mask source index {BIG} outside width {BIG}")),
    (lambda: project_weights([1.0] * 4, {"input_width": BIG, "output_width": 4, "pairs": [(-BIG, 0)]}),
     (IndexError, f"mask source index {-BIG} outside width {BIG}")),
], ids=["weights-inside", "returns-inside", "shape-test", "wide-output", "wide-negative-output", "at-width",
        "negative"])
def test_widths_and_indices_beyond_int64_are_compared_exactly(call, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            call()
        assert info.value.args == (expected[1],)
    else:
        np.testing.assert_array_equal(call(), expected)


def test_zero_width_weights_with_endless_rows_take_no_row_walk():
    # no bytes, but more rows than any walk over them could finish
    rows = 2 ** 59
    weights = np.empty((rows, 0))
    for mask in ({"input_width": 0, "output_width": 0, "pairs": ()}, [],
                 {"input_width": 3, "output_width": 0, "pairs": ()}):
        assert project_weights(weights, mask).shape == (rows, 0)


def test_rowless_weights_of_an_endless_width_allocate_nothing_per_column():
    # no bytes, but a width no per-column table could hold: both bases give
    # the empty projection (the valid basis built a flag per output column)
    width = 2 ** 40
    mask = {"input_width": 3, "output_width": width, "pairs": [(0, 1), (2, width - 1)]}
    assert project_weights(np.empty((0, width)), mask).shape == (0, width)
    assert project_weights(np.empty((2, 0, width)), mask).shape == (2, 0, width)
    assert project_weights(np.empty((0, 3)), mask).shape == (0, width)


@pytest.mark.skipif(bool(os.environ.get("TALLOWMERE_SANITIZE")),
                    reason="AddressSanitizer reports the refused allocation as a finding")
def test_zero_width_returns_with_endless_rows_are_refused_before_any_row_walk():
    # the sum's result has a row each, which numpy refuses to allocate
    rows = 2 ** 59
    with pytest.raises((MemoryError, ValueError)):
        project_returns(np.empty((rows, 0)), np.empty((rows, 0)), [])


def test_weights_non_dict_mapping_is_an_index_list():
    # its keys go through integer conversion, so text keys fail there
    with pytest.raises(ValueError, match="invalid literal for int"):
        project_weights([1.0, 2.0], types.MappingProxyType(GAP_MASK))
    np.testing.assert_array_equal(project_weights([1.0, 2.0], types.MappingProxyType({1: "x"})), [NAN, 2.0])


def _unaligned(values):
    raw = bytearray(8 * len(values) + 1)
    raw[1:] = np.asarray(values, dtype=np.float64).tobytes()
    out = np.frombuffer(raw, dtype=np.float64, offset=1)
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("make", [
    lambda v: np.array(v, dtype=object),
    lambda v: np.array([str(x) for x in v]),
    _unaligned,
], ids=["object", "text", "unaligned"])
def test_projections_convert_arrays_as_numpy_does(make):
    # Whatever np.asarray(x, dtype=float64) converts, both projections take.
    w, r = [2.0, 5.0], [0.5, 7.0, 0.25, 3.0]
    np.testing.assert_array_equal(project_weights(make(w), GAP_MASK), project_weights(w, GAP_MASK))
    assert project_returns(make(w), make(r), GAP_MASK) == project_returns(w, r, GAP_MASK)
    assert project_returns(make(r), make(r), [0, 2]) == 0.5 * 0.5 + 0.25 * 0.25


# ------------------------------------------------------------------ project_returns

def test_returns_native_and_valid_basis_skip_gaps():
    r = np.array([0.1, NAN, 0.3, np.inf])
    out = project_returns(np.array([2.0, 5.0]), r, GAP_MASK)
    assert isinstance(out, np.ndarray) and out.shape == () and out.dtype == np.float64
    assert out == 2.0 * 0.3 + 5.0 * 0.1
    assert project_returns([4.0, 7.0, 2.0, 9.0], r, mask=GAP_MASK) == 2.0 * 0.3 + 4.0 * 0.1


def test_returns_rows_and_shape_error():
    rng = np.random.default_rng(1)
    w = rng.normal(size=(5, 2))
    r = rng.normal(size=(5, 4))
    np.testing.assert_array_equal(project_returns(w, r, GAP_MASK), w[:, 0] * r[:, 2] + w[:, 1] * r[:, 0])
    with pytest.raises(ValueError) as info:
        project_returns(w, rng.normal(size=(5, 3)), GAP_MASK)
    assert info.value.args == ("R_valid shape (5, 3) does not match projected weights shape (5, 4)",)
    w3 = rng.normal(size=(2, 3, 4))
    assert project_returns(w3, w3, [1, 3]).shape == (2, 3)


def test_returns_shared_targets_and_equal_widths():
    m = {"input_width": 2, "output_width": 3, "pairs": ((0, 1), (1, 1))}
    r = np.array([10.0, 100.0, 1000.0])
    assert project_returns([2.0, 3.0], r, m) == 2.0 * 100 + 3.0 * 100
    assert project_returns([1.0, 4.0, 9.0], r, m) == 2 * 4.0 * 100
    eq = {"input_width": 2, "output_width": 2, "pairs": ((0, 1), (1, 0))}
    assert project_returns([2.0, 3.0], [10.0, 100.0], eq) == 2.0 * 100 + 3.0 * 10


def test_returns_index_lists_nan_and_empty():
    w = np.array([1.0, 2.0, 3.0, NAN])
    r = np.array([10.0, 20.0, 30.0, 40.0])
    assert project_returns(w, r, [0, 2]) == 10.0 + 90.0
    assert project_returns(w, r, [1, 1]) == 2 * 40.0
    assert np.isnan(project_returns(w, r, [3]))
    assert project_returns(w, r, iter([0])) == 10.0  # one-shot iterators are accepted
    np.testing.assert_array_equal(project_returns(np.ones((3, 4)), np.ones((3, 4)), []), np.zeros(3))
    np.testing.assert_array_equal(
        project_returns(np.ones((3, 2)), np.ones((3, 4)), {"input_width": 2, "output_width": 4, "pairs": []}),
        np.zeros(3))


@pytest.mark.parametrize("lead", [(), (6,), (2, 3)])
def test_returns_of_many_pairs_are_numpys_own_sum_bit_for_bit(lead):
    # Past eight and past 128 terms numpy sums pairwise; a plain running sum
    # of the products gives other last bits. Gap columns hold NaN and must
    # not reach any sum.
    rng = np.random.default_rng(5)
    n_native, n_valid = 300, 420
    targets = rng.permutation(n_valid)[:n_native]
    mask = {"input_width": n_native, "output_width": n_valid,
            "pairs": tuple((i, int(t)) for i, t in enumerate(targets))}
    gaps = np.setdiff1d(np.arange(n_valid), targets)
    r = rng.standard_normal(lead + (n_valid,)) * 10.0 ** rng.uniform(-3, 3, lead + (n_valid,))
    r[..., gaps] = NAN
    w = rng.standard_normal(lead + (n_native,))
    src, dst = np.arange(n_native), targets

    def expected(weights, wc, rc):
        return np.sum(np.ascontiguousarray(weights[..., wc]) * np.ascontiguousarray(r[..., rc]), axis=-1)

    native = project_returns(w, r, mask)
    assert native.shape == lead and native.tobytes() == expected(w, src, dst).tobytes()
    wv = rng.standard_normal(lead + (n_valid,))
    wv[..., gaps] = NAN
    valid = project_returns(wv, r, mask)
    assert valid.tobytes() == expected(wv, dst, dst).tobytes()
    listed = [int(t) for t in targets[:200]]
    assert project_returns(wv, r, listed).tobytes() == expected(wv, listed, listed).tobytes()
    assert not np.isnan(native).any() and not np.isnan(valid).any()


def test_returns_argument_forms_delegate_to_weights():
    w = np.array([2.0, 5.0])
    expected = project_weights(w, GAP_MASK)
    for out in (project_returns(w, GAP_MASK), project_returns(w, mask=GAP_MASK),
                project_returns(w, R_valid=GAP_MASK)):
        np.testing.assert_array_equal(out, expected)
    before = w.copy()
    project_returns(w, np.zeros(4), GAP_MASK)
    np.testing.assert_array_equal(w, before)


@pytest.mark.parametrize("args, exc, msg", [
    (([1.0],), ValueError, "mask is required"),
    ((5.0, None, None), ValueError, "mask is required"),
    ((5.0, [1.0], GAP_MASK), ValueError, "weights_native must be at least 1D"),
    (([1.0] * 3, np.zeros(4), GAP_MASK), ValueError,
     "weights width 3 does not match mask input width 2 or output width 4"),
    # a bad index is reported before a wrong width
    (([1.0] * 3, np.zeros(4), {"input_width": 2, "output_width": 4, "pairs": [(0, 9)]}), IndexError,
     "mask target index 9 outside width 4"),
    # index errors before shape errors
    (([1.0] * 4, np.zeros(3), [4]), IndexError, "mask source index 4 outside width 4"),
    (([1.0] * 4, np.zeros(3), [0]), ValueError, "R_valid shape (3,) does not match projected weights shape (4,)"),
    (([1.0] * 2, np.zeros(4), {"output_width": 4, "pairs": []}), KeyError, "input_width"),
])
def test_returns_errors(args, exc, msg):
    with pytest.raises(exc) as info:
        project_returns(*args)
    assert info.value.args == (msg,)


def test_returns_conversion_error_before_dimension_check():
    with pytest.raises(ValueError) as info:
        project_returns(5.0, "not a number", GAP_MASK)
    assert "must be at least 1D" not in str(info.value)
    with pytest.raises(TypeError):
        project_returns()
    with pytest.raises(TypeError):
        project_returns([1.0], None, [0], 3)


def test_mapping_read_errors_other_than_missing_propagate():
    class Broken:
        @property
        def era_universe_mapping(self):
            raise RuntimeError("store offline")

    with pytest.raises(RuntimeError, match="store offline"):
        build_mask(1, 1, Broken())
