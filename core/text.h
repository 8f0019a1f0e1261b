#pragma once

// Byte-level text helpers shared by the protocol and mail code: ASCII classes and case (the
// protocols compare keywords in ASCII only, so umlauts never fold), blanks, and Unicode white
// space for trimming what a user typed.

#include <string>
#include <string_view>
#include <vector>

namespace text {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
/// A byte from the blank to the tilde (0x20 to 0x7E).
constexpr bool is_ascii_printable(char c) { return c >= ' ' && c <= '~'; }
/// Space or horizontal tab (WSP, RFC 5234).
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

/// `c` with A to Z turned into a to z; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
/// `c` with a to z turned into A to Z; every other byte as it is.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

/// The text with A to Z in lower case.
std::string lower_ascii(std::string_view text);
/// The text with a to z in upper case.
std::string upper_ascii(std::string_view text);

/// Whether the texts are equal when A to Z count as a to z.
bool iequals(std::string_view a, std::string_view b);
/// Whether `text` begins with `prefix` when A to Z count as a to z.
bool istarts_with(std::string_view text, std::string_view prefix);

/// Whether the text is not empty and holds digits 0 to 9 only.
bool all_digits(std::string_view text);

/// token (RFC 2045 5.1): printable ASCII except the blank and ()<>@,;:\"/[]?=
bool is_token_char(char c);

/// The text without the blanks (space, tab) at either end.
std::string_view trim_blanks(std::string_view text);

/// The pieces between each `separator` (n separators give n + 1 pieces, empty ones too).
std::vector<std::string_view> split(std::string_view text, char separator);

/// Whether `c` has Unicode's White_Space property.
bool is_white_space(char32_t c);

/// UTF-8 text without the Unicode white space at either end; an ill-formed sequence is never
/// white space, so trimming stops there.
std::string_view trim_white_space(std::string_view text);

}
