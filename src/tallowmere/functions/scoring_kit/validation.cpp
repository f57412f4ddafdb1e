// Data-frame validation of evaluation inputs. Each failed check logs one
// structured event and raises ValueError naming the input; the checks run in
// a fixed order so that only the first failure is reported.
#include "common.hpp"

namespace tmn::scoring {

namespace {

using tmn::join_str;
using tmn::str_of;

py::str decimal(Py_ssize_t i) { return py::str(std::to_string(i)); }

// ------------------------------------------------------------------ validate_dataframe

// Whether a column type lies under numpy's `number`. A pandas type that
// numpy cannot interpret (its default text type, categories, nullable
// numbers, zoned dates) is judged by the numpy type it stands for, when it
// names one; without one it is no number. Without this numpy's TypeError
// stood in place of the refusal.
bool numeric_dtype(py::handle dtype) {
    const Refs& r = refs();
    PyObject* res = PyObject_CallFunctionObjArgs(r.np_issubdtype, dtype.ptr(), r.np_number, nullptr);
    if (res) return tmn::truthy(tmn::steal(res));
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object np_dtype = tmn::attr_or_none(dtype, "numpy_dtype");
    if (np_dtype.is_none()) return false;
    return tmn::truthy(tmn::steal(PyObject_CallFunctionObjArgs(r.np_issubdtype, np_dtype.ptr(), r.np_number, nullptr)));
}

// The type of the first column of a selection that is not numeric, or None.
// A label shared by several columns (or the first level of several) selects
// a frame of them, and each must be numeric.
py::object first_non_numeric(py::object selected) {
    if (!tmn::is_instance(selected, refs().pd_dataframe)) {
        py::object dtype = selected.attr("dtype");
        return numeric_dtype(dtype) ? py::none() : dtype;
    }
    for (py::handle dtype : selected.attr("dtypes"))
        if (!numeric_dtype(dtype)) return tmn::borrow(dtype);
    return py::none();
}

void validate_dataframe(py::object df, py::object required_fields, py::object name, py::object numeric_fields) {
    require_exact(required_fields, &PyList_Type, "required_fields", "list");
    require_exact(name, &PyUnicode_Type, "name", "str");
    const Refs& r = refs();

    if (!tmn::is_instance(df, r.pd_dataframe)) {
        py::str actual = py::str(tmn::type_name(df));
        emit("warning", "validate_dataframe_error",
             py::dict("name"_a = name, "reason"_a = "not_dataframe", "actual_type"_a = actual));
        value_error(join_str({s("'"), str_of(name), s("' must be a pandas DataFrame, got "), actual,
                              s(". Provide a DataFrame with columns: "), str_of(required_fields), s(".")}));
    }
    const Py_ssize_t rows = PyObject_Length(df.ptr());
    if (rows < 0) throw py::error_already_set();
    if (rows == 0) {
        emit("warning", "validate_dataframe_error", py::dict("name"_a = name, "reason"_a = "empty", "rows"_a = 0));
        value_error(join_str({s("'"), str_of(name), s("' DataFrame is empty (0 rows). Provide a non-empty DataFrame with columns: "),
                              str_of(required_fields), s(".")}));
    }

    py::object columns = df.attr("columns");
    py::list missing;
    for (py::handle label : py::iter(required_fields))  // None fails here with the iteration's TypeError
        if (!tmn::contains(columns, label)) missing.append(label);
    if (!missing.empty()) {
        py::object actual = tmn::steal(PySequence_List(columns.ptr()));
        emit("debug", "dataframe_validation_failed",
             py::dict("name"_a = name, "missing_columns"_a = missing, "actual_columns"_a = actual,
                      "required_columns"_a = required_fields));
        value_error(join_str({s("'"), str_of(name), s("' DataFrame is missing required columns: "), str_of(missing),
                              s(". Expected columns: "), str_of(required_fields), s(". Got columns: "), str_of(actual),
                              s(".")}));
    }

    if (numeric_fields.is_none()) return;
    for (py::handle label : py::iter(numeric_fields)) {
        if (!tmn::contains(columns, label)) continue;
        py::object dtype = first_non_numeric(df[label]);
        if (dtype.is_none()) continue;
        py::str dtype_name = str_of(dtype);
        emit("warning", "validate_dataframe_error",
             py::dict("name"_a = name, "reason"_a = "non_numeric_dtype", "column"_a = label, "actual_dtype"_a = dtype_name));
        value_error(join_str({s("'"), str_of(name), s("' column '"), str_of(label), s("' must be numeric, got dtype '"),
                              dtype_name,
                              s("'. Convert to a numeric type (e.g., float64) before passing to the evaluation pipeline.")}));
    }
}

// ------------------------------------------------------------------ validate_mock_dataframes_shape

// A shape compared at steps 3 and 4 must be a tuple.
py::tuple shape_tuple(py::handle shape) {
    if (!PyTuple_Check(shape.ptr())) tmn::raise(PyExc_TypeError, "Expected tuple, got " + tmn::type_name(shape));
    return py::reinterpret_borrow<py::tuple>(shape);
}

py::tuple validate_mock_dataframes_shape(py::object dataframes, py::object name) {
    require_exact(dataframes, &PyList_Type, "dataframes", "list");
    require_exact(name, &PyUnicode_Type, "name", "str");
    const Py_ssize_t n = PyObject_Length(dataframes.ptr());  // None: TypeError of len()
    if (n < 0) throw py::error_already_set();
    if (n == 0) {
        emit("warning", "validate_shapes_error", py::dict("name"_a = name, "reason"_a = "empty_list"));
        value_error(join_str({s("'"), str_of(name), s("' requires at least one DataFrame, got empty list.")}));
    }
    py::list items = py::reinterpret_borrow<py::list>(dataframes);
    py::list shapes;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object shape = items[i].attr("shape");
        const Py_ssize_t ndim = PyObject_Length(shape.ptr());
        if (ndim < 0) throw py::error_already_set();
        if (ndim != 2) {
            emit("warning", "validate_shapes_error",
                 py::dict("name"_a = name, "reason"_a = "not_2d", "index"_a = i, "shape"_a = shape, "ndim"_a = ndim));
            value_error(join_str({s("'"), str_of(name), s("' DataFrame["), decimal(i), s("] must be 2D, got shape "),
                                  str_of(shape), s(" with "), decimal(ndim), s(" dimensions.")}));
        }
        shapes.append(shape);
    }
    py::tuple reference = shape_tuple(shapes[0]);
    if (tmn::truthy(tmn::steal(PyObject_RichCompare(reference[0].ptr(), py::int_(0).ptr(), Py_EQ)))) {
        emit("warning", "validate_shapes_error", py::dict("name"_a = name, "reason"_a = "zero_rows"));
        value_error(join_str({s("'"), str_of(name), s("' DataFrames have 0 rows. Provide non-empty DataFrames.")}));
    }
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::tuple shape = shape_tuple(shapes[i]);
        if (!tmn::truthy(tmn::steal(PyObject_RichCompare(shape.ptr(), reference.ptr(), Py_NE)))) continue;
        emit("warning", "validate_shapes_error",
             py::dict("name"_a = name, "reason"_a = "mismatch", "index"_a = i, "expected"_a = reference, "actual"_a = shape));
        value_error(join_str({s("'"), str_of(name), s("' DataFrame shape mismatch: DataFrame[0] has shape "),
                              str_of(reference), s(", but DataFrame["), decimal(i), s("] has shape "), str_of(shape),
                              s(". All DataFrames must have matching shapes.")}));
    }
    return py::make_tuple(reference[0], reference[1]);
}

}  // namespace

void register_validation(py::module_& m) {
    m.def("validate_dataframe", &validate_dataframe, py::arg("df"), py::arg("required_fields"), py::arg("name"),
          py::arg("numeric_fields") = py::none(),
          "Check one evaluation input: a pandas DataFrame with rows, every required column and, when "
          "numeric_fields is given, numeric types in those of its columns that exist. Logs the failed check, "
          "then raises ValueError naming the input.");
    m.def("validate_mock_dataframes_shape", &validate_mock_dataframes_shape, py::arg("dataframes"), py::arg("name"),
          "Check that mock frames line up cell for cell (non-empty list, all 2-D, rows in the first, one shape) "
          "and return that shape as (T, N_alloc).");
}

}  // namespace tmn::scoring
