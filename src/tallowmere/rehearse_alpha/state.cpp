// Module state and injection, era identity checks, the seed file.
//
// init_rehearse_alpha overwrites all 25 collaborator variables at once (a
// left-out optional one goes back to None); the shared data-sync state is
// created once at load and never reset by an injection.
#include "common.hpp"

#include <array>
#include <string>
#include <vector>

namespace tmn::sim {

namespace {

// Parameter name and module variable of each injected collaborator, in order.
struct Injected {
    const char* param;
    const char* var;
};
constexpr std::array<Injected, 25> kInjected{{
    {"auth", "_auth"},
    {"sync_manager", "_sync_manager"},
    {"vault", "_vault"},
    {"backtester", "_backtester"},
    {"search_tracker", "_search_tracker"},
    {"era_thread", "_era_thread"},
    {"dag_inspector", "_dag_inspector"},
    {"lot_conductor", "_lot_conductor"},
    {"compute_search_plan", "_compute_search_plan"},
    {"cycle_charter", "_cycle_charter"},
    {"load_vocabulary", "_load_vocabulary"},
    {"useful_signal_metadata", "_useful_signal_metadata"},
    {"useful_signals", "_useful_signals"},
    {"useful_signal_pool", "_useful_signal_pool"},
    {"found_signal_pool", "_found_signal_pool"},
    {"load_found_signal_pnl", "_load_found_signal_pnl"},
    {"signal_dir", "_signal_dir"},
    {"network_client", "_network_client"},
    {"server_client", "_server_client"},
    {"LotConductor_cls", "_LotConductor"},
    {"set_phase", "_set_phase"},
    {"correlate_per_pool", "_correlate_per_pool"},
    {"compute_mi_per_pool", "_compute_mi_per_pool"},
    {"vocabulary", "_vocabulary"},
    {"vocabulary_raw", "_vocabulary_raw"},
}};
constexpr int kRequiredInjected = 6;

constexpr const char* kSeedFile = "shuffle_seed.enc";
constexpr Py_ssize_t kSeedSize = 60;

// Arguments are bound before anything is stored, so a refused call changes
// no variable.
py::object init_rehearse_alpha(py::args args, py::kwargs kwargs) {
    static const std::array<const char*, kInjected.size()> params = [] {
        std::array<const char*, kInjected.size()> p{};
        for (size_t i = 0; i < kInjected.size(); ++i) p[i] = kInjected[i].param;
        return p;
    }();
    const std::vector<py::object> values = bind_worded("init_rehearse_alpha", params.data(),
                                                       static_cast<int>(params.size()), kRequiredInjected, args, kwargs);
    for (size_t i = 0; i < kInjected.size(); ++i)
        mset(kInjected[i].var, values[i] ? values[i] : py::object(py::none()));
    return py::none();
}

// A non-negative era id, or None; booleans are refused although they are ints.
py::object coerce_era_id(py::object value) {
    if (value.is_none() || is_bool(value)) return py::none();
    py::object as_int;
    try {
        as_int = builtins().attr("int")(value);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    if (compare(as_int, py::int_(0), Py_LT)) return py::none();
    return as_int;
}

// The graph validator classes. Only the package's own validator is used: a
// top-level "simulator_engine" module found in the working directory or on
// the path is never imported or trusted.
py::object import_dag_inspector_runtime() {
    py::object mod = lib().importlib.attr("import_module")("tallowmere.simulator_engine.dag_inspector");
    py::object inspector = mod.attr("DagInspector");
    py::object config = mod.attr("ValidatorConfig");
    return py::make_tuple(inspector, config);
}

// ----------------------------------------------------------- era identity

py::object era_id_from_manifest(py::object manifest) {
    py::object coerce = mattr("_coerce_era_id");
    if (manifest.is_none()) return py::none();
    if (is_dict(manifest)) return coerce(dict_get(manifest, "era_id"));
    return coerce(attr_or_none(manifest, "era_id"));
}

py::object derive_synced_era_id(py::object sync_manager) {
    py::object manifest = call_parked(sync_manager.attr("get_manifest"));
    py::object era_id = mattr("_era_id_from_manifest")(manifest);
    if (era_id.is_none()) raise_instance(mattr("SdkRuntimeNotReadyError")());
    return era_id;
}

py::object resolve_runtime_cycle_charter(py::object era_id) {
    py::object charter = mattr("_cycle_charter");
    if (charter.is_none())
        raise(PyExc_RuntimeError,
              "cycle_charter is required for simulation. Call init_rehearse_alpha(..., cycle_charter=...) with "
              "the synced era config.");
    py::dict copy = py::dict(builtins().attr("dict")(charter));
    if (!dict_has(copy, "era_id")) raise(PyExc_ValueError, "cycle_charter missing required field: era_id");
    py::object configured = dict_get(copy, "era_id");
    py::object equal = steal(PyObject_RichCompare(configured.ptr(), era_id.ptr(), Py_EQ));
    if (!truthy(equal))
        fail(mattr("EraError"),
             cat({"Synced era_id=", era_id, " does not match cycle_charter era_id=", configured}));
    return std::move(copy);
}

// ----------------------------------------------------------- seed file

py::object validate_shuffle_blob(py::object blob) {
    if (!PyBytes_Check(blob.ptr()) && !PyByteArray_Check(blob.ptr()))
        raise(PyExc_TypeError, "shuffle_seed.enc must be bytes");
    const Py_ssize_t n = PyObject_Length(blob.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != kSeedSize) raise(PyExc_ValueError, "Shuffle seed must be 60 bytes, got " + std::to_string(n));
    return steal(PyBytes_FromObject(blob.ptr()));
}

[[noreturn]] void seed_missing() {
    raise(PyExc_FileNotFoundError,
          "shuffle_seed.enc is required for simulation reconstruction. Run data sync or pass a sync "
          "manager/data_dir that exposes the synced seed.");
}

// The seed is read with a bound: a regular file of another size is refused
// by its size without being read, and anything else at the path (a device,
// a pipe) gives at most one byte past the seed, of what it holds now. Neither
// the open nor the read waits for a pipe's writer: a writer that keeps the
// pipe open would otherwise hold the simulation for as long as it liked.
py::object load_runtime_shuffle_blob(py::object data_dir) {
    if (data_dir.is_none()) seed_missing();
    py::object os = py::module_::import("os");
    py::object fs_path = os.attr("fspath")(data_dir);
    if (py::len(fs_path) == 0) seed_missing();
    py::object path = lib().os_path.attr("join")(data_dir, kSeedFile);
    if (!truthy(lib().os_path.attr("exists")(path))) seed_missing();
    py::object os_open = os.attr("open");
    py::object no_wait = py::getattr(os, "O_NONBLOCK", py::int_(0));  // absent off POSIX
    py::cpp_function opener([os_open, no_wait](py::object p, py::object flags) {
        return os_open(p, flags.attr("__or__")(no_wait));
    });
    py::dict kw;
    kw["opener"] = opener;
    py::object f = builtins().attr("open")(path, "rb", **kw);
    py::object content;
    try {
        const py::object fd = f.attr("fileno")();
        const py::object st = os.attr("fstat")(fd);
        if (truthy(py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")))) {
            if (truthy(no_wait)) os.attr("set_blocking")(fd, true);
            const py::object size = st.attr("st_size");
            if (!truthy(steal(PyObject_RichCompare(size.ptr(), py::int_(kSeedSize).ptr(), Py_EQ))))
                fail(PyExc_ValueError, cat({"Shuffle seed must be 60 bytes, got ", size}));
        }
        content = f.attr("read")(kSeedSize + 1);
        if (content.is_none()) content = py::bytes("");  // a pipe with nothing in it yet
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
    return mattr("_validate_shuffle_blob")(content);
}

}  // namespace

void bind_state(py::module_& m) {
    m.def("init_rehearse_alpha", &init_rehearse_alpha,
          "init_rehearse_alpha(auth, sync_manager, vault, backtester, search_tracker, era_thread, "
          "dag_inspector=None, lot_conductor=None, compute_search_plan=None, cycle_charter=None, "
          "load_vocabulary=None, useful_signal_metadata=None, useful_signals=None, useful_signal_pool=None, "
          "found_signal_pool=None, load_found_signal_pnl=None, signal_dir=None, network_client=None, "
          "server_client=None, LotConductor_cls=None, set_phase=None, correlate_per_pool=None, "
          "compute_mi_per_pool=None, vocabulary=None, vocabulary_raw=None)\n\n"
          "Inject the per-era runtime's parts; every variable is replaced, a left-out optional one by None.");
    m.def("_coerce_era_id", &coerce_era_id, py::arg("value"));
    m.def("_import_dag_inspector_runtime", &import_dag_inspector_runtime);
    m.def("_era_id_from_manifest", &era_id_from_manifest, py::arg("manifest"));
    m.def("_derive_synced_era_id", &derive_synced_era_id, py::arg("sync_manager"));
    m.def("_resolve_runtime_cycle_charter", &resolve_runtime_cycle_charter, py::arg("era_id"));
    m.def("_validate_shuffle_blob", &validate_shuffle_blob, py::arg("shuffle_blob"));
    m.def("_load_runtime_shuffle_blob", &load_runtime_shuffle_blob, py::arg("data_dir"));
}

void bind_sync_state(py::module_& m) {
    for (const Injected& i : kInjected) m.attr(i.var) = py::none();
    m.attr("_sync_lock") = lib().threading.attr("Lock")();
    m.attr("_sync_in_progress") = false;
    m.attr("_sync_result_cache") = py::none();
    m.attr("_sync_exception_cache") = py::none();
    m.attr("_sync_event") = lib().threading.attr("Event")();
}

}  // namespace tmn::sim
