"""Checkpoint, stage, mask, result, era-index, evidence and cost records of the typed payload module."""

from __future__ import annotations

import collections
import dataclasses
import types

import numpy as np
import pytest

from tallowmere.functions._kinded_forms import (
    AggregationOutput,
    CheckpointManifest,
    ConfigEntry,
    CostResult,
    EraIndexManifest,
    Evidence,
    FunctionResult,
    HistoryData,
    LiveCheckpoint,
    Metaparameters,
    RosterVeils,
    SchemaError,
    StageData,
    TargetInstrumentEntry,
)

PROXY = types.MappingProxyType({"a": 1})


def refused(call, message, exc=SchemaError):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message
    return err.value


# --------------------------------------------------------------- checkpoints


def test_checkpoint_manifest_from_raw():
    raw = {"tick_timestamp": None, "x": 1, "dag_metadata": {"d": 1}, "canonical_id_to_filename": [("c", "f")], "y": 2}
    m = CheckpointManifest.from_raw(raw)
    assert m.canonical_id_to_filename == {"c": "f"} and type(m.canonical_id_to_filename) is dict
    assert list(m.extras.items()) == [("x", 1), ("y", 2)]
    assert m.dag_metadata is raw["dag_metadata"]
    assert CheckpointManifest.from_raw(m) is m
    assert m == CheckpointManifest.from_raw(dict(raw))
    with pytest.raises(TypeError):
        CheckpointManifest.from_raw({"tick_timestamp": 1, "dag_metadata": 1, "canonical_id_to_filename": None})


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: CheckpointManifest.from_raw({}),
            "CheckpointManifest missing required fields: ['canonical_id_to_filename', 'dag_metadata', 'tick_timestamp']",
        ),
        (
            lambda: CheckpointManifest.from_raw({"tick_timestamp": 1}),
            "CheckpointManifest missing required fields: ['canonical_id_to_filename', 'dag_metadata']",
        ),
        (lambda: CheckpointManifest.from_raw(PROXY), "CheckpointManifest payload must be a dict; got mappingproxy"),
        (lambda: CheckpointManifest(1, 2, []), "CheckpointManifest.canonical_id_to_filename must be a dict; got list"),
        (lambda: LiveCheckpoint(5, 6), "LiveCheckpoint.signals must be a dict; got int"),
        (lambda: LiveCheckpoint({}, []), "LiveCheckpoint.nodes must be a dict; got list"),
        (lambda: LiveCheckpoint.from_raw(object()), "LiveCheckpoint payload missing 'signals'/'nodes'; got object"),
        (
            lambda: LiveCheckpoint.from_raw(types.SimpleNamespace(signals=None, nodes=None)),
            "LiveCheckpoint payload missing 'signals'/'nodes'; got SimpleNamespace",
        ),
        (lambda: ConfigEntry.from_raw(ConfigEntry("a")), "ConfigEntry payload must be a Mapping; got ConfigEntry"),
        (lambda: ConfigEntry.from_raw([]), "ConfigEntry payload must be a Mapping; got list"),
    ],
)
def test_checkpoint_refusals(call, message):
    refused(call, message)


def test_live_checkpoint_forms():
    live = LiveCheckpoint.from_raw({"signals": {"s": {"a": 1}}})
    assert live == LiveCheckpoint({"s": {"a": 1}}, {})
    assert LiveCheckpoint.from_raw(live) is live
    for raw in (None, {}, {"signals": None, "nodes": []}):
        assert LiveCheckpoint.from_raw(raw) == LiveCheckpoint()
    only_nodes = LiveCheckpoint.from_raw(types.SimpleNamespace(nodes={"n": {}}))
    assert only_nodes.signals == {} and only_nodes.nodes == {"n": {}}
    a, b = LiveCheckpoint(), LiveCheckpoint()
    assert a.signals is not b.signals


class ListItems(dict):
    """A mapping whose own `items` yields its pairs as lists (or what it is given)."""

    def __init__(self, *args, pairs=None, **kwargs):
        super().__init__(*args, **kwargs)
        self._pairs = pairs

    def items(self):
        return self._pairs if self._pairs is not None else [[k, v] for k, v in dict.items(self)]


