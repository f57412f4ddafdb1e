"""random_weighted: set-up, disabling and capping messages, reproducible
draws, snapshot-driven weights, the generator protocol, and the fixture
era's vocabulary end to end."""

from __future__ import annotations

import collections.abc
import copy
import inspect
import json
import pickle
import random
from types import SimpleNamespace

import pytest

from tallowmere import quest_blueprints as qb

from .context_fixtures import rows, runtime_context, tracker  # noqa: F401  (fixture)

LOGGER = "tallowmere.quest_blueprints"


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def rot(name, schema=("data",), **extra):
    return dict({"name": name, "function_type": "rotation", "function_family": "fam", "function_subfamily": "sub",
                 "param_schema": list(schema)}, **extra)


VOCAB = {"functions": [rot("one"), rot("two", ["data", "data", {"name": "k", "type": "int", "default": 3}])],
         "features": [{"name": "f1"}, {"name": "f2"}, {"name": "f3"}]}


class Ctx:
    """The parts of a SearchContext a template reads."""

    def __init__(self, vocabulary=VOCAB, max_depth=4, analytics=None, cycle_charter=None, bt=None):
        self._vocabulary, self.max_depth, self.analytics = vocabulary, max_depth, analytics
        self._cycle_charter, self._backtester = cycle_charter, bt
        self.vocabulary_reads = 0

    @property
    def vocabulary(self):
        import copy

        self.vocabulary_reads += 1
        return copy.deepcopy(self._vocabulary)


def depth(node):
    if node["type"] != "rotation":
        return 1
    return 1 + max(depth(c) for c in node["children"] if c["type"] in ("rotation", "feature"))


def draws(gen, n):
    return [next(gen) for _ in range(n)]


def test_nothing_is_read_before_the_first_graph():
    ctx = Ctx()
    gen = qb.random_weighted(ctx)
    assert ctx.vocabulary_reads == 0
    next(gen)
    next(gen)
    assert ctx.vocabulary_reads == 1


def test_same_seed_same_graphs_and_full_trees():
    random.seed(5)
    first = draws(qb.random_weighted(Ctx()), 30)
    random.seed(5)
    assert draws(qb.random_weighted(Ctx()), 30) == first
    assert {depth(g) for g in first} == {2, 3, 4}
    for g in first:
        assert list(g) == ["type", "node", "children"] and g["type"] == "rotation"
        if g["node"] == "two":
            assert g["children"][-1] == {"type": "int", "node": 3} and len(g["children"]) == 3


@pytest.mark.parametrize("max_depth, expected", [
    (None, "random_weighted disabled: invalid max_depth None"),
    ("deep", "random_weighted disabled: invalid max_depth 'deep'"),
    (1, "random_weighted disabled: max_depth 1 cannot produce a rotation root"),
    (0, "random_weighted disabled: max_depth 0 cannot produce a rotation root"),
    (-2, "random_weighted disabled: max_depth -2 cannot produce a rotation root"),
    (True, "random_weighted disabled: max_depth 1 cannot produce a rotation root"),
])
def test_unusable_depths_disable_the_template(caplog, max_depth, expected):
    caplog.set_level("INFO", logger=LOGGER)
    assert list(qb.random_weighted(Ctx(max_depth=max_depth))) == []
    assert messages(caplog) == [expected]


@pytest.mark.parametrize("max_depth, depths", [(10, {2, 3, 4, 5, 6}), (3.7, {2, 3}), ("4", {2, 3, 4})])
def test_depth_conversion_and_cap(caplog, max_depth, depths):
    caplog.set_level("INFO", logger=LOGGER)
    random.seed(2)
    graphs = draws(qb.random_weighted(Ctx({"functions": [rot("one")], "features": [{"name": "f"}]},
                                          max_depth=max_depth)), 200)
    assert {depth(g) for g in graphs} == depths and messages(caplog) == []


