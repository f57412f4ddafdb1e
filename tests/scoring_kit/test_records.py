"""Check records, the check-plugin base and the shared pipeline settings."""

from __future__ import annotations

import dataclasses
import typing

import pytest

from tallowmere.functions import scoring_kit as sk
from tallowmere.functions.scoring_kit import BaseEvaluationConfig, CheckOutcome, EvaluationCheckPlugin

TIMING = ["small_elapsed_s", "small_time_s", "large_elapsed_s", "large_time_s", "median_us", "p99_us",
          "throughput_per_sec"]


def test_timing_keys_are_exactly_the_seven_and_immutable():
    assert sk._TIMING_EVIDENCE_KEYS == frozenset(TIMING)
    assert isinstance(sk._TIMING_EVIDENCE_KEYS, frozenset)


# ---------------------------------------------------------------- CheckOutcome

@pytest.mark.parametrize("a, b, equal", [
    # timing keys differ in value or presence: equal
    (("PASS", "", {"n": 3, "median_us": 1.0}), ("PASS", "", {"n": 3, "median_us": 9.0}), True),
    (("PASS", "", {"n": 3, "p99_us": 1.0, "throughput_per_sec": 5}), ("PASS", "", {"n": 3}), True),
    (("PASS", "", {k: 1 for k in TIMING}), ("PASS", "", {}), True),
    # details never count
    (("PASS", "fast", {"n": 3}), ("PASS", "slow", {"n": 3}), True),
    # other evidence differs: unequal
    (("PASS", "", {"n": 3}), ("PASS", "", {"n": 4}), False),
    (("PASS", "", {"n": 3}), ("PASS", "", {"n": 3, "rows": 1}), False),
    # status differs: unequal whatever the evidence
    (("PASS", "", {"n": 3}), ("FAIL", "", {"n": 3}), False),
])
def test_outcome_equality_ignores_timings_and_details(a, b, equal):
    x, y = CheckOutcome(*a), CheckOutcome(*b)
    assert (x == y) is equal and (y == x) is equal
    assert (x != y) is (not equal)
    if equal:
        assert hash(x) == hash(y)
        assert len({x, y}) == 1


def test_outcome_evidence_order_is_ignored_and_hash_is_the_status():
    x = CheckOutcome("PASS", evidence={"a": 1, "b": 2})
    y = CheckOutcome("PASS", evidence={"b": 2, "a": 1})
    assert x == y
    assert hash(x) == hash("PASS")


@pytest.mark.parametrize("other", [{"status": "PASS"}, "PASS", None, 3])
def test_outcome_against_other_types_is_unequal_without_error(other):
    x = CheckOutcome("PASS")
    assert (x == other) is False
    assert (x != other) is True


def test_outcome_extension_compares_and_status_difference_reads_no_evidence():
    Extended = dataclasses.make_dataclass("Extended", [("extra", int, dataclasses.field(default=0))],
                                          bases=(CheckOutcome,), eq=False)
    assert Extended("PASS", "", {"n": 1}, 5) == CheckOutcome("PASS", "x", {"n": 1, "median_us": 2})
    # Unequal statuses never reach the (broken) evidence.
    assert CheckOutcome("PASS", evidence=None) != CheckOutcome("FAIL", evidence=None)
    with pytest.raises(AttributeError):
        CheckOutcome("PASS", evidence=None) == CheckOutcome("PASS")  # noqa: B015


