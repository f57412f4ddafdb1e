// Spread rotations across the row: each value minus a row statistic (the
// three deltas), or the difference or quotient of two row statistics given
// to every slot with a value (the eight ranges). They are the group spread
// kernels with every slot of the row in one group.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_spread {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace coll = tmn::coll;

namespace {

// Must stay in step with the Python package layout, as it is a plain string handed to
// reference_method.
constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.spread";

// The check is a single span, so it depends on the three deltas and eight ranges being numbered
// between MedianDelta and MinMaxSumRange. A kind numbered outside the span would be rejected even
// if spread_groups handled it.
void prepare(tr::Row& r) {
    if (r.which < coll::MedianDelta || r.which > coll::MinMaxSumRange) tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    // A single kernel covers deltas and ranges alike, so which goes straight through with no
    // branch here.
    tr::whole_row(r, [&](const double* one, coll::Workspace& w) {
        coll::spread_groups(r.in[0], one, r.out, r.N, r.which, w);
    });
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Spread rotations across the row: deltas from the row's median, minimum and maximum, and ranges "
        "between row statistics (minimum, maximum, mean, median; the range over the mean and the sum).";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kValues, false, 16>();
    const py::object reference = tr::reference_method(kReferenceModule);
    // For the row 1, 2, 6 the median is 2, the mean 3 and the sum 9. The value 1 has deltas of -1,
    // 0 and -5 from the median, minimum and maximum. The min-max range is 5, which gives 5/3 over
    // the mean and 5/9 over the sum. Most plain ranges subtract the first-named statistic from the
    // second, but MeanMedianRange is mean minus median and can be negative: the row 1, 5, 6 gives
    // 4 - 5 = -1.
    const tr::Op ops[] = {
        {"LatitudinalMedianDelta", "latitudinal_median_delta", coll::MedianDelta, "Value minus the row's median."},
        {"LatitudinalMinDelta", "latitudinal_min_delta", coll::MinDelta, "Value minus the row's minimum."},
        {"LatitudinalMaxDelta", "latitudinal_max_delta", coll::MaxDelta, "Value minus the row's maximum."},
        {"LatitudinalMinMaxRange", "latitudinal_min_max_range", coll::MinMaxRange, "Row maximum minus row minimum."},
        {"LatitudinalMeanMaxRange", "latitudinal_mean_max_range", coll::MeanMaxRange, "Row maximum minus row mean."},
        {"LatitudinalMinMeanRange", "latitudinal_min_mean_range", coll::MinMeanRange, "Row mean minus row minimum."},
        {"LatitudinalMinMedianRange", "latitudinal_min_median_range", coll::MinMedianRange,
         "Row median minus row minimum."},
        {"LatitudinalMeanMedianRange", "latitudinal_mean_median_range", coll::MeanMedianRange,
         "Row mean minus row median."},
        {"LatitudinalMedianMaxRange", "latitudinal_median_max_range", coll::MedianMaxRange,
         "Row maximum minus row median."},
        {"LatitudinalMeanMinMaxDeltaRange", "latitudinal_mean_min_max_delta_range", coll::MeanMinMaxDeltaRange,
         "(Row maximum minus row minimum) over the row mean; NaN when the mean is 0."},
        {"LatitudinalMinMaxSumRange", "latitudinal_min_max_sum_range", coll::MinMaxSumRange,
         "(Row maximum minus row minimum) over the row sum; NaN when the sum is 0."},
    };
    // Every class takes one input and no parameters of its own, so the Op alone sets one apart
    // from another.
    for (const tr::Op& op : ops) tr::define(m, base, op, 1, py::handle(), compute, reference);
}

// The name given here is the module's full dotted path, paired with the address of install.
const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.spread", &install};

}  // namespace host_latitudinal_spread
