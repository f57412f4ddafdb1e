// duo_gap_affinity: virtual instruments from strongly correlated pairs.
//
// Each row the space input is appended to a rolling history; once it holds
// corr_window rows, every pair of valid columns is correlated over the
// window, the pairs whose |corr| reaches the threshold are eligible, and up
// to max_structures of them become virtual instruments (left minus right
// for a positive correlation, left plus right for a negative one or when
// the window has gaps). Pairs that already hold an output slot are kept in
// preference to new ones. The virtualization base runs the child rotations
// on them and maps the results back.
//
// The pair scan runs with the interpreter lock released; pairs are
// correlated by the kernel directly, not through `_pearson_pair`, which
// gives the same bits for any one pair.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/virtualization_kernels.hpp"
#include "py/kernel_args.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/virtualization_bind.hpp"

namespace py = pybind11;
namespace vk = tmn::virtualization;
namespace vb = tmn::virt;

namespace {

vb::Family fam{"duo_gap_affinity", "correlation_threshold", false};

py::object refresh(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    vb::Refresh call(fam, args, nargs, kwnames);
    if (!call.full) return py::list();
    const py::handle self = call.self;
    const vb::Front& fr = call.fr;

    const double threshold = py::float_(vb::attr(self, "correlation_threshold")).cast<double>();
    const long long keep = std::max(0LL, vb::int_of(vb::attr(self, "max_structures")));
    vb::Slots slots(self);
    std::vector<vk::PairCandidate> eligible;
    vk::Columns cols;
    {
        tmn::unlocked nogil;
        cols.gather(fr.w, fr.rows, fr.width, fr.valid.data(), static_cast<int64_t>(fr.valid.size()));
        vk::eligible_pairs(cols, fr.w, fr.width, fr.valid.data(), threshold, keep, eligible);
    }
    // Whether a column's window holds a NaN (a step it was missing), by native column.
    std::vector<uint8_t> gaps(static_cast<size_t>(fr.width), 0);
    for (size_t k = 0; k < fr.valid.size(); ++k) gaps[fr.valid[k]] = cols.missing[k];

    long long remaining = keep - slots.count;
    const size_t walk = static_cast<size_t>(std::min<long long>(keep, static_cast<long long>(eligible.size())));
    vb::Builder build(fam.module);
    py::list out;
    for (size_t i = 0; i < walk; ++i) {
        const vk::PairCandidate& c = eligible[i];
        py::tuple key = vb::pair_key(c.left, c.right);
        if (!slots.has(key)) {
            if (remaining <= 0) continue;
            --remaining;
        }
        const double right_weight = (gaps[c.left] || gaps[c.right]) ? 1.0 : (c.corr >= 0.0 ? -1.0 : 1.0);
        const double value = fr.x[c.left] + right_weight * fr.x[c.right];
        py::dict meta;
        meta["key"] = key;
        meta["score"] = py::float_(c.score);
        meta["corr"] = py::float_(c.corr);
        out.append(build(key, py::make_tuple(vb::leg(c.left, 1.0), vb::leg(c.right, right_weight)), value, meta));
    }
    return out;
}

PyMethodDef refresh_def = TMN_FASTCALL_DEF(
    "_refresh_active_structures", refresh,
    "_refresh_active_structures(space_input, structure_inputs, nan_masks, combined_nan_mask, N)\n--\n\n"
    "Append the row to the history and, once it is full, select this row's correlated pairs.");

}  // namespace

TMN_MODULE(duo_gap_affinity, m) {
    tmn::import_numpy();
    m.doc() = "duo_gap_affinity: virtual instruments from pairs selected by rolling correlation.";
    py::object base = vb::module_setup(m, fam);
    py::dict ns = tmn::class_namespace(m, "Select high-correlation pairs from a rolling space-input window.");
    ns["_name"] = "duo_gap_affinity";
    ns["arity"] = 2;
    ns["__init__"] = tmn::method_object(
        "__init__",
        [](py::object self, py::object max_structures, py::object expression, py::object corr_window,
             py::object correlation_threshold, py::object n_alloc, py::object unmap_policy, py::object factories,
             py::object rotations, py::kwargs further) {
            if (!tmn::str_eq(unmap_policy, "proportional")) vb::fail(fam, "unmap_policy must be proportional");
            const long long W = vb::check_corr_window(fam, corr_window);
            py::object threshold = vb::attr(vb::attr(fam.module, "np"), "float64")(correlation_threshold);
            const double t = threshold.cast<double>();
            if (!std::isfinite(t) || t < 0.0 || t > 1.0)
                vb::fail(fam, "correlation_threshold must be finite and between 0.0 and 1.0");
            vb::set_attr(self, "corr_window", py::int_(W));
            vb::set_attr(self, "correlation_threshold", threshold);
            vb::init_base(fam, self, max_structures, expression, n_alloc, unmap_policy, factories, rotations,
                          further, W);
        },
        py::kw_only(), py::arg("max_structures") = py::none(), py::arg("transformation_expression") = py::none(),
        py::arg("corr_window") = 60, py::arg("correlation_threshold") = 0.7, py::arg("N_alloc") = py::none(),
        py::arg("unmap_policy") = "proportional", py::arg("child_factories") = py::none(),
        py::arg("child_rotations") = py::none());
    vb::history_methods(ns, fam);
    ns["_refresh_active_structures"] = tmn::fastcall_method(&refresh_def);
    vb::state_methods(ns, fam);
    py::object cls = tmn::make_class(m, "DuoGapAffinity", py::make_tuple(base), ns);
    fam.cls = cls.release().ptr();  // module lifetime
}
