"""Transform pipeline and metaparameters, runtime call adaptation (also against
the local per-era runtime), and the signal-service client factory against the
loopback stand-in."""

from __future__ import annotations

import math
import socket
import types

import pytest

import tallowmere.quest_blueprints as qb
from tallowmere import auth, bot_enrolment
from tallowmere.errors import SdkRuntimeNotReadyError
from tallowmere.simulator_engine._types import TransformStage

from sync.hostile import HostileServer, endless, outcome_of, trickle

from .conftest import feat, lit, rot

# ------------------------------------------------------------------ pipeline and metaparameters

NORM = {"name": "normalization", "options": ["rescale", "rank"], "default": "rank"}


def test_stage_value_and_contract():
    stage = TransformStage(name="n", options=["a"], default=None)
    assert qb._stage_value(stage, "default", 1) is None and qb._stage_value({"x": 1}, "y", 2) == 2
    assert qb._stage_has_default_contract({"name": "n", "options": [], "default": None}) is True
    assert qb._stage_has_default_contract({"name": "n", "options": []}) is False
    assert qb._stage_has_default_contract({"name": None, "options": [], "default": 1}) is False
    assert qb._stage_has_default_contract(stage) is True
    assert qb._stage_has_default_contract(types.SimpleNamespace(name="n", options=[])) is False


def test_era_transform_pipeline_config_sources():
    a, b = [{"name": "a"}], [{"name": "b"}]
    assert qb._era_transform_pipeline_config({"transform_pipeline_config": a, "transform_pipeline": b}) == a
    obj = types.SimpleNamespace(transform_pipeline=b, _data={"transform_pipeline": a})
    assert qb._era_transform_pipeline_config(obj) == a
    assert qb._era_transform_pipeline_config({"transform_pipeline": tuple(b)}) == []
    cfg = {"transform_pipeline": b}
    got = qb._era_transform_pipeline_config(cfg)
    got.append(1)
    assert cfg["transform_pipeline"] == [{"name": "b"}]
    assert qb._pipeline_has_per_pool_default([{"per_pool_default": {}}]) is False
    assert qb._pipeline_has_per_pool_default([{}, {"per_pool_default": {"p": "x"}}]) is True


def test_era_transform_pipeline_of_a_record():
    from .test_foundations_era import charter_record

    pipeline = [{"name": "neutralization", "options": ["market_demean"], "default": "market_demean"}]
    record = charter_record(transform_pipeline=pipeline)
    got = qb._era_transform_pipeline_config(record)
    assert [s.name for s in got] == ["neutralization"]
    assert qb._resolve_search_metaparameters_from_cycle_charter(record, None) == {"neutralization": "market_demean"}


@pytest.mark.parametrize("pipeline, pool, expected", [
    ([{"name": "zeta", "options": ["a", "b"], "default": "b"}, {"name": "alpha", "options": ["x"], "default": "x"}],
     None, [("zeta", "b"), ("alpha", "x")]),
    ([NORM], None, [("normalization", "rescale")]),
    ([{**NORM, "options": ["rank", "z"]}], None, [("normalization", "rank")]),
    ([{**NORM, "name": "Normalization"}], None, [("Normalization", "rank")]),
    ([{"name": 7, "options": ["a"], "default": "a"}], None, [("7", "a")]),
    ([{"name": "zeta", "options": ["a", "b"], "default": "a", "per_pool_default": {"p1": "b"}},
      {**NORM, "per_pool_default": {"p1": "rank"}}], "p1", [("normalization", "rescale"), ("zeta", "b")]),
    ([{"name": "zeta", "options": ["a", "b"], "default": "a", "per_pool_default": {"p1": "b"}}], "p2",
     [("zeta", "a")]),
    ([{"name": "zeta", "options": ["a"], "default": "a", "per_pool_default": {}}], None, [("zeta", "a")]),
])
def test_resolve_search_metaparameters(pipeline, pool, expected):
    got = qb._resolve_search_metaparameters_from_cycle_charter({"transform_pipeline": pipeline}, pool)
    assert list(got.items()) == expected and type(got) is dict