def test_methods_carry_over_to_a_class_that_names_them_as_python_methods_do():
    # An extension that compares more keeps the base's hash the usual way,
    # by naming the base's method in its own body.
    @dataclasses.dataclass(eq=False)
    class Stricter(CheckOutcome):
        run: int = 0
        __hash__ = CheckOutcome.__hash__

        def __eq__(self, other):
            return CheckOutcome.__eq__(self, other) and self.run == getattr(other, "run", 0)

    a, b = Stricter("PASS", run=1), Stricter("PASS", evidence={"median_us": 4}, run=1)
    assert a == b and a != Stricter("PASS", run=2)
    assert hash(a) == hash("PASS") and len({a, b}) == 1
    assert CheckOutcome.__eq__(CheckOutcome("PASS"), 3) is NotImplemented

    # So do the plugin base's methods, in a class that is not a plugin.
    class Borrowing:
        validate = EvaluationCheckPlugin.validate
        set_runtime_context = EvaluationCheckPlugin.set_runtime_context

    assert Borrowing().set_runtime_context(BaseEvaluationConfig(), cached_bars=[1]) is None
    with pytest.raises(RuntimeError, match="^EvaluationCheckPlugin.validate must be implemented"):
        Borrowing().validate(object(), {}, BaseEvaluationConfig())


def test_outcome_is_a_dataclass_with_fresh_defaults():
    a, b = CheckOutcome("PASS"), CheckOutcome(status="PASS")
    assert (a.details, a.evidence) == ("", {})
    a.evidence["n"] = 1
    assert b.evidence == {}
    assert [f.name for f in dataclasses.fields(CheckOutcome)] == ["status", "details", "evidence"]
    assert CheckOutcome("S", "d", {"k": 1}).evidence == {"k": 1}
    a.status = "FAIL"  # mutable
    assert a.status == "FAIL"
    assert CheckOutcome.__module__ == "tallowmere.functions.scoring_kit"


# ---------------------------------------------------------------- EvaluationCheckPlugin

def test_plugin_base_defaults():
    p = EvaluationCheckPlugin()
    assert (p.name, p.check_number, p.data_type, p.default_mode) == ("", 0, None, "mandatory")
    assert p.__dict__ == {}


class BodyCheck(EvaluationCheckPlugin):
    """The filtration pattern: attributes in the class body, base built without keywords."""
    name = "body_name"
    check_number = 7
    data_type = "signals"

    def __init__(self, **kw):
        super().__init__(**kw)


class KeywordCheck(EvaluationCheckPlugin):
    """The rotation pattern: attributes as keywords of the base construction."""

    def __init__(self):
        super().__init__(name="kw_name", check_number=3, data_type="trades", default_mode="informational")

    def validate(self, instance, synthetic_data, config):
        return CheckOutcome("PASS", evidence={"instance": instance, "T": config.T})


def test_plugin_definition_patterns():
    body = BodyCheck()
    assert (body.name, body.check_number, body.data_type, body.default_mode) == ("body_name", 7, "signals",
                                                                               "mandatory")
    assert body.__dict__ == {}
    kw = KeywordCheck()
    assert (kw.name, kw.check_number, kw.data_type, kw.default_mode) == ("kw_name", 3, "trades", "informational")
    assert kw.validate("x", None, BaseEvaluationConfig(T=5)) == CheckOutcome("PASS", evidence={"instance": "x",
                                                                                                "T": 5})


@pytest.mark.parametrize("kw, expected", [
    ({"name": "other"}, {"name": "other"}),
    ({"name": None, "check_number": None}, {}),  # None is the same as omitting
    ({"check_number": 0, "name": ""}, {"name": "", "check_number": 0}),  # falsy values are supplied
    ({"default_mode": "skip", "data_type": "bars"}, {"data_type": "bars", "default_mode": "skip"}),
])
def test_plugin_keywords_win_over_the_class_body(kw, expected):
    p = BodyCheck(**kw)
    assert p.__dict__ == expected
    assert BodyCheck.name == "body_name"
    for attr in ("name", "check_number", "data_type", "default_mode"):
        assert getattr(p, attr) == expected.get(attr, getattr(BodyCheck, attr))


