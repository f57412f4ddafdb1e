// What the translation units of the regression module share: the layout of
// the operators' arrays, which state protocol and which step each class
// follows, and the functions each unit offers the others.
//
// regression.cpp, the entry, is the module's one numpy C-API unit: the
// kernels' entry points, the operators' steps, the native helper methods,
// the checks of a restored state and the registry. classes.cpp builds the
// classes and their constructors; state.cpp their state operations.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace tmn::regression {

namespace py = pybind11;

constexpr const char* kRefModule = "tallowmere.functions.rotations.batch_references.longitudinal.regression";

// The state protocol of a class.
enum class Kind { Pair, Forward, Extreme, Amgm, Slope };

// The per-step computation of a class's `compute`.
enum class Op {
    Covariance,
    Correlation,
    Beta,
    Alpha,
    YEst,
    Error,
    RSquared,
    Projection,
    Neutralization,
    MeanRatio,
    Coskewness,
    Cokurtosis,
    Forward,
    Extreme,
    Amgm,
    Slope,
};
constexpr int kOps = static_cast<int>(Op::Slope) + 1;

// An array of the state: its key (the attribute is "_" + key), element
// type and shape: N entries, W rows of N, or N rows of W.
enum class Dt { F64, U8, I64, I32 };
enum class Ax { Vec, WN, NW };
struct Field {
    const char* key;
    const char* attr;
    Dt dt;
    Ax ax;
};

// The two-input base's arrays, in state-key (and kernel parameter) order.
enum Base {
    RingA, RingB, ValidPair, RingARaw, RingBRaw, ValidA, ValidB,
    SumA, SumB, SumSqA, SumSqB, SumAB, SumAB2, SumAB3, SumB3, SumAInd, SumBInd,
    NobsA, NobsB, NobsPair, kBaseFields
};
inline constexpr Field kBase[kBaseFields] = {
    {"ring_a", "_ring_a", Dt::F64, Ax::WN},         {"ring_b", "_ring_b", Dt::F64, Ax::WN},
    {"valid_pair_ring", "_valid_pair_ring", Dt::U8, Ax::WN},
    {"ring_a_raw", "_ring_a_raw", Dt::F64, Ax::WN}, {"ring_b_raw", "_ring_b_raw", Dt::F64, Ax::WN},
    {"valid_a_ring", "_valid_a_ring", Dt::U8, Ax::WN}, {"valid_b_ring", "_valid_b_ring", Dt::U8, Ax::WN},
    {"sum_a", "_sum_a", Dt::F64, Ax::Vec},          {"sum_b", "_sum_b", Dt::F64, Ax::Vec},
    {"sum_sq_a", "_sum_sq_a", Dt::F64, Ax::Vec},    {"sum_sq_b", "_sum_sq_b", Dt::F64, Ax::Vec},
    {"sum_ab", "_sum_ab", Dt::F64, Ax::Vec},        {"sum_ab2", "_sum_ab2", Dt::F64, Ax::Vec},
    {"sum_ab3", "_sum_ab3", Dt::F64, Ax::Vec},      {"sum_b3", "_sum_b3", Dt::F64, Ax::Vec},
    {"sum_a_ind", "_sum_a_ind", Dt::F64, Ax::Vec},  {"sum_b_ind", "_sum_b_ind", Dt::F64, Ax::Vec},
    {"nobs_a", "_nobs_a", Dt::I64, Ax::Vec},        {"nobs_b", "_nobs_b", Dt::I64, Ax::Vec},
    {"nobs_pair", "_nobs_pair", Dt::I64, Ax::Vec},
};

// The sorted windows of the extreme-ratio and rank operators.
enum Sorted { SortedA, SortedB, SortedALens, SortedBLens, kSortedFields };
inline constexpr Field kSorted[kSortedFields] = {
    {"sorted_a", "_sorted_a", Dt::F64, Ax::NW},
    {"sorted_b", "_sorted_b", Dt::F64, Ax::NW},
    {"sorted_a_lens", "_sorted_a_lens", Dt::I64, Ax::Vec},
    {"sorted_b_lens", "_sorted_b_lens", Dt::I64, Ax::Vec},
};