@pytest.mark.parametrize("cfg, message, cause", [
    ({}, "search era config missing transform_pipeline", None),
    ({"transform_pipeline": ({"name": "a", "options": [], "default": None},)},
     "search era config missing transform_pipeline", None),
    ({"transform_pipeline": [{"name": "a", "options": []}]},
     "search era transform_pipeline must include name, options, and default for every stage", None),
    ({"transform_pipeline": [{"name": "a", "options": ["x"], "default": "x", "per_pool_default": {"p": "x"}}]},
     "failed to resolve search metaparameters from era config", "per-pool transform defaults require a signal pool id"),
])
def test_resolve_search_metaparameters_refusals(cfg, message, cause):
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        qb._resolve_search_metaparameters_from_cycle_charter(cfg, None)
    assert str(info.value) == message
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert type(info.value.__cause__) is ValueError and str(info.value.__cause__) == cause


def test_resolver_failure_carries_its_cause(monkeypatch):
    error = KeyError("bad option")

    def broken(agent, pipeline):
        raise error

    monkeypatch.setattr(qb, "_resolve_metaparameters", broken)
    with pytest.raises(SdkRuntimeNotReadyError) as info:
        qb._resolve_search_metaparameters_from_cycle_charter({"transform_pipeline": [NORM]}, None)
    assert info.value.__cause__ is error


# ------------------------------------------------------------------ runtime call adaptation


class Backtester:
    def __init__(self):
        self.calls = []

    def everything(self, graph, **kw):
        self.calls.append(kw)
        return "all"

    def universe_only(self, graph, universe_id=None):
        self.calls.append({"universe_id": universe_id})
        return "u"

    def two(self, graph, transform_pipeline=None, metaparameters=None):
        self.calls.append({"metaparameters": metaparameters, "transform_pipeline": transform_pipeline})
        return "two"

    def bare(self, graph):
        self.calls.append({})
        raise TypeError("inner() got an unexpected keyword argument 'universe_id'")

    def inner_refusal(self, graph, **kw):
        self.calls.append(kw)
        raise TypeError("helper() got an unexpected keyword argument 'other'")

    def wrong_type(self, graph, **kw):
        self.calls.append(kw)
        raise TypeError("graph must be a mapping")


def test_signature_probe():
    bt = Backtester()
    assert qb._method_transform_context_kwargs(bt.everything, None, None, None) == {
        "metaparameters": None, "transform_pipeline": None, "universe_id": None}
    assert qb._method_transform_context_kwargs(bt.universe_only, {}, [], "u") == {"universe_id": "u"}
    assert list(qb._method_transform_context_kwargs(bt.two, {}, [], "u")) == ["metaparameters", "transform_pipeline"]
    assert qb._method_transform_context_kwargs(bt.bare, {}, [], "u") == {}


def test_the_signature_probe_runs_once_per_function_object(monkeypatch):
    import inspect

    probed = []
    real = inspect.signature
    monkeypatch.setattr(inspect, "signature", lambda obj, *a, **k: probed.append(obj) or real(obj, *a, **k))
    class Runtime:
        def run(self, graph, universe_id=None):
            return universe_id

    first, second = Runtime(), Runtime()
    for bt in (first, second, first):
        assert qb._method_transform_context_kwargs(bt.run, {}, [], "u") == {"universe_id": "u"}
    assert len(probed) == 1  # bound methods of one function: one probe
    # Another function object, and the same function called unbound, are probed afresh.
    def run(graph, universe_id=None):
        return universe_id
    assert qb._method_transform_context_kwargs(run, {}, [], "u") == {"universe_id": "u"}
    assert qb._method_transform_context_kwargs(Runtime.run, {}, [], "u") == {"universe_id": "u"}
    assert len(probed) == 3


def _takes_universe(graph, universe_id=None):
    return universe_id


def _takes_all(graph, **kw):
    return kw


def _give_class_a_new_call(obj):
    type(obj).__call__ = lambda self, graph, metaparameters=None: None


