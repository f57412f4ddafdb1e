// Connection adapters: the SQLite wrapper, and the PostgreSQL adapter that runs
// the ledger's SQLite-dialect statements on psycopg2, with its cursors and the
// statement translation.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common.hpp"
#include "py/dsn_userinfo.hpp"
#include "py/percent_escapes.hpp"
#include "py/ascii_ctype.hpp"

namespace tmn::ledger {

namespace {

PyObject* g_empty_cursor_cls = nullptr;
PyObject* g_pg_cursor_cls = nullptr;
PyObject* g_live_connections = nullptr;  // weakref.WeakSet of this process's connection wrappers

// object.__getattribute__(self, name): the instance's own attribute, without
// the __getattr__ fallback (which would recurse for a missing wrapped object).
py::object own_attr(py::handle self, const char* name) {
    return steal(PyObject_GenericGetAttr(self.ptr(), py::str(name).ptr()));
}

py::object fallback_getattr(py::handle self, py::str name, const char* wrapped) {
    if (tmn::str(name) == wrapped) tmn::raise(PyExc_AttributeError, wrapped);
    return py::getattr(own_attr(self, wrapped), name);
}

py::object empty_cursor() { return steal(PyObject_CallNoArgs(g_empty_cursor_cls)); }

py::object normalized(py::handle sql) {
    return py::str(" ").attr("join")(sql.attr("split")()).attr("lower")();
}

bool starts_with(py::handle s, const char* prefix) { return truthy(s.attr("startswith")(prefix)); }

void track_connection(py::handle wrapper) { py::handle(g_live_connections).attr("add")(wrapper); }

// A process forked while a ledger is open (os.fork, a multiprocessing "fork"
// child) inherits its connection, but not what makes it safe to use. On
// SQLite the parent's locks stay the parent's: a child's commit through its
// copy went into the log beside the parent's own, and one of the two was
// silently lost. On PostgreSQL the copy is the parent's very session: the
// child's close ended it under the parent, and its statements would have
// read the parent's answers. In the child every inherited connection
// therefore refuses statements with its driver's error, a PostgreSQL copy's
// socket is replaced by /dev/null (so that its close, and the collection of
// its driver object, says nothing to the server), and the transaction lock
// is a fresh one (a thread of the parent may have held it at the fork).
void disown_connection(py::handle w, const py::str& message) {
    py::object driver = tmn::attr_or_none(w, "_psycopg2");
    py::object error = driver.is_none() ? py::module_::import("sqlite3").attr("ProgrammingError")
                                        : driver.attr("InterfaceError");
    py::cpp_function refuse([error, message](py::args, py::kwargs) {
        PyErr_SetObject(error.ptr(), message.ptr());
        throw py::error_already_set();
    });
    for (const char* name : {"execute", "executemany", "executescript", "commit", "rollback", "cursor"})
        w.attr(name) = refuse;
    w.attr("_txn_lock") = py::module_::import("threading").attr("RLock")();
    py::object real = own_attr(w, "_real_conn");
    if (driver.is_none() || truthy(real.attr("closed"))) return;
    const int fd = py::int_(real.attr("fileno")()).cast<int>();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    if (fd >= 0 && fd != null_fd) ::dup3(null_fd, fd, O_CLOEXEC);
    ::close(null_fd);
}

void disown_connections_after_fork() {
    const py::str message("this ledger's connection was opened by process " +
                          std::to_string(static_cast<long long>(::getppid())) +
                          " and cannot be used in a process forked from it: open a ledger in this process");
    py::list wrappers;
    try {
        wrappers = py::list(py::reinterpret_borrow<py::object>(g_live_connections));
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("listing the ledger's connections in a forked child");
        return;
    }
    for (py::handle w : wrappers) {
        try {
            disown_connection(w, message);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("disowning a ledger connection in a forked child");
        }
    }
}

}  // namespace

py::object postgres_db_url_from_env() {
    py::object url = py::module_::import("os").attr("environ").attr("get")("TALLOWMERE_DB_URL");
    if (url.is_none() || !truthy(url)) return py::none();
    py::tuple prefixes = mattr("_POSTGRES_URL_PREFIXES");
    if (!truthy(url.attr("startswith")(prefixes)))
        value_error("TALLOWMERE_DB_URL must start with postgresql:// or postgres:// for SearchTracker Postgres storage.");
    return url;
}

py::object load_psycopg2() {
    try {
        return py::module_::import("psycopg2");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(PyExc_RuntimeError, "psycopg2-binary is required when TALLOWMERE_DB_URL uses Postgres.", e);
    }
}

namespace {

bool dsn_blank(char c) { return tmn::ascii::is_space(c); }

// The passwords a connection string holds, as written: the one in a URL's
// user information (up to the first "@" before any "/", as libpq reads it)
// and the values of "password" and "sslpassword" parameters (a URL's query
// or the key=value form).
std::vector<std::string> dsn_secrets(const std::string& s) {
    std::vector<std::string> out;
    const size_t sep = s.find("://");
    if (sep != std::string::npos) {
        const size_t start = sep + 3;
        const size_t at = s.find_first_of("@/", start);
        if (at != std::string::npos && s[at] == '@') {
            const size_t colon = s.find(':', start);
            if (colon < at) out.push_back(s.substr(colon + 1, at - colon - 1));
        }
        // "user:password" written without its "@host": libpq quotes the
        // password as a port that is no number.
        for (const auto& span : tmn::text::non_numeric_ports(s, start)) out.push_back(s.substr(span.first, span.second));
    }
    // Spelt without its "://", the string is quoted whole in libpq's error.
    const auto loose = tmn::text::loose_userinfo_password(s);
    if (loose.first != std::string::npos) out.push_back(s.substr(loose.first, loose.second));
    for (const std::string key : {"password", "sslpassword"}) {
        for (size_t pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos + 1)) {
            if (pos > 0 && !dsn_blank(s[pos - 1]) && s[pos - 1] != '?' && s[pos - 1] != '&') continue;
            size_t i = pos + key.size();
            while (i < s.size() && dsn_blank(s[i])) ++i;
            if (i >= s.size() || s[i] != '=') continue;
            ++i;
            while (i < s.size() && dsn_blank(s[i])) ++i;
            std::string value;
            if (i < s.size() && s[i] == '\'') {
                for (++i; i < s.size() && s[i] != '\''; ++i) {
                    if (s[i] == '\\' && i + 1 < s.size()) ++i;
                    value += s[i];
                }
            } else {
                while (i < s.size() && !dsn_blank(s[i]) && s[i] != '&') value += s[i++];
            }
            out.push_back(value);
        }
    }
    // A URL's parameter whose keyword is percent-encoded ("pass%77ord"),
    // which libpq decodes before it looks the keyword up; its value runs to
    // the next "&" (a "#" included).
    for (size_t pos = s.find_first_of("?&"); pos != std::string::npos; pos = s.find_first_of("?&", pos + 1)) {
        const size_t eq = s.find('=', pos + 1);
        const size_t key_end = s.find_first_of("?&", pos + 1);
        if (eq == std::string::npos || eq > key_end) continue;
        const std::string key = s.substr(pos + 1, eq - pos - 1);
        if (key.find('%') == std::string::npos) continue;
        const std::string decoded = tmn::text::percent_decoded(key);
        if (decoded != "password" && decoded != "sslpassword") continue;
        const size_t value_end = s.find('&', eq + 1);
        out.push_back(s.substr(eq + 1, value_end == std::string::npos ? std::string::npos : value_end - eq - 1));
    }
    return out;
}

}  // namespace

