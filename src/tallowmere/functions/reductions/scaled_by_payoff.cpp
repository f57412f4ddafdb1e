// ScaledByPayoffReduction: weights signals by the rolling Sharpe ratio of
// their P&L (mean over sample standard deviation, no annualisation).
#include "reduction_kernels.hpp"
#include "rolling_subclass.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

py::object payoff_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StatArgs s = bind_stat_args(args, nargs, kwnames);
    if (s.A <= 0) return py::none();
    const long long filled = as_ll(s.filled);
    py::object sum = signal_vec(s.running_sum, s.A, "running_sum");
    py::object sq = signal_vec(s.running_sum_sq, s.A, "running_sum_sq");
    double* st = f64(s.stats);
    if (filled == 0) {
        for (long long k = 0; k < s.A; ++k) {
            if (std::isfinite(f64(sum)[k]) && std::isfinite(f64(sq)[k]))
                tmn::raise(PyExc_ZeroDivisionError, "float division by zero");
            st[k] = 0.0;
        }
        return py::none();
    }
    tmn::red::stat_payoff(st, s.A, filled, f64(sum), f64(sq));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(scaled_by_payoff, m) {
    tmn::import_numpy();
    static PyMethodDef def = TMN_FASTCALL_DEF("compute_stat", payoff_stat,
                                              "Compute rolling Sharpe (mean/std, ddof=1) per signal.");
    define_rolling_subclass(m, "ScaledByPayoffReduction", "scaled_by_payoff",
                            "Weight signals by rolling Sharpe ratio (mean/std) of their PnL.",
                            &def, nullptr);
}
