"""The module-level calls: the authentication gate, the ledger resolution, the
era configuration candidates, the pool settings and the one engine per process."""

from __future__ import annotations

import json
import os
import sys
import types

import pytest

import tallowmere.quest_insights as qi
from tallowmere._platform_standin.fixture import fixture_cycle_charter
from tallowmere.auth import AuthError
from tallowmere.cycle_charter import CycleCharter
from tallowmere.quest_ledger import SearchTracker

from insights_kit import Handle, Token, onboarding_module, record

MESSAGE = "No wallet initialized. Call register() or login() first."
POOLS_MISSING = ("era config must contain non-empty pool configs under 'signal_pools'. Run search() once to sync era "
                 "config, or set bot_enrolment._config['cycle_charter'] before calling analytics.")


def charter():
    return fixture_cycle_charter(1, "u", 40, 5)


def write_charter(data_dir, value):
    with open(os.path.join(data_dir, "cycle_charter.json"), "w", encoding="utf-8") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))


# ---------------------------------------------------------------- authentication gate

@pytest.mark.parametrize("manager, search_auth, cause", [
    (None, "absent", None),            # no search module at all
    (None, None, None),                # a search module without _auth
    (object(), Token(), None),         # a manager without get_token; the search's is not tried
    (Token(RuntimeError("x")), None, RuntimeError),
    (Token(""), None, None),
    (Token(None), None, None),
])
def test_gate_refusals(monkeypatch, manager, search_auth, cause):
    if search_auth == "absent":
        monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", None)  # import fails
    else:
        search = types.ModuleType("tallowmere.quest_blueprints")
        if search_auth is not None:
            search._auth = search_auth
        monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", search)
    with pytest.raises(AuthError) as e:
        qi._require_registered_or_logged_in(onboarding_module(auth=manager))
    assert str(e.value) == MESSAGE
    assert (type(e.value.__cause__) if cause else e.value.__cause__) == (cause or None)


def test_gate_passes(monkeypatch):
    search = types.ModuleType("tallowmere.quest_blueprints")
    search._auth = Token()
    monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", search)
    assert qi._require_registered_or_logged_in(onboarding_module()) is None
    manager = Token()
    mod = onboarding_module(auth=manager)
    assert qi._auth_from_onboarding_or_search(mod) is manager
    qi._require_registered_or_logged_in(mod)
    qi._require_registered_or_logged_in(onboarding_mod=mod)
    assert manager.calls == 2 and search._auth.calls == 1


class OnceToken:
    """Hands out get_token on the first read only (a manager torn down while
    the gate looks at it): the gate must call what it found."""

    def __init__(self, token):
        self.token, self.reads = token, 0

    def __getattr__(self, name):
        if name != "get_token":
            raise AttributeError(name)
        self.reads += 1
        if self.reads > 1:
            raise AttributeError(name)
        return lambda: self.token


class FailingLookup:
    @property
    def get_token(self):
        raise RuntimeError("lookup")


@pytest.mark.parametrize("manager, outcome", [
    (OnceToken("tok"), None),             # passes: the method read once is the one called
    (OnceToken(""), AuthError),           # refused for its empty token, not for the second read
    (FailingLookup(), RuntimeError),      # a lookup error other than AttributeError propagates
])
def test_gate_reads_get_token_once(manager, outcome):
    mod = onboarding_module(auth=manager)
    if outcome is None:
        assert qi._require_registered_or_logged_in(mod) is None
    else:
        with pytest.raises(outcome) as e:
            qi._require_registered_or_logged_in(mod)
        if outcome is AuthError:
            assert str(e.value) == MESSAGE and e.value.__cause__ is None
    if isinstance(manager, OnceToken):
        assert manager.reads == 1


# ---------------------------------------------------------------- ledger resolution

def test_running_search_supplies_its_ledger(sqlite_ledger, search_module, tmp_path):
    idle = Handle(None)
    running = Handle(sqlite_ledger, cycle_charter=charter())
    search_module._active_handles.update([idle, running])
    tracker, pools = qi._resolve_tracker_and_pools(onboarding_module({}))
    assert tracker is sqlite_ledger and [p.name for p in pools] == ["core"]
    assert qi._active_search_handle() is running
    running._stopped = True
    assert qi._active_search_handle() is None
    with pytest.raises(OSError, match="needs a configured data directory"):
        qi._resolve_tracker_and_pools(onboarding_module({}))


