// Quantile rotations across the row: every value gets the row's median, or
// its percentile at the fraction `percentile` by linear interpolation or by
// nearest rank (ties to the even rank). They are the group quantile kernels
// with every slot of the row in one group: a fraction outside [0, 1]
// selects the row's minimum or maximum; a NaN fraction is refused.
#include <pybind11/pybind11.h>

#include <cmath>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_quantile {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace coll = tmn::coll;

namespace {

constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.quantile";

void prepare(tr::Row& r) {
    if (r.which != coll::QMedian && r.which != coll::QLinear && r.which != coll::QNearest) tr::unknown_kind(r);
    r.param[0] = r.which == coll::QMedian ? 0.5 : tr::param(r.self, "_q");
}

void run(const tr::Row& r) {
    const double q = r.param[0];
    tr::whole_row(r, [&](const double* one, coll::Workspace& w) {
        coll::quantile_groups(r.in[0], one, r.out, r.N, r.which, q, w);
    });
}

constexpr const char* kPercentile[] = {"percentile"};
void apply_percentile(py::handle self, PyObject* const* given) {
    py::object q = tmn::kargs::to_float(given[0] ? given[0] : py::float_(0.5).ptr());
    if (std::isnan(PyFloat_AS_DOUBLE(q.ptr())))
        tmn::raise(PyExc_ValueError, "Rotation '" + tmn::str(self.attr("_name")) + "': percentile must be a number; got nan");
    py::setattr(self, "_q", q);
}
constexpr tr::InitForm kQuantile{
    kPercentile, 1, apply_percentile,
    "__init__($self, /, N_alloc=None, *, percentile=0.5, **kwargs)\n--\n\n"
    "percentile: the fraction of the way from the row's smallest to its largest value."};

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Quantile rotations across the row: the row's median and its percentile at a fraction, by "
        "linear interpolation or by nearest rank, given to every slot with a value.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kValues, false, 16>();
    const py::object reference = tr::reference_method(kReferenceModule);
    const py::object init = tr::init_method<kQuantile>();
    tr::define(m, base, {"LatitudinalMedian", "latitudinal_median", coll::QMedian,
                         "The row's median, given to every slot with a value."},
               1, py::handle(), compute, reference);
    tr::define(m, base, {"LatitudinalPercentileLinear", "latitudinal_percentile_linear", coll::QLinear,
                         "The row's percentile at the fraction percentile, interpolated linearly between "
                         "neighbouring ranks."},
               1, init, compute, reference);
    tr::define(m, base, {"LatitudinalPercentileNearest", "latitudinal_percentile_nearest", coll::QNearest,
                         "The row's percentile at the fraction percentile by nearest rank, a tie going to the "
                         "even rank."},
               1, init, compute, reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.quantile", &install};

}  // namespace host_latitudinal_quantile
