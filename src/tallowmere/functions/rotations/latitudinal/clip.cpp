// Cross-sectional clip operators: percentile bands (both sides), one-sided
// percentile bounds, a standard-deviation limit and sign-sum limits. Every
// class is an ordinary Python subclass of RotationBase whose `compute` is a
// fastcall C++ entry point running its kernel without the interpreter lock.
#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <string>

#include "py/module_entry.hpp"
#include "py/npy.hpp"
#include "py/latitudinal_bind.hpp"
#include "kernels/latitudinal_kernels.hpp"
#include "py/pyobj.hpp"
#include "py/pyref.hpp"

namespace py = pybind11;
namespace lb = tmn::latbind;
namespace lat = tmn::lat;

namespace {

// Resolved by name inside each batch_reference call, so loading this extension does not by itself
// look up any reference function.
constexpr const char* kReferenceModule =
    "tallowmere.functions.rotations.batch_references.latitudinal.clip";

// Held as a bare handle so that static destruction at process exit does not touch a Python
// reference count. It is filled once during module initialisation, and base_init needs it later,
// whenever an operator is constructed.
py::handle g_base;  // RotationBase, kept for the module's lifetime

// Forwards construction to RotationBase. The keywords are copied into a fresh dict so the caller's
// set stays untouched, and N_alloc is added by name. __init__ is looked up on g_base and given
// self explicitly; looking it up on self would find the subclass's own __init__ and recurse.
void base_init(py::handle self, py::handle n_alloc, const py::kwargs& kwargs) {
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;
    kw["N_alloc"] = n_alloc;
    g_base.attr("__init__")(self, **kw);
}

// Builds the Python-visible compute for one C++ entry point. The method table entry is a
// function-local static, so there is one for each distinct Fn, and doc takes effect only on the
// first call for that Fn.
template <auto Fn>
py::object compute_method(const char* doc) {
    // Python keeps a pointer to this definition rather than a copy, so it has to outlive the
    // method object; a plain local would dangle. The double cast is needed because a fastcall
    // function takes more arguments than PyCFunction declares.
    static PyMethodDef def = {
        "compute",
        reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)(void)>(&tmn::fastcall_trampoline<Fn>)),
        METH_FASTCALL | METH_KEYWORDS, doc};
    return tmn::fastcall_method(&def);
}

// The name is captured as an owned std::string, so the closure does not depend on the caller's
// buffer. self is passed on with data, which lets one reference function serve several classes by
// reading their attributes.
py::object reference_method(const std::string& function_name) {
    return tmn::method_object(
        "batch_reference",
        [function_name](py::object self, py::object data) {
            return tmn::import_name(kReferenceModule, function_name.c_str())(self, data);
        },
        py::arg("data"));
}

// `owner` keeps the input array alive while the kernel reads it: `args`
// need not be a list that holds its items.
struct Rows {
    tmn::ref owner;
    lb::F64Row x, out;
    // Signed, so the operators that allocate scratch space can test for n <= 0 before converting
    // it to size_t.
    std::int64_t n;
};

// The buffer-protocol operators take the input as a writable buffer (a
// read-only one is refused although only read); the one-sided percentile
// operators and the by-side clip only read it, so a read-only row serves.
Rows rows(const lb::ComputeArgs& c, bool writable_input = true) {
    // An owned reference is taken before the row view is built, because x points into memory that
    // this object keeps alive.
    tmn::ref first = lb::item_ref(c.args, 0);
    lb::F64Row x = lb::f64_row(first.get(), "input", writable_input);
    // The view x was made from first on the line above, so moving first into the result here is
    // fine; swapping the two steps would build the view from an emptied reference.
    Rows r{std::move(first), x, lb::f64_row(c.output_buf, "output_buf"), lb::as_count(c.N)};
    // The kernels get raw pointers and a count, with no row sizes, so this is where N is held
    // against both the input and the output. It has to happen while the interpreter lock is held,
    // since a failed check is reported as a Python error.
    lb::require_fits(r.n, r.x.size, "the input");
    lb::require_fits(r.n, r.out.size, "output_buf");
    return r;
}

// ------------------------------------------------------------ two-sided

