// Percent-escape decoding as libpq applies it to a connection URI's parts:
// each "%XX" with two hex digits becomes its byte, anything else (a lone
// "%", a bad digit) is kept as written. Shared by the modules that mask a
// connection string's secrets the way the driver reads them.
#pragma once

#include <string>
#include "py/ascii_ctype.hpp"

namespace tmn::text {

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return tmn::ascii::to_lower(c) - 'a' + 10;
}

inline std::string percent_decoded(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && tmn::ascii::is_xdigit(s[i + 1]) &&
            tmn::ascii::is_xdigit(s[i + 2])) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace tmn::text