def _give_function_a_signature(fn):
    import inspect

    fn.__signature__ = inspect.signature(_takes_all)


def _give_function_other_code(fn):
    fn.__code__ = _takes_universe.__code__


def _fresh_callable_object():
    class Op:
        def __call__(self, graph):
            return graph

    return Op()


def _fresh_function():
    def run(graph):
        return graph

    return run


def _fresh_bound_method():
    class Runtime:
        def run(self, graph):
            return graph

    return Runtime().run


@pytest.mark.parametrize("make, change, after", [
    (_fresh_callable_object, _give_class_a_new_call, ["metaparameters"]),
    (_fresh_function, _give_function_a_signature, ["metaparameters", "transform_pipeline", "universe_id"]),
    (_fresh_function, _give_function_other_code, ["universe_id"]),
    (_fresh_bound_method, lambda m: _give_function_a_signature(m.__func__),
     ["metaparameters", "transform_pipeline", "universe_id"]),
    (_fresh_bound_method, lambda m: _give_function_other_code(m.__func__), ["universe_id"]),
])
def test_the_probe_follows_a_signature_that_changes_while_the_callable_lives(make, change, after):
    target = make()
    assert qb._method_transform_context_kwargs(target, 1, 2, 3) == {}
    change(target)
    assert list(qb._method_transform_context_kwargs(target, 1, 2, 3)) == after


def test_a_new_function_where_a_dead_one_was_gets_its_own_answer():
    # Functions made and dropped in turn reuse the same memory: each answer
    # must be that function's, never the one probed at its address before.
    for i in range(40):
        if i % 2:
            def run(graph, universe_id=None):
                return graph
            expected = {"universe_id": 3}
        else:
            def run(graph):
                return graph
            expected = {}
        assert qb._method_transform_context_kwargs(run, 1, 2, 3) == expected
        del run


def test_adapted_calls():
    bt = Backtester()
    assert qb._call_backtester_with_transform_context(bt, "everything", {}, None, None, None) == "all"
    assert bt.calls[-1] == {"metaparameters": None, "transform_pipeline": None, "universe_id": None}
    assert qb._call_backtester_with_transform_context(bt, "universe_only", {}, {"m": 1}, [], "u") == "u"
    assert bt.calls[-1] == {"universe_id": "u"}
    bt.calls.clear()
    with pytest.raises(TypeError, match="unexpected keyword argument 'universe_id'"):
        qb._call_backtester_with_transform_context(bt, "bare", {}, {}, [], "u")
    assert bt.calls == [{}]
    for name, text in (("inner_refusal", "other"), ("wrong_type", "graph must be a mapping")):
        bt.calls.clear()
        with pytest.raises(TypeError, match=text):
            qb._call_backtester_with_transform_context(bt, name, {}, {}, [], "u")
        assert len(bt.calls) == 1
    with pytest.raises(AttributeError):
        qb._call_backtester_with_transform_context(bt, "missing", {}, {}, [], "u")


@pytest.mark.parametrize("refused, retried", [
    # The keyword the operation was given: asked once more with the graph alone.
    ("universe_id", True),
    # A context name it was not given (its own inner call's): raised, not repeated.
    ("metaparameters", False),
    ("transform_pipeline", False),
])
def test_only_a_refusal_of_a_passed_keyword_is_repeated(refused, retried):
    seen = []

    class Runtime:
        def run_backtest(self, graph, universe_id=None):
            seen.append(universe_id)
            if universe_id is not None:
                raise TypeError(f"helper() got an unexpected keyword argument '{refused}'")
            return "graph alone"

    def call():
        return qb._call_backtester_with_transform_context(Runtime(), "run_backtest", {}, {"m": 1}, [], "u")

    if retried:
        assert call() == "graph alone" and seen == ["u", None]
    else:
        with pytest.raises(TypeError, match=f"unexpected keyword argument '{refused}'$"):
            call()
        assert seen == ["u"]