template <lat::BandMode Mode, bool Nearest>
tmn::ref two_sided_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    // Everything that touches Python objects (argument parsing, row views, the read of _p) is done
    // before the lock is released. Mode and Nearest are fixed at compile time, so p is the only
    // setting read from the instance.
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    Rows r = rows(c);
    const double p = lb::attr_double(c.self, "_p");
    // Checked again although __init__ already did so, because _p is an ordinary attribute that can
    // be reassigned between calls.
    lb::require_fraction(c.self, p);
    // Must come before the allocation: a negative count cast to size_t would become an enormous
    // size.
    if (r.n <= 0) return lb::zero_ref();
    // Working space of one double for each row element, allocated per call so that concurrent
    // calls share nothing. If it cannot be had, the method returns the integer 1 instead of the
    // usual zero and leaves the output unwritten.
    std::unique_ptr<double[]> scratch(new (std::nothrow) double[static_cast<size_t>(r.n)]);
    if (!scratch) return tmn::ref::steal(PyLong_FromLong(1));
    {
        // The enclosing braces limit the unlocked stretch to the kernel call. The lock must be
        // held again before the return value, a Python object, is produced.
        const tmn::unlocked nogil;
        // With the default p = 0.05 the band runs from the 5th to the 95th percentile of the valid
        // values.
        lat::percentile_both_sides(r.x.data, r.out.data, r.n, scratch.get(), Nearest, p, Mode);
    }
    return lb::zero_ref();
}

// The base is initialised first, then p is converted to a Python float, checked and only then
// stored, so a rejected fraction does not reach _p.
void two_sided_init(py::object self, py::object n_alloc, py::object p, py::kwargs kwargs) {
    base_init(self, n_alloc, kwargs);
    py::object fp = lb::py_float(p);
    lb::require_fraction(self, fp.cast<double>());
    py::setattr(self, "_p", fp);
}

// Fills a class namespace and creates the class from it. The template arguments choose the
// behaviour, while the strings only name things, so the two have to be kept in step by hand at
// each call.
template <lat::BandMode Mode, bool Nearest>
void define_two_sided(py::module_& m, const char* cls, const char* name, const char* ref) {
    py::dict ns = tmn::class_namespace(m);
    ns["_name"] = name;
    ns["arity"] = 1;
    // There is no percentile alias here as there is in the one-sided classes; a keyword of that
    // name would be passed on to RotationBase.
    ns["__init__"] = tmn::method_object("__init__", &two_sided_init,
                                        py::arg("N_alloc") = py::none(), py::arg("p") = 0.05);
    ns["compute"] = compute_method<&two_sided_compute<Mode, Nearest>>(
        "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
        "Band between the percentiles p and 1 - p of the row's valid values.");
    ns["batch_reference"] = reference_method(ref);
    tmn::make_class(m, cls, py::make_tuple(g_base), ns);
}

// ------------------------------------------------------------ one-sided

// The selectors are compared with their texts by Python's ==, as the class
// attributes are written: a str-valued enum member, whose str() is its
// qualified name, selects by its value. Each attribute is read once.
tmn::ref attr_ref(PyObject* self, const char* name) {
    PyObject* v = PyObject_GetAttrString(self, name);
    if (!v) throw py::error_already_set();
    return tmn::ref::steal(v);
}