def test_ledger_from_the_configured_directory(sqlite_only, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "data").mkdir()
    seen = []
    import tallowmere.identity as identity

    real = identity.resolve_identity_for_data_dir
    monkeypatch.setattr(identity, "resolve_identity_for_data_dir", lambda d: (seen.append(d), real(d))[1])
    t = qi._tracker_from_config({"data_dir": "~/data"})
    try:
        assert isinstance(t, SearchTracker) and t._data_dir == str(tmp_path / "data") == seen[0]
        assert t.current_identity is not None
    finally:
        t.close()
    monkeypatch.setattr(identity, "resolve_identity_for_data_dir", lambda d: (_ for _ in ()).throw(RuntimeError()))
    t = qi._tracker_from_config({"data_dir": str(tmp_path / "data")})
    assert t.current_identity is None
    t.close()


@pytest.mark.parametrize("config, message", [
    ({}, "Search analytics needs a configured data directory. Run tallowmere.configure(data_dir=...) or "
         "register()/login() first."),
    ({"data_dir": ""}, "Search analytics needs a configured data directory."),
    (types.SimpleNamespace(data_dir="/tmp"), "Search analytics needs a configured data directory."),
    ({"data_dir": "FILE"}, "Search analytics data directory does not exist: FILE. Run tallowmere.search(...) to "
                           "initialize local search data, or configure data_dir to an existing TallowMere data "
                           "directory."),
    # A database URL put where the directory belongs: its password is not shown.
    ({"data_dir": "postgresql://agent:s3cr3t@db.example/ledger"},
     "Search analytics data directory does not exist: postgresql://agent:***@db.example/ledger. Run"),
    ({"data_dir": "postgres://agent:p@ss/w@db/ledger"},
     "Search analytics data directory does not exist: postgres://agent:***@db/ledger. Run"),
    ({"data_dir": "postgresql://agent@db/ledger"},
     "Search analytics data directory does not exist: postgresql://agent@db/ledger. Run"),
    ({"data_dir": "postgresql://agent@/ledger?host=/tmp&password=s3cr3t"},
     "Search analytics data directory does not exist: postgresql://agent@/ledger?host=/tmp&password=***. Run"),
    ({"data_dir": "host=/tmp user=agent password='s3 cr3t' dbname=ledger"},
     "Search analytics data directory does not exist: host=/tmp user=agent password=*** dbname=ledger. Run"),
    ({"data_dir": " \tpostgresql://agent:s3cr3t@db/ledger"},
     "Search analytics data directory does not exist:  \tpostgresql://agent:***@db/ledger. Run"),
    ({"data_dir": "/srv/x://a:b@c"}, "Search analytics data directory does not exist: /srv/x://a:b@c. Run"),
    ({"data_dir": " /srv/x://a:b@c"}, "Search analytics data directory does not exist:  /srv/x://a:b@c. Run"),
    ({"data_dir": "/srv/mypassword=x"}, "Search analytics data directory does not exist: /srv/mypassword=x. Run"),
    # A bytes value is shown quoted, its password masked all the same.
    ({"data_dir": b"postgresql://agent:s3cr3t@db/ledger"},
     "Search analytics data directory does not exist: b'postgresql://agent:***@db/ledger'. Run"),
    ({"data_dir": b"password=s3cr3t host=db"},
     "Search analytics data directory does not exist: b'password=*** host=db'. Run"),
])
def test_ledger_resolution_errors(tmp_path, config, message):
    f = tmp_path / "plain-file"
    f.write_text("")
    if isinstance(config, dict) and config.get("data_dir") == "FILE":
        config = {"data_dir": str(f)}
        message = message.replace("FILE", str(f))
    with pytest.raises(OSError) as e:
        qi._tracker_from_config(config)
    assert str(e.value).startswith(message)


def test_table_of_loaded_modules_missing_search_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "tallowmere.quest_blueprints", None)
    assert qi._active_search_handle() is None


# ---------------------------------------------------------------- era configuration candidates

