/*
 * Case folding and classification work byte by byte, so bytes from 0x80 up pass through unchanged,
 * while white-space trimming decodes UTF-8 and asks ICU about each code point. Functions returning
 * std::string copy; those returning views point into the caller's text, which must outlive them.
 * Nothing here keeps state between calls.
 */
#include "core/text.h"

#include "core/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace text {

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}

bool istarts_with(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && istarts_with(a, b);
}

bool all_digits(std::string_view text)
{
    // all_of is true for an empty range, hence the separate check.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_token_char(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F
        && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
        if (end == text.npos)
            return pieces;
        // For "a," this sets start to 2, the text's size, where substr still yields the final
        // empty piece.
        start = end + 1;
    }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const std::int32_t c = utf8::decode_one(text, next);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // A sequence is at most four bytes: its lead stands at most three before its end.
        std::size_t start = end - 1;
        // Steps back over continuation bytes (10xxxxxx): for a trailing E3 80 80 (U+3000), start
        // stops at E3, three bytes before end.
        while (start > begin && end - start < 4
            && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        const std::int32_t c = utf8::decode_one(text, next);
        // The sequence must finish exactly at end. With a space followed by a stray 0x80, the
        // space decodes but ends one byte short, so neither is cut.
        if (c < 0 || next != end || !is_white_space(static_cast<char32_t>(c)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}
