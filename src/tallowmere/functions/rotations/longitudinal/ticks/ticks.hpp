// Private to the ticks module: what its entry (classes, registry) needs of
// its numpy translation unit (kernel and compute entry points, the checks of
// a staged state).
#pragma once

#include <pybind11/pybind11.h>

namespace tmn::ticks {

namespace py = pybind11;

// The operators by kernel, in the order of the module's kernel table.
enum class Op : int { NullsSum, Pct, CountUp, CountDown, SumUp, SumDown, Ratio, Net, Turnover, Rsi };
constexpr int kOpCount = 10;

// Loads numpy's C API for the numpy translation unit; first thing in the init.
void import_numpy_api();

// The module-level kernel `_dispatch_...` of `op` and its fastcall entry.
const char* kernel_name(Op op);
PyMethodDef* kernel_def(Op op);

// The `compute(args, nan_masks, combined_nan_mask, output_buf, N)` hook of `op`.
PyMethodDef* compute_def(Op op);

// Registers every operator's kernel-lane binder with the rotation base.
void register_lanes();

// `_TickPctBase._update_state(x)`: the state update of one row without its
// output; returns where `x` is present.
py::object update_state(py::object self, py::object x);

// Relations between the entries of a staged state (arrays already of the
// instance's element types and shapes) that the kernels rely on; raises
// ValueError naming the first entry that breaks one.
void validate_staged(Op op, py::handle self, py::dict staged);

}  // namespace tmn::ticks
