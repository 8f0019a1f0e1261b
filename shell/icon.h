#pragma once

// The window icon, drawn at start-up: an open envelope in thin grey-green lines on white
// with a dark-green padlock inside it.

#include <array>
#include <cstdint>

namespace icon {

inline constexpr int size = 32;

/// 32 × 32 pixels, 8-bit red, green, blue and alpha each, rows from the top; fully opaque.
using Pixels = std::array<std::uint8_t, size * size * 4>;

Pixels draw();

}
