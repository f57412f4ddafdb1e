// tallowmere._trait_roster: the platform's market feature identifiers and the
// short prefix and one-line description of any feature identifier.
//
// A feature identifier is "feature", the words of the measured quantity (as a
// rule ending with a market word), and an opaque six-digit hexadecimal suffix.
// Text handling (split, capitalize, upper, strip) is the interpreter's own
// str methods, so results match Python's Unicode rules exactly.
#include <pybind11/pybind11.h>

#include "py/pyhelpers.hpp"

namespace py = pybind11;

namespace {

const char* const kTraitRoster[] = {
    "feature_returns_perp_d31a72",
    "feature_funding_perp_84e0c1",
    "feature_volume_spot_2f93b6",
    "feature_oi_change_perp_44a8e0",
    "feature_orderbook_spread_perp_c70d23",
    "feature_orderbook_depth_perp_91a4c8",
    "feature_orderbook_imbalance_perp_b62e09",
    "feature_returns_equity_b08f15",
    "feature_returns_fx_e2c317",
    "feature_returns_apac_perp_75bf42",
    "feature_volatility_realized_perp_5d92e1",
    "feature_volatility_implied_perp_6c47b3",
    "feature_basis_perp_3f08ad",
    "feature_funding_premium_perp_dc1e74",
    "feature_trade_count_perp_8a52f0",
    "feature_trade_size_skew_perp_e1b906",
    "feature_arrival_rate_perp_72cd84",
    "feature_quote_intensity_perp_a4b913",
    "feature_book_pressure_perp_56e2c0",
    "feature_aggressor_imbalance_perp_19df45",
};

const char* const kMarketLabels[][2] = {
    {"apac", "APAC perpetuals"},
    {"equity", "equities"},
    {"fx", "FX"},
    {"perp", "perpetuals"},
    {"spot", "spot"},
};

// Words map to themselves unless listed here; the table keeps every known
// word so that it reads as the vocabulary.
const char* const kTermLabels[][2] = {
    {"aggressor", "aggressor"}, {"arrival", "arrival"},     {"basis", "basis"},
    {"book", "book"},           {"change", "change"},       {"count", "count"},
    {"depth", "depth"},         {"funding", "funding"},     {"imbalance", "imbalance"},
    {"implied", "implied"},     {"intensity", "intensity"}, {"oi", "open interest"},
    {"orderbook", "orderbook"}, {"premium", "premium"},     {"pressure", "pressure"},
    {"quote", "quote"},         {"realized", "realized"},   {"returns", "returns"},
    {"size", "size"},           {"skew", "skew"},           {"spread", "spread"},
    {"trade", "trade"},         {"volatility", "volatility"}, {"volume", "volume"},
};

template <std::size_t N>
py::dict label_table(const char* const (&rows)[N][2]) {
    py::dict d;
    for (const auto& row : rows) d[py::str(row[0])] = py::str(row[1]);
    return d;
}

struct Tables {
    py::dict market_labels;
    py::dict term_labels;
    py::str sep{"_"};
    py::str blank{" "};
    py::str feature{"feature"};
};
Tables* g = nullptr;  // made at init, kept for the life of the process

// name.split("_"): any non-str argument fails here with the interpreter's error.
py::list split_parts(py::handle name) { return name.attr("split")(g->sep); }

py::object feature_prefix(py::handle name) {
    py::list parts = split_parts(name);
    if (PyList_GET_SIZE(parts.ptr()) < 2) return tmn::borrow(name);
    if (tmn::str_eq(parts[0], "feature")) return parts[1];
    return parts[0];
}

py::object feature_description(py::handle name) {
    py::list parts = split_parts(name);
    const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    if (n < 3 || !tmn::str_eq(parts[0], "feature"))
        return name.attr("replace")(g->sep, g->blank).attr("capitalize")();

    // The first part is "feature" and the last the suffix; only the last word
    // of the core is ever taken as the market.
    Py_ssize_t core_end = n - 1;
    py::object market = tmn::dict_get(g->market_labels, parts[core_end - 1]);
    if (!market.is_none()) --core_end;

    py::list words;
    for (Py_ssize_t i = 1; i < core_end; ++i) {
        py::object part = parts[i];
        py::object label = tmn::dict_get(g->term_labels, part);
        words.append(label.is_none() ? part : label);
    }
    py::object text = g->blank.attr("join")(words).attr("strip")();
    if (PyObject_Length(text.ptr()) == 0) text = feature_prefix(name);
    if (PyObject_Length(text.ptr()) > 0) {
        py::object first = text[py::slice(0, 1, 1)].attr("upper")();
        text = first + text[py::slice(1, PY_SSIZE_T_MAX, 1)];
    }
    if (market.is_none()) return text;
    return text + py::str(" (") + market + py::str(")");
}

py::list trait_roster_records(py::handle roster) {
    py::list out;
    for (py::handle name : roster) {
        py::dict rec;
        rec["name"] = name;
        rec["prefix"] = feature_prefix(name);
        rec["description"] = feature_description(name);
        out.append(rec);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_trait_roster, m) {
    m.doc() = "Market feature identifiers with their prefixes and human-readable descriptions.";
    g = new Tables();  // never freed: the functions may run until the interpreter ends
    g->market_labels = label_table(kMarketLabels);
    g->term_labels = label_table(kTermLabels);

    py::list roster;
    for (const char* id : kTraitRoster) roster.append(py::str(id));
    py::tuple trait_roster(roster);

    m.attr("TRAIT_ROSTER") = trait_roster;
    m.attr("_MARKET_LABELS") = g->market_labels;
    m.attr("_TERM_LABELS") = g->term_labels;
    m.def("feature_prefix", [](py::object name) { return feature_prefix(name); }, py::arg("name"),
          "The leading word of a feature identifier (the word after \"feature\").");
    m.def("feature_description", [](py::object name) { return feature_description(name); },
          py::arg("name"), "A one-line description of any name, feature identifier or not.");
    m.def("trait_roster_records", [trait_roster]() { return trait_roster_records(trait_roster); },
          "One new {name, prefix, description} mapping per identifier of TRAIT_ROSTER, in order.");
}