namespace {

// The driver quotes what it cannot parse (a bad percent escape in the
// password, a whole URL with an unclosed "[") in its error, which callers log
// or show: the same error is raised with each password, as written and
// percent-decoded, shown as "***".
py::object connect_masked(py::object driver, py::object db_url) {
    try {
        return driver.attr("connect")(db_url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || !PyUnicode_Check(db_url.ptr())) throw;
        py::object unquote = py::module_::import("urllib.parse").attr("unquote");
        std::vector<std::string> secrets;
        for (const std::string& raw : dsn_secrets(tmn::str(db_url))) {
            if (raw.empty()) continue;
            secrets.push_back(raw);
            secrets.push_back(tmn::str(unquote(py::str(raw))));
        }
        std::sort(secrets.begin(), secrets.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        py::object value = e.value();
        py::object text = py::str(value);
        py::object masked = text;
        for (const std::string& secret : secrets)
            if (!secret.empty()) masked = masked.attr("replace")(py::str(secret), py::str("***"));
        if (compare(masked, text, Py_EQ)) throw;
        PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), masked.ptr());
        if (!made || !PyExceptionInstance_Check(made)) {
            // A class that is not built from one message: the error itself
            // then carries the masked text alone.
            Py_XDECREF(made);
            PyErr_Clear();
            value.attr("args") = py::make_tuple(masked);
            throw;
        }
        py::object replacement = steal(made);
        replacement.attr("__suppress_context__") = true;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
        throw py::error_already_set();
    }
}

