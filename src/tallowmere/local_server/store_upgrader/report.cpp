// The printable report of a run and the connection string with its password
// masked.
#include <algorithm>
#include <vector>

#include "common.hpp"
#include "py/dsn_userinfo.hpp"
#include "py/module_entry.hpp"
#include "py/percent_escapes.hpp"
#include "py/ascii_ctype.hpp"

namespace tmn::upgrader {

namespace {

py::list format_report_lines(py::object report) {
    py::list lines;
    lines.append(tmn::join_str({py::str("Migration mode: "), tmn::str_of(report.attr("mode"))}));
    for (py::handle tr : report.attr("tables")) {
        std::vector<py::object> parts = {py::str("  "),
                                         tmn::str_of(tr.attr("table")),
                                         py::str(": copied="),
                                         tmn::str_of(tr.attr("rows_copied")),
                                         py::str(" skipped="),
                                         tmn::str_of(tr.attr("conflicts_skipped")),
                                         py::str(" src="),
                                         tmn::str_of(tr.attr("source_count")),
                                         py::str(" dst="),
                                         tmn::str_of(tr.attr("dest_count"))};
        py::object seq = tr.attr("sequence_advanced_to");
        if (!seq.is_none()) {
            parts.push_back(py::str(" sequence -> "));
            parts.push_back(tmn::str_of(seq));
        }
        parts.push_back(py::str(truthy(tr.attr("verified")()) ? " VERIFIED" : " MISMATCH"));
        py::object dropped = tr.attr("columns_dropped");
        if (truthy(dropped)) {
            parts.push_back(py::str(" dropped="));
            parts.push_back(steal(PyUnicode_Join(py::str(",").ptr(), dropped.ptr())));
        }
        py::list l;
        for (auto& p : parts) l.append(p);
        lines.append(steal(PyUnicode_Join(py::str("").ptr(), l.ptr())));
    }
    py::object archived = report.attr("archived_path");
    if (!archived.is_none() && truthy(archived))
        lines.append(tmn::join_str({py::str("Archived source -> "), tmn::str_of(archived)}));
    return lines;
}

// ------------------------------------------------------------------ redaction

const char* const kMask = "***";

// Text to and from UTF-8 bytes, lone surrogates kept, so that everything
// outside the masked values comes back exactly as it was.
std::string to_bytes(py::handle s) {
    py::object b = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}
py::str from_bytes(const std::string& b) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "surrogatepass")).release());
}

bool blank(char c) { return tmn::ascii::is_space(c); }

// libpq's parameters that hold a secret: the login's password and the
// client key's passphrase. libpq refuses them in other letter cases
// ("PASSWORD=..."), but the value is a password all the same.
bool secret_key(std::string key) {
    for (char& c : key) c = tmn::ascii::to_lower(c);
    return key == "password" || key == "sslpassword";
}

// A connection string of "key=value" pairs (the libpq keyword form), with
// the value of every non-empty secret ("password", "sslpassword") replaced. Values follow libpq:
// single-quoted with backslash escapes, or a run of non-blanks; a malformed
// string is scanned as far as it goes and an unterminated quoted password
// is masked to the end.
py::str redact_keyword_dsn(py::handle dsn) {
    const std::string s = to_bytes(dsn);
    std::string out;
    size_t i = 0, copied = 0;
    const size_t n = s.size();
    while (i < n) {
        while (i < n && blank(s[i])) ++i;
        const size_t key_start = i;
        while (i < n && !blank(s[i]) && s[i] != '=') ++i;
        const std::string key = s.substr(key_start, i - key_start);
        while (i < n && blank(s[i])) ++i;
        if (i >= n || s[i] != '=') {
            if (i == key_start) ++i;  // a stray character: step over it
            continue;
        }
        ++i;
        while (i < n && blank(s[i])) ++i;
        const size_t value_start = i;
        bool empty = true;
        if (i < n && s[i] == '\'') {
            ++i;
            while (i < n) {
                if (s[i] == '\\' && i + 1 < n) {
                    i += 2;
                    empty = false;
                } else if (s[i] == '\'') {
                    ++i;
                    break;
                } else {
                    ++i;
                    empty = false;
                }
            }
        } else {
            while (i < n && !blank(s[i])) {
                i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
                empty = false;
            }
        }
        if (secret_key(key) && !empty) {
            out.append(s, copied, value_start - copied);
            out += kMask;
            copied = i;
        }
    }
    out.append(s, copied, std::string::npos);
    return from_bytes(out);
}

