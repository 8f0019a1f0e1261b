#include "core/utf8.h"

#include <bit>
#include <cstring>

namespace utf8 {

namespace {

    // Index of the first byte from `i` on that is not ASCII, eight bytes at a time: mail
    // bodies and JSON are mostly ASCII and are checked whole.
    std::size_t skip_ascii(std::string_view text, std::size_t i)
    {
        for (std::uint64_t word; i + sizeof word <= text.size(); i += sizeof word) {
            std::memcpy(&word, text.data() + i, sizeof word);
            // Straight to the first such byte: German text has one every few words.
            if (std::uint64_t high = word & 0x8080808080808080u)
                return i
                    + static_cast<std::size_t>(std::endian::native == std::endian::little
                              ? std::countr_zero(high)
                              : std::countl_zero(high))
                    / 8;
        }
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        return i;
    }

}

bool is_valid(std::string_view text)
{
    for (std::size_t i = skip_ascii(text, 0); i < text.size(); i = skip_ascii(text, i))
        if (decode_one(text, i) < 0)
            return false;
    return true;
}

std::string make_valid(std::string text)
{
    if (is_valid(text))
        return text;
    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (decode_one(text, i) < 0)
            out += replacement_character;
        else
            out.append(text, start, i - start);
    }
    return out;
}

}