def test_payload_items_are_unpacked_as_pairs():
    # Extras take every (key, value) the payload's items yield, unpacked as
    # `k, v = item` does, whatever sequence each item is.
    raw = ListItems(tick_timestamp=1, dag_metadata=2, canonical_id_to_filename={}, z=3)
    assert CheckpointManifest.from_raw(raw).extras == {"z": 3}
    entry = ConfigEntry.from_raw(ListItems(name="a", function_version=2, k="v"))
    assert entry.extras == {"k": "v"} and entry.to_dict() == {"name": "a", "k": "v", "function_version": 2}
    for pairs, exc, message in [
        ([["k"]], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([["k", 1, 2]], ValueError, "too many values to unpack (expected 2)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
    ]:
        with pytest.raises(exc) as err:
            ConfigEntry.from_raw(ListItems(name="a", pairs=pairs))
        assert str(err.value) == message


def test_stage_data_walks_mappings_whose_items_are_lists():
    # A dict subclass may yield its items as lists: slicing and the feature
    # names unpack each as a pair, as the host's `k, v = item` does.
    flat = ListItems(a=np.arange(6.0).reshape(3, 2), b=np.arange(3.0))
    nested = ListItems(g=ListItems(x=np.arange(3.0), tag="t"))
    stage = StageData(flat=flat, nested=nested)
    assert stage.feature_names() == {"a"}
    cut = stage.slice_t(1, 3)
    assert cut.flat["a"].tolist() == [[2.0, 3.0], [4.0, 5.0]] and cut.flat["b"].tolist() == [1.0, 2.0]
    assert cut.nested["g"]["x"].tolist() == [1.0, 2.0] and cut.nested["g"]["tag"] == "t"


@pytest.mark.parametrize(
    "version, stored",
    [("3", 3), (" -4 ", -4), (True, 1), (2.9, 2), (None, None), ("absent", None)],
)
def test_config_entry_version_conversion(version, stored):
    raw = {"name": "x", "k": 1} if version == "absent" else {"name": "x", "function_version": version, "k": 1}
    entry = ConfigEntry.from_raw(raw)
    assert entry.function_version == stored and type(entry.function_version) is type(stored)
    expected = {"name": "x", "k": 1} if stored is None else {"name": "x", "k": 1, "function_version": stored}
    assert entry.to_dict() == expected and list(entry.to_dict()) == list(expected)


@pytest.mark.parametrize("version, shown", [("2.9", "'2.9'"), ([1], "[1]"), (float("nan"), "nan")])
def test_config_entry_bad_version_is_chained(version, shown):
    err = refused(lambda: ConfigEntry.from_raw({"function_version": version}),
                  "ConfigEntry.function_version must be int-coercible; got " + shown)
    assert isinstance(err.__cause__, (TypeError, ValueError))


class _FailingSignals:
    @property
    def signals(self):
        raise KeyError("signals")


@pytest.mark.parametrize(
    "call, exc",
    [
        # Only a version the integer conversion refuses as such is a schema
        # fault; an infinite float overflows and says so.
        (lambda: ConfigEntry.from_raw({"function_version": float("inf")}), OverflowError),
        # The mapping constructor's own errors pass through untranslated.
        (lambda: CheckpointManifest.from_raw(
            {"tick_timestamp": 1, "dag_metadata": 2, "canonical_id_to_filename": "ab"}), ValueError),
        (lambda: CheckpointManifest.from_raw(
            {"tick_timestamp": 1, "dag_metadata": 2, "canonical_id_to_filename": 5}), TypeError),
        (lambda: LiveCheckpoint.from_raw({"signals": "ab"}), ValueError),
        (lambda: LiveCheckpoint.from_raw({"nodes": 5}), TypeError),
        # A failing attribute read is no missing attribute.
        (lambda: LiveCheckpoint.from_raw(_FailingSignals()), KeyError),
    ],
)
def test_checkpoint_payload_errors_of_the_host_pass_through(call, exc):
    with pytest.raises(exc) as err:
        call()
    assert not isinstance(err.value, SchemaError)


def test_checkpoint_payload_keys_and_versions_in_bytes():
    # Keys are text: a manifest keyed by bytes lacks every required field.
    refused(lambda: CheckpointManifest.from_raw(
        {b"tick_timestamp": 1, b"dag_metadata": 2, b"canonical_id_to_filename": {}}),
        "CheckpointManifest missing required fields: ['canonical_id_to_filename', 'dag_metadata', 'tick_timestamp']")
    # The integer conversion reads digits given as bytes, as the host's int() does.
    assert ConfigEntry.from_raw({"name": "a", "function_version": b"7"}).function_version == 7
    refused(lambda: ConfigEntry.from_raw({"function_version": b"7.0"}),
            "ConfigEntry.function_version must be int-coercible; got b'7.0'")


def test_config_entry_names_and_frozen():
    for name in (0, False, "", None):
        assert ConfigEntry.from_raw({"name": name}).name == ""
    assert ConfigEntry.from_raw({}).to_dict() == {"name": ""}
    assert ConfigEntry.from_raw(PROXY).extras == {"a": 1}
    assert ConfigEntry("a", extras={"name": "b"}).to_dict() == {"name": "b"}
    entry = ConfigEntry("a")
    with pytest.raises(dataclasses.FrozenInstanceError):
        entry.name = "b"
    with pytest.raises(TypeError):
        ConfigEntry("a", extras=None).to_dict()


@pytest.mark.parametrize("extras", [None, 5, [("k", "v")], "kv", ({"k": 1},)])
def test_config_entry_to_dict_refuses_extras_that_are_no_mapping(extras):
    # A record built directly is not validated; writing it back out still
    # needs a mapping, not anything an update would take as pairs.
    with pytest.raises(TypeError):
        ConfigEntry("a", extras=extras).to_dict()
    assert ConfigEntry("a", extras=PROXY).to_dict() == {"name": "a", "a": 1}


# -------------------------------------------------- metaparameters / stages


@pytest.mark.parametrize(
    "raw",
    [None, {}, {"normalization": "rank"}, {"p1": {"a": "b"}, "p2": "x"}, [("p1", {})]],
)
def test_metaparameters_from_raw_declines(raw):
    assert Metaparameters.from_raw(raw) is None


def test_metaparameters_per_pool():
    inner = {"normalization": "rank"}
    raw = {"p1": inner, "p2": {}}
    meta = Metaparameters.from_raw(raw)
    assert meta.by_pool == raw and meta.by_pool is not raw and meta.by_pool["p1"] is inner
    raw["p3"] = {}
    assert "p3" not in meta.by_pool
    assert Metaparameters.from_raw(meta) is meta
    with pytest.raises(dataclasses.FrozenInstanceError):
        meta.by_pool = {}
    meta.by_pool["p4"] = {}
    with pytest.raises(TypeError):
        hash(meta)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Metaparameters({}), "Metaparameters.by_pool must be non-empty"),
        (lambda: Metaparameters([]), "Metaparameters.by_pool must be a dict; got list"),
        (lambda: Metaparameters({"p": {}, "q": 3}), "Metaparameters.by_pool['q'] must be a dict; got int"),
        (lambda: StageData(flat=[]), "StageData.flat must be a dict; got list"),
        (lambda: StageData(nested=None), "StageData.nested must be a dict; got NoneType"),
        (lambda: StageData(opaque=1), "StageData.opaque must be a dict; got int"),
        (lambda: StageData.from_raw([]), "StageData payload must be a dict or None; got list"),
        (lambda: StageData.from_raw("s"), "StageData payload must be a dict or None; got str"),
    ],
)
def test_meta_and_stage_refusals(call, message):
    refused(call, message)


