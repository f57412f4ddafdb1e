import math

import numpy as np
import pytest

from tallowmere.functions.filtrations import comparison as cmp
from tallowmere.functions.filtrations_evaluation import PreparedField

NAN = math.nan
INF = math.inf


def field(*values, ids=None):
    ids = ids or [f"s{i}" for i in range(len(values))]
    return PreparedField("f", list(zip(ids, values)))


def passing(fn, values, params):
    """Indices (as ids s0, s1, ...) of the values that pass."""
    out = fn(field(*values), params)
    return sorted(int(s[1:]) for s in out)


@pytest.mark.parametrize(
    "fn, values, params, expected",
    [
        (cmp._builtin_gt, [1, 1.0, 1.5, True], {"value": 1.0}, [2]),
        (cmp._builtin_gte, [1, 1.0, 1.5, True], {"value": 1.0}, [0, 1, 2, 3]),
        (cmp._builtin_lt, [0, 1.0, -INF, NAN], {"value": 1}, [0, 2]),
        (cmp._builtin_lte, [0, 1.0, INF, NAN], {"value": True}, [0, 1]),
        # ints are compared exactly, never through a double
        (cmp._builtin_gt, [2**53 + 1, 2**53], {"value": 2.0**53}, [0]),
        (cmp._builtin_gt, [1, 2, INF], {"value": NAN}, []),
        (cmp._builtin_gt, [INF, 1e308], {"value": 1e308}, [0]),
        (cmp._builtin_between, [2, 2.0, 2.0000001, 1.9999, NAN], {"low": 2.0, "high": 2.0}, [0, 1]),
        (cmp._builtin_between, [1, 2, 3], {"low": 3, "high": 1}, []),
        (cmp._builtin_between, [1, 2, 3, 4], {"low": 1, "high": 3}, [0, 1, 2]),
    ],
)
def test_ordered_and_between(fn, values, params, expected):
    assert passing(fn, values, params) == expected


@pytest.mark.parametrize(
    "values, value, eq_expected, neq_expected",
    [
        ([0.0], 1e-12, [], [0]),
        ([1.0], 1.0 + 5e-13, [0], []),
        ([1.0], 1.0 + 1e-12, [], [0]),
        ([INF, 1e308, -INF], INF, [0], [1, 2]),
        ([True, 1, 1.0, False], True, [0, 1, 2], [3]),
        ([True, 1, 1.0], 1, [1, 2], []),
        ([NAN, 1.0], NAN, [], []),
        ([NAN], 1.0, [], []),
        (["a", "b", None, ["a"]], "a", [0], [1]),
        ([None, [1]], 1, [], []),
    ],
)
def test_eq_neq_kind_aware(values, value, eq_expected, neq_expected):
    assert passing(cmp._builtin_eq, values, {"value": value}) == eq_expected
    assert passing(cmp._builtin_neq, values, {"value": value}) == neq_expected


def test_eq_string_value_raises_only_on_numeric_non_nan():
    assert cmp._builtin_eq(field(NAN, "x", "y"), {"value": "x"}) == {"s1"}
    with pytest.raises(TypeError):
        cmp._builtin_eq(field(NAN, "x", 1.0), {"value": "x"})


@pytest.mark.parametrize("fn", [cmp._builtin_eq, cmp._builtin_neq])
def test_eq_refuses_non_string_ids(fn):
    pf = PreparedField("f", [("a", 1.0), (7, NAN)])
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        fn(pf, {"value": 1.0})

    class S(str):
        pass

    with pytest.raises(TypeError, match="^Expected str, got S$"):
        fn(PreparedField("f", [(S("a"), 1.0)]), {"value": 1.0})
    assert fn(PreparedField("f", [(None, 2.0)]), {"value": 1.0}) == ({None} if fn is cmp._builtin_neq else set())


_LONG = type("N" * 300, (list,), {})


# The type as the interpreter names it: an extension type by its qualified
# name, a long name cut at 200 bytes.
@pytest.mark.parametrize("call, message", [
    (lambda: cmp._builtin_eq(PreparedField("f", [(np.array(["a"])[0], 1.0)]), {"value": 1.0}),
     "Expected str, got numpy.str_"),
    (lambda: cmp._builtin_neq(PreparedField("f", [(_LONG(), 1.0)]), {"value": 1.0}), "Expected str, got " + "N" * 200),
    (lambda: cmp._builtin_in_(field("a"), {"values": _LONG()}), "Expected list, got " + "N" * 200),
])
def test_wrong_type_messages(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "values, params, expected",
    [
        ([["x", "b"], ["ab"], [], "a", "ab", None, 3], {"values": ["a", "b"]}, [0, 3]),
        (["a", ["a"], "b"], {"value": "a"}, [0, 1]),
        (["", "a", []], {"values": [""]}, [0]),
        (["a"], {"values": []}, []),
        # a non-list value counts as one allowed value
        (["a", "b"], {"values": ("a", "b")}, []),
    ],
)
def test_in(values, params, expected):
    assert passing(cmp._builtin_in_, values, params) == expected


