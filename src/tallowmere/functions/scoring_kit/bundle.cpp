// The universe-bundle instrument source: the instruments that belong to a
// named universe on at least one calendar date of a time range, read from
// per-epoch bundles on disk through the host's matrix-bundle reader.
#include "common.hpp"

#include <datetime.h>

namespace tmn::scoring {

namespace {

using tmn::join_str;
using tmn::str_of;

const char* const kReaderModule = "tallowmere.data_platform.matrix_bundle_io";
// Used in two ways: as the subdir tag that marks a schema entry as a named-universe matrix, and as
// the subdir passed to the reader when an entry's metadata gives none.
const char* const kNamedUniverses = "named_universes";

// Looks the variable up again on each call, so a change to os.environ between two queries takes
// effect. An unset variable gives None.
py::object environ_get(const char* name) {
    return py::module_::import("os").attr("environ").attr("get")(name);
}

py::object os_path() { return py::module_::import("os").attr("path"); }

// ------------------------------------------------------------------ settings

py::object configured_bundle_dir(py::object universe_bundle_dir) {
    // The test is truthiness, so an empty string falls through to the environment just as None
    // does. The environment can itself yield None or an empty string; query_from_bundle refuses
    // both.
    if (tmn::truthy(universe_bundle_dir)) return universe_bundle_dir;
    return environ_get("TALLOWMERE_UNIVERSE_BUNDLE_DIR");
}

py::object to_int(py::handle v) { return tmn::steal(PyNumber_Long(v.ptr())); }

py::object configured_rule_id(py::object universe_rule_id) {
    // Compared with None rather than tested for truth, so an explicit rule id of 0 is kept and
    // does not fall back to the environment.
    if (!universe_rule_id.is_none()) return to_int(universe_rule_id);
    py::object raw = environ_get("TALLOWMERE_UNIVERSE_RULE_ID");
    // The environment value is text at this point: "0" is a non-empty string and goes on to become
    // rule 0, while an empty value counts as no rule.
    if (!tmn::truthy(raw)) return py::none();
    return to_int(raw);
}

// ------------------------------------------------------------------ bundles

bool has_manifest(py::handle dir) {
    py::object path = os_path();
    return tmn::truthy(path.attr("isfile")(path.attr("join")(dir, "manifest.json")));
}

py::list candidate_dirs(py::object bundle_dir) {
    py::list out;
    // A manifest in the root settles the matter: the root is the single bundle and its
    // subdirectories are not looked at.
    if (has_manifest(bundle_dir)) {
        out.append(bundle_dir);
        return out;
    }
    py::object path = os_path();
    py::str shown = str_of(py::module_::import("os").attr("fspath")(bundle_dir));
    if (!tmn::truthy(path.attr("isdir")(bundle_dir)))
        tmn::raise_instance(py::handle(PyExc_FileNotFoundError)(shown));
    // listdir returns names in arbitrary order; sorting fixes the order in which bundles are read,
    // and so which bundle's error surfaces first when several are faulty.
    py::list names = tmn::sorted(py::module_::import("os").attr("listdir")(bundle_dir));
    for (py::handle name : names) {
        py::object candidate = path.attr("join")(bundle_dir, name);
        // Entries need no directory test: a plain file has no manifest.json beneath it, so isfile
        // is false and the entry is passed over.
        if (has_manifest(candidate)) out.append(candidate);
    }
    if (out.empty())
        tmn::raise_instance(py::handle(PyExc_FileNotFoundError)(
            join_str({s("No per-epoch universe bundle manifests found under "), shown})));
    return out;
}

// A schema whose "files" is absent or None reads as an empty mapping, so callers can search it and
// end in their own error about the missing rule matrix.
py::object schema_files(py::handle schema) {
    py::object files = schema.attr("get")("files");
    return files.is_none() ? py::dict() : files;
}

// metadata.get("subdir"), None for metadata that is not a mapping.
py::object metadata_subdir(py::handle metadata) {
    py::object get = tmn::attr_or_none(metadata, "get");
    if (get.is_none() || !PyCallable_Check(get.ptr())) return py::none();
    return get("subdir");
}

py::object named_universe_file_key(py::object schema, py::object universe_rule_id) {
    py::object files = schema_files(schema);
    if (!universe_rule_id.is_none()) {
        // The id goes through an integer first, so 7 and "007" both look for "rule_7". This path
        // tests only that the key is present; unlike the search below, it does not look at the
        // entry's subdir.
        py::str key = join_str({s("rule_"), str_of(to_int(universe_rule_id))});
        if (tmn::contains(files, key)) return key;
        tmn::raise_instance(py::handle(PyExc_FileNotFoundError)(
            join_str({s("Universe bundle does not contain named_universes/"), key, s(".npy.zst")})));
    }
    // Without an id, an entry counts only if its key is text starting with "rule_" and its
    // metadata names the named_universes subdir. An entry with no subdir is therefore reachable by
    // explicit id alone.
    py::list rule_keys;
    for (py::handle item : files.attr("items")()) {
        auto [key, metadata] = tmn::unpack2(item);
        if (!PyUnicode_Check(key.ptr())) continue;
        if (!tmn::str_eq(metadata_subdir(metadata), kNamedUniverses)) continue;
        if (tmn::truthy(key.attr("startswith")("rule_"))) rule_keys.append(key);
    }
    if (rule_keys.size() != 1)
        tmn::raise(PyExc_RuntimeError,
                   "universe_rule_id is required when the universe bundle contains zero or multiple named universe "
                   "rule matrices");
    return rule_keys[0];
}

// ------------------------------------------------------------------ dates

py::object date_from_axis_value(py::object value) {
    // datetime is a subclass of date, so this test has to come first; otherwise a datetime would
    // be returned whole, with its time of day.
    if (PyDateTime_Check(value.ptr())) return value.attr("date")();
    if (PyDate_Check(value.ptr())) return value;
    return tmn::steal(PyObject_CallOneArg(refs().pd_timestamp, value.ptr())).attr("date")();
}

// Calendar dates compared as (year, month, day); `date` objects only.
// pandas' NaT is a datetime whose fields hold no date (they read as year 1):
// it gives kNoDate, for the caller to refuse, since comparing it with a date
// is a TypeError, as pandas makes it.
constexpr long kNoDate = -1;

long ymd(py::handle d) {
    if (d.ptr() == refs().pd_nat) return kNoDate;
    if (!PyDate_Check(d.ptr())) tmn::raise(PyExc_TypeError, "expected a date, got " + tmn::type_name(d));
    // Packs the fields so that integer order is calendar order: 5 March 2024 becomes 20240305,
    // below 20240401. Every real date is positive, so it cannot collide with kNoDate. The macros
    // read the fields without checking the type, hence the test above.
    return PyDateTime_GET_YEAR(d.ptr()) * 10000L + PyDateTime_GET_MONTH(d.ptr()) * 100L + PyDateTime_GET_DAY(d.ptr());
}

// An axis entry's calendar date without building objects for the common kinds.
long axis_ymd(py::handle value) {
    if (PyDate_Check(value.ptr())) return ymd(value);  // datetimes and Timestamps carry their own date fields
    return ymd(date_from_axis_value(py::reinterpret_borrow<py::object>(value)));
}

[[noreturn]] void refuse_nat(py::handle what) {
    tmn::raise_instance(py::handle(PyExc_TypeError)(join_str({what, s(" is NaT, which has no calendar date")})));
}

// Each end is cut to its calendar date, so the time of day plays no part: an end at midnight still
// takes in that whole day. The ends must offer a date() method, which datetimes and Timestamps
// have and plain dates do not.
long range_end_ymd(py::handle time_range, int index, const char* what) {
    const long d = ymd(time_range[py::int_(index)].attr("date")());
    if (d == kNoDate) refuse_nat(s(what));
    return d;
}

py::object reader_function(py::module_& reader, const char* name) {
    PyObject* f = PyObject_GetAttrString(reader.ptr(), name);
    if (f) return tmn::steal(f);
    // Only a missing attribute is turned into the ImportError that a from-import would give; any
    // other exception from the lookup passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    tmn::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + kReaderModule + "'");
}

// The identifier as an integer when it converts to one, else its text.
py::object identifier(py::handle value) {
    // Makes equal ids from different bundles meet in the result set: "101" and 101 both become
    // 101, while "AB" raises ValueError and stays text. Errors other than TypeError and
    // ValueError, such as OverflowError for an infinite float, propagate.
    PyObject* i = PyNumber_Long(value.ptr());
    if (i) return tmn::steal(i);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    PyErr_Clear();
    return str_of(value);
}

py::list query_from_bundle(py::object time_range, py::object universe_bundle_dir, py::object universe_rule_id) {
    py::object bundle_dir = configured_bundle_dir(universe_bundle_dir);
    if (!tmn::truthy(bundle_dir))
        tmn::raise(PyExc_RuntimeError,
                   "No valid instruments found in raw_data_objects and no universe bundle fallback was provided. "
                   "The legacy membership table is retired; pass universe_bundle_dir/universe_rule_id or set "
                   "TALLOWMERE_UNIVERSE_BUNDLE_DIR and TALLOWMERE_UNIVERSE_RULE_ID.");
    py::object rule_id = configured_rule_id(universe_rule_id);
    const long start = range_end_ymd(time_range, 0, "The time range's start");
    const long end = range_end_ymd(time_range, 1, "The time range's end");

    // The reader is imported only when a fallback is needed, by our own
    // package name: a generic top-level package would be whatever the
    // user's path holds.
    py::module_ reader = py::module_::import(kReaderModule);
    py::object read_schema = reader_function(reader, "read_schema");
    py::object read_axis = reader_function(reader, "read_axis");
    py::object read_matrix = reader_function(reader, "read_matrix");

    // A set shared by all bundles, so an instrument that is a member in several epochs is reported
    // once.
    py::object active = tmn::steal(PySet_New(nullptr));
    for (py::handle candidate : candidate_dirs(bundle_dir)) {
        py::object schema = read_schema(candidate);
        py::object logical_name = named_universe_file_key(schema, rule_id);
        py::object metadata = schema_files(schema)[logical_name];
        py::object instrument_axis = read_axis(candidate, "instrument_ids");
        py::object timestamps = read_axis(candidate, "timestamps");

        py::list matching;
        // Counts every axis entry, matching or not. It is the row number inside the loop and the
        // full axis length after it, which the height check relies on.
        Py_ssize_t i = 0;
        for (py::handle value : timestamps) {
            const long d = axis_ymd(value);
            if (d == kNoDate)
                refuse_nat(join_str({s("Row "), py::str(std::to_string(i)),
                                     s(" of the time axis of universe bundle "), str_of(candidate)}));
            // Both ends are inclusive, and the scan covers the whole axis, so entries need not be
            // sorted and several rows of one date are all taken.
            if (start <= d && d <= end) matching.append(py::int_(i));
            ++i;
        }
        // By now the bundle's rule key and both axes have been read, so errors there surface even
        // for a bundle outside the range; the width and height checks below do not run for it.
        if (matching.empty()) continue;  // its matrix is never read

        py::object subdir = metadata_subdir(metadata);
        if (subdir.is_none()) subdir = py::str(kNamedUniverses);
        py::object shape = tmn::builtins().attr("tuple")(metadata["shape"]);
        py::object matrix = read_matrix(candidate, logical_name, shape, "subdir"_a = subdir);
        py::object columns = to_int(matrix.attr("shape")[py::int_(1)]);
        const Py_ssize_t axis_len = py::len(instrument_axis);
        // Column j is named by entry j of the instrument axis, so unequal lengths would attach
        // memberships to the wrong instruments or index past the end.
        if (columns.cast<Py_ssize_t>() != axis_len)
            value_error(join_str({s("Universe bundle axis width mismatch for "), str_of(logical_name), s(": matrix has "),
                                  str_of(columns), s(" columns but instrument axis has "),
                                  py::str(std::to_string(axis_len)), s(" entries")}));
        // Row i belongs to time-axis entry i: a matrix with fewer rows than the
        // axis leaves dates without a row (numpy's bare IndexError, or members
        // read off rows that stand for other dates). Extra rows stand for no
        // date and are never selected.
        py::object rows = to_int(matrix.attr("shape")[py::int_(0)]);
        if (rows.cast<Py_ssize_t>() < i)
            value_error(join_str({s("Universe bundle axis height mismatch for "), str_of(logical_name),
                                  s(": matrix has "), str_of(rows), s(" rows but time axis has "),
                                  py::str(std::to_string(i)), s(" entries")}));
        // Indexing with a list of row numbers keeps two dimensions even for one match, so the any
        // over axis 0 below gives one flag per column.
        py::object selected = matrix[matching];
        // Equality with 1.0 leaves out 0, fractions and NaN. Selected rows [1, 0, NaN] and [0, 0,
        // 1] reduce to [true, false, true], so columns 0 and 2 are members.
        py::object ones = tmn::steal(PyObject_RichCompare(selected.ptr(), py::float_(1.0).ptr(), Py_EQ));
        py::object members = ones.attr("any")("axis"_a = 0);
        py::object active_columns = tmn::steal(PyObject_CallOneArg(refs().np_flatnonzero, members.ptr()));
        for (py::handle j : active_columns) {
            py::object value = instrument_axis[to_int(j)];
            if (PySet_Add(active.ptr(), identifier(value).ptr()) != 0) throw py::error_already_set();
        }
    }
    return sorted_identifiers(active);
}

}  // namespace

void register_bundle(py::module_& m) {
    // Fills this source file's PyDateTimeAPI pointer, which the date type checks above
    // dereference, so it must run before any function here is called. The macro returns nothing;
    // failure shows only as a null pointer with a Python error set.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    m.def("_configured_universe_bundle_dir", &configured_bundle_dir, py::arg("universe_bundle_dir"),
          "The bundle directory: a non-empty argument, else TALLOWMERE_UNIVERSE_BUNDLE_DIR (None when unset).");
    m.def("_configured_universe_rule_id", &configured_rule_id, py::arg("universe_rule_id"),
          "The universe rule id as an integer: the argument when given, else TALLOWMERE_UNIVERSE_RULE_ID "
          "(None when unset or empty).");
    m.def("_candidate_universe_bundle_dirs", &candidate_dirs, py::arg("bundle_dir"),
          "The per-epoch bundles of a bundle root: the root itself when it holds manifest.json, else its "
          "immediate entries that do, in name order.");
    m.def("_named_universe_file_key", &named_universe_file_key, py::arg("schema"), py::arg("universe_rule_id"),
          "The file key of the named universe matrix: rule_<id>, or the one named-universe rule matrix when "
          "no rule is given.");
    m.def("_date_from_axis_value", &date_from_axis_value, py::arg("value"),
          "The calendar date of one time-axis entry (no time-zone conversion).");
    m.def("_query_valid_instruments_from_universe_bundle", &query_from_bundle, py::arg("time_range"),
          py::arg("universe_bundle_dir"), py::arg("universe_rule_id"),
          "Instruments that are members (cell == 1.0) of the named universe on at least one calendar date of "
          "the time range, over every per-epoch bundle, sorted; integers where they convert, else text.");
}

}  // namespace tmn::scoring
