// The deviation family: mean absolute deviation from the rolling mean (a
// scan of the window per step) and from the rolling median (running total
// and lower-half sum over a sorted window), median absolute deviation from
// the rolling mean and from the rolling median (selection off a sorted
// window; the latter on an instrument-major ring), and |x| over its rolling
// mean |x| (constant work per slot). Their kernels as module functions,
// and the five classes on `_OwBase`.
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/span_kernels.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"
#include "py/rotation_family.hpp"
#include "py/step_lock.hpp"
#include "support.hpp"

namespace tmn::span {

namespace {

// ---------------------------------------------------------------- kernels

// Each step reads its arrays by parameter index, in the kernel's order.
void run_ring_update(const KernelArgs& a) {
    // Null fills the argument between running_sum and nobs, because the parameter list holds a
    // single sum array. It takes no index, so nobs is array 4. N, W, pos and count are plain
    // fields of KernelArgs and do not shift the array indices.
    ring_step<false>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), nullptr, a.p<int64_t>(4), a.N,
                     a.W, a.pos, a.count);
}

void run_sorted_insert_sum(const KernelArgs& a) {
    // The first five arrays sit at the same indices as in run_ring_update, with the sorted table
    // at 5 and its lengths at 6. That shared prefix lets a second kernel run on the same
    // KernelArgs, as step 2 does.
    sorted_step<false>(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), nullptr, a.p<int64_t>(4),
                       a.p<double>(5), a.p<int64_t>(6), a.N, a.W, a.pos, a.count);
}

void run_mean_ad_mean_output(const KernelArgs& a) {
    // Takes neither pos nor count, since it reads the whole window as the ring update left it. It
    // has to follow run_ring_update within a step; run before it, the scan would still meet the
    // row that is about to be replaced.
    mean_ad_mean_output(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<int64_t>(4),
                        a.p<double>(5), a.N, a.W);
}

void run_mean_ad_median_output(const KernelArgs& a) {
    // No running sum is passed, so nobs sits at 3 here and not at 4 as in the mean version. The
    // centre comes from the sorted window, which must already match the ring.
    mean_ad_median_sorted_output(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<int64_t>(3), a.p<double>(4),
                                 a.p<int64_t>(5), a.p<double>(6), a.N, a.W);
}

void run_mean_ad_median_full(const KernelArgs& a) {
    // Updates and writes the output in one call, hence pos and count. lower_sum at 7 is state
    // carried from step to step like running_sum, and the output follows at 8.
    mean_ad_median_full(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<double>(3), a.p<int64_t>(4),
                        a.p<double>(5), a.p<int64_t>(6), a.p<double>(7), a.p<double>(8), a.N, a.W, a.pos, a.count);
}

// x, running_sum, nobs, sorted_data, sorted_lens, out at the given indices.
void median_ad_mean_at(const KernelArgs& a, size_t rsum, size_t nobs, size_t sorted, size_t lens, size_t out) {
    // The indices are arguments because two callers lay the arrays out differently. The module
    // function has running_sum to out at 1 to 5; step 2 reuses the insert kernel's arrays, where
    // ring and valid_ring take 1 and 2 and the same five land at 3 to 7.
    median_ad_mean_sorted_output(a.p<double>(0), a.p<double>(rsum), a.p<int64_t>(nobs), a.p<double>(sorted),
                                 a.p<int64_t>(lens), a.p<double>(out), a.N, a.W);
}

void run_median_ad_mean_output(const KernelArgs& a) { median_ad_mean_at(a, 1, 2, 3, 4, 5); }

void run_median_ad_median_full(const KernelArgs& a) {
    // Indices 4 and 5 are work rows here, not state, so nothing in them has to survive between
    // calls.
    median_ad_median_full(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<int64_t>(3), a.p<double>(4),
                          a.p<double>(5), a.p<double>(6), a.N, a.W, a.pos, a.count);
}

void run_median_ad_median_sorted(const KernelArgs& a) {
    // Indices 4 and 5 hold the sorted window and its int64 lengths, where
    // run_median_ad_median_full has two double work rows. The two argument lists are therefore not
    // interchangeable, although x, ring, flags, nobs and out share their places.
    median_ad_median_sorted_full(a.p<double>(0), a.p<double>(1), a.p<uint8_t>(2), a.p<int64_t>(3), a.p<double>(4),
                                 a.p<int64_t>(5), a.p<double>(6), a.N, a.W, a.pos, a.count);
}