def test_candidate_order(data_dir, tmp_path):
    write_charter(data_dir, {"from": "file"})
    config = {"data_dir": data_dir}
    handle = Handle(None, cycle_charter={"cycle_charter": {"from": "handle"}})
    assert list(qi._candidate_cycle_charters(config, handle)) == [config, {"from": "file"}, {"from": "handle"}]
    keyed = {"era": None, "synced_cycle_charter": {"cycle_charter": {"n": 1}}, "cycle_charter": "text"}
    assert list(qi._candidate_cycle_charters(keyed)) == ["text", {"n": 1}, None, keyed, None]
    assert list(qi._candidate_cycle_charters(types.SimpleNamespace(data_dir=data_dir), None)) == []
    write_charter(data_dir, "[1, 2]")
    assert list(qi._candidate_cycle_charters({"data_dir": data_dir}))[-1] == [1, 2]


def test_candidates_are_lazy_and_an_error_ends_them():
    class Boom:
        @property
        def _cycle_charter(self):
            raise KeyError("handle")

    it = qi._candidate_cycle_charters(None, Boom())  # creating it computes nothing
    with pytest.raises(KeyError):
        next(it)
    assert list(it) == []

    class Unreadable:
        def to_dict(self):
            raise KeyError("charter")

    # An error at the first candidate ends the iteration too: the later ones are never offered.
    it = qi._candidate_cycle_charters({"cycle_charter": Unreadable(), "era": {"signal_pools": [{"name": "e"}]}})
    with pytest.raises(KeyError):
        next(it)
    assert list(it) == []


@pytest.mark.parametrize("step", [-1, -5, -2**40, 8, 2**40, 2**70, -2**70, 2.0, "1", None])
def test_candidates_with_a_step_out_of_range_are_ended(step):
    # The step is an ordinary attribute: one set outside the iterator's own
    # range ends it instead of naming a key outside the key table.
    it = qi._candidate_cycle_charters({"cycle_charter": {"n": 1}, "era": {"n": 2}})
    it._step = step
    assert list(it) == []


def test_synced_file(data_dir, tmp_path, monkeypatch):
    assert qi._load_cycle_charter_from_data_dir({"data_dir": data_dir}) is None
    assert qi._load_cycle_charter_from_data_dir({}) is None
    os.mkdir(os.path.join(data_dir, "cycle_charter.json"))
    assert qi._load_cycle_charter_from_data_dir({"data_dir": data_dir}) is None
    os.rmdir(os.path.join(data_dir, "cycle_charter.json"))
    monkeypatch.setenv("HOME", str(tmp_path))
    write_charter(data_dir, {"k": "ü"})
    assert qi._load_cycle_charter_from_data_dir({"data_dir": "~/data"}) == {"k": "ü"}
    path = os.path.join(data_dir, "cycle_charter.json")
    for content in (b"{not json", b"\xff\xfe"):
        with open(path, "wb") as f:
            f.write(content)
        with pytest.raises(ValueError) as e:
            qi._load_cycle_charter_from_data_dir({"data_dir": data_dir})
        assert str(e.value) == f"Search analytics could not read synced era config at {path}."
        assert isinstance(e.value.__cause__, (json.JSONDecodeError, UnicodeDecodeError))
    # A directory named like a database URL is quoted without its password.
    monkeypatch.chdir(tmp_path)
    os.makedirs("pg:/agent:s3cr3t@db")
    write_charter("pg:/agent:s3cr3t@db", "{not json")
    with pytest.raises(ValueError) as e:
        qi._load_cycle_charter_from_data_dir({"data_dir": "pg://agent:s3cr3t@db"})
    assert str(e.value) == "Search analytics could not read synced era config at pg://agent:***@db/cycle_charter.json."
    # An earlier candidate with pools means the broken file is never read.
    pools = qi._resolve_pool_configs({"data_dir": data_dir, "cycle_charter": {"signal_pools": [{"name": "a"}]}})
    assert [p.name for p in pools] == ["a"]
    with pytest.raises(ValueError, match="could not read synced era config"):
        qi._resolve_pool_configs({"data_dir": data_dir})


READ_ERROR = "Search analytics could not read synced era config at "