@pytest.mark.parametrize("args, kwargs, message", [
    (("x",), {}, "EvaluationCheckPlugin.__init__() takes 1 positional argument but 2 were given"),
    (("x", 1), {}, "EvaluationCheckPlugin.__init__() takes 1 positional argument but 3 were given"),
    ((), {"mode": "x"}, "EvaluationCheckPlugin.__init__() got an unexpected keyword argument 'mode'"),
    ((), {"name": "ok", "title": "x"}, "EvaluationCheckPlugin.__init__() got an unexpected keyword argument 'title'"),
])
def test_plugin_refuses_positional_and_unknown_arguments_before_storing(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        EvaluationCheckPlugin(*args, **kwargs)
    assert str(err.value) == message
    p = EvaluationCheckPlugin.__new__(EvaluationCheckPlugin)
    with pytest.raises(TypeError):
        EvaluationCheckPlugin.__init__(p, *args, **kwargs)
    assert p.__dict__ == {}


def test_plugin_validate_is_abstract_and_runtime_context_is_a_no_op():
    p = BodyCheck()
    with pytest.raises(RuntimeError) as err:
        p.validate(object(), {}, BaseEvaluationConfig())
    assert str(err.value) == "EvaluationCheckPlugin.validate must be implemented by a concrete function-domain class"
    assert p.set_runtime_context(BaseEvaluationConfig()) is None
    assert p.set_runtime_context(BaseEvaluationConfig(), cached_bars={"a": 1}) is None
    assert p.set_runtime_context(config=None, cached_bars=None) is None
    assert p.__dict__ == {}


def test_plugin_override_of_runtime_context_keeps_what_it_is_given():
    class Contextual(BodyCheck):
        def set_runtime_context(self, config, cached_bars=None):
            self.config, self.cached_bars = config, cached_bars

    c = Contextual()
    cfg = BaseEvaluationConfig(seed=1)
    c.set_runtime_context(cfg, cached_bars=[1])
    assert (c.config, c.cached_bars) == (cfg, [1])


# ---------------------------------------------------------------- BaseEvaluationConfig

DEFAULTS = {"mode": None, "skip_checks": [], "info_checks": [], "speed_small_T": 50, "speed_small_N": 20,
            "speed_small_limit_s": 2.0, "speed_large_T": 200, "speed_large_N": 50, "speed_large_limit_s": 10.0,
            "T": 0, "seed": 42, "_progress_callback": None}


def test_config_defaults_fields_and_fresh_lists():
    a, b = BaseEvaluationConfig(), BaseEvaluationConfig()
    assert dataclasses.asdict(a) == DEFAULTS
    assert [f.name for f in dataclasses.fields(BaseEvaluationConfig)] == list(DEFAULTS)
    a.skip_checks.append(3)
    a.info_checks.append(4)
    assert b.skip_checks == [] and b.info_checks == []
    assert a != b


def test_config_positional_order_equality_and_extension():
    hook = print
    values = ["real", [1], [2], 5, 6, 0.5, 7, 8, 1.5, 100, 0, hook]
    cfg = BaseEvaluationConfig(*values)
    assert [getattr(cfg, f) for f in DEFAULTS] == values
    assert cfg == BaseEvaluationConfig(**dict(zip(DEFAULTS, values)))
    assert cfg != BaseEvaluationConfig(*values[:-1])

    @dataclasses.dataclass
    class RotationConfig(BaseEvaluationConfig):
        window: int = 20

    ext = RotationConfig(mode="mock", window=5)
    assert (ext.mode, ext.seed, ext.window) == ("mock", 42, 5)
    assert isinstance(ext, BaseEvaluationConfig)


@dataclasses.dataclass
class _PipelineConfig(BaseEvaluationConfig):
    window: int = 20


@pytest.mark.parametrize("cls, expected", [
    (CheckOutcome, {"status": str, "details": str, "evidence": dict[str, typing.Any]}),
    (BaseEvaluationConfig, {"mode": typing.Optional[str], "skip_checks": list[int],
                            "_progress_callback": typing.Optional[typing.Callable], "seed": int}),
    # A pipeline's own record, declared in a module with postponed annotations.
    (_PipelineConfig, {"mode": typing.Optional[str], "window": int}),
])
def test_record_annotations_resolve(cls, expected):
    # Config coercion and serialisers resolve the field types; their names
    # were not in the kit's namespace, so this was a NameError.
    hints = typing.get_type_hints(cls)
    assert {k: hints[k] for k in expected} == expected
