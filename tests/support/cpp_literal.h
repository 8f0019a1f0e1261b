#pragma once

// Bytes written as a C++ string literal, so that an input a test or fuzzer reports can be
// pasted into a test case as it stands. Header-only: the fuzz targets link no test support.

#include <string>
#include <string_view>

namespace cpp_literal {

/// The bytes between double quotes, with quotes, backslashes, tab, CR and LF escaped and
/// every other byte outside printable ASCII as \xNN (the literal split after it where a hex
/// digit follows, which would otherwise extend the escape).
inline std::string of(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto is_hex_digit = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::string out = "\"";
    bool after_hex_escape = false;
    for (char c : bytes) {
        if (after_hex_escape && is_hex_digit(c))
            out += "\" \"";
        after_hex_escape = false;
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte >= 0x7F) {
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
                after_hex_escape = true;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

}
