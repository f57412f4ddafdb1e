// A runtime built from what sync left in the data directory, for the
// non-strict bootstrap when the host's runtime loader fails: the era
// configuration, the universe's vocabulary and the per-era modules, wrapped
// by the runtime module's own pieces. It makes no request of its own.
#include "common.hpp"

namespace tmn::enrol {

namespace {

// None stands for an empty path, a missing file and a JSON null alike, so callers test the type of
// the result. Text that does not parse raises instead.
py::object read_json_if_present(py::object path) {
    if (path.is_none() || !truthy(path)) return py::none();
    if (!truthy(lib().os_path.attr("exists")(path))) return py::none();
    // Only a regular file is parsed: a FIFO left at the name would block the
    // bootstrap for ever, and a device could be read without end.
    py::object f = open_regular_text(path);
    py::object value;
    try {
        value = lib().json.attr("load")(f);
    } catch (py::error_already_set&) {
        // Closed here as well as on the normal path, so a parse error does not leave the
        // descriptor open until the object is collected.
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return value;
}

[[noreturn]] void unsafe_universe() {
    fail(PyExc_ValueError, py::str("valid_universe_id must be a single safe path segment."));
}

// The universe's own file wins over the shared one. With data_dir "/d" and id "u1",
// "/d/features/u1/vocabulary.json" is tried first, then "/d/vocabulary.json". An unsafe id raises
// and does not fall through to the shared file.
py::object local_vocabulary_path(py::object data_dir, py::object valid_universe_id) {
    py::object os_path = lib().os_path;
    py::list candidates;
    if (!valid_universe_id.is_none() && truthy(valid_universe_id)) {
        // The id becomes a path segment: only one safe segment is joined.
        if (safe_universe_id(valid_universe_id).is_none()) unsafe_universe();
        candidates.append(os_path.attr("join")(data_dir, "features", valid_universe_id, "vocabulary.json"));
    }
    candidates.append(os_path.attr("join")(data_dir, "vocabulary.json"));
    for (py::handle c : candidates)
        if (truthy(os_path.attr("exists")(c))) return borrow(c);
    return py::none();
}

// ------------------------------------------------------------------ sync manager

void lsm_init(py::object self, py::object manifest) {
    self.attr("_manifest") = manifest;
    self.attr("_vocabulary") = py::dict();
}

// The first true value, else the fallback.
py::object first_true(std::initializer_list<py::object> values, py::object fallback) {
    // Truth decides, not presence: None, 0 and an empty string are all passed over. The fallback
    // is returned untested.
    for (const py::object& v : values)
        if (truthy(v)) return v;
    return fallback;
}

// Returns None when the charter or the vocabulary is not a JSON object, which covers a missing
// file. Past those two checks a failure raises, except in the two optional steps, the batch
// runtime and the dag inspector, which fall back to None.
py::object bootstrap_local_runtime_from_config(py::object am) {
    py::object os_path = lib().os_path;
    py::object configured_dir = config_get("data_dir", py::none());
    py::object given = truthy(configured_dir) ? configured_dir : py::object(py::str(DEFAULT_DATA_DIR));
    // The "~" is expanded first, since realpath would take "~/x" as a relative name under the
    // current directory.
    py::object d = os_path.attr("realpath")(os_path.attr("expanduser")(given));

    py::object charter = mattr("_read_json_if_present")(os_path.attr("join")(d, "cycle_charter.json"));
    if (!PyDict_Check(charter.ptr())) return py::none();
    // The configured universe comes before the charter's, and the built-in default is used only
    // when neither is set.
    py::object universe = first_true({config_get("valid_universe_id", py::none()), charter.attr("get")("valid_universe_id")},
                                     py::str(DEFAULT_VALID_UNIVERSE_ID));
    // A universe named by cycle_charter.json is held to the rule configure applies.
    universe = safe_universe_id(universe);
    // A charter naming "../x" stops the bootstrap with an error. Falling back to the default would
    // load another universe's vocabulary without notice.
    if (universe.is_none()) unsafe_universe();
    py::object vocabulary = mattr("_read_json_if_present")(mattr("_local_vocabulary_path")(d, universe));
    if (!PyDict_Check(vocabulary.ptr())) return py::none();

    // Imported only once both files have proved usable, so a data directory without them costs no
    // imports.
    py::object rt_mod = lib().importlib.attr("import_module")("tallowmere._runtime");
    py::object OperatorVault = py::module_::import("tallowmere.operator_vault").attr("OperatorVault");
    py::object SearchTracker = py::module_::import("tallowmere.quest_ledger").attr("SearchTracker");

    py::object backtester = mattr("_load_per_era_backtester")(d);
    // The charter's era is preferred to the vocabulary's, and 0 stands in when neither has one. An
    // era of 0 in the charter counts as unset, so the vocabulary's is asked next.
    py::object era_id = first_true({charter.attr("get")("era_id"), vocabulary.attr("get")("era_id")}, py::int_(0));
    // Normalised to an int, so "12" becomes 12, and a text that is no number raises here before
    // the manifest is built.
    era_id = steal(PyNumber_Long(era_id.ptr()));

    py::dict manifest_fields;
    manifest_fields["era_id"] = era_id;
    manifest_fields["files"] = py::dict();
    manifest_fields["valid_universe_id"] = universe;
    // The fields become attributes, read as manifest.era_id. The sync manager, the vault and the
    // evaluator all get this one object.
    py::object manifest = steal(PyObject_Call(lib().types.attr("SimpleNamespace").ptr(), py::tuple().ptr(),
                                              manifest_fields.ptr()));
    py::object sync_manager = mattr("_LocalRuntimeSyncManager")(manifest);

    // A module already in sys.modules is reused, and the runtime module's loader is called only
    // when there is none.
    py::object era_data = lib().sys.attr("modules").attr("get")(PLATFORM_ERA_DATA_MODULE);
    if (era_data.is_none()) era_data = rt_mod.attr("_load_vault_module")();
    py::object vault = rt_mod.attr("_wrap_synced_vault")(era_data, py::arg("manifest") = manifest,
                                                         py::arg("cycle_charter") = charter);
    py::object registry = OperatorVault();

    // The batch runtime is optional: these four stay None when it cannot be imported, and the
    // evaluator is built all the same.
    py::object batch[4] = {py::none(), py::none(), py::none(), py::none()};
    try {
        // Unpacked like `a, b, c, d = result`: at most five items are drawn.
        py::object it = steal(PyObject_GetIter(rt_mod.attr("_import_batch_runtime")().ptr()));
        // The fifth slot is there to notice a result that is too long: five items leave n at 5 and
        // three leave it at 3, and both fail the test for 4. An endless iterator is still cut off
        // after five.
        py::object values[5];
        int n = 0;
        for (; n < 5; ++n) {
            PyObject* x = PyIter_Next(it.ptr());
            if (!x) {
                // PyIter_Next returns null both at the end and on an error, and only the pending
                // exception tells them apart.
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            values[n] = steal(x);
        }
        if (n != 4) fail(PyExc_ValueError, py::str("the batch runtime is not four values"));
        // Copied only after the count is known to be right, so batch never holds part of a result.
        for (int i = 0; i < 4; ++i) batch[i] = values[i];
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        for (auto& v : batch) v = py::none();
    }

    py::dict ev_kw;
    ev_kw["data_dir"] = d;
    ev_kw["cycle_charter"] = charter;
    ev_kw["raw_backtester"] = backtester;
    ev_kw["vault"] = vault;
    ev_kw["manifest"] = manifest;
    // None for now: the inspector is built from the finished evaluator, so it can only be set
    // further down.
    ev_kw["dag_inspector"] = py::none();
    ev_kw["lot_conductor_cls"] = batch[0];
    ev_kw["compute_search_plan"] = batch[1];
    ev_kw["expression_type_cls"] = batch[2];
    ev_kw["formula_runner"] = batch[3];
    ev_kw["registry"] = registry;
    ev_kw["raw_vocabulary"] = vocabulary;
    ev_kw["valid_universe_id"] = universe;
    ev_kw["auth"] = am;
    py::object evaluator = steal(PyObject_Call(rt_mod.attr("RuntimeEvaluationAdapter").ptr(), py::tuple().ptr(), ev_kw.ptr()));

    // This has to follow the evaluator's construction, because the builder takes the evaluator and
    // its registry. An ordinary failure leaves the inspector as None and the bootstrap goes on.
    try {
        evaluator.attr("dag_inspector") =
            rt_mod.attr("_build_dag_inspector")(evaluator.attr("registry"), vocabulary, charter, evaluator);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        evaluator.attr("dag_inspector") = py::none();
    }

    py::object tracker = SearchTracker(d);
    py::object configured_url = config_get("server_url", py::none());
    py::object server_url = truthy(configured_url) ? configured_url : py::object(py::str(DEFAULT_SERVER_URL));
    py::object era_thread = rt_mod.attr("_EraThreadProxy")(sync_manager);
    py::object search_charter = rt_mod.attr("_SearchCycleCharter")(charter);
    // Read back from the evaluator, so the runtime shares whichever registry the adapter really
    // holds.
    py::object evaluator_registry = evaluator.attr("registry");

    py::dict rt_kw;
    rt_kw["auth"] = am;
    rt_kw["auth_proxy"] = am;
    rt_kw["data_dir"] = d;
    rt_kw["server_url"] = server_url;
    rt_kw["sync_manager"] = sync_manager;
    rt_kw["era_id"] = era_id;
    rt_kw["era_thread"] = era_thread;
    rt_kw["cycle_charter"] = charter;
    rt_kw["search_cycle_charter"] = search_charter;
    rt_kw["valid_universe_id"] = universe;
    rt_kw["vocabulary_raw"] = vocabulary;
    rt_kw["registry"] = evaluator_registry;
    rt_kw["vault"] = vault;
    rt_kw["raw_backtester"] = backtester;
    rt_kw["evaluator"] = evaluator;
    rt_kw["search_tracker"] = tracker;
    py::object runtime = steal(PyObject_Call(rt_mod.attr("LibraryRuntime").ptr(), py::tuple().ptr(), rt_kw.ptr()));
    // Published last: an error in an earlier step leaves the module's _runtime as this function
    // found it.
    rt_mod.attr("_runtime") = runtime;
    return runtime;
}

}  // namespace

void bind_local_runtime(py::module_& m) {
    // The class answers the sync manager's calls without doing any work: get_manifest returns the
    // fixed manifest, acquire and release hold no lock, and callbacks are accepted but not kept,
    // so none is ever called.
    py::dict ns = class_namespace(m, "The sync manager of a runtime built from local files: it never syncs.");
    ns["__init__"] = method_object("__init__", &lsm_init, py::arg("manifest"));
    ns["get_manifest"] = method_object("get_manifest", [](py::object self) { return self.attr("_manifest"); });
    ns["acquire"] = method_object("acquire", [](py::object) {});
    ns["release"] = method_object("release", [](py::object) {});
    // A new empty list on each call, so a caller that changes its result does not affect the next
    // one.
    ns["request_for_sync"] = method_object("request_for_sync", [](py::object) { return py::list(); });
    ns["register_era_callback"] = method_object("register_era_callback", [](py::object, py::object) {},
                                                py::arg("callback"));
    ns["unregister_era_callback"] = method_object("unregister_era_callback", [](py::object, py::object) {},
                                                  py::arg("callback"));
    // The bootstrap looks this class up on the module by name, so the two spellings must change
    // together.
    make_class(m, "_LocalRuntimeSyncManager", py::make_tuple(builtins().attr("object")), ns);
    m.attr("_PLATFORM_ERA_DATA_MODULE") = py::str(PLATFORM_ERA_DATA_MODULE);

    // The bootstrap reaches this helper and the next through the module's attributes, not by a
    // direct C++ call, so replacing an attribute changes what it uses.
    m.def("_read_json_if_present", &read_json_if_present, py::arg("path"),
          "The parsed JSON value of the file at path, or None when path is empty or nothing is there.");
    m.def("_local_vocabulary_path", &local_vocabulary_path, py::arg("data_dir"), py::arg("valid_universe_id"),
          "The universe's vocabulary.json under features/, else the top-level one, else None.");
    m.def("_bootstrap_local_runtime_from_config", &bootstrap_local_runtime_from_config, py::arg("am"),
          "A runtime from the data directory's era configuration, vocabulary and per-era modules, or None.");
}

}  // namespace tmn::enrol
