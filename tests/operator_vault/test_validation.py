"""Parameter validation and defaults, schema shapes and window ranges."""

from __future__ import annotations

import inspect
import types

import pytest

from tallowmere.operator_vault import FunctionEntry, OperatorVault


def validate(schema, **kwargs):
    return OperatorVault()._validate_and_apply_defaults(FunctionEntry("op", "rotation", param_schema=schema), kwargs)


def test_result_is_a_new_mapping_with_unknown_keys_kept():
    given = {"window": 5, "N_alloc": 9, "extra": "x"}
    entry = FunctionEntry("op", "rotation", param_schema=[{"name": "window", "type": "int"}])
    out = OperatorVault()._validate_and_apply_defaults(entry, given)
    assert out == given and out is not given and given == {"window": 5, "N_alloc": 9, "extra": "x"}
    for schema in (None, [], {}):
        assert validate(schema, a=1) == {"a": 1}


def test_defaults_fill_in_and_are_checked():
    assert validate([{"name": "k", "type": "float", "default": 0.5}]) == {"k": 0.5}
    assert validate([{"name": "k", "type": "float", "default": None}]) == {"k": None}
    with pytest.raises(ValueError, match=r"^Parameter 'k' must be int, got float$"):
        validate([{"name": "k", "type": "int", "default": 1.5}])
    with pytest.raises(ValueError, match=r"^Missing required parameter 'k'$"):
        validate([{"name": "k", "type": "int", "required": False}])


@pytest.mark.parametrize("schema, kwargs, message", [
    ([{"name": "k", "type": "int", "default": 3}], {"k": None}, "Parameter 'k' must be int, got NoneType"),
    ([{"name": "k", "type": "int"}], {"k": True}, "Parameter 'k' must be int, got bool"),
    ([{"name": "k", "type": "float"}], {"k": True}, "Parameter 'k' must be float, got bool"),
    ([{"name": "k", "type": "float"}], {"k": "1"}, "Parameter 'k' must be float, got str"),
    ([{"name": "k", "type": "bool"}], {"k": 1}, "Parameter 'k' must be bool, got int"),
    ([{"name": "k", "type": "string"}], {"k": 1}, "Parameter 'k' must be string, got int"),
    ([{"name": "k", "type": "float"}], {"k": float("nan")}, "Parameter 'k' cannot be NaN or infinity"),
    ([{"name": "k", "type": "float", "min": 0, "max": 1}], {"k": float("-inf")},
     "Parameter 'k' cannot be NaN or infinity"),
    ([{"name": "k", "type": "int", "min": 2, "max": 1}], {"k": 0}, "Parameter 'k' value 0 below minimum 2"),
    ([{"name": "k", "type": "float", "max": 1}], {"k": 1.5}, "Parameter 'k' value 1.5 above maximum 1"),
    ([{"name": "k", "type": "string", "values": ["a", "b"]}], {"k": "c"},
     "Parameter 'k' value 'c' not in allowed values ['a', 'b']"),
    ([{"name": "", "type": "int"}, {"type": "int"}, {"name": "j", "type": "int"}, {"name": "k", "type": "bool"}],
     {"k": 0}, "Missing required parameter 'j'"),
])
def test_refusals(schema, kwargs, message):
    with pytest.raises(ValueError) as info:
        validate(schema, **kwargs)
    assert str(info.value) == message


def test_values_that_pass_unchanged():
    out = validate([{"name": "a", "type": "float", "min": 1, "max": 2}, {"name": "b", "type": "int", "min": 1},
                    {"name": "c", "type": "string"}, {"name": "d", "type": "bool"}, {"name": "e", "type": "odd"},
                    {"name": "f", "type": "int", "default": None}],
                   a=2, b=1, c="anything", d=False, e=[1], f=None)
    assert out == {"a": 2, "b": 1, "c": "anything", "d": False, "e": [1], "f": None}
    assert type(out["a"]) is int
    with pytest.raises(OverflowError):
        validate([{"name": "a", "type": "float"}], a=10 ** 400)



