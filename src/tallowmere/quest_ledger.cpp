// The search ledger: the local database of one data directory (SQLite
// tracking.db, or PostgreSQL through TALLOWMERE_DB_URL) in which searches and
// simulations record evaluations and submissions, and the queries over it.
#include <pybind11/pybind11.h>

#include "quest_ledger/common.hpp"
#include "py/annotation_names.hpp"
#include "py/quiet_arguments.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

// Fills the process-wide Refs with the Python objects that the ledger's native code reuses, then
// registers the module's functions and classes. Records, schema, adapters and the SQLite file come
// first. The tracker class is then assembled from one namespace dict that four register calls
// share, and the writer follows it.
PYBIND11_MODULE(quest_ledger, m) {
    m.doc() = "Search ledger: evaluation and submission storage, recording and queries.";
    namespace L = tmn::ledger;
    L::Refs& r = L::refs();
    // Borrowed: no reference is taken here, unlike the released pointers below.
    r.module = m.ptr();
    tmn::bind_typing_names(m, {"Optional"});
    py::module_ json = py::module_::import("json");
    py::object encoder = json.attr("JSONEncoder");
    py::object default_encoder = encoder();
    // release() gives up ownership without a decref, so the bound method, and the encoder it
    // holds, outlive this function.
    r.json_encode = py::object(default_encoder.attr("encode")).release().ptr();
    py::module_ json_encoder = py::module_::import("json.encoder");
    // None where Python lacks its C accelerator; the three pointers below are then not set here.
    py::object make = json_encoder.attr("c_make_encoder");
    // The C encoder's arguments are those of this Python version's JSONEncoder.iterencode.
    if (!make.is_none() && PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000) {
        r.json_c_make_encoder = make.release().ptr();
        r.json_default = py::object(default_encoder.attr("default")).release().ptr();
        r.json_encode_string = py::object(json_encoder.attr("encode_basestring_ascii")).release().ptr();
    }
    r.json_encode_compact =
        py::object(encoder("separators"_a = py::make_tuple(",", ":")).attr("encode")).release().ptr();
    // Key order does not affect the text: {"b": 1, "a": 2} gives {"a":2,"b":1}. A NaN or an
    // infinity raises ValueError.
    r.json_encode_compact_sorted = py::object(encoder("separators"_a = py::make_tuple(",", ":"), "sort_keys"_a = true,
                                                      "allow_nan"_a = false)
                                                  .attr("encode"))
                                       .release()
                                       .ptr();
    r.json_loads = py::object(json.attr("loads")).release().ptr();
    // Unlike loads, scan_once takes a start index, returns the value with its end index, and
    // leaves any text after it unchecked.
    r.json_scan = py::object(json.attr("JSONDecoder")().attr("scan_once")).release().ptr();
    py::object logger = py::module_::import("logging").attr("getLogger")("tallowmere.quest_ledger");
    // An extra reference, because the local object is still needed for the module attribute below.
    r.logger = logger.inc_ref().ptr();
    r.empty_tuple = py::tuple().release().ptr();
    r.mapping_abc = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    m.attr("logger") = logger;

    L::register_records(m);
    L::register_schema(m);
    L::register_adapters(m);
    L::register_sqlite_file(m);
    py::dict ns = tmn::class_namespace(m, "The ledger of one data directory: evaluations, submissions and queries.");
    L::register_tracker(m, ns);
    L::register_recording(m, ns);
    L::register_submissions(m, ns);
    L::register_queries(m, ns);
    // Built only after the four calls above have put their members into ns.
    tmn::make_class(m, "SearchTracker", py::make_tuple(tmn::builtins().attr("object")), ns);
    L::register_writer(m);
    // It takes the database URL, password included.
    tmn::quiet_arguments(m);
}
