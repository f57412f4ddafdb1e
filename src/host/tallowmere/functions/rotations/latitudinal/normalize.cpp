// Normalisation rotations across the row: the values less their mean (as
// the weight transform demeans), their z-scores against the mean and the
// sample deviation of the moment statistics, and their places between the
// row's minimum and maximum.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_normalize {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace xsec = tmn::xsec;

namespace {

constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.normalize";

void prepare(tr::Row& r) {
    if (r.which < xsec::Demean || r.which > xsec::MinmaxResize) tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    double* scratch = tr::rows(r.N).scratch.data();
    tr::nogil([&] { xsec::normalize_row(r.which, r.in[0], r.out, r.N, scratch); });
}

}  // namespace

void install(py::module_& m) {
    m.doc() = "Normalisation rotations across the row: demean, z-score and min-max rescaling of the row's values.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kValues>();
    const py::object reference = tr::reference_method(kReferenceModule);
    const tr::Op ops[] = {
        {"LatitudinalDemean", "latitudinal_demean", xsec::Demean,
         "Each value less the mean of the row's values (numpy's mean of the values in slot order)."},
        {"LatitudinalZscore", "latitudinal_zscore", xsec::Zscore,
         "(value - mean) / std over the row's values, std the sample deviation; NaN with fewer than two "
         "values or no spread."},
        {"LatitudinalMinmaxResize", "latitudinal_minmax_resize", xsec::MinmaxResize,
         "(value - min) / (max - min) over the row's values; NaN when the maximum equals the minimum."},
    };
    for (const tr::Op& op : ops) tr::define(m, base, op, 1, py::handle(), compute, reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.normalize", &install};

}  // namespace host_latitudinal_normalize
