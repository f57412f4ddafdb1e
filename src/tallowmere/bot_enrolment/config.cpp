// The process configuration `_config` and its validated setter `configure`.
// The mapping is shared by reference with the whole process (the search, the
// analytics and the vocabulary loader read it directly), so it is changed in
// place and never replaced.
#include "common.hpp"

namespace tmn::enrol {

namespace {

// One safe path segment: not empty, not "." or "..", no slash, backslash or NUL.
bool is_safe_segment(py::handle text) {
    // The checks run on the text as given, without trimming: "u1" passes, while "..", "a/b" and
    // "a\b" fail. Both separators are refused on every platform, so an accepted id is one
    // directory name wherever it is joined to a path.
    if (!truthy(text) || str_eq(text, ".") || str_eq(text, "..")) return false;
    for (const char* bad : {"/", "\\"})
        if (contains(text, py::str(bad))) return false;
    // The NUL is built with an explicit length, because a plain "\0" literal would convert to an
    // empty string, which every text contains, and each id would be refused.
    return !contains(text, py::str(std::string(1, '\0')));
}

// Positional arguments are collected only so that they can be refused with this function's own
// TypeError. Each keyword is then checked for a known name, for its type and for its own rule, and
// is stored last.
void configure(py::args args, py::kwargs kwargs) {
    if (py::len(args) != 0)
        fail(PyExc_TypeError, cat({"configure() takes 0 positional arguments but ",
                                   static_cast<long long>(py::len(args)), py::len(args) == 1 ? " was given" : " were given"}));
    py::object options = mattr("_VALID_OPTIONS");
    py::object cfg = config();
    for (auto item : kwargs) {
        py::object name = borrow(item.first), value = borrow(item.second);
        if (!contains(options, name)) {
            py::list names = sorted(options);
            fail(PyExc_ValueError, cat({"Unknown configuration option: '", name, "'. Valid options: ",
                                        py::str(", ").attr("join")(names)}));
        }
        py::object expected = options[name];
        // The type comes from the table that bind_config fills. A bool option takes True but not
        // 1, since an int is no instance of bool.
        if (!is_instance(value, expected))
            fail(PyExc_ValueError, cat({"Option '", name, "' expects ", py::object(expected.attr("__name__")), ", got ",
                                        py::object(py::type::handle_of(value).attr("__name__")), "."}));
        if (str_eq(name, "data_dir")) {
            if (PyUnicode_GET_LENGTH(value.ptr()) == 0) fail(PyExc_ValueError, py::str("data_dir cannot be empty."));
        } else if (str_eq(name, "server_url")) {
            value = auth().attr("_validate_server_url")(value);
        } else if (str_eq(name, "valid_universe_id")) {
            // The stripped text is what gets checked and stored, so " u1 " is kept as "u1".
            value = value.attr("strip")();
            if (!truthy(value)) fail(PyExc_ValueError, py::str("valid_universe_id cannot be empty."));
            if (!is_safe_segment(value))
                fail(PyExc_ValueError, py::str("valid_universe_id must be a single safe path segment."));
        }
        cfg[name] = value;
    }
}

}  // namespace

py::object safe_universe_id(py::handle value) {
    // None becomes an empty text and so ends as None, and a value that is not a string is judged
    // by its text: 7 gives "7". The caller gets the stripped text back, or None for an unsafe one,
    // and must decide itself whether that is an error.
    py::object text = value.is_none() ? py::str("") : (PyUnicode_Check(value.ptr()) ? borrow(value) : py::object(str_of(value)));
    text = text.attr("strip")();
    return is_safe_segment(text) ? text : py::none();
}

void bind_config(py::module_& m) {
    py::object str_t = builtins().attr("str");
    py::dict options;
    options["auto_heartbeat"] = builtins().attr("bool");
    options["data_dir"] = str_t;
    options["server_url"] = str_t;
    options["valid_universe_id"] = str_t;
    m.attr("_VALID_OPTIONS") = options;

    py::dict cfg;
    cfg["auto_heartbeat"] = py::bool_(true);
    cfg["data_dir"] = py::str(DEFAULT_DATA_DIR);
    cfg["server_url"] = py::str(DEFAULT_SERVER_URL);
    cfg["valid_universe_id"] = py::str("");
    m.attr("_config") = cfg;
    m.attr("_auth_manager") = py::none();
    m.attr("DEFAULT_VALID_UNIVERSE_ID") = py::str(DEFAULT_VALID_UNIVERSE_ID);
    m.attr("DEFAULT_SERVER_URL") = py::str(DEFAULT_SERVER_URL);

    m.def("configure", &configure,
          "configure(**options)\n--\n\n"
          "Set process configuration options (auto_heartbeat, data_dir, server_url, valid_universe_id), "
          "each validated before it is stored.");
}

}  // namespace tmn::enrol