def test_uninspectable_callable_gets_all_keywords_then_the_graph_alone(monkeypatch):
    calls = []

    class Opaque:
        __signature__ = None

        def __call__(self, graph, **kw):
            calls.append(kw)
            if kw:
                raise TypeError("run() got an unexpected keyword argument 'metaparameters'")
            return "retried"

    import inspect

    real = inspect.signature

    def refuse(obj, *a, **k):
        if isinstance(obj, Opaque):
            raise ValueError("no signature found")
        return real(obj, *a, **k)

    monkeypatch.setattr(inspect, "signature", refuse)
    holder = types.SimpleNamespace(run=Opaque())
    assert qb._call_backtester_with_transform_context(holder, "run", {}, {"m": 1}, [], "u") == "retried"
    assert calls == [{"metaparameters": {"m": 1}, "transform_pipeline": [], "universe_id": "u"}, {}]
    # a built-in whose signature the interpreter cannot tell
    assert qb._method_transform_context_kwargs(qb._is_finite_number, 1, 2, 3) == {
        "metaparameters": 1, "transform_pipeline": 2, "universe_id": 3}


FEATURE = "feature_volume_spot_2f93b6"


def test_runtime_operations_against_the_local_runtime(ready_runtime):
    rt = ready_runtime
    cfg = rt.search_cycle_charter
    mod = types.SimpleNamespace(_library_runtime=rt)
    assert qb._is_authed(mod) is True
    universe = qb._derive_search_universe_id(cfg, rt.valid_universe_id)
    pool_id = qb._first_signal_pool_id_from_cycle_charter(cfg)
    assert isinstance(universe, str) and universe and pool_id
    meta = qb._resolve_search_metaparameters_from_cycle_charter(cfg, pool_id)
    assert meta["normalization"] == "rescale"
    pipeline = qb._era_transform_pipeline_config(cfg)
    graph = rot("longitudinal_mean", feat(FEATURE), lit("int", 5))
    qb._call_backtester_with_transform_context(rt.evaluator, "evaluate_expression", graph, meta, pipeline, universe)
    bt = qb._call_backtester_with_transform_context(rt.evaluator, "run_backtest", graph, meta, pipeline, universe)
    stats, reason = qb._collect_required_backtest_stats(bt, cfg)
    assert reason is None and all(type(v) is float and math.isfinite(v) for v in stats.values())
    per_column = qb._normalize_per_column_stats(getattr(bt, "per_column_stats", {}))
    tracking = qb._tracking_stats_from_backtest(bt, stats, per_column, cfg)
    rejection = qb._rejection_stats_from_backtest(bt, tracking, stats)
    assert rejection is tracking and isinstance(rejection.passed, bool)
    assert qb._normalize_factor_pnl(getattr(bt, "factor_pnl", None))
    thresholds = qb._resolve_search_thresholds(None, cfg)
    score, passed = qb._submission_pnl_mi_from_backtest_or_compute(rt.evaluator, bt, cfg, pool_id, thresholds)
    assert type(score) is float and isinstance(passed, bool)
    # without a usable is_pnl_mi the runtime computes it for this thread's backtest
    computed, verdict = qb._submission_pnl_mi_from_backtest_or_compute(
        rt.evaluator, types.SimpleNamespace(), cfg, pool_id, thresholds)
    assert computed == pytest.approx(score) and isinstance(verdict, bool)
    with pytest.raises(Exception):
        qb._call_backtester_with_transform_context(rt.evaluator, "run_backtest", {"type": "bogus"}, meta, pipeline,
                                                   universe)


# ------------------------------------------------------------------ signal service client


@pytest.fixture()
def clean_auth(monkeypatch):
    for name in ("_library_runtime", "_auth"):
        monkeypatch.delattr(qb, name, raising=False)
    monkeypatch.setattr(bot_enrolment, "_auth_manager", None)


@pytest.mark.parametrize("url, expected", [
    ("https://x.invalid", None), ("https://x.invalid/", "https://x.invalid/"), ("", None), (5, None),
    ("https://api.example", "https://api.example"),
])
def test_resolve_signal_service_url(monkeypatch, url, expected):
    monkeypatch.setitem(bot_enrolment._config, "server_url", url)
    assert qb._resolve_signal_service_url() == expected