void run_abs_div_mean_ratio(const KernelArgs& a) {
    // abs_ring comes in at 2, which moves the flags to 3 and the plain and absolute sums to 4 and
    // 5. Case 4 of deviation_spec has to list its fields in this same order.
    abs_div_mean_ratio(a.p<double>(0), a.p<double>(1), a.p<double>(2), a.p<uint8_t>(3), a.p<double>(4),
                       a.p<double>(5), a.p<int64_t>(6), a.p<double>(7), a.N, a.W, a.pos, a.count);
}

// The array entries must stand in the order the run function indexes them, because a.p reads by
// position. A trailing false marks an array that the kernel only reads; arrays without it are
// updated in place.
constexpr Param kRingUpdateParams[] = {
    {"x", Kind::Vec, F, false}, {"ring", Kind::Table, F}, {"valid_ring", Kind::Table, U}, {"running_sum", Kind::Vec, F},
    {"nobs", Kind::Vec, I},     {"N", Kind::N},           {"W", Kind::W},                 {"pos", Kind::Pos},
    {"count", Kind::Count}};
// Two layouts meet here: Table is W rows of N instruments, TableT is N rows of W cells. With N =
// 100 and W = 20, ring is 20 by 100 and sorted_data is 100 by 20.
constexpr Param kSortedInsertSumParams[] = {
    {"x", Kind::Vec, F, false},    {"ring", Kind::Table, F}, {"valid_ring", Kind::Table, U},
    {"running_sum", Kind::Vec, F}, {"nobs", Kind::Vec, I},   {"sorted_data", Kind::TableT, F},
    {"sorted_lens", Kind::Vec, I}, {"N", Kind::N},           {"W", Kind::W},
    {"pos", Kind::Pos},            {"count", Kind::Count}};
// Every array but out is marked read-only, so the state must have been brought up to date by an
// earlier kernel call.
constexpr Param kMeanAdMeanOutputParams[] = {
    {"x", Kind::Vec, F, false},           {"ring", Kind::Table, F, false}, {"valid_ring", Kind::Table, U, false},
    {"running_sum", Kind::Vec, F, false}, {"nobs", Kind::Vec, I, false},   {"out", Kind::Vec, F},
    {"N", Kind::N},                       {"W", Kind::W}};
constexpr Param kMeanAdMedianOutputParams[] = {
    {"x", Kind::Vec, F, false},    {"ring", Kind::Table, F, false},         {"valid_ring", Kind::Table, U, false},
    {"nobs", Kind::Vec, I, false}, {"sorted_data", Kind::TableT, F, false}, {"sorted_lens", Kind::Vec, I, false},
    {"out", Kind::Vec, F},         {"N", Kind::N},                          {"W", Kind::W}};
// The state arrays and lower_sum are all writable, as a single call both moves the window and
// fills out.
constexpr Param kMeanAdMedianFullParams[] = {
    {"x", Kind::Vec, F, false},    {"ring", Kind::Table, F},    {"valid_ring", Kind::Table, U},
    {"running_sum", Kind::Vec, F}, {"nobs", Kind::Vec, I},      {"sorted_data", Kind::TableT, F},
    {"sorted_lens", Kind::Vec, I}, {"lower_sum", Kind::Vec, F}, {"out", Kind::Vec, F},
    {"N", Kind::N},                {"W", Kind::W},              {"pos", Kind::Pos},
    {"count", Kind::Count}};
constexpr Param kMedianAdMeanOutputParams[] = {
    {"x", Kind::Vec, F, false},              {"running_sum", Kind::Vec, F, false},  {"nobs", Kind::Vec, I, false},
    {"sorted_data", Kind::TableT, F, false}, {"sorted_lens", Kind::Vec, I, false}, {"out", Kind::Vec, F},
    {"N", Kind::N},                          {"W", Kind::W}};
// The _t tables are instrument-major, so one instrument's window is a contiguous row. The two
// scratch entries take places 4 and 5 in the array order although they carry no state.
constexpr Param kMedianAdMedianFullParams[] = {
    {"x", Kind::Vec, F, false},     {"ring_t", Kind::TableT, F},     {"valid_ring_t", Kind::TableT, U},
    {"nobs", Kind::Vec, I},         {"scratch1", Kind::Scratch, F}, {"scratch2", Kind::Scratch, F},
    {"out", Kind::Vec, F},          {"N", Kind::N},                 {"W", Kind::W},
    {"pos", Kind::Pos},             {"count", Kind::Count}};
