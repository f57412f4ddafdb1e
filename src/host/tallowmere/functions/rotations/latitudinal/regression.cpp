// Regression rotations across the row: the simple least-squares regression
// of the first input (Y) on the second (X) over the row's slots where both
// have a value, with the window regression's formulas (sample moments,
// divisor n - 1). Covariance, correlation, slope, intercept and R squared
// go to every slot with both values; the fitted value and the residual are
// each slot's own.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_regression {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace xsec = tmn::xsec;
namespace rg = tmn::regress;

namespace {

constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.regression";

void prepare(tr::Row& r) {
    if (r.which < rg::Covariance || r.which > rg::RSquared) tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    tr::nogil([&] { xsec::regression_row(r.which, r.in[0], r.in[1], r.out, r.N); });
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Regression rotations across the row: covariance, correlation, slope, intercept, R squared, fitted "
        "value and residual of the first input regressed on the second over the row's pairs.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kRegression>();
    const py::object reference = tr::reference_method(kReferenceModule);
    const tr::Op ops[] = {
        {"LatitudinalCovariance", "latitudinal_covariance", rg::Covariance,
         "Sample covariance of the row's (y, x) pairs."},
        {"LatitudinalCorrelation", "latitudinal_correlation", rg::Correlation,
         "Pearson correlation of the row's (y, x) pairs; NaN when either input has no spread."},
        {"LatitudinalRegressionBeta", "latitudinal_regression_beta", rg::Beta,
         "Slope of y regressed on x over the row's pairs; NaN when x has no spread."},
        {"LatitudinalRegressionAlpha", "latitudinal_regression_alpha", rg::Alpha,
         "Intercept of y regressed on x over the row's pairs."},
        {"LatitudinalRegressionYEst", "latitudinal_regression_y_est", rg::YEst,
         "Fitted value beta * x + alpha of each slot."},
        {"LatitudinalRegressionError", "latitudinal_regression_error", rg::Residual,
         "Residual y - (beta * x + alpha) of each slot."},
        {"LatitudinalRegressionRSquared", "latitudinal_regression_r_squared", rg::RSquared,
         "Squared correlation of the row's (y, x) pairs."},
    };
    for (const tr::Op& op : ops) tr::define(m, base, op, 2, py::handle(), compute, reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.regression", &install};

}  // namespace host_latitudinal_regression
