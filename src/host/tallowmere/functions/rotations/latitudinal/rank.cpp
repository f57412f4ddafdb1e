// Rank rotations across the row: the rank scaled onto [0, 1] that the
// evaluator's simple-rank shortcut computes (ties, which the shortcut
// leaves to the operator, share the mean of their positions), the signed
// rank and the AM-GM delta of two inputs' ranks (the group rank kernels
// with every slot of the row in one group).
//
// The scaled rank counts only the slots inside the row's universe, as the
// shortcut ranks the universe-masked matrix; the other two take every
// value, as the group kernels do, and the base blanks the outputs outside
// the universe.
#include <pybind11/pybind11.h>

#include "py/table_rotation.hpp"
#include "tallowmere/_host_native/install.hpp"

namespace host_latitudinal_rank {

namespace py = pybind11;
namespace tr = tmn::tabrot;
namespace coll = tmn::coll;
namespace xsec = tmn::xsec;

namespace {

constexpr const char* kReferenceModule = "tallowmere.functions.rotations.batch_references.latitudinal.rank";

enum Kind { Scaled = 0, PosNeg = 1, AmGm = 2 };

void prepare(tr::Row& r) {
    if ((r.which == Scaled && !r.excluded) || (r.which == AmGm && !r.in[1]) ||
        (r.which != Scaled && r.which != PosNeg && r.which != AmGm))
        tr::unknown_kind(r);
}

void run(const tr::Row& r) {
    switch (r.which) {
        case Scaled: {
            coll::Keyed* buf = tr::rows(r.N).keyed.data();
            tr::nogil([&] { xsec::scaled_rank_row(r.in[0], r.excluded, r.out, r.N, buf); });
            break;
        }
        case PosNeg:
            tr::whole_row(r, [&](const double* one, coll::Workspace& w) {
                coll::posneg_rank_groups(r.in[0], one, r.out, r.N, w);
            });
            break;
        case AmGm:
            tr::whole_row(r, [&](const double* one, coll::Workspace& w) {
                coll::amgm_rank_delta_groups(r.in[0], r.in[1], one, r.out, r.N, w);
            });
            break;
        default:
            break;
    }
}

}  // namespace

void install(py::module_& m) {
    m.doc() =
        "Rank rotations across the row: the rank scaled onto [0, 1], the signed rank and the AM-GM delta "
        "of two inputs' ranks.";
    py::object base = tr::import_bases(m);
    const py::object reference = tr::reference_method(kReferenceModule);
    tr::define(m, base,
               {"LatitudinalRank", "latitudinal_rank", Scaled,
                "Rank of each value among the row's values inside the universe, scaled onto [0, 1]: the k-th "
                "smallest of n gets k / (n - 1), a lone value 0.5, equal values the mean of their positions."},
               1, py::handle(), tr::compute_method<prepare, run, tr::kValues, true, 16>(), reference);
    tr::define(m, base,
               {"LatitudinalPosnegRank", "latitudinal_posneg_rank", PosNeg,
                "Positive values ranked onto (0, 1]; zero and negative values ranked by magnitude onto [-1, 0)."},
               1, py::handle(), tr::compute_method<prepare, run, tr::kValues, false, 16>(), reference);
    tr::define(m, base,
               {"LatitudinalAmgmRankDelta", "latitudinal_amgm_rank_delta", AmGm,
                "sqrt(rx * ry) - (rx + ry) / 2 of each slot's ranks rx and ry of the two inputs across the row, "
                "each ranking over the slots where that input has a value."},
               2, py::handle(), tr::compute_method<prepare, run, tr::kTwoValues, false, 16>(), reference);
}

const host_native::Registered registered{"tallowmere.functions.rotations.latitudinal.rank", &install};

}  // namespace host_latitudinal_rank