def test_stage_data_buckets_slice_and_round_trip():
    mat, vec, scalar0 = np.arange(30.0).reshape(10, 3), np.arange(10.0), np.array(1.0)
    nested_arr = {"w": np.arange(10), "k": 7}
    nested_plain = {"k": 1}
    raw = {"m": mat, "meta": nested_arr, "l": [1], "v": vec, "plain": nested_plain, "n": None, "z": scalar0,
           "proxy": PROXY}
    stage = StageData.from_raw(raw)
    assert list(stage.flat) == ["m", "v", "z"] and stage.flat["m"] is mat
    assert stage.nested == {"meta": nested_arr, "plain": nested_plain} and stage.nested["meta"] is nested_arr
    assert list(stage.opaque) == ["l", "n", "proxy"]
    assert list(stage.to_dict()) == ["m", "v", "z", "meta", "plain", "l", "n", "proxy"]
    assert stage.feature_names() == {"m"}

    cut = StageData(flat={"m": mat, "v": vec}, nested=stage.nested, opaque=stage.opaque).slice_t(2, 5)
    assert np.array_equal(cut.flat["m"], mat[2:5]) and np.shares_memory(cut.flat["m"], mat)
    assert cut.flat["m"].base is not None and np.array_equal(cut.flat["v"], [2.0, 3.0, 4.0])
    assert np.array_equal(cut.nested["meta"]["w"], [2, 3, 4]) and cut.nested["meta"]["k"] == 7
    assert cut.nested["meta"] is not nested_arr and cut.nested["plain"] is nested_plain
    assert cut.opaque == stage.opaque and cut.opaque is not stage.opaque
    assert np.array_equal(StageData(flat={"m": mat}).slice_t(8, 20).flat["m"], mat[8:])
    empty = StageData()
    assert empty.slice_t(0, 1) == StageData() and empty.slice_t(0, 1) is not empty
    for r in (None, {}):
        assert StageData.from_raw(r) == StageData()
    assert StageData.from_raw(stage) is stage


