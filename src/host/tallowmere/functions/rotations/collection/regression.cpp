// Regression rotations within groups of instruments: the cross-sectional
// regression of the first input (Y) on the second (X) over each group's
// slots where both have a value; the group ids come last. A NaN or negative
// group id is no group: its slot's output is NaN.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_collection_regression {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace xsec = tmn::xsec;
namespace rg = tmn::regress;

namespace {

void prepare(tr::Row& r) {
    if (r.which < rg::Covariance || r.which > rg::RSquared) tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    const int which = r.which;
    tr::per_group<2>(r, [&](const double* const* in, double* out, int64_t n) {
        xsec::regression_row(which, in[0], in[1], out, n);
    });
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Regression rotations within groups of instruments: covariance, correlation, slope, intercept, "
        "R squared, fitted value and residual of the first input regressed on the second.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kGroupedRegression>();
    const py::object reference = tmn::collbind::batch_reference_method("_batch_ref_3");
    const tr::Op ops[] = {
        {"CollectionCovariance", "collection_covariance", rg::Covariance,
         "Sample covariance of the group's (y, x) pairs."},
        {"CollectionCorrelation", "collection_correlation", rg::Correlation,
         "Pearson correlation of the group's (y, x) pairs; NaN when either input has no spread."},
        {"CollectionRegressionBeta", "collection_regression_beta", rg::Beta,
         "Slope of y regressed on x over the group's pairs; NaN when x has no spread."},
        {"CollectionRegressionAlpha", "collection_regression_alpha", rg::Alpha,
         "Intercept of y regressed on x over the group's pairs."},
        {"CollectionRegressionYEst", "collection_regression_y_est", rg::YEst,
         "Fitted value beta * x + alpha of each slot, from its group's regression."},
        {"CollectionRegressionError", "collection_regression_error", rg::Residual,
         "Residual y - (beta * x + alpha) of each slot, from its group's regression."},
        {"CollectionRegressionRSquared", "collection_regression_r_squared", rg::RSquared,
         "Squared correlation of the group's (y, x) pairs."},
    };
    for (const tr::Op& op : ops) tr::define(m, base, op, 3, py::handle(), compute, reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.collection.regression", &install};

}  // namespace host_collection_regression
