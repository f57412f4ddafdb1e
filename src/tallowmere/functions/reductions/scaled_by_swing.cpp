// ScaledBySwingReduction: weights signals by the rolling sample standard
// deviation of their P&L (inverse volatility with `invert`).
#include "kernels/reduction_kernels.hpp"
#include "py/rolling_subclass.hpp"

namespace py = pybind11;
using namespace tmn::redpy;

namespace {

tmn::ref swing_stat(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return moment_stat(args, nargs, kwnames, &tmn::red::stat_swing, tmn::red::kNaN);
}

}  // namespace

TMN_MODULE(scaled_by_swing, m) {
    tmn::import_numpy();
    static PyMethodDef def = TMN_FASTCALL_DEF("compute_stat", swing_stat,
                                              "Compute rolling std (ddof=1) per signal.");
    define_rolling_subclass(m, "ScaledBySwingReduction", "scaled_by_swing",
                            "Weight signals by rolling volatility (std, ddof=1) of their PnL.",
                            &def, nullptr);
}