// What the session must say whatever the server, the database or the role
// set. Text in UTF-8: a LATIN1 or SQL_ASCII client encoding made the driver
// refuse every name it could not encode (and fail reading one written by
// another client), which SQLite stores as given. Floats with all their
// digits: they travel as text, and extra_float_digits 0 or below rounded
// them to 15 or fewer digits, so a stored value read back different (3 gives
// the shortest exact form from release 12 on, 17 digits before).
void settle_session(py::object conn) {
    conn.attr("set_client_encoding")("UTF8");
    py::object cur = conn.attr("cursor")();
    cur.attr("execute")("SET extra_float_digits = 3");
    cur.attr("close")();
    conn.attr("commit")();
}

}  // namespace

// The driver's connection to `db_url`, its session settled.
py::object postgres_connect(py::object driver, py::object db_url) {
    py::object conn = connect_masked(driver, db_url);
    try {
        settle_session(conn);
    } catch (py::error_already_set&) {
        try {
            conn.attr("close")();
        } catch (py::error_already_set& close_error) {
            close_error.discard_as_unraisable("closing a PostgreSQL connection whose session could not be set up");
        }
        throw;
    }
    return conn;
}

// Both build Python text: a key holding a lone surrogate stays that key. Its
// backslash escape, through UTF-8, named another member (one spelled with a
// backslash), which the filter then matched.
py::str postgres_array_quote(py::handle value) {
    py::str v(value);
    py::object q = v.attr("replace")("\\", "\\\\").attr("replace")("\"", "\\\"");
    return join_str({py::str("\""), q, py::str("\"")});
}

py::str postgres_json_path(py::handle sqlite_path) {
    py::object rest = steal(PySequence_GetSlice(sqlite_path.ptr(), 2, PY_SSIZE_T_MAX));
    py::list quoted;
    for (py::handle piece : rest.attr("split")(".")) {
        if (!truthy(piece)) continue;
        quoted.append(postgres_array_quote(piece));
    }
    return join_str({py::str("{"), py::str(",").attr("join")(quoted), py::str("}")});
}

namespace {

bool is_path_param(py::handle p) { return is_str(p) && starts_with(p, "$."); }

// The compared value as JSON text. A NaN or an infinity (also inside a list)
// has none that jsonb reads (the query failed on "NaN"); no stored
// metaparameter holds one, so it is bound as NULL and matches nothing, as on
// SQLite.
py::object json_value_param(py::handle v) { return filter_json_text(v); }

}  // namespace