def test_in_param_errors():
    with pytest.raises(KeyError, match="values"):
        cmp._builtin_in_(field("a"), {"values": None, "value": "a"})
    with pytest.raises(KeyError, match="values"):
        cmp._builtin_in_(field("a"), {})

    class L(list):
        pass

    with pytest.raises(TypeError, match="^Expected list, got L$"):
        cmp._builtin_in_(field("a"), {"values": L(["a"])})


@pytest.mark.parametrize("name", ["gt", "gte", "lt", "lte", "eq", "neq"])
def test_missing_value_reported_even_for_empty_field(name):
    fn = getattr(cmp, "_builtin_" + name)
    with pytest.raises(KeyError, match="value"):
        fn(field(), {"field": "f"})
    assert fn(field(), {"value": 1.0}) == set()


@pytest.mark.parametrize("name", ["gt", "gte", "lt", "lte", "between"])
def test_ordered_errors(name):
    fn = getattr(cmp, "_builtin_" + name)
    params = {"low": 0.0, "high": 1.0} if name == "between" else {"value": 0.0}
    with pytest.raises(TypeError, match="not supported"):
        fn(field(1.0, None), params)
    bad = dict(params)
    bad[next(iter(bad))] = "1.0"
    with pytest.raises(TypeError):
        fn(field(1.0), bad)
    bad[next(iter(bad))] = 10**400
    with pytest.raises(OverflowError):
        fn(field(1.0), bad)


def test_between_looks_up_low_first():
    with pytest.raises(KeyError, match="low"):
        cmp._builtin_between(field(1.0), {})
    with pytest.raises(KeyError, match="high"):
        cmp._builtin_between(field(1.0), {"low": 0.0})


def test_pairs_and_result_ownership():
    # duplicate ids held once; any two-item iterable is a pair; lists too
    pf = PreparedField("f", [("a", 2.0), ["a", 3.0], iter(("b", 4.0))])
    out = cmp._builtin_gt(prepared_field=pf, params={"value": 1.0})
    assert out == {"a", "b"} and isinstance(out, set)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cmp._builtin_gt(PreparedField("f", [("a",)]), {"value": 1.0})
    with pytest.raises(ValueError, match="too many values to unpack"):
        cmp._builtin_gt(PreparedField("f", [("a", 1, 2)]), {"value": 1.0})
    with pytest.raises(AttributeError):
        cmp._builtin_gt(object(), {"value": 1.0})


from hypothesis import given, strategies as st  # noqa: E402

_values = st.lists(
    st.one_of(st.integers(-(2**60), 2**60), st.floats(allow_nan=True), st.booleans()), max_size=12
)


@given(_values, st.one_of(st.integers(-(2**60), 2**60), st.floats(allow_nan=True), st.booleans()))
def test_ordered_leaves_follow_python_comparison(values, threshold):
    pf = field(*values)
    t = float(threshold)
    for fn, op in ((cmp._builtin_gt, lambda v: v > t), (cmp._builtin_gte, lambda v: v >= t),
                   (cmp._builtin_lt, lambda v: v < t), (cmp._builtin_lte, lambda v: v <= t)):
        assert fn(pf, {"value": threshold}) == {sid for sid, v in pf.values if op(v)}
    assert cmp._builtin_between(pf, {"low": threshold, "high": 2**52}) == {
        sid for sid, v in pf.values if t <= v <= 2.0**52
    }


def test_in_survives_allowed_values_that_shrink_their_list():
    # An allowed value whose == empties the allowed list mid-search: the
    # search stops where the list now ends, as a Python loop over it would.
    allowed = []

    class Shrinker:
        def __eq__(self, other):
            allowed.clear()
            return False

        __hash__ = object.__hash__

    allowed.extend([Shrinker()] + [object() for _ in range(8)])
    assert cmp._builtin_in_(field([1, 2], ["x"]), {"values": allowed}) == set()
    assert allowed == []
