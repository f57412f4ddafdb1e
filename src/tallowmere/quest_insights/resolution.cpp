// What the module-level calls need before an engine exists: the
// authentication gate, the ledger (a running search's or one opened on the
// configured data directory), the era configuration candidates and the
// signal-pool settings taken from the first of them that has any.
#include <algorithm>
#include <atomic>
#include <string>

#include "common.hpp"
#include "py/ascii_ctype.hpp"

namespace tmn::insights {

namespace {

// `import name`; None when that import raises ImportError.
py::object import_or_none(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// hasattr(o, name), letting any error but AttributeError through.
bool has_attr(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The text of a path for a message. A database connection string
// configured where the data directory belongs would put its password in the
// message, so these are shown as "***": in a URL ("scheme://user:pw@host"),
// everything from the first ":" after "://" to the last "@" (masking too
// much rather than a password holding "@" or "/" in part); and the value of
// a "password" or "sslpassword" parameter, in the libpq key=value form or a
// URL's query. Any other path is shown as it is. Blanks before a URL (a
// pasted value) still make it a URL, and so does the b'...' quoting of a
// bytes path.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string mask_url_password(const std::string& s, size_t begin) {
    while (begin < s.size() && blank(s[begin])) ++begin;
    const size_t sep = s.find("://", begin);
    if (sep == std::string::npos || sep == begin || !tmn::ascii::is_alpha(s[begin])) return s;
    for (size_t i = begin; i < sep; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!tmn::ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return s;
    }
    const size_t start = sep + 3;
    const size_t at = s.rfind('@');
    if (at == std::string::npos || at < start) return s;
    const size_t colon = s.find(':', start);
    if (colon >= at || colon + 1 == at) return s;  // no password, or an empty one
    return s.substr(0, colon + 1) + "***" + s.substr(at);
}

std::string mask_password_values(const std::string& s, size_t begin) {
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i > begin && !blank(s[i - 1]) && s[i - 1] != '?' && s[i - 1] != '&') continue;
        size_t j = i;
        if (s.compare(j, 3, "ssl") == 0) j += 3;
        if (s.compare(j, 8, "password") != 0) continue;
        j += 8;
        while (j < s.size() && blank(s[j])) ++j;
        if (j >= s.size() || s[j] != '=') continue;
        ++j;
        while (j < s.size() && blank(s[j])) ++j;
        const size_t value = j;
        if (j < s.size() && s[j] == '\'') {
            for (++j; j < s.size() && s[j] != '\''; ++j)
                if (s[j] == '\\') ++j;
            j = std::min(j + 1, s.size());
        } else {
            while (j < s.size() && !blank(s[j]) && s[j] != '&') ++j;
        }
        if (j == value) continue;
        out.append(s, copied, value - copied);
        out += "***";
        copied = j;
        i = j - 1;
    }
    out.append(s, copied, std::string::npos);
    return out;
}

py::str shown_path(py::handle path) {
    py::str text = str_of(path);
    // Lone surrogates (an undecodable file name) are kept as they are.
    py::object raw = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    const std::string s(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    // str() of a bytes path quotes it as b'...': the value starts after the quote.
    const size_t begin = PyBytes_Check(path.ptr()) && s.size() >= 2 && s[0] == 'b'
                             ? 2
                             : 0;
    const std::string masked = mask_password_values(mask_url_password(s, begin), begin);
    if (masked == s) return text;
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(masked.data(), static_cast<Py_ssize_t>(masked.size()), "surrogatepass")).release());
}

// ------------------------------------------------------------------ table probe