// With `positions` (pairs of a path placeholder and its compared value, or
// None), only the parameters bound to json_extract are converted; without it,
// every "$." text and the parameter after it.
py::tuple translate_json_extract_params(py::object params, py::object positions) {
    py::list out;
    for (py::handle p : params) out.append(p);
    Py_ssize_t n = static_cast<Py_ssize_t>(out.size());
    if (positions.is_none()) {
        py::list conv;
        for (Py_ssize_t i = 0; i < n;) {
            py::object p = out[i];
            if (is_path_param(p)) {
                conv.append(postgres_json_path(p));
                if (i + 1 < n) {
                    conv.append(json_value_param(out[i + 1]));
                    i += 2;
                } else {
                    i += 1;
                }
            } else {
                conv.append(p);
                i += 1;
            }
        }
        return py::tuple(conv);
    }
    for (py::handle pos : positions) {
        py::object pi = pos[py::int_(0)];
        py::object vi = pos[py::int_(1)];
        Py_ssize_t path_index = pi.cast<Py_ssize_t>();
        if (path_index < 0 || path_index >= n) continue;
        py::object path = out[path_index];
        if (!is_path_param(path)) continue;
        out[path_index] = postgres_json_path(path);
        if (!vi.is_none()) {
            Py_ssize_t value_index = vi.cast<Py_ssize_t>();
            if (value_index >= 0 && value_index < n) out[value_index] = json_value_param(out[value_index]);
        }
    }
    return py::tuple(out);
}

py::tuple translate_postgres_sql(py::object sql, py::object params) {
    py::str text = py::str(sql).attr("replace")("?", "%s");
    py::tuple p = (params.is_none() || !truthy(py::bool_(py::len(params) > 0))) ? py::tuple()
                                                                                 : py::tuple(params);
    if (!contains(text, py::str("json_extract("))) return py::make_tuple(text, p);
    py::object eq = mattr("_JSON_EXTRACT_EQ_RE");
    py::object plain = mattr("_JSON_EXTRACT_RE");
    py::str ph("%s");
    py::list positions;
    for (py::handle mt : eq.attr("finditer")(text)) {
        py::object start = mt.attr("start")();
        py::object end = mt.attr("end")();
        long before = text.attr("count")(ph, 0, start).cast<long>();
        long inside = text.attr("count")(ph, start, end).cast<long>();
        positions.append(py::make_tuple(before + inside - 2, before + inside - 1));
    }
    py::str text2 = eq.attr("sub")(R"((\1::jsonb #> %s) = %s::jsonb)", text);
    for (py::handle mt : plain.attr("finditer")(text2)) {
        py::object start = mt.attr("start")();
        py::object end = mt.attr("end")();
        long before = text2.attr("count")(ph, 0, start).cast<long>();
        long inside = text2.attr("count")(ph, start, end).cast<long>();
        positions.append(py::make_tuple(before + inside - 1, py::none()));
    }
    py::str text3 = plain.attr("sub")(R"((\1::jsonb #>> %s))", text2);
    return py::make_tuple(text3, translate_json_extract_params(p, positions));
}

py::object postgres_returning_column(py::handle norm) {
    if (!starts_with(norm, "insert into ")) return py::none();
    py::dict ids = py::handle(mattr("_PostgresConnWrapper")).attr("_RETURNING_IDS");
    for (auto kv : ids) {
        std::string t = "insert into " + tmn::str(kv.first);
        if (starts_with(norm, (t + " ").c_str()) || starts_with(norm, (t + "(").c_str())) return borrow(kv.second);
    }
    return py::none();
}