// The extreme deques, a's then b's: step numbers, front, back and size.
enum Deques { ATs, AFront, ABack, ASize, BTs, BFront, BBack, BSize, kDequeFields };
inline constexpr Field kDeques[kDequeFields] = {
    {"extreme_a_deq_ts", "_extreme_a_deq_ts", Dt::I64, Ax::WN},
    {"extreme_a_deq_front", "_extreme_a_deq_front", Dt::I32, Ax::Vec},
    {"extreme_a_deq_back", "_extreme_a_deq_back", Dt::I32, Ax::Vec},
    {"extreme_a_deq_size", "_extreme_a_deq_size", Dt::I32, Ax::Vec},
    {"extreme_b_deq_ts", "_extreme_b_deq_ts", Dt::I64, Ax::WN},
    {"extreme_b_deq_front", "_extreme_b_deq_front", Dt::I32, Ax::Vec},
    {"extreme_b_deq_back", "_extreme_b_deq_back", Dt::I32, Ax::Vec},
    {"extreme_b_deq_size", "_extreme_b_deq_size", Dt::I32, Ax::Vec},
};

// The slope's ring.
enum SlopeRing { SlopeValues, SlopeFlags, kSlopeFields };
inline constexpr Field kSlope[kSlopeFields] = {
    {"ring", "_ring", Dt::F64, Ax::WN},
    {"valid_ring", "_valid_ring", Dt::U8, Ax::WN},
};

// The forward estimate's keys after the base's, in saved order.
inline constexpr const char* kForwardKeys[] = {"total_window", "window_fwd", "delay_ring", "delay_head",
                                               "delay_count"};

inline py::module_ numpy() { return py::module_::import("numpy"); }

inline const char* dtype_name(Dt dt) {
    switch (dt) {
        case Dt::F64: return "float64";
        case Dt::U8: return "uint8";
        case Dt::I64: return "int64";
        case Dt::I32: return "int32";
    }
    return "float64";
}

// ---------------------------------------------------------------- regression.cpp

// The fastcall `compute` of one step kind.
py::object compute_method(Op op);

// Methods whose work is done on the arrays themselves.
enum class Native {
    EvictInsert,            // _evict_and_insert(a, b)
    RegressionStat,         // _compute_regression_stat(a, b, output_buf, stat_code)
    ComputeStats,           // _compute_stats()
    RebuildSortedExtrema,   // _rebuild_sorted_extrema()
    RebuildExtremeDeques,   // _rebuild_extreme_deques()
    PushExtremeDeque,       // _push_extreme_deque(deq_ts, deq_front, deq_back, deq_size, ring, t, i, val)
    RebuildSortedInputs,    // _rebuild_sorted_inputs()
};
py::object native_method(Native which);

// Whether the instance runs the module's own helper `which` (its class's
// method is the module's and its instance dictionary holds no other).
bool own_hook(py::handle self, Native which);

// Both sorted windows of the instance recomputed from its rings, in place.
void rebuild_sorted_windows(py::handle self);

// The relations between the entries of a staged state (each already of the
// attribute's element type and shape) that the kernels rely on; a derived
// group the state lacks (`sorted_given`, `deques_given` false) is rebuilt
// from the staged rings and added to `staged`. Raises on the first fault.
void complete_and_validate(Kind kind, py::handle self, py::dict staged, bool sorted_given, bool deques_given);

// ---------------------------------------------------------------- classes.cpp

// The operator classes by operator name, in registry order, and the bases.
struct Classes {
    py::object two_input_base;
    py::object extreme_base;
    std::map<std::string, py::object> by_name;
};
Classes define_classes(py::module_& m, py::object rotation_base);

// ---------------------------------------------------------------- state.cpp

py::dict get_state(Kind kind, py::object self);
void set_state(Kind kind, py::object self, py::object state);
void reset(Kind kind, py::object self);
void resize(Kind kind, py::object self, py::object new_n_alloc);

}  // namespace tmn::regression
