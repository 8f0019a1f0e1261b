#pragma once

// Whether a text is well-formed UTF-8, asked of ICU rather than of our own decoder, so that
// the texts we hand out are not checked by the code that made them. Header-only: the fuzz
// targets link no test support.

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace icu_utf8 {

inline bool is_valid(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

}
