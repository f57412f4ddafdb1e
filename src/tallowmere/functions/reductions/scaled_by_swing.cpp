// ScaledBySwingReduction: weights signals by the rolling sample standard
// deviation of their P&L (inverse volatility with `invert`).
#include "reduction_kernels.hpp"
#include "rolling_subclass.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

py::object swing_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StatArgs s = bind_stat_args(args, nargs, kwnames);
    if (s.A <= 0) return py::none();
    const long long filled = as_ll(s.filled);
    py::object sum = signal_vec(s.running_sum, s.A, "running_sum");
    py::object sq = signal_vec(s.running_sum_sq, s.A, "running_sum_sq");
    double* st = f64(s.stats);
    if (filled == 0) {
        // Only non-finite sums avoid the division by zero.
        for (long long k = 0; k < s.A; ++k) {
            if (std::isfinite(f64(sum)[k]) && std::isfinite(f64(sq)[k]))
                tmn::raise(PyExc_ZeroDivisionError, "float division by zero");
            st[k] = tmn::red::kNaN;
        }
        return py::none();
    }
    tmn::red::stat_swing(st, s.A, filled, f64(sum), f64(sq));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(scaled_by_swing, m) {
    tmn::import_numpy();
    static PyMethodDef def = TMN_FASTCALL_DEF("compute_stat", swing_stat,
                                              "Compute rolling std (ddof=1) per signal.");
    define_rolling_subclass(m, "ScaledBySwingReduction", "scaled_by_swing",
                            "Weight signals by rolling volatility (std, ddof=1) of their PnL.",
                            &def, nullptr);
}
