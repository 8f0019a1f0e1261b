#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

/// Where a sequence that decode_one rejected breaks.
struct Fault {
    /// Index of the first byte that breaks the sequence; the text's size when it ends inside it.
    std::size_t bad = 0;
    /// The text ended inside a sequence that was well-formed so far.
    bool incomplete = false;
};

/// The code point at `i`, advancing past it, or -1 for an ill-formed sequence (RFC 3629: no
/// overlong forms, surrogates or values past U+10FFFF). `i` then stands after the maximal
/// ill-formed subsequence (at least one byte; Unicode 15 section 3.9, the unit that becomes
/// one U+FFFD) and `fault`, when given, says where and how the sequence broke.
// Inline: the JSON reader and the mail text paths call it once per non-ASCII character.
inline std::int32_t decode_one(std::string_view text, std::size_t& i, Fault* fault = nullptr)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int trail = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::int32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        if (fault)
            *fault = { i, false };
        ++i;
        return -1;
    }
    ++i;
    for (int k = 0; k < trail; ++k) {
        if (i == text.size()) {
            if (fault)
                *fault = { i, true };
            return -1;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < low || byte > high) {
            if (fault)
                *fault = { i, false };
            return -1;
        }
        low = 0x80;
        high = 0xBF;
        code = (code << 6) | (byte & 0x3F);
        ++i;
    }
    return code;
}

/// Appends the UTF-8 form of code point `c` (at most U+10FFFF, no surrogate).
inline void append(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

/// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

/// The text with each maximal ill-formed subsequence replaced by one U+FFFD; valid text
/// comes back as it is.
std::string make_valid(std::string text);

}
