// Universe masks: the sparse map from an era's native universe into a valid
// universe that contains it, and the projection of per-instrument weights and
// returns onto the valid universe's columns.
//
// The instrument axis is always the last one; leading axes are carried
// through. Indices are never wrapped: a negative index is an error.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "py/npy.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace py = pybind11;

namespace {

using tmn::steal;
using tmn::unpack2;

// int(obj), the host's integer conversion (an exact int is used unchanged).
py::object to_pyint(py::handle obj) {
    if (PyLong_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    return steal(PyNumber_Long(obj.ptr()));
}

// An index as a C integer; values beyond int64 saturate, and `wide` marks
// them so that bound tests compare the exact integers instead (an index
// below a width beyond int64 is inside it). The message shows the exact one.
struct Index {
    long long value;
    py::object text_source;  // the converted int, for messages and exact tests
    bool wide = false;
};

Index to_index(py::handle obj) {
    py::object i = to_pyint(obj);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) v = std::numeric_limits<long long>::max();
    if (overflow < 0) v = std::numeric_limits<long long>::min();
    return {v, std::move(i), overflow != 0};
}

// index < 0 or index >= width, exactly.
bool outside(const Index& index, const Index& width) {
    if (!index.wide && !width.wide) return index.value < 0 || index.value >= width.value;
    if (index.value < 0) return true;
    return tmn::compare(index.text_source, width.text_source, Py_GE);
}

[[noreturn]] void raise_key(const std::string& message) { tmn::raise(PyExc_KeyError, message); }

// ---------------------------------------------------------------- build_mask

py::object entry_value(py::handle entry, py::handle key, py::handle dflt) {
    if (PyDict_Check(entry.ptr())) return entry.attr("get")(key, dflt);
    PyObject* v = PyObject_GetAttr(entry.ptr(), key.ptr());
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(dflt);
        }
        throw py::error_already_set();
    }
    return steal(v);
}

py::object entry_value2(py::handle entry, const char* first, const char* second) {
    py::object v = entry_value(entry, py::str(first), py::none());
    if (v.is_none()) v = entry_value(entry, py::str(second), py::none());
    return v;
}