namespace {

py::object pg_execute(py::object self, py::object sql, py::object params) {
    py::object norm = normalized(sql);
    py::object real = own_attr(self, "_real_conn");
    if (str_eq(norm, "begin") || str_eq(norm, "begin immediate")) {
        parked_method(real.attr("cursor")(), "execute", "BEGIN");
        return empty_cursor();
    }
    if (str_eq(norm, "commit")) {
        parked_method(real, "commit");
        return empty_cursor();
    }
    if (str_eq(norm, "rollback")) {
        parked_method(real, "rollback");
        return empty_cursor();
    }
    if (starts_with(norm, "pragma ") || starts_with(norm, "delete from sqlite_sequence")) return empty_cursor();
    py::tuple tr = translate_postgres_sql(sql, params);
    py::object text = tr[0];
    py::object col = postgres_returning_column(norm);
    bool appended = false;
    if (!col.is_none() && !contains(norm, py::str(" returning "))) {
        text = py::str(tmn::str(text) + " RETURNING " + tmn::str(col));
        appended = true;
    }
    py::object cur = real.attr("cursor")();
    // Float and Decimal subclasses as plain values, NaN as NULL (see BindRules).
    parked_method(cur, "execute", text, bindable_params(tr[1], kPlainSubclasses | kNanAsNull));
    py::object lastrowid = py::none();
    if (appended) {
        py::object row = parked_method(cur, "fetchone");
        if (!row.is_none()) lastrowid = borrow(row[py::int_(0)]);
    }
    return py::handle(g_pg_cursor_cls)(cur, lastrowid);
}

}  // namespace

