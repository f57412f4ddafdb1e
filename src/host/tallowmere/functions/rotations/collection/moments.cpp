// Moment statistics within groups of instruments: the cross-sectional
// moment, sum, extreme, count and norm statistics of each group's values,
// written to every member with a value. A NaN or negative group id is no
// group: its slot's output is NaN.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_collection_moments {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace lat = tmn::lat;

namespace {

using M = lat::Moment;

// Accepts the kinds from Mean through SquaredSum, both ends included, and hands anything else to
// unknown_kind, so the cast in run gives a kind within that span. A kind added before Mean or
// after SquaredSum is turned down until these bounds move.
void prepare(tr::Row& r) {
    if (r.which < static_cast<int>(M::Mean) || r.which > static_cast<int>(M::SquaredSum)) tr::unknown_kind(r);
}

// The lambda is called with one group's n values in in[0] and fills the matching out. It captures
// kind by reference, so it is valid only while run is on the stack.
void run(const tr::Row& r) {
    const M kind = static_cast<M>(r.which);
    tr::per_group<1>(r, [&](const double* const* in, double* out, int64_t n) { lat::moment_stat(in[0], out, n, kind); });
}

// The Op table carries the kind as an int. This cast and the one in run are a pair, so a kind goes
// out and comes back unchanged.
constexpr int k(M kind) { return static_cast<int>(kind); }

}  // namespace

void install(py::module_& m) {
    m.doc() = "Moment, sum, extreme, count and norm statistics within groups of instruments.";
    py::object base = tr::import_bases(m);
    // One compute object and one reference object serve all fourteen classes; the kind in each Op
    // is what tells the classes apart at run time.
    const py::object compute = tr::compute_method<prepare, run, tr::kGrouped>();
    const py::object reference = tmn::collbind::batch_reference_method("_batch_ref_2");
    // By the descriptions, a group holding 3, 1, -2 and 0 has 4 values, 3 non-zero values, a
    // pos-neg count of (2 - 1) / (2 + 1) = 1/3, absolute sum 6 and squared sum 14. NormL1 and
    // ModulusSum share a description but stay separate kinds under separate names.
    const tr::Op ops[] = {
        {"CollectionMean", "collection_mean", k(M::Mean), "Group mean."},
        {"CollectionStd", "collection_std", k(M::Std), "Group sample standard deviation."},
        {"CollectionSkewness", "collection_skewness", k(M::Skewness), "Bias-corrected group skewness."},
        {"CollectionKurtosis", "collection_kurtosis", k(M::Kurtosis), "Bias-corrected group excess kurtosis."},
        {"CollectionSum", "collection_sum", k(M::Sum), "Group sum."},
        {"CollectionMax", "collection_max", k(M::Max), "Group maximum."},
        {"CollectionMin", "collection_min", k(M::Min), "Group minimum."},
        {"CollectionCountNonNulls", "collection_count_non_nulls", k(M::CountNonNulls),
         "Number of the group's values."},
        {"CollectionCountNonZerosNonNulls", "collection_count_non_zeros_non_nulls", k(M::CountNonZerosNonNulls),
         "Number of the group's non-zero values."},
        {"CollectionCountPosNeg", "collection_count_pos_neg", k(M::CountPosNeg),
         "(positives - negatives) / (positives + negatives) of the group's values."},
        {"CollectionNormL1", "collection_norm_l1", k(M::NormL1), "Sum of the group's absolute values."},
        {"CollectionNormL2", "collection_norm_l2", k(M::NormL2), "Euclidean norm of the group's values."},
        {"CollectionModulusSum", "collection_modulus_sum", k(M::ModulusSum), "Sum of the group's absolute values."},
        {"CollectionSquaredSum", "collection_squared_sum", k(M::SquaredSum), "Sum of the group's squares."},
    };
    // The 2 counts the inputs, the values and then the group ids. The empty handle stands where a
    // rotation with its own parameters would pass an init method.
    for (const tr::Op& op : ops) tr::define(m, base, op, 2, py::handle(), compute, reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.collection.moments", &install};

}  // namespace host_collection_moments