py::object mapping_entry(py::handle era_cfg, py::handle rule_id) {
    py::object rid = to_pyint(rule_id);
    py::object mapping = tmn::attr_or_none(era_cfg, "era_universe_mapping");
    if (mapping.is_none()) raise_key("cycle_charter.era_universe_mapping is required");
    if (PyDict_Check(mapping.ptr())) {
        if (tmn::contains(mapping, rid)) return steal(PyObject_GetItem(mapping.ptr(), rid.ptr()));
        py::object srid = py::str(rid);
        if (tmn::contains(mapping, srid)) return steal(PyObject_GetItem(mapping.ptr(), srid.ptr()));
    }
    py::object iter = steal(PyObject_GetIter(mapping.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object element = steal(raw);
        py::object entry_rid = entry_value2(element, "universe_rule_id", "rule_id");
        if (entry_rid.is_none()) continue;
        py::object as_int = to_pyint(entry_rid);
        if (tmn::compare(as_int, rid, Py_EQ)) return element;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_key("universe_rule_id " + tmn::str(rid) + " missing from era_universe_mapping");
}

py::list instrument_ids(py::handle era_cfg, py::handle rule_id) {
    py::object rid = to_pyint(rule_id);
    py::object entry = mapping_entry(era_cfg, rid);
    py::object ids = entry_value2(entry, "instrument_ids", "instruments");
    if (ids.is_none())
        raise_key("universe_rule_id " + tmn::str(rid) + " mapping is missing instrument_ids");
    py::list out;
    py::object iter = steal(PyObject_GetIter(ids.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object element = steal(raw);
        out.append(to_pyint(element));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::dict build_mask(py::object native_rule_id, py::object valid_rule_id, py::object era_cfg) {
    py::object native_rid = to_pyint(native_rule_id);
    py::tuple native_ids = py::tuple(instrument_ids(era_cfg, native_rid));
    py::object valid_rid = to_pyint(valid_rule_id);
    py::tuple valid_ids = py::tuple(instrument_ids(era_cfg, valid_rid));

    // Positions in the valid basis; a repeated id keeps its last position.
    py::dict valid_pos;
    const Py_ssize_t n_valid = PyTuple_GET_SIZE(valid_ids.ptr());
    for (Py_ssize_t j = 0; j < n_valid; ++j) {
        py::object pos = steal(PyLong_FromSsize_t(j));
        if (PyDict_SetItem(valid_pos.ptr(), PyTuple_GET_ITEM(valid_ids.ptr(), j), pos.ptr()) < 0)
            throw py::error_already_set();
    }
    const Py_ssize_t n_native = PyTuple_GET_SIZE(native_ids.ptr());
    py::tuple pairs(n_native);
    for (Py_ssize_t i = 0; i < n_native; ++i) {
        PyObject* target = PyDict_GetItemWithError(valid_pos.ptr(), PyTuple_GET_ITEM(native_ids.ptr(), i));
        if (!target) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("universe_rule_id " + tmn::str(native_rule_id) +
                                  " is not a subset of universe_rule_id " +
                                  tmn::str(valid_rule_id));
        }
        pairs[i] = py::make_tuple(steal(PyLong_FromSsize_t(i)),
                                  py::reinterpret_borrow<py::object>(target));
    }
    py::dict record;
    record["native_rule_id"] = native_rid;
    record["valid_rule_id"] = valid_rid;
    record["native_ids"] = native_ids;
    record["valid_ids"] = valid_ids;
    record["input_width"] = py::int_(n_native);
    record["output_width"] = py::int_(n_valid);
    record["pairs"] = pairs;
    return record;
}

// ---------------------------------------------------------------- arrays
// numpy gives up the interpreter lock in a large cast, copy or sum; a daemon
// thread taking it back there while the program ends is parked, never
// unwound through the arrays these frames hold.

// `obj` as a float64 ndarray, converted as np.asarray(obj, dtype=float64)
// converts it (any cast, object and text arrays included), and aligned, since
// the kernels read its doubles directly. An aligned float64 array is used as
// it is, without a copy.
py::object as_f64(py::handle obj) {
    PyArray_Descr* d = PyArray_DescrFromType(NPY_FLOAT64);
    return steal(tmn::parked_at_exit([&] {
        return PyArray_FromAny(obj.ptr(), d, 0, 0, NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST,
                               nullptr);
    }));
}

// Rows x width view of the weights (or returns) for strided reads.
struct Mat {
    const char* base = nullptr;
    npy_intp rows = 0, cols = 0, rs = 0, cs = 0;
    py::object keep;  // owner of the data (a reshaped view or copy)
    double at(npy_intp r, npy_intp c) const {
        return *reinterpret_cast<const double*>(base + r * rs + c * cs);
    }
};

npy_intp leading_size(PyArrayObject* a) {
    npy_intp rows = 1;
    for (int k = 0; k + 1 < PyArray_NDIM(a); ++k) rows *= PyArray_DIM(a, k);
    return rows;
}

Mat as_mat(const py::object& arr) {
    PyArrayObject* a = tmn::as_pyarray(arr);
    Mat m;
    m.rows = leading_size(a);
    m.cols = PyArray_DIM(a, PyArray_NDIM(a) - 1);
    npy_intp dims[2] = {m.rows, m.cols};
    PyArray_Dims shape{dims, 2};
    m.keep = steal(tmn::parked_at_exit([&] { return PyArray_Newshape(a, &shape, NPY_CORDER); }));
    PyArrayObject* v = tmn::as_pyarray(m.keep);
    m.base = static_cast<const char*>(PyArray_DATA(v));
    m.rs = PyArray_STRIDE(v, 0);
    m.cs = PyArray_STRIDE(v, 1);
    return m;
}

// A new C-contiguous float64 array: the leading axes of `like`, then `last`.
py::object new_like_leading(PyArrayObject* like, npy_intp last) {
    if (last < 0) throw py::value_error("negative dimensions are not allowed");
    std::vector<npy_intp> dims(PyArray_DIMS(like), PyArray_DIMS(like) + PyArray_NDIM(like));
    dims.back() = last;
    return steal(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT64));
}

py::tuple shape_of(PyArrayObject* a) {
    py::tuple t(PyArray_NDIM(a));
    for (int k = 0; k < PyArray_NDIM(a); ++k) t[k] = py::int_(PyArray_DIM(a, k));
    return t;
}

py::tuple leading_shape_with(PyArrayObject* a, py::handle last) {
    py::tuple t(PyArray_NDIM(a));
    for (int k = 0; k + 1 < PyArray_NDIM(a); ++k) t[k] = py::int_(PyArray_DIM(a, k));
    t[PyArray_NDIM(a) - 1] = py::reinterpret_borrow<py::object>(last);
    return t;
}

struct DictMask {
    Index input_width, output_width;
    py::tuple pairs;
};

DictMask read_dict_mask(py::handle mask) {
    DictMask m{to_index(steal(PyObject_GetItem(mask.ptr(), py::str("input_width").ptr()))),
               to_index(steal(PyObject_GetItem(mask.ptr(), py::str("output_width").ptr()))),
               py::tuple()};
    m.pairs = py::tuple(steal(PyObject_GetItem(mask.ptr(), py::str("pairs").ptr())));
    return m;
}

void check_source(const Index& s, const Index& width) {
    if (outside(s, width))
        throw py::index_error("mask source index " + tmn::str(s.text_source) + " outside width " +
                              tmn::str(width.text_source));
}

void check_target(const Index& t, const Index& width) {
    if (outside(t, width))
        throw py::index_error("mask target index " + tmn::str(t.text_source) + " outside width " +
                              tmn::str(width.text_source));
}

// Every pair unpacked, converted and tested against both widths, in order.
void read_pairs(const DictMask& m, std::vector<npy_intp>& src, std::vector<npy_intp>& dst) {
    const Py_ssize_t n = PyTuple_GET_SIZE(m.pairs.ptr());
    src.reserve(n);
    dst.reserve(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        auto [a, b] = unpack2(PyTuple_GET_ITEM(m.pairs.ptr(), k));
        Index s = to_index(a);
        Index t = to_index(b);
        check_source(s, m.input_width);
        check_target(t, m.output_width);
        src.push_back(static_cast<npy_intp>(s.value));
        dst.push_back(static_cast<npy_intp>(t.value));
    }
}

[[noreturn]] void width_mismatch(npy_intp width, const Index& in_w, const Index& out_w) {
    throw py::value_error("weights width " + std::to_string(width) + " does not match mask input width " +
                          tmn::str(in_w.text_source) + " or output width " +
                          tmn::str(out_w.text_source));
}

// ---------------------------------------------------------------- project_weights

py::object project_weights(py::object weights_native, py::object mask) {
    py::object weights = as_f64(weights_native);
    PyArrayObject* wa = tmn::as_pyarray(weights);
    if (PyArray_NDIM(wa) == 0) throw py::value_error("weights_native must be at least 1D");
    const npy_intp width = PyArray_DIM(wa, PyArray_NDIM(wa) - 1);

    std::vector<npy_intp> src, dst;
    Index in_w{0, py::none()}, out_w{0, py::none()};
    const bool is_dict = PyDict_Check(mask.ptr());
    DictMask dm;
    if (is_dict) {
        dm = read_dict_mask(mask);
        in_w = dm.input_width;
        out_w = dm.output_width;
    } else {
        in_w = out_w = Index{static_cast<long long>(width), py::int_(width)};
        py::object iter = steal(PyObject_GetIter(mask.ptr()));
        std::vector<Index> idx;
        while (PyObject* raw = PyIter_Next(iter.ptr())) idx.push_back(to_index(steal(raw)));
        if (PyErr_Occurred()) throw py::error_already_set();
        for (const Index& i : idx) {
            check_source(i, in_w);
            src.push_back(static_cast<npy_intp>(i.value));
            dst.push_back(static_cast<npy_intp>(i.value));
        }
    }
    if (width != in_w.value && width != out_w.value) width_mismatch(width, in_w, out_w);
    const bool native = width == in_w.value;
    // numpy's own refusal of a dimension beyond its index type.
    if (out_w.wide) throw py::value_error("Maximum allowed dimension exceeded");
    // The pairs are checked before the output is made: a mask naming a width
    // no memory holds must still get its bad pair's error, not a MemoryError.
    if (is_dict) read_pairs(dm, src, dst);
    py::object out = new_like_leading(wa, static_cast<npy_intp>(out_w.value));

    Mat w = as_mat(weights);
    double* o = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(out)));
    const npy_intp ow = static_cast<npy_intp>(out_w.value);
    {
        tmn::unlocked nogil;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill_n(o, w.rows * ow, nan);
        if (native) {
            // Pair order is kept per row, so a later pair on one target wins.
            // Rows are walked only when there is something to copy: weights of
            // no width may still have any number of rows.
            if (!src.empty())
                for (npy_intp r = 0; r < w.rows; ++r)
                    for (size_t k = 0; k < src.size(); ++k) o[r * ow + dst[k]] = w.at(r, src[k]);
        } else if (w.rows > 0) {
            // A flag per output column, so only when there are rows to copy:
            // weights of no rows may name any width without holding a byte.
            std::vector<char> keep(static_cast<size_t>(ow), 0);
            for (npy_intp t : dst) keep[static_cast<size_t>(t)] = 1;
            std::vector<npy_intp> cols;
            for (npy_intp c = 0; c < ow; ++c)
                if (keep[static_cast<size_t>(c)]) cols.push_back(c);
            if (!cols.empty())
                for (npy_intp r = 0; r < w.rows; ++r)
                    for (npy_intp c : cols) o[r * ow + c] = w.at(r, c);
        }
    }
    return out;
}

// ---------------------------------------------------------------- project_returns

// sum over k of w[..., wc[k]] * r[..., rc[k]], with numpy's own summation.
py::object gathered_sum(const py::object& weights, const py::object& returns,
                        const std::vector<npy_intp>& wc, const std::vector<npy_intp>& rc) {
    PyArrayObject* wa = tmn::as_pyarray(weights);
    py::object prod = new_like_leading(wa, static_cast<npy_intp>(wc.size()));
    double* p = static_cast<double*>(PyArray_DATA(tmn::as_pyarray(prod)));
    Mat w = as_mat(weights);
    Mat r = as_mat(returns);
    const size_t n = wc.size();
    {
        tmn::unlocked nogil;
        for (npy_intp row = 0; n > 0 && row < w.rows; ++row)
            for (size_t k = 0; k < n; ++k)
                p[row * static_cast<npy_intp>(n) + k] = w.at(row, wc[k]) * r.at(row, rc[k]);
    }
    py::object sum = steal(tmn::parked_at_exit(
        [&] { return PyArray_Sum(tmn::as_pyarray(prod), PyArray_NDIM(wa) - 1, NPY_FLOAT64, nullptr); }));
    return as_f64(sum);
}

void require_shape(PyArrayObject* returns, const py::tuple& expected) {
    py::tuple actual = shape_of(returns);
    if (!actual.equal(expected))
        throw py::value_error("R_valid shape " + tmn::str(actual) +
                              " does not match projected weights shape " + tmn::str(expected));
}

py::object project_returns(py::object weights_native, py::object R_valid, py::object mask) {
    if (mask.is_none()) {
        mask = R_valid;
        R_valid = py::none();
    }
    if (mask.is_none()) throw py::value_error("mask is required");
    if (R_valid.is_none()) return project_weights(weights_native, mask);

    py::object weights = as_f64(weights_native);
    py::object returns = as_f64(R_valid);
    PyArrayObject* wa = tmn::as_pyarray(weights);
    PyArrayObject* ra = tmn::as_pyarray(returns);
    if (PyArray_NDIM(wa) == 0) throw py::value_error("weights_native must be at least 1D");
    const npy_intp width = PyArray_DIM(wa, PyArray_NDIM(wa) - 1);

    std::vector<npy_intp> src, dst;
    if (PyDict_Check(mask.ptr())) {
        DictMask dm = read_dict_mask(mask);
        read_pairs(dm, src, dst);
        if (width == dm.input_width.value) {
            require_shape(ra, leading_shape_with(wa, dm.output_width.text_source));
            return gathered_sum(weights, returns, src, dst);
        }
        if (width == dm.output_width.value) {
            require_shape(ra, shape_of(wa));
            return gathered_sum(weights, returns, dst, dst);
        }
        return project_weights(weights_native, mask);
    }

    const Index w_index{static_cast<long long>(width), py::int_(width)};
    py::object iter = steal(PyObject_GetIter(mask.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        Index i = to_index(steal(raw));
        check_source(i, w_index);
        src.push_back(static_cast<npy_intp>(i.value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    require_shape(ra, shape_of(wa));
    return gathered_sum(weights, returns, src, src);
}

}  // namespace

PYBIND11_MODULE(roster_veil, m) {
    tmn::import_numpy();
    m.doc() = "Universe masks: native-to-valid column maps and weight/return projections.";
    m.attr("np") = py::module_::import("numpy");

    m.def("build_mask", &build_mask,
          "Return a sparse map from native-basis columns to valid-basis columns.",
          py::arg("native_rule_id"), py::arg("valid_rule_id"), py::arg("era_cfg"));
    m.def("project_weights", &project_weights,
          "Copy native weights into the mask's valid basis, NaN-masking gaps.",
          py::arg("weights_native"), py::arg("mask"));
    m.def("project_returns", &project_returns,
          "Compute valid-basis scalar returns from native weights and returns.",
          py::arg("weights_native"), py::arg("R_valid") = py::none(), py::arg("mask") = py::none());
    m.def("_instrument_ids", &instrument_ids, py::arg("era_cfg"), py::arg("rule_id"));
    m.def("_mapping_entry", &mapping_entry, py::arg("era_cfg"), py::arg("rule_id"));
    m.def(
        "_entry_value",
        [](py::object entry, py::object key, py::object dflt) { return entry_value(entry, key, dflt); },
        py::arg("entry"), py::arg("key"), py::arg("default") = py::none());
}