def test_stage_data_batch_orchestration_path():
    # from_raw -> slice_t -> to_dict keeps the keys and cuts every first-level array.
    raw = {"a": np.arange(6.0), "n": {"x": np.arange(6), "deep": {"y": np.arange(6)}}, "o": "keep"}
    out = StageData.from_raw(raw).slice_t(1, 3).to_dict()
    assert set(out) == set(raw) and out["o"] == "keep"
    assert np.array_equal(out["a"], [1.0, 2.0]) and np.array_equal(out["n"]["x"], [1, 2])
    assert out["n"]["deep"] is raw["n"]["deep"]


def test_stage_data_subclass_and_precedence():
    class Sub(StageData):
        pass

    sub = Sub.from_raw({"a": np.zeros(3)})
    assert type(sub) is Sub and type(sub.slice_t(0, 1)) is StageData
    assert StageData(flat={"k": np.zeros(2)}, opaque={"k": "o"}).to_dict() == {"k": "o"}
    with pytest.raises(IndexError):
        StageData(flat={"z": np.array(1.0)}).slice_t(0, 1)


# ---------------------------------------------------------- masks / history


def vec(n, dtype=np.float64):
    return np.zeros(n, dtype=dtype)


@pytest.mark.parametrize(
    "by_tag, n_alloc, message",
    [
        ([], 0, "RosterVeils.by_tag must be a dict; got list"),
        ({}, 0, "RosterVeils.n_alloc must be a positive int; got 0"),
        ({}, -1, "RosterVeils.n_alloc must be a positive int; got -1"),
        ({}, 5.0, "RosterVeils.n_alloc must be a positive int; got 5.0"),
        ({}, "5", "RosterVeils.n_alloc must be a positive int; got '5'"),
        ({}, None, "RosterVeils.n_alloc must be a positive int; got None"),
        ({}, np.int64(5), "RosterVeils.n_alloc must be a positive int; got " + repr(np.int64(5))),
        ({}, False, "RosterVeils.n_alloc must be a positive int; got False"),
        ({7: vec(5)}, 5, "RosterVeils tag must be a non-empty str; got 7"),
        ({"": vec(5)}, 5, "RosterVeils tag must be a non-empty str; got ''"),
        ({"t": [0.0] * 5}, 5, "RosterVeils['t'] must be np.ndarray; got list"),
        ({"t": np.zeros((1, 5))}, 5, "RosterVeils['t'] has shape (1, 5), expected (5,)"),
        ({"t": vec(4)}, 5, "RosterVeils['t'] has shape (4,), expected (5,)"),
        ({"t": vec(5, np.float32)}, 5, "RosterVeils['t'] has dtype float32, expected float64"),
        ({"t": vec(5, bool)}, 5, "RosterVeils['t'] has dtype bool, expected float64"),
        ({"t": vec(10)[::2]}, 5, "RosterVeils['t'] must be C-contiguous"),
        ({"ok": vec(5), "a": vec(4), "b": [1]}, 5, "RosterVeils['a'] has shape (4,), expected (5,)"),
        # A capacity of true counts as 1 and is shown as the integer it stands for.
        ({"t": vec(2)}, True, "RosterVeils['t'] has shape (2,), expected (1,)"),
    ],
)
def test_roster_veils_checks(by_tag, n_alloc, message):
    refused(lambda: RosterVeils(by_tag, n_alloc), message)