// The PostgreSQL probe. A failing statement (to_regclass refuses a name of
// invalid syntax, "a b", with an error) aborts the connection's transaction,
// which the ledger shares with every writer: left so, every later write of
// the ledger failed. The probe's failure is undone before it propagates:
// inside a transaction that was already open, back to a savepoint taken
// just before; otherwise the transaction the probe itself began is rolled
// back. It runs under the connection's transaction lock, as the ledger's
// own statements do.
py::object postgres_table_exists(py::object conn, py::object table_name) {
    py::object txn = tmn::attr_or_none(conn, "_txn_lock");
    if (!txn.is_none()) txn.attr("acquire")();
    auto release = [&]() {
        if (!txn.is_none()) txn.attr("release")();
    };
    try {
        const bool open = truthy(tmn::attr_or(conn, "in_transaction", py::bool_(false)));
        static std::atomic<unsigned long> counter{0};
        const std::string sp = "tm_table_probe_" + std::to_string(++counter);
        if (open) conn.attr("execute")("SAVEPOINT " + sp);
        py::object row;
        try {
            row = conn.attr("execute")("SELECT to_regclass(?)", py::make_tuple(table_name)).attr("fetchone")();
            if (open) conn.attr("execute")("RELEASE SAVEPOINT " + sp);
        } catch (py::error_already_set&) {
            try {
                if (open)
                    conn.attr("execute")("ROLLBACK TO SAVEPOINT " + sp + "; RELEASE SAVEPOINT " + sp);
                else if (!tmn::attr_or_none(conn, "rollback").is_none())
                    conn.attr("rollback")();
            } catch (py::error_already_set&) {
                // The probe's own error is the one the caller gets.
            }
            throw;
        }
        py::object found = py::bool_(!row.is_none() && !py::object(row[py::int_(0)]).is_none());
        release();
        return found;
    } catch (...) {
        release();
        throw;
    }
}