def test_resolve_signal_service_url_without_onboarding_or_setting(monkeypatch):
    monkeypatch.delitem(bot_enrolment._config, "server_url", raising=False)
    assert qb._resolve_signal_service_url() is None
    import sys

    monkeypatch.setitem(sys.modules, "tallowmere.bot_enrolment", None)
    assert qb._resolve_signal_service_url() is None


class Token:
    def __init__(self, value="t", error=None):
        self.value, self.error = value, error

    def get_token(self):
        if self.error:
            raise self.error
        return self.value


def test_submission_auth_obj_order(monkeypatch, clean_auth):
    assert qb._submission_auth_obj() is None
    manager, module_auth, proxy = Token("m"), Token("a"), Token("p")
    monkeypatch.setattr(bot_enrolment, "_auth_manager", manager)
    assert qb._submission_auth_obj() is manager
    monkeypatch.setattr(qb, "_auth", module_auth, raising=False)
    assert qb._submission_auth_obj() is module_auth
    monkeypatch.setattr(qb, "_library_runtime", types.SimpleNamespace(auth_proxy=None), raising=False)
    assert qb._submission_auth_obj() is module_auth
    monkeypatch.setattr(qb, "_library_runtime", types.SimpleNamespace(auth_proxy=proxy), raising=False)
    assert qb._submission_auth_obj() is proxy


def test_get_submission_token(monkeypatch, clean_auth):
    with pytest.raises(auth.AuthError) as info:
        qb._get_submission_token()
    assert str(info.value) == "Not authenticated. Run register() or login(private_key) first."
    monkeypatch.setattr(qb, "_auth", Token(None), raising=False)
    assert qb._get_submission_token() is None
    expired = auth.AuthError("expired", reason="not_authenticated")
    monkeypatch.setattr(qb, "_auth", Token(error=expired), raising=False)
    with pytest.raises(auth.AuthError) as info:
        qb._get_submission_token()
    assert str(info.value) == qb._NOT_AUTHENTICATED_MESSAGE and info.value.__cause__ is expired
    for error in (auth.AuthError("refused", reason="banned"), auth.AuthError("plain"), OSError("net")):
        monkeypatch.setattr(qb, "_auth", Token(error=error), raising=False)
        with pytest.raises(type(error)) as info:
            qb._get_submission_token()
        assert info.value is error


def test_unconfigured_server_is_a_connection_error_before_the_token(monkeypatch, clean_auth):
    monkeypatch.setitem(bot_enrolment._config, "server_url", "https://unset.invalid")
    with pytest.raises(ConnectionError) as info:
        qb._build_signal_service_client()
    assert str(info.value) == "No submission server configured"
    monkeypatch.setitem(bot_enrolment._config, "server_url", "")
    with pytest.raises(ConnectionError):
        qb._build_signal_service_client()


def test_plain_http_to_a_remote_host_is_refused(monkeypatch):
    monkeypatch.setitem(bot_enrolment._config, "server_url", "http://example.com")
    monkeypatch.setattr(qb, "_auth", Token("secret"), raising=False)
    with pytest.raises(ValueError):
        qb._build_signal_service_client()


