// The scoring kit: shared pieces of the host's evaluation pipelines. Check
// records and the check-plugin base, shared pipeline settings, a NaN-safe
// JSON encoder, data-frame validation, instrument selection over the
// platform database (with a universe bundle on disk as fallback), the signal
// metadata query of filtration evaluation and the storage of mock inputs as
// Arrow IPC streams.
//
// Importing needs numpy, pandas, structlog and the abstract-method hook;
// psycopg2, pyarrow, the matrix-bundle reader, asyncio's runner and the
// thread pool are loaded by the operations that use them.
#include <pybind11/pybind11.h>

#include "scoring_kit/common.hpp"
#include "py/structured_log.hpp"

namespace py = pybind11;
namespace sk = tmn::scoring;
using namespace pybind11::literals;

PYBIND11_MODULE(scoring_kit, m) {
    m.doc() = "Shared building blocks of the evaluation pipelines: check records, settings, "
              "JSON encoding, input validation, instrument selection and mock-data storage.";
    sk::Refs& r = sk::refs();
    r.module = m.ptr();

    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    py::module_ structlog = py::module_::import("structlog");
    py::module_ callouts = py::module_::import("tallowmere.functions._base_callouts");
    py::module_ json = py::module_::import("json");
    py::module_ dataclasses = py::module_::import("dataclasses");

    auto keep = [](py::object o) { return o.release().ptr(); };
    r.abstract_hook = keep(callouts.attr("abstract_method_required"));
    r.asdict = keep(dataclasses.attr("asdict"));
    r.json_encode = keep(json.attr("JSONEncoder").attr("encode"));
    r.json_default = keep(json.attr("JSONEncoder").attr("default"));
    r.json_loads = keep(json.attr("loads"));
    r.np_integer = keep(np.attr("integer"));
    r.np_floating = keep(np.attr("floating"));
    r.np_bool = keep(np.attr("bool_"));
    r.np_ndarray = keep(np.attr("ndarray"));
    r.np_number = keep(np.attr("number"));
    r.np_issubdtype = keep(np.attr("issubdtype"));
    r.np_flatnonzero = keep(np.attr("flatnonzero"));
    r.np_default_rng = keep(np.attr("random").attr("default_rng"));
    r.pd_dataframe = keep(pd.attr("DataFrame"));
    r.pd_timestamp = keep(pd.attr("Timestamp"));
    r.pd_nat = keep(pd.attr("NaT"));

    // One structured logger; every event carries component="scoring_kit".
    m.attr("log") = tmn::structured_logger(m.attr("__name__"), py::dict("component"_a = "scoring_kit"));

    sk::register_records(m);
    sk::register_encoder(m);
    sk::register_validation(m);
    sk::register_database(m);
    sk::register_bundle(m);
    sk::register_instruments(m);
    sk::register_signal_metadata(m);
    sk::register_mock_data(m);
}
