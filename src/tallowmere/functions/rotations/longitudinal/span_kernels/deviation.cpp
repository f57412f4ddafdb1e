// The deviation family: mean absolute deviation from the rolling mean (a
// scan of the window per step) and from the rolling median (running total
// and lower-half sum over a sorted window), median absolute deviation from
// the rolling mean and from the rolling median (selection off a sorted
// window; the latter on an instrument-major ring), and |x| over its rolling
// mean |x| (constant work per slot). Their kernels as module functions,
// and the five classes on `_OwBase`.
#include <cstdint>

#include "kernels/span_kernels.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"
#include "support.hpp"

namespace tmn::span {

namespace {

constexpr Elem F = Elem::F64, U = Elem::U8, I = Elem::I64;

// ---------------------------------------------------------------- kernels

constexpr Param kRingUpdate[] = {
    {"x", Kind::Vec, F, false}, {"ring", Kind::Table, F}, {"valid_ring", Kind::Table, U}, {"running_sum", Kind::Vec, F},
    {"nobs", Kind::Vec, I},     {"N", Kind::N},           {"W", Kind::W},                 {"pos", Kind::Pos},
    {"count", Kind::Count}};

py::object dispatch_ring_update(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_ring_update", kRingUpdate, args, nargs, kwnames);
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        ring_step<false>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), nullptr, a.p<int64_t>(4),
                         a.N, a.W, a.pos, a.count);
    }
    return py::int_(0);
}

constexpr Param kSortedInsertSum[] = {
    {"x", Kind::Vec, F, false},    {"ring", Kind::Table, F},   {"valid_ring", Kind::Table, U},
    {"running_sum", Kind::Vec, F}, {"nobs", Kind::Vec, I},     {"sorted_data", Kind::TableT, F},
    {"sorted_lens", Kind::Vec, I}, {"N", Kind::N},             {"W", Kind::W},
    {"pos", Kind::Pos},            {"count", Kind::Count}};

py::object dispatch_sorted_insert_sum(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_rolling_stat_sorted_insert_sum", kSortedInsertSum, args, nargs, kwnames);
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        sorted_step<false>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), nullptr,
                           a.p<int64_t>(4), a.p<double>(5), a.p<int64_t>(6), a.N, a.W, a.pos, a.count);
    }
    return py::int_(0);
}

constexpr Param kMeanAdMeanOutput[] = {
    {"x", Kind::Vec, F, false},           {"ring", Kind::Table, F, false}, {"valid_ring", Kind::Table, U, false},
    {"running_sum", Kind::Vec, F, false}, {"nobs", Kind::Vec, I, false},   {"out", Kind::Vec, F},
    {"N", Kind::N},                       {"W", Kind::W}};

py::object dispatch_mean_ad_mean_output(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_mean_ad_mean_output", kMeanAdMeanOutput, args, nargs, kwnames);
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        mean_ad_mean_output(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<int64_t>(4),
                            a.p<double>(5), a.N, a.W);
    }
    return py::int_(0);
}

constexpr Param kMeanAdMedianOutput[] = {
    {"x", Kind::Vec, F, false},          {"ring", Kind::Table, F, false},        {"valid_ring", Kind::Table, U, false},
    {"nobs", Kind::Vec, I, false},       {"sorted_data", Kind::TableT, F, false}, {"sorted_lens", Kind::Vec, I, false},
    {"out", Kind::Vec, F},               {"N", Kind::N},                         {"W", Kind::W}};

py::object dispatch_mean_ad_median_output(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_mean_ad_median_sorted_output", kMeanAdMedianOutput, args, nargs, kwnames);
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        mean_ad_median_sorted_output(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<int64_t>(3),
                                     a.p<double>(4), a.p<int64_t>(5), a.p<double>(6), a.N, a.W);
    }
    return py::int_(0);
}