// One function serves all twelve one-sided classes: method, mode and side come from attributes on
// every call instead of template arguments. LatitudinalClipPercentileNearestLesser, for instance,
// gives linear = false, om = Clip and greater = false.
tmn::ref one_side_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    Rows r = rows(c, false);
    const double p = lb::attr_double(c.self, "_p");
    lb::require_fraction(c.self, p);
    // These strings are created on the first call and their references are kept from then on, so
    // later calls compare against ready objects.
    static PyObject* const k_linear = PyUnicode_InternFromString("linear");
    static PyObject* const k_remove = PyUnicode_InternFromString("remove");
    static PyObject* const k_clip = PyUnicode_InternFromString("clip");
    static PyObject* const k_greater = PyUnicode_InternFromString("greater");
    const bool linear = lb::equal(attr_ref(c.self, "_method").get(), k_linear);
    // Kept in a named reference because it may be compared twice; the other two selectors are
    // compared once, so a temporary lasts long enough.
    const tmn::ref mode = attr_ref(c.self, "_mode");
    // Retain is the fallback: a _mode equal to neither "remove" nor "clip" lands there without an
    // error. In the same way, a _method other than "linear" means nearest and a _side other than
    // "greater" means lesser.
    const lat::OneSideMode om = lb::equal(mode.get(), k_remove) ? lat::OneSideMode::Remove
                                : lb::equal(mode.get(), k_clip) ? lat::OneSideMode::Clip
                                                                : lat::OneSideMode::Retain;
    const bool greater = lb::equal(attr_ref(c.self, "_side").get(), k_greater);
    // Placed after the attribute reads, so a bad p or a missing selector is reported even for an
    // empty row.
    if (r.n <= 0) return lb::zero_ref();
    std::unique_ptr<double[]> scratch(new double[static_cast<size_t>(r.n)]);
    {
        const tmn::unlocked nogil;
        // The flag here is linear, the opposite sense of the Nearest flag that
        // percentile_both_sides takes. Take care when copying a call from one to the other.
        lat::percentile_one_side(r.x.data, r.out.data, r.n, scratch.get(), linear, om, greater, p);
    }
    return lb::zero_ref();
}

void one_side_init(py::object self, py::object n_alloc, py::object p, py::object percentile,
                   py::kwargs kwargs) {
    base_init(self, n_alloc, kwargs);
    // percentile wins over p, and p over the class default. So p = 0.1 with percentile = 0.2
    // stores 0.2, and neither on a lesser class stores 0.05. The default is read through self so
    // that each subclass supplies its own.
    py::object chosen = !percentile.is_none() ? percentile
                        : !p.is_none()        ? p
                                              : py::object(self.attr("_default_p"));
    py::object fp = lb::py_float(chosen);
    lb::require_fraction(self, fp.cast<double>());
    py::setattr(self, "_p", fp);
}

// One row of the table below. The four strings after name are plain pointers of the same type, so
// swapping two of them still compiles; a method text in the mode place would quietly select
// Retain.
struct OneSide {
    const char* name;
    const char* cls;
    const char* method;
    const char* mode;
    const char* side;
    // The position of the bound itself, not the size of the tail: 0.95 on the greater side
    // concerns roughly the top 5 percent, and 0.05 on the lesser side the bottom 5 percent.
    double default_p;
};

const OneSide kOneSided[] = {
    {"latitudinal_remove_percentile_linear_greater", "LatitudinalRemovePercentileLinearGreater",
     "linear", "remove", "greater", 0.95},
    {"latitudinal_remove_percentile_nearest_greater", "LatitudinalRemovePercentileNearestGreater",
     "nearest", "remove", "greater", 0.95},
    {"latitudinal_remove_percentile_linear_lesser", "LatitudinalRemovePercentileLinearLesser",
     "linear", "remove", "lesser", 0.05},
    {"latitudinal_remove_percentile_nearest_lesser", "LatitudinalRemovePercentileNearestLesser",
     "nearest", "remove", "lesser", 0.05},
    {"latitudinal_clip_percentile_linear_greater", "LatitudinalClipPercentileLinearGreater",
     "linear", "clip", "greater", 0.95},
    {"latitudinal_clip_percentile_nearest_greater", "LatitudinalClipPercentileNearestGreater",
     "nearest", "clip", "greater", 0.95},
    {"latitudinal_clip_percentile_linear_lesser", "LatitudinalClipPercentileLinearLesser",
     "linear", "clip", "lesser", 0.05},
    {"latitudinal_clip_percentile_nearest_lesser", "LatitudinalClipPercentileNearestLesser",
     "nearest", "clip", "lesser", 0.05},
    {"latitudinal_retain_percentile_linear_greater", "LatitudinalRetainPercentileLinearGreater",
     "linear", "retain", "greater", 0.95},
    {"latitudinal_retain_percentile_nearest_greater", "LatitudinalRetainPercentileNearestGreater",
     "nearest", "retain", "greater", 0.95},
    {"latitudinal_retain_percentile_linear_lesser", "LatitudinalRetainPercentileLinearLesser",
     "linear", "retain", "lesser", 0.05},
    {"latitudinal_retain_percentile_nearest_lesser", "LatitudinalRetainPercentileNearestLesser",
     "nearest", "retain", "lesser", 0.05},
};

