// Ratio rotations across the row: each value over a row statistic (mean,
// sum, minimum, maximum, median, sample deviation), or one row statistic
// over another, given to every slot with a value. They are the group ratio
// kernels with every slot of the row in one group.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_ratio {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace coll = tmn::coll;

namespace {

// Names the Python module that reference_method is given for all of the ratios below.
constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.ratio";

// Picks out the four kinds that have the row's median on either side of the quotient. Both prepare
// and run ask this function, so the check and the choice of kernel cannot drift apart. A new
// median kind has to be listed here, or run would send it to the plain kernel.
bool is_median_ratio(int which) {
    return which == coll::ValueMedian || which == coll::MeanMedian || which == coll::MedianMax ||
           which == coll::MinMedian;
}

// A kind passes if either family claims it: the median ratios listed above or those that
// is_plain_ratio accepts. Only a kind that neither knows goes to unknown_kind.
void prepare(tr::Row& r) {
    if (!is_median_ratio(r.which) && !coll::is_plain_ratio(r.which)) tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    // Settled once for the row, since the kind does not change during the call.
    const bool median = is_median_ratio(r.which);
    // For MeanMedian the flag is true and median_ratio_groups runs; for MeanMax it is false and
    // ratio_groups runs. Both kernels still receive which, as each covers several kinds.
    tr::whole_row(r, [&](const double* one, coll::Workspace& w) {
        if (median)
            coll::median_ratio_groups(r.in[0], one, r.out, r.N, r.which, w);
        else
            coll::ratio_groups(r.in[0], one, r.out, r.N, r.which, w);
    });
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Ratio rotations across the row: each value over the row's mean, sum, minimum, maximum, median "
        "or sample deviation, and ratios between row statistics (mean, minimum, maximum, median, and the "
        "positive over the negative side).";
    py::object base = tr::import_bases(m);
    // The same compute object serves the median and the plain ratios, because the split between
    // kernels is made inside run.
    const py::object compute = tr::compute_method<prepare, run, tr::kValues>();
    const py::object reference = tr::reference_method(kReferenceModule);
    // For the row 4, 2, -3 the mean is 1, the median 2 and the sum 3. The value 4 then gives 4
    // over the mean, 2 over the median and 4/3 over the sum; mean over median is 0.5 and minimum
    // over maximum is -0.75. By side, the sums give 6 / 3 = 2 but the means give 3 / 3 = 1, since
    // there are two positive values and one negative.
    const tr::Op ops[] = {
        {"LatitudinalMeanRatio", "latitudinal_mean_ratio", coll::ValueMean, "Value over the row's mean."},
        {"LatitudinalSumRatio", "latitudinal_sum_ratio", coll::ValueSum, "Value over the row's sum."},
        {"LatitudinalMinRatio", "latitudinal_min_ratio", coll::ValueMin, "Value over the row's minimum."},
        {"LatitudinalMaxRatio", "latitudinal_max_ratio", coll::ValueMax, "Value over the row's maximum."},
        {"LatitudinalMedianRatio", "latitudinal_median_ratio", coll::ValueMedian, "Value over the row's median."},
        {"LatitudinalStdRatio", "latitudinal_std_ratio", coll::ValueStd,
         "Value over the row's sample deviation."},
        {"LatitudinalMeanMaxRatio", "latitudinal_mean_max_ratio", coll::MeanMax, "Row mean over row maximum."},
        {"LatitudinalMinMaxRatio", "latitudinal_min_max_ratio", coll::MinMax, "Row minimum over row maximum."},
        {"LatitudinalMinMeanRatio", "latitudinal_min_mean_ratio", coll::MinMean, "Row minimum over row mean."},
        {"LatitudinalMeanMedianRatio", "latitudinal_mean_median_ratio", coll::MeanMedian,
         "Row mean over row median."},
        {"LatitudinalMedianMaxRatio", "latitudinal_median_max_ratio", coll::MedianMax,
         "Row median over row maximum."},
        {"LatitudinalMinMedianRatio", "latitudinal_min_median_ratio", coll::MinMedian,
         "Row minimum over row median."},
        {"LatitudinalSumBySideRatio", "latitudinal_sum_by_side_ratio", coll::SumBySide,
         "Sum of the positive values over the magnitude of the sum of the negative ones."},
        {"LatitudinalMeanBySideRatio", "latitudinal_mean_by_side_ratio", coll::MeanBySide,
         "Mean of the positive values over the mean magnitude of the negative ones."},
    };
    // One input is declared, as there are no group ids to pass, and the empty handle means that no
    // ratio adds an init method.
    for (const tr::Op& op : ops) tr::define(m, base, op, 1, py::handle(), compute, reference);
}

// The const at namespace scope gives this object internal linkage, so it is private to this source
// file.
const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.ratio", &install};

}  // namespace host_latitudinal_ratio
