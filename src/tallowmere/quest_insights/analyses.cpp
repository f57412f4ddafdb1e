// Function co-occurrence, depth and family patterns, and evaluation velocity.
#include <algorithm>
#include <functional>
#include <numeric>

#include "engine.hpp"
#include "usage.hpp"

namespace tmn::insights {

namespace {

// Positions 0..n-1 ordered by Python's stable sort of key(position). Used
// wherever the order compares objects of the caller's: a C++ sort handed a
// comparison that is not a consistent order (a __lt__ that answers at
// random) reads and writes past the range it sorts, Python's sort never does.
std::vector<size_t> python_sorted_positions(size_t n, const std::function<py::object(size_t)>& key) {
    py::list keys;
    py::list positions;
    for (size_t i = 0; i < n; ++i) {
        keys.append(key(i));
        positions.append(py::int_(i));
    }
    // Sorts the positions and looks each key up by position, so key() runs once per position and
    // never during the comparisons. Keys 5, 2, 5 give 1, 0, 2: equal keys keep their order. An
    // exception from a key's comparison leaves as a Python error.
    py::object sorted = tmn::builtins().attr("sorted")(positions, "key"_a = keys.attr("__getitem__"));
    std::vector<size_t> order;
    order.reserve(n);
    for (py::handle i : sorted) order.push_back(i.cast<size_t>());
    return order;
}

// Python's `a < b` for two names; text compares by code points directly.
bool name_less(py::handle a, py::handle b) {
    // Only exact str takes the direct route; a subclass may define its own __lt__, which the
    // general comparison has to ask.
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        int c = PyUnicode_Compare(a.ptr(), b.ptr());
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        return c < 0;
    }
    return compare(a, b, Py_LT);
}

// Share of part in whole, such as 3 of 12 giving 0.25; an empty whole gives 0.0 instead of a
// division by zero.
double rate(long long part, long long whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

// ------------------------------------------------------------------ correlation patterns

py::object correlation_patterns(std::vector<py::object>& v) {
    // Counts, for each unordered pair of distinct function names, the evaluations that use both
    // and how many of those passed, then ranks the pairs and sets each pass rate against the
    // overall one.
    py::object self = v[0];
    Filters f = Filters::from(v, 1);
    // Slot 0 holds self and slots 1 to 11 the eleven filters of filter_params(), so the first
    // argument of an analysis's own is slot 12. A filter added there moves this index in the other
    // analyses too.
    py::object top_n = v[12];
    validate_eval_type_of(self, f.eval_type);
    if (compare(top_n, py::int_(1), Py_LT)) value_error_with("top_n must be >= 1, got ", top_n, "");
    py::list evals = fetch_evaluations(self, f.filter_kw());
    const Py_ssize_t total = PyList_GET_SIZE(evals.ptr());
    const Names& n = names();
    long long total_passing = 0;
    for (py::handle ev : evals)
        if (truthy(attr(ev, n.passed_thresholds))) ++total_passing;
    py::object result_cls = global("CorrelationPatternsResult");
    if (total == 0)
        return call_kw(result_cls,
                       Kw()("pairs", py::list())("total_passing_evaluations", ll(0))("total_evaluations", ll(0)));

    Usage usage = Usage::current();
    py::dict pair_index;
    py::list pair_keys;
    std::vector<std::pair<long long, long long>> counts;  // (total, passed) per pair
    // Records that list the same names in the same order make the same
    // pairs: the pair slots of a listing are worked out once.
    ListingIndex listing_index;
    Listing listing;
    std::vector<std::vector<size_t>> listing_pairs;
    for (py::handle ev : evals) {
        usage.listing(ev, n.function_name, py::handle(), listing);
        const bool passed = truthy(attr(ev, n.passed_thresholds));
        size_t which;
        long seen = listing_index.find(listing);
        if (seen >= 0) {
            which = static_cast<size_t>(seen);
        } else {
            which = listing_pairs.size();
            listing_pairs.emplace_back();
            // The set drops repeats and empty names, so a listing of A, B, A yields the one pair
            // (A, B) and counts it once per evaluation.
            py::object found = steal(PySet_New(nullptr));
            for (const py::object& name : listing.values)
                if (truthy(name) && PySet_Add(found.ptr(), name.ptr()) < 0) throw py::error_already_set();
            if (PySet_GET_SIZE(found.ptr()) >= 2) {
                py::list sorted_names = steal(PySequence_List(found.ptr()));
                // Sorting first gives a pair the same key whichever way round a listing names it:
                // both B, A and A, B become (A, B). Names that cannot be ordered against each
                // other raise here.
                if (PyList_Sort(sorted_names.ptr()) < 0) throw py::error_already_set();
                const Py_ssize_t k = PyList_GET_SIZE(sorted_names.ptr());
                for (Py_ssize_t i = 0; i < k; ++i) {
                    for (Py_ssize_t j = i + 1; j < k; ++j) {
                        py::object key = py::make_tuple(py::handle(PyList_GET_ITEM(sorted_names.ptr(), i)),
                                                        py::handle(PyList_GET_ITEM(sorted_names.ptr(), j)));
                        // counts.size() is offered as the number for a new pair, so a fresh slot
                        // must get its counts entry at once or the numbers and the vector drift
                        // apart.
                        auto [idx, fresh] = slot_of(pair_index, pair_keys, key, counts.size());
                        if (fresh) counts.emplace_back(0, 0);
                        listing_pairs[which].push_back(idx);
                    }
                }
            }
            listing_index.add(listing, static_cast<long>(which));
        }
        for (size_t idx : listing_pairs[which]) {
            // The tallies stay outside the cached listing because the verdict belongs to the
            // evaluation: two with the same listing may differ in passing.
            counts[idx].first += 1;
            if (passed) counts[idx].second += 1;
        }
    }

    const double base_rate = static_cast<double>(total_passing) / static_cast<double>(total);
    const size_t n_pairs = counts.size();
    auto name_at = [&](size_t idx, int side) {
        return py::handle(PyTuple_GET_ITEM(PyList_GET_ITEM(pair_keys.ptr(), static_cast<Py_ssize_t>(idx)), side));
    };
    // Names that are all plain text have one consistent order and sort here;
    // any other names are ranked by Python's sort of the same keys.
    bool plain_names = true;
    for (size_t i = 0; plain_names && i < n_pairs; ++i)
        plain_names = PyUnicode_CheckExact(name_at(i, 0).ptr()) && PyUnicode_CheckExact(name_at(i, 1).ptr());
    std::vector<size_t> order;
    if (plain_names) {
        order.resize(n_pairs);
        std::iota(order.begin(), order.end(), 0);
        // More passes come first, then the first name, then the second. The first names are
        // compared both ways round so that only equal ones fall through to the second.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (counts[a].second != counts[b].second) return counts[a].second > counts[b].second;
            if (name_less(name_at(a, 0), name_at(b, 0))) return true;
            if (name_less(name_at(b, 0), name_at(a, 0))) return false;
            return name_less(name_at(a, 1), name_at(b, 1));
        });
    } else {
        order = python_sorted_positions(n_pairs, [&](size_t i) {
            // Negating the passes turns Python's ascending sort into the same order: 7 passes
            // become -7 and stand before -3.
            return py::object(py::make_tuple(ll(-counts[i].second), name_at(i, 0), name_at(i, 1)));
        });
    }
    // A top_n past the index range cuts nothing, as a slice bound does.
    const Py_ssize_t cut = PyNumber_AsSsize_t(top_n.ptr(), nullptr);
    // The null exception argument above clips an integer too large for Py_ssize_t instead of
    // failing; a top_n without __index__, such as 2.5, still raises here.
    if (cut == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object pattern_cls = global("FunctionPairPattern");
    py::list pairs;
    for (size_t i = 0; i < n_pairs && static_cast<Py_ssize_t>(i) < cut; ++i) {
        const size_t idx = order[i];
        // The divisor is at least 1, because the evaluation that creates a pair's slot also counts
        // it.
        const double pair_rate = static_cast<double>(counts[idx].second) / static_cast<double>(counts[idx].first);
        // Lift above 1 means the pair passes more often than evaluations at large. With 4 of 10
        // passing overall and a pair passing 3 of 5, it is 0.6 / 0.4 = 1.5. With no passes at all
        // it is 0.0.
        const double lift = base_rate > 0 ? pair_rate / base_rate : 0.0;
        pairs.append(call_kw(pattern_cls, Kw()("function_a", name_at(idx, 0))("function_b", name_at(idx, 1))(
                                              "total_cooccurrences", ll(counts[idx].first))(
                                              "passed_cooccurrences", ll(counts[idx].second))("lift", py::float_(lift))));
    }
    return call_kw(result_cls, Kw()("pairs", pairs)("total_passing_evaluations", ll(total_passing))(
                                   "total_evaluations", ll(total)));
}

// ------------------------------------------------------------------ search patterns

py::object search_patterns(std::vector<py::object>& v) {
    // One pass over the evaluations fills the depth and family tallies, which are then ordered and
    // turned into records.
    py::object self = v[0];
    Filters f = Filters::from(v, 1);
    py::object eval_pool = v[12];
    validate_eval_type_of(self, f.eval_type);
    py::list evals = fetch_evaluations(self, f.fetch_kw(eval_pool));
    py::object result_cls = global("SearchPatternsResult");
    const Py_ssize_t total = PyList_GET_SIZE(evals.ptr());
    if (total == 0)
        return call_kw(result_cls, Kw()("depth_distribution", py::list())("family_yield_rates", py::list())(
                                       "total_evaluations", ll(0))("total_passed", ll(0)));

    const Names& n = names();
    Usage usage = Usage::current();
    long long passed_total = 0;
    // Depths and families keyed by their own values; counts alongside.
    py::dict depth_index, family_index;
    py::list depths, families;
    std::vector<std::pair<long long, long long>> depth_counts, family_counts;
    auto slot = [](py::dict& index, py::list& keys, std::vector<std::pair<long long, long long>>& counts,
                   py::handle key) -> std::pair<long long, long long>& {
        auto [at, fresh] = slot_of(index, keys, key, counts.size());
        if (fresh) counts.emplace_back(0, 0);
        // The reference lasts only until the next new key grows the vector, so the loops below
        // finish with it before asking for another slot.
        return counts[at];
    };
    for (py::handle ev : evals) {
        const bool passed = truthy(attr(ev, n.passed_thresholds));
        if (passed) ++passed_total;
        auto& d = slot(depth_index, depths, depth_counts, attr(ev, n.tree_depth));
        d.first += 1;
        if (passed) d.second += 1;
        py::object items = usage.function_items(ev);
        // An evaluation without items still counts in the depth tallies and both totals, just not
        // under a family.
        if (!truthy(items)) continue;
        // Each family counts once per evaluation, in the order its items name them.
        py::list seen;
        // The list keeps first-named order while the set answers membership, so the order of
        // families does not hang on hash values.
        py::object seen_set = steal(PySet_New(nullptr));
        for (py::handle item : items) {
            py::object fam = usage.value(item, n.function_family, n.function_name);
            int had = PySet_Contains(seen_set.ptr(), fam.ptr());
            if (had < 0) throw py::error_already_set();
            if (had) continue;
            if (PySet_Add(seen_set.ptr(), fam.ptr()) < 0) throw py::error_already_set();
            seen.append(fam);
        }
        for (py::handle fam : seen) {
            // An evaluation with families X, X, Y adds one to X and one to Y, so family totals can
            // sum to more than the number of evaluations.
            auto& c = slot(family_index, families, family_counts, fam);
            c.first += 1;
            if (passed) c.second += 1;
        }
    }

    // Depth buckets in ascending depth.
    std::vector<size_t> dorder =
        python_sorted_positions(depth_counts.size(), [&](size_t i) { return py::object(depths[i]); });
    py::object bucket_cls = global("DepthBucket");
    py::list buckets;
    for (size_t i : dorder) {
        auto c = depth_counts[i];
        buckets.append(call_kw(bucket_cls, Kw()("depth", depths[i])("total", ll(c.first))("passed", ll(c.second))(
                                               "yield_rate", py::float_(rate(c.second, c.first)))));
    }
    std::vector<size_t> forder(family_counts.size());
    std::iota(forder.begin(), forder.end(), 0);
    // The sort is stable, so families with equal rates stay in the order they were first met.
    std::stable_sort(forder.begin(), forder.end(), [&](size_t a, size_t b) {
        return score_before(rate(family_counts[a].second, family_counts[a].first),
                            rate(family_counts[b].second, family_counts[b].first), true);
    });
    py::object family_cls = global("FamilyYield");
    py::list yields;
    for (size_t i : forder) {
        auto c = family_counts[i];
        yields.append(call_kw(family_cls, Kw()("function_family", families[i])("total", ll(c.first))(
                                              "passed", ll(c.second))("yield_rate", py::float_(rate(c.second, c.first)))));
    }
    return call_kw(result_cls, Kw()("depth_distribution", buckets)("family_yield_rates", yields)(
                                   "total_evaluations", ll(total))("total_passed", ll(passed_total)));
}

// ------------------------------------------------------------------ velocity

py::object search_velocity(std::vector<py::object>& v) {
    py::object self = v[0];
    Filters f = Filters::from(v, 1);
    py::object windows = v[12];
    validate_eval_type_of(self, f.eval_type);
    py::list sizes;
    if (windows.is_none()) {
        // In minutes: one hour, six hours and a day.
        for (int w : {60, 360, 1440}) sizes.append(py::int_(w));
    } else {
        // len() needs a sized object, so a generator is refused here with Python's own TypeError.
        if (py::len(windows) == 0)
            tmn::raise(PyExc_ValueError, "windows must be None or a non-empty list of positive integers.");
        for (py::handle w : windows) {
            if (compare(w, py::int_(0), Py_LE)) value_error_with("window size must be positive, got ", w, ".");
            sizes.append(w);
        }
        // len() said there were windows; one that yields none has no first
        // window to start the trend's scan from, as indexing it would find.
        if (sizes.empty()) tmn::raise(PyExc_IndexError, "list index out of range");
    }
    py::list evals = fetch_evaluations(self, f.filter_kw());
    // Read once after the fetch, so every window is measured back from the same instant.
    const double now = clock_now();
    const Names& n = names();
    // Time stamps and verdicts read once; every window scans them all.
    std::vector<double> stamps;
    std::vector<char> passed;
    stamps.reserve(evals.size());
    for (py::handle ev : evals) {
        py::object ts = attr(ev, n.timestamp);
        double t = PyFloat_AsDouble(ts.ptr());
        // -1.0 is also a legal value; only the error indicator shows a failed conversion.
        if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        stamps.push_back(t);
        passed.push_back(truthy(attr(ev, n.passed_thresholds)));
    }
    py::object window_cls = global("VelocityWindow");
    py::list out;
    std::vector<double> minutes, per_hour;
    std::vector<long long> counts;
    for (py::handle w : sizes) {
        double wm = PyFloat_AsDouble(w.ptr());
        if (wm == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const double cutoff = now - wm * 60.0;
        long long total = 0, hits = 0;
        for (size_t i = 0; i < stamps.size(); ++i) {
            // The edge is inclusive and there is no upper bound. With now at 10000 and a 60-minute
            // window the cutoff is 6400, and a stamp of exactly 6400 counts.
            if (stamps[i] >= cutoff) {
                ++total;
                hits += passed[i];
            }
        }
        const double hours = wm / 60.0;
        // Rates are scaled to the hour so that windows of different length compare: 30 evaluations
        // in 360 minutes give 5.0.
        const double eph = hours > 0 ? static_cast<double>(total) / hours : 0.0;
        const double pph = hours > 0 ? static_cast<double>(hits) / hours : 0.0;
        out.append(call_kw(window_cls, Kw()("window_minutes", w)("evaluations_per_hour", py::float_(eph))(
                                           "passes_per_hour", py::float_(pph))("total_evaluations", ll(total))(
                                           "total_passed", ll(hits))));
        minutes.push_back(wm);
        per_hour.push_back(pph);
        counts.push_back(total);
    }
    const char* trend = "stable";
    // One window under ten evaluations is enough to withhold the trend. A shorter window's
    // evaluations are a subset of a longer one's, so in effect the shortest decides.
    if (std::any_of(counts.begin(), counts.end(), [](long long c) { return c < 10; })) {
        trend = "insufficient_data";
    } else {
        // Windows may come in any order, so both ends are searched for; ties keep the earlier one.
        // A single window is both shortest and longest, compares equal and stays "stable".
        size_t shortest = 0, longest = 0;
        for (size_t i = 1; i < minutes.size(); ++i) {
            if (minutes[i] < minutes[shortest]) shortest = i;
            if (minutes[i] > minutes[longest]) longest = i;
        }
        const double s = per_hour[shortest], l = per_hour[longest];
        // Passes per hour must differ by more than a fifth of the longest window's rate. Against
        // 4.0 there, 5.0 exceeds 4.8 and is rising, 3.0 is under 3.2 and is declining, and 4.5 is
        // stable.
        if (s > l * 1.2)
            trend = "rising";
        else if (s < l * 0.8)
            trend = "declining";
    }
    return call_kw(global("SearchVelocityResult"), Kw()("windows", out)("trend", py::str(trend)));
}

}  // namespace tmn::insights