constexpr Param kMedianAdMedianSortedParams[] = {
    {"x", Kind::Vec, F, false},       {"ring_t", Kind::TableT, F},  {"valid_ring_t", Kind::TableT, U},
    {"nobs", Kind::Vec, I},           {"sorted_data", Kind::TableT, F}, {"sorted_lens", Kind::Vec, I},
    {"out", Kind::Vec, F},            {"N", Kind::N},               {"W", Kind::W},
    {"pos", Kind::Pos},               {"count", Kind::Count}};
// abs_ring stands between ring and valid_ring; moving it would make run_abs_div_mean_ratio read
// flags as doubles.
constexpr Param kAbsDivMeanRatioParams[] = {
    {"x", Kind::Vec, F, false},     {"ring", Kind::Table, F},        {"abs_ring", Kind::Table, F},
    {"valid_ring", Kind::Table, U}, {"running_sum", Kind::Vec, F},   {"running_sum_abs", Kind::Vec, F},
    {"nobs", Kind::Vec, I},         {"out", Kind::Vec, F},           {"N", Kind::N},
    {"W", Kind::W},                 {"pos", Kind::Pos},              {"count", Kind::Count}};

// Each spec ties a module-level name to a parameter table and a run function. The name has to
// agree with the one in the docstring signature below, and a step finds a rebound kernel under it.
constexpr KernelSpec kRingUpdate = kernel_spec("_dispatch_ring_update", kRingUpdateParams, &run_ring_update);
constexpr KernelSpec kSortedInsertSum =
    kernel_spec("_dispatch_rolling_stat_sorted_insert_sum", kSortedInsertSumParams, &run_sorted_insert_sum);
constexpr KernelSpec kMeanAdMeanOutput =
    kernel_spec("_dispatch_mean_ad_mean_output", kMeanAdMeanOutputParams, &run_mean_ad_mean_output);
// Offered as a module function only: the median step of the class goes through kMeanAdMedianFull,
// and no entry of g_kernels points here.
constexpr KernelSpec kMeanAdMedianOutput =
    kernel_spec("_dispatch_mean_ad_median_sorted_output", kMeanAdMedianOutputParams, &run_mean_ad_median_output);
constexpr KernelSpec kMeanAdMedianFull =
    kernel_spec("_dispatch_mean_ad_median_sorted_full", kMeanAdMedianFullParams, &run_mean_ad_median_full);
constexpr KernelSpec kMedianAdMeanOutput =
    kernel_spec("_dispatch_median_ad_mean_sorted_output", kMedianAdMeanOutputParams, &run_median_ad_mean_output);
// Also a module function only. The class step uses the sorted variant, which keeps its window
// ordered between steps and does not sort it anew.
constexpr KernelSpec kMedianAdMedianFull =
    kernel_spec("_dispatch_median_ad_median_full", kMedianAdMedianFullParams, &run_median_ad_median_full);
constexpr KernelSpec kMedianAdMedianSorted =
    kernel_spec("_dispatch_median_ad_median_sorted_full", kMedianAdMedianSortedParams, &run_median_ad_median_sorted);
constexpr KernelSpec kAbsDivMeanRatio =
    kernel_spec("_dispatch_abs_div_mean_ratio", kAbsDivMeanRatioParams, &run_abs_div_mean_ratio);

