// The password of a connection string spelt like a URL but without its
// "://" ("postgresql:/u:pw@h/db", "postgresql:u:pw@h/db",
// "postgresql//u:pw@h/db"). libpq reads such a string as key=value pairs
// and quotes it whole in its error, and a URL split finds no user
// information in it, so neither the driver's error nor a shown form would
// hide the password. Shared by the modules that mask a connection string's
// secrets.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "py/ascii_ctype.hpp"

namespace tmn::text {

// (start, length) of the password, or (npos, 0) when there is none. The user
// information is the text before the first "@" (none when a "?" or "#"
// comes first), from the last "/" before it, or else from the end of a
// leading scheme and its ":"; it holds no blank, and the password is what
// follows its first ":".
inline std::pair<size_t, size_t> loose_userinfo_password(const std::string& s) {
    const std::pair<size_t, size_t> none{std::string::npos, 0};
    const size_t at = s.find_first_of("@?#");
    if (at == std::string::npos || s[at] != '@') return none;
    size_t start = 0;
    const size_t slash = s.rfind('/', at);
    if (slash != std::string::npos) {
        start = slash + 1;
    } else if (!s.empty() && tmn::ascii::is_alpha(s[0])) {
        size_t i = 1;
        while (i < at && (tmn::ascii::is_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
            ++i;
        if (i < at && s[i] == ':') start = i + 1;
    }
    for (size_t i = start; i < at; ++i)
        if (tmn::ascii::is_space(s[i])) return none;
    const size_t colon = s.find(':', start);
    if (colon == std::string::npos || colon + 1 >= at) return none;
    return {colon + 1, at - colon - 1};
}

// (start, length) of each port that is not all digits in the authority that
// begins at `start` (the text after "scheme://") when it holds no "@":
// "user:password" written without its "@host" reads to libpq as a host and
// a port, and libpq quotes such a port in its error. A real port is digits
// only, so nothing valid is matched. Host lists ("h1:1,h2:2") are scanned
// host by host; a bracketed IPv6 address's colons are not ports.
inline std::vector<std::pair<size_t, size_t>> non_numeric_ports(const std::string& s, size_t start) {
    std::vector<std::pair<size_t, size_t>> out;
    if (start > s.size()) return out;
    const size_t end = std::min(s.find_first_of("/?", start), s.size());  // where libpq ends the host list
    const std::string authority = s.substr(start, end - start);
    if (authority.find('@') != std::string::npos) return out;
    for (size_t from = 0; from <= authority.size();) {
        const size_t comma = std::min(authority.find(',', from), authority.size());
        const std::string host = authority.substr(from, comma - from);
        const size_t colon = host.rfind(':');
        const size_t bracket = host.rfind(']');
        if (colon != std::string::npos && (bracket == std::string::npos || bracket < colon)) {
            const std::string port = host.substr(colon + 1);
            if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) {
                    return tmn::ascii::is_digit(c);
                }))
                out.emplace_back(start + from + colon + 1, port.size());
        }
        from = comma + 1;
    }
    return out;
}

}  // namespace tmn::text
