// ASCII character classes and case mapping, free of the C locale.
// <cctype> follows LC_CTYPE, which the interpreter takes from the user's
// environment at start-up: under tr_TR.UTF-8 toupper('i') is 'i' and
// tolower('I') is 'I' (their pairs are the dotted and dotless i, which no
// single byte holds), and under a Latin-1 locale isalpha() accepts the bytes
// of UTF-8 text. Names, keywords, schemes and header names are ASCII.
#pragma once

namespace tmn::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// What isspace() accepts in the "C" locale.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace tmn::ascii