def test_schema_items_are_read_not_changed():
    class Loud(dict):  # a mapping of its own kind is read as the copy it gives
        def get(self, *a):
            raise AssertionError("read through its own get")

    schema = [{"name": "w", "type": "int", "default": 3, "min": 1}, Loud(name="s", type="string", values=["a"])]
    kept = [dict(item) for item in schema]
    assert validate(schema, s="a") == {"w": 3, "s": "a"}
    assert schema == kept and type(schema[1]) is Loud


@pytest.mark.parametrize("type_", ["data", "filtration", ["data", "float"]])
def test_data_inputs_are_not_parameters(type_):
    assert validate([{"name": "x", "type": type_}]) == {}
    assert validate([{"name": "x", "type": type_}], x="anything") == {"x": "anything"}


def test_schema_shapes():
    attr = types.SimpleNamespace(name="p", type="int", min=1, max=None, default=None)
    with_default = types.SimpleNamespace(name="q", type="float", has_default=True, default=None)
    unnamed = types.SimpleNamespace(name="", type="int")
    pairs = list(OperatorVault()._iter_param_constraints([{"name": "w", "type": "int", "min": 1}, attr,
                                                           with_default, unnamed, {"type": "int"}]))
    assert pairs == [("w", {"type": "int", "min": 1}), ("p", {"type": "int", "min": 1}),
                     ("q", {"type": "float", "default": None})]
    mapping = {"": {"type": "int"}, "b": {"type": "bool"}}
    assert list(OperatorVault()._iter_param_constraints(mapping)) == list(mapping.items())
    assert list(OperatorVault()._iter_param_constraints(None)) == []


def test_constraints_are_read_lazily():
    seen = []

    def items():
        for i in range(3):
            seen.append(i)
            yield {"name": f"p{i}", "type": "int"}

    it = OperatorVault()._iter_param_constraints(items())
    assert inspect.isgenerator(it)
    assert seen == [] and next(it) == ("p0", {"type": "int"}) and seen == [0]
    with pytest.raises(ValueError, match="Missing required parameter 'p0'"):
        validate(items())
    assert seen == [0, 0]  # the first failure ends the walk
    assert next(it) == ("p1", {"type": "int"}) and seen == [0, 0, 1]
    for schema in ({"w": {"type": "int"}}, None, [], [{"name": "w", "type": "int"}]):
        assert inspect.isgenerator(OperatorVault()._iter_param_constraints(schema))


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_constraint_reader_is_used(where):
    def reader(schema):
        yield "K", {"type": "int", "default": 1}

    if where == "subclass":
        class Upper(OperatorVault):
            def _iter_param_constraints(self, schema):
                return reader(schema)

        store = Upper()
    else:
        store = OperatorVault()
        store._iter_param_constraints = reader
    assert store._validate_and_apply_defaults(FunctionEntry("x", "rotation"), {}) == {"K": 1}


def test_window_range():
    s = OperatorVault()
    s.add(FunctionEntry("two", "rotation", stateful=True, param_schema={
        "window": {"type": "int", "min": 1, "max": 100}, "slow_window_len": {"type": "int", "min": 2, "max": 10080},
        "half_window": {"type": "int", "min": 1}, "k": {"type": "int", "min": 0, "max": 5}}))
    s.add(FunctionEntry("listed", "rotation", stateful=True,
                        param_schema=[{"name": "window", "type": "int", "min": 3, "max": 7}]))
    s.add(FunctionEntry("stateless", "rotation", param_schema={"window": {"type": "int", "min": 1, "max": 5}}))
    s.add(FunctionEntry("none", "rotation", stateful=True, param_schema={"window": {"type": "float", "min": 1,
                                                                                     "max": 5}}))
    assert s.get_window_range("two") == (1, 10080)
    assert s.get_window_range("listed") == (3, 7)
    assert s.get_window_range("stateless") is None and s.get_window_range("none") is None