void register_adapters(py::module_& m) {
    py::object property = tmn::builtins().attr("property");
    py::object object = tmn::builtins().attr("object");
    g_live_connections = py::module_::import("weakref").attr("WeakSet")().release().ptr();
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&disown_connections_after_fork));

    // ---- _ConnWrapper
    {
        py::dict ns = class_namespace(m, "Wrapper around the SQLite connection that allows replacing execute.");
        ns["__init__"] = method_object("__init__", [](py::object self, py::object conn) {
            self.attr("_real_conn") = conn;
            self.attr("execute") = conn.attr("execute");
            self.attr("commit") = conn.attr("commit");
            self.attr("close") = conn.attr("close");
            // The ledger's write units on this one connection, which several
            // threads share, one at a time (as on PostgreSQL): two callers
            // with locks of their own (simulations' result(), say) nested
            // one's savepoint in the other's transaction and lost both.
            self.attr("_txn_lock") = py::module_::import("threading").attr("RLock")();
            track_connection(self);
        }, py::arg("conn"));
        ns["in_transaction"] = property(py::cpp_function(
            [](py::object self) { return own_attr(self, "_real_conn").attr("in_transaction"); }));
        ns["__getattr__"] = method_object("__getattr__", [](py::object self, py::str name) {
            return fallback_getattr(self, name, "_real_conn");
        }, py::arg("name"));
        refs().conn_wrapper_type = make_class(m, "_ConnWrapper", py::make_tuple(object), ns).inc_ref().ptr();
    }

    // ---- cursors
    {
        py::dict ns = class_namespace(m, "Cursor without rows, for statements the adapter answers itself.");
        ns["__slots__"] = py::tuple();
        ns["lastrowid"] = py::none();
        ns["fetchone"] = method_object("fetchone", [](py::object) { return py::none(); });
        ns["fetchall"] = method_object("fetchall", [](py::object) { return py::list(); });
        ns["__iter__"] = method_object("__iter__", [](py::object) { return py::iter(py::tuple()); });
        g_empty_cursor_cls = make_class(m, "_EmptyCursor", py::make_tuple(object), ns).inc_ref().ptr();
    }
    {
        py::dict ns = class_namespace(m, "Cursor of the PostgreSQL adapter, with the id of an inserted row.");
        ns["__init__"] = method_object("__init__", [](py::object self, py::object cursor, py::object lastrowid) {
            self.attr("_cursor") = cursor;
            self.attr("lastrowid") = lastrowid;
        }, py::arg("cursor"), py::arg("lastrowid") = py::none());
        ns["fetchone"] = method_object("fetchone", [](py::object self) {
            return own_attr(self, "_cursor").attr("fetchone")();
        });
        ns["fetchall"] = method_object("fetchall", [](py::object self) {
            return own_attr(self, "_cursor").attr("fetchall")();
        });
        ns["__iter__"] = method_object("__iter__", [](py::object self) { return py::iter(own_attr(self, "_cursor")); });
        ns["__getattr__"] = method_object("__getattr__", [](py::object self, py::str name) {
            return fallback_getattr(self, name, "_cursor");
        }, py::arg("name"));
        g_pg_cursor_cls = make_class(m, "_PostgresCursorWrapper", py::make_tuple(object), ns).inc_ref().ptr();
    }

    // ---- _PostgresConnWrapper
    {
        py::dict ns = class_namespace(m, "Small adapter for the ledger's SQLite-style SQL on PostgreSQL.");
        ns["dialect"] = "postgres";
        py::dict ids;
        ids["signal_evaluations"] = "eval_id";
        ids["strategy_evaluations"] = "eval_id";
        ids["submission_queue"] = "queue_id";
        ids["submission_attempts"] = "attempt_id";
        ids["submission_status"] = "status_id";
        ids["submission_retry"] = "retry_id";
        ns["_RETURNING_IDS"] = ids;
        ns["__init__"] = method_object("__init__", [](py::object self, py::object db_url) {
            py::object driver = load_psycopg2();
            self.attr("_psycopg2") = driver;
            self.attr("_real_conn") = postgres_connect(driver, db_url);
            self.attr("_txn_lock") = py::module_::import("threading").attr("RLock")();
            track_connection(self);
        }, py::arg("db_url"));
        ns["execute"] = method_object("execute", &pg_execute, py::arg("sql"), py::arg("params") = py::none());
        ns["commit"] = method_object("commit", [](py::object self) { parked_method(own_attr(self, "_real_conn"), "commit"); });
        ns["rollback"] = method_object("rollback",
                                       [](py::object self) { parked_method(own_attr(self, "_real_conn"), "rollback"); });
        ns["close"] = method_object("close", [](py::object self) { own_attr(self, "_real_conn").attr("close")(); });
        ns["in_transaction"] = property(py::cpp_function([](py::object self) {
            return py::bool_(own_attr(self, "_real_conn").attr("get_transaction_status")().cast<long>() != 0);
        }));
        ns["__getattr__"] = method_object("__getattr__", [](py::object self, py::str name) {
            return fallback_getattr(self, name, "_real_conn");
        }, py::arg("name"));
        make_class(m, "_PostgresConnWrapper", py::make_tuple(object), ns);
    }

    m.def("_postgres_db_url_from_env", &postgres_db_url_from_env,
          "The PostgreSQL URL of TALLOWMERE_DB_URL, or None for SQLite.");
    m.def("_load_psycopg2", &load_psycopg2, "Import the PostgreSQL driver.");
    m.def("_postgres_connect", &postgres_connect, py::arg("driver"), py::arg("db_url"),
          "driver.connect(db_url); an error that quotes a password of the URL shows it as '***'.");
    m.def("_translate_postgres_sql", &translate_postgres_sql, py::arg("sql"), py::arg("params") = py::none(),
          "Statement text and parameters of a SQLite-dialect statement for the PostgreSQL driver.");
    m.def("_translate_json_extract_params", &translate_json_extract_params, py::arg("params"),
          py::arg("positions") = py::none(), "Path parameters as text arrays, compared values as JSON text.");
    m.def("_postgres_json_path", &postgres_json_path, py::arg("sqlite_path"),
          "A \"$.\" path as a PostgreSQL text-array literal.");
    m.def("_postgres_array_quote", &postgres_array_quote, py::arg("value"), "One path key as a quoted array element.");
    m.def("_postgres_returning_column", &postgres_returning_column, py::arg("normalized_sql"),
          "Id column to return for an insert into a table with a generated key, or None.");
}

}  // namespace tmn::ledger
