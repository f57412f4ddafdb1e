// Mock-data persistence: one row per named mock input in
// data_platform.evaluation_mock_data, a data frame stored as one complete
// Arrow IPC stream. Without a pool nothing is stored; without pyarrow the
// rows carry the metadata alone.
#include "common.hpp"

#include <climits>

namespace tmn::scoring {

namespace {

const char* const kInsertWithBlob =
    "INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key, data_blob) VALUES ($1, $2, $3, $4)";
const char* const kInsertMetadata =
    "INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key) VALUES ($1, $2, $3)";

// run_id as a plain int that fits a signed 32-bit column.
py::object checked_run_id(py::handle run_id) {
    py::object value = tmn::steal(PyNumber_Index(run_id.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < INT_MIN || v > INT_MAX)
        tmn::raise_instance(py::handle(PyExc_OverflowError)(
            tmn::join_str({py::str("run_id must fit a signed 32-bit integer, got "), tmn::str_of(value)})));
    return value;
}

// The frame as one Arrow IPC stream: schema, its record batches, end of stream.
py::bytes ipc_stream(py::handle pa, py::handle ipc, py::handle frame) {
    py::object table = pa.attr("Table").attr("from_pandas")(frame);
    py::object sink = pa.attr("BufferOutputStream")();
    py::object writer = ipc.attr("new_stream")(sink, table.attr("schema"));
    writer.attr("write_table")(table);
    writer.attr("close")();
    return sink.attr("getvalue")().attr("to_pybytes")();
}

void persist_mock_data(py::object run_id, py::object mock_data, py::object function_type, py::object db_pool) {
    py::object rid = checked_run_id(run_id);
    require_exact(function_type, &PyUnicode_Type, "function_type", "str");
    if (db_pool.is_none()) {
        emit("debug", "persist_mock_data_skipped", py::dict("run_id"_a = rid, "reason"_a = "no_db_pool"));
        return;
    }
    py::object keys = tmn::steal(PySequence_List(mock_data.attr("keys")().ptr()));
    emit("debug", "persist_mock_data_write",
         py::dict("run_id"_a = rid, "function_type"_a = function_type, "data_keys"_a = keys));

    py::object pa = py::none(), ipc = py::none();
    try {
        pa = py::module_::import("pyarrow");
        ipc = py::module_::import("pyarrow.ipc");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        pa = py::none();
        emit("warning", "persist_mock_data_no_pyarrow",
             py::dict("run_id"_a = rid, "reason"_a = "pyarrow not available, storing metadata only"));
    }

    py::object execute = db_pool.attr("execute");
    py::object iscoroutine = py::module_::import("asyncio").attr("iscoroutine");
    // Each statement stands alone: there is no transaction through a pool's
    // execute, so entries written before a failing one stay written.
    for (py::handle item : mock_data.attr("items")()) {
        auto [key, value] = tmn::unpack2(item);
        py::object result;
        if (!pa.is_none() && tmn::is_instance(value, refs().pd_dataframe))
            result = execute(kInsertWithBlob, rid, function_type, key, ipc_stream(pa, ipc, value));
        else
            result = execute(kInsertMetadata, rid, function_type, key);
        if (tmn::truthy(iscoroutine(result))) run_coroutine(result);
    }
}

}  // namespace

void register_mock_data(py::module_& m) {
    m.def("persist_mock_data", &persist_mock_data, py::arg("run_id"), py::arg("mock_data"), py::arg("function_type"),
          py::arg("db_pool") = py::none(),
          "Store the mock inputs of an evaluation run in data_platform.evaluation_mock_data, one row per entry "
          "in mapping order: a DataFrame with its Arrow IPC stream in data_blob, anything else (and everything "
          "when pyarrow is missing) as metadata only. Without a db_pool nothing is stored.\n\n"
          "Each entry is one statement through db_pool.execute; a coroutine it returns is run to completion "
          "before the next entry, blocking with no time-out (from inside a running event loop, on a worker "
          "thread's own new event loop, so a pool bound to the calling loop must not be used there). There is "
          "no transaction: when a statement fails, the entries before it stay written, the ones after it are "
          "not attempted, and the pool's error reaches the caller.");
}

}  // namespace tmn::scoring