// The table needs no null sentinel, because add_deviation_kernels walks it with a range loop and
// hands out pointers to single entries. Those pointers require the array to live as long as the
// functions do. The "\n--\n\n" after each signature is the mark by which CPython splits off
// __text_signature__.
PyMethodDef deviation_kernel_defs[] = {
    TMN_SPAN_KERNEL(kRingUpdate,
                    "_dispatch_ring_update(x, ring, valid_ring, running_sum, nobs, N, W, pos, count)\n--\n\n"
                    "Evict the ring row pos of a full window and write x there, with the running sums and counts."),
    TMN_SPAN_KERNEL(kSortedInsertSum,
                    "_dispatch_rolling_stat_sorted_insert_sum(x, ring, valid_ring, running_sum, nobs, sorted_data, "
                    "sorted_lens, N, W, pos, count)\n--\n\nThe ring update, keeping each slot's sorted window."),
    TMN_SPAN_KERNEL(kMeanAdMeanOutput,
                    "_dispatch_mean_ad_mean_output(x, ring, valid_ring, running_sum, nobs, out, N, W)\n--\n\n"
                    "Mean absolute deviation of the window from its running mean, by a scan of the ring."),
    TMN_SPAN_KERNEL(kMeanAdMedianOutput,
                    "_dispatch_mean_ad_median_sorted_output(x, ring, valid_ring, nobs, sorted_data, sorted_lens, "
                    "out, N, W)\n--\n\nMean absolute deviation from the sorted window's median, by a scan of the ring."),
    TMN_SPAN_KERNEL(kMeanAdMedianFull,
                    "_dispatch_mean_ad_median_sorted_full(x, ring, valid_ring, running_sum, nobs, sorted_data, "
                    "sorted_lens, lower_sum, out, N, W, pos, count)\n--\n\n"
                    "One step of the mean absolute deviation from the median, from the total and lower-half sums."),
    TMN_SPAN_KERNEL(kMedianAdMeanOutput,
                    "_dispatch_median_ad_mean_sorted_output(x, running_sum, nobs, sorted_data, sorted_lens, out, N, "
                    "W)\n--\n\nMedian absolute deviation from the running mean, selected off the sorted window."),
    TMN_SPAN_KERNEL(kMedianAdMedianFull,
                    "_dispatch_median_ad_median_full(x, ring_t, valid_ring_t, nobs, scratch1, scratch2, out, N, W, "
                    "pos, count)\n--\n\nOne MAD step on an instrument-major ring, by two insertion sorts per slot."),
    TMN_SPAN_KERNEL(kMedianAdMedianSorted,
                    "_dispatch_median_ad_median_sorted_full(x, ring_t, valid_ring_t, nobs, sorted_data, sorted_lens, "
                    "out, N, W, pos, count)\n--\n\nOne MAD step on an instrument-major ring and sorted window."),
    TMN_SPAN_KERNEL(kAbsDivMeanRatio,
                    "_dispatch_abs_div_mean_ratio(x, ring, abs_ring, valid_ring, running_sum, running_sum_abs, nobs, "
                    "out, N, W, pos, count)\n--\n\nOne step of |x| over the window's mean |x|."),
};

// ---------------------------------------------------------------- steps

// The fields each step reads, its output slot and its kernels: one table for
// the compute and for the kernel lane.
LaneSpec deviation_spec(size_t k) {
    // k is the same number that define_deviation passes to make as its compute index; the default
    // branch is step 4. Field order is binding, since field j becomes array j + 1 behind x at 0.
    switch (k) {
        case 0:
            // The two numbers after the fields are their count and the index of the output. Four
            // fields fill arrays 1 to 4, so the output is 5; adding a field means raising both.
            return {{{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F}, {names.nobs, Vn, I}},
                    4, 5, [](const KernelArgs& a) {
                        // The update must come first, as the output kernel reads running_sum and
                        // nobs for the window that includes the new row. Both calls share one
                        // KernelArgs, since the output kernel only adds index 5.
                        run_ring_update(a);
                        run_mean_ad_mean_output(a);
                    }};
        case 1:
            return {{{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F}, {names.nobs, Vn, I},
                     {names.sorted_data, NW, F}, {names.sorted_lens, Vn, I}, {names.lower_sum, Vn, F}},
                    7, 8, run_mean_ad_median_full};
        case 2:
            return {{{names.ring, WN, F}, {names.valid_ring, WN, U}, {names.running_sum, Vn, F}, {names.nobs, Vn, I},
                     {names.sorted_data, NW, F}, {names.sorted_lens, Vn, I}},
                    6, 7, [](const KernelArgs& a) {
                        // The insert kernel uses arrays 0 to 6, then the selection reads sums,
                        // counts, sorted window and lengths at 3 to 6 and writes 7. Swapping the
                        // two would select from the previous window.
                        run_sorted_insert_sum(a);
                        median_ad_mean_at(a, 3, 4, 5, 6, 7);
                    }};
        case 3:
            // Five fields and no sums: this median needs only the ring, the flags, the counts and
            // the sorted window. The scratch arrays of the class are not bound.
            return {{{names.ring_t, NW, F}, {names.valid_ring_t, NW, U}, {names.nobs, Vn, I},
                     {names.sorted_data, NW, F}, {names.sorted_lens, Vn, I}},
                    5, 6, run_median_ad_median_sorted};
        default:
            return {{{names.ring, WN, F}, {names.abs_ring, WN, F}, {names.valid_ring, WN, U},
                     {names.running_sum, Vn, F}, {names.running_sum_abs, Vn, F}, {names.nobs, Vn, I}},
                    6, 7, run_abs_div_mean_ratio};
    }
}