// The query with the value of every non-empty secret parameter masked; the
// query itself when it has none.
py::object redact_query(py::object query) {
    if (!truthy(query)) return query;
    py::object unquote = py::module_::import("urllib.parse").attr("unquote_plus");
    py::list params = query.attr("split")("&");
    bool changed = false;
    py::list out;
    for (py::handle p : params) {
        py::tuple kv = p.attr("partition")("=");
        if (truthy(kv[1]) && truthy(kv[2]) && secret_key(to_bytes(unquote(kv[0])))) {
            out.append(tmn::join_str({kv[0], py::str("="), py::str(kMask)}));
            changed = true;
        } else {
            out.append(p);
        }
    }
    if (!changed) return query;
    return py::str("&").attr("join")(out);
}

// libpq reads a connection URL's user information up to the first "@" that
// comes before any "/", so a password holding "?" or "#" is a password to
// it, while a URL split takes those for the start of the query or fragment
// and finds no password at all. Such a password is masked where libpq would
// find it, whatever the scheme (a mistyped one included); every other URL is
// returned as it is.
// Where the text after "scheme://" begins, or npos when `s` does not start
// with a scheme and "://".
size_t after_scheme(const std::string& s) {
    const size_t sep = s.find("://");
    if (sep == std::string::npos || sep == 0 || !tmn::ascii::is_alpha(s[0]))
        return std::string::npos;
    for (size_t i = 0; i < sep; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!tmn::ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return std::string::npos;
    }
    return sep + 3;
}

py::object mask_libpq_password(py::object url) {
    if (!is_str(url)) return url;
    const std::string s = to_bytes(url);
    const size_t start = after_scheme(s);
    if (start == std::string::npos) return url;
    const size_t at = s.find_first_of("@/", start);
    if (at == std::string::npos || s[at] != '@') return url;
    const size_t split = s.find_first_of("?#", start);
    if (split > at) return url;  // the URL split sees the same user information
    const size_t colon = s.find(':', start);
    if (colon > at || colon + 1 == at) return url;  // no password, or an empty one
    return from_bytes(s.substr(0, colon + 1) + kMask + s.substr(at));
}

// libpq reads a URI's parameters from the first "?" after the user
// information to the end, split at "&" alone: a "#" belongs to the value,
// and a keyword may be percent-encoded ("%70assword"). The URL split ends
// the query at "#", so it masked only the head of such a password and showed
// the rest as a fragment. Each secret's value is masked here as libpq reads
// it, whatever the scheme.
// A password holding an unencoded "/" ("postgresql://u:pa/ss@h/db", as
// base64 passwords do): libpq and a URL split both end the authority at that
// "/", so neither finds user information, and the shown form kept the
// password whole ("u:123/ss@h") or its tail after a masked "port". When the
// authority holds a ":" but no "@", and an "@" follows its "/" before any
// "?" or "#", everything between the ":" and the last such "@" is masked.
py::object mask_slashed_password(py::object url) {
    if (!is_str(url)) return url;
    const std::string s = to_bytes(url);
    const size_t start = after_scheme(s);
    if (start == std::string::npos) return url;
    const size_t slash = s.find_first_of("/?#", start);
    if (slash == std::string::npos || s[slash] != '/') return url;
    if (s.find('@', start) < slash) return url;  // the authority holds user information
    const size_t colon = s.find(':', start);
    if (colon >= slash) return url;
    const size_t end = std::min(s.find_first_of("?#", slash), s.size());
    const size_t at = s.rfind('@', end - 1);
    if (at == std::string::npos || at < slash) return url;
    return from_bytes(s.substr(0, colon + 1) + kMask + s.substr(at));
}

py::object mask_libpq_query(py::object url) {
    if (!is_str(url)) return url;
    const std::string s = to_bytes(url);
    const size_t start = after_scheme(s);
    if (start == std::string::npos) return url;
    const size_t at = s.find_first_of("@/", start);
    const size_t host = (at != std::string::npos && s[at] == '@') ? at + 1 : start;
    const size_t q = s.find('?', host);
    if (q == std::string::npos) return url;
    std::string out = s.substr(0, q + 1);
    bool changed = false;
    for (size_t pos = q + 1; pos <= s.size();) {
        size_t end = s.find('&', pos);
        if (end == std::string::npos) end = s.size();
        const std::string param = s.substr(pos, end - pos);
        const size_t eq = param.find('=');
        if (eq != std::string::npos && eq + 1 < param.size() && secret_key(tmn::text::percent_decoded(param.substr(0, eq)))) {
            out += param.substr(0, eq + 1) + kMask;
            changed = true;
        } else {
            out += param;
        }
        if (end == s.size()) break;
        out += '&';
        pos = end + 1;
    }
    return changed ? py::object(from_bytes(out)) : url;
}

