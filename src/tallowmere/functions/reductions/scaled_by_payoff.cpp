// ScaledByPayoffReduction: weights signals by the rolling Sharpe ratio of
// their P&L (mean over sample standard deviation, no annualisation).
#include "kernels/reduction_kernels.hpp"
#include "py/rolling_subclass.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

tmn::ref payoff_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return moment_stat(args, nargs, kwnames, &tmn::red::stat_payoff, 0.0);
}

}  // namespace

TMN_MODULE(scaled_by_payoff, m) {
    tmn::import_numpy();
    static PyMethodDef def = TMN_FASTCALL_DEF("compute_stat", payoff_stat,
                                              "Compute rolling Sharpe (mean/std, ddof=1) per signal.");
    define_rolling_subclass(m, "ScaledByPayoffReduction", "scaled_by_payoff",
                            "Weight signals by rolling Sharpe ratio (mean/std) of their PnL.",
                            &def, nullptr);
}
