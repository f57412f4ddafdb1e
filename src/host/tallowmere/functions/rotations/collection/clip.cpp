// Clip rotations within groups of instruments: the cross-sectional clip
// kernels (sign-sum limits, the deviation limit, two-sided and one-sided
// percentile bounds) applied to each group's values as to a row of their
// own. A NaN or negative group id is no group: its slot's output is NaN.
//
// The percentile operators take `p` and `percentile`, `percentile` winning
// when both are given, and with neither the cross-sectional default (0.05
// for both sides and the lesser side, 0.95 for the greater side); a
// fraction outside [0, 1] is refused. `collection_clip` takes its limit
// from `max_percent` when given, else from `maxPercent`.
#include <pybind11/pybind11.h>

#include <string>

#include "py/table_rotation.hpp"
#include "py/latitudinal_bind.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_collection_clip {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace lat = tmn::lat;
namespace lb = tmn::latbind;

namespace {

enum Form { SignSums = 0, BySide = 1, LimitStd = 2 };

// Kinds from kPercentile on are the eighteen percentile operators:
// kPercentile + (mode * 2 + method) * 3 + side.
constexpr int kPercentile = 3;
constexpr const char* kModes[] = {"clip", "remove", "retain"};
constexpr const char* kMethods[] = {"linear", "nearest"};
constexpr const char* kSides[] = {"both_sides", "greater", "lesser"};
constexpr int kPercentileKinds = 18;

struct Percentile {
    int mode, method, side;
};

Percentile percentile_of(int which) {
    const int k = which - kPercentile;
    return Percentile{k / 6, (k / 3) % 2, k % 3};
}

void prepare(tr::Row& r) {
    if (r.which < 0 || r.which >= kPercentile + kPercentileKinds) tr::unknown_kind(r);
    double& a = r.param[0];
    double& b = r.param[1];
    if (r.which == SignSums) {
        a = b = tr::param(r.self, "_max_limit");
    } else if (r.which == BySide) {
        a = tr::param(r.self, "_max_limit_long");
        b = tr::param(r.self, "_max_limit_short");
    } else if (r.which == LimitStd) {
        a = tr::param(r.self, "_k");
    } else {
        a = tr::param(r.self, "_p");
        lb::require_fraction(r.self, a);
    }
}

void run(const tr::Row& r) {
    const double a = r.param[0], b = r.param[1];
    const Percentile pct = r.which >= kPercentile ? percentile_of(r.which) : Percentile{0, 0, 0};
    double* scratch = tr::rows(r.N).scratch.data();
    const int which = r.which;
    tr::per_group<1>(r, [&](const double* const* in, double* out, int64_t n) {
        switch (which) {
            case SignSums: lat::clip_by_sign_sums(in[0], out, n, a, b); return;
            case BySide: lat::clip_by_side(in[0], out, n, a, b); return;
            case LimitStd: lat::limit_extreme_std(in[0], out, n, a); return;
            default: break;
        }
        const bool nearest = pct.method == 1;
        if (pct.side == 0) {
            const lat::BandMode band = pct.mode == 0   ? lat::BandMode::Clip
                                       : pct.mode == 1 ? lat::BandMode::Remove
                                                       : lat::BandMode::Retain;
            lat::percentile_both_sides(in[0], out, n, scratch, nearest, a, band);
        } else {
            const lat::OneSideMode mode = pct.mode == 0   ? lat::OneSideMode::Clip
                                          : pct.mode == 1 ? lat::OneSideMode::Remove
                                                          : lat::OneSideMode::Retain;
            lat::percentile_one_side(in[0], out, n, scratch, !nearest, mode, pct.side == 1, a);
        }
    });
}

// ----------------------------------------------------------- parameters

constexpr const char* kClipParams[] = {"maxPercent", "max_percent"};
void apply_clip(py::handle self, PyObject* const* given) {
    py::float_ fallback(0.01);
    PyObject* chosen = tr::present(given[1]) ? given[1] : tr::present(given[0]) ? given[0] : fallback.ptr();
    tr::store_float(self, "_max_limit", chosen);
}
constexpr tr::InitForm kClip{
    kClipParams, 2, apply_clip,
    "__init__($self, /, N_alloc=None, *, maxPercent=0.01, max_percent=None, **kwargs)\n--\n\n"
    "The limit, a fraction of each side's sum within the group: max_percent when given, else maxPercent."};

constexpr const char* kSideParams[] = {"max_limit_long", "max_limit_short"};
void apply_by_side(py::handle self, PyObject* const* given) {
    py::float_ fallback(0.01);
    tr::store_float(self, "_max_limit_long", given[0] ? given[0] : fallback.ptr());
    tr::store_float(self, "_max_limit_short", given[1] ? given[1] : fallback.ptr());
}
constexpr tr::InitForm kBySide{
    kSideParams, 2, apply_by_side,
    "__init__($self, /, N_alloc=None, *, max_limit_long=0.01, max_limit_short=0.01, **kwargs)\n--\n\n"
    "The limits of the positive and of the negative values, fractions of their side's sum within the group."};

constexpr const char* kStdParams[] = {"k"};
void apply_limit_std(py::handle self, PyObject* const* given) {
    tr::store_float(self, "_k", given[0] ? given[0] : py::float_(6.0).ptr());
}
constexpr tr::InitForm kLimitStd{
    kStdParams, 1, apply_limit_std,
    "__init__($self, /, N_alloc=None, *, k=6.0, **kwargs)\n--\n\n"
    "k: the number of sample deviations around the group mean."};

constexpr const char* kPercentileParams[] = {"p", "percentile"};
void apply_percentile(py::handle self, PyObject* const* given) {
    py::object chosen = tr::present(given[1])   ? py::reinterpret_borrow<py::object>(given[1])
                        : tr::present(given[0]) ? py::reinterpret_borrow<py::object>(given[0])
                                                : py::object(self.attr("_default_p"));
    py::object p = tmn::kargs::to_float(chosen.ptr());
    lb::require_fraction(self, PyFloat_AS_DOUBLE(p.ptr()));
    py::setattr(self, "_p", p);
}
constexpr tr::InitForm kPercentileForm{
    kPercentileParams, 2, apply_percentile,
    "__init__($self, /, N_alloc=None, *, p=None, percentile=None, **kwargs)\n--\n\n"
    "The fraction of the group's sorted values at which a bound lies: percentile when given, else p, "
    "else the operator's default."};

// "clip_percentile_linear_both_sides" -> "ClipPercentileLinearBothSides".
std::string camel(const std::string& snake) {
    std::string out;
    bool up = true;
    for (char c : snake) {
        if (c == '_') {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(c - 'a' + 'A') : c;
        up = false;
    }
    return out;
}

std::string percentile_doc(const Percentile& k) {
    const std::string how = k.method == 0 ? "interpolated linearly" : "by nearest rank";
    if (k.side == 0) {
        const std::string what = k.mode == 0 ? "Clip each group's values to"
                                             : k.mode == 1 ? "Within each group, remove the values outside"
                                                           : "Within each group, keep the values inside";
        return what + " the band between its percentiles p and 1 - p (" + how + ").";
    }
    const std::string bound = std::string(k.side == 1 ? "above" : "below");
    const std::string what = k.mode == 0   ? "Clip each group's values " + bound + " its percentile p to it"
                             : k.mode == 1 ? "Within each group, remove the values " + bound + " its percentile p"
                                           : "Within each group, keep the values at or " + bound +
                                                 " its percentile p";
    return what + " (" + how + ").";
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Clip rotations within groups of instruments: sign-sum limits, the deviation limit and percentile "
        "bands and bounds of each group's values.";
    py::object base = tr::import_bases(m);
    const py::object compute = tr::compute_method<prepare, run, tr::kGrouped, false, 16>();
    const py::object reference = tmn::collbind::batch_reference_method("_batch_ref_2");
    tr::define(m, base,
               {"CollectionClip", "collection_clip", SignSums,
                "Limit each value to a fraction of the sum of its group's values of its sign."},
               2, tr::init_method<kClip>(), compute, reference);
    tr::define(m, base,
               {"CollectionClipBySide", "collection_clip_by_side", BySide,
                "Limit each group's positive values by max_limit_long and its negative ones by max_limit_short, "
                "fractions of their side's sum."},
               2, tr::init_method<kBySide>(), compute, reference);
    tr::define(m, base,
               {"CollectionLimitExtremeStd", "collection_limit_extreme_std", LimitStd,
                "Limit each value to k sample deviations around its group's mean."},
               2, tr::init_method<kLimitStd>(), compute, reference);
    const py::object percentile_init = tr::init_method<kPercentileForm>();
    for (int which = kPercentile; which < kPercentile + kPercentileKinds; ++which) {
        const Percentile k = percentile_of(which);
        const std::string stem = std::string(kModes[k.mode]) + "_percentile_" + kMethods[k.method] + "_" + kSides[k.side];
        const std::string name = "collection_" + stem, cls = "Collection" + camel(stem), doc = percentile_doc(k);
        py::dict extra;
        extra["_method"] = kMethods[k.method];
        extra["_mode"] = kModes[k.mode];
        extra["_side"] = kSides[k.side];
        extra["_default_p"] = k.side == 1 ? 0.95 : 0.05;
        tr::define(m, base, {cls.c_str(), name.c_str(), which, doc.c_str()}, 2, percentile_init, compute, reference,
                   extra);
    }
}

const host_native::Registered registered{"tallowmere.functions.rotations.collection.clip", &install};

}  // namespace host_collection_clip