def test_nothing_to_generate(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    vocab = {"functions": [rot("r", function_type="reduction")], "features": [{"name": ""}]}
    assert list(qb.random_weighted(Ctx(vocab))) == []
    assert messages(caplog)[-2:] == ["random_weighted disabled: no SIGNAL-safe rotation functions available",
                                     "random_weighted disabled: no valid features available"]


def test_node_budget_messages(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    vocab = {"functions": [rot("two", ["data", "data", {"name": "k", "type": "int", "default": 3}])],
             "features": [{"name": "f"}]}
    era = SimpleNamespace(max_node_count=4)
    assert len(draws(qb.random_weighted(Ctx(vocab, max_depth=6, cycle_charter=era)), 5)) == 5
    assert messages(caplog) == ["random_weighted capped max_depth from 6 to 2 to stay within node budget 4"]
    caplog.clear()
    # Each rotation fits alone; the widest data and config counts together do not.
    wide = {"functions": [rot("d2", ["data", "data"]), rot("c1", ["data", {"name": "k", "type": "int", "default": 3}])],
            "features": [{"name": "f"}]}
    assert list(qb.random_weighted(Ctx(wide, max_depth=6, cycle_charter=SimpleNamespace(max_node_count=3)))) == []
    assert messages(caplog) == ["random_weighted disabled: node budget 3 cannot produce a rotation root"]


def test_capped_depth_with_a_budget_for_depth_three(caplog):
    caplog.set_level("INFO", logger=LOGGER)
    vocab = {"functions": [rot("two", ["data", "data", {"name": "k", "type": "int", "default": 3}])],
             "features": [{"name": "f"}]}
    random.seed(9)
    graphs = draws(qb.random_weighted(Ctx(vocab, max_depth=6, cycle_charter=SimpleNamespace(max_node_count=12))), 50)
    assert {depth(g) for g in graphs} == {2, 3}
    assert messages(caplog) == ["random_weighted capped max_depth from 6 to 3 to stay within node budget 12"]


WINDOWED = rot("roll", ["data", {"name": "window", "type": "int", "min": 1, "max": 100}], stateful=True)


@pytest.mark.parametrize("functions, buffer, depths, logged", [
    # Each stateful node takes at least a 1-minute window, so a 2-minute
    # buffer holds two of them on a path: three levels at most.
    ([WINDOWED], 2, {2, 3}, ["random_weighted capped max_depth from 6 to 3 to stay within lookback budget 2"]),
    ([WINDOWED, rot("one")], 1, {2}, ["random_weighted capped max_depth from 6 to 2 to stay within lookback budget 1"]),
    ([WINDOWED], 6, {2, 3, 4, 5, 6}, []),  # one minute per level fits
    ([rot("one")], 1, {2, 3, 4, 5, 6}, []),  # no windows to add up
])
def test_a_buffer_shorter_than_the_depth_caps_the_depth(caplog, functions, buffer, depths, logged):
    caplog.set_level("INFO", logger=LOGGER)
    era = SimpleNamespace(buffer_duration_minutes=buffer)
    random.seed(3)
    graphs = draws(qb.random_weighted(Ctx({"functions": functions, "features": [{"name": "f"}]}, max_depth=6,
                                          cycle_charter=era)), 200)
    assert {depth(g) for g in graphs} == depths and messages(caplog) == logged


def test_windows_wider_than_the_buffer_leave_nothing_to_generate(caplog, monkeypatch):
    # A window limit rebound past the buffer: not even a rotation root fits.
    caplog.set_level("INFO", logger=LOGGER)
    monkeypatch.setattr(qb, "_random_weighted_window_limit", lambda ctx, depth: 1000)
    ctx = Ctx({"functions": [WINDOWED], "features": [{"name": "f"}]}, max_depth=6,
              cycle_charter=SimpleNamespace(buffer_duration_minutes=5))
    assert list(qb.random_weighted(ctx)) == []
    assert messages(caplog) == ["random_weighted disabled: lookback budget 5 cannot produce a rotation root"]


def test_weights_follow_the_snapshot_object(monkeypatch):
    calls = []
    original = qb._random_weighted_yield_maps

    def counting(*args):
        calls.append(args[0])
        return original(*args)

    monkeypatch.setattr(qb, "_random_weighted_yield_maps", counting)
    ctx = Ctx(analytics=SimpleNamespace(rows=[]))
    gen = qb.random_weighted(ctx)
    draws(gen, 5)
    assert len(calls) == 1
    ctx.analytics = SimpleNamespace(rows=[])  # equal, but another object
    draws(gen, 3)
    assert len(calls) == 2


def test_yield_shifts_the_draws():
    hot = SimpleNamespace(rows=[{"name": "one", "yield_rate": 1000.0}, {"name": "f3", "type": "feature",
                                                                          "yield_rate": 1000.0}])
    random.seed(4)
    graphs = draws(qb.random_weighted(Ctx(max_depth=2, analytics=hot)), 200)
    assert sum(g["node"] == "one" for g in graphs) > 190
    assert sum(c["node"] == "f3" for g in graphs for c in g["children"] if c["type"] == "feature") > 190


def test_generator_protocol():
    gen = qb.random_weighted(Ctx())
    assert isinstance(gen, collections.abc.Generator) and iter(gen) is gen
    assert not inspect.isgenerator(gen)
    random.seed(1)
    sent = [gen.send(None), gen.send("ignored")]
    random.seed(1)
    plain = qb.random_weighted(Ctx())
    assert draws(plain, 2) == sent
    gen.close()
    assert list(gen) == []
    with pytest.raises(KeyError):
        plain.throw(KeyError("stop"))
    with pytest.raises(StopIteration):
        next(plain)
    with pytest.raises(TypeError):
        qb.random_weighted()


def endless():
    while True:
        yield 1


def a_traceback():
    try:
        raise KeyError("tb")
    except KeyError as e:
        return e.__traceback__


@pytest.mark.parametrize("args, error", [
    ((5,), "^exceptions must be classes or instances deriving from BaseException, not int$"),
    (("stop",), "^exceptions must be classes or instances deriving from BaseException, not str$"),
    ((ValueError, ValueError("v"), "tb"), "^throw\\(\\) third argument must be a traceback object$"),
    ((ValueError("v"), ValueError("w")), "^instance exception may not have a separate value$"),
], ids=["int", "text", "traceback", "instance-and-value"])
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_refused_throw_leaves_the_generator_running(args, error):
    # Arguments that name nothing to raise are refused before anything is
    # thrown in, as a generator refuses them; the template goes on.
    for gen in (endless(), qb.random_weighted(Ctx())):
        next(gen)
        with pytest.raises(TypeError, match=error):
            gen.throw(*args)
        assert next(gen)


@pytest.mark.parametrize("exc", [StopIteration, StopIteration("thrown"), type("Sub", (StopIteration,), {})],
                         ids=["class", "instance", "subclass"])
def test_a_stop_iteration_thrown_between_graphs_is_a_failure(exc):
    # Between two items a StopIteration leaves the generator's body, so a
    # generator reports it as a RuntimeError; read as the end, a thrown-in
    # failure would pass for exhaustion. Before the first item, and after
    # the end, it is raised as it is.
    for make in (endless, lambda: qb.random_weighted(Ctx())):
        gen = make()
        next(gen)
        with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as info:
            gen.throw(exc)
        assert isinstance(info.value.__cause__, StopIteration)
        assert list(gen) == []
        with pytest.raises(StopIteration):
            make().throw(exc)
        gen.close()
        with pytest.raises(StopIteration):
            gen.throw(exc)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_thrown_exception_carries_the_traceback_given():
    tb = a_traceback()
    for gen in (endless(), qb.random_weighted(Ctx())):
        next(gen)
        with pytest.raises(ValueError, match="^v$") as info:
            gen.throw(ValueError, "v", tb)
        seen = info.value.__traceback__
        while seen is not None and seen is not tb:
            seen = seen.tb_next
        assert seen is tb
        assert list(gen) == []


class StopsOnSecondRead(Ctx):
    """A context whose analytics read raises StopIteration from the second graph on."""

    reads = 0

    @property
    def analytics(self):
        self.reads += 1
        if self.reads > 1:
            raise StopIteration("stale snapshot")
        return None

    @analytics.setter
    def analytics(self, value):
        pass


class RowsStop:
    @property
    def rows(self):
        raise StopIteration("rows")


@pytest.mark.parametrize("run", [
    lambda: draws(qb.random_weighted(StopsOnSecondRead()), 2),
    lambda: qb._random_weighted_analytics_stats(RowsStop()),
    lambda: draws(qb.random_weighted(Ctx(analytics=RowsStop())), 1),
], ids=["template step", "analytics walk", "walk under the template"])
def test_a_stop_iteration_inside_a_step_is_a_failure_not_the_end(run):
    # Read as the end, it made a failing template look exhausted (the worker
    # restarted it quietly) and cut the statistics short without a word.
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as info:
        run()
    assert isinstance(info.value.__cause__, StopIteration)


def test_a_template_that_failed_on_a_stop_iteration_stays_ended():
    gen = qb.random_weighted(StopsOnSecondRead())
    next(gen)
    with pytest.raises(RuntimeError):
        next(gen)
    assert list(gen) == []


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"])
@pytest.mark.parametrize("make", [lambda: qb.random_weighted(Ctx()),
                                  lambda: qb._random_weighted_analytics_entries(SimpleNamespace(rows=[]))],
                         ids=["generator", "analytics_walk"])
def test_a_walk_refuses_to_be_copied_as_a_generator_does(make, copier):
    # A copy would share the walk's position: stepping or closing one moves the other.
    walk = make()
    with pytest.raises(TypeError, match=f"^cannot pickle '{type(walk).__name__}' object$"):
        copier(walk)


def test_a_failing_set_up_ends_the_generator():
    gen = qb.random_weighted(Ctx({"functions": "x", "rotations": {"r": [{"name": "bad"}]}}))
    with pytest.raises(qb.VocabSchemaError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_a_rebound_builder_is_used(monkeypatch):
    monkeypatch.setattr(qb, "_build_random_signal_expression", lambda *a: {"type": "rotation", "node": "stub"})
    assert next(qb.random_weighted(Ctx()))["node"] == "stub"


# ------------------------------------------------------------------ the fixture era

def test_fixture_vocabulary_graphs_validate_and_evaluate(ready_runtime, tracker):
    ctx = runtime_context(ready_runtime, tracker, depth=6)
    report = qb.analyze_random_weighted(ctx)
    # The era offers every rotation the store builds; the template draws from
    # those it can write with literal defaults, uniformly while nothing is known.
    usable = set(report["function_weights"])
    offered = {e["name"] for e in qb._normalize_template_vocabulary(ready_runtime.vocabulary_raw)["functions"]
               if e["function_type"] == "rotation"}
    assert usable <= offered and len(usable) > 200
    assert {"latitudinal_rank", "longitudinal_zscore", "collection_rank", "numerical_neg"} <= usable
    assert all(w["cold_weight"] == pytest.approx(1 / len(usable)) for w in report["function_weights"].values())
    random.seed(21)
    graphs = draws(qb.random_weighted(ctx), 25)
    for g in graphs:
        ready_runtime.evaluator.dag_inspector.validate(g, "SIGNAL")
        ctx.evaluate(g)
    recorded = rows(tracker, "SELECT rejection_reason FROM signal_evaluations")
    assert len(recorded) == 25
    assert not {r[0] for r in recorded} & {"invalid_input", "unknown_function", "evaluate_expression_failed",
                                           "backtester_unavailable"}
    # A refreshed snapshot (another object) is picked up by a running generator.
    gen = qb.random_weighted(ctx)
    next(gen)
    before = ctx.analytics
    ctx.refresh_analytics()
    assert ctx.analytics is not before and ctx.analytics.total_evaluations == 25
    next(gen)


def node_count(node):
    return 1 + sum(node_count(c) for c in node.get("children", ()))


@pytest.mark.parametrize("max_depth, max_node_count, buffer", [
    (6, 1000, 20160),  # wide budget: the deepest, widest trees the fixture operators allow
    (6, 20, 240),      # the node budget caps the depth
    (6, 9, 60),        # a small budget and short windows per node
    (4, 12, 30),       # a shallower era
    (6, 1000, 30),     # a short buffer: the windows of a path must fit 30 minutes
    (6, 1000, 3),      # a buffer shorter than the depth: 1-minute windows, fewer levels
    (4, 50, 1),        # a 1-minute buffer: one window per path
])
def test_every_graph_passes_the_validator_for_the_era_limits(ready_runtime, max_depth, max_node_count, buffer):
    # The template's own node, depth and window budgets keep every graph it
    # draws inside what the era's validator accepts, whatever those limits.
    from tallowmere._runtime.library import _build_dag_inspector

    charter = SimpleNamespace(max_depth=max_depth, max_node_count=max_node_count, buffer_duration_minutes=buffer)
    inspector = _build_dag_inspector(ready_runtime.evaluator.registry, ready_runtime.vocabulary_raw, charter)
    ctx = Ctx(vocabulary=qb._normalize_template_vocabulary(ready_runtime.vocabulary_raw), max_depth=max_depth,
              cycle_charter=charter, bt=ready_runtime.evaluator)
    seen = 0
    for seed in (3, 17):
        random.seed(seed)
        for g in draws(qb.random_weighted(ctx), 150):
            assert node_count(g) <= max_node_count and depth(g) <= max_depth
            inspector.validate(g, "SIGNAL")
            seen += 1
    assert seen == 300


@pytest.mark.parametrize("max_node_count, buffer", [(1000, 20160), (15, 40)], ids=["wide", "tight"])
def test_each_rotation_alone_gives_graphs_the_validator_accepts(ready_runtime, max_node_count, buffer):
    # A vocabulary of one rotation and one feature builds that rotation's
    # deepest, widest trees, which draws over the whole vocabulary rarely
    # reach for any one rotation: each of them alone must still fit the
    # era's depth, node and look-back limits and its parameter checks.
    from tallowmere._runtime.library import _build_dag_inspector

    charter = SimpleNamespace(max_depth=6, max_node_count=max_node_count, buffer_duration_minutes=buffer)
    inspector = _build_dag_inspector(ready_runtime.evaluator.registry, ready_runtime.vocabulary_raw, charter)
    vocab = qb._normalize_template_vocabulary(ready_runtime.vocabulary_raw)
    usable = qb.analyze_random_weighted(
        Ctx(vocabulary=vocab, max_depth=6, cycle_charter=charter, bt=ready_runtime.evaluator))["function_weights"]
    assert len(usable) > 200
    refused = []
    for name in usable:
        alone = dict(vocab, functions=[f for f in vocab["functions"] if f.get("name") == name],
                     features=vocab["features"][:1])
        random.seed(7)
        graphs = draws(qb.random_weighted(Ctx(alone, 6, cycle_charter=charter, bt=ready_runtime.evaluator)), 4)
        for g in graphs:
            try:
                assert node_count(g) <= max_node_count and depth(g) <= 6
                inspector.validate(g, "SIGNAL")
            except Exception as e:  # noqa: BLE001  (every refusal is reported with its rotation)
                refused.append((name, type(e).__name__, str(e)[:200]))
                break
    assert refused == []


def test_documentation_and_reentry():
    assert qb.random_weighted.__doc__ == (
        "Built-in template: yield-weighted random expression sampling.\n\n"
        "Cold start (no history): uniform sampling.\n"
        "Warm phase: w_i = base_weight * (1 + yield_rate_i), normalized.\n"
        "Depth: uniformly random in [2, max_depth].")
    seen = []

    class Reentrant(Ctx):
        @property
        def analytics(self):
            # A step that asks its own generator for the next graph is refused.
            with pytest.raises(ValueError, match="generator already executing"):
                next(self.gen)
            with pytest.raises(ValueError, match="generator already executing"):
                self.gen.close()
            seen.append(True)
            return None

        @analytics.setter
        def analytics(self, value):
            pass

    ctx = Reentrant()
    ctx.gen = qb.random_weighted(ctx)
    assert next(ctx.gen)["type"] == "rotation" and seen == [True]
    assert next(ctx.gen)["type"] == "rotation"


def test_a_runaway_depth_ends_in_a_recursion_error():
    specs = {"one": {"data_params": [{}], "config_children": []}}
    with pytest.raises(RecursionError):
        qb._build_random_signal_expression(["one"], specs, [1.0], ["f"], [1.0], 10 ** 6)


def test_a_step_that_drops_the_generator_state_finishes_on_the_state_it_began(isolated):
    # A context whose vocabulary read deletes the generator's own state slot:
    # the step that runs keeps its state until it ends. In a child, since the
    # step used to read freed memory.
    done = isolated("""
        import tallowmere.quest_blueprints as qb

        class Ctx:
            max_depth, analytics = 4, None

            @property
            def vocabulary(self):
                del gen._native_state
                [bytearray(64) for _ in range(1000)]
                return {}

        gen = qb.random_weighted(Ctx())
        print(list(gen))
        try:
            next(gen)
        except TypeError as e:
            print(e)
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[]", "iterator object has no native state"]



# ------------------------------------------------------------------ across processes

def test_same_seed_same_graphs_in_every_process():
    # The snapshot's group keys are frozen sets, as the analytics engine makes
    # them; neither their order nor any other set's may reach the draws.
    from hash_seed_kit import outputs

    runs = outputs("""
        import random
        from types import SimpleNamespace
        import tallowmere.quest_blueprints as qb
        from tallowmere.quest_insights import StatsRow, WindowStats
        from hash_seed_kit import dump

        def rot(name, schema):
            return {"name": name, "function_type": "rotation", "function_family": "fam" + name[-1],
                    "function_subfamily": "sub", "param_schema": schema}

        vocab = {"functions": [rot(f"op{i}", ["data"] * (1 + i % 3) + [{"name": "k", "type": "int", "default": 4}])
                               for i in range(10)],
                 "features": [{"name": f"feat{i}"} for i in range(8)]}
        rows = [StatsRow(group_key=(frozenset(f"op{j}" for j in range(i, i + 4)),
                                    frozenset(f"feat{j}" for j in range(i % 5, i % 5 + 3))),
                         windows=[WindowStats(yield_rate=0.1 * i, evaluation_count=3 + i)], evaluation_count=3 + i)
                for i in range(7)]

        class Ctx:
            max_depth, _cycle_charter, _backtester = 5, None, None
            analytics = SimpleNamespace(rows=rows)
            vocabulary = property(lambda self: vocab)

        dump("weights", qb.analyze_random_weighted(Ctx()))
        random.seed(17)
        gen = qb.random_weighted(Ctx())
        dump("graphs", [next(gen) for _ in range(60)])
    """)
    assert runs[0] == runs[1] == runs[2]
    lines = dict(line.split(" ", 1) for line in runs[0].splitlines())
    roots = {dict(g)["node"] for g in json.loads(lines["graphs"])}
    assert len(roots) > 5 and dict(json.loads(lines["weights"]))["analytics_rows_seen"] == 7  # the warm phase
