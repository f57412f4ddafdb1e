// The classes of the regression module: the two-input base and its
// operators, the extreme-ratio base, the rank operator and the one-input
// slope, with their constructors, properties and state methods, built as
// ordinary Python classes in the order the module defines them.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "module.hpp"
#include "py/pyhelpers.hpp"
#include "py/pyobj.hpp"
#include "py/rotation_family.hpp"

namespace tmn::regression {

namespace {

namespace fam = tmn::family;


// The classes whose constructors reach their bases through super().
py::handle g_two_input, g_extreme, g_forward, g_slope, g_amgm;

// The result goes straight to numpy.zeros, which takes a plain integer for a one-dimensional
// array, so Vec needs no tuple. With window 5 and n_alloc 3 the shapes are 3 for Vec, (5, 3) for
// WN and (3, 5) for NW.
py::object shape_of(const Field& f, py::handle window, py::handle n_alloc) {
    switch (f.ax) {
        case Ax::Vec: return py::reinterpret_borrow<py::object>(n_alloc);
        case Ax::WN: return py::make_tuple(window, n_alloc);
        case Ax::NW: return py::make_tuple(n_alloc, window);
    }
    return py::none();
}

// K is deduced from the field table, so a row added to a table is allocated here with no other
// change. Each attribute gets a fresh zeroed array, replacing whatever it held before.
template <size_t K>
void allocate(py::handle self, const Field (&fields)[K], py::handle window, py::handle n_alloc) {
    py::module_ np = numpy();
    for (const Field& f : fields)
        py::setattr(self, f.attr, np.attr("zeros")(shape_of(f, window, n_alloc), np.attr(dtype_name(f.dt))));
}

// This is the two-argument form of super, because a native function has no class cell for the bare
// super() to read. cls must be the class that defines the running constructor, not type(self):
// with type(self), an instance of a further subclass would find the same constructor again and
// recurse.
py::object super_of(py::handle cls, py::handle self) { return tmn::builtins().attr("super")(cls, self); }

// The getter captures the value by copy and ignores the instance, so the property gives the same
// number for every object of the class.
py::object constant(const char* name, int value) {
    return fam::read_only(py::cpp_function([value](py::object) { return value; }, py::name(name)));
}

// batch_reference(*data_args): `<_name>_batch_reference(self, *data_args)`
// of the reference module, imported at the call.
py::object batch_reference_method() {
    // The operator's name is read from the instance at call time, so one method object serves
    // several classes. For an instance whose _name is longitudinal_covariance, it looks up
    // longitudinal_covariance_batch_reference.
    return tmn::method_object("batch_reference", [](py::object self, py::args data) {
        py::object f = fam::reference_function(kRefModule, tmn::str(self.attr("_name")) + "_batch_reference");
        // The instance takes slot 0 and the data shifts up by one, so a call with two arrays
        // builds a tuple of three.
        py::tuple call(data.size() + 1);
        call[0] = self;
        for (size_t i = 0; i < data.size(); ++i) call[i + 1] = data[i];
        return f(*call);
    });
}

// The state methods of one protocol.
void add_state_methods(py::dict& ns, Kind kind, bool hooks) {
    // kind is captured by value when the class is built. A subclass that inherits one of these
    // methods therefore keeps the protocol of the class it was built for, unless it defines its
    // own.
    ns["get_state"] = tmn::method_object("get_state", [kind](py::object self) { return get_state(kind, self); });
    ns["set_state"] = tmn::method_object(
        "set_state", [kind](py::object self, py::object state) { set_state(kind, self, state); }, py::arg("state"));
    // The pair base and the slope ask for these two hooks. The forward and extreme classes pass
    // false and find them by inheritance from the two-input base.
    if (hooks) {
        ns["checkpoint"] = fam::checkpoint_method();
        ns["recover"] = fam::recover_method();
    }
    ns["_reset"] = tmn::method_object("_reset", [kind](py::object self) { reset(kind, self); });
    ns["resize"] = tmn::method_object(
        "resize", [kind](py::object self, py::object n) { resize(kind, self, n); }, py::arg("new_N_alloc"));
}

// The counters go after the named arrays. For the slope this gives ring, valid_ring, head, count,
// or just the first two without counters.
py::tuple keys_of(std::initializer_list<const char*> head, bool with_counters) {
    py::list keys;
    for (const char* k : head) keys.append(k);
    if (with_counters) {
        keys.append("head");
        keys.append("count");
    }
    return py::tuple(keys);
}

// The keys follow the order of kBase, so reordering that table reorders the saved state too. Its
// 20 arrays give 20 keys, or 22 with head and count.
py::tuple base_state_keys(bool with_counters) {
    py::list keys;
    for (const Field& f : kBase) keys.append(f.key);
    if (with_counters) {
        keys.append("head");
        keys.append("count");
    }
    return py::tuple(keys);
}

// The tuple is copied into a new list, so the one passed in stays as it was. When that tuple
// already ends in head and count, the added keys come after them, not beside the other arrays.
template <size_t K>
py::tuple with_fields(py::tuple base, const Field (&fields)[K]) {
    py::list keys(base);
    for (const Field& f : fields) keys.append(f.key);
    return py::tuple(keys);
}

// ---------------------------------------------------------------- constructors

void two_input_init(py::object self, py::object window, py::object n_alloc, py::kwargs kwargs) {
    // The check runs before the base constructor and the allocations, so a window it raises on
    // leaves no half-built arrays on the instance.
    fam::check_window(window);
    py::dict kw(kwargs);
    // Extra keywords travel on to the rotation base together with N_alloc. The window is not among
    // them, so it is stored here after the base constructor returns.
    kw["N_alloc"] = n_alloc;
    super_of(g_two_input, self).attr("__init__")(**kw);
    self.attr("window") = window;
    allocate(self, kBase, window, n_alloc);
    // Head and count are Python integers, not arrays: all instruments share one ring position.
    // Zero for both describes an empty ring, in step with the zeroed arrays above.
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
}

// The forward estimate's lag: `window_forward` when given, else
// `window_fwd`, as integers; at least 0, none for a window below 2, at most
// half the window. The regression window is what remains (at least 1).
void forward_init(py::object self, py::object window, py::object n_alloc, py::object window_fwd,
                  py::object window_forward) {
    // int() truncates toward zero, so a window of 7.9 becomes 7. From here on the arithmetic and
    // comparisons run on Python integers and cannot overflow.
    py::object to_int = tmn::builtins().attr("int");
    py::object T = to_int(window);
    // The test is for None, not for truth, so an explicit window_forward of 0 takes precedence
    // over window_fwd and means no lag.
    py::object f = to_int(window_forward.is_none() ? window_fwd : window_forward);
    py::int_ zero(0), one(1), two(2);
    // The lower bound is applied first, then the one that depends on the window. For window 10, a
    // lag of -2 becomes 0 and a lag of 8 becomes 5.
    if (f < zero) f = zero;
    if (T < two) {
        f = zero;
    } else {
        py::object half = T.attr("__floordiv__")(two);
        if (half < f) f = half;
    }
    py::object rest = T - f;
    // From a window of 2 up, the halved lag already leaves at least one row, so this floor acts
    // only when the window is below 1: window 0 gives lag 0, rest 0 and W 1.
    py::object W = rest < one ? py::object(one) : rest;
    // The base is sized with W, not the full window, so its rings have W rows and self.window
    // reads W. With window 10 and lag 3 that is 7, which is why the full 10 is kept separately in
    // _total_window.
    super_of(g_forward, self).attr("__init__")(W, n_alloc);
    self.attr("_total_window") = T;
    self.attr("_window_fwd") = f;
    // A lag of zero still gets one row, so the delay ring has a slot to address. A lag of 3 gets
    // three rows.
    py::object rows = f < one ? py::object(one) : f;
    py::module_ np = numpy();
    // The fill is NaN instead of zero, so a slot not yet written cannot pass for a real value of
    // 0.
    self.attr("_delay_ring") = np.attr("full")(py::make_tuple(rows, n_alloc), np.attr("nan"), np.attr("float64"));
    self.attr("_delay_head") = py::int_(0);
    self.attr("_delay_count") = py::int_(0);
}

// The slope sits directly on the rotation base and allocates its own two-array ring. Unlike the
// two-input constructor it takes no extra keywords.
void slope_init(py::object self, py::object window, py::object n_alloc) {
    fam::check_window(window);
    py::dict kw;
    kw["N_alloc"] = n_alloc;
    super_of(g_slope, self).attr("__init__")(**kw);
    self.attr("window") = window;
    allocate(self, kSlope, window, n_alloc);
    self.attr("_head") = py::int_(0);
    self.attr("_count") = py::int_(0);
    py::module_ np = numpy();
    py::dict f64;
    f64["dtype"] = np.attr("float64");
    // The upper bound of arange is exclusive, hence window + 1. For window 4 the lags are 1, 2, 3,
    // 4, the reciprocals 1, 0.5, 0.333, 0.25, and the running sums 1, 1.5, 1.833, 2.083. Entry k -
    // 1 of the sums therefore covers lags 1 to k. These tables depend on the window alone, not on
    // the number of instruments.
    py::object lags = np.attr("arange")(1, py::int_(window) + py::int_(1), **f64);
    py::object reciprocal = np.attr("divide")(1.0, lags);
    self.attr("_reciprocal_lags") = reciprocal;
    self.attr("_harmonic_sums") = np.attr("cumsum")(reciprocal);
    py::dict i64;
    i64["dtype"] = np.attr("int64");
    // The same lags are kept as integers, so they can serve in index arithmetic.
    self.attr("_lag_offsets") = np.attr("arange")(1, py::int_(window) + py::int_(1), **i64);
}

// ---------------------------------------------------------------- operators

struct OpClass {
    // cls is the Python class name. name becomes _name and the key in by_name, and is also the
    // stem of the reference function's name, so changing it changes which reference function is
    // looked up.
    const char* cls;
    const char* name;
    Op op;
    int min_periods;  // 0: the base's
    const char* doc;
};

// The two-input operators on the base, in the module's order of definition
// (the forward estimate and the slope come between them, see below).
constexpr OpClass kPairOps[] = {
    {"LongitudinalCovariance", "longitudinal_covariance", Op::Covariance, 0,
     "Rolling covariance: cov(A, B) = E[AB] - E[A]*E[B], divided by the valid pairs minus one."},
    {"LongitudinalCorrelation", "longitudinal_correlation", Op::Correlation, 0,
     "Rolling Pearson correlation: cov(A,B) / (std_A * std_B)."},
    {"LongitudinalRegressionBeta", "longitudinal_regression_beta", Op::Beta, 0,
     "Rolling least-squares slope of Y (first input) on X (second input): cov(Y,X) / var(X)."},
    {"LongitudinalRegressionAlpha", "longitudinal_regression_alpha", Op::Alpha, 0,
     "Rolling least-squares intercept: mean(Y) - beta * mean(X)."},
    {"LongitudinalRegressionYEst", "longitudinal_regression_y_est", Op::YEst, 0,
     "Rolling least-squares predicted value: alpha + beta * X_current."},
    {"LongitudinalRegressionError", "longitudinal_regression_error", Op::Error, 0,
     "Rolling least-squares residual of the current row: Y - (alpha + beta * X)."},
    {"LongitudinalRegressionRSquared", "longitudinal_regression_r_squared", Op::RSquared, 0,
     "Rolling R-squared: correlation^2 for simple OLS."},
};
// A zero in min_periods leaves the base's value of 2 in force. The mean ratio sets 1 and so gets a
// property of its own.
constexpr OpClass kLaterPairOps[] = {
    {"LongitudinalVectorProjection", "longitudinal_vector_projection", Op::Projection, 0,
     "Rolling projection of A onto B: beta * B_current."},
    {"LongitudinalVectorNeutralization", "longitudinal_vector_neutralization", Op::Neutralization, 0,
     "Rolling orthogonal residual of A against B: A - beta * B_current."},
    {"LongitudinalCompositeMeanRatio", "longitudinal_composite_mean_ratio", Op::MeanRatio, 1,
     "Rolling mean(A) / mean(B), each mean over that input's own valid values in the window."},
};
// These are built last, after the extreme and rank classes, and raise min_periods from the base's
// 2 to 3.
constexpr OpClass kComoments[] = {
    {"LongitudinalCoskewness", "longitudinal_coskewness", Op::Coskewness, 3,
     "Rolling coskewness: E[(A-uA)(B-uB)^2] / (sA * sB^2)."},
    {"LongitudinalCokurtosis", "longitudinal_cokurtosis", Op::Cokurtosis, 3,
     "Rolling cokurtosis: E[(A-uA)(B-uB)^3] / (sA * sB^3)."},
};

}  // namespace

// Each base must exist before the classes derived from it, so the order of the blocks matters. The
// g_ handles are assigned as soon as their class is made and hold no reference of their own: the
// returned Classes owns one, and the classes must outlive any constructor call. A second call
// would point the handles at the new set of classes.
Classes define_classes(py::module_& m, py::object rotation_base) {
    Classes out;
    py::object batch_reference = batch_reference_method();
    py::object stateful = fam::read_only(py::cpp_function([](py::object) { return true; }, py::name("stateful")));

    // _TwoInputBase
    {
        py::dict ns = tmn::class_namespace(
            m, "Two ring buffers with cross-moment accumulators and pairwise validity tracking.\n\n"
               "A step counts towards an instrument's cross moments only when both inputs are "
               "valid there; each input also keeps its own ring, sum and count.");
        // The two tuples differ only in head and count, which are plain integers and not arrays.
        ns["_STATE_KEYS"] = base_state_keys(true);
        ns["_ARRAY_KEYS"] = base_state_keys(false);
        ns["__init__"] = tmn::method_object("__init__", &two_input_init, py::arg("window"), py::arg("N_alloc"));
        ns["stateful"] = stateful;
        ns["min_periods"] = constant("min_periods", 2);
        ns["_evict_and_insert"] = native_method(Native::EvictInsert);
        ns["_compute_stats"] = native_method(Native::ComputeStats);
        ns["_compute_regression_stat"] = native_method(Native::RegressionStat);
        add_state_methods(ns, Kind::Pair, true);
        out.two_input_base = tmn::make_class(m, "_TwoInputBase", py::make_tuple(rotation_base), ns);
        // two_input_init reads this handle when an instance is built, so no instance may be
        // created before this assignment.
        g_two_input = out.two_input_base;
    }
    py::object base = out.two_input_base;

    // The builder captures by reference because it is used only within this function. The
    // constructor inside it outlives the function and so holds its own copy of base.
    auto pair_class = [&](const OpClass& op) {
        py::dict ns = tmn::class_namespace(m, op.doc);
        ns["_name"] = op.name;
        ns["arity"] = 2;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [base](py::object self, py::object window, py::object n_alloc) {
                // The base constructor is called by name with self passed explicitly, so these
                // classes need no global handle of their own for super().
                base.attr("__init__")(self, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        if (op.min_periods) ns["min_periods"] = constant("min_periods", op.min_periods);
        ns["compute"] = compute_method(op.op);
        ns["batch_reference"] = batch_reference;
        out.by_name[op.name] = tmn::make_class(m, op.cls, py::make_tuple(base), ns);
    };
    for (const OpClass& op : kPairOps) pair_class(op);

    // LongitudinalForwardRegressionYEst
    {
        py::dict ns = tmn::class_namespace(
            m, "Forward regression: regresses Y[t] against X[t-window_fwd] over window - window_fwd "
               "pairs, then estimates Y from the current X; the lag is capped at window // 2.");
        ns["_name"] = "longitudinal_forward_regression_y_est";
        ns["arity"] = 2;
        // Both spellings of the lag are accepted. None marks window_forward as not given, which
        // lets window_fwd and its default of 1 apply.
        ns["__init__"] = tmn::method_object("__init__", &forward_init, py::arg("window"), py::arg("N_alloc"),
                                            py::arg("window_fwd") = 1, py::arg("window_forward") = py::none());
        // The value depends on the instance's lag, so it cannot be a class constant. With lag f
        // the first pair of Y[t] and X[t-f] exists at step f + 1 and the second at f + 2: lag 3
        // gives 5. A total window below 2 gives 1.
        ns["min_periods"] = fam::read_only(py::cpp_function(
                                                         [](py::object self) -> py::object {
                                                             py::object T = self.attr("_total_window");
                                                             if (T < py::int_(2)) return py::int_(1);
                                                             return py::object(self.attr("_window_fwd")) + py::int_(2);
                                                         },
                                                         py::name("min_periods")));
        ns["compute"] = compute_method(Op::Forward);
        add_state_methods(ns, Kind::Forward, false);
        ns["batch_reference"] = batch_reference;
        py::object cls = tmn::make_class(m, "LongitudinalForwardRegressionYEst", py::make_tuple(base), ns);
        g_forward = cls;
        out.by_name["longitudinal_forward_regression_y_est"] = cls;
    }

    // LongitudinalSlope
    {
        py::dict ns = tmn::class_namespace(
            m, "Rolling lagged-difference slope: sum((x[t] - x[t-i]) / i for i in 1..window).\n\n"
               "A missing lagged value contributes zero; a missing current value gives NaN.");
        ns["_name"] = "longitudinal_slope";
        ns["arity"] = 1;
        ns["_STATE_KEYS"] = keys_of({"ring", "valid_ring"}, true);
        ns["_ARRAY_KEYS"] = keys_of({"ring", "valid_ring"}, false);
        ns["__init__"] = tmn::method_object("__init__", &slope_init, py::arg("window"), py::arg("N_alloc"));
        ns["stateful"] = stateful;
        ns["min_periods"] = constant("min_periods", 1);
        ns["compute"] = compute_method(Op::Slope);
        add_state_methods(ns, Kind::Slope, true);
        // The slope takes one data argument, which may be passed by keyword, so it does not use
        // the shared method with its open argument list.
        ns["batch_reference"] = tmn::method_object(
            "batch_reference",
            [](py::object self, py::object data) {
                const std::string fname = "longitudinal_slope_batch_reference";
                py::module_ mod = py::module_::import(kRefModule);
                // A missing function is reported as an ImportError, as a Python from-import would
                // do, and not as the AttributeError a plain lookup gives.
                if (!py::hasattr(mod, fname.c_str()))
                    tmn::raise(PyExc_ImportError, "cannot import name '" + fname + "' from '" + kRefModule + "'");
                return mod.attr(fname.c_str())(self, data);
            },
            py::arg("data"));
        py::object cls = tmn::make_class(m, "LongitudinalSlope", py::make_tuple(rotation_base), ns);
        g_slope = cls;
        out.by_name["longitudinal_slope"] = cls;
    }

    for (const OpClass& op : kLaterPairOps) pair_class(op);

    // _CompositeExtremeRatioBase and its two operators
    {
        py::dict ns = tmn::class_namespace(
            m, "Per-input sorted caches and monotonic extreme deques.\n\n"
               "Each input's extreme is taken over that input's own valid values in the window; "
               "the steps keep the deques, the sorted caches are refreshed from the rings when the "
               "state is taken or restored.");
        // The saved order is the base arrays, head and count, then the sorted windows, then the
        // deques. _ARRAY_KEYS is not redefined, so the inherited tuple still names the base arrays
        // only.
        ns["_STATE_KEYS"] = with_fields(with_fields(base_state_keys(true), kSorted), kDeques);
        ns["_stat_code"] = 0;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object window, py::object n_alloc) {
                super_of(g_extreme, self).attr("__init__")(window, n_alloc);
                // The sorted windows have one row per instrument, unlike the rings, which have one
                // row per step. In numpy's default layout each instrument's sorted values
                // therefore lie next to each other in memory.
                allocate(self, kSorted, window, n_alloc);
                allocate(self, kDeques, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["min_periods"] = constant("min_periods", 1);
        ns["_rebuild_sorted_extrema"] = native_method(Native::RebuildSortedExtrema);
        ns["compute"] = compute_method(Op::Extreme);
        ns["_rebuild_extreme_deques"] = native_method(Native::RebuildExtremeDeques);
        ns["_push_extreme_deque"] = native_method(Native::PushExtremeDeque);
        add_state_methods(ns, Kind::Extreme, false);
        out.extreme_base = tmn::make_class(m, "_CompositeExtremeRatioBase", py::make_tuple(base), ns);
        g_extreme = out.extreme_base;
    }
    py::object extreme = out.extreme_base;
    struct Extreme {
        const char* cls;
        const char* name;
        int code;
        const char* doc;
    };
    const Extreme extremes[] = {
        {"LongitudinalCompositeMinRatio", "longitudinal_composite_min_ratio", 0,
         "Rolling min(A) / min(B) using sorted independent input caches."},
        {"LongitudinalCompositeMaxRatio", "longitudinal_composite_max_ratio", 1,
         "Rolling max(A) / max(B) using sorted independent input caches."},
    };
    for (const Extreme& e : extremes) {
        py::dict ns = tmn::class_namespace(m, e.doc);
        ns["_name"] = e.name;
        ns["arity"] = 2;
        // The minimum's code 0 is already the base's _stat_code, so only the maximum stores its
        // own.
        if (e.code != 0) ns["_stat_code"] = e.code;
        ns["__init__"] = tmn::method_object(
            "__init__",
            [extreme](py::object self, py::object window, py::object n_alloc) {
                extreme.attr("__init__")(self, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["batch_reference"] = batch_reference;
        out.by_name[e.name] = tmn::make_class(m, e.cls, py::make_tuple(extreme), ns);
    }

    // LongitudinalAmgmOrderDelta
    {
        py::dict ns = tmn::class_namespace(
            m, "GM(ts_rank(a), ts_rank(b)) - AM(ts_rank(a), ts_rank(b)).\n\n"
               "An input's time-series rank is the share of its other valid window values that lie "
               "strictly below the current one, over sorted windows kept per input.");
        ns["_name"] = "longitudinal_amgm_order_delta";
        ns["arity"] = 2;
        ns["_STATE_KEYS"] = with_fields(base_state_keys(true), kSorted);
        ns["_ARRAY_KEYS"] = base_state_keys(false);
        ns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object window, py::object n_alloc) {
                super_of(g_amgm, self).attr("__init__")(window, n_alloc);
                allocate(self, kSorted, window, n_alloc);
            },
            py::arg("window"), py::arg("N_alloc"));
        ns["compute"] = compute_method(Op::Amgm);
        // Only set_state, _reset and resize are replaced here. get_state, checkpoint and recover
        // come from the two-input base, so get_state runs with Kind::Pair on an instance whose
        // _STATE_KEYS also lists the sorted windows.
        ns["set_state"] = tmn::method_object(
            "set_state", [](py::object self, py::object state) { set_state(Kind::Amgm, self, state); },
            py::arg("state"));
        ns["_rebuild_sorted_inputs"] = native_method(Native::RebuildSortedInputs);
        ns["_reset"] = tmn::method_object("_reset", [](py::object self) { reset(Kind::Amgm, self); });
        ns["resize"] = tmn::method_object(
            "resize", [](py::object self, py::object n) { resize(Kind::Amgm, self, n); }, py::arg("new_N_alloc"));
        ns["batch_reference"] = batch_reference;
        py::object cls = tmn::make_class(m, "LongitudinalAmgmOrderDelta", py::make_tuple(base), ns);
        g_amgm = cls;
        out.by_name["longitudinal_amgm_order_delta"] = cls;
    }

    for (const OpClass& op : kComoments) pair_class(op);
    return out;
}

}  // namespace tmn::regression
