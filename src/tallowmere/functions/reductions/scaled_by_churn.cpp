// ScaledByChurnReduction: weights signals by their one-step turnover, the L1
// distance between the current and the previous warm row's weights.
#include "kernels/reduction_kernels.hpp"
#include "py/rolling_subclass.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

// Writes one turnover value per signal into the caller's `stats` and returns None. It reads the
// previous weights that the base overwrites only after this call, so it depends on that order and
// on the subclass having the update switched on. For weights (0.5, -0.2) after (0.1, 0.3) the
// turnover is 0.4 + 0.5 = 0.9.
tmn::ref churn_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StatArgs s = bind_stat_args(args, nargs, kwnames);
    if (s.A <= 0) return tmn::ref::borrow(Py_None);
    double* st = f64(s.stats.get());
    // The first counted row has nothing before it, so its turnover is 0 and neither weight array
    // is read.
    if (!(as_ll(s.row_count) > 1)) {
        for (long long k = 0; k < s.A; ++k) st[k] = 0.0;
        return tmn::ref::borrow(Py_None);
    }
    const tmn::ref xr = input_f64_ref(s.filtration_input, 2, "filtration_input");
    const tmn::ref pr = input_f64_ref(s.prev_combined_weight, 2, "prev_combined_weight");
    PyObject* x = xr.get();
    PyObject* p = pr.get();
    const npy_intp cols = dim(x, 1);
    // The stored weights may be larger than the row; row_turnover therefore gets their own row
    // stride as well as `cols`.
    if (dim(x, 0) < s.A || dim(p, 0) < s.A || dim(p, 1) < cols)
        tmn::raise(PyExc_IndexError, "filtration_input " + shape_text(arr(x)) +
                                         " and prev_combined_weight " + shape_text(arr(p)) +
                                         " do not cover A=" + std::to_string(s.A) + " signals");
    tmn::red::row_turnover(f64(x), cols, f64(p), dim(p, 1), s.A, cols, st);
    return tmn::ref::borrow(Py_None);
}

}  // namespace

TMN_MODULE(scaled_by_churn, m) {
    tmn::import_numpy();
    static PyMethodDef def = TMN_FASTCALL_DEF(
        "compute_stat", churn_stat, "Compute turnover (absolute weight change sum) per signal.");
    define_rolling_subclass(
        m, "ScaledByChurnReduction", "scaled_by_churn",
        "Weight signals by rolling turnover (abs weight change sum) of their PnL.", &def,
        "Turnover needs prev_combined_weight updated after each compute_stat.");
}
