// best_n_affine_bundle: one correlation-weighted basket per valid centre.
//
// Each row the space input is appended to a rolling history; once it holds
// corr_window rows, every valid column is a centre whose K most correlated
// valid peers (by |corr| over the window) join it in a basket: the centre
// with weight 1.0, each peer with minus its correlation over the sum of the
// K absolute correlations. Baskets whose member set already holds an output
// slot are admitted first; new ones while slots are free. The
// virtualization base runs the child rotations on them and maps the results
// back.
//
// The correlations and the baskets are computed with the interpreter lock
// released; each unordered pair is correlated once (both orders give the
// same bits), while the scan limit counts ordered pairs.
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

vb::Family fam{"best_n_affine_bundle", "K", true};

py::object refresh(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    vb::Refresh call(fam, args, nargs, kwnames);
    if (!call.full) return py::list();
    const py::handle self = call.self;
    const vb::Front& fr = call.fr;

    const long long K = vb::int_of(vb::attr(self, "K"));
    if (K < 1) vb::fail(fam, "K must be a positive integer");
    vb::Slots slots(self);
    // New slots left; any value at or below zero admits only held keys, so a
    // count below the held keys (set by hand, down to the int64 minimum) is 0.
    const long long cap = vb::int_of(vb::attr(self, "max_structures"));
    long long remaining = cap > slots.count ? cap - slots.count : 0;
    std::vector<vk::Basket> baskets;
    {
        tmn::unlocked nogil;
        vk::Columns cols;
        cols.gather(fr.w, fr.rows, fr.width, fr.valid.data(), static_cast<int64_t>(fr.valid.size()));
        vk::best_baskets(cols, fr.w, fr.width, fr.valid.data(), K, fr.x, baskets);
    }
    vb::Builder build(fam.module);
    py::list out;
    std::vector<int64_t> members;
    for (const vk::Basket& b : baskets) {
        members.assign(1, b.centre);
        members.insert(members.end(), b.peers.begin(), b.peers.end());
        std::sort(members.begin(), members.end());
        py::tuple key(members.size());
        for (size_t k = 0; k < members.size(); ++k) key[k] = py::int_(members[k]);
        if (!slots.has(key)) {
            if (remaining <= 0) continue;
            --remaining;
        }
        py::tuple legs(b.peers.size() + 1), peers(b.peers.size()), scores(b.peers.size());
        legs[0] = vb::leg(b.centre, 1.0);
        for (size_t k = 0; k < b.peers.size(); ++k) {
            legs[k + 1] = vb::leg(b.peers[k], b.weights[k]);
            peers[k] = py::int_(b.peers[k]);
            scores[k] = py::float_(b.corrs[k]);
        }
        py::dict meta;
        meta["key"] = key;
        meta["center"] = py::int_(b.centre);
        meta["peers"] = peers;
        meta["scores"] = scores;
        meta["legs"] = legs;
        out.append(build(key, legs, b.value, meta));
    }
    return out;
}

PyMethodDef refresh_def = TMN_FASTCALL_DEF(
    "_refresh_active_structures", refresh,
    "_refresh_active_structures(space_input, structure_inputs, nan_masks, combined_nan_mask, N)\n--\n\n"
    "Append the row to the history and, once it is full, build this row's baskets.");

}  // namespace

TMN_MODULE(best_n_affine_bundle, m) {
    tmn::import_numpy();
    m.doc() = "best_n_affine_bundle: virtual instruments from correlation-weighted baskets.";
    py::object base = vb::module_setup(m, fam);
    py::dict ns = tmn::class_namespace(m, "Build one correlation-weighted basket per valid center instrument.");
    ns["_name"] = "best_n_affine_bundle";
    ns["arity"] = 2;
    ns["__init__"] = tmn::method_object(
        "__init__",
        [](py::object self, py::object max_structures, py::object expression, py::object K, py::object corr_window,
           py::object n_alloc, py::object unmap_policy, py::object factories, py::object rotations,
           py::kwargs further) {
            if (K.is_none()) K = py::int_(2);
            if (!PyLong_Check(K.ptr()) || !tmn::compare(K, py::int_(1), Py_GE))
                vb::fail(fam, "K must be a positive integer");
            const long long W = vb::check_corr_window(fam, corr_window);
            if (PyLong_Check(max_structures.ptr()) && PyLong_Check(n_alloc.ptr()) &&
                tmn::compare(max_structures, n_alloc, Py_LT))
                vb::fail(fam, "max_structures must be >= N_alloc");
            vb::set_attr(self, "K", tmn::steal(PyNumber_Long(K.ptr())));
            vb::set_attr(self, "corr_window", py::int_(W));
            vb::init_base(fam, self, max_structures, expression, n_alloc, unmap_policy, factories, rotations,
                          further, W);
        },
        py::kw_only(), py::arg("max_structures") = py::none(), py::arg("transformation_expression") = py::none(),
        py::arg("K") = py::none(), py::arg("corr_window") = 60, py::arg("N_alloc") = py::none(),
        py::arg("unmap_policy") = "proportional", py::arg("child_factories") = py::none(),
        py::arg("child_rotations") = py::none());
    vb::history_methods(ns, fam);
    ns["_refresh_active_structures"] = tmn::fastcall_method(&refresh_def);
    vb::state_methods(ns, fam);
    py::object cls = tmn::make_class(m, "BestNAffineBundle", py::make_tuple(base), ns);
    fam.cls = cls.release().ptr();  // module lifetime
}