constexpr Param kMeanAdMedianFull[] = {
    {"x", Kind::Vec, F, false},      {"ring", Kind::Table, F},      {"valid_ring", Kind::Table, U},
    {"running_sum", Kind::Vec, F},   {"nobs", Kind::Vec, I},        {"sorted_data", Kind::TableT, F},
    {"sorted_lens", Kind::Vec, I},   {"lower_sum", Kind::Vec, F},   {"out", Kind::Vec, F},
    {"N", Kind::N},                  {"W", Kind::W},                {"pos", Kind::Pos},
    {"count", Kind::Count}};

void run_mean_ad_median(const KernelArgs& a) {
    py::gil_scoped_release nogil;
    mean_ad_median_full(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<int64_t>(4),
                        a.p<double>(5), a.p<int64_t>(6), a.p<double>(7), a.p<double>(8), a.N, a.W, a.pos, a.count);
}

py::object dispatch_mean_ad_median_full(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_mean_ad_median_sorted_full", kMeanAdMedianFull, args, nargs, kwnames);
    if (a.N > 0) run_mean_ad_median(a);
    return py::int_(0);
}

constexpr Param kMedianAdMeanOutput[] = {
    {"x", Kind::Vec, F, false},           {"running_sum", Kind::Vec, F, false},  {"nobs", Kind::Vec, I, false},
    {"sorted_data", Kind::TableT, F, false}, {"sorted_lens", Kind::Vec, I, false}, {"out", Kind::Vec, F},
    {"N", Kind::N},                       {"W", Kind::W}};

py::object dispatch_median_ad_mean_output(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_median_ad_mean_sorted_output", kMedianAdMeanOutput, args, nargs, kwnames);
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        median_ad_mean_sorted_output(a.p<double>(0), a.p<double>(1), a.p<int64_t>(2), a.p<double>(3),
                                     a.p<int64_t>(4), a.p<double>(5), a.N, a.W);
    }
    return py::int_(0);
}

constexpr Param kMedianAdMedianFull[] = {
    {"x", Kind::Vec, F, false}, {"ring_t", Kind::TableT, F}, {"valid_ring_t", Kind::TableT, U}, {"nobs", Kind::Vec, I},
    {"scratch1", Kind::Scratch, F}, {"scratch2", Kind::Scratch, F}, {"out", Kind::Vec, F}, {"N", Kind::N},
    {"W", Kind::W}, {"pos", Kind::Pos}, {"count", Kind::Count}};

py::object dispatch_median_ad_median_full(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_median_ad_median_full", kMedianAdMedianFull, args, nargs, kwnames);
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        median_ad_median_full(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<int64_t>(3), a.p<double>(4),
                              a.p<double>(5), a.p<double>(6), a.N, a.W, a.pos, a.count);
    }
    return py::int_(0);
}

constexpr Param kMedianAdMedianSorted[] = {
    {"x", Kind::Vec, F, false}, {"ring_t", Kind::TableT, F}, {"valid_ring_t", Kind::TableT, U}, {"nobs", Kind::Vec, I},
    {"sorted_data", Kind::TableT, F}, {"sorted_lens", Kind::Vec, I}, {"out", Kind::Vec, F}, {"N", Kind::N},
    {"W", Kind::W}, {"pos", Kind::Pos}, {"count", Kind::Count}};

void run_median_ad_median(const KernelArgs& a) {
    py::gil_scoped_release nogil;
    median_ad_median_sorted_full(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<int64_t>(3), a.p<double>(4),
                                 a.p<int64_t>(5), a.p<double>(6), a.N, a.W, a.pos, a.count);
}

py::object dispatch_median_ad_median_sorted(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a =
        kernel_args("_dispatch_median_ad_median_sorted_full", kMedianAdMedianSorted, args, nargs, kwnames);
    if (a.N > 0) run_median_ad_median(a);
    return py::int_(0);
}