def test_roster_veils_surface_and_from_raw():
    assert RosterVeils({}, True).n_alloc is True
    mask = vec(5)
    raw = {"u": mask}
    rv = RosterVeils.from_raw(raw, n_alloc=5)
    assert rv.by_tag is not raw and rv["u"] is mask and "u" in rv and "x" not in rv
    assert rv.get("x") is None and rv.get("x", 1) == 1
    keys, items = rv.keys(), rv.items()
    rv.by_tag["w"] = vec(5)
    assert list(keys) == ["u", "w"] and len(items) == 2
    with pytest.raises(KeyError):
        rv["missing"]
    assert RosterVeils.from_raw(rv, n_alloc=5) is rv
    refused(lambda: RosterVeils.from_raw(rv, n_alloc=6), "RosterVeils coerced with n_alloc=6 but payload has n_alloc=5")
    for bad, name in (([], "list"), (None, "NoneType"), (PROXY, "mappingproxy")):
        refused(lambda: RosterVeils.from_raw(bad, n_alloc=5), "RosterVeils payload must be dict[str, np.ndarray]; got " + name)
    refused(lambda: RosterVeils.from_raw({"u": vec(3)}, n_alloc=5), "RosterVeils['u'] has shape (3,), expected (5,)")
    with pytest.raises(TypeError):
        RosterVeils.from_raw({})
    with pytest.raises(TypeError):
        hash(rv)


def test_history_data():
    t = np.zeros((3, 4)).T
    h = HistoryData.from_raw({"a": t, "b": np.zeros((2, 2))})
    assert h["a"] is t and "b" in h and HistoryData.from_raw(h) is h
    assert HistoryData({}).by_feature == {}
    refused(lambda: HistoryData({"a": vec(5)}), "HistoryData['a'] must be 2D (T, N); got shape (5,)")
    refused(lambda: HistoryData({"a": np.zeros((2, 2), np.float32)}), "HistoryData['a'] has dtype float32, expected float64")
    refused(lambda: HistoryData({"": t}), "HistoryData feature name must be a non-empty str; got ''")
    refused(lambda: HistoryData({"a": 1}), "HistoryData['a'] must be np.ndarray; got int")
    refused(lambda: HistoryData([]), "HistoryData.by_feature must be a dict; got list")
    refused(lambda: HistoryData.from_raw(None), "history fetch returned NoneType, expected dict[str, np.ndarray]")
    refused(lambda: HistoryData.from_raw(None, context="replay"), "replay returned NoneType, expected dict[str, np.ndarray]")


# ------------------------------------------------------- results / aggregation


