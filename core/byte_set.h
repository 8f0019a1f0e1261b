#pragma once

#include <array>
#include <string_view>

// A class of bytes for scanning loops that stop at any of a few bytes.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(std::string_view bytes)
{
    ByteSet set {};
    for (char c : bytes)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}
