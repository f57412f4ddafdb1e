"""The agent era view: public identifiers, the public pipeline, metaparameters
and the public era view."""

from __future__ import annotations

import copy
import hashlib
import types
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tallowmere import bot_facade as bf


def h6(text):
    return hashlib.sha256(text.encode()).hexdigest()[:6]


def opt(stage, option):
    return "mpopt_" + h6(f"{stage}:{option}")


def stage_id(stage):
    return "mp_" + h6(stage)


NEUT = "neutralization"
FN = "factor_neutralization"


class Record:
    """A stage given as a record with attributes."""

    def __init__(self, name, default=None, options=None, option_configs=None):
        self.name, self.default, self.options, self.option_configs = name, default, options, option_configs


# ---- identifiers and stage helpers ----------------------------------------

def test_identifiers_follow_the_digest_rule():
    assert bf._hash6("abc") == "ba7816"
    assert bf.public_stage_id("abc") == "mp_ba7816"
    assert bf.public_function_id("abc") == "rotation_ba7816"
    assert bf.public_option_id("a", "b") == "mpopt_6783a3"
    assert bf.public_function_id(None) == "rotation_" + h6("None")
    assert bf.public_stage_id(5) == "mp_" + h6("5")


@pytest.mark.parametrize("fn, args, expected", [
    (bf.public_stage_id, ("mp_ba7816",), "mp_ba7816"),
    (bf.public_stage_id, ("mp_ba781",), "mp_" + h6("mp_ba781")),      # 8 characters: hashed
    (bf.public_stage_id, ("mp_ba78166",), "mp_" + h6("mp_ba78166")),  # 10 characters: hashed
    (bf.public_option_id, ("any", "mpopt_zzzzzz"), "mpopt_zzzzzz"),  # passes whatever the stage
    (bf.public_function_id, ("rotation_zzzzzz",), "rotation_zzzzzz"),
])
def test_identifiers_pass_through_public_forms(fn, args, expected):
    assert fn(*args) == expected


def test_option_identifiers_are_scoped_to_their_stage():
    assert bf.public_option_id("winsorization", "market_demean") != bf.public_option_id("normalization",
                                                                                        "market_demean")


@pytest.mark.parametrize("stage, option, removed", [
    (NEUT, FN, True),
    (stage_id(NEUT), opt(NEUT, FN), True),
    (NEUT, opt(NEUT, FN), False),
    (stage_id(NEUT), FN, False),
    ("normalization", FN, False),
    ("Neutralization", FN, False),
])
def test_removed_option_rule(stage, option, removed):
    assert bf._is_public_removed_option(stage, option) is removed


def test_hash6_failures():
    with pytest.raises(AttributeError):
        bf._hash6(None)
    with pytest.raises(UnicodeEncodeError):
        bf._hash6("\ud800")
    with pytest.raises(UnicodeEncodeError):
        bf.public_stage_id("\ud800")


def test_transform_options_and_defaults():
    assert bf._public_transform_options(NEUT, [FN, "market_demean", 3]) == ["market_demean", "3"]
    assert bf._public_transform_options(NEUT, None) == [] == bf._public_transform_options(NEUT, [])
    assert bf._public_transform_options("winsorization", [FN, "x"]) == [FN, "x"]
    assert bf._public_transform_options("s", "ab") == ["a", "b"]  # text is taken character by character
    assert bf._public_transform_default(NEUT, FN, ["market_demean"]) == opt(NEUT, "market_demean")
    assert bf._public_transform_default(NEUT, FN, []) is None
    assert bf._public_transform_default(NEUT, None, ["x"]) is None
    assert bf._public_transform_default("s", "not_listed", ["x"]) == opt("s", "not_listed")
    with pytest.raises(TypeError):
        bf._public_transform_default(NEUT, FN, {"a"})  # a set has no element 0