// The module-level kernels each step calls, by the name compute looks them
// up under at every call.
enum Kernel : size_t { kRingK, kSortedSumK, kMeanAdMeanK, kMeanAdMedianK, kMedianAdMeanK, kMedianAdMedianK, kAbsDivK,
                       kKernels };
// Indexed by Kernel, so the order must follow the enum. kMeanAdMedianK stands for the full kernel
// and kMedianAdMedianK for the sorted one.
LateKernel g_kernels[kKernels] = {{&kRingUpdate},       {&kSortedInsertSum},     {&kMeanAdMeanOutput},
                                  {&kMeanAdMedianFull}, {&kMedianAdMeanOutput},  {&kMedianAdMedianSorted},
                                  {&kAbsDivMeanRatio}};

// n says how many entries of k count. A one-kernel row leaves k[1] zero, and zero is kRingK, so a
// loop that ignored n would run a stray ring update.
struct StepKernels {
    Kernel k[2];
    size_t n;
};

// Row i lists, in running order, the kernels whose work case i of deviation_spec does natively.
// The two must change together, or a step would give different results once a kernel has been
// rebound.
constexpr StepKernels kStepKernels[] = {
    {{kRingK, kMeanAdMeanK}, 2}, {{kMeanAdMedianK}, 1}, {{kSortedSumK, kMedianAdMeanK}, 2},
    {{kMedianAdMedianK}, 1},     {{kAbsDivK}, 1}};

// One replaced kernel is enough to send the whole step through the module names; native and
// rebound kernels are not mixed within a step. The check can raise a Python error, which
// deviation_lane handles.
bool own_kernels(size_t step) {
    const StepKernels& s = kStepKernels[step];
    for (size_t j = 0; j < s.n; ++j)
        if (!is_own(g_kernels[s.k[j]])) return false;
    return true;
}

// The step through the kernels as the module now binds them; their results
// are not read, and the counters advance after the last one.
py::object rebound_step(const ComputeCall& c, size_t step) {
    // Position and count are taken once, before the first kernel, so both kernels of a two-part
    // step work on the same row. An exception from a kernel leaves the loop before advance, and
    // the counters then stay where they were.
    const Step st = step_of(c.self, c.who);
    const StepKernels& s = kStepKernels[step];
    for (size_t j = 0; j < s.n; ++j) call_kernel(g_kernels[s.k[j]], c, st);
    advance(c.self, st);
    return py::int_(0);
}

// The step number is a template argument because a PyMethodDef holds a bare function pointer with
// no room for bound data; each class thus gets its own instantiation.
template <size_t K>
py::object deviation_compute(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ComputeCall c = compute_call(args, nargs, kwnames);
    // The guard is taken before the kernels are checked and held until return, so it covers the
    // native and the rebound path alike.
    tmn::StepGuard step(c.self);
    if (!own_kernels(K)) return rebound_step(c, K);
    return spec_step(c, deviation_spec(K));
}

// A result of 0 without an error leaves the instance to its ordinary compute; -1 comes with a
// Python error set.
template <size_t K>
int deviation_lane(PyObject* instance, Py_ssize_t nargs, Py_ssize_t n, tmn::BoundKernel* out) {
    try {
        if (!own_kernels(K)) return 0;
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException and not from Exception, so
        // they take this branch. Catching error_already_set has removed the error from the
        // interpreter: restore puts it back for the -1 result, while the 0 path rightly leaves
        // none pending.
        if (!e.matches(PyExc_Exception)) {  // an interrupt or exit ends the evaluation
            e.restore();
            return -1;
        }
        return 0;  // the ordinary step raises it again
    }
    // Built from the same deviation_spec as deviation_compute, so the lane and the ordinary step
    // agree on fields, output index and kernels.
    return bind_lane(instance, nargs, n, deviation_spec(K), out);
}

