// Normalisation rotations within groups of instruments: the cross-sectional
// demean, z-score and min-max rescaling applied to each group's values. A
// NaN or negative group id is no group: its slot's output is NaN.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_collection_normalize {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace xsec = tmn::xsec;

namespace {

// Only the span from Demean to MinmaxResize gets through, so normalize_row is reached with one of
// the kinds in the table below or one lying between them.
void prepare(tr::Row& r) {
    if (r.which < xsec::Demean || r.which > xsec::MinmaxResize) tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    // The scratch is taken for the full row length N and fetched once, before the groups are
    // walked. No group can have more than N slots, so it is long enough for each. The groups share
    // this one buffer, so nothing in it may be expected to survive from one group to the next.
    double* scratch = tr::rows(r.N).scratch.data();
    const int which = r.which;
    tr::per_group<1>(r, [&](const double* const* in, double* out, int64_t n) {
        xsec::normalize_row(which, in[0], out, n, scratch);
    });
}

}  // namespace

void install(py::module_& m) {
    m.doc() = "Normalisation rotations within groups of instruments: demean, z-score and min-max rescaling.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kGrouped>();
    const py::object reference = tmn::collbind::batch_reference_method("_batch_ref_2");
    // For a group holding 1, 2 and 6 the mean is 3 and the sample deviation is sqrt((4 + 1 + 9) /
    // 2), about 2.65. Demean gives -2, -1, 3; the z-scores are about -0.76, -0.38, 1.13; min-max
    // gives 0, 0.2, 1.
    const tr::Op ops[] = {
        {"CollectionDemean", "collection_demean", xsec::Demean,
         "Each value less the mean of its group's values (numpy's mean of the values in slot order)."},
        {"CollectionZscore", "collection_zscore", xsec::Zscore,
         "(value - mean) / std over the group's values, std the sample deviation; NaN with fewer than two "
         "values or no spread."},
        {"CollectionMinmaxResize", "collection_minmax_resize", xsec::MinmaxResize,
         "(value - min) / (max - min) over the group's values; NaN when the maximum equals the minimum."},
    };
    for (const tr::Op& op : ops) tr::define(m, base, op, 2, py::handle(), compute, reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.collection.normalize", &install};

}  // namespace host_collection_normalize