# Instance creation walks a schema in place; a store whose constraint reader
# is replaced walks the reader's pairs. Both must give the same result or the
# same refusal.

class ThroughTheReader(OperatorVault):
    def _iter_param_constraints(self, schema):
        return OperatorVault._iter_param_constraints(self, schema)


def outcome(store, schema, kwargs):
    try:
        return store._validate_and_apply_defaults(FunctionEntry("op", "rotation", param_schema=schema), kwargs)
    except ValueError as err:
        return str(err)


class Own(dict):
    pass


PARAM = types.SimpleNamespace
WALK_CASES = [
    ([{"name": "w", "type": "int", "min": 1, "max": 5}], {"w": 6}),
    ([{"name": "w", "type": "int", "default": None}], {"w": None}),
    ([Own(name="w", type="float", default=2)], {}),
    ([Own(name="w", type="float", default=2)], {"w": float("nan")}),
    ([PARAM(name="w", type="int", min=2, max=None, default=None)], {}),
    ([PARAM(name="w", type="int", has_default=True, default=None)], {}),
    ([PARAM(name="w", type="int", min=2)], {"w": 1}),
    ([{"name": "", "type": "int"}, {"type": "int"}, PARAM(name=None)], {}),
    ({"w": {"type": "int", "default": 3}, "s": {"type": "string", "values": ("a",)}}, {"s": "b"}),
    ([{"name": "d", "type": "data"}, {"name": "f", "type": "filtration"}, {"name": "l", "type": ["x"]}], {}),
    ([{"name": "u", "type": "mystery"}], {}),
    ([{"name": "name", "type": "string", "default": "x"}], {}),
]


@pytest.mark.parametrize("schema, kwargs", WALK_CASES)
def test_the_in_place_walk_and_the_reader_agree(schema, kwargs):
    assert outcome(OperatorVault(), schema, kwargs) == outcome(ThroughTheReader(), schema, kwargs)


def test_the_walks_agree_on_every_catalog_parameter():
    from tallowmere.operator_vault import build_default_store

    catalog = build_default_store()
    fast, reader = catalog.with_shape(), ThroughTheReader()
    for name in catalog.list_all():
        schema = catalog.get_entry(name).param_schema
        for param in schema:
            if param["type"] in ("data", "filtration"):
                continue
            for value in (True, 1, 2.5, float("nan"), -10 ** 6, 10 ** 6, "x", None):
                kwargs = {param["name"]: value}
                assert outcome(fast, schema, kwargs) == outcome(reader, schema, kwargs), (name, kwargs)
        assert outcome(fast, schema, {}) == outcome(reader, schema, {}), name


class Made:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.mark.parametrize("shape", [
    lambda items: (i for i in items), lambda items: iter(items), lambda items: map(dict, items), tuple,
], ids=["generator", "list iterator", "map", "tuple"])
def test_a_registered_schema_of_any_iterable_shape_serves_every_instance(shape):
    # A one-shot schema served the first instance only: later ones got no
    # defaults and no range checks.
    schema = [{"name": "window", "type": "int", "default": 5, "min": 1, "max": 9},
              {"name": "mode", "type": "string", "default": "a", "values": ["a", "b"]}]
    store = OperatorVault()
    entry = FunctionEntry("op", "aggregation", factory=Made, stateful=True, param_schema=shape(schema))
    store.add(entry)
    assert store.get_entry("op") is entry and list(entry.param_schema) == schema
    for _ in range(3):
        assert store.create_instance("op").kwargs == {"window": 5, "mode": "a"}
        with pytest.raises(ValueError, match=r"^Parameter 'window' value 0 below minimum 1$"):
            store.create_instance("op", window=0)
        assert store.get_window_range("op") == (1, 9)
    # a refused entry is not registered and its schema is not read
    seen = []

    def items():
        seen.append(1)
        yield schema[0]

    with pytest.raises(ValueError, match="^status must be one of "):
        store.add(FunctionEntry("other", "aggregation", status="bogus", param_schema=items()))
    assert seen == [] and not store.has("other")