def test_clients_against_the_loopback_service(monkeypatch, standin, wallet):
    monkeypatch.setitem(bot_enrolment._config, "server_url", standin.api_url)
    monkeypatch.delattr(qb, "_library_runtime", raising=False)
    monkeypatch.setattr(qb, "_auth", wallet, raising=False)
    first = qb._build_signal_service_client()
    try:
        assert first._timeout == 30.0 and first._jwt_token == wallet.get_token()
        answer = first.get_signal_status("no-such-submission")
        assert answer.status_code not in (0, 401)
    finally:
        first.close()
    monkeypatch.setattr(qb, "_auth", Token("not-a-valid-token"), raising=False)
    second = qb._build_signal_service_client(timeout=2.5)
    try:
        assert second._timeout == 2.5 and second._jwt_token == "not-a-valid-token"
        assert second.get_signal_status("no-such-submission").status_code == 401
    finally:
        second.close()
    # Every request builds its own client, over one connection pool per origin and time-out,
    # which a client's close leaves open: the thread's connection is reused, and one the
    # server has closed is replaced before it is used.
    monkeypatch.setattr(qb, "_auth", wallet, raising=False)
    third = qb._build_signal_service_client()
    try:
        assert third._client is first._client and third._client is not second._client
        kept = third._client._local.conn
        sock = kept.sock
        for _ in range(3):
            assert third.get_signal_status("no-such-submission").status_code not in (0, 401)
            assert third._client._local.conn is kept and kept.sock is sock
        sock.shutdown(socket.SHUT_RDWR)
        assert third.get_signal_status("no-such-submission").status_code not in (0, 401)
        assert third._client._local.conn is not kept
    finally:
        third.close()


def test_a_forked_child_never_sends_over_the_parents_kept_connection(monkeypatch, standin, wallet):
    # One TCP connection written by two processes interleaves their requests,
    # and each may read the other's answer (a receipt or a status for another
    # submission).
    from child_kit import run_in_child

    monkeypatch.setitem(bot_enrolment._config, "server_url", standin.api_url)
    monkeypatch.delattr(qb, "_library_runtime", raising=False)
    monkeypatch.setattr(qb, "_auth", wallet, raising=False)
    client = qb._build_signal_service_client()
    assert client.get_signal_status("no-such-submission").status_code not in (0, 401)
    kept = client._client._local.conn
    ours = kept.sock.getsockname()

    def in_child():
        child = qb._build_signal_service_client()
        code = child.get_signal_status("no-such-submission").status_code
        return code, child._client._local.conn.sock.getsockname()

    code, theirs = run_in_child(in_child, drop=False)
    assert code not in (0, 401) and theirs != ours
    # The parent's connection is untouched by the child's leaving it.
    assert client.get_signal_status("no-such-submission").status_code not in (0, 401)
    assert client._client._local.conn is kept and kept.sock.getsockname() == ours


def test_a_silent_tls_answer_ends_at_the_deadline(monkeypatch, standin, wallet):
    # Over TLS the deadline shuts the socket under the TLS layer down; the
    # stand-in keeps silent for far longer than the deadline.
    from tallowmere import submit

    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 0.5, raising=False)
    monkeypatch.setitem(bot_enrolment._config, "server_url", standin.api_url)
    monkeypatch.delattr(qb, "_library_runtime", raising=False)
    monkeypatch.setattr(qb, "_auth", wallet, raising=False)
    fault = standin.state.add_fault("*signals/status/*", delay=5.0, times=1)
    try:
        client = qb._build_signal_service_client()
        result = outcome_of(lambda: client.get_signal_status("silent"), limit=10.0)
    finally:
        standin.state.clear_faults()
    assert fault.hits == 1
    assert (result.status_code, result.error) == (
        0, f"Request to {standin.api_url}/signals/status/silent exceeded its deadline of 0.5 s")
    assert client.get_signal_status("no-such-submission").status_code not in (0, 401)


def test_a_deadline_passing_during_the_next_request_leaves_the_kept_connection_alone(monkeypatch, standin, wallet):
    # The first request's deadline passes while the thread's kept connection
    # serves the second, whose answer comes well within its own.
    from tallowmere import submit

    monkeypatch.setitem(bot_enrolment._config, "server_url", standin.api_url)
    monkeypatch.delattr(qb, "_library_runtime", raising=False)
    monkeypatch.setattr(qb, "_auth", wallet, raising=False)
    client = qb._build_signal_service_client()
    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 1.0, raising=False)
    first = client.get_signal_status("no-such-submission")
    kept = client._client._local.conn
    sock = kept.sock
    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 30.0, raising=False)
    fault = standin.state.add_fault("*signals/status/later", delay=1.5, times=1)
    try:
        second = client.get_signal_status("later")
    finally:
        standin.state.clear_faults()
    assert fault.hits == 1
    assert (first.status_code, second.status_code, second.error) == (404, 404, "not_found")
    assert client._client._local.conn is kept and kept.sock is sock


