"""Metaparameter resolution: tallowmere.rehearse_atoms.metaparameters and its fallback
tallowmere._rehearse_atoms, which share the resolution rules and differ where noted."""

from __future__ import annotations

import copy
import json
import os
import pickle
import subprocess
import sys
import textwrap
import types
from collections import OrderedDict

import pytest

import tallowmere
from tallowmere import _rehearse_atoms as fallback
from tallowmere.rehearse_atoms import errors
from tallowmere.rehearse_atoms import metaparameters as primary
from tallowmere.simulator_engine._types import TransformStage

from deep_kit import nested


@pytest.fixture(params=["primary", "fallback"])
def mod(request):
    return primary if request.param == "primary" else fallback


def pipeline():
    return [
        {"name": "winsorization", "options": ["clip_0_01", "clip_0_05"], "default": "clip_0_01"},
        {"name": "neutralization", "options": ["market_demean"], "default": None},
        {"name": "normalization", "options": ["rescale", "rank"], "default": "rescale"},
    ]


def per_pool_pipeline():
    stages = pipeline()
    stages[1]["per_pool_default"] = {"p1": "market_demean", "p2": None, "p3": "bogus"}
    return stages


DEFAULTS = [("winsorization", "clip_0_01"), ("neutralization", None), ("normalization", "rescale")]


def test_defaults_and_choices(mod):
    for agent in (None, {}):
        out = mod.resolve_metaparameters(agent, pipeline())
        assert type(out) is OrderedDict and list(out.items()) == DEFAULTS
        assert list(mod.resolve_metaparameters_for_pool(agent, pipeline(), "p").items()) == DEFAULTS
    agent = {"normalization": "rank", "winsorization": None}
    snapshot = json.dumps(agent), json.dumps(pipeline())
    out = mod.resolve_metaparameters(agent, pipeline())
    assert list(out.items()) == [("winsorization", None), ("neutralization", None), ("normalization", "rank")]
    assert (json.dumps(agent), json.dumps(pipeline())) == snapshot
    # a default outside the options is used unchanged; a stage without default resolves to None
    odd = [{"name": "a", "options": [], "default": "zz"}, {"name": "b", "options": ["x"]}]
    assert mod.resolve_metaparameters(None, odd) == OrderedDict(a="zz", b=None)