// All five entries carry the Python name "compute"; they differ only in the template number, which
// must equal the entry's position in the table.
#define TMN_SPAN_COMPUTE(fn) TMN_FASTCALL_DEF("compute", fn, "compute(args, nan_masks, combined_nan_mask, output_buf, N)")
PyMethodDef deviation_compute_defs[] = {
    TMN_SPAN_COMPUTE(deviation_compute<0>), TMN_SPAN_COMPUTE(deviation_compute<1>),
    TMN_SPAN_COMPUTE(deviation_compute<2>), TMN_SPAN_COMPUTE(deviation_compute<3>),
    TMN_SPAN_COMPUTE(deviation_compute<4>),
};
#undef TMN_SPAN_COMPUTE

// ---------------------------------------------------------------- classes

}  // namespace

void register_deviation_lanes() {
    // binders[i] is paired with deviation_compute_defs[i] by position. A mismatch would bind one
    // class's fields and kernels to another's compute, so a new step has to be added to both lists
    // and to the loop bound.
    const tmn::KernelBinder binders[] = {&deviation_lane<0>, &deviation_lane<1>, &deviation_lane<2>,
                                         &deviation_lane<3>, &deviation_lane<4>};
    for (size_t i = 0; i < 5; ++i)
        if (tmn::register_lane_kernel(&deviation_compute_defs[i], binders[i]) != 0) throw py::error_already_set();
}

void note_deviation_kernels(py::module_& m) {
    // Passed by reference, so note_late_kernel works on the entries that own_kernels and
    // rebound_step read, not on copies.
    for (LateKernel& k : g_kernels) note_late_kernel(m, k);
}

void add_deviation_kernels(KernelTable& t) {
    // Stores the address of each entry, which stays valid because the definitions have static
    // storage.
    for (PyMethodDef& d : deviation_kernel_defs) t.emplace_back(d.ml_name, &d);
}

constexpr ArraySpec kRing = kRingArray, kValid = kValidArray, kSum = kSumArray, kSumSq = kSumSqArray,
                    kNobs = kNobsArray, kSorted = kSortedArray, kLens = kLensArray;