constexpr Param kAbsDivMeanRatio[] = {
    {"x", Kind::Vec, F, false}, {"ring", Kind::Table, F},      {"abs_ring", Kind::Table, F},
    {"valid_ring", Kind::Table, U}, {"running_sum", Kind::Vec, F}, {"running_sum_abs", Kind::Vec, F},
    {"nobs", Kind::Vec, I},     {"out", Kind::Vec, F},         {"N", Kind::N},
    {"W", Kind::W},             {"pos", Kind::Pos},            {"count", Kind::Count}};

void run_abs_div_mean_ratio(const KernelArgs& a) {
    py::gil_scoped_release nogil;
    abs_div_mean_ratio(a.p<double>(0), a.p<double>(1), a.p<double>(2), a.p<uint8_t>(3), a.p<double>(4),
                       a.p<double>(5), a.p<int64_t>(6), a.p<double>(7), a.N, a.W, a.pos, a.count);
}

py::object dispatch_abs_div_mean_ratio(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const KernelArgs a = kernel_args("_dispatch_abs_div_mean_ratio", kAbsDivMeanRatio, args, nargs, kwnames);
    if (a.N > 0) run_abs_div_mean_ratio(a);
    return py::int_(0);
}

PyMethodDef kernel_defs[] = {
    TMN_FASTCALL_DEF("_dispatch_ring_update", dispatch_ring_update,
                     "_dispatch_ring_update(x, ring, valid_ring, running_sum, nobs, N, W, pos, count)\n--\n\n"
                     "Evict the ring row pos of a full window and write x there, with the running sums and counts."),
    TMN_FASTCALL_DEF("_dispatch_rolling_stat_sorted_insert_sum", dispatch_sorted_insert_sum,
                     "_dispatch_rolling_stat_sorted_insert_sum(x, ring, valid_ring, running_sum, nobs, sorted_data, "
                     "sorted_lens, N, W, pos, count)\n--\n\nThe ring update, keeping each slot's sorted window."),
    TMN_FASTCALL_DEF("_dispatch_mean_ad_mean_output", dispatch_mean_ad_mean_output,
                     "_dispatch_mean_ad_mean_output(x, ring, valid_ring, running_sum, nobs, out, N, W)\n--\n\n"
                     "Mean absolute deviation of the window from its running mean, by a scan of the ring."),
    TMN_FASTCALL_DEF("_dispatch_mean_ad_median_sorted_output", dispatch_mean_ad_median_output,
                     "_dispatch_mean_ad_median_sorted_output(x, ring, valid_ring, nobs, sorted_data, sorted_lens, "
                     "out, N, W)\n--\n\nMean absolute deviation from the sorted window's median, by a scan of the ring."),
    TMN_FASTCALL_DEF("_dispatch_mean_ad_median_sorted_full", dispatch_mean_ad_median_full,
                     "_dispatch_mean_ad_median_sorted_full(x, ring, valid_ring, running_sum, nobs, sorted_data, "
                     "sorted_lens, lower_sum, out, N, W, pos, count)\n--\n\n"
                     "One step of the mean absolute deviation from the median, from the total and lower-half sums."),
    TMN_FASTCALL_DEF("_dispatch_median_ad_mean_sorted_output", dispatch_median_ad_mean_output,
                     "_dispatch_median_ad_mean_sorted_output(x, running_sum, nobs, sorted_data, sorted_lens, out, N, "
                     "W)\n--\n\nMedian absolute deviation from the running mean, selected off the sorted window."),
    TMN_FASTCALL_DEF("_dispatch_median_ad_median_full", dispatch_median_ad_median_full,
                     "_dispatch_median_ad_median_full(x, ring_t, valid_ring_t, nobs, scratch1, scratch2, out, N, W, "
                     "pos, count)\n--\n\nOne MAD step on an instrument-major ring, by two insertion sorts per slot."),
    TMN_FASTCALL_DEF("_dispatch_median_ad_median_sorted_full", dispatch_median_ad_median_sorted,
                     "_dispatch_median_ad_median_sorted_full(x, ring_t, valid_ring_t, nobs, sorted_data, sorted_lens, "
                     "out, N, W, pos, count)\n--\n\nOne MAD step on an instrument-major ring and sorted window."),
    TMN_FASTCALL_DEF("_dispatch_abs_div_mean_ratio", dispatch_abs_div_mean_ratio,
                     "_dispatch_abs_div_mean_ratio(x, ring, abs_ring, valid_ring, running_sum, running_sum_abs, nobs, "
                     "out, N, W, pos, count)\n--\n\nOne step of |x| over the window's mean |x|."),
};