def test_stage_get_and_stage_dict_read_every_shape():
    class ToDict:
        def to_dict(self):
            return {"name": "w", "extra": 1}

    class ToList(Record):
        def to_dict(self):
            return ["not", "a", "mapping"]

    assert bf._stage_get({}, "name", "d") == "d"
    assert bf._stage_get({"name": None}, "name", "d") is None
    assert bf._stage_get(object(), "name", "d") == "d"
    assert bf._stage_get(Record("n"), "name") == "n"
    assert bf._stage_dict({"name": "a", "x": 2}) == {"name": "a", "x": 2}
    assert bf._stage_dict(ToDict()) == {"name": "w", "extra": 1}
    configs = {"k": 1}
    d = bf._stage_dict(ToList("n", "o", ("o",), configs))
    assert d == {"name": "n", "default": "o", "options": ["o"], "option_configs": configs}
    assert d["option_configs"] is configs
    assert bf._stage_dict(object()) == {"name": None, "default": None, "options": [], "option_configs": {}}


def test_stage_errors_other_than_missing_attributes_propagate():
    class Broken:
        @property
        def name(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        bf._stage_get(Broken(), "name")
    with pytest.raises(KeyError):
        bf._stage_dict(Broken())


def test_pipeline_stage_index():
    assert bf._pipeline_stage_by_name(None) == {} == bf._pipeline_stage_by_name([])
    idx = bf._pipeline_stage_by_name([{"name": NEUT, "v": 1}, {"name": ""}, {"name": None}, {},
                                      {"name": "w"}, {"name": NEUT, "v": 2}])
    assert list(idx) == [NEUT, "w"] and idx[NEUT]["v"] == 2
    assert bf._pipeline_stage_by_name(["neutralization", "winsorization"]) == {}
    assert bf._pipeline_stage_by_name({"neutralization": {"name": NEUT}}) == {}
    with pytest.raises(TypeError):
        bf._pipeline_stage_by_name(5)


def test_module_tables():
    assert bf._V1_STAGE_NAMES == ("winsorization", "neutralization", "normalization")
    assert list(bf._ALLOWLIST_FIELD_BY_STAGE.items()) == [
        ("winsorization", "allowed_winsorization"), ("neutralization", "allowed_neutralization"),
        ("normalization", "allowed_normalization")]
    assert bf._PUBLIC_REMOVED_TRANSFORM_OPTIONS == frozenset({(NEUT, FN)})
    assert isinstance(bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS, frozenset)
    assert len(bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS) == 32


def test_removed_era_fields_are_exactly_the_internal_ones():
    # A misspelt entry would let the real field through to agents under its own name.
    assert bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS == {
        "aggregation_cleanup_mode", "allowed_neutralization", "allowed_normalization", "allowed_winsorization",
        "booksize", "cost_engines", "custom_stat_configs", "era_universe_mapping", "era_universes", "exchange_id",
        "exempt_features", "factor_model_version_ids", "feature_sharpe_transform_pipeline", "instrument_type",
        "is_weight", "liquidity_feature_hashes", "liquidity_features", "metaparameter_migration",
        "migration_source_era_ids", "objective_function_preset", "os_weight", "pnl_column_mapping", "pnl_engines",
        "pools", "redundancy_ranking_metric", "returns_feature_hash", "signal_shift", "strategy_shift",
        "strategy_useful_multiplier", "transform_options", "universe_rules", "useful_multiplier"}


# ---- public transform pipeline ----------------------------------------------

PIPELINE = [
    {"name": "winsorization", "default": "clip3", "options": ["clip3", "clip5"], "option_configs": {"clip3": {}}},
    {"name": NEUT, "default": FN, "options": [FN, "market_demean", "sector_demean"]},
    {"name": "normalization", "default": "zscore", "options": ["zscore", "rank"]},
]


def test_public_pipeline():
    out = bf.obfuscate_transform_pipeline(PIPELINE)
    assert out[1] == {"name": stage_id(NEUT), "default": opt(NEUT, "market_demean"),
                      "options": [opt(NEUT, "market_demean"), opt(NEUT, "sector_demean")]}
    assert [list(s) for s in out] == [["name", "default", "options"]] * 3
    assert bf.obfuscate_transform_pipeline(None) == [] == bf.obfuscate_transform_pipeline(())
    assert bf.obfuscate_transform_pipeline([{"name": 0}, {"name": ""}, {"name": 7}]) == [
        {"name": stage_id("7"), "default": None, "options": []}]
    assert bf.obfuscate_transform_pipeline([{"name": NEUT, "default": FN}]) == [
        {"name": stage_id(NEUT), "default": None, "options": []}]
    # two stages with one name stay two entries
    assert len(bf.obfuscate_transform_pipeline([{"name": "a"}, {"name": "a"}])) == 2
    # records read like mappings
    assert bf.obfuscate_transform_pipeline([Record(NEUT, "market_demean", ["market_demean"])]) == [
        {"name": stage_id(NEUT), "default": opt(NEUT, "market_demean"), "options": [opt(NEUT, "market_demean")]}]


def test_public_pipeline_is_idempotent_on_public_input():
    once = bf.obfuscate_transform_pipeline(PIPELINE)
    assert bf.obfuscate_transform_pipeline(once) == once


def test_public_defaults():
    assert bf.obfuscate_transform_defaults(None, PIPELINE) == {
        stage_id("winsorization"): opt("winsorization", "clip3"),
        stage_id(NEUT): opt(NEUT, "market_demean"),
        stage_id("normalization"): opt("normalization", "zscore")}
    # a non-empty mapping publishes only its own pairs
    assert bf.obfuscate_transform_defaults({"normalization": "rank"}, PIPELINE) == {
        stage_id("normalization"): opt("normalization", "rank")}
    assert bf.obfuscate_transform_defaults({"x": None, "": "a", "s": ""}, []) == {stage_id("s"): opt("s", "")}
    assert bf.obfuscate_transform_defaults({"other": "o"}, PIPELINE) == {stage_id("other"): opt("other", "o")}
    assert bf.obfuscate_transform_defaults({NEUT: FN}, []) == {}  # hidden, and no option remains
    assert bf.obfuscate_transform_defaults([("normalization", "rank")], PIPELINE) == {
        stage_id("normalization"): opt("normalization", "rank")}
    with pytest.raises(TypeError):
        bf.obfuscate_transform_defaults(5, PIPELINE)


def test_public_pipeline_options():
    options = {
        NEUT: [
            {"option_id": FN, "display_label": "Factor"},
            {"option_id": "market_demean", "display_label": "Market", "rotation_sequence": [
                "latitudinal_demean", {"name": "clip", "p": 1}, {"name": 3}, 4], "extra": [1]},
            "not a mapping",
            {"display_label": "No id", "rotation_sequence": ("a",)},
        ],
        "normalization": None,
    }
    before = copy.deepcopy(options)
    out = bf.obfuscate_pipeline_options(options)
    assert options == before
    entries = out[stage_id(NEUT)]
    assert len(entries) == 2
    first = entries[0]
    assert first["stage"] == stage_id(NEUT)
    assert first["option_id"] == first["display_label"] == opt(NEUT, "market_demean")
    assert first["rotation_sequence"] == [bf.public_function_id("latitudinal_demean"),
                                          {"name": bf.public_function_id("clip"), "p": 1}, {"name": 3}, 4]
    assert first["extra"] == [1] and first["extra"] is not options[NEUT][1]["extra"]
    assert entries[1]["option_id"] == opt(NEUT, "") and entries[1]["rotation_sequence"] == ("a",)
    assert list(entries[1]) == ["display_label", "rotation_sequence", "stage", "option_id"]
    assert out[stage_id("normalization")] == []
    for value in (None, [], "text"):
        assert bf.obfuscate_pipeline_options(value) == {}
    # the hidden pair in public form is skipped too; mixed forms are published
    public = {stage_id(NEUT): [{"option_id": opt(NEUT, FN)}, {"option_id": FN}]}
    assert [e["option_id"] for e in bf.obfuscate_pipeline_options(public)[stage_id(NEUT)]] == [
        bf.public_option_id(stage_id(NEUT), FN)]


def test_steps_and_option_configs():
    assert bf._obfuscate_step("abc") == "rotation_ba7816"
    assert bf._obfuscate_step(None) is None
    assert bf._obfuscate_step({"name": 3}) == {"name": 3}
    lst = [1, [2]]
    assert bf._obfuscate_step(lst) == lst and bf._obfuscate_step(lst) is not lst
    assert bf._obfuscate_option_config(None) == {} == bf._obfuscate_option_config([1])
    cfg = {"rotation": "abc", "name": "abc", "composite": ["abc", {"name": "abc"}], "k": {"x": 1}}
    assert bf._obfuscate_option_config(cfg) == {
        "rotation": "rotation_ba7816", "name": "rotation_ba7816",
        "composite": ["rotation_ba7816", {"name": "rotation_ba7816"}], "k": {"x": 1}}
    assert bf._obfuscate_option_config({"composite": ("abc",)}) == {"composite": ("abc",)}
    assert isinstance(bf._obfuscate_option_config(OrderedDict(a=1)), dict)


def test_allowed_options():
    empty = bf.obfuscate_allowed_transform_options({})
    assert empty == {stage_id("winsorization"): [], stage_id(NEUT): [], stage_id("normalization"): []}
    era = {"transform_pipeline": PIPELINE, "allowed_winsorization": ["clip5"], "allowed_neutralization": []}
    out = bf.obfuscate_allowed_transform_options(era)
    assert out[stage_id("winsorization")] == [opt("winsorization", "clip5")]
    assert out[stage_id(NEUT)] == [opt(NEUT, "market_demean"), opt(NEUT, "sector_demean")]  # from the pipeline
    assert out[stage_id("normalization")] == [opt("normalization", "zscore"), opt("normalization", "rank")]
    with pytest.raises(AttributeError):
        bf.obfuscate_allowed_transform_options([])


def test_a_repeated_stage_name_takes_the_later_stage():
    pipeline = [{"name": NEUT, "default": FN, "options": [FN, "a"]}, {"name": "w", "default": "x"},
                {"name": NEUT, "default": FN, "options": [FN, "b"]}]
    assert [s["options"] for s in bf.obfuscate_transform_pipeline(pipeline)] == [[opt(NEUT, "a")], [], [opt(NEUT, "b")]]
    defaults = bf.obfuscate_transform_defaults(None, pipeline)
    assert list(defaults.items()) == [(stage_id(NEUT), opt(NEUT, "b")), (stage_id("w"), opt("w", "x"))]
    assert bf.obfuscate_allowed_transform_options({"transform_pipeline": pipeline})[stage_id(NEUT)] == [opt(NEUT, "b")]


def test_arguments_are_never_changed():
    era = {"transform_pipeline": copy.deepcopy(PIPELINE), "transform_defaults": {NEUT: FN},
           "pipeline_options": {NEUT: [{"option_id": "x", "rotation_sequence": ["a"]}]},
           "allowed_neutralization": [FN, "x"], "pools": {"p": [1]}}
    before = copy.deepcopy(era)
    view = bf.obfuscate_public_era(era)
    assert era == before
    assert view["transform_pipeline"] is not era["transform_pipeline"]


def _containers(value, found=None):
    """Every list, dictionary and record reachable from `value`, by identity."""
    found = {} if found is None else found
    if isinstance(value, (str, bytes, int, float, type(None))) or id(value) in found:
        return found
    found[id(value)] = value
    if isinstance(value, dict):
        children = [*value.keys(), *value.values()]
    elif isinstance(value, (list, tuple, set, frozenset)):
        children = list(value)
    else:
        children = list(getattr(value, "__dict__", {}).values())
    for child in children:
        _containers(child, found)
    return found


def _snapshot(value):
    if isinstance(value, dict):
        return {k: _snapshot(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_snapshot(v) for v in value]
    if hasattr(value, "__dict__"):
        return (type(value).__name__, _snapshot(vars(value)))
    return value


class ToDictStage:
    def __init__(self, fields):
        self.fields = fields

    def to_dict(self):
        return self.fields


def _mixed_era():
    pipeline = [
        {"name": "winsorization", "default": "clip3", "options": ["clip3", "clip5"],
         "option_configs": {"clip3": {"bounds": [1, 2]}}},
        Record(NEUT, FN, [FN, "market_demean"], {"market_demean": {"w": [1]}}),
        ToDictStage({"name": "normalization", "default": "zscore", "options": ["zscore", "rank"], "x": [3]}),
    ]
    return {"transform_pipeline": pipeline, "transform_defaults": {"normalization": "rank"},
            "pipeline_options": {NEUT: [{"option_id": "market_demean", "extra": {"k": [1]},
                                         "rotation_sequence": ["demean", {"name": "clip", "p": [1]}, [5]]}]},
            "allowed_neutralization": [FN, "market_demean"], "limits": {"depth": [1]}, "pools": {"p": [1]}}


@pytest.mark.parametrize("call", [
    lambda era: bf.obfuscate_public_era(era),
    lambda era: bf.obfuscate_public_era(bf.obfuscate_public_era(era) | {"extra": era["limits"]}),
    lambda era: bf.obfuscate_transform_pipeline(era["transform_pipeline"]),
    lambda era: bf.obfuscate_transform_defaults(None, era["transform_pipeline"]),
    lambda era: bf.obfuscate_pipeline_options(era["pipeline_options"]),
    lambda era: bf.obfuscate_allowed_transform_options(era),
    lambda era: bf.metaparameter_schema(era["transform_pipeline"]),
    lambda era: bf._obfuscate_step(era["pipeline_options"][NEUT][0]["rotation_sequence"][1]),
    lambda era: bf._obfuscate_option_config({"composite": era["pipeline_options"][NEUT][0]["rotation_sequence"]}),
], ids=["view", "view-of-view", "pipeline", "defaults", "pipeline-options", "allowed", "schema", "step", "config"])
def test_results_share_no_container_with_their_input(call):
    # The caller may change what it gets back, and what it passed in, without one reaching the other.
    era = _mixed_era()
    before = _snapshot(era)
    result = call(era)
    assert _snapshot(era) == before
    shared = set(_containers(result)) & set(_containers(era))
    assert not shared, [_containers(era)[i] for i in shared]


def test_wrong_calls_are_type_errors():
    with pytest.raises(TypeError):
        bf.obfuscate_transform_defaults({})
    with pytest.raises(TypeError):
        bf.public_option_id(stage="a", opt="b")
    assert bf.public_option_id(stage="a", option="b") == "mpopt_6783a3"


# ---- metaparameters ------------------------------------------------------------

def test_schema():
    assert bf.metaparameter_schema(None) == {"stages": [], "defaults": {}}
    schema = bf.metaparameter_schema(PIPELINE + [{"name": "extra"}])
    assert list(schema) == ["stages", "defaults"]
    neut = schema["stages"][1]
    assert neut == {"id": stage_id(NEUT), "default": opt(NEUT, "market_demean"),
                    "options": [opt(NEUT, "market_demean"), opt(NEUT, "sector_demean")]}
    assert schema["stages"][3] == {"id": stage_id("extra"), "default": None, "options": []}
    assert stage_id("extra") not in schema["defaults"]
    # two stages with one name: one entry at the first place with the later stage's fields
    dup = bf.metaparameter_schema([{"name": "a", "options": ["x"]}, {"name": "b"}, {"name": "a", "options": ["y"]}])
    assert [s["id"] for s in dup["stages"]] == [stage_id("a"), stage_id("b")]
    assert dup["stages"][0]["options"] == [opt("a", "y")]


def test_metaparameters_round_trip_and_refusals():
    internal = {"normalization": "rank", NEUT: "market_demean", "not_a_stage": "x"}
    public = bf.obfuscate_metaparameters(internal, PIPELINE)
    assert public == {stage_id("normalization"): opt("normalization", "rank"),
                      stage_id(NEUT): opt(NEUT, "market_demean")}
    assert bf.decode_public_metaparameters(public, PIPELINE) == {"normalization": "rank", NEUT: "market_demean"}
    assert bf.obfuscate_metaparameters({"pool_a": {"normalization": "rank"}}, PIPELINE) == {}
    assert bf.obfuscate_metaparameters(None, PIPELINE) == {} == bf.decode_public_metaparameters({}, None)
    # the hidden option still decodes
    assert bf.decode_public_metaparameters({stage_id(NEUT): opt(NEUT, FN)}, PIPELINE) == {NEUT: FN}
    # an option already in public form and the option it was derived from share one identifier:
    # the schema lists it twice and it decodes to the later option
    clash = [{"name": "s", "options": [opt("s", "y"), "y"]}]
    assert bf.metaparameter_schema(clash)["stages"][0]["options"] == [opt("s", "y")] * 2
    assert bf.decode_public_metaparameters({stage_id("s"): opt("s", "y")}, clash) == {"s": "y"}
    reversed_clash = [{"name": "s", "options": ["y", opt("s", "y")]}]
    assert bf.decode_public_metaparameters({stage_id("s"): opt("s", "y")}, reversed_clash) == {"s": opt("s", "y")}


@pytest.mark.parametrize("selection, message", [
    ({NEUT: "x"}, "unknown metaparameter stage id 'neutralization'"),
    ({stage_id(NEUT): opt("normalization", "rank")},
     f"unknown option id '{opt('normalization', 'rank')}' for metaparameter stage '{stage_id(NEUT)}'"),
    ({stage_id(NEUT): None}, f"unknown option id 'None' for metaparameter stage '{stage_id(NEUT)}'"),
    ({stage_id(NEUT): "market_demean"}, "unknown option id 'market_demean'"),
])
def test_decode_refuses_unknown_identifiers(selection, message):
    with pytest.raises(ValueError) as info:
        bf.decode_public_metaparameters(selection, PIPELINE)
    assert str(info.value).startswith(message)


def test_decode_on_empty_pipeline_refuses_every_entry():
    with pytest.raises(ValueError, match="unknown metaparameter stage id"):
        bf.decode_public_metaparameters({"mp_000000": "mpopt_000000"}, [])


# ---- public era view -------------------------------------------------------------

def full_era():
    era = {f: {"secret": f} for f in bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS}
    era.update({"era_id": 3, "name": "era three", "transform_pipeline": copy.deepcopy(PIPELINE),
                "transform_defaults": {"normalization": "rank"},
                "pipeline_options": {NEUT: [{"option_id": "market_demean", "rotation_sequence": ["demean"]}]},
                "allowed_neutralization": [FN, "market_demean"], "limits": {"depth": [1, 2]}})
    return era


def test_public_view_removes_internal_fields_and_rewrites_the_pipeline():
    era = full_era()
    before = copy.deepcopy(era)
    view = bf.obfuscate_public_era(era)
    assert era == before
    assert not (set(view) & bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS)
    assert view["limits"] == era["limits"] and view["limits"] is not era["limits"]
    assert view["transform_pipeline"] == bf.obfuscate_transform_pipeline(PIPELINE)
    assert view["transform_defaults"] == {stage_id("normalization"): opt("normalization", "rank")}
    assert view["metaparameter_schema"] == bf.metaparameter_schema(PIPELINE)
    assert view["metaparameter_options"][stage_id(NEUT)] == [opt(NEUT, "market_demean")]
    assert view["pipeline_options"][stage_id(NEUT)][0]["rotation_sequence"] == [bf.public_function_id("demean")]
    keys = [k for k in era if k not in bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS]
    assert list(view) == keys + ["metaparameter_schema", "metaparameter_options"]
    # applied to its own result the view is unchanged
    assert bf.obfuscate_public_era(view) == view


def test_public_view_passes_on_an_error_raised_by_an_era_key():
    # Keys that hash like the removed fields; the first comparison made with one fails,
    # the later ones succeed: the failure must reach the caller as it was raised.
    armed, failed = [False], []

    class Key:
        def __init__(self, field):
            self.field = field

        def __hash__(self):
            return hash(self.field)

        def __eq__(self, other):
            if self is other or not armed[0]:
                return self is other
            if not failed:
                failed.append(self.field)
                raise LookupError("cannot compare " + self.field)
            return other == self.field

        def __deepcopy__(self, memo):
            return self

    era = {Key(f): 1 for f in sorted(bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS)}
    era["era_id"] = 1
    armed[0] = True
    with pytest.raises(LookupError, match="cannot compare"):
        bf.obfuscate_public_era(era)
    assert len(failed) == 1


@pytest.mark.parametrize("pipeline", [None, [], "missing"])
def test_public_view_without_pipeline(pipeline):
    era = {"era_id": 1} if pipeline == "missing" else {"era_id": 1, "transform_pipeline": pipeline}
    view = bf.obfuscate_public_era(era)
    assert view["transform_pipeline"] == []
    assert view["metaparameter_schema"] == {"stages": [], "defaults": {}}
    assert view["transform_defaults"] == {}
    assert "pipeline_options" not in view
    assert bf.obfuscate_public_era({"pipeline_options": None})["pipeline_options"] == {}


def test_already_public_pipeline_is_only_cleaned():
    public_neut = {"name": stage_id(NEUT), "default": opt(NEUT, FN),
                   "options": [opt(NEUT, FN), opt(NEUT, "m")], "option_configs": {"x": 1}}
    era = {"transform_pipeline": [public_neut, Record(stage_id("w"))],
           "transform_defaults": {NEUT: FN}}
    view = bf.obfuscate_public_era(era)
    assert view["transform_pipeline"] == [
        {"name": stage_id(NEUT), "default": opt(NEUT, "m"), "options": [opt(NEUT, "m")]},
        {"name": stage_id("w"), "default": None, "options": []}]
    assert view["transform_defaults"] == {NEUT: FN}  # internal defaults copied as they are
    assert "metaparameter_schema" not in view
    # mixed names: the full rewrite runs
    mixed = bf.obfuscate_public_era({"transform_pipeline": [{"name": "mp_x"}, {"name": "plain"}]})
    assert "metaparameter_schema" in mixed


def test_records_and_to_dict_stages_in_a_view():
    class Stage(Record):
        def to_dict(self):
            return {"name": self.name, "default": self.default, "options": list(self.options)}

    era = types.MappingProxyType({"transform_pipeline": [Stage("normalization", "rank", ["zscore", "rank"])]})
    view = bf.obfuscate_public_era(era)
    assert view["transform_pipeline"] == [{"name": stage_id("normalization"), "default": opt("normalization", "rank"),
                                           "options": [opt("normalization", "zscore"), opt("normalization", "rank")]}]


def test_shipped_era_names_give_distinct_identifiers():
    import yaml

    from tallowmere import cycle_charter

    data = yaml.safe_load((cycle_charter._ERAS_DIR / "era_1.yaml").read_text())
    pipeline = data["transform_pipeline"] + PIPELINE
    stages = {s["name"] for s in pipeline}
    assert len({bf.public_stage_id(s) for s in stages}) == len(stages)
    options = {(s["name"], o) for s in pipeline for o in s.get("options", [])}
    assert len({bf.public_option_id(s, o) for s, o in options}) == len(options)
    view = bf.obfuscate_public_era(data)
    assert view["metaparameter_schema"]["stages"]


# Names that are also keys of the view's own dictionaries cannot be told apart in its repr.
VIEW_KEYS = {"name", "default", "options", "id", "stages", "defaults"}
NAMES = st.text(alphabet="abcdefghijklmnopqrstuvwxyz_", min_size=1, max_size=12).filter(
    lambda s: not s.startswith("mp") and s not in VIEW_KEYS)


@st.composite
def eras(draw):
    names = draw(st.lists(NAMES, min_size=1, max_size=5, unique=True))
    pipeline = []
    for name in names:
        options = draw(st.lists(NAMES, min_size=0, max_size=5, unique=True))
        default = draw(st.sampled_from(options)) if options else None
        pipeline.append({"name": name, "default": default, "options": options})
    if draw(st.booleans()):
        pipeline.append({"name": NEUT, "default": FN, "options": [FN] + draw(st.lists(NAMES, max_size=3,
                                                                                       unique=True))})
    return {"era_id": 1, "transform_pipeline": pipeline, "pools": {"p": 1}}


@settings(max_examples=200, deadline=None)
@given(eras(), st.randoms(use_true_random=False))
def test_views_hide_internal_names_and_selections_round_trip(era, rnd):
    view = bf.obfuscate_public_era(era)
    internal = {s["name"] for s in era["transform_pipeline"]}
    internal |= {o for s in era["transform_pipeline"] for o in s["options"]}
    shown = repr({k: view[k] for k in ("transform_pipeline", "transform_defaults", "metaparameter_schema",
                                       "metaparameter_options")})
    for name in internal:
        assert f"'{name}'" not in shown
    selection = {}
    for s in era["transform_pipeline"]:
        visible = [o for o in s["options"] if not (s["name"] == NEUT and o == FN)]
        if visible:
            selection[s["name"]] = rnd.choice(visible)
    public = bf.obfuscate_metaparameters(selection, era["transform_pipeline"])
    assert bf.decode_public_metaparameters(public, era["transform_pipeline"]) == selection
    assert bf.obfuscate_public_era(view) == view


@pytest.fixture(scope="module")
def fixture_era(tmp_path_factory):
    import json

    from tallowmere._platform_standin import build_fixture_era

    out = tmp_path_factory.mktemp("era")
    build_fixture_era(out)
    return json.loads((out / "cycle_charter.json").read_text())


def test_fixture_era_names_give_distinct_identifiers(fixture_era):
    from tallowmere._operator_roster import OPERATOR_ROSTER

    stages = [s["name"] for s in fixture_era["transform_pipeline"]] + list(bf._V1_STAGE_NAMES)
    assert len({bf.public_stage_id(s) for s in stages}) == len(set(stages))
    options = {(s["name"], o) for s in fixture_era["transform_pipeline"] for o in s["options"]}
    assert len({bf.public_option_id(s, o) for s, o in options}) == len(options)
    functions = list(OPERATOR_ROSTER)
    assert len({bf.public_function_id(f) for f in functions}) == len(functions)


def test_fixture_era_as_mapping_and_as_record_give_one_view(fixture_era):
    from tallowmere.cycle_charter import CycleCharter

    record = CycleCharter.from_dict(fixture_era)
    mapping_view = bf.obfuscate_public_era(fixture_era)
    # the record's stages are records with attributes; a plain mapping of the record's fields reads them
    record_era = {f: getattr(record, f) for f in fixture_era}
    record_view = bf.obfuscate_public_era(record_era)
    assert record_view["transform_pipeline"] == mapping_view["transform_pipeline"]
    assert record_view["metaparameter_schema"] == mapping_view["metaparameter_schema"]
    assert bf.obfuscate_public_era(mapping_view) == mapping_view
    assert not set(mapping_view) & bf._PUBLIC_ONLY_REMOVED_ERA_FIELDS


@pytest.mark.parametrize("era, view_keys, stage_keys", [
    # a full rewrite appends the fields the input lacked, in the order it sets them
    ({"era_id": 1}, ["era_id", "transform_pipeline", "transform_defaults", "metaparameter_schema",
                     "metaparameter_options"], None),
    ({"pipeline_options": {}, "era_id": 1, "transform_defaults": {"normalization": "rank"}, "pools": []},
     ["pipeline_options", "era_id", "transform_defaults", "transform_pipeline", "metaparameter_schema",
      "metaparameter_options"], None),
    # a public stage keeps its own key order; keys it lacked come after it, "options" before "default"
    ({"transform_pipeline": [{"name": stage_id("w")}], "era_id": 1}, ["transform_pipeline", "era_id"],
     ["name", "options", "default"]),
    ({"transform_pipeline": [{"default": None, "option_configs": {}, "name": stage_id("w"), "options": []}]},
     ["transform_pipeline"], ["default", "name", "options"]),
])
def test_public_view_key_order(era, view_keys, stage_keys):
    view = bf.obfuscate_public_era(era)
    assert list(view) == view_keys
    if stage_keys is not None:
        assert [list(s) for s in view["transform_pipeline"]] == [stage_keys]