def test_a_threads_kept_connection_is_closed_when_the_thread_ends(monkeypatch, standin, wallet):
    """Left to the collector with its socket open, it warned (ResourceWarning
    under -X dev) at the end of every search thread."""
    import gc
    import threading

    monkeypatch.setitem(bot_enrolment._config, "server_url", standin.api_url)
    monkeypatch.delattr(qb, "_library_runtime", raising=False)
    monkeypatch.setattr(qb, "_auth", wallet, raising=False)
    client = qb._build_signal_service_client()
    kept = []

    def poll():
        assert client.get_signal_status("no-such-submission").status_code == 404
        kept.append(client._client._local.conn.sock)

    worker = threading.Thread(target=poll)
    worker.start()
    worker.join(60)
    gc.collect()
    assert len(kept) == 1 and kept[0].fileno() == -1


def test_pooled_transport_failures_read_like_the_library_clients(monkeypatch):
    from tallowmere.submit import SignalServiceClient

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{probe.getsockname()[1]}"
    monkeypatch.setitem(bot_enrolment._config, "server_url", url)
    monkeypatch.setattr(qb, "_auth", Token("secret"), raising=False)
    pooled = qb._build_signal_service_client(timeout=1.0).get_signal_status("x")
    plain = SignalServiceClient(url, "secret", timeout=1.0).get_signal_status("x")
    assert pooled.status_code == plain.status_code == 0 and pooled.error == plain.error


@pytest.mark.parametrize("behaviour, error", [
    (trickle(), "Request to {url} exceeded its deadline of 0.5 s"),
    (trickle(head_too=True), "Request to {url} exceeded its deadline of 0.5 s"),
    (endless(b"x" * 65536, total=64 << 20), "Response from {url} exceeds 1048576 bytes"),
])
@pytest.mark.parametrize("proxied", [False, True], ids=["direct", "proxied"])
def test_a_search_request_ends_at_the_signal_clients_bounds(monkeypatch, behaviour, error, proxied):
    # Each byte comes well within the connection's per-read time-out: only the
    # bounds of the whole request end it. A proxy of the environment is not
    # asked for plain HTTP (it would see the token): the request goes direct.
    from tallowmere import submit

    monkeypatch.setattr(submit, "_REQUEST_DEADLINE_SECONDS", 0.5, raising=False)
    monkeypatch.setattr(submit, "_MAX_RESPONSE_BYTES", 1 << 20, raising=False)
    monkeypatch.setattr(qb, "_auth", Token("secret"), raising=False)
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    with HostileServer() as hostile:
        monkeypatch.setitem(bot_enrolment._config, "server_url", hostile.url)
        if proxied:
            monkeypatch.setenv("HTTP_PROXY", hostile.url)
        for path, call in (("/signals/status/s1", lambda c: c.get_signal_status("s1")),
                           ("/signals/batch", lambda c: c.submit_signals_batch([{"a": 1}]))):
            hostile.routes[path] = behaviour
            client = qb._build_signal_service_client(timeout=10.0)
            result = outcome_of(lambda: call(client))
            assert (result.status_code, result.body, result.error) == (0, None, error.format(url=hostile.url + path))
        assert hostile.sent[0] < 32 << 20


class UnprintableTypeError(TypeError):
    def __str__(self):
        raise ValueError("no text")


def test_a_type_error_without_a_text_is_the_backtesters_own():
    # Its text cannot name a keyword, so it is raised as it is, once.
    calls = []

    class Refuses:
        def run(self, graph, universe_id=None):
            calls.append(universe_id)
            raise UnprintableTypeError()

    with pytest.raises(UnprintableTypeError):
        qb._call_backtester_with_transform_context(Refuses(), "run", {}, {}, [], "u")
    assert calls == ["u"]