// ---------------------------------------------------------------- steps

constexpr Shape WN = Shape::WN, NW = Shape::NW, Vn = Shape::Vec;

py::object mean_ad_mean_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StepCall k = step_call(compute_call(args, nargs, kwnames),
                   {{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F},
                    {names.nobs, Vn, I}},
                   5);
    const KernelArgs& a = k.a;
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        ring_step<false>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), nullptr, a.p<int64_t>(4),
                         a.N, a.W, a.pos, a.count);
        mean_ad_mean_output(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<int64_t>(4),
                            a.p<double>(5), a.N, a.W);
    }
    return finish(k);
}

py::object mean_ad_median_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StepCall k = step_call(compute_call(args, nargs, kwnames),
                   {{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F},
                    {names.nobs, Vn, I}, {names.sorted_data, NW, F}, {names.sorted_lens, Vn, I},
                    {names.lower_sum, Vn, F}},
                   8);
    if (k.a.N > 0) run_mean_ad_median(k.a);
    return finish(k);
}

py::object median_ad_mean_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StepCall k = step_call(compute_call(args, nargs, kwnames),
                   {{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F},
                    {names.nobs, Vn, I}, {names.sorted_data, NW, F}, {names.sorted_lens, Vn, I}},
                   7);
    const KernelArgs& a = k.a;
    if (a.N > 0) {
        py::gil_scoped_release nogil;
        sorted_step<false>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), nullptr,
                           a.p<int64_t>(4), a.p<double>(5), a.p<int64_t>(6), a.N, a.W, a.pos, a.count);
        median_ad_mean_sorted_output(a.p<double>(0), a.p<double>(3), a.p<int64_t>(4), a.p<double>(5),
                                     a.p<int64_t>(6), a.p<double>(7), a.N, a.W);
    }
    return finish(k);
}

py::object median_ad_median_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StepCall k = step_call(compute_call(args, nargs, kwnames),
                   {{names.ring_t, NW, F}, {names.valid_ring_t, NW, U}, {names.nobs, Vn, I},
                    {names.sorted_data, NW, F}, {names.sorted_lens, Vn, I}},
                   6);
    if (k.a.N > 0) run_median_ad_median(k.a);
    return finish(k);
}

py::object abs_div_mean_ratio_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    StepCall k = step_call(compute_call(args, nargs, kwnames),
                   {{names.ring, WN, F}, {names.abs_ring, WN, F}, {names.valid_ring, WN, U},
                    {names.running_sum, Vn, F}, {names.running_sum_abs, Vn, F}, {names.nobs, Vn, I}},
                   7);
    if (k.a.N > 0) run_abs_div_mean_ratio(k.a);
    return finish(k);
}

#define TMN_SPAN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
PyMethodDef compute_defs[] = {
    TMN_SPAN_COMPUTE(mean_ad_mean_compute),   TMN_SPAN_COMPUTE(mean_ad_median_compute),
    TMN_SPAN_COMPUTE(median_ad_mean_compute), TMN_SPAN_COMPUTE(median_ad_median_compute),
    TMN_SPAN_COMPUTE(abs_div_mean_ratio_compute),
};
#undef TMN_SPAN_COMPUTE

// ---------------------------------------------------------------- classes