def test_function_result_and_aggregation_output():
    assert FunctionResult("f", PROXY).payload is PROXY
    refused(lambda: FunctionResult("", {}), "FunctionResult.function_id must be a non-empty str; got ''")
    refused(lambda: FunctionResult(None, {}), "FunctionResult.function_id must be a non-empty str; got None")
    refused(lambda: FunctionResult("f", []), "FunctionResult.payload must be a Mapping; got list")
    with pytest.raises(dataclasses.FrozenInstanceError):
        FunctionResult("f", {}).function_id = "g"

    arr = np.zeros(3)
    raw = {"plugin.out": arr, "nodot": np.zeros((2, 2))}
    agg = AggregationOutput.from_raw(raw)
    assert agg.by_dotted_key is not raw and agg.by_dotted_key["plugin.out"] is arr
    assert list(agg) == ["plugin.out", "nodot"] and list(agg.items())[0] == ("plugin.out", arr)
    assert AggregationOutput.from_raw(agg) is agg and AggregationOutput.from_raw(None) is None
    assert list(AggregationOutput({})) == []
    refused(lambda: AggregationOutput(PROXY), "AggregationOutput.by_dotted_key must be a dict; got mappingproxy")
    refused(lambda: AggregationOutput({"": arr}), "AggregationOutput key must be a non-empty str; got ''")
    refused(lambda: AggregationOutput({3: arr}), "AggregationOutput key must be a non-empty str; got 3")
    refused(lambda: AggregationOutput({"p.o": [1]}), "AggregationOutput['p.o'] must be np.ndarray; got list")
    refused(lambda: AggregationOutput.from_raw([]),
            "aggregation output for '<unknown>' was not a dict keyed by plugin.output (got list)")
    refused(lambda: AggregationOutput.from_raw(PROXY, function_name="agg"),
            "aggregation output for 'agg' was not a dict keyed by plugin.output (got mappingproxy)")
    with pytest.raises(TypeError):
        AggregationOutput.from_raw([], "agg")


# ------------------------------------------------------------------ era index


def test_era_index_round_trip():
    raw = {"schema_version": 2, "bundle_kind": "era_index", "epochs": {"e": {"x": 1}}, "z": 1, "a": [2]}
    m = EraIndexManifest.from_raw(raw)
    assert m.extras == {"z": 1, "a": [2]} and m.epochs is not raw["epochs"]
    out = m.to_dict()
    assert out == raw and list(out) == ["schema_version", "bundle_kind", "epochs", "z", "a"]
    out["epochs"]["new"] = 1
    out["epochs"]["e"]["x"] = 9
    assert "new" not in m.epochs and m.epochs["e"]["x"] == 9
    assert EraIndexManifest.from_raw(m) is m
    for epochs in (None, [1], "x"):
        assert EraIndexManifest.from_raw({"schema_version": 2, "bundle_kind": "era_index", "epochs": epochs}).epochs == {}
    bare = EraIndexManifest.from_raw({"schema_version": 2, "bundle_kind": "era_index"})
    assert bare.epochs == {} and bare.extras == {}
    assert EraIndexManifest(2.0, "era_index", {}).schema_version == 2.0
    bare.schema_version = "anything"  # mutable, unchecked after construction


@pytest.mark.parametrize(
    "raw, message",
    [
        ({"schema_version": "2", "bundle_kind": "era_index"}, "EraIndexManifest.schema_version must be 2; got 0"),
        ({"schema_version": 2.0, "bundle_kind": "era_index"}, "EraIndexManifest.schema_version must be 2; got 0"),
        ({"schema_version": True, "bundle_kind": "era_index"}, "EraIndexManifest.schema_version must be 2; got True"),
        ({"schema_version": 2}, "EraIndexManifest.bundle_kind must be 'era_index'; got ''"),
        ({"schema_version": 2, "bundle_kind": None}, "EraIndexManifest.bundle_kind must be 'era_index'; got 'None'"),
        ([], "EraIndexManifest payload must be a dict; got list"),
    ],
)
def test_era_index_refusals(raw, message):
    refused(lambda: EraIndexManifest.from_raw(raw), message)