def test_stage_records_names_and_duplicates(mod):
    stages = [TransformStage(name="winsorization", options=["w1", "w2"], default="w1"),
              {"name": "x", "options": ["a"], "default": "a"},
              {"options": ["n1"], "default": "n1"},
              {"name": "x", "options": ["b"], "default": "b"}]
    out = mod.resolve_metaparameters({"winsorization": "w2"}, stages)
    assert list(out.items()) == [("winsorization", "w2"), ("x", "b"), (None, "n1")]
    assert list(mod._stage_map(stages).keys()) == ["winsorization", "x", None]
    assert mod._stage_map(stages)["x"] is stages[3]

    class Stage(dict):
        def get(self, key, default=None):
            return "via get" if key == "default" else super().get(key, default)

    assert mod.resolve_metaparameters(None, [Stage(name="s")]) == OrderedDict(s="via get")
    assert mod._stage_value({"k": None}, "k", 5) is None
    assert mod._stage_value(object(), "k", 5) == 5

    class Broken:
        @property
        def name(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        mod.resolve_metaparameters(None, [Broken()])


@pytest.mark.parametrize(
    "call",
    [
        lambda m, a, p: m.resolve_metaparameters(a, p),
        lambda m, a, p: m.resolve_metaparameters_for_pool(a, p, "p1"),
        lambda m, a, p: m.resolve_metaparameters_per_pool(a, p, ["p1"]),
    ],
    ids=["flat", "for_pool", "per_pool"],
)
def test_unknown_stage(mod, call):
    with pytest.raises(mod.MetaparameterError) as info:
        call(mod, {"winsorization": "clip_0_05", "scaling": "x"}, pipeline())
    e = info.value
    assert str(e) == ("Unknown stage name: 'scaling' not in transform_pipeline. Available stages: "
                      "['winsorization', 'neutralization', 'normalization']")
    assert e.code == mod.MetaparameterError.UNKNOWN_STAGE and e.pool_id is None
    assert isinstance(e, ValueError)


def test_invalid_option_messages(mod):
    with pytest.raises(mod.MetaparameterError) as info:
        mod.resolve_metaparameters({"normalization": 3}, pipeline())
    assert str(info.value) == "Invalid option '3' for stage 'normalization'. Valid options: ['rescale', 'rank']"
    assert info.value.code == mod.MetaparameterError.INVALID_OPTION and info.value.pool_id is None
    # options of another container kind are listed as a list
    tupled = [{"name": "s", "options": ("a", "b")}]
    with pytest.raises(mod.MetaparameterError, match=r"Valid options: \['a', 'b'\]"):
        mod.resolve_metaparameters({"s": "c"}, tupled)
    with pytest.raises(mod.MetaparameterError, match=r"Valid options: \[\]$"):
        mod.resolve_metaparameters({"s": "c"}, [{"name": "s"}])


DEEP = nested()


@pytest.mark.parametrize("call, shown", [
    (lambda m: m.resolve_metaparameters({"normalization": DEEP}, pipeline()),
     "Invalid option '<list nested too deeply to show>' for stage 'normalization'"),
    (lambda m: m.resolve_metaparameters_for_pool({"normalization": DEEP}, pipeline(), "p"),
     "Invalid option '<list nested too deeply to show>'"),
    (lambda m: m.resolve_metaparameters({"s": "c"}, [{"name": "s", "options": ["a", DEEP]}]),
     "Valid options: <list nested too deeply to show>"),
    (lambda m: m.resolve_metaparameters(None, [{"name": DEEP, "per_pool_default": {"p": "a"}}]),
     "per_pool_default on stage(s) <list nested too deeply to show>."),
], ids=["flat-choice", "pool-choice", "options", "per-pool-stage-name"])
def test_a_value_too_deep_to_print_is_still_refused(mod, call, shown):
    with pytest.raises(mod.MetaparameterError) as info:
        call(mod)
    assert shown in str(info.value)


def test_a_pool_id_too_deep_to_print_still_makes_the_fallback_error():
    err = fallback.MetaparameterError("m", pool_id=DEEP)
    assert str(err) == "m (pool_id=<list nested too deeply to show>)" and err.pool_id is DEEP


def test_check_order(mod):
    agent = {"normalization": "bogus", "scaling": "x"}
    with pytest.raises(mod.MetaparameterError) as flat:
        mod.resolve_metaparameters(agent, pipeline())
    assert flat.value.code == mod.MetaparameterError.INVALID_OPTION  # first in the agent's order
    with pytest.raises(mod.MetaparameterError) as pooled:
        mod.resolve_metaparameters_for_pool(agent, pipeline(), "p1")
    assert pooled.value.code == mod.MetaparameterError.UNKNOWN_STAGE  # all keys first
    # invalid options in pipeline order
    with pytest.raises(mod.MetaparameterError, match="stage 'winsorization'"):
        mod.resolve_metaparameters_for_pool({"normalization": "x", "winsorization": "y"}, pipeline(), "p")


def test_flat_refuses_per_pool_defaults_first(mod):
    stages = per_pool_pipeline() + [{"options": [], "per_pool_default": {"p": None}}]
    for agent in (None, {"scaling": 1}, {"normalization": "bogus"}):
        with pytest.raises(mod.MetaparameterError) as info:
            mod.resolve_metaparameters(agent, stages)
        e = info.value
        assert str(e).startswith("transform_pipeline has per_pool_default on stage(s) "
                                 "['neutralization', '<unknown>']. The flat resolve_metaparameters cannot "
                                 "handle per-pool defaults -- call resolve_metaparameters_for_pool(agent, "
                                 "transform_pipeline, pool_id) for ")
        assert e.code is None and e.pool_id is None
    for empty in ({}, None):
        stages = pipeline()
        stages[0]["per_pool_default"] = empty
        assert list(mod.resolve_metaparameters(None, stages).items()) == DEFAULTS


def test_per_pool_rules(mod):
    out = mod.resolve_metaparameters_per_pool(None, per_pool_pipeline(), ["p2", "p1", "other", "p2"])
    assert type(out) is OrderedDict and list(out) == ["p2", "p1", "other"]
    assert out["p1"]["neutralization"] == "market_demean"
    assert out["p2"]["neutralization"] is None
    assert out["other"]["neutralization"] is None  # the stage's default
    assert mod.resolve_metaparameters_per_pool(None, per_pool_pipeline(), []) == OrderedDict()
    # an agent choice wins over the per-pool default, None included
    won = mod.resolve_metaparameters_for_pool({"neutralization": None}, per_pool_pipeline(), "p1")
    assert won["neutralization"] is None
    covered = mod.resolve_metaparameters_for_pool({"neutralization": "market_demean"}, per_pool_pipeline(), "p3")
    assert covered["neutralization"] == "market_demean"
    # an invalid per-pool default raises only for a pool it applies to
    with pytest.raises(mod.MetaparameterError) as info:
        mod.resolve_metaparameters_per_pool(None, per_pool_pipeline(), ["p1", "p3"])
    e = info.value
    assert e.code == mod.MetaparameterError.INVALID_OPTION and e.pool_id == "p3"
    assert str(e).startswith("Invalid option 'bogus' for stage 'neutralization' in per_pool_default. "
                             "Valid options: ['market_demean']")


def test_canonicalize(mod):
    assert mod.canonicalize(None) == OrderedDict() and type(mod.canonicalize({})) is OrderedDict
    assert json.dumps(mod.canonicalize(None)) == "{}"
    per_pool = OrderedDict([("p2", {"z": 1, "a": 2}), ("p1", OrderedDict([("y", None), ("b", 3)]))])
    out = mod.canonicalize(per_pool)
    assert list(out) == ["p1", "p2"] and list(out["p2"]) == ["a", "z"] and type(out["p2"]) is OrderedDict
    other = OrderedDict([("p1", {"b": 3, "y": None}), ("p2", {"a": 2, "z": 1})])
    assert json.dumps(mod.canonicalize(other)) == json.dumps(out)
    mixed = {"b": {"z": 1, "a": 2}, "a": "x"}
    m = mod.canonicalize(mixed)
    assert list(m) == ["a", "b"] and list(m["b"]) == ["z", "a"] and m["b"] is mixed["b"]
    flat = {"normalization": "rank", "neutralization": None}
    assert list(mod.canonicalize(flat).items()) == [("neutralization", None), ("normalization", "rank")]
    with pytest.raises(TypeError):
        mod.canonicalize({None: 1, "a": 2})


def test_bad_pipelines_fail_with_host_errors(mod):
    with pytest.raises(TypeError):
        mod.resolve_metaparameters(None, None)
    with pytest.raises(TypeError):
        mod.resolve_metaparameters({"s": "a"}, [{"name": "s", "options": 5}])


def test_error_classes_are_distinct():
    assert primary.MetaparameterError is errors.MetaparameterError
    assert fallback.MetaparameterError is not errors.MetaparameterError
    assert not issubclass(fallback.MetaparameterError, errors.MetaparameterError)
    assert not issubclass(errors.MetaparameterError, fallback.MetaparameterError)
    with pytest.raises(fallback.MetaparameterError):
        try:
            fallback.resolve_metaparameters({"x": 1}, [])
        except errors.MetaparameterError:  # pragma: no cover - must not catch
            pytest.fail("the host's class caught the fallback's error")


# ---------------------------------------------------------------- where the two differ


def test_primary_validator():
    class Unread:
        def __iter__(self):
            raise AssertionError("pipeline read")

    assert primary.validate_metaparameters(None, Unread()) is None
    assert primary.validate_metaparameters({"neutralization": "market_demean"}, per_pool_pipeline()) is None
    with pytest.raises(errors.MetaparameterError) as info:
        primary.validate_metaparameters({"normalization": "bogus", "x": 1}, pipeline())
    assert info.value.code == "invalid_option"
    assert not hasattr(fallback, "validate_metaparameters")
    assert not hasattr(fallback, "_SIGNAL_EXCLUDED_TYPES")
    with pytest.raises(ImportError):
        exec("from tallowmere._rehearse_atoms import validate_metaparameters", {})


def test_pool_id_in_errors():
    choice = {"normalization": "bogus"}
    with pytest.raises(errors.MetaparameterError) as info:
        primary.resolve_metaparameters_per_pool(choice, pipeline(), ["pool-a"])
    assert str(info.value) == "Invalid option 'bogus' for stage 'normalization'. Valid options: ['rescale', 'rank']"
    assert info.value.pool_id == "pool-a" and info.value.code == "invalid_option"
    with pytest.raises(fallback.MetaparameterError) as info:
        fallback.resolve_metaparameters_per_pool(choice, pipeline(), ["pool-a"])
    assert str(info.value) == ("Invalid option 'bogus' for stage 'normalization'. Valid options: "
                               "['rescale', 'rank'] (pool_id=pool-a)")
    assert info.value.args == (str(info.value),) and info.value.pool_id == "pool-a"
    with pytest.raises(fallback.MetaparameterError) as info:
        fallback.resolve_metaparameters_for_pool(choice, pipeline(), None)
    assert str(info.value).endswith("['rescale', 'rank']") and info.value.pool_id is None


def test_per_pool_refusal_texts():
    tails = {}
    for mod in (primary, fallback):
        with pytest.raises(mod.MetaparameterError) as info:
            mod.resolve_metaparameters(None, per_pool_pipeline())
        tails[mod] = str(info.value).split("pool_id) for ", 1)[1]
    assert tails[primary] == ("single-pool resolution or resolve_metaparameters_per_pool(agent, "
                              "transform_pipeline, pool_ids) for per-pool resolution.")
    assert tails[fallback] == "selected-pool resolution."


def test_option_tests_differ():
    letters = [{"name": "s", "options": "abc", "default": "a"}]
    for mod in (primary, fallback):
        assert mod.resolve_metaparameters({"s": "b"}, letters)["s"] == "b"
    assert primary.resolve_metaparameters({"s": "ab"}, letters)["s"] == "ab"  # substring membership
    with pytest.raises(fallback.MetaparameterError) as info:
        fallback.resolve_metaparameters({"s": "ab"}, letters)
    assert str(info.value) == "Invalid option 'ab' for stage 's'. Valid options: ['a', 'b', 'c']"
    with pytest.raises(errors.MetaparameterError, match=r"Valid options: \['a', 'b', 'c'\]$"):
        primary.resolve_metaparameters({"s": "z"}, letters)
    # options present and None: a None choice reads them only in the fallback's per-pool resolver
    unset = [{"name": "s", "options": None}]
    for mod in (primary, fallback):
        assert mod.resolve_metaparameters({"s": None}, unset)["s"] is None
    assert primary.resolve_metaparameters_for_pool({"s": None}, unset, "p")["s"] is None
    with pytest.raises(TypeError):
        fallback.resolve_metaparameters_for_pool({"s": None}, unset, "p")
    # a one-shot iterator is listed once and then tested
    once = [{"name": "s", "options": iter(["x", "y"])}]
    assert fallback.resolve_metaparameters_for_pool({"s": "y"}, once, "p")["s"] == "y"


@pytest.mark.parametrize(
    "args,kwargs,text,code,pool_id",
    [
        (("plain",), {}, "plain", None, None),
        (("m", fallback.MetaparameterError.INVALID_OPTION, "pool"), {}, "m (pool_id=pool)", "invalid_option", "pool"),
        (("m",), {"pool_id": 0}, "m (pool_id=0)", None, 0),
        (("m",), {"pool_id": ""}, "m (pool_id=)", None, ""),
        ((), {"message": 42, "code": "unknown_stage"}, "42", "unknown_stage", None),
    ],
)
def test_fallback_error_construction(args, kwargs, text, code, pool_id):
    e = fallback.MetaparameterError(*args, **kwargs)
    assert str(e) == text and e.code == code and e.pool_id == pool_id and len(e.args) == 1
    assert isinstance(e, ValueError) and not hasattr(e, "message")
    if not args and pool_id is None:
        assert e.args == (42,)  # a message without pool id stays unconverted
    # A copy or a pickled error (one raised in a worker process) keeps its text
    # once, its code and its pool id; the suffix is not appended a second time.
    for again in (copy.copy(e), pickle.loads(pickle.dumps(e))):
        assert type(again) is fallback.MetaparameterError and again.args == e.args
        assert (again.code, again.pool_id) == (code, pool_id)
    assert fallback.MetaparameterError.__doc__ == "Metaparameter resolution failure with machine-readable code."
    assert (fallback.MetaparameterError.UNKNOWN_STAGE, fallback.MetaparameterError.INVALID_OPTION) == (
        "unknown_stage", "invalid_option")


def test_fallback_reaches_its_own_names(monkeypatch):
    seen = []
    monkeypatch.setattr(fallback, "_check_agent_against_pipeline", lambda agent, smap: seen.append(list(smap)))
    monkeypatch.setattr(fallback, "resolve_metaparameters_for_pool", lambda a, p, pool: f"resolved {pool}")
    assert fallback.resolve_metaparameters({"nope": 1}, pipeline())["winsorization"] == "clip_0_01"
    assert seen == [["winsorization", "neutralization", "normalization"]]
    assert fallback.resolve_metaparameters_per_pool(None, [], ["a"]) == OrderedDict(a="resolved a")
    assert list(vars(fallback))[-11:] == [
        "OrderedDict", "MetaparameterError", "_stage_value", "_stage_map", "_check_agent_against_pipeline",
        "resolve_metaparameters", "resolve_metaparameters_for_pool", "resolve_metaparameters_per_pool",
        "canonicalize", "is_signal_graph", "has_filtration_node"]


@pytest.mark.parametrize("module", ["tallowmere.rehearse_atoms.metaparameters", "tallowmere._rehearse_atoms"])
def test_a_rebinding_is_obeyed_after_the_module_function_is_gone(module):
    # The operations tell a rebinding from the module's own function by
    # identity. Before the fix the module's function was freed once its name
    # was rebound, and a new callable at the same address passed for it.
    code = textwrap.dedent(
        """
        import importlib, json, sys
        mod = importlib.import_module(sys.argv[1])
        old = id(mod._stage_value)
        mod._stage_value = None
        made = []  # kept, so that each try takes a new block
        for _ in range(10000):
            stand_in = "".replace  # a builtin method, the kind and size of the dropped function
            if id(stand_in) == old:
                break
            made.append(stand_in)
        mod._stage_value = stand_in
        try:
            mod.resolve_metaparameters(None, [{"name": "a", "default": 1}])
            print(json.dumps("own function ran"))
        except TypeError:
            print(json.dumps("rebinding ran"))
        """
    )
    package_root = os.path.dirname(os.path.dirname(tallowmere.__file__))
    done = subprocess.run([sys.executable, "-c", code, module], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": package_root})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == "rebinding ran"


def test_a_stage_mapping_that_is_not_a_dict_is_read_by_attribute(mod):
    # Only dicts are read by key: a read-only view of a stage has neither a
    # name nor a default as attributes, so it resolves as a nameless stage.
    view = types.MappingProxyType({"name": "s", "options": ["a"], "default": "a", "per_pool_default": {"p": "a"}})
    assert mod._stage_value(view, "name", "fallback") == "fallback"
    assert mod.resolve_metaparameters(None, [view]) == OrderedDict({None: None})
    assert mod.resolve_metaparameters_per_pool(None, [view], ["p"]) == OrderedDict(p=OrderedDict({None: None}))
    with pytest.raises(mod.MetaparameterError, match="^Unknown stage name: 's'"):
        mod.resolve_metaparameters({"s": "a"}, [view])


NAN = float("nan")


@pytest.mark.parametrize(
    "choice, accepted",
    [
        (NAN, True),                # the very option object: membership tests identity before equality
        (float("nan"), False),      # another NaN equals no option
        (1, True),                  # 1 == 1.0
        (True, True),               # True == 1.0
        ("1.0", False),             # no conversion of text
        (2.0, False),
    ],
    ids=["same-nan", "other-nan", "int-for-float", "bool-for-float", "text", "absent"],
)
def test_option_membership_is_the_containers_own(mod, choice, accepted):
    stages = [{"name": "s", "options": [NAN, 1.0], "default": 1.0}]
    calls = [lambda: mod.resolve_metaparameters({"s": choice}, stages),
             lambda: mod.resolve_metaparameters_for_pool({"s": choice}, stages, "p")]
    if mod is primary:
        calls.append(lambda: primary.validate_metaparameters({"s": choice}, stages))
    for call in calls:
        if accepted:
            out = call()
            assert out is None or out["s"] is choice  # stored as given, never converted
        else:
            with pytest.raises(mod.MetaparameterError) as info:
                call()
            assert info.value.code == mod.MetaparameterError.INVALID_OPTION
            assert f"Invalid option '{choice}' for stage 's'. Valid options: [nan, 1.0]" in str(info.value)
    # a per-pool default is tested the same way
    pooled = [{"name": "s", "options": [NAN, 1.0], "default": 1.0, "per_pool_default": {"p": choice}}]
    if accepted:
        assert mod.resolve_metaparameters_for_pool(None, pooled, "p")["s"] is choice
    else:
        with pytest.raises(mod.MetaparameterError, match="in per_pool_default"):
            mod.resolve_metaparameters_for_pool(None, pooled, "p")


def _shapes():
    return [
        ("tuple", lambda stages: tuple(stages)),
        ("generator", lambda stages: (s for s in stages)),
        ("list iterator", lambda stages: iter(stages)),
        ("map", lambda stages: map(lambda s: s, stages)),
    ]


@pytest.mark.parametrize("label,shape", _shapes(), ids=[s[0] for s in _shapes()])
def test_a_pipeline_of_any_iterable_shape_resolves_as_its_list(mod, label, shape):
    # The flat resolver walks the pipeline twice and the per-pool one once per
    # pool; a one-shot pipeline resolved to nothing, or only for the first pool.
    agent = {"normalization": "rank"}
    assert mod.resolve_metaparameters(agent, shape(pipeline())) == mod.resolve_metaparameters(agent, pipeline())
    assert list(mod.resolve_metaparameters(None, shape(pipeline())).items()) == DEFAULTS
    pools = ["p1", "p2", "p3"]
    expected = mod.resolve_metaparameters_per_pool(agent, pipeline(), pools)
    got = mod.resolve_metaparameters_per_pool(agent, shape(pipeline()), pools)
    assert got == expected and all(list(v.items()) for v in got.values())
    assert list(got["p3"]) == [name for name, _ in DEFAULTS]
    # refusals still see every stage of a one-shot pipeline
    with pytest.raises(mod.MetaparameterError, match="per_pool_default on stage"):
        mod.resolve_metaparameters(None, shape(per_pool_pipeline()))
    with pytest.raises(mod.MetaparameterError, match="Invalid option 'bogus'") as info:
        mod.resolve_metaparameters_per_pool(None, shape(per_pool_pipeline()), ["p1", "p2", "p3"])
    assert info.value.pool_id == "p3"


def test_pool_ids_of_any_iterable_shape(mod):
    expected = mod.resolve_metaparameters_per_pool(None, per_pool_pipeline(), ["p1", "p2"])
    for pools in (("p1", "p2"), (p for p in ["p1", "p2"]), iter(["p1", "p2", "p1"]), OrderedDict(p1=1, p2=2)):
        assert mod.resolve_metaparameters_per_pool(None, per_pool_pipeline(), pools) == expected
    assert mod.resolve_metaparameters_per_pool(None, per_pool_pipeline(), iter(())) == OrderedDict()