py::object tracker_table_exists(py::object conn, py::object table_name) {
    if (conn.is_none()) return py::bool_(false);
    py::object dialect = tmn::attr_or_none(conn, "dialect");
    if (equals(dialect, py::str("postgres"))) return postgres_table_exists(conn, table_name);
    py::object row = conn.attr("execute")("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                                          py::make_tuple(table_name))
                         .attr("fetchone")();
    return py::bool_(!row.is_none());
}

// ------------------------------------------------------------------ authentication gate

py::object auth_from_onboarding_or_search(py::object onboarding_mod) {
    py::object manager = tmn::attr_or_none(onboarding_mod, "_auth_manager");
    if (!manager.is_none()) return manager;
    py::object search = import_or_none("tallowmere.quest_blueprints");
    if (search.is_none()) return py::none();
    return tmn::attr_or_none(search, "_auth");
}

py::object require_registered_or_logged_in(py::object onboarding_mod) {
    py::object auth_error = py::module_::import("tallowmere.auth").attr("AuthError");
    py::object auth = global("_auth_from_onboarding_or_search")(onboarding_mod);
    auto refuse = [&]() { tmn::raise_instance(auth_error(global("_AUTH_REQUIRED_MESSAGE"))); };
    if (auth.is_none()) refuse();
    // One lookup: the method found is the one called, so an object whose
    // attribute goes away between two reads is refused, not an AttributeError.
    PyObject* found = nullptr;
    if (tmn::lookup_attr(auth.ptr(), tmn::pyname("get_token").ptr(), &found) < 0) throw py::error_already_set();
    if (!found) refuse();
    py::object get_token = steal(found);
    py::object token;
    try {
        token = get_token();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_instance_from(auth_error(global("_AUTH_REQUIRED_MESSAGE")), e.value());
    }
    if (!truthy(token)) refuse();
    return py::none();
}

// ------------------------------------------------------------------ ledger

py::object active_search_handle() {
    for (py::handle h : active_handles_snapshot()) {
        if (truthy(tmn::attr_or(h, "_stopped", py::bool_(false)))) continue;
        if (!tmn::attr_or_none(h, "_tracker").is_none()) return borrow(h);
    }
    return py::none();
}

py::object tracker_from_config(py::object config) {
    py::object data_dir = py::none();
    if (PyDict_Check(config.ptr())) data_dir = dict_get_or(config, py::str("data_dir"), py::none());
    if (!truthy(data_dir))
        tmn::raise(PyExc_OSError,
                   "Search analytics needs a configured data directory. Run tallowmere.configure(data_dir=...) or "
                   "register()/login() first.");
    py::object path_mod = global("_os").attr("path");
    py::object expanded = path_mod.attr("expanduser")(data_dir);
    if (!truthy(path_mod.attr("isdir")(expanded)))
        tmn::raise_instance(py::handle(PyExc_OSError)(join_str(
            {py::str("Search analytics data directory does not exist: "), shown_path(expanded),
             py::str(". Run tallowmere.search(...) to initialize local search data, or configure data_dir to an "
                     "existing TallowMere data directory.")})));
    py::object resolve = py::module_::import("tallowmere.identity").attr("resolve_identity_for_data_dir");
    py::object tracker_cls = py::module_::import("tallowmere.quest_ledger").attr("SearchTracker");
    py::object identity = py::none();
    try {
        identity = resolve(expanded);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return tracker_cls(expanded, "identity"_a = identity);
}

py::object resolve_tracker_and_pools(py::object onboarding_mod) {
    py::object config = tmn::attr_or(onboarding_mod, "_config", py::dict());
    py::object handle = global("_active_search_handle")();
    py::object tracker = handle.is_none() ? py::object(py::none()) : tmn::attr_or_none(handle, "_tracker");
    if (tracker.is_none()) tracker = global("_tracker_from_config")(config);
    py::object pools = global("_resolve_pool_configs")(config, handle);
    return py::make_tuple(tracker, pools);
}

// ------------------------------------------------------------------ era configuration candidates

const char* const kCharterKeys[] = {"cycle_charter", "current_cycle_charter", "cached_cycle_charter",
                                    "synced_cycle_charter", "era"};

// Next candidate of the iterator `self`, or a null object when it is exhausted.
// Step 0-4: the five keys; 5: the configuration itself; 6: the synced file;
// 7: the running handle's era configuration.
py::object next_candidate(py::object self) {
    py::object config = self.attr("_config");
    py::object handle = self.attr("_handle");
    const bool is_dict = PyDict_Check(config.ptr());
    while (true) {
        // The step is a plain attribute anyone may set: one that is not an
        // integer in 0-7 (a float, text, one past the C range) is taken as
        // the end rather than read as a key's position.
        py::object step_obj = self.attr("_step");
        if (!PyLong_Check(step_obj.ptr())) return py::object();
        int overflow = 0;
        const long step = PyLong_AsLongAndOverflow(step_obj.ptr(), &overflow);
        if (step == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || step < 0 || step > 7) return py::object();
        // Moved on before the value is computed.
        self.attr("_step") = py::int_(step + 1);
        if (step <= 4) {
            if (!is_dict) continue;
            py::str key(kCharterKeys[step]);
            if (!contains(config, key)) continue;
            return global("_unwrap_cycle_charter")(steal(PyObject_GetItem(config.ptr(), key.ptr())));
        }
        if (step == 5) {
            if (!is_dict) continue;
            return global("_unwrap_cycle_charter")(config);
        }
        if (step == 6) {
            if (!is_dict) continue;
            return global("_load_cycle_charter_from_data_dir")(config);
        }
        if (handle.is_none()) continue;
        return global("_unwrap_cycle_charter")(tmn::attr_or_none(handle, "_cycle_charter"));
    }
}

py::object load_cycle_charter_from_data_dir(py::object config) {
    py::object data_dir = global("_get_attr_or_item")(config, "data_dir", py::none());
    if (!truthy(data_dir)) return py::none();
    py::object path_mod = global("_os").attr("path");
    py::object path = path_mod.attr("join")(path_mod.attr("expanduser")(data_dir), "cycle_charter.json");
    if (!truthy(path_mod.attr("isfile")(path))) return py::none();
    try {
        py::object file = tmn::builtins().attr("open")(path, "r", "encoding"_a = "utf-8");
        py::object parsed;
        try {
            parsed = global("_json").attr("load")(file);
        } catch (...) {
            try {
                file.attr("close")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        file.attr("close")();
        return parsed;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = py::handle(PyExc_ValueError)(
            join_str({py::str("Search analytics could not read synced era config at "), shown_path(path), py::str(".")}));
        raise_instance_from(err, e.value());
    }
}

// ------------------------------------------------------------------ pool configurations

py::object get_attr_or_item(py::object value, py::object key, py::object dflt) {
    if (PyDict_Check(value.ptr())) return dict_get_or(value, key, dflt);
    PyObject* r = PyObject_GetAttr(value.ptr(), key.ptr());
    if (r) return steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return dflt;
}

py::object unwrap_cycle_charter(py::object value) {
    if (value.is_none()) return py::none();
    if (PyDict_Check(value.ptr())) {
        py::object inner = dict_get_or(value, py::str("cycle_charter"), py::none());
        if (PyDict_Check(inner.ptr())) return inner;
    }
    py::object to_dict = tmn::attr_or_none(value, "to_dict");
    if (PyCallable_Check(to_dict.ptr())) return to_dict();
    return value;
}

py::object extract_raw_pools(py::object candidate) {
    py::object unwrapped = global("_unwrap_cycle_charter")(candidate);
    if (unwrapped.is_none()) return py::none();
    return global("_get_attr_or_item")(unwrapped, "signal_pools", py::none());
}

py::object iter_pool_configs(py::object raw) {
    // A new list, also when the entries already come as one.
    if (PyDict_Check(raw.ptr())) return steal(PySequence_List(py::object(raw.attr("values")()).ptr()));
    return steal(PySequence_List(raw.ptr()));
}

py::object normalize_pool_config(py::object pool, py::object index) {
    py::object ns_cls = global("SimpleNamespace");
    if (has_attr(pool, "is_correlation_threshold")) {
        if (tmn::attr_or_none(pool, "name").is_none() && has_attr(pool, "pool_id"))
            return ns_cls("name"_a = pool.attr("pool_id"),
                          "is_correlation_threshold"_a = pool.attr("is_correlation_threshold"),
                          "os_correlation_threshold"_a = tmn::attr_or_none(pool, "os_correlation_threshold"));
        return pool;
    }
    if (!PyDict_Check(pool.ptr()))
        tmn::raise(PyExc_ValueError, "era pool configs must expose name and is_correlation_threshold.");
    py::object none = py::none();
    py::object os_threshold = dict_get_or(pool, py::str("os_correlation_threshold"), none);
    py::object threshold = dict_get_or(pool, py::str("is_correlation_threshold"), none);
    if (threshold.is_none()) threshold = os_threshold;
    if (threshold.is_none()) threshold = py::float_(0.4);
    py::object name = dict_get_or(pool, py::str("name"), none);
    if (!truthy(name)) name = dict_get_or(pool, py::str("pool_id"), none);
    if (!truthy(name)) name = join_str({py::str("pool_"), str_of(index)});
    return ns_cls("name"_a = name, "is_correlation_threshold"_a = threshold, "os_correlation_threshold"_a = os_threshold);
}

py::object resolve_pool_configs(py::object config, py::object handle) {
    py::object candidates = global("_candidate_cycle_charters")(config, handle);
    py::object extract = global("_extract_raw_pools");
    for (py::handle candidate : candidates) {
        py::object raw = extract(candidate);
        if (!truthy(raw)) continue;
        py::object normalize = global("_normalize_pool_config");
        py::list out;
        long i = 0;
        for (py::handle entry : global("_iter_pool_configs")(raw)) out.append(normalize(entry, py::int_(i++)));
        return out;
    }
    tmn::raise(PyExc_ValueError,
               "era config must contain non-empty pool configs under 'signal_pools'. Run search() once to sync era "
               "config, or set bot_enrolment._config['cycle_charter'] before calling analytics.");
}

}  // namespace

py::list active_handles_snapshot() {
    py::object search = import_or_none("tallowmere.quest_blueprints");
    if (search.is_none()) return py::list();
    try {
        py::object handles = tmn::attr_or(search, "_active_handles", py::list());
        return py::reinterpret_steal<py::list>(steal(PySequence_List(handles.ptr())).release());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::list();
    }
}

void register_table_probe(py::module_& m) {
    m.def("_tracker_table_exists", &tracker_table_exists, py::arg("conn"), py::arg("table_name"),
          "Whether the ledger connection's database has a table of that name.");
}

void register_resolution(py::module_& m) {
    m.def("_auth_from_onboarding_or_search", &auth_from_onboarding_or_search, py::arg("onboarding_mod"),
          "The active authentication object: onboarding's manager, else the search module's _auth.");
    m.def("_require_registered_or_logged_in", &require_registered_or_logged_in, py::arg("onboarding_mod"),
          "Raise AuthError unless an authentication object hands out a token.");
    m.def("_get_attr_or_item", &get_attr_or_item, py::arg("value"), py::arg("key"), py::arg("default") = py::none(),
          "A dict's entry, or any other object's attribute, else the default.");
    m.def("_unwrap_cycle_charter", &unwrap_cycle_charter, py::arg("value"),
          "An era configuration as a mapping where it can be had, else the value itself.");
    m.def("_extract_raw_pools", &extract_raw_pools, py::arg("cycle_charter"),
          "The signal_pools of an era configuration candidate, or None.");
    m.def("_iter_pool_configs", &iter_pool_configs, py::arg("raw_pools"), "A new list of the pool entries.");
    m.def("_normalize_pool_config", &normalize_pool_config, py::arg("pool"), py::arg("index"),
          "One pool entry as an object with name and is_correlation_threshold.");

    // The lazy iterator over era configuration candidates.
    py::dict ns = class_namespace(m, "Era configuration candidates, computed one at a time.");
    ns["__init__"] = method_object("__init__", [](py::object self, py::object config, py::object handle) {
        self.attr("_config") = config;
        self.attr("_handle") = handle;
        self.attr("_step") = py::int_(0);
    }, py::arg("onboarding_config"), py::arg("active_handle"));
    ns["__iter__"] = method_object("__iter__", [](py::object self) { return self; });
    ns["__next__"] = method_object("__next__", [](py::object self) {
        py::object value;
        try {
            value = next_candidate(self);
        } catch (py::error_already_set&) {
            // An error ends the iteration, as it ends a generator: a consumer
            // that goes on gets no later candidate.
            self.attr("_step") = py::int_(8);
            throw;
        }
        if (!value) throw py::stop_iteration();
        return value;
    });
    py::object iter_cls = make_class(m, "_CycleCharterCandidates", py::make_tuple(tmn::builtins().attr("object")), ns);
    m.def("_candidate_cycle_charters",
          [iter_cls](py::object config, py::object handle) { return iter_cls(config, handle); },
          py::arg("onboarding_config"), py::arg("active_handle") = py::none(),
          "A lazy iterator over the era configurations at hand, in order of precedence.");
    m.def("_load_cycle_charter_from_data_dir", &load_cycle_charter_from_data_dir, py::arg("onboarding_config"),
          "The parsed synced cycle_charter.json of the configured data directory, or None.");
    m.def("_resolve_pool_configs", &resolve_pool_configs, py::arg("onboarding_config"),
          py::arg("active_handle") = py::none(),
          "The normalised signal pools of the first era configuration candidate that has any.");

    m.def("_active_search_handle", &active_search_handle,
          "The running search handle whose ledger the analytics may share, or None.");
    m.def("_tracker_from_config", &tracker_from_config, py::arg("onboarding_config"),
          "A new ledger on the configured data directory.");
    m.def("_resolve_tracker_and_pools", &resolve_tracker_and_pools, py::arg("onboarding_mod"),
          "The ledger to analyse and the era's normalised signal pools.");
}

}  // namespace tmn::insights