@pytest.mark.parametrize("content, expected", [
    # Unreadable: the message names the file, the parser's error is the cause.
    (b"", json.JSONDecodeError),
    (b'\xef\xbb\xbf{"signal_pools": [{"name": "bom"}]}', json.JSONDecodeError),  # utf-8, not utf-8-sig
    (b'{"signal_pools": [{"name": "a"}]} trailing', json.JSONDecodeError),
    (b"[" * 100_000, RecursionError),  # nesting past the parser's depth is unreadable too
    # Readable but without pools: the next candidate, then the missing-pools error.
    (b"null", POOLS_MISSING),
    (b'"text"', POOLS_MISSING),
    (b'[{"signal_pools": [{"name": "in a list"}]}]', POOLS_MISSING),
    (b'{"signal_pools": {}}', POOLS_MISSING),
    # Pools that are not pools: the entry's error, and no later candidate is tried.
    (b'{"signal_pools": [null]}', "era pool configs must expose name and is_correlation_threshold."),
    (b'{"signal_pools": "ab"}', "era pool configs must expose name and is_correlation_threshold."),
    (b'{"signal_pools": 5}', TypeError),
    # Wrapped the way _config may wrap it.
    (b'{"cycle_charter": {"signal_pools": [{"name": "w"}]}}', ["w"]),
])
def test_damaged_synced_file(data_dir, content, expected):
    with open(os.path.join(data_dir, "cycle_charter.json"), "wb") as f:
        f.write(content)
    path = os.path.join(data_dir, "cycle_charter.json")
    config = {"data_dir": data_dir}
    handle = Handle(None, cycle_charter={"signal_pools": [{"name": "from the handle"}]})
    if isinstance(expected, list):
        assert [p.name for p in qi._resolve_pool_configs(config)] == expected
    elif isinstance(expected, type) and issubclass(expected, (json.JSONDecodeError, RecursionError)):
        # The handle's era configuration comes after the file and is never reached.
        with pytest.raises(ValueError) as e:
            qi._resolve_pool_configs(config, handle)
        assert str(e.value) == f"{READ_ERROR}{path}." and isinstance(e.value.__cause__, expected)
    elif expected is TypeError:
        with pytest.raises(TypeError):
            qi._resolve_pool_configs(config, handle)
    elif expected == POOLS_MISSING:
        assert [p.name for p in qi._resolve_pool_configs(config, handle)] == ["from the handle"]
        with pytest.raises(ValueError) as e:
            qi._resolve_pool_configs(config)
        assert str(e.value) == POOLS_MISSING
    else:
        with pytest.raises(ValueError) as e:
            qi._resolve_pool_configs(config, handle)
        assert str(e.value) == expected


def test_data_dir_that_is_not_a_directory(sqlite_only, tmp_path):
    """A dangling link, or a link to a file, is no data directory; a link to one is."""
    (tmp_path / "file").write_text("")
    (tmp_path / "dir").mkdir()
    for name, target in (("dangling", "missing"), ("to-file", "file"), ("to-dir", "dir")):
        os.symlink(tmp_path / target, tmp_path / name)
    for name in ("dangling", "to-file"):
        with pytest.raises(OSError) as e:
            qi._tracker_from_config({"data_dir": str(tmp_path / name)})
        assert str(e.value).startswith(f"Search analytics data directory does not exist: {tmp_path / name}. Run")
    t = qi._tracker_from_config({"data_dir": str(tmp_path / "to-dir")})
    try:
        assert t._data_dir == str(tmp_path / "to-dir")
    finally:
        t.close()


# ---------------------------------------------------------------- pool settings

def test_readers():
    class D(dict):
        name = "attr"

    assert qi._get_attr_or_item({"a": 1}, "a") == 1 and qi._get_attr_or_item({}, "a") is None
    assert qi._get_attr_or_item(object(), "a", default=5) == 5 and qi._get_attr_or_item(D(), "name") is None
    inner = {"signal_pools": []}
    assert qi._unwrap_cycle_charter({"cycle_charter": inner}) is inner
    outer = {"cycle_charter": "x"}
    assert qi._unwrap_cycle_charter(outer) is outer and qi._unwrap_cycle_charter(None) is None
    odd = types.SimpleNamespace(to_dict="not callable")
    assert qi._unwrap_cycle_charter(odd) is odd
    assert qi._unwrap_cycle_charter(types.SimpleNamespace(to_dict=lambda: {"m": 1})) == {"m": 1}
    raw = [1, 2]
    assert qi._iter_pool_configs(raw) == raw and qi._iter_pool_configs(raw) is not raw
    assert qi._iter_pool_configs({"x": 1, "y": 2}) == [1, 2]