void define_deviation(py::module_& m, py::handle ow_base, py::dict classes) {
    // Keys are written without the underscore of the attribute; attr_of in the base adds it, so
    // "ring" stands for _ring.
    auto keys = [](std::initializer_list<const char*> ks) {
        py::tuple t(ks.size());
        size_t i = 0;
        for (const char* k : ks) t[i++] = py::str(k);
        return t;
    };
    // One array list feeds both __init__ and _reset, so an array added there is created and
    // cleared without further edits. ns is a handle to the caller's dictionary, and the four names
    // set here replace any the caller put in before.
    auto make = [&](const char* cls, const char* name, const char* doc, std::vector<ArraySpec> arrays,
                    py::dict ns, size_t compute) {
        ns["__init__"] = arrays_init(arrays);
        ns["_reset"] = arrays_reset(arrays);
        ns["compute"] = tmn::fastcall_method(&deviation_compute_defs[compute]);
        ns["batch_reference"] = tmn::family::batch_reference_method(kRefModule);
        classes[name] = op_class(m, cls, name, doc, ow_base, ns);
    };
    // The list is copied into a vector and captured by value, because the storage behind an
    // initializer_list ends with the call while the method lives on with the class.
    auto resize = [](std::initializer_list<std::pair<PyObject*, Grow>> own) {
        std::vector<std::pair<PyObject*, Grow>> grown(own);
        return tmn::method_object(
            "resize",
            [grown](py::object self, py::object n) { resize_with(self, n, grown); },
            py::arg("new_N_alloc"));
    };

    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring", "valid_ring", "running_sum", "nobs", "head", "count"});
        // Only arrays whose last axis is the instrument axis belong here, since the base resize
        // grows that axis. head and count are state but not arrays, so they appear in _STATE_KEYS
        // alone.
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "nobs"});
        make("LongitudinalMeanAdMean", "longitudinal_mean_ad_mean",
             "Mean absolute deviation from rolling mean. O(W) scan per step.", {kRing, kValid, kSum, kNobs}, ns, 0);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
                                  "sorted_lens", "lower_sum", "head", "count"});
        // sorted_data is left out because its last axis is the window: growing it there would
        // widen each row from W cells and add no instruments. The resize below grows it by rows.
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "lower_sum"});
        ns["resize"] = resize({{names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows}});
        make("LongitudinalMeanAdMedian", "longitudinal_mean_ad_median",
             "Mean absolute deviation from rolling median.\nO(W) deviation scan + numpy vectorized sort for median.",
             {kRing, kValid, kSum, kSumSq, kNobs, kSorted, kLens, {"_lower_sum", Dims::N, "float64"}}, ns, 1);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs", "sorted_data",
                                  "sorted_lens", "head", "count"});
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_sq", "nobs"});
        // Without this method the inherited resize would enlarge the sums and the ring but leave
        // both sorted arrays at the old instrument count, and the next step would find shapes that
        // disagree.
        ns["resize"] = resize({{names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows}});
        make("LongitudinalMedianAdMean", "longitudinal_median_ad_mean",
             "Median of absolute deviations from rolling mean. O(W log W) per step.",
             {kRing, kValid, kSum, kSumSq, kNobs, kSorted, kLens}, ns, 2);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] = keys({"ring_t", "valid_ring_t", "nobs", "sorted_data", "sorted_lens", "head", "count"});
        // nobs is the only array the base resize can grow here, as the other state tables have
        // instruments on the first axis.
        ns["_ARRAY_KEYS"] = keys({"nobs"});
        ns["get_state"] = tmn::method_object("get_state", &state_of);
        // Passing true makes the restore look for ring_t and valid_ring_t. The inherited set_state
        // passes false and would look for ring, which this class does not have.
        ns["set_state"] = tmn::method_object(
            "set_state", [](py::object self, py::object state) { restore(self, state, true); }, py::arg("state"));
        // Besides making the method, this records it as the module's own for instrument-major
        // rings, which restore uses to tell whether a subclass has replaced it.
        ns["_rebuild_sorted_window"] = rebuild_method(true);
        // For a window of 20, growth from 100 to 150 instruments turns each 100 by 20 table into
        // 150 by 20. The scratch arrays depend on W alone and need no growth.
        ns["resize"] = resize({{names.ring_t, Grow::Rows}, {names.valid_ring_t, Grow::Rows},
                               {names.sorted_data, Grow::Rows}, {names.sorted_lens, Grow::Rows}});
        // The closing true on the two scratch arrays marks them as work space: they are allocated
        // uninitialised, skipped by _reset and absent from _STATE_KEYS.
        make("LongitudinalMedianAdMedian", "longitudinal_median_ad_median",
             "Median of absolute deviations from rolling median (classic MAD).\n\n"
             "Each instrument's valid window values stay sorted by insertion, in kernels that run\n"
             "without the interpreter lock; the ring is laid out as N rows of W cells, so that one\n"
             "instrument's ring, flags and sorted window each lie contiguous in memory.",
             {{"_ring_t", Dims::NW, "float64"}, {"_valid_ring_t", Dims::NW, "uint8"}, kNobs, kSorted, kLens,
              {"_scratch1", Dims::W, "float64", true}, {"_scratch2", Dims::W, "float64", true}},
             ns, 3);
    }
    {
        py::dict ns = tmn::class_namespace(m);
        ns["_STATE_KEYS"] =
            keys({"ring", "valid_ring", "running_sum", "running_sum_abs", "nobs", "head", "count", "abs_ring"});
        // abs_ring is missing here because resize lists it as an own array to grow by columns.
        // Naming it in both places would build the grown copy twice.
        ns["_ARRAY_KEYS"] = keys({"ring", "valid_ring", "running_sum", "running_sum_abs", "nobs"});
        ns["resize"] = resize({{names.abs_ring, Grow::Cols}});
        make("LongitudinalAbsDivMeanRatio", "longitudinal_abs_div_mean_ratio",
             "sum(|x|) / mean over window W. O(1) via running_sum + running_sum_abs.\n"
             "Output: abs(current) / mean(abs(x_valid)).\n"
             "NaN if mean_abs == 0, nobs < 1, or current x\n"
             "is NaN.",
             {kRing, kValid, kSum, {"_running_sum_abs", Dims::N, "float64"}, kNobs, {"_abs_ring", Dims::WN, "float64"}},
             ns, 4);
    }
}

}  // namespace tmn::span
