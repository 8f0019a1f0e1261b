#pragma once

// Long inputs made of one piece, for the tests of deep nesting and large bodies.

#include <cstddef>
#include <string>
#include <string_view>

namespace test_strings {

/// `piece` written `count` times.
inline std::string repeat(std::string_view piece, std::size_t count)
{
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

}