def test_era_index_direct_epochs_check_and_target_entries():
    refused(lambda: EraIndexManifest(2, "era_index", []), "EraIndexManifest.epochs must be a dict; got list")
    entry_raw = {"symbol": "A"}
    entry = TargetInstrumentEntry.from_raw(entry_raw, 3)
    assert entry.payload is entry_raw and TargetInstrumentEntry.from_raw(entry, 0) is entry
    entry_raw["extra"] = 1
    assert entry.payload["extra"] == 1
    err = refused(lambda: TargetInstrumentEntry.from_raw(None, 3), "target_instruments[3] must be an object", ValueError)
    assert not isinstance(err, SchemaError)
    refused(lambda: TargetInstrumentEntry([]), "TargetInstrumentEntry.payload must be a dict; got list")
    with pytest.raises(dataclasses.FrozenInstanceError):
        entry.payload = {}


# ------------------------------------------------------------------- evidence


def test_evidence():
    raw = {"a": 1}
    ev = Evidence.from_raw(raw)
    raw["b"] = 2
    ev["c"] = 3
    assert ev.data == {"a": 1, "c": 3} and "b" not in ev and ev["c"] == 3
    assert Evidence.from_raw(ev) is ev and Evidence.from_raw(None).data == {}
    keys, snapshot = ev.keys(), ev.to_dict()
    ev[1] = "int key"
    assert 1 in list(keys) and 1 not in snapshot and ev[1] == "int key"
    assert list(ev.values())[-1] == "int key" and list(ev.items())[0] == ("a", 1)
    assert ev.get("zz") is None and ev.get("zz", 5) == 5
    with pytest.raises(KeyError):
        ev["zz"]
    shared = {}
    Evidence(shared)["k"] = 1
    assert shared == {"k": 1}
    assert Evidence({"x": 1}) == Evidence({"x": 1}) != Evidence({"x": 1, "y": 2})
    assert Evidence().data is not Evidence().data
    refused(lambda: Evidence([]), "Evidence.data must be a dict; got list")
    refused(lambda: Evidence.from_raw([]), "Evidence payload must be a dict or None; got list")
    refused(lambda: Evidence.from_raw(PROXY), "Evidence payload must be a dict or None; got mappingproxy")


def test_lookup_arguments_go_by_their_names():
    # Callers pass the looked-up name by keyword: tag for masks, feat for
    # history, key for evidence.
    mask, matrix = np.zeros(2), np.zeros((1, 1))
    rv = RosterVeils({"u": mask}, 2)
    assert rv.get(tag="u") is mask and rv.get(tag="x", default=7) == 7
    assert rv.__getitem__(tag="u") is mask and rv.__contains__(tag="u")
    h = HistoryData({"f": matrix})
    assert h.__getitem__(feat="f") is matrix and h.__contains__(feat="f")
    ev = Evidence({"k": 1})
    assert ev.get(key="k") == 1 and ev.__getitem__(key="k") == 1 and ev.__contains__(key="k")


@pytest.mark.parametrize(
    "record",
    [
        lambda: Evidence(collections.defaultdict(int)),
        lambda: Evidence({0: "a", 1: "b"}),
        lambda: RosterVeils(collections.defaultdict(int), 1),
        lambda: HistoryData(collections.defaultdict(int)),
    ],
    ids=["evidence-defaultdict", "evidence-int-keys", "veils", "history"],
)
def test_lookup_records_are_not_iterable(record):
    # Item lookup alone must not make the record iterable by 0, 1, 2, ...:
    # over a defaultdict that walk never ends and fills the mapping.
    rec = record()
    held = getattr(rec, dataclasses.fields(rec)[0].name)
    before = dict(held)
    with pytest.raises(TypeError, match="not iterable"):
        iter(rec)
    with pytest.raises(TypeError, match="not iterable"):
        list(rec)
    assert held == before


# ----------------------------------------------------------------------- cost