// ------------------------------------------------- deviation and bounds

tmn::ref limit_std_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    Rows r = rows(c);
    // Needs no scratch space and has no early exit, so a zero count goes straight to the kernel.
    // With k = 6, a mean of 2 and a deviation of 0.5, the limits are -1 and 5.
    const double k = lb::attr_double(c.self, "_k");
    {
        const tmn::unlocked nogil;
        lat::limit_extreme_std(r.x.data, r.out.data, r.n, k);
    }
    return lb::zero_ref();
}

tmn::ref clip_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    Rows r = rows(c);
    const double lim = lb::attr_double(c.self, "_max_limit");
    {
        const tmn::unlocked nogil;
        // The single limit is passed twice, once for each sign. If the positive values add up to
        // 100 and max_limit is 0.01, the cap for a positive value is 1.
        lat::clip_by_sign_sums(r.x.data, r.out.data, r.n, lim, lim);
    }
    return lb::zero_ref();
}

tmn::ref clip_by_side_compute(PyObject* const* a, Py_ssize_t nargs, PyObject* kwnames) {
    lb::ComputeArgs c = lb::parse_compute(a, nargs, kwnames);
    Rows r = rows(c, false);
    // lo is the long-side limit, not a lower bound; sh is the short-side one. Their order matters
    // in the kernel call, where both are plain doubles.
    const double lo = lb::attr_double(c.self, "_max_limit_long");
    const double sh = lb::attr_double(c.self, "_max_limit_short");
    {
        const tmn::unlocked nogil;
        lat::clip_by_side(r.x.data, r.out.data, r.n, lo, sh);
    }
    return lb::zero_ref();
}

}  // namespace