def test_pool_normalisation():
    got = qi._resolve_pool_configs({"cycle_charter": {"signal_pools": {
        "k1": {"is_correlation_threshold": 0.3}, "k2": {"name": "named"}}}})
    assert [vars(p) for p in got] == [
        {"name": "pool_0", "is_correlation_threshold": 0.3, "os_correlation_threshold": None},
        {"name": "named", "is_correlation_threshold": 0.4, "os_correlation_threshold": None}]
    p = qi._normalize_pool_config({"pool_id": "pid", "os_correlation_threshold": 0.25}, 0)
    assert vars(p) == {"name": "pid", "is_correlation_threshold": 0.25, "os_correlation_threshold": 0.25}
    assert qi._normalize_pool_config({"name": "", "pool_id": ""}, 3).name == "pool_3"
    assert qi._normalize_pool_config({"is_correlation_threshold": 0}, 0).is_correlation_threshold == 0
    named = types.SimpleNamespace(name="n", is_correlation_threshold=0.5)
    assert qi._normalize_pool_config(named, 0) is named
    by_id = qi._normalize_pool_config(types.SimpleNamespace(name=None, pool_id="q", is_correlation_threshold=0.5), 0)
    assert vars(by_id) == {"name": "q", "is_correlation_threshold": 0.5, "os_correlation_threshold": None}
    anonymous = types.SimpleNamespace(name=None, is_correlation_threshold=0.5)
    assert qi._normalize_pool_config(anonymous, 0) is anonymous
    with pytest.raises(ValueError) as e:
        qi._normalize_pool_config("text", 0)
    assert str(e.value) == "era pool configs must expose name and is_correlation_threshold."


def test_pool_candidates():
    for empty in (None, [], {}):
        with pytest.raises(ValueError) as e:
            qi._resolve_pool_configs({"cycle_charter": {"signal_pools": empty}})
        assert str(e.value) == POOLS_MISSING
    first = {"signal_pools": [{"name": "first"}]}
    assert [p.name for p in qi._resolve_pool_configs({"cycle_charter": first, "era": {"signal_pools": [1]}})] == [
        "first"]
    with pytest.raises(ValueError, match="must expose name"):
        qi._resolve_pool_configs({"cycle_charter": {"signal_pools": [{"name": "a"}, "b"]},
                                  "era": {"signal_pools": [{"name": "never"}]}})
    record_ = CycleCharter.from_dict(charter())
    got = qi._resolve_pool_configs({"cycle_charter": record_})
    assert [vars(p) for p in got] == [{"name": "core", "is_correlation_threshold": 0.7, "os_correlation_threshold": 0.7}]
    objects = {"signal_pools": list(record_.signal_pools)}
    assert qi._resolve_pool_configs({"cycle_charter": objects})[0] is record_.signal_pools[0]


# ---------------------------------------------------------------- module-level calls

def test_module_calls_end_to_end(ledger_backend, onboarding, data_dir, clock):
    writer = SearchTracker(data_dir)
    try:
        record(writer, ["ts_mean", "cs_rank"], passed=True, era_id=4)
        record(writer, ["ts_mean", "cs_rank"], passed=False, era_id=4)
    finally:
        writer.close()
    write_charter(data_dir, charter())
    stats = qi.get_search_stats(min_sample_size=0)
    engine = qi._singleton
    assert isinstance(engine, qi.QuestInsights) and qi._get_or_init() is engine
    assert stats.total_evaluations == 2 and engine._pool_configs[0].name == "core"
    assert qi.get_available_eras() == [4] and qi.get_available_universes() == ["u1"]
    assert qi.get_available_aggregations() == list(qi.AggregateBy)
    assert qi.get_suggestions(min_sample_size=0).focus[0].evaluation_count == 2
    assert qi.get_correlation_patterns().pairs[0].lift == 1.0
    assert qi.get_search_patterns().total_passed == 1
    assert qi.get_search_velocity().trend == "insufficient_data"
    assert qi.get_yield_analysis().usefulness_unknown_evaluations == 2
    assert qi._singleton is engine


def test_gate_runs_on_every_call_and_the_engine_stays(sqlite_only, onboarding, data_dir):
    write_charter(data_dir, charter())
    onboarding._auth_manager = None
    with pytest.raises(AuthError) as e:
        qi.get_available_eras()
    assert str(e.value) == MESSAGE and qi._singleton is None
    onboarding._auth_manager = Token()
    assert qi.get_available_eras() == []
    engine = qi._singleton
    onboarding._auth_manager = Token("")
    for call in (qi.get_available_aggregations, qi.get_yield_analysis):
        with pytest.raises(AuthError):
            call()
    assert qi._singleton is engine
    onboarding._auth_manager = Token()
    assert qi.get_available_aggregations()[0] is qi.AggregateBy.FUNCTION_FAMILY_FEATURE_FAMILY


