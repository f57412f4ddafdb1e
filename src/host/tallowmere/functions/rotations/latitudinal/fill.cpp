// Fill rotations across the row: missing values filled from the row's mean
// or median, and the row's values sized to positions (resize, resize by
// side, long-short, shift long or short only). They are the group fill
// kernels with every slot of the row in one group.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_fill {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace coll = tmn::coll;

namespace {

// Handed to reference_method in install. The compiler cannot check this path, so a move of the
// Python module has to be repeated here.
constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.fill";

// The group kernel's modes 0 to 5, and the median fill.
constexpr int kFillMedian = 6;

// Loads the sizes that run will read. They come from the private attributes the apply functions
// below store at construction, so the attribute names must match in both places.
void prepare(tr::Row& r) {
    // Both sizes start at 1.0 so that the kinds without a size parameter still pass defined
    // numbers to fill_groups.
    r.param[0] = r.param[1] = 1.0;
    if (r.which == coll::Resize || r.which == coll::ResizeBySide) {
        r.param[0] = tr::param(r.self, "_scaledsize");
    } else if (r.which == coll::ResizeLongShort) {
        // The long size goes in slot 0 and the short size in slot 1, the order in which run
        // unpacks them; swapping them would size each side with the other's target.
        r.param[0] = tr::param(r.self, "_scaledsize_long");
        r.param[1] = tr::param(r.self, "_scaledsize_short");
    } else if (r.which != coll::FillMean && r.which != coll::ShiftLong && r.which != coll::ShiftShort &&
               r.which != kFillMedian) {
        tr::unknown_kind(r);
    }
}

// The median fill has to branch off before fill_groups, whose modes stop at 5. In both calls the
// array that whole_row supplies as one takes the place of the group ids.
void run(const tr::Row& r) {
    const double size = r.param[0], size_short = r.param[1];
    tr::whole_row(r, [&](const double* one, coll::Workspace& w) {
        if (r.which == kFillMedian)
            coll::fill_median(r.in[0], one, r.out, r.N, w);
        else
            coll::fill_groups(r.in[0], one, r.out, r.N, r.which, size, size_short, w);
    });
}

constexpr const char* kScaledsize[] = {"scaledsize"};
// A null entry in given means the keyword was left out, and 1.0 is stored instead. The temporary
// float lives to the end of the full statement, so its borrowed pointer stays valid throughout the
// store_float call.
void apply_scaledsize(py::handle self, PyObject* const* given) {
    tr::store_float(self, "_scaledsize", given[0] ? given[0] : py::float_(1.0).ptr());
}
// The count must equal the length of the name array, and given follows the order of those names.
// The signature text repeats the default of 1.0 by hand, so a change to the default belongs in
// both places.
constexpr tr::InitForm kResize{
    kScaledsize, 1, apply_scaledsize,
    "__init__($self, /, N_alloc=None, *, scaledsize=1.0, **kwargs)\n--\n\n"
    "scaledsize: the target size of the row's positions."};

constexpr const char* kLongShort[] = {"scaledsize_long", "scaledsize_short"};
void apply_long_short(py::handle self, PyObject* const* given) {
    // A named object is needed here because its pointer may be used by both of the statements that
    // follow; a temporary would be gone after the first.
    py::float_ one(1.0);
    tr::store_float(self, "_scaledsize_long", given[0] ? given[0] : one.ptr());
    tr::store_float(self, "_scaledsize_short", given[1] ? given[1] : one.ptr());
}
constexpr tr::InitForm kResizeLongShort{
    kLongShort, 2, apply_long_short,
    "__init__($self, /, N_alloc=None, *, scaledsize_long=1.0, scaledsize_short=1.0, **kwargs)\n--\n\n"
    "scaledsize_long, scaledsize_short: the sizes of the long and of the short side."};

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Fill rotations across the row: missing values filled from the row's mean or median, and the "
        "row's values resized to a target size, by side, long and short, or shifted to one side only.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kValues>();
    const py::object reference = tr::reference_method(kReferenceModule);
    // Passed only for the rows flagged as fills, the two kinds that put a value where the input
    // has none. The other kinds get an empty dict.
    py::dict transparent;
    transparent["nan_transparent"] = true;

    // A default-constructed py::object holds a null pointer, not Python's None. It marks the
    // rotations that take no size and so need no init method of their own.
    const py::object none;
    // Shared by LatitudinalResize and LatitudinalResizeBySide, which take the same scaledsize
    // keyword.
    const py::object resize = tr::init_method<kResize>();
    struct Row {
        tr::Op op;
        py::object init;
        bool fills;
    };
    // With proportional scaling and sizes of 1, the row 3, 1, -2 gives 0.5, 0.167, -0.333 under
    // Resize, 0.375, 0.125, -0.5 by side, 0.75, 0.25, -1 long-short, 0.75, 0.25, 0 long only and
    // 0, 0, -1 short only.
    const Row ops[] = {
        {{"LatitudinalFillMean", "latitudinal_fill_mean", coll::FillMean,
          "Fill missing values with the mean of the row's values."},
         none, true},
        {{"LatitudinalFillMedian", "latitudinal_fill_median", kFillMedian,
          "Fill missing values with the median of the row's values."},
         none, true},
        {{"LatitudinalResize", "latitudinal_resize", coll::Resize,
          "Resize the row so that the absolute values of its outputs sum to scaledsize."},
         resize, false},
        {{"LatitudinalResizeBySide", "latitudinal_resize_by_side", coll::ResizeBySide,
          "Resize the row's positive values to half of scaledsize and its negative values to minus half."},
         resize, false},
        {{"LatitudinalResizeLongShort", "latitudinal_resize_long_short", coll::ResizeLongShort,
          "Resize the row's positive values to scaledsize_long and its negative values to -scaledsize_short."},
         tr::init_method<kResizeLongShort>(), false},
        {{"LatitudinalShiftLongOnly", "latitudinal_shift_long_only", coll::ShiftLong,
          "Keep the row's positive values, normalised to sum to 1; every other value becomes 0."},
         none, false},
        {{"LatitudinalShiftShortOnly", "latitudinal_shift_short_only", coll::ShiftShort,
          "Keep the row's negative values, normalised to sum to -1; every other value becomes 0."},
         none, false},
    };
    for (const Row& row : ops)
        tr::define(m, base, row.op, 1, row.init, compute, reference, row.fills ? transparent : py::dict());
}

// Ties the dotted module name to install, which nothing else in this namespace refers to; without
// this object the rotations above would not be registered.
const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.fill", &install};

}  // namespace host_latitudinal_fill