def test_cost_result_forms():
    total = np.arange(5.0)
    r = CostResult.from_raw(total)
    assert r.total is total and r.breakdown == {}
    assert CostResult.from_raw(r, context="x") is r
    fee = np.ones(5)
    raw = {"total": total, "fee": fee}
    m = CostResult.from_raw(raw)
    assert m.breakdown == {"fee": fee} and m.breakdown is not raw
    assert CostResult.from_raw({"total": total}).breakdown == {}
    two = CostResult(total, {"a": fee, "b": fee}).as_dict()
    assert list(two) == ["total", "a", "b"] and two["total"] is total
    assert r.shape == (5,) and len(r) == 5 and r[0] == 0.0
    assert np.shares_memory(r[1:3], total)
    assert np.shares_memory(np.asarray(r), total)
    conv = np.asarray(r, dtype=np.float32)
    assert conv.dtype == np.float32 and not np.shares_memory(conv, total)
    # A request for no copy is answered as the total answers it.
    assert np.shares_memory(np.asarray(r, copy=False), total)
    with pytest.raises(ValueError):
        np.asarray(total, dtype=np.float32, copy=False)
    with pytest.raises(ValueError):
        np.asarray(r, dtype=np.float32, copy=False)
    assert not np.shares_memory(np.asarray(r, copy=True), total)
    with pytest.raises(IndexError):
        r["fee"]
    zero_d = CostResult(np.array(1.0))
    assert zero_d.shape == ()
    with pytest.raises(TypeError):
        len(zero_d)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: CostResult.from_raw({}), "cost engine: missing 'total' key in result"),
        (lambda: CostResult.from_raw({}, context="fees"), "fees: missing 'total' key in result"),
        (lambda: CostResult.from_raw(None), "cost engine returned NoneType, expected CostResult-compatible payload"),
        (lambda: CostResult.from_raw([], context="fees"), "fees returned list, expected CostResult-compatible payload"),
        (lambda: CostResult.from_raw({"total": [1.0]}), "CostResult.total must be np.ndarray; got list"),
        (lambda: CostResult.from_raw({"total": np.zeros(1), "": np.zeros(1)}),
         "CostResult.breakdown label must be a non-empty str; got ''"),
        (lambda: CostResult.from_raw({"total": np.zeros(1), 3: np.zeros(1)}),
         "CostResult.breakdown label must be a non-empty str; got 3"),
        (lambda: CostResult.from_raw({"total": np.zeros(1), "fee": 1.0}),
         "CostResult.breakdown['fee'] must be np.ndarray; got float"),
        (lambda: CostResult(np.zeros(1), {"total": 1}), "CostResult.breakdown must not contain 'total'"),
        (lambda: CostResult(np.zeros(1), {"": 1, "total": 1}), "CostResult.breakdown label must be a non-empty str; got ''"),
        (lambda: CostResult(np.zeros(1), []), "CostResult.breakdown must be a dict; got list"),
    ],
)
def test_cost_result_refusals(call, message):
    refused(call, message)


@pytest.mark.parametrize(
    "base, call",
    [
        (CheckpointManifest, lambda c: c.from_raw({"tick_timestamp": 1, "dag_metadata": 2, "canonical_id_to_filename": {}})),
        (LiveCheckpoint, lambda c: c.from_raw(None)),
        (ConfigEntry, lambda c: c.from_raw({"name": "a"})),
        (Metaparameters, lambda c: c.from_raw({"p": {}})),
        (StageData, lambda c: c.from_raw(None)),
        (RosterVeils, lambda c: c.from_raw({}, n_alloc=2)),
        (HistoryData, lambda c: c.from_raw({})),
        (AggregationOutput, lambda c: c.from_raw({})),
        (EraIndexManifest, lambda c: c.from_raw({"schema_version": 2, "bundle_kind": "era_index"})),
        (TargetInstrumentEntry, lambda c: c.from_raw({}, 0)),
        (Evidence, lambda c: c.from_raw(None)),
        (CostResult, lambda c: c.from_raw(np.zeros(1))),
    ],
)
def test_from_raw_builds_the_calling_class_and_passes_records_through(base, call):
    sub = type("Sub" + base.__name__, (base,), {})
    built = call(sub)
    assert type(built) is sub and dataclasses.is_dataclass(built)
    if base is ConfigEntry:  # a record is not a mapping: refused, tested above
        return
    args = (0,) if base is TargetInstrumentEntry else ()
    kwargs = {"n_alloc": 2} if base is RosterVeils else {}
    assert base.from_raw(built, *args, **kwargs) is built