py::object table(py::handle rows, py::handle cols, const char* dtype) { return zeros(py::make_tuple(rows, cols), dtype); }

py::object window_init(void (*arrays)(py::object, py::object, py::object)) {
    return tmn::method_object(
        "__init__",
        [arrays](py::object self, py::object window, py::object n_alloc) {
            ow_init(self, window, n_alloc, py::kwargs());
            arrays(self, window, n_alloc);
        },
        py::arg("window"), py::arg("N_alloc"));
}

}  // namespace

void add_deviation_kernels(KernelTable& t) {
    for (PyMethodDef& d : kernel_defs) t.emplace_back(d.ml_name, &d);
}

void define_deviation(py::module_& m, py::handle ow_base, py::dict classes) {
    auto keys = [](std::initializer_list<const char*> ks) {
        py::tuple t(ks.size());
        size_t i = 0;
        for (const char* k : ks) t[i++] = py::str(k);
        return t;
    };
    auto make = [&](const char* cls, const char* name, const char* doc, py::dict ns, size_t compute) {
        ns["compute"] = tmn::fastcall_method(&compute_defs[compute]);
        ns["batch_reference"] = tmn::family::batch_reference_method(kRefModule);
        classes[name] = op_class(m, cls, name, doc, ow_base, ns);
    };

    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring", "valid_ring", "running_sum", "nobs", "head", "count"});
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "nobs"});
        ns["__init__"] = window_init([](py::object self, py::object w, py::object n) {
            self.attr("_ring") = table(w, n, "float64");
            self.attr("_valid_ring") = table(w, n, "uint8");
            self.attr("_running_sum") = zeros(n, "float64");
            self.attr("_nobs") = zeros(n, "int64");
        });
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            reset_with(self, {names.ring, names.valid_ring, names.running_sum, names.nobs});
        });
        make("LongitudinalMeanAdMean", "longitudinal_mean_ad_mean",
             "Mean absolute deviation from rolling mean. O(W) scan per step.", ns, 0);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
                                  "sorted_lens", "lower_sum", "head", "count"});
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "lower_sum"});
        ns["__init__"] = window_init([](py::object self, py::object w, py::object n) {
            self.attr("_ring") = table(w, n, "float64");
            self.attr("_valid_ring") = table(w, n, "uint8");
            self.attr("_running_sum") = zeros(n, "float64");
            self.attr("_running_sum_sq") = zeros(n, "float64");
            self.attr("_nobs") = zeros(n, "int64");
            self.attr("_sorted_data") = table(n, w, "float64");
            self.attr("_sorted_lens") = zeros(n, "int64");
            self.attr("_lower_sum") = zeros(n, "float64");
        });
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            reset_with(self, {names.ring, names.valid_ring, names.running_sum, names.running_sum_sq, names.nobs,
                              names.sorted_data, names.sorted_lens, names.lower_sum});
        });
        ns["resize"] = tmn::method_object(
            "resize",
            [](py::object self, py::object n) {
                resize_with(self, n, {{names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows}});
            },
            py::arg("new_N_alloc"));
        make("LongitudinalMeanAdMedian", "longitudinal_mean_ad_median",
             "Mean absolute deviation from rolling median.\nO(W) deviation scan + numpy vectorized sort for median.",
             ns, 1);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
                                  "sorted_lens", "head", "count"});
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs"});
        ns["__init__"] = window_init([](py::object self, py::object w, py::object n) {
            self.attr("_ring") = table(w, n, "float64");
            self.attr("_valid_ring") = table(w, n, "uint8");
            self.attr("_running_sum") = zeros(n, "float64");
            self.attr("_running_sum_sq") = zeros(n, "float64");
            self.attr("_nobs") = zeros(n, "int64");
            self.attr("_sorted_data") = table(n, w, "float64");
            self.attr("_sorted_lens") = zeros(n, "int64");
        });
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            reset_with(self, {names.ring, names.valid_ring, names.running_sum, names.running_sum_sq, names.nobs,
                              names.sorted_data, names.sorted_lens});
        });
        ns["resize"] = tmn::method_object(
            "resize",
            [](py::object self, py::object n) {
                resize_with(self, n, {{names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows}});
            },
            py::arg("new_N_alloc"));
        make("LongitudinalMedianAdMean", "longitudinal_median_ad_mean",
             "Median of absolute deviations from rolling mean. O(W log W) per step.", ns, 2);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring_t", "valid_ring_t", "nobs", "sorted_data", "sorted_lens", "head", "count"});
        ns["_ARRAY_KEYS"] = keys({"nobs"});
        ns["__init__"] = window_init([](py::object self, py::object w, py::object n) {
            self.attr("_ring_t") = table(n, w, "float64");
            self.attr("_valid_ring_t") = table(n, w, "uint8");
            self.attr("_nobs") = zeros(n, "int64");
            self.attr("_sorted_data") = table(n, w, "float64");
            self.attr("_sorted_lens") = zeros(n, "int64");
            self.attr("_scratch1") = empty_f64(w);
            self.attr("_scratch2") = empty_f64(w);
        });
        ns["get_state"] = tmn::method_object("get_state", &state_of);
        ns["set_state"] = tmn::method_object(
            "set_state", [](py::object self, py::object state) { restore(self, state, true); }, py::arg("state"));
        ns["_rebuild_sorted_window"] =
            tmn::method_object("_rebuild_sorted_window", [](py::object self) { rebuild_sorted(self, true); });
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            reset_with(self, {names.ring_t, names.valid_ring_t, names.nobs, names.sorted_data, names.sorted_lens});
        });
        ns["resize"] = tmn::method_object(
            "resize",
            [](py::object self, py::object n) {
                resize_with(self, n,
                            {{names.ring_t, Grow::Rows}, {names.valid_ring_t, Grow::Rows},
                             {names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows}});
            },
            py::arg("new_N_alloc"));
        make("LongitudinalMedianAdMedian", "longitudinal_median_ad_median",
             "Median of absolute deviations from rolling median (classic MAD).\n\n"
             "Each instrument's valid window values stay sorted by insertion, in kernels that run\n"
             "without the interpreter lock; the ring is laid out as N rows of W cells, so that one\n"
             "instrument's ring, flags and sorted window each lie contiguous in memory.",
             ns, 3);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] =
            keys({"ring", "valid_ring", "running_sum", "running_sum_abs", "nobs", "head", "count", "abs_ring"});
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_abs", "nobs"});
        ns["__init__"] = window_init([](py::object self, py::object w, py::object n) {
            self.attr("_ring") = table(w, n, "float64");
            self.attr("_valid_ring") = table(w, n, "uint8");
            self.attr("_running_sum") = zeros(n, "float64");
            self.attr("_running_sum_abs") = zeros(n, "float64");
            self.attr("_nobs") = zeros(n, "int64");
            self.attr("_abs_ring") = table(w, n, "float64");
        });
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) {
            reset_with(self, {names.ring, names.abs_ring, names.valid_ring, names.running_sum, names.running_sum_abs,
                              names.nobs});
        });
        ns["resize"] = tmn::method_object(
            "resize", [](py::object self, py::object n) { resize_with(self, n, {{names.abs_ring, Grow::Cols}}); },
            py::arg("new_N_alloc"));
        make("LongitudinalAbsDivMeanRatio", "longitudinal_abs_div_mean_ratio",
             "sum(|x|) / mean over window W. O(1) via running_sum + running_sum_abs.\n"
             "Output: abs(current) / mean(abs(x_valid)).\n"
             "NaN if mean_abs == 0, nobs < 1, or current x\n"
             "is NaN.",
             ns, 4);
    }
}

}  // namespace tmn::span