TMN_MODULE(clip, m) {
    tmn::import_numpy();
    m.doc() = "Cross-sectional percentile, deviation and sign-sum clip operators.";
    py::module_::import("numpy");
    // Has to precede every class definition below, since their base tuples read g_base. release()
    // gives up ownership without dropping the reference, which is what keeps the class alive.
    g_base = tmn::import_name("tallowmere.functions.rotations._boilerplate", "RotationBase").release();

    using BM = lat::BandMode;
    // The second template argument is Nearest, so false goes with the Linear names and true with
    // the Nearest ones.
    define_two_sided<BM::Remove, false>(m, "LatitudinalRemovePercentileLinearBothSides",
                                        "latitudinal_remove_percentile_linear_both_sides",
                                        "batch_reference_remove_percentile_linear_both_sides");
    define_two_sided<BM::Remove, true>(m, "LatitudinalRemovePercentileNearestBothSides",
                                       "latitudinal_remove_percentile_nearest_both_sides",
                                       "batch_reference_remove_percentile_nearest_both_sides");
    define_two_sided<BM::Clip, false>(m, "LatitudinalClipPercentileLinearBothSides",
                                      "latitudinal_clip_percentile_linear_both_sides",
                                      "batch_reference_clip_percentile_linear_both_sides");
    define_two_sided<BM::Clip, true>(m, "LatitudinalClipPercentileNearestBothSides",
                                     "latitudinal_clip_percentile_nearest_both_sides",
                                     "batch_reference_clip_percentile_nearest_both_sides");
    define_two_sided<BM::Retain, false>(m, "LatitudinalRetainPercentileLinearBothSides",
                                        "latitudinal_retain_percentile_linear_both_sides",
                                        "batch_reference_retain_percentile_linear_both_sides");
    define_two_sided<BM::Retain, true>(m, "LatitudinalRetainPercentileNearestBothSides",
                                       "latitudinal_retain_percentile_nearest_both_sides",
                                       "batch_reference_retain_percentile_nearest_both_sides");

    // One-sided: a shared internal base, then twelve classes of attributes only.
    py::dict ns = tmn::class_namespace(m, "Shared frame of the one-sided percentile operators.");
    ns["arity"] = 1;
    // These four defaults describe one consistent operator, removal above the 0.95 percentile with
    // linear interpolation. Every class from the table overrides all of them.
    ns["_method"] = "linear";
    ns["_mode"] = "remove";
    ns["_side"] = "greater";
    ns["_default_p"] = 0.95;
    // p and percentile default to None so that one_side_init can tell an omitted value from a
    // given one and fall back to the class's _default_p.
    ns["__init__"] =
        tmn::method_object("__init__", &one_side_init, py::arg("N_alloc") = py::none(),
                           py::arg("p") = py::none(), py::arg("percentile") = py::none());
    ns["compute"] = compute_method<&one_side_compute>(
        "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
        "Remove, clip or retain one tail beyond a single percentile bound.");
    ns["batch_reference"] = reference_method("batch_reference_one_side_percentile");
    py::object one_side =
        tmn::make_class(m, "_LatitudinalOneSidePercentile", py::make_tuple(g_base), ns);
    // Each class adds attributes only and inherits __init__, compute and batch_reference from
    // one_side, whose code reads the attributes through self. A new variant therefore needs just a
    // table row.
    for (const OneSide& s : kOneSided) {
        py::dict cns = tmn::class_namespace(m);
        cns["_name"] = s.name;
        cns["_method"] = s.method;
        cns["_mode"] = s.mode;
        cns["_side"] = s.side;
        cns["_default_p"] = s.default_p;
        tmn::make_class(m, s.cls, py::make_tuple(one_side), cns);
    }

    {
        py::dict cns = tmn::class_namespace(m, "Limit values to k sample deviations around the mean.");
        cns["_name"] = "latitudinal_limit_extreme_std";
        cns["arity"] = 1;
        cns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object n_alloc, py::object k, py::kwargs kw) {
                base_init(self, n_alloc, kw);
                // Converted to a float but not put through the fraction check, since k counts
                // deviations and is normally above 1.
                py::setattr(self, "_k", lb::py_float(k));
            },
            py::arg("N_alloc") = py::none(), py::arg("k") = 6.0);
        cns["compute"] = compute_method<&limit_std_compute>(
            "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
            "Limit values to k sample standard deviations around the mean.");
        cns["batch_reference"] = reference_method("batch_reference_limit_extreme_std");
        tmn::make_class(m, "LatitudinalLimitExtremeStd", py::make_tuple(g_base), cns);
    }
    {
        py::dict cns = tmn::class_namespace(m, "Limit values to a fraction of their sign's sum.");
        cns["_name"] = "latitudinal_clip";
        cns["arity"] = 1;
        cns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object n_alloc, py::object lim, py::kwargs kw) {
                base_init(self, n_alloc, kw);
                // Set after the base constructor has run, and read back by clip_compute on every
                // call, so assigning a new _max_limit changes later results.
                py::setattr(self, "_max_limit", lb::py_float(lim));
            },
            py::arg("N_alloc") = py::none(), py::arg("max_limit") = 0.01);
        cns["compute"] = compute_method<&clip_compute>(
            "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
            "Limit each value to max_limit times the sum of the values of its sign.");
        cns["batch_reference"] = reference_method("batch_reference_clip");
        tmn::make_class(m, "LatitudinalClip", py::make_tuple(g_base), cns);
    }
    {
        py::dict cns = tmn::class_namespace(m, "Limit long and short values to fractions of their side's sum.");
        cns["_name"] = "latitudinal_clip_by_side";
        cns["arity"] = 1;
        cns["__init__"] = tmn::method_object(
            "__init__",
            [](py::object self, py::object n_alloc, py::object lo, py::object sh, py::kwargs kw) {
                base_init(self, n_alloc, kw);
                // The two sides are stored under separate attributes and may differ: 0.02 long and
                // 0.01 short caps longs at 2 percent of the long sum and shorts at 1 percent of
                // the short sum.
                py::setattr(self, "_max_limit_long", lb::py_float(lo));
                py::setattr(self, "_max_limit_short", lb::py_float(sh));
            },
            py::arg("N_alloc") = py::none(), py::arg("max_limit_long") = 0.01,
            py::arg("max_limit_short") = 0.01);
        cns["compute"] = compute_method<&clip_by_side_compute>(
            "compute(args, nan_masks, combined_nan_mask, output_buf, N)\n--\n\n"
            "Limit positive values by max_limit_long and negative ones by max_limit_short.");
        cns["batch_reference"] = reference_method("batch_reference_clip_by_side");
        tmn::make_class(m, "LatitudinalClipBySide", py::make_tuple(g_base), cns);
    }
}
