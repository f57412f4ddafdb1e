import itertools

import pytest

from tallowmere.functions.filtrations import combinators as comb

POOL = ["a", "b", "c", "d"]


@pytest.mark.parametrize("children", [[], None])
def test_no_children(children):
    out = comb._builtin_and_(POOL, None, children)
    assert out == set(POOL)
    assert comb._builtin_filtration(POOL, {}, children) == set(POOL)
    assert comb._builtin_filtration(POOL, {}) == set(POOL)
    with pytest.raises(ValueError, match="^NOT requires exactly one child$"):
        comb._builtin_not_(POOL, {}, children)
    assert comb._builtin_or_(POOL, {}, []) == set()
    with pytest.raises(TypeError):
        comb._builtin_or_(POOL, {}, None)


def test_identity_and_new_sets():
    child = {"a", "b"}
    assert comb._builtin_and_(POOL, {}, [child]) is child
    assert comb._builtin_filtration(POOL, {}, [child, {"c"}]) is child
    out = comb._builtin_or_(POOL, {}, [child])
    assert out == child and out is not child
    assert comb._builtin_and_([1, 2, 3, 4], {}, [{1, 2, 3}, {2, 3}, {3, 4}]) == {3}
    assert child == {"a", "b"}


def test_not_is_relative_to_pool():
    assert comb._builtin_not_([1, 2, 3], {}, [{2}]) == {1, 3}
    assert comb._builtin_not_([1, 2, 3], {}, [{2, 9}]) == {1, 3}
    assert comb._builtin_not_([], {}, [{2}]) == set()
    assert comb._builtin_and_([], {}, []) == set()


def test_de_morgan_over_all_subsets():
    subsets = [set(s) for r in range(len(POOL) + 1) for s in itertools.combinations(POOL, r)]
    for a, b in itertools.product(subsets, repeat=2):
        assert comb._builtin_not_(POOL, {}, [comb._builtin_and_(POOL, {}, [a, b])]) == comb._builtin_or_(
            POOL, {}, [comb._builtin_not_(POOL, {}, [a]), comb._builtin_not_(POOL, {}, [b])]
        )
        assert comb._builtin_not_(POOL, {}, [comb._builtin_or_(POOL, {}, [a, b])]) == comb._builtin_and_(
            POOL, {}, [comb._builtin_not_(POOL, {}, [a]), comb._builtin_not_(POOL, {}, [b])]
        )


def test_bad_children_and_arity():
    with pytest.raises(TypeError):
        comb._builtin_and_(POOL, {}, [{"a"}, ["a"]])
    with pytest.raises(TypeError):
        comb._builtin_and_(POOL, {})
    assert comb._builtin_or_(pool_keys=POOL, params=None, children_results=[{"a"}, {"b"}]) == {"a", "b"}