// The password of the user information as a URL split reads it, masked
// before the split sees it: its errors quote the location, or the first
// "[...]" of it, that they refused. The transport shield holds that reading
// of a URL for every caller (the sync splits its URLs through it).
py::object mask_split_password(py::object url) {
    return tmn::import_name("tallowmere._wire_shield", "_mask_userinfo")(url, "password_only"_a = true);
}

// The URL as the split reads it: without leading blanks and control
// characters, and without tabs and line breaks anywhere. A URL written so
// ("  postgresql://u:pw@h") is split in that form, so the maskings before
// the split read it in that form too.
py::object as_split_reads(py::object url) {
    std::string leading(1, ' ');
    for (char c = 0; c < 0x20; ++c) leading += c;
    py::object cleaned = url.attr("lstrip")(py::str(leading));
    for (const char* unsafe : {"\t", "\r", "\n"}) cleaned = cleaned.attr("replace")(unsafe, "");
    return after_scheme(to_bytes(cleaned)) == std::string::npos ? url : cleaned;
}

py::object mask_loose_userinfo(py::object url) {
    const std::string s = to_bytes(url);
    const auto span = tmn::text::loose_userinfo_password(s);
    if (span.first == std::string::npos) return url;
    return from_bytes(s.substr(0, span.first) + kMask + s.substr(span.first + span.second));
}

// "user:password" written without its "@host" ("postgresql://u:pw/db"):
// libpq and a URL split both read the password as a port, so no password is
// masked; a port that is not all digits is no port and is masked instead.
py::object mask_non_numeric_ports(py::object url) {
    if (!is_str(url)) return url;
    const std::string s = to_bytes(url);
    const size_t start = after_scheme(s);
    if (start == std::string::npos) return url;
    const auto spans = tmn::text::non_numeric_ports(s, start);
    if (spans.empty()) return url;
    std::string out;
    size_t from = 0;
    for (const auto& span : spans) {
        out += s.substr(from, span.first - from) + kMask;
        from = span.first + span.second;
    }
    return from_bytes(out + s.substr(from));
}

py::object redact_dsn(py::object url) {
    // Every reading below is of text; a bytes string split as a URL came
    // back as given, keyword password and all.
    if (!is_str(url))
        tmn::raise(PyExc_TypeError, std::string("redact_dsn takes the connection string as text, not ") +
                                        Py_TYPE(url.ptr())->tp_name);
    py::module_ parse = py::module_::import("urllib.parse");
    url = mask_non_numeric_ports(
        mask_libpq_query(mask_slashed_password(mask_split_password(mask_libpq_password(as_split_reads(url))))));
    py::object parts = parse.attr("urlsplit")(url);
    if (is_str(url) && !truthy(parts.attr("scheme")) && !truthy(parts.attr("netloc")) &&
        contains(url, py::str("=")))
        return redact_keyword_dsn(url);
    py::object netloc = parts.attr("netloc");
    py::object password = parts.attr("password");
    if (!password.is_none() && truthy(password)) {
        py::object user = parts.attr("username");
        py::list pieces;
        pieces.append(user.is_none() ? py::str("") : py::str(user));
        pieces.append(py::str(":***@"));
        py::object host = parts.attr("hostname");
        py::object port = parts.attr("port");  // a malformed port is a ValueError here
        pieces.append(host.is_none() ? py::str("") : py::str(host));
        if (!port.is_none() && truthy(port)) pieces.append(tmn::join_str({py::str(":"), tmn::str_of(port)}));
        netloc = steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr()));
    }
    py::object query = redact_query(parts.attr("query"));
    py::object shown = parse.attr("urlunsplit")(parts.attr("_replace")("netloc"_a = netloc, "query"_a = query));
    if (truthy(parts.attr("netloc")) || !is_str(shown)) return shown;
    // No network location: a URL without its "://" ("postgresql:/u:pw@h")
    // or key=value pairs behind a mistyped key ("host:h password=pw"),
    // whose password neither reading above finds.
    return redact_keyword_dsn(mask_loose_userinfo(shown));
}

}  // namespace

void register_report(py::module_& m) {
    m.def("format_report_lines", &format_report_lines, py::arg("report"),
          "The report as text lines: the mode, one line per table with its counts and VERIFIED or MISMATCH, "
          "and the archived path.");
    m.def("redact_dsn", &redact_dsn, py::arg("url"),
          "The connection string with its password shown as '***' (in the user information, a 'password' query "
          "parameter or a key=value string); an 'sslpassword' is masked the same way.");
}

}  // namespace tmn::upgrader
