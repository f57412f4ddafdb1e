// Rank rotations within groups of instruments: the plain rank onto (0, 1],
// the signed rank (positives onto (0, 1], zero and negatives by magnitude
// onto [-1, 0)) and the AM-GM delta of two inputs' ranks.
//
// A slot has a group when its id is neither NaN nor negative. Ties rank in
// slot order. Everything runs with the interpreter lock held.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "py/collection_bind.hpp"
#include "py/module_entry.hpp"
#include "py/pyobj.hpp"
#include "py/step_lock.hpp"

namespace py = pybind11;
namespace cb = tmn::collbind;
namespace ka = tmn::kargs;
namespace coll = tmn::coll;
using cb::Who;

namespace {

// Three operator classes sit on one Python base that supplies their constructor and scratch
// growth, and they differ only in the kernel chosen by `compute`. Each call unpacks the row
// arguments through `RowCall`, runs the kernel in the shared workspace and writes into the output
// row. Module init sets the base handle below before it builds the classes, as the constructor
// forwards to it.
py::handle g_base;

// Both `rank_init` and the generated `_ensure_scratch` use this table, so an entry added here
// reaches both; the docstring's count of seven must then change too.
constexpr cb::Scratch kRankScratch[] = {
    {"_scratch_values", NPY_FLOAT64},   {"_scratch_indices", NPY_INT64}, {"_scratch_values_2", NPY_FLOAT64},
    {"_scratch_indices_2", NPY_INT64},  {"_scratch_rank_x", NPY_FLOAT64}, {"_scratch_rank_y", NPY_FLOAT64},
    {"_scratch_visited", NPY_INT8}};

void rank_init(py::object self, py::object n_alloc, py::kwargs kwargs) {
    cb::base_init(g_base, self, n_alloc, kwargs);
    cb::set_empty_scratch(self, kRankScratch);
}

enum Kind { Plain, PosNeg, AmGm };

// One instantiation per operator. `K` is known at compile time but tested with a plain `if`, so
// every branch must still compile for every kind.
template <Kind K>
tmn::ref rank_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const two_inputs[] = {"values", "second values", "group ids"};
    coll::Workspace& w = cb::workspace();
    if (K == AmGm) {
        // The two-input form needs its own `RowCall`: the group ids move from in[1] to in[2] to
        // make room for the second values.
        const cb::RowCall c(args, nargs, kwnames, 3, two_inputs, true);
        coll::amgm_rank_delta_groups(c.in[0], c.in[1], c.in[2], c.out, c.N, w);
        return ka::zero_ref();
    }
    const cb::RowCall c(args, nargs, kwnames, 2, cb::kGroupedRows, true);
    if (K == Plain) coll::rank_groups(c.in[0], c.in[1], c.out, c.N, w);
    else coll::posneg_rank_groups(c.in[0], c.in[1], c.out, c.N, w);
    return ka::zero_ref();
}

constexpr const char* kComputeDoc =
    "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
    "Write the row's ranks for the first N slots; returns 0.";

template <Kind K>
py::object compute_method() {
    // Static inside the template, so each kind gets a definition of its own that lives as long as
    // the Python function pointing to it.
    static PyMethodDef def = TMN_FASTCALL_DEF("compute", rank_compute<K>, kComputeDoc);
    return tmn::fastcall_method(&def);
}

// `arity` and `reference` have to agree: two inputs go with `_batch_ref_2`, three with
// `_batch_ref_3`.
void define(py::module_& m, py::handle rank_base, const char* cls, const char* name, int arity, const char* doc,
            py::object compute, const char* reference) {
    py::dict ns = tmn::class_namespace(m, doc);
    ns["_name"] = name;
    ns["arity"] = arity;
    ns["compute"] = compute;
    ns["batch_reference"] = cb::batch_reference_method(reference);
    tmn::make_class(m, cls, py::make_tuple(rank_base), ns);
}

}  // namespace

TMN_MODULE(rank, m) {
    tmn::import_numpy();
    m.doc() =
        "Rank rotations within groups of instruments: rank onto (0, 1], signed rank onto (0, 1] and "
        "[-1, 0), and the AM-GM delta of two inputs' ranks.";
    py::object base = cb::import_bases(m);
    // Keeps the base class alive after the local object goes away at the end of init.
    g_base = base.inc_ref();
    cb::import_group_extraction(m);

    py::dict ns = tmn::class_namespace(m);
    ns["__init__"] = tmn::method_object("__init__", &rank_init, py::arg("N_alloc") = py::none());
    ns["_ensure_scratch"] = cb::ensure_scratch_member<kRankScratch>(
        "_ensure_scratch(N)\n--\n\nGrow the seven scratch arrays to N entries when they are shorter.");
    // The operators inherit the constructor and `_ensure_scratch` from this class, so it has to
    // exist before the first `define`.
    py::object rank_base = tmn::make_class(m, "_CollectionRankBase", py::make_tuple(base), ns);

    // By this rule the values 5, 2 and 9 in one group rank 2/3, 1/3 and 1.
    define(m, rank_base, "CollectionRank", "collection_rank", 2,
           "Rank values within group (0, 1].\n\nThe smallest of m values ranks 1/m, the largest 1; ties rank "
           "in slot order.",
           compute_method<Plain>(), "_batch_ref_2");
    define(m, rank_base, "CollectionPosnegRank", "collection_posneg_rank", 2,
           "Rank positives (0, 1], negatives/zero [-1, 0).\n\nZero and negative values rank by magnitude, "
           "so the value nearest to zero ranks nearest to 0.",
           compute_method<PosNeg>(), "_batch_ref_2");
    // Ranks 1 and 0.25 give 0.5 - 0.625 = -0.125. A geometric mean does not exceed the arithmetic
    // one, so apart from rounding the delta is at most 0.
    define(m, rank_base, "CollectionAmgmRankDelta", "collection_amgm_rank_delta", 3,
           "Per-group AM-GM rank delta between two ranked inputs.\n\nsqrt(rx * ry) - (rx + ry) / 2 of each "
           "instrument's ranks of the two inputs within its group; 0 where they agree.",
           compute_method<AmGm>(), "_batch_ref_3");
}
