// plain_duo_combos: one virtual instrument per unordered pair of valid
// instruments, the first's value minus the second's.
//
// Pairs are chosen by validity alone: no history, no correlation, no state
// of the class's own. The pair count n(n - 1)/2 grows with the square of the
// valid columns, so it is tested against max_structures (which the
// virtualization base bounds) before any structure is built, and a row
// with more pairs fails as a whole instead of being cut down.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/virtualization_bind.hpp"

namespace py = pybind11;
namespace vb = tmn::virt;

namespace {

PyObject* g_module = nullptr;  // module lifetime
PyObject* g_cls = nullptr;

py::object refresh(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[6];
    vb::refresh_args(args, nargs, kwnames, a);
    py::handle self(a[0]);
    vb::Front fr;
    fr.values_obj = tmn::steal(PySequence_GetItem(a[2], 0));
    const std::vector<int64_t> valid = vb::columns_of(vb::call_method(self, "_valid_columns", {a[3], a[4], a[5]}));
    const long long n = static_cast<long long>(valid.size());
    py::int_ pairs(n * (n - 1) / 2);
    if (tmn::compare(pairs, vb::attr(self, "max_structures"), Py_GT))
        tmn::raise(PyExc_ValueError, "plain_duo_combos: active pair count K=" + tmn::str(pairs) +
                                         " exceeds max_structures=" + tmn::str(vb::attr(self, "max_structures")));
    py::list out;
    if (n < 2) return out;
    vb::bind_values(fr, valid);
    vb::Builder build(g_module);
    // Columns and legs are immutable, so each is made once per row and shared.
    std::vector<py::object> col(valid.size()), left_leg(valid.size()), right_leg(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        col[i] = py::int_(valid[i]);
        left_leg[i] = py::make_tuple(col[i], py::float_(1.0));
        right_leg[i] = py::make_tuple(col[i], py::float_(-1.0));
    }
    for (size_t i = 0; i < valid.size(); ++i)
        for (size_t j = i + 1; j < valid.size(); ++j) {
            py::tuple key = py::make_tuple(col[i], col[j]);
            py::dict meta;
            meta["key"] = key;
            out.append(build(key, py::make_tuple(left_leg[i], right_leg[j]), fr.x[valid[i]] - fr.x[valid[j]], meta));
        }
    return out;
}

PyMethodDef refresh_def = TMN_FASTCALL_DEF(
    "_refresh_active_structures", refresh,
    "_refresh_active_structures(space_input, structure_inputs, nan_masks, combined_nan_mask, N)\n--\n\n"
    "Every unordered pair of this row's valid columns as a virtual instrument.");

}  // namespace

TMN_MODULE(plain_duo_combos, m) {
    tmn::import_numpy();
    m.doc() = "plain_duo_combos: virtual instruments from every pair of valid instruments.";
    const char* const base = "tallowmere.functions.rotations.virtualization.base";
    py::object structure = tmn::import_name(base, "VirtualStructure");
    m.attr("VirtualStructure") = structure;
    py::object virtualization_base = tmn::import_name(base, "VirtualizationBase");
    m.attr("VirtualizationBase") = virtualization_base;
    g_module = m.ptr();

    py::dict ns = tmn::class_namespace(m, "Enumerate every currently valid unordered native pair.");
    ns["_name"] = "plain_duo_combos";
    ns["arity"] = 2;
    ns["__init__"] = tmn::method_object(
        "__init__",
        [](py::object self, py::args args, py::object unmap_policy, py::kwargs further) {
            if (!tmn::str_eq(unmap_policy, "proportional"))
                tmn::raise(PyExc_ValueError, "plain_duo_combos unmap_policy must be proportional");
            py::object sup = tmn::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                                     g_cls, self.ptr(), nullptr));
            py::dict kw;
            kw["unmap_policy"] = unmap_policy;
            for (auto item : further) kw[item.first] = item.second;
            tmn::steal(PyObject_Call(vb::attr(sup, "__init__").ptr(), args.ptr(), kw.ptr()));
        },
        py::arg("unmap_policy") = "proportional");
    ns["_valid_columns"] = tmn::method_object(
        "_valid_columns",
        [](py::object self, py::object masks, py::object combined, py::object N) {
            return vb::int_list(vb::valid_columns(self, masks, combined, N));
        },
        py::arg("nan_masks"), py::arg("combined_nan_mask"), py::arg("N"));
    ns["_refresh_active_structures"] = tmn::fastcall_method(&refresh_def);
    py::object cls = tmn::make_class(m, "PlainDuoCombos", py::make_tuple(virtualization_base), ns);
    g_cls = cls.release().ptr();
}