def test_failed_resolution_leaves_no_engine(sqlite_only, onboarding, data_dir):
    with pytest.raises(ValueError) as e:
        qi.get_available_aggregations()
    assert str(e.value) == POOLS_MISSING and qi._singleton is None
    onboarding._config["cycle_charter"] = {"signal_pools": [{"name": "p", "is_correlation_threshold": 0.0}]}
    with pytest.raises(ValueError, match="^correlation threshold must be positive.$"):
        qi.get_available_eras()
    onboarding._config["cycle_charter"] = charter()
    assert qi.get_available_eras() == [] and qi._singleton is not None


def test_the_engine_is_never_rebuilt(sqlite_ledger, onboarding, search_module, data_dir, tmp_path):
    running = Handle(sqlite_ledger, cycle_charter=charter())
    search_module._active_handles.add(running)
    record(sqlite_ledger, era_id=7)
    assert qi.get_available_eras() == [7]
    engine = qi._singleton
    assert engine._tracker is sqlite_ledger
    running._stopped = True
    other = tmp_path / "other"
    other.mkdir()
    newer = Handle(SearchTracker(str(other)), cycle_charter=charter())
    search_module._active_handles.add(newer)
    onboarding._config["data_dir"] = str(other)
    assert qi.get_available_eras() == [7] and qi._singleton is engine
    newer._tracker.close()


class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda **kw: self.calls.append((name, kw)) or name


def test_calls_hand_every_argument_on(onboarding, monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(qi, "_singleton", rec)
    assert qi.get_search_stats() == "get_search_stats"
    name, kw = rec.calls[-1]
    assert list(kw)[11:] == ["aggregate_by", "eval_pool", "time_windows", "pnl_column", "min_sample_size",
                             "sort_ascending"]
    assert kw["aggregate_by"] is qi.AggregateBy.FUNCTION_SUBFAMILY_FEATURE_SUBFAMILY and kw["eval_pool"] is qi.EvalPool.ALL
    assert all(kw[k] is None for k in list(kw)[:11]) and kw["min_sample_size"] == 100
    qi.get_search_stats(aggregate_by=None, eval_pool="passed")
    assert rec.calls[-1][1]["aggregate_by"] is None and rec.calls[-1][1]["eval_pool"] == "passed"
    qi.get_yield_analysis(*range(9))
    assert rec.calls[-1][1]["recent_window_minutes"] == 8 and rec.calls[-1][1]["pool_id"] is None
    qi.get_correlation_patterns(*range(12))
    assert rec.calls[-1][1]["top_n"] == 11
    calls = onboarding._auth_manager.calls
    with pytest.raises(TypeError):
        qi.get_search_velocity(*range(13))
    with pytest.raises(TypeError):
        qi.get_search_patterns(bogus=1)
    assert onboarding._auth_manager.calls == calls  # refused before the gate


def test_interrupts_are_not_turned_into_analytics_errors(monkeypatch, data_dir):
    """Only ordinary errors become AuthError or the synced-file ValueError; an
    interrupt passes as raised, and the synced file is closed either way."""
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as e:
        qi._require_registered_or_logged_in(onboarding_module(auth=Token(interrupt)))
    assert e.value is interrupt

    write_charter(data_dir, {"signal_pools": []})
    opened = []
    real_open = open

    def tracking_open(*args, **kwargs):
        opened.append(real_open(*args, **kwargs))
        return opened[-1]

    import builtins
    monkeypatch.setattr(builtins, "open", tracking_open)
    for raised, expected in ((interrupt, KeyboardInterrupt), (RuntimeError("bad"), ValueError)):
        def load(f, raised=raised):
            raise raised
        monkeypatch.setattr(qi, "_json", types.SimpleNamespace(load=load))
        with pytest.raises(expected) as e:
            qi._load_cycle_charter_from_data_dir({"data_dir": data_dir})
        assert opened.pop().closed
        if expected is ValueError:
            assert e.value.__cause__ is raised
        else:
            assert e.value is raised
